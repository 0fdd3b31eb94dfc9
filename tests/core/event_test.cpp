// Event-log entries, observed through a replaced syslog sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "platform/platform.h"
#include "support/test_util.h"

namespace {

std::vector<std::pair<std::string, std::string>> entries;
void capture(const char* first, const char* second) { entries.emplace_back(first, second); }

class ReportEvent : public ::testing::Test {
protected:
    void SetUp() override {
        entries.clear();
        set_syslog_sink(capture);
        char pattern[] = "/tmp/kxeventXXXXXX";
        char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        file_ = dir_ + "/event.log";
        copy_string(log_path, saved_log_path_, sizeof saved_log_path_);
        saved_debug_ = config_debug_level();
        saved_multi_ = multi_thread_logging;
        copy_string(file_.c_str(), log_path, sizeof log_path);
        multi_thread_logging = 0;
        kxtest::publish_running(0);
    }
    void TearDown() override {
        set_syslog_sink(nullptr);
        copy_string(saved_log_path_, log_path, sizeof log_path);
        kxtest::publish_running(saved_debug_);
        multi_thread_logging = saved_multi_;
        unlink(file_.c_str());
        rmdir(dir_.c_str());
    }
    std::string log_text() const {
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string dir_, file_;
    char saved_log_path_[512];
    int saved_debug_ = 0;
    int saved_multi_ = 0;
};

TEST_F(ReportEvent, EntryHoldsTheErrorCodeAndTheMessageCut) {
    struct Case {
        int error;
        std::string message;
        std::string first;
        std::string second;
    };
    const Case cases[] = {
        {0, "Cannot bind to port\n", "Un-Handled exception: 0x00000000", "Cannot bind to port\n"},
        {EADDRINUSE, "Cannot bind to port\n", "Un-Handled exception: 0x00000062", "Cannot bind to port\n"},
        {EACCES, "Unable to parse configuration file!\n", "Un-Handled exception: 0x0000000d",
         "Unable to parse configuration file!\n"},
        {static_cast<int>(0xDEADBEEFu), "x", "Un-Handled exception: 0xdeadbeef", "x"},
        {ENOENT, std::string(1023, 'm'), "Un-Handled exception: 0x00000002", std::string(1023, 'm')},
        {ENOENT, std::string(1024, 'm'), "Un-Handled exception: 0x00000002", std::string(1023, 'm')},
        {1, std::string(1000, 'a') + std::string(1000, 'b'), "Un-Handled exception: 0x00000001",
         std::string(1000, 'a') + std::string(23, 'b')},
        {2, "", "Un-Handled exception: 0x00000002", ""},
    };
    for (const Case& c : cases) {
        entries.clear();
        errno = c.error;
        report_event(c.message.c_str(), EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(errno, c.error) << "the caller's error code is kept";
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].first, c.first);
        EXPECT_EQ(entries[0].second, c.second);
    }
    entries.clear();
    report_event(nullptr, EVENTLOG_ERROR_TYPE);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second, "");
    EXPECT_EQ(log_text(), "") << "nothing reaches the log without the debug flag";
}

TEST_F(ReportEvent, DebugFlagAlsoWritesTheMessageToTheLog) {
    kxtest::publish_running(2);
    errno = EADDRINUSE;
    report_event("Cannot create socket", EVENTLOG_ERROR_TYPE);
    report_event(std::string(1500, 'k').c_str(), EVENTLOG_ERROR_TYPE);
    ASSERT_EQ(entries.size(), 2u);
    std::string text = log_text();
    std::size_t first = text.find(" - Cannot create socket\n");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(" - " + std::string(1023, 'k') + "\n"), std::string::npos);
    EXPECT_EQ(text.find(std::string(1024, 'k')), std::string::npos);
}

}  // namespace

// Event-log entries, observed through a replaced syslog sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "platform/syslog.h"
#include "support/temp_log.h"
#include "support/test_util.h"

namespace {

// One pair per syslog call: the first and second strings report_event passed, in call order.
std::vector<std::pair<std::string, std::string>> entries;
void capture(const char* first, const char* second) { entries.emplace_back(first, second); }

// Routes report_event's syslog output into entries for each test, and restores the default sink
// afterwards.
class ReportEvent : public ::testing::Test {
protected:
    void SetUp() override {
        entries.clear();
        set_syslog_sink(capture);
    }
    void TearDown() override {
        set_syslog_sink(nullptr);
    }
    std::string log_text() const { return log_.text(); }
    // A third argument of 0 leaves the debug flag off, so the log file should stay empty.
    kxtest::TempLog log_{"event", "event.log", 0};
};

TEST_F(ReportEvent, EntryHoldsTheErrorCodeAndTheMessageCut) {
    struct Case {
        int error;
        std::string message;
        std::string first;
        std::string second;
    };
    // The first string is "Un-Handled exception: 0x" followed by errno as eight lowercase hex
    // digits. The second is the message cut to 1023 characters: 1000 'a' and 1000 'b' keep only 23
    // of the 'b'.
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
        // report_event takes the code from errno, so each case sets errno before the call and
        // checks afterwards that it is unchanged.
        errno = c.error;
        report_event(c.message.c_str(), EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(errno, c.error) << "the caller's error code is kept";
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].first, c.first);
        EXPECT_EQ(entries[0].second, c.second);
    }
    entries.clear();
    // A null message still produces one entry, with an empty second string.
    report_event(nullptr, EVENTLOG_ERROR_TYPE);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second, "");
    EXPECT_EQ(log_text(), "") << "nothing reaches the log without the debug flag";
}

TEST_F(ReportEvent, DebugFlagAlsoWritesTheMessageToTheLog) {
    // Turns the debug flag on, so each message is also written to the log after " - ".
    kxtest::publish_running(2);
    errno = EADDRINUSE;
    report_event("Cannot create socket", EVENTLOG_ERROR_TYPE);
    report_event(std::string(1500, 'k').c_str(), EVENTLOG_ERROR_TYPE);
    ASSERT_EQ(entries.size(), 2u);
    std::string text = log_text();
    std::size_t first = text.find(" - Cannot create socket\n");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(" - " + std::string(1023, 'k') + "\n"), std::string::npos);
    // The 1500-character message is cut to 1023 in the log as well, as in the syslog entry.
    EXPECT_EQ(text.find(std::string(1024, 'k')), std::string::npos);
}

}  // namespace

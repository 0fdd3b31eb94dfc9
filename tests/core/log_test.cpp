// The log writer: line format, limits, file naming, echo and concurrent writers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// The time text, with groups that capture nothing.
const char kStampPattern[] = "(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (?:0[1-9]|[12][0-9]|3[01]) "
                             "(?:[01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9] ";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Runs f with a standard descriptor (output or error) sent to a file;
// returns what reached it.
template <typename F>
std::string capture_descriptor(int target, const std::string& file, F f) {
    std::fflush(stdout);
    const int saved = dup(target);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved < 0 || fd < 0) return "capture failed";
    dup2(fd, target);
    close(fd);
    f();
    std::fflush(stdout);
    dup2(saved, target);
    close(saved);
    return read_file(file);
}

template <typename F>
std::string capture_stdout(const std::string& file, F f) {
    return capture_descriptor(STDOUT_FILENO, file, f);
}

// A temporary folder as the log's home; the logging globals are restored.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kx_log_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        std::memcpy(saved_path_, log_path, sizeof saved_path_);
        saved_multi_ = multi_thread_logging;
        saved_debug_ = config_debug_level();
        path_ = dir_ + "/kxappsvr.log";
        copy_string(path_.c_str(), log_path, sizeof log_path);
        multi_thread_logging = 0;
        kxtest::publish_running(0);
    }
    void TearDown() override {
        std::memcpy(log_path, saved_path_, sizeof saved_path_);
        multi_thread_logging = saved_multi_;
        kxtest::publish_running(saved_debug_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // " Inst(<id>) - " for the calling thread: the fixed part after the stamp.
    static std::string inst_prefix() { return " Inst(" + std::to_string(gettid()) + ") - "; }

    std::string dir_;
    std::string path_;
    char saved_path_[sizeof log_path];
    int saved_multi_ = 0;
    int saved_debug_ = 0;
};

TEST_F(LogTest, LineIsTimeTextThreadIdAndMessage) {
    write_log("hello world");
    const std::string text = read_file(path_);
    const std::regex line(std::string("^") + kStampPattern + " Inst\\(" + std::to_string(gettid()) +
                          "\\) - hello world\n$");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LogTest, TimeTextIsTheLocalTimeOnA24HourClock) {
    const char* old_tz = std::getenv("TZ");
    const std::string saved_tz = old_tz ? old_tz : "";

    // Zones chosen so that the local hour is 13, 0, 12 and 1 just now.
    for (int target : {13, 0, 12, 1}) {
        const std::time_t utc_now = std::time(nullptr);
        struct tm utc;
        gmtime_r(&utc_now, &utc);
        int offset = target - utc.tm_hour;  // local = utc + offset
        if (offset > 12) offset -= 24;
        if (offset < -12) offset += 24;
        const std::string tz = "KXT" + std::to_string(-offset);  // POSIX signs run west
        setenv("TZ", tz.c_str(), 1);
        tzset();

        std::remove(path_.c_str());
        const std::time_t before = std::time(nullptr);
        write_log("tick");
        const std::time_t after = std::time(nullptr);

        std::string accepted[2];
        const std::time_t moments[2] = {before, after};
        for (int i = 0; i < 2; ++i) {
            struct tm local;
            localtime_r(&moments[i], &local);
            static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
            char expected[64];
            std::snprintf(expected, sizeof expected, "%s %02d %02d:%02d:%02d ", months[local.tm_mon], local.tm_mday,
                          local.tm_hour, local.tm_min, local.tm_sec);
            accepted[i] = expected;
        }
        const std::string text = read_file(path_);
        const std::string stamp = text.substr(0, text.find(" Inst("));
        EXPECT_TRUE(stamp == accepted[0] || stamp == accepted[1])
            << "TZ=" << tz << " got [" << stamp << "] expected [" << accepted[0] << "]";
        // Afternoon and night read apart from morning and noon.
        if (accepted[0] == accepted[1]) {
            char hour_text[3];
            std::snprintf(hour_text, sizeof hour_text, "%02d", target);
            EXPECT_EQ(hour_text, stamp.substr(7, 2)) << "TZ=" << tz;
        }
    }

    if (old_tz)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(LogTest, MessageLimitAndShapes) {
    struct Case {
        std::string message;
        std::string rest;  // what follows the time text and " Inst(id) - "
    } cases[] = {
        {std::string(4000, 'm'), std::string(4000, 'm') + "\n"},
        {std::string(4001, 'm'), "Log msg too long.\n"},
        {std::string(9000, 'm'), "Log msg too long.\n"},
        // The writer ends the line: line ends closing the message are dropped.
        {"ends in a line feed\n", "ends in a line feed\n"},
        {"ends in two\n\n", "ends in two\n"},
        // Control bytes inside a message cannot start a line of their own or
        // reach a terminal: tab aside, each is written as \xNN.
        {"two\nlines", "two\\x0Alines\n"},
        {"a\rforged\x1b[2J\x07\x7f\x01", "a\\x0Dforged\\x1B[2J\\x07\\x7F\\x01\n"},
        {"tab\tand \xe9 stay", "tab\tand \xe9 stay\n"},
        {"\nleading", "\\x0Aleading\n"},
        {"program line\r\n", "program line\n"},
        {"carriage return inside\r\nand at the end\r", "carriage return inside\\x0D\\x0Aand at the end\n"},
        {std::string(4000, '\x1b'), [] {
             std::string all;
             for (int i = 0; i < 4000; ++i) all += "\\x1B";
             return all + "\n";
         }()},
    };
    const std::regex stamp(std::string("^") + kStampPattern);
    for (const auto& c : cases) {
        std::remove(path_.c_str());
        write_log(c.message.c_str());
        const std::string text = read_file(path_);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, stamp)) << text.substr(0, 60);
        EXPECT_EQ(inst_prefix() + c.rest, text.substr(static_cast<std::size_t>(m.length(0))))
            << "message of " << c.message.size() << " characters";
    }
}

TEST_F(LogTest, NullMessageWritesNothing) {
    write_log(nullptr);
    EXPECT_FALSE(fs::exists(path_));
}

// A line that would say nothing is not written: an empty message, or one of
// line ends alone.
TEST_F(LogTest, EmptyMessagesWriteNoLine) {
    kxtest::publish_running(1);
    const std::string out = capture_stdout(dir_ + "/stdout.txt", [] {
        for (const char* empty : {"", "\n", "\r\n", "\n\n"}) write_log(empty);
        write_log_failure("");
    });
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LogTest, EachLineIsAppendedAndAMissingFileIsMadeAgain) {
    write_log("first");
    write_log("second");
    std::vector<std::string> lines = split_lines(read_file(path_));
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(inst_prefix() + "first"));
    EXPECT_NE(std::string::npos, lines[1].find(inst_prefix() + "second"));

    ASSERT_EQ(0, std::remove(path_.c_str()));
    write_log("third");
    lines = split_lines(read_file(path_));
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("third"));
}

TEST_F(LogTest, MissingFolderLosesTheLineQuietly) {
    const std::string missing = dir_ + "/no/such/folder/kx.log";
    copy_string(missing.c_str(), log_path, sizeof log_path);
    write_log("lost");
    EXPECT_FALSE(fs::exists(dir_ + "/no"));
    // The writer goes on working once the path is usable again.
    copy_string(path_.c_str(), log_path, sizeof log_path);
    write_log("kept");
    EXPECT_NE(std::string::npos, read_file(path_).find("kept"));
}

TEST_F(LogTest, PerThreadFilesAreNamedByPathAndThreadId) {
    multi_thread_logging = 1;
    pid_t ids[2] = {0, 0};
    std::thread writers[2];
    for (int i = 0; i < 2; ++i) {
        writers[i] = std::thread([&ids, i] {
            ids[i] = gettid();
            write_log(i == 0 ? "from zero" : "from one");
        });
    }
    for (auto& t : writers) t.join();
    ASSERT_NE(ids[0], ids[1]);
    for (int i = 0; i < 2; ++i) {
        const std::string file = path_ + "-" + std::to_string(ids[i]);
        const std::string text = read_file(file);
        EXPECT_NE(std::string::npos, text.find(" Inst(" + std::to_string(ids[i]) + ") - " +
                                               (i == 0 ? "from zero\n" : "from one\n")))
            << file;
        EXPECT_EQ(1u, split_lines(text).size()) << file;
    }
    EXPECT_FALSE(fs::exists(path_));
}


TEST_F(LogTest, EchoToStandardOutputOnlyAtDebugLevelOne) {
    struct Case {
        int level;
        bool echoed;
    } cases[] = {{0, false}, {1, true}, {2, false}};
    for (const auto& c : cases) {
        std::remove(path_.c_str());
        kxtest::publish_running(c.level);
        const std::string message = "echo check " + std::to_string(c.level);
        const std::string out = capture_stdout(dir_ + "/stdout.txt", [&] { write_log(message.c_str()); });
        const std::string file = read_file(path_);
        EXPECT_NE(std::string::npos, file.find(inst_prefix() + message + "\n")) << c.level;
        if (c.echoed) {
            EXPECT_EQ(file, out) << c.level;  // the same line, whole
        } else {
            EXPECT_EQ("", out) << c.level;
        }
    }
}

// A failure reaches the terminal of a foreground run whatever the debug
// level: standard output while the trace goes there, else standard error.
// A routine line at level 2 reaches neither. Outside the foreground only
// level 1 echoes, as for every line.
TEST_F(LogTest, FailuresReachTheForegroundTerminalAtEveryLevel) {
    struct Case {
        int level;
        int foreground;
        bool to_out;
        bool to_err;
    } cases[] = {
        {0, 1, false, true}, {1, 1, true, false}, {2, 1, false, true}, {7, 1, false, true},
        {0, 0, false, false}, {1, 0, true, false}, {2, 0, false, false},
    };
    const int saved_echo = foreground_log_echo;
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + (c.foreground ? " in the foreground" : ""));
        std::remove(path_.c_str());
        kxtest::publish_running(c.level);
        foreground_log_echo = c.foreground;
        std::string out;
        const std::string err = capture_descriptor(STDERR_FILENO, dir_ + "/stderr.txt", [&] {
            out = capture_stdout(dir_ + "/stdout.txt", [] {
                write_log_failure("Cannot bind to port 81: Address already in use");
                if (config_debug_level() == 2) write_log("a routine line");
            });
        });
        const std::string file = read_file(path_);
        const std::string line = inst_prefix() + "Cannot bind to port 81: Address already in use\n";
        EXPECT_NE(file.find(line), std::string::npos) << file;
        EXPECT_EQ(out.find(line) != std::string::npos, c.to_out) << out;
        EXPECT_EQ(err.find(line) != std::string::npos, c.to_err) << err;
        EXPECT_EQ((out + err).find("a routine line"), std::string::npos);
    }
    foreground_log_echo = saved_echo;
}

// The start asks whether its log can be written: the errno that would lose
// every line, else 0 (the file is made, as a first line would make it).
TEST_F(LogTest, LogFileErrorNamesWhatLosesTheLines) {
    EXPECT_EQ(log_file_error(), 0);
    EXPECT_TRUE(fs::exists(path_));
    const std::string missing = dir_ + "/no/such/folder/kx.log";
    copy_string(missing.c_str(), log_path, sizeof log_path);
    EXPECT_EQ(log_file_error(), ENOENT);
    copy_string(dir_.c_str(), log_path, sizeof log_path);  // a folder
    EXPECT_EQ(log_file_error(), EISDIR);
}

TEST_F(LogTest, FormattedAndDebugOnlyWriters) {
    write_logf("%s=%d", "port", 81);
    debug_logf("hidden %d", 1);
    kxtest::publish_running(2);
    debug_logf("shown %d", 2);
    write_logf("%s", std::string(3000, 'c').c_str());  // formatted into 1024: cut to 1023
    const std::vector<std::string> lines = split_lines(read_file(path_));
    ASSERT_EQ(3u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find(inst_prefix() + "port=81"));
    EXPECT_NE(std::string::npos, lines[1].find(inst_prefix() + "shown 2"));
    const std::string tail = inst_prefix() + std::string(1023, 'c');
    ASSERT_GE(lines[2].size(), tail.size());
    EXPECT_EQ(tail, lines[2].substr(lines[2].size() - tail.size()));
}

TEST_F(LogTest, ConcurrentWritersLoseAndMixNoLine) {
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            // Long lines make a torn or interleaved write visible.
            const std::string padding(300 + t * 37, static_cast<char>('a' + t));
            for (int n = 0; n < kLines; ++n) {
                const std::string message = "w" + std::to_string(t) + " n" + std::to_string(n) + " " + padding + " end";
                write_log(message.c_str());
            }
        });
    }
    for (auto& w : writers) w.join();

    const std::regex line(std::string("^") + kStampPattern + " Inst\\([0-9]+\\) - w([0-9]+) n([0-9]+) ([a-z]+) end$");
    std::set<std::pair<int, int>> seen;
    int bad = 0;
    for (const std::string& l : split_lines(read_file(path_))) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) {
            ++bad;
            continue;
        }
        const int t = std::stoi(m[1]);
        const int n = std::stoi(m[2]);
        if (m[3].str() != std::string(300 + t * 37, static_cast<char>('a' + t))) ++bad;
        EXPECT_TRUE(seen.insert({t, n}).second) << "line written twice: " << t << "/" << n;
    }
    EXPECT_EQ(0, bad);
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kLines), seen.size());
}

TEST_F(LogTest, NewFileIsNotWritableByOthers) {
    const mode_t old_mask = umask(0);
    write_log("mode");
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(0, stat(path_.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & (S_IWOTH | S_IWGRP));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace

// A log that cannot be written while serving: standard error (the journal,
// for the service) is told once, with the reason, however many lines are
// lost, and once more when lines reach the file again.
TEST_F(LogTest, ALostLogIsSaidOnceAndItsReturnOnce) {
    struct Case {
        const char* what;
        std::string path;      // the log file
        std::string symlink;   // made first, pointing at the path's place while lines are lost
        bool no_descriptors;
        int error;
    } cases[] = {
        {"folder removed", dir_ + "/gone/kxappsvr.log", "", false, ENOENT},
        {"file system full", dir_ + "/full.log", "/dev/full", false, ENOSPC},
        {"descriptors exhausted", path_, "", true, EMFILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        copy_string(path_.c_str(), log_path, sizeof log_path);
        write_log("before");  // written: what came before is no matter
        const std::string err = capture_descriptor(STDERR_FILENO, dir_ + "/stderr.txt", [&] {
            std::remove(c.path.c_str());
            if (!c.symlink.empty()) {
                ASSERT_EQ(0, symlink(c.symlink.c_str(), c.path.c_str()));
            }
            copy_string(c.path.c_str(), log_path, sizeof log_path);
            rlimit saved{};
            getrlimit(RLIMIT_NOFILE, &saved);
            if (c.no_descriptors) {
                rlimit none = saved;
                none.rlim_cur = 3;  // every descriptor above the standard ones is taken
                setrlimit(RLIMIT_NOFILE, &none);
            }
            for (int i = 0; i < 3; ++i) write_log("lost");
            setrlimit(RLIMIT_NOFILE, &saved);
            // The same file can be written again.
            if (!c.symlink.empty()) std::remove(c.path.c_str());
            fs::create_directories(fs::path(c.path).parent_path());
            write_log("after");
            write_log("and on");
        });
        const std::string lost = "kxappsvr: Cannot write log file " + c.path + ": " + strerror(c.error) +
                                 "; its lines are lost until it can be written again.\n";
        const std::string back = "kxappsvr: Log file " + c.path + " is written again.\n";
        EXPECT_EQ(err, lost + back);
        const std::string file = read_file(c.path);
        EXPECT_NE(file.find("after"), std::string::npos) << file;
        EXPECT_EQ(file.find("lost"), std::string::npos) << file;
    }
}

// With one file per thread, each file is said lost and written again for
// itself: a file written all along is never said to be written again, and
// the return of the lost one is said when it, not another, is written.
TEST_F(LogTest, EachThreadsFileIsSaidLostAndWrittenAgainForItself) {
    multi_thread_logging = 1;
    const std::string lost_file = path_ + "-" + std::to_string(gettid());
    std::string other_file;
    const auto other_thread_writes = [this, &other_file] {
        std::thread other([this, &other_file] {
            other_file = path_ + "-" + std::to_string(gettid());
            write_log("from the other thread");
        });
        other.join();
    };
    const std::string err = capture_descriptor(STDERR_FILENO, dir_ + "/stderr.txt", [&] {
        ASSERT_TRUE(fs::create_directory(lost_file));  // a folder where the file should be: it cannot be opened
        write_log("lost");
        other_thread_writes();
        write_log("lost again");
        other_thread_writes();
        fs::remove(lost_file);
        write_log("kept");
        other_thread_writes();
    });
    EXPECT_EQ(err, "kxappsvr: Cannot write log file " + lost_file + ": " + strerror(EISDIR) +
                       "; its lines are lost until it can be written again.\n"
                       "kxappsvr: Log file " + lost_file + " is written again.\n");
    EXPECT_NE(read_file(lost_file).find("kept"), std::string::npos);
    EXPECT_NE(read_file(other_file).find("from the other thread"), std::string::npos);
}

// A file whose lines come and go (descriptors short now and then) is said
// lost and written again once, not at each turn, within a minute.
TEST_F(LogTest, ALogThatComesAndGoesIsSaidOnceAMinute) {
    const std::string err = capture_descriptor(STDERR_FILENO, dir_ + "/stderr.txt", [&] {
        const std::string aside = dir_ + "/aside.log";
        for (int turn = 0; turn < 5; ++turn) {
            if (turn > 0) fs::rename(path_, aside);
            ASSERT_TRUE(fs::create_directory(path_));  // the file cannot be opened
            write_log("lost");
            fs::remove(path_);
            if (turn > 0) fs::rename(aside, path_);
            write_log("kept");
        }
    });
    EXPECT_EQ(err, "kxappsvr: Cannot write log file " + path_ + ": " + strerror(EISDIR) +
                       "; its lines are lost until it can be written again.\n"
                       "kxappsvr: Log file " + path_ + " is written again.\n");
    EXPECT_EQ(5u, split_lines(read_file(path_)).size());
}

// A line cut short because the disk is full (here the file size limit
// stands in for it) leaves no piece behind: the file holds whole lines only,
// and the next line that can be written starts a line of its own.
TEST_F(LogTest, ALineCutByAFullFileSystemLeavesNoPiece) {
    write_log("whole before");
    const std::string before = read_file(path_);
    ASSERT_FALSE(before.empty());
    // What standard error is told of it goes to a file under the same limit.
    capture_descriptor(STDERR_FILENO, dir_ + "/stderr.txt", [&] {
        void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        // Room for a few bytes of the next line, not for all of it.
        rlimit small = saved;
        small.rlim_cur = before.size() + 10;
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
        write_log("this line does not fit in what is left");
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, saved_handler);
        write_log("whole after");
    });
    const std::string file = read_file(path_);
    EXPECT_EQ(0u, file.find(before)) << file;
    const std::vector<std::string> lines = split_lines(file.substr(std::min(before.size(), file.size())));
    ASSERT_EQ(1u, lines.size()) << file;
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(std::string(kStampPattern) + " Inst\\(" + std::to_string(gettid()) + "\\) - whole after")))
        << file;
    EXPECT_EQ(file.find("does not fit"), std::string::npos) << file;
    EXPECT_EQ('\n', file.back());
}

// Child processes started from a command line, with their log texts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "support/temp_log.h"
#include "support/test_util.h"

namespace {

using kxtest::fnv1a;
using kxtest::own_descriptors;
using kxtest::read_all;

using Clock = std::chrono::steady_clock;

// From the expectations below, print_args prints "arg X" for each argument, then "stdin <size>
// <fnv1a hash>", "cwd", "env" lines, and a line beginning "sig".
const std::string kPrintArgs = std::string(KX_FAKES_DIR) + "/print_args";

// The log in a file of its own, with the debug flag (2: no echo to
// standard output).
class LogCapture : public ::testing::Test {
protected:
    std::vector<std::string> messages() const { return log_.messages(); }
    bool logged(const std::string& message) const { return log_.logged(message); }

    // Log folder "sysio", file test.log, debug flag 2.
    kxtest::TempLog log_{"sysio", "test.log", 2};
};

// ---- child processes ----

using ProcessOps = LogCapture;

// A child with the given input (null: none) and no options.
int start(const char* command_line, const char* input) {
    // A null input gives length 0, and so does "". The trace cases below show the two still
    // differ: only a non-null input goes through the readwrite path.
    return open_process_readwrite(command_line, input, input ? std::strlen(input) : 0, processOptions{});
}

TEST_F(ProcessOps, WithoutInputGivesTheMergedOutputAndAnEmptyInput) {
    // The quoted "b c" arrives as one argument, and ";" arrives as a plain argument, not a command
    // separator.
    std::string line = kPrintArgs + " a \"b c\" ;";
    int fd = start(line.c_str(), nullptr);
    ASSERT_GE(fd, 0);
    std::string out = read_all(fd);
    EXPECT_NE(out.find("arg a\narg b c\narg ;\n"), std::string::npos) << out;
    EXPECT_NE(out.find("stdin 0 "), std::string::npos) << out;
    // Without input, the trace names process_read and the command line follows as its own message.
    EXPECT_EQ(messages(), (std::vector<std::string>{"sysio:process_read command: ", line}));
}

TEST_F(ProcessOps, ReadwriteFeedsTheInputAndClosesIt) {
    struct Case {
        const char* input;
        bool write_logged;
        const char* trace;
    };
    const Case cases[] = {
        {"hello input", true, "sysio:process_readwrite command: "},
        {"", true, "sysio:process_readwrite command: "},
        {nullptr, false, "sysio:process_read command: "},
    };
    for (const Case& c : cases) {
        // The log file is removed before each case, so messages() shows only that case's lines.
        unlink(log_.path().c_str());
        std::string line = kPrintArgs;
        int fd = start(line.c_str(), c.input);
        ASSERT_GE(fd, 0);
        std::string out = read_all(fd);
        std::string input = c.input ? c.input : "";
        // E.g. "hello input" expects "stdin 11 " plus its hash. A null input is compared as the
        // empty string, size 0.
        std::string expected = "stdin " + std::to_string(input.size()) + " " + std::to_string(fnv1a(input)) + "\n";
        EXPECT_NE(out.find(expected), std::string::npos) << out;
        std::vector<std::string> lines;
        // For any non-null input, "" included, the write-succeeded line comes before the command
        // trace.
        if (c.write_logged) lines.push_back("sysio:open_porocess_readwrite: WriteFile() to child process STDIN succeded.");
        lines.push_back(c.trace);
        lines.push_back(line);
        EXPECT_EQ(messages(), lines);
    }
}

TEST_F(ProcessOps, OptionsGiveFolderEnvironmentBinaryInputAndAMaskedTrace) {
    const char* const env[] = {"KX_SETTING=on", nullptr};
    processOptions options;
    // working_dir, environment and trace_text are set together. trace_text is what the log shows
    // in place of the command line.
    options.working_dir = log_.folder().c_str();
    options.environment = env;
    options.trace_text = "print_args -p ****";
    // Three bytes with a zero in the middle, passed with an explicit size, so the byte after the
    // zero also reaches the child.
    const std::string input("x\0y", 3);
    std::string line = kPrintArgs + " -p secret";
    int fd = open_process_readwrite(line.c_str(), input.data(), input.size(), options);
    ASSERT_GE(fd, 0);
    std::string out = read_all(fd);
    char real[4096];
    // The child reports its folder as resolved, so the expected path goes through realpath too.
    ASSERT_NE(realpath(log_.folder().c_str(), real), nullptr);
    EXPECT_NE(out.find("cwd " + std::string(real) + "\n"), std::string::npos) << out;
    // The given variable reaches the child, and its env line is followed directly by the sig line.
    EXPECT_NE(out.find("env KX_SETTING=on\nsig"), std::string::npos) << out;
    EXPECT_NE(out.find("stdin 3 " + std::to_string(fnv1a(input))), std::string::npos) << out;
    std::vector<std::string> logged_lines = messages();
    // Three messages, the last being trace_text. No message may contain the real argument
    // "secret".
    ASSERT_EQ(logged_lines.size(), 3u);
    EXPECT_EQ(logged_lines[2], "print_args -p ****");
    for (const std::string& m : logged_lines) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
}

TEST_F(ProcessOps, NothingIsLoggedWithoutTheDebugFlag) {
    // At debug level 0, a successful start writes nothing to the log.
    kxtest::publish_running(0);
    int fd = start(kPrintArgs.c_str(), "in");
    ASSERT_GE(fd, 0);
    read_all(fd);
    EXPECT_TRUE(messages().empty());
}

TEST_F(ProcessOps, ProgramThatCannotStartGivesMinusOneAndTheFailureTexts) {
    for (int debug : {0, 2}) {
        unlink(log_.path().c_str());
        kxtest::publish_running(debug);
        // Snapshot of the open descriptors, so the failed start can be shown to close everything
        // it opened.
        std::set<int> before = own_descriptors();
        ::testing::internal::CaptureStderr();
        int fd = start("/nonexistent/kx/program arg", "input");
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(fd, -1);
        // Said once, in the log line (which a foreground terminal shows).
        EXPECT_EQ(err, "");
        // The program and the reason, whatever the debug level.
        EXPECT_EQ(messages(), std::vector<std::string>{std::string("CreateProcess() failed: /nonexistent/kx/program: ") +
                                                       strerror(ENOENT)});
        for (int d : own_descriptors()) EXPECT_TRUE(before.count(d)) << "descriptor " << d << " left open";
    }
    ::testing::internal::CaptureStderr();
    // A null command line also gives -1.
    EXPECT_EQ(start(nullptr, nullptr), -1);
    ::testing::internal::GetCapturedStderr();
}

// A program that is there but cannot run is logged with what really
// failed: the interpreter its "#!" line names, or the file's own mode.
TEST_F(ProcessOps, ProgramThatIsThereNamesTheRealCauseOfItsFailedStart) {
    kxtest::publish_running(0);
    const std::string dir = log_.folder();
    const std::string text_file = dir + "/plain.txt";
    ASSERT_TRUE(kxtest::write_file(text_file, "not a program\n"));
    struct Case {
        const char* name;
        // Each case writes a program file with the given mode, or makes a folder when content is
        // empty, then checks the exact failure line.
        std::string content;  // empty: a folder
        int mode;
        std::string cause;    // what the log adds between the path and the reason
        int error;
    } cases[] = {
        {"missing.py", "#!/nonexistent/kx/python9\nprint('hi')\n", 0755,
         ": interpreter /nonexistent/kx/python9 (its #! line)", ENOENT},
        {"spaced.py", "#!  /nonexistent/kx/python9 -u\n", 0755, ": interpreter /nonexistent/kx/python9 (its #! line)",
         ENOENT},
        {"crlf.sh", "#!/bin/sh\r\necho hi\r\n", 0755, ": interpreter /bin/sh\\x0D (its #! line)", ENOENT},
        {"textfile.sh", "#!" + text_file + "\n", 0755, ": interpreter " + text_file + " (its #! line)", EACCES},
        {"notexec.py", "#!/bin/sh\necho hi\n", 0644, ": not executable", EACCES},
        {"folder", "", 0755, ": not a regular file", EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log_.path().c_str());
        const std::string path = dir + "/" + c.name;
        if (c.content.empty()) {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        } else {
            ASSERT_TRUE(kxtest::write_file(path, c.content));
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.mode)), 0);
        }
        ::testing::internal::CaptureStderr();
        const int fd = start((path + " arg").c_str(), nullptr);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(messages(), std::vector<std::string>{"CreateProcess() failed: " + path + c.cause + ": " +
                                                       strerror(c.error)});
    }
    // Found on PATH by its name alone: the file found is the one asked about.
    {
        unlink(log_.path().c_str());
        // The child's PATH holds only dir, so "missing.py" is found by name. The log keeps the
        // name as given and still names the interpreter.
        const std::string search = "PATH=" + dir;
        const char* const env[] = {search.c_str(), nullptr};
        processOptions options;
        options.environment = env;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(open_process_readwrite("missing.py arg", nullptr, 0, options), -1);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(messages(), std::vector<std::string>{"CreateProcess() failed: missing.py: interpreter "
                                                       "/nonexistent/kx/python9 (its #! line): " +
                                                       std::string(strerror(ENOENT))});
    }
    // A program that is not there keeps the plain text.
    unlink(log_.path().c_str());
    ::testing::internal::CaptureStderr();
    // A path to no file at all gets the plain text with no cause added.
    EXPECT_EQ(start((dir + "/nothere.py").c_str(), nullptr), -1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages(), std::vector<std::string>{"CreateProcess() failed: " + dir + "/nothere.py: " +
                                                   strerror(ENOENT)});
}

// Waits until no child is left to reap, so that the process layer holds no
// descriptor of its own that it could free at any moment.
void wait_until_layer_idle() {
    auto listing = [] {
        std::vector<std::string> links;
        for (int fd : own_descriptors()) {
            char target[256] = {};
            std::string path = "/proc/self/fd/" + std::to_string(fd);
            // readlink adds no terminating zero, so n gives the length. A failed readlink (n at
            // most 0) gives an empty target.
            ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            links.push_back(std::to_string(fd) + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0));
        }
        return links;
    };
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        std::vector<std::string> first = listing();
        bool children = false;
        // A link to a pidfd counts as a child the process layer still waits on.
        for (const std::string& link : first) children = children || link.find("pidfd") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Idle means no pidfd and the same listing 200 ms later. After 20 seconds it returns
        // without reporting.
        if (!children && listing() == first) return;
    }
}

// Leaves exactly `free_slots` descriptors free under a lowered limit.
class DescriptorSqueeze {
public:
    explicit DescriptorSqueeze(int free_slots) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        // The soft limit becomes the highest open descriptor plus 32, e.g. 9 gives 41. Fillers
        // then take every free slot below it.
        low.rlim_cur = static_cast<rlim_t>(*own_descriptors().rbegin() + 32);
        // A limit above the hard maximum is not tried, and ready_ stays false. The destructor then
        // restores the saved limit.
        if (low.rlim_cur > saved_.rlim_max) return;
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            // O_CLOEXEC keeps the fillers out of any child started while they are open.
            int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fillers_.push_back(fd);
        }
        for (int i = 0; i < free_slots && !fillers_.empty(); ++i) {
            // Closing the last free_slots fillers frees exactly that many descriptors under the
            // limit.
            close(fillers_.back());
            fillers_.pop_back();
        }
        ready_ = true;
    }
    ~DescriptorSqueeze() {
        for (int fd : fillers_) close(fd);
        // Closes the fillers first, then restores the original limit.
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool ready() const { return ready_; }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
    bool ready_ = false;
};

// Descriptors run out: the log says which program and why, at every level.
TEST_F(ProcessOps, PipesThatCannotBeMadeFailAndSayWhy) {
    // Three free descriptors: the output pipe is made, the input pipe is not.
    struct Case {
        std::string line;
        bool start_texts;
    };
    const Case cases[] = {
        {kPrintArgs, false},
        {"/nonexistent/kx/program", true},  // the start fails before any pipe
    };
    for (const Case& c : cases) {
        unlink(log_.path().c_str());
        wait_until_layer_idle();
        std::set<int> before = own_descriptors();
        ::testing::internal::CaptureStderr();
        int fd = -2;
        {
            // The squeeze lives in its own block, so the fillers are closed and the limit restored
            // before the checks.
            DescriptorSqueeze squeeze(3);
            ASSERT_TRUE(squeeze.ready());
            fd = start(c.line.c_str(), "input");
        }
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(fd, -1) << c.line;
        if (c.start_texts) {
            EXPECT_EQ(messages(), std::vector<std::string>{std::string("CreateProcess() failed: /nonexistent/kx/program: ") +
                                                           strerror(ENOENT)});
            EXPECT_EQ(err, "");
        } else {
            // The program is the text up to the first space. kPrintArgs has none, so it is the
            // whole path.
            const std::string program = c.line.substr(0, c.line.find(' '));
            EXPECT_EQ(messages(), std::vector<std::string>{"CreateProcess() failed: " + program +
                                                           ": its pipes cannot be made: " + strerror(EMFILE)});
            EXPECT_EQ(err, "");
        }
        // Every descriptor open now was already open before, so the failure closed whatever it
        // opened.
        for (int d : own_descriptors()) EXPECT_TRUE(before.count(d)) << "descriptor " << d << " left open";
    }
}

TEST_F(ProcessOps, InputTheChildNeverTakesIsLoggedAsFailedAlways) {
    kxtest::publish_running(0);
    // 4 << 20 is 4194304 bytes, given to "true", which exits without reading them. The loop waits
    // up to 30 seconds for the failure line.
    std::string input(4 << 20, 'i');
    int fd = start("true", input.c_str());
    ASSERT_GE(fd, 0);
    read_all(fd);
    const std::string failed = "sysio:open_process_readwrite: WriteFile() to child process STDIN failed.";
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!logged(failed) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Even at debug level 0, the failed write is logged, and it is the only message.
    EXPECT_EQ(messages(), std::vector<std::string>{failed});
}

// ---- a watched child ----

// The first line the child prints, without its end.
std::string first_line_of(int fd) {
    std::string line;
    char c;
    while (line.size() < 64 && read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// Gone, or ended and left to whoever reaps orphans.
bool gone(int pid) {
    // A state of 0 is taken as no such process, and 'Z' as ended but not yet reaped.
    return kxtest::wait_until([pid] {
        const char state = kxtest::process_state(pid);
        return state == 0 || state == 'Z';
    }, 10);
}

// Whatever the caller does last, neither the child nor what it started in its
// group stays behind; a helper that only holds the output of a child that
// has ended goes with its group.
TEST_F(ProcessOps, AWatchedChildIsNeverLeftBehind) {
    // In every case, sh starts "sleep 600" in the background and prints its pid. It then exits, or
    // waits for the sleep in the END_GROUP case.
    enum Last { OWNER_GOES, HAND_OVER_AFTER_ITS_END, END_GROUP };
    struct Case {
        const char* name;
        const char* line;
        Last last;
    } cases[] = {
        {"the owner goes", "sh -c \"sleep 600 & echo $!; exit 0\"", OWNER_GOES},
        {"handed over after its end", "sh -c \"sleep 600 & echo $!; exit 0\"", HAND_OVER_AFTER_ITS_END},
        {"ended while it runs", "sh -c \"sleep 600 & echo $!; wait\"", END_GROUP},
    };
    for (const Case& c : cases) {
        int child = -1;
        int helper = -1;
        {
            watchedChild program;
            ASSERT_EQ(program.start(c.line, nullptr, 0, processOptions{}), 0) << c.name;
            // The child is the sh itself. The helper is the sleep, whose pid is read from the
            // first output line.
            child = program.watch().pid;
            helper = std::atoi(first_line_of(program.output()).c_str());
            ASSERT_GT(helper, 0) << c.name;
            if (c.last == END_GROUP) {
                // end_group closes the output, leaving -1, and the child is already reaped when it
                // returns.
                program.end_group();
                EXPECT_EQ(program.output(), -1) << c.name;
                EXPECT_EQ(kxtest::process_state(child), 0) << c.name << ": reaped at once";
            } else {
                // The child's end is seen before anything is decided.
                EXPECT_EQ(wait_output_until(program.output(), program.watch(), monotonic_ms() + 10000), 2) << c.name;
                // Only this case calls hand_over. In the other, the watchedChild just goes out of
                // scope.
                if (c.last == HAND_OVER_AFTER_ITS_END) program.hand_over();
            }
        }
        // Checked after the watchedChild is destroyed: both the sh and the sleep it started must
        // be gone or ended.
        EXPECT_TRUE(gone(child)) << c.name << ": child " << child;
        EXPECT_TRUE(gone(helper)) << c.name << ": helper " << helper;
    }
}

}  // namespace

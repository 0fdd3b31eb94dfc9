// The process layer, observed through a child that reports what it got.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/syslog.h"
#include "support/server_harness.h"
#include "support/test_util.h"

// The process's own environment, read to compare with what children get.
extern char** environ;

namespace {

using kxtest::fnv1a;
using kxtest::own_descriptors;
using kxtest::read_all;

// KX_FAKES_DIR comes from the build; print_args writes back what it received as "key value" lines.
const std::string kPrintArgs = std::string(KX_FAKES_DIR) + "/print_args";

// Undoes the child's escaping: "\\\\" gives one backslash and "\\x" with two hex digits gives that
// byte, so "\\x41" becomes "A"; all else passes through.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// What the child reported; complete turns true only when its stdin line was seen, so a report cut
// short can be told apart.
struct Report {
    int pid = -1;
    bool own_session = false;
    std::vector<std::string> args;
    std::string cwd;
    std::set<int> fds;
    std::vector<std::string> env;
    std::string sigign, sigblk;
    unsigned long long input_count = 0;
    unsigned long long input_hash = 0;
    bool complete = false;
};

// Each line is "key value"; unknown keys are ignored, and arg, fd and env lines pile up in order.
// "stdin 5 1234" gives input_count 5 and input_hash 1234.
Report parse_report(const std::string& text) {
    Report r;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        std::size_t blank = line.find(' ');
        std::string key = line.substr(0, blank);
        std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (key == "pid") r.pid = std::stoi(value);
        if (key == "sid") r.own_session = value == "1";
        if (key == "arg") r.args.push_back(unescape(value));
        if (key == "cwd") r.cwd = unescape(value);
        if (key == "fd") r.fds.insert(std::stoi(value));
        if (key == "env") r.env.push_back(unescape(value));
        if (key == "sigign") r.sigign = value;
        if (key == "sigblk") r.sigblk = value;
        if (key == "stdin") {
            r.input_count = std::stoull(value.substr(0, value.find(' ')));
            r.input_hash = std::stoull(value.substr(value.find(' ') + 1));
            r.complete = true;
        }
    }
    return r;
}

// A failed start records the failure and gives an empty Report, whose complete is false; otherwise
// all output is read to its end.
Report run_report(spawnRequest request) {
    spawnResult result;
    int error = spawn_process(request, &result) == 0 ? 0 : errno;
    EXPECT_EQ(error, 0) << strerror(error) << " for " << request.command_line;
    if (error != 0) return Report{};
    std::string output = read_all(result.output_fd);
    Report report = parse_report(output);
    EXPECT_TRUE(report.complete) << "the child reported only: " << output;
    return report;
}

// command_line points into the caller's string, which outlives the call.
Report run_report(const std::string& command_line) {
    spawnRequest request;
    request.command_line = command_line.c_str();
    return run_report(request);
}

// The fields of /proc/PID/stat after the command name ("S 1234 ..."), or ""
// when the process is gone. Plain read(2): the process may vanish between
// open and read (ESRCH), which a stream would report by throwing.
std::string stat_after_name(int pid) {
    int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[1024];
    ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (got <= 0) return "";
    std::string text(buf, static_cast<std::size_t>(got));
    // rfind, because the command name between the parentheses may itself hold ')'; after the last
    // one come the state and the parent pid.
    std::size_t name_end = text.rfind(')');
    return name_end == std::string::npos ? "" : text.substr(name_end + 1);
}

// Our child, running or a zombie, still shows in /proc with us as its
// parent; once reaped it is gone (a reused pid has another parent).
bool is_zombie_or_alive(int pid) {
    // A missing process gives empty text, parent stays 0 and the answer is false.
    std::istringstream fields(stat_after_name(pid));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    return parent == getpid();
}

// mkdtemp replaces the XXXXXX with a unique suffix; on failure path stays empty and the destructor
// does nothing.
struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/kxprocXXXXXX";
        char* made = mkdtemp(pattern);
        if (made) path = made;
    }
    ~TempDir() {
        if (path.empty()) return;
        // Tests put at most one plain file here.
        DIR* dir = opendir(path.c_str());
        if (dir) {
            while (dirent* entry = readdir(dir)) {
                // Skips "." and ".." (and any name starting with a dot).
                if (entry->d_name[0] == '.') continue;
                unlink((path + "/" + entry->d_name).c_str());
            }
            closedir(dir);
        }
        // The folder can be removed only once the files in it are unlinked.
        rmdir(path.c_str());
    }
};

// ---- command-line splitting ----

struct SplitCase {
    const char* tail;  // what follows the program's name
    std::vector<std::string> expected;
};

// Each line is both split here and actually started, with the program name plain and quoted, so
// the splitting and the child's arguments must agree.
TEST(SplitCommandLine, ArgumentsArriveAsTheWindowsRulesSay) {
    // Quotes toggle while adjacent text joins: "\"ab\"cd ef\"g h\"" gives abcd, then ef joined
    // with the quoted g h, i.e. "efg h".
    const SplitCase cases[] = {
        {"a b c", {"a", "b", "c"}},
        {"  a \t\t b  ", {"a", "b"}},
        {"\"a b\" c", {"a b", "c"}},
        {"\"ab\"cd ef\"g h\"", {"abcd", "efg h"}},
        {"\"\"", {""}},
        {"a \"\" b", {"a", "", "b"}},
        {"\"unterminated run", {"unterminated run"}},
        {"a\\\"b", {"a\"b"}},                 // 1 backslash + quote: literal quote
        {"a\\\\\"b c\"", {"a\\b c"}},         // 2 backslashes + quote: 1 and a toggle
        {"a\\\\\\\"b", {"a\\\"b"}},           // 3 backslashes + quote: 1 and a literal quote
        {"a\\\\\\\\\"b c\"", {"a\\\\b c"}},   // 4 + quote: 2 and a toggle
        {"c:\\dir\\file a\\\\b", {"c:\\dir\\file", "a\\\\b"}},  // not before a quote: literal
        {"\"end\\\\\" x", {"end\\", "x"}},
        {"\"a\"\"b\" c", {"a\"b", "c"}},      // "" inside a quoted run
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"tab\tsep\tarated", {"tab", "sep", "arated"}},
        {"caf\xC3\xA9 \xFF", {"caf\xC3\xA9", "\xFF"}},
        {"line\nfeed", {"line\nfeed"}},
        // Shell characters are plain characters.
        {"; ls | cat && $(id) `id` * ~ > out < in $HOME 'q' #c",
         {";", "ls", "|", "cat", "&&", "$(id)", "`id`", "*", "~", ">", "out", "<", "in", "$HOME",
          "'q'", "#c"}},
        {"\"a;b|c\" $(rm\\ -rf)", {"a;b|c", "$(rm\\", "-rf)"}},
    };
    for (const SplitCase& c : cases) {
        for (bool quoted_name : {false, true}) {
            std::string line = (quoted_name ? "\"" + kPrintArgs + "\"" : kPrintArgs) + " " + c.tail;
            std::vector<std::string> expected = {kPrintArgs};
            expected.insert(expected.end(), c.expected.begin(), c.expected.end());
            EXPECT_EQ(split_command_line(line.c_str()), expected) << line;
            Report r = run_report(line);
            EXPECT_EQ(r.args, expected) << line;
        }
    }
}

TEST(SplitCommandLine, EmptyLinesGiveNoArguments) {
    EXPECT_TRUE(split_command_line(nullptr).empty());
    EXPECT_TRUE(split_command_line("").empty());
    EXPECT_TRUE(split_command_line(" \t ").empty());
    // A pair of quotes still yields one empty argument, unlike a blank line, which yields none.
    EXPECT_EQ(split_command_line("\"\""), std::vector<std::string>{""});
}

// ---- starting children ----

TEST(SpawnProcess, OutputAndErrorArriveMergedInOrder) {
    // The child alternates 300 lines between output and error; the exact interleaving expected
    // shows both share one pipe.
    std::string line = kPrintArgs + " --interleave 300";
    spawnRequest request;
    request.command_line = line.c_str();
    spawnResult result;
    ASSERT_EQ(spawn_process(request, &result), 0);
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
    EXPECT_EQ(read_all(result.output_fd), expected);
}

// input_done may be called from another thread, so the notes are atomics; input_last is 1 when all
// input was written and 0 when not.
std::atomic<int> input_reports{0};
std::atomic<int> input_last{-1};
void note_input(int all_written) {
    input_last = all_written;
    ++input_reports;
}

// A request that hands the child the input text and tells note_input how
// that went (its notes cleared). line and input must outlive it.
spawnRequest request_with_input(const std::string& line, const std::string& input) {
    spawnRequest request;
    request.command_line = line.c_str();
    request.input = input.data();
    request.input_length = input.size();
    request.input_done = note_input;
    // Cleared for each new request, so a wait counts only this start's report.
    input_reports = 0;
    input_last = -1;
    return request;
}

// Polls every 20 ms until the deadline, then checks once more so a late success still counts.
bool wait_for(const std::function<bool()>& condition, int seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

TEST(SpawnProcess, LargeInputDoesNotDeadlockAgainstOutput) {
    // The child writes 1 MiB before it reads anything: a writer that waits for
    // the whole input to go in before the output is read would hang here.
    std::string input(1 << 20, '\0');
    // A varying pattern, so the hash reports bytes that were lost, repeated or reordered.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>((i * 7919) >> 3);
    std::string line = kPrintArgs + " --flood 1048576";
    spawnRequest request = request_with_input(line, input);
    spawnResult result;
    ASSERT_EQ(spawn_process(request, &result), 0);
    std::string output = read_all(result.output_fd);
    // The child's 1 MiB of 'x', then its stdin line with the input's count and hash.
    std::string expected = std::string(1 << 20, 'x') + "\nstdin 1048576 " + std::to_string(fnv1a(input)) + "\n";
    EXPECT_TRUE(output == expected) << "got " << output.size() << " bytes, ending "
                                    << output.substr(output.size() > 60 ? output.size() - 60 : 0);
    // The input note may arrive after the output ends, so it is waited for.
    ASSERT_TRUE(wait_for([] { return input_reports.load() == 1; }));
    EXPECT_EQ(input_last.load(), 1);
}

TEST(SpawnProcess, InputTextsReachTheChildWhole) {
    // Empty, short, holding NUL bytes (the length is given since the literal would stop at the
    // first one), and larger than the usual 64 KiB pipe buffer.
    const std::string inputs[] = {std::string(), std::string("hello"), std::string("a\0b\0", 4),
                                  std::string(70000, 'q')};
    for (const std::string& input : inputs) {
        std::string line = kPrintArgs;
        Report r = run_report(request_with_input(line, input));
        EXPECT_TRUE(r.complete);
        EXPECT_EQ(r.input_count, input.size());
        EXPECT_EQ(r.input_hash, fnv1a(input));
        ASSERT_TRUE(wait_for([] { return input_reports.load() == 1; }));
        EXPECT_EQ(input_last.load(), 1);
    }
    // No input text: end of file at once, and nobody is told about input.
    input_reports = 0;
    Report r = run_report(kPrintArgs);
    EXPECT_EQ(r.input_count, 0u);
    EXPECT_EQ(input_reports.load(), 0);
}

TEST(SpawnProcess, InputThatTheChildNeverReadsIsReportedAsFailed) {
    // 4 MiB that "true" never reads: writing fails once the child is gone, so the note reports 0.
    std::string input(4 << 20, 'z');
    std::string line = "true";  // exits without reading; found on PATH
    spawnRequest request = request_with_input(line, input);
    spawnResult result;
    ASSERT_EQ(spawn_process(request, &result), 0);
    EXPECT_EQ(read_all(result.output_fd), "");
    ASSERT_TRUE(wait_for([] { return input_reports.load() == 1; }));
    EXPECT_EQ(input_last.load(), 0);
}

TEST(SpawnProcess, ProgramThatCannotStartFailsAtOnceAndLeavesNoDescriptor) {
    TempDir temp;
    ASSERT_FALSE(temp.path.empty());
    std::string plain = temp.path + "/not_executable";
    {
        // The temporary stream is closed at the end of this statement, before chmod.
        std::ofstream(plain) << "#!/bin/sh\necho hi\n";
    }
    // No execute bits, so starting it fails with EACCES.
    chmod(plain.c_str(), 0644);
    struct Case {
        std::string line;
        const char* working_dir;
        int error;
    };
    const Case cases[] = {
        {"/nonexistent/folder/program", nullptr, ENOENT},
        {"kx_no_such_program_anywhere a b", nullptr, ENOENT},
        {"\"" + temp.path + "\"", nullptr, EACCES},  // a folder
        {plain, nullptr, EACCES},
        {"", nullptr, ENOENT},
        {"   ", nullptr, ENOENT},
        {kPrintArgs, "/nonexistent/working/folder", ENOENT},
    };
    for (const Case& c : cases) {
        std::set<int> before = own_descriptors();
        spawnRequest request;
        request.command_line = c.line.c_str();
        request.working_dir = c.working_dir;
        // Input is given too, so a failed start also has an input side to clean up.
        std::string input = "data";
        request.input = input.c_str();
        request.input_length = input.size();
        spawnResult result;
        auto started = std::chrono::steady_clock::now();
        int error = spawn_process(request, &result) == 0 ? 0 : errno;
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(error, c.error) << c.line;
        EXPECT_EQ(result.output_fd, -1) << c.line;
        EXPECT_EQ(result.pid, -1) << c.line;
        // A start that cannot happen must fail at once, well within 5 s.
        EXPECT_LT(took, std::chrono::seconds(5)) << c.line;
        for (int fd : own_descriptors()) EXPECT_TRUE(before.count(fd)) << "descriptor " << fd << " left by " << c.line;
    }
}

// Starts the command as a child whose exit the caller waits for.
void spawn_waited(const char* command_line, spawnResult* result) {
    spawnRequest request;
    request.command_line = command_line;
    // caller_waits hands reaping to the caller, who must wait for, end or release the child.
    request.caller_waits = true;
    ASSERT_EQ(spawn_process(request, result), 0);
}

TEST(SpawnProcess, AReleasedChildStillRunningIsReapedWhenItEnds) {
    spawnResult result;
    ASSERT_NO_FATAL_FAILURE(spawn_waited("sleep 0.3", &result));
    // -1: there is no output descriptor for the layer to close.
    release_process_later(result.pid, -1);
    // sleep 0.3 is still running, so the released child is still ours right after the call.
    EXPECT_TRUE(is_zombie_or_alive(result.pid));
    EXPECT_EQ(read_all(result.output_fd), "");
    EXPECT_TRUE(wait_for([&] { return !is_zombie_or_alive(result.pid); }, 10)) << "process " << result.pid
                                                                               << " not reaped";
}

// A child released with an end is ended with its group at that end: SIGTERM,
// and SIGKILL after the grace for one that ignores it (and for what it
// started). Each would sleep 200 s.
TEST(SpawnProcess, AReleasedChildEndsWithItsGroupAtItsEnd) {
    const struct {
        const char* name;
        const char* command;
    } cases[] = {
        {"heeds SIGTERM", "/bin/sh -c \"sleep 200 & wait\""},
        {"ignores SIGTERM", "/bin/sh -c \"trap '' TERM; sleep 200 & wait; sleep 200\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spawnResult result;
        ASSERT_NO_FATAL_FAILURE(spawn_waited(c.command, &result));
        const auto start = std::chrono::steady_clock::now();
        // The end is 500 ms from now, which the lower bound below checks.
        release_process_later(result.pid, result.output_fd, monotonic_ms() + 500);
        // The grace is 5 s; a bound far from 200 s.
        EXPECT_TRUE(wait_for([&] { return !is_zombie_or_alive(result.pid); }, 60)) << "process " << result.pid;
        EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.4);
        // Nothing of its group is left.
        EXPECT_TRUE(wait_for([&] { return kill(-result.pid, 0) != 0; }, 30)) << "group " << result.pid;
    }
}

// The inode of the pipe behind a descriptor, or "" when it is none.
std::string pipe_of(int fd) {
    char target[256] = {};
    // readlink does not add a terminator, so the length it returns sets the string; a pipe's link
    // reads "pipe:[" and its inode.
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    return link.compare(0, 5, "pipe:") == 0 ? link : "";
}

// Looks through every descriptor this process holds for one on the same pipe.
bool pipe_still_open(const std::string& pipe) {
    for (int fd : own_descriptors())
        if (pipe_of(fd) == pipe) return true;
    return false;
}

TEST(SpawnProcess, AChildReleasedLaterIsReapedAndItsOutputClosed) {
    // Pauses before each child: the keeper starts, is idle and woken, or has
    // ended and starts again. The last child outlives its output.
    struct Case {
        int pause_ms;
        const char* line;
    };
    const Case cases[] = {
        {0, "true"},
        {0, "true"},
        {50, "true"},
        {1500, "true"},
        {0, "sh -c \"exec >&- 2>&-; sleep 0.3\""},
    };
    std::set<int> before = own_descriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pause_ms) + " " + c.line);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
        spawnResult result;
        ASSERT_NO_FATAL_FAILURE(spawn_waited(c.line, &result));
        char byte;
        // EOF arrives once every writer is gone; the last child closes its output before sleeping,
        // so EOF comes while it still runs.
        EXPECT_EQ(read(result.output_fd, &byte, 1), 0);
        const std::string pipe = pipe_of(result.output_fd);
        ASSERT_FALSE(pipe.empty());
        release_process_later(result.pid, result.output_fd);
        const int pid = result.pid;
        // Each child must be reaped and its output closed by the layer, not by this code.
        EXPECT_TRUE(wait_for([pid] { return !is_zombie_or_alive(pid); })) << "process " << pid << " not reaped";
        EXPECT_TRUE(wait_for([&pipe] { return !pipe_still_open(pipe); })) << "output " << pipe << " left open";
    }
    // An idle layer holds nothing of its own.
    auto nothing_new = [&before] {
        for (int fd : own_descriptors())
            if (!before.count(fd)) return false;
        return true;
    };
    // Waited for, since the layer may take a moment to close what it held.
    EXPECT_TRUE(wait_for(nothing_new));
}

// Children of this process that ended and wait to be reaped.
int zombie_children() {
    int count = 0;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
        int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string text = kxtest::proc_file(pid, "stat");
        std::size_t name_end = text.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream fields(text.substr(name_end + 1));
        std::string state;
        int parent = 0;
        fields >> state >> parent;
        if (parent == getpid() && state == "Z") ++count;
    }
    closedir(dir);
    return count;
}

TEST(SpawnProcess, ProgramTheSystemCannotRunFailsAndLeavesNoChild) {
    // Executable by its mode but no program: the failure shows at the exec.
    TempDir temp;
    ASSERT_FALSE(temp.path.empty());
    const std::string bogus = temp.path + "/bogus";
    {
        // Neither a program nor a "#!" script, so exec fails with ENOEXEC even though the mode
        // allows it.
        std::ofstream(bogus) << "\x01\x02 not a program\n";
    }
    chmod(bogus.c_str(), 0755);
    std::set<int> before = own_descriptors();
    spawnRequest request;
    request.command_line = bogus.c_str();
    request.caller_waits = true;
    spawnResult result;
    errno = 0;
    EXPECT_EQ(spawn_process(request, &result), -1);
    EXPECT_EQ(errno, ENOEXEC);
    // start_failed tells a failure at exec apart from one before the child was made.
    EXPECT_TRUE(result.start_failed);
    EXPECT_EQ(result.output_fd, -1);
    EXPECT_EQ(result.pid, -1);
    for (int fd : own_descriptors()) EXPECT_TRUE(before.count(fd)) << "descriptor " << fd << " left open";
    // The child that tried is reaped already.
    EXPECT_EQ(zombie_children(), 0);
}

TEST(SpawnProcess, ChildrenAreReaped) {
    std::vector<int> pids;
    for (int i = 0; i < 5; ++i) {
        // Children are started without caller_waits, so the layer reaps them; the loop below waits
        // for that.
        Report r = run_report(kPrintArgs + " child " + std::to_string(i));
        ASSERT_GT(r.pid, 0);
        pids.push_back(r.pid);
    }
    for (int pid : pids) {
        EXPECT_TRUE(wait_for([pid] { return !is_zombie_or_alive(pid); })) << "process " << pid << " not reaped";
    }
}

TEST(SpawnProcess, CallerMayWaitForTheExitCode) {
    struct Case {
        const char* line;
        int code;
    };
    const Case cases[] = {{"true", 0}, {"false", 1}};
    for (const Case& c : cases) {
        spawnResult result;
        ASSERT_NO_FATAL_FAILURE(spawn_waited(c.line, &result));
        EXPECT_EQ(read_all(result.output_fd), "");
        EXPECT_EQ(wait_process(result.pid), c.code) << c.line;
    }
    // -1 is no child, so the answer is -1.
    EXPECT_EQ(wait_process(-1), -1);
}

// The exit code of a watched child, read without reaping it: it stays the
// caller's (wait_process still gets it). A child that still runs gives -1
// once the wait is over.
TEST(SpawnProcess, AWatchedChildsExitStatusIsReadWithoutReapingIt) {
    struct Case {
        const char* line;
        int status;
    };
    const Case cases[] = {{"true", 0}, {"false", 1}, {"/bin/sh -c \"exit 127\"", 127},
                          {"/bin/sh -c \"kill -KILL $$\"", 128 + SIGKILL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        spawnResult result;
        ASSERT_NO_FATAL_FAILURE(spawn_waited(c.line, &result));
        childWatch watch;
        ASSERT_EQ(watch_child(result.pid, &watch), 0);
        // Waits up to 30 s; reading again with no wait finds the status still there.
        EXPECT_EQ(watched_exit_status(watch, 30000), c.status);
        EXPECT_EQ(watched_exit_status(watch, 0), c.status);  // still there to be read
        EXPECT_EQ(wait_process(result.pid), c.status);
        close(result.output_fd);
    }
    spawnResult result;
    ASSERT_NO_FATAL_FAILURE(spawn_waited("sleep 30", &result));
    childWatch watch;
    ASSERT_EQ(watch_child(result.pid, &watch), 0);
    // After 100 ms the child still sleeps, so the answer is -1.
    EXPECT_EQ(watched_exit_status(watch, 100), -1);
    end_process_group(result.pid, 1000);
    close(result.output_fd);
}

// A child the caller took over ends with its whole process group, at once
// when it heeds SIGTERM, after the grace when it does not; or, handed back,
// is reaped by the layer.
TEST(SpawnProcess, CallerEndsTheChildsGroupOrHandsItBack) {
    kxtest::TempDir dir("group");
    // The fake program records its pids in the folder and behaves as the scenario word says.
    const std::string fake = std::string(KX_FAKES_DIR) + "/fake_dbprog --record " + dir.path + " --scenario ";
    struct Case {
        const char* scenario;
        int grace_ms;
        int result;
        double least, most;  // seconds
    } cases[] = {{"hang", 5000, 0, 0, 4}, {"hangterm", 500, 1, 0.45, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        // Removes the last round's record, so the wait below sees only this run's pids.
        std::remove((dir.path + "/pids").c_str());
        const std::string line = fake + c.scenario;
        spawnResult result;
        ASSERT_NO_FATAL_FAILURE(spawn_waited(line.c_str(), &result));
        close(result.output_fd);
        // The program records its pids (and its helper's) once it runs.
        std::vector<int> group;
        ASSERT_TRUE(wait_for([&] {
            // The file holds a name first, skipped, then the pids, the program's own first.
            std::istringstream words(kxtest::read_file(dir.path + "/pids"));
            std::string name;
            group.clear();
            int pid = 0;
            words >> name;
            while (words >> pid) group.push_back(pid);
            return !group.empty();
        }));
        EXPECT_EQ(group[0], result.pid);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(end_process_group(result.pid, c.grace_ms), c.result);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(took, c.least);
        EXPECT_LE(took, c.most);
        // process_state gives 0 for a process that is gone, so the child itself must already be
        // reaped.
        EXPECT_EQ(kxtest::process_state(result.pid), 0);  // reaped
        for (int pid : group) {
            EXPECT_TRUE(wait_for([pid] {
                char state = kxtest::process_state(pid);
                // The helper is not our child; it counts as ended when gone or a zombie.
                return state == 0 || state == 'Z';
            })) << "pid " << pid;
        }
    }
    // -1 is no child, so the answer is -1.
    EXPECT_EQ(end_process_group(-1, 10), -1);

    spawnResult result;
    ASSERT_NO_FATAL_FAILURE(spawn_waited("true", &result));
    EXPECT_EQ(read_all(result.output_fd), "");
    release_process_later(result.pid, -1);
    const int pid = result.pid;
    EXPECT_TRUE(wait_for([pid] { return !is_zombie_or_alive(pid); })) << "process " << pid << " not reaped";
}

TEST(SpawnProcess, ChildHoldsOnlyItsStandardDescriptorsAndDefaultSignals) {
    // A descriptor the server got without close-on-exec must not leak either.
    int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // dup2 gives the new number without close-on-exec, so a high descriptor would leak unless the
    // layer closes it.
    int high = dup2(leaky, 200);
    ASSERT_EQ(high, 200);
    // Dispositions and masks of the parent must not carry over.
    platform_init();
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    // SIGUSR1 ignored and SIGUSR2 blocked in this thread, where the child is started from.
    sigaction(SIGUSR1, &ignore, &previous);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    Report r = run_report(kPrintArgs);

    // Restored before any checks, so a failing expectation leaves the process as it was.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR1, &previous, nullptr);
    close(leaky);
    close(high);

    EXPECT_EQ(r.fds, (std::set<int>{0, 1, 2}));
    EXPECT_TRUE(r.own_session);
    // Signals 1 to 31; glibc's spawn leaves its own internal signals 32 and 33
    // ignored, and any glibc program installs its handlers for them again.
    ASSERT_FALSE(r.sigign.empty());
    EXPECT_EQ(std::stoull(r.sigign, nullptr, 16) & 0x7fffffffULL, 0u) << r.sigign;
    // No signal may be blocked in the child.
    EXPECT_EQ(std::stoull(r.sigblk, nullptr, 16), 0u) << r.sigblk;
}

TEST(SpawnProcess, ManyConcurrentStartsLeaveNoDescriptorOrZombie) {
    // The connector starts one child per request from many threads at once.
    const int kThreads = 16;
    // 16 threads each start 13 children, 208 in all.
    const int kEach = 13;
    std::set<int> before = own_descriptors();
    std::atomic<int> failures{0};
    std::mutex pids_mutex;
    std::vector<int> pids;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string line = kPrintArgs + " t" + std::to_string(t) + " " + std::to_string(i);
                // Odd starts pass input of a size that differs by thread and round; even ones pass
                // none.
                std::string input = (i % 2) ? std::string(static_cast<std::size_t>(100000 + t * 37 + i), 'i') : "";
                spawnRequest request;
                request.command_line = line.c_str();
                if (i % 2) {
                    request.input = input.data();
                    request.input_length = input.size();
                }
                spawnResult result;
                if (spawn_process(request, &result) != 0) {
                    ++failures;
                    continue;
                }
                Report r = parse_report(read_all(result.output_fd));
                // Each report must be whole, hold only the standard descriptors, come from the
                // child started and carry its own argument and input.
                bool good = r.complete && r.fds == std::set<int>{0, 1, 2} && r.pid == result.pid &&
                            r.args.size() == 3 && r.args[1] == "t" + std::to_string(t) &&
                            r.input_count == input.size() && r.input_hash == fnv1a(input);
                if (!good) ++failures;
                // pids is shared by all threads, so it is filled under the lock.
                std::lock_guard<std::mutex> lock(pids_mutex);
                pids.push_back(result.pid);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(pids.size(), static_cast<std::size_t>(kThreads * kEach));
    for (int pid : pids) {
        EXPECT_TRUE(wait_for([pid] { return !is_zombie_or_alive(pid); })) << "process " << pid << " not reaped";
    }
    // Once every child is reaped the layer holds nothing new open (what the
    // earlier tests' children held may have gone meanwhile).
    auto nothing_new = [&before] {
        for (int fd : own_descriptors())
            if (!before.count(fd)) return false;
        return true;
    };
    // First waits for the layer to close what it held, then lists each descriptor still left.
    EXPECT_TRUE(wait_for(nothing_new));
    for (int fd : own_descriptors()) EXPECT_TRUE(before.count(fd)) << "descriptor " << fd << " left open";
}

TEST(SpawnProcess, WorkingFolderAndEnvironmentAreTheChildsOwn) {
    TempDir temp;
    ASSERT_FALSE(temp.path.empty());
    char real[4096];
    // The child reports its folder fully resolved, so the expectation uses the real path, not the
    // one mkdtemp gave.
    ASSERT_NE(realpath(temp.path.c_str(), real), nullptr);
    char cwd_before[4096];
    ASSERT_NE(getcwd(cwd_before, sizeof cwd_before), nullptr);
    std::vector<std::string> env_before;
    for (char** e = environ; *e; ++e) env_before.push_back(*e);

    // The given environment replaces the server's whole, with nothing inherited.
    const char* const child_env[] = {"KX_ONE=1", "KX_TWO=two words", "PATH=/usr/bin:/bin", nullptr};
    spawnRequest request;
    std::string line = kPrintArgs;
    request.command_line = line.c_str();
    request.working_dir = temp.path.c_str();
    request.environment = child_env;
    Report r = run_report(request);
    EXPECT_EQ(r.cwd, real);
    EXPECT_EQ(r.env, (std::vector<std::string>{"KX_ONE=1", "KX_TWO=two words", "PATH=/usr/bin:/bin"}));

    // Inherited ones: the server's own folder (also for an empty folder name)
    // and environment.
    for (const char* folder : {static_cast<const char*>(nullptr), ""}) {
        spawnRequest plain;
        plain.command_line = line.c_str();
        plain.working_dir = folder;
        Report inherited = run_report(plain);
        EXPECT_EQ(inherited.cwd, cwd_before);
        EXPECT_EQ(inherited.env, env_before);
    }

    char cwd_after[4096];
    ASSERT_NE(getcwd(cwd_after, sizeof cwd_after), nullptr);
    // The server's own folder and environment stay as they were; nothing was set in the parent to
    // get there.
    EXPECT_STREQ(cwd_after, cwd_before);
    std::vector<std::string> env_after;
    for (char** e = environ; *e; ++e) env_after.push_back(*e);
    EXPECT_EQ(env_after, env_before);
    EXPECT_EQ(getenv("KX_ONE"), nullptr);
}

TEST(SpawnProcess, BareNamesAreSearchedOnTheChildsPath) {
    // The search uses PATH from the child's environment: /nonexistent first, then the fakes
    // folder.
    std::string with_fakes = "PATH=/nonexistent:" + std::string(KX_FAKES_DIR);
    const char* const found_env[] = {with_fakes.c_str(), nullptr};
    spawnRequest request;
    request.command_line = "print_args x";
    request.environment = found_env;
    Report r = run_report(request);
    // The bare name stays the first argument as given, not the path where it was found.
    EXPECT_EQ(r.args, (std::vector<std::string>{"print_args", "x"}));

    const char* const other_env[] = {"PATH=/nonexistent", nullptr};
    request.environment = other_env;
    spawnResult result;
    // With no program on the child's PATH, the start fails with ENOENT.
    EXPECT_EQ(spawn_process(request, &result), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Platform, InitIgnoresSigpipeAndMayBeRepeated) {
    platform_init();
    platform_init();
    struct sigaction current {};
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

// ---- %NAME% expansion ----

TEST(ProcessEnvironment, IsTheEnvironmentAsItIsNow) {
    ASSERT_EQ(setenv("KX_PROCESS_ENVIRONMENT_TEST", "one=two", 1), 0);
    std::vector<std::string> expected;
    // Built after the setenv, so the variable just set must appear too.
    for (char** entry = environ; *entry != nullptr; ++entry) expected.emplace_back(*entry);
    const std::vector<std::string> got = process_environment();
    unsetenv("KX_PROCESS_ENVIRONMENT_TEST");
    EXPECT_EQ(got, expected);
    // A value holding '=' is kept whole after the first one.
    EXPECT_NE(std::find(got.begin(), got.end(), "KX_PROCESS_ENVIRONMENT_TEST=one=two"), got.end());
}

TEST(ExpandEnvRefs, ReferencesAreReplacedFromTheGivenEnvironment) {
    // A appears twice; "%A%" gives 1, so the first entry wins.
    const std::vector<std::string> env = {"A=1", "B=two", "PATH=/usr/bin", "EMPTY=", "LOOP=%A%", "A=shadowed"};
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"%A%", "1"},
        {"x%A%y%B%z", "x1ytwoz"},
        {"%PATH%:/opt/bin", "/usr/bin:/opt/bin"},
        {"%UNDEFINED%", "%UNDEFINED%"},
        {"%a%", "%a%"},  // names keep their case
        {"%AB%", "%AB%"},
        {"50% of %A%", "50% of 1"},
        {"%%", "%%"},
        {"100%", "100%"},
        {"%A", "%A"},
        {"%EMPTY%end", "end"},
        {"%LOOP%", "%A%"},  // inserted text is not scanned again
        {"%%A%%", "%1%"},
        {"", ""},
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(expand_env_refs(c.text, env), c.expected) << c.text;
    }
    const char* const envp[] = {"A=1", nullptr};
    EXPECT_EQ(expand_env_refs("<%A%>", envp), "<1>");
    // A null environment leaves the text as it is.
    EXPECT_EQ(expand_env_refs("<%A%>", static_cast<const char* const*>(nullptr)), "<%A%>");
    EXPECT_EQ(expand_env_refs(nullptr, env), "");
}

// ---- syslog sink ----

std::vector<std::pair<std::string, std::string>> sunk;
// Keeps each pair the sink receives.
void capture(const char* first, const char* second) { sunk.emplace_back(first, second); }

TEST(PlatformSyslog, ReplacedSinkReceivesBothStrings) {
    sunk.clear();
    set_syslog_sink(capture);
    platform_syslog("first", "second\n");
    // A null first string reaches the sink as "".
    platform_syslog(nullptr, "x");
    // Null puts syslog back as the destination.
    set_syslog_sink(nullptr);
    platform_syslog("after", "restore");  // goes to syslog, not to the capture
    ASSERT_EQ(sunk.size(), 2u);
    EXPECT_EQ(sunk[0], std::make_pair(std::string("first"), std::string("second\n")));
    EXPECT_EQ(sunk[1], std::make_pair(std::string(""), std::string("x")));
}

}  // namespace

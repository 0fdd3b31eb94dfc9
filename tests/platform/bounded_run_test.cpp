// run_until_deadline: a program run to its end, its output handed on, or
// ended with its whole group at the deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "platform/process.h"
#include "support/server_harness.h"
#include "support/test_util.h"

namespace {

void collect(const char* bytes, std::size_t length, void* context) {
    static_cast<std::string*>(context)->append(bytes, length);
}

struct BoundedRun {
    int code = 0;
    std::string output;
    double seconds = 0;
};

BoundedRun run_shell(const std::string& script, long long deadline_ms) {
    const std::string command = "/bin/sh -c \"" + script + "\"";
    spawnRequest request;
    request.command_line = command.c_str();
    BoundedRun run;
    const auto start = std::chrono::steady_clock::now();
    run.code = run_until_deadline(request, deadline_ms, collect, &run.output);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// The end of a process noted while it ran: gone, or a zombie left to the
// machine's first process.
bool ended(pid_t pid) {
    char state = kxtest::first_seen_state(pid);
    for (int waited = 0; state != 0 && state != 'Z' && waited < 200; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state = kxtest::first_seen_state(pid);
    }
    return state == 0 || state == 'Z';
}

TEST(RunUntilDeadline, ProgramThatEndsGivesItsOutputAndExitCode) {
    struct Case {
        const char* script;
        long long deadline_ms;  // from now; below 0: none
        int code;
        const char* output;
    };
    const std::vector<Case> cases = {
        {"echo said; exit 3", 60000, 3, "said\n"},
        {"echo said; echo more 1>&2", -1, 0, "said\nmore\n"},
        {"exec >&- 2>&-; sleep 1; exit 4", 60000, 4, ""},  // closes its output long before it ends
        {"kill -TERM $$", 60000, 128 + 15, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const long long deadline = c.deadline_ms < 0 ? -1 : monotonic_ms() + c.deadline_ms;
        const BoundedRun run = run_shell(c.script, deadline);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.output, c.output);
    }
}

TEST(RunUntilDeadline, ProgramPastItsDeadlineEndsWithItsGroup) {
    kxtest::TempDir dir("bounded-run");
    const std::string pids = dir.path + "/pids";
    std::vector<pid_t> seen;
    std::thread watcher([&] {
        // Notes both processes while they run, so that their end is checked
        // on them and never on a later holder of their numbers.
        for (int waited = 0; waited < 1200 && seen.size() < 2; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            const std::string text = kxtest::read_file(pids);
            std::vector<pid_t> now;
            for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
                now.push_back(static_cast<pid_t>(std::stol(text.substr(at, end - at))));
            if (now.size() >= 2) {
                for (pid_t pid : now) kxtest::first_seen_state(pid);
                seen = now;
            }
        }
    });
    // A helper that goes on after the program, holding its output, too.
    const BoundedRun run = run_shell("echo started; echo $$ >> " + pids + "; sleep 600 & echo $! >> " + pids + "; wait",
                              monotonic_ms() + 2000);
    watcher.join();
    EXPECT_EQ(run.code, kRunOverdue);
    EXPECT_EQ(run.output, "started\n");
    EXPECT_GE(run.seconds, 1.9);
    // Far below the ten minutes it would run for.
    EXPECT_LT(run.seconds, 60.0);
    ASSERT_EQ(seen.size(), 2u);
    for (pid_t pid : seen) EXPECT_TRUE(ended(pid)) << pid;
}

TEST(RunUntilDeadline, HelperLeftHoldingTheOutputDoesNotHoldTheCaller) {
    // The program ends at once; what it started keeps its output open.
    const BoundedRun run = run_shell("echo done; sleep 600 & exit 5", -1);
    EXPECT_EQ(run.code, 5);
    EXPECT_EQ(run.output, "done\n");
    EXPECT_LT(run.seconds, 60.0);
}

TEST(RunUntilDeadline, ProgramThatCannotStartSaysSo) {
    spawnRequest request;
    request.command_line = "/nonexistent/program";
    std::string output;
    EXPECT_EQ(run_until_deadline(request, -1, collect, &output), -1);
    EXPECT_EQ(output, "");
}

}  // namespace

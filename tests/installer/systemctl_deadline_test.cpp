// A systemctl that never returns, against kxskctrl and the server's -i and
// -u: each run of it is bounded, ended with its process group past the
// bound, and the step fails there, leaving the unit as a refused step does.
// The stand-in is a shell script that hangs on one verb; the bound is
// lowered to 2 seconds for it through KX_SYSTEMCTL_WAIT.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/server_harness.h"
#include "support/test_util.h"

namespace {

// Logs each call; on the verb HANG_VERB it notes its own number and that of
// a helper it starts, and waits for the helper (ten minutes); "is-active"
// prints STATE.
const char* const kHangingSystemctl =
    "#!/bin/sh\n"
    "echo \"$*\" >> \"$CALLS\"\n"
    "if [ \"$1\" = \"$HANG_VERB\" ]; then\n"
    "  echo $$ >> \"$PIDS\"; sleep 600 & echo $! >> \"$PIDS\"; wait; exit 0\n"
    "fi\n"
    "if [ \"$1\" = is-active ]; then echo \"$STATE\"; [ \"$STATE\" = active ] && exit 0; exit 3; fi\n"
    "if [ \"$1\" = \"$SLOW_VERB\" ]; then sleep 3; fi\n"
    "exit 0\n";

const std::string kOverdue = "systemctl did not finish within 2 seconds and was ended";

class SystemctlDeadline : public ::testing::Test {
protected:
    kxtest::TempDir dir{"systemctl-deadline"};
    std::string units, unit, calls, pids, systemctl, prefix;

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        units = dir.path + "/units";
        unit = units + "/kxappsvr.service";
        calls = dir.path + "/calls.log";
        pids = dir.path + "/pids";
        systemctl = dir.path + "/systemctl";
        prefix = dir.path + "/opt";
        mkdir(units.c_str(), 0755);
        ASSERT_TRUE(kxtest::write_file(systemctl, kHangingSystemctl));
        chmod(systemctl.c_str(), 0755);
        ASSERT_TRUE(kxtest::write_file(prefix + "/bin/.keep", ""));
        ASSERT_EQ(symlink(KX_SERVER_PATH, (prefix + "/bin/kxappsvr").c_str()), 0);
    }

    std::vector<std::string> environment(const std::string& hang, const std::string& state, bool lowered = true,
                                         const std::string& slow = "") const {
        std::vector<std::string> env = {"KX_UNIT_DIR=" + units, "KX_SYSTEMCTL=" + systemctl, "CALLS=" + calls,
                                        "PIDS=" + pids, "HANG_VERB=" + hang, "STATE=" + state, "SLOW_VERB=" + slow};
        if (lowered) env.push_back("KX_SYSTEMCTL_WAIT=2");
        return env;
    }

    void install_unit() {
        unlink(unit.c_str());
        ASSERT_EQ(kxtest::run_program({KX_SERVER_PATH, "-i", prefix}, "", environment("", "inactive"), 120000).exit_code,
                  0);
        ASSERT_EQ(access(unit.c_str(), F_OK), 0);
        kxtest::write_file(calls, "");
    }

    struct Outcome {
        kxtest::RunResult result;
        double seconds = 0;
        std::vector<pid_t> hung;  // the hanging systemctl and its helper
    };

    // Runs the program; meanwhile takes note of the hanging processes, so
    // that their end is checked on them and never on a later holder of
    // their numbers.
    Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        Outcome outcome;
        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> done{false};
        std::thread runner([&] {
            outcome.result = kxtest::run_program(argv, "", env, 150000);
            done = true;
        });
        const auto give_up = start + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < give_up) {
            const std::string text = kxtest::read_file(pids);
            std::vector<pid_t> seen;
            for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
                seen.push_back(static_cast<pid_t>(std::stol(text.substr(at, end - at))));
            if (seen.size() >= 2) {
                for (pid_t pid : seen) kxtest::first_seen_state(pid);
                outcome.hung = seen;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        runner.join();
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return outcome;
    }

    // Every process of the hung run has ended (a zombie left to the
    // machine's first process counts as ended).
    static void expect_ended(const std::vector<pid_t>& hung) {
        ASSERT_EQ(hung.size(), 2u) << "the stand-in never hung";
        for (pid_t pid : hung) {
            char state = kxtest::first_seen_state(pid);
            for (int waited = 0; state != 0 && state != 'Z' && waited < 200; ++waited) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                state = kxtest::first_seen_state(pid);
            }
            EXPECT_TRUE(state == 0 || state == 'Z') << "process " << pid << " still runs: " << state;
        }
    }
};

std::string helper_failed(const std::string& action, const std::string& step) {
    return "kxskctrl: " + action + " failed at the " + step + " step: " + kOverdue + ". Done before it: nothing.\n";
}

TEST_F(SystemctlDeadline, HelperStepFailsAndNothingAfterItRuns) {
    install_unit();
    const std::string unit_text = kxtest::read_file(unit);
    struct Case {
        const char* action;
        const char* hang;
        std::string out;
        const char* calls;
    };
    const std::vector<Case> cases = {
        {"stop", "stop", "Stopping all Skelvane services...\n" + helper_failed("stop", "stop"),
         "stop kxappsvr.service\n"},
        {"start", "start", "Starting all Skelvane services...\n" + helper_failed("start", "start"),
         "start kxappsvr.service\n"},
        {"stop_remove", "stop", "Stopping all Skelvane services...\n" + helper_failed("stop_remove", "stop"),
         "stop kxappsvr.service\n"},
        {"install_start", "stop", "Stopping all Skelvane services...\n" + helper_failed("install_start", "stop"),
         "stop kxappsvr.service\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        kxtest::write_file(calls, "");
        kxtest::write_file(pids, "");
        const Outcome o = run({KX_HELPER_PATH, "-a", c.action, "-p", prefix}, environment(c.hang, "active"));
        EXPECT_FALSE(o.result.timed_out);
        EXPECT_EQ(o.result.exit_code, 1);
        EXPECT_EQ(o.result.out, c.out);
        // Far below the ten minutes the stand-in would hang for.
        EXPECT_LT(o.seconds, 60.0);
        expect_ended(o.hung);
        // Nothing ran after the hung step, and the unit is as it was.
        EXPECT_EQ(kxtest::read_file(calls), c.calls);
        EXPECT_EQ(kxtest::read_file(unit), unit_text);
    }
}

TEST_F(SystemctlDeadline, ServerInstallAndRemoveFailAtTheHungStep) {
    const std::string stays = "; the unit stays.\n";
    struct Case {
        const char* option;
        const char* hang;
        const char* state;
        std::string out;
        const char* calls;
        bool unit_after;
    };
    const std::vector<Case> cases = {
        {"-u", "is-active", "active", "KX Skelvane Service cannot tell whether the service runs: " + kOverdue + stays,
         "is-active kxappsvr.service\n", true},
        {"-u", "stop", "active", "KX Skelvane Service unable to stop: " + kOverdue + stays,
         "is-active kxappsvr.service\nstop --no-block kxappsvr.service\n", true},
        {"-u", "disable", "inactive", "KX Skelvane Service cannot be disabled: " + kOverdue + stays,
         "is-active kxappsvr.service\ndisable kxappsvr.service\n", true},
        {"-u", "daemon-reload", "inactive",
         "KX Skelvane Service unit removed, but systemctl daemon-reload failed: " + kOverdue + "\n",
         "is-active kxappsvr.service\ndisable kxappsvr.service\ndaemon-reload\n", false},
        {"-i", "enable", "inactive", "CS failure: systemctl enable kxappsvr.service failed: " + kOverdue + "\n",
         "enable kxappsvr.service\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.hang);
        if (std::string(c.option) == "-u") {
            install_unit();
        } else {
            unlink(unit.c_str());
        }
        kxtest::write_file(calls, "");
        kxtest::write_file(pids, "");
        std::vector<std::string> argv = {KX_SERVER_PATH, c.option};
        if (std::string(c.option) == "-i") argv.push_back(prefix);
        const Outcome o = run(argv, environment(c.hang, c.state));
        EXPECT_FALSE(o.result.timed_out);
        EXPECT_EQ(o.result.exit_code, 1);
        EXPECT_NE(o.result.out.find(c.out), std::string::npos) << o.result.out;
        EXPECT_LT(o.seconds, 60.0);
        expect_ended(o.hung);
        EXPECT_EQ(kxtest::read_file(calls), c.calls);
        EXPECT_EQ(access(unit.c_str(), F_OK) == 0, c.unit_after);
    }
}

// The bound is no time-out for a working systemctl: a stop that takes
// seconds still succeeds under the default bound.
TEST_F(SystemctlDeadline, SlowSystemctlThatFinishesIsWaitedFor) {
    install_unit();
    const Outcome o = run({KX_HELPER_PATH, "-a", "stop", "-p", prefix}, environment("", "inactive", false, "stop"));
    EXPECT_EQ(o.result.exit_code, 0) << o.result.out;
    EXPECT_EQ(o.result.out, "Stopping all Skelvane services...\nkxskctrl: stop succeeded: stopped the service.\n");
    EXPECT_GE(o.seconds, 3.0);
}

}  // namespace

// kxskctrl against a recording stand-in for systemctl and a temporary unit
// folder: the commands of each action in order, its texts, pauses and exit
// codes, and the service cycle against an installed layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/server_harness.h"
#include "support/test_util.h"

// spawn_helper passes the test's own environment to posix_spawn through this.
extern char** environ;

namespace {

// The recording systemctl appends each command it gets to the file named by KX_FAKE_SYSTEMCTL_LOG
// and fails the command named by KX_FAKE_SYSTEMCTL_FAIL with "Failed to <it> unit: fake failure".
const std::string FAKE_SYSTEMCTL = std::string(KX_FAKES_DIR) + "/fake_systemctl";
// print_args writes each argument as an arg line, its working folder as a cwd line and its
// environment as env lines, which the shell and notify tests search.
const std::string PRINT_ARGS = std::string(KX_FAKES_DIR) + "/print_args";

// What a failure prints; the key prompt only when standard input is a terminal.
std::string prompt(const std::string& error) { return "\n" + error + "\n"; }
// prompt wraps the error in newlines. At a terminal, a blank line and the key request follow.
std::string prompt_at_terminal(const std::string& error) { return prompt(error) + "\nPress any key to continue...\n"; }
// The last line of every action that ran its steps.
std::string succeeded(const std::string& action, const std::string& done) {
    // For example, succeeded("stop", "stopped the service") gives "kxskctrl: stop succeeded:
    // stopped the service." followed by a newline.
    return "kxskctrl: " + action + " succeeded: " + done + ".\n";
}
std::string failed(const std::string& action, const std::string& step, const std::string& reason,
                   const std::string& done = "nothing") {
    // done lists, comma-separated, the steps that finished before the failing one, and stays
    // "nothing" when the first step failed.
    return "kxskctrl: " + action + " failed at the " + step + " step: " + reason + ". Done before it: " + done + ".\n";
}
std::string must_be_absolute(const std::string& folder) {
    // The folder is shown after quotes and trailing slashes are dropped, so opt/ shows as opt and
    // an empty folder shows as two bare quotes.
    return "ERROR: Invalid Installation Path \"" + folder + "\": the path must be absolute.\n";
}

// A temporary unit folder, the recording systemctl and, under prefix, an
// installation whose bin/kxappsvr is a stand-in.
class Helper : public ::testing::Test {
protected:
    // Made before SetUp runs. An empty path means the folder could not be made, and SetUp stops on
    // that.
    kxtest::TempDir dir{"kxskctrl"};
    std::string units, calls, states, prefix;

    // Every test starts with an empty call log and an empty units folder. The states file and the
    // prefix are left to the tests that need them.
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        units = dir.path + "/units";
        calls = dir.path + "/calls.log";
        states = dir.path + "/states";
        prefix = dir.path + "/opt";
        mkdir(units.c_str(), 0755);
        kxtest::write_file(calls, "");
    }
    // The recording systemctl also stands in for the server program: its log
    // then holds the server's arguments ("-i <folder>", "-u") among the
    // systemctl calls, in the order they ran.
    void make_layout(const std::string& folder, const std::string& server = FAKE_SYSTEMCTL) {
        // Writing bin/.keep gives the layout its bin folder for the link. KX_SERVER_PATH or
        // print_args replace the default where a test needs the real unit writer or the argument
        // printout.
        ASSERT_TRUE(kxtest::write_file(folder + "/bin/.keep", ""));
        ASSERT_EQ(symlink(server.c_str(), (folder + "/bin/kxappsvr").c_str()), 0) << folder;
    }
    // env[0] must stay KX_UNIT_DIR, because AServiceStepThatFailedEndsWithOne replaces it by
    // index. The systemctl argument lets a test name a program that does not exist.
    std::vector<std::string> environment(const std::string& systemctl = FAKE_SYSTEMCTL) const {
        return {"KX_UNIT_DIR=" + units, "KX_SYSTEMCTL=" + systemctl, "KX_FAKE_SYSTEMCTL_LOG=" + calls,
                "KX_FAKE_SYSTEMCTL_STATES=" + states};
    }
    // Runs with empty standard input, the four variables and a limit of 120000 ms. program lets
    // the installed-layout test run the installed kxskctrl instead of the built one.
    kxtest::RunResult helper(const std::vector<std::string>& args, const std::string& program = KX_HELPER_PATH) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        return kxtest::run_program(argv, "", environment(), 120000);
    }
};

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

TEST_F(Helper, EachActionRunsItsCommandsInOrderWithItsPauses) {
    make_layout(prefix);
    const std::string stopping = "Stopping all Skelvane services...\n";
    const std::string starting = "Starting all Skelvane services...\n";
    const std::string install = "-i " + prefix + "\n";
    const std::string stopped = "stopped the service", removed = "removed its unit", installed = "installed its unit",
                      started = "started the service";
    // min_ms is a lower bound on the run's time that comes from the helper's pauses, for example
    // 2500 ms for stop_remove and 3500 ms for install_start over an installed unit.
    const struct {
        const char* action;
        bool unit_there;  // a service is installed already
        std::string out;
        std::string calls;
        long long min_ms;
    } cases[] = {
        {"start", false, starting + succeeded("start", started), "start kxappsvr.service\n", 0},
        {"stop", false, stopping + succeeded("stop", stopped), "stop kxappsvr.service\n", 1000},
        {"STOP", false, stopping + succeeded("stop", stopped), "stop kxappsvr.service\n", 1000},
        {"install", false, succeeded("install", installed), install, 0},
        {"remove", true, succeeded("remove", removed), "-u\n", 1000},
        {"stop_remove", true, stopping + succeeded("stop_remove", stopped + ", " + removed),
         "stop kxappsvr.service\n-u\n", 2500},
        {"Stop_Remove", true, stopping + succeeded("stop_remove", stopped + ", " + removed),
         "stop kxappsvr.service\n-u\n", 2500},
        {"install_start", true,
         stopping + starting + succeeded("install_start", stopped + ", " + removed + ", " + installed + ", " + started),
         "stop kxappsvr.service\n-u\n" + install + "start kxappsvr.service\n", 3500},
        // A first install finds nothing to stop or remove.
        {"install_start", false, starting + succeeded("install_start", installed + ", " + started),
         install + "start kxappsvr.service\n", 500},
    };
    // STOP and Stop_Remove show that actions match regardless of case, while the output names them
    // in lower case. install_start runs all four steps when a unit exists; without one it runs
    // only install and start.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        kxtest::write_file(calls, "");
        // Each case sets whether the unit is present itself, so no case depends on the one before
        // it.
        if (c.unit_there) kxtest::write_file(units + "/kxappsvr.service", "[Unit]\n");
        else unlink((units + "/kxappsvr.service").c_str());
        auto started = std::chrono::steady_clock::now();
        kxtest::RunResult r = helper({"-a", c.action, "-p", prefix});
        // Only a lower bound is checked, because a slow machine can only add time.
        long long took = elapsed_ms(started);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(kxtest::read_file(calls), c.calls);
        EXPECT_GE(took, c.min_ms);
    }
}

// Start and stop need no folder, but one that is given must be an
// installation's, like any other argument.
TEST_F(Helper, StartAndStopNeedNoFolderButCheckAGivenOne) {
    mkdir(prefix.c_str(), 0755);  // a folder without bin/kxappsvr
    for (const char* action : {"start", "stop"}) {
        SCOPED_TRACE(action);
        // Without -p, both actions run their command. The refused runs below record nothing, so
        // the log ends with exactly one start and one stop.
        kxtest::RunResult r = helper({"-a", action});
        EXPECT_EQ(r.exit_code, 0);
        r = helper({"-a", action, "-p", "relative/nowhere"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, prompt(must_be_absolute("relative/nowhere")));
        r = helper({"-a", action, "-p", prefix});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, prompt("ERROR: Invalid Installation Path \"" + prefix + "\"\n"));
    }
    EXPECT_EQ(kxtest::read_file(calls), "start kxappsvr.service\nstop kxappsvr.service\n");
}

// The usage names every action and says the folder must be absolute; asked
// for, it ends the run with 0, after an option getopt refused, a missing or
// second action with 2.
TEST_F(Helper, UsageAndUnknownOptions) {
    // A valid layout under prefix shows that the usage comes from the option errors, not from a
    // wrong folder.
    make_layout(prefix);
    const std::string usage =
        "\nKX Skelvane Installation Helper, v1.0.0\n"
        "\t-a [action]\tAction is one of (install,remove,start,stop,install_start,stop_remove)\n"
        "\t-p [path]\tAbsolute path to the installation directory.\n\n";
    const struct {
        std::vector<std::string> args;
        bool getopt_complains;
        // Defaults to 2 when getopt printed a complaint and 0 otherwise. The empty argument list
        // sets 2 itself, because a missing action is refused without any words from getopt.
        int exit_code = getopt_complains ? 2 : 0;
    } cases[] = {
        {{"-?"}, false},
        {{}, false, 2},
        {{"-p", "/opt/kxappsvr"}, true},
        {{"-a", "start", "-a", "bogus"}, true},
        {{"-a", "stop", "-a", "stop", "-p", prefix}, true},
        {{"-a", "install", "-p", prefix, "-?"}, false},
        {{"-x"}, true},
        {{"-a"}, true},
        {{"-a", "start", "-p"}, true},
        {{"-a", "install", "-p", prefix, "-q"}, true},
        // A word that is no option is refused before anything runs.
        {{"-a", "stop", "-p", prefix, "extra"}, true},
        {{"-a", "install", prefix}, true},
        {{"install_start", "-p", prefix}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        kxtest::RunResult r = helper(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        // Every case prints the same usage to standard output, whatever the reason for it.
        EXPECT_EQ(r.out, usage);
        // Standard error is non-empty exactly for the cases that getopt refused.
        EXPECT_EQ(!r.err.empty(), c.getopt_complains) << r.err;
    }
    // None of the thirteen cases ran a command.
    EXPECT_EQ(kxtest::read_file(calls), "");
    // A usage that never reached its reader is no success.
    kxtest::RunResult r = kxtest::run_program({KX_HELPER_PATH, "-?"}, "", environment(), 120000, "/dev/full");
    // The fifth argument sends standard output to /dev/full, where every write fails with ENOSPC.
    // The helper then reports this on standard error and ends with 1.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string("kxskctrl: cannot write the usage: ") + strerror(ENOSPC) + "\n");
}

// A folder given with trailing slashes is joined without a doubled one, in
// the server's path and in the folder the unit is written for.
TEST_F(Helper, TrailingSlashesOfTheFolderAreDropped) {
    // The real server writes the unit, so its text can be read back. The three forms are one
    // trailing slash, two trailing slashes and a quoted folder ending in a slash; each must give
    // the same unit.
    make_layout(prefix, KX_SERVER_PATH);
    for (const std::string& given : {prefix + "/", prefix + "//", "\"" + prefix + "/\""}) {
        SCOPED_TRACE(given);
        unlink((units + "/kxappsvr.service").c_str());
        kxtest::RunResult r = helper({"-a", "install", "-p", given});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const std::string unit = kxtest::read_file(units + "/kxappsvr.service");
        // The server's -b argument holds the folder with no trailing slash, and its log lies under
        // logs.
        EXPECT_NE(unit.find(" -b \"" + prefix + "\" -l \"" + prefix + "/logs/kxappsvr.log\"\n"), std::string::npos)
            << unit;
        EXPECT_EQ(unit.find("//"), std::string::npos) << unit;
    }
}

TEST_F(Helper, InvalidActionsEndWithTheErrorAndNoCommand) {
    // A 40-character action is shown cut to its first 29 characters.
    const std::string long_action(40, 'x');
    const struct {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{"-a", "restart"}, "restart"},
        {{"-a", "sta"}, "sta"},
        {{"-a", long_action}, std::string(29, 'x')},
        // An action is named whole: a longer word is no action.
        {{"-a", "stopremove"}, "stopremove"},
        {{"-a", "starter"}, "starter"},
        {{"-a", "installer", "-p", "/opt/kxappsvr"}, "installer"},
        {{"-a", "Stop_Remove_all", "-p", "/opt/kxappsvr"}, "Stop_Remove_all"},
    };
    // Part of an action (sta) and a word that starts with one (starter, stopremove) are refused
    // alike. With -p given, the action is still refused before the folder is looked at.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        kxtest::RunResult r = helper(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, prompt("ERROR: Invalid action \"" + c.shown + "\"\n"));
    }
    // No invalid action ran a command.
    EXPECT_EQ(kxtest::read_file(calls), "");
}

TEST_F(Helper, InvalidInstallationPaths) {
    mkdir(prefix.c_str(), 0755);  // a folder without bin/kxappsvr
    // bin/kxappsvr that is a folder, or a file that may not run.
    const std::string folder_there = dir.path + "/folder", not_runnable = dir.path + "/plain";
    // kxappsvr as a folder, and as a file whose mode 0644 removes execute permission, both fail
    // the check with EACCES, which standard error reports under the server's path.
    std::filesystem::create_directories(folder_there + "/bin/kxappsvr");
    ASSERT_TRUE(kxtest::write_file(not_runnable + "/bin/kxappsvr", "#!/bin/sh\n"));
    ASSERT_EQ(0, chmod((not_runnable + "/bin/kxappsvr").c_str(), 0644));
    const std::string denied = std::string(": ") + strerror(EACCES) + "\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string shown;
        std::string err;
    } cases[] = {
        {"server is a folder", {"-a", "stop_remove", "-p", folder_there},
         "ERROR: Invalid Installation Path \"" + folder_there + "\"\n", folder_there + "/bin/kxappsvr" + denied},
        {"server may not run", {"-a", "install_start", "-p", not_runnable},
         "ERROR: Invalid Installation Path \"" + not_runnable + "\"\n", not_runnable + "/bin/kxappsvr" + denied},
        {"no -p", {"-a", "install"}, must_be_absolute(""), ""},
        {"empty", {"-a", "remove", "-p", "\"\""}, must_be_absolute(""), ""},
        {"relative", {"-a", "install", "-p", "opt"}, must_be_absolute("opt"), ""},
        {"relative with a slash", {"-a", "remove", "-p", "opt/"}, must_be_absolute("opt"), ""},
        {"no server", {"-a", "install", "-p", prefix}, "ERROR: Invalid Installation Path \"" + prefix + "\"\n",
         prefix + "/bin/kxappsvr: No such file or directory\n"},
        // The running service is not stopped for a folder that is wrong.
        {"stop_remove", {"-a", "stop_remove", "-p", prefix},
         "ERROR: Invalid Installation Path \"" + prefix + "\"\n", prefix + "/bin/kxappsvr: No such file or directory\n"},
        {"install_start, a typo", {"-a", "install_start", "-p", prefix + "x"},
         "ERROR: Invalid Installation Path \"" + prefix + "x\"\n", prefix + "x/bin/kxappsvr: No such file or directory\n"},
        {"install_start, relative", {"-a", "install_start", "-p", "rel"}, must_be_absolute("rel"), ""},
    };
    // A service is installed and runs: a wrong folder must leave it alone.
    kxtest::write_file(units + "/kxappsvr.service", "[Unit]\n");
    // After each case, the unchanged unit text and the empty log show that the folder check comes
    // before any step, including stop_remove's stop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::write_file(calls, "");
        kxtest::RunResult r = helper(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, prompt(c.shown));
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(kxtest::read_file(calls), "");
        EXPECT_EQ(kxtest::read_file(units + "/kxappsvr.service"), "[Unit]\n");
    }
}

TEST_F(Helper, QuotesAreRemovedFromTheFolder) {
    make_layout(dir.path + "/in side");
    // Quotes are removed wherever they stand. The folder quoted whole, and the one with quotes
    // inside it and at its end, both give the same folder with a space in it.
    const std::string given[] = {"\"" + dir.path + "/in side\"", dir.path + "/in\" side\"\""};
    for (const std::string& folder : given) {
        SCOPED_TRACE(folder);
        kxtest::write_file(calls, "");
        kxtest::RunResult r = helper({"-a", "install", "-p", folder});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The space survives, so the server gets the folder as one argument after -i.
        EXPECT_EQ(kxtest::read_file(calls), "-i " + dir.path + "/in side\n");
    }
}

TEST_F(Helper, ShellCharactersInTheFolderAreHarmless) {
    // Backslashes at the end must not swallow the closing quote.
    const std::string folder = dir.path + "/a b;$(touch x)`touch y`&|<>'*\\\\";
    // print_args takes the server's place so its output shows exactly which arguments arrived.
    make_layout(folder, PRINT_ARGS);
    kxtest::RunResult r = helper({"-a", "install", "-p", folder});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The expected printout has four backslashes at the end where the folder has two.
    const std::string escaped_folder = dir.path + "/a b;$(touch x)`touch y`&|<>'*\\\\\\\\";
    EXPECT_NE(r.out.find("arg " + escaped_folder + "/bin/kxappsvr\narg -i\narg " + escaped_folder + "\ncwd "),
              std::string::npos)
        << r.out;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The absence of x and y in the temporary folder, the test's working folder and the
    // installation shows that no shell ran the $(...) or backtick commands.
    for (const std::string& place : {dir.path, std::string(cwd), folder}) {
        EXPECT_NE(access((place + "/x").c_str(), F_OK), 0) << place;
        EXPECT_NE(access((place + "/y").c_str(), F_OK), 0) << place;
    }
}

TEST_F(Helper, CommandLineThatWouldBeCutIsRefused) {
    // About 640 characters: the remove command fits in 1023, the install
    // command (the folder twice) does not.
    std::string folder = dir.path;
    // Three components of 200 characters, each after a slash, add 603 characters to the temporary
    // folder's path.
    for (char c : {'a', 'b', 'c'}) folder += "/" + std::string(200, c);
    make_layout(folder);
    kxtest::RunResult r = helper({"-a", "install", "-p", folder});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, prompt("ERROR: Invalid Installation Path \"" + folder + "\"\n"));
    // The refused install ran nothing. The remove below shows that the same folder is otherwise
    // accepted.
    EXPECT_EQ(kxtest::read_file(calls), "");
    r = helper({"-a", "remove", "-p", folder});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(kxtest::read_file(calls), "-u\n");
}

// KX_FAKE_SYSTEMCTL_FAIL names the command that fails: a systemctl verb such as stop, or the
// server's -i or -u argument.
TEST_F(Helper, FailuresOfTheStartedProgramsShowInTheExitCode) {
    make_layout(prefix);
    // Each step runs only after the one before it did its work; the last
    // line says what was done, what failed and the command's own words.
    const std::string stopped = "stopped the service", removed = "removed its unit", installed = "installed its unit";
    // failing is what the fake refuses, step is the name the verdict gives that step, done lists
    // the earlier steps, and calls is the whole log, which ends at the failing command.
    const struct {
        const char* action;
        const char* failing;
        const char* step;
        std::string done;
        std::string calls;
    } cases[] = {
        {"start", "start", "start", "nothing", "start kxappsvr.service\n"},
        {"stop", "stop", "stop", "nothing", "stop kxappsvr.service\n"},
        {"install_start", "start", "start", stopped + ", " + removed + ", " + installed,
         "stop kxappsvr.service\n-u\n-i " + prefix + "\nstart kxappsvr.service\n"},
        {"install_start", "stop", "stop", "nothing", "stop kxappsvr.service\n"},
        {"install_start", "-u", "remove", stopped, "stop kxappsvr.service\n-u\n"},
        {"install_start", "-i", "install", stopped + ", " + removed, "stop kxappsvr.service\n-u\n-i " + prefix + "\n"},
        {"stop_remove", "stop", "stop", "nothing", "stop kxappsvr.service\n"},
        {"stop_remove", "-u", "remove", stopped, "stop kxappsvr.service\n-u\n"},
        {"install", "-i", "install", "nothing", "-i " + prefix + "\n"},
        {"remove", "-u", "remove", "nothing", "-u\n"},
    };
    // A service is installed: install_start has one to stop and remove first.
    kxtest::write_file(units + "/kxappsvr.service", "[Unit]\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.failing);
        kxtest::write_file(calls, "");
        std::vector<std::string> argv = {KX_HELPER_PATH, "-a", c.action, "-p", prefix};
        std::vector<std::string> env = environment();
        env.push_back(std::string("KX_FAKE_SYSTEMCTL_FAIL=") + c.failing);
        kxtest::RunResult r = kxtest::run_program(argv, "", env, 120000);
        EXPECT_EQ(r.exit_code, 1);
        // The command's own complaint is shown as it is, and named in the verdict.
        const std::string complaint = std::string("Failed to ") + c.failing + " unit: fake failure";
        EXPECT_NE(r.out.find(complaint + ".\n"), std::string::npos) << r.out;
        const std::string verdict = failed(c.action, c.step, complaint, c.done);
        // Asserted first so that the substr below never gets a start beyond the end of the output,
        // which would throw.
        ASSERT_GE(r.out.size(), verdict.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - verdict.size()), verdict) << r.out;
        EXPECT_EQ(kxtest::read_file(calls), c.calls);
    }

    // A server program that cannot be started: its interpreter is missing.
    std::string broken = dir.path + "/broken";
    // The script's interpreter does not exist, so running it fails with ENOENT, which the helper
    // reports under the server's path.
    kxtest::write_file(broken + "/bin/kxappsvr", "#!/nonexistent/interpreter\n");
    chmod((broken + "/bin/kxappsvr").c_str(), 0755);
    kxtest::RunResult r = helper({"-a", "install", "-p", broken});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, broken + "/bin/kxappsvr: No such file or directory\n");
    // With done left at its default, the verdict says that nothing was done before the failure.
    EXPECT_EQ(r.out, failed("install", "install", broken + "/bin/kxappsvr: No such file or directory"));

    // A systemctl that cannot be run.
    r = kxtest::run_program({KX_HELPER_PATH, "-a", "start"}, "", environment(dir.path + "/no-systemctl"), 120000);
    // KX_SYSTEMCTL points at a missing program, so the start step fails with the exec error, which
    // appears on both outputs.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Starting all Skelvane services...\n" +
                         failed("start", "start", dir.path + "/no-systemctl: No such file or directory"));
    EXPECT_EQ(r.err, dir.path + "/no-systemctl: No such file or directory\n");
}

namespace {

// Starts the helper with the given descriptor (or none) as standard input;
// standard output goes to out_path.
pid_t spawn_helper(const std::vector<std::string>& args, int stdin_fd, const std::string& out_path) {
    // The strings in all must outlive argv, whose entries point into them.
    std::vector<std::string> all = {KX_HELPER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative stdin_fd leaves the child with no standard input at all.
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    else posix_spawn_file_actions_addclose(&actions, 0);
    // The spawn itself opens the child's standard output, truncating out_path. Standard error is
    // inherited.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Returns -1 when posix_spawn fails.
    return rc == 0 ? pid : -1;
}

// The exit code, or -1 when the process is still running after timeout_ms.
int exit_within(pid_t pid, int timeout_ms) {
    // Polls without blocking every 20 ms, and a process ended by a signal gives 128. On timeout
    // the child is neither killed nor reaped; the caller does that.
    auto started = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (elapsed_ms(started) > timeout_ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

TEST_F(Helper, PromptWaitsForAKeyOnlyAtATerminal) {
    const std::string out = dir.path + "/out.txt";

    // Closed standard input: no wait, and no prompt that nobody can answer.
    pid_t pid = spawn_helper({"-a", "nothing"}, -1, out);
    ASSERT_GT(pid, 0);
    // With standard input closed, the helper ends within 10 s and prints the error without any key
    // request.
    EXPECT_EQ(exit_within(pid, 10000), 1);
    EXPECT_EQ(kxtest::read_file(out), prompt("ERROR: Invalid action \"nothing\"\n"));

    // A terminal: the helper waits until a key comes.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // The slave end becomes the child's standard input, and the test types into the master.
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    pid = spawn_helper({"-a", "nothing"}, slave, out);
    // The parent closes its copy of the slave, so the child holds the only one.
    close(slave);
    ASSERT_GT(pid, 0);
    // Still running after 1500 ms counts as waiting for a key.
    EXPECT_EQ(exit_within(pid, 1500), -1);
    EXPECT_EQ(kxtest::read_file(out), prompt_at_terminal("ERROR: Invalid action \"nothing\"\n"));
    ASSERT_EQ(write(master, "\n", 1), 1);
    int code = exit_within(pid, 10000);
    // A helper that does not exit is killed and reaped, so it does not outlive the test.
    if (code == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(code, 1);
    close(master);
}

namespace {

// A layout installed by CMake's own install step into a temporary prefix.
class InstalledLayout : public Helper {
protected:
    // cmake --install copies the build into prefix. prefix is then replaced by its resolved path,
    // which the expected unit text uses.
    void SetUp() override {
        Helper::SetUp();
        kxtest::RunResult r = install();
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        char resolved[PATH_MAX];
        ASSERT_NE(realpath(prefix.c_str(), resolved), nullptr);
        prefix = resolved;
    }
    kxtest::RunResult install() {
        return kxtest::run_program({KX_CMAKE_COMMAND, "--install", KX_BINARY_DIR, "--prefix", prefix}, "", {},
                                   300000);
    }
    std::string unit_path() const { return units + "/kxappsvr.service"; }
};

bool is_executable_file(const std::string& path) {
    struct stat st{};
    // The file must be regular and executable by this process; a folder with execute permission
    // does not count.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool is_folder(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST_F(InstalledLayout, LaysAReadyInstallationFolder) {
    EXPECT_TRUE(is_executable_file(prefix + "/bin/kxappsvr"));
    EXPECT_TRUE(is_executable_file(prefix + "/bin/kxskctrl"));
    for (const char* folder : {"config", "logs", "docroot/htdocs"}) EXPECT_TRUE(is_folder(prefix + "/" + folder)) << folder;
    // The core folder is installed exactly when the sources have example/core.
    EXPECT_TRUE(is_folder(std::string(KX_SOURCE_DIR) + "/example/core") == is_folder(prefix + "/core"));

    const std::string config = kxtest::read_file(prefix + "/kx_appsvr.conf");
    EXPECT_EQ(config, kxtest::read_file(std::string(KX_SOURCE_DIR) + "/installer/kx_appsvr.conf"));
    // The shipped configuration names neither the source folder nor the build folder and sets no
    // password, and no password file is installed.
    EXPECT_EQ(config.find(KX_SOURCE_DIR), std::string::npos);
    EXPECT_EQ(config.find(KX_BINARY_DIR), std::string::npos);
    EXPECT_EQ(config.find("AuthPassword"), std::string::npos);
    EXPECT_NE(access((prefix + "/config/admin_password.conf").c_str(), F_OK), 0);
}

// The installed server's own welcome page and guides, never the example's
// working files or its demo links.
TEST_F(InstalledLayout, ShipsItsOwnWelcomePageAndGuides) {
    std::vector<std::string> documents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix + "/docroot"))
        if (!entry.is_directory()) documents.push_back(entry.path().lexically_relative(prefix + "/docroot").string());
    // The only document under docroot is the welcome page.
    EXPECT_EQ(documents, std::vector<std::string>{"htdocs/index.html"});

    const std::string welcome = kxtest::read_file(prefix + "/docroot/htdocs/index.html");
    // The page links the console at /config and names the configuration file, the password file
    // and the two guides.
    EXPECT_NE(welcome.find("href=\"/config\""), std::string::npos);
    for (const char* named : {"kx_appsvr.conf", "config/admin_password.conf", "docs/configuration.md",
                              "docs/database-programs.md"})
        EXPECT_NE(welcome.find(named), std::string::npos) << named;
    for (const char* example_link : {"/demo/", "/hello/", "programs/hello.py"})
        EXPECT_EQ(welcome.find(example_link), std::string::npos) << example_link;

    for (const char* guide : {"configuration.md", "database-programs.md"})
        EXPECT_EQ(kxtest::read_file(prefix + "/docs/" + guide),
                  kxtest::read_file(std::string(KX_SOURCE_DIR) + "/docs/" + guide))
            << guide;
    EXPECT_FALSE(is_folder(prefix + "/core/demo"));
}

TEST_F(InstalledLayout, ASecondInstallKeepsTheAdministratorsConfiguration) {
    const std::string shipped = kxtest::read_file(prefix + "/kx_appsvr.conf");
    // Unchanged: nothing goes beside it.
    ASSERT_EQ(install().exit_code, 0);
    // An unchanged configuration gets no .dist copy beside it.
    EXPECT_NE(access((prefix + "/kx_appsvr.conf.dist").c_str(), F_OK), 0);

    const std::string edited = shipped + "\n[docs]\nDirectory = site\n";
    kxtest::write_file(prefix + "/kx_appsvr.conf", edited);
    kxtest::write_file(prefix + "/config/admin_password.conf", "[config]\nAuthPassword = \"secret\"\n");
    // After the configuration is edited and a password is set, a second install keeps both and
    // puts the shipped configuration in kx_appsvr.conf.dist.
    kxtest::RunResult r = install();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(kxtest::read_file(prefix + "/kx_appsvr.conf"), edited);
    EXPECT_EQ(kxtest::read_file(prefix + "/kx_appsvr.conf.dist"), shipped);
    EXPECT_EQ(kxtest::read_file(prefix + "/config/admin_password.conf"), "[config]\nAuthPassword = \"secret\"\n");
}

TEST_F(InstalledLayout, InstalledConfigurationServesItsDocumentsAndGuardsTheConsole) {
    // The shipped configuration and documents as they stand, on a free port
    // (the harness names the port itself).
    std::string config = kxtest::read_file(prefix + "/kx_appsvr.conf");
    std::size_t at = config.find("TcpPort = 81\n");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of the TcpPort line with its newline. Without that line, the harness
    // chooses the port.
    config.erase(at, 13);
    const std::string index = kxtest::read_file(prefix + "/docroot/htdocs/index.html");
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    setup.config = config;
    setup.files = {{"docroot/htdocs/index.html", index}};
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;

    std::string page = kxtest::http_exchange(server.port, "GET /docs/ HTTP/1.0\r\n\r\n");
    // rfind at position 0 checks only whether the response starts with the status line.
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page;
    // The shipped configuration serves the installed welcome page at /docs/.
    EXPECT_EQ(kxtest::response_body(page), index);
    std::string console = kxtest::http_exchange(server.port, "GET /config HTTP/1.0\r\n\r\n");
    // The console asks for credentials with 401. The log shows that the configuration has no
    // section the server does not know.
    EXPECT_EQ(console.rfind("HTTP/1.0 401 ", 0), 0u) << console;
    EXPECT_EQ(kxtest::server_log(server).find("Undefined module/section"), std::string::npos)
        << kxtest::server_log(server);
}

TEST_F(InstalledLayout, ServiceCycleAgainstTheInstalledLayout) {
    const std::string helper_path = prefix + "/bin/kxskctrl";
    // The installed helper is run, not the built one.
    kxtest::RunResult r = helper({"-a", "install_start", "-p", prefix}, helper_path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A first install: nothing to stop or remove.
    EXPECT_EQ(r.out,
              "Installing Service...KX Skelvane Service installed successfully!\n"
              "Starting all Skelvane services...\n" +
                  succeeded("install_start", "installed its unit, started the service"));
    // The real server writes the unit itself, so systemctl is asked only to enable and start.
    EXPECT_EQ(kxtest::read_file(calls), "enable kxappsvr.service\nstart kxappsvr.service\n");
    const std::string unit = kxtest::read_file(unit_path());
    // The unit starts the installed server with the folder as -b and its log under logs, each path
    // quoted.
    EXPECT_NE(unit.find("\nExecStart=\"" + prefix + "/bin/kxappsvr\" -b \"" + prefix + "\" -l \"" + prefix +
                        "/logs/kxappsvr.log\"\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);

    // Installing again over a running service replaces the unit.
    kxtest::write_file(calls, "");
    r = helper({"-a", "install_start", "-p", prefix}, helper_path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A second install_start stops the service, checks that it is inactive, disables it and
    // reloads before enabling and starting again. The unit is written back unchanged.
    EXPECT_EQ(kxtest::read_file(calls),
              "stop kxappsvr.service\nis-active kxappsvr.service\ndisable kxappsvr.service\ndaemon-reload\n"
              "enable kxappsvr.service\nstart kxappsvr.service\n");
    EXPECT_EQ(kxtest::read_file(unit_path()), unit);

    kxtest::write_file(calls, "");
    r = helper({"-a", "stop_remove", "-p", prefix}, helper_path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Stopping all Skelvane services...\n"
              "Removing Service...KX Skelvane Service removed successfully!\n" +
                  succeeded("stop_remove", "stopped the service, removed its unit"));
    EXPECT_EQ(kxtest::read_file(calls),
              "stop kxappsvr.service\nis-active kxappsvr.service\ndisable kxappsvr.service\ndaemon-reload\n");
    // stop_remove leaves no unit file behind.
    EXPECT_NE(access(unit_path().c_str(), F_OK), 0);
}

// The server's own exit code tells whether the unit was written or removed.
TEST_F(Helper, AServiceStepThatFailedEndsWithOne) {
    // env[0] is KX_UNIT_DIR, pointed here at a folder that does not exist.
    make_layout(prefix, KX_SERVER_PATH);
    std::vector<std::string> env = environment();
    env[0] = "KX_UNIT_DIR=" + dir.path + "/missing";
    kxtest::RunResult r = kxtest::run_program({KX_HELPER_PATH, "-a", "install", "-p", prefix}, "", env, 120000);
    const std::string no_folder = "OSCM failure: No such file or directory (0x2)";
    // The server's error line is repeated in the verdict. Install and remove word it differently,
    // with a colon and with a dash.
    EXPECT_EQ(r.out, "Installing Service..." + no_folder + "\n" +
                         failed("install", "install", "Installing Service..." + no_folder));
    EXPECT_EQ(r.exit_code, 1);
    r = kxtest::run_program({KX_HELPER_PATH, "-a", "remove", "-p", prefix}, "", env, 120000);
    const std::string no_folder_remove = "OSCM failure - No such file or directory (0x2)";
    EXPECT_EQ(r.out, "Removing Service..." + no_folder_remove + "\n" +
                         failed("remove", "remove", "Removing Service..." + no_folder_remove));
    EXPECT_EQ(r.exit_code, 1);

    // With the unit folder there, both steps do their work.
    r = helper({"-a", "install", "-p", prefix});
    EXPECT_EQ(r.out, "Installing Service...KX Skelvane Service installed successfully!\n" +
                         succeeded("install", "installed its unit"));
    EXPECT_EQ(r.exit_code, 0);
    r = helper({"-a", "remove", "-p", prefix});
    EXPECT_EQ(r.out, "Removing Service...KX Skelvane Service removed successfully!\n" +
                         succeeded("remove", "removed its unit"));
    EXPECT_EQ(r.exit_code, 0);
}

// With the server program itself: a stop that fails keeps the unit and fails
// the removal; a failed enable leaves no unit behind, so the next install
// finds the way clear.
TEST_F(Helper, ServiceStepsThatFailHalfWayLeaveNothingHalfDone) {
    make_layout(prefix, KX_SERVER_PATH);
    const std::string unit = units + "/kxappsvr.service";
    ASSERT_EQ(helper({"-a", "install", "-p", prefix}).exit_code, 0);

    // With the states file listing active, the removal still finds the service active after its
    // stop, so the unit stays and no disable is sent.
    kxtest::write_file(states, "active\nactive\n");
    kxtest::RunResult r = helper({"-a", "remove", "-p", prefix});
    EXPECT_EQ(r.exit_code, 1);
    const std::string still_runs = "KX Skelvane Service unable to stop: its state is active; the unit stays";
    EXPECT_EQ(r.out, "Removing Service...KX Skelvane Service stopping service...\n" + still_runs + ".\n" +
                         failed("remove", "remove", still_runs));
    EXPECT_EQ(access(unit.c_str(), F_OK), 0);
    EXPECT_EQ(kxtest::read_file(calls).find("disable"), std::string::npos) << kxtest::read_file(calls);

    // The service runs and refuses to stop: stop_remove removes nothing.
    kxtest::write_file(states, "active\n");
    kxtest::write_file(calls, "");
    std::vector<std::string> refusing = environment();
    // The fake's stop fails, so stop_remove ends at its first step and only the stop is recorded.
    refusing.push_back("KX_FAKE_SYSTEMCTL_FAIL=stop");
    r = kxtest::run_program({KX_HELPER_PATH, "-a", "stop_remove", "-p", prefix}, "", refusing, 120000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Stopping all Skelvane services...\nFailed to stop unit: fake failure.\n" +
                         failed("stop_remove", "stop", "Failed to stop unit: fake failure"));
    EXPECT_EQ(access(unit.c_str(), F_OK), 0);
    EXPECT_EQ(kxtest::read_file(calls), "stop kxappsvr.service\n");

    // Once it stops, the removal goes through.
    kxtest::write_file(states, "inactive\n");
    // With the states file listing inactive, the same removal succeeds and the unit is gone.
    r = helper({"-a", "remove", "-p", prefix});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Removing Service...KX Skelvane Service removed successfully!\n" +
                         succeeded("remove", "removed its unit"));
    EXPECT_NE(access(unit.c_str(), F_OK), 0);

    std::vector<std::string> env = environment();
    // When enable fails, the install fails and takes its unit back, so the next install succeeds.
    env.push_back("KX_FAKE_SYSTEMCTL_FAIL=enable");
    r = kxtest::run_program({KX_HELPER_PATH, "-a", "install", "-p", prefix}, "", env, 120000);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("CS failure: systemctl enable kxappsvr.service failed"), std::string::npos) << r.out;
    EXPECT_NE(access(unit.c_str(), F_OK), 0);
    r = helper({"-a", "install", "-p", prefix});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Installing Service...KX Skelvane Service installed successfully!\n" +
                         succeeded("install", "installed its unit"));
}

// Started from a Type=notify unit, the helper keeps the unit's socket from
// the server program it runs, which would otherwise take itself for the
// service.
TEST_F(Helper, ChildrenDoNotInheritTheNotifySocket) {
    make_layout(prefix, PRINT_ARGS);
    std::vector<std::string> env = environment();
    // NOTIFY_SOCKET is set for the helper with KX_KEPT beside it. For both install and remove, the
    // child must see KX_KEPT but not NOTIFY_SOCKET.
    env.push_back("NOTIFY_SOCKET=" + dir.path + "/notify.sock");
    env.push_back("KX_KEPT=1");
    for (const char* action : {"install", "remove"}) {
        SCOPED_TRACE(action);
        kxtest::RunResult r = kxtest::run_program({KX_HELPER_PATH, "-a", action, "-p", prefix}, "", env, 120000);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("\nenv KX_KEPT=1\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("NOTIFY_SOCKET"), std::string::npos) << r.out;
    }
}

// Programs the console starts: read line by line, stopped on request, and
// ended with their whole process group once they overstay the bound, so a
// hung database program never holds the console.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <cerrno>
#include <string>
#include <vector>

#include "console/console.h"
#include "core/coding.h"
#include "core/config.h"
#include "core/records.h"
#include "platform/io.h"
#include "support/server_harness.h"
#include "support/test_util.h"

namespace {

// A process that no longer runs: gone, or a zombie waiting for its parent.
bool process_gone(const std::string& pid_text) {
    const int pid = std::atoi(pid_text.c_str());
    if (pid <= 0) return false;
    const std::string text = kxtest::proc_file(pid, "stat");
    if (text.empty()) return true;
    std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A script that prints what it is given, leaves a helper in its group and
// then waits for it; the pids go to files beside it.
void write_script(const std::string& path, const std::string& body) {
    ASSERT_TRUE(kxtest::write_file(path, "#!/bin/sh\n" + body));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0755));
}

// A line is handed over by its start: the rest of a line longer than the
// reader's buffer is no line of its own, so a key in it never counts.
TEST(ChildRun, TheRestOfALongLineIsNoLineOfItsOwn) {
    kxtest::TempDir dir("childrun-long");
    const std::string script = dir.path + "/prog";
    write_script(script, "head -c 1023 /dev/zero | tr '\\0' a\nprintf 'INSTALLER-VERSION=9.9\\nnext\\n'\n");
    const std::string command = script;
    childRun run;
    run.command_line = command.c_str();
    run.seconds = 60;
    std::vector<std::string> lines;
    EXPECT_EQ(run_child_lines(run, [&](const char* line) {
        lines.push_back(line);
        return true;
    }, nullptr), CHILD_RUN_ENDED);
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(1023, 'a'), "next\n"}));
}

TEST(ChildRun, ReadsStopsAndEndsPrograms) {
    kxtest::TempDir dir("childrun");
    const std::string script = dir.path + "/prog";
    write_script(script,
                 "echo $$ > \"$1.pid\"\n"
                 "case \"$2\" in\n"
                 "lines) printf 'a\\nb\\nc\\n' ;;\n"
                 "hang) echo started; sleep 600 & echo $! > \"$1.helper\"; wait ;;\n"
                 "deaf) trap '' TERM; echo started; sleep 600 & echo $! > \"$1.helper\"; wait; wait ;;\n"
                 "flood) while :; do echo more; done ;;\n"
                 "leave) echo done; sleep 600 & echo $! > \"$1.helper\"; exit 0 ;;\n"
                 "esac\n");
    struct Case {
        const char* name;
        const char* mode;
        const char* stop_at;  // on_line gives false at this line
        int result;
        std::vector<std::string> lines;  // the first lines seen, in order
    } cases[] = {
        {"reads every line", "lines", nullptr, CHILD_RUN_ENDED, {"a\n", "b\n", "c\n"}},
        // The helper holds the output past the bound: only the program's own end ends the run.
        {"ends with the program", "leave", nullptr, CHILD_RUN_ENDED, {"done\n"}},
        {"stops when told", "lines", "b\n", CHILD_RUN_STOPPED, {"a\n", "b\n"}},
        {"a silent program is ended", "hang", nullptr, CHILD_RUN_TIMED_OUT, {"started\n"}},
        {"one that ignores SIGTERM too", "deaf", nullptr, CHILD_RUN_TIMED_OUT, {"started\n"}},
        {"the bound is for the whole run", "flood", nullptr, CHILD_RUN_TIMED_OUT, {"more\n", "more\n"}},
    };
    for (const Case& c : cases) {
        const std::string mark = dir.path + "/" + c.mode;
        const std::string command = script + " " + mark + " " + c.mode;
        childRun run;
        run.command_line = command.c_str();
        run.seconds = 1;
        std::vector<std::string> lines;
        std::string failure;
        const long long started = monotonic_ms();
        const int result = run_child_lines(run, [&](const char* line) {
            if (lines.size() < 2 || std::string(c.mode) != "flood") lines.push_back(line);
            return !(c.stop_at && lines.back() == c.stop_at);
        }, &failure);
        const long long took = monotonic_ms() - started;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(lines, c.lines) << c.name;
        if (c.result != CHILD_RUN_TIMED_OUT) {
            EXPECT_EQ(failure, "") << c.name;
            if (std::string(c.mode) == "leave") {
                const std::string helper = first_line(kxtest::read_file(mark + ".helper"));
                EXPECT_TRUE(kxtest::wait_until([&] { return process_gone(helper); }, 5)) << c.name;
            }
            continue;
        }
        EXPECT_EQ(failure, "The program " + script + " did not finish within 1 seconds and was ended.") << c.name;
        // One second of waiting and at most the grace before SIGKILL, on a busy machine.
        EXPECT_GE(took, 1000) << c.name;
        EXPECT_LT(took, 20000) << c.name;
        // Killed with its group: gone a moment after the kill.
        std::vector<std::string> killed = {first_line(kxtest::read_file(mark + ".pid"))};
        if (std::string(c.mode) != "flood") killed.push_back(first_line(kxtest::read_file(mark + ".helper")));
        for (const std::string& pid : killed)
            EXPECT_TRUE(kxtest::wait_until([&] { return process_gone(pid); }, 5)) << c.name << " pid " << pid;
    }
}

// A program that closes its output and runs on is over its time all the
// same when its status is wanted: ended with its group at the bound.
TEST(ChildRun, ProgramThatClosesItsOutputIsEndedAtTheBound) {
    kxtest::TempDir dir("childrun");
    const std::string script = dir.path + "/quiet";
    write_script(script, "echo $$ > \"$1.pid\"\necho closing\nexec >&- 2>&-\nsleep 600 &\necho $! > \"$1.helper\"\n"
                         "wait\n");
    const std::string mark = dir.path + "/quiet";
    const std::string command = script + " " + mark;
    childRun run;
    run.command_line = command.c_str();
    run.seconds = 1;
    int exit_code = 0;
    run.exit_code = &exit_code;
    std::vector<std::string> lines;
    std::string failure;
    const long long started = monotonic_ms();
    EXPECT_EQ(run_child_lines(run, [&](const char* line) { return lines.push_back(line), true; }, &failure),
              CHILD_RUN_TIMED_OUT);
    const long long took = monotonic_ms() - started;
    EXPECT_EQ(lines, std::vector<std::string>{"closing\n"});
    EXPECT_EQ(exit_code, -1);
    EXPECT_EQ(failure, "The program " + script + " did not finish within 1 seconds and was ended.");
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 20000);
    for (const char* which : {".pid", ".helper"}) {
        const std::string pid = first_line(kxtest::read_file(mark + which));
        EXPECT_TRUE(kxtest::wait_until([&] { return process_gone(pid); }, 5)) << which << " " << pid;
    }
}

// Why a program could not be started is handed back, for the page to say.
TEST(ChildRun, WhyAProgramCouldNotStart) {
    kxtest::TempDir dir("childrun");
    const std::string plain = dir.path + "/plain";
    ASSERT_TRUE(kxtest::write_file(plain, "#!/bin/sh\necho ran\n"));  // not executable
    struct Case {
        std::string command;
        int error;
    } cases[] = {
        {"/nonexistent/program arg", ENOENT},
        {plain + " arg", EACCES},
    };
    for (const Case& c : cases) {
        childRun run;
        run.command_line = c.command.c_str();
        int error = 0;
        run.start_error = &error;
        EXPECT_EQ(run_child_lines(run, [](const char*) { return true; }, nullptr), CHILD_RUN_NOT_STARTED) << c.command;
        EXPECT_EQ(error, c.error) << c.command;
    }
}

TEST(ChildRun, ProgramThatCannotStart) {
    childRun run;
    run.command_line = "/nonexistent/program arg";
    std::string failure;
    int lines = 0;
    EXPECT_EQ(run_child_lines(run, [&](const char*) { return ++lines, true; }, &failure), CHILD_RUN_NOT_STARTED);
    EXPECT_EQ(lines, 0);
    EXPECT_EQ(failure, "");
}

TEST(ChildRun, BoundComesFromTheDbcTimeout) {
    struct Case {
        const char* section;
        int seconds;
    } cases[] = {
        {"", 300},
        {"[dbc]\ndbTimeout = 2\n", 2},
        {"[dbc]\ndbTimeout = \"45\"\n", 45},
        {"[dbc]\ndbTimeout = 0\n", 300},
        {"[dbc]\ndbTimeout = -3\n", 300},
        {"[dbc]\ndbTimeout = soon\n", 300},
        {"[other]\ndbTimeout = 7\n", 300},
    };
    kxtest::TempDir dir("childrun");
    for (const Case& c : cases) {
        const std::string path = dir.path + "/kx_appsvr.conf";
        ASSERT_TRUE(kxtest::write_file(path, std::string("[handlers]\ndbc = mod_kxconnector\nother = mod_kxconnector\n") + c.section));
        Config config;
        ASSERT_EQ(1, load_config(config, path.c_str())) << c.section;
        EXPECT_EQ(console_run_seconds(config), c.seconds) << c.section;
    }
}

// Through the server: a database program that never ends costs the status
// page its bound, and the console is free again at once.
TEST(ChildRunServer, HungCatalogueProgramDoesNotHoldTheConsole) {
    kxtest::ServerSetup setup;
    setup.config =
        "[handlers]\n"
        "config = mod_config\n"
        "dbc = mod_kxconnector\n"
        "[mime_types]\n"
        "html = text/html\n"
        "[config]\n"
        "AuthType = Basic\n"
        "AuthUsername = admin\n"
        "AuthPassword = \"console pass\"\n"
        "[dbc]\n"
        "dbType = qm\n"
        "dbBinary = \"@DIR@/hang\"\n"
        "dbCommand = \"[DBBINARY] [DBCMDLINE]\"\n"
        "dbRequired = \"dbBinary\"\n"
        "dbTimeout = 2\n";
    setup.files = {{"hang",
                    "#!/bin/sh\n"
                    "echo $$ >> \"@DIR@/runs\"\n"
                    "echo 'INSTALLER-VERSION: 1'\n"
                    "sleep 600 &\n"
                    "echo $! > \"@DIR@/helper\"\n"
                    "wait\n"}};
    kxtest::TestServer server;
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    ASSERT_EQ(0, ::chmod((server.dir + "/hang").c_str(), 0755));
    char login[128];
    base64_encode(login, sizeof(login), "admin:console pass");
    const std::string host =
        "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\nAuthorization: Basic " + login + "\r\n";

    long long started = monotonic_ms();
    const std::string status = kxtest::http_exchange(server.port, "GET /config HTTP/1.1\r\n" + host + "\r\n", 60000);
    const long long took = monotonic_ms() - started;
    EXPECT_LT(took, 20000);
    EXPECT_NE(status.find("<div class=\"status red\"> <p>An error has occurred, please contact your administrator."
                          "<br><b>(The program " +
                          server.dir + "/hang did not finish within 2 seconds and was ended.)</b></p></div>"),
              std::string::npos)
        << status;
    // What it printed before it was ended counts for nothing.
    EXPECT_NE(status.find("<td>Configuration or System problem</td>"), std::string::npos);
    const std::string runs = kxtest::read_file(server.dir + "/runs");
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << "the status page runs KXAPPS.STATUS once";
    // Killed with its group; gone a moment later.
    for (const std::string& pid : {first_line(runs), first_line(kxtest::read_file(server.dir + "/helper"))}) {
        EXPECT_TRUE(kxtest::wait_until([&] { return process_gone(pid); }, 5)) << "pid " << pid;
    }

    // Nothing of the ended run holds the next page: a page that waited for the
    // helper would take its 600 seconds, far beyond this bound.
    started = monotonic_ms();
    const std::string next =
        kxtest::http_exchange(server.port, "GET /config?tab=security HTTP/1.1\r\n" + host + "\r\n", 60000);
    EXPECT_LT(monotonic_ms() - started, 30000);
    EXPECT_EQ(next.compare(0, 15, "HTTP/1.1 200 OK"), 0) << next;
}

}  // namespace

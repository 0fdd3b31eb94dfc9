// How long a database program holds its answer and the server: the answer
// ends with the program, a stop ends every program still running, and a
// program that cannot be started is named in the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/server_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using kxtest::seconds_since;
using kxtest::wait_until;

const std::string kFake = std::string(KX_FAKES_DIR) + "/fake_dbprog";

// A server whose handlers run fake_dbprog scenarios, named by the resource,
// recording into <dir>/rec.
bool start_with_programs(kxtest::TestServer& server, const std::string& handlers) {
    kxtest::ServerSetup setup;
    setup.config = "[behavior]\nDefaultHandler = home\n[handlers]\n" + handlers +
                   "[content_types]\ntext/plain = text\n";
    setup.files = {{"rec/.keep", ""}};
    return kxtest::start_server(server, setup);
}

std::string program_section(const std::string& name, int timeout_seconds) {
    return "[" + name + "]\ndbType = D3\ndbRequired = dbBinary\ndbTimeout = " + std::to_string(timeout_seconds) +
           "\ndbBinary = " + kFake + "\ndbCommand = [DBBINARY] --record @DIR@/rec [DBCMDLINE]\n";
}

// Every pid fake_dbprog recorded for the scenario, over all its runs.
std::vector<pid_t> recorded_pids(const kxtest::TestServer& server, const std::string& scenario) {
    std::vector<pid_t> pids;
    std::istringstream lines(kxtest::read_file(server.dir + "/rec/pids"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (name != scenario) continue;
        for (pid_t pid = 0; words >> pid;) pids.push_back(pid);
    }
    return pids;
}

bool running(pid_t pid) {
    char state = kxtest::process_state(pid);
    return state != 0 && state != 'Z';
}

// Helpers a test leaves behind are ended whatever the outcome.
struct KillOnExit {
    std::vector<pid_t> pids;
    ~KillOnExit() {
        for (pid_t pid : pids)
            if (running(pid)) kill(pid, SIGKILL);
    }
};

TEST(ProgramLifetime, TheAnswerEndsWithTheProgramNotWithAHelperItLeftBehind) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_programs(server, "app = mod_kxconnector\n" + program_section("app", 30)))
        << server.error;
    KillOnExit helpers;
    auto start = Clock::now();
    const std::string raw = kxtest::http_exchange(server.port, "GET /app/leavehelper HTTP/1.0\r\n\r\n", 60000);
    const double took = seconds_since(start);
    helpers.pids = recorded_pids(server, "leavehelper");

    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 200 OK");
    EXPECT_NE(raw.find("\n\r\nthe whole answer\n"), std::string::npos) << raw;
    // The helper holds the output for 100 s and dbTimeout is 30 s: only the
    // program's own end can close the answer this soon.
    EXPECT_LT(took, 3.0);
    ASSERT_EQ(helpers.pids.size(), 2u);
    // The helper that held the output goes with the program's group.
    const pid_t helper = helpers.pids[1];
    EXPECT_TRUE(wait_until([&] { return !running(helper); }, 5)) << "the helper outlived the answer";
    EXPECT_EQ(kxtest::server_log(server).find("did not answer"), std::string::npos) << kxtest::server_log(server);

    // The worker is free again: the next answer comes at once.
    start = Clock::now();
    EXPECT_NE(kxtest::http_exchange(server.port, "GET /app/minimal HTTP/1.0\r\n\r\n", 60000).find("\n\r\nok\n"),
              std::string::npos);
    EXPECT_LT(seconds_since(start), 3.0);
    helpers.pids = recorded_pids(server, "leavehelper");
}

TEST(ProgramLifetime, AStopEndsEveryProgramStillRunningBeforeTheServerExits) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_programs(server, "app = mod_kxconnector\n" + program_section("app", 300)))
        << server.error;
    KillOnExit leftovers;
    // Two of each: one that heeds SIGTERM (with a helper in its group) and
    // one that ignores it. Their clients wait without reading.
    const std::vector<std::string> paths = {"/app/hang", "/app/hang", "/app/hangterm", "/app/hangterm"};
    std::vector<int> clients;
    for (const std::string& path : paths) {
        int fd = kxtest::connect_port(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kxtest::send_bytes(fd, "GET " + path + " HTTP/1.0\r\n\r\n"));
        clients.push_back(fd);
    }
    std::vector<pid_t> pids;
    ASSERT_TRUE(wait_until(
        [&] {
            pids = recorded_pids(server, "hang");
            std::vector<pid_t> deaf = recorded_pids(server, "hangterm");
            pids.insert(pids.end(), deaf.begin(), deaf.end());
            return pids.size() == 6;  // hang records its helper too
        },
        30))
        << pids.size() << " pids recorded";
    leftovers.pids = pids;
    for (pid_t pid : pids) ASSERT_TRUE(running(pid)) << pid;

    auto stop = Clock::now();
    kill(server.pid, SIGTERM);
    // The fault would wait out the programs' dbTimeout of 300 s; the stop
    // takes its grace for the answers and the programs' 5 s for the deaf ones.
    const int status = kxtest::wait_server_exit(server, 200000);
    const double stopped_after = seconds_since(stop);
    ASSERT_NE(status, -1) << "the server did not exit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The deaf ones get their 5 s, as on a time-out: far less than their 300 s.
    EXPECT_GE(stopped_after, 4.5);
    EXPECT_LT(stopped_after, 150.0);

    // Nothing is left once the server has gone: a leftover would run on for its 300 s.
    auto exited = Clock::now();
    for (pid_t pid : pids) EXPECT_TRUE(wait_until([pid] { return !running(pid); }, 150.0)) << "pid " << pid;
    EXPECT_LT(seconds_since(exited), 150.0);
    for (int fd : clients) close(fd);
}

// What a program leaves running when it ends is the server's: reaped when
// it ends, and ended with the server whether it stayed in the program's
// group or left for a session of its own.
TEST(ProgramLifetime, WhatAProgramLeavesBehindIsReapedAndEndsWithTheServer) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_programs(server, "app = mod_kxconnector\n" + program_section("app", 30)))
        << server.error;
    KillOnExit leftovers;
    const std::string raw = kxtest::http_exchange(server.port, "GET /app/orphans HTTP/1.0\r\n\r\n", 60000);
    EXPECT_NE(raw.find("\n\r\nleft three behind\n"), std::string::npos) << raw;
    leftovers.pids = recorded_pids(server, "orphans");
    ASSERT_EQ(leftovers.pids.size(), 4u);
    const pid_t in_group = leftovers.pids[1];
    const pid_t own_session = leftovers.pids[2];
    const pid_t short_lived = leftovers.pids[3];

    // Their parent ended: the server took them.
    for (pid_t pid : {in_group, own_session}) {
        EXPECT_TRUE(wait_until([&] { return kxtest::proc_status_value(pid, "PPid") == server.pid; }, 10))
            << "pid " << pid << " has parent " << kxtest::proc_status_value(pid, "PPid");
    }
    // One that ends by itself leaves no zombie behind.
    EXPECT_TRUE(wait_until([&] { return kxtest::process_state(short_lived) == 0; }, 15))
        << "state " << kxtest::process_state(short_lived);
    EXPECT_TRUE(running(in_group));
    EXPECT_TRUE(running(own_session));

    kill(server.pid, SIGTERM);
    const int status = kxtest::wait_server_exit(server, 20000);
    ASSERT_NE(status, -1) << "the server did not exit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    for (pid_t pid : {in_group, own_session})
        EXPECT_TRUE(wait_until([pid] { return !running(pid); }, 6.0)) << "pid " << pid << " outlived the server";
}

// At every debug level, the quiet one of a working installation included.
TEST(ProgramLifetime, AProgramThatCannotBeStartedIsLoggedWithItsPathAndTheReason) {
    for (const char* level : {"0", "1", "2"}) {
        SCOPED_TRACE(std::string("Debug = ") + level);
        kxtest::TestServer server;
        ASSERT_TRUE(start_with_programs(server,
                                        std::string("missing = mod_kxconnector\n[behavior]\nDebug = ") + level +
                                            "\n[missing]\ndbType = D3\ndbRequired = dbType\ndbFails = 3\n"
                                            "dbPassword = pw-kx-77\n"
                                            "dbCommand = /nonexistent/kx-no-such-program --pw [DBPASSWORD] [DBCMDLINE]\n"))
            << server.error;
        const std::string raw = kxtest::http_exchange(
            server.port, "GET /missing/page HTTP/1.0\r\nAccept: application/json\r\n\r\n", 60000);
        EXPECT_EQ(kxtest::json_title(raw),
                  "Database connection failure: Database request FAILED, Null Pointer. Failure number: 3")
            << raw;
        const std::string expected =
            std::string("CreateProcess() failed: /nonexistent/kx-no-such-program: ") + strerror(ENOENT) + "\n";
        const std::string log = kxtest::server_log(server);
        std::size_t count = 0;
        for (std::size_t at = log.find(expected); at != std::string::npos; at = log.find(expected, at + 1)) ++count;
        EXPECT_EQ(count, 3u) << log;  // one per attempt
        EXPECT_EQ(log.find("pw-kx-77"), std::string::npos) << log;
    }
}

}  // namespace

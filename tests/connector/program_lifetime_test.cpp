// How long a database program holds its answer and the server: the answer
// ends with the program, a stop ends every program still running, and a
// program that cannot be started is named in the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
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
bool start_with_programs(kxtest::TestServer& server, const std::string& handlers,
                         const std::vector<std::pair<std::string, std::string>>& files = {}) {
    kxtest::ServerSetup setup;
    setup.config = "[behavior]\nDefaultHandler = home\n[handlers]\n" + handlers +
                   "[content_types]\ntext/plain = text\n";
    setup.files = {{"rec/.keep", ""}};
    setup.files.insert(setup.files.end(), files.begin(), files.end());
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
    char state = kxtest::first_seen_state(pid);
    return state != 0 && state != 'Z';
}

// A handler that runs a shell script of the installation folder; the script
// gets the folder as $1 and records its pids in $1/pids.
std::string script_section(const std::string& name, const std::string& script, int timeout_seconds,
                           const std::string& more = "") {
    return "[" + name + "]\ndbType = SCRIPT\ndbRequired = dbBinary\ndbBinary = /bin/sh\ndbTimeout = " +
           std::to_string(timeout_seconds) + "\ndbCommand = [DBBINARY] @DIR@/" + script + " @DIR@ [DBCMDLINE]\n" +
           more;
}

// Every pid in a file of the folder, one per line.
std::vector<pid_t> pids_in(const std::string& path) {
    std::vector<pid_t> pids;
    std::istringstream words(kxtest::read_file(path));
    for (pid_t pid = 0; words >> pid;) pids.push_back(pid);
    return pids;
}

int count_running(const std::vector<pid_t>& pids) {
    int alive = 0;
    for (pid_t pid : pids) alive += running(pid) ? 1 : 0;
    return alive;
}

// Helpers a test leaves behind are ended whatever the outcome.
struct KillOnExit {
    std::vector<pid_t> pids;
    ~KillOnExit() {
        for (pid_t pid : pids)
            if (running(pid)) kill(pid, SIGKILL);
    }
};

// A server whose split handler takes 1 s a part, and a client that has sent
// it a form of 11 parts (*fd, the client's connection).
void start_split_request(kxtest::TestServer& server, int* fd) {
    ASSERT_TRUE(start_with_programs(
        server, "split = mod_kxconnector\n" + script_section("split", "part.sh", 30, "dbVarMode = 0\n"),
        {{"part.sh", "echo $$ >> \"$1/pids\"\nsleep 1\nprintf '800 WSK-COMPLETE\\n'\n"}}))
        << server.error;
    const std::string form = "f=" + std::string(10000, 'x');
    *fd = kxtest::connect_port(server.port);
    ASSERT_GE(*fd, 0);
    ASSERT_TRUE(kxtest::send_bytes(*fd, "POST /split/page HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                        "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form));
}

// Whatever a program does with its output, it and what it started in its
// group end: a failed run at once (each of its retries too), one that stays
// after its complete answer once its dbTimeout from its start has passed,
// one that relays nothing within its dbTimeout then, one that answered and
// left a helper in its group at its dbTimeout from its start, though its
// leader has gone. Each would sleep 200 s.
TEST(ProgramLifetime, EveryProgramEndsWithItsGroupWhateverItDidWithItsOutput) {
    struct Case {
        const char* name;
        const char* script;  // after "echo $$ >> $1/pids"
        int fails;           // dbFails: runs expected
        const char* answer;  // the whole answer's body, or "" for none
    };
    const Case cases[] = {
        // Its helper is recorded before the output closes: the run is ended
        // at once then, before anything after could start.
        {"closedearly",
         "sleep 200 >/dev/null 2>&1 </dev/null &\necho $! >> \"$1/pids\"\nexec >&- 2>&-\nexec sleep 200\n", 3, ""},
        {"closedmidway",
         "sleep 200 >/dev/null 2>&1 </dev/null &\necho $! >> \"$1/pids\"\n"
         "printf '700 WSK-START\\nContent-type: text/plain\\n\\npart\\n'\nexec >&- 2>&-\nexec sleep 200\n",
         1, ""},
        {"stayson", "printf '700 WSK-START\\nContent-type: text/plain\\n\\nwhole\\n800 WSK-COMPLETE\\n'\n", 1,
         "whole\n"},
        {"closedafter",
         "printf '700 WSK-START\\nContent-type: text/plain\\n\\nwhole\\n800 WSK-COMPLETE\\n'\nexec >&- 2>&-\n", 1,
         "whole\n"},
        {"chatters", "while :; do echo chatter; sleep 0.1; done &\necho $! >> \"$1/pids\"\n", 1, ""},
        // Its leader answers and is gone at once; its helper, its output
        // let go before the answer, stays in its group.
        {"leftahelper",
         "sleep 200 >/dev/null 2>&1 </dev/null &\necho $! >> \"$1/pids\"\nsleep 0.5\n"
         "printf '700 WSK-START\\nContent-type: text/plain\\n\\nwhole\\n800 WSK-COMPLETE\\n'\nexit 0\n",
         1, "whole\n"},
    };
    std::string handlers, sections;
    std::vector<std::pair<std::string, std::string>> files = {{"ok.sh",
        "printf '700 WSK-START\\nContent-type: text/plain\\n\\nok\\n800 WSK-COMPLETE\\n'\n"}};
    for (const Case& c : cases) {
        handlers += std::string(c.name) + " = mod_kxconnector\n";
        sections += script_section(c.name, std::string(c.name) + ".sh", 2, "dbFails = " + std::to_string(c.fails) + "\n");
        files.push_back({std::string(c.name) + ".sh", std::string("echo $$ >> \"$1/pids\"\n") + c.script +
                                                         "sleep 200 &\necho $! >> \"$1/pids\"\nwait\n"});
    }
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_programs(server, handlers + "ok = mod_kxconnector\n" + sections +
                                                script_section("ok", "ok.sh", 2), files))
        << server.error;
    KillOnExit leftovers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::remove_tree(server.dir + "/pids");
        const auto sent = Clock::now();
        const std::string raw =
            kxtest::http_exchange(server.port, "GET /" + std::string(c.name) + "/page HTTP/1.0\r\n\r\n", 60000);
        if (c.answer[0] != '\0') {
            EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 200 OK") << raw;
            EXPECT_NE(raw.find("\n\r\n" + std::string(c.answer)), std::string::npos) << raw;
        } else {
            EXPECT_EQ(raw.find("whole"), std::string::npos) << raw;
        }
        std::vector<pid_t> pids;
        // The program and its sleeper per run (a chatterer's loop besides).
        const std::size_t per_run = std::string(c.name) == "chatters" ? 3 : 2;
        ASSERT_TRUE(wait_until([&] { return (pids = pids_in(server.dir + "/pids")).size() >= per_run * c.fails; },
                               30))
            << pids.size();
        leftovers.pids.insert(leftovers.pids.end(), pids.begin(), pids.end());
        // dbTimeout is 2 s, the grace after SIGTERM 5 s; they would run 200 s.
        EXPECT_TRUE(wait_until([&] { return count_running(pids) == 0; }, 40))
            << count_running(pids) << " of " << pids.size() << " still run";
        EXPECT_EQ(pids.size(), per_run * c.fails);
        EXPECT_LT(seconds_since(sent), 60.0);
    }
    // The workers are free.
    EXPECT_NE(kxtest::http_exchange(server.port, "GET /ok/page HTTP/1.0\r\n\r\n", 60000).find("\n\r\nok\n"),
              std::string::npos);
}

// A run whose output closed before a complete answer is ended at once, not
// after a wait for an exit that will not come: ten such runs (dbFails) take
// far less than the 2 s each that a wait would cost. The log gives the
// status the end gave it.
TEST(ProgramLifetime, ARunThatClosedItsOutputIsEndedAtOnce) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_programs(
        server, "closes = mod_kxconnector\n" + script_section("closes", "closes.sh", 300, "dbFails = 10\n"),
        {{"closes.sh", "echo $$ >> \"$1/pids\"\nexec >&- 2>&-\nsleep 200 &\necho $! >> \"$1/pids\"\nwait\n"}}))
        << server.error;
    KillOnExit leftovers;
    const auto sent = Clock::now();
    const std::string raw = kxtest::http_exchange(server.port, "GET /closes/page HTTP/1.0\r\n\r\n", 120000);
    const double took = seconds_since(sent);
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 500 Internal Server Error") << raw;
    EXPECT_LT(took, 12.0);
    std::vector<pid_t> pids;
    // Each run's own pid; its sleeper's only when it started before the end.
    EXPECT_TRUE(wait_until([&] { return (pids = pids_in(server.dir + "/pids")).size() >= 10; }, 30)) << pids.size();
    leftovers.pids = pids;
    EXPECT_TRUE(wait_until([&] { return count_running(pids) == 0; }, 30)) << count_running(pids);
    EXPECT_NE(kxtest::server_log(server).find("(closes/page) gave no complete answer: exit status 143"),
              std::string::npos)
        << kxtest::server_log(server);
}

// Programs that stay after their complete answers are bounded in number:
// past 64, the oldest ends; the log says so once. Their dbTimeout (300 s)
// would keep each for minutes.
TEST(ProgramLifetime, ProgramsThatStayAfterTheirAnswersAreBoundedInNumber) {
    const std::string complete = "printf '700 WSK-START\\nContent-type: text/plain\\n\\nwhole\\n800 WSK-COMPLETE\\n'\n";
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_programs(
        server,
        "stay = mod_kxconnector\nok = mod_kxconnector\n" + script_section("stay", "stay.sh", 300) +
            script_section("ok", "ok.sh", 300),
        {{"stay.sh", "echo $$ >> \"$1/pids\"\n" + complete + "sleep 200 &\necho $! >> \"$1/sleepers\"\nwait\n"},
         {"ok.sh", complete}}))
        << server.error;
    KillOnExit leftovers;
    constexpr int kClients = 8;
    constexpr int kEach = 10;  // 80 programs in all
    std::vector<std::thread> clients;
    std::vector<int> whole(kClients, 0);
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            for (int j = 0; j < kEach; ++j) {
                const std::string raw = kxtest::http_exchange(server.port, "GET /stay/page HTTP/1.0\r\n\r\n", 60000);
                if (raw.find("\n\r\nwhole\n") != std::string::npos) ++whole[i];
            }
        });
    }
    for (std::thread& client : clients) client.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(whole[i], kEach) << "client " << i;
    std::vector<pid_t> programs = pids_in(server.dir + "/pids");
    leftovers.pids = programs;
    ASSERT_EQ(programs.size(), static_cast<std::size_t>(kClients * kEach));
    // The oldest 16 are asked to end; none would end by itself for 200 s.
    EXPECT_TRUE(wait_until([&] { return count_running(programs) <= 64; }, 30)) << count_running(programs);
    EXPECT_EQ(count_running(programs), 64);
    std::vector<pid_t> sleepers = pids_in(server.dir + "/sleepers");
    leftovers.pids.insert(leftovers.pids.end(), sleepers.begin(), sleepers.end());
    EXPECT_TRUE(wait_until([&] { return count_running(sleepers) <= 64; }, 30)) << count_running(sleepers);
    const std::string log = kxtest::server_log(server);
    const std::string said = "64 database programs stay on after their complete answers";
    const std::size_t first = log.find(said);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
    EXPECT_NE(kxtest::http_exchange(server.port, "GET /ok/page HTTP/1.0\r\n\r\n", 60000).find("\n\r\nwhole\n"),
              std::string::npos);
}

// A client that ends its sending side and still reads gets the whole answer
// of a program that relays for longer than its dbTimeout (3 s).
TEST(ProgramLifetime, AHalfClosedClientThatStillReadsIsNotGone) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_programs(
        server, "drip = mod_kxconnector\n" + script_section("drip", "drip.sh", 3),
        {{"drip.sh", "printf '700 WSK-START\\nContent-type: text/plain\\n\\n'\ni=0\nwhile [ $i -lt 60 ]; do "
                     "echo line $i; i=$((i+1)); sleep 0.1; done\necho end\nprintf '800 WSK-COMPLETE\\n'\n"}}))
        << server.error;
    int fd = kxtest::connect_port(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kxtest::send_bytes(fd, "GET /drip/page HTTP/1.0\r\n\r\n"));
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    const kxtest::Ending end = kxtest::read_to_end(fd, 60000);
    close(fd);
    EXPECT_EQ(end.error, 0) << strerror(end.error);
    EXPECT_NE(end.bytes.find("line 59\nend\n"), std::string::npos) << end.bytes.size() << " bytes";
    EXPECT_EQ(kxtest::server_log(server).find("client had gone"), std::string::npos) << kxtest::server_log(server);
}

// A form split into maxRequest parts (dbVarMode 0) is one run per part:
// such a request is bounded to 100 runs, refused whole before any starts.
TEST(ProgramLifetime, ARequestSplitIntoTooManyPartsRunsNothing) {
    kxtest::TestServer server;
    const std::string part = "echo $$ >> \"$1/pids\"\nprintf '700 WSK-START\\nContent-type: text/plain\\n\\npart\\n"
                             "800 WSK-COMPLETE\\n'\n";
    ASSERT_TRUE(start_with_programs(
        server, "split = mod_kxconnector\n" + script_section("split", "part.sh", 30, "dbVarMode = 0\nmaxRequest = 128\n"),
        {{"part.sh", part}}))
        << server.error;
    struct Case {
        std::size_t form_bytes;
        bool refused;
    };
    // 300 bytes take a few runs; 20,000 (and their escapes) far more than 100.
    for (const Case& c : {Case{300, false}, Case{20000, true}, Case{60000, true}}) {
        SCOPED_TRACE(c.form_bytes);
        kxtest::remove_tree(server.dir + "/pids");
        const std::string form = "f=" + std::string(c.form_bytes - 2, c.form_bytes > 20000 ? '\xe9' : 'x');
        const std::string raw = kxtest::http_exchange(
            server.port,
            "POST /split/page HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(form.size()) + "\r\n\r\n" + form,
            120000);
        const std::vector<pid_t> runs = pids_in(server.dir + "/pids");
        if (c.refused) {
            EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 413 Request Entity Too Large") << raw.substr(0, 300);
            EXPECT_EQ(runs.size(), 0u);
        } else {
            EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 200 OK") << raw.substr(0, 300);
            EXPECT_GE(runs.size(), 3u);
        }
    }
    EXPECT_NE(kxtest::server_log(server).find("at most 100 are allowed"), std::string::npos);
}

// Once the client of a split request has gone, no further part starts, and
// the log says so once. Each part takes 1 s; the form needs 11.
TEST(ProgramLifetime, NoFurtherPartOfASplitRequestStartsOnceItsClientHasGone) {
    kxtest::TestServer server;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(start_split_request(server, &fd));
    ASSERT_TRUE(wait_until([&] { return pids_in(server.dir + "/pids").size() >= 2; }, 30));
    close(fd);
    const std::string said = "has gone: parts ";
    EXPECT_TRUE(wait_until([&] { return kxtest::server_log(server).find(said) != std::string::npos; }, 30))
        << kxtest::server_log(server);
    const std::size_t runs = pids_in(server.dir + "/pids").size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(pids_in(server.dir + "/pids").size(), runs);
    EXPECT_LE(runs, 5u);
    const std::string log = kxtest::server_log(server);
    EXPECT_EQ(log.find(said, log.find(said) + 1), std::string::npos) << log;
}

// Between two parts of a split request a client that ended its sending side
// cannot be told from one that closed: no further part runs, and it gets
// nothing but the end of the connection, never a head without its end.
TEST(ProgramLifetime, AClientThatEndedItsSideBetweenPartsGetsNoHead) {
    kxtest::TestServer server;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(start_split_request(server, &fd));
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    const kxtest::Ending end = kxtest::read_to_end(fd, 60000);
    close(fd);
    EXPECT_EQ(end.bytes, "");
    EXPECT_LE(pids_in(server.dir + "/pids").size(), 5u);
    EXPECT_NE(kxtest::server_log(server).find("has gone: parts "), std::string::npos) << kxtest::server_log(server);
}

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
    // A run the stop ended is not repeated (dbFails is 3): a repeat would
    // only be ended in its turn.
    const std::string log = kxtest::server_log(server);
    for (const char* what : {"(app/hang) gave no complete answer", "(app/hangterm) gave no complete answer"}) {
        EXPECT_LE(kxtest::count_of(log, what), 2) << what << "\n" << log;
    }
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
        EXPECT_EQ(kxtest::count_of(log, expected), 3) << log;  // one per attempt
        EXPECT_EQ(log.find("pw-kx-77"), std::string::npos) << log;
    }
}

}  // namespace

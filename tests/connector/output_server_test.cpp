// Program output end to end, from the client's side: text a client sends
// and a program echoes never steers the answer, a complete answer ends
// cleanly whatever the program does next, a program that writes on after
// its client has gone is ended, and a program that fails says why in the log.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/server_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using kxtest::seconds_since;
using kxtest::wait_until;

// A handler section that runs a small shell script of the installation
// folder (the script is the program: no shell of the server's is involved).
std::string script_section(const std::string& name, const std::string& script, int timeout_seconds,
                           const std::string& more = "") {
    return "[" + name + "]\ndbType = SCRIPT\ndbRequired = dbBinary\ndbBinary = /bin/sh\ndbFails = 1\ndbTimeout = " +
           std::to_string(timeout_seconds) + "\ndbVarMode = 1\nmaxRequest = 8192\ndbCommand = [DBBINARY] @DIR@/" +
           script + " @DIR@ [DBCMDLINE]\n" + more;
}

bool start(kxtest::TestServer& server, const std::string& handlers, const std::string& sections,
           std::vector<std::pair<std::string, std::string>> files) {
    kxtest::ServerSetup setup;
    setup.config = "[behavior]\nDebug = 0\nDefaultHandler = home\n[handlers]\n" + handlers + sections;
    setup.files = std::move(files);
    return kxtest::start_server(server, setup);
}

// The programs here end their head with a bare line feed, sent as CR LF.
std::string body_after_head(const std::string& raw) {
    std::size_t at = raw.find("\n\r\n");
    return at == std::string::npos ? "<no head>" : raw.substr(at + 3);
}

bool pid_running(const std::string& pid_file) {
    const pid_t pid = static_cast<pid_t>(std::atoi(kxtest::read_file(pid_file).c_str()));
    if (pid <= 0) return false;
    const char state = kxtest::first_seen_state(pid);
    return state != 0 && state != 'Z';
}

// Kills what a script left running, whatever the outcome.
struct KillPidFile {
    std::string path;
    ~KillPidFile() {
        const pid_t pid = static_cast<pid_t>(std::atoi(kxtest::read_file(path).c_str()));
        if (pid > 0 && pid_running(path)) kill(pid, SIGKILL);
    }
};

// The program prints a line of what it received before its start line, as
// a debugging program might. A client pads its form so that a control text
// begins at character 1024 of that line: the piece after the cut acted as a
// line of its own.
TEST(OutputServer, EchoedClientTextNeverSteersTheAnswer) {
    kxtest::TestServer server;
    const std::string script =
        "IFS= read -r line\n"
        "printf '%s' \"$line\" > \"$1/seen\"\n"
        "printf 'debug: received %s\\n' \"$line\"\n"
        "printf '700 WSK-START\\nContent-type: text/plain\\n\\nanswer\\n800 WSK-COMPLETE\\n'\n";
    ASSERT_TRUE(start(server, "echo = mod_kxconnector\n", script_section("echo", "echo.sh", 30),
                      {{"echo.sh", script}, {"secret.txt", "TOP-SECRET-LINE\n"}}))
        << server.error;
    auto post = [&](const std::string& form) {
        return kxtest::http_exchange(server.port,
                                     "POST /echo/page HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                     "Content-Length: " +
                                         std::to_string(form.size()) + "\r\n\r\n" + form,
                                     60000);
    };
    // Where the form lands in the echoed line.
    ASSERT_NE(post("z=MARK").find("\n\r\nanswer\n"), std::string::npos);
    const std::size_t at = kxtest::read_file(server.dir + "/seen").find("z=MARK");
    ASSERT_NE(at, std::string::npos);
    const std::size_t before = std::string("debug: received ").size() + at + 2;
    ASSERT_LT(before, 1023u);
    const std::string padding(1023 - before, 'p');

    const std::string controls[] = {
        "X-KXSK-CONTENT-FILE: " + server.dir + "/secret.txt",
        "X-KXSK-STATUS: 299",
        "500 ERROR forged",
        "700 WSK-START",
    };
    for (const std::string& control : controls) {
        SCOPED_TRACE(control);
        const std::string raw = post("z=" + padding + control);
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 200 OK") << raw;
        EXPECT_EQ(body_after_head(raw), "answer\n") << raw;
        EXPECT_EQ(raw.find("TOP-SECRET"), std::string::npos);
        EXPECT_EQ(raw.find("Content-length"), std::string::npos);
    }
}

// Once its complete line has counted, the answer is complete and ends
// cleanly within a short grace, however long the program stays on
// (dbTimeout is 20 s here): silent, or writing. The one that writes on gets
// a closed pipe and ends.
TEST(OutputServer, ACompleteAnswerEndsCleanlyWhateverTheProgramDoesNext) {
    kxtest::TestServer server;
    const std::string answer =
        "echo $$ > \"$1/$2.pid\"\n"
        "printf '700 WSK-START\\nContent-type: text/plain\\n\\nthe answer\\n800 WSK-COMPLETE\\n'\n";
    ASSERT_TRUE(start(server, "sleeper = mod_kxconnector\nwriter = mod_kxconnector\n",
                      script_section("sleeper", "sleeper.sh", 20) + script_section("writer", "writer.sh", 20),
                      {{"sleeper.sh", "set -- \"$1\" sleeper\n" + answer + "exec sleep 40\n"},
                       {"writer.sh", "set -- \"$1\" writer\n" + answer + "exec yes\n"}}))
        << server.error;
    KillPidFile sleeper{server.dir + "/sleeper.pid"};
    KillPidFile writer{server.dir + "/writer.pid"};
    for (const char* name : {"sleeper", "writer"}) {
        SCOPED_TRACE(name);
        const auto started = Clock::now();
        int fd = kxtest::connect_port(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kxtest::send_bytes(fd, std::string("GET /") + name + "/page HTTP/1.1\r\n\r\n"));
        const kxtest::Ending end = kxtest::read_to_end(fd, 60000);
        close(fd);
        EXPECT_EQ(end.error, 0) << strerror(end.error);
        EXPECT_EQ(end.bytes.substr(0, end.bytes.find("\r\n")), "HTTP/1.1 200 OK");
        EXPECT_EQ(body_after_head(end.bytes), "the answer\n");
        // Well below the program's 20 s of dbTimeout.
        EXPECT_LT(seconds_since(started), 12.0);
    }
    EXPECT_TRUE(wait_until([&] { return !pid_running(writer.path); }, 15)) << "the writer outlived its answer";
    const std::string log = kxtest::server_log(server);
    EXPECT_EQ(log.find("did not answer"), std::string::npos) << log;
}

// A client that leaves while its program writes without end: the program
// gets its dbTimeout (3 s) more, then it ends with its group and the worker
// is free. While printing, the failed send shows the client has gone; before
// the start line nothing is sent, and the program's dbTimeout from its start
// ends it, as nothing was relayed.
TEST(OutputServer, AProgramThatWritesOnAfterItsClientLeftIsEnded) {
    kxtest::TestServer server;
    ASSERT_TRUE(start(server, "printing = mod_kxconnector\nsilent = mod_kxconnector\nok = mod_kxconnector\n",
                      script_section("printing", "printing.sh", 3) + script_section("silent", "silent.sh", 3) +
                          script_section("ok", "ok.sh", 3),
                      {{"printing.sh",
                        "echo $$ > \"$1/printing.pid\"\nprintf '700 WSK-START\\nContent-type: text/plain\\n\\n'\n"
                        "exec yes\n"},
                       {"silent.sh", "echo $$ > \"$1/silent.pid\"\nexec yes\n"},
                       {"ok.sh", "printf '700 WSK-START\\nContent-type: text/plain\\n\\nok\\n800 WSK-COMPLETE\\n'\n"}}))
        << server.error;
    KillPidFile printing{server.dir + "/printing.pid"};
    KillPidFile silent{server.dir + "/silent.pid"};
    for (const KillPidFile* program : {&printing, &silent}) {
        const std::string name = program == &printing ? "printing" : "silent";
        SCOPED_TRACE(name);
        int fd = kxtest::connect_port(server.port);
        ASSERT_GE(fd, 0);
        const auto sent = Clock::now();
        ASSERT_TRUE(kxtest::send_bytes(fd, "GET /" + name + "/page HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(wait_until([&] { return pid_running(program->path); }, 30));
        if (name == "printing") {
            EXPECT_NE(kxtest::read_until(fd, "y\ny\n", 30000).find("y\ny\n"), std::string::npos);
        }
        close(fd);
        const auto left = Clock::now();
        // 3 s of dbTimeout and 5 s of grace after SIGTERM at most, with room for a busy machine.
        EXPECT_TRUE(wait_until([&] { return !pid_running(program->path); }, 40)) << "it still writes";
        EXPECT_GE(seconds_since(name == "printing" ? left : sent), 2.0);
    }
    EXPECT_NE(kxtest::server_log(server).find("went on for 3 seconds after its client had gone; ending it."),
              std::string::npos)
        << kxtest::server_log(server);
    // The workers are free for the next clients.
    EXPECT_NE(kxtest::http_exchange(server.port, "GET /ok/page HTTP/1.0\r\n\r\n", 60000).find("\n\r\nok\n"),
              std::string::npos);
}

// A licence message counts only where a line begins with it: a customer's
// name echoed after other words makes no 503, no rerun and no alarm.
TEST(OutputServer, EchoedLicenceWordsNeverForceA503OrARerun) {
    kxtest::TestServer server;
    const std::string script =
        "IFS= read -r line\necho $$ >> \"$1/runs\"\n"
        "name=$(printf '%s' \"$line\" | sed 's/.*name=//; s/&.*//; s/+/ /g')\n"
        "printf 'Looking up customer %s\\n' \"$name\"\n"
        "printf '700 WSK-START\\nContent-type: text/plain\\n\\nfound\\n800 WSK-COMPLETE\\n'\n";
    std::string section = script_section("look", "look.sh", 30);
    section.replace(section.find("dbFails = 1"), 11, "dbFails = 3");  // a rerun would show
    ASSERT_TRUE(start(server, "look = mod_kxconnector\n", section, {{"look.sh", script}}))
        << server.error;
    for (const char* name : {"User+limit+reached", "Licensed+number+of+users+exceeded",
                             "x+UniVerse+user+limit+has+been+reached"}) {
        SCOPED_TRACE(name);
        kxtest::remove_tree(server.dir + "/runs");
        const std::string raw =
            kxtest::http_exchange(server.port, "GET /look/page?name=" + std::string(name) + " HTTP/1.0\r\n\r\n", 60000);
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 200 OK") << raw;
        EXPECT_EQ(body_after_head(raw), "found\n") << raw;
        EXPECT_EQ(kxtest::read_file(server.dir + "/runs").size() > 0 &&
                      kxtest::read_file(server.dir + "/runs").find('\n') + 1 == kxtest::read_file(server.dir + "/runs").size(),
                  true)
            << "runs: " << kxtest::read_file(server.dir + "/runs");
    }
    EXPECT_EQ(kxtest::server_log(server).find("No database licenses"), std::string::npos) << kxtest::server_log(server);
}

// A header line that a client could read otherwise than this server never
// reaches it: a bare CR (a split into a cookie of the client's choosing), a
// control byte, a folded line, no colon, a blank in the name. The rest of the
// answer goes on; the log names the handler once per answer.
TEST(OutputServer, OnlyWellFormedHeaderLinesReachTheClient) {
    struct Case {
        const char* name;
        const char* printed;  // printf's text of the bad line(s), octal escapes
        const char* never;    // what the client must not see
    };
    const Case cases[] = {
        {"barecr", "Location: /x\\015Set-Cookie: evil=1\\n", "evil"},
        {"ctrl", "X-Evil: a\\001b\\n", "X-Evil"},
        {"del", "X-Evil: a\\177b\\n", "X-Evil"},
        {"folded", "X-Fold: a\\n evil=1\\n", "evil"},
        {"nocolon", "Set-Cookie evil=1\\n", "evil"},
        {"blankname", "Set-Cookie : evil=1\\n", "evil"},
        {"twice", "X-Evil: \\001\\nX-Evil2\\n", "X-Evil"},
    };
    std::string handlers, sections;
    std::vector<std::pair<std::string, std::string>> files;
    for (const Case& c : cases) {
        handlers += std::string(c.name) + " = mod_kxconnector\n";
        sections += script_section(c.name, std::string(c.name) + ".sh", 30);
        files.push_back({std::string(c.name) + ".sh", std::string("printf '700 WSK-START\\nContent-type: text/plain\\n") +
                                                         c.printed + "X-Good: yes\\n\\nbody\\n800 WSK-COMPLETE\\n'\n"});
    }
    kxtest::TestServer server;
    ASSERT_TRUE(start(server, handlers, sections, files)) << server.error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw =
            kxtest::http_exchange(server.port, "GET /" + std::string(c.name) + "/page HTTP/1.1\r\n\r\n", 60000);
        const std::string head = raw.substr(0, raw.find("\n\r\n") + 1);
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 200 OK") << raw;
        EXPECT_EQ(raw.find(c.never), std::string::npos) << raw;
        EXPECT_NE(head.find("\nX-Good: yes\n"), std::string::npos) << raw;
        for (std::size_t at = head.find('\r'); at != std::string::npos; at = head.find('\r', at + 1))
            EXPECT_EQ(head[at + 1], '\n') << "a bare CR at " << at << ": " << raw;
        EXPECT_EQ(body_after_head(raw), "body\n") << raw;
        EXPECT_NE(kxtest::http_exchange(server.port, "GET /" + std::string(c.name) + "/page HTTP/1.0\r\n\r\n", 60000)
                      .find("\n\r\nbody\n"),
                  std::string::npos);
        // Once per answer, with the handler's name: two answers ran.
        const std::string log = kxtest::server_log(server);
        const std::string said = "Database program of " + std::string(c.name) +
                                 "/page printed a header line that is not well formed; dropped.";
        std::size_t count = 0;
        for (std::size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++count;
        EXPECT_EQ(count, 2u) << log;
    }
}

// A program's interim status (1xx) never goes out as the final status
// line; the log says so.
TEST(OutputServer, AnInterimStatusIsNeverTheFinalOne) {
    kxtest::TestServer server;
    std::string handlers, sections;
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* status : {"100", "101", "103", "abc"}) {
        handlers += std::string("s") + status + " = mod_kxconnector\n";
        sections += script_section(std::string("s") + status, std::string("s") + status + ".sh", 30);
        files.push_back({std::string("s") + status + ".sh",
                         std::string("printf 'X-KXSK-STATUS: ") + status +
                             "\\n700 WSK-START\\nContent-type: text/plain\\n\\nbody\\n800 WSK-COMPLETE\\n'\n"});
    }
    ASSERT_TRUE(start(server, handlers, sections, files)) << server.error;
    for (const char* status : {"100", "101", "103", "abc"}) {
        SCOPED_TRACE(status);
        const std::string raw =
            kxtest::http_exchange(server.port, "GET /s" + std::string(status) + "/page HTTP/1.0\r\n\r\n", 60000);
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 200 OK") << raw;
        EXPECT_EQ(body_after_head(raw), "body\n") << raw;
        EXPECT_NE(kxtest::server_log(server).find("asked for status " + std::string(status) +
                                                  ", which cannot be a final status; ignored."),
                  std::string::npos)
            << kxtest::server_log(server);
    }
}

// Failures a user meets are named in the log at Debug 0: a handler without
// dbRequired; a content file that cannot be opened, with its name and the
// reason; of a failed program's discarded lines the first as well as the last.
TEST(OutputServer, FailuresAreNamedWhereTheUserLooks) {
    auto with_file = [](const std::string& name) {
        return "printf 'X-KXSK-CONTENT-FILE: @DIR@/" + name +
               "\\n700 WSK-START\\nContent-type: text/plain\\n800 WSK-COMPLETE\\n'\n";
    };
    struct Case {
        const char* handler;
        std::string logged;  // a line the log holds
    };
    const Case cases[] = {
        {"norequired", "Module execution failed! Handler \"norequired\" names no setting in dbRequired"},
        {"nosuch", "/nosuch.txt\" of nosuch/page cannot be opened: No such file or directory."},
        {"folder", "/folder\" of folder/page cannot be opened: not a regular file."},
        {"locked", "/locked.txt\" of locked/page cannot be opened: Permission denied."},
        {"chatty", "first discarded line \"python3\\x0D: No such file or directory\", last discarded line \"usage\""},
    };
    std::string section = script_section("norequired", "ok.sh", 30);
    section.replace(section.find("dbRequired = dbBinary\n"), 22, "");
    std::string handlers;
    for (const Case& c : cases) handlers += std::string(c.handler) + " = mod_kxconnector\n";
    kxtest::TestServer server;
    ASSERT_TRUE(start(server, handlers,
                      section + script_section("nosuch", "nosuch.sh", 30) + script_section("folder", "folder.sh", 30) +
                          script_section("locked", "locked.sh", 30) + script_section("chatty", "chatty.sh", 30),
                      {{"ok.sh", "printf '700 WSK-START\\nContent-type: text/plain\\n\\nok\\n800 WSK-COMPLETE\\n'\n"},
                       {"nosuch.sh", with_file("nosuch.txt")},
                       {"folder.sh", with_file("folder")},
                       {"locked.sh", with_file("locked.txt")},
                       {"chatty.sh", "printf 'python3\\r: No such file or directory\\nmore\\nusage\\n'\nexit 2\n"},
                       {"folder/.keep", ""},
                       {"locked.txt", "secret"}}))
        << server.error;
    ASSERT_EQ(chmod((server.dir + "/locked.txt").c_str(), 0), 0);
    const bool root = geteuid() == 0;  // reads what it likes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handler);
        if (root && std::string(c.handler) == "locked") continue;
        const std::string raw =
            kxtest::http_exchange(server.port, "GET /" + std::string(c.handler) + "/page HTTP/1.0\r\n\r\n", 60000);
        EXPECT_EQ(raw.find("200 OK"), std::string::npos) << raw;
        EXPECT_NE(kxtest::server_log(server).find(c.logged), std::string::npos) << kxtest::server_log(server);
    }
}

// A client that only ends its sending side still reads: its program's
// answer reaches it whole.
TEST(OutputServer, AHalfClosedClientStillGetsItsAnswer) {
    kxtest::TestServer server;
    ASSERT_TRUE(start(server, "late = mod_kxconnector\n", script_section("late", "late.sh", 20),
                      {{"late.sh", "sleep 1\nprintf '700 WSK-START\\nContent-type: text/plain\\n\\nlate\\n"
                                   "800 WSK-COMPLETE\\n'\n"}}))
        << server.error;
    int fd = kxtest::connect_port(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kxtest::send_bytes(fd, "GET /late/page HTTP/1.0\r\n\r\n"));
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    const kxtest::Ending end = kxtest::read_to_end(fd, 60000);
    close(fd);
    EXPECT_EQ(end.error, 0) << strerror(end.error);
    EXPECT_EQ(body_after_head(end.bytes), "late\n") << end.bytes;
}

// A program that ends without a counted complete line has its exit status
// and its last discarded line in the log at Debug 0: env's own message for
// an interpreter it cannot find is seen without the trace. A handler
// without dbCommand is named at load.
TEST(OutputServer, FailuresSayWhyInTheLogAtDebug0) {
    kxtest::TestServer server;
    ASSERT_TRUE(start(server, "envprog = mod_kxconnector\ntypo = mod_kxconnector\n",
                      "[envprog]\ndbType = SCRIPT\ndbRequired = dbBinary\ndbFails = 1\ndbBinary = @DIR@/envprog\n"
                      "dbCommand = [DBBINARY] [DBCMDLINE]\n"
                      "[typo]\ndbType = SCRIPT\ndbRequired = dbType\ndbComand = /bin/true [DBCMDLINE]\n",
                      {{"envprog", "#!/usr/bin/env kx-python9\nprint('never')\n"}}))
        << server.error;
    ASSERT_EQ(chmod((server.dir + "/envprog").c_str(), 0755), 0);
    const std::string raw = kxtest::http_exchange(server.port, "GET /envprog/page HTTP/1.0\r\n\r\n", 60000);
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 500 Internal Server Error") << raw;
    const std::string log = kxtest::server_log(server);
    std::size_t at = log.find("gave no complete answer: exit status 127, last discarded line \"");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("kx-python9"), std::string::npos) << line;
    EXPECT_NE(line.find(std::strerror(ENOENT)), std::string::npos) << line;
    EXPECT_NE(log.find("mod_kxconnector Handler \"typo\" has no dbCommand setting in its section [typo]"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Handler \"envprog\" has no dbCommand"), std::string::npos) << log;
}

}  // namespace

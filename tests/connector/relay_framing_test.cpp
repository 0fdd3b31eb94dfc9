// What a program's answer looks like to the client when its framing ends
// early: a head that never ended is never passed off as a whole answer, and
// an answer that can carry no body ends with its head, whatever the program
// prints after it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "support/server_harness.h"

namespace {

std::string script_section(const std::string& name, const std::string& script, int timeout_seconds) {
    return "[" + name + "]\ndbType = SCRIPT\ndbRequired = dbBinary\ndbBinary = /bin/sh\ndbFails = 1\ndbTimeout = " +
           std::to_string(timeout_seconds) + "\ndbVarMode = 1\ndbCommand = [DBBINARY] @DIR@/" + script +
           " @DIR@ [DBCMDLINE]\n";
}

bool start(kxtest::TestServer& server, const std::string& handlers, const std::string& sections,
           std::vector<std::pair<std::string, std::string>> files) {
    kxtest::ServerSetup setup;
    setup.config = "[behavior]\nDebug = 0\n[handlers]\n" + handlers + sections;
    setup.files = std::move(files);
    return kxtest::start_server(server, setup);
}

kxtest::Ending exchange(int port, const std::string& request, int timeout_ms) {
    const int fd = kxtest::connect_port(port);
    if (fd < 0) return {"<no connection>", -1};
    kxtest::send_bytes(fd, request);
    kxtest::Ending ending = kxtest::read_to_end(fd, timeout_ms);
    close(fd);
    return ending;
}

}  // namespace

// The program says its answer is complete before the empty line that ends
// its head: what went out ends with a reset, never an orderly close, and the
// log says why. A whole answer still ends cleanly.
TEST(RelayFraming, AHeadThatNeverEndedIsNeverAWholeAnswer) {
    kxtest::TestServer server;
    const std::string noblank = "printf '700 WSK-START\\r\\nContent-type: text/plain\\r\\nX-A: 1\\r\\n800 WSK-COMPLETE\\r\\n'\n";
    const std::string whole = "printf '700 WSK-START\\r\\nContent-type: text/plain\\r\\n\\r\\nbody\\r\\n800 WSK-COMPLETE\\r\\n'\n";
    ASSERT_TRUE(start(server, "noblank = mod_kxconnector\nwhole = mod_kxconnector\n",
                      script_section("noblank", "noblank.sh", 30) + script_section("whole", "whole.sh", 30),
                      {{"noblank.sh", noblank}, {"whole.sh", whole}}))
        << server.error;
    const kxtest::Ending cut = exchange(server.port, "GET /noblank/page HTTP/1.0\r\n\r\n", 60000);
    EXPECT_EQ(cut.error, ECONNRESET) << cut.bytes;
    EXPECT_TRUE(kxtest::wait_until(
        [&] {
            return kxtest::server_log(server).find("Database program of noblank/page completed its answer before "
                                                   "the end of its head; the answer is cut.") != std::string::npos;
        },
        30))
        << kxtest::server_log(server);
    const kxtest::Ending good = exchange(server.port, "GET /whole/page HTTP/1.0\r\n\r\n", 60000);
    EXPECT_EQ(good.error, 0);
    EXPECT_NE(good.bytes.find("\r\n\r\nbody\r\n"), std::string::npos) << good.bytes;
}

// HEAD, or a status without a body: once the head has gone out the answer is
// whole, and a program that prints on for far longer (60 s here) holds
// neither the client nor its worker; it keeps only its dbTimeout (3 s).
TEST(RelayFraming, AnAnswerWithoutABodyEndsWithItsHead) {
    kxtest::TestServer server;
    const std::string stream =
        "case \"$3\" in\n"
        "*204*) echo $$ > \"$1/page204.pid\"; printf 'X-KXSK-STATUS: 204\\n' ;;\n"
        "*) echo $$ > \"$1/page.pid\" ;;\n"
        "esac\n"
        "printf '700 WSK-START\\nContent-type: text/plain\\n\\n'\n"
        "i=0; while [ $i -lt 600 ]; do echo line $i; i=$((i+1)); sleep 0.1; done\n"
        "printf '800 WSK-COMPLETE\\n'\n";
    ASSERT_TRUE(start(server, "s = mod_kxconnector\n", script_section("s", "s.sh", 3), {{"s.sh", stream}}))
        << server.error;
    struct Case {
        const char* request;
        const char* status_line;
    } cases[] = {
        {"HEAD /s/page HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        {"GET /s/page204 HTTP/1.0\r\n\r\n", "HTTP/1.0 204 No Content"},
    };
    for (const Case& c : cases) {
        const auto sent = std::chrono::steady_clock::now();
        const kxtest::Ending ending = exchange(server.port, c.request, 90000);
        // Far below the 60 s the program prints for.
        EXPECT_LT(kxtest::seconds_since(sent), 30.0) << c.request;
        EXPECT_EQ(ending.error, 0) << c.request;
        EXPECT_EQ(ending.bytes.substr(0, ending.bytes.find("\r\n")), c.status_line) << ending.bytes;
        EXPECT_EQ(ending.bytes.find("line "), std::string::npos) << ending.bytes;
    }
    // Each program is ended at its dbTimeout, not after its 60 s.
    for (const char* name : {"page", "page204"}) {
        const pid_t pid = static_cast<pid_t>(std::atoi(kxtest::read_file(server.dir + "/" + name + ".pid").c_str()));
        ASSERT_GT(pid, 0) << name << kxtest::server_log(server);
        EXPECT_TRUE(kxtest::wait_until([&] { return kxtest::first_seen_state(pid) == 0; }, 40)) << name;
    }
}

// A run that fails after its program asked for a status answers 500, never
// with that status: a 304 or a 204 would pass the failure off as success.
TEST(RelayFraming, AFailedRunNeverAnswersWithTheStatusItsProgramAskedFor) {
    struct Case {
        const char* name;
        const char* script;
    } cases[] = {
        {"err304", "printf 'X-KXSK-STATUS: 304\\r\\n500 ERROR disk gone\\r\\n'\n"},
        {"err204", "printf 'X-KXSK-STATUS: 204\\r\\n500 ERROR disk gone\\r\\n'\n"},
        {"err404", "printf 'X-KXSK-STATUS: 404\\r\\n500 ERROR disk gone\\r\\n'\n"},
        {"silent304", "printf 'X-KXSK-STATUS: 304\\r\\n'\n"},
        {"file304",
         "printf 'X-KXSK-STATUS: 304\\r\\nX-KXSK-CONTENT-FILE: /nonexistent/file\\r\\n700 WSK-START\\r\\n"
         "Content-type: text/plain\\r\\n800 WSK-COMPLETE\\r\\n'\n"},
    };
    std::string handlers, sections;
    std::vector<std::pair<std::string, std::string>> files;
    for (const Case& c : cases) {
        handlers += std::string(c.name) + " = mod_kxconnector\n";
        sections += script_section(c.name, std::string(c.name) + ".sh", 30);
        files.push_back({std::string(c.name) + ".sh", c.script});
    }
    kxtest::TestServer server;
    ASSERT_TRUE(start(server, handlers, sections, files)) << server.error;
    for (const Case& c : cases) {
        const std::string raw =
            kxtest::http_exchange(server.port, "GET /" + std::string(c.name) + "/page HTTP/1.0\r\n\r\n", 60000);
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.0 500 Internal Server Error") << c.name << "\n" << raw;
    }
}

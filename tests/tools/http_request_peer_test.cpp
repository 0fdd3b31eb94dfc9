// The HTTP client tool against peers that misbehave: a server that never
// answers, one that sends interim answers without end, a URL whose port is
// no port, and chunked bodies cut or misframed. The built program runs as a
// child, so its exit code and its real time-outs are what a user gets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_harness.h"
#include "support/test_util.h"

namespace {

// What the fake server does once it has read the request's head.
enum class Then {
    CLOSE,          // sends the answer, then closes
    STAY_SILENT,    // sends the answer (maybe nothing), then holds the connection
    INTERIM_LOOP,   // sends "103 Early Hints" answers until the client goes
};

// One connection on a loopback port of its own. The thread ends by itself:
// every wait is bounded, and a silent hold ends when the test drops it.
struct FakeServer {
    int listen_fd = -1;
    int port = 0;
    std::atomic<bool> contacted{false};
    std::atomic<bool> stop{false};
    std::thread thread;

    FakeServer(std::string answer, Then then, int delay_ms = 0, bool accepts = true) {
        listen_fd = kxtest::hold_port(&port);
        if (!accepts) return;
        thread = std::thread([this, answer, then, delay_ms] { serve(answer, then, delay_ms); });
    }
    ~FakeServer() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (listen_fd >= 0) close(listen_fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/x"; }

    bool stopped_for(int ms) {
        for (int waited = 0; waited < ms; waited += 50) {
            if (stop) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return stop;
    }

    void serve(const std::string& answer, Then then, int delay_ms) {
        pollfd waiting{listen_fd, POLLIN, 0};
        while (!stop && poll(&waiting, 1, 100) == 0) {
        }
        if (stop) return;
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) return;
        contacted = true;
        kxtest::read_until(fd, "\r\n\r\n", 30000);
        if (!stopped_for(delay_ms)) {
            kxtest::send_bytes(fd, answer);
            if (then == Then::INTERIM_LOOP) {
                // Bounded too: at most two minutes of interim answers.
                const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
                while (!stop && std::chrono::steady_clock::now() < end &&
                       kxtest::send_bytes(fd, "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } else if (then == Then::STAY_SILENT) {
                stopped_for(5 * 60 * 1000);
            }
        }
        close(fd);
    }
};

struct ToolRun {
    kxtest::RunResult result;
    double seconds = 0;
};

ToolRun fetch(const std::string& url, int timeout_ms = 120000) {
    const auto start = std::chrono::steady_clock::now();
    ToolRun run;
    run.result = kxtest::run_program({KX_SERVER_PATH, "http_request", "-u", url}, "", {}, timeout_ms);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// ---- a deadline whatever the server does ----

TEST(HttpRequestDeadline, ServerThatGoesSilentEndsTheRunAfterFifteenSeconds) {
    struct Case {
        const char* name;
        std::string sent;  // before the silence
        bool accepts;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"never accepts", "", false, "ERROR: Connection failed without a response: nothing came for 15 seconds"},
        {"accepts, never answers", "", true,
         "ERROR: Connection failed without a response: nothing came for 15 seconds"},
        {"half a head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", true,
         "ERROR: Connection failed before the end of the response header: nothing came for 15 seconds"},
        {"part of a counted body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel", true,
         "ERROR: Connection failed after 3 of 10 body bytes: nothing came for 15 seconds"},
        {"part of a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true,
         "ERROR: Connection failed before the last chunk of the body: nothing came for 15 seconds"},
        {"a body without length", "HTTP/1.1 200 OK\r\n\r\nhel", true,
         "ERROR: Connection failed after 3 body bytes: nothing came for 15 seconds"},
    };
    // The cases wait side by side: each one's wait is the tool's own.
    std::vector<std::unique_ptr<FakeServer>> servers;
    std::vector<ToolRun> runs(cases.size());
    std::vector<std::thread> threads;
    for (const Case& c : cases) servers.push_back(std::make_unique<FakeServer>(c.sent, Then::STAY_SILENT, 0, c.accepts));
    for (std::size_t i = 0; i < cases.size(); ++i)
        threads.emplace_back([&, i] { runs[i] = fetch(servers[i]->url(), 150000); });
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const ToolRun& run = runs[i];
        EXPECT_FALSE(run.result.timed_out) << "still waiting after 150 s";
        EXPECT_EQ(1, run.result.exit_code);
        EXPECT_NE(std::string::npos, run.result.out.find(cases[i].error)) << run.result.out;
        // The wait is one of no progress: never cut short of its 15 seconds.
        EXPECT_GE(run.seconds, 14.5);
    }
}

TEST(HttpRequestDeadline, SlowServerThatAnswersWithinTheWaitIsRead) {
    FakeServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Then::CLOSE, 4000);
    const ToolRun run = fetch(server.url());
    EXPECT_EQ(0, run.result.exit_code) << run.result.out;
    EXPECT_EQ("hello", run.result.out);
    EXPECT_GE(run.seconds, 4.0);
}

TEST(HttpRequestDeadline, InterimAnswersArePassedOverUpToTen) {
    const std::string interim = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n";
    const std::string final_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::string ten, eleven;
    for (int i = 0; i < 10; ++i) ten += interim;
    eleven = ten + interim;
    struct Case {
        const char* name;
        std::string answer;
        Then then;
        int exit_code;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"one 100 Continue", "HTTP/1.1 100 Continue\r\n\r\n" + final_answer, Then::CLOSE, 0, "ok"},
        {"ten", ten + final_answer, Then::CLOSE, 0, "ok"},
        {"eleven", eleven + final_answer, Then::CLOSE, 1, "ERROR: Protocol Error, more than 10 interim responses.\n"},
        {"without end", interim, Then::INTERIM_LOOP, 1, "ERROR: Protocol Error, more than 10 interim responses.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.answer, c.then);
        // Far below the two minutes the endless server would go on for.
        const ToolRun run = fetch(server.url(), 60000);
        EXPECT_FALSE(run.result.timed_out);
        EXPECT_EQ(c.exit_code, run.result.exit_code) << run.result.out;
        EXPECT_EQ(c.out, run.result.out);
    }
}

// ---- the URL's port ----

TEST(HttpRequestUrl, PortThatIsNotDigitsFromOneTo65535IsRefusedBeforeAnyConnection) {
    FakeServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Then::CLOSE);
    const std::string port = std::to_string(server.port);
    const std::vector<std::string> ports = {port + "abc", port + ":80", port + "%20", "+" + port, "-" + port,
                                            port + ".0", "0x" + port, "", "0", "65536", "99999999999999999999" + port};
    for (const std::string& text : ports) {
        SCOPED_TRACE(text);
        const ToolRun run = fetch("http://127.0.0.1:" + text + "/x", 60000);
        EXPECT_EQ(1, run.result.exit_code);
        EXPECT_EQ("ERROR: URL (-u) names a port that is not a number from 1 to 65535.\n", run.result.out);
    }
    EXPECT_FALSE(server.contacted) << "a refused URL reached the server";
    // The real port still works, leading zeros and all.
    const ToolRun good = fetch("http://127.0.0.1:000" + port + "/x", 60000);
    EXPECT_EQ(0, good.result.exit_code) << good.result.out;
    EXPECT_EQ("ok", good.result.out);
    EXPECT_TRUE(server.contacted);
}

// ---- chunked bodies ----

TEST(HttpRequestChunked, BodyIsWholeOnlyWithItsClosingLine) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string body;
        int exit_code;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"whole", "5\r\nhello\r\n0\r\n\r\n", 0, "hello"},
        {"whole with a trailer", "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", 0, "hello"},
        {"blank after the size", "5 \r\nhello\r\n0\r\n\r\n", 0, "hello"},
        {"last chunk without its closing line", "5\r\nhello\r\n0\r\n", 1,
         "hello\nERROR: Connection closed before the end of the chunked body.\n"},
        {"trailer without its closing line", "5\r\nhello\r\n0\r\nX-T: 1\r\n", 1,
         "hello\nERROR: Connection closed before the end of the chunked body.\n"},
        {"blank before the size", " 5\r\nhello\r\n0\r\n\r\n", 1, "ERROR: Protocol Error, invalid chunk size line.\n"},
        {"tab before the size", "\t5\r\nhello\r\n0\r\n\r\n", 1, "ERROR: Protocol Error, invalid chunk size line.\n"},
        {"blank before the last size", "5\r\nhello\r\n 0\r\n\r\n", 1,
         "hello\nERROR: Protocol Error, invalid chunk size line.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(head + c.body, Then::CLOSE);
        const ToolRun run = fetch(server.url(), 60000);
        EXPECT_FALSE(run.result.timed_out);
        EXPECT_EQ(c.exit_code, run.result.exit_code);
        EXPECT_EQ(c.out, run.result.out);
    }
}

}  // namespace

// The listener and its worker pool in-process, with modules of the
// test's own: keep-alive, the stop flag and set-up failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/dispatch.h"
#include "core/listener.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/syslog.h"
#include "support/server_harness.h"
#include "support/temp_log.h"
#include "support/test_util.h"

namespace {

using kxtest::free_port;

using Clock = std::chrono::steady_clock;

// Answers body as text/plain with its length announced.
int answer_text(int sock, httpRequest* req, httpResponse* resp, const std::string& body) {
    copy_string("text/plain", resp->content_type, sizeof(resp->content_type));
    resp->content_length = static_cast<long long>(body.size());
    prepare_status_line(sock, req, resp);
    send_response_headers(sock, req, resp, 1);
    send_all(sock, body.data(), body.size());
    return 1;
}

// A module that answers "ok" with its length announced.
int answer_init(int, httpRequest*, httpResponse*) { return 1; }
int answer_execute(int sock, httpRequest* req, httpResponse* resp) { return answer_text(sock, req, resp, "ok"); }

// Answers with the peer's address texts, leaving the connection open.
int peer_execute(int sock, httpRequest* req, httpResponse* resp) {
    std::string body = std::string(req->remote_addr) + "|" + req->remote_host;
    return answer_text(sock, req, resp, body);
}

// Sends a status line and nothing after it.
int line_only_execute(int sock, httpRequest* req, httpResponse* resp) {
    resp->status = 204;
    prepare_status_line(sock, req, resp);
    return 1;
}

// Answers with setting "k" of the configuration its request carries, read
// before and after it publishes a change: one request reads one configuration.
int setting_execute(int sock, httpRequest* req, httpResponse* resp) {
    char first[64] = "";
    char second[64] = "";
    get_module_setting(request_config(req), "conf", "k", first, sizeof(first));
    set_module_setting("conf", "k", "late");
    get_module_setting(request_config(req), "conf", "k", second, sizeof(second));
    std::string body = std::string(first) + "|" + second;
    return answer_text(sock, req, resp, body);
}

// Held, as a long database run is, until the test opens the gate (at most 30
// seconds, so that a failing test still ends); closes its connection.
std::atomic<int> slow_running{0};
std::atomic<bool> slow_gate_open{true};
int slow_execute(int sock, httpRequest* req, httpResponse* resp) {
    ++slow_running;
    for (int i = 0; i < 3000 && !slow_gate_open.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return answer_text(sock, req, resp, "ok");
}

// Reads the body the listener gathered and answers with it.
long long whole_body(const httpRequest* req) { return req->data_length; }
int body_execute(int sock, httpRequest* req, httpResponse* resp) {
    std::string body(static_cast<std::size_t>(req->data_length), '\0');
    std::size_t got = 0;
    while (got < body.size()) {
        long n = request_body_read(req, sock, body.data() + got, body.size() - got, 1);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    body.resize(got);
    return answer_text(sock, req, resp, body);
}

const moduleEntry modules[] = {
    // Before mod_static, which would match the longer name too.
    {.name = "mod_static_peer", .initialize = answer_init, .execute = peer_execute, .keeps_alive = true},
    {.name = "mod_static_setting", .initialize = answer_init, .execute = setting_execute, .keeps_alive = true},
    {.name = "mod_static", .initialize = answer_init, .execute = answer_execute, .keeps_alive = true},
    {.name = "mod_embedded", .initialize = answer_init, .execute = answer_execute, .keeps_alive = true},
    {.name = "mod_kxconnector", .initialize = answer_init, .execute = answer_execute, .may_take_long = true},
    {.name = "mod_line", .initialize = answer_init, .execute = line_only_execute, .may_take_long = true},
    {.name = "mod_slow", .initialize = answer_init, .execute = slow_execute, .may_take_long = true},
    {.name = "mod_body", .initialize = answer_init, .execute = body_execute, .body_wanted = whole_body},
};

std::vector<std::pair<std::string, std::string>> events;
void record_event(const char* first, const char* second) { events.emplace_back(first, second); }

class Listener : public ::testing::Test {
protected:
    kxtest::TempDir dir{"listener"};
    kxtest::TempLog log{"listener", "kx.log"};
    int port = 0;
    std::thread thread;
    std::atomic<int> result{-99};

    void SetUp() override {
        platform_init();
        auto c = std::make_shared<Config>();
        add_document_handler(*c, "files", "mod_static");
        add_document_handler(*c, "more", "MOD_EMBEDDED");
        add_document_handler(*c, "db", "mod_kxconnector");
        add_document_handler(*c, "peer", "mod_static_peer");
        add_document_handler(*c, "line", "mod_line");
        add_document_handler(*c, "slow", "mod_slow");
        add_document_handler(*c, "conf", "mod_static_setting");
        add_document_handler(*c, "body", "mod_body");
        add_module_setting(*c, "conf", "k", "one");
        set_module_table(modules, static_cast<int>(std::size(modules)));
        // The free port may be taken by another process before the listener
        // binds it; the listener then ends at once and another port is tried.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = free_port();
            auto next = std::make_shared<Config>(*c);
            next->tcp_port = port;
            config_publish(next);
            stop_requested.store(0);
            result = -99;
            thread = std::thread([this] { result = run_listener(); });
            for (int i = 0; i < 200 && result.load() == -99; ++i) {
                int fd = kxtest::connect_port(port, 500);
                if (fd >= 0) {
                    close(fd);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            stop_requested.store(1);
            thread.join();
        }
        FAIL() << "listener did not come up";
    }
    void TearDown() override {
        stop_requested.store(1);
        if (thread.joinable()) thread.join();
        if (kept_timeout >= 0) publish_read_timeout(kept_timeout);
        set_module_table(nullptr, 0);
    }

    static void publish_read_timeout(int seconds) {
        auto next = std::make_shared<Config>(*config_snapshot());
        next->read_timeout_secs = seconds;
        config_publish(next);
    }
    // The read time-out is read by the listener: changed only while none runs.
    void restart_with_read_timeout(int seconds) {
        stop_requested.store(1);
        thread.join();
        kept_timeout = config_snapshot()->read_timeout_secs;
        publish_read_timeout(seconds);
        stop_requested.store(0);
        thread = std::thread([this] { result = run_listener(); });
        int probe = -1;
        for (int i = 0; i < 200 && probe < 0; ++i) {
            probe = kxtest::connect_port(port, 500);
            if (probe < 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_GE(probe, 0);
        close(probe);
    }
    int kept_timeout = -1;

    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

const char* const KEPT =
    "HTTP/1.1 200 OK\r\nContent-type: text/plain\r\nStatus: 200\r\nServer: KX ZarUruziz\r\nContent-Length: 2\r\n\r\nok";
const char* const CLOSED =
    "HTTP/1.1 200 OK\r\nContent-type: text/plain\r\nStatus: 200\r\nConnection: Close\r\nServer: KX ZarUruziz\r\n"
    "Content-Length: 2\r\n\r\nok";

}  // namespace

TEST_F(Listener, FiftyRequestsOnOneConnectionThenClose) {
    int fd = kxtest::connect_port(port);
    ASSERT_GE(fd, 0);
    std::string expected;
    for (int i = 1; i <= 49; ++i) {
        ASSERT_TRUE(kxtest::send_bytes(fd, "GET /files/a HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
        std::string got = kxtest::read_length(fd, strlen(KEPT), 10000);
        ASSERT_EQ(got, KEPT) << "request " << i;
    }
    // The 50th is answered with Close; a 51st sent with it is never read.
    ASSERT_TRUE(kxtest::send_bytes(fd, "GET /files/a HTTP/1.1\r\n\r\nGET /files/b HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(kxtest::read_until_close(fd, 15000), CLOSED);
    close(fd);
}

TEST_F(Listener, EachRequestReadsTheConfigurationRunningWhenItArrived) {
    int fd = kxtest::connect_port(port);
    ASSERT_GE(fd, 0);
    const char* request = "GET /conf/x HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(kxtest::send_bytes(fd, request));
    std::string first = kxtest::read_until(fd, "\r\n\r\none|one", 10000);
    EXPECT_NE(first.find("\r\n\r\none|one"), std::string::npos) << first;
    // Published while the kept connection waits for its next request.
    std::thread writer([] { EXPECT_EQ(set_module_setting("conf", "k", "two"), 1); });
    writer.join();
    ASSERT_TRUE(kxtest::send_bytes(fd, request));
    std::string second = kxtest::read_until(fd, "\r\n\r\ntwo|two", 10000);
    EXPECT_NE(second.find("\r\n\r\ntwo|two"), std::string::npos) << second;
    close(fd);
}

TEST_F(Listener, AClosingConnectionEndsAtItsDeadlineWhileThePeerKeepsSending) {
    int fd = kxtest::connect_port(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kxtest::send_bytes(fd, "GET /files/a HTTP/1.1\r\nConnection: close\r\n\r\n"));
    // The peer never ends its side and sends without pause: the server
    // still closes (and the next send fails) once the closing wait (5 s)
    // has run out.
    const auto start = std::chrono::steady_clock::now();
    const std::string junk(64 * 1024, 'x');
    bool ended = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(40)) {
        if (send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) < 0) {
            ended = true;
            break;
        }
    }
    EXPECT_TRUE(ended) << "the server kept reading a closing connection for 40 s";
    close(fd);
}

TEST_F(Listener, WhatEndsKeepAlive) {
    struct Case {
        const char* request;
        const char* first_answer;
    } cases[] = {
        {"GET /files/a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", CLOSED},
        {"GET /files/a HTTP/1.1\r\nConnection: CLOSED\r\n\r\n", CLOSED},
        {"GET /files/a\r\n", CLOSED},
        {"GET /db/a HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", CLOSED},
        {"POST /files/a HTTP/1.1\r\nContent-Length: 25\r\n\r\n", CLOSED},
    };
    for (const Case& c : cases) {
        // A second request follows at once (for the POSTs: as their body).
        std::string raw = kxtest::http_exchange(port, std::string(c.request) + "GET /files/b HTTP/1.1\r\n\r\n", 15000);
        std::string expected = c.first_answer;
        if (std::string(c.request).find("HTTP/1.0") != std::string::npos) {
            expected.replace(0, 8, "HTTP/1.0");
        }
        EXPECT_EQ(raw, expected) << c.request;
    }
}

TEST_F(Listener, KeptConnectionsServePipelinedRequests) {
    std::string raw = kxtest::http_exchange(
        port, "GET /files/a HTTP/1.1\r\n\r\nGET /more/b HTTP/1.1\r\n\r\nGET /files/c HTTP/1.1\r\nConnection: close\r\n\r\n",
        15000);
    EXPECT_EQ(raw, std::string(KEPT) + KEPT + CLOSED);
    EXPECT_EQ(count(raw, "HTTP/1.1 200 OK"), 3);
}

TEST_F(Listener, StopFlagEndsTheListenerWithinASecondOrSo) {
    auto start = Clock::now();
    stop_requested.store(1);
    thread.join();
    // The listener waits at most a second at a time; the rest is margin for a
    // loaded machine (the fault is a listener that never ends).
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(60000));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(kxtest::connect_port(port, 1000), -1);
}

TEST_F(Listener, PortInUseIsReportedAndFails) {
    events.clear();
    set_syslog_sink(record_event);
    // A second listener on the port the first one holds.
    EXPECT_NE(run_listener(), 0);
    set_syslog_sink(nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "Un-Handled exception: 0x00000062");  // EADDRINUSE
    EXPECT_EQ(events[0].second, "Cannot bind to port\n");
    // The log names the port and the reason.
    const std::string said = "Cannot bind to port " + std::to_string(port) + ": Address already in use";
    EXPECT_NE(log.text().find(said), std::string::npos);
}

// Every request of a connection carries the address accept gave, here a
// loopback address other than the one the fallback would show.
TEST_F(Listener, PeerAddressOfEveryRequestComesFromAccept) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0) << strerror(errno);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)), 0) << strerror(errno);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-type: text/plain\r\nStatus: 200\r\nServer: KX ZarUruziz\r\n"
        "Content-Length: 19\r\n\r\n127.0.0.2|127.0.0.2";
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(kxtest::send_bytes(fd, "GET /peer/x HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(kxtest::read_length(fd, answer.size(), 10000), answer) << "request " << i + 1;
    }
    close(fd);
}

// A status line that no header block followed still reaches the client
// when the request ends, before the connection closes.
TEST_F(Listener, StatusLineWithoutHeaderBlockStillGoesOut) {
    EXPECT_EQ(kxtest::http_exchange(port, "GET /line/x HTTP/1.1\r\n\r\n", 15000), "HTTP/1.1 204 No Content\r\n");
}

// Connections that send nothing at first wait in the set, each answered when
// its request comes; so do many arriving at once, whichever worker takes them.
TEST_F(Listener, ConnectionsWhoseRequestComesLaterAreAnswered) {
    std::vector<int> silent;
    for (int i = 0; i < 20; ++i) {
        int fd = kxtest::connect_port(port);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int fd : silent) ASSERT_TRUE(kxtest::send_bytes(fd, "GET /files/a HTTP/1.1\r\n\r\n"));
    for (std::size_t i = 0; i < silent.size(); ++i) {
        EXPECT_EQ(kxtest::read_length(silent[i], strlen(KEPT), 10000), KEPT) << "connection " << i;
        // Kept, and its next request is taken from the set as well.
        ASSERT_TRUE(kxtest::send_bytes(silent[i], "GET /files/a HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(kxtest::read_length(silent[i], strlen(KEPT), 10000), KEPT) << "connection " << i;
        close(silent[i]);
    }
}

// More long requests than there are processors, and hundreds of clients that
// stop in the middle of their request line, hold workers; a kept connection's
// next request and a new connection are still answered while they are held:
// the long requests end only after both answers came.
TEST_F(Listener, HeldWorkersDoNotHoldUpOtherConnections) {
    kxtest::raise_descriptor_limit();
    const int many = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 2;
    const int halted_count = 600;
    int kept = kxtest::connect_port(port);
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(kxtest::send_bytes(kept, "GET /files/a HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(kxtest::read_length(kept, strlen(KEPT), 10000), KEPT);

    const long threads_before = kxtest::proc_status_value(getpid(), "Threads");
    slow_running = 0;
    slow_gate_open = false;
    std::atomic<int> slow_answered{0};
    std::vector<std::thread> slow;
    std::vector<int> halted;
    // However the test ends, the long requests are let go and waited for.
    struct Release {
        std::vector<std::thread>& threads;
        std::vector<int>& fds;
        long threads_before;
        ~Release() {
            slow_gate_open = true;
            for (std::thread& t : threads) t.join();
            for (int fd : fds) close(fd);
            // The workers it took retire when idle: the tests that follow count threads.
            kxtest::wait_until(
                [this] { return kxtest::proc_status_value(getpid(), "Threads") <= threads_before; }, 20);
        }
    } release{slow, halted, threads_before};
    for (int i = 0; i < many; ++i) {
        slow.emplace_back([this, &slow_answered] {
            std::string raw = kxtest::http_exchange(port, "GET /slow/x HTTP/1.1\r\n\r\n", 60000);
            ++slow_answered;
            EXPECT_EQ(raw, CLOSED);
        });
    }
    for (int i = 0; i < halted_count; ++i) {
        int fd = kxtest::connect_port(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kxtest::send_bytes(fd, "GET /files/"));
        halted.push_back(fd);
    }
    ASSERT_TRUE(kxtest::wait_until([&] { return slow_running.load() == many; }, 30)) << slow_running.load();

    ASSERT_TRUE(kxtest::send_bytes(kept, "GET /files/a HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(kxtest::read_length(kept, strlen(KEPT), 10000), KEPT);
    EXPECT_EQ(kxtest::http_exchange(port, "GET /files/a HTTP/1.1\r\nConnection: close\r\n\r\n", 10000), CLOSED);
    EXPECT_EQ(slow_answered.load(), 0);
    close(kept);
}

// A connection waiting for its first or its next request is closed,
// unanswered, once the read time-out has passed.
TEST_F(Listener, WaitsForTheNextRequestEndAfterTheReadTimeOut) {
    restart_with_read_timeout(1);
    int fresh = kxtest::connect_port(port);
    int kept = kxtest::connect_port(port);
    ASSERT_GE(fresh, 0);
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(kxtest::send_bytes(kept, "GET /files/a HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(kxtest::read_length(kept, strlen(KEPT), 10000), KEPT);
    auto idle_from = Clock::now();
    EXPECT_EQ(kxtest::read_until_close(kept, 15000), "");
    EXPECT_EQ(kxtest::read_until_close(fresh, 15000), "");
    auto waited = Clock::now() - idle_from;
    // The time-out is 1 second; the rest is margin for a loaded machine.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(10000));
    close(fresh);
    close(kept);
}

// Connections pass from worker to worker many times at once: requests that
// come with the connection, late first requests, pipelined pairs and
// requests sent only after a pause, so that connections park and wake up
// while other workers serve. Every answer must be whole and in order; under
// ThreadSanitizer a hand-off that publishes nothing is reported.
TEST_F(Listener, ConnectionsPassBetweenWorkersUnderLoad) {
    const int clients = 24;
    const int rounds = 12;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([this, t, &wrong] {
            for (int r = 0; r < 3; ++r) {
                int fd = kxtest::connect_port(port);
                if (fd < 0) {
                    ++wrong;
                    return;
                }
                // Every other connection is silent at first: it parks before its first request.
                if ((t + r) % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                for (int i = 0; i < rounds; ++i) {
                    const bool pair = (i + t) % 3 == 0;
                    std::string ask = pair ? "GET /files/a HTTP/1.1\r\n\r\nGET /more/b HTTP/1.1\r\n\r\n"
                                           : "GET /files/a HTTP/1.1\r\n\r\n";
                    std::string want = pair ? std::string(KEPT) + KEPT : std::string(KEPT);
                    if (!kxtest::send_bytes(fd, ask) || kxtest::read_length(fd, want.size(), 15000) != want) {
                        ++wrong;
                        break;
                    }
                    // A pause now and then: the connection waits in the set for its next request.
                    if (i % 4 == t % 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                close(fd);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A head sent a byte at a time must still arrive whole within the read
// time-out: each byte does not start the time again.
TEST_F(Listener, WholeHeadMustArriveWithinTheReadTimeOut) {
    restart_with_read_timeout(3);
    int fd = kxtest::connect_port(port);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    const std::string head = "GET /files/a HTTP/1.1\r\n\r\n";
    std::size_t sent = 0;
    std::string got;
    // One byte every 2 s; the answer to the closed connection is its end.
    while (sent < head.size()) {
        if (!kxtest::send_bytes(fd, head.substr(sent, 1))) break;
        ++sent;
        got = kxtest::read_until_close(fd, 2000);
        if (kxtest::connect_port(port, 1000) < 0) break;  // the listener still serves others
        if (Clock::now() - start > std::chrono::seconds(8)) break;
        // Closed: a read at its end came back at once.
        char probe;
        if (recv(fd, &probe, 1, MSG_DONTWAIT) == 0) break;
    }
    const auto closed_after = Clock::now() - start;
    close(fd);
    EXPECT_EQ(got, "");
    EXPECT_LT(sent, head.size());
    EXPECT_GE(closed_after, std::chrono::milliseconds(2500));
    EXPECT_LT(closed_after, std::chrono::milliseconds(6500));
}

// Heads that come in pieces wait in the ready set: hundreds of them hold no
// thread each, and each is answered once its last piece comes.
TEST_F(Listener, HeadsInPiecesWaitWithoutAThreadEach) {
    kxtest::raise_descriptor_limit();
    const int many = 300;
    std::vector<int> halted;
    for (int i = 0; i < many; ++i) {
        int fd = kxtest::connect_port(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kxtest::send_bytes(fd, "GET /files/"));
        halted.push_back(fd);
    }
    // Long enough for the listener to have started workers for held-up ones.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long threads = kxtest::proc_status_value(getpid(), "Threads");
    EXPECT_LT(threads, 2L * std::max(1u, std::thread::hardware_concurrency()) + 16);
    for (int fd : halted) ASSERT_TRUE(kxtest::send_bytes(fd, "a HTTP/1.1\r\n"));
    for (int fd : halted) ASSERT_TRUE(kxtest::send_bytes(fd, "\r\n"));
    for (std::size_t i = 0; i < halted.size(); ++i) {
        EXPECT_EQ(kxtest::read_length(halted[i], strlen(KEPT), 10000), KEPT) << "connection " << i;
        close(halted[i]);
    }
}

// The states a connection passes through, one step at a time.
TEST(ConnState, EachStepTakesOnlyFromTheStateItNames) {
    struct Case {
        connState now, from, to;
        bool changed;
    } cases[] = {
        {connState::SERVING, connState::SERVING, connState::HANDING_OVER, true},
        {connState::HANDING_OVER, connState::HANDING_OVER, connState::WAITING, true},
        {connState::WAITING, connState::WAITING, connState::EXPIRED, true},
        {connState::WAITING, connState::WAITING, connState::SERVING, true},
        // The sweep finds a connection a worker took first: it stays the worker's.
        {connState::SERVING, connState::WAITING, connState::EXPIRED, false},
        // A hand-over still running is not a wait the sweep may end.
        {connState::HANDING_OVER, connState::WAITING, connState::EXPIRED, false},
        {connState::EXPIRED, connState::WAITING, connState::EXPIRED, false},
    };
    for (const Case& c : cases) {
        std::atomic<connState> state{c.now};
        EXPECT_EQ(conn_state_change(state, c.from, c.to), c.changed) << static_cast<int>(c.now);
        EXPECT_EQ(state.load(), c.changed ? c.to : c.now);
    }
}

// The report may reach a worker while the giver's arming call still runs:
// the taker waits for the hand-over to end and then sees all the giver wrote.
TEST(ConnState, TakerWaitsOutAHandOverInProgress) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<connState> state{connState::HANDING_OVER};
        int payload = 0;
        connState taken = connState::SERVING;
        int seen = -1;
        std::thread taker([&] {
            taken = conn_take_reported(state);
            seen = payload;
        });
        payload = round + 1;
        EXPECT_TRUE(conn_state_change(state, connState::HANDING_OVER, connState::WAITING));
        taker.join();
        EXPECT_EQ(taken, connState::WAITING);
        EXPECT_EQ(seen, round + 1);
        EXPECT_EQ(state.load(), connState::SERVING);
    }
}

// The sweep and a worker reach a waiting connection at once: exactly one
// wins, and the worker learns which.
TEST(ConnState, SweepAndTakerAgreeOnWhoEndedTheWait) {
    for (int round = 0; round < 500; ++round) {
        std::atomic<connState> state{connState::WAITING};
        bool expired = false;
        connState taken = connState::SERVING;
        std::thread sweep([&] { expired = conn_state_change(state, connState::WAITING, connState::EXPIRED); });
        std::thread taker([&] { taken = conn_take_reported(state); });
        sweep.join();
        taker.join();
        EXPECT_EQ(taken, expired ? connState::EXPIRED : connState::WAITING);
        EXPECT_EQ(state.load(), connState::SERVING);
    }
}

// Bodies that come slowly wait in the ready set as heads do: 1,100 half-sent
// ones take no worker from a static request, and each is answered 408 once
// the body's deadline (here the read time-out of 5 s) has passed.
TEST_F(Listener, HalfSentBodiesHoldNoWorkerAndEndWith408) {
    restart_with_read_timeout(5);
    kxtest::raise_descriptor_limit();
    const int count = 1100;
    std::vector<int> halted;
    const auto first_sent = Clock::now();
    for (int i = 0; i < count; ++i) {
        int fd = kxtest::connect_port(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        ASSERT_TRUE(kxtest::send_bytes(fd, "POST /body/x HTTP/1.1\r\nContent-Length: 100\r\n\r\nhalf"));
        halted.push_back(fd);
    }
    const auto last_sent = Clock::now();

    EXPECT_EQ(kxtest::http_exchange(port, "GET /files/a HTTP/1.1\r\nConnection: close\r\n\r\n", 10000), CLOSED);
    // Answered before the last body's deadline freed anything: it waited
    // for no worker that a body held.
    EXPECT_EQ(wait_readable_until(halted.back(), monotonic_ms()), 0);

    int refused = 0;
    for (std::size_t i = 0; i < halted.size(); ++i) {
        std::string raw = kxtest::read_until_close(halted[i], 30000);
        if (i == 0) {
            EXPECT_GE(Clock::now() - first_sent, std::chrono::milliseconds(4900));
        }
        const bool late = raw.rfind("HTTP/1.1 408 Request Time-out\r\n", 0) == 0 &&
                          raw.find("Request body not received in time.") != std::string::npos;
        refused += late ? 1 : 0;
        if (!late && i < 3) ADD_FAILURE() << "connection " << i << ": " << raw;
        close(halted[i]);
    }
    EXPECT_EQ(refused, count);
    // The last deadline, with room for the sweep and a loaded machine.
    EXPECT_LT(Clock::now() - last_sent, std::chrono::seconds(5 + 20));
}

// A body that comes in pieces is gathered before the module runs and reaches
// it whole; one whose peer ends first is refused as incomplete.
TEST_F(Listener, BodiesInPiecesReachTheModuleWhole) {
    const std::string big(100 * 1024, 'b');  // beyond the connection's inline room
    struct Case {
        std::vector<std::string> pieces;
        bool peer_ends;
        std::string expected_end;  // of the answer
    } cases[] = {
        {{"abc", "def", "ghij"}, false, "\r\n\r\nabcdefghij"},
        {{"", "abcdefghij"}, false, "\r\n\r\nabcdefghij"},
        {{big.substr(0, 1000), big.substr(1000, 60000), big.substr(61000)}, false, "\r\n\r\n" + big},
        {{"abc"}, true, "Incomplete request body."},
    };
    for (const Case& c : cases) {
        std::size_t length = 0;
        for (const std::string& piece : c.pieces) length += piece.size();
        if (c.peer_ends) length = 10;
        SCOPED_TRACE(std::to_string(length) + " bytes in " + std::to_string(c.pieces.size()) + " pieces");
        int fd = kxtest::connect_port(port);
        ASSERT_GE(fd, 0);
        std::string head = "POST /body/x HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
        ASSERT_TRUE(kxtest::send_bytes(fd, head));
        for (const std::string& piece : c.pieces) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ASSERT_TRUE(kxtest::send_bytes(fd, piece));
        }
        if (c.peer_ends) shutdown(fd, SHUT_WR);
        std::string raw = kxtest::read_until_close(fd, 15000);
        close(fd);
        if (c.peer_ends) {
            EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << raw;
            EXPECT_NE(raw.find(c.expected_end), std::string::npos) << raw;
        } else {
            EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw.substr(0, 200);
            ASSERT_GE(raw.size(), c.expected_end.size());
            EXPECT_TRUE(raw.compare(raw.size() - c.expected_end.size(), std::string::npos, c.expected_end) == 0)
                << raw.substr(0, 200);
        }
    }
}

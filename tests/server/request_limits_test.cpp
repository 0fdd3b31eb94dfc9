// What a hostile client can make the server hold: the request head's bounds,
// a flood of header lines, bodies that never arrive, and bare carriage
// returns. Memory and time are read from /proc of the running server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/server_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kHeadTooLarge = "Request header too large.";
const char* const kBareCarriageReturn = "Bare carriage return in the request head.";

using kxtest::json_title;
using kxtest::seconds_since;

// Header lines "X-Pad-N: vvv...\r\n" of the given lengths (line end included).
std::string pad_lines(const std::vector<std::size_t>& lengths) {
    std::string out;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::string name = "X-Pad-" + std::to_string(i) + ": ";
        out += name + std::string(lengths[i] - name.size() - 2, 'v') + "\r\n";
    }
    return out;
}

class RequestLimits : public ::testing::Test {
protected:
    static kxtest::TestServer* server;
    static std::string start_error;

    static void SetUpTestSuite() {
        server = new kxtest::TestServer;
        kxtest::ServerSetup setup;
        // No trace lines: a flood of header lines would make a large log for nothing.
        setup.config = std::string("debug = 0\n[handlers]\nsite = mod_static\nrec = mod_kxconnector\n") +
                       "[site]\nDirectory = @DIR@/htdocs\nDefaultMime = text/plain\n"
                       "[rec]\ndbType = D3\ndbRequired = dbBinary\ndbBinary = " + KX_FAKES_DIR + "/fake_dbprog\n"
                       "dbCommand = [DBBINARY] --scenario minimal [DBCMDLINE]\nextraHeaders = X-Demo\n"
                       "maxContentLength = 8388608\n";
        setup.files = {{"htdocs/hello.txt", "hello"}};
        if (!kxtest::start_server(*server, setup)) start_error = server->error;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(start_error.empty()) << start_error; }

    // Sends the request (from a thread of its own, so that a server that
    // answers early is heard at once) and reads until the marker arrives;
    // *closed tells whether the server then closed within close_ms (a server
    // that ends the connection does so right after its answer).
    static std::string exchange(const std::string& request, const std::string& marker, bool* closed,
                                double* took = nullptr, int close_ms = 5000) {
        int fd = kxtest::connect_port(server->port);
        if (fd < 0) return "(no connection)";
        auto start = Clock::now();
        std::thread sender([fd, &request] { kxtest::send_bytes(fd, request); });
        std::string raw = kxtest::read_until(fd, marker, 30000);
        if (took) *took = seconds_since(start);
        *closed = kxtest::wait_closed(fd, close_ms);
        shutdown(fd, SHUT_RDWR);  // a sender still writing gives up
        sender.join();
        close(fd);
        return raw;
    }
};

kxtest::TestServer* RequestLimits::server = nullptr;
std::string RequestLimits::start_error;

}  // namespace

TEST_F(RequestLimits, HeaderLinesAreBoundedByCountAndSize) {
    const std::string accept = "Accept: application/json\r\n";  // a header line like the rest
    std::vector<std::size_t> ninety_nine(99, 20);
    std::vector<std::size_t> hundred(100, 20);
    // 64 KiB of header lines exactly: the Accept line, 65 lines of 1000 bytes and the rest.
    std::vector<std::size_t> full(65, 1000);
    full.push_back(65536 - 65000 - accept.size());
    std::vector<std::size_t> over = full;
    over.back() += 1;
    struct Case {
        std::string lines;
        bool served;
    } cases[] = {
        {accept + pad_lines(ninety_nine), true},  // 100 lines
        {accept + pad_lines(hundred), false},     // 101 lines
        {accept + pad_lines(full), true},
        {accept + pad_lines(over), false},
    };
    for (const Case& c : cases) {
        std::size_t count = 0;
        for (char ch : c.lines) count += ch == '\n';
        SCOPED_TRACE(std::to_string(count) + " lines, " + std::to_string(c.lines.size()) + " bytes");
        bool closed = false;
        std::string raw = exchange("GET /site/hello.txt HTTP/1.1\r\n" + c.lines + "\r\n",
                                   c.served ? "hello" : "}\r\n", &closed, nullptr, c.served ? 1000 : 5000);
        if (c.served) {
            EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
            EXPECT_FALSE(closed);  // a static file keeps the connection
        } else {
            EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << raw;
            EXPECT_EQ(json_title(raw), kHeadTooLarge);
            EXPECT_TRUE(closed);
        }
    }
}

TEST_F(RequestLimits, AFloodOfHeaderLinesIsRefusedAtOnceInBoundedMemory) {
    std::string flood = "GET /rec/x HTTP/1.1\r\nAccept: application/json\r\n";
    for (int i = 0; i < 300000; ++i) flood += "X-Demo: a\r\n";
    flood += "\r\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long peak_before = kxtest::proc_status_value(server->pid, "VmHWM");
    const long cpu_before = kxtest::cpu_ticks(server->pid);
    ASSERT_GT(peak_before, 0);

    const int parallel = 4;
    std::vector<std::string> answers(parallel);
    std::vector<double> took(parallel);
    std::vector<int> closed(parallel);
    std::vector<std::thread> clients;
    for (int i = 0; i < parallel; ++i) {
        clients.emplace_back([&, i] {
            bool c = false;
            answers[i] = exchange(flood, "}\r\n", &c, &took[i]);
            closed[i] = c;
        });
    }
    for (std::thread& t : clients) t.join();
    const long grown_kb = kxtest::proc_status_value(server->pid, "VmHWM") - peak_before;
    const double cpu_seconds = static_cast<double>(kxtest::cpu_ticks(server->pid) - cpu_before) /
                               static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("[ figures  ] %d floods of %zu bytes: peak memory grew %ld kB, server CPU %.2f s\n", parallel,
                flood.size(), grown_kb, cpu_seconds);
    for (int i = 0; i < parallel; ++i) {
        EXPECT_EQ(answers[i].rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answers[i].substr(0, 300);
        EXPECT_EQ(json_title(answers[i]), kHeadTooLarge);
        EXPECT_TRUE(closed[i]);
        EXPECT_LT(took[i], 10.0);
    }
    EXPECT_LT(grown_kb, 64 * 1024);
    EXPECT_LT(cpu_seconds, 5.0);
}

// What waits for the rest of a head or a body costs a buffer that grows with
// the bytes that came, never with what was announced, and no thread.
TEST_F(RequestLimits, WaitingHeadsAndBodiesHoldBoundedBuffersAndNoThread) {
    kxtest::raise_descriptor_limit();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss_before = kxtest::proc_status_value(server->pid, "VmRSS");
    const long threads_before = kxtest::proc_status_value(server->pid, "Threads");
    ASSERT_GT(rss_before, 0);
    // Bodies announce 8 MiB (within maxContentLength) and send one byte;
    // heads send 70 KiB of 8 KiB header lines and no end.
    const int bodies = 40;
    const int heads = 100;
    std::string long_head = "GET /site/hello.txt HTTP/1.1\r\n";
    for (int i = 0; i < 8; ++i) long_head += "Cookie: " + std::string(8000, 'c') + "\r\n";
    long_head += "X-Demo: " + std::string(5000, 'd') + "\r\n";
    std::vector<int> fds;
    for (int i = 0; i < bodies + heads; ++i) {
        int fd = kxtest::connect_port(server->port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kxtest::send_bytes(
            fd, i < bodies ? "POST /rec/x HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 8388608\r\n\r\nb"
                           : long_head));
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long grown_kb = kxtest::proc_status_value(server->pid, "VmRSS") - rss_before;
    // Workers started while they came retire once idle (2 s); none is held.
    long threads = 0;
    kxtest::wait_until(
        [&] {
            threads = kxtest::proc_status_value(server->pid, "Threads");
            return threads <= threads_before + 2;
        },
        15);
    std::printf("[ figures  ] %d bodies of 8 MiB announced, 1 byte sent, and %d heads of %zu bytes unended: "
                "resident memory grew %ld kB, threads %ld -> %ld\n",
                bodies, heads, long_head.size(), grown_kb, threads_before, threads);
    // A head waits in at most 80 KiB, a body of a byte in 16 KiB: about
    // 9 MiB in all. Allocated as announced the bodies alone would take
    // 320 MiB; the bound leaves room for ThreadSanitizer's shadow memory,
    // which makes every buffer several times larger.
    EXPECT_LT(grown_kb, 128 * 1024);
    EXPECT_LE(threads, threads_before + 2);
    // Each is still waiting, and a static file is served meanwhile.
    bool closed = false;
    EXPECT_NE(exchange("GET /site/hello.txt HTTP/1.1\r\nConnection: close\r\n\r\n", "hello", &closed).find("hello"),
              std::string::npos);
    for (int fd : fds) close(fd);
}

TEST_F(RequestLimits, BareCarriageReturnsAreRefusedAndEndTheConnection) {
    struct Case {
        std::string request;
        bool served;
    } cases[] = {
        {"GET /site/hello.txt HTTP/1.1\r\nX: a\rTransfer-Encoding: chunked\r\n\r\n", false},
        {"GET /site/hello.txt\rHTTP/1.1\r\n\r\n", false},
        {"GET /site/hello.txt HTTP/1.1\r\nX: a\r\r\n\r\n", false},
        {"GET /site/hello.txt HTTP/1.1\r\n\r\r\n\r\n", false},
        {"GET /site/hello.txt HTTP/1.1\r\nX: a\r\n\r\n", true},
        {"GET /site/hello.txt HTTP/1.1\nX: a\n\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        bool closed = false;
        // A refused request line has no header block read: its page is HTML.
        std::string raw = exchange(c.request, c.served ? "hello" : "</html>", &closed, nullptr, c.served ? 1000 : 5000);
        if (c.served) {
            EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
            EXPECT_FALSE(closed);
        } else {
            EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << raw;
            EXPECT_NE(raw.find(kBareCarriageReturn), std::string::npos) << raw;
            EXPECT_TRUE(closed);
        }
    }
}

// A folded header line or a second Host is answered with 400 and the
// connection ends; nothing of the request reaches the program.
TEST_F(RequestLimits, FoldedLinesAndASecondHostEndTheConnection) {
    struct Case {
        std::string lines;
        const char* title;
    } cases[] = {
        {"X-Demo: a\r\n X-Demo: injected\r\n", "Obsolete line folding in the request head."},
        {"Cookie: a=1\r\n\tX-Demo: injected\r\n", "Obsolete line folding in the request head."},
        {"Host: a\r\nHost: b\r\n", "More than one Host header."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        bool closed = false;
        std::string raw = exchange("GET /rec/x HTTP/1.1\r\nAccept: application/json\r\n" + c.lines +
                                       "\r\nGET /site/hello.txt HTTP/1.1\r\n\r\n",
                                   "}\r\n", &closed);
        EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << raw;
        EXPECT_EQ(json_title(raw), c.title);
        EXPECT_EQ(raw.find("injected"), std::string::npos) << raw;
        EXPECT_TRUE(closed);
    }
}

// A body in a transfer coding is never read, so no request with one runs: a
// program would run as if no body came. The connection ends after the refusal.
TEST_F(RequestLimits, TransferCodingsAreRefusedBeforeAnythingRuns) {
    struct Case {
        std::string request;
        const char* status_line;
        const char* title;
    } cases[] = {
        {"POST /rec/x HTTP/1.1\r\nAccept: application/json\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Transfer-Encoding: chunked\r\n\r\na\r\ndata=hello\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\n", "Transfer-Encoding not supported"},
        {"POST /site/hello.txt HTTP/1.1\r\nAccept: application/json\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\n", "Transfer-Encoding not supported"},
        {"POST /rec/x HTTP/1.1\r\nAccept: application/json\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n", "Transfer-Encoding with Content-Length."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        bool closed = false;
        std::string raw = exchange("" + c.request + "GET /site/hello.txt HTTP/1.1\r\n\r\n", "}\r\n", &closed);
        EXPECT_EQ(raw.rfind(c.status_line, 0), 0u) << raw;
        EXPECT_EQ(json_title(raw), c.title);
        EXPECT_EQ(raw.find("hello"), std::string::npos) << raw;
        EXPECT_TRUE(closed);
    }
}

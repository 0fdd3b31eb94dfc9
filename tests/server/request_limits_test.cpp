// What a hostile client can make the server hold: the request head's bounds,
// a flood of header lines, bodies that never arrive, and bare carriage
// returns. Memory and time are read from /proc of the running server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
        // Every run of the program is recorded in rec/runs.log, its
        // resource name among its arguments.
        const std::string program = std::string("dbType = D3\ndbRequired = dbBinary\ndbBinary = ") + KX_FAKES_DIR +
                                    "/fake_dbprog\ndbCommand = [DBBINARY] --record @DIR@/rec --scenario minimal "
                                    "[DBCMDLINE]\nmaxContentLength = 8388608\n";
        setup.config = std::string("debug = 0\n[handlers]\nsite = mod_static\nrec = mod_kxconnector\n") +
                       "auth = mod_kxconnector\n[content_types]\ntext/plain = text\n[site]\nDirectory = @DIR@/htdocs\nDefaultMime = text/plain\n"
                       "[rec]\nextraHeaders = X-Demo\n" + program +
                       "[auth]\nAuthType = Basic\nAuthUsername = user\nAuthPassword = secret\n" + program;
        setup.files = {{"htdocs/hello.txt", "hello"}, {"rec/.keep", ""}};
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

    // The program's runs whose arguments name the word (a resource name).
    static int runs_naming(const std::string& word) {
        const std::string log = kxtest::read_file(server->dir + "/rec/runs.log");
        int runs = 0;
        for (std::size_t at = 0, end = 0; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            runs += log.substr(at, end - at).find(word) != std::string::npos;
        }
        return runs;
    }
    // Served while hostile clients wait: a static file and a program run.
    static void others_are_served(const std::string& word) {
        std::string raw = kxtest::http_exchange(server->port, "GET /site/hello.txt HTTP/1.0\r\n\r\n", 30000);
        EXPECT_EQ(raw.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << raw;
        EXPECT_EQ(kxtest::response_body(raw), "hello");
        const int before = runs_naming(word);
        raw = kxtest::http_exchange(server->port, "GET /rec/" + word + " HTTP/1.0\r\n\r\n", 30000);
        EXPECT_EQ(raw.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << raw;
        EXPECT_EQ(runs_naming(word), before + 1);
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
    // which makes every buffer several times larger (141 MiB on a busy
    // machine).
#if defined(__SANITIZE_THREAD__)
    const long bound_kb = 240 * 1024;
#else
    const long bound_kb = 128 * 1024;
#endif
    EXPECT_LT(grown_kb, bound_kb);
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
        // A blank before the colon: a proxy in front may not take it for the header it names.
        {"POST /rec/x HTTP/1.1\r\nAccept: application/json\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
         "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n", "Whitespace between a header name and its colon."},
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

// A NUL in a head refuses it at once with 400, wherever it stands and
// whether or not the head ever ends: nothing runs, no body is waited for,
// nothing behind it is read as a request, and the connection ends.
TEST_F(RequestLimits, ANulInAHeadIsRefusedAndNothingRuns) {
    const std::string nul(1, '\0');
    const std::string accept = "Accept: application/json\r\n";
    struct Case {
        std::vector<std::string> pieces;  // sent a second apart
        const char* word;                 // the resource that must not run
    } cases[] = {
        {{"POST /rec/nulbody HTTP/1.1\r\n" + accept + "Content-Type: application/x-www-form-urlencoded\r\nX-A: " +
              nul + "\r\nContent-Length: 1000\r\n",
          "\r\n", "a="},
         "nulbody"},
        {{"GET /rec/nulopen HTTP/1.1\r\n" + accept + "X-A: " + nul + "\r\n"}, "nulopen"},
        {{"GET /site/hello.txt HTTP/1.1\r\n" + accept + "Host: x\r\n" + nul +
          "\r\nGET /rec/smuggled HTTP/1.1\r\n\r\n"},
         "smuggled"},
        {{"POST /rec/nullength HTTP/1.1\r\n" + accept + "Content-Type: text/plain\r\nContent-Length: 3" + nul +
          "99\r\n\r\nabc"},
         "nullength"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        int fd = kxtest::connect_port(server->port);
        ASSERT_GE(fd, 0);
        std::thread sender([fd, &c] {
            for (std::size_t i = 0; i < c.pieces.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
                if (!kxtest::send_bytes(fd, c.pieces[i])) return;
            }
        });
        const std::string raw = kxtest::read_until(fd, "}\r\n", 30000);
        const bool closed = kxtest::wait_closed(fd, 5000);
        shutdown(fd, SHUT_RDWR);
        sender.join();
        close(fd);
        EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << raw;
        EXPECT_EQ(json_title(raw), "NUL byte in the request head.");
        EXPECT_EQ(raw.find("hello"), std::string::npos) << raw;
        EXPECT_TRUE(closed);
        EXPECT_EQ(runs_naming(c.word), 0);
    }
    others_are_served("afternul");
}

// Hundreds of unended heads with a NUL at once hold no worker: each is
// refused as it comes, none runs, and other clients are served meanwhile.
TEST_F(RequestLimits, ManyNulHeadsAtOnceHoldNothingAndRunNothing) {
    kxtest::raise_descriptor_limit();
    const long threads_before = kxtest::proc_status_value(server->pid, "Threads");
    const int count = 300;
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = kxtest::connect_port(server->port, 20000);
        ASSERT_GE(fd, 0) << "connection " << i;
        ASSERT_TRUE(kxtest::send_bytes(fd, std::string("GET /rec/nulmany HTTP/1.1\r\nAccept: application/json\r\nX-A: ") +
                                               std::string(1, '\0') + "\r\n"));
        fds.push_back(fd);
    }
    // Served while every one of them is still open on the client's side.
    others_are_served("besidenul");
    int refused = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        const std::string raw = kxtest::read_until(fds[i], "}\r\n", 30000);
        const bool ok = raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0) == 0 && json_title(raw) == "NUL byte in the request head.";
        refused += ok;
        if (!ok && i < 3) ADD_FAILURE() << "connection " << i << ": " << raw;
    }
    const long threads_after = kxtest::proc_status_value(server->pid, "Threads");
    for (int fd : fds) close(fd);
    EXPECT_EQ(refused, count);
    EXPECT_EQ(runs_naming("nulmany"), 0);
    // Each held a worker for the read time-out before: hundreds of threads.
    EXPECT_LT(threads_after, threads_before + 100);
}

// A head that the client's end cuts inside a line runs nothing and gets no
// answer; one whose lines all came whole, only without the empty line, is
// still answered as simple clients expect.
TEST_F(RequestLimits, AHeadCutByTheClientsEndRunsNothing) {
    struct Case {
        std::string head;
        const char* word;
        bool answered;
    } cases[] = {
        {"GET /rec/cutcookie HTTP/1.1\r\nHost: x\r\nCookie: sess", "cutcookie", false},
        {"GET /rec/cutname HTTP/1.1\r\nHost: x\r\nCook", "cutname", false},
        {"POST /rec/cutpost HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Len", "cutpost", false},
        {"GET /rec/wholelines HTTP/1.1\r\nHost: x\r\n", "wholelines", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        int fd = kxtest::connect_port(server->port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kxtest::send_bytes(fd, c.head));
        shutdown(fd, SHUT_WR);
        const std::string raw = kxtest::read_until_close(fd, 30000);
        close(fd);
        if (c.answered) {
            EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
            EXPECT_EQ(runs_naming(c.word), 1);
        } else {
            EXPECT_EQ(raw, "");
            EXPECT_EQ(runs_naming(c.word), 0);
        }
    }
    others_are_served("aftercut");
}

// An unended head is refused the moment it passes 64 KiB of header lines,
// not left to wait for the read time-out.
TEST_F(RequestLimits, AnUnendedHeadIsRefusedAsSoonAsItPasses64KiB) {
    const std::string start = "GET /rec/bighead HTTP/1.1\r\nAccept: application/json\r\n";
    std::vector<std::size_t> lines(8, 8000);
    lines.push_back(65536 - 64000 - (start.size() - start.find('\n') - 1));  // 64 KiB of header lines in all
    int fd = kxtest::connect_port(server->port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kxtest::send_bytes(fd, start + pad_lines(lines)));
    // At the bound: nothing is answered yet.
    EXPECT_EQ(kxtest::read_until(fd, "}\r\n", 1000), "");
    ASSERT_TRUE(kxtest::send_bytes(fd, "X"));
    const std::string raw = kxtest::read_until(fd, "}\r\n", 30000);
    const bool closed = kxtest::wait_closed(fd, 5000);
    close(fd);
    EXPECT_EQ(raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << raw.substr(0, 300);
    EXPECT_EQ(json_title(raw), kHeadTooLarge);
    EXPECT_TRUE(closed);
    EXPECT_EQ(runs_naming("bighead"), 0);
}

// A client that waits for leave to send its body gets "100 Continue" first;
// one refused before its body gets its final answer at once, never the leave,
// and its connection ends.
TEST_F(RequestLimits, ExpectContinueIsAnsweredBeforeTheBody) {
    const std::string expect = "Accept: application/json\r\nExpect: 100-continue\r\nContent-Type: text/plain\r\n";
    int fd = kxtest::connect_port(server->port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kxtest::send_bytes(fd, "POST /rec/continued HTTP/1.1\r\n" + expect + "Content-Length: 9\r\n\r\n"));
    EXPECT_EQ(kxtest::read_until(fd, "\r\n\r\n", 30000), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(kxtest::send_bytes(fd, "bodyword1"));
    const std::string raw = kxtest::read_until_close(fd, 30000);
    close(fd);
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
    EXPECT_EQ(runs_naming("continued"), 1);
    EXPECT_EQ(runs_naming("bodyword1"), 1);

    struct Case {
        std::string request;
        const char* status_line;
    } refused[] = {
        {"POST /rec/toolarge HTTP/1.1\r\n" + expect + "Content-Length: 9000000\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large\r\n"},
        {"POST /auth/stranger HTTP/1.1\r\n" + expect + "Content-Length: 9\r\n\r\n", "HTTP/1.1 401 Unauthroized\r\n"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.request);
        fd = kxtest::connect_port(server->port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kxtest::send_bytes(fd, c.request));
        // The body is never sent: the answer and the end must not wait for it.
        const kxtest::Ending answer = kxtest::read_to_end(fd, 30000);
        close(fd);
        EXPECT_EQ(answer.bytes.rfind(c.status_line, 0), 0u) << answer.bytes;
        EXPECT_EQ(answer.bytes.find("100 Continue"), std::string::npos) << answer.bytes;
        EXPECT_NE(answer.error, ETIMEDOUT);
    }
    EXPECT_EQ(runs_naming("toolarge"), 0);
    EXPECT_EQ(runs_naming("stranger"), 0);
}

namespace {

// How an attacker's head reaches the server: whole, behind a request that
// is served first on the same connection, one byte a packet, or whole and
// then the client's side of the connection shut.
enum class delivery { WHOLE, PIPELINED, BYTE_BY_BYTE, HALF_CLOSED };

// Sends the bytes from a thread of its own: at once (then shuts the sending
// side when half_close), or one byte a packet. The bytes must outlive it.
std::thread send_in_background(int fd, const std::string& bytes, bool one_a_packet, bool half_close = false) {
    return std::thread([fd, &bytes, one_a_packet, half_close] {
        if (!one_a_packet) {
            kxtest::send_bytes(fd, bytes);
            if (half_close) shutdown(fd, SHUT_WR);
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (char b : bytes) {
            if (!kxtest::send_bytes(fd, std::string(1, b))) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
}

}  // namespace

// A head outside HTTP's grammar is refused with 400 (414 past a bound),
// however its bytes come: nothing of it reaches a program, no login is
// taken from it, the connection ends, and the real pages still work. A
// proxy in front that read such a line otherwise would see another request.
TEST_F(RequestLimits, HeadsOutsideTheGrammarAreRefusedAndNothingRuns) {
    const std::string accept = "Accept: application/json\r\n";
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string login = "Basic dXNlcjpzZWNyZXQ=";  // user:secret, the right login
    const char* const bad_name = "Invalid character in a header name.";
    const char* const bad_value = "Invalid character in a header value.";
    struct Case {
        std::string head;  // the body, if any, follows it
        const char* word;  // the resource that must not run
        const char* status;
        const char* title;
    } cases[] = {
        {"POST /rec/vtcolon HTTP/1.1\r\n" + accept + form + "Content-Length\x0b: 8\r\n\r\nname=Eve", "vtcolon",
         "400 Bad Request", bad_name},
        {"POST /rec/ffcolon HTTP/1.1\r\n" + accept + form + "Content-Length\x0c: 8\r\n\r\nname=Eve", "ffcolon",
         "400 Bad Request", bad_name},
        {"POST /rec/vtlead HTTP/1.1\r\n" + accept + form + "\x0b" "Content-Length: 8\r\n\r\nname=Eve", "vtlead",
         "400 Bad Request", bad_name},
        {"POST /rec/vtvalue HTTP/1.1\r\n" + accept + form + "Content-Length: \x0b" "8\r\n\r\nname=Eve", "vtvalue",
         "400 Bad Request", bad_value},
        {"POST /rec/ffvalue HTTP/1.1\r\n" + accept + form + "Content-Length: 8\x0c\r\n\r\nname=Eve", "ffvalue",
         "400 Bad Request", bad_value},
        {"POST /rec/cutname HTTP/1.1\r\n" + accept + form + "Content-Length" + std::string(1009, ' ') +
             "X: 8\r\n\r\nname=Eve",
         "cutname", "400 Bad Request", bad_name},
        {"GET /auth/authcut HTTP/1.1\r\n" + accept + "Authorization" + std::string(1010, ' ') + "X: " + login +
             "\r\n\r\n",
         "authcut", "400 Bad Request", bad_name},
        {"GET /auth/twoblanks  HTTP/1.1\r\n" + accept + "Authorization: " + login + "\r\n\r\n", "twoblanks",
         "400 Bad Request", "Malformed request line."},
        {"GET /rec/longline/" + std::string(2046 - 27, 'a') + " HTTP/1.1\n" + accept + "\n", "longline",
         "414 Request-URI Too Large", "Request line too long."},
        {"GET /rec/" + std::string(64, 'R') + " HTTP/1.1\r\n" + accept + "\r\n", "RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR",
         "414 Request-URI Too Large", "Handler or resource name too long."},
        {"GET /rec/ctlquery?a=\x01\x7f&b=%00 HTTP/1.1\r\n" + accept + "\r\n", "ctlquery", "400 Bad Request",
         "Malformed request line."},
        {"GET /rec/escquery?a=" "\x1b" "[0m HTTP/1.1\r\n" + accept + "\r\n", "escquery", "400 Bad Request",
         "Malformed request line."},
        {"GET /auth/ctlblank?a=1" "\x1f" "HTTP/1.1\r\nAuthorization: " + login + "\r\n\r\n", "ctlblank",
         "400 Bad Request", "Malformed request line."},
        {"GET /rec/fooproto FOO/9\r\n" + accept + "\r\n", "fooproto", "400 Bad Request", "Malformed request line."},
        {"GET /rec/hashproto #HTTP/1.1\r\n" + accept + "\r\n", "hashproto", "400 Bad Request",
         "Malformed request line."},
        {"GET /rec/lowerproto http/1.1\r\n" + accept + "\r\n", "lowerproto", "400 Bad Request",
         "Malformed request line."},
        {"GET /rec/tenproto HTTP/1.10\r\n" + accept + "\r\n", "tenproto", "400 Bad Request",
         "Malformed request line."},
        {"GET /rec/lflong HTTP/1.1\n" + accept + "X-Demo: " + std::string(8193 - 8, 'v') + "\n\n", "lflong",
         "400 Bad Request", "Header line too long."},
        {"GET /rec/twoproto HTTP/2.0\r\n" + accept + "\r\n", "twoproto", "505 HTTP Version not supported",
         "HTTP version not supported."},
    };
    const std::string first = "GET /site/hello.txt HTTP/1.1\r\nHost: a\r\n\r\n";
    for (const Case& c : cases) {
        for (delivery how : {delivery::WHOLE, delivery::PIPELINED, delivery::BYTE_BY_BYTE, delivery::HALF_CLOSED}) {
            SCOPED_TRACE(std::string(c.word) + (how == delivery::WHOLE          ? " whole"
                                                : how == delivery::PIPELINED    ? " pipelined"
                                                : how == delivery::BYTE_BY_BYTE ? " one byte a packet"
                                                                                : " half-closed"));
            int fd = kxtest::connect_port(server->port);
            ASSERT_GE(fd, 0);
            const std::string bytes = (how == delivery::PIPELINED ? first : std::string()) + c.head;
            std::thread sender =
                send_in_background(fd, bytes, how == delivery::BYTE_BY_BYTE, how == delivery::HALF_CLOSED);
            // A refused request line is answered before any header is read,
            // so in HTML.
            const std::string title = c.title;
            const bool json = title != "Malformed request line." && title != "Request line too long." &&
                              title != "Handler or resource name too long." && title != "HTTP version not supported.";
            std::string raw = kxtest::read_until(fd, json ? "}\r\n" : "</html>", 30000);
            const bool closed = kxtest::wait_closed(fd, 10000);
            shutdown(fd, SHUT_RDWR);
            sender.join();
            close(fd);
            if (how == delivery::PIPELINED) {
                // The first request is served as ever.
                ASSERT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
                const std::size_t next = raw.find("HTTP/1.1 ", 1);
                ASSERT_NE(next, std::string::npos) << raw;
                EXPECT_NE(raw.find("hello"), std::string::npos);
                raw = raw.substr(next);
            }
            EXPECT_EQ(raw.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << raw.substr(0, 200);
            if (json) EXPECT_EQ(json_title(raw), c.title);
            else EXPECT_NE(raw.find(c.title), std::string::npos) << raw.substr(0, 2000);
            EXPECT_EQ(raw.find("Eve"), std::string::npos);
            EXPECT_TRUE(closed);
            EXPECT_EQ(runs_naming(c.word), 0);
        }
    }
    // The same requests within the grammar run.
    bool closed = false;
    std::string raw = exchange("GET /auth/twoblanks HTTP/1.1\r\nAuthorization: " + login + "\r\n\r\n",
                               "\r\n\r\n", &closed);
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
    EXPECT_TRUE(kxtest::wait_until([] { return runs_naming("twoblanks") == 1; }, 10));
    others_are_served("aftergrammar");
}

// Empty lines before a request line (a client's extra CR LF after the
// request before) are passed over, up to four: both requests are served,
// whether the bytes come at once or one a packet.
TEST_F(RequestLimits, EmptyLinesBeforeARequestLineArePassedOver) {
    for (bool one_a_packet : {false, true}) {
        const std::string word = one_a_packet ? "emptybytes" : "emptywhole";
        SCOPED_TRACE(word);
        const std::string bytes = "\r\nGET /site/hello.txt HTTP/1.1\r\nHost: a\r\n\r\n\r\n\n\r\n\r\nGET /rec/" + word +
                                  " HTTP/1.1\r\nHost: a\r\n\r\n";
        int fd = kxtest::connect_port(server->port);
        ASSERT_GE(fd, 0);
        std::thread sender = send_in_background(fd, bytes, one_a_packet);
        const std::string raw = kxtest::read_until_close(fd, 30000);
        sender.join();
        close(fd);
        ASSERT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
        EXPECT_NE(raw.find("hello"), std::string::npos);
        EXPECT_NE(raw.find("HTTP/1.1 200 OK\r\n", 1), std::string::npos) << raw;
        EXPECT_TRUE(kxtest::wait_until([&word] { return runs_naming(word) == 1; }, 10));
    }
}

// What the client sent reaches the program whole: the query after its first
// "?" with every later "?", repeated header lines joined as one list would
// hold them, and a body with NUL bytes in it (escaped as every control byte
// is). The log line of each run is looked up by its resource name.
TEST_F(RequestLimits, WhatTheClientSentReachesTheProgramWhole) {
    const std::string nul(1, '\0');
    struct Case {
        std::string request;
        const char* word;
        std::vector<std::string> carried;  // texts of the variable text
    } cases[] = {
        {"GET /rec/querywhole?next=/x?y=1&name=Ada HTTP/1.1\r\n\r\n", "querywhole",
         {"next=/x?y=1&name=Ada&QUILLNET_MODULE="}},
        {"GET /rec/twocookies HTTP/1.1\r\nCookie: sid=S1\r\nAccept: text/html\r\ncookie: lang=en\r\n"
         "ACCEPT: */*\r\nX-Demo: a\r\nX-Demo: b\r\n\r\n",
         "twocookies",
         {"&HTTP_COOKIE=sid%3dS1%3b+lang%3den&", "&HTTP_ACCEPT=text/html,+*/*&", "&HTTP_X_DEMO=a&HTTP_X_DEMO=b"}},
        {"POST /rec/nulbody HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\nH" + nul + "i" + nul +
             "!" + nul + "x" + nul,
         "nulbody",
         {"&__body__=H%00i%00%21%00x%00"}},
        {"POST /rec/nulform HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\n"
         "abc" + nul + "def&x=1",
         "nulform",
         {"&abc%00def&x=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        bool closed = false;
        const std::string raw = exchange(c.request, "\r\n\r\n", &closed);
        EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
        ASSERT_TRUE(kxtest::wait_until([&c] { return runs_naming(c.word) == 1; }, 10));
        const std::string log = kxtest::read_file(server->dir + "/rec/runs.log");
        const std::size_t at = log.find(std::string("/") + c.word);
        ASSERT_NE(at, std::string::npos);
        const std::string run = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
        for (const std::string& text : c.carried) EXPECT_NE(run.find(text), std::string::npos) << text << "\n" << run;
    }
}

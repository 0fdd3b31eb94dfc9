// The HTTP client tool's bounds against a peer that sends or asks too much: a
// URL host longer than its field, a response head or trailer without end,
// and a server that never reads the request. The built program runs as a
// child, so its exit code and its real waits are what a user gets.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/server_harness.h"
#include "support/test_util.h"

namespace {

// One connection on a loopback port of its own: reads the request's head
// (unless it never reads), sends the answer, then, when given, sends the
// endless line again and again until the client goes, 60 s or a million
// lines have passed, then closes.
struct Peer {
    int listen_fd = -1;
    int port = 0;
    std::atomic<bool> contacted{false};
    std::atomic<bool> stop{false};
    std::atomic<long> endless_sent{0};
    std::thread thread;

    Peer(std::string answer, std::string endless = "", bool reads = true) {
        listen_fd = kxtest::hold_port(&port);
        thread = std::thread([this, answer, endless, reads] { serve(answer, endless, reads); });
    }
    ~Peer() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (listen_fd >= 0) close(listen_fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/x"; }

    void serve(const std::string& answer, const std::string& endless, bool reads) {
        pollfd waiting{listen_fd, POLLIN, 0};
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!stop && std::chrono::steady_clock::now() < give_up && poll(&waiting, 1, 100) == 0) {
        }
        if (stop || !(waiting.revents & POLLIN)) return;
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) return;
        contacted = true;
        if (!reads) {
            // Holds the connection unread until the test ends, 90 s at most.
            for (int waited = 0; waited < 90000 && !stop; waited += 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            close(fd);
            return;
        }
        kxtest::read_until(fd, "\r\n\r\n", 30000);
        kxtest::send_bytes(fd, answer);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!endless.empty() && !stop && endless_sent < 1000000 && std::chrono::steady_clock::now() < end &&
               kxtest::send_bytes(fd, endless))
            endless_sent++;
        close(fd);
    }
};

struct ToolRun {
    kxtest::RunResult result;
    double seconds = 0;
};

ToolRun fetch(const std::vector<std::string>& args, int timeout_ms = 120000) {
    std::vector<std::string> argv = {KX_SERVER_PATH, "http_request"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto start = std::chrono::steady_clock::now();
    ToolRun run;
    run.result = kxtest::run_program(argv, "", {}, timeout_ms);
    run.seconds = kxtest::seconds_since(start);
    return run;
}

// Header lines ("X-F: fff...\r\n", at most 8192 bytes each, the longest a
// line may be) that add up to exactly bytes bytes (at least 8).
std::string lines_of(std::size_t bytes) {
    std::string out;
    while (bytes > 0) {
        std::size_t line = bytes > 8192 ? 8192 : bytes;
        if (bytes - line > 0 && bytes - line < 8) line -= 8;  // the last one needs room too
        out += "X-F: " + std::string(line - 7, 'f') + "\r\n";
        bytes -= line;
    }
    return out;
}

std::string count_lines(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "X-N: " + std::to_string(i) + "\r\n";
    return out;
}

// ---- the URL's host ----

TEST(HttpRequestBounds, HostLongerThan255CharactersIsRefusedNeverCut) {
    Peer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const std::string port = std::to_string(peer.port);
    // Leading zeros keep "0...0177.0.0.1" the loopback address at any length.
    auto host = [](std::size_t length) { return std::string(length - 9, '0') + "177.0.0.1"; };
    const char* host_error = "ERROR: URL (-u) names a host longer than 255 characters.\n";
    struct Case {
        const char* name;
        std::string url;
        const char* out;
    };
    const std::vector<Case> cases = {
        // Host and port 256 characters: cut at 255, the port's last digit
        // went, and what was left named the peer's port.
        {"host and port of 256 characters", "http://" + host(254 - port.size()) + ":" + port + "0/x",
         "ERROR: URL (-u) names a port that is not a number from 1 to 65535.\n"},
        {"host of 256 characters", "http://" + host(256) + ":" + port + "/x", host_error},
        {"host of 256 characters, no port", "http://" + host(256) + "/x", host_error},
        {"host of 600 characters", "http://" + host(600) + ":" + port + "/x", host_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = fetch({"-u", c.url}, 60000);
        EXPECT_EQ(1, run.result.exit_code);
        EXPECT_EQ(c.out, run.result.out);
    }
    EXPECT_FALSE(peer.contacted) << "a refused URL reached the peer";
    // 255 characters are a host, and are fetched.
    const ToolRun good = fetch({"-u", "http://" + host(255) + ":" + port + "/x"}, 60000);
    EXPECT_EQ(0, good.result.exit_code) << good.result.out;
    EXPECT_EQ("ok", good.result.out);
    EXPECT_TRUE(peer.contacted);
}

// ---- the head's and the trailer's bounds ----

TEST(HttpRequestBounds, ResponseHeadAndTrailerHoldAtMost100LinesAnd64KiB) {
    const std::string body_head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";  // one line of 19 bytes
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
    const char* head_error = "ERROR: Protocol Error, response header of more than 100 lines or 65536 bytes.\n";
    const char* trailer_error = "ok\nERROR: Protocol Error, trailer of more than 100 lines or 65536 bytes.\n";
    struct Case {
        const char* name;
        std::string answer;
        int exit_code;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"100 header lines", body_head + count_lines(99) + "\r\nok", 0, "ok"},
        {"101 header lines", body_head + count_lines(100) + "\r\nok", 1, head_error},
        {"65536 bytes of header lines", body_head + lines_of(65536 - 19) + "\r\nok", 0, "ok"},
        {"65537 bytes of header lines", body_head + lines_of(65537 - 19) + "\r\nok", 1, head_error},
        {"100 trailer lines", chunked_head + count_lines(100) + "\r\n", 0, "ok"},
        {"101 trailer lines", chunked_head + count_lines(101) + "\r\n", 1, trailer_error},
        {"65536 bytes of trailer", chunked_head + lines_of(65536) + "\r\n", 0, "ok"},
        {"65537 bytes of trailer", chunked_head + lines_of(65537) + "\r\n", 1, trailer_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.answer);
        const ToolRun run = fetch({"-u", peer.url()}, 60000);
        EXPECT_FALSE(run.result.timed_out);
        EXPECT_EQ(c.exit_code, run.result.exit_code);
        EXPECT_EQ(c.out, run.result.out);
    }
}

TEST(HttpRequestBounds, PeerSendingLinesWithoutEndDoesNotHoldTheRun) {
    const std::string line = "X-A: " + std::string(100, 'y') + "\r\n";
    struct Case {
        const char* name;
        std::string answer;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"head", "HTTP/1.1 200 OK\r\n",
         "ERROR: Protocol Error, response header of more than 100 lines or 65536 bytes.\n"},
        {"trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n",
         "ok\nERROR: Protocol Error, trailer of more than 100 lines or 65536 bytes.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer(c.answer, line);
        const ToolRun run = fetch({"-u", peer.url()}, 120000);
        EXPECT_FALSE(run.result.timed_out);
        EXPECT_EQ(1, run.result.exit_code);
        EXPECT_EQ(c.out, run.result.out);
        // The peer would go on for 60 s.
        EXPECT_LT(run.seconds, 30.0);
    }
}

}  // namespace

namespace {

// ---- a server that never reads ----

TEST(HttpRequestBounds, PostThatTheServerNeverReadsEndsAfterOneWaitNamingTheSend) {
    // Far more than the connection's buffers hold.
    kxtest::TempDir dir("postfill");
    const std::string post = dir.path + "/post";
    ASSERT_TRUE(kxtest::write_file(post, std::string(64 << 20, 'a')));
    Peer peer("", "", false);
    const ToolRun run = fetch({"-m", "POST", "-p", post, "-u", peer.url()}, 150000);
    EXPECT_FALSE(run.result.timed_out);
    EXPECT_EQ(1, run.result.exit_code);
    EXPECT_EQ("ERROR: Connection failed while sending the request: nothing could be sent for 15 seconds\n",
              run.result.out);
    // One wait of 15 s without progress; four of them took about 60 s.
    EXPECT_GE(run.seconds, 14.5);
    EXPECT_LT(run.seconds, 40.0);
}

}  // namespace

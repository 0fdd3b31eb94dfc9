// OI server protocol: frames, replies and the output coding of exec replies.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/connector.h"
#include "core/records.h"
#include "core/request.h"
#include "core/strings.h"
#include "support/server_harness.h"
#include "support/temp_log.h"
#include "support/test_util.h"

namespace {

// Expected start of every relayed answer in the exec-reply cases: status line plus two header
// lines, with no blank line, so each case's text adds what follows.
std::string head200() { return "HTTP/1.1 200 OK\r\nStatus: 200\r\nServer: KX ZarUruziz\r\n"; }

// Request and response live on the heap and are reset before each relay, so every case starts from
// a fresh GET HTTP/1.1 request.
struct OiFixture : ::testing::Test {
    std::unique_ptr<httpRequest> req = std::make_unique<httpRequest>();
    std::unique_ptr<httpResponse> resp = std::make_unique<httpResponse>();
    void SetUp() override {
        init_request(req.get(), resp.get());
        copy_string("GET", req->method, sizeof req->method);
        copy_string("HTTP/1.1", req->protocol, sizeof req->protocol);
    }
    // Re-initialises the request first because the cases loop reuses one fixture and the earlier
    // relay has already written into it.
    std::string relay_of(const std::string& payload) {
        init_request(req.get(), resp.get());
        copy_string("GET", req->method, sizeof req->method);
        copy_string("HTTP/1.1", req->protocol, sizeof req->protocol);
        // The lambda gets a descriptor from kxtest::client_bytes_of and relays onto it; the
        // returned text is compared with what a client should receive.
        return kxtest::client_bytes_of([&](int fd) {
            dbRelay relay;
            init_db_relay(&relay, fd, req.get(), resp.get());
            oi_relay_output(payload, &relay);
        });
    }
};

// Going by the expected texts, nothing reaches the client before a content-type piece (matched
// whatever its case, as "CONTENT-TYPE:x" shows), "no marker" yields nothing, and lines are cut
// after 1023 characters, with the rest never read as a marker.
TEST_F(OiFixture, ExecReplyOutputCoding) {
    struct Case {
        const char* name;
        std::string payload;
        std::string client;
    };
    const Case cases[] = {
        {"markers", "0\x02" "early\xff\x02" "Content-type: text/plain\xff\n\x02" "hello\xff\x02" "800 WSK-COMPLETE more\xff\x02" "after\xff\x01",
         head200() + "\n" + "hello\n"},
        {"marker case and dropped bytes", "0\x02" "CONTENT-TYPE:x\xff\x02" "a\tb\rc\x80" "d\xff\x01", head200() + "abcd\n"},
        {"complete text ended by a line feed", "0\x02" "content-type:x\xff\x02" "800 WSK-COMPLETE\n\x02" "z\xff",
         head200() + "800 WSK-COMPLETE\n" + "z\n"},
        {"no marker", "0\x02" "a\xff\n\x02" "b\xff", ""},
        {"long line before the marker", "0\x02" + std::string(2000, 'a') + "\xff\x02" "Content-type:x\xff\x02" "b\xff",
         head200() + "b\n"},
        {"long line while printing", "0\x02" "Content-type:x\xff\x02" + std::string(1500, 'a') + "\xff",
         head200() + std::string(1500, 'a') + "\n"},
        // The rest of a cut line is never a marker.
        {"content type in the rest of a long line", "0\x02" + std::string(1023, 'a') + "Content-type:x\xff\x02" "b\xff",
         ""},
        {"complete in the rest of a long line",
         "0\x02" "Content-type:x\xff\x02" + std::string(1023, 'a') + "800 WSK-COMPLETE\xff\x02" "b\xff",
         head200() + std::string(1023, 'a') + "800 WSK-COMPLETE\n" + "b\n"},
    };
    // SCOPED_TRACE puts the case name on any failure inside the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relay_of(c.payload), c.client);
    }
}

// A peer that answers each request frame with the next scripted reply bytes
// (sent in small pieces) and records the frames it got.
struct ScriptedPeer {
    // fds[0] is the client's end and fds[1] the peer thread's; both stay -1 until socketpair fills
    // them.
    int fds[2] = {-1, -1};
    // Written by the peer thread, so a test reads it only after joining the thread.
    std::vector<std::string> frames;
    std::thread thread;
    // For each reply the thread reads an 8-digit length header, then that many body bytes, records
    // both, and sends the reply in 5000-byte pieces so the client must put it back together. A
    // header shorter than 8 bytes, meaning the client closed or the 30000 wait ran out, ends the
    // loop early.
    explicit ScriptedPeer(std::vector<std::string> replies) {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        thread = std::thread([this, replies = std::move(replies)]() {
            for (const std::string& r : replies) {
                std::string header = kxtest::read_length(fds[1], 8, 30000);
                if (header.size() < 8) break;
                std::string body = kxtest::read_length(fds[1], std::stoul(header), 30000);
                frames.push_back(header + body);
                for (std::size_t i = 0; i < r.size(); i += 5000) kxtest::send_bytes(fds[1], r.substr(i, 5000));
            }
            // Closing the write side after the last reply lets the client see end of stream, which
            // is how cut or missing replies below look like a closed server.
            shutdown(fds[1], SHUT_WR);
        });
    }
    // Joins before closing, so the thread never reads or writes a closed descriptor.
    ~ScriptedPeer() {
        if (thread.joinable()) thread.join();
        close(fds[0]);
        close(fds[1]);
    }
    int client() const { return fds[0]; }
};

// Builds a frame as the peer expects it: frame("0x") gives "00000002" followed by "0x".
std::string frame(const std::string& payload) {
    char header[16];
    snprintf(header, sizeof header, "%08zu", payload.size());
    return header + payload;
}

// A 5-byte payload goes out as "00000005" plus the payload, 13 bytes in all.
TEST(OiFrames, SendFrameHeader) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(oi_send_frame(fds[0], "ab\x01" "cd"), 0);
    EXPECT_EQ(kxtest::read_length(fds[1], 13, 10000), "00000005ab\x01" "cd");
    close(fds[0]);
    close(fds[1]);
}

// A server that closes before its reply is whole, inside the reply or
// inside its 8-byte length header, or without replying at all, is named in
// the log as disconnected; a whole reply, even a refusal, is not.
TEST(OiFrames, RepliesOfEverySize) {
    // text_size is checked only when result is 0; disconnected says whether the disconnect line
    // must appear in the log.
    struct Case {
        std::string reply_frame;
        int result;
        std::size_t text_size;
        bool disconnected;
    };
    // On success the reply is the payload without its first byte: frame("0x") gives "x" of size 1,
    // and "0" plus 8190 'r' plus one byte gives 8191. A bare "0" leaves nothing and fails; a
    // refusal fails but is a whole reply, so it is not logged as disconnected.
    const Case cases[] = {
        {frame("0" + std::string(8190, 'r') + "\x01"), 0, 8191, false},
        {frame("0" + std::string(16382, 'r') + "\x01"), 0, 16383, false},
        {frame("0" + std::string(8191, 'r') + "\x01"), 0, 8192, false},
        {frame("0"), -1, 0, false},
        {frame("0x"), 0, 1, false},
        {frame("1 no\x01"), -1, 0, false},
        {frame("0" + std::string(100, 'r')).substr(0, 50), -1, 0, true},  // peer closes in the middle
        {"0000", -1, 0, true},                                             // header cut short
        {"", -1, 0, true},                                                 // no reply at all
        {"99999999" "0abc", -1, 0, true},                                  // far more announced than sent
    };
    // A fresh log and peer per case keep each log check to that case alone.
    for (const Case& c : cases) {
        // The first 12 bytes show the 8-digit header and the start of the payload.
        SCOPED_TRACE(c.reply_frame.substr(0, 12));
        kxtest::TempLog log;
        ScriptedPeer peer({c.reply_frame});
        std::string reply;
        EXPECT_EQ(oi_command(peer.client(), std::string("2\x01"), "2", nullptr, &reply), c.result);
        if (c.result == 0) {
            EXPECT_EQ(reply.size(), c.text_size);
        }
        EXPECT_EQ(log.logged("Communication failure - Engine Server has disconnected"), c.disconnected) << log.text();
    }
}

// Three scripted replies answer login, exec and logout in that order; the recorded frames are
// checked byte for byte.
TEST(OiFrames, LoginExecLogoutFrames) {
    dbParams p;
    std::memset(&p, 0, sizeof p);
    copy_string("u", p.dbUsername, sizeof p.dbUsername);
    copy_string("p", p.dbPassword, sizeof p.dbPassword);
    copy_string("a", p.dbAppName, sizeof p.dbAppName);
    // 3003 characters, so the exec frame is 2 + 3003 + 1 = 3006 bytes, as the "00003006" header
    // expects.
    const std::string command = std::string(3000, 'c') + "END";
    {
        ScriptedPeer peer({frame("0 ok\x01"), frame("0\x01"), frame("0 bye\x01")});
        auto req = std::make_unique<httpRequest>();
        auto resp = std::make_unique<httpResponse>();
        init_request(req.get(), resp.get());
        dbRelay relay;
        init_db_relay(&relay, -1, req.get(), resp.get());
        EXPECT_EQ(oi_login(peer.client(), &p), 0);
        EXPECT_EQ(oe_exec(peer.client(), &relay, command.c_str()), 0);
        EXPECT_EQ(oi_logout(peer.client()), 0);
        // The thread fills frames, so it is joined before they are read.
        peer.thread.join();
        ASSERT_EQ(peer.frames.size(), 3u);
        // The login payload counts 8 bytes of user, password and app fields, 3 more, 15 for
        // REVCMD_LISTENER and 4 closing bytes: 30.
        EXPECT_EQ(peer.frames[0], std::string("00000030") + "1\x01u\x01p\x01" "a\x01" "2\x01\x01REVCMD_LISTENER\x01\x01\x01\x01");
        EXPECT_EQ(peer.frames[1], "00003006" "3\x01" + command + "\x01");
        EXPECT_EQ(peer.frames[2], "00000002" "2\x01");
    }
    {
        ScriptedPeer peer({frame("1 refused\x01")});
        EXPECT_EQ(oi_login(peer.client(), &p), -1);
    }
    {
        // A login request is a text of at most 1023 characters.
        const std::string user(1100, 'u');
        copy_string(user.c_str(), p.dbUsername, sizeof p.dbUsername);
        ScriptedPeer peer({frame("0 ok\x01")});
        EXPECT_EQ(oi_login(peer.client(), &p), 0);
        peer.thread.join();
        ASSERT_EQ(peer.frames.size(), 1u);
        EXPECT_EQ(peer.frames[0], "00001023" "1\x01" + user.substr(0, 1021));
    }
}

// The logout's wait bounds the whole of it: a server that answers one byte a
// second (a reply of 40 would take 40 s) holds it some 3 s; one that closes
// is named as disconnected, and only a wait that ran out says so.
TEST(OiFrames, TheLogoutIsBoundedAsAWholeAndAClosedServerIsNamedSo) {
    struct Case {
        const char* name;
        bool trickles;  // else: closes before any reply
        bool timed_out_logged;
        bool disconnected_logged;
    };
    const Case cases[] = {
        {"trickles", true, true, false},
        {"closes", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::TempLog log;
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The peer first reads the 10-byte logout frame ("00000002" plus "2\x01").
        std::thread peer([&] {
            std::string header = kxtest::read_length(fds[1], 10, 30000);
            // The closing case reads the logout and then closes without any reply.
            if (!c.trickles) {
                close(fds[1]);
                return;
            }
            // The reply is 8 + 32 = 40 bytes; at one byte a second it would take 40 s.
            const std::string reply = frame("0" + std::string(30, 'r') + "\x01");
            for (char b : reply) {
                // MSG_NOSIGNAL turns a send to a closed client into a failed call instead of
                // SIGPIPE, so once fds[0] is closed the loop breaks and the join does not wait out
                // all 40 bytes.
                if (send(fds[1], &b, 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            close(fds[1]);
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(oi_logout(fds[0]), -1);
        const double took = kxtest::seconds_since(start);
        // Closing the client end before the join is what stops a trickling peer early.
        close(fds[0]);
        peer.join();
        // Loose bound for a busy machine; the log line names the 3-second wait.
        EXPECT_LT(took, 20.0);
        EXPECT_EQ(log.logged("mod_kxconnector OI server did not answer the logout within 3 seconds."), c.timed_out_logged)
            << log.text();
        EXPECT_EQ(log.logged("Communication failure - Engine Server has disconnected"), c.disconnected_logged)
            << log.text();
    }
}

TEST(OiFrames, ConnectFailsOnAClosedPort) {
    // Bind a port and close it again: nothing listens there.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A zeroed address asks for port 0, so bind picks a free port; getsockname reads it back, and
    // closing without listen leaves it refusing connections.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    EXPECT_EQ(oi_connect("127.0.0.1", ntohs(a.sin_port)), -1);
    // The reserved .invalid domain never resolves, so the name lookup fails.
    EXPECT_EQ(oi_connect("no-such-host.invalid", 80), -1);
}

}  // namespace

namespace {

// A complete answer frees its client at once, though the OI server never
// answers the logout and dbTimeout (60 s) would hold each client that long;
// the logout's own wait is short, and its silence is logged once per logout.
TEST(OiServer, ACompleteAnswerIsNotHeldByALogoutWithoutAnswer) {
    kxtest::TempDir oi_dir("kxconn-oimute");
    pid_t oi_pid = -1;
    // --max-seconds 300 bounds the fake server's life even if the kill below is never reached.
    const int oi_port = kxtest::start_fake_oi_server(oi_dir.path, {"--mute-logout", "--max-seconds", "300"}, &oi_pid);
    ASSERT_NE(oi_port, 0);
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    setup.config = "[behavior]\nDefaultHandler = home\n[handlers]\noi = mod_kxconnector\n[oi]\ndbType = OI\n"
                   "dbRequired = dbHostName\ndbHostName = 127.0.0.1\ndbPortNum = " +
                   std::to_string(oi_port) + "\ndbTimeout = 60\ndbCommand = RUN [DBCMDLINE]\n";
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    // Six clients run at once; each must finish in under 30 s, half the 60 s of dbTimeout.
    constexpr int kClients = 6;
    std::vector<std::thread> clients;
    // -1 marks a client that never finished.
    std::vector<double> took(kClients, -1);
    std::vector<std::string> answers(kClients);
    for (int i = 0; i < kClients; ++i) {
        // Each thread writes only its own index, so the shared vectors need no lock.
        clients.emplace_back([&, i] {
            const auto start = std::chrono::steady_clock::now();
            answers[i] = kxtest::http_exchange(server.port, "GET /oi/page HTTP/1.0\r\n\r\n", 120000);
            took[i] = kxtest::seconds_since(start);
        });
    }
    for (std::thread& client : clients) client.join();
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].substr(0, answers[i].find("\r\n")), "HTTP/1.0 200 OK") << answers[i];
        EXPECT_NE(answers[i].find("command length="), std::string::npos) << answers[i];
        EXPECT_LT(took[i], 30.0);
    }
    const std::string said = "OI server did not answer the logout within 3 seconds.";
    std::size_t count = 0;
    // The log lines may come after the answers, so the log is re-read and counted afresh on each
    // poll until all six appear.
    EXPECT_TRUE(kxtest::wait_until(
        [&] {
            const std::string log = kxtest::server_log(server);
            count = 0;
            for (std::size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++count;
            return count >= kClients;
        },
        40))
        << kxtest::server_log(server);
    // Exactly one line per logout, not one per wait or retry.
    EXPECT_EQ(count, static_cast<std::size_t>(kClients));
    // Kills and reaps the fake server so no process or zombie outlives the test.
    kill(oi_pid, SIGKILL);
    waitpid(oi_pid, nullptr, 0);
}

}  // namespace

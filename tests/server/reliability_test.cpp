// The server under many idle connections and a very slow client.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/server_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

int count_descriptors(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(path.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

int count_threads(pid_t pid) { return static_cast<int>(kxtest::proc_status_value(pid, "Threads")); }

// Waits until both counts are back at (or below) the baseline.
bool settles(pid_t pid, int fds, int threads, int timeout_ms) {
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(timeout_ms)) {
        if (count_descriptors(pid) <= fds && count_threads(pid) <= threads) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

TEST(Reliability, IdleConnectionsAndASlowClient) {
    kxtest::raise_descriptor_limit();
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    // No trace lines: 1,000 connections would make a large log for nothing.
    setup.config = "debug = 0\n[handlers]\nconfig = mod_config\n";
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    ASSERT_TRUE(settles(server.pid, 1 << 20, 1 << 20, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int base_fds = count_descriptors(server.pid);
    const int base_threads = count_threads(server.pid);
    ASSERT_GT(base_fds, 0);
    ASSERT_GT(base_threads, 0);

    const int idle_count = 1000;
    std::vector<int> idle;
    bool throttle = true;
    auto opened = Clock::now();
    for (int i = 0; i < idle_count; ++i) {
        // Stay well below the listen backlog: a full accept queue drops the
        // handshake and the retry comes a second or more later, which on a
        // slow machine spreads the connections over more than the read
        // time-out. The server's descriptor count tells how many it has taken.
        auto throttled = Clock::now();
        while (throttle && i - (count_descriptors(server.pid) - base_fds) >= 50) {
            if (Clock::now() - throttled > std::chrono::seconds(5)) throttle = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        int fd = kxtest::connect_port(server.port, 20000);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    // Every idle connection is taken and held open, all at the same time,
    // without a thread of its own: idle connections wait together.
    int most_fds = 0;
    int most_threads = 0;
    auto taking = Clock::now();
    while (most_fds < base_fds + idle_count && Clock::now() - taking < std::chrono::seconds(30)) {
        most_fds = std::max(most_fds, count_descriptors(server.pid));
        most_threads = std::max(most_threads, count_threads(server.pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto all_taken = Clock::now();
    EXPECT_GE(most_fds, base_fds + idle_count)
        << std::chrono::duration_cast<std::chrono::milliseconds>(all_taken - opened).count() << " ms after the first";
    EXPECT_LT(most_threads, base_threads + 100);

    // A client that sends its request line one byte every two seconds.
    std::string slow_answer;
    std::thread slow([&] {
        int fd = kxtest::connect_port(server.port, 20000);
        if (fd < 0) return;
        for (char c : std::string("GET /x\n")) {
            if (!kxtest::send_bytes(fd, std::string(1, c))) break;
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        slow_answer = kxtest::read_until_close(fd, 30000);
        close(fd);
    });

    // Meanwhile new requests are answered at once.
    for (int i = 0; i < 5; ++i) {
        auto asked = Clock::now();
        std::string raw = kxtest::http_exchange(server.port, "GET /nope/x HTTP/1.1\r\nAccept: text/json\r\n\r\n", 10000);
        EXPECT_EQ(raw.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << raw;
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    slow.join();
    EXPECT_EQ(slow_answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << slow_answer;

    // Every idle connection is closed by the server, unanswered, after the
    // read time-out.
    int closed = 0;
    int answered = 0;
    for (int fd : idle) {
        // The read time-out runs from each accept; a slow machine takes long to accept them all.
        auto deadline = std::max(opened + std::chrono::seconds(40), all_taken + std::chrono::seconds(25));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) == 1) {
            char c;
            ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) ++closed;
            if (n > 0) ++answered;
        }
    }
    EXPECT_GE(Clock::now() - opened, std::chrono::seconds(14));
    EXPECT_EQ(closed, idle_count);
    EXPECT_EQ(answered, 0);
    for (int fd : idle) close(fd);

    // Nothing of them stays behind in the server.
    EXPECT_TRUE(settles(server.pid, base_fds, base_threads, 20000))
        << "descriptors " << count_descriptors(server.pid) << " (was " << base_fds << "), threads "
        << count_threads(server.pid) << " (was " << base_threads << ")";
}

using kxtest::cpu_ticks;

TEST(Reliability, OutOfDescriptorsTheListenerWaitsAndRecovers) {
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    setup.config = "debug = 0\n";
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    rlimit small{64, 64};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &small, nullptr), 0);

    std::vector<int> clients;
    for (int i = 0; i < 90; ++i) {
        int fd = kxtest::connect_port(server.port, 5000);
        if (fd >= 0) clients.push_back(fd);
    }
    ASSERT_GT(clients.size(), 64u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long before = cpu_ticks(server.pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long used = cpu_ticks(server.pid) - before;
    long per_second = sysconf(_SC_CLK_TCK);
    // A listener spinning on accept would use about all of the three seconds.
    EXPECT_LT(used, per_second) << used << " ticks in 3 s";

    for (int fd : clients) close(fd);
    std::string raw;
    for (int attempt = 0; attempt < 50 && raw.empty(); ++attempt) {
        raw = kxtest::http_exchange(server.port, "GET /nope/x HTTP/1.1\r\nAccept: text/json\r\n\r\n", 10000);
        if (raw.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(raw.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << raw;
}

TEST(Reliability, ServerRaisesItsDescriptorLimit) {
    rlimit mine{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
    ASSERT_GT(mine.rlim_max, 256u);
    // The server inherits a low soft limit from us.
    rlimit low{256, mine.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    bool started = kxtest::start_server(server, setup);
    setrlimit(RLIMIT_NOFILE, &mine);
    ASSERT_TRUE(started) << server.error;
    rlimit theirs{};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, nullptr, &theirs), 0);
    EXPECT_EQ(theirs.rlim_cur, mine.rlim_max);
}

namespace {

const std::string kFakeProgram = std::string(KX_FAKES_DIR) + "/fake_dbprog";

// What one client got and how its connection ended.
struct Outcome {
    std::string bytes;
    bool ended = false;  // closed or reset
};

// Reads every connection at once until each has ended or the seconds passed.
std::vector<Outcome> read_all(const std::vector<int>& fds, double seconds) {
    std::vector<Outcome> outcomes(fds.size());
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
    const auto start = Clock::now();
    std::size_t open = fds.size();
    while (open > 0 && kxtest::seconds_since(start) < seconds) {
        if (poll(polls.data(), polls.size(), 200) <= 0) continue;
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].fd < 0 || polls[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = recv(polls[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                outcomes[i].bytes.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            outcomes[i].ended = true;
            polls[i].fd = -1;
            --open;
        }
    }
    return outcomes;
}

}  // namespace

// More program requests at once than there are workers, each holding its
// worker far longer than the read time-out: every request is answered, by
// its program or with 503 and Retry-After, never closed unanswered, and
// another client is answered while the programs still run.
TEST(Reliability, EveryRequestOfABurstBeyondTheWorkersIsAnswered) {
    kxtest::raise_descriptor_limit();
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    setup.config = "debug = 0\n[handlers]\napp = mod_kxconnector\n[app]\ndbType = D3\ndbRequired = dbBinary\n"
                   "dbTimeout = 300\ndbBinary = " +
                   kFakeProgram + "\ndbCommand = [DBBINARY] --sleep-ms 40000 [DBCMDLINE]\n";
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    const int base_fds = count_descriptors(server.pid);

    // The README's cap of workers, and a hundred more: these wait for a worker.
    const int count = 1024 + 100;
    std::vector<int> clients;
    // Every head must come before the first connection's read time-out.
    const auto opened = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto throttled = Clock::now();
        // Below the listen backlog, so that no handshake is dropped and retried.
        while (i - (count_descriptors(server.pid) - base_fds) >= 50 &&
               Clock::now() - throttled < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int fd = kxtest::connect_port(server.port, 20000);
        ASSERT_GE(fd, 0) << "connection " << i;
        clients.push_back(fd);
    }
    // All taken before any request comes (the start's own probe may still
    // have been counted): the heads then wait in the server.
    ASSERT_TRUE(kxtest::wait_until([&] { return count_descriptors(server.pid) >= base_fds + count - 2; }, 10))
        << count_descriptors(server.pid) << " descriptors, " << base_fds << " before";
    ASSERT_LT(kxtest::seconds_since(opened), 10.0);
    const auto sent = Clock::now();
    for (int fd : clients) ASSERT_TRUE(kxtest::send_bytes(fd, "GET /app/x HTTP/1.0\r\n\r\n"));

    // Another client meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string other;
    double other_after = 0;
    std::thread other_client([&] {
        const auto asked = Clock::now();
        other = kxtest::http_exchange(server.port, "GET /nope/x HTTP/1.0\r\n\r\n", 60000, "127.0.0.2");
        other_after = kxtest::seconds_since(asked);
    });

    // A request that comes while the first ones wait counts its own wait:
    // it is not turned away with them, but after 10 seconds of its own.
    std::string late;
    double late_after = 0;
    std::thread late_client([&] {
        std::this_thread::sleep_until(sent + std::chrono::seconds(6));
        const auto asked = Clock::now();
        late = kxtest::http_exchange(server.port, "GET /app/late HTTP/1.0\r\n\r\n", 60000, "127.0.0.3");
        late_after = kxtest::seconds_since(asked);
    });

    const std::vector<Outcome> outcomes = read_all(clients, 120);
    other_client.join();
    late_client.join();
    if (late.rfind("HTTP/1.0 503 ", 0) == 0) {
        EXPECT_GE(late_after, 8.0) << "turned away before it waited 10 seconds";
    } else {
        EXPECT_EQ(late.rfind("HTTP/1.0 200 ", 0), 0u) << late.substr(0, 200);
    }
    int programs = 0;
    int busy = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome& o = outcomes[i];
        EXPECT_TRUE(o.ended) << "connection " << i;
        // The status line echoes the client's HTTP/1.0.
        if (o.bytes.rfind("HTTP/1.0 200 ", 0) == 0) {
            ++programs;
        } else if (o.bytes.rfind("HTTP/1.0 503 ", 0) == 0) {
            ++busy;
            EXPECT_NE(kxtest::response_head(o.bytes).find("\r\nRetry-After: 5\r\n"), std::string::npos) << o.bytes;
        } else {
            ADD_FAILURE() << "connection " << i << " got " << o.bytes.size() << " bytes: " << o.bytes.substr(0, 200);
        }
    }
    EXPECT_EQ(programs + busy, count);
    EXPECT_GT(programs, 0);
    // The other client did not wait for the programs: its answer came while
    // they still ran (they sleep 40 s).
    EXPECT_TRUE(other.rfind("HTTP/1.0 404 ", 0) == 0 || other.rfind("HTTP/1.0 503 ", 0) == 0) << other;
    EXPECT_LT(other_after, 30.0);
    EXPECT_LT(kxtest::seconds_since(sent), 120.0);
    if (busy > 0) {
        const std::string log = kxtest::server_log(server);
        const std::string said = "answered 503 Service Unavailable until workers are free";
        const std::size_t at = log.find(said);
        EXPECT_NE(at, std::string::npos) << log.substr(0, 2000);
        if (at != std::string::npos) {
            EXPECT_EQ(log.find(said, at + 1), std::string::npos) << "said once per burst";
        }
    }
    for (int fd : clients) close(fd);
}

// Reads until the end as a slow client does, a little at a time.
kxtest::Ending read_slowly_to_end(int fd, int timeout_ms) {
    kxtest::Ending end;
    const auto start = Clock::now();
    char buf[8192];
    for (;;) {
        if (kxtest::seconds_since(start) * 1000 > timeout_ms) {
            end.error = ETIMEDOUT;
            return end;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) return end;
        if (n < 0) {
            end.error = errno;
            return end;
        }
        end.bytes.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A stop while program answers without a Content-length are on their way:
// each arrives whole or ends with a reset, never cut and closed in order,
// which its client would take for the whole. Answers that stall, and large
// ones to clients that read slowly, so that they are still going when the
// process ends, in several stops.
TEST(Reliability, AStopNeverPassesACutProgramAnswerAsWhole) {
    const std::string whole_body = [] {
        std::string body;
        for (int i = 0; i < 32768; ++i) body += std::string(511, 'b') + "\n";
        return body;
    }();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round + 1));
        kxtest::TestServer server;
        kxtest::ServerSetup setup;
        setup.config = "debug = 0\n[handlers]\napp = mod_kxconnector\n[app]\ndbType = D3\ndbRequired = dbBinary\n"
                       "dbTimeout = 300\ndbBinary = " +
                       kFakeProgram + "\ndbCommand = [DBBINARY] --record @DIR@/rec [DBCMDLINE]\n";
        setup.files = {{"rec/.keep", ""}};
        ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
        struct Client {
            std::string path;
            int fd = -1;
            kxtest::Ending end;
        };
        std::vector<Client> clients;
        for (int i = 0; i < 20; ++i) {
            Client c;
            c.path = i % 2 ? "/app/stall" : "/app/big";
            c.fd = kxtest::connect_port(server.port, 10000, 16384);
            ASSERT_GE(c.fd, 0);
            ASSERT_TRUE(kxtest::send_bytes(c.fd, "GET " + c.path + " HTTP/1.0\r\n\r\n"));
            clients.push_back(c);
        }
        // Every stalled answer has begun; the large ones wait for their readers.
        ASSERT_TRUE(kxtest::wait_until(
            [&] {
                const std::string pids = kxtest::read_file(server.dir + "/rec/pids");
                return static_cast<int>(std::count(pids.begin(), pids.end(), '\n')) >= 10;
            },
            30));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(kill(server.pid, SIGTERM), 0);
        std::vector<std::thread> readers;
        for (Client& c : clients) readers.emplace_back([&c] { c.end = read_slowly_to_end(c.fd, 90000); });
        for (std::thread& t : readers) t.join();
        EXPECT_NE(kxtest::wait_server_exit(server, 60000), -1);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const Client& c = clients[i];
            if (c.end.error == ECONNRESET) continue;
            EXPECT_EQ(c.end.error, 0) << c.path << " " << i;
            // A clean end only after the whole answer.
            EXPECT_EQ(c.path, "/app/big") << i << " ended cleanly after " << c.end.bytes.size() << " bytes";
            // The body is the program's lines, from the first.
            const std::size_t body_start = c.end.bytes.find(std::string(511, 'b'));
            ASSERT_NE(body_start, std::string::npos) << c.end.bytes.substr(0, 300);
            EXPECT_EQ(c.end.bytes.size() - body_start, whole_body.size()) << c.path << " " << i;
            EXPECT_TRUE(c.end.bytes.compare(body_start, std::string::npos, whole_body) == 0) << c.path << " " << i;
        }
        for (Client& c : clients) close(c.fd);
    }
}

// The descriptor and time helpers of the Linux layer, and its one connect.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>

#include "platform/io.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/server_harness.h"
#include "support/test_util.h"

namespace {

// F_GETFD succeeds on any open descriptor whatever its flags, so -1 here means the number is
// closed; the tests use it to see whether a close took place.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A pipe (write) or a stream socket pair (send): reading end first.
int make_channel(bool use_pipe, int fds[2]) {
    // Both kinds put the reading end in fds[0] and the writing end in fds[1], and both are
    // close-on-exec so children started elsewhere in the run do not inherit them; returns 0, or -1
    // with errno.
    return use_pipe ? pipe2(fds, O_CLOEXEC) : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
}

// A listening loopback socket on a port of its own; port 0 when none.
struct Listening {
    // Created by the member initializer before the constructor body runs, and closed by fdOwner
    // when the Listening ends; if socket fails, bind fails on that descriptor and port stays 0.
    fdOwner fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    // 0 marks a failed setup, which is why tests assert a positive port before using it.
    int port = 0;
    // The backlog defaults to 4; a backlog of 0 gives a listener whose queue fills after one
    // pending connection.
    explicit Listening(int backlog = 4) {
        // Port 0 in the address lets the kernel choose a free port, and getsockname reads back
        // which one it chose; any failing step returns early with port left at 0.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd.get(), backlog) != 0 ||
            getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        // sin_port is in network byte order, so ntohs turns it into the plain port number.
        port = ntohs(addr.sin_port);
    }
};

TEST(PlatformIo, WriteAllDeliversEveryByteThroughShortWrites) {
    // More than a pipe or a socket buffer holds, so the writes come back short.
    std::string data(1 << 20, '\0');
    // 1 MiB of a pattern repeating every 23 bytes, so a chunk sent twice, skipped or shifted
    // changes the content compared below.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    struct Case {
        const char* name;
        int send_flags;
    } cases[] = {{"pipe", -1}, {"socket", 0}, {"socket, more", MSG_MORE}};
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(make_channel(c.send_flags < 0, fds), 0) << c.name;
        // -2 is neither of write_all's answers, 0 or -1, so a writer thread that never stored a
        // result would show.
        int result = -2;
        // The write runs on its own thread because this thread must drain the channel meanwhile;
        // writing 1 MiB with nobody reading would block once the buffer is full.
        std::thread writer([&] {
            result = write_all(fds[1], data.data(), data.size(), c.send_flags);
            // Closing the writing end after the last byte gives the reader its end of file.
            close(fds[1]);
        });
        // Reading here keeps the buffer draining, so each short write is followed by room for the
        // next.
        std::string got = kxtest::read_all(fds[0]);
        // Joined before result is read, since the thread writes it.
        writer.join();
        EXPECT_EQ(result, 0) << c.name;
        // A plain comparison instead of EXPECT_EQ, so a failure prints only the size rather than 1
        // MiB of text.
        EXPECT_TRUE(got == data) << c.name << ": " << got.size() << " bytes";
    }
}

TEST(PlatformIo, WriteAllFailsWithErrnoWhenTheReaderIsGone) {
    platform_init();  // a write to a closed pipe must fail, not end the test
    struct Case {
        const char* name;
        int send_flags;
    } cases[] = {{"pipe", -1}, {"socket", 0}};
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(make_channel(c.send_flags < 0, fds), 0) << c.name;
        // With the reading end closed first, the single byte has no reader, so the write must fail
        // with EPIPE instead of blocking or succeeding.
        close(fds[0]);
        // Cleared so the EPIPE checked next can only come from this call.
        errno = 0;
        EXPECT_EQ(write_all(fds[1], "x", 1, c.send_flags), -1) << c.name;
        EXPECT_EQ(errno, EPIPE) << c.name;
        close(fds[1]);
    }
    // Descriptor -1 is refused by the system with EBADF, which write_all passes on unchanged.
    EXPECT_EQ(write_all(-1, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(PlatformIo, WaitReadableUntilTellsReadyTimeOutAndFailure) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // start is the base of both deadlines used below.
    long long start = monotonic_ms();
    // Nothing has been written yet, so the wait runs out at the deadline and answers 0 for a
    // time-out.
    EXPECT_EQ(wait_readable_until(fds[0], start + 150), 0);
    EXPECT_GE(monotonic_ms() - start, 150);
    // A deadline already passed still reports what is there.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // This deadline has passed by at least 150 ms, yet the queued byte makes the answer 1:
    // readiness is checked before the deadline is.
    EXPECT_EQ(wait_readable_until(fds[0], start), 1);
    close(fds[1]);
    close(fds[0]);
    errno = 0;
    // fds[0] was closed above, so the wait fails at once with -1 and EBADF rather than running for
    // 100 ms.
    EXPECT_EQ(wait_readable_until(fds[0], monotonic_ms() + 100), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(PlatformIo, FdOwnerClosesOnceWhenItEndsOrIsReset) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    {
        fdOwner owner(fds[0]);
        EXPECT_EQ(owner.get(), fds[0]);
        // reset to another descriptor closes the one held first (checked next) and then takes the
        // new one.
        owner.reset(fds[1]);
        EXPECT_FALSE(is_open(fds[0]));
        EXPECT_TRUE(is_open(fds[1]));
        // EINTR stands for an error a caller is about to report; the close inside reset must leave
        // it as it is.
        errno = EINTR;
        owner.reset();
        EXPECT_EQ(errno, EINTR);  // a failure being reported keeps its errno
        EXPECT_FALSE(is_open(fds[1]));
        // After reset with no argument the owner holds -1, so its own end closes nothing more.
        EXPECT_EQ(owner.get(), -1);
    }
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    int kept = -1;
    {
        fdOwner owner(fds[0]);
        fdOwner other(fds[1]);
        // release hands the number out without closing it, so leaving this scope closes only
        // other's descriptor, the write end.
        kept = owner.release();
        EXPECT_EQ(owner.get(), -1);
    }
    EXPECT_EQ(kept, fds[0]);
    EXPECT_TRUE(is_open(kept));
    EXPECT_FALSE(is_open(fds[1]));
    // The released descriptor is now the caller's to close.
    close(kept);
}

TEST(PlatformIo, OpenRegularFileRefusesEverythingElseWithoutWaiting) {
    kxtest::TempDir dir("regular");
    ASSERT_TRUE(kxtest::write_file(dir.path + "/plain.txt", "text"));
    // A FIFO with no writer: a plain blocking open for reading would wait here for one, so the
    // case hangs instead of failing if the file were opened that way.
    ASSERT_EQ(mkfifo((dir.path + "/fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        int result;  // 0: a descriptor; -2: refused as no regular file
    } cases[] = {
        {dir.path + "/plain.txt", 0}, {dir.path + "/missing", -1}, {dir.path, -2},
        {dir.path + "/fifo", -2},     {"/dev/zero", -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        // Starts at the opposite of the expected value, so a call that leaves the flag untouched
        // fails the check below.
        bool special = c.result != -2;  // each answer must set it
        const int fd = open_regular_file(c.path.c_str(), &special);
        EXPECT_EQ(special, c.result == -2);
        if (c.result == 0) {
            ASSERT_GE(fd, 0);
            // The descriptor handed back reads in blocking mode and is close-on-exec, so spawned
            // children do not inherit it.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            char buf[8] = {};
            // "text" is 4 bytes, so a read of up to 8 returns 4.
            EXPECT_EQ(read(fd, buf, sizeof(buf)), 4);
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            // -1 cases fail in open itself with the system's ENOENT; the refused kinds (folder,
            // FIFO, device) all give EINVAL.
            EXPECT_EQ(errno, c.result == -1 ? ENOENT : EINVAL);
        }
    }
}

TEST(PlatformIo, WallClockIsTheSystemClockInMilliseconds) {
    using namespace std::chrono;
    // Two system clock readings bracket the call, so its result should lie between them, give or
    // take the slack below.
    const long long before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const long long now = wall_clock_ms();
    const long long after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // Room for a clock that another program sets meanwhile.
    EXPECT_GE(now, before - 1000);
    EXPECT_LE(now, after + 1000);
    EXPECT_GT(now, 1600000000000LL);  // milliseconds, not seconds
}

TEST(PlatformIo, WallClockSecondsAndLocalTimeFollowTheSystemClock) {
    const time_t before = time(nullptr);
    const long long seconds = wall_clock_seconds();
    struct tm local;
    // Every byte 0xff makes each int field -1, so a field the call fails to set cannot pass for a
    // plausible value.
    std::memset(&local, 0xff, sizeof local);
    local_time_now(&local);
    const time_t after = time(nullptr);
    EXPECT_GE(seconds, static_cast<long long>(before));
    EXPECT_LE(seconds, static_cast<long long>(after));
    // Read back in the local zone, the fields name a moment of the same span.
    local.tm_isdst = -1;
    // mktime turns the fields back into seconds since the epoch, the resolution time() has, so the
    // before..after span applies directly.
    const time_t read_back = mktime(&local);
    EXPECT_GE(read_back, before);
    EXPECT_LE(read_back, after);
}

TEST(PlatformIo, StreamForReadingOwnsTheDescriptor) {
    kxtest::TempDir dir{"io"};
    const std::string path = dir.path + "/lines";
    ASSERT_TRUE(kxtest::write_file(path, "first\nsecond\n"));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The stream wraps the descriptor rather than a copy of it, which is what the close check
    // below relies on.
    std::FILE* stream = stream_for_reading(fd);
    ASSERT_NE(stream, nullptr);
    char line[32];
    ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
    EXPECT_STREQ(line, "first\n");
    // Closing the stream also closes fd, so whoever holds the stream must not close the descriptor
    // as well.
    std::fclose(stream);
    EXPECT_FALSE(is_open(fd));

    errno = 0;
    // An invalid descriptor gives null with EBADF instead of a stream.
    EXPECT_EQ(stream_for_reading(-1), nullptr);
    EXPECT_EQ(errno, EBADF);
}

TEST(PlatformIo, IsTerminalOnlyForATerminal) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    fdOwner reading(ends[0]);
    fdOwner writing(ends[1]);
    fdOwner null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
    // O_NOCTTY keeps the new pseudo-terminal from becoming this process's controlling terminal.
    fdOwner terminal(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(terminal.get(), 0) << "no pseudo-terminal: " << std::strerror(errno);
    const struct {
        const char* what;
        int fd;
        int expected;
    } cases[] = {
        {"pipe", reading.get(), 0},         {"pipe's other end", writing.get(), 0},
        {"/dev/null", null_device.get(), 0}, {"closed", 1000, 0},
        {"pseudo-terminal", terminal.get(), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_terminal(c.fd), c.expected) << c.what;
    }
}

// The opaque address that accept would give for family and dotted address.
netAddress address_of(int family, const char* dotted) {
    // The text is always parsed as IPv4 whatever family is stored, so a family that does not match
    // the bytes can be built on purpose.
    sockaddr_in address{};
    address.sin_family = static_cast<sa_family_t>(family);
    EXPECT_EQ(inet_pton(AF_INET, dotted, &address.sin_addr), 1);
    netAddress opaque;
    // Compilation stops if the sizes differ, so the copy below fills netAddress exactly.
    static_assert(sizeof opaque.bytes == sizeof address);
    std::memcpy(opaque.bytes, &address, sizeof address);
    return opaque;
}

// A peer that closed is seen without waiting; one that only ended its
// sending half (it may still read) only when asked for; one that is there
// and quiet never.
TEST(PlatformNet, PeerClosedSeesTheEndOfThePeersSide) {
    for (const bool half_close_too : {false, true}) {
        for (const char* how : {"open", "half-close", "close"}) {
            SCOPED_TRACE(std::string(how) + (half_close_too ? ", half-close asked for" : ""));
            int ends[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            // A byte is waiting in every case, so merely being readable cannot count as the peer's
            // end; the check has to tell data apart from a close.
            ASSERT_EQ(write(ends[1], "x", 1), 1);  // bytes waiting are no end
            const std::string way = how;
            if (way == "half-close") {
                // SHUT_WR ends only the sending side; ends[1] stays open and could still read.
                ASSERT_EQ(shutdown(ends[1], SHUT_WR), 0);
            }
            if (way == "close") close(ends[1]);
            // A full close always counts; a half-close counts only when asked for; an open peer
            // never does. For example, "half-close" with half_close_too false expects 0.
            const int expected = way == "close" || (way == "half-close" && half_close_too) ? 1 : 0;
            EXPECT_EQ(net_peer_closed(ends[0], half_close_too), expected);
            close(ends[0]);
            // In the other two ways ends[1] is still open and is closed here.
            if (way != "close") close(ends[1]);
        }
    }
}

TEST(PlatformNet, AddressTextIsDottedAndCutToCapacity) {
    const struct {
        const char* dotted;
        int capacity;
        const char* expected;
    } cases[] = {
        {"127.0.0.1", 32, "127.0.0.1"}, {"10.1.2.3", 32, "10.1.2.3"},
        {"255.255.255.255", 16, "255.255.255.255"}, {"255.255.255.255", 8, "255.255"},
        {"0.0.0.0", 32, "0.0.0.0"},
    };
    for (const auto& c : cases) {
        char out[32];
        // Filled with 'x' so a missing terminator would show as trailing x's in the comparison.
        std::memset(out, 'x', sizeof(out));
        // Only capacity bytes may be written, though the buffer itself holds 32.
        EXPECT_EQ(net_address_text(address_of(AF_INET, c.dotted), out, c.capacity), 0) << c.dotted;
        EXPECT_STREQ(out, c.expected);
    }
    char out[32] = "x";
    // The family says IPv6 while the body is an IPv4 address: the call refuses with -1 and still
    // leaves out as an empty string.
    EXPECT_EQ(net_address_text(address_of(AF_INET6, "0.0.0.0"), out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");
}

TEST(PlatformNet, ConnectReportsTheStepThatFailedAndLeavesNothingOpen) {
    Listening listening;
    ASSERT_GT(listening.port, 0);
    // A port nobody listens on: one that was free a moment ago.
    const int closed_port = kxtest::free_port();
    struct Case {
        const char* host;
        int port;
        int step;
    } cases[] = {
        {nullptr, listening.port, NET_NO_HOST},
        {"", listening.port, NET_NO_HOST},
        {"no-such-host.invalid", listening.port, NET_NO_HOST},
        {"127.0.0.1", 0, NET_NO_PORT},
        {"127.0.0.1", 65536, NET_NO_PORT},
        {"127.0.0.1", closed_port, NET_NO_CONNECT},
    };
    // Descriptors open now; the same set afterwards shows each failed connect closed whatever it
    // opened.
    const std::set<int> before = kxtest::own_descriptors();
    for (const Case& c : cases) {
        // -1 is no step value, so the call must set it on failure.
        int step = -1;
        errno = 0;
        EXPECT_EQ(net_connect(c.host, c.port, &step), -1) << (c.host ? c.host : "null") << ":" << c.port;
        EXPECT_EQ(step, c.step) << (c.host ? c.host : "null") << ":" << c.port;
        EXPECT_NE(errno, 0) << (c.host ? c.host : "null") << ":" << c.port;
    }
    EXPECT_EQ(kxtest::own_descriptors(), before);

    int step = -1;
    // Success sets step to 0 and hands back a close-on-exec socket.
    fdOwner sock(net_connect("127.0.0.1", listening.port, &step));
    ASSERT_GE(sock.get(), 0);
    EXPECT_EQ(step, 0);
    EXPECT_EQ(fcntl(sock.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // The connection already waits in the listener's queue, so accept returns it at once.
    fdOwner accepted(accept(listening.fd.get(), nullptr, nullptr));
    ASSERT_GE(accepted.get(), 0);
    ASSERT_EQ(write_all(sock.get(), "ping", 4, 0), 0);
    char got[4] = {};
    ASSERT_EQ(read(accepted.get(), got, sizeof(got)), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    // A null step pointer is accepted, and a name that needs resolving connects too.
    const fdOwner by_name(net_connect("localhost", listening.port, nullptr));
    EXPECT_GE(by_name.get(), 0);
}

// A listener whose queue is full never completes a handshake: a bounded
// connect gives up at its time-out and leaves nothing open; an unhindered one
// is connected and blocking as usual.
TEST(PlatformNet, BoundedConnectGivesUpAtItsTimeOut) {
    Listening full(0);
    ASSERT_GT(full.port, 0);
    // This connection, never accepted, takes the listener's only queue place, so the next
    // handshake cannot complete.
    const fdOwner filler(net_connect("127.0.0.1", full.port, nullptr));
    ASSERT_GE(filler.get(), 0);
    const std::set<int> before = kxtest::own_descriptors();
    int step = -1;
    auto start = std::chrono::steady_clock::now();
    // Bounded to 300 ms; the call has to give up with ETIMEDOUT at that point.
    EXPECT_EQ(net_connect("127.0.0.1", full.port, &step, 300), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(step, NET_NO_CONNECT);
    // 0.25 s leaves slack below the 300 ms bound; 10 s is far below how long an unbounded connect
    // would wait.
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 10);
    EXPECT_EQ(kxtest::own_descriptors(), before);

    Listening open;
    const fdOwner sock(net_connect("127.0.0.1", open.port, &step, 5000));
    ASSERT_GE(sock.get(), 0);
    // A connect bounded in time still hands back a socket in blocking mode.
    EXPECT_EQ(fcntl(sock.get(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace

// The listener sets its connections' options once, on the listening socket:
// an accepted socket carries them from the start.
TEST(PlatformNet, AcceptedSocketsCarryTheListeningSocketsOptions) {
    Listening listening;
    ASSERT_NE(listening.port, 0);
    const int fd = listening.fd.get();
    // Each option is set on the listening socket only, never on the accepted one.
    ASSERT_EQ(net_set_receive_timeout(fd, 5000), 0);
    ASSERT_EQ(net_set_send_timeout(fd, 4000), 0);
    ASSERT_EQ(net_set_linger(fd, 30), 0);
    ASSERT_EQ(net_set_nodelay(fd), 0);
    fdOwner client(net_connect("127.0.0.1", listening.port, nullptr, 2000));
    ASSERT_GE(client.get(), 0);
    netAddress peer;
    // net_accept also fills peer with the client's address, read back below as text.
    fdOwner accepted(net_accept(fd, &peer));
    ASSERT_GE(accepted.get(), 0);
    char peer_text[32] = "";
    EXPECT_EQ(net_address_text(peer, peer_text, sizeof peer_text), 0);
    EXPECT_STREQ(peer_text, "127.0.0.1");

    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(accepted.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    // The timeval is turned into milliseconds: 5 s gives tv_sec 5 and tv_usec 0, so 5 * 1000 + 0 =
    // 5000.
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 5000);
    len = sizeof tv;
    ASSERT_EQ(getsockopt(accepted.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 4000);
    linger lg{};
    len = sizeof lg;
    ASSERT_EQ(getsockopt(accepted.get(), SOL_SOCKET, SO_LINGER, &lg, &len), 0);
    // Linger is on, with its time of 30 seconds as given.
    EXPECT_EQ(lg.l_onoff, 1);
    EXPECT_EQ(lg.l_linger, 30);
    int nodelay = 0;
    len = sizeof nodelay;
    ASSERT_EQ(getsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
}

// A connection whose close must be a reset, marked while another thread
// still writes to it: the descriptor stays open and usable, and its close,
// whoever's, resets the connection, so the peer never takes what came for
// the whole.
TEST(PlatformNet, ResetOnCloseKeepsTheConnectionUntilItsClose) {
    // The same loopback setup as Listening, done by hand on a plain descriptor that is closed at
    // the end.
    const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Each round opens a fresh connection on the same listener, first without the mark and then
    // with it.
    for (const bool marked : {false, true}) {
        SCOPED_TRACE(marked ? "marked" : "not marked");
        const int client = kxtest::connect_port(ntohs(address.sin_port), 5000);
        ASSERT_GE(client, 0);
        const int served = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(served, 0);
        if (marked) {
            ASSERT_EQ(net_reset_on_close(served), 0);
        }
        // Still the writer's own until it closes.
        EXPECT_EQ(write_all(served, "part of an answer", 17, 0), 0);
        // With the mark this close resets the connection, and the written bytes may never reach
        // the client.
        close(served);
        // Reads until end or error within 10 s; error stays 0 on a clean end of file, so a reset
        // shows as ECONNRESET.
        const kxtest::Ending end = kxtest::read_to_end(client, 10000);
        EXPECT_EQ(end.error, marked ? ECONNRESET : 0) << end.bytes;
        close(client);
    }
    close(listening);
}

// A child being started holds a copy of every descriptor of the server until
// its spawn closes them, and the thread that starts it waits meanwhile. When
// another thread closes a connection in that moment, the child's close is the
// last one: it must never wait out the connection's linger.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/net.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A connected pair over loopback whose sender lingers on close with data its
// peer never reads: closing the sender's last reference waits.
struct LingeringPair {
    int sender = -1;
    int peer = -1;
    bool ready = false;

    explicit LingeringPair(int linger_seconds) {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            close(listener);
            return;
        }
        sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(listener);
            return;
        }
        peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        linger held{1, linger_seconds};
        setsockopt(sender, SOL_SOCKET, SO_LINGER, &held, sizeof held);
        // Both buffers full: what is left can only go once the peer reads.
        fcntl(sender, F_SETFL, O_NONBLOCK);
        char block[4096];
        memset(block, 'x', sizeof block);
        auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            if (send(sender, block, sizeof block, MSG_NOSIGNAL) < 0) {
                if (errno != EAGAIN) return;
                // The stack may still move bytes to the peer; full is full twice.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (send(sender, block, sizeof block, MSG_NOSIGNAL) < 0 && errno == EAGAIN) break;
            }
        }
        int unsent = 0;
        ioctl(sender, TIOCOUTQ, &unsent);
        ready = peer >= 0 && unsent > 0;
    }
    ~LingeringPair() {
        if (sender >= 0) close(sender);
        if (peer >= 0) close(peer);
    }
};

// The copy a child holds stands beside the server's own; the server closes
// its own first, as another connection's thread would.
TEST(SpawnLinger, AConnectionClosedNowNeverLingersInAChildsCopy) {
    struct Case {
        const char* name;
        bool close_now;
        int linger_seconds;
        double least, most;  // seconds the copy's close takes
    } cases[] = {
        {"a plain close leaves the linger to the copy", false, 1, 0.9, 30},
        {"closed now, the copy goes at once", true, 30, 0, 10},
    };
    for (const Case& c : cases) {
        LingeringPair pair(c.linger_seconds);
        ASSERT_TRUE(pair.ready) << "no lingering socket with unsent data";
        const int copy = dup(pair.sender);
        ASSERT_GE(copy, 0);
        if (c.close_now)
            net_close_now(pair.sender);
        else
            close(pair.sender);
        pair.sender = -1;
        const auto start = Clock::now();
        close(copy);
        const double took = seconds_since(start);
        EXPECT_GE(took, c.least) << c.name;
        EXPECT_LT(took, c.most) << c.name;
    }
}

}  // namespace

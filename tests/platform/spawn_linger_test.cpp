// A child being started must never take over the last reference to a socket
// that another thread closes meanwhile: its lingering close would hold the
// child and, through the vfork, the thread that starts it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A connected pair over loopback whose sender lingers 30 s on close with
// data its peer never reads: closing the sender's last reference waits.
struct LingeringPair {
    int sender = -1;
    int peer = -1;
    bool ready = false;

    LingeringPair() {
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
        linger held{1, 30};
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

// The child's working folder sits where the new process reads it only in
// the kernel, on a page that is filled on its first touch: while the child
// waits for it, the socket's other reference is closed. That is the moment
// between the child's copy of the descriptor table and its exec.
TEST(SpawnLinger, StartNeverWaitsOnAnotherThreadsLingeringClose) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under ThreadSanitizer the child has a memory of its own: the page cannot hold it";
#endif
    LingeringPair pair;
    ASSERT_TRUE(pair.ready) << "no lingering socket with unsent data";

    const int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (uffd < 0) GTEST_SKIP() << "userfaultfd unavailable (" << strerror(errno) << "): the moment cannot be forced";
    uffdio_api api{};
    api.api = UFFD_API;
    ASSERT_EQ(ioctl(uffd, UFFDIO_API, &api), 0);
    const long page = sysconf(_SC_PAGESIZE);
    char* pages = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    // "/" ends the first page; its terminating NUL lies on the second, filled later.
    pages[page - 1] = '/';
    uffdio_register reg{};
    reg.range.start = reinterpret_cast<unsigned long>(pages + page);
    reg.range.len = static_cast<unsigned long>(page);
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    ASSERT_EQ(ioctl(uffd, UFFDIO_REGISTER, &reg), 0) << strerror(errno);

    std::atomic<bool> closed_in_the_gap{false};
    std::atomic<bool> done{false};
    std::thread filler([&] {
        pollfd p{uffd, POLLIN, 0};
        while (!done.load()) {
            if (poll(&p, 1, 100) <= 0) continue;
            uffd_msg msg{};
            if (read(uffd, &msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) continue;
            if (msg.event != UFFD_EVENT_PAGEFAULT) continue;
            // Another worker closes its client now: the child holds the last reference.
            close(pair.sender);
            pair.sender = -1;
            closed_in_the_gap.store(true);
            static char zeros[65536];
            uffdio_copy copy{};
            copy.dst = reinterpret_cast<unsigned long>(pages + page);
            copy.src = reinterpret_cast<unsigned long>(zeros);
            copy.len = static_cast<unsigned long>(page);
            ioctl(uffd, UFFDIO_COPY, &copy);
            return;
        }
    });
    // Should the start hang in the close, the peer is freed after a while so
    // that the test ends, failed, instead of waiting out the linger.
    std::atomic<bool> started{false};
    std::thread watchdog([&] {
        auto until = Clock::now() + std::chrono::seconds(3);
        while (!started.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (started.load()) return;
        // Read to the sender's FIN: its close, and the start, can then end.
        char block[65536];
        while (!started.load()) {
            pollfd p{pair.peer, POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && recv(pair.peer, block, sizeof block, 0) == 0) break;
        }
    });

    spawnRequest request;
    request.command_line = "/bin/true";
    request.working_dir = pages + page - 1;
    request.caller_waits = true;
    spawnResult result;
    auto start = Clock::now();
    int spawned = spawn_process(request, &result);
    const double took = seconds_since(start);
    started.store(true);
    watchdog.join();
    done.store(true);
    filler.join();

    ASSERT_EQ(spawned, 0) << strerror(errno);
    EXPECT_TRUE(closed_in_the_gap.load()) << "the child never touched the page";
    EXPECT_LT(took, 1.0) << "the start waited in another connection's close";
    // The peer reads nothing and goes: the child's close ends and the program runs.
    close(pair.peer);
    pair.peer = -1;
    auto ran = Clock::now();
    EXPECT_EQ(wait_process(result.pid), 0);
    EXPECT_LT(seconds_since(ran), 10.0);
    close(result.output_fd);
    munmap(pages, 2 * page);
    close(uffd);
}

}  // namespace

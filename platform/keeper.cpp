// The keeper: one thread that reaps the children nobody waits for and feeds
// the standard input that a pipe could not take at once.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/children.h"
#include "platform/io.h"
#include "platform/process.h"

namespace {

// The keeper holds descriptors only while it has work. Idle, it waits a while
// for more before it ends: a server that starts children steadily would pay a
// new thread for nearly every one.
constexpr auto kKeeperIdleLife = std::chrono::seconds(1);
constexpr int kPidfdNotOpened = -2;

struct keptChild {
    int pid;
    int pidfd;      // kPidfdNotOpened until the keeper takes it; -1: polled with WNOHANG
    int output_fd;  // the caller's end of the child's output, for the keeper to close; -1: none
    long long end_at = -1;   // monotonic_ms() when it ends with its group (-1: never)
    long long kill_at = -1;  // it was asked to end: when its group is killed (-1: not asked)
    bool lingering = false;  // handed over by a caller: counts against kMaxLingeringChildren
    // The leader ended and was reaped before end_at while others of its group
    // ran on: the group's number stays taken while any member lives, so it is
    // still signalled as a group; looked at now and then, dropped once empty.
    bool leader_gone = false;
};

// How often a group whose leader has gone is looked at: once it is empty its
// number may pass to another process, which must never be signalled.
constexpr long long kGroupLookMs = 100;

struct pendingInput {
    int fd;
    std::string data;
    std::size_t offset;
    void (*done)(int all_written);
};

struct childKeeper {
    std::mutex mutex;
    std::condition_variable work;  // for the keeper while it is idle
    std::list<keptChild> children;
    std::list<pendingInput> inputs;
    bool running = false;
    bool idle = false;
    int wake = -1;  // eventfd that ends the keeper's poll; open only while it has work
    bool full = false;  // kMaxLingeringChildren were kept, and none has ended since
};

childKeeper& keeper() {
    static childKeeper* instance = new childKeeper;  // never destroyed: detached thread uses it
    return *instance;
}

// Writes what the pipe takes now. 1: all written, 0: more to come, -1: failed.
int write_some(pendingInput& input) {
    while (input.offset < input.data.size()) {
        ssize_t n = write(input.fd, input.data.data() + input.offset, input.data.size() - input.offset);
        if (n > 0) {
            input.offset += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;
    }
    return 1;
}

// What one round of the keeper polls, and what it found.
struct keeperRound {
    std::vector<pollfd> fds;  // the wake-up, then the children, then the inputs
    std::vector<int> closing;  // output ends handed over, closed outside the lock
    std::vector<std::pair<void (*)(int), int>> reports;
    std::size_t children = 0;
    std::size_t inputs = 0;
    bool need_tick = false;  // something cannot be polled: look again soon
    long long next_end = -1;  // the earliest end_at or kill_at to act on (-1: none)
};

bool has_work(const childKeeper& k) { return !k.children.empty() || !k.inputs.empty(); }

// Under the lock: without work, waits a while for some. False when none
// came and the keeper ends.
bool wait_for_work(childKeeper& k, std::unique_lock<std::mutex>& lock) {
    if (has_work(k)) return true;
    close_fd(k.wake);
    k.idle = true;
    // On the system clock: a steady-clock wait goes through
    // pthread_cond_clockwait, whose hand-back of the mutex this
    // toolchain's ThreadSanitizer does not see. A clock step only
    // makes the idle keeper end sooner or later.
    bool woken =
        k.work.wait_until(lock, std::chrono::system_clock::now() + kKeeperIdleLife, [&k] { return has_work(k); });
    k.idle = false;
    if (!woken) k.running = false;
    return woken;
}

// Under the lock: what to poll for, the wake-up first.
void list_polled(childKeeper& k, keeperRound& round) {
    if (k.wake < 0) k.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    round.need_tick = k.wake < 0;  // poll skips the -1 entry
    round.next_end = -1;
    round.fds.clear();
    round.fds.push_back({k.wake, POLLIN, 0});
    for (keptChild& child : k.children) {
        if (child.output_fd >= 0) {
            round.closing.push_back(child.output_fd);
            child.output_fd = -1;
        }
        if (child.leader_gone) {
            round.fds.push_back({-1, 0, 0});
            const long long look = monotonic_ms() + kGroupLookMs;
            if (round.next_end < 0 || look < round.next_end) round.next_end = look;
        } else if (child.pidfd == kPidfdNotOpened) {
            // Close-on-exec by definition; -1 on kernels without it.
            child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
        }
        if (!child.leader_gone) {
            round.fds.push_back({child.pidfd, POLLIN, 0});
            if (child.pidfd < 0) round.need_tick = true;
        }
        const long long at = child.kill_at >= 0 ? child.kill_at : child.end_at;
        if (at >= 0 && at != LLONG_MAX && (round.next_end < 0 || at < round.next_end)) round.next_end = at;
    }
    for (const pendingInput& input : k.inputs) round.fds.push_back({input.fd, POLLOUT, 0});
    round.children = k.children.size();
    round.inputs = k.inputs.size();
}

// Under the lock: a child past its end is asked to end with its group, and
// a group still there kChildEndGraceMs later is killed. Its number stays
// reserved until the keeper reaps it, so no stranger is signalled.
void end_overdue_children(childKeeper& k) {
    const long long now = monotonic_ms();
    for (keptChild& child : k.children) {
        if (child.kill_at < 0 && child.end_at >= 0 && now >= child.end_at) {
            kill(-child.pid, SIGTERM);
            child.kill_at = now + kChildEndGraceMs;
        } else if (child.kill_at >= 0 && child.kill_at != LLONG_MAX && now >= child.kill_at) {
            kill(-child.pid, SIGKILL);
            child.kill_at = LLONG_MAX;
        }
    }
}

// Under the lock: the kept children that linger and were not yet asked to end.
int lingering_count(const childKeeper& k) {
    int count = 0;
    for (const keptChild& child : k.children) count += child.lingering && child.kill_at < 0 ? 1 : 0;
    return count;
}

// Outside the lock: waits until something polled is ready.
void poll_round(keeperRound& round) {
    for (int fd : round.closing) close(fd);
    round.closing.clear();
    long long timeout = round.need_tick ? 100 : -1;
    if (round.next_end >= 0) {
        long long until = round.next_end - monotonic_ms();
        if (until < 0) until = 0;
        if (timeout < 0 || until < timeout) timeout = until;
    }
    if (poll(round.fds.data(), round.fds.size(), static_cast<int>(timeout)) < 0) {
        if (errno != EINTR) round.need_tick = true;
    }
    if (round.fds[0].revents & POLLIN) {
        uint64_t count;
        ssize_t ignored = read(round.fds[0].fd, &count, sizeof count);
        (void)ignored;
    }
}

// Under the lock. Others only append to the lists, so the entries polled
// are still the first ones of each list.
void reap_polled_children(childKeeper& k, const keeperRound& round) {
    auto child = k.children.begin();
    for (std::size_t i = 0; i < round.children; ++i) {
        if (child->leader_gone) {
            // Its last member has gone: the number is free for others.
            if (kill(-child->pid, 0) != 0) {
                child = k.children.erase(child);
                continue;
            }
        } else if (round.need_tick || round.fds[1 + i].revents != 0) {
            // What is left of a group that was asked to end goes with its leader.
            if (child->kill_at >= 0 && child_has_ended(child->pid) == 1) kill(-child->pid, SIGKILL);
            int status = 0;
            pid_t done = reap_if_ended(child->pid, &status);
            if (done == child->pid || (done < 0 && errno == ECHILD)) {
                close_fd(child->pidfd);
                // Helpers it left in its group still end at its end_at.
                if (done == child->pid && child->end_at >= 0 && child->kill_at < 0 &&
                    kill(-child->pid, 0) == 0) {
                    child->leader_gone = true;
                    ++child;
                    continue;
                }
                child = k.children.erase(child);
                continue;
            }
        }
        ++child;
    }
}

// Under the lock, as above: writes what each ready pipe takes; an input
// written whole or failed is closed and its report kept for after the lock.
void feed_polled_inputs(childKeeper& k, keeperRound& round) {
    round.reports.clear();
    auto input = k.inputs.begin();
    for (std::size_t i = 0; i < round.inputs; ++i) {
        if (round.fds[1 + round.children + i].revents != 0) {
            int result = write_some(*input);
            if (result != 0) {
                close_fd(input->fd);
                if (input->done) round.reports.emplace_back(input->done, result == 1);
                input = k.inputs.erase(input);
                continue;
            }
        }
        ++input;
    }
}

void* keeper_main(void*) {
    childKeeper& k = keeper();
    keeperRound round;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(k.mutex);
            if (!wait_for_work(k, lock)) return nullptr;
            list_polled(k, round);
        }
        poll_round(round);
        {
            std::lock_guard<std::mutex> lock(k.mutex);
            reap_polled_children(k, round);
            end_overdue_children(k);
            if (lingering_count(k) < kMaxLingeringChildren) k.full = false;
            feed_polled_inputs(k, round);
        }
        for (const auto& report : round.reports) report.first(report.second);
    }
}

// Called with the keeper's mutex held. 0, or -1 with errno set when the keeper cannot start.
int keeper_wake_locked(childKeeper& k) {
    if (k.running) {
        if (k.idle) {
            k.work.notify_one();
        } else if (k.wake >= 0) {
            uint64_t one = 1;
            ssize_t ignored = write(k.wake, &one, sizeof one);
            (void)ignored;
        }
        return 0;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The keeper must not take over signals the server blocks in its threads.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    int error = pthread_create(&thread, &attr, keeper_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    if (error != 0) {
        errno = error;
        return -1;
    }
    k.running = true;
    return 0;
}

}  // namespace

int keep_child(int pid, int output_fd, long long end_at_ms, bool lingering) {
    childKeeper& k = keeper();
    std::lock_guard<std::mutex> lock(k.mutex);
    int reached = 0;
    if (lingering && lingering_count(k) >= kMaxLingeringChildren) {
        // The oldest makes room: asked to end now, killed after the grace.
        for (keptChild& child : k.children) {
            if (!child.lingering || child.kill_at >= 0) continue;
            kill(-child.pid, SIGTERM);
            child.kill_at = monotonic_ms() + kChildEndGraceMs;
            break;
        }
        reached = k.full ? 0 : 1;
        k.full = true;
    }
    k.children.push_back({pid, kPidfdNotOpened, output_fd, end_at_ms, -1, lingering});
    // Without a keeper the child stays a zombie until the next start succeeds.
    if (keeper_wake_locked(k) != 0 && output_fd >= 0) {
        close(output_fd);
        k.children.back().output_fd = -1;
    }
    return reached;
}

int keep_input(int fd, const char* rest, std::size_t length, void (*done)(int)) {
    childKeeper& k = keeper();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.inputs.push_back({fd, std::string(rest, length), 0, done});
    if (keeper_wake_locked(k) != 0) {
        k.inputs.pop_back();
        return -1;
    }
    return 0;
}

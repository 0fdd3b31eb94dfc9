// The register of running children and what callers do with a child they
// wait for: wait, hand back, end with its group, watch for its end; and the
// stop that ends them all.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/children.h"
#include "platform/io.h"
#include "platform/process.h"

namespace {

// Reaping and a stop's signals take the same lock (children.h says why).
struct childRegister {
    std::mutex mutex;
    std::vector<int> leaders;  // each child leads a session and group of its own
    bool stopping = false;
    // Starts under way: a child that ends before it is registered is still
    // its starter's, not an adopted one to reap.
    int starting = 0;
};

childRegister& child_register() {
    static childRegister* instance = new childRegister;  // never destroyed: other threads may reap late
    return *instance;
}

// Signals every registered group; called with the lock held. How many.
int signal_registered_groups(childRegister& r, int sig) {
    for (int pid : r.leaders) kill(-pid, sig);
    return static_cast<int>(r.leaders.size());
}

bool is_registered(const childRegister& r, int pid) {
    for (int leader : r.leaders)
        if (leader == pid) return true;
    return false;
}

// The parent named in /proc/PID/stat, or -1.
int parent_of(const char* pid_text) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[512];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    // The name in parentheses may hold anything: the fields follow the last ")".
    const char* after = strrchr(text, ')');
    char state = 0;
    int parent = -1;
    if (!after || sscanf(after + 1, " %c %d", &state, &parent) != 2) return -1;
    return parent;
}

// Children of this process that the layer did not start: descendants of
// its programs, adopted when their own parent ended. Those that have ended
// are reaped; the number is reserved until then, so a signal to one that
// runs cannot reach a stranger. Called with the lock held; sig goes to each
// that runs and is not yet in *signalled (then added), and to its group
// when it leads one. How many run.
int signal_adopted(const childRegister& r, int sig, std::vector<int>* signalled) {
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    const int self = getpid();
    int alive = 0;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        if (parent_of(entry->d_name) != self) continue;
        const int pid = atoi(entry->d_name);
        if (is_registered(r, pid)) continue;
        int status;
        if (waitpid(pid, &status, WNOHANG) != 0) continue;
        ++alive;
        bool seen = false;
        for (int done : *signalled) seen = seen || done == pid;
        if (seen) continue;
        signalled->push_back(pid);
        if (getpgid(pid) == pid) kill(-pid, sig);
        kill(pid, sig);
    }
    closedir(proc);
    return alive;
}

}  // namespace

void child_start_begins() {
    childRegister& r = child_register();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.starting;
}

void register_child(int pid) {
    childRegister& r = child_register();
    std::lock_guard<std::mutex> lock(r.mutex);
    --r.starting;
    if (pid <= 0) return;
    r.leaders.push_back(pid);
    // Started while the server stops: it would outlive it.
    if (r.stopping) kill(-pid, SIGKILL);
}

int child_has_ended(int pid) {
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

pid_t reap_if_ended(int pid, int* status) {
    childRegister& r = child_register();
    std::lock_guard<std::mutex> lock(r.mutex);
    pid_t done;
    do {
        done = waitpid(pid, status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid || (done < 0 && errno == ECHILD)) {
        int saved = errno;
        for (std::size_t i = 0; i < r.leaders.size(); ++i) {
            if (r.leaders[i] != pid) continue;
            r.leaders[i] = r.leaders.back();
            r.leaders.pop_back();
            break;
        }
        errno = saved;
    }
    return done;
}

int release_process_later(int pid, int output_fd, long long end_at_ms) {
    if (pid <= 0) {
        if (output_fd >= 0) close(output_fd);
        return 0;
    }
    return keep_child(pid, output_fd, end_at_ms, true);
}

int wait_process(int pid) {
    if (pid <= 0) return -1;
    // Seen to end here, reaped under the register's lock below.
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno != EINTR) return -1;
    }
    int status = 0;
    if (reap_if_ended(pid, &status) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int end_process_group(int pid, int grace_ms, int* status) {
    if (status) *status = -1;
    if (pid <= 0) return -1;
    // The child is not reaped before the end of this call, so its number,
    // which is also its group's, cannot have passed to another process.
    kill(-pid, SIGTERM);
    const long long deadline = monotonic_ms() + grace_ms;
    bool ended = false;
    for (;;) {
        int state = child_has_ended(pid);
        if (state < 0) return -1;
        ended = state == 1;
        if (ended || monotonic_ms() >= deadline) break;
        poll(nullptr, 0, 20);
    }
    // A child that ignored SIGTERM, or helpers of its group that outlived it.
    kill(-pid, SIGKILL);
    const int code = wait_process(pid);
    if (status) *status = code;
    if (code < 0) return -1;
    return ended ? 0 : 1;
}

int running_children() {
    childRegister& r = child_register();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.leaders.size());
}

int become_subreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

int reap_adopted_children() {
    childRegister& r = child_register();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.starting > 0) return 0;
    int reaped = 0;
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
        // A registered child is its owner's to reap; those behind it wait
        // for the next look.
        if (is_registered(r, info.si_pid)) break;
        int status;
        if (waitpid(info.si_pid, &status, WNOHANG) != info.si_pid) break;
        ++reaped;
    }
    return reaped;
}

int end_all_children(int grace_ms) {
    childRegister& r = child_register();
    std::vector<int> asked;  // adopted descendants sent SIGTERM
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.stopping = true;
        const int registered = signal_registered_groups(r, SIGTERM);
        if (signal_adopted(r, SIGTERM, &asked) + registered == 0) return 0;
    }
    // Descendants adopted meanwhile (their parent ended) are asked too.
    const long long deadline = monotonic_ms() + grace_ms;
    for (;;) {
        bool running = false;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            for (int pid : r.leaders) running = running || child_has_ended(pid) == 0;
            running = signal_adopted(r, SIGTERM, &asked) > 0 || running;
        }
        if (!running || monotonic_ms() >= deadline) break;
        poll(nullptr, 0, 20);
    }
    int killed;
    std::vector<int> leaders;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        killed = 0;
        for (int pid : r.leaders) killed += child_has_ended(pid) == 0 ? 1 : 0;
        // Helpers of a group whose leader has ended get theirs too.
        signal_registered_groups(r, SIGKILL);
        leaders = r.leaders;
    }
    // Reaped here, so that none stays behind as a zombie of a process that
    // has gone; a killed child ends at once unless the kernel holds it.
    const long long reap_deadline = monotonic_ms() + 1000;
    for (int pid : leaders) {
        int status;
        while (reap_if_ended(pid, &status) == 0 && monotonic_ms() < reap_deadline) poll(nullptr, 0, 10);
    }
    // What the killed leave behind is adopted in turn, until nothing is.
    std::vector<int> ended;
    const long long adopted_deadline = monotonic_ms() + 1000;
    for (;;) {
        int alive;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            alive = signal_adopted(r, SIGKILL, &ended);
        }
        if (alive == 0 || monotonic_ms() >= adopted_deadline) break;
        poll(nullptr, 0, 10);
    }
    return killed + static_cast<int>(ended.size());
}

int watch_child(int pid, childWatch* watch) {
    watch->pid = pid;
    // Close-on-exec by definition; absent before Linux 5.3, where the wait ticks.
    watch->exit_fd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    return pid > 0 ? 0 : -1;
}

int wait_output_until(int fd, const childWatch& child, long long deadline_ms) {
    const int exit_fd = child.exit_fd.get();
    const bool ticking = exit_fd < 0 && child.pid > 0;
    for (;;) {
        long long remaining = deadline_ms < 0 ? -1 : deadline_ms - monotonic_ms();
        if (deadline_ms >= 0 && remaining < 0) remaining = 0;
        if (remaining > INT_MAX) remaining = INT_MAX;
        if (ticking && (remaining < 0 || remaining > 100)) remaining = 100;
        pollfd fds[2] = {{exit_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        // poll skips a negative descriptor.
        int ready = poll(fds, 2, static_cast<int>(remaining));
        if (ready < 0 && errno != EINTR) return -1;
        // The end first: a helper that keeps writing must not hide it.
        if (fds[0].revents != 0 || (ticking && child_has_ended(child.pid) == 1)) return 2;
        if (fds[1].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        if (fds[1].revents != 0) return 1;
        if (deadline_ms >= 0 && monotonic_ms() >= deadline_ms) return 0;
    }
}

int watched_exit_status(const childWatch& child, int wait_ms) {
    if (child.pid <= 0) return -1;
    const long long deadline = monotonic_ms() + wait_ms;
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (info.si_pid == child.pid) return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        const long long remaining = deadline - monotonic_ms();
        if (remaining <= 0) return -1;
        // The end shows on the watch's descriptor; without one, look again soon.
        long long wait = remaining < INT_MAX ? remaining : INT_MAX;
        if (child.exit_fd.get() < 0 && wait > 10) wait = 10;
        pollfd end{child.exit_fd.get(), POLLIN, 0};
        poll(&end, 1, static_cast<int>(wait));
    }
}

int end_group_left_holding(const childWatch& child, int fd) {
    if (wait_output_until(fd, child, 0) != 2 || pipe_has_writer(fd) != 1) return 0;
    // The ended leader, not yet reaped, still reserves its group's number, so
    // the signal cannot reach a stranger; leftovers of many runs never pile up.
    end_process_group(child.pid, 0);
    return 1;
}

// Child processes: command-line splitting, program search, posix_spawn on
// pipes, standard input fed without blocking the caller, and reaping.
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

extern char** environ;

namespace {

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// A pipe end that landed on 0, 1 or 2 (the server's own standard descriptors
// were closed) would be overwritten by the child's dup2 of another end.
int move_above_standard(int fd) {
    if (fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

int make_pipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) return errno;
    ends[0] = move_above_standard(ends[0]);
    ends[1] = move_above_standard(ends[1]);
    if (ends[0] < 0 || ends[1] < 0) {
        int error = errno;
        close_fd(ends[0]);
        close_fd(ends[1]);
        return error;
    }
    return 0;
}

const char* find_path_variable(const char* const* environment) {
    if (environment == nullptr) return getenv("PATH");
    for (const char* const* entry = environment; *entry != nullptr; ++entry) {
        if (strncmp(*entry, "PATH=", 5) == 0) return *entry + 5;
    }
    return nullptr;
}

std::string absolute_from_cwd(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    std::string full = cwd;
    if (full.empty() || full.back() != '/') full += '/';
    return full + path;
}

// 0 when the file is a regular file we may execute, else the errno to report.
int check_executable(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EACCES;
    if (access(path.c_str(), X_OK) != 0) return errno;
    return 0;
}

// Resolves the program before spawning, so a missing program is a failure
// of the call and not a child that dies at once. Empty PATH elements (the
// current folder) are not searched.
int resolve_program(const std::string& name, const char* const* environment, std::string* path) {
    if (name.empty()) return ENOENT;
    if (name.find('/') != std::string::npos) {
        *path = absolute_from_cwd(name);
        return check_executable(*path);
    }
    const char* search = find_path_variable(environment);
    if (search == nullptr) search = "/bin:/usr/bin";
    int error = ENOENT;
    const char* element = search;
    for (;;) {
        const char* end = strchr(element, ':');
        std::string folder = end ? std::string(element, end) : std::string(element);
        if (!folder.empty()) {
            if (folder.back() != '/') folder += '/';
            std::string candidate = absolute_from_cwd(folder + name);
            int result = check_executable(candidate);
            if (result == 0) {
                *path = candidate;
                return 0;
            }
            if (result == EACCES) error = EACCES;
        }
        if (end == nullptr) break;
        element = end + 1;
    }
    return error;
}

// ---- the register of running children, for a stop that ends them all ----
// A child's number stays on it until the child is reaped, and reaping
// happens under the same lock as a stop's signals: a zombie's number (and
// its group's) cannot pass to another process, so a stop never signals a
// stranger.

struct childRegister {
    std::mutex mutex;
    std::vector<int> leaders;  // each child leads a session and group of its own
    bool stopping = false;
};

childRegister& child_register() {
    static childRegister* instance = new childRegister;  // never destroyed: other threads may reap late
    return *instance;
}

void register_child(int pid) {
    childRegister& r = child_register();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.leaders.push_back(pid);
    // Started while the server stops: it would outlive it.
    if (r.stopping) kill(-pid, SIGKILL);
}

// 1 when the child has ended (left to be reaped), 0 while it runs, -1 when
// it is no child of ours.
int child_has_ended(int pid) {
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

// Reaps the child when it has ended and takes it off the register in the
// same step. waitpid's result, errno kept.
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

// Signals every registered group; called with the lock held. How many.
int signal_registered_groups(childRegister& r, int sig) {
    for (int pid : r.leaders) kill(-pid, sig);
    return static_cast<int>(r.leaders.size());
}

// ---- the keeper: one thread that reaps children and feeds large inputs ----
// It holds descriptors only while it has work. Idle, it waits a while for
// more before it ends: a server that starts children steadily would pay a
// new thread for nearly every one.

constexpr auto kKeeperIdleLife = std::chrono::seconds(1);
constexpr int kPidfdNotOpened = -2;

struct keptChild {
    int pid;
    int pidfd;      // kPidfdNotOpened until the keeper takes it; -1: polled with WNOHANG
    int output_fd;  // the caller's end of the child's output, for the keeper to close; -1: none
};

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

void* keeper_main(void*) {
    childKeeper& k = keeper();
    std::vector<pollfd> fds;
    std::vector<int> closing;
    std::vector<std::pair<void (*)(int), int>> reports;
    auto has_work = [&k] { return !k.children.empty() || !k.inputs.empty(); };
    for (;;) {
        bool need_tick = false;
        std::size_t polled_children = 0;
        std::size_t polled_inputs = 0;
        {
            std::unique_lock<std::mutex> lock(k.mutex);
            if (!has_work()) {
                close_fd(k.wake);
                k.idle = true;
                // On the system clock: a steady-clock wait goes through
                // pthread_cond_clockwait, whose hand-back of the mutex this
                // toolchain's ThreadSanitizer does not see. A clock step only
                // makes the idle keeper end sooner or later.
                bool woken = k.work.wait_until(lock, std::chrono::system_clock::now() + kKeeperIdleLife, has_work);
                k.idle = false;
                if (!woken) {
                    k.running = false;
                    return nullptr;
                }
            }
            if (k.wake < 0) k.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (k.wake < 0) need_tick = true;  // poll skips the -1 entry
            fds.clear();
            fds.push_back({k.wake, POLLIN, 0});
            for (keptChild& child : k.children) {
                if (child.output_fd >= 0) {
                    closing.push_back(child.output_fd);
                    child.output_fd = -1;
                }
                // Close-on-exec by definition; -1 on kernels without it.
                if (child.pidfd == kPidfdNotOpened) child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
                fds.push_back({child.pidfd, POLLIN, 0});
                if (child.pidfd < 0) need_tick = true;
            }
            for (const pendingInput& input : k.inputs) fds.push_back({input.fd, POLLOUT, 0});
            polled_children = k.children.size();
            polled_inputs = k.inputs.size();
        }
        for (int fd : closing) close(fd);
        closing.clear();
        // Others only append to the lists, so the entries polled are still
        // the first ones of each list afterwards.
        if (poll(fds.data(), fds.size(), need_tick ? 100 : -1) < 0) {
            if (errno != EINTR) need_tick = true;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            ssize_t ignored = read(fds[0].fd, &count, sizeof count);
            (void)ignored;
        }
        reports.clear();
        {
            std::lock_guard<std::mutex> lock(k.mutex);
            std::size_t index = 1;
            auto child = k.children.begin();
            for (std::size_t i = 0; i < polled_children; ++i, ++index) {
                if (need_tick || fds[index].revents != 0) {
                    int status = 0;
                    pid_t done = reap_if_ended(child->pid, &status);
                    if (done == child->pid || (done < 0 && errno == ECHILD)) {
                        close_fd(child->pidfd);
                        child = k.children.erase(child);
                        continue;
                    }
                }
                ++child;
            }
            auto input = k.inputs.begin();
            for (std::size_t i = 0; i < polled_inputs; ++i, ++index) {
                if (fds[index].revents != 0) {
                    int result = write_some(*input);
                    if (result != 0) {
                        close_fd(input->fd);
                        if (input->done) reports.emplace_back(input->done, result == 1);
                        input = k.inputs.erase(input);
                        continue;
                    }
                }
                ++input;
            }
        }
        for (const auto& report : reports) report.first(report.second);
    }
}

// Called with the keeper's mutex held. 0, or the errno of a failed start.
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
    if (error != 0) return error;
    k.running = true;
    return 0;
}

// output_fd (or -1) is closed by the keeper, or here when none can run.
void keep_child(int pid, int output_fd) {
    childKeeper& k = keeper();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.children.push_back({pid, kPidfdNotOpened, output_fd});
    // Without a keeper the child stays a zombie until the next start succeeds.
    if (keeper_wake_locked(k) != 0 && output_fd >= 0) {
        close(output_fd);
        k.children.back().output_fd = -1;
    }
}

// Hands the rest of the input to the keeper. 0, or -1 when it cannot run.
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

// Writes the input without blocking; what the pipe cannot take now goes to
// the keeper, so a child that writes before it reads cannot deadlock us.
void feed_input(int fd, const char* input, std::size_t length, void (*done)(int)) {
    if (length == 0) {
        close(fd);
        if (done) done(1);
        return;
    }
    if (set_nonblocking(fd) != 0) {
        close(fd);
        if (done) done(0);
        return;
    }
    std::size_t written = 0;
    while (written < length) {
        ssize_t n = write(fd, input + written, length - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        close(fd);  // the child is gone or closed its input
        if (done) done(0);
        return;
    }
    if (written == length) {
        close(fd);
        if (done) done(1);
        return;
    }
    if (keep_input(fd, input + written, length - written, done) != 0) {
        close(fd);
        if (done) done(0);
    }
}

std::once_flag init_once;

}  // namespace

void platform_init() {
    std::call_once(init_once, [] {
        struct sigaction ignore;
        memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    });
}

std::vector<std::string> split_command_line(const char* command_line) {
    std::vector<std::string> args;
    if (command_line == nullptr) return args;
    const char* p = command_line;
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') break;
        std::string arg;
        bool quoted = false;
        for (;;) {
            std::size_t slashes = 0;
            while (*p == '\\') {
                ++slashes;
                ++p;
            }
            if (*p == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg += '"';
                } else if (quoted && p[1] == '"') {
                    arg += '"';
                    ++p;
                } else {
                    quoted = !quoted;
                }
                ++p;
                continue;
            }
            arg.append(slashes, '\\');
            if (*p == '\0') break;
            if (!quoted && (*p == ' ' || *p == '\t')) break;
            // Ordinary characters up to the next one that means something go in at once.
            const char* run = p++;
            while (*p != '\0' && *p != '\\' && *p != '"' && (quoted || (*p != ' ' && *p != '\t'))) ++p;
            arg.append(run, p);
        }
        args.push_back(std::move(arg));
    }
    return args;
}

namespace {

// What the new process needs until its exec. It shares the caller's memory
// until then, and the caller waits: the pointers stay valid throughout.
struct childStart {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* working_dir;  // null: the server's own
    int input_end;
    int output_end;
    int error;  // set by the child when a step before the program failed
    int report_end = -1;  // where the child also writes that error, when it has its own memory
};

// The kernel's sigaction record zeroed is SIG_DFL, no flags, an empty mask,
// whatever the architecture's layout.
struct kernelSigaction {
    unsigned long words[4];
};
constexpr int kKernelSignals = 64;
constexpr unsigned kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC, absent from older headers
constexpr unsigned long kKernelSigsetSize = kKernelSignals / 8;

// Runs in the new process, on a piece of the caller's stack, while the
// caller waits: bare system calls only (no allocation, no lock, nothing a
// sanitizer or the C library keeps state for), errno aside. Sets the session,
// the standard descriptors and the folder, has the exec close every other
// descriptor, resets every signal to its default (a handler of the server
// must not run here before the exec; an ignored signal would stay ignored
// after it) and clears the mask, then runs the program.
__attribute__((no_sanitize("address", "undefined", "thread"))) int child_main(void* arg) {
    childStart* start = static_cast<childStart*>(arg);
    const kernelSigaction defaults{};
    for (int sig = 1; sig <= kKernelSignals; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        syscall(SYS_rt_sigaction, sig, &defaults, nullptr, kKernelSigsetSize);
    }
    syscall(SYS_setsid);
    bool ok = syscall(SYS_dup3, start->input_end, 0, 0) == 0 && syscall(SYS_dup3, start->output_end, 1, 0) == 1 &&
              syscall(SYS_dup3, start->output_end, 2, 0) == 2;
    if (ok && start->working_dir != nullptr) ok = syscall(SYS_chdir, start->working_dir) == 0;
    // Marked, not closed: a socket another thread closed after the clone
    // would have its last reference here, and its lingering close would hold
    // this child and, through the vfork, the thread that started it. The exec
    // closes them once that thread is released.
    if (ok && syscall(SYS_close_range, 3, ~0U, kCloseRangeCloexec) != 0) {
        // Kernels before 5.11: each descriptor the limit allows.
        struct {
            unsigned long long current, maximum;
        } files{};
        long last = syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &files) == 0 && files.current < (1ULL << 20)
                        ? static_cast<long>(files.current)
                        : 1L << 20;
        for (long fd = 3; fd < last; ++fd) syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
    }
    if (ok) {
        const unsigned long none = 0;
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetSize);
        syscall(SYS_execve, start->program, start->argv, start->envp);
    }
    start->error = errno != 0 ? errno : ENOEXEC;
    if (start->report_end >= 0) syscall(SYS_write, start->report_end, &start->error, sizeof start->error);
    syscall(SYS_exit, 127);
    return 127;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot follow a child that shares the caller's memory (its
// own vfork becomes a fork for that reason): the child gets a copy, and a
// step that failed comes back through a pipe that the exec closes.
constexpr int kChildSharesMemory = 0;
#else
constexpr int kChildSharesMemory = CLONE_VM;
#endif

// Starts the child in the manner of vfork: it borrows the caller's memory
// and this stack frame until its exec, which saves the copy of the address
// space that fork makes, and the stack that posix_spawn maps and unmaps for
// every child (unmapping it stops every processor the child ran on to flush
// its address translations). Returns the pid, or -1 with the errno in *error.
int start_child(childStart* start, int* error) {
    alignas(16) char stack[16384];
    // Blocked in the child too until its last step: no handler of ours may
    // run there. The raw call blocks the C library's own signals as well.
    const unsigned long all = ~0UL;
    unsigned long previous = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, kKernelSigsetSize);
    start->error = 0;
    int report[2] = {-1, -1};
    if (kChildSharesMemory == 0 && pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, kKernelSigsetSize);
        return -1;
    }
    start->report_end = report[1];
    int pid = clone(child_main, stack + sizeof stack, kChildSharesMemory | CLONE_VFORK | SIGCHLD, start);
    int clone_error = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, kKernelSigsetSize);
    if (report[1] >= 0) {
        close(report[1]);
        start->report_end = -1;
        if (pid >= 0 && read(report[0], &start->error, sizeof start->error) != sizeof start->error) start->error = 0;
        close(report[0]);
    }
    if (pid < 0) {
        *error = clone_error;
        return -1;
    }
    if (start->error != 0) {
        // It ended without running the program: reaped as if never started.
        // Its exit closes what it held; should a lingering socket among
        // those hold it, the keeper waits for it, not this thread.
        const long long deadline = monotonic_ms() + 100;
        int status;
        pid_t done;
        for (;;) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR) || monotonic_ms() >= deadline) break;
            if (done == 0) poll(nullptr, 0, 1);
        }
        if (done != pid && !(done < 0 && errno == ECHILD)) keep_child(pid, -1);
        *error = start->error;
        return -1;
    }
    return pid;
}

// spawn_process with the errno value as its result.
int spawn_with_error(const spawnRequest& request, spawnResult* result) {
    platform_init();
    if (result == nullptr) return EINVAL;
    result->output_fd = -1;
    result->pid = -1;
    result->start_failed = false;

    std::vector<std::string> args = split_command_line(request.command_line);
    std::string program;
    int error = args.empty() ? ENOENT : resolve_program(args[0], request.environment, &program);
    if (error != 0) {
        result->start_failed = true;
        return error;
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    error = make_pipe(out);
    if (error != 0) return error;
    error = make_pipe(in);
    if (error != 0) {
        close_fd(out[0]);
        close_fd(out[1]);
        return error;
    }

    childStart start{};
    start.program = program.c_str();
    start.argv = argv.data();
    start.envp = request.environment ? const_cast<char* const*>(request.environment) : environ;
    start.working_dir = request.working_dir != nullptr && request.working_dir[0] != '\0' ? request.working_dir : nullptr;
    start.input_end = in[0];
    start.output_end = out[1];
    const int pid = start_child(&start, &error);
    if (pid < 0) result->start_failed = true;
    else register_child(pid);

    close_fd(in[0]);
    close_fd(out[1]);
    if (error != 0) {
        close_fd(in[1]);
        close_fd(out[0]);
        return error;
    }

    if (!request.caller_waits) keep_child(pid, -1);
    if (request.input == nullptr) {
        close_fd(in[1]);
    } else {
        feed_input(in[1], request.input, request.input_length, request.input_done);
        in[1] = -1;
    }
    result->output_fd = out[0];
    result->pid = pid;
    return 0;
}

}  // namespace

int spawn_process(const spawnRequest& request, spawnResult* result) {
    int error = spawn_with_error(request, result);
    if (error == 0) return 0;
    errno = error;
    return -1;
}

void release_process(int pid) {
    if (pid <= 0) return;
    int status = 0;
    if (reap_if_ended(pid, &status) == 0) keep_child(pid, -1);
}

void release_process_later(int pid, int output_fd) {
    if (pid <= 0) {
        if (output_fd >= 0) close(output_fd);
        return;
    }
    keep_child(pid, output_fd);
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

int end_process_group(int pid, int grace_ms) {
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
    if (wait_process(pid) < 0) return -1;
    return ended ? 0 : 1;
}

int running_children() {
    childRegister& r = child_register();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.leaders.size());
}

int end_all_children(int grace_ms) {
    childRegister& r = child_register();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.stopping = true;
        if (signal_registered_groups(r, SIGTERM) == 0) return 0;
    }
    const long long deadline = monotonic_ms() + grace_ms;
    for (;;) {
        bool running = false;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            for (int pid : r.leaders) running = running || child_has_ended(pid) == 0;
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
    return killed;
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

int end_group_left_holding(const childWatch& child, int fd) {
    if (wait_output_until(fd, child, 0) != 2 || pipe_has_writer(fd) != 1) return 0;
    // The ended leader, not yet reaped, still reserves its group's number, so
    // the signal cannot reach a stranger; leftovers of many runs never pile up.
    end_process_group(child.pid, 0);
    return 1;
}

std::string expand_env_refs(const char* text, const char* const* environment) {
    std::string out;
    if (text == nullptr) return out;
    const char* p = text;
    while (*p != '\0') {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* close = strchr(p + 1, '%');
        if (close == nullptr) {
            out += p;
            break;
        }
        std::size_t name_length = static_cast<std::size_t>(close - (p + 1));
        const char* value = nullptr;
        if (name_length > 0 && environment != nullptr) {
            for (const char* const* entry = environment; *entry != nullptr; ++entry) {
                if (strncmp(*entry, p + 1, name_length) == 0 && (*entry)[name_length] == '=') {
                    value = *entry + name_length + 1;
                    break;
                }
            }
        }
        if (value != nullptr) {
            out += value;
            p = close + 1;
        } else {
            out.append(p, close);  // the "%" and the name; the closing "%" may open the next one
            p = close;
        }
    }
    return out;
}

std::string expand_env_refs(const char* text, const std::vector<std::string>& environment) {
    std::vector<const char*> entries;
    entries.reserve(environment.size() + 1);
    for (const std::string& entry : environment) entries.push_back(entry.c_str());
    entries.push_back(nullptr);
    return expand_env_refs(text, entries.data());
}

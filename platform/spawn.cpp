// Starting a child: program search, pipes, a start that borrows the
// caller's memory until the exec (clone with CLONE_VM | CLONE_VFORK) and
// sets the child's signals, session, descriptors and folder as posix_spawn's
// file actions would, and standard input fed without blocking the caller.
//
// Why not posix_spawn: glibc maps and unmaps a stack for every child, and
// concurrent starts pay for the unmapping on every processor. Measured on
// the database case of bench/run.sh (the connector starting
// bench/connector/minimal_dbprog for each request), both starts in one
// binary, taking turns within each round, three rounds a run, best round;
// 8 CPUs shared with five other builds, load 21 to 52 (figures far below a
// quiet machine's; only the ratios count). requests/s:
//
//            1 connection        8 connections       64 connections
//            spawn clone ratio   spawn clone ratio   spawn clone ratio
//   run 1     56.6  69.6  1.23   187.2 213.2  1.14   215.9 252.5  1.17
//   run 2     55.0  49.1  0.89   166.8 174.0  1.04   159.5 212.6  1.33
//   run 3     55.8  57.1  1.02   175.4 170.1  0.97   167.0 204.6  1.23
//   all       167.4 175.8 1.05   529.3 557.4  1.05   542.4 669.7  1.23
//
// posix_spawn is more than 10% behind at 64 connections in every run; the
// clone is not behind at any count over the three runs (its one figure 11%
// behind, at one connection in run 2, is within that case's spread of
// 20%). The clone's child runs under every sanitizer: its own code is not
// instrumented, and under ThreadSanitizer it gets a copy of the memory.
//
// The server as it started children before posix_spawn (69de288, the same
// clone) against this one, in turns, final : 69de288, best of three rounds:
//   run 4 (load 15 to 28)   1 conn 51.5 : 60.3   8 conns 180.4 : 193.6   64 conns 207.7 : 208.1
//   run 5 (load 24 to 45)   1 conn 46.7 : 41.3   8 conns 180.5 : 174.7   64 conns 225.5 : 208.7
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/children.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/process.h"

extern char** environ;

namespace {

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
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    ends[0] = move_above_standard(ends[0]);
    ends[1] = move_above_standard(ends[1]);
    if (ends[0] < 0 || ends[1] < 0) {
        int error = errno;
        close_fd(ends[0]);
        close_fd(ends[1]);
        errno = error;
        return -1;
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
    if (current_folder(cwd, sizeof cwd) != 0) return path;
    std::string full = cwd;
    if (full.empty() || full.back() != '/') full += '/';
    return full + path;
}

// 0 when the file is a regular file we may execute, else -1 with the errno
// to report.
int check_executable(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return -1;
    if (!S_ISREG(info.st_mode)) {
        errno = EACCES;
        return -1;
    }
    return access(path.c_str(), X_OK) == 0 ? 0 : -1;
}

// Resolves the program before spawning, so a missing program is a failure
// of the call and not a child that dies at once. Empty PATH elements (the
// current folder) are not searched. 0, or -1 with errno set: EACCES when a
// file of that name was found that may not be run, else ENOENT or the cause.
int resolve_program(const std::string& name, const char* const* environment, std::string* path) {
    if (name.empty()) {
        errno = ENOENT;
        return -1;
    }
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
            if (check_executable(candidate) == 0) {
                *path = candidate;
                return 0;
            }
            if (errno == EACCES) error = EACCES;
        }
        if (end == nullptr) break;
        element = end + 1;
    }
    errno = error;
    return -1;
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

// What the new process needs until its exec. It shares the caller's memory
// until then, and the caller waits: the pointers stay valid throughout.
struct childStart {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* working_dir;  // null: the server's own
    int input_end;
    int output_end;
    int error = 0;        // set by the child when a step before the program failed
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
// sanitizer or the C library keeps state for), errno aside. Resets every
// signal to its default (a handler of the server must not run here before
// the exec; an ignored signal would stay ignored after it), sets the
// session, the standard descriptors and the folder, has the exec close every
// other descriptor, clears the mask, then runs the program.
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
    // closes them once that thread is released. This also closes whatever the
    // server inherited without close-on-exec.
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

// A child that ended without running the program is reaped as if never
// started. Its exit closes what it held; should a lingering socket among
// those hold it, the keeper waits for it, not this thread.
void reap_failed_start(int pid) {
    const long long deadline = monotonic_ms() + 100;
    int status;
    pid_t done;
    for (;;) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR) || monotonic_ms() >= deadline) break;
        if (done == 0) poll(nullptr, 0, 1);
    }
    if (done != pid && !(done < 0 && errno == ECHILD)) keep_child(pid, -1);
}

// Starts the child in the manner of vfork: it borrows the caller's memory
// and this stack frame until its exec, which saves the copy of the address
// space that fork makes, and the stack that posix_spawn maps and unmaps for
// every child (unmapping it stops every processor the child ran on to flush
// its address translations, which concurrent starts pay for). A step that
// failed in the child (the exec included) is the call's failure, at once.
// Returns the pid, or -1 with errno set.
int start_child(childStart* start) {
    alignas(16) char stack[16384];
    // Blocked in the child too until its last step: no handler of ours may
    // run there. The raw call blocks the C library's own signals as well.
    const unsigned long all = ~0UL;
    unsigned long previous = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, kKernelSigsetSize);
    start->error = 0;
    int report[2] = {-1, -1};
    if (kChildSharesMemory == 0 && pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, kKernelSigsetSize);
        errno = error;
        return -1;
    }
    start->report_end = report[1];
    const int pid = clone(child_main, stack + sizeof stack, kChildSharesMemory | CLONE_VFORK | SIGCHLD, start);
    const int clone_error = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, kKernelSigsetSize);
    if (report[1] >= 0) {
        close(report[1]);
        start->report_end = -1;
        if (pid >= 0 && read(report[0], &start->error, sizeof start->error) != sizeof start->error) start->error = 0;
        close(report[0]);
    }
    if (pid < 0) {
        errno = clone_error;
        return -1;
    }
    if (start->error != 0) {
        reap_failed_start(pid);
        errno = start->error;
        return -1;
    }
    return pid;
}

// Closes both ends of each pipe given, errno kept.
void close_pipes(int first[2], int second[2] = nullptr) {
    const int saved = errno;
    for (int* ends : {first, second}) {
        if (ends == nullptr) continue;
        close_fd(ends[0]);
        close_fd(ends[1]);
    }
    errno = saved;
}

// The child's input and output pipes: 0, or -1 with errno set and neither open.
int open_pipes(int in[2], int out[2]) {
    if (make_pipe(out) != 0) return -1;
    if (make_pipe(in) != 0) {
        close_pipes(out);
        return -1;
    }
    return 0;
}

}  // namespace

int executable_file(const char* path) { return check_executable(path); }

int spawn_process(const spawnRequest& request, spawnResult* result) {
    platform_init();
    if (result == nullptr) {
        errno = EINVAL;
        return -1;
    }
    result->output_fd = -1;
    result->pid = -1;
    result->start_failed = false;

    std::vector<std::string> args = split_command_line(request.command_line);
    std::string program;
    if (args.empty()) errno = ENOENT;
    if (args.empty() || resolve_program(args[0], request.environment, &program) != 0) {
        result->start_failed = true;
        return -1;
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    if (open_pipes(in, out) != 0) return -1;

    childStart start{};
    start.program = program.c_str();
    start.argv = argv.data();
    start.envp = request.environment ? const_cast<char* const*>(request.environment) : environ;
    start.working_dir = request.working_dir != nullptr && request.working_dir[0] != '\0' ? request.working_dir : nullptr;
    start.input_end = in[0];
    start.output_end = out[1];
    child_start_begins();
    const int pid = start_child(&start);
    const int start_error = errno;
    register_child(pid);
    if (pid < 0) {
        result->start_failed = true;
        result->found_program = program;
        close_pipes(in, out);
        errno = start_error;
        return -1;
    }
    close_fd(in[0]);
    close_fd(out[1]);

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

void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void platform_init() {
    std::call_once(init_once, [] {
        struct sigaction ignore;
        memset(&ignore, 0, sizeof ignore);
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, nullptr);
    });
}

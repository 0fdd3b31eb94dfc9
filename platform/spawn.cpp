// Starting a child: program search, pipes, posix_spawn with the child's
// descriptors, folder, session and signals, and standard input fed without
// blocking the caller.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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
    if (current_folder(cwd, sizeof cwd) != 0) return path;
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

// What the child starts with. posix_spawn copies what it needs before it
// returns: the pointers need only outlive the call.
struct childStart {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* working_dir;  // null: the server's own
    int input_end;
    int output_end;
};

// The child's standard descriptors, folder, session and signals. 0, or the
// errno of the first step that failed.
int describe_child(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attr, const childStart& start) {
    int error = posix_spawn_file_actions_adddup2(actions, start.input_end, 0);
    if (error == 0) error = posix_spawn_file_actions_adddup2(actions, start.output_end, 1);
    if (error == 0) error = posix_spawn_file_actions_adddup2(actions, start.output_end, 2);
    if (error == 0 && start.working_dir != nullptr)
        error = posix_spawn_file_actions_addchdir_np(actions, start.working_dir);
    // Also closes whatever the server inherited without close-on-exec. A
    // connection that another thread closes meanwhile has its last close
    // here, while the caller waits: connections close through
    // net_close_now, which never lingers.
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(actions, 3);
    if (error != 0) return error;

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    error = posix_spawnattr_setsigdefault(attr, &all);
    if (error == 0) error = posix_spawnattr_setsigmask(attr, &none);
    if (error == 0)
        error = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    return error;
}

// posix_spawn reports a step that failed in the child (the exec included) as
// its own result, at once, and has reaped that child by then. Returns the
// pid, or -1 with the errno in *error.
int start_child(const childStart& start, int* error) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool have_actions = false;
    bool have_attr = false;
    *error = posix_spawn_file_actions_init(&actions);
    if (*error == 0) {
        have_actions = true;
        *error = posix_spawnattr_init(&attr);
    }
    if (*error == 0) {
        have_attr = true;
        *error = describe_child(&actions, &attr, start);
    }
    pid_t pid = -1;
    if (*error == 0) *error = posix_spawn(&pid, start.program, &actions, &attr, start.argv, start.envp);
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
    return *error == 0 ? pid : -1;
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
    child_start_begins();
    const int pid = start_child(start, &error);
    register_child(pid);
    if (pid < 0) {
        result->start_failed = true;
        result->found_program = program;
    }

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

int spawn_process(const spawnRequest& request, spawnResult* result) {
    int error = spawn_with_error(request, result);
    if (error == 0) return 0;
    errno = error;
    return -1;
}

/*
 * Talks to systemd from the server's side: it sends notify datagrams to the socket NOTIFY_SOCKET
 * names, builds the unit file and its place, and runs systemctl under a deadline. KX_UNIT_DIR and
 * KX_SYSTEMCTL change the unit folder and the program, and KX_SYSTEMCTL_WAIT lowers the bound only
 * when KX_SYSTEMCTL is set. Signals follow one rule: they are blocked in the calling thread before
 * any other thread starts. Threads created later inherit that mask, so only an explicit
 * sigtimedwait takes them. hold_reload_signal and run_until_signalled must therefore run before
 * the threads they are meant to cover.
 */
#include "platform/systemd.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"

// The process environment as the C runtime keeps it. The pointers that
// environment_without_notify_socket returns point into these entries.
extern char** environ;

const char* const SERVICE_UNIT_NAME = "kxappsvr.service";

namespace {

// Shared between run_until_signalled and the body's thread. done is atomic because the waiting
// thread polls it. result is a plain int, read only after pthread_join, which orders the body's
// write before that read.
struct signalledRun {
    int (*body)();
    std::atomic<int> done{0};
    int result = 0;
};

// Stores the result before setting done, so a waiter that sees done can join and read a result
// that is already there.
void* signalled_thread(void* arg) {
    signalledRun* run = static_cast<signalledRun*>(arg);
    run->result = run->body();
    run->done.store(1);
    return nullptr;
}

}  // namespace

// The signals are blocked before the body's thread exists, so it inherits the mask and each signal
// stays pending until sigtimedwait below takes it. The mask is not restored on return, so the
// signals stay blocked in the caller afterwards. With count 0 the set is empty and the loop only
// polls done.
int run_until_signalled(int (*body)(), void (*on_signal)(), const int* signals, int count) {
    sigset_t set;
    sigemptyset(&set);
    for (int i = 0; i < count; ++i) sigaddset(&set, signals[i]);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signalledRun run;
    run.body = body;
    pthread_t thread;
    // pthread_create returns its error instead of setting errno, so the error is copied into errno
    // for the -1 result the header promises.
    if (int error = pthread_create(&thread, nullptr, signalled_thread, &run); error != 0) {
        errno = error;
        return -1;
    }
    // Looks at the body's end four times a second.
    while (!run.done.load()) {
        // 250 * 1000 * 1000 = 250,000,000 ns, which is below the 999,999,999 a timespec's
        // nanosecond field allows.
        timespec wait{0, 250 * 1000 * 1000};
        // sigtimedwait returns the signal number (always above 0) when it takes one, and -1 on
        // time-out or interruption. on_signal therefore runs once per signal taken.
        if (sigtimedwait(&set, nullptr, &wait) > 0) on_signal();
    }
    // The join comes before reading run.result; it makes the body's write visible to this thread.
    pthread_join(thread, nullptr);
    return run.result;
}

// An empty KX_UNIT_DIR counts as unset, the same as in systemctl_program.
std::string service_unit_folder() {
    const char* dir = getenv("KX_UNIT_DIR");
    return dir && *dir ? dir : "/etc/systemd/system";
}

std::string service_unit_path() {
    std::string dir = service_unit_folder();
    // A slash is added only when one is missing, so "/x" and "/x/" both give
    // "/x/kxappsvr.service".
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + SERVICE_UNIT_NAME;
}

std::string systemctl_program() {
    const char* prog = getenv("KX_SYSTEMCTL");
    return prog && *prog ? prog : "systemctl";
}

namespace {

// Used both as the variable to look up and as the prefix to strip. sizeof minus one is its length
// without the NUL, 13 bytes.
constexpr char kNotifySocket[] = "NOTIFY_SOCKET";

}  // namespace

bool started_by_service_manager() {
    const char* path = getenv(kNotifySocket);
    return path && *path;
}

// Only entries named exactly NOTIFY_SOCKET are skipped: the byte after the 13-byte prefix must be
// '=', so NOTIFY_SOCKET_X=1 is kept. The entries are not copied, so they stay tied to environ. The
// final nullptr lets data() serve as an envp array.
std::vector<const char*> environment_without_notify_socket() {
    std::vector<const char*> kept;
    const std::size_t length = sizeof(kNotifySocket) - 1;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (strncmp(*entry, kNotifySocket, length) == 0 && (*entry)[length] == '=') continue;
        kept.push_back(*entry);
    }
    kept.push_back(nullptr);
    return kept;
}

// Blocks SIGHUP in the calling thread only. Because later threads inherit the mask, this must run
// before the listener's threads start.
void hold_reload_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A zero time-out turns sigtimedwait into a poll: it returns SIGHUP when one is pending and -1
// otherwise, so this never blocks. It can find SIGHUP only while SIGHUP is blocked, as
// hold_reload_signal arranges.
bool take_reload_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    timespec none{0, 0};
    return sigtimedwait(&set, nullptr, &none) == SIGHUP;
}

// Returns 0 without sending when NOTIFY_SOCKET is unset or empty, or text is null, so callers run
// unchanged outside systemd.
int notify_service_manager(const char* text) {
    const char* path = getenv(kNotifySocket);
    if (!path || !*path || !text) return 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::size_t len = strlen(path);
    // A path that fills sun_path (108 bytes on Linux) or more is refused, not truncated. This
    // leaves room for a filesystem path's terminating NUL.
    if (len >= sizeof(addr.sun_path)) return 0;
    memcpy(addr.sun_path, path, len);
    // "@name" is an abstract socket: its first byte is NUL.
    if (path[0] == '@') addr.sun_path[0] = '\0';
    // For an abstract name, the length counts exactly the name's bytes, the leading NUL included,
    // because trailing zeros would become part of the name. A filesystem path adds one byte for
    // its NUL. So "@n" gives offsetof+2 and "/run/x" gives offsetof+7.
    socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    if (path[0] != '@') addr_len += 1;

    // A fresh unconnected datagram socket for each message, so one sendto is one notify datagram.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    std::size_t text_len = strlen(text);
    ssize_t sent;
    do {
        // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE. Only EINTR is retried; any other
        // error ends the loop.
        sent = sendto(fd, text, text_len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), addr_len);
    } while (sent < 0 && errno == EINTR);
    // close can overwrite errno, so sendto's errno is saved and restored for the caller.
    int saved = errno;
    close(fd);
    errno = saved;
    // Only a whole datagram counts; a short count returns 0.
    return sent == static_cast<ssize_t>(text_len) ? 1 : 0;
}

// description goes into both Description= and SyslogIdentifier=. exec_start is inserted as given,
// so any path inside it must already be quoted with service_quote_path. ExecReload sends SIGHUP to
// the main process, the signal take_reload_signal polls for.
std::string service_unit_text(const char* description, const char* exec_start) {
    std::string text;
    text += "[Unit]\n";
    text += "Description=";
    text += description;
    text += "\nAfter=network.target\n\n";
    text += "[Service]\n";
    text += "Type=notify\n";
    text += "ExecStart=";
    text += exec_start;
    text += "\nExecReload=/bin/kill -HUP $MAINPID";
    text += "\nSyslogIdentifier=";
    text += description;
    text += "\n\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

// Backslash and double quote get a backslash, and a line feed becomes the two characters \n. % and
// $ are doubled so specifier and variable expansion leave them literal: /opt/a$b%c becomes
// /opt/a$$b%%c. A null path gives an empty string.
std::string service_quote_path(const char* path) {
    std::string out;
    for (const char* p = path; p && *p; ++p) {
        switch (*p) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            default: out += *p; break;
        }
    }
    return out;
}

// KX_SYSTEMCTL_WAIT counts only when KX_SYSTEMCTL is set too. "30" gives 30, while "", "0" and
// "12x" give 120.
int systemctl_wait_seconds() {
    const char* stand_in = getenv("KX_SYSTEMCTL");
    const char* text = getenv("KX_SYSTEMCTL_WAIT");
    if (!stand_in || !*stand_in || !text || !*text) return kSystemctlWaitSeconds;
    // Digits only; the machine's own systemctl always has the whole bound.
    long seconds = 0;
    // Parsing stops once the running value reaches the bound, so "999999999999" returns 120 at
    // "999" and the long never overflows.
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return kSystemctlWaitSeconds;
        seconds = seconds * 10 + (*p - '0');
        if (seconds >= kSystemctlWaitSeconds) return kSystemctlWaitSeconds;
    }
    return seconds > 0 ? static_cast<int>(seconds) : kSystemctlWaitSeconds;
}

// The bound is read again here, so the text matches the bound run_systemctl used as long as the
// environment has not changed in between.
std::string systemctl_overdue_text() {
    return "systemctl did not finish within " + std::to_string(systemctl_wait_seconds()) +
           " seconds and was ended";
}

namespace {

// The output callback for run_until_deadline. context is run_systemctl's output pointer, and when
// it is null the bytes are dropped.
void append_output(const char* bytes, std::size_t length, void* context) {
    if (context) static_cast<std::string*>(context)->append(bytes, length);
}

}  // namespace

// The program is wrapped in double quotes and the arguments are appended as given.
// request.command_line only points into command, which stays alive until run_until_deadline
// returns. The deadline is absolute: a 120 s bound gives monotonic_ms() + 120,000, and 1000LL
// keeps the product in long long.
int run_systemctl(const char* arguments, std::string* output) {
    std::string program = systemctl_program();
    std::string command = "\"" + program + "\" " + (arguments ? arguments : "");
    spawnRequest request;
    request.command_line = command.c_str();
    const long long deadline = monotonic_ms() + systemctl_wait_seconds() * 1000LL;
    return run_until_deadline(request, deadline, append_output, output);
}

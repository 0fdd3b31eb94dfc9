// The server as a systemd service: install, remove, status reports and the
// stop control.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/core.h"
#include "core/server.h"
#include "platform/platform.h"
#include "platform/service.h"

const char* const SERVICE_NAME = "KX Skelvane Service";

namespace {

std::mutex status_mutex;
int current_state = SERVICE_START_PENDING;
int check_point = 1;

constexpr int kStopWaitLimit = 60;

// Fails with errno set when the unit folder is no writable folder.
bool unit_folder_usable(const std::string& dir) {
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return access(dir.c_str(), W_OK) == 0;
}

std::string unit_state() {
    std::string out;
    run_systemctl("is-active kxappsvr.service", &out);
    std::size_t end = out.find_first_of("\r\n");
    if (end != std::string::npos) out.resize(end);
    return out;
}

bool state_is_running(const std::string& state) {
    return state == "active" || state == "activating" || state == "reloading" || state == "deactivating";
}

bool state_is_stopped(const std::string& state) { return state == "inactive" || state == "failed"; }

void print_flush(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

// Programs still running at a stop end as one that stays silent does.
constexpr int kProgramGraceMs = 5000;

struct stoppableRun {
    int (*body)();
    std::atomic<int> done{0};
    int result = 0;
};

void* stoppable_thread(void* arg) {
    stoppableRun* run = static_cast<stoppableRun*>(arg);
    run->result = run->body();
    run->done.store(1);
    return nullptr;
}

// Runs body on a thread of its own while this one waits for the signals of
// stop_set, calling on_stop for each; they are blocked in every thread
// started from here on. body's result, or -1 when no thread could start.
int run_until_stopped(int (*body)(), void (*on_stop)(), const sigset_t& stop_set) {
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    stoppableRun run;
    run.body = body;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, stoppable_thread, &run) != 0) return -1;
    while (!run.done.load()) {
        timespec wait{0, 250 * 1000 * 1000};
        if (sigtimedwait(&stop_set, nullptr, &wait) > 0) on_stop();
    }
    pthread_join(thread, nullptr);
    return run.result;
}

}  // namespace

char* get_system_error_text(char* out, int capacity) {
    int code = errno;
    if (!out || capacity <= 0) return out;
    out[0] = '\0';
    char buf[512];
    const char* text = strerror_r(code, buf, sizeof(buf));
    if (!text || !*text || static_cast<std::size_t>(capacity) < strlen(text) + 14) return out;
    format_text(out, capacity, "%s (0x%x)", text, static_cast<unsigned>(code));
    return out;
}

int set_service_status(int state, int exit_code, int wait_hint_ms) {
    (void)exit_code;
    std::lock_guard<std::mutex> hold(status_mutex);
    current_state = state;
    if (state != SERVICE_RUNNING && state != SERVICE_STOPPED) ++check_point;
    char message[256];
    switch (state) {
        case SERVICE_RUNNING: copy_string("READY=1", message, sizeof(message)); break;
        case SERVICE_STOP_PENDING:
            format_text(message, sizeof(message), "STOPPING=1\nEXTEND_TIMEOUT_USEC=%lld",
                        static_cast<long long>(wait_hint_ms) * 1000);
            break;
        case SERVICE_STOPPED: copy_string("STATUS=stopped", message, sizeof(message)); break;
        default: copy_string("STATUS=starting", message, sizeof(message)); break;
    }
    int sent = notify_service_manager(message);
    if (!sent) print_flush("SetServiceStatus");
    return sent;
}

int request_stop() { return stop_requested.fetch_add(1) + 1; }

void service_control_handler(int control) {
    if (control == SERVICE_CONTROL_STOP) {
        set_service_status(SERVICE_STOP_PENDING, 0, 4000);
        request_stop();
        return;
    }
    int state;
    {
        std::lock_guard<std::mutex> hold(status_mutex);
        state = current_state;
    }
    set_service_status(state, 0, 0);
}

int service_main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    // Cleared before running is reported, so an early stop is not lost.
    stop_requested.store(0);
    // Ready only once the port listens: a listener that cannot be set up
    // never reports running.
    int result = run_listener([] { return set_service_status(SERVICE_RUNNING, 0, 4000); });
    if (result == 0) {
        // Programs still running may take their grace beyond the stop's first hint.
        if (running_children() > 0) set_service_status(SERVICE_STOP_PENDING, 0, kProgramGraceMs + 2000);
        end_all_children(kProgramGraceMs);
    }
    set_service_status(SERVICE_STOPPED, 0, 0);
    return result;
}

int run_foreground() {
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    int result = run_until_stopped([] { return run_listener(); }, [] { request_stop(); }, stop_set);
    // Nothing the server started outlives it.
    end_all_children(kProgramGraceMs);
    return result;
}

int service_dispatch() {
    if (!started_by_service_manager()) return -1;
    // SIGTERM is the stop control: every thread blocks it and this one waits for it.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    int result = run_until_stopped([] { return service_main(0, nullptr); },
                                   [] { service_control_handler(SERVICE_CONTROL_STOP); }, stop_set);
    return result != 0 ? 1 : 0;
}

int install_service(const char* folder) {
    char error[512];
    char self[512];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self));
    if (n < 0 || n >= static_cast<ssize_t>(sizeof(self))) {
        if (n >= 0) errno = ENAMETOOLONG;
        get_system_error_text(error, sizeof(error));
        printf("Unable to install service %s: %s\n", SERVICE_NAME, error);
        fflush(stdout);
        return -1;
    }
    self[n] = '\0';
    if (!folder) folder = "";
    // systemd starts the service in "/": a relative folder must become absolute.
    std::string absolute = folder;
    if (folder[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof(cwd))) {
            get_system_error_text(error, sizeof(error));
            printf("Unable to install service %s: %s\n", SERVICE_NAME, error);
            fflush(stdout);
            return -1;
        }
        const char* rest = folder;
        while (rest[0] == '.' && rest[1] == '/') rest += 2;
        absolute = cwd;
        if (*rest && strcmp(rest, ".") != 0) absolute = absolute + (absolute.back() == '/' ? "" : "/") + rest;
    }
    folder = absolute.c_str();

    std::string quoted_self = service_quote_path(self);
    std::string quoted_folder = service_quote_path(folder);
    char command[1024];
    format_text(command, sizeof(command), "\"%s\" -b \"%s\" -l \"%s/logs/kxappsvr.log\"", quoted_self.c_str(),
                quoted_folder.c_str(), quoted_folder.c_str());

    std::string dir = service_unit_folder();
    if (!unit_folder_usable(dir)) {
        get_system_error_text(error, sizeof(error));
        printf("OSCM failure: %s\n", error);
        fflush(stdout);
        return -1;
    }

    std::string path = service_unit_path();
    bool created = false;
    // A cut command line would start some other program: refuse it.
    if (strlen(command) >= sizeof(command) - 1) {
        errno = ENAMETOOLONG;
    } else {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const std::string text = service_unit_text(SERVICE_NAME, command);
            bool written = write_all(fd, text.data(), text.size()) == 0;
            int saved = errno;
            if (close(fd) != 0) written = false;
            else errno = saved;
            if (!written) {
                saved = errno;
                unlink(path.c_str());
                errno = saved;
            } else {
                created = true;
            }
        }
    }
    if (!created) {
        get_system_error_text(error, sizeof(error));
        printf("CS failure: %s\n", error);
        fflush(stdout);
        return -1;
    }

    std::string output;
    int rc = run_systemctl("enable kxappsvr.service", &output);
    if (rc != 0) {
        // A unit that does not start with the system is no installed service.
        unlink(path.c_str());
        printf("CS failure: systemctl enable kxappsvr.service failed (exit code %d)\n", rc);
        fflush(stdout);
        return -1;
    }
    printf("%s installed successfully!\n", SERVICE_NAME);
    fflush(stdout);
    return 0;
}

int remove_service() {
    char error[512];
    std::string dir = service_unit_folder();
    if (!unit_folder_usable(dir)) {
        get_system_error_text(error, sizeof(error));
        printf("OSCM failure - %s\n", error);
        fflush(stdout);
        return -1;
    }
    std::string path = service_unit_path();
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) {
        get_system_error_text(error, sizeof(error));
        printf("OS failure - %s\n", error);
        fflush(stdout);
        return -1;
    }

    std::string state = unit_state();
    if (state_is_running(state) && run_systemctl("stop --no-block kxappsvr.service", nullptr) == 0) {
        printf("%s stopping service...", SERVICE_NAME);
        fflush(stdout);
        sleep(1);
        state = unit_state();
        for (int waited = 0; state == "deactivating" && waited < kStopWaitLimit; ++waited) {
            print_flush(".");
            sleep(1);
            state = unit_state();
        }
        if (state_is_stopped(state)) printf("\n%s stopped.\n", SERVICE_NAME);
        else printf("\n%s unable to stop.\n", SERVICE_NAME);
        fflush(stdout);
    }

    run_systemctl("disable kxappsvr.service", nullptr);
    if (unlink(path.c_str()) != 0) {
        get_system_error_text(error, sizeof(error));
        printf("DS failure - %s\n", error);
        fflush(stdout);
        return -1;
    }
    run_systemctl("daemon-reload", nullptr);
    printf("%s removed successfully!\n", SERVICE_NAME);
    fflush(stdout);
    return 0;
}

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

struct dispatchState {
    std::atomic<int> done{0};
    int result = 0;
};

void* service_thread(void* arg) {
    dispatchState* state = static_cast<dispatchState*>(arg);
    state->result = service_main(0, nullptr);
    state->done.store(1);
    return nullptr;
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
    set_service_status(SERVICE_STOPPED, 0, 0);
    return result;
}

int service_dispatch() {
    if (!started_by_service_manager()) return -1;
    // SIGTERM is the stop control: every thread blocks it and this one waits for it.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

    dispatchState state;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, service_thread, &state) != 0) return 1;
    while (!state.done.load()) {
        timespec wait{0, 250 * 1000 * 1000};
        int sig = sigtimedwait(&stop_set, nullptr, &wait);
        if (sig == SIGTERM) service_control_handler(SERVICE_CONTROL_STOP);
    }
    pthread_join(thread, nullptr);
    return state.result != 0 ? 1 : 0;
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

// The server as a systemd service: install, remove, status reports and the
// stop control.
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/entry.h"
#include "core/strings.h"
#include "core/server.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/service.h"
#include "platform/thread.h"

const char* const SERVICE_NAME = "KX Skelvane Service";

namespace {

std::mutex status_mutex;
int current_state = SERVICE_START_PENDING;
int check_point = 1;

constexpr int kStopWaitLimit = 60;

// Fails with errno set when the unit folder is no writable folder.
bool unit_folder_usable(const std::string& dir) { return writable_folder(dir.c_str()) == 0; }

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
        if (running_children() > 0) set_service_status(SERVICE_STOP_PENDING, 0, kChildEndGraceMs + 2000);
        end_all_children(kChildEndGraceMs);
    }
    set_service_status(SERVICE_STOPPED, 0, 0);
    return result;
}

namespace {

// Where to go and how to reload, once the port listens: the port that is
// bound, not the one somebody meant to write. Standard error, which a
// quiet foreground run keeps for what the terminal must show.
int tell_foreground_start() {
    const int port = config_snapshot()->tcp_port;
    const int pid = own_process_id();
    fprintf(stderr,
            "kxappsvr: serving http://127.0.0.1:%d/ (port %d of every interface) as process %d; "
            "kill -HUP %d reloads the configuration, Ctrl-C stops the server.\n",
            port, port, pid, pid);
    fflush(stderr);
    return 1;
}

}  // namespace

int run_foreground() {
    static const int stops[] = {SIGTERM, SIGINT};
    int result = run_until_signalled([] { return run_listener(tell_foreground_start); }, [] { request_stop(); },
                                     stops, 2);
    // Nothing the server started outlives it.
    end_all_children(kChildEndGraceMs);
    return result;
}

int service_dispatch() {
    if (!started_by_service_manager()) return -1;
    // SIGTERM is the stop control: every thread blocks it and this one waits for it.
    static const int stops[] = {SIGTERM};
    int result = run_until_signalled([] { return service_main(0, nullptr); },
                                     [] { service_control_handler(SERVICE_CONTROL_STOP); }, stops, 1);
    return result != 0 ? 1 : 0;
}

int install_service(const char* folder) {
    char error[512];
    char self[512];
    if (own_program_path(self, sizeof(self)) != 0) {
        get_system_error_text(error, sizeof(error));
        printf("Unable to install service %s: %s\n", SERVICE_NAME, error);
        fflush(stdout);
        return -1;
    }
    if (!folder) folder = "";
    // systemd starts the service in "/": a relative folder must become absolute.
    std::string absolute = folder;
    if (folder[0] != '/') {
        char cwd[PATH_MAX];
        if (current_folder(cwd, sizeof(cwd)) != 0) {
            get_system_error_text(error, sizeof(error));
            printf("Unable to install service %s: %s\n", SERVICE_NAME, error);
            fflush(stdout);
            return -1;
        }
        const char* rest = folder;
        while (rest[0] == '.' && rest[1] == '/') rest += 2;
        absolute = cwd;
        if (*rest && strcmp(rest, ".") != 0) {
            // A path cut here makes a command line longer than the unit
            // takes, which is refused below.
            char joined[2 * PATH_MAX];
            join_path(cwd, rest, joined, sizeof(joined));
            absolute = joined;
        }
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
        const std::string text = service_unit_text(SERVICE_NAME, command);
        created = write_new_file(path.c_str(), text.data(), text.size(), 0644) == 0;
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
        remove_file(path.c_str());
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
    if (entry_exists(path.c_str()) != 0) {
        get_system_error_text(error, sizeof(error));
        printf("OS failure - %s\n", error);
        fflush(stdout);
        return -1;
    }

    std::string state = unit_state();
    if (state_is_running(state) && run_systemctl("stop --no-block kxappsvr.service", nullptr) == 0) {
        printf("%s stopping service...", SERVICE_NAME);
        fflush(stdout);
        pause_thread(1000);
        state = unit_state();
        for (int waited = 0; state == "deactivating" && waited < kStopWaitLimit; ++waited) {
            print_flush(".");
            pause_thread(1000);
            state = unit_state();
        }
        if (state_is_stopped(state)) printf("\n%s stopped.\n", SERVICE_NAME);
        else printf("\n%s unable to stop.\n", SERVICE_NAME);
        fflush(stdout);
    }

    run_systemctl("disable kxappsvr.service", nullptr);
    if (remove_file(path.c_str()) != 0) {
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

// The server as a systemd service: status reports, the stop control and
// the foreground run.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/config.h"
#include "core/listener.h"
#include "core/service.h"
#include "core/strings.h"
#include "platform/process.h"
#include "platform/systemd.h"
#include "platform/thread.h"

const char* const SERVICE_NAME = "KX Skelvane Service";

namespace {

std::mutex status_mutex;
int current_state = SERVICE_START_PENDING;
int check_point = 1;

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
    if (!sent) {
        fputs("SetServiceStatus", stdout);
        fflush(stdout);
    }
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


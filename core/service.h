// The server as a service: its status reports and stop control, the
// foreground run, and installing or removing the systemd unit.
#pragma once

enum {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
};
enum { SERVICE_CONTROL_STOP = 1, SERVICE_CONTROL_INTERROGATE = 4 };
extern const char* const SERVICE_NAME;  // "KX Skelvane Service"

int set_service_status(int state, int exit_code, int wait_hint_ms);
void service_control_handler(int control);
// Runs the listener as the service; returns the listener's result. A stop
// ends the programs still running first.
int service_main(int argc, char** argv);
// Runs the listener in the foreground until SIGTERM or SIGINT, then ends the
// programs still running. The listener's result: 0 after a stop, -1 when it
// could not be set up.
int run_foreground();
int request_stop();
char* get_system_error_text(char* out, int capacity);
// Hands the run to the service manager. -1 at once when the process was not
// started by it; otherwise the service's result once it has stopped (0, or
// non-zero when the listener could not be set up).
int service_dispatch();

// Each prints its outcome: 0 when the unit was written (removed), -1 otherwise.
int install_service(const char* folder);
int remove_service();

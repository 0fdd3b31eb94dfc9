// The server's own routines behind core.h: the listener and its workers, keep-alive
// rules and the service control. Used by the core and its tests.
#pragma once

#include "core/records.h"

// ---- keep_alive.cpp ----
// Keep-alive rules known once the headers are read: 0 when the connection
// must close after this request (request_index counts from 0).
int request_allows_keep_alive(const httpRequest* req, int request_index);
enum { MAX_REQUESTS_PER_CONNECTION = 50 };

// ---- dispatch.cpp ----
// What the request pipeline asks of the worker pool that runs it.
struct poolHooks {
    // Called before a module that may hold its worker for long runs.
    void (*before_long_run)(const void* context) = nullptr;
    const void* context = nullptr;
};
// ANSWERED: the request was answered (or cannot be). AWAIT_BODY: nothing was
// sent; the body its module reads must first be gathered behind the head
// (conn.request_bytes from conn.start), and the request is then served again.
enum class serveOutcome : unsigned char { ANSWERED, AWAIT_BODY };
// Answers one request of the connection whose read-ahead buffer is conn and
// whose head is in it: reads the head, finds the handler's module, checks the
// login and runs the module. keep_alive_decision tells afterwards whether the
// connection goes on.
serveOutcome serve_request(int sock, httpRequest& req, httpResponse& resp, connBuffer& conn, const poolHooks& hooks);

// ---- listener.cpp ----

#include <atomic>
// Where a connection of the worker pool is. SERVING: a worker owns it;
// HANDING_OVER: its worker is arming it in the ready set; WAITING: the set
// owns it until its report is taken; EXPIRED: the sweep ended its wait.
enum class connState : int { SERVING, HANDING_OVER, WAITING, EXPIRED };
// The one step between two states: true when state was from and is now to.
// Acquires what the last owner published and releases what the caller wrote.
bool conn_state_change(std::atomic<connState>& state, connState from, connState to);
// Takes a reported connection for a worker: waits out a hand-over still
// running, then returns the state it was taken from (WAITING or EXPIRED).
connState conn_take_reported(std::atomic<connState>& state);

// ---- service.cpp ----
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

// Module dispatch, the request pipeline and basic authorisation.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/config.h"
#include "core/records.h"

// The module table is defined beside main, which names every module, and
// handed to the core before the listener starts (tests hand their own).
void set_module_table(const moduleEntry* table, int count);
// 1 when the configured module name chooses an entry of the table (as
// dispatch matches it), 0 when it chooses none, -1 before a table is handed in.
int module_known(const char* module);
// The entry the configured module name chooses (null: none).
const moduleEntry* find_module(const char* module);
// Runs the check_settings of each handler's module (once, at start).
void check_handler_settings(const Config& c);
// A module's entry points, for the module the handler's configured name
// (module) chose: entry, null when it chose none.
int module_initialize(const moduleEntry* entry, const char* module, int sock, httpRequest* req, httpResponse* resp);
int module_execute(const moduleEntry* entry, const char* module, int sock, httpRequest* req, httpResponse* resp);
// True when the request's handler asks for a login: its AuthType begins
// with "Basic", or its module never serves without one.
bool login_required(const httpRequest* req);
int auth_basic(httpRequest* req, httpResponse* resp);

// ---- the request pipeline (dispatch.cpp) ----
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

// ---- the brake on failed logins (login_brake.cpp) ----
// Failed logins allowed from one client address within a window; the next
// attempt starts a block during which the address's logins are refused
// without being checked.
constexpr int kLoginFailuresAllowed = 10;
constexpr long long kLoginWindowMs = 60 * 1000;
constexpr long long kLoginBlockMs = 60 * 1000;
// Addresses remembered at once.
constexpr std::size_t kLoginAddressesKept = 4096;
// Password checks that may wait for a free place, per processor.
constexpr int kLoginQueuePerProcessor = 4;

struct loginRecord {
    int failures = 0;
    int in_flight = 0;
    long long window_start = 0;  // monotonic_ms
    long long blocked_until = 0;
};
struct loginBrake {
    std::mutex lock;
    std::unordered_map<std::string, loginRecord> records;
};
// Reserves a login attempt for the address: false when the address is
// blocked, or when its failures in the window and its attempts still being
// checked reach kLoginFailuresAllowed.
bool login_attempt_begin(loginBrake& brake, const char* address, long long now_ms);
enum loginOutcome { LOGIN_GRANTED, LOGIN_FAILED, LOGIN_UNCHECKED };
// Ends a reserved attempt. A success clears the address's failures; true
// when this failure starts the address's block.
bool login_attempt_end(loginBrake& brake, const char* address, loginOutcome outcome, long long now_ms);

// Password checks at most limit at once, at most queue more waiting.
struct loginGate {
    std::mutex lock;
    std::condition_variable freed;
    int limit = 1;
    int queue = 0;
    int running = 0;
    int waiting = 0;
};
// Takes a place, waiting while the queue has room: false when it has none.
bool login_gate_enter(loginGate& gate);
void login_gate_leave(loginGate& gate);

// The server's brake, and its gate of one check per processor.
loginBrake& login_brake();
loginGate& login_gate();

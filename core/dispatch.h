// Module dispatch, the request pipeline and basic authorisation.
#pragma once

#include <cstddef>
#include <string>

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
// Runs the check_settings of each handler's module and names the logins no
// one can match (at start and at each reload).
void check_handler_settings(const Config& c);
// A module's entry points, for the module the handler's configured name
// (module) chose: entry, null when it chose none.
int module_initialize(const moduleEntry* entry, const char* module, int sock, httpRequest* req, httpResponse* resp);
int module_execute(const moduleEntry* entry, const char* module, int sock, httpRequest* req, httpResponse* resp);
// True when the request's handler asks for a login: its AuthType begins
// with "Basic", or its module never serves without one.
bool login_required(const httpRequest* req);
// The longest plain AuthPassword that a login can match (it is compared
// whole); a longer one is named at start and matches nothing.
constexpr std::size_t kPlainPasswordChars = 255;
int auth_basic(httpRequest* req, httpResponse* resp);

// ---- the request pipeline (dispatch.cpp) ----
// What the request pipeline asks of the worker pool that runs it.
struct poolHooks {
    // Called before a module that may hold its worker for long runs.
    void (*before_long_run)(const void* context) = nullptr;
    const void* context = nullptr;
    // The request waited too long for a worker: it gets 503 with
    // Retry-After instead of its module.
    bool waited_too_long = false;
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


// The listener: the listening socket, the wait set and the worker pool
// that serves its connections.
#pragma once

#include <atomic>

// on_listening, when given, runs once the port is bound and listening; a
// result of 0 from it ends the listener as a failed set-up.
int run_listener(int (*on_listening)() = nullptr);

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

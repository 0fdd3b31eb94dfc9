// The brake on failed logins, the gate that bounds password checks, and the
// logins recently checked in full (login_brake.cpp).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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
    // The handler of each failure in the window: a success clears only its
    // own handler's failures.
    std::vector<std::string> failed;
    int in_flight = 0;
    long long window_start = 0;  // monotonic_ms
    long long blocked_until = 0;
    long long last_seen = 0;
};
struct loginBrake {
    std::mutex lock;
    std::unordered_map<std::string, loginRecord> records;
};
// Reserves a login attempt for the address: false when the address is
// blocked, when its failures in the window and its attempts still being
// checked reach kLoginFailuresAllowed, or when the table is full of
// addresses that may not be forgotten yet.
bool login_attempt_begin(loginBrake& brake, const char* address, long long now_ms);
enum loginOutcome { LOGIN_GRANTED, LOGIN_FAILED, LOGIN_UNCHECKED };
// Ends a reserved attempt at the handler's login. A success clears the
// address's failures at that handler only; true when this failure starts
// the address's block.
bool login_attempt_end(loginBrake& brake, const char* address, const char* handler, loginOutcome outcome,
                       long long now_ms);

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

// Logins that passed the full check lately, kept as keyed digests only (the
// key is drawn per process), so that a browser holding the right login is
// not held up by the gate while others guess.
constexpr std::size_t kLoginPassesKept = 32;
constexpr long long kLoginPassMs = 10 * 60 * 1000;
constexpr std::size_t kLoginDigestBytes = 32;
struct loginPass {
    unsigned char digest[kLoginDigestBytes];
    long long checked_at;  // monotonic_ms
};
struct loginPasses {
    std::mutex lock;
    unsigned char key[32] = {};
    bool keyed = false;
    // The configuration the passes were checked against: another one
    // forgets them all.
    std::weak_ptr<const void> conf;
    std::vector<loginPass> passes;
};
// The keyed digest of text; false when no key could be drawn.
bool login_digest(loginPasses& passes, const std::string& text, unsigned char out[kLoginDigestBytes]);
// True when the digest passed the full check under conf within kLoginPassMs.
bool login_pass_known(loginPasses& passes, const std::shared_ptr<const void>& conf,
                      const unsigned char digest[kLoginDigestBytes], long long now_ms);
// Remembers a digest that passed the full check under conf (the oldest
// makes room beyond kLoginPassesKept).
void login_pass_remember(loginPasses& passes, const std::shared_ptr<const void>& conf,
                         const unsigned char digest[kLoginDigestBytes], long long now_ms);

// The server's brake, its gate of one check per processor, and its passes.
loginBrake& login_brake();
loginGate& login_gate();
loginPasses& login_passes();

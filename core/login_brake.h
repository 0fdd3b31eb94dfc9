// The brake on failed logins, the gate that bounds password checks, and the
// logins recently checked in full (login_brake.cpp).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Failed logins allowed from one client address within the last
// kLoginWindowMs: the failure that reaches the count starts a block, during
// which the address's logins are refused without being checked (a login
// remembered as right still passes).
constexpr int kLoginFailuresAllowed = 10;
constexpr long long kLoginWindowMs = 60 * 1000;
constexpr long long kLoginBlockMs = 60 * 1000;
// The same for the address's network (the /24 of an IPv4 address): many
// addresses of one network get no more guesses than this between them.
constexpr int kLoginNetworkFailuresAllowed = 50;
// Addresses and networks remembered at once. A place is never taken from
// one that still counts, and a new address takes one only where its network
// has one too: while none is free, the attempts of addresses without a
// place share one budget of failures in the window, and are refused while
// it is spent. Each such address also counts in one of the spare places,
// chosen by a keyed hash of the address, which keeps the address's own
// limit: the addresses that share one share its limit, and its block holds
// for each of them that has no place of its own, even once there is room.
constexpr std::size_t kLoginAddressesKept = 65536;
constexpr std::size_t kLoginNetworksKept = 8192;
constexpr int kLoginOverflowFailuresAllowed = 100;
constexpr std::size_t kLoginSparePlaces = 4096;
// Checks one address may have in flight at once: more get 503, and are no
// failure. They are counted for every address, placed or not, in places
// chosen by a keyed hash of the address.
constexpr int kLoginChecksPerAddress = 16;
constexpr std::size_t kLoginFlightPlaces = 65536;
// Password checks that may wait for a free place, per processor.
constexpr int kLoginQueuePerProcessor = 4;

// Times are kept as milliseconds in 32 bits that wrap: only distances
// between recent times are read, and the sweep (at least once a window
// while logins come, and after any quiet time) forgets old ones before
// they could pass for new.
using loginTick = std::uint32_t;

// The last failures within the window, oldest first, and where Tagged the
// (keyed) tag of the handler each one missed.
template <int N, bool Tagged = false>
struct loginFailures {
    loginTick at[N];
    std::uint16_t handler[Tagged ? N : 1];
    std::uint8_t count = 0;
};
struct loginRecord {
    loginFailures<kLoginFailuresAllowed, true> failures;
    bool blocked = false;
    loginTick blocked_until = 0;
};
struct loginNetworkRecord {
    loginFailures<kLoginNetworkFailuresAllowed> failures;
    bool blocked = false;
    loginTick blocked_until = 0;
};
struct loginBrake {
    std::mutex lock;
    bool started = false;
    long long base_ms = 0;        // monotonic_ms of tick 0
    long long last_sweep_ms = 0;  // when expired records were last forgotten
    std::uint64_t hash_key = 0;   // of handler tags and of the hashed places
    std::unordered_map<std::uint32_t, loginRecord> records;            // by IPv4 address
    std::unordered_map<std::uint32_t, loginNetworkRecord> networks;  // by /24
    loginFailures<kLoginOverflowFailuresAllowed> overflow;           // addresses without a place
    std::vector<loginRecord> spare;                                   // kLoginSparePlaces, by hash
    std::vector<std::uint16_t> in_flight;                             // kLoginFlightPlaces, by hash
};
enum class loginAdmission {
    CHECK,    // the attempt may be checked
    BLOCKED,  // too many failures lately: 429
    BUSY,     // too many of the address's checks in flight: 503
};
// Reserves a login attempt for the address.
loginAdmission login_attempt_begin(loginBrake& brake, const char* address, long long now_ms);
enum loginOutcome { LOGIN_GRANTED, LOGIN_FAILED, LOGIN_UNCHECKED };
// The block a failure started, if any.
enum class loginBlock { NONE, ADDRESS, NETWORK };
// Ends a reserved attempt at the handler's login. Only a failure counts; a
// success clears the address's failures at that handler only.
loginBlock login_attempt_end(loginBrake& brake, const char* address, const char* handler, loginOutcome outcome,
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
// not held up by the brake or the gate while others guess. Each configured
// handler (by its configured name, whatever case a request spells it in)
// has places of its own: logins at one cannot push out another's.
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
    std::map<std::string, std::vector<loginPass>> by_handler;
};
// The keyed digest of text; false when no key could be drawn.
bool login_digest(loginPasses& passes, const std::string& text, unsigned char out[kLoginDigestBytes]);
// True when the digest passed the full check at the handler under conf
// within kLoginPassMs.
bool login_pass_known(loginPasses& passes, const std::shared_ptr<const void>& conf, const std::string& handler,
                      const unsigned char digest[kLoginDigestBytes], long long now_ms);
// Remembers a digest that passed the full check at the handler under conf
// (the handler's oldest makes room beyond kLoginPassesKept).
void login_pass_remember(loginPasses& passes, const std::shared_ptr<const void>& conf, const std::string& handler,
                         const unsigned char digest[kLoginDigestBytes], long long now_ms);

// The server's brake, its gate of one check per processor, and its passes.
loginBrake& login_brake();
loginGate& login_gate();
loginPasses& login_passes();

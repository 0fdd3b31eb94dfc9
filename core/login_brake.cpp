// The brake on failed logins: a password check may cost a fraction of a
// second of CPU and megabytes of memory (a yescrypt hash), so guessing must
// neither pay off nor tie the server up.
#include "core/login_brake.h"

#include <algorithm>

#include "core/coding.h"
#include "core/log.h"
#include "platform/password.h"
#include "platform/thread.h"

namespace {

// Ticks are the milliseconds since base_ms cut to 32 bits, so they wrap after about 49.7 days;
// sweep moves base_ms to the present after any quiet time long enough for that to matter.
loginTick tick_of(const loginBrake& brake, long long now_ms) {
    return static_cast<loginTick>(now_ms - brake.base_ms);
}

// Milliseconds since a tick, or until it when negative (ticks wrap).
long long since(loginTick now, loginTick then) {
    // Reading the unsigned difference as signed gives the true distance across a wrap: now 5 and
    // then 0xFFFFFFFB give 10. Distances of 2^31 ms or more come out wrong, which is why sweep
    // forgets everything after a long quiet time.
    return static_cast<std::int32_t>(now - then);
}

// Shifts the entries from n on to the front, keeping their order; n must not exceed count, and
// zero or less changes nothing.
template <int N, bool Tagged>
void drop_oldest(loginFailures<N, Tagged>& failures, int n) {
    if (n <= 0) return;
    for (int i = n; i < failures.count; ++i) {
        failures.at[i - n] = failures.at[i];
        if constexpr (Tagged) failures.handler[i - n] = failures.handler[i];
    }
    failures.count = static_cast<std::uint8_t>(failures.count - n);
}

// Only the failures within the last window count: older ones go.
template <int N, bool Tagged>
void slide(loginFailures<N, Tagged>& failures, loginTick now) {
    // The failures are kept oldest first, so counting the expired ones from the front is enough.
    // With failures at 0 and 30000 and now at 70000, only the first is 60000 or more old, so old
    // is 1.
    int old = 0;
    while (old < failures.count && since(now, failures.at[old]) >= kLoginWindowMs) ++old;
    drop_oldest(failures, old);
}

// Adds a failure; true when the window then holds N of them.
template <int N, bool Tagged>
bool add_failure(loginFailures<N, Tagged>& failures, loginTick now, std::uint16_t handler) {
    // A window that is already full loses its oldest entry, so count never exceeds N. The failure
    // that brings count to N reports true, and start_block then empties the list, so a further
    // block needs N fresh failures.
    slide(failures, now);
    if (failures.count == N) drop_oldest(failures, 1);
    failures.at[failures.count] = now;
    if constexpr (Tagged) failures.handler[failures.count] = handler;
    ++failures.count;
    return failures.count == N;
}

template <typename Record>
bool blocked_now(Record& record, loginTick now) {
    // A block ends once blocked_until is no longer ahead of now; the flag is cleared here, at the
    // next look, rather than by a timer.
    if (record.blocked && since(record.blocked_until, now) <= 0) record.blocked = false;
    return record.blocked;
}

template <typename Record>
void start_block(Record& record, loginTick now) {
    record.failures.count = 0;
    record.blocked = true;
    record.blocked_until = static_cast<loginTick>(now + kLoginBlockMs);
}

template <typename Record>
bool record_idle(Record& record, loginTick now) {
    // This slides the record as a side effect, so sweep calls it on the spare places just to prune
    // them and ignores the result.
    slide(record.failures, now);
    return record.failures.count == 0 && !blocked_now(record, now);
}

// The IPv4 address as a number, and its /24. Any other text (the listener
// takes IPv4 only) stands for itself, as a network of its own.
struct addressKey {
    std::uint32_t address = 0;
    std::uint32_t network = 0;
};
addressKey key_of(const char* text) {
    std::uint32_t value = 0;
    int parts = 0;
    const char* p = text;
    while (parts < 4) {
        if (*p < '0' || *p > '9') break;
        unsigned part = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) part = part * 10 + static_cast<unsigned>(*p++ - '0'), ++digits;
        if (part > 255 || digits > 3) break;
        value = (value << 8) | part;
        ++parts;
        if (parts < 4 && *p++ != '.') break;
    }
    if (parts == 4 && *p == '\0') return {value, value & 0xffffff00u};
    const auto hashed = static_cast<std::uint32_t>(std::hash<std::string>{}(text));
    return {hashed, hashed};
}

std::uint16_t handler_tag(const loginBrake& brake, const char* handler) {
    const std::uint64_t h = (std::hash<std::string>{}(handler) ^ brake.hash_key) * 0x9e3779b97f4a7c15ull;
    return static_cast<std::uint16_t>(h >> 48);
}

// The place of an address among count hashed places (keyed, so that nobody
// can choose an address that shares another's).
std::size_t hashed_place(const loginBrake& brake, std::uint32_t address, std::size_t count) {
    // The address is mixed with the process key, and the high 32 bits pick the place modulo count;
    // spare and flight places use the same hash with different counts.
    std::uint64_t h = (address ^ brake.hash_key) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
    h *= 0x94d049bb133111ebull;
    return static_cast<std::size_t>((h >> 32) % count);
}
loginRecord& spare_place(loginBrake& brake, std::uint32_t address) {
    return brake.spare[hashed_place(brake, address, kLoginSparePlaces)];
}
std::uint16_t& flight_place(loginBrake& brake, std::uint32_t address) {
    return brake.in_flight[hashed_place(brake, address, kLoginFlightPlaces)];
}

// Runs once, under the brake's lock, on the first begin or end. The random key, the time base and
// the fixed-size spare and flight vectors are all set here.
void start_brake(loginBrake& brake, long long now_ms) {
    if (brake.started) return;
    brake.started = true;
    brake.base_ms = now_ms;
    brake.last_sweep_ms = now_ms;
    if (random_bytes(&brake.hash_key, sizeof brake.hash_key) != 0) brake.hash_key = 0;
    brake.spare.assign(kLoginSparePlaces, loginRecord{});
    brake.in_flight.assign(kLoginFlightPlaces, 0);
}

// Forgets what no longer counts. After a quiet time longer than ticks can
// tell apart, everything has ended.
void sweep(loginBrake& brake, long long now_ms) {
    // After at least 2^30 ms of quiet, every record, network, overflow entry and spare place is
    // dropped and ticks restart from now. in_flight is kept, because it counts checks that began
    // and have not yet ended.
    const long long quiet = now_ms - brake.last_sweep_ms;
    brake.last_sweep_ms = now_ms;
    if (quiet >= (1LL << 30)) {
        brake.records.clear();
        brake.networks.clear();
        brake.overflow.count = 0;
        brake.spare.assign(kLoginSparePlaces, loginRecord{});
        brake.base_ms = now_ms;
        return;
    }
    // Otherwise only records that have no failures in the window and no running block are erased.
    // Spare places are never erased; they are only slid and unblocked.
    const loginTick now = tick_of(brake, now_ms);
    for (auto it = brake.records.begin(); it != brake.records.end();)
        it = record_idle(it->second, now) ? brake.records.erase(it) : std::next(it);
    for (auto it = brake.networks.begin(); it != brake.networks.end();)
        it = record_idle(it->second, now) ? brake.networks.erase(it) : std::next(it);
    slide(brake.overflow, now);
    for (loginRecord& spare : brake.spare) record_idle(spare, now);
}

// Room for one more address or network: what no longer counts goes, looked
// for at most once a second while the table stays full.
template <typename Table>
bool has_room(loginBrake& brake, const Table& table, std::size_t kept, long long now_ms) {
    // While the table is full of records that still count, a sweep runs at most once a second, so
    // a flood of new addresses does not rescan the tables on every attempt.
    if (table.size() < kept) return true;
    if (now_ms - brake.last_sweep_ms >= 1000) sweep(brake, now_ms);
    return table.size() < kept;
}

// A new address takes a place only where its network has one too.
bool address_has_room(loginBrake& brake, std::uint32_t network, long long now_ms) {
    // A known network needs no new network place. Both tables must have room, so a full network
    // table keeps a new address out of records even when records has room.
    return (brake.networks.count(network) != 0 || has_room(brake, brake.networks, kLoginNetworksKept, now_ms)) &&
           has_room(brake, brake.records, kLoginAddressesKept, now_ms);
}

// Clears the failures at one handler.
void clear_handler(loginRecord& record, std::uint16_t tag) {
    // Compacts in place, keeping the order of the failures that remain.
    loginFailures<kLoginFailuresAllowed, true>& failures = record.failures;
    int kept = 0;
    for (int i = 0; i < failures.count; ++i) {
        if (failures.handler[i] == tag) continue;
        failures.at[kept] = failures.at[i];
        failures.handler[kept++] = failures.handler[i];
    }
    failures.count = static_cast<std::uint8_t>(kept);
}

}  // namespace

loginAdmission login_attempt_begin(loginBrake& brake, const char* address, long long now_ms) {
    // The checks run in a fixed order: network block, then the address's own record or its spare
    // place, then the shared overflow budget, and only then the in-flight count. Each CHECK must
    // be matched by one login_attempt_end for the same address.
    std::lock_guard<std::mutex> hold(brake.lock);
    start_brake(brake, now_ms);
    // A sweep runs at least once per window while attempts arrive, which keeps stored ticks from
    // growing old enough to be misread.
    if (now_ms - brake.last_sweep_ms >= kLoginWindowMs) sweep(brake, now_ms);
    const loginTick now = tick_of(brake, now_ms);
    const addressKey key = key_of(address);
    auto network = brake.networks.find(key.network);
    if (network != brake.networks.end() && blocked_now(network->second, now)) return loginAdmission::BLOCKED;
    auto found = brake.records.find(key.address);
    if (found != brake.records.end()) {
        if (blocked_now(found->second, now)) return loginAdmission::BLOCKED;
    } else if (blocked_now(spare_place(brake, key.address), now)) {
        // Blocked while it had no place: the block holds when room comes.
        return loginAdmission::BLOCKED;
    } else if (!address_has_room(brake, key.network, now_ms)) {
        // No place: its spare place keeps its own limit, and the addresses
        // without one share a budget.
        slide(brake.overflow, now);
        // The overflow list holds at most kLoginOverflowFailuresAllowed entries, so it is spent
        // once it is full within the window.
        if (brake.overflow.count >= kLoginOverflowFailuresAllowed) return loginAdmission::BLOCKED;
    }
    std::uint16_t& in_flight = flight_place(brake, key.address);
    // BUSY leaves the count unchanged, so no end call is expected for it.
    if (in_flight >= kLoginChecksPerAddress) return loginAdmission::BUSY;
    ++in_flight;
    return loginAdmission::CHECK;
}

loginBlock login_attempt_end(loginBrake& brake, const char* address, const char* handler, loginOutcome outcome,
                             long long now_ms) {
    std::lock_guard<std::mutex> hold(brake.lock);
    start_brake(brake, now_ms);
    const loginTick now = tick_of(brake, now_ms);
    const addressKey key = key_of(address);
    const std::uint16_t tag = handler_tag(brake, handler);
    std::uint16_t& in_flight = flight_place(brake, key.address);
    // A zero count is left at zero, so an extra end cannot wrap the counter.
    if (in_flight > 0) --in_flight;
    auto found = brake.records.find(key.address);
    loginBlock block = loginBlock::NONE;
    // Without a record of its own, the spare place is cleared, and other addresses hashed to that
    // place share it.
    if (outcome == LOGIN_GRANTED) {
        // The right login at one handler says nothing of the guesses at another.
        clear_handler(found != brake.records.end() ? found->second : spare_place(brake, key.address), tag);
    } else if (outcome == LOGIN_FAILED) {
        // A failure takes a record only when both tables have room; otherwise it counts in the
        // spare place.
        if (found == brake.records.end() && address_has_room(brake, key.network, now_ms))
            found = brake.records.emplace(key.address, loginRecord{}).first;
        bool placed = found != brake.records.end();
        loginRecord& record = placed ? found->second : spare_place(brake, key.address);
        if (add_failure(record.failures, now, tag)) {
            start_block(record, now);
            block = loginBlock::ADDRESS;
        }
        auto network = brake.networks.find(key.network);
        if (network == brake.networks.end() && has_room(brake, brake.networks, kLoginNetworksKept, now_ms))
            network = brake.networks.emplace(key.network, loginNetworkRecord{}).first;
        // An address whose network has no place also counts against the overflow budget, even when
        // the address has a record of its own.
        if (network == brake.networks.end()) placed = false;
        else if (add_failure(network->second.failures, now, 0)) {
            start_block(network->second, now);
            if (block == loginBlock::NONE) block = loginBlock::NETWORK;
        }
        if (!placed) add_failure(brake.overflow, now, 0);
    }
    // An address with nothing against it takes no room.
    found = brake.records.find(key.address);
    // LOGIN_UNCHECKED only releases the in-flight count above; this erase applies to every
    // outcome.
    if (found != brake.records.end() && record_idle(found->second, now)) brake.records.erase(found);
    return block;
}

bool login_gate_enter(loginGate& gate) {
    std::unique_lock<std::mutex> hold(gate.lock);
    if (gate.running < gate.limit) {
        ++gate.running;
        return true;
    }
    // When the queue is full the caller is refused at once rather than made to wait.
    if (gate.waiting >= gate.queue) return false;
    ++gate.waiting;
    // The predicate is checked again after each wake, so a spurious wake or a place taken first by
    // a new caller sends the waiter back to sleep.
    gate.freed.wait(hold, [&gate] { return gate.running < gate.limit; });
    --gate.waiting;
    ++gate.running;
    return true;
}

void login_gate_leave(loginGate& gate) {
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        --gate.running;
    }
    // The place is freed under the lock, and one waiter is woken outside it, because one place was
    // freed.
    gate.freed.notify_one();
}

loginBrake& login_brake() {
    // The object is allocated and never deleted, so no destructor runs at exit while other threads
    // may still use it.
    static loginBrake* const brake = new loginBrake;
    return *brake;
}

loginGate& login_gate() {
    static loginGate* const gate = [] {
        auto* made = new loginGate;
        made->limit = online_processors();
        // For example, 8 processors give 8 running checks and 32 waiting.
        made->queue = kLoginQueuePerProcessor * made->limit;
        return made;
    }();
    return *gate;
}

namespace {

bool same_configuration(const loginPasses& passes, const std::shared_ptr<const void>& conf) {
    // Two pointers are the same configuration when neither owner orders before the other, meaning
    // they share a control block. This still holds after the remembered configuration has expired,
    // so a new configuration at the same address counts as another one.
    return !passes.conf.owner_before(conf) && !conf.owner_before(passes.conf);
}

// Passes checked under another configuration are forgotten: its password or
// its handlers may differ.
void follow_configuration(loginPasses& passes, const std::shared_ptr<const void>& conf) {
    if (same_configuration(passes, conf)) return;
    passes.by_handler.clear();
    passes.conf = conf;
}

bool same_digest(const unsigned char* a, const unsigned char* b) {
    // Every byte is compared, with no early exit, so the time taken does not depend on where two
    // digests first differ.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < kLoginDigestBytes; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

bool login_digest(loginPasses& passes, const std::string& text, unsigned char out[kLoginDigestBytes]) {
    std::lock_guard<std::mutex> hold(passes.lock);
    // The key is drawn lazily under the lock. If drawing fails, the structure stays unkeyed and
    // the next call tries again.
    if (!passes.keyed) {
        if (random_bytes(passes.key, sizeof passes.key) != 0) return false;
        passes.keyed = true;
    }
    hmac_sha256(passes.key, sizeof passes.key, text.data(), text.size(), out);
    return true;
}

bool login_pass_known(loginPasses& passes, const std::shared_ptr<const void>& conf, const std::string& handler,
                      const unsigned char digest[kLoginDigestBytes], long long now_ms) {
    std::lock_guard<std::mutex> hold(passes.lock);
    follow_configuration(passes, conf);
    auto places = passes.by_handler.find(handler);
    if (places == passes.by_handler.end()) return false;
    // Expired passes are removed only here, on lookup.
    std::erase_if(places->second, [now_ms](const loginPass& pass) { return now_ms - pass.checked_at >= kLoginPassMs; });
    bool known = false;
    // same_digest sits on the left of the ||, so every remembered pass is compared even after a
    // match.
    for (const loginPass& pass : places->second) known = same_digest(pass.digest, digest) || known;
    return known;
}

void login_pass_remember(loginPasses& passes, const std::shared_ptr<const void>& conf, const std::string& handler,
                         const unsigned char digest[kLoginDigestBytes], long long now_ms) {
    std::lock_guard<std::mutex> hold(passes.lock);
    follow_configuration(passes, conf);
    // operator[] creates an empty list for a handler that has none yet.
    std::vector<loginPass>& places = passes.by_handler[handler];
    for (loginPass& pass : places) {
        if (!same_digest(pass.digest, digest)) continue;
        pass.checked_at = now_ms;
        return;
    }
    // When the list is full, the pass checked longest ago makes room.
    if (places.size() >= kLoginPassesKept) {
        auto oldest = std::min_element(places.begin(), places.end(),
                                       [](const loginPass& a, const loginPass& b) { return a.checked_at < b.checked_at; });
        places.erase(oldest);
    }
    loginPass pass;
    std::copy(digest, digest + kLoginDigestBytes, pass.digest);
    pass.checked_at = now_ms;
    places.push_back(pass);
}

loginPasses& login_passes() {
    static loginPasses* const passes = new loginPasses;
    return *passes;
}

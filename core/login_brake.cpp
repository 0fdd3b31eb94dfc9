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

bool record_idle(const loginRecord& record, long long now_ms) {
    return record.in_flight == 0 && record.failed.empty() && now_ms >= record.blocked_until;
}

// An address whose window and block have both passed is remembered no longer.
bool record_expired(const loginRecord& record, long long now_ms) {
    return record.in_flight == 0 && now_ms >= record.blocked_until &&
           (record.failed.empty() || now_ms >= record.window_start + kLoginWindowMs);
}

void forget_expired(loginBrake& brake, long long now_ms) {
    for (auto it = brake.records.begin(); it != brake.records.end();) {
        if (record_expired(it->second, now_ms)) it = brake.records.erase(it);
        else ++it;
    }
}

// Room for one more address: the one seen longest ago whose attempt is
// neither blocked nor being checked goes. False when every address is.
bool make_room(loginBrake& brake, long long now_ms) {
    auto oldest = brake.records.end();
    for (auto it = brake.records.begin(); it != brake.records.end(); ++it) {
        const loginRecord& record = it->second;
        if (record.in_flight > 0 || now_ms < record.blocked_until) continue;
        if (oldest == brake.records.end() || record.last_seen < oldest->second.last_seen) oldest = it;
    }
    if (oldest == brake.records.end()) return false;
    brake.records.erase(oldest);
    return true;
}

}  // namespace

bool login_attempt_begin(loginBrake& brake, const char* address, long long now_ms) {
    std::lock_guard<std::mutex> hold(brake.lock);
    auto found = brake.records.find(address);
    if (found == brake.records.end()) {
        if (brake.records.size() >= kLoginAddressesKept) forget_expired(brake, now_ms);
        // A full table never lets an address through unrecorded: while no
        // address can make room, a new one is braked like a blocked one.
        if (brake.records.size() >= kLoginAddressesKept && !make_room(brake, now_ms)) return false;
        found = brake.records.emplace(address, loginRecord{}).first;
        found->second.window_start = now_ms;
    }
    loginRecord& record = found->second;
    record.last_seen = now_ms;
    if (now_ms < record.blocked_until) return false;
    if (now_ms >= record.window_start + kLoginWindowMs) {
        record.window_start = now_ms;
        record.failed.clear();
    }
    // Attempts still being checked count as failures until they end: a burst
    // of parallel guesses gets no more checks than a row of them.
    if (static_cast<int>(record.failed.size()) + record.in_flight >= kLoginFailuresAllowed) return false;
    ++record.in_flight;
    return true;
}

bool login_attempt_end(loginBrake& brake, const char* address, const char* handler, loginOutcome outcome,
                       long long now_ms) {
    std::lock_guard<std::mutex> hold(brake.lock);
    auto found = brake.records.find(address);
    if (found == brake.records.end()) return false;
    loginRecord& record = found->second;
    if (record.in_flight > 0) --record.in_flight;
    record.last_seen = now_ms;
    bool blocks = false;
    if (outcome == LOGIN_GRANTED) {
        // The right login at one handler says nothing of the guesses at another.
        std::erase(record.failed, std::string(handler));
    } else if (outcome == LOGIN_FAILED) {
        record.failed.emplace_back(handler);
        if (static_cast<int>(record.failed.size()) >= kLoginFailuresAllowed) {
            record.failed.clear();
            record.window_start = now_ms;
            record.blocked_until = now_ms + kLoginBlockMs;
            blocks = true;
        }
    }
    // An address with nothing against it takes no room.
    if (record_idle(record, now_ms)) brake.records.erase(found);
    return blocks;
}

bool login_gate_enter(loginGate& gate) {
    std::unique_lock<std::mutex> hold(gate.lock);
    if (gate.running < gate.limit) {
        ++gate.running;
        return true;
    }
    if (gate.waiting >= gate.queue) return false;
    ++gate.waiting;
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
    gate.freed.notify_one();
}

loginBrake& login_brake() {
    static loginBrake* const brake = new loginBrake;
    return *brake;
}

loginGate& login_gate() {
    static loginGate* const gate = [] {
        auto* made = new loginGate;
        made->limit = online_processors();
        made->queue = kLoginQueuePerProcessor * made->limit;
        return made;
    }();
    return *gate;
}

namespace {

bool same_configuration(const loginPasses& passes, const std::shared_ptr<const void>& conf) {
    return !passes.conf.owner_before(conf) && !conf.owner_before(passes.conf);
}

// Passes checked under another configuration are forgotten: its password or
// its handlers may differ.
void follow_configuration(loginPasses& passes, const std::shared_ptr<const void>& conf) {
    if (same_configuration(passes, conf)) return;
    passes.passes.clear();
    passes.conf = conf;
}

bool same_digest(const unsigned char* a, const unsigned char* b) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < kLoginDigestBytes; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

bool login_digest(loginPasses& passes, const std::string& text, unsigned char out[kLoginDigestBytes]) {
    std::lock_guard<std::mutex> hold(passes.lock);
    if (!passes.keyed) {
        if (random_bytes(passes.key, sizeof passes.key) != 0) return false;
        passes.keyed = true;
    }
    hmac_sha256(passes.key, sizeof passes.key, text.data(), text.size(), out);
    return true;
}

bool login_pass_known(loginPasses& passes, const std::shared_ptr<const void>& conf,
                      const unsigned char digest[kLoginDigestBytes], long long now_ms) {
    std::lock_guard<std::mutex> hold(passes.lock);
    follow_configuration(passes, conf);
    std::erase_if(passes.passes, [now_ms](const loginPass& pass) { return now_ms - pass.checked_at >= kLoginPassMs; });
    bool known = false;
    for (const loginPass& pass : passes.passes) known = same_digest(pass.digest, digest) || known;
    return known;
}

void login_pass_remember(loginPasses& passes, const std::shared_ptr<const void>& conf,
                         const unsigned char digest[kLoginDigestBytes], long long now_ms) {
    std::lock_guard<std::mutex> hold(passes.lock);
    follow_configuration(passes, conf);
    for (loginPass& pass : passes.passes) {
        if (!same_digest(pass.digest, digest)) continue;
        pass.checked_at = now_ms;
        return;
    }
    if (passes.passes.size() >= kLoginPassesKept) {
        auto oldest = std::min_element(passes.passes.begin(), passes.passes.end(),
                                       [](const loginPass& a, const loginPass& b) { return a.checked_at < b.checked_at; });
        passes.passes.erase(oldest);
    }
    loginPass pass;
    std::copy(digest, digest + kLoginDigestBytes, pass.digest);
    pass.checked_at = now_ms;
    passes.passes.push_back(pass);
}

loginPasses& login_passes() {
    static loginPasses* const passes = new loginPasses;
    return *passes;
}

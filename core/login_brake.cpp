// The brake on failed logins: a password check may cost a fraction of a
// second of CPU and megabytes of memory (a yescrypt hash), so guessing must
// neither pay off nor tie the server up.
#include "core/dispatch.h"
#include "core/log.h"
#include "platform/thread.h"

namespace {

// An address whose window and block have both passed is remembered no longer.
bool record_expired(const loginRecord& record, long long now_ms) {
    return record.in_flight == 0 && now_ms >= record.window_start + kLoginWindowMs && now_ms >= record.blocked_until;
}

void forget_expired(loginBrake& brake, long long now_ms) {
    for (auto it = brake.records.begin(); it != brake.records.end();) {
        if (record_expired(it->second, now_ms)) it = brake.records.erase(it);
        else ++it;
    }
}

}  // namespace

bool login_attempt_begin(loginBrake& brake, const char* address, long long now_ms) {
    std::lock_guard<std::mutex> hold(brake.lock);
    auto found = brake.records.find(address);
    if (found == brake.records.end()) {
        if (brake.records.size() >= kLoginAddressesKept) forget_expired(brake, now_ms);
        // Too many addresses at once to remember: the gate still bounds what they cost.
        if (brake.records.size() >= kLoginAddressesKept) return true;
        found = brake.records.emplace(address, loginRecord{}).first;
        found->second.window_start = now_ms;
    }
    loginRecord& record = found->second;
    if (now_ms < record.blocked_until) return false;
    if (now_ms >= record.window_start + kLoginWindowMs) {
        record.window_start = now_ms;
        record.failures = 0;
    }
    // Attempts still being checked count as failures until they end: a burst
    // of parallel guesses gets no more checks than a row of them.
    if (record.failures + record.in_flight >= kLoginFailuresAllowed) return false;
    ++record.in_flight;
    return true;
}

bool login_attempt_end(loginBrake& brake, const char* address, loginOutcome outcome, long long now_ms) {
    std::lock_guard<std::mutex> hold(brake.lock);
    auto found = brake.records.find(address);
    if (found == brake.records.end()) return false;
    loginRecord& record = found->second;
    if (record.in_flight > 0) --record.in_flight;
    if (outcome == LOGIN_UNCHECKED) return false;
    if (outcome == LOGIN_GRANTED) {
        record.failures = 0;
        return false;
    }
    ++record.failures;
    if (record.failures < kLoginFailuresAllowed) return false;
    record.failures = 0;
    record.window_start = now_ms;
    record.blocked_until = now_ms + kLoginBlockMs;
    return true;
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

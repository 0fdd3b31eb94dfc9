// The brake on failed logins and the gate that bounds password checks,
// each on an instance of its own, with the clock handed in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/login_brake.h"

namespace {

// Fails as many logins from the address as the brake lets begin.
int fail_until_refused(loginBrake& brake, const char* address, long long now) {
    int checked = 0;
    while (login_attempt_begin(brake, address, now)) {
        login_attempt_end(brake, address, "config", LOGIN_FAILED, now);
        if (++checked > 10 * kLoginFailuresAllowed) break;
    }
    return checked;
}

}  // namespace

TEST(LoginBrake, AFewFailuresThenABlockThatEnds) {
    loginBrake brake;
    const long long start = 1000000;
    EXPECT_EQ(fail_until_refused(brake, "192.0.2.1", start), kLoginFailuresAllowed);
    // Blocked, without a check, for the block time: the right password too.
    EXPECT_FALSE(login_attempt_begin(brake, "192.0.2.1", start + kLoginBlockMs - 1));
    // Another address is not held up.
    ASSERT_TRUE(login_attempt_begin(brake, "192.0.2.2", start));
    login_attempt_end(brake, "192.0.2.2", "config", LOGIN_GRANTED, start);
    // Once the block ends, the address gets its allowance again.
    EXPECT_EQ(fail_until_refused(brake, "192.0.2.1", start + kLoginBlockMs), kLoginFailuresAllowed);
}

TEST(LoginBrake, TheLastFailureAloneStartsTheBlock) {
    loginBrake brake;
    int started = 0;
    for (int i = 0; i < kLoginFailuresAllowed; ++i) {
        ASSERT_TRUE(login_attempt_begin(brake, "192.0.2.1", 0));
        started += login_attempt_end(brake, "192.0.2.1", "config", LOGIN_FAILED, 0) ? 1 : 0;
    }
    EXPECT_EQ(started, 1);
}

TEST(LoginBrake, FailuresOutsideTheWindowAndBeforeASuccessAreForgotten) {
    struct Case {
        const char* name;
        long long second_round_at;  // when the next failures come
        loginOutcome between;       // what came between the two rounds
    } cases[] = {
        {"a window later", kLoginWindowMs, LOGIN_UNCHECKED},
        {"after a success", 1, LOGIN_GRANTED},
    };
    for (const Case& c : cases) {
        loginBrake brake;
        for (int i = 0; i < kLoginFailuresAllowed - 1; ++i) {
            ASSERT_TRUE(login_attempt_begin(brake, "192.0.2.1", 0));
            login_attempt_end(brake, "192.0.2.1", "config", LOGIN_FAILED, 0);
        }
        ASSERT_TRUE(login_attempt_begin(brake, "192.0.2.1", 0));
        login_attempt_end(brake, "192.0.2.1", "config", c.between, 0);
        EXPECT_EQ(fail_until_refused(brake, "192.0.2.1", c.second_round_at), kLoginFailuresAllowed) << c.name;
    }
    // An attempt that was never checked (the gate was full) is no failure.
    loginBrake brake;
    for (int i = 0; i < 3 * kLoginFailuresAllowed; ++i) {
        ASSERT_TRUE(login_attempt_begin(brake, "192.0.2.1", 0));
        login_attempt_end(brake, "192.0.2.1", "config", LOGIN_UNCHECKED, 0);
    }
}

// Attempts being checked count: a burst of parallel guesses gets no more
// checks than a row of them.
TEST(LoginBrake, AttemptsInFlightCount) {
    loginBrake brake;
    int begun = 0;
    while (begun < 10 * kLoginFailuresAllowed && login_attempt_begin(brake, "192.0.2.1", 0)) ++begun;
    EXPECT_EQ(begun, kLoginFailuresAllowed);
}

// Many addresses at once: the oldest that no longer matter are forgotten,
// and the brake never grows beyond its bound.
TEST(LoginBrake, RemembersABoundedNumberOfAddresses) {
    loginBrake brake;
    const std::size_t many = kLoginAddressesKept + 100;
    for (std::size_t i = 0; i < many; ++i) {
        const std::string address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        ASSERT_TRUE(login_attempt_begin(brake, address.c_str(), 0));
        login_attempt_end(brake, address.c_str(), "config", LOGIN_FAILED, 0);
    }
    EXPECT_LE(brake.records.size(), kLoginAddressesKept);
    // A window and a block later, the old ones make room for new ones.
    const long long later = kLoginWindowMs + kLoginBlockMs;
    ASSERT_TRUE(login_attempt_begin(brake, "172.16.0.1", later));
    EXPECT_LT(brake.records.size(), 10u);
}

// At most limit checks at once, at most queue more waiting, the rest refused.
TEST(LoginGate, BoundsChecksAndWaiters) {
    loginGate gate;
    gate.limit = 2;
    gate.queue = 3;
    ASSERT_TRUE(login_gate_enter(gate));
    ASSERT_TRUE(login_gate_enter(gate));
    std::atomic<int> inside{2};
    std::atomic<int> most{2};
    std::atomic<int> entered{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (!login_gate_enter(gate)) return;
            ++entered;
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            --inside;
            login_gate_leave(gate);
        });
    }
    // Once three wait, the queue is full: the next one is refused at once.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> hold(gate.lock);
            if (gate.waiting == 3) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(login_gate_enter(gate));
    --inside;
    login_gate_leave(gate);
    --inside;
    login_gate_leave(gate);
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(entered.load(), 3);
    EXPECT_LE(most.load(), 2);
    EXPECT_EQ(gate.running, 0);
    EXPECT_EQ(gate.waiting, 0);
}

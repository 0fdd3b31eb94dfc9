// The brake on failed logins and the gate that bounds password checks,
// each on an instance of its own, with the clock handed in.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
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

// Failures are counted against the handler whose login they missed: the
// right login at another handler clears none of them.
TEST(LoginBrake, ASuccessClearsOnlyItsOwnHandlersFailures) {
    loginBrake brake;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(login_attempt_begin(brake, "127.0.0.9", 0));
            login_attempt_end(brake, "127.0.0.9", "config", LOGIN_FAILED, 0);
        }
        ASSERT_TRUE(login_attempt_begin(brake, "127.0.0.9", 0));
        login_attempt_end(brake, "127.0.0.9", "priv", LOGIN_GRANTED, 0);
    }
    // Eight failures at "config" stand: two more start the block.
    EXPECT_EQ(fail_until_refused(brake, "127.0.0.9", 0), kLoginFailuresAllowed - 8);
    // A success at the handler itself clears its own failures.
    loginBrake own;
    for (int i = 0; i < kLoginFailuresAllowed - 1; ++i) {
        ASSERT_TRUE(login_attempt_begin(own, "127.0.0.9", 0));
        login_attempt_end(own, "127.0.0.9", "priv", LOGIN_FAILED, 0);
    }
    ASSERT_TRUE(login_attempt_begin(own, "127.0.0.9", 0));
    login_attempt_end(own, "127.0.0.9", "priv", LOGIN_GRANTED, 0);
    EXPECT_EQ(fail_until_refused(own, "127.0.0.9", 0), kLoginFailuresAllowed);
}

// However many addresses come, none goes unrecorded: a full table makes room
// by forgetting the address seen longest ago that is not blocked; while every
// address is blocked or being checked, a new one is braked.
TEST(LoginBrake, AFullTableNeverLetsAnAddressThroughUnbraked) {
    auto address = [](std::size_t i) {
        return "127." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256);
    };
    // Every place taken by a blocked address.
    loginBrake brake;
    for (std::size_t i = 0; i < kLoginAddressesKept; ++i) ASSERT_EQ(fail_until_refused(brake, address(i).c_str(), 0),
                                                                    kLoginFailuresAllowed);
    ASSERT_EQ(brake.records.size(), kLoginAddressesKept);
    // A fresh address gets no check while they are blocked...
    for (int i = 0; i < 25; ++i) EXPECT_FALSE(login_attempt_begin(brake, "127.200.0.1", 1000 + i));
    // ...and its allowance once a block ends.
    EXPECT_EQ(fail_until_refused(brake, "127.200.0.1", kLoginBlockMs), kLoginFailuresAllowed);

    // Places taken by addresses with a few failures: the new one takes the
    // oldest's place and is counted from its first guess.
    loginBrake busy;
    for (std::size_t i = 0; i < kLoginAddressesKept; ++i) {
        ASSERT_TRUE(login_attempt_begin(busy, address(i).c_str(), static_cast<long long>(i)));
        login_attempt_end(busy, address(i).c_str(), "config", LOGIN_FAILED, static_cast<long long>(i));
    }
    EXPECT_EQ(fail_until_refused(busy, "127.200.0.2", 5000), kLoginFailuresAllowed);
    EXPECT_FALSE(login_attempt_begin(busy, "127.200.0.2", 5001));
    EXPECT_EQ(busy.records.size(), kLoginAddressesKept);
    EXPECT_EQ(busy.records.count(address(0)), 0u);
    EXPECT_EQ(busy.records.count(address(1)), 1u);
}

// An address that never failed, or whose attempt was never checked, takes no
// place: a flood of unchecked attempts cannot fill the table.
TEST(LoginBrake, AnAddressWithNothingAgainstItIsNotKept) {
    loginBrake brake;
    for (int i = 0; i < 100; ++i) {
        const std::string address = "127.1.0." + std::to_string(i);
        ASSERT_TRUE(login_attempt_begin(brake, address.c_str(), 0));
        login_attempt_end(brake, address.c_str(), "config", i % 2 ? LOGIN_UNCHECKED : LOGIN_GRANTED, 0);
    }
    EXPECT_EQ(brake.records.size(), 0u);
}

// A login that passed the full check is known again, under the same
// configuration, for a bounded time; at most kLoginPassesKept are kept, as
// keyed digests only.
TEST(LoginPasses, KnownUnderTheSameConfigurationForABoundedTime) {
    loginPasses passes;
    auto conf = std::make_shared<int>(1);
    auto digest = [&passes](const std::string& text) {
        std::array<unsigned char, kLoginDigestBytes> out{};
        EXPECT_TRUE(login_digest(passes, text, out.data()));
        return out;
    };
    const auto admin = digest(std::string("config\0admin\0pw\0Basic YWRtaW46cHc=", 33));
    EXPECT_FALSE(login_pass_known(passes, conf, admin.data(), 0));
    login_pass_remember(passes, conf, admin.data(), 0);
    EXPECT_TRUE(login_pass_known(passes, conf, admin.data(), kLoginPassMs - 1));
    // Nothing else passes: another text, another configuration, a later time.
    EXPECT_FALSE(login_pass_known(passes, conf, digest("config\0admin\0pw\0Basic other").data(), 1));
    EXPECT_FALSE(login_pass_known(passes, conf, admin.data(), kLoginPassMs));
    login_pass_remember(passes, conf, admin.data(), 0);
    auto changed = std::make_shared<int>(1);
    EXPECT_FALSE(login_pass_known(passes, changed, admin.data(), 1));
    // The configuration seen before counts as another once more: its passes went.
    EXPECT_FALSE(login_pass_known(passes, conf, admin.data(), 1));
    // The digest is keyed: not the text, and another process's key gives another.
    loginPasses other;
    std::array<unsigned char, kLoginDigestBytes> elsewhere{};
    ASSERT_TRUE(login_digest(other, "same text", elsewhere.data()));
    EXPECT_NE(digest("same text"), elsewhere);
    // Bounded in number: the oldest make room.
    for (int i = 0; i < static_cast<int>(kLoginPassesKept) + 5; ++i)
        login_pass_remember(passes, conf, digest("login " + std::to_string(i)).data(), 10 + i);
    EXPECT_EQ(passes.passes.size(), kLoginPassesKept);
    EXPECT_FALSE(login_pass_known(passes, conf, digest("login 0").data(), 100));
    EXPECT_TRUE(login_pass_known(passes, conf, digest("login " + std::to_string(kLoginPassesKept + 4)).data(), 100));
}

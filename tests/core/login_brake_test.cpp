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

// The promises the README makes, in its own figures.
constexpr int kAllowed = 10;               // failures per address
constexpr int kNetworkAllowed = 50;        // failures per /24
constexpr long long kMinute = 60 * 1000;   // window and block, in ms
constexpr std::size_t kAddresses = 65536;  // addresses remembered at once

bool begins(loginBrake& brake, const char* address, long long now) {
    return login_attempt_begin(brake, address, now) == loginAdmission::CHECK;
}

// Fails as many logins from the address as the brake lets begin.
int fail_until_refused(loginBrake& brake, const char* address, long long now) {
    int checked = 0;
    while (begins(brake, address, now)) {
        login_attempt_end(brake, address, "config", LOGIN_FAILED, now);
        if (++checked > 10 * kAllowed) break;
    }
    return checked;
}

std::string address_of(std::size_t i, int first = 10) {
    return std::to_string(first) + "." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

}  // namespace

TEST(LoginBrake, AFewFailuresThenABlockThatEnds) {
    loginBrake brake;
    const long long start = 1000000;
    EXPECT_EQ(fail_until_refused(brake, "192.0.2.1", start), kAllowed);
    // Blocked, without a check, for the block time: the right password too.
    EXPECT_EQ(login_attempt_begin(brake, "192.0.2.1", start + kMinute - 1), loginAdmission::BLOCKED);
    // Another address is not held up.
    ASSERT_TRUE(begins(brake, "192.0.3.2", start));
    login_attempt_end(brake, "192.0.3.2", "config", LOGIN_GRANTED, start);
    // Once the block ends, the address gets its allowance again.
    EXPECT_EQ(fail_until_refused(brake, "192.0.2.1", start + kMinute), kAllowed);
}

TEST(LoginBrake, TheTenthFailureAloneStartsTheBlock) {
    loginBrake brake;
    for (int i = 1; i <= kAllowed; ++i) {
        ASSERT_TRUE(begins(brake, "192.0.2.1", 0));
        EXPECT_EQ(login_attempt_end(brake, "192.0.2.1", "config", LOGIN_FAILED, 0),
                  i == kAllowed ? loginBlock::ADDRESS : loginBlock::NONE)
            << i;
    }
}

TEST(LoginBrake, FailuresOutsideTheWindowAndBeforeASuccessAreForgotten) {
    struct Case {
        const char* name;
        long long second_round_at;  // when the next failures come
        loginOutcome between;       // what came between the two rounds
    } cases[] = {
        {"a window later", kMinute, LOGIN_UNCHECKED},
        {"after a success", 1, LOGIN_GRANTED},
    };
    for (const Case& c : cases) {
        loginBrake brake;
        for (int i = 0; i < kAllowed - 1; ++i) {
            ASSERT_TRUE(begins(brake, "192.0.2.1", 0));
            login_attempt_end(brake, "192.0.2.1", "config", LOGIN_FAILED, 0);
        }
        ASSERT_TRUE(begins(brake, "192.0.2.1", 0));
        login_attempt_end(brake, "192.0.2.1", "config", c.between, 0);
        EXPECT_EQ(fail_until_refused(brake, "192.0.2.1", c.second_round_at), kAllowed) << c.name;
    }
    // An attempt that was never checked (the gate was full) is no failure.
    loginBrake brake;
    for (int i = 0; i < 3 * kAllowed; ++i) {
        ASSERT_TRUE(begins(brake, "192.0.2.1", 0));
        login_attempt_end(brake, "192.0.2.1", "config", LOGIN_UNCHECKED, 0);
    }
}

// The window slides: what counts is the failures of the last 60 seconds,
// wherever a minute began.
TEST(LoginBrake, TheWindowSlides) {
    struct Case {
        const char* name;
        std::vector<std::pair<long long, int>> before;  // (when, failures)
        long long then;
        int allowed_then;
    } cases[] = {
        {"1 at 0 s, 8 at 59.3 s, then at 60.3 s", {{0, 1}, {59300, 8}}, 60300, 2},
        {"9 at 0.5 s, then at 59.9 s", {{500, 9}}, 59900, 1},
        {"9 at 0.5 s, then at 60.5 s", {{500, 9}}, 60500, 10},
        {"5 at 0 s, 4 at 30 s, then at 61 s", {{0, 5}, {30000, 4}}, 61000, 6},
    };
    for (const Case& c : cases) {
        loginBrake brake;
        for (const auto& [when, n] : c.before) {
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(begins(brake, "192.0.2.1", when)) << c.name;
                login_attempt_end(brake, "192.0.2.1", "config", LOGIN_FAILED, when);
            }
        }
        EXPECT_EQ(fail_until_refused(brake, "192.0.2.1", c.then), c.allowed_then) << c.name;
    }
}

// Checks in flight are no failures: parallel right logins from one address
// all begin, up to a bound of their own; beyond it BUSY, which counts as
// nothing against the address.
TEST(LoginBrake, ChecksInFlightAreBoundedApartFromFailures) {
    loginBrake brake;
    // Nine failures stand: nine more attempts may still be checked at once.
    for (int i = 0; i < kAllowed - 1; ++i) {
        ASSERT_TRUE(begins(brake, "192.0.2.1", 0));
        login_attempt_end(brake, "192.0.2.1", "config", LOGIN_FAILED, 0);
    }
    for (int i = 0; i < kAllowed - 1; ++i) EXPECT_TRUE(begins(brake, "192.0.2.1", 1)) << i;
    for (int i = 0; i < kAllowed - 1; ++i) login_attempt_end(brake, "192.0.2.1", "config", LOGIN_GRANTED, 2);
    // 16 at once from one address, the 17th is told to come back.
    int begun = 0;
    while (begun < 100 && begins(brake, "192.0.2.9", 0)) ++begun;
    EXPECT_EQ(begun, 16);
    EXPECT_EQ(login_attempt_begin(brake, "192.0.2.9", 0), loginAdmission::BUSY);
    for (int i = 0; i < begun; ++i) login_attempt_end(brake, "192.0.2.9", "config", LOGIN_UNCHECKED, 0);
    EXPECT_EQ(fail_until_refused(brake, "192.0.2.9", 1), kAllowed);
}

// Many addresses at once: the brake never grows beyond its bound, and what
// no longer matters is forgotten.
TEST(LoginBrake, RemembersABoundedNumberOfAddresses) {
    loginBrake brake;
    // 100,000 addresses, each in a /24 of its own, one failure each: 8,192
    // networks are kept, and the rest share the budget of 100.
    int failed = 0;
    for (std::size_t i = 0; i < 100000; ++i) {
        const std::string address = address_of(i * 256, 10 + static_cast<int>(i / 65536));
        if (begins(brake, address.c_str(), 0)) {
            login_attempt_end(brake, address.c_str(), "config", LOGIN_FAILED, 0);
            ++failed;
        }
        ASSERT_LE(brake.records.size(), kAddresses);
        ASSERT_LE(brake.networks.size(), 8192u);
    }
    EXPECT_EQ(failed, 8192 + 100);
    // A window and a block later, the old ones make room for new ones.
    const long long later = 2 * kMinute;
    ASSERT_TRUE(begins(brake, "172.16.0.1", later));
    EXPECT_LT(brake.records.size(), 10u);
    EXPECT_LT(brake.networks.size(), 10u);
}

// More addresses than the table holds get no more guesses for it: a place is
// never taken from an address that still counts, and the addresses without
// one share a budget of 100 failures within the last minute.
TEST(LoginBrake, AFullTableNeverLetsAnAddressThroughUnbraked) {
    loginBrake brake;
    // Every place taken by an address with a failure.
    ASSERT_TRUE(begins(brake, "192.0.2.1", 0));
    login_attempt_end(brake, "192.0.2.1", "config", LOGIN_FAILED, 0);
    const loginRecord one = brake.records.begin()->second;
    for (std::uint32_t i = 0; brake.records.size() < kAddresses; ++i) brake.records.emplace(0x0b000000u + i, one);
    int checked = 0;
    int blocked = 0;
    for (std::size_t i = 0; i < 1000; ++i) {
        const std::string address = address_of(i * 256, 12);
        const long long now = 1000 + static_cast<long long>(i);
        if (!begins(brake, address.c_str(), now)) {
            ++blocked;
            continue;
        }
        ++checked;
        login_attempt_end(brake, address.c_str(), "config", LOGIN_FAILED, now);
    }
    EXPECT_EQ(checked, 100);
    EXPECT_EQ(blocked, 900);
    EXPECT_EQ(brake.records.count(0x0b000000u), 1u);  // nobody's place was taken
    // Once the first places free up, a new address gets its own allowance.
    EXPECT_EQ(fail_until_refused(brake, "192.0.9.1", kMinute + 2000), kAllowed);
}

// An address the full table has no place for keeps its own limits: 10
// failures within the minute, then refused for the minute (however much of
// the shared budget is left), and 16 checks at once, the 17th BUSY. Other
// addresses without a place are not held up by it.
TEST(LoginBrake, AnAddressWithoutAPlaceKeepsItsOwnLimits) {
    loginBrake brake;
    ASSERT_TRUE(begins(brake, "192.0.2.1", 0));
    login_attempt_end(brake, "192.0.2.1", "config", LOGIN_FAILED, 0);
    const loginRecord one = brake.records.begin()->second;
    for (std::uint32_t i = 0; brake.records.size() < kAddresses; ++i) brake.records.emplace(0x0b000000u + i, one);
    // One failure after another, as fast as the brake lets them begin.
    EXPECT_EQ(fail_until_refused(brake, "12.0.0.1", 1000), kAllowed);
    EXPECT_EQ(login_attempt_begin(brake, "12.0.0.1", 1000 + kMinute - 1000), loginAdmission::BLOCKED);
    EXPECT_EQ(brake.records.count(0x0c000001u), 0u);  // it never had a place
    // Checks at once from another address without a place.
    int begun = 0;
    while (begun < 100 && begins(brake, "12.0.1.1", 1000)) ++begun;
    EXPECT_EQ(begun, 16);
    EXPECT_EQ(login_attempt_begin(brake, "12.0.1.1", 1000), loginAdmission::BUSY);
    for (int i = 0; i < begun; ++i) login_attempt_end(brake, "12.0.1.1", "config", LOGIN_UNCHECKED, 1000);
    // Others without a place still get in (the shared budget is not spent);
    // one of a few may share the blocked address's spare place.
    int admitted = 0;
    for (const char* other : {"12.0.2.1", "12.0.3.1", "12.0.4.1"}) {
        if (!begins(brake, other, 2000)) continue;
        ++admitted;
        login_attempt_end(brake, other, "config", LOGIN_GRANTED, 2000);
    }
    EXPECT_GE(admitted, 2);
}

// The brake keeps its promise at any age of the process: after a long quiet
// time, and across weeks of steady use.
TEST(LoginBrake, HoldsAtAnyAge) {
    const long long day = 24LL * 3600 * 1000;
    for (const long long start : {day, 13 * day, 50 * day, (1LL << 32) + 1000, 400 * day}) {
        loginBrake brake;
        for (int k = 0; k < kAllowed - 1; ++k) {
            ASSERT_TRUE(begins(brake, "192.0.2.1", 0));
            login_attempt_end(brake, "192.0.2.1", "config", LOGIN_FAILED, 0);
        }
        EXPECT_EQ(fail_until_refused(brake, "192.0.2.1", start), kAllowed) << start;
        EXPECT_EQ(login_attempt_begin(brake, "192.0.2.1", start + kMinute - 1), loginAdmission::BLOCKED) << start;
        EXPECT_EQ(fail_until_refused(brake, "192.0.2.1", start + kMinute), kAllowed) << start;
    }
    // Steady use for 60 days, one failure from somewhere every 30 s; one
    // address fails nine times, then once more 30 s later: blocked, wherever
    // in those days it happens.
    loginBrake brake;
    long long now = 0;
    for (int i = 0; now < 60 * day; ++i, now += 30000) {
        const std::string address = address_of(static_cast<std::size_t>(i % 50000), 11);
        if (begins(brake, address.c_str(), now)) login_attempt_end(brake, address.c_str(), "config", LOGIN_FAILED, now);
        if (i % 4000 != 3999) continue;
        for (int k = 0; k < kAllowed - 1; ++k) {
            ASSERT_TRUE(begins(brake, "192.0.2.5", now));
            login_attempt_end(brake, "192.0.2.5", "config", LOGIN_FAILED, now);
        }
        now += 30000;
        ASSERT_TRUE(begins(brake, "192.0.2.5", now));
        EXPECT_EQ(login_attempt_end(brake, "192.0.2.5", "config", LOGIN_FAILED, now), loginBlock::ADDRESS) << now;
        now += 2 * kMinute;
    }
}

// The rotating flood: 4,200 addresses in turn, each one wrong login, 13
// rounds within 11 seconds. Each /24 gets its 50 failures, then 429s.
TEST(LoginBrake, ARotatingFloodIsBraked) {
    loginBrake brake;
    const std::size_t addresses = 4200;
    const int rounds = 13;
    int failures = 0;
    int blocked = 0;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < addresses; ++i) {
            const std::string address = "127.3." + std::to_string(i / 256) + "." + std::to_string(i % 256);
            const long long now = (round * static_cast<long long>(addresses) + static_cast<long long>(i)) * 11000 /
                                  (rounds * static_cast<long long>(addresses));
            if (!begins(brake, address.c_str(), now)) {
                ++blocked;
                continue;
            }
            ++failures;
            login_attempt_end(brake, address.c_str(), "config", LOGIN_FAILED, now);
        }
    }
    const int networks = 17;  // 127.3.0.0/24 to 127.3.16.0/24
    EXPECT_LE(failures, networks * kNetworkAllowed);
    EXPECT_EQ(failures + blocked, rounds * static_cast<int>(addresses));
    // A right login from another network is not held up.
    ASSERT_TRUE(begins(brake, "127.4.0.1", 11000));
    login_attempt_end(brake, "127.4.0.1", "config", LOGIN_GRANTED, 11000);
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
            ASSERT_TRUE(begins(brake, "127.0.0.9", 0));
            login_attempt_end(brake, "127.0.0.9", "config", LOGIN_FAILED, 0);
        }
        ASSERT_TRUE(begins(brake, "127.0.0.9", 0));
        login_attempt_end(brake, "127.0.0.9", "priv", LOGIN_GRANTED, 0);
    }
    // Eight failures at "config" stand: two more start the block.
    EXPECT_EQ(fail_until_refused(brake, "127.0.0.9", 0), kAllowed - 8);
    // A success at the handler itself clears its own failures.
    loginBrake own;
    for (int i = 0; i < kAllowed - 1; ++i) {
        ASSERT_TRUE(begins(own, "127.0.0.9", 0));
        login_attempt_end(own, "127.0.0.9", "priv", LOGIN_FAILED, 0);
    }
    ASSERT_TRUE(begins(own, "127.0.0.9", 0));
    login_attempt_end(own, "127.0.0.9", "priv", LOGIN_GRANTED, 0);
    EXPECT_EQ(fail_until_refused(own, "127.0.0.9", 0), kAllowed);
}

// An address that never failed, or whose attempt was never checked, takes no
// place: a flood of unchecked attempts cannot fill the table.
TEST(LoginBrake, AnAddressWithNothingAgainstItIsNotKept) {
    loginBrake brake;
    for (int i = 0; i < 100; ++i) {
        const std::string address = "127.1.0." + std::to_string(i);
        ASSERT_TRUE(begins(brake, address.c_str(), 0));
        login_attempt_end(brake, address.c_str(), "config", i % 2 ? LOGIN_UNCHECKED : LOGIN_GRANTED, 0);
    }
    EXPECT_EQ(brake.records.size(), 0u);
}

// A login that passed the full check is known again, at the same handler
// under the same configuration, for 10 minutes; each handler keeps 32, as
// keyed digests only.
TEST(LoginPasses, KnownUnderTheSameConfigurationForABoundedTime) {
    loginPasses passes;
    auto conf = std::make_shared<int>(1);
    const long long ten_minutes = 10 * 60 * 1000;
    auto digest = [&passes](const std::string& text) {
        std::array<unsigned char, kLoginDigestBytes> out{};
        EXPECT_TRUE(login_digest(passes, text, out.data()));
        return out;
    };
    const auto admin = digest(std::string("config\0admin\0pw\0admin:pw", 24));
    EXPECT_FALSE(login_pass_known(passes, conf, "config", admin.data(), 0));
    login_pass_remember(passes, conf, "config", admin.data(), 0);
    EXPECT_TRUE(login_pass_known(passes, conf, "config", admin.data(), ten_minutes - 1));
    // Nothing else passes: another text, another handler, another
    // configuration, a later time.
    EXPECT_FALSE(login_pass_known(passes, conf, "config", digest("config\0admin\0pw\0other").data(), 1));
    EXPECT_FALSE(login_pass_known(passes, conf, "guest", admin.data(), 1));
    EXPECT_FALSE(login_pass_known(passes, conf, "config", admin.data(), ten_minutes));
    login_pass_remember(passes, conf, "config", admin.data(), 0);
    auto changed = std::make_shared<int>(1);
    EXPECT_FALSE(login_pass_known(passes, changed, "config", admin.data(), 1));
    // The configuration seen before counts as another once more: its passes went.
    EXPECT_FALSE(login_pass_known(passes, conf, "config", admin.data(), 1));
    // The digest is keyed: not the text, and another process's key gives another.
    loginPasses other;
    std::array<unsigned char, kLoginDigestBytes> elsewhere{};
    ASSERT_TRUE(login_digest(other, "same text", elsewhere.data()));
    EXPECT_NE(digest("same text"), elsewhere);
    // Bounded in number: the oldest make room.
    for (int i = 0; i < 32 + 5; ++i)
        login_pass_remember(passes, conf, "config", digest("login " + std::to_string(i)).data(), 10 + i);
    EXPECT_EQ(passes.by_handler["config"].size(), 32u);
    EXPECT_FALSE(login_pass_known(passes, conf, "config", digest("login 0").data(), 100));
    EXPECT_TRUE(login_pass_known(passes, conf, "config", digest("login " + std::to_string(32 + 4)).data(), 100));
}

// Logins at one handler never push another handler's out: the admin's
// remembered login stays through many others' at a guest handler.
TEST(LoginPasses, AHandlersPlacesAreItsOwn) {
    loginPasses passes;
    auto conf = std::make_shared<int>(1);
    auto digest = [&passes](const std::string& text) {
        std::array<unsigned char, kLoginDigestBytes> out{};
        EXPECT_TRUE(login_digest(passes, text, out.data()));
        return out;
    };
    const auto admin = digest("config admin");
    login_pass_remember(passes, conf, "config", admin.data(), 0);
    for (int i = 0; i < 100; ++i)
        login_pass_remember(passes, conf, "guest", digest("guest " + std::to_string(i)).data(), 1 + i);
    EXPECT_TRUE(login_pass_known(passes, conf, "config", admin.data(), 200));
}

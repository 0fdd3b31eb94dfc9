// Password hashes: fresh ones, checking a password against a stored one of
// any method libcrypt offers, and the comparison whose time tells nothing.
#include <crypt.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/password.h"

namespace {

// What libcrypt itself makes of password with setting: the expected answer,
// computed apart from the code under test. Empty when the method is not
// offered.
std::string crypt_of(const std::string& password, const std::string& setting) {
    // Zeroed, as crypt_r needs before its first use.
    crypt_data data{};
    const char* hash = crypt_r(password.c_str(), setting.c_str(), &data);
    // libcrypt marks a failed hash with a leading '*'; that or a null result counts as the method
    // not being offered.
    return hash && hash[0] != '*' ? hash : "";
}

TEST(Password, NewHashIsYescryptWithAFreshSaltAndMatchesOnlyItsPassword) {
    char first[256] = "x";
    char second[256] = "x";
    ASSERT_EQ(hash_new_password("open sesame", first, sizeof(first)), 0);
    ASSERT_EQ(hash_new_password("open sesame", second, sizeof(second)), 0);
    EXPECT_EQ(std::strncmp(first, "$y$", 3), 0) << first;
    EXPECT_STRNE(first, second);  // a salt of its own each time
    // Hashing the password again with a stored hash as the setting reproduces that hash, which is
    // how libcrypt itself checks a password against it.
    EXPECT_EQ(crypt_of("open sesame", first), first);
    EXPECT_EQ(crypt_of("open sesame", second), second);

    const struct {
        const char* password;
        int matches;
    } cases[] = {
        {"open sesame", 1}, {"open sesame ", 0}, {"Open sesame", 0}, {"open", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(password_matches(c.password, first), c.matches) << c.password;
        EXPECT_EQ(password_matches(c.password, second), c.matches) << c.password;
    }
}

TEST(Password, NewHashThatDoesNotFitIsRefusedWhole) {
    char out[16];
    std::memset(out, 'x', sizeof(out));
    errno = 0;
    // 16 bytes cannot hold a yescrypt hash, so the call fails with ERANGE.
    EXPECT_EQ(hash_new_password("open sesame", out, sizeof(out)), -1);
    EXPECT_EQ(errno, ERANGE);
    // The buffer is emptied rather than left holding part of a hash.
    EXPECT_STREQ(out, "");
}

TEST(Password, StoredHashesOfEveryOfferedMethodAreChecked) {
    const std::string password = "correct horse battery staple";
    // Settings of several methods; any this libcrypt lacks yields an empty hash and is skipped.
    const char* settings[] = {"$6$saltsalt$", "$5$saltsalt$", "$y$j9T$saltsaltsaltsalt$", "$2b$05$abcdefghijklmnopqrstuu"};
    int methods = 0;
    for (const char* setting : settings) {
        const std::string hash = crypt_of(password, setting);
        if (hash.empty()) continue;
        ++methods;
        SCOPED_TRACE(hash);
        EXPECT_EQ(password_matches(password.c_str(), hash.c_str()), 1);
        EXPECT_EQ(password_matches((password + "!").c_str(), hash.c_str()), 0);
        // Giving the stored hash as the password must not match it.
        EXPECT_EQ(password_matches(hash.c_str(), hash.c_str()), 0);  // the hash is no password
    }
    // At least two of the methods must have been present, so the loop checked something.
    EXPECT_GE(methods, 2);
}

TEST(Password, WhatIsNoHashMatchesNothing) {
    // Texts that are no usable hash: empty, failure tokens, a bare prefix, a plain word, an
    // unknown method.
    for (const char* stored : {"", "*0", "*1", "$6$", "$y$", "plain", "$9$unknown$method"}) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(password_matches("", stored), 0);
        // The stored text given as the password must not match either, so no plain text comparison
        // stands behind the check.
        EXPECT_EQ(password_matches(stored, stored), 0);
        EXPECT_EQ(password_matches("plain", stored), 0);
    }
}

TEST(Password, SameSecretTextComparesWholeTextsUpToItsSpan) {
    // 1023 characters is the longest text compared; 1024 never counts as the same, not even as
    // itself.
    const std::string longest(1023, 'a');
    const std::string too_long(1024, 'a');
    const struct {
        std::string a;
        std::string b;
        int same;
    } cases[] = {
        {"", "", 1},
        {"alice", "alice", 1},
        {"alice", "alicf", 0},
        {"alice", "alic", 0},
        {"alic", "alice", 0},
        {"alice", "", 0},
        {"Alice", "alice", 0},
        {longest, longest, 1},
        {longest, longest.substr(1) + "b", 0},
        {too_long, too_long, 0},
        {too_long, longest, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_secret_text(c.a.c_str(), c.b.c_str()), c.same) << c.a.size() << " " << c.b.size();
    }
}

}  // namespace

// Two draws of a key differ, and each fills every byte asked for.
TEST(Password, RandomBytesFillTheWholeBuffer) {
    unsigned char first[64];
    unsigned char second[64];
    // Zeroed first, so any byte the call leaves unwritten stays 0.
    std::memset(first, 0, sizeof first);
    std::memset(second, 0, sizeof second);
    ASSERT_EQ(random_bytes(first, sizeof first), 0);
    ASSERT_EQ(random_bytes(second, sizeof second), 0);
    EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
    int zero_tail = 0;
    // All 16 of the last bytes being 0 would mean the tail went unfilled; sixteen random zero
    // bytes are vanishingly unlikely.
    for (int i = 48; i < 64; ++i) zero_tail += first[i] == 0 ? 1 : 0;
    EXPECT_LT(zero_tail, 16);
}

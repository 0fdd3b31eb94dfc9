// Secrets in shown texts: which names are secret, and how passwords and the
// values of secret items are masked.
#include <gtest/gtest.h>

#include <string>

#include "core/core.h"

namespace {

// The cases show that "pass" or "pwd" anywhere in the name, in any case, makes it secret. So
// "passage" counts, "PAS" is too short, and "P_W_D" has the letters split apart. An empty name and
// a null name are both not secret.
TEST(SecretNames, PassOrPwdAnywhereInAnyCase) {
    struct Case {
        const char* name;
        int secret;
    } cases[] = {
        {"dbPassword", 1}, {"AuthPassword", 1}, {"DM_ACCT_PASS", 1}, {"pwd", 1},   {"MyPwdFile", 1},
        {"passage", 1},    {"PAS", 0},          {"dbUsername", 0},   {"P_W_D", 0}, {"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(is_secret_name(c.name), c.secret) << (c.name ? c.name : "null");
}

// A secret name is enough whatever the value holds. Otherwise the value must contain the whole
// known password. An empty password, a null password or a null value never makes "LOGIN" secret,
// and "/home/s3c" holds only part of "s3cret".
TEST(SecretSettings, SecretNameOrTheKnownPasswordInTheValue) {
    struct Case {
        const char* name;
        const char* value;
        const char* password;
        int secret;
    } cases[] = {
        {"DB_PWD", "anything", nullptr, 1},
        {"LOGIN", "user/s3cret@db", "s3cret", 1},
        {"LOGIN", "user/other@db", "s3cret", 0},
        {"LOGIN", "user/s3cret@db", "", 0},  // no password known
        {"LOGIN", "user/s3cret@db", nullptr, 0},
        {"LOGIN", nullptr, "s3cret", 0},
        {"HOME", "/home/s3c", "s3cret", 0},
    };
    for (const Case& c : cases) {
        const char* value = c.value != nullptr ? c.value : "null";
        EXPECT_EQ(is_secret_setting(c.name, c.value, c.password), c.secret) << c.name << " " << value;
    }
}

// Each occurrence of each non-empty secret becomes eight asterisks. The two adjacent hits in
// "abcabc" therefore give sixteen. Empty or null secrets mask nothing, and an empty text stays
// empty.
TEST(MaskValues, EveryOccurrenceOfEverySecret) {
    struct Case {
        const char* text;
        const char* first;
        const char* second;
        const char* shown;
    } cases[] = {
        {"run -p abc -q abc", "abc", nullptr, "run -p ******** -q ********"},
        {"u=bob p=abc", "abc", "bob", "u=******** p=********"},
        {"abcabc", "abc", "", "****************"},
        {"nothing here", "", nullptr, "nothing here"},
        {"", "abc", "x", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_values(c.text, {c.first, c.second}), c.shown) << c.text;
}

// An item's name starts after the previous separator, and its value runs from the first '=' to the
// next separator. In "PASS y=z" a blank separator leaves the name "y", which is not secret. With
// "," as the separator the name is "PASS y".
TEST(MaskSecretItems, ValuesOfSecretNamesBetweenSeparators) {
    struct Case {
        const char* text;
        const char* separators;
        const char* shown;
    } cases[] = {
        {"a=1&pass=x&b=2", "&", "a=1&pass=********&b=2"},
        {"pass=&pwd=y", "&", "pass=&pwd=********"},        // an empty value stays empty
        {"PASS y=z", "& ", "PASS y=z"},                    // a blank ends the name here
        {"PASS y=z", ",", "PASS y=********"},              // but not here
        {"dbPwd=a=b,user=c", ",", "dbPwd=********,user=c"},  // the value runs to the separator
        {"x,,pass=1,", ",", "x,,pass=********,"},
        {"no items", ",", "no items"},
        {"=v", ",", "=v"},
        {"", ",", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_secret_items(c.text, c.separators), c.shown) << c.text;
}

// After the password is masked, the value after "dbPassword=" ends at the \x01 byte, and "pwd=2"
// ends at the blank. A null text gives an empty string.
TEST(MaskSecrets, PasswordFirstThenSecretItems) {
    struct Case {
        const char* text;
        const char* password;
        const char* shown;
    } cases[] = {
        {"prog -p s3cret -u bob", "s3cret", "prog -p ******** -u bob"},
        {"prog user=bob\tdbPassword=xyz\x01next=1", nullptr, "prog user=bob\tdbPassword=********\x01next=1"},
        {"a=1\npwd=2 b=3", "", "a=1\npwd=******** b=3"},
        {nullptr, "x", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_secrets(c.text, c.password), c.shown);
}

// Items are split at commas. The name " my pwd ", blanks included, still counts as secret, and its
// value "a b" runs to the end. An item without '=' stays as written.
TEST(MaskedSettingItems, CommaSeparatedItems) {
    struct Case {
        const char* value;
        const char* shown;
    } cases[] = {
        {"HOME=/x, DBPASS=abc,LANG=C", "HOME=/x, DBPASS=********,LANG=C"},
        {" my pwd =a b", " my pwd =********"},
        {"PASSWORD", "PASSWORD"},
        {"a=b", "a=b"},
        {nullptr, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(masked_setting_items(c.value), c.shown) << (c.value ? c.value : "null");
}

// The result is used through "->". The last check shows that the given struct keeps its password,
// so only the returned copy has dbPassword emptied.
TEST(WithoutPassword, OnlyThePasswordIsLeftOut) {
    struct settings {
        char dbUsername[16];
        char dbPassword[16];
    };
    const settings given{"bob", "s3cret"};
    auto shown = without_password(given);
    EXPECT_STREQ(shown->dbUsername, "bob");
    EXPECT_STREQ(shown->dbPassword, "");
    EXPECT_STREQ(given.dbPassword, "s3cret");
}

}  // namespace

// What the console says at load about its own handlers' settings: the same
// reading of the login that admits or refuses its requests.
#include <gtest/gtest.h>

#include <string>

#include "console/console.h"
#include "core/config.h"
#include "support/temp_log.h"

namespace {

// Expected when AuthType is missing or is not "Basic" in any letter case; the cases show that
// "Digest", "BasicAuth" and "Basic2" count as no login.
const char* const kNoLogin = "The console handler \"config\" has no login configured: it refuses every request.";
// Expected only where the scheme reads as Basic and AuthPassword is absent or empty.
const char* const kNoPassword =
    "No console password is set: /config refuses every request until config/admin_password.conf holds one.";

TEST(ConsoleSettingsCheck, TheLoginWarningFollowsTheSchemeAsLoginsReadIt) {
    struct Case {
        const char* auth_type;  // null: no AuthType
        const char* password;   // null: no AuthPassword
        bool no_login;
        bool no_password;
    } cases[] = {
        {nullptr, "secret", true, false},  {"Basic", "secret", false, false}, {"basic", "secret", false, false},
        {"BASIC", "secret", false, false}, {"Basic", nullptr, false, true},   {"basic", "", false, true},
        {"Digest", "secret", true, false}, {"BasicAuth", "secret", true, false},
        {"Basic2", "secret", true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.auth_type ? k.auth_type : "(none)") + " / " + (k.password ? k.password : "(none)"));
        // Each case gets a fresh log and Config, so a warning from one case cannot satisfy the
        // next.
        kxtest::TempLog log("consolecheck");
        Config c;
        add_document_handler(c, "config", "mod_config");
        add_module_setting(c, "config", "AuthUsername", "admin");
        if (k.auth_type) add_module_setting(c, "config", "AuthType", k.auth_type);
        if (k.password) add_module_setting(c, "config", "AuthPassword", k.password);
        parse_handler_settings(c, nullptr);
        mod_config_check_settings(c, "config");
        // The comparison is with a bool, so a warning that shows up unexpectedly fails the case as
        // surely as one that is missing.
        EXPECT_EQ(log.logged(kNoLogin), k.no_login) << log.text();
        EXPECT_EQ(log.logged(kNoPassword), k.no_password) << log.text();
    }
}

}  // namespace

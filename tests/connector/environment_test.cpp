// Database environment: each handler's children get the start-up environment
// plus that handler's settings; the server's own environment never changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "connector/connector.h"
#include "core/secrets.h"
#include "core/strings.h"
#include "support/temp_log.h"
#include "support/test_util.h"

namespace {

std::map<std::string, std::string> as_map(const dbEnvironment& env) {
    std::map<std::string, std::string> m;
    for (const std::string& e : env.entries) {
        std::size_t eq = e.find('=');
        m[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
    }
    return m;
}

dbParams with_env(const std::string& vars) {
    dbParams p;
    std::memset(&p, 0, sizeof p);
    copy_string("D3", p.dbType, sizeof p.dbType);
    copy_string("SALES", p.dbAccount, sizeof p.dbAccount);
    copy_string(vars.c_str(), p.dbEnvVars, sizeof p.dbEnvVars);
    return p;
}

TEST(DbEnvironment, SettingsOfTheOwnHandlerOnTopOfTheStartEnvironment) {
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    const std::string long_name(64, 'N');
    dbParams a = with_env(" KXT_A=1 ,KXT_B = x ,KXT_C=%PATH%/bin,KXT_D=%KXT_UNDEF%/y,KXT_E=a=b,=bad,KXT_F=,"
                          "KXT_G=[DBACCOUNT],KXT_H=%KXT_A%,KXT_W=[DBWORKINGDIR]," + long_name + "=1,noequals");
    dbParams b = with_env("KXT_A=2");
    // A setting names an earlier one's tag, as the shipped platform files do.
    copy_string("/srv/acct", a.dbAcctPath, sizeof a.dbAcctPath);
    copy_string("[DBACCTPATH]", a.dbWorkingDir, sizeof a.dbWorkingDir);

    auto env_a = apply_db_environment(&a);
    auto env_b = apply_db_environment(&b);
    ASSERT_TRUE(env_a && env_b);
    auto ma = as_map(*env_a);
    auto mb = as_map(*env_b);
    EXPECT_EQ(ma["KXT_A"], "1");
    EXPECT_EQ(ma.count("KXT_B "), 1u);
    EXPECT_EQ(ma["KXT_B "], " x");
    EXPECT_EQ(ma["KXT_C"], std::string(path) + "/bin");
    EXPECT_EQ(ma["KXT_D"], "%KXT_UNDEF%/y");
    EXPECT_EQ(ma["KXT_E"], "a=b");
    EXPECT_EQ(ma.count("KXT_F"), 0u);
    EXPECT_EQ(ma["KXT_G"], "SALES");
    EXPECT_EQ(ma["KXT_W"], "/srv/acct");
    EXPECT_EQ(ma["KXT_H"], "1");  // settings applied earlier in the list count
    EXPECT_EQ(ma.count(long_name), 0u);
    EXPECT_EQ(ma["PATH"], path);
    EXPECT_EQ(mb["KXT_A"], "2");
    EXPECT_EQ(mb.count("KXT_C"), 0u);
    EXPECT_EQ(env_a->envp()[env_a->entries.size()], nullptr);
    EXPECT_EQ(std::getenv("KXT_A"), nullptr);  // the server's own stays as it was

    // The same settings come from the cache until new settings are saved.
    EXPECT_EQ(apply_db_environment(&a).get(), env_a.get());
    forget_db_environments();
    auto again = apply_db_environment(&a);
    EXPECT_NE(again.get(), env_a.get());
    EXPECT_EQ(as_map(*again), ma);
    EXPECT_EQ(apply_db_environment(&a).get(), again.get());
}

TEST(DbEnvironment, TraceMasksSecretSettingsWhole) {
    kxtest::TempLog log("envtrace", "test.log", 2);
    dbParams p = with_env("KXT_M1=plain,KXT_PWD_M2=visible,KXT_M3=user/[DBPASSWORD]@db,KXT_M4=%KXT_M1%");
    copy_string("s3cret", p.dbPassword, sizeof p.dbPassword);
    ASSERT_TRUE(apply_db_environment(&p));
    for (const char* line : {"Setting environment variable: KXT_M1=plain",
                             "Setting environment variable: KXT_PWD_M2=********",
                             "Setting environment variable: KXT_M3=********",
                             "Setting environment variable: KXT_M4=plain"})
        EXPECT_TRUE(log.logged(line)) << line << " in\n" << log.text();
    EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();
}

TEST(DbEnvironment, MaskedForTheLog) {
    dbParams p = with_env("");
    copy_string("s3cret", p.dbPassword, sizeof p.dbPassword);
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"prog -p s3cret -u bob", "prog -p ******** -u bob"},
        {"a=1&password=hunter2&b=2", "a=1&password=********&b=2"},
        {"user=x&UserPwd=abc", "user=x&UserPwd=********"},
        {"WSK.INIT app/page 1-1-1 x=1&y=2", "WSK.INIT app/page 1-1-1 x=1&y=2"},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_secrets(c.text, &p), c.shown);

    // A one-letter password all over a long text costs one pass, not one
    // copy of the text for each occurrence: 256 KiB costs about what sixteen
    // times 16 KiB cost, where a copy per occurrence would make it sixteen
    // times as much.
    copy_string("x", p.dbPassword, sizeof p.dbPassword);
    const std::string text(1 << 20, 'x');
    const std::string shown = mask_secrets(text.c_str(), &p);
    EXPECT_EQ(shown.size(), text.size() * 8);
    EXPECT_EQ(shown.find('x'), std::string::npos);
    const double ratio = kxtest::cost_ratio(
        [&p, &text](std::size_t size) { mask_secrets(text.substr(0, size).c_str(), &p); }, 16 << 10, 256 << 10);
    EXPECT_LT(ratio, 4.0) << "256 KiB against 16 x 16 KiB";
}

}  // namespace

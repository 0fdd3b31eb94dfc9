// The "dbc" settings as the catalogue runs read them, against the
// connector's reading of the same section.
#include <gtest/gtest.h>

#include <string>

#include "console/console.h"
#include "core/config.h"
#include "core/records.h"
#include "support/server_harness.h"

namespace {

// Runs the same section twice, once with every listed key set and once with only dbType and
// dbBinary, and holds both readers to one expectation per field.
TEST(DbcSettings, EverySettingReachesTheSameFieldForTheConnectorAndTheConsole) {
    kxtest::TempDir dir("dbckeys");
    const std::string program = dir.path + "/prog";
    // The program file exists but is empty; both readers are expected to keep its path in dbBinary
    // as written.
    kxtest::write_file(program, "");
    using textField = char (dbParams::*)[1024];
    // Each key is paired with a pointer to its 1024-byte text field, and its value is "v-" plus
    // the key, so a value read into the wrong field fails with that key named.
    const struct {
        const char* key;
        textField field;
    } texts[] = {
        {"dbCommand", &dbParams::dbCommand},       {"dbRequired", &dbParams::dbRequired},
        {"dbEnvVars", &dbParams::dbEnvVars},       {"dbAccount", &dbParams::dbAccount},
        {"dbUsername", &dbParams::dbUsername},     {"dbPassword", &dbParams::dbPassword},
        {"dbVME", &dbParams::dbVME},               {"dbAppName", &dbParams::dbAppName},
        {"dbHostName", &dbParams::dbHostName},     {"dbWorkingDir", &dbParams::dbWorkingDir},
        {"dbAcctPath", &dbParams::dbAcctPath},
    };
    // A number the section holds, and what each reader keeps without it: the
    // console keeps the connector's defaults.
    const struct {
        const char* key;
        int dbParams::*field;
        int connector_default;
        int console_default;
        // When false, the console keeps console_default even with the key present; dbVarMode is
        // the only such entry.
        bool console_reads;
    } numbers[] = {
        {"dbPortNum", &dbParams::dbPortNum, 8088, 8088, true},
        {"maxRequest", &dbParams::maxRequest, 1024, 1024, true},
        {"dbFails", &dbParams::dbFails, 3, 3, true},
        {"dbVarMode", &dbParams::dbVarMode, 0, 0, false},  // no catalogue run passes variables
    };
    // dbVarMode takes 0 to 7 only.
    auto given = [](const char* key) { return std::string(key) == "dbVarMode" ? 5 : 200; };
    // With present false, every text field is expected empty and every number at its reader's
    // default.
    for (bool present : {true, false}) {
        Config c;
        add_document_handler(c, "dbc", "mod_kxconnector");
        add_module_setting(c, "dbc", "dbType", "d3");
        add_module_setting(c, "dbc", "dbBinary", program.c_str());
        if (present) {
            for (const auto& t : texts) add_module_setting(c, "dbc", t.key, (std::string("v-") + t.key).c_str());
            // Numbers are written as text, for example "200", or "5" for dbVarMode, so each reader
            // parses them.
            for (const auto& n : numbers) add_module_setting(c, "dbc", n.key, std::to_string(given(n.key)).c_str());
        }
        dbParams connector{};
        // A return other than 1 stops the test here, before any field of an unread struct is
        // compared.
        ASSERT_EQ(read_db_params(c, "dbc", &connector, nullptr, 0), 1);
        dbParams console{};
        load_dbc_params(c, &console);
        EXPECT_EQ(std::string(connector.dbBinary), program);
        EXPECT_EQ(std::string(console.dbBinary), program);
        for (const auto& t : texts) {
            const std::string expected = present ? std::string("v-") + t.key : "";
            // The char array is compared as a C string, so only its bytes up to the first NUL
            // count.
            EXPECT_EQ(connector.*t.field, expected) << t.key;
            EXPECT_EQ(console.*t.field, expected) << t.key;
        }
        for (const auto& n : numbers) {
            EXPECT_EQ(connector.*n.field, present ? given(n.key) : n.connector_default) << n.key;
            // For dbVarMode with present true this expects 5 from the connector and 0 from the
            // console.
            EXPECT_EQ(console.*n.field, present && n.console_reads ? given(n.key) : n.console_default) << n.key;
        }
    }
}

// The console runs the connector's program with the connector's bounds;
// only its own run time and the request variables differ.
TEST(DbcSettings, TheConsoleKeepsTheConnectorsBoundsAndOverridesOnlyItsRunTime) {
    kxtest::TempDir dir("dbcbounds");
    const std::string program = dir.path + "/prog";
    kxtest::write_file(program, "");
    // Each case sets one key to a value; the expected numbers show what each reader keeps. For
    // example, maxRequest 99999 gives 8192 and 5 gives 128, dbFails 0 gives 1, dbPortNum 70000
    // falls back to 8088, and a dbTimeout of 0 stays 0 for the connector while the console takes
    // 300.
    const struct {
        const char* key;
        const char* value;
        int dbParams::*field;
        int connector;
        int console;
    } cases[] = {
        {"maxRequest", "99999", &dbParams::maxRequest, 8192, 8192},
        {"maxRequest", "5", &dbParams::maxRequest, 128, 128},
        {"dbFails", "0", &dbParams::dbFails, 1, 1},
        {"dbPortNum", "70000", &dbParams::dbPortNum, 8088, 8088},
        {"dbVarMode", "5", &dbParams::dbVarMode, 5, 0},
        {"dbTimeout", "0", &dbParams::dbTimeout, 0, 300},
        {"dbTimeout", "40", &dbParams::dbTimeout, 40, 40},
    };
    // A fresh Config per case keeps every other key at its base value, so a failure names one key
    // and value.
    for (const auto& k : cases) {
        Config c;
        add_document_handler(c, "dbc", "mod_kxconnector");
        add_module_setting(c, "dbc", "dbType", "d3");
        add_module_setting(c, "dbc", "dbBinary", program.c_str());
        add_module_setting(c, "dbc", "dbRequired", "dbBinary");
        add_module_setting(c, "dbc", k.key, k.value);
        parse_handler_settings(c, nullptr);
        dbParams connector{};
        ASSERT_EQ(read_db_params(c, "dbc", &connector, nullptr, 0), 1);
        dbParams console{};
        // The console's loader is expected to return 0 for each case here, out-of-range values
        // included.
        EXPECT_EQ(load_dbc_params(c, &console), 0) << k.key;
        EXPECT_EQ(connector.*k.field, k.connector) << k.key << " = " << k.value;
        EXPECT_EQ(console.*k.field, k.console) << k.key << " = " << k.value;
    }
}

}  // namespace

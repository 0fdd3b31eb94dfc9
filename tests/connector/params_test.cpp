// Platform parameters: defaults, bounds, key spellings and the required check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/records.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Loads each entry into section "app" and asks for section "APP", so a match must ignore case. A
// dbType of UV sits in section "other", so a value from another section must never leak in. The
// result and the message are optional outputs.
dbParams load(const Entries& entries, int* result = nullptr, std::string* message = nullptr) {
    Config c;
    for (const auto& [k, v] : entries) add_module_setting(c, "app", k.c_str(), v.c_str());
    add_module_setting(c, "other", "dbType", "UV");
    dbParams p;
    // The buffer is zeroed, so if read_db_params writes no message, *message comes back empty.
    char msg[1024] = {};
    int r = read_db_params(c, "APP", &p, msg, sizeof msg);
    if (result) *result = r;
    if (message) *message = msg;
    return p;
}

// With only dbType set, every other field keeps its default: empty strings, port 8088, 3 fails,
// maxRequest 1024, timeout 300 s.
TEST(DbParams, DbTypeOnlyGivesTheDefaults) {
    int r = 0;
    dbParams p = load({{"dbType", "D3"}}, &r);
    ASSERT_EQ(r, 1);
    EXPECT_STREQ(p.dbType, "D3");
    EXPECT_STREQ(p.dbBinary, "");
    EXPECT_STREQ(p.dbCommand, "");
    EXPECT_EQ(p.dbPortNum, 8088);
    EXPECT_EQ(p.dbFails, 3);
    EXPECT_EQ(p.maxRequest, 1024);
    EXPECT_EQ(p.cTypeIsStart, 0);
    EXPECT_EQ(p.dbVarMode, 0);
    EXPECT_EQ(p.dbTimeout, 300);
    // With no dbRequired key, check_required_params returns 0 (the failure result) but writes
    // nothing into the buffer, so "untouched" survives.
    char msg[64] = "untouched";
    EXPECT_EQ(check_required_params(&p, msg, sizeof msg), 0);
    EXPECT_STREQ(msg, "untouched");
}

// r starts at 1 so the assertion proves read_db_params itself returned 0. UV in the other section
// does not count as this section's dbType.
TEST(DbParams, MissingDbTypeFailsWithItsMessage) {
    int r = 1;
    std::string msg;
    load({{"dbBinary", "/bin/x"}}, &r, &msg);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(msg, "mod_kxconnector \"dbType\" element is missing in module configuration.");
}

// Each row sets one key and expects all five numbers. maxRequest is clamped into 128..8192 (50
// gives 128, 100000 gives 8192). dbFails 0 is raised to 1, but -2 keeps 3. Any value starting with
// "true" in any case sets cTypeIsStart, while "1" does not. The port takes 1..65535, and dbVarMode
// takes 0..7.
TEST(DbParams, NumbersTakeTheirBounds) {
    struct Case {
        const char* key;
        const char* value;
        int maxRequest, dbFails, cTypeIsStart, dbPortNum, dbVarMode;
    };
    // The expected columns follow the struct order: maxRequest, dbFails, cTypeIsStart, dbPortNum,
    // dbVarMode.
    const Case cases[] = {
        {"maxRequest", "50", 128, 3, 0, 8088, 0},
        {"maxRequest", "100000", 8192, 3, 0, 8088, 0},
        // Not a whole number as written: the default stays.
        {"maxRequest", "abc", 1024, 3, 0, 8088, 0},
        {"maxRequest", " 2048xyz", 1024, 3, 0, 8088, 0},
        {"maxRequest", "", 1024, 3, 0, 8088, 0},
        {"maxRequest", "2048", 2048, 3, 0, 8088, 0},
        {"dbFails", "0", 1024, 1, 0, 8088, 0},
        {"dbFails", "-2", 1024, 3, 0, 8088, 0},
        {"dbFails", "5", 1024, 5, 0, 8088, 0},
        {"cTypeIsStart", "true", 1024, 3, 1, 8088, 0},
        {"cTypeIsStart", "TrUeish", 1024, 3, 1, 8088, 0},
        {"cTypeIsStart", "1", 1024, 3, 0, 8088, 0},
        {"cTypeIsStart", "", 1024, 3, 0, 8088, 0},
        {"dbPortNum", "x", 1024, 3, 0, 8088, 0},
        {"dbPortNum", "-7", 1024, 3, 0, 8088, 0},
        {"dbPortNum", "99999999999", 1024, 3, 0, 8088, 0},
        {"dbPortNum", "65536", 1024, 3, 0, 8088, 0},
        {"dbPortNum", "0x5", 1024, 3, 0, 8088, 0},
        {"dbPortNum", "65535", 1024, 3, 0, 65535, 0},
        {"dbVarMode", "12", 1024, 3, 0, 8088, 0},
        {"dbVarMode", "8", 1024, 3, 0, 8088, 0},
        {"dbVarMode", "-1", 1024, 3, 0, 8088, 0},
        {"dbVarMode", "2147483648", 1024, 3, 0, 8088, 0},
        {"dbVarMode", "7", 1024, 3, 0, 8088, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // dbType is always given, so the load succeeds and only the number under test varies.
        dbParams p = load({{"dbType", "D3"}, {c.key, c.value}});
        EXPECT_EQ(p.maxRequest, c.maxRequest);
        EXPECT_EQ(p.dbFails, c.dbFails);
        EXPECT_EQ(p.cTypeIsStart, c.cTypeIsStart);
        EXPECT_EQ(p.dbPortNum, c.dbPortNum);
        EXPECT_EQ(p.dbVarMode, c.dbVarMode);
    }
}

// The key is written "DBTIMEOUT" to show it is found in any case. 0 is kept as 0 and INT_MAX is
// accepted. A leading space, a suffix, a sign, hex or overflow each leave 300.
TEST(DbParams, TimeoutIsReadWithTheOtherSettings) {
    struct Case {
        const char* value;
        int seconds;
    } cases[] = {
        {"2", 2},      {"0", 0},       {"45", 45},   {" 45s", 300}, {"-5", 300}, {"abc", 300},
        {"", 300},     {"five", 300},  {"0x5", 300}, {"99999999999", 300}, {"2147483647", 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(load({{"dbType", "D3"}, {"DBTIMEOUT", c.value}}).dbTimeout, c.seconds);
    }
}

// read_db_timeout works on one section by name. A section that is absent gives 300, and "APP"
// finds "app" as read_db_params does.
TEST(DbParams, TimeoutReaderTakesItsOwnSection) {
    Config c;
    add_module_setting(c, "app", "dbTimeout", "12");
    add_module_setting(c, "neg", "dbTimeout", "-1");
    add_module_setting(c, "empty", "dbTimeout", "");
    add_module_setting(c, "zero", "dbTimeout", "0");
    struct Case {
        const char* section;
        int seconds;
    } cases[] = {
        {"APP", 12}, {"neg", 300}, {"empty", 300}, {"zero", 0}, {"missing", 300},
    };
    for (const Case& t : cases) EXPECT_EQ(read_db_timeout(c, t.section), t.seconds) << t.section;
}

// The fallback depends on whether dbAccount is present, not whether it is empty: an empty
// dbAccount stays empty even when d3Account is set.
TEST(DbParams, AccountFallsBackToD3AccountOnlyWhenAbsent) {
    EXPECT_STREQ(load({{"dbType", "D3"}, {"dbAccount", ""}, {"d3Account", "SALES"}}).dbAccount, "");
    EXPECT_STREQ(load({{"dbType", "D3"}, {"d3Account", "SALES"}}).dbAccount, "SALES");
    EXPECT_STREQ(load({{"dbType", "D3"}, {"dbAccount", "MAIN"}, {"d3Account", "SALES"}}).dbAccount, "MAIN");
}

// The 1500-character dbCommand keeps exactly its first 1023 characters.
TEST(DbParams, KeysMatchInAnyCaseAndLongValuesAreCut) {
    std::string longValue(1500, 'v');
    dbParams p = load({{"DBTYPE", "QM"}, {"maxrequest", "300"}, {"dbcommand", longValue}});
    EXPECT_STREQ(p.dbType, "QM");
    EXPECT_EQ(p.maxRequest, 300);
    EXPECT_EQ(std::string(p.dbCommand), longValue.substr(0, 1023));
}

// dbRequired is a comma list. Spaces around names are trimmed, empty items are skipped, and names
// match keys in any case. The message repeats the name as written, e.g. "dbbinary". A port of "0"
// counts as missing, but an absent port keeps 8088 and passes. An unknown name such as
// dbBinaryPath always counts as missing.
TEST(DbParams, RequiredCheck) {
    struct Case {
        const char* required;
        const char* binary;
        const char* port;  // null: no dbPortNum key
        int result;
        const char* message;
    };
    const Case cases[] = {
        {" dbbinary , dbPortNum", "", nullptr, 0, "Required parameter dbbinary for platform D3 is missing."},
        {" dbbinary , dbPortNum", "/x", "0", 0, "Required parameter dbPortNum for platform D3 is missing."},
        {" dbbinary , dbPortNum", "/x", nullptr, 1, ""},
        {"dbType,dbCommand", "", nullptr, 1, ""},
        {"dbBinaryPath", "", nullptr, 0, "Required parameter dbBinaryPath for platform D3 is missing."},
        {",,dbUsername", "", nullptr, 0, "Required parameter dbUsername for platform D3 is missing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.required);
        // dbBinary is always present, even when empty, so an empty value, not an absent key, is
        // what is tested as missing.
        Entries e = {{"dbType", "D3"}, {"dbRequired", c.required}, {"dbBinary", c.binary}};
        if (c.port) e.push_back({"dbPortNum", c.port});
        dbParams p = load(e);
        char msg[1024] = {};
        EXPECT_EQ(check_required_params(&p, msg, sizeof msg), c.result);
        EXPECT_STREQ(msg, c.message);
        // A null buffer of size 0 must give the same result without any write.
        EXPECT_EQ(check_required_params(&p, nullptr, 0), c.result);
    }
    // dbVME is not a key the parser fills, so it counts as missing.
    dbParams p = load({{"dbType", "D3"}, {"dbRequired", "dbVME"}});
    char small[12] = {};
    // The 12-byte buffer takes 11 characters and the terminator: "Required pa".
    EXPECT_EQ(check_required_params(&p, small, sizeof small), 0);
    EXPECT_STREQ(small, "Required pa");
}

}  // namespace

// A handler's settings are parsed once into its record when a configuration
// is made ready: a request reads the record, never the text again, and the
// parse names each key that leaves the handler unusable.
TEST(ConnectorSettings, ParsedOnceIntoTheRecordWithWarnings) {
    // A one-entry module table lets parse_handler_settings find the parser for handlers named
    // mod_kxconnector.
    moduleEntry entry{.name = "mod_kxconnector", .parse_settings = parse_connector_settings};
    set_module_table(&entry, 1);
    struct Case {
        const char* name;
        Entries entries;
        bool has_db_type;
        int max_content_length, max_request, var_mode;
        // warned_keys lists, in order, the keys each warning names. A missing dbType is never
        // warned; it only leaves has_db_type false.
        std::vector<std::string> warned_keys;
    } cases[] = {
        {"whole", {{"dbType", "D3"}, {"dbRequired", "dbType"}, {"dbCommand", "/bin/true"}}, true, 131072, 1024, 0, {}},
        {"bounds applied once",
         {{"dbType", "D3"}, {"dbRequired", "dbType"}, {"dbCommand", "x"}, {"maxRequest", "99999"},
          {"maxContentLength", "77"}, {"dbVarMode", "1"}},
         true, 77, 8192, 1, {}},
        {"no dbCommand, no dbRequired", {{"dbType", "D3"}}, true, 131072, 1024, 0, {"dbCommand", "dbRequired"}},
        {"empty dbCommand and dbRequired", {{"dbType", "D3"}, {"dbCommand", ""}, {"dbRequired", ""}}, true,
         131072, 1024, 0, {"dbCommand", "dbRequired"}},
        {"misspelt dbCommand, no dbType", {{"dbComand", "x"}, {"dbRequired", "dbType"}, {"dbVarMode", "1"}}, false,
         131072, 1024, 1, {"dbCommand"}},
    };
    for (const Case& t : cases) {
        Config c;
        add_document_handler(c, "app", "mod_kxconnector");
        for (const auto& [k, v] : t.entries) add_module_setting(c, "app", k.c_str(), v.c_str());
        std::vector<std::string> warnings;
        // The parse stores a record per handler in c.handler_settings; later lookups read that
        // record.
        parse_handler_settings(c, &warnings);
        std::vector<std::string> expected;
        for (const std::string& key : t.warned_keys)
            expected.push_back("mod_kxconnector Handler \"app\" has no " + key +
                               " setting in its section [app]: every request to it fails.");
        EXPECT_EQ(warnings, expected) << t.name;
        // The text changed after the parse is not what a request reads.
        set_module_setting(c, "app", "maxContentLength", "5");
        set_module_setting(c, "app", "dbType", "UV");
        // "APP" is given in capitals, so the record lookup also ignores case.
        const std::shared_ptr<const connectorSettings> s = connector_settings(c, "APP");
        ASSERT_NE(s, nullptr) << t.name;
        EXPECT_EQ(s->has_db_type, t.has_db_type) << t.name;
        EXPECT_STREQ(s->params.dbType, t.has_db_type ? "D3" : "") << t.name;
        EXPECT_EQ(s->max_content_length, t.max_content_length) << t.name;
        EXPECT_EQ(s->params.maxRequest, t.max_request) << t.name;
        EXPECT_EQ(s->var_mode, t.var_mode) << t.name;
        // A configuration never made ready is read from its text.
        Config bare = c;
        bare.handler_settings.clear();
        EXPECT_EQ(connector_settings(bare, "app")->max_content_length, 5) << t.name;
    }
    // Clears the module table so later tests do not find this entry.
    set_module_table(nullptr, 0);
}

// A number setting that is not a whole number in its range keeps its default
// and is named at load with the handler, the key and the value; a valid one
// is read and not named.
TEST(DbParams, NumbersThatAreNotNumbersAreNamedAtLoad) {
    // An empty dbTimeout is named here, though read_db_params alone takes it silently as 300.
    struct Case {
        const char* key;
        const char* value;
        bool named;
        int max_content_length;
        int var_mode;
        int timeout;
    } cases[] = {
        {"dbTimeout", "", true, 131072, 0, 300},
        {"dbTimeout", "five", true, 131072, 0, 300},
        {"dbTimeout", "0x5", true, 131072, 0, 300},
        {"dbTimeout", "5", false, 131072, 0, 5},
        {"maxContentLength", "-1", true, 131072, 0, 300},
        {"maxContentLength", "abc", true, 131072, 0, 300},
        {"maxContentLength", "", true, 131072, 0, 300},
        {"maxContentLength", "64", false, 64, 0, 300},
        {"dbVarMode", "8", true, 131072, 0, 300},
        {"dbVarMode", "99", true, 131072, 0, 300},
        {"dbVarMode", "-1", true, 131072, 0, 300},
        {"dbVarMode", "2147483648", true, 131072, 0, 300},
        {"dbVarMode", "4", false, 131072, 4, 300},
        {"maxRequest", "", true, 131072, 0, 300},
        {"dbPortNum", "http", true, 131072, 0, 300},
        {"dbFails", "3x", true, 131072, 0, 300},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string(t.key) + "=" + t.value);
        Config c;
        add_module_setting(c, "app", "dbType", "D3");
        // dbCommand and dbRequired are set so no missing-key warning mixes with the one under
        // test.
        add_module_setting(c, "app", "dbCommand", "run");
        add_module_setting(c, "app", "dbRequired", "dbType");
        add_module_setting(c, "app", t.key, t.value);
        std::vector<std::string> warnings;
        // The parser is called directly, with no module table, and its record is cast to
        // connectorSettings.
        auto record = std::static_pointer_cast<const connectorSettings>(parse_connector_settings(c, "app", &warnings));
        const std::string named = std::string("mod_kxconnector Handler \"app\": ") + t.key + " = \"" + t.value +
                                  "\" is not a whole number from ";
        // Exactly one warning per bad value, and none for a good one.
        ASSERT_EQ(warnings.size(), t.named ? 1u : 0u);
        if (t.named) {
            // rfind at position 0 is a prefix test. The range text after "from " is not pinned.
            EXPECT_EQ(warnings[0].rfind(named, 0), 0u) << warnings[0];
        }
        EXPECT_EQ(record->max_content_length, t.max_content_length);
        EXPECT_EQ(record->var_mode, t.var_mode);
        // var_mode and params.dbVarMode must agree, whether the value was read or defaulted.
        EXPECT_EQ(record->params.dbVarMode, t.var_mode);
        EXPECT_EQ(record->params.dbTimeout, t.timeout);
        // The defaults hold even when that key itself was the bad one, e.g. maxRequest "",
        // dbPortNum "http", dbFails "3x".
        EXPECT_EQ(record->params.maxRequest, 1024);
        EXPECT_EQ(record->params.dbPortNum, 8088);
        EXPECT_EQ(record->params.dbFails, 3);
    }
}

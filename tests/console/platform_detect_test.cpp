// Database program detection against registry files, the "dbc" settings'
// score, and the configuration writers the database page uses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>

#include "console/console.h"
#include "core/config.h"
#include "core/config_writers.h"
#include "core/records.h"
#include "core/strings.h"
#include "support/server_harness.h"

namespace {

// Points the registry at a file for one test and restores the variable.
struct Registry {
    // The registry is a plain file whose section names are registry key paths. The destructor
    // unsets KX_REGISTRY rather than restoring an earlier value.
    kxtest::TempDir dir{"registry"};
    std::string path = dir.path + "/registry.conf";
    explicit Registry(const std::string& text) {
        kxtest::write_file(path, text);
        setenv("KX_REGISTRY", path.c_str(), 1);
    }
    ~Registry() { unsetenv("KX_REGISTRY"); }
};

// A Config whose platform parameters hold dbBinary, the platform file's program; with a null
// program it has none.
Config with_default(const char* program) {
    Config c;
    if (program) add_platform_param(c, "dbBinary", program);
    return c;
}

// out is filled with start before the call, so the tests can see whether find_platform_binary
// empties the buffer or leaves it. The return value is handed back only when result is given.
std::string detect(const Config& c, const char* code, const char* start = "", int* result = nullptr) {
    char out[1024];
    copy_string(start, out, sizeof out);
    int r = find_platform_binary(c, code, out, sizeof out);
    if (result) *result = r;
    return out;
}

// The platform code matches in any case. Each found folder gets its platform's fixed program name:
// d3tcl, uv, bin/qm, or udt under the UDTBIN folder.
TEST(Detection, RegistryRowsInTheirOrder) {
    Registry registry(
        "[SOFTWARE\\TigerLogic\\D3\\CurrentVersion]\nProgramFiles = \"/opt/tiger\"\n"
        "[software\\raININGdata\\D3\\CurrentVersion]\nProgramFiles = /opt/raining\n"
        "[SOFTWARE\\WOW6432node\\RocketSoftware\\UniVerse\\CurrentVersion]\nUvHome = /usr/uv\n"
        "[SOFTWARE\\Ladybridge\\QM]\nDirectory = /usr/qmsys\n"
        // UniData: row 1 names a version without a key; row 2 (under WOW6432node)
        // is looked up under the path without it.
        "[SOFTWARE\\RocketSoftware\\UniData\\CurrentVersion]\nUDVersion = 7.1\n"
        "[SOFTWARE\\WOW6432node\\RocketSoftware\\UniData\\CurrentVersion]\nUDVersion = 8.2\n"
        "[SOFTWARE\\RocketSoftware\\UniData\\8.2]\nUDTBIN = /usr/ud82/bin\n");
    const Config c = with_default("/platform/default");
    struct Case {
        const char* code;
        const char* expected;
    } cases[] = {
        {"d3", "/opt/tiger/d3tcl"},   {"D3", "/opt/tiger/d3tcl"}, {"uv", "/usr/uv/uv"},
        {"Uv", "/usr/uv/uv"},         {"qm", "/usr/qmsys/bin/qm"}, {"QM", "/usr/qmsys/bin/qm"},
        {"ud", "/usr/ud82/bin/udt"},  {"uD", "/usr/ud82/bin/udt"},
    };
    for (const Case& k : cases) {
        int result = -1;
        EXPECT_EQ(detect(c, k.code, "", &result), k.expected) << k.code;
        EXPECT_EQ(result, 1) << k.code;
    }
}

TEST(Detection, AFolderEndingInASlashIsJoinedWithoutASecond) {
    Registry registry("[SOFTWARE\\Ladybridge\\QM]\nDirectory = /usr/qmsys/\n");
    // "/usr/qmsys/" joined with "bin/qm" gives one slash, not two.
    EXPECT_EQ(detect(with_default("/default"), "qm"), "/usr/qmsys/bin/qm");
}

TEST(Detection, DefaultsAndUnknownCodes) {
    // The UniVerse key exists but lacks UvHome, so the search finds no folder.
    Registry registry("[SOFTWARE\\IBM\\UniVerse\\CurrentVersion]\nOther = x\n");  // no UvHome
    struct Case {
        const char* code;
        const char* fallback;  // platform file's dbBinary (null: none)
        const char* start;     // the buffer before the call
        const char* expected;
        int result;
    } cases[] = {
        {"uv", "/default/uv", "", "/default/uv", 1},
        {"uv", nullptr, "", "", 0},
        {"d3", nullptr, "old", "", 0},        // the search empties the buffer first
        {"OI", "/default", "", "/default", 1},  // no search, but the platform file's program
        {"OI", "/default", "old", "/default", 1},
        {"demo", nullptr, "old", "", 0},
        {"", "/default", "old", "", 0},         // no platform chosen: no program
        {"VK", "/default", "", "/default", 1},  // not Velkor ("vk"): the file's program
        {"Vk", nullptr, "old", "", 0},
    };
    for (const Case& k : cases) {
        const Config c = with_default(k.fallback);
        int result = -1;
        EXPECT_EQ(detect(c, k.code, k.start, &result), k.expected) << k.code;
        EXPECT_EQ(result, k.result) << k.code;
    }
    // Neither a null code nor a zero-size buffer writes anything: out still holds "x" after both
    // calls.
    char out[8] = "x";
    EXPECT_EQ(find_platform_binary(with_default("/d"), nullptr, out, sizeof out), 0);
    EXPECT_EQ(find_platform_binary(with_default("/d"), "d3", out, 0), 0);
    EXPECT_STREQ(out, "x");
}

TEST(Detection, ValuesThatEndOrSkipARow) {
    // ProgramFiles values must fit in 261 bytes with their NUL; this one needs 261 and is skipped.
    const std::string too_long(260, 'L');  // with its NUL it needs 261 bytes
    Registry registry("[SOFTWARE\\RocketSoftware\\D3\\CurrentVersion]\nProgramFiles = " + too_long +
                      "\n[SOFTWARE\\WOW6432node\\RocketSoftware\\D3\\CurrentVersion]\nProgramFiles =\n"
                      "[SOFTWARE\\TigerLogic\\D3\\CurrentVersion]\nProgramFiles = /later\n"
                      "[SOFTWARE\\RocketSoftware\\UniVerse\\CurrentVersion]\nUvHome = " +
                      std::string(259, 'u') + "\n");
    const Config c = with_default("/default");
    // Row 1 does not fit and is skipped; row 2 is empty but found: it ends the search.
    EXPECT_EQ(detect(c, "d3"), "/d3tcl");
    // A value of 259 characters fits; the built path is cut to the buffer.
    char small[20];
    // The uv value fits, but the built path is cut to 19 bytes and a NUL. The call still reports
    // 1, so a cut path counts as found.
    EXPECT_EQ(find_universe_binary(small, sizeof small, "/default"), 1);
    EXPECT_EQ(std::string(small), std::string(19, 'u'));
}

TEST(Detection, VelkorReleaseFolder) {
    kxtest::TempDir dir("velkor");
    const std::string file = dir.path + "/file";
    kxtest::write_file(file, "x");
    struct Case {
        const char* value;  // null: unset
        std::string expected;
    } cases[] = {
        {nullptr, "/default"},
        {"", "/default"},
        {"/nonexistent/velkor", "/default"},
        {dir.path.c_str(), dir.path},
        {file.c_str(), file},
    };
    // VKCRELEASEDIR counts only when it names something that exists. A file is taken as well as a
    // folder, and the value is used as it stands.
    for (const Case& k : cases) {
        if (k.value)
            setenv("VKCRELEASEDIR", k.value, 1);
        else
            unsetenv("VKCRELEASEDIR");
        EXPECT_EQ(detect(with_default("/default"), "vk"), k.expected) << (k.value ? k.value : "unset");
    }
    // A 1101-byte value, longer than the 1024-byte buffer, falls back to the platform file's
    // program.
    setenv("VKCRELEASEDIR", ("/" + std::string(1100, 'v')).c_str(), 1);
    EXPECT_EQ(detect(with_default("/default"), "vk"), "/default");
    unsetenv("VKCRELEASEDIR");
}

// load_dbc_params scores the "dbc" settings. In these cases, a missing platform costs 10 and a
// program that is absent, missing or has an unmet required list costs 1: nothing set gives 11 and
// a usable set gives 0.
TEST(DbcSettings, Score) {
    kxtest::TempDir dir("dbcscore");
    const std::string program = dir.path + "/prog";
    kxtest::write_file(program, "");
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> settings;
        int score;
    } cases[] = {
        {"nothing", {}, 11},
        {"no program", {{"dbType", "d3"}}, 1},
        {"missing program", {{"dbType", "d3"}, {"dbBinary", dir.path + "/none"}}, 1},
        {"no platform", {{"dbBinary", program}}, 10},
        {"usable", {{"dbType", "d3"}, {"dbBinary", program}, {"dbRequired", "dbBinary"}}, 0},
        {"required list empty", {{"dbType", "d3"}, {"dbBinary", program}}, 1},
        {"non-numeric port keeps the default", {{"dbType", "d3"}, {"dbBinary", program}, {"dbRequired", "dbPortNum"},
                                                {"dbPortNum", "abc"}}, 0},
        {"port 0", {{"dbType", "d3"}, {"dbBinary", program}, {"dbRequired", "dbPortNum"}, {"dbPortNum", "0"}}, 1},
        {"account missing", {{"dbType", "d3"}, {"dbBinary", program}, {"dbRequired", "dbAccount"},
                             {"dbAccount", ""}, {"d3Account", "old"}}, 1},
        {"old account name", {{"dbType", "d3"}, {"dbBinary", program}, {"dbRequired", "dbAccount"},
                              {"d3Account", "old"}}, 0},
    };
    for (const Case& k : cases) {
        Config c;
        add_document_handler(c, "dbc", "mod_kxconnector");
        // Settings are added under "DBC", which still matches the "dbc" handler.
        for (const auto& [key, value] : k.settings) add_module_setting(c, "DBC", key, value.c_str());
        dbParams p;
        EXPECT_EQ(load_dbc_params(c, &p), k.score) << k.name;
    }
}

// read_platform_params fills the Config it is given, not the running one. A successful read
// replaces the whole list, so "stale" is gone, and keys are found in any case.
TEST(ConfigWriters, PlatformParametersReadIntoTheCallersCopy) {
    kxtest::TempDir dir("platformconf");
    kxtest::write_file(dir.path + "/good.conf", "[db_platform]\ndbBinary = /a\ndm_behavior = logto\n");
    kxtest::write_file(dir.path + "/other.conf", "[db_platform]\ndbBinary = /b\n[behavior]\nDefaultHandler = x\n");
    auto start = std::make_shared<Config>();
    add_platform_param(*start, "stale", "1");
    config_publish(start);
    char value[64] = {};
    Config own = *config_snapshot();
    EXPECT_EQ(read_platform_params((dir.path + "/good.conf").c_str(), &own), 1);
    const Config* c = &own;
    ASSERT_EQ(c->platform_param_list.size(), 2u);
    EXPECT_EQ(get_platform_param(*c, "stale", value, sizeof value), 0);
    EXPECT_EQ(get_platform_param(*c, "DM_BEHAVIOR", value, sizeof value), 1);
    EXPECT_STREQ(value, "logto");
    // Another section makes the file corrupt; what came before it stays.
    EXPECT_EQ(read_platform_params((dir.path + "/other.conf").c_str(), &own), 0);
    EXPECT_EQ(c->default_handler[0], '\0');
    ASSERT_EQ(c->platform_param_list.size(), 1u);
    EXPECT_STREQ(c->platform_param_list[0].value, "/b");
    // A null path empties the list and still returns 1.
    EXPECT_EQ(read_platform_params(nullptr, &own), 1);
    EXPECT_TRUE(own.platform_param_list.empty());
    // The running configuration is the one published before: nothing was published.
    EXPECT_EQ(config_snapshot(), start);
    EXPECT_EQ(get_platform_param(*config_snapshot(), "stale", value, sizeof value), 1);

    const settingValue settings[] = {{"dbType", "qm"}, {"cTypeIsStart", "true"}, {"dbType", "uv"}};
    // Returns 3, one per pair given, although the duplicate dbType leaves two entries, with the
    // last value "uv" kept.
    EXPECT_EQ(set_module_settings("dbc", settings, 3), 3);
    auto published = config_snapshot();
    c = published.get();
    ASSERT_EQ(c->module_setting_list.size(), 2u);
    EXPECT_EQ(get_module_setting(*c, "DBC", "dbtype", value, sizeof value), 1);
    EXPECT_STREQ(value, "uv");
    // Publishes an empty Config so no settings carry into later tests.
    config_publish(std::make_shared<Config>());
}

TEST(DatabaseFile, BytesAndOutcomeBox) {
    // With port 8088, maxRequest 3000, dbFails 3 and dbVarMode 0, none of those four lines is
    // written, so they match the values a missing line stands for; the backslash is written
    // unchanged.
    dbParams p{};
    copy_string("d3", p.dbType, sizeof p.dbType);
    copy_string("[DBBINARY] x", p.dbCommand, sizeof p.dbCommand);
    copy_string("/a\\b", p.dbAcctPath, sizeof p.dbAcctPath);
    p.dbPortNum = 8088;
    p.maxRequest = 3000;
    p.dbFails = 3;
    p.dbVarMode = 0;
    EXPECT_EQ(dbc_database_text(p),
              "; configured by mod_config\n[dbc]\n  dbType       = \"d3\"\n  dbCommand    = \"[DBBINARY] x\"\n"
              "  dbAcctPath = \"/a\\b\"\n  cTypeIsStart = \"true\"\n\n");
    p.dbVarMode = 2;
    p.dbFails = 1;
    EXPECT_NE(dbc_database_text(p).find("  dbFails      = \"1\"\n  dbVarMode    = \"2\"\n  cTypeIsStart"),
              std::string::npos);

    // The message is HTML-escaped, so "<" becomes "&lt;".
    EXPECT_EQ(error_box("a<b"),
              "<div class=\"status red\"> <p>An error has occurred, please contact your administrator.<br>"
              "<b>(a&lt;b)</b></p></div>");
    // Cut to 511 characters, never inside a character reference.
    std::string box = error_box(std::string(600, '<').c_str());
    EXPECT_LE(box.size(), 511u);
    const std::string tail = "&lt;)</b></p></div>";
    EXPECT_EQ(box.substr(box.size() - tail.size() - 1), ";" + tail);
    struct Storable {
        const char* text;
        bool ok;
    } storable[] = {{"plain text", true}, {"tab\there", false}, {"line\nbreak", false},
                    {"cr\r", false},      {"del\x7f", false},   {"", true}};
    // Tab, line feed, carriage return and DEL are refused; plain text and the empty string are
    // storable.
    for (const Storable& s : storable) EXPECT_EQ(is_storable_value(s.text), s.ok) << s.text;
}

TEST(DatabaseFile, PlatformFolderRefusesEscapes) {
    char saved[512];
    copy_string(install_path, saved, sizeof saved);
    // platform_folder joins install_path, "/core/" and the code. The old install_path is restored
    // at the end.
    copy_string("/opt/kx", install_path, sizeof install_path);
    char out[1024];
    EXPECT_TRUE(platform_folder("d3", out, sizeof out));
    EXPECT_STREQ(out, "/opt/kx/core/d3");
    // Empty codes, separators, colons and any ".." are refused, and a refusal leaves out empty.
    for (const char* code : {"", "../d3", "a/b", "a\\b", "c:d", "x..y", ".."}) {
        EXPECT_FALSE(platform_folder(code, out, sizeof out)) << code;
        EXPECT_STREQ(out, "") << code;
    }
    // A trailing slash on install_path is not doubled in the folder path.
    copy_string("/opt/kx/", install_path, sizeof install_path);
    EXPECT_TRUE(platform_folder("qm", out, sizeof out));
    EXPECT_STREQ(out, "/opt/kx/core/qm");
    copy_string(saved, install_path, sizeof install_path);
}

}  // namespace

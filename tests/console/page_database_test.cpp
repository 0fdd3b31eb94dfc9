// The database page's filler in this process: what a platform choice sets
// in the running configuration, and saves that cannot write their file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "console/console.h"
#include "core/config.h"
#include "core/records.h"
#include "core/request.h"
#include "core/strings.h"
#include "support/server_harness.h"

namespace {

// An installation folder for one test: install_path points at it and the
// running configuration lists the "dbc" handler and platform "qm".
struct Installation {
    // The folder that install_path names while this object lives; every path the tests build under
    // the installation starts from dir.path.
    kxtest::TempDir dir{"dbpage"};
    // Holds the install_path in force before the test so the destructor can put it back;
    // copy_string is bounded by its 512 bytes.
    char saved_path[512];
    // The order matters: install_path is saved before it is overwritten, and the Config is
    // published last, so a filler run afterwards sees both the folder and a configuration naming
    // handler "dbc" and platform "qm".
    Installation() {
        copy_string(install_path, saved_path, sizeof saved_path);
        copy_string(dir.path.c_str(), install_path, sizeof install_path);
        // core/qm under install_path is the platform folder for code "qm", so this is the platform
        // file a choice of "qm" reads; dbBinary "/opt/qm" and dbFails 7 are the values the tests
        // later expect to see.
        kxtest::write_file(dir.path + "/core/qm/platform.conf",
                           "[db_platform]\ndbBinary = /opt/qm\ndbCommand = \"[DBBINARY] [DBCMDLINE]\"\n"
                           "dbRequired = dbBinary\ndbFails = 7\n");
        // A new Config, not a copy of the snapshot, so settings left by an earlier test are not
        // carried into this one.
        auto c = std::make_shared<Config>();
        add_document_handler(*c, "dbc", "mod_kxconnector");
        add_platform_type(*c, "qm", "QM");
        config_publish(c);
    }
    // Restores install_path and publishes an empty Config, so the next test starts with no
    // handlers, platforms or module settings.
    ~Installation() {
        copy_string(saved_path, install_path, sizeof install_path);
        config_publish(std::make_shared<Config>());
    }
};

// A GET request carrying one query string, with the swap-tag list a filler writes its tags into;
// the response is kept so tests can check whether anything was sent.
struct Request {
    std::unique_ptr<httpRequest> req = std::make_unique<httpRequest>();
    std::unique_ptr<httpResponse> resp = std::make_unique<httpResponse>();
    swapTag* list = new_swap_list();
    explicit Request(const std::string& query) {
        // init_request comes first; the method and a 4096-byte query buffer are set after it, and
        // a longer query is cut to query_capacity by copy_string.
        init_request(req.get(), resp.get());
        copy_string("GET", req->method, sizeof(req->method));
        req->new_query(4096);
        copy_string(query.c_str(), req->query_string(), req->query_capacity);
        mod_config_init(-1, req.get(), resp.get());
    }
    // Only the tag list is freed by hand; the request and response go with their unique_ptrs.
    ~Request() { free_swap_tags(list); }
    // Walks the list from its head and returns the first node with that exact name. A node with a
    // null value gives "", and a missing tag gives "(none)", so a test can tell an empty tag from
    // one never set.
    std::string tag(const char* name) const {
        for (const swapTag* node = list; node; node = node->next)
            if (std::strcmp(node->tag, name) == 0) return node->value ? node->value : "";
        return "(none)";
    }
};

// A platform choice alone writes no file: the settings it makes are read back from the published
// snapshot.
TEST(DatabasePage, PlatformChoiceSetsEighteenSettingsInMemory) {
    Installation installation;
    Request r("tab=database&feature=database_platform&submit_form=true&dbtype=qm");
    // A filler returns 1 when it has filled the page.
    EXPECT_EQ(fill_database_page(r.req.get(), r.list), 1);
    auto c = config_snapshot();
    int dbc_settings = 0;
    // equals_nocase gives 1 or 0 per entry, so the sum counts the "dbc" settings whatever the case
    // of their module name.
    for (const moduleSettingEntry& e : c->module_setting_list) dbc_settings += equals_nocase(e.module, "dbc");
    EXPECT_EQ(dbc_settings, 18);
    struct Expect {
        const char* key;
        const char* value;
    } expected[] = {{"dbType", "qm"},      {"dbBinary", "/opt/qm"}, {"dbFails", "7"},   {"maxRequest", "3000"},
                    {"dbPortNum", "8088"}, {"dbVarMode", "0"},      {"dbVME", ""},      {"cTypeIsStart", "true"}};
    for (const Expect& e : expected) {
        // Starts as "(unset)" so a key that get_module_setting does not fill cannot pass as the
        // expected empty dbVME.
        char value[1024] = "(unset)";
        get_module_setting(*c, "dbc", e.key, value, sizeof value);
        EXPECT_STREQ(value, e.value) << e.key;
    }
    EXPECT_EQ(r.tag("[DBFAILS]"), "7");
    // The options list is built from the platform types in the configuration; "qm" is the only one
    // and is marked selected because it is the one chosen.
    EXPECT_EQ(r.tag("[DBPLATFORM_OPTIONS]"), "<option value=\"qm\" selected>QM</option>\n");
    EXPECT_EQ(r.tag("[DBCONFIG]"), " ");  // no dbconfig.html in this folder
    EXPECT_EQ(r.resp->headers_sent, 0);   // fillers never write
}

TEST(DatabasePage, SaveReportsWhatKeptTheFileFromBeingWritten) {
    // With remove_installation the whole installation folder is gone before the save; without it
    // the folder stays, but Installation never makes its config folder, so only opening the file
    // fails.
    struct Case {
        const char* name;
        bool remove_installation;
        std::string message;
    } cases[] = {
        {"no installation folder", true, "System Error (install path ): No such file or directory (0x2)"},
        {"no config folder", false, "System Error fopen:No such file or directory (0x2)"},
    };
    for (const Case& k : cases) {
        // A fresh Installation per case, so the folder removed in the first case does not affect
        // the second.
        Installation installation;
        Request choice("tab=database&feature=database_platform&submit_form=true&dbtype=qm");
        fill_database_page(choice.req.get(), choice.list);
        // Removed only after the choice, so the choice's settings are in memory and it is the save
        // alone that meets the missing folder.
        if (k.remove_installation) kxtest::remove_tree(installation.dir.path);
        // A child's environment built before the save is built again after it.
        dbParams probe{};
        copy_string("KXT_PROBE=1", probe.dbEnvVars, sizeof probe.dbEnvVars);
        // Keeps the environment object built now; comparing pointers after the failed save shows
        // whether a new one had to be built.
        const auto before = apply_db_environment(&probe);
        Request save("tab=database&feature=database_setup&submit_form=true&dbbinary=/opt/qm");
        fill_database_page(save.req.get(), save.list);
        EXPECT_EQ(save.tag("[PASSFAIL]"),
                  "<div class=\"status red\"> <p>An error has occurred, please contact your administrator.<br><b>(" +
                      k.message + ")</b></p></div>")
            << k.name;
        // A failed save leaves the install tag as a single space.
        EXPECT_EQ(save.tag("[DBINSTALL]"), " ") << k.name;
        EXPECT_NE(apply_db_environment(&probe).get(), before.get()) << k.name;  // forgotten before the write is tried
    }
}

// The save must refuse a file name that a fixed buffer would cut, rather than write to the cut
// name.
TEST(DatabasePage, SettingsPathThatWouldBeCutIsRefused) {
    Installation installation;
    Request choice("tab=database&feature=database_platform&submit_form=true&dbtype=qm");
    fill_database_page(choice.req.get(), choice.list);
    // A folder that exists, whose settings path would need 512 bytes or more.
    std::string deep = installation.dir.path;
    while (deep.size() < 490) deep += "/" + std::string(std::min<std::size_t>(200, 489 - deep.size()), 'd');
    // The config folder must exist so that the failure comes from the name's length and not from a
    // missing folder.
    ASSERT_TRUE(kxtest::write_file(deep + "/config/.keep", ""));
    // 490 bytes plus the 25 of "/config/dbc_database.conf" gives 515, past the 512-byte bound.
    ASSERT_GE(deep.size() + std::strlen("/config/dbc_database.conf"), 512u);
    copy_string(deep.c_str(), install_path, sizeof install_path);
    Request save("tab=database&feature=database_setup&submit_form=true&dbbinary=/opt/qm");
    fill_database_page(save.req.get(), save.list);
    EXPECT_EQ(save.tag("[PASSFAIL]"),
              "<div class=\"status red\"> <p>An error has occurred, please contact your administrator.<br><b>("
              "System Error fopen:File name too long (0x24))</b></p></div>");
    // Nothing was written, whole or cut.
    const std::string cut = (deep + "/config/dbc_database.conf").substr(0, 511);
    EXPECT_EQ(kxtest::read_file(cut), "");
    EXPECT_EQ(kxtest::read_file(deep + "/config/dbc_database.conf"), "");
}

// A page run through the console's own steps, its page filled.
std::string filled_page(const std::string& query) {
    // Unlike the bare Request tests, the request carries the current snapshot in conf, as the
    // console sets it before a filler runs.
    Request r(query);
    r.req->conf = config_snapshot();
    fill_database_page(r.req.get(), r.list);
    std::string page;
    // Substitutes the filler's tags into database.html using the console's tag table and returns
    // the whole page text.
    fill_page("database.html", console_page_table(), r.list, &page);
    return page;
}

TEST(DatabasePage, SaveErrorBoxIsSealed) {
    // platform_folder refuses separators, colons and "..", but brackets pass, so a folder named
    // like a tag can be a platform folder.
    Installation installation;
    // A platform code that reads like a later tag of the page.
    kxtest::write_file(installation.dir.path + "/core/[DBHOSTNAME]/platform.conf",
                       "[db_platform]\ndbCommand = \"[DBBINARY]\"\ndbRequired = dbBinary\ndbHostName = filled\n");
    // %5B and %5D are the encoded brackets. This first run chooses the platform; the second saves
    // without dbbinary, so the required dbBinary is missing.
    filled_page("tab=database&feature=database_platform&submit_form=true&dbtype=%5BDBHOSTNAME%5D");
    const std::string page = filled_page("tab=database&feature=database_setup&submit_form=true");
    // The message names the platform code. If the error box were substituted again, "[DBHOSTNAME]"
    // would become that tag's value and this literal would not be found.
    EXPECT_NE(page.find("<b>(Required parameter dbBinary for platform [DBHOSTNAME] is missing.)</b>"),
              std::string::npos)
        << page;
}

// The platform file here gives two folder values that end in separators.
TEST(DatabasePage, PlatformFolderPathsDropTrailingSeparators) {
    Installation installation;
    kxtest::write_file(installation.dir.path + "/core/qm/platform.conf",
                       "[db_platform]\ndbBinary = /opt/qm\ndbCommand = \"[DBBINARY] [DBCMDLINE]\"\n"
                       "dbRequired = dbBinary\ndbWorkingDir = \"/srv/work/\"\ndbAcctPath = \"/srv/acct/\\\\/\"\n");
    Request r("tab=database&feature=database_platform&submit_form=true&dbtype=qm");
    fill_database_page(r.req.get(), r.list);
    EXPECT_EQ(r.tag("[DBWORKINGDIR]"), "/srv/work");
    EXPECT_EQ(r.tag("[DBACCTPATH]"), "/srv/acct");
    EXPECT_EQ(r.tag("[DB_PACKAGE]"), installation.dir.path + "/core/qm");  // the platform folder
    char value[1024] = "";
    // The trimmed form is also what goes into the running settings, not only what the page shows.
    get_module_setting(*config_snapshot(), "dbc", "dbWorkingDir", value, sizeof value);
    EXPECT_STREQ(value, "/srv/work");
}

// dbc_kept_lines returns the lines of an old settings file that a save keeps. The page's own keys,
// in any case and with or without "=", and d3Account are dropped inside a "dbc" section. A "[dbc]"
// header that opens the file is dropped, even after the page's marker comment, as are blank lines.
// Other lines keep their order, and CRLF becomes LF.
TEST(DatabasePage, SaveKeepsTheLinesItDoesNotWrite) {
    struct Case {
        const char* name;
        const char* old;
        const char* kept;
    } cases[] = {
        {"no file", "", ""},
        {"only the page's own", "; configured by mod_config\n[dbc]\n  dbType       = \"qm\"\n"
                                "  dbCommand    = \"x\"\n  dbAcctPath = \"/a\"\n  dbVarMode    = \"1\"\n"
                                "  cTypeIsStart = \"true\"\n\n", ""},
        {"its keys in any case, d3Account too", "[DBC]\r\ndbtype=qm\r\n D3Account = a\r\nDBBINARY\r\n", ""},
        {"others in their order", "[dbc]\ndbTimeout = 5\ndbBinary = /x\n; a note\nextraHeaders = X-A\n",
         "dbTimeout = 5\n; a note\nextraHeaders = X-A\n"},
        {"line ends made plain", "[dbc]\r\n  dbTimeout = 5\r\n", "  dbTimeout = 5\n"},
        {"another section between", "[dbc]\na = 1\n[other]\ndbType = kept\n[dbc]\nb = 2\ndbType = qm\n",
         "a = 1\n[other]\ndbType = kept\n[dbc]\nb = 2\n"},
        {"another section first", "[other]\nc = 3\n[dbc]\nd = 4\n", "[other]\nc = 3\n[dbc]\nd = 4\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(dbc_kept_lines(c.old), c.kept) << c.name;
}


// ---- viewing publishes nothing ----

// A look at any page leaves the running configuration the very one it was
// (another one would forget every remembered login); the database page
// still shows what its platform file holds.
TEST(DatabasePage, ViewingPublishesNoConfiguration) {
    // The published Config already has dbType "qm", and before holds that exact object; each view
    // is then checked by pointer identity, not by equal contents.
    Installation installation;
    auto c = std::make_shared<Config>(*config_snapshot());
    set_module_setting(*c, "dbc", "dbType", "qm");
    config_publish(c);
    const std::shared_ptr<const Config> before = config_snapshot();
    const struct {
        pageFiller filler;
        const char* query;
    } views[] = {
        {fill_database_page, "tab=database"},
        {fill_database_page, "tab=database&feature=install_skelvane"},  // not submitted: a view
        {fill_status_page, "tab=status"},
        {fill_docs_page, "tab=docs"},
        {fill_apps_page, "tab=apps"},
        {fill_security_page, "tab=security"},
        {fill_database_page, "tab=database"},
    };
    for (const auto& v : views) {
        SCOPED_TRACE(v.query);
        Request r(v.query);
        // Each view gets the current snapshot, as the console passes it.
        r.req->conf = config_snapshot();
        EXPECT_EQ(v.filler(r.req.get(), r.list), 1);
        EXPECT_EQ(config_snapshot(), before);
        // The platform file's values reach the page without being put into the running
        // configuration's platform list.
        EXPECT_TRUE(config_snapshot()->platform_param_list.empty());
        if (v.filler == fill_database_page) {
            // Both values come from core/qm/platform.conf, although the view publishes nothing.
            EXPECT_EQ(r.tag("[DBFAILS]"), "7");  // from the platform file
            EXPECT_EQ(r.tag("[DBBINARY]"), "/opt/qm");
        }
    }
}

// The view shows the running "dbc" section as written, and the platform
// file's value only for what the section lacks; a choice of another
// platform shows that platform's file.
TEST(DatabasePage, ViewShowsTheRunningSectionAndThePlatformFileForWhatItLacks) {
    Installation installation;
    kxtest::write_file(installation.dir.path + "/core/uv/platform.conf",
                       "[db_platform]\ndbBinary = /opt/uv\ndbFails = 5\ndbAccount = UVACCT\n");
    // Starts from a copy of the snapshot Installation published, so handler "dbc" and platform
    // "qm" stay, and "uv" is added beside them.
    auto c = std::make_shared<Config>(*config_snapshot());
    add_platform_type(*c, "uv", "UV");
    for (auto [key, value] : {std::pair<const char*, const char*>{"dbType", "qm"}, {"d3Account", "OLD"},
                              {"maxRequest", "99999"}, {"dbPortNum", ""}, {"dbUsername", ""}, {"dbVME", "vme1"}})
        add_module_setting(*c, "dbc", key, value);
    parse_handler_settings(*c, nullptr);
    config_publish(c);
    const struct {
        const char* query;
        const char* tag;
        const char* shown;
    } cases[] = {
        {"tab=database", "[DBACCOUNT]", "OLD"},          // the older key stands for dbAccount
        {"tab=database", "[MAXREQUEST]", "99999"},       // as written, for the Save to judge
        {"tab=database", "[DBPORTNUM]", "8088"},         // empty: the page's default
        {"tab=database", "[DBUSERNAME]", ""},            // present and empty: not the platform's
        {"tab=database", "[DBVME]", "vme1"},
        {"tab=database", "[DBBINARY]", "/opt/qm"},       // lacking: the platform file's
        {"tab=database", "[DBFAILS]", "7"},
        {"tab=database&feature=database_platform&submit_form=true&dbtype=uv", "[DBACCOUNT]", "UVACCT"},
        {"tab=database&feature=database_platform&submit_form=true&dbtype=uv", "[DBVME]", ""},
        {"tab=database&feature=database_platform&submit_form=true&dbtype=uv", "[DBFAILS]", "5"},
        {"tab=database&feature=database_platform&submit_form=true&dbtype=uv", "[MAXREQUEST]", "3000"},
    };
    // Republishing c before each case undoes the settings an earlier case's platform choice put
    // into the running configuration.
    for (const auto& k : cases) {
        config_publish(c);
        Request r(k.query);
        r.req->conf = config_snapshot();
        EXPECT_EQ(fill_database_page(r.req.get(), r.list), 1);
        EXPECT_EQ(r.tag(k.tag), k.shown) << k.query << " " << k.tag;
    }
}

}  // namespace

// What the console's pages say after a change, through a running server:
// a Save whose reload failed, a value the configuration would not keep as
// typed, and a package whose description the loader would refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "support/server_harness.h"

namespace {

const std::string fake = std::string(KX_FAKES_DIR) + "/fake_kxapps";
const char* const login = "admin:first pass";

std::string basic(const std::string& credentials) {
    char out[1024];
    base64_encode(out, sizeof(out), credentials.c_str());
    return out;
}

// The red box as it begins, up to and with the message's start.
std::string red_box_begins(const std::string& message_start) {
    return "<div class=\"status red\"> <p>An error has occurred, please contact your administrator.<br><b>(" +
           message_start;
}

std::string red_box_of(const std::string& message) { return red_box_begins(message) + ")</b></p></div>"; }

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '"' ? std::string("&quot;") : c == '\'' ? std::string("&#39;") : std::string(1, c);
    return out;
}

const char saved_green[] = "<div class=\"status green\"> <p>Thank you, your changes have been saved.</p></div>";

struct SaveOutcome : ::testing::Test {
    kxtest::TestServer server;
    std::string main_text;  // kx_appsvr.conf as the server started with it

    void start() {
        kxtest::ServerSetup setup;
        setup.config =
            "[behavior]\nDefaultHandler = config\n"
            "[handlers]\nconfig = mod_config\ndbc = mod_kxconnector\n[mime_types]\nhtml = text/html\n"
            "[config]\nAuthType = Basic\nAuthUsername = admin\n"
            "%include_config admin_password.conf\n"
            "%include_config dbc_database.conf\n";
        setup.files = {
            {"config/admin_password.conf", "[config]\n  AuthPassword = \"first pass\"\n"},
            {"config/dbc_database.conf", "[dbc]\ndbType = FAKE\ndbBinary = " + fake +
                                             "\ndbRequired = dbBinary\n"
                                             "dbCommand = [DBBINARY] --state @DIR@/state [DBCMDLINE]\n"},
            {"core/FAKE/platform.conf",
             "[db_platform]\ndbRequired = dbBinary\n"
             "install_command1 = \"/usr/bin/touch @DIR@/install-ran\"\n"},
            {"state/version", "5.0\n"},
            {"docroot/.keep", ""},
        };
        ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
        ::mkdir((server.dir + "/bin").c_str(), 0755);
        ASSERT_EQ(0, ::symlink(KX_SERVER_PATH, (server.dir + "/bin/kxappsvr").c_str()));
        main_text = file("kx_appsvr.conf");
    }

    std::string file(const std::string& relative) const { return kxtest::read_file(server.dir + "/" + relative); }
    bool exists(const std::string& relative) const {
        struct stat st;
        return ::lstat((server.dir + "/" + relative).c_str(), &st) == 0;
    }
    // A request as the console's own pages send it: with their Referer.
    std::string get(const std::string& target, const std::string& credentials = login) {
        const std::string host = "127.0.0.1:" + std::to_string(server.port);
        std::string request =
            "GET " + target + " HTTP/1.0\r\nHost: " + host + "\r\nReferer: http://" + host + "/config\r\n";
        if (!credentials.empty()) request += "Authorization: Basic " + basic(credentials) + "\r\n";
        return kxtest::http_exchange(server.port, request + "\r\n");
    }
    std::string save(const std::string& fields) {
        return get("/config?tab=database&feature=database_setup&submit_form=true&dbbinary=" + fake + fields);
    }
    // A package of its .pkginfo and the folder named (with the files given
    // below it), at dir/folder.pkg.
    std::string package(const std::string& folder, const std::string& pkginfo,
                        const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string src = server.dir + "/src-" + folder;
        EXPECT_TRUE(kxtest::write_file(src + "/.pkginfo", pkginfo));
        for (const auto& [name, content] : files) EXPECT_TRUE(kxtest::write_file(src + "/" + folder + "/" + name, content));
        const std::string path = server.dir + "/" + folder + ".pkg";
        const kxtest::RunResult made =
            kxtest::run_program({"/usr/bin/tar", "--format=ustar", "-cf", path, "-C", src, ".pkginfo", folder});
        EXPECT_EQ(0, made.exit_code) << made.err;
        return path;
    }
    std::string install(const std::string& package_path) {
        return get("/config?submit_form=true&tab=apps&package=" + package_path);
    }
};

// A Save whose reload fails says that the file was written but is not in
// force, with the load's reason, and the log says it; the server keeps what
// was running, and once the main file loads again a Save is in force.
TEST_F(SaveOutcome, SaveWhoseReloadFailsSaysTheSettingsAreNotInForce) {
    start();
    const std::string long_name(32, 'd');
    const std::string line_of_default =
        std::to_string(1 + std::count(main_text.begin(), main_text.begin() + main_text.find("DefaultHandler"), '\n'));
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        std::string reason;  // a piece of the load's failure
    } cases[] = {
        {"a default handler past its bound", "DefaultHandler = config", "DefaultHandler = " + long_name,
         "DefaultHandler \"" + long_name + "\" (line " + line_of_default + " of " + server.dir + "/kx_appsvr.conf) is longer than 31 "
         "characters"},
        {"a handler name past its bound", "dbc = mod_kxconnector", "dbc = mod_kxconnector\n" + long_name + " = mod_static",
         "Handler name \"" + long_name + "\""},
        {"a port that names none", "DefaultHandler = config", "DefaultHandler = config\nTcpPort = 0",
         "Invalid TcpPort \"0\""},
    };
    int count = 0;
    for (const Case& c : cases) {
        std::string broken = main_text;
        broken.replace(broken.find(c.from), c.from.size(), c.to);
        ASSERT_TRUE(kxtest::write_file(server.dir + "/kx_appsvr.conf", broken));
        const std::string dbc_before = file("config/dbc_database.conf");
        const std::string page = save("&dbfails=" + std::to_string(7 + count));
        EXPECT_EQ(page.find("status green"), std::string::npos) << c.name;
        const std::string message =
            "The settings were written to config/dbc_database.conf but are not in force: the configuration could not "
            "be reloaded (" + escaped(c.reason);
        EXPECT_NE(page.find(red_box_begins(message)), std::string::npos)
            << c.name << "\n" << page;
        // The file holds what was typed; the log tells the administrator too.
        EXPECT_NE(file("config/dbc_database.conf").find("dbFails      = \"" + std::to_string(7 + count) + "\""),
                  std::string::npos) << c.name;
        EXPECT_NE(file("logs/kxappsvr.log").find("are not in force: the configuration could not be reloaded (" + c.reason),
                  std::string::npos) << c.name;
        ++count;
        ASSERT_TRUE(kxtest::write_file(server.dir + "/config/dbc_database.conf", dbc_before));
    }
    // The server still serves the console as before, and a Save of a main
    // file that loads is in force again.
    ASSERT_TRUE(kxtest::write_file(server.dir + "/kx_appsvr.conf", main_text));
    const std::string page = save("&dbfails=9");
    EXPECT_NE(page.find(saved_green), std::string::npos) << page;
    EXPECT_NE(get("/config?tab=database").find("HTTP/1.0 200 OK"), std::string::npos);
}

// The configuration reader trims a value, inside quotes too: a value that
// begins or ends with a blank is refused by name, and nothing is written or
// run, on a Save and on the install form alike.
TEST_F(SaveOutcome, ValueWithBlanksAtAnEndIsRefusedByName) {
    start();
    ASSERT_NE(save("").find(saved_green), std::string::npos);
    const std::string before = file("config/dbc_database.conf");
    struct Field {
        const char* form;
        const char* name;  // as the refusal names it
    } fields[] = {
        {"dbpassword", "dbPassword"}, {"dbusername", "dbUsername"},     {"dbaccount", "dbAccount"},
        {"dbvme", "dbVME"},           {"dbworkingdir", "dbWorkingDir"}, {"dbenvvars", "dbEnvVars"},
        {"dbhostname", "dbHostName"}, {"dbappname", "dbAppName"},
    };
    for (const Field& f : fields) {
        // A tab is refused with the other control characters.
        const std::string blank_ends = "the value begins or ends with a blank, which the configuration would not keep.";
        const std::string control = "the value holds a line break or another control character.";
        for (const auto& [typed, why] : {std::pair<const char*, const std::string&>{"+pass+word", blank_ends},
                                         {"pass+word+", blank_ends},
                                         {"++", blank_ends},
                                         {"%09pass", control},
                                         {"pass%09", control}}) {
            const std::string page = save(std::string("&") + f.form + "=" + typed);
            const std::string message = std::string("Invalid entry for \"") + f.name + "\": " + why;
            EXPECT_NE(page.find(red_box_of(escaped(message))), std::string::npos) << f.form << "=" << typed;
            EXPECT_EQ(page.find("status green"), std::string::npos) << f.form << "=" << typed;
            EXPECT_EQ(file("config/dbc_database.conf"), before) << f.form << "=" << typed;
        }
    }
    // Blanks inside a value are kept as typed.
    EXPECT_NE(save("&dbpassword=pass+word").find(saved_green), std::string::npos);
    EXPECT_NE(file("config/dbc_database.conf").find("dbPassword   = \"pass word\""), std::string::npos);

    // The install form's values: refused by name, and no command runs.
    const std::string install_form = "/config?tab=database&feature=install_skelvane&submit_form=true&db_package=" +
                                     server.dir + "/core/FAKE&dm_username=";
    for (const char* typed : {"+admin", "admin+"}) {
        const std::string page = get(install_form + typed);
        EXPECT_NE(page.find(red_box_of(escaped(
                      "Invalid entry for \"dm_username\": the value begins or ends with a blank, which the "
                      "configuration would not keep."))),
                  std::string::npos)
            << typed << "\n" << page;
        EXPECT_FALSE(exists("install-ran")) << typed;
    }
    get(install_form + "admin");
    EXPECT_TRUE(exists("install-ran"));
}

// A package whose handler name or handler file the loader would refuse is
// refused before anything is unpacked or written, naming what and why; the
// configuration still reloads, and a package within the bounds installs.
TEST_F(SaveOutcome, PackageTheLoaderWouldRefuseInstallsNothing) {
    start();
    const std::string name32(32, 'h');
    const std::string name31(31, 'h');
    // The handler file of a package that serves its own folder.
    auto handler_file = [](const std::string& name) {
        return "[handlers]\n" + name + " = mod_static\n[" + name + "]\nDirectory = " + name +
               "\nDefaultMime = text/html\n";
    };
    struct Case {
        const char* name;
        std::string handler;
        std::string handler_text;
        std::string message;
    } cases[] = {
        {"handler name of 32", name32, handler_file(name32),
         "The package's HANDLER-NAME '" + name32 + "' is longer than 31 characters; nothing was installed."},
        {"handler file that names a handler of 32", name31, handler_file(name32),
         "The handler file 'pkg.conf' would not load (Handler name \"" + name32 + "\" (line 2 of "},
    };
    for (const Case& c : cases) {
        const std::string path =
            package(c.handler, "TITLE: Long\nVERSION: 1\nHANDLER-NAME: " + c.handler + "\nINSTALL-HANDLER-FILE: pkg.conf\n",
                    {{"KX-PACKAGE", "Long,1," + c.handler + "\n"}, {"pkg.conf", c.handler_text}, {"index.html", "<p>x</p>"}});
        const std::string page = install(path);
        EXPECT_NE(page.find(red_box_begins(escaped(c.message))), std::string::npos)
            << c.name << "\n" << page;
        EXPECT_EQ(page.find("Package Installation is Complete!"), std::string::npos) << c.name;
        EXPECT_EQ(file("kx_appsvr.conf"), main_text) << c.name;
        EXPECT_FALSE(exists("config/pkg.conf")) << c.name;
        EXPECT_FALSE(exists("docroot/" + c.handler)) << c.name;
        EXPECT_FALSE(exists("docroot/.pkginfo")) << c.name;
        // The configuration as it stands still loads.
        EXPECT_NE(save("").find(saved_green), std::string::npos) << c.name;
    }
    const std::string path =
        package(name31, "TITLE: Fits\nVERSION: 1\nHANDLER-NAME: " + name31 + "\nINSTALL-HANDLER-FILE: pkg.conf\n",
                {{"KX-PACKAGE", "Fits,1," + name31 + "\n"}, {"pkg.conf", handler_file(name31)}, {"index.html", "<p>fits</p>"}});
    const std::string page = install(path);
    EXPECT_NE(page.find("Package Installation is Complete!"), std::string::npos) << page;
    EXPECT_NE(save("").find(saved_green), std::string::npos);
    const std::string served = get("/" + name31 + "/index.html", "");
    EXPECT_EQ(kxtest::response_body(served), "<p>fits</p>") << served;
}

}  // namespace

// The apps and security pages through a running server: a package named on
// the apps page becomes a working handler at the next start, and a new
// console password holds from the next request on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/core.h"
#include "support/server_harness.h"

namespace {

const std::string fake = std::string(KX_FAKES_DIR) + "/fake_kxapps";

// A request as the console's own pages send it: with their Referer.
std::string get(int port, const std::string& target, const std::string& credentials = "",
                const std::string& extra = "") {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::string request = "GET " + target + " HTTP/1.0\r\nHost: " + host + "\r\nReferer: http://" + host + "/config\r\n";
    if (!credentials.empty()) request += kxtest::basic_login(credentials);
    return kxtest::http_exchange(port, request + extra + "\r\n");
}

std::string status_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

struct ConsoleServer : ::testing::Test {
    kxtest::TestServer server;
    std::string state;

    // dbc: the "dbc" section's lines (empty: the fake catalogue program's).
    void start(const std::string& dbc = "") {
        kxtest::ServerSetup setup;
        setup.config =
            "[handlers]\nconfig = mod_config\ndbc = mod_kxconnector\n[mime_types]\nhtml = text/html\n"
            "[config]\nAuthType = Basic\nAuthUsername = admin\n"
            "%include_config admin_password.conf\n"
            "[dbc]\n" + (dbc.empty() ? "dbType = FAKE\ndbBinary = " + fake + "\ndbRequired = dbBinary\n"
            "dbCommand = [DBBINARY] --state @DIR@/state [DBCMDLINE]\n" : dbc);
        setup.files = {
            {"config/admin_password.conf", "[config]\n  AuthPassword = \"first pass\"\n"},
            {"state/version", "5.0\n"},
            {"docroot/.keep", ""},
            {"src/.pkginfo", "TITLE: Hello App\nVERSION: 1.2\nHANDLER-NAME: hello\nINSTALL-HANDLER-FILE: hello.conf\n"},
            {"src/hello/KX-PACKAGE", "Hello App,1.2,hello\n"},
            {"src/hello/hello.conf", "[handlers]\nhello = mod_static\n[hello]\nDirectory = hello\nDefaultMime = text/html\n"},
            {"src/hello/index.html", "<p>served from the package</p>\n"},
        };
        ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
        state = server.dir + "/state";
        ::mkdir((server.dir + "/bin").c_str(), 0755);
        ASSERT_EQ(0, ::symlink(KX_SERVER_PATH, (server.dir + "/bin/kxappsvr").c_str()));
    }

    // Starts the server again in the same folder with the configuration as
    // it now stands (the harness puts the port in front of it).
    void restart() {
        kxtest::stop_server(server);
        std::string main = kxtest::read_file(server.dir + "/kx_appsvr.conf");
        main = main.substr(main.find('\n', main.find("TcpPort")) + 1);
        ASSERT_TRUE(kxtest::start_with_config(server, main)) << server.error;
    }

    // Packs folder's ".pkginfo" and its subfolder name into <dir>/<name>.pkg;
    // the package's path, or "" when tar failed.
    std::string pack(const std::string& folder, const std::string& name) {
        const std::string package = server.dir + "/" + name + ".pkg";
        kxtest::RunResult made =
            kxtest::run_program({"/usr/bin/tar", "--format=ustar", "-cf", package, "-C", folder, ".pkginfo", name});
        EXPECT_EQ(0, made.exit_code) << made.err;
        return made.exit_code == 0 ? package : "";
    }

    // The apps page's answer to the package path, sent as the admin.
    std::string install(const std::string& package) {
        return get(server.port, "/config?submit_form=true&tab=apps&package=" + package, "admin:first pass");
    }

    // A "shop" package in <dir>/shop whose handler file holds a database password.
    void write_shop(const std::string& handler_file) {
        ASSERT_TRUE(kxtest::write_file(server.dir + "/shop/.pkginfo",
                                       "TITLE: Shop\nVERSION: 1.0\nHANDLER-NAME: shop\nINSTALL-HANDLER-FILE: shop.conf\n"));
        ASSERT_TRUE(kxtest::write_file(server.dir + "/shop/shop/KX-PACKAGE", "Shop,1.0,shop\n"));
        ASSERT_TRUE(kxtest::write_file(server.dir + "/shop/shop/shop.conf", handler_file));
        ASSERT_TRUE(kxtest::write_file(server.dir + "/shop/shop/index.txt", "shop front\n"));
    }
};

const char* const kShopConf =
    "[handlers]\nshop = mod_static\n[shop]\nDirectory = shop\nDefaultMime = text/plain\n"
    "dbPassword = s3cret-db-pw\n";

TEST_F(ConsoleServer, PackageNamedOnTheAppsPageBecomesAWorkingHandler) {
    start();
    const std::string package = pack(server.dir + "/src", "hello");
    ASSERT_NE("", package);

    EXPECT_EQ("HTTP/1.0 404 Not Found", status_line(get(server.port, "/hello/index.html")));
    std::string page = install(package);
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(page));
    EXPECT_NE(std::string::npos, page.find("(Package: \"Hello App\", Version: \"1.2\")"));
    EXPECT_NE(std::string::npos,
              page.find("<tr><td>Hello App</td><td align=center>1.2</td><td align=center>hello</td></tr>"));

    // The running configuration is not touched: the handler comes with the next start.
    EXPECT_EQ("HTTP/1.0 404 Not Found", status_line(get(server.port, "/hello/index.html")));
    restart();
    std::string served = get(server.port, "/hello/index.html");
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(served));
    EXPECT_EQ("<p>served from the package</p>\n", kxtest::response_body(served));
}

TEST_F(ConsoleServer, NewHandlerAnswersAfterAFullReload) {
    start();
    ASSERT_TRUE(kxtest::write_file(server.dir + "/core/FAKE/platform.conf", "[db_platform]\ndbRequired = dbBinary\n"));
    const std::string package = pack(server.dir + "/src", "hello");
    ASSERT_NE("", package);
    std::string page = install(package);
    ASSERT_NE(std::string::npos, page.find("successfully installed"));

    // Saving the database settings reloads every configuration file.
    page = get(server.port, "/config?tab=database&feature=database_setup&submit_form=true&dbbinary=" + fake,
               "admin:first pass");
    ASSERT_NE(std::string::npos, page.find("Thank you, your changes have been saved.")) << page;
    std::string served = get(server.port, "/hello/index.html");
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(served));
    EXPECT_EQ("<p>served from the package</p>\n", kxtest::response_body(served));
}

TEST_F(ConsoleServer, CrossSiteInstallIsRefused) {
    start();
    std::string page = get(server.port, "/config?submit_form=true&tab=apps&package=/tmp/x.pkg", "admin:first pass",
                           "Origin: http://elsewhere.example\r\n");
    EXPECT_EQ("HTTP/1.0 403 Forbidden", status_line(page));
    EXPECT_EQ("", kxtest::read_file(state + "/runs.log"));
}

TEST_F(ConsoleServer, NewPasswordHoldsFromTheNextRequest) {
    start();
    EXPECT_EQ("HTTP/1.0 401 Unauthroized", status_line(get(server.port, "/config?tab=security")));
    std::string page = get(server.port, "/config?tab=security&pass1=second+pass&pass2=second+pass", "admin:first pass");
    EXPECT_NE(std::string::npos, page.find("Thank you, your password has been updated."));
    EXPECT_EQ(std::string::npos, kxtest::read_file(server.dir + "/config/admin_password.conf").find("second"));

    EXPECT_EQ("HTTP/1.0 401 Unauthroized", status_line(get(server.port, "/config?tab=status", "admin:first pass")));
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(get(server.port, "/config?tab=status", "admin:second pass")));
    EXPECT_EQ("HTTP/1.0 401 Unauthroized", status_line(get(server.port, "/config?tab=status", "admin:second+pass")));

    // The stored hash holds after a start as well.
    restart();
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(get(server.port, "/config?tab=status", "admin:second pass")));
    // The password never reached the log.
    EXPECT_EQ(std::string::npos, kxtest::server_log(server).find("second"));
}

// Fifteen characters of UTF-8 are taken whatever their bytes, and the login
// dialog's bytes match them.
TEST_F(ConsoleServer, PasswordOfFifteenCharactersInUtf8) {
    start();
    const std::string password = "P\xC3\xA4ssw\xC3\xB6rtchen123";  // 15 characters, 17 bytes
    const std::string sent = "P%C3%A4ssw%C3%B6rtchen123";
    std::string page =
        get(server.port, "/config?tab=security&pass1=" + sent + "&pass2=" + sent, "admin:first pass");
    EXPECT_NE(std::string::npos, page.find("Thank you, your password has been updated.")) << page;
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(get(server.port, "/config?tab=status", "admin:" + password)));
    EXPECT_EQ("HTTP/1.0 401 Unauthroized", status_line(get(server.port, "/config?tab=status", "admin:first pass")));
}

TEST_F(ConsoleServer, PasswordFormSentWithPost) {
    start();
    const std::string host = "127.0.0.1:" + std::to_string(server.port);
    const std::string form = "tab=security&pass1=third+pass%2B&pass2=third+pass%2B";
    auto post = [&](const std::string& headers) {
        return kxtest::http_exchange(server.port, "POST /config?tab=security HTTP/1.0\r\nHost: " + host +
                                                      "\r\n" + kxtest::basic_login("admin:first pass") +
                                                      "Content-Type: application/x-www-form-urlencoded\r\n"
                                                      "Content-Length: " + std::to_string(form.size()) + "\r\n" +
                                                      headers + "\r\n" + form);
    };
    // A page that hides where it comes from changes nothing.
    EXPECT_EQ("HTTP/1.0 403 Forbidden", status_line(post("")));
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(get(server.port, "/config?tab=status", "admin:first pass")));
    const std::string page = post("Origin: http://" + host + "\r\n");
    EXPECT_NE(std::string::npos, page.find("Thank you, your password has been updated.")) << page;
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(get(server.port, "/config?tab=status", "admin:third pass+")));
}

TEST_F(ConsoleServer, CrossSitePasswordChangeIsRefused) {
    start();
    std::string page = get(server.port, "/config?tab=security&pass1=evil&pass2=evil", "admin:first pass",
                           "Sec-Fetch-Site: cross-site\r\n");
    EXPECT_EQ("HTTP/1.0 403 Forbidden", status_line(page));
    EXPECT_EQ("HTTP/1.0 200 OK", status_line(get(server.port, "/config?tab=status", "admin:first pass")));
}


// ---- a package's handler file is never served ----

// The handler file is read as configuration and may hold a password: after
// an install, and after a reinstall, its handler serves every other file of
// the package but not that one.
TEST_F(ConsoleServer, HandlerFileIsNotServedAfterInstall) {
    start();
    ASSERT_NO_FATAL_FAILURE(write_shop(kShopConf));
    const std::string example = std::string(KX_SOURCE_DIR) + "/example/packages/greeting";
    struct Package {
        std::string name;
        std::string folder;
        std::string handler_file;
        std::string page;  // a page of the package that is served
    } packages[] = {
        {"shop", server.dir + "/shop", "shop.conf", "index.txt"},
        {"greeting", example, "greeting.conf", "index.html"},
    };
    for (const Package& p : packages) {
        SCOPED_TRACE(p.name);
        const std::string package = pack(p.folder, p.name);
        ASSERT_NE("", package);
        const std::string wanted = kxtest::read_file(p.folder + "/" + p.name + "/" + p.handler_file);
        for (int round = 1; round <= 2; ++round) {  // an install, then a reinstall
            SCOPED_TRACE(round);
            std::string page =
                install(package);
            ASSERT_NE(std::string::npos, page.find("successfully installed")) << page;
            restart();
            const std::string conf = get(server.port, "/" + p.name + "/" + p.handler_file);
            EXPECT_EQ("HTTP/1.0 404 Not Found", status_line(conf)) << conf;
            EXPECT_EQ(std::string::npos, conf.find("s3cret-db-pw"));
            EXPECT_EQ("HTTP/1.0 200 OK", status_line(get(server.port, "/" + p.name + "/" + p.page)));
            // The server reads its one copy, which only its owner may read.
            EXPECT_EQ(wanted, kxtest::read_file(server.dir + "/config/" + p.handler_file));
            struct stat st;
            ASSERT_EQ(0, ::stat((server.dir + "/config/" + p.handler_file).c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 0777);
            EXPECT_NE(0, ::access((server.dir + "/docroot/" + p.name + "/" + p.handler_file).c_str(), F_OK));
        }
    }
}


// While the database side installs a package again, its handler file is
// not served: a visitor asking for it at that moment gets a 404.
TEST_F(ConsoleServer, HandlerFileIsNotServedWhileTheInstallerRuns) {
    // The installer waits, within a bound, for the test to let it go on.
    const std::string wrapper = "@DIR@/slow_installer.sh";
    start("dbType = FAKE\ndbBinary = " + wrapper + "\ndbRequired = dbBinary\n"
          "dbCommand = [DBBINARY] --state @DIR@/state [DBCMDLINE]\n");
    ASSERT_TRUE(kxtest::write_file(server.dir + "/slow_installer.sh",
                                   "#!/bin/sh\ncase \"$*\" in *KXAPPS.INSTALLER*)\n  : > " + server.dir +
                                       "/installer-running\n  n=0\n  while [ ! -e " + server.dir +
                                       "/go ] && [ $n -lt 200 ]; do sleep 0.1; n=$((n+1)); done\n  rm -f " +
                                       server.dir + "/go " + server.dir + "/installer-running;;\nesac\nexec " + fake +
                                       " \"$@\"\n"));
    ASSERT_EQ(0, ::chmod((server.dir + "/slow_installer.sh").c_str(), 0755));
    ASSERT_NO_FATAL_FAILURE(write_shop(kShopConf));
    const std::string package = pack(server.dir + "/shop", "shop");
    ASSERT_NE("", package);
    for (int round = 1; round <= 2; ++round) {  // an install, then a reinstall of a served handler
        SCOPED_TRACE(round);
        std::string page;
        std::thread installer([&] { page = install(package); });
        for (int i = 0; i < 600 && ::access((server.dir + "/installer-running").c_str(), F_OK) != 0; ++i)
            ::usleep(50 * 1000);
        const bool waited = ::access((server.dir + "/installer-running").c_str(), F_OK) == 0;
        EXPECT_TRUE(waited);
        const std::string conf = get(server.port, "/shop/shop.conf");
        EXPECT_NE(0, ::access((server.dir + "/docroot/shop/shop.conf").c_str(), F_OK));
        ASSERT_TRUE(kxtest::write_file(server.dir + "/go", ""));
        installer.join();
        EXPECT_NE("HTTP/1.0 200 OK", status_line(conf));
        EXPECT_EQ(std::string::npos, conf.find("s3cret-db-pw"));
        if (round == 2) {
            EXPECT_EQ("HTTP/1.0 404 Not Found", status_line(conf)) << conf;
            EXPECT_EQ("HTTP/1.0 200 OK", status_line(get(server.port, "/shop/index.txt")));
        }
        ASSERT_NE(std::string::npos, page.find("successfully installed")) << page;
        EXPECT_EQ(kShopConf, kxtest::read_file(server.dir + "/config/shop.conf"));
        restart();
    }
}

// ---- the example's catalogue program ----

// The example's database program lists the packages installed through it,
// each once, beside its own demo handler.
TEST_F(ConsoleServer, ExampleCatalogueListsInstalledPackages) {
    start("dbType = demo\ndbBinary = @DIR@/bin/demo_dbprog\ndbRequired = dbBinary\n"
          "dbCommand = \"[DBBINARY] [DBCMDLINE]\"\n");
    ASSERT_EQ(0, ::symlink(KX_DEMO_PATH, (server.dir + "/bin/demo_dbprog").c_str()));
    auto listed = [&](const std::string& tab) {
        const std::string page = get(server.port, "/config?tab=" + tab, "admin:first pass");
        return page;
    };
    EXPECT_NE(std::string::npos, listed("status").find(">Demo, 1.0, demo</td>"));
    const std::string package = pack(std::string(KX_SOURCE_DIR) + "/example/packages/greeting", "greeting");
    ASSERT_NE("", package);
    for (int round = 1; round <= 2; ++round) {  // a reinstall lists it once
        SCOPED_TRACE(round);
        const std::string page =
            install(package);
        ASSERT_NE(std::string::npos, page.find("successfully installed")) << page;
        EXPECT_NE(std::string::npos, listed("status").find(">Demo, 1.0, demo<br>Greeting Package, 1.0, greeting</td>"))
            << listed("status");
        const std::string apps = listed("apps");
        EXPECT_NE(std::string::npos,
                  apps.find("<tr><td>Greeting Package</td><td align=center> 1.0</td><td align=center> greeting</td></tr>"))
            << apps;
    }
}


// A package path with a control character runs no tool and no program.
TEST_F(ConsoleServer, PackagePathWithAControlCharacterRunsNothing) {
    start();
    const std::string package = pack(server.dir + "/src", "hello");
    ASSERT_NE("", package);
    for (const std::string& sent : {package + "%0A-l", package + "%0D", package + "%09x"}) {
        SCOPED_TRACE(sent);
        const std::string page =
            install(sent);
        EXPECT_NE(std::string::npos, page.find("(Invalid entry for &quot;package&quot;: the value holds a line break "
                                               "or another control character.)"))
            << page;
        EXPECT_EQ(std::string::npos, kxtest::read_file(state + "/runs.log").find("KXAPPS.INSTALLER"));
        EXPECT_NE(0, ::access((server.dir + "/docroot/hello").c_str(), F_OK));
    }
    // The real page still installs the package named plainly.
    const std::string page = install(package);
    EXPECT_NE(std::string::npos, page.find("successfully installed")) << page;
}

// A package path with an encoded NUL is refused by name: no tool runs and
// nothing is installed from the part before it.
TEST_F(ConsoleServer, PackagePathWithAnEncodedNulRunsNothing) {
    start();
    const std::string package = pack(server.dir + "/src", "hello");
    ASSERT_NE("", package);
    for (const std::string& sent : {package + "%00junk", package + "%00", "%00" + package}) {
        SCOPED_TRACE(sent);
        const std::string page =
            install(sent);
        EXPECT_EQ("HTTP/1.0 400 Bad Request", status_line(page));
        EXPECT_NE(std::string::npos, page.find("The form field &quot;package&quot; holds a NUL byte")) << page;
        EXPECT_EQ(std::string::npos, kxtest::read_file(state + "/runs.log").find("KXAPPS.INSTALLER"));
        EXPECT_NE(0, ::access((server.dir + "/docroot/hello").c_str(), F_OK));
        EXPECT_NE(0, ::access((server.dir + "/config/hello.conf").c_str(), F_OK));
    }
    const std::string page = install(package);
    EXPECT_NE(std::string::npos, page.find("successfully installed")) << page;
}

}  // namespace

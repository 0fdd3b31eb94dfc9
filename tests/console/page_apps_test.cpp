// The apps page: a package built here installed end to end, every failure of
// the install, and the table of installed applications.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_fixture.h"

namespace {

using kxconsole::Install;
using kxconsole::PageRun;

const std::string fake = std::string(KX_FAKES_DIR) + "/fake_kxapps";

struct AppsPage : ::testing::Test {
    Install install;
    std::string state;   // the fake database side's folder
    std::string source;  // where packages are put together

    void SetUp() override {
        state = install.path("state");
        source = install.path("src");
        ::mkdir(state.c_str(), 0755);
        ::mkdir(source.c_str(), 0755);
        configure("[DBPASSWORD]");
    }

    // A usable "dbc" handler whose command template runs the fake.
    void configure(const std::string& password_part, const std::string& password = "s3cret-pw") {
        install.load("[behavior]\nDefaultHandler = docs\n[handlers]\ndbc = mod_kxconnector\nconfig = mod_config\n"
                     "[dbc]\ndbType = FAKE\ndbBinary = " + fake + "\ndbRequired = dbBinary\ndbPassword = " + password +
                     "\ndbCommand = [DBBINARY] --state " + state + " " + password_part + " [DBCMDLINE]\n");
    }

    // Writes a file of the package's source folder.
    void put(const std::string& name, const std::string& content) {
        ASSERT_TRUE(kxtest::write_file(source + "/" + name, content));
    }
    // The usual package: hello/ with its KX-PACKAGE, handler file and page.
    std::string package(const std::string& pkginfo, std::vector<std::string> members = {".pkginfo", "hello"}) {
        put(".pkginfo", pkginfo);
        put("hello/KX-PACKAGE", "Hello App,1.2,hello\nmore\n");
        put("hello/hello.conf", "[handlers]\nhello = mod_static\n[hello]\nDirectory = hello\n");
        put("hello/index.html", "<p>hello from the package</p>\n");
        std::string archive = install.path("hello.pkg");
        EXPECT_TRUE(kxconsole::make_package(source, archive, members));
        return archive;
    }
    PageRun apps(const std::string& query) { return kxconsole::run_page(fill_apps_page, "apps.html", query); }
    PageRun install_package(const std::string& path) { return apps("submit_form=true&tab=apps&package=" + path); }
    std::string runs() const { return kxtest::read_file(state + "/runs.log"); }
};

const std::string hello_info =
    "TITLE: \"Hello App\"\nVERSION: '1.2'\nHANDLER-NAME: hello\nINSTALL-HANDLER-FILE: hello.conf\n";

std::string failure(const std::string& escaped_message) {
    return "<div class=\"status red\"> <p>An error has occurred, please contact your administrator.<br><b>(" +
           escaped_message + ")</b></p></div>";
}

TEST_F(AppsPage, PackageInstallsEndToEnd) {
    const std::string archive = package(hello_info);
    const std::string main_before = install.read("kx_appsvr.conf");
    PageRun run = install_package(archive);

    EXPECT_EQ("<div class=\"status green\"> <p>Thank you, your package was successfully installed.<br><b>(Package: "
              "\"Hello App\", Version: \"1.2\")</b></p></div>",
              run.tag("[PASSFAIL]"));
    // Every member under docroot; the description is not kept there.
    EXPECT_EQ("<p>hello from the package</p>\n", install.read("docroot/hello/index.html"));
    EXPECT_FALSE(install.exists("docroot/.pkginfo"));
    // The handler file copied whole, and exactly three lines appended.
    EXPECT_EQ("[handlers]\nhello = mod_static\n[hello]\nDirectory = hello\n", install.read("config/hello.conf"));
    EXPECT_EQ(main_before + "\n; Hello App\n%include_config \"hello.conf\"\n", install.read("kx_appsvr.conf"));
    // The database side was given the package's KX-PACKAGE.
    EXPECT_NE(std::string::npos,
              runs().find("arg=KXAPPS.INSTALLER|arg=" + install.root + "/docroot/hello/KX-PACKAGE|"));
    // The table comes from the status program, after the install.
    EXPECT_EQ("<tr><td>Hello App</td><td align=center>1.2</td><td align=center>hello</td></tr>",
              run.tag("[APP_TABLE]"));

    const std::string results = run.tag("[RESULTS_DIV]");
    const std::string folder = install.root + "/";
    EXPECT_EQ(0u, results.find("<div class=\"results\"><h3>Results</h3><div class=code_wrapper><code>" + folder +
                               "bin/kxappsvr readpkg &quot;" + archive + "&quot;<br>"));
    for (const std::string& piece :
         {"<br>" + folder + "bin/kxappsvr unarchive -i &quot;" + archive + "&quot; -p &quot;" + folder +
              "docroot&quot;<br>",
          std::string("Archive file was extracted successfully<br>"),
          "<br>" + fake + " --state " + state + " KXAPPS.INSTALLER " + folder + "docroot/hello/KX-PACKAGE<br>",
          std::string("Application Install Complete\r\n<br>"), std::string("<br>Creating Handler:<br>"),
          "Source: " + folder + "docroot/hello/hello.conf<br>Target: " + folder + "config/hello.conf<br>",
          "Appending to global configuration:<br>" + install.path("kx_appsvr.conf") + "<br>",
          std::string("<br><b>Package Installation is Complete!</b><br><br>Reload the configuration (the Database "
                      "page's Save Changes, systemctl reload kxappsvr, or a restart) to start serving "
                      "/hello/.<br></code></div></div>")})
        EXPECT_NE(std::string::npos, results.find(piece)) << piece << "\n in \n" << results;
    // The database password is neither shown nor logged with the command.
    EXPECT_EQ(std::string::npos, results.find("s3cret-pw"));
    // The field shows the path that was sent.
    EXPECT_NE(std::string::npos, run.page.find("value=\"" + archive + "\""));

    // The appended lines bring the handler in at the next full load.
    Config reloaded;
    ASSERT_EQ(1, load_config(reloaded, config_path));
    char module[64] = "";
    ASSERT_EQ(1, get_handler_module(reloaded, "hello", module, sizeof(module)));
    EXPECT_STREQ("mod_static", module);
}

TEST_F(AppsPage, InstallingTwiceAppendsTheLinesOnce) {
    const std::string archive = package(hello_info);
    const std::string main_before = install.read("kx_appsvr.conf");
    install_package(archive);
    PageRun second = install_package(archive);
    EXPECT_EQ(0u, second.tag("[PASSFAIL]").find("<div class=\"status green\">"));
    const std::string lines = "\n; Hello App\n%include_config \"hello.conf\"\n";
    EXPECT_EQ(main_before + lines, install.read("kx_appsvr.conf"));
    EXPECT_NE(std::string::npos, second.tag("[RESULTS_DIV]").find("Already in the global configuration:<br>"));
    EXPECT_EQ("<tr><td>Hello App</td><td align=center>1.2</td><td align=center>hello</td></tr>"
              "<tr><td>Hello App</td><td align=center>1.2</td><td align=center>hello</td></tr>",
              second.tag("[APP_TABLE]"));
}

TEST_F(AppsPage, WithoutHandlerFileNothingIsCopiedOrAppended) {
    const std::string archive = package("TITLE: Bare\nVERSION: 7\nHANDLER-NAME: hello\n");
    const std::string main_before = install.read("kx_appsvr.conf");
    PageRun run = install_package(archive);
    EXPECT_EQ(0u, run.tag("[PASSFAIL]").find("<div class=\"status green\">"));
    EXPECT_NE(std::string::npos, run.tag("[PASSFAIL]").find("(Package: \"Bare\", Version: \"7\")"));
    EXPECT_EQ(std::string::npos, run.tag("[RESULTS_DIV]").find("Creating Handler"));
    EXPECT_EQ(main_before, install.read("kx_appsvr.conf"));
    EXPECT_FALSE(install.exists("config/hello.conf"));
}

// The include line as the reader takes it counts, however it is written.
TEST_F(AppsPage, IncludeLineAlreadyPresentIsNotAppended) {
    struct Case {
        const char* present;
        bool appended;
    } cases[] = {
        {"%include_config \"hello.conf\"", false},
        {"  %INCLUDE_CONFIG   hello.conf  ", false},
        {"%include_config 'hello.conf'\r", false},
        {"%include_config \"hello.conf.old\"", true},
        {"; %include_config \"hello.conf\"", true},
        {"%include_file \"hello.conf\"", true},
    };
    const std::string archive = package(hello_info);
    const std::string main_text = install.read("kx_appsvr.conf");
    for (const Case& c : cases) {
        const std::string before = main_text + c.present + "\n";
        install.write("kx_appsvr.conf", before);
        PageRun run = install_package(archive);
        EXPECT_EQ(0u, run.tag("[PASSFAIL]").find("<div class=\"status green\">")) << c.present;
        EXPECT_EQ(before + (c.appended ? "\n; Hello App\n%include_config \"hello.conf\"\n" : ""),
                  install.read("kx_appsvr.conf"))
            << c.present;
    }
}

TEST_F(AppsPage, HandlerFileIsWrittenWhole) {
    install_package(package(hello_info));
    struct stat st;
    ASSERT_EQ(0, ::stat(install.path("config/hello.conf").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // A reinstall whose handler file cannot be read leaves the included one as it was.
    const std::string old_text = install.read("config/hello.conf");
    const std::string archive = package(hello_info, {".pkginfo", "hello/KX-PACKAGE", "hello/index.html"});
    // The install moved it out of the served folder: a folder takes its name there.
    ASSERT_NE(0, ::access(install.path("docroot/hello/hello.conf").c_str(), F_OK));
    ASSERT_EQ(0, ::mkdir(install.path("docroot/hello/hello.conf").c_str(), 0755));
    PageRun run = install_package(archive);
    EXPECT_EQ(failure("Could not copy the handler configuration file."), run.tag("[PASSFAIL]"));
    EXPECT_EQ(old_text, install.read("config/hello.conf"));
}

// The box holds any title whole, escaped, and closes its markup.
TEST_F(AppsPage, SuccessBoxHoldsAnyTitle) {
    struct Case {
        std::string title;
        std::string shown;
    } cases[] = {
        {std::string(128, '&'), [] { std::string t; for (int i = 0; i < 128; ++i) t += "&amp;"; return t; }()},
        {std::string(128, '<'), [] { std::string t; for (int i = 0; i < 128; ++i) t += "&lt;"; return t; }()},
        {"A \"quoted\" <b>title</b>", "A &quot;quoted&quot; &lt;b&gt;title&lt;/b&gt;"},
    };
    for (const Case& c : cases) {
        // Each title is another package: the folder and the handler file of
        // the one before would be refused.
        kxtest::remove_tree(install.path("docroot/hello"));
        ::unlink(install.path("config/hello.conf").c_str());
        PageRun run = install_package(
            package("TITLE: " + c.title + "\nVERSION: 1&2\nHANDLER-NAME: hello\nINSTALL-HANDLER-FILE: hello.conf\n"));
        EXPECT_EQ("<div class=\"status green\"> <p>Thank you, your package was successfully installed.<br><b>(Package: "
                  "\"" + c.shown + "\", Version: \"1&amp;2\")</b></p></div>",
                  run.tag("[PASSFAIL]"))
            << c.title;
    }
}

// readpkg and unarchive start from the installation folder's bin/kxappsvr,
// which stays one argument when the folder holds a blank.
TEST_F(AppsPage, InstallationFolderWithABlank) {
    const std::string archive = package(hello_info);
    const std::string root = install.path("kx apps");
    for (const char* sub : {"", "/docroot", "/config", "/bin"}) ASSERT_EQ(0, ::mkdir((root + sub).c_str(), 0755));
    ASSERT_EQ(0, ::symlink(KX_SERVER_PATH, (root + "/bin/kxappsvr").c_str()));
    ASSERT_TRUE(kxtest::write_file(root + "/kx_appsvr.conf", install.read("kx_appsvr.conf")));
    copy_string(root.c_str(), install_path, sizeof install_path);
    copy_string((root + "/kx_appsvr.conf").c_str(), config_path, sizeof config_path);
    PageRun run = install_package(archive);
    // The description was read and the package unpacked (what the database
    // side makes of a path with a blank is its own affair).
    EXPECT_NE(std::string::npos, run.tag("[RESULTS_DIV]").find("Archive file was extracted successfully<br>"));
    EXPECT_EQ(std::string::npos, run.tag("[PASSFAIL]").find("ReadPKG")) << run.tag("[PASSFAIL]");
    EXPECT_EQ(0u, run.tag("[RESULTS_DIV]").find("<div class=\"results\"><h3>Results</h3><div class=code_wrapper><code>"
                                                 "&quot;" + root + "/bin/kxappsvr&quot; readpkg &quot;" + archive))
        << run.tag("[RESULTS_DIV]");
}

// A database program that never ends costs the page its bound, and the page says so.
TEST_F(AppsPage, ProgramThatOverstaysIsEnded) {
    const std::string script = install.path("hang");
    ASSERT_TRUE(kxtest::write_file(script,
                                   "#!/bin/sh\n"
                                   "case \"$1\" in \"$HANG\") sleep 600 ;; KXAPPS.INSTALLER) "
                                   "printf 'Application Install Complete\\n' ;; esac\n"));
    ASSERT_EQ(0, ::chmod(script.c_str(), 0755));
    const std::string archive = package(hello_info);
    const std::string box = failure("The program " + script + " did not finish within 1 seconds and was ended.");
    struct Case {
        const char* hang;
        const char* query;
    } cases[] = {
        {"KXAPPS.STATUS", "tab=apps"},
        {"KXAPPS.INSTALLER", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hang);
        install.load(std::string("[handlers]\ndbc = mod_kxconnector\n[dbc]\ndbType = FAKE\ndbBinary = ") + script +
                     "\ndbRequired = dbBinary\ndbTimeout = 1\ndbEnvVars = HANG=" + c.hang +
                     "\ndbCommand = [DBBINARY] [DBCMDLINE]\n");
        forget_db_environments();
        PageRun run = c.query ? apps(c.query) : install_package(archive);
        EXPECT_EQ(box, run.tag("[PASSFAIL]"));
        if (c.query) {
            EXPECT_EQ("<tr><td colspan=\"3\" align=\"center\"><b><br>Configuration or System problem<br><br></b></td>"
                      "</tr>",
                      run.tag("[APP_TABLE]"));
        }
    }
}

// A title or version is never cut: one over its bound is refused by name
// before anything is unpacked, so that two packages never look the same.
TEST_F(AppsPage, LongTitleOrVersionIsRefusedNotCut) {
    const std::string rest = "HANDLER-NAME: hello\nINSTALL-HANDLER-FILE: hello.conf\n";
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        std::string title;
        std::string version;
        std::string refusal;  // empty: installed whole
    } cases[] = {
        {std::string(200, 't'), "1", "The package&#39;s TITLE is longer than 128 bytes; nothing was installed."},
        {std::string(127, 't') + e_acute, "1", "The package&#39;s TITLE is longer than 128 bytes; nothing was installed."},
        {"A", std::string(33, '9'), "The package&#39;s VERSION is longer than 32 bytes; nothing was installed."},
        {std::string(126, 't') + e_acute, std::string(32, '9'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.size());
        const std::string main_before = install.read("kx_appsvr.conf");
        PageRun run = install_package(package("TITLE: " + c.title + "\nVERSION: " + c.version + "\n" + rest));
        if (c.refusal.empty()) {
            EXPECT_NE(std::string::npos, run.tag("[PASSFAIL]").find("(Package: \"" + c.title + "\", Version: \"" +
                                                                    c.version + "\")"))
                << run.tag("[PASSFAIL]");
            EXPECT_NE(std::string::npos, install.read("kx_appsvr.conf").find("\n; " + c.title + "\n%include"));
            continue;
        }
        EXPECT_EQ(failure(c.refusal), run.tag("[PASSFAIL]"));
        EXPECT_EQ(main_before, install.read("kx_appsvr.conf"));
        EXPECT_FALSE(install.exists("docroot/hello"));
        EXPECT_EQ(std::string::npos, runs().find("KXAPPS.INSTALLER"));
    }
}

// A database command that would not fit once filled never runs with a tag
// left in it: the install fails with a message, and takes back what it made.
TEST_F(AppsPage, InstallerCommandThatDoesNotFitIsNotRun) {
    configure("-p[DBPASSWORD]", std::string(1000, 'p'));
    const std::string archive = package(hello_info);
    PageRun run = install_package(archive);
    EXPECT_EQ(failure("The database command for KXAPPS.INSTALLER " + install.root +
                      "/docroot/hello/KX-PACKAGE does not fit in 1023 bytes once filled with the saved settings; "
                      "nothing was run."),
              run.tag("[PASSFAIL]"));
    EXPECT_EQ(std::string::npos, runs().find("KXAPPS.INSTALLER"));
    EXPECT_EQ(std::string::npos, run.page.find("[DBPASSWORD]"));
    EXPECT_FALSE(install.exists("docroot/hello"));
    EXPECT_FALSE(install.exists("config/hello.conf"));
}

// Descriptions that are refused before anything is unpacked.
struct BadDescription {
    const char* name;
    std::string pkginfo;
    std::string message = "Incomplete package data file.";
};

TEST_F(AppsPage, IncompleteDescriptionsAreRefusedBeforeAnythingIsWritten) {
    const std::string rest = "HANDLER-NAME: hello\nINSTALL-HANDLER-FILE: hello.conf\n";
    const std::vector<BadDescription> cases = {
        {"no version", "TITLE: A\n" + rest},
        {"title key in small letters", "title: A\nVERSION: 1\n" + rest},
        {"no handler name", "TITLE: A\nVERSION: 1\n"},
        {"handler name of two points", "TITLE: A\nVERSION: 1\nHANDLER-NAME: ..\n"},
        {"handler name with a slash", "TITLE: A\nVERSION: 1\nHANDLER-NAME: hel/lo\n"},
        {"handler name with a blank", "TITLE: A\nVERSION: 1\nHANDLER-NAME: hel lo\n"},
        {"handler name with another sign", "TITLE: A\nVERSION: 1\nHANDLER-NAME: hel$lo\n"},
        // The configuration's bound for a handler name is 31 characters.
        {"handler name longer than 31", "TITLE: A\nVERSION: 1\nHANDLER-NAME: " + std::string(33, 'h') + "\n",
         "The package&#39;s HANDLER-NAME &#39;" + std::string(33, 'h') + "&#39; is longer than 31 characters; "
         "nothing was installed."},
        {"handler file with a folder", "TITLE: A\nVERSION: 1\nHANDLER-NAME: hello\nINSTALL-HANDLER-FILE: ../x.conf\n"},
        {"handler file of the console",
         "TITLE: A\nVERSION: 1\nHANDLER-NAME: hello\nINSTALL-HANDLER-FILE: admin_password.conf\n"},
        {"handler file of the database page",
         "TITLE: A\nVERSION: 1\nHANDLER-NAME: hello\nINSTALL-HANDLER-FILE: dbc_database.conf\n"},
        {"handler file with a quote", "TITLE: A\nVERSION: 1\nHANDLER-NAME: hello\nINSTALL-HANDLER-FILE: a\"b\n"},
        {"title with a control character", "TITLE: A\tB\nVERSION: 1\n" + rest},
    };
    const std::string main_before = install.read("kx_appsvr.conf");
    for (const BadDescription& c : cases) {
        SCOPED_TRACE(c.name);
        PageRun run = install_package(package(c.pkginfo));
        EXPECT_EQ(failure(c.message), run.tag("[PASSFAIL]"));
        EXPECT_FALSE(install.exists("docroot/hello"));
        EXPECT_FALSE(install.exists("docroot/.pkginfo"));
        EXPECT_EQ(main_before, install.read("kx_appsvr.conf"));
        EXPECT_EQ(std::string::npos, runs().find("KXAPPS.INSTALLER"));
    }
}

TEST_F(AppsPage, MemberOutsideItsHandlerFolderIsRefused) {
    put("other/page.html", "not mine\n");
    const std::string archive = package(hello_info, {".pkginfo", "hello", "other/page.html"});
    PageRun run = install_package(archive);
    EXPECT_EQ(failure("Package member outside its handler folder: &#39;other/page.html&#39;."), run.tag("[PASSFAIL]"));
    EXPECT_FALSE(install.exists("docroot/other"));
    EXPECT_FALSE(install.exists("docroot/hello"));
}

TEST_F(AppsPage, PackagePathFailures) {
    ::mkdir(install.path("folder.pkg").c_str(), 0755);
    install.write("odd\"name.pkg", "x");
    struct Case {
        std::string package;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "Package Error: No such file or directory"},
        {install.path("missing.pkg"), "Package Error: No such file or directory"},
        {install.path("folder.pkg"), "Invalid package file &#39;" + install.path("folder.pkg") + "&#39;."},
        {install.path("odd\"name.pkg"), "Invalid package file &#39;" + install.root + "/odd&quot;name.pkg&#39;."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        PageRun run = install_package(c.package);
        EXPECT_EQ(failure(c.message), run.tag("[PASSFAIL]"));
        EXPECT_EQ(" ", run.tag("[RESULTS_DIV]"));  // nothing was started
    }
}

TEST_F(AppsPage, ReaderThatCannotBeStarted) {
    const std::string archive = package(hello_info);
    ::unlink(install.path("bin/kxappsvr").c_str());
    PageRun run = install_package(archive);
    EXPECT_EQ(failure("ReadPKG Error: No such file or directory"), run.tag("[PASSFAIL]"));
    EXPECT_NE(std::string::npos, run.tag("[RESULTS_DIV]").find("bin/kxappsvr readpkg &quot;" + archive + "&quot;<br>"));
}

TEST_F(AppsPage, ExtractionThatFails) {
    const std::string archive = package(hello_info);
    kxtest::remove_tree(install.path("docroot"));
    PageRun run = install_package(archive);
    EXPECT_EQ(failure("Unable to extract archive.  See results window for more information."), run.tag("[PASSFAIL]"));
    EXPECT_NE(std::string::npos,
              run.tag("[RESULTS_DIV]").find("ERROR: Cannot stat: &#39;" + install.path("docroot") + "&#39;<br>"));
    EXPECT_NE(std::string::npos, run.tag("[RESULTS_DIV]").find("Archive file was extracted with errors<br>"));
    EXPECT_EQ(std::string::npos, runs().find("KXAPPS.INSTALLER"));
}

TEST_F(AppsPage, ArchiveThatIsNoTarGivesAnIncompleteDescription) {
    install.write("junk.pkg", std::string(2048, 'j'));
    PageRun run = install_package(install.path("junk.pkg"));
    EXPECT_EQ(failure("Incomplete package data file."), run.tag("[PASSFAIL]"));
    EXPECT_NE(std::string::npos, run.tag("[RESULTS_DIV]").find("ERROR: Invalid Header, aborting extraction."));
}

TEST_F(AppsPage, InstallerWithoutCompletionFailsAfterUnpacking) {
    kxtest::write_file(state + "/installer-output", "Checking...\nSomething failed\n");
    const std::string main_before = install.read("kx_appsvr.conf");
    PageRun run = install_package(package(hello_info));
    EXPECT_EQ(failure("KX Package Install Error, See the results window for more information"), run.tag("[PASSFAIL]"));
    EXPECT_NE(std::string::npos, run.tag("[RESULTS_DIV]").find("Checking...\n<br>Something failed\n<br></code>"));
    // The later steps did not run, and the folder the install made went
    // with it: a retry finds the name free.
    EXPECT_FALSE(install.exists("docroot/hello"));
    EXPECT_FALSE(install.exists("config/hello.conf"));
    EXPECT_EQ(main_before, install.read("kx_appsvr.conf"));
    kxtest::write_file(state + "/installer-output", "Application Install Complete\n");
    EXPECT_EQ(0u, install_package(package(hello_info)).tag("[PASSFAIL]").find("<div class=\"status green\">"));
}

TEST_F(AppsPage, CompletionLineEndingInCarriageReturnCounts) {
    kxtest::write_file(state + "/installer-output", "Application Install Complete\r\r\n");
    PageRun run = install_package(package(hello_info));
    EXPECT_EQ(0u, run.tag("[PASSFAIL]").find("<div class=\"status green\">"));
}

TEST_F(AppsPage, HandlerFileMissingFromThePackage) {
    const std::string archive =
        package("TITLE: A\nVERSION: 1\nHANDLER-NAME: hello\nINSTALL-HANDLER-FILE: absent.conf\n");
    PageRun run = install_package(archive);
    EXPECT_EQ(failure("Could not copy the handler configuration file."), run.tag("[PASSFAIL]"));
}

TEST_F(AppsPage, MainConfigurationThatCannotBeAppendedTo) {
    const std::string archive = package(hello_info);
    ::mkdir(install.path("main-as-folder").c_str(), 0755);
    copy_string(install.path("main-as-folder").c_str(), config_path, sizeof config_path);
    PageRun run = install_package(archive);
    EXPECT_EQ(failure("Cannot append to configuration: Is a directory"), run.tag("[PASSFAIL]"));
    // Nothing includes the handler file: it went with the failed install.
    EXPECT_FALSE(install.exists("config/hello.conf"));
    EXPECT_FALSE(install.exists("docroot/hello"));
}

// A reinstall replaces the handler file its package made, shorter or not.
TEST_F(AppsPage, HandlerFileOfTheSamePackageIsReplaced) {
    install_package(package(hello_info));
    install.write("config/hello.conf", "old content, much longer than the new one ........................\n");
    PageRun run = install_package(package(hello_info));
    EXPECT_EQ(0u, run.tag("[PASSFAIL]").find("<div class=\"status green\">")) << run.tag("[PASSFAIL]");
    EXPECT_EQ("[handlers]\nhello = mod_static\n[hello]\nDirectory = hello\n", install.read("config/hello.conf"));
}

TEST_F(AppsPage, NoCommandTemplate) {
    install.load("[handlers]\ndbc = mod_kxconnector\n[dbc]\ndbType = FAKE\ndbBinary = " + fake +
                 "\ndbRequired = dbBinary\n");
    PageRun run = install_package(package(hello_info));
    EXPECT_EQ(failure("Cannot prepare database command"), run.tag("[PASSFAIL]"));
    EXPECT_EQ("<tr><td colspan=\"3\" align=\"center\"><b><br>Configuration or System problem<br><br></b></td></tr>",
              run.tag("[APP_TABLE]"));
}

TEST_F(AppsPage, InstallerThatCannotBeStarted) {
    install.load("[handlers]\ndbc = mod_kxconnector\n[dbc]\ndbType = FAKE\ndbBinary = " + fake +
                 "\ndbRequired = dbBinary\ndbCommand = /nonexistent/db-program [DBCMDLINE]\n");
    PageRun run = install_package(package(hello_info));
    EXPECT_EQ(failure("Cannot execute database command"), run.tag("[PASSFAIL]"));
}

TEST_F(AppsPage, NotConfiguredRunsNothing) {
    install.load("[handlers]\ndbc = mod_kxconnector\n[dbc]\ndbBinary = " + fake + "\n");
    const std::string archive = package(hello_info);
    PageRun run = install_package(archive);
    EXPECT_EQ("<div class=\"status red\"> <p>An error has occurred, please contact your administrator.<br><b>("
              "Database has not been configured)</b></p></div>",
              run.tag("[PASSFAIL]"));
    EXPECT_EQ("<tr><td colspan=\"3\" align=\"center\"><b><br>Database not configured<br><br></b></td></tr>",
              run.tag("[APP_TABLE]"));
    EXPECT_EQ(" ", run.tag("[RESULTS_DIV]"));
    EXPECT_EQ("", runs());
    EXPECT_FALSE(install.exists("docroot/hello"));
}

TEST_F(AppsPage, ViewListsTheApplications) {
    kxtest::write_file(state + "/version", "2.0\n");
    kxtest::write_file(state + "/apps", "Two,2\nFour,4,h4,extra\nLead, blank,x\n<b>Bold</b>,1,b\n");
    PageRun run = apps("tab=apps");
    EXPECT_EQ(" ", run.tag("[PASSFAIL]"));
    EXPECT_EQ(" ", run.tag("[RESULTS_DIV]"));
    EXPECT_EQ("", run.tag("[PACKAGE]"));
    EXPECT_EQ("<tr><td>Two</td><td align=center>2</td><td align=center></td></tr>"
              "<tr><td>Four</td><td align=center>4</td><td align=center>h4</td></tr>"
              "<tr><td>Lead</td><td align=center> blank</td><td align=center>x</td></tr>"
              "<tr><td>&lt;b&gt;Bold&lt;/b&gt;</td><td align=center>1</td><td align=center>b</td></tr>",
              run.tag("[APP_TABLE]"));
    // Tags in their order of addition fill the page.
    EXPECT_NE(std::string::npos, run.page.find("<th> Handler </th></tr>\n<tr><td>Two</td>"));
}

TEST_F(AppsPage, NoApplicationRow) {
    PageRun run = apps("tab=apps");
    EXPECT_EQ("<tr><td align=\"center\" colspan=\"3\"><br><b>No Applications Installed</b><br><br></tr></tr>",
              run.tag("[APP_TABLE]"));
}

TEST_F(AppsPage, RowsStopBelow4096Characters) {
    std::string listed;
    for (char c : {'a', 'b', 'c', 'd'}) listed += std::string(1000, c) + ",1,x\n";  // "d" would pass the bound
    listed += "short,1,s\n";
    kxtest::write_file(state + "/apps", listed);
    PageRun run = apps("tab=apps");
    const std::string rows = run.tag("[APP_TABLE]");
    for (char c : {'a', 'b', 'c'}) EXPECT_NE(std::string::npos, rows.find(std::string(1000, c)));
    EXPECT_EQ(std::string::npos, rows.find(std::string(1000, 'd')));
    EXPECT_NE(std::string::npos, rows.find("<tr><td>short</td>"));
    EXPECT_LT(rows.size(), 4096u);
}

TEST_F(AppsPage, SubmitFormDecidesWhetherToInstall) {
    const std::string archive = package(hello_info);
    PageRun capitals = apps("submit_form=TRUE&tab=apps&package=" + archive);
    EXPECT_EQ(" ", capitals.tag("[PASSFAIL]"));
    EXPECT_FALSE(install.exists("docroot/hello"));
    PageRun longer = apps("submit_form=trueish&tab=apps&package=" + archive);
    EXPECT_EQ(0u, longer.tag("[PASSFAIL]").find("<div class=\"status green\">"));
}

TEST_F(AppsPage, PackageFieldIsEscaped) {
    PageRun run = apps("submit_form=true&tab=apps&package=/tmp/a%22%3Cb%3E%26x");
    EXPECT_NE(std::string::npos, run.page.find("value=\"/tmp/a&quot;&lt;b&gt;&amp;x\""));
}

TEST_F(AppsPage, ResultsStayBelow8000AndEveryLineCounts) {
    std::string output;
    for (int i = 0; i < 30; ++i) output += std::string(300, 'o') + "\n";
    output += "short line\nApplication Install Complete\n";
    kxtest::write_file(state + "/installer-output", output);
    PageRun run = install_package(package(hello_info));
    EXPECT_EQ(0u, run.tag("[PASSFAIL]").find("<div class=\"status green\">"));
    const std::string results = run.tag("[RESULTS_DIV]");
    const std::string block_markup = "<div class=\"results\"><h3>Results</h3><div class=code_wrapper><code>"
                                     "</code></div></div>";
    EXPECT_LT(results.size() - block_markup.size(), 8000u);
    EXPECT_NE(std::string::npos, results.find("short line\n<br>"));
}

TEST_F(AppsPage, DatabasePasswordNeverReachesTheResults) {
    kxtest::write_file(state + "/installer-output", "logged in with s3cret-pw\nApplication Install Complete\n");
    PageRun run = install_package(package(hello_info));
    const std::string results = run.tag("[RESULTS_DIV]");
    EXPECT_EQ(std::string::npos, results.find("s3cret-pw"));
    EXPECT_NE(std::string::npos, results.find("logged in with ********"));
    // The fake itself was given the password.
    EXPECT_NE(std::string::npos, runs().find("arg=s3cret-pw|arg=KXAPPS.INSTALLER"));
}

}  // namespace

// A package never takes another handler's place: a name the configuration
// gives a handler, or a folder of the document root that no install of the
// same package made, is refused before anything is written.
TEST_F(AppsPage, PackageNeverTakesAnotherHandlersPlace) {
    const std::string refused =
        "The handler name &#39;hello&#39; belongs to another handler or folder; nothing was installed.";
    struct Case {
        const char* name;
        const char* handlers;       // added to the configuration's handlers
        const char* folder_marker;  // docroot/hello/.installed-package (null: no folder; "": folder, no marker)
        bool installs;
    } cases[] = {
        {"a free name", "", nullptr, true},
        {"a handler of the configuration", "hello = mod_static\n", nullptr, false},
        {"a folder made by hand", "", "", false},
        {"a folder of another package", "", "TITLE: Other App\nHANDLER-NAME: hello\n", false},
        {"the same package again", "hello = mod_static\n", "TITLE: Hello App\nHANDLER-NAME: hello\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::remove_tree(install.path("docroot/hello"));
        ::unlink(install.path("config/hello.conf").c_str());
        install.load("[behavior]\nDefaultHandler = docs\n[handlers]\ndbc = mod_kxconnector\nconfig = mod_config\n" +
                     std::string(c.handlers) + "[dbc]\ndbType = FAKE\ndbBinary = " + fake +
                     "\ndbRequired = dbBinary\ndbCommand = [DBBINARY] --state " + state + " [DBCMDLINE]\n");
        if (c.folder_marker) {
            ::mkdir(install.path("docroot/hello").c_str(), 0755);
            install.write("docroot/hello/index.html", "<p>the site's own page</p>\n");
            if (c.folder_marker[0]) install.write("docroot/hello/.installed-package", c.folder_marker);
        }
        const std::string main_before = install.read("kx_appsvr.conf");
        const std::string runs_before = runs();
        PageRun run = install_package(package(hello_info));
        if (c.installs) {
            EXPECT_EQ(std::string::npos, run.tag("[PASSFAIL]").find("status red")) << run.tag("[PASSFAIL]");
            EXPECT_EQ("<p>hello from the package</p>\n", install.read("docroot/hello/index.html"));
            // The folder now says which package made it, so its reinstall is let in.
            EXPECT_EQ("TITLE: Hello App\nHANDLER-NAME: hello\nHANDLER-FILE: hello.conf\n",
                      install.read("docroot/hello/.installed-package"));
            continue;
        }
        EXPECT_EQ(failure(refused), run.tag("[PASSFAIL]"));
        // Nothing written: the folder, the handler file and the configuration as they were.
        EXPECT_EQ(c.folder_marker ? "<p>the site's own page</p>\n" : "", install.read("docroot/hello/index.html"));
        EXPECT_FALSE(install.exists("docroot/.pkginfo"));
        EXPECT_FALSE(install.exists("config/hello.conf"));
        EXPECT_EQ(main_before, install.read("kx_appsvr.conf"));
        EXPECT_EQ(std::string::npos, runs().find("KXAPPS.INSTALLER", runs_before.size()));
    }
}

// A long description is read a block at a time: installing a package with a
// 2 MB description costs about what one with a short description does (the
// same tools run; a read per byte made it many times dearer). A results
// window that must cut keeps its last lines: the completion and the reload
// hint.
TEST_F(AppsPage, LongDescriptionIsReadQuicklyAndTheResultsKeepTheirEnd) {
    auto install_seconds = [this](std::size_t size, PageRun* run) {
        std::string info = hello_info;
        const std::string line = "DESCRIPTION: " + std::string(80, 'd') + "\n";
        while (info.size() < size) info += line;
        const std::string archive = package(info);
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            kxtest::remove_tree(install.path("docroot/hello"));
            ::unlink(install.path("config/hello.conf").c_str());
            const auto start = std::chrono::steady_clock::now();
            *run = install_package(archive);
            best = std::min(best, kxtest::seconds_since(start));
        }
        return best;
    };
    PageRun short_run;
    PageRun long_run;
    const double short_seconds = install_seconds(0, &short_run);
    const double long_seconds = install_seconds(2000000, &long_run);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer makes the handling of every byte of 2 MB dear by itself
    // (0.7 s on a busy machine); a read per byte still costs many times that.
    const double slack = 3.0;
#else
    const double slack = 0.5;
#endif
    EXPECT_LT(long_seconds, 5 * short_seconds + slack) << short_seconds << " s against " << long_seconds << " s";

    EXPECT_EQ(0u, long_run.tag("[PASSFAIL]").find("<div class=\"status green\">")) << long_run.tag("[PASSFAIL]");
    const std::string results = long_run.tag("[RESULTS_DIV]");
    const std::string block_markup = "<div class=\"results\"><h3>Results</h3><div class=code_wrapper><code>"
                                     "</code></div></div>";
    EXPECT_LT(results.size() - block_markup.size(), 8000u);
    // The first lines, the mark where the middle went, and the last lines.
    EXPECT_NE(std::string::npos, results.find("readpkg &quot;"));
    EXPECT_NE(std::string::npos, results.find("<br>...<br>"));
    for (const char* piece : {"Archive file was extracted successfully<br>", "<br>Creating Handler:<br>",
                              "<b>Package Installation is Complete!</b>", "to start serving /hello/.<br></code>"})
        EXPECT_NE(std::string::npos, results.find(piece)) << piece;
    // A short run is kept whole, without the mark.
    EXPECT_EQ(std::string::npos, short_run.tag("[RESULTS_DIV]").find("<br>...<br>"));
}

// A link opened in the logged-in browser may name a package: the field stays
// empty, and nothing is installed; the page's own form still fills it.
TEST_F(AppsPage, LinkNeverFillsThePackagePath) {
    const std::string archive = package(hello_info);
    for (const std::string& query : {"tab=apps&package=" + archive, "package=" + archive + "&tab=apps&submit=x"}) {
        SCOPED_TRACE(query);
        PageRun run = apps(query);
        EXPECT_EQ("", run.tag("[PACKAGE]"));
        EXPECT_NE(std::string::npos, run.page.find("name=\"package\" id=\"package\" value=\"\""));
        EXPECT_EQ(std::string::npos, run.page.find(archive));
        EXPECT_FALSE(install.exists("docroot/hello"));
    }
    EXPECT_EQ(archive, install_package(archive).tag("[PACKAGE]"));
}

// A package writes its handler file only where none of that name stands, or
// where an install of the same package put it: another package's file, a
// file made by hand and the server's own files are refused before anything
// is written.
TEST_F(AppsPage, HandlerFileNeverReplacesAnotherFile) {
    const std::string refused = "The handler file &#39;@&#39; belongs to another handler; nothing was installed.";
    install_package(package(hello_info));
    const std::string hello_conf = install.read("config/hello.conf");
    install.write("config/greeting.conf", "[handlers]\ngreeting = mod_static\n");
    install.write("config/kx_appsvr.conf", "; the server's own\n");
    struct Case {
        const char* file;
        const char* expected_message;  // null: the refusal above
    } cases[] = {
        {"hello.conf", nullptr},       // the Hello package's
        {"greeting.conf", nullptr},    // made by hand
        {"kx_appsvr.conf", "Incomplete package data file."},
        {"admin_password.conf", "Incomplete package data file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        kxtest::remove_tree(source);
        ::mkdir(source.c_str(), 0755);
        put(".pkginfo", std::string("TITLE: Other\nVERSION: 1\nHANDLER-NAME: hf3\nINSTALL-HANDLER-FILE: ") + c.file +
                            "\n");
        put("hf3/KX-PACKAGE", "Other,1,hf3\n");
        put(std::string("hf3/") + c.file, "[handlers]\nhello = mod_kxconnector\n; HIJACKED\n");
        const std::string archive = install.path("other.pkg");
        ASSERT_TRUE(kxconsole::make_package(source, archive, {".pkginfo", "hf3"}));
        const std::string main_before = install.read("kx_appsvr.conf");
        const std::string runs_before = runs();
        PageRun run = install_package(archive);
        std::string message = c.expected_message ? c.expected_message : refused;
        if (!c.expected_message) message.replace(message.find('@'), 1, c.file);
        EXPECT_EQ(failure(message), run.tag("[PASSFAIL]"));
        // Nothing written, nothing run.
        EXPECT_FALSE(install.exists("docroot/hf3"));
        EXPECT_EQ(hello_conf, install.read("config/hello.conf"));
        EXPECT_EQ("[handlers]\ngreeting = mod_static\n", install.read("config/greeting.conf"));
        EXPECT_EQ("; the server's own\n", install.read("config/kx_appsvr.conf"));
        EXPECT_EQ(main_before, install.read("kx_appsvr.conf"));
        EXPECT_EQ(std::string::npos, runs().find("KXAPPS.INSTALLER", runs_before.size()));
    }
    // The Hello package still reinstalls over its own file.
    kxtest::remove_tree(source);
    ::mkdir(source.c_str(), 0755);
    EXPECT_EQ(0u, install_package(package(hello_info)).tag("[PASSFAIL]").find("<div class=\"status green\">"));
}

// A package cannot plant the marker that would claim another file: only the
// install writes it.
TEST_F(AppsPage, PackageCannotCarryItsOwnMarker) {
    put("hello/.installed-package", "TITLE: Hello App\nHANDLER-NAME: hello\nHANDLER-FILE: greeting.conf\n");
    PageRun run = install_package(package(hello_info, {".pkginfo", "hello"}));
    EXPECT_EQ(failure("Package member outside its handler folder: &#39;hello/.installed-package&#39;."),
              run.tag("[PASSFAIL]"));
    EXPECT_FALSE(install.exists("docroot/hello"));
}

// An extraction that fails takes its folder back: the retry is not refused
// as another handler's folder.
TEST_F(AppsPage, FailedExtractionLeavesNoFolder) {
    const std::string good = package(hello_info);
    // hello/sub first as a file, then as a folder: the listing passes, the
    // extraction cannot make the second member.
    const std::string other = install.path("other-src");
    ASSERT_TRUE(kxtest::write_file(source + "/hello/sub", "a file\n"));
    ASSERT_TRUE(kxtest::write_file(other + "/hello/sub/x", "under a file\n"));
    const std::string cut = install.path("cut.pkg");
    ASSERT_EQ(0, kxtest::run_program({"/usr/bin/tar", "--format=ustar", "-cf", cut, "-C", source, ".pkginfo",
                                      "hello", "-C", other, "hello/sub/x"})
                     .exit_code);
    ::unlink((source + "/hello/sub").c_str());
    PageRun run = install_package(cut);
    EXPECT_EQ(failure("Unable to extract archive.  See results window for more information."), run.tag("[PASSFAIL]"));
    EXPECT_FALSE(install.exists("docroot/hello"));
    EXPECT_FALSE(install.exists("docroot/.pkginfo"));
    PageRun retry = install_package(good);
    EXPECT_EQ(0u, retry.tag("[PASSFAIL]").find("<div class=\"status green\">")) << retry.tag("[PASSFAIL]");
}

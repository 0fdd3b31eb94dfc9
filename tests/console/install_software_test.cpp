// The database page's software installation against a fake platform folder
// and a fake database side, and the echo split of its commands.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "console_fixture.h"
#include "core/coding.h"

namespace {

using kxconsole::Install;
using kxconsole::PageRun;

// Paths of the two helper programs. The fake runs as the database binary and logs every call to
// runs.log in the folder given by --state; print_args reports its arguments, as "arg …" lines and
// a "cwd" line, in the program output.
const std::string fake = std::string(KX_FAKES_DIR) + "/fake_kxapps";
const std::string print_args = std::string(KX_FAKES_DIR) + "/print_args";

// Builds the whole red status box the page puts in [PASSFAIL] when an install fails, so a test can
// compare the exact markup with only the message changing.
std::string failure(const std::string& message) {
    return "<div class=\"status red\"> <p>An error has occurred, please contact your administrator.<br><b>(" +
           message + ")</b></p></div>";
}

// Each test gets a fresh Install with its own state and package folders and a dbc section that
// points the database binary at the fake.
struct InstallSoftware : ::testing::Test {
    Install install;
    // Folder passed to the fake as --state; the fake writes runs.log here, and tests write a
    // version file here to give the version check a result.
    std::string state;
    std::string package;  // the install form's package folder

    // Neither mkdir result is checked. By default dbc requires only dbBinary, which it always
    // sets, so the required-parameter check passes unless a test calls dbc again.
    void SetUp() override {
        state = install.path("state");
        package = install.path("pkg");
        ::mkdir(state.c_str(), 0755);
        ::mkdir(package.c_str(), 0755);
        dbc("dbBinary");
    }
    // Rewrites the whole configuration each time. required becomes the comma list dbRequired,
    // extra adds lines inside [dbc] such as dbTimeout, and dbCommand puts --state before
    // [DBCMDLINE], so every call the page makes through dbCommand lands in runs.log.
    void dbc(const std::string& required, const std::string& extra = "") {
        install.load("[handlers]\ndbc = mod_kxconnector\nconfig = mod_config\n[dbc]\ndbType = FAKE\ndbBinary = " +
                     fake + "\ndbRequired = " + required + "\ndbPassword = db-secret\ndbCommand = [DBBINARY] --state " +
                     state + " [DBCMDLINE]\n" + extra);
    }
    // The platform file, its [db_platform] entries after the header.
    void platform(const std::string& entries) {
        // FAKE matches dbType, so the page reads this file as the platform file. dm_acct_name is
        // fixed at KXACCT, the account name the tests expect in filled commands.
        install.write("core/FAKE/platform.conf", "[db_platform]\ndm_acct_name = KXACCT\n" + entries);
    }
    // Posts the install form. The form encoding turns pw+one into "pw one" and acct%2Bpw into
    // "acct+pw", the typed secrets the tests look for. fields is appended after the fixed fields.
    PageRun run(const std::string& fields = "") {
        return kxconsole::run_page(fill_database_page, "database.html",
                                   "tab=database&submit_form=true&feature=install_skelvane&db_package=" + package +
                                       "&dm_username=kxuser&dm_password=pw+one&dm_acct_pass=acct%2Bpw" + fields);
    }
    // Tests compare this with "" to mean that the fake was not called at all.
    std::string runs() const { return kxtest::read_file(state + "/runs.log"); }
    std::string setup_command() const {
        // The C++ "\\n" puts a backslash and an n into the platform file, inside the double
        // quotes, so the echo split turns it into a line feed on the program's standard input.
        return "install_command1 = echo \"[DM_PASSWORD]\\n\" | [DBBINARY] --state " + state + " SETUP 9.8.7\n";
    }
};

TEST_F(InstallSoftware, CommandsRunAndTheVersionIsFound) {
    // Package folder fragments; the config fragment holds an unfilled tag so the test can see it
    // filled on the rendered page.
    install.write("pkg/dbconfig.html", "<p>config of [DBBINARY]</p>");
    install.write("pkg/dbhelp.html", "<p>help</p>");
    // The second command mixes a typed value, a {…} section holding the account name, the package
    // folder and [DBPASSWORD], which comes from dbPassword = db-secret.
    platform(setup_command() + "install_command2 = " + print_args +
             " --echo [DM_USERNAME] {acct=[DM_ACCT_NAME]} [PACKAGE_FOLDER] [DBPASSWORD]\n");
    PageRun page = run();

    // The version shown is 9.8.7, the same version the SETUP run received as an argument.
    EXPECT_EQ("<div class=\"status green\"> <p>Thank you, the skelvane software has been successfully installed.<br>"
              "<b>(Version: 9.8.7)</b></p></div>",
              page.tag("[PASSFAIL]"));
    // The password reached the program on its standard input, without quotes
    // or an added line end; the "\n" of the command made a line feed.
    EXPECT_NE(std::string::npos, runs().find("arg=SETUP|arg=9.8.7|cwd=" ));
    // The log shows the received line feed escaped as a backslash and an n, followed by the log's
    // own line end.
    EXPECT_NE(std::string::npos, runs().find("|stdin=pw one\\n\n"));
    // Shown commands leave every password out; so does the program's output.
    const std::string results = page.tag("[RESULTS_DIV]");
    // In the shown commands, [DM_PASSWORD] is blank inside the quotes, the standard input is
    // masked, the {…} section shows its inside without braces, and [DBPASSWORD] leaves only the
    // blank before it, ahead of the final <br>.
    EXPECT_EQ("<div class=\"results\"><h3>Results</h3><div class=code_wrapper><code>"
              "<br>echo &quot;\\n&quot; | " + fake + " --state " + state + " SETUP 9.8.7<br>"
              "stdin: ********\n<br>"
              "<br>" + print_args + " --echo kxuser acct=KXACCT " + package + " <br>"
              "</code></div></div>",
              results);
    // The typed password does not appear just before a closing code tag anywhere on the page.
    EXPECT_EQ(std::string::npos, page.page.find("pw one</code>"));
    // The fragments come from the package folder and are filled.
    EXPECT_EQ("<p>config of [DBBINARY]</p>", page.tag("[DBCONFIG]"));
    // [DBCONFIG] holds the fragment as read, but the rendered page has [DBBINARY] replaced by the
    // fake's path, so tags inside fragments are filled when the page is filled.
    EXPECT_NE(std::string::npos, page.page.find("<p>config of " + fake + "</p>"));
    EXPECT_EQ("<p>help</p>", page.tag("[DBHELP]"));
    EXPECT_EQ("<div class=\"ok_to_install\"></div>", page.tag("[DBINSTALL]"));
    // The Package Folder field echoes what was typed.
    EXPECT_EQ(package, page.tag("[DB_PACKAGE]"));
    // The catalogue program was asked last.
    EXPECT_NE(std::string::npos, runs().rfind("arg=KXAPPS.STATUS|"));
}

// Commands are read as 1, 2, 3, …; with no install_command3 the reading stops, so install_command4
// never runs, and the install still counts as a success.
TEST_F(InstallSoftware, CommandsStopAtTheFirstMissingNumber) {
    platform(setup_command() + "install_command2 = " + fake + " --state " + state + " SECOND\n" +
             "install_command4 = " + fake + " --state " + state + " FOURTH\n");
    PageRun page = run();
    EXPECT_NE(std::string::npos, runs().find("arg=SECOND|"));
    EXPECT_EQ(std::string::npos, runs().find("arg=FOURTH|"));
    // A position of 0 means the tag starts with the green box; the rest of the message is not
    // checked here.
    EXPECT_EQ(0u, page.tag("[PASSFAIL]").find("<div class=\"status green\">"));
}

// With no commands at all, the results box is a single blank and the outcome rests on the version
// check alone: red without a version file, green once state/version holds "1.0".
TEST_F(InstallSoftware, WithoutCommandsOnlyTheVersionDecides) {
    platform("");
    PageRun page = run();
    EXPECT_EQ(" ", page.tag("[RESULTS_DIV]"));
    EXPECT_EQ(failure("Unknown error, see the results window for more information."), page.tag("[PASSFAIL]"));
    kxtest::write_file(state + "/version", "1.0\n");
    EXPECT_EQ(0u, run().tag("[PASSFAIL]").find("<div class=\"status green\">"));
}

TEST_F(InstallSoftware, MissingRequiredParameterRunsNothing) {
    // dbAccount is required but never set, so the check fails before any command, and the
    // catalogue query does not run either.
    dbc("dbBinary, dbAccount");
    platform(setup_command());
    PageRun page = run();
    EXPECT_EQ(failure("Required parameter dbAccount for platform FAKE is missing."), page.tag("[PASSFAIL]"));
    EXPECT_EQ(" ", page.tag("[RESULTS_DIV]"));
    // The install box is still offered after this failure.
    EXPECT_EQ("<div class=\"ok_to_install\"></div>", page.tag("[DBINSTALL]"));
    EXPECT_EQ("", runs());
}

TEST_F(InstallSoftware, RequiredFiles) {
    // The package folder gets a real setup.dat for the passing case.
    install.write("pkg/setup.dat", "x");
    struct Case {
        std::string files;
        std::string failed_item;  // empty: the check passes
        int error;
    };
    // install_files is a comma list with [DB_PACKAGE] filled in. The empty entry between ",,"
    // passes, "missing.dat" fails with its filled path, and "." fails even though it exists. Each
    // failure carries its own error code.
    for (const Case& c : {Case{"[DB_PACKAGE]/setup.dat,, " + fake, "", 0},
                          Case{"[DB_PACKAGE]/missing.dat", package + "/missing.dat", 2},
                          Case{"., " + fake, ".", 22}}) {
        SCOPED_TRACE(c.files);
        ::unlink((state + "/runs.log").c_str());
        platform("install_files = " + c.files + "\n" + setup_command());
        PageRun page = run();
        if (c.failed_item.empty()) {
            EXPECT_EQ(0u, page.tag("[PASSFAIL]").find("<div class=\"status green\">"));
        } else {
            // The failed item is quoted with &quot; because the message is HTML-escaped.
            EXPECT_EQ(failure("File required for software installation is missing or cannot be accessed: &quot;" +
                              c.failed_item + "&quot;; error code " + std::to_string(c.error) + "."),
                      page.tag("[PASSFAIL]"));
            EXPECT_EQ("", runs());
        }
    }
}

// A command that cannot start ends the install there: the red box names it
// and why; the commands after it and the version check do not run.
TEST_F(InstallSoftware, CommandThatCannotStartEndsTheInstall) {
    const std::string plain = install.path("plain");
    // install.write gives no execute permission here, so starting the script fails with Permission
    // denied.
    install.write("plain", "#!/bin/sh\necho ran\n");  // not executable
    struct Case {
        std::string program;
        std::string why;
    } cases[] = {
        {"/nonexistent/installer", "No such file or directory"},
        {plain, "Permission denied"},
    };
    // A version file exists, so if the install went on past command 1 it could pass; the red box
    // therefore comes from the start failure alone.
    kxtest::write_file(state + "/version", "1.0\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        ::unlink((state + "/runs.log").c_str());
        // Commands 2 and 3 both call the fake, so either one running would show in runs.log.
        platform("install_command1 = " + c.program + " [DM_USERNAME]\ninstall_command2 = echo \"x\" | " + fake +
                 " --state " + state + " SETUP\ninstall_command3 = " + fake + " --state " + state + " THIRD\n");
        PageRun page = run();
        EXPECT_EQ(failure("Installation command 1 (" + c.program + ") could not be started: " + c.why + "."),
                  page.tag("[PASSFAIL]"));
        EXPECT_EQ("", runs());  // neither command 2 nor 3, nor the version check
        // A command that could not start is still listed in the results with its filled arguments.
        EXPECT_NE(std::string::npos, page.tag("[RESULTS_DIV]").find("<br>" + c.program + " kxuser<br>"));
    }
}

// A command that closes its output and runs on is ended with its group at
// the bound, and the install fails there.
TEST_F(InstallSoftware, CommandThatClosesItsOutputAndOverstaysIsEnded) {
    const std::string script = install.path("quiet");
    // The script records its pid, prints one line, closes stdout and stderr, then sleeps. The end
    // of its output therefore cannot mark its end, and only the time bound can stop it.
    ASSERT_TRUE(kxtest::write_file(script, "#!/bin/sh\necho $$ > " + state + "/quiet.pid\necho closing\n"
                                           "exec >&- 2>&-\nsleep 600\n"));
    ASSERT_EQ(0, ::chmod(script.c_str(), 0755));
    // dbTimeout = 1 sets the bound to one second, which the message quotes as "1 seconds".
    dbc("dbBinary", "dbTimeout = 1\n");
    platform("install_command1 = " + script + "\ninstall_command2 = " + fake + " --state " + state + " SECOND\n");
    PageRun page = run();
    EXPECT_EQ(failure("The program " + script + " did not finish within 1 seconds and was ended."),
              page.tag("[PASSFAIL]"));
    EXPECT_EQ("", runs());
    // The pid was written before the output closed, so the file is there even though the script
    // was ended.
    const std::string pid = kxtest::read_file(state + "/quiet.pid");
    ASSERT_FALSE(pid.empty());
    // Gone with its group a moment after the bound (a zombie counts as gone).
    EXPECT_TRUE(kxtest::wait_until(
        [&] {
            // proc_file gives the /proc stat text, which is empty once the process is gone. ") Z"
            // is the zombie state that follows the parenthesised command name.
            const std::string stat = kxtest::proc_file(std::atoi(pid.c_str()), "stat");
            return stat.empty() || stat.find(") Z") != std::string::npos;
        },
        5));
}

// A command that never ends is ended at the bound; the commands after it do not run.
TEST_F(InstallSoftware, CommandThatOverstaysIsEnded) {
    const std::string script = install.path("hang");
    // Unlike the quiet script, this one keeps its output open while it sleeps.
    ASSERT_TRUE(kxtest::write_file(script, "#!/bin/sh\necho waiting\nsleep 600\n"));
    ASSERT_EQ(0, ::chmod(script.c_str(), 0755));
    dbc("dbBinary", "dbTimeout = 1\n");
    platform("install_command1 = " + script + " [DM_USERNAME]\ninstall_command2 = " + fake + " --state " + state +
             " SECOND\n");
    PageRun page = run();
    EXPECT_EQ(failure("The program " + script + " did not finish within 1 seconds and was ended."),
              page.tag("[PASSFAIL]"));
    // Output printed before the bound is kept in the results after the command is ended.
    EXPECT_NE(std::string::npos, page.tag("[RESULTS_DIV]").find("<br>" + script + " kxuser<br>waiting\n<br>"));
    EXPECT_EQ("", runs());  // neither the second command nor the version check ran
}

TEST_F(InstallSoftware, LogtoEmptiesTheAccountName) {
    // A bare [DM_ACCT_NAME] and a {…} section holding it, between --echo and end.
    platform("install_command1 = " + print_args + " --echo [DM_ACCT_NAME] {a=[DM_ACCT_NAME]} end\n");
    PageRun page = run("&dm_behavior=logto");
    // With logto, both the bare tag and the whole section become empty: "--echo " + "" + " " + ""
    // + " end" gives the three blanks.
    EXPECT_NE(std::string::npos, page.tag("[RESULTS_DIV]").find("<br>" + print_args + " --echo   end<br>"));
    // The form shows logto selected and the account name field empty.
    EXPECT_EQ("SELECTED", page.tag("[DMB_LOGTO]"));
    EXPECT_EQ("", page.tag("[DM_ACCT_NAME]"));
}

TEST_F(InstallSoftware, PackageFolderThatDoesNotExist) {
    // Both tags are in angle brackets so the test can see each filled with nothing.
    platform("install_command1 = " + print_args + " --echo <[DB_PACKAGE]> <[PACKAGE_FOLDER]>\n");
    PageRun page = kxconsole::run_page(
        fill_database_page, "database.html",
        "tab=database&submit_form=true&feature=install_skelvane&db_package=/no+such/folder//");
    // The folder does not exist, so [DB_PACKAGE] and [PACKAGE_FOLDER] both fill as empty in the
    // command.
    EXPECT_NE(std::string::npos, page.tag("[RESULTS_DIV]").find(" --echo &lt;&gt; &lt;&gt;<br>"));
    // The decoded "/no such/folder//" loses its trailing slashes in the field.
    EXPECT_EQ("/no such/folder", page.tag("[DB_PACKAGE]"));
    // With no folder there are no fragments, and each fragment tag is a single blank.
    EXPECT_EQ(" ", page.tag("[DBCONFIG]"));
    EXPECT_EQ(" ", page.tag("[DBHELP]"));
}

// A typed value fills the inside of its argument, whole: blanks, quotes and
// backslashes neither add, merge nor lose anything.
TEST_F(InstallSoftware, TypedValuesStayOneArgumentEachWhole) {
    // The typed user name appears bare and again inside a quoted argument; [DBACCTPATH] is typed
    // through the dbacctpath field.
    platform("install_command1 = " + print_args + " [DM_USERNAME] [DBACCTPATH] \"[DM_USERNAME] and\" end\n");
    kxtest::write_file(state + "/version", "1.0\n");
    struct Case {
        std::string fields;
        // print_args doubles a backslash, and the C++ literal doubles it again, so "\\\\" here is
        // one typed backslash.
        std::string username;  // as print_args shows it (a backslash doubled)
        std::string acct;
    } cases[] = {
        {"&dm_username=two%20words&dbacctpath=/srv/a", "two words", "/srv/a"},
        {"&dm_username=x+-c+EVIL&dbacctpath=/srv/a", "x -c EVIL", "/srv/a"},
        {"&dm_username=a%22b&dbacctpath=pa%22ss", "a\"b", "pa\"ss"},
        {"&dm_username=%5C%22&dbacctpath=/srv/a%5Cb", "\\\\\"", "/srv/a\\\\b"},
        {"&dm_username=end%5C%5C&dbacctpath=%22%22", "end\\\\\\\\", "\"\""},
    };
    // Each case must give exactly four arguments, so "x -c EVIL" stays one argument and quotes or
    // backslashes never split or join arguments.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        PageRun page = kxconsole::run_page(fill_database_page, "database.html",
                                           "tab=database&submit_form=true&feature=install_skelvane&dm_password=Qz7secret" +
                                               c.fields);
        EXPECT_EQ(0u, page.tag("[PASSFAIL]").find("<div class=\"status green\">")) << page.tag("[PASSFAIL]");
        // The expected output lines are HTML-escaped, as the results box shows them, and end at
        // the cwd line, so nothing extra may come between.
        const std::string args = "<br>arg " + html_escape(c.username.c_str()) + "\n<br>arg " +
                                 html_escape(c.acct.c_str()) + "\n<br>arg " +
                                 html_escape((c.username + " and").c_str()) + "\n<br>arg end\n<br>cwd ";
        EXPECT_NE(std::string::npos, page.tag("[RESULTS_DIV]").find(args)) << page.tag("[RESULTS_DIV]");
    }
}

// A command that would not fit once filled runs with no tag left in it: it
// does not run, and the page says so.
TEST_F(InstallSoftware, CommandThatDoesNotFitIsRefused) {
    // A version file exists, so the fitting case can pass on its commands alone.
    kxtest::write_file(state + "/version", "1.0\n");
    // The user name and account password add up to 2000 bytes, so the rest of the filled command
    // decides against the 2048-byte limit. The third case adds only the print_args path and two
    // blanks; the first two also add a 65-byte account path and the package folder.
    const std::string user(1000, 'u');
    const std::string pass(1000, 'q');
    struct Case {
        std::string command;
        std::string fields;
        bool fits;
    } cases[] = {
        {"echo \"[DM_USERNAME] [DM_ACCT_PASS] RESTORE.ACCOUNT [PACKAGE_FOLDER]/kxapps.qm\\n\" | [DBBINARY] --state " +
             state + " SETUP",
         "&dm_username=" + user + "&dm_acct_pass=" + pass + "&dbacctpath=/srv/" + std::string(60, 'a'), false},
        {print_args + " [DM_USERNAME] [DM_ACCT_PASS] [DBACCTPATH] [PACKAGE_FOLDER]",
         "&dm_username=" + user + "&dm_acct_pass=" + pass + "&dbacctpath=/srv/" + std::string(60, 'a'), false},
        {print_args + " [DM_USERNAME] [DM_ACCT_PASS]", "&dm_username=" + user + "&dm_acct_pass=" + pass, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ::unlink((state + "/runs.log").c_str());
        platform("install_command1 = " + c.command + "\n");
        PageRun page = kxconsole::run_page(fill_database_page, "database.html",
                                           "tab=database&submit_form=true&feature=install_skelvane&db_package=" +
                                               package + "&dm_password=Qz7secret" + c.fields);
        // Only the failing cases go on to the refusal checks.
        if (c.fits) {
            EXPECT_EQ(0u, page.tag("[PASSFAIL]").find("<div class=\"status green\">")) << page.tag("[PASSFAIL]");
            continue;
        }
        EXPECT_EQ(failure("Installation command 1 does not fit in 2048 bytes once filled with the values entered; "
                          "nothing was run."),
                  page.tag("[PASSFAIL]"));
        // The refusal happens before anything runs, including the catalogue query.
        EXPECT_EQ("", runs());
        // The unfilled command text is not shown on the page either.
        EXPECT_EQ(std::string::npos, page.page.find("[PACKAGE_FOLDER]/kxapps.qm"));
    }
}

TEST_F(InstallSoftware, NoLogLineCarriesAPassword) {
    platform(setup_command() + "install_command2 = " + print_args + " [DM_ACCT_PASS] [DBPASSWORD]\n");
    // log_path is a fixed-size char array: it is saved whole with memcpy and set with copy_string
    // bounded by its size.
    char saved_log[sizeof log_path];
    std::memcpy(saved_log, log_path, sizeof saved_log);
    copy_string(install.path("debug.log").c_str(), log_path, sizeof log_path);
    // A copy of the live configuration is published with debug_flag set. The original is published
    // again right after the run, before any check.
    const std::shared_ptr<const Config> before = config_snapshot();
    auto traced = std::make_shared<Config>(*before);
    traced->debug_flag = 1;
    config_publish(traced);
    PageRun page = run();
    config_publish(before);
    std::memcpy(log_path, saved_log, sizeof log_path);

    EXPECT_EQ(0u, page.tag("[PASSFAIL]").find("<div class=\"status green\">"));
    const std::string log = install.read("debug.log");
    EXPECT_NE(std::string::npos, log.find("Installing database packages."));
    // The typed password, the typed account password and the dbPassword value; none may appear in
    // the debug log or in the results.
    for (const char* secret : {"pw one", "acct+pw", "db-secret"}) {
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
        EXPECT_EQ(std::string::npos, page.tag("[RESULTS_DIV]").find(secret)) << secret;
    }
}

TEST_F(InstallSoftware, PasswordsNeverGoBackAndAnEmptyFieldKeepsTheDefault) {
    // The platform file supplies quoted defaults for both passwords.
    platform("dm_password = \"default-pw\"\ndm_acct_pass = \"default-acct\"\n"
             "install_command1 = echo \"[DM_PASSWORD] [DM_ACCT_PASS]\" | [DBBINARY] --state " + state + " SETUP 9.8.7\n");
    struct Case {
        const char* fields;
        // For the defaults, the quotes in the platform file are not part of the value received.
        const char* used;  // what the command received
    } cases[] = {
        {"&dm_password=typed+pw&dm_acct_pass=typed%2Bacct", "typed pw typed+acct"},
        {"&dm_password=&dm_acct_pass=", "default-pw default-acct"},
        {"", "default-pw default-acct"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        PageRun page = kxconsole::run_page(fill_database_page, "database.html",
                                           std::string("tab=database&submit_form=true&feature=install_skelvane") +
                                               c.fields);
        EXPECT_EQ(0u, page.tag("[PASSFAIL]").find("<div class=\"status green\">"));
        // After an install the password fields are sent back empty.
        EXPECT_EQ("", page.tag("[DM_PASSWORD]"));
        EXPECT_EQ("", page.tag("[DM_ACCT_PASS]"));
        EXPECT_EQ(std::string::npos, page.page.find("default-pw"));
        EXPECT_EQ(std::string::npos, page.page.find("typed pw"));
        const std::string log = runs();
        // This echo has no "\n", so the stdin entry is the value followed by the log's own line
        // end.
        EXPECT_NE(std::string::npos, log.find(std::string("|stdin=") + c.used + "\n")) << log;
        ::unlink((state + "/runs.log").c_str());
    }
    // A view of the page sends no password either.
    PageRun view = kxconsole::run_page(fill_database_page, "database.html", "tab=database");
    EXPECT_EQ("", view.tag("[DM_PASSWORD]"));
    EXPECT_EQ("", view.tag("[DM_ACCT_PASS]"));
    // The Package Folder field offers the platform folder until one is typed;
    // an install takes what was typed, an empty field too.
    EXPECT_EQ(install.path("core/FAKE"), view.tag("[DB_PACKAGE]"));
    PageRun untyped = kxconsole::run_page(fill_database_page, "database.html",
                                          "tab=database&submit_form=true&feature=install_skelvane&db_package=");
    EXPECT_EQ("", untyped.tag("[DB_PACKAGE]"));
}

// split_echo_command returns 1 for "echo ARGS | PROGRAM" and fills the program and the echoed
// input; for any other form it returns 0 and both outputs stay empty.
TEST(EchoSplit, Cases) {
    struct Case {
        const char* command;
        int split;
        const char* program;
        const char* input;
    };
    // Double quotes keep blanks and turn \n into a line feed, while single quotes keep the
    // backslash. Unquoted backslashes escape r, a backslash and a pipe. Only the one blank after
    // echo is dropped, blanks before the pipe are dropped, and quoted arguments join with one
    // blank. Cases that return 0: a pipe only inside quotes, no pipe, a trailing backslash, or
    // "Echo" with a capital.
    const Case cases[] = {
        {"echo \"pass word\"   | prog -x", 1, "prog -x", "pass word"},
        {"echo   lead| prog", 1, "prog", "  lead"},
        {"echo \"a\\nb\" | prog", 1, "prog", "a\nb"},
        {"echo 'a\\nb' | prog", 1, "prog", "a\\nb"},
        {"echo a\\rb\\\\c\\|d | prog", 1, "prog", "a\rb\\c|d"},
        {"echo \"a | b\" 'c \" d' |prog", 1, "prog", "a | b c \" d"},
        {"echo \"only | quoted\"", 0, "", ""},
        {"echo no pipe", 0, "", ""},
        {"echo trailing\\", 0, "", ""},
        {"Echo x | prog", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Fresh strings each case, so an empty result shows the function set nothing.
        std::string program;
        std::string input;
        EXPECT_EQ(c.split, split_echo_command(c.command, &program, &input));
        EXPECT_EQ(c.program, program);
        EXPECT_EQ(c.input, input);
    }
}

}  // namespace

// An empty value whose tag stands alone as an argument would let the next
// argument move into its place (the password where the user name belongs):
// refused with a message, nothing run. Inside an argument, or in a section
// that drops out with it, an empty value is harmless.
TEST_F(InstallSoftware, EmptyValueNeverShiftsTheArguments) {
    // refused marks the cases where an empty typed value would stand alone as an argument.
    struct Case {
        const char* command;
        const char* fields;
        bool refused;
    } cases[] = {
        {" user=[DM_USERNAME] [DM_USERNAME] \"[DM_PASSWORD]\" last", "&dm_username=", true},
        {" [DM_USERNAME] \"[DM_PASSWORD]\" last", "&dm_username=", true},
        {" user=[DM_USERNAME] \"[DM_PASSWORD]\" last", "&dm_username=", false},
        {" {-u [DM_USERNAME]} \"[DM_PASSWORD]\" last", "&dm_username=", false},
        {" user=[DM_USERNAME] [DM_USERNAME] \"[DM_PASSWORD]\" last", "&dm_username=kxuser", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + c.fields);
        // Index 15 of "install_command1 = …" is the "1", so replacing it gives a SETUP command
        // numbered 2 that follows the print_args command.
        platform("install_command1 = " + print_args + " --echo" + c.command + "\n" + setup_command().replace(15, 1, "2"));
        ::unlink((state + "/runs.log").c_str());
        PageRun page = kxconsole::run_page(fill_database_page, "database.html",
                                           "tab=database&submit_form=true&feature=install_skelvane&db_package=" +
                                               package + "&dm_password=pw" + c.fields);
        if (c.refused) {
            EXPECT_EQ(failure("A value left empty would leave out an argument of installation command 1."),
                      page.tag("[PASSFAIL]"));
            // The refusal of command 1 stops the install before command 2.
            EXPECT_EQ("", runs());  // not even the later command ran
            // The refused command is not even listed in the results.
            EXPECT_EQ(std::string::npos, page.tag("[RESULTS_DIV]").find("--echo"));
        } else {
            EXPECT_EQ(0u, page.tag("[PASSFAIL]").find("<div class=\"status green\">")) << page.tag("[PASSFAIL]");
        }
    }
}

// The example installation as a user meets it: its configuration, its welcome
// page, the demo program and the script handler that the documentation shows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/server_harness.h"

namespace {

// The example's configuration on the harness's port, its programs where a
// build and the source tree hold them.
bool start_example(kxtest::TestServer& server) {
    std::string config = kxtest::read_file(std::string(KX_SOURCE_DIR) + "/example/kx_appsvr.conf");
    const std::string port_line = "TcpPort = 8181\n";
    std::size_t at = config.find(port_line);
    if (at == std::string::npos) {
        server.error = "the example names no TcpPort = 8181";
        return false;
    }
    config.erase(at, port_line.size());
    kxtest::ServerSetup setup;
    setup.config = config;
    setup.files = {
        {"docroot/htdocs/index.html", kxtest::read_file(std::string(KX_SOURCE_DIR) + "/example/docroot/htdocs/index.html")},
        {"config/demo_program.conf", std::string("[demo]\ndbBinary = ") + KX_DEMO_PATH + "\n"},
        {"config/hello_program.conf", std::string("[hello]\ndbBinary = ") + KX_SOURCE_DIR + "/example/programs/hello.py\n"},
    };
    return kxtest::start_server(server, setup);
}

std::string get(int port, const std::string& target) {
    return kxtest::http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

}  // namespace

TEST(Example, ScriptHandlerAnswersAsTheGuideShows) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_example(server)) << server.error;
    struct Case {
        const char* target;
        const char* greeting;
    } cases[] = {
        {"/hello/page?name=Ada", "Hello, Ada!"},
        {"/hello/page?name=Ada+Lovelace", "Hello, Ada Lovelace!"},
        {"/hello/page?name=%3Cb%3E", "Hello, &lt;b&gt;!"},
        {"/hello/page", "Hello, world!"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get(server.port, c.target),
                  std::string("HTTP/1.1 200 OK\r\n"
                              "Status: 200\r\n"
                              "Connection: Close\r\n"
                              "Server: KX ZarUruziz\r\n"
                              "Content-type: text/html; charset=UTF-8\r\n"
                              "\r\n"
                              "<html><body><h1>") +
                      c.greeting + "</h1></body></html>\r\n")
            << c.target << "\n" << kxtest::server_log(server);
    }
}

TEST(Example, DemoProgramListsTheVariablesAndTheWelcomePageLinksIt) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_example(server)) << server.error;
    std::string demo = get(server.port, "/demo/page?name=value");
    EXPECT_EQ(demo.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << demo;
    for (const char* row : {"<tr><td>name</td><td>value</td></tr>", "<tr><td>QUILLNET_HANDLER</td><td>demo</td></tr>",
                            "<tr><td>REQUEST_METHOD</td><td>GET</td></tr>"})
        EXPECT_NE(demo.find(row), std::string::npos) << row << "\n" << demo;
    EXPECT_NE(demo.find("<tr><td>INSTALL_PATH</td><td>" + server.dir + "/bin/kxappsvr</td></tr>"), std::string::npos)
        << demo;

    std::string welcome = get(server.port, "/");
    EXPECT_EQ(welcome.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << welcome;
    EXPECT_NE(welcome.find("href=\"/demo/page?name=value\""), std::string::npos);
    EXPECT_NE(welcome.find("href=\"/hello/page?name=you\""), std::string::npos);
}

// Every link of the welcome page leads somewhere: no 404, no server
// failure (the console asks for its login).
TEST(Example, EveryLinkOfTheWelcomePageWorks) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_example(server)) << server.error;
    const std::string welcome = get(server.port, "/docs/");
    ASSERT_EQ(welcome.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << welcome;
    const std::regex href("href=\"([^\"]*)\"");
    int links = 0;
    for (auto it = std::sregex_iterator(welcome.begin(), welcome.end(), href); it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[1];
        ++links;
        const std::string answer = get(server.port, target);
        const std::string status = answer.substr(0, answer.find("\r\n"));
        EXPECT_TRUE(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 401 Unauthroized") << target << ": " << status;
    }
    EXPECT_GT(links, 0);
}

// The configuration reference's complete file is the example's, whole.
TEST(Example, ConfigurationReferenceQuotesTheExampleFileWhole) {
    const std::string reference = kxtest::read_file(std::string(KX_SOURCE_DIR) + "/docs/configuration.md");
    const std::string config = kxtest::read_file(std::string(KX_SOURCE_DIR) + "/example/kx_appsvr.conf");
    ASSERT_FALSE(config.empty());
    EXPECT_NE(reference.find("## A complete file\n"), std::string::npos);
    EXPECT_NE(reference.find("```ini\n" + config + "```\n"), std::string::npos);
}

// The guide shows the script and its handler as the example holds them.
TEST(Example, GuideQuotesTheScriptAsItIs) {
    const std::string guide = kxtest::read_file(std::string(KX_SOURCE_DIR) + "/docs/database-programs.md");
    const std::string script = kxtest::read_file(std::string(KX_SOURCE_DIR) + "/example/programs/hello.py");
    ASSERT_FALSE(script.empty());
    EXPECT_NE(guide.find("```python\n" + script + "```\n"), std::string::npos);
    const std::string config = kxtest::read_file(std::string(KX_SOURCE_DIR) + "/example/kx_appsvr.conf");
    for (const char* line : {"dbType = SCRIPT\n", "dbRequired = dbBinary\n", "dbCommand = [DBBINARY] [DBCMDLINE]\n",
                             "dbVarMode = 1\n", "maxRequest = 8192\n"}) {
        EXPECT_NE(guide.find(line), std::string::npos) << line;
        EXPECT_NE(config.find(line), std::string::npos) << line;
    }
}

namespace {

namespace fs = std::filesystem;

// Every file of the example with its size and time of change: what a run
// must leave as it was.
std::vector<std::string> example_listing() {
    std::vector<std::string> listing;
    for (const auto& entry : fs::recursive_directory_iterator(std::string(KX_SOURCE_DIR) + "/example")) {
        struct stat st{};
        if (lstat(entry.path().c_str(), &st) != 0) continue;
        listing.push_back(entry.path().string() + " " + std::to_string(st.st_size) + " " +
                          std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    }
    std::sort(listing.begin(), listing.end());
    return listing;
}

kxtest::RunResult lay_working_copy(const std::string& work, const std::string& port = "") {
    std::vector<std::string> argv = {std::string(KX_SOURCE_DIR) + "/example/working_copy.sh",
                                     std::string(KX_SOURCE_DIR) + "/example", work, KX_BINARY_DIR};
    if (!port.empty()) argv.push_back(port);
    return kxtest::run_program(argv);
}

// The password the run printed ("" when it printed none).
std::string printed_password(const std::string& out) {
    std::smatch m;
    const std::regex line("user: admin  password: (\\S+)\n");
    return std::regex_search(out, m, line) ? m[1].str() : "";
}

}  // namespace

TEST(Example, WorkingCopyIsLaidOnceAndKeepsItsState) {
    kxtest::TempDir temp("workcopy");
    const std::string work = temp.path + "/example";
    const std::string source = std::string(KX_SOURCE_DIR) + "/example";
    const std::vector<std::string> before = example_listing();

    kxtest::RunResult first = lay_working_copy(work);
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    // The address is the server's to tell, once it listens: a port read
    // from the file would be wrong when the file leaves it out.
    EXPECT_EQ(first.out.find("127.0.0.1"), std::string::npos) << first.out;
    const std::string password = printed_password(first.out);
    // What the Security page takes back (15 characters at most), random enough.
    EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9]{15}"))) << first.out;
    EXPECT_NE(kxtest::read_file(work + "/config/admin_password.conf").find("AuthPassword = \"" + password + "\""),
              std::string::npos);
    EXPECT_EQ(kxtest::read_file(work + "/kx_appsvr.conf"), kxtest::read_file(source + "/kx_appsvr.conf"));
    EXPECT_EQ(kxtest::read_file(work + "/docroot/htdocs/index.html"),
              kxtest::read_file(source + "/docroot/htdocs/index.html"));
    // The welcome page's programs/hello.py is the working copy's own, and
    // the handler's setting names it.
    const std::string script = source + "/programs/hello.py";
    EXPECT_EQ(kxtest::read_file(work + "/programs/hello.py"), kxtest::read_file(script));
    EXPECT_EQ(fs::status(work + "/programs/hello.py").permissions(), fs::status(script).permissions());
    EXPECT_EQ(kxtest::read_file(work + "/config/hello_program.conf"),
              "[hello]\ndbBinary = " + work + "/programs/hello.py\n");

    // The demo platform names the demo program; its other lines are the example's.
    std::string platform = kxtest::read_file(source + "/core/demo/platform.conf");
    const std::string empty_binary = "dbBinary =\n";
    ASSERT_NE(platform.find(empty_binary), std::string::npos);
    platform.replace(platform.find(empty_binary), empty_binary.size(),
                     "dbBinary = \"" + work + "/bin/demo_dbprog\"\n");
    EXPECT_EQ(kxtest::read_file(work + "/core/demo/platform.conf"), platform);
    EXPECT_EQ(fs::read_symlink(work + "/bin/demo_dbprog"), fs::path(KX_DEMO_PATH));

    // What the console changes stays for the next run.
    const std::string conf = kxtest::read_file(work + "/kx_appsvr.conf") + "%include_config greeting.conf\n";
    const std::string hashed = "[config]\nAuthPassword = \"$y$j9T$abc$def\"\n";
    const std::string database = "[dbc]\ndbType = \"qm\"\n";
    kxtest::write_file(work + "/kx_appsvr.conf", conf);
    kxtest::write_file(work + "/config/admin_password.conf", hashed);
    kxtest::write_file(work + "/config/dbc_database.conf", database);
    fs::create_directories(work + "/docroot/greeting");
    kxtest::write_file(work + "/docroot/greeting/index.html", "hi");
    const std::string own_script = kxtest::read_file(script) + "# changed here\n";
    kxtest::write_file(work + "/programs/hello.py", own_script);
    kxtest::RunResult second = lay_working_copy(work);
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_EQ(kxtest::read_file(work + "/kx_appsvr.conf"), conf);
    EXPECT_EQ(kxtest::read_file(work + "/config/admin_password.conf"), hashed);
    EXPECT_EQ(kxtest::read_file(work + "/config/dbc_database.conf"), database);
    EXPECT_EQ(kxtest::read_file(work + "/docroot/greeting/index.html"), "hi");
    EXPECT_EQ(kxtest::read_file(work + "/programs/hello.py"), own_script);
    EXPECT_EQ(kxtest::read_file(work + "/core/demo/platform.conf"), platform);
    EXPECT_NE(second.out.find("user: admin  password: as last set"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("$y$"), std::string::npos);

    // A copy laid before the programs came with it gets them.
    fs::remove_all(work + "/programs");
    kxtest::RunResult third = lay_working_copy(work);
    ASSERT_EQ(third.exit_code, 0) << third.err;
    EXPECT_EQ(kxtest::read_file(work + "/programs/hello.py"), kxtest::read_file(script));

    // A second working copy gets a password of its own.
    kxtest::RunResult other = lay_working_copy(temp.path + "/other");
    ASSERT_EQ(other.exit_code, 0) << other.err;
    EXPECT_NE(printed_password(other.out), password);

    EXPECT_EQ(example_listing(), before);
}

// The example runs with the trace off: a foreground run shows where it
// serves, how to reload it, and failures, not the trace of every request nor
// what only the client got wrong (a refused first visit to the console, a
// name nothing serves), which the log keeps.
TEST(Example, ForegroundRunShowsFailuresWithoutTheTrace) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_example(server)) << server.error;
    EXPECT_EQ(get(server.port, "/hello/page?name=Ada").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    struct Miss {
        const char* target;
        const char* logged;
    } misses[] = {
        {"/nosuch/page", "Unsupported handler \"nosuch\""},
        {"/favicon.ico", "Unsupported handler \"favicon.ico\""},
        {"/docs/favicon.ico", "Unsupported feature: favicon.ico \"docs\""},
        {"/docs/nosuch.html", "mod_static Cannot locate resource at "},
        {"/embedded/nosuch.css", "mod_embedded Cannot locate resource at nosuch.css"},
    };
    for (const Miss& m : misses) EXPECT_EQ(get(server.port, m.target).rfind("HTTP/1.1 404 ", 0), 0u) << m.target;
    EXPECT_EQ(get(server.port, "/config").rfind("HTTP/1.1 401 ", 0), 0u);
    // A program that cannot be started is a failure the terminal shows.
    kxtest::write_file(server.dir + "/config/hello_program.conf", "[hello]\ndbBinary = /nonexistent/kx/hello.py\n");
    ::kill(server.pid, SIGHUP);
    std::string failed;
    for (int i = 0; i < 600 && failed.rfind("HTTP/1.1 500 ", 0) != 0; ++i) {
        failed = get(server.port, "/hello/page");
        if (failed.rfind("HTTP/1.1 500 ", 0) != 0) ::usleep(50 * 1000);
    }
    EXPECT_EQ(failed.rfind("HTTP/1.1 500 ", 0), 0u) << failed;
    const std::string pid = std::to_string(server.pid);
    const std::string port = std::to_string(server.port);
    kxtest::stop_server(server);
    const std::string output = kxtest::server_output(server);
    EXPECT_NE(output.find("kxappsvr: serving http://127.0.0.1:" + port + "/ (port " + port +
                          " of every interface) as process " + pid + "; kill -HUP " + pid +
                          " reloads the configuration, Ctrl-C stops the server.\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("CreateProcess() failed: /nonexistent/kx/hello.py: "), std::string::npos) << output;
    for (const char* quiet : {"Sending HTTP Response", "Including Config", "Entering auth_basic", "not authorized",
                              "Unsupported", "Cannot locate"})
        EXPECT_EQ(output.find(quiet), std::string::npos) << quiet << "\n" << output;
    // The log keeps the refusals all the same.
    const std::string log = kxtest::server_log(server);
    EXPECT_NE(log.find(" - You are not authorized to make this request. Client: 127.0.0.1\n"), std::string::npos);
    // Each failure is said once, and no line is empty.
    EXPECT_EQ(output.find("CreateProcess: "), std::string::npos) << output;
    for (const std::string& text : {output, log}) {
        EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
        EXPECT_EQ(text.find(" - \n"), std::string::npos) << text;
    }
    // The console's database file is not there before its first Save: no failure.
    EXPECT_EQ(log.find("dbc_database.conf"), std::string::npos) << log;
    for (const Miss& m : misses) EXPECT_NE(log.find(std::string(" - ") + m.logged), std::string::npos) << m.logged;
    // The 24-hour clock of the log's lines.
    EXPECT_TRUE(std::regex_search(output, std::regex("\\n[A-Z][a-z]{2} [0-3][0-9] ([01][0-9]|2[0-3]):[0-5][0-9]:[0-6][0-9]  "
                                                     "Inst\\([0-9]+\\) - CreateProcess\\(\\) failed")))
        << output;
}

// `make run PORT=N`: the port goes into the working copy's TcpPort line and
// stays there for later runs; the rest of the file is the example's.
TEST(Example, WorkingCopyTakesTheChosenPort) {
    kxtest::TempDir temp("workport");
    const std::string work = temp.path + "/example";
    std::string expected = kxtest::read_file(std::string(KX_SOURCE_DIR) + "/example/kx_appsvr.conf");
    const std::string port_line = "TcpPort = 8181\n";
    ASSERT_NE(expected.find(port_line), std::string::npos);
    expected.replace(expected.find(port_line), port_line.size(), "TcpPort = 19201\n");

    kxtest::RunResult first = lay_working_copy(work, "19201");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(kxtest::read_file(work + "/kx_appsvr.conf"), expected);
    kxtest::RunResult again = lay_working_copy(work);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(kxtest::read_file(work + "/kx_appsvr.conf"), expected);

    for (const char* bad : {"0", "65536", "80a", "-1", "08181"}) {
        kxtest::RunResult refused = lay_working_copy(work, bad);
        EXPECT_EQ(refused.exit_code, 2) << bad;
        EXPECT_NE(refused.err.find("PORT must be a number from 1 to 65535"), std::string::npos) << refused.err;
        EXPECT_EQ(kxtest::read_file(work + "/kx_appsvr.conf"), expected) << bad;
    }

    // A copy whose TcpPort line was removed by hand gets one in [behavior].
    std::string without = expected;
    without.erase(without.find("TcpPort = 19201\n"), std::strlen("TcpPort = 19201\n"));
    kxtest::write_file(work + "/kx_appsvr.conf", without);
    kxtest::RunResult added = lay_working_copy(work, "19201");
    ASSERT_EQ(added.exit_code, 0) << added.err;
    const std::string conf = kxtest::read_file(work + "/kx_appsvr.conf");
    EXPECT_NE(conf.find("[behavior]\nTcpPort = 19201\n"), std::string::npos) << conf;
}

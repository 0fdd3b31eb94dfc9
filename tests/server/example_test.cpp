// The example installation as a user meets it: its configuration, its welcome
// page, the demo program and the script handler that the documentation shows.
#include <gtest/gtest.h>

#include <string>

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

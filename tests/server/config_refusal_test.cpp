// A configuration line that cannot be read whole never costs a handler its
// login: the load that meets it fails, at a start and at a reload.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/server_harness.h"
#include "support/test_util.h"

namespace {

const char kProgram[] =
    "echo ran >> \"$1/ran\"\nprintf '700 WSK-START\\nContent-type: text/plain\\n\\nserved\\n800 WSK-COMPLETE\\n'\n";

// A connector handler behind a Basic login; auth_type is its AuthType line.
std::string locked_config(const std::string& auth_type) {
    return "[handlers]\nlocked = mod_kxconnector\n[locked]\n" + auth_type +
           "\nAuthUsername = keeper\nAuthPassword = door-key-42\ndbType = SCRIPT\ndbRequired = dbBinary\n"
           "dbBinary = /bin/sh\ndbTimeout = 30\ndbCommand = [DBBINARY] @DIR@/page.sh @DIR@ [DBCMDLINE]\n";
}

int times_in(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::string status_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

std::string get(int port, bool with_login) {
    // keeper:door-key-42
    const std::string login = with_login ? "Authorization: Basic a2VlcGVyOmRvb3Ita2V5LTQy\r\n" : "";
    return kxtest::http_exchange(port, "GET /locked/page HTTP/1.0\r\n" + login + "\r\n");
}

// The program's head ends with a bare line feed, sent on as CR LF.
bool served(const std::string& raw) {
    return raw.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 && raw.find("\n\r\nserved\n") != std::string::npos;
}

struct Damage {
    const char* name;
    std::string line;  // the AuthType line as the file holds it
    std::string said;  // what the refusal says of the AuthType line
};

std::vector<Damage> damages() {
    return {
        {"a control byte", "AuthType = Basic\x01", "holds the control byte 0x01"},
        {"a NUL", std::string("AuthType = Basic") + '\0' + "x", "holds the control byte 0x00"},
        {"a line past 1023 bytes", "AuthType = Basic" + std::string(1010, ' ') + "x", "is longer than 1023 bytes"},
    };
}

}  // namespace

TEST(UnreadableConfigLine, AReloadThatMeetsOneKeepsTheLogin) {
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    setup.config = locked_config("AuthType = Basic");
    setup.files = {{"page.sh", kProgram}};
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    EXPECT_EQ(status_line(get(server.port, false)), "HTTP/1.0 401 Unauthroized");
    EXPECT_TRUE(served(get(server.port, true)));
    const std::string conf = server.dir + "/kx_appsvr.conf";
    const std::string port_line = "[behavior]\nTcpPort = " + std::to_string(server.port) + "\n";
    int reloads = 0;
    for (const Damage& d : damages()) {
        ASSERT_TRUE(kxtest::write_file(conf, port_line + locked_config(d.line))) << d.name;
        ASSERT_EQ(kill(server.pid, SIGHUP), 0);
        ++reloads;
        const std::string refusal = "Configuration line 6 of " + conf + " " + d.said + "; the configuration is refused.";
        EXPECT_TRUE(kxtest::wait_until(
            [&] {
                const std::string log = kxtest::server_log(server);
                return times_in(log, "Configuration reload failed; keeping the running configuration.") ==
                           reloads &&
                       log.find(refusal) != std::string::npos;
            },
            30))
            << d.name << "\n" << kxtest::server_log(server);
        const std::string ran = kxtest::read_file(server.dir + "/ran");
        const std::string raw = get(server.port, false);
        EXPECT_EQ(status_line(raw), "HTTP/1.0 401 Unauthroized") << d.name << "\n" << raw;
        EXPECT_EQ(kxtest::read_file(server.dir + "/ran"), ran) << d.name << ": the program ran without a login";
        EXPECT_TRUE(served(get(server.port, true))) << d.name;
    }
}

TEST(UnreadableConfigLine, AStartThatMeetsOneFailsAndSaysWhere) {
    for (const Damage& d : damages()) {
        kxtest::TempDir dir("badline");
        const std::string conf = dir.path + "/kx_appsvr.conf";
        // A misspelt key before the failure: its warning helps to explain it.
        // A port nobody else uses, should the start go on.
        ASSERT_TRUE(kxtest::write_file(conf, "[behavior]\nTcpPort = " + std::to_string(kxtest::free_port()) +
                                                 "\nTcpPrt = 1\n" + locked_config(d.line)));
        ASSERT_TRUE(kxtest::write_file(dir.path + "/logs/.keep", ""));
        const kxtest::RunResult run =
            kxtest::run_program({KX_SERVER_PATH, "-d", "-b", dir.path, "-l", dir.path + "/logs/kxappsvr.log"}, "", {},
                                60000);
        EXPECT_FALSE(run.timed_out) << d.name;
        EXPECT_NE(run.exit_code, 0) << d.name;
        EXPECT_NE(run.err.find("kxappsvr: Configuration line 7 of " + conf + " " + d.said +
                               "; the configuration is refused."),
                  std::string::npos)
            << d.name << "\n" << run.err;
        EXPECT_NE(run.err.find("kxappsvr: Unknown key \"TcpPrt\" in [behavior] of " + conf + ": ignored"),
                  std::string::npos)
            << d.name << "\n" << run.err;
    }
}

// The login of a handler kept in an included file: an include that cannot be
// read whole (a folder in its place, a directive with a tab for its blank, a
// section nobody defined before the login) fails the reload, and the login
// stays in force.
TEST(UnreadableConfigLine, AnIncludeThatCannotBeReadNeverTakesTheLogin) {
    const std::string login = "[locked]\nAuthType = Basic\nAuthUsername = keeper\nAuthPassword = door-key-42\n";
    auto main_text = [](const std::string& directive) {
        return "[handlers]\nlocked = mod_kxconnector\n" + directive +
               "\n[locked]\ndbType = SCRIPT\ndbRequired = dbBinary\ndbBinary = /bin/sh\ndbTimeout = 30\n"
               "dbCommand = [DBBINARY] @DIR@/page.sh @DIR@ [DBCMDLINE]\n";
    };
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    setup.config = main_text("%include_config auth.conf");
    setup.files = {{"page.sh", kProgram}, {"config/auth.conf", login}};
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    EXPECT_EQ(status_line(get(server.port, false)), "HTTP/1.0 401 Unauthroized");
    EXPECT_TRUE(served(get(server.port, true)));
    const std::string conf = server.dir + "/kx_appsvr.conf";
    const std::string auth = server.dir + "/config/auth.conf";
    const std::string port_line = "[behavior]\nTcpPort = " + std::to_string(server.port) + "\n";
    struct Case {
        const char* name;
        std::string directive;
        std::function<void()> damage;
        std::string said;
    } cases[] = {
        {"a folder in the file's place", "%include_config auth.conf",
         [&] {
             std::filesystem::remove(auth);
             std::filesystem::create_directories(auth);
         },
         "Configuration file " + auth + " refused: it is not a regular file"},
        {"a tab for the directive's blank", "%include_config\tauth.conf",
         [&] {
             std::filesystem::remove_all(auth);
             kxtest::write_file(auth, login);
         },
         "Unknown directive \"%include_config\tauth.conf\" (line 5 of " + conf + "); the configuration is refused."},
        {"a section nobody defined before the login", "%include_config auth.conf",
         [&] { kxtest::write_file(auth, "[nosuch]\nk = v\n" + login); },
         "Undefined module/section: NOSUCH (line 1 of " + auth + ")"},
    };
    int reloads = 0;
    for (Case& c : cases) {
        c.damage();
        std::string text = main_text(c.directive);
        text.replace(text.find("@DIR@"), 5, server.dir);
        text.replace(text.find("@DIR@"), 5, server.dir);
        ASSERT_TRUE(kxtest::write_file(conf, port_line + text)) << c.name;
        ASSERT_EQ(kill(server.pid, SIGHUP), 0);
        ++reloads;
        EXPECT_TRUE(kxtest::wait_until(
            [&] {
                const std::string log = kxtest::server_log(server);
                return times_in(log, "Configuration reload failed; keeping the running configuration.") ==
                           reloads &&
                       log.find(c.said) != std::string::npos;
            },
            30))
            << c.name << "\n" << kxtest::server_log(server);
        const std::string ran = kxtest::read_file(server.dir + "/ran");
        EXPECT_EQ(status_line(get(server.port, false)), "HTTP/1.0 401 Unauthroized") << c.name;
        EXPECT_EQ(kxtest::read_file(server.dir + "/ran"), ran) << c.name << ": the program ran without a login";
        EXPECT_TRUE(served(get(server.port, true))) << c.name;
    }
}

// SIGHUP reloads the configuration of a running server and never ends it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/server_harness.h"
#include "support/test_util.h"

namespace {

std::string get(int port, const std::string& target) {
    return kxtest::http_exchange(port, "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
}

}  // namespace

TEST(Reload, SighupReloadsAndAFailedReloadKeepsWhatRuns) {
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    setup.files = {{"docroot/htdocs/a.txt", "A"}};
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    EXPECT_EQ(get(server.port, "/files/a.txt").rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);

    const std::string conf = server.dir + "/kx_appsvr.conf";
    const std::string port_line = "[behavior]\nTcpPort = " + std::to_string(server.port) + "\n";
    ASSERT_TRUE(kxtest::write_file(
        conf, port_line + "[handlers]\nfiles = mod_static\n[files]\nDirectory = htdocs\nDefaultMime = text/plain\n"));
    ASSERT_EQ(kill(server.pid, SIGHUP), 0);
    EXPECT_TRUE(kxtest::wait_until([&] { return kxtest::response_body(get(server.port, "/files/a.txt")) == "A"; }, 10))
        << kxtest::server_log(server);
    EXPECT_NE(kxtest::server_log(server).find("SIGHUP received: reloading the configuration."), std::string::npos);

    // A file that cannot be loaded: the running configuration stays.
    ASSERT_TRUE(kxtest::write_file(conf, "[behavior]\nTcpPort = abc\n[handlers]\n"));
    ASSERT_EQ(kill(server.pid, SIGHUP), 0);
    EXPECT_TRUE(kxtest::wait_until([&] {
        return kxtest::server_log(server).find("Configuration reload failed; keeping the running configuration.") !=
               std::string::npos;
    }, 10)) << kxtest::server_log(server);
    EXPECT_NE(kxtest::server_log(server).find("Invalid TcpPort \"abc\""), std::string::npos);
    EXPECT_EQ(kxtest::response_body(get(server.port, "/files/a.txt")), "A");
    // Still running in the foreground after both signals.
    EXPECT_EQ(kxtest::wait_server_exit(server, 200), -1);
}

// The listening socket is bound once: a reload that names another TcpPort
// keeps serving on the bound port, says when the new one counts, and the
// programs' SERVER_PORT names the port that listens.
TEST(Reload, ChangedTcpPortTakesEffectAtTheNextStart) {
    const std::string handler = std::string("[handlers]\napp = mod_kxconnector\n[app]\ndbType = D3\ndbRequired = dbBinary\n") +
                                "dbBinary = " + KX_FAKES_DIR + "/fake_dbprog\n"
                                "dbCommand = [DBBINARY] --record @DIR@/rec [DBCMDLINE]\n";
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    setup.config = handler;
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    const int other = kxtest::free_port();
    std::string config = handler;
    config.replace(config.find("@DIR@"), 5, server.dir);
    ASSERT_TRUE(kxtest::write_file(server.dir + "/kx_appsvr.conf",
                                   "[behavior]\nTcpPort = " + std::to_string(other) + "\n" + config));
    ASSERT_EQ(kill(server.pid, SIGHUP), 0);
    const std::string warning = "TcpPort " + std::to_string(other) +
                                " takes effect at the next start; the server still listens on port " +
                                std::to_string(server.port) + ".";
    EXPECT_TRUE(kxtest::wait_until([&] { return kxtest::server_log(server).find(warning) != std::string::npos; }, 10))
        << kxtest::server_log(server);
    const std::string answer = get(server.port, "/app/page");
    EXPECT_NE(answer.find("&SERVER_PORT=" + std::to_string(server.port) + "&"), std::string::npos)
        << answer << kxtest::server_log(server);
    EXPECT_EQ(kxtest::connect_port(other, 1000), -1);
}

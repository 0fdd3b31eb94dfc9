// SIGHUP reloads the configuration of a running server and never ends it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/server_harness.h"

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

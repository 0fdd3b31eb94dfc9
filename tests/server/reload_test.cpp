// SIGHUP reloads the configuration of a running server and never ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/coding.h"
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

namespace {

std::string basic_login(const std::string& credentials) {
    char out[256];
    base64_encode(out, sizeof(out), credentials.c_str());
    return std::string("Authorization: Basic ") + out + "\r\n";
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::string missing_key(const std::string& handler, const std::string& key) {
    return "mod_kxconnector Handler \"" + handler + "\" has no " + key + " setting in its section [" + handler +
           "]: every request to it fails.";
}

}  // namespace

// A request is served under the configuration its login was checked under:
// the head and its login come, the password is changed and the server
// reloads, then the body comes. The old login no longer counts, and the
// program never runs under the new configuration with it.
TEST(Reload, ALoginCheckedBeforeAReloadIsCheckedAgainForTheBody) {
    auto handler = [](const std::string& password) {
        const std::string login =
            "AuthType = Basic\nAuthUsername = user\nAuthPassword = \"" + password + "\"\n";
        return "[handlers]\nsec = mod_kxconnector\nprobe = mod_static\n[probe]\nDirectory = htdocs\n" + login +
               "[sec]\n" + login + "dbType = D3\ndbRequired = dbBinary\ndbBinary = " + KX_FAKES_DIR +
               "/fake_dbprog\ndbCommand = [DBBINARY] --record @DIR@/rec [DBCMDLINE]\n";
    };
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    setup.config = handler("oldpass");
    setup.files = {{"rec/.keep", ""}};
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    const std::string runs = server.dir + "/rec/runs.log";
    const std::string body = "name=Ada&x=1";
    auto post_head = [&](const std::string& password) {
        return "POST /sec/x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + basic_login("user:" + password) +
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n";
    };
    const int fd = kxtest::connect_port(server.port, 10000, 0, "127.0.21.1");
    ASSERT_GE(fd, 0);
    std::string head = post_head("oldpass");
    head.insert(head.size() - 2, "Expect: 100-continue\r\n");
    ASSERT_TRUE(kxtest::send_bytes(fd, head));
    // Leave to send the body: the head has been read and its login passed.
    ASSERT_EQ(kxtest::read_until(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(kxtest::send_bytes(fd, body.substr(0, 4)));

    std::string config = handler("newpass");
    config.replace(config.find("@DIR@"), 5, server.dir);
    ASSERT_TRUE(kxtest::write_file(server.dir + "/kx_appsvr.conf",
                                   "[behavior]\nTcpPort = " + std::to_string(server.port) + "\n" + config));
    ASSERT_EQ(kill(server.pid, SIGHUP), 0);
    // The new password is in force once the old one is refused (each probe
    // from an address of its own, so that no probe is braked).
    int probe = 0;
    EXPECT_TRUE(kxtest::wait_until([&] {
        const std::string source = "127.22." + std::to_string(++probe) + ".1";
        const std::string raw = kxtest::http_exchange(
            server.port, "GET /probe/none HTTP/1.1\r\nHost: 127.0.0.1\r\n" + basic_login("user:oldpass") + "\r\n", 30000,
            source.c_str());
        return raw.rfind("HTTP/1.1 401 ", 0) == 0;
    }, 20)) << kxtest::server_log(server);
    EXPECT_EQ(kxtest::read_file(runs), "");

    ASSERT_TRUE(kxtest::send_bytes(fd, body.substr(4)));
    const std::string answer = kxtest::read_until(fd, "\r\n\r\n");
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401 ", 0), 0u) << answer;
    EXPECT_EQ(kxtest::read_file(runs), "") << "the program ran with the old login";
    // The new password is served, and the program runs.
    const std::string fresh = kxtest::http_exchange(server.port, post_head("newpass") + body, 30000, "127.0.21.2");
    EXPECT_EQ(fresh.rfind("HTTP/1.1 200 ", 0), 0u) << fresh;
    EXPECT_NE(kxtest::read_file(runs), "");
}

// The user name a login was checked against reaches the program whole, as
// the reloaded configuration names it.
TEST(Reload, TheCheckedUserNameReachesTheProgramWhole) {
    auto handler = [](const std::string& user) {
        return "[handlers]\nsec = mod_kxconnector\n[sec]\nAuthType = Basic\nAuthUsername = " + user +
               "\nAuthPassword = pw\ndbType = D3\ndbRequired = dbBinary\ndbBinary = " + KX_FAKES_DIR +
               "/fake_dbprog\ndbCommand = [DBBINARY] [DBCMDLINE]\n";
    };
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    setup.config = handler("user");
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    auto get_as = [&](const std::string& user, const char* source) {
        return kxtest::http_exchange(
            server.port, "GET /sec/page HTTP/1.1\r\nHost: 127.0.0.1\r\n" + basic_login(user + ":pw") + "\r\n", 30000,
            source);
    };
    EXPECT_NE(get_as("user", "127.0.23.1").find("&REMOTE_USER=user&"), std::string::npos);
    const std::string seventy(70, 'u');
    ASSERT_TRUE(kxtest::write_file(server.dir + "/kx_appsvr.conf",
                                   "[behavior]\nTcpPort = " + std::to_string(server.port) + "\n" + handler(seventy)));
    ASSERT_EQ(kill(server.pid, SIGHUP), 0);
    int probe = 0;
    EXPECT_TRUE(kxtest::wait_until([&] {
        const std::string source = "127.24." + std::to_string(++probe) + ".1";
        return get_as("user", source.c_str()).rfind("HTTP/1.1 401 ", 0) == 0;
    }, 20)) << kxtest::server_log(server);
    const std::string answer = get_as(seventy, "127.0.23.2");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("&REMOTE_USER=" + seventy + "&"), std::string::npos) << answer;
    EXPECT_EQ(get_as(seventy.substr(0, 63), "127.0.23.3").rfind("HTTP/1.1 401 ", 0), 0u);
}

// A connector handler without dbRequired or dbCommand is named, with its
// key, at the start and at every reload: once in the log and once on the
// terminal of the foreground run. A handler whose settings are whole is not.
TEST(Reload, ConnectorHandlerWithoutAKeyIsNamedAtLoadAndReload) {
    const std::string good = std::string("[good]\ndbType = D3\ndbRequired = dbBinary\ndbBinary = ") + KX_FAKES_DIR +
                             "/fake_dbprog\ndbCommand = [DBBINARY] [DBCMDLINE]\n";
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    setup.config = "[handlers]\ngood = mod_kxconnector\nnoreq = mod_kxconnector\ntypo = mod_kxconnector\n"
                   "emptyreq = mod_kxconnector\n" + good +
                   "[noreq]\ndbType = D3\ndbCommand = /bin/true\n"
                   "[typo]\ndbType = D3\ndbRequired = dbType\ndbComand = /bin/true\n"
                   "[emptyreq]\ndbType = D3\ndbRequired =\ndbCommand = /bin/true\n";
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    struct Named {
        const char* handler;
        const char* key;
        std::size_t at_start;  // times named after the start
        std::size_t at_reload;  // after the reload as well
    } named[] = {
        {"noreq", "dbRequired", 1, 1},     {"typo", "dbCommand", 1, 1},  {"emptyreq", "dbRequired", 1, 2},
        {"late", "dbCommand", 0, 1},       {"good", "dbCommand", 0, 0},  {"good", "dbRequired", 0, 0},
        {"typo", "dbRequired", 0, 0},      {"noreq", "dbCommand", 0, 0},
    };
    for (const Named& n : named) {
        EXPECT_EQ(occurrences(kxtest::server_log(server), missing_key(n.handler, n.key)), n.at_start)
            << n.handler << " " << n.key << "\n" << kxtest::server_log(server);
        EXPECT_EQ(occurrences(kxtest::server_output(server), missing_key(n.handler, n.key)), n.at_start)
            << n.handler << " " << n.key << "\n" << kxtest::server_output(server);
    }

    // The README's way: append a handler, then SIGHUP.
    std::string config = "[behavior]\nTcpPort = " + std::to_string(server.port) +
                         "\n[handlers]\ngood = mod_kxconnector\nemptyreq = mod_kxconnector\nlate = mod_kxconnector\n" +
                         good + "[emptyreq]\ndbType = D3\ndbRequired =\ndbCommand = /bin/true\n" +
                         "[late]\ndbType = D3\ndbRequired = dbType\ndbCommnd = /bin/true\n";
    ASSERT_TRUE(kxtest::write_file(server.dir + "/kx_appsvr.conf", config));
    ASSERT_EQ(kill(server.pid, SIGHUP), 0);
    EXPECT_TRUE(kxtest::wait_until(
        [&] { return kxtest::server_log(server).find("Configuration reloaded.") != std::string::npos; }, 30))
        << kxtest::server_log(server);
    for (const Named& n : named) {
        EXPECT_EQ(occurrences(kxtest::server_log(server), missing_key(n.handler, n.key)), n.at_reload)
            << n.handler << " " << n.key << "\n" << kxtest::server_log(server);
        EXPECT_EQ(occurrences(kxtest::server_output(server), missing_key(n.handler, n.key)), n.at_reload)
            << n.handler << " " << n.key << "\n" << kxtest::server_output(server);
    }
    // The handler whose settings are whole still runs its program.
    EXPECT_EQ(get(server.port, "/good/page").rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << kxtest::server_log(server);
}

// A reload names the handlers whose login no one can match, as a start
// does: a user name or a plain password beyond 255 bytes, or no user name;
// and a later reload that mends them names them no more.
TEST(Reload, AReloadNamesLoginsNoOneCanMatch) {
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    setup.files = {{"docroot/htdocs/a.txt", "A"}};
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    const std::string conf = server.dir + "/kx_appsvr.conf";
    const std::string port_line = "[behavior]\nTcpPort = " + std::to_string(server.port) + "\n";
    auto section = [](const std::string& name, const std::string& user, const std::string& password) {
        return "[" + name + "]\nDirectory = htdocs\nDefaultMime = text/plain\nAuthType = Basic\n" +
               (user.empty() ? "" : "AuthUsername = " + user + "\n") + "AuthPassword = " + password + "\n";
    };
    const std::string warnings[] = {
        "The AuthUsername of handler \"longuser\" is longer than 255 characters: its logins are refused.",
        "The AuthPassword of handler \"longpass\" is longer than 255 characters: its logins are refused.",
        "The AuthUsername of handler \"nouser\" is not set: its logins are refused.",
    };
    const std::string handlers = "[handlers]\nfiles = mod_static\nlonguser = mod_static\nlongpass = mod_static\n"
                                 "nouser = mod_static\n";
    // Two bytes a letter: the bound counts bytes.
    std::string long_user;
    for (int i = 0; i < 128; ++i) long_user += "\xc3\xa9";
    ASSERT_TRUE(kxtest::write_file(conf, port_line + handlers + "[files]\nDirectory = htdocs\nDefaultMime = text/plain\n" +
                                             section("longuser", long_user, "pw") +
                                             section("longpass", "u", std::string(256, 'p')) +
                                             section("nouser", "", "pw")));
    ASSERT_EQ(kill(server.pid, SIGHUP), 0);
    EXPECT_TRUE(kxtest::wait_until([&] {
        const std::string log = kxtest::server_log(server);
        for (const std::string& warning : warnings)
            if (log.find(warning) == std::string::npos) return false;
        return true;
    }, 10)) << kxtest::server_log(server);
    // Mended: the next reload names none of them.
    ASSERT_TRUE(kxtest::write_file(conf, port_line + handlers + "[files]\nDirectory = htdocs\nDefaultMime = text/plain\n" +
                                             section("longuser", long_user.substr(0, 254), "pw") +
                                             section("longpass", "u", std::string(255, 'p')) +
                                             section("nouser", "u", "pw")));
    const std::size_t before = kxtest::server_log(server).size();
    ASSERT_EQ(kill(server.pid, SIGHUP), 0);
    EXPECT_TRUE(kxtest::wait_until([&] {
        return kxtest::server_log(server).find("Configuration reloaded.", before) != std::string::npos;
    }, 10)) << kxtest::server_log(server);
    const std::string after = kxtest::server_log(server).substr(before);
    EXPECT_EQ(after.find("its logins are refused"), std::string::npos) << after;
    EXPECT_EQ(kxtest::response_body(get(server.port, "/files/a.txt")), "A");
}

// The login scheme is read whole and without case: "basic" asks for a login,
// and a word the server does not know refuses everyone, from the attacker's
// side, alone or as the second request of a pipeline, credentials or none.
TEST(Reload, AuthTypeIsReadWholeAndAnUnknownSchemeIsClosed) {
    std::string config = "[handlers]\nopen = mod_static\n";
    const char* types[] = {"basic", "BASIC", "Basicky", "Basic realm", "Digest"};
    for (int i = 0; i < 5; ++i) config += "h" + std::to_string(i) + " = mod_static\n";
    config += "[open]\nDirectory = htdocs\nDefaultMime = text/plain\n";
    for (int i = 0; i < 5; ++i)
        config += "[h" + std::to_string(i) + "]\nDirectory = htdocs\nDefaultMime = text/plain\nAuthType = " + types[i] +
                  "\nAuthUsername = ann\nAuthPassword = pw\n";
    kxtest::TestServer server;
    kxtest::ServerSetup setup;
    setup.config = config;
    setup.files = {{"docroot/htdocs/index.html", "SECRET"}};
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    const std::string good = "Authorization: Basic YW5uOnB3\r\n";  // ann:pw
    struct Case {
        int handler;
        bool login_works;
    } cases[] = {{0, true}, {1, true}, {2, false}, {3, false}, {4, false}};
    for (const Case& c : cases) {
        const std::string path = "/h" + std::to_string(c.handler) + "/index.html";
        const std::string bare = get(server.port, path);
        EXPECT_EQ(bare.rfind("HTTP/1.1 401 ", 0), 0u) << types[c.handler] << "\n" << bare;
        EXPECT_EQ(bare.find("SECRET"), std::string::npos) << types[c.handler];
        const std::string piped = kxtest::http_exchange(
            server.port, "GET /open/index.html HTTP/1.1\r\n\r\nGET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(occurrences(piped, "SECRET"), 1u) << types[c.handler] << "\n" << piped;
        const std::string with = kxtest::http_exchange(
            server.port, "GET " + path + " HTTP/1.1\r\n" + good + "Connection: close\r\n\r\n");
        EXPECT_EQ(with.find("SECRET") != std::string::npos, c.login_works) << types[c.handler] << "\n" << with;
        const std::string warning = std::string("Handler \"h") + std::to_string(c.handler) + "\" has AuthType \"" +
                                    types[c.handler] + "\", which is not Basic";
        EXPECT_EQ(occurrences(kxtest::server_log(server), warning), c.login_works ? 0u : 1u)
            << kxtest::server_log(server);
    }
    EXPECT_EQ(kxtest::response_body(get(server.port, "/open/index.html")), "SECRET");
}

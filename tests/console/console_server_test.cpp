// The console through a running server: tab dispatch and its header block,
// cross-site refusals, the status page against a stand-in catalogue
// program, and the database page's platform choice and save.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/login_brake.h"
#include "platform/password.h"
#include "platform/thread.h"
#include "support/server_harness.h"

namespace {

const char* const CONFIG =
    "[handlers]\n"
    "config = mod_config\n"
    "embedded = mod_embedded\n"
    "dbc = mod_kxconnector\n"
    "[mime_types]\n"
    "html = text/html\n"
    "[config]\n"
    "AuthType = Basic\n"
    "AuthUsername = admin\n"
    "AuthPassword = \"console pass\"\n"
    "[db_platforms]\n"
    "qm = Fake platform\n"
    "other = Other platform\n"
    "broken = Broken platform\n"
    "demo = Demo program\n"
    "%include_config dbc_database.conf\n";

// A static handler behind a login of its own, beside the console's.
const char* const GUEST_HANDLER =
    "[handlers]\npriv = mod_static\n[priv]\nDirectory = htdocs\nAuthType = Basic\n"
    "AuthUsername = guest\nAuthPassword = \"guest pass\"\n";

const char* const FAKE_PLATFORM =
    "[db_platform]\n"
    "dbBinary = \"@FAKE@\"\n"
    "dbCommand = \"[DBBINARY] [DBCMDLINE]\"\n"
    "dbRequired = \"dbBinary\"\n"
    "dbWorkingDir = \"@DIR@/work\\\\\"\n"
    "dbEnvVars = \"CATALOGUE_MARK=marked\"\n"
    "dbUsername = \"platform-user\"\n"
    "dbPassword = \"platform-secret\"\n"
    "maxRequest = \"4096\"\n"
    "dm_username = \"dm<admin>\"\n"
    "dm_behavior = \"logto\"\n";

const char* const FRAGMENT =
    "<form>BIN=[DBBINARY];DIR=[DBWORKINGDIR];USER=[DBUSERNAME];PASS=[DBPASSWORD];PORT=[DBPORTNUM];"
    "SIZE=[MAXREQUEST];FAILS=[DBFAILS];DM=[DM_USERNAME];LOGTO=[DMB_LOGTO];PROMPT=[DMB_PROMPT];"
    "PKG=[DB_PACKAGE];ENV=[DBENVVARS]</form>[DBINSTALL]";

const char* const SAVED_DBC =
    "; configured by mod_config\n"
    "[dbc]\n"
    "  dbType       = \"qm\"\n"
    "  dbCommand    = \"[DBBINARY] [DBCMDLINE]\"\n"
    "  dbBinary     = \"@FAKE@\"\n"
    "  dbUsername   = \"saved-user\"\n"
    "  dbPassword   = \"stored+secret\"\n"
    "  dbWorkingDir = \"@DIR@/work\"\n"
    "  dbRequired   = \"dbBinary\"\n"
    "  dbEnvVars    = \"CATALOGUE_MARK=marked\"\n"
    "  cTypeIsStart = \"true\"\n\n";

// CONFIG with another console password (the value between the quotes).
std::string config_with_password(const std::string& value) {
    std::string text = CONFIG;
    return text.replace(text.find("\"console pass\""), 14, "\"" + value + "\"");
}

const auto basic = kxtest::basic_login;

// The console's login, as a browser sends it once the user gave it.
std::string login() { return basic("admin:console pass"); }

// What a raw login attempt got: the status line's first 12 bytes and the head.
struct LoginAnswer {
    std::string status;
    std::string head;
};

LoginAnswer login_attempt(int port, const std::string& target, const std::string& credentials_headers,
                          const std::string& source, int timeout_ms = 120000) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string raw = kxtest::http_exchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + credentials_headers + "\r\n", timeout_ms,
        source.c_str());
    return {raw.substr(0, 12), kxtest::response_head(raw)};
}

using kxtest::start_with_config;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class Console : public ::testing::Test {
protected:
    kxtest::TestServer server;
    const std::string fake = std::string(KX_FAKES_DIR) + "/fake_catalogue";

    // The saved settings: SAVED_DBC, or the text given.
    void start(bool with_saved_settings, const std::string& saved_text = "") {
        kxtest::ServerSetup setup;
        setup.config = CONFIG;
        setup.env = {"KX_REGISTRY=/nonexistent/registry.conf"};  // qm falls back to its platform file
        setup.files = {
            {"core/qm/platform.conf", replace_all(FAKE_PLATFORM, "@FAKE@", fake)},
            {"core/qm/dbconfig.html", FRAGMENT},
            {"core/qm/dbhelp.html", "<div id=\"fakehelp\">[DBUSERNAME]</div>"},
            {"core/QM/platform.conf", replace_all(FAKE_PLATFORM, "@FAKE@", fake)},
            {"core/QM/dbconfig.html", FRAGMENT},
            // A platform the server searches nothing for: its file names the program.
            {"core/demo/platform.conf", replace_all(FAKE_PLATFORM, "@FAKE@", fake)},
            {"core/demo/dbconfig.html", FRAGMENT},
            {"core/other/dbconfig.html", "OTHER"},
            {"core/broken/platform.conf", "[db_platform]\ndbBinary = /bin/true\n[behavior]\nDefaultHandler = x\n"},
            {"core/evil.conf", "[db_platform]\ndbBinary = /bin/true\n"},
            {"work/catalogue.out", ""},
        };
        if (with_saved_settings)
            setup.files.push_back(
                {"config/dbc_database.conf", replace_all(saved_text.empty() ? SAVED_DBC : saved_text, "@FAKE@", fake)});
        else
            setup.files.push_back({"config/placeholder", ""});
        ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(server.port); }

    std::string get(const std::string& target, const std::string& headers = "", const char* protocol = "HTTP/1.1") {
        return kxtest::http_exchange(server.port, "GET " + target + " " + protocol + "\r\nHost: " + host() +
                                                      "\r\n" + login() + headers + "\r\n");
    }
    // What the console's own pages send along with a change.
    std::string own_referer() const { return "Referer: http://" + host() + "/config?tab=database\r\n"; }
    std::string page(const std::string& target) { return kxtest::response_body(get(target, own_referer())); }
    std::string post(const std::string& target, const std::string& form, const std::string& headers) {
        return kxtest::http_exchange(server.port, "POST " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
                                                      login() + "Content-Type: application/x-www-form-urlencoded\r\n"
                                                      "Content-Length: " + std::to_string(form.size()) + "\r\n" +
                                                      headers + "\r\n" + form);
    }

    void set_catalogue(const std::string& output) {
        ASSERT_TRUE(kxtest::write_file(server.dir + "/work/catalogue.out", output));
    }
    std::string saved() const { return kxtest::read_file(server.dir + "/config/dbc_database.conf"); }
};

std::string between(const std::string& text, const std::string& before, const std::string& after) {
    std::size_t at = text.find(before);
    if (at == std::string::npos) return "(missing " + before + ")";
    at += before.size();
    std::size_t end = text.find(after, at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string red_box_of(const std::string& message) {
    return "<div class=\"status red\"> <p>An error has occurred, please contact your administrator.<br><b>(" +
           message + ")</b></p></div>";
}

std::string cell(const std::string& page, const std::string& label) {
    return between(page, "<th scope=\"row\">" + label + "</th><td", "</td>");
}

// The console always asks for its login, so its answers name the scheme.
const std::string HEAD_TAIL =
    "Content-type: text/html\r\nStatus: 200\r\nConnection: Close\r\nServer: KX ZarUruziz\r\n"
    "Expires: Mon, 26 Jul 1997 05:00:00 GMT\r\nPragma: no-cache\r\nCache-Control: no-store\r\n"
    "WWW-Authenticate: Basic realm=\"ZarUruziz\"\r\n"
    "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\n"
    "\r\n";

TEST_F(Console, TabChoosesThePageAndItsActiveLink) {
    start(false);
    struct Case {
        const char* target;
        const char* title;  // after "Kalvora Application Server: "
        const char* active;
    } cases[] = {
        {"/config", "Status", "status"},
        {"/config?tab=status", "Status", "status"},
        {"/config?tab=security", "Security", "security"},
        {"/config?TAB=security", "Security", "security"},
        {"/config?tab=Security", "Status", "status"},
        {"/config?tab=security&tab=docs", "Security", "security"},
        {"/config?tab=docs", "Documentation", "docs"},
        {"/config?tab=database", "Database", "database"},
        {"/config?tab=apps", "Applications", "apps"},
        {"/config?tab=%61pps", "Applications", "apps"},
        {"/config?tab=apps%20", "Status", "status"},
        {"/config?tab=", "Status", "status"},
        {"/config?tab=unknown", "Status", "status"},
    };
    for (const Case& c : cases) {
        const std::string raw = get(c.target);
        EXPECT_EQ(kxtest::response_head(raw), "HTTP/1.1 200 OK\r\n" + HEAD_TAIL) << c.target;
        const std::string body = kxtest::response_body(raw);
        EXPECT_EQ(between(body, "<title>", "</title>"), std::string("Kalvora Application Server: ") + c.title)
            << c.target;
        EXPECT_NE(body.find(std::string("href=\"/config?tab=") + c.active + "\" class=\"active\""), std::string::npos)
            << c.target;
        EXPECT_EQ(body.find("class=\"active\""), body.rfind("class=\"active\"")) << c.target;
    }
    EXPECT_EQ(kxtest::response_head(get("/config", "", "HTTP/1.0")), "HTTP/1.0 200 OK\r\n" + HEAD_TAIL);
    // A POST body is read as parameters only when it is a form.
    const std::string untyped = kxtest::http_exchange(
        server.port, "POST /config HTTP/1.1\r\nHost: " + host() + "\r\n" + login() + "Content-Length: 12\r\n\r\ntab=security");
    EXPECT_EQ(between(kxtest::response_body(untyped), "<title>", "</title>"), "Kalvora Application Server: Status");
    const std::string form = post("/config?tab=status", "tab=security", "");
    EXPECT_EQ(kxtest::response_head(form), "HTTP/1.1 200 OK\r\n" + HEAD_TAIL);
    EXPECT_EQ(between(kxtest::response_body(form), "<title>", "</title>"), "Kalvora Application Server: Security");
    // Every page tells the browser to name the console only to itself.
    EXPECT_NE(page("/config?tab=docs").find("<meta name=\"referrer\" content=\"same-origin\" />"), std::string::npos);
}

TEST_F(Console, HeadSendsTheHeadOnlyAndChangesNothing) {
    start(true);
    const std::string before = saved();
    for (const char* target : {"/config", "/config?tab=security", "/config?tab=docs", "/config?tab=database",
                               "/config?tab=apps",
                               "/config?tab=database&feature=database_setup&submit_form=true&dbbinary=/bin/sh",
                               "/config?tab=database&feature=database_platform&submit_form=true&dbtype=QM",
                               "/config?tab=security&pass1=x&pass2=x"}) {
        const std::string raw = kxtest::http_exchange(
            server.port, std::string("HEAD ") + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + login() + own_referer() + "\r\n");
        EXPECT_EQ(raw, "HTTP/1.1 200 OK\r\n" + HEAD_TAIL) << target;
    }
    EXPECT_EQ(saved(), before);
    // Neither the choice of "QM" nor the save reached the running settings.
    EXPECT_NE(page("/config?tab=database").find("USER=saved-user;"), std::string::npos);
    // The status page's catalogue program never ran for a HEAD.
    EXPECT_EQ(kxtest::read_file(server.dir + "/work/catalogue.args"), "");
}

TEST_F(Console, ChangesFromAnotherSiteAreRefused) {
    start(false);
    const std::string choose = "/config?tab=database&feature=database_platform&submit_form=true&dbtype=qm";
    const std::string same = "http://" + host() + "/config?tab=database";
    const std::string other_port = "http://127.0.0.1:" + std::to_string(server.port == 1 ? 2 : server.port - 1);
    // The configuration names no extraHeaders: Origin and Sec-Fetch-Site
    // reach the console all the same.
    struct Case {
        std::string target;
        std::string headers;
        bool refused;
    } cases[] = {
        {choose, "", true},  // nothing vouches for the console's pages
        {choose, "Referer: http://evil.example/page\r\n", true},
        {choose, "Origin: http://evil.example\r\n", true},
        {choose, "Origin: null\r\n", true},
        {choose, "Sec-Fetch-Site: cross-site\r\n", true},
        {choose, "Sec-Fetch-Site: same-site\r\n", true},
        {choose, "Referer: " + other_port + "/config\r\n", true},
        {choose, "Referer: https://" + host() + "/config\r\n", true},
        {choose, "Referer: http://" + host() + ".evil.example/\r\n", true},
        {choose, "Referer: http://" + host() + "@evil.example/\r\n", true},
        {choose, "Referer: " + same + "\r\nSec-Fetch-Site: cross-site\r\n", true},
        {choose, "Referer: " + same + "\r\nOrigin: http://evil.example\r\n", true},
        {choose, "Origin: http://" + host() + "\r\nReferer: http://evil.example/\r\n", true},
        {"/config?tab=security&pass1=a&pass2=a", "Referer: http://evil.example/\r\n", true},
        {"/config?tab=security&pass1=a&pass2=a", "", true},
        {"/config?tab=database", "Referer: http://evil.example/\r\n", false},  // a view changes nothing
        {"/config?tab=database", "", false},
        {choose, "Referer: " + same + "\r\nOrigin: http://" + host() + "\r\nSec-Fetch-Site: same-origin\r\n", false},
        {choose, "Referer: " + same + "\r\n", false},
        {choose, "Referer: HTTP://" + host() + "\r\n", false},
        {choose, "Origin: http://" + host() + "\r\n", false},
        {choose, "Sec-Fetch-Site: same-origin\r\n", false},
        // A link opened from outside the browser (a mail, a chat, a PDF):
        // nothing tells it from one typed, and neither comes from a page.
        {choose, "Sec-Fetch-Site: none\r\n", true},
        {choose, "Sec-Fetch-Site: none\r\nReferer: " + same + "\r\n", true},
        {"/config?tab=security&pass1=a&pass2=a", "Sec-Fetch-Site: none\r\n", true},
        // Two of a kind (a proxy appended one): whichever comes first.
        {choose, "Origin: http://" + host() + "\r\nOrigin: http://evil.example\r\n", true},
        {choose, "Origin: http://evil.example\r\nOrigin: http://" + host() + "\r\n", true},
        {choose, "Referer: http://evil.example/\r\nReferer: " + same + "\r\n", true},
        {choose, "Referer: " + same + "\r\nReferer: http://evil.example/\r\n", true},
        {choose, "Referer: " + same + "\r\nReferer: " + same + "\r\n", true},
        {choose, "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", true},
        {choose, "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: same-origin\r\n", true},
        {"/config?tab=security&pass1=a&pass2=a",
         "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\nReferer: " + same + "\r\n", true},
        {"/config?tab=database", "Referer: " + same + "\r\nReferer: http://evil.example/\r\n", false},
        // Two values merged into one on the way count as two copies.
        {choose, "Referer: " + same + ", http://evil.example/\r\n", true},
        {choose, "Referer: " + same + ",http://evil.example/\r\n", true},
    };
    for (const Case& c : cases) {
        const std::string raw = get(c.target, c.headers);
        EXPECT_EQ(raw.rfind(c.refused ? "HTTP/1.1 403 " : "HTTP/1.1 200 OK", 0), 0u) << c.target << " " << c.headers;
        if (c.refused) {
            EXPECT_NE(raw.find("Cross-site request refused."), std::string::npos);
        }
    }
    // The port is part of the origin: a Host without one is port 80.
    const std::string default_port = kxtest::http_exchange(
        server.port, "GET " + choose + " HTTP/1.1\r\nHost: console.example\r\n" + login() + "Referer: http://console.example:80/\r\n\r\n");
    EXPECT_EQ(default_port.rfind("HTTP/1.1 200 OK", 0), 0u);
    // A form sent with POST is judged the same way.
    EXPECT_EQ(post("/config", "tab=database&feature=database_platform&submit_form=true&dbtype=qm", "")
                  .rfind("HTTP/1.1 403 ", 0),
              0u);
    EXPECT_NE(kxtest::server_log(server).find("mod_config - refused a change sent from another site."),
              std::string::npos);
}

// An image, a frame or a script on another site's page reaches the console
// with the browser's stored login: it gets nothing and runs nothing. A link
// followed from there still opens a page.
TEST_F(Console, OtherSitesPagesReachItOnlyAsLinks) {
    start(true);
    const std::string args = server.dir + "/work/catalogue.args";
    const std::string link = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
    struct Case {
        const char* target;
        std::string headers;
        bool refused;
    } cases[] = {
        {"/config?tab=status", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", true},
        {"/config?tab=apps", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", true},
        {"/config", "Sec-Fetch-Site: same-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n", true},
        {"/config", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n", true},
        {"/config", "Sec-Fetch-Site: cross-site\r\n", true},
        {"/config", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", true},
        {"/config", "Sec-Fetch-Site: cross-site\r\n" + link + "Sec-Fetch-Dest: image\r\n", true},
        {"/config?tab=docs", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n" + link, false},
        {"/config", "Sec-Fetch-Site: none\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Dest: image\r\n", true},
        {"/config?tab=docs", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", false},
        {"/config?tab=docs", "Sec-Fetch-Site: none\r\n" + link, false},
        {"/config?tab=docs", "", false},
        {"/config?tab=docs", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: Navigate\r\nSec-Fetch-Dest: Document\r\n", false},
    };
    for (const Case& c : cases) {
        const std::string raw = get(c.target, c.headers);
        EXPECT_EQ(raw.rfind(c.refused ? "HTTP/1.1 403 " : "HTTP/1.1 200 OK", 0), 0u) << c.target << " " << c.headers;
        if (c.refused) {
            EXPECT_NE(raw.find("Cross-site request refused."), std::string::npos) << c.headers;
        }
    }
    EXPECT_EQ(kxtest::read_file(args), "");  // the catalogue program never ran
    // A link from another site opens the status page, which runs it.
    const std::string followed = get("/config?tab=status", "Sec-Fetch-Site: cross-site\r\n" + link);
    EXPECT_EQ(followed.rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_NE(kxtest::read_file(args).find("KXAPPS.STATUS|"), std::string::npos);
}

// Only a person's look at a page shows it: another origin's script, a
// WebSocket, a page fetched ahead of a click and the methods that no page
// sends get nothing and run nothing, with the login a browser adds or none.
TEST_F(Console, PagesNobodySeesRunNothing) {
    start(true);
    const std::string args = server.dir + "/work/catalogue.args";
    const std::string other_port = "http://127.0.0.1:" + std::to_string(server.port == 1 ? 2 : server.port - 1);
    struct Case {
        const char* method;
        std::string headers;
        int status;
    } cases[] = {
        {"GET", "Origin: " + other_port + "\r\n", 403},
        {"GET", "Origin: http://evil.example\r\n", 403},
        {"POST", "Origin: http://evil.example\r\n", 403},
        {"GET", "Origin: null\r\n", 403},
        {"GET", "Origin: http://" + host() + "\r\nOrigin: http://" + host() + "\r\n", 403},
        {"GET", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: " + other_port + "\r\n", 403},
        {"GET", "Upgrade: websocket\r\nConnection: Upgrade\r\nOrigin: http://" + host() + "\r\n", 403},
        {"GET", "Sec-Purpose: prefetch\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n"
                "Sec-Fetch-Dest: document\r\n", 403},
        {"GET", "Sec-Purpose: prefetch;prerender\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n", 403},
        {"GET", "Purpose: prefetch\r\n", 403},
        {"PUT", "", 405},
        {"DELETE", "", 405},
        {"OPTIONS", "", 405},
        {"PATCH", "", 405},
    };
    // With the login a browser adds, and without: the head alone decides.
    for (const Case& c : cases) for (const std::string& credentials : {login(), std::string()}) {
        const std::string raw = kxtest::http_exchange(
            server.port, std::string(c.method) + " /config?tab=status HTTP/1.1\r\nHost: " + host() + "\r\n" +
                             credentials + c.headers + "\r\n");
        const std::string head = kxtest::response_head(raw);
        EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
            << c.method << " " << c.headers << credentials;
        if (c.status == 405) {
            EXPECT_NE(head.find("\r\nAllow: GET, HEAD, POST\r\n"), std::string::npos) << head;
        }
        // Refusals are console answers too: never framed, sniffed or stored.
        for (const char* guard : {"\r\nCache-Control: no-store\r\n",
                                  "\r\nContent-Security-Policy: frame-ancestors 'none'\r\n",
                                  "\r\nX-Frame-Options: DENY\r\n", "\r\nX-Content-Type-Options: nosniff\r\n"})
            EXPECT_NE(head.find(guard), std::string::npos) << guard << head;
    }
    EXPECT_EQ(kxtest::read_file(args), "");  // the catalogue program never ran
    // The console's own page, and a link from elsewhere, still show it.
    for (const std::string& headers : {"Origin: http://" + host() + "\r\n", std::string("Sec-Fetch-Site: cross-site\r\n"
                                       "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n")}) {
        const std::string shown = get("/config?tab=status", headers);
        EXPECT_EQ(shown.rfind("HTTP/1.1 200 OK", 0), 0u) << headers;
        EXPECT_NE(kxtest::response_head(shown).find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos);
    }
    EXPECT_NE(kxtest::read_file(args).find("KXAPPS.STATUS|"), std::string::npos);
    const std::string log = kxtest::server_log(server);
    for (const char* line : {"mod_config - refused a request that a page of another origin made.",
                             "mod_config - refused a WebSocket handshake.", "mod_config - refused a prefetch or prerender."})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// A POST that carries a form takes its fields from the form alone: fields
// planted in the address it was sent to (a hostile link that the page posted
// back to) are never stored. A GET still reads its query.
TEST_F(Console, PostedFormIgnoresItsAddress) {
    start(true);
    const std::string planted = "/config?tab=database&feature=database_setup&submit_form=true&dbusername=mallory"
                                "&dbpassword=MalloryPw&dbhostname=evil.example&dbappname=planted&dbvme=planted";
    const std::string raw = post(planted, "tab=database&feature=database_setup&submit_form=true&dbbinary=" + fake,
                                 own_referer());
    EXPECT_NE(raw.find("Thank you, your changes have been saved."), std::string::npos) << raw;
    const std::string file = saved();
    for (const char* value : {"mallory", "MalloryPw", "evil.example", "planted"})
        EXPECT_EQ(file.find(value), std::string::npos) << value << "\n" << file;
    EXPECT_NE(file.find("  dbUsername   = \"saved-user\"\n"), std::string::npos) << file;
    // A form body without a tab of its own shows the status page: the address's tab counts for nothing.
    const std::string other = post("/config?tab=security", "x=1", own_referer());
    EXPECT_NE(other.find("<title>Kalvora Application Server: Status</title>"), std::string::npos);
}

// The login comes before the body: a stranger's large form costs nothing,
// is answered at once and is never read. A form above 64 KiB is refused
// with 413 unread; one of 64 KiB of empty fields is split quickly and small.
TEST_F(Console, LoginComesBeforeTheBody) {
    start(false);
    const std::string head = "POST /config HTTP/1.1\r\nHost: " + host() +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    struct Case {
        std::string authorization;
        long long length;
        int status;
    } cases[] = {
        {"", 65536, 401},
        {"Authorization: Basic YWRtaW46d3Jvbmc=\r\n", 65536, 401},
        {"", 1LL << 40, 401},
        {login(), 65537, 413},
        {login(), 1LL << 40, 413},
    };
    for (const Case& c : cases) {
        // The head alone: an answer proves that no body was waited for.
        const int fd = kxtest::connect_port(server.port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kxtest::send_bytes(fd, head + c.authorization + "Content-Length: " + std::to_string(c.length) +
                                               "\r\n\r\n"));
        const std::string raw = kxtest::read_until(fd, "\r\n\r\n", 20000);
        ::close(fd);
        EXPECT_EQ(raw.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.length << " " << raw;
    }
    // With the login, 65,536 "&" are a form like any other: split in one
    // pass, into a bounded list, with no growth that follows the field count.
    const long before = kxtest::proc_status_value(server.pid, "VmHWM");
    const std::string ampersands(65536, '&');
    const std::string raw = post("/config", ampersands, own_referer());
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK", 0), 0u) << kxtest::response_head(raw);
    const long after = kxtest::proc_status_value(server.pid, "VmHWM");
    EXPECT_LT(after - before, 32 * 1024) << before << " kB before, " << after << " kB after";
}

// A logged-in form whose body comes after its head is served once the body
// is whole: the login passed before the wait counts for the request served.
TEST_F(Console, LoggedInFormWhoseBodyComesLaterIsServed) {
    start(true);
    const std::string form = "tab=database&feature=database_setup&submit_form=true&dbbinary=" + fake;
    const int fd = kxtest::connect_port(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kxtest::send_bytes(fd, "POST /config HTTP/1.1\r\nHost: " + host() + "\r\n" + login() +
                                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                           std::to_string(form.size()) + "\r\n" + own_referer() + "\r\n"));
    // Nothing is answered while the body is missing.
    EXPECT_EQ(kxtest::read_until(fd, "\r\n\r\n", 300), "");
    ASSERT_TRUE(kxtest::send_bytes(fd, form.substr(0, 10)));
    ASSERT_TRUE(kxtest::send_bytes(fd, form.substr(10)));
    const std::string raw = kxtest::read_until(fd, "Thank you, your changes have been saved.", 20000);
    ::close(fd);
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK", 0), 0u) << raw;
    EXPECT_NE(raw.find("Thank you, your changes have been saved."), std::string::npos) << raw;
}

// A Save writes the page's keys as always, then every other line the old
// file held, in its order.
TEST_F(Console, SaveKeepsWhatThePageDoesNotShow) {
    const std::string old = "; configured by mod_config\n"
                            "[dbc]\n"
                            "  dbType       = \"qm\"\n"
                            "  dbCommand    = \"[DBBINARY] [DBCMDLINE]\"\n"
                            "  dbBinary     = \"" + fake + "\"\n"
                            "; keep the bound short\n"
                            "  dbTimeout    = \"5\"\n"
                            "  dbRequired   = \"dbBinary\"\n"
                            "  extraHeaders = \"X-Kept\"\n"
                            "  cTypeIsStart = \"true\"\n\n";
    start(true, old);
    const std::string done =
        page("/config?tab=database&feature=database_setup&submit_form=true&dbbinary=" + fake + "&dbfails=4");
    EXPECT_NE(done.find("Thank you, your changes have been saved."), std::string::npos) << done;
    EXPECT_EQ(saved(), "; configured by mod_config\n"
                       "[dbc]\n"
                       "  dbType       = \"qm\"\n"
                       "  dbCommand    = \"[DBBINARY] [DBCMDLINE]\"\n"
                       "  dbBinary     = \"" + fake + "\"\n"
                       // What the section lacks comes from the platform's file.
                       "  dbUsername   = \"platform-user\"\n"
                       "  dbPassword   = \"platform-secret\"\n"
                       "  dbWorkingDir = \"" + server.dir + "/work\"\n"
                       "  maxRequest   = \"4096\"\n"
                       "  dbFails      = \"4\"\n"
                       "  dbRequired   = \"dbBinary\"\n"
                       "  dbEnvVars    = \"CATALOGUE_MARK=marked\"\n"
                       "  cTypeIsStart = \"true\"\n\n"
                       "; keep the bound short\n"
                       "  dbTimeout    = \"5\"\n"
                       "  extraHeaders = \"X-Kept\"\n");
    // A second Save changes nothing more.
    const std::string first = saved();
    page("/config?tab=database&feature=database_setup&submit_form=true&dbbinary=" + fake + "&dbfails=4");
    EXPECT_EQ(saved(), first);
}

TEST_F(Console, StatusPageReadsTheCatalogue) {
    start(true);
    const std::string long_app = std::string(1100, 'x');
    struct Case {
        const char* name;
        std::string output;
        std::string version;
        std::string apps;
        const char* soft;
        const char* system;
    } cases[] = {
        {"version and apps", "INSTALLER-VERSION: \"2.5\"\nAPP: one,1,h1\nnoise line\nAPP : two,2,h2\n", "2.5",
         "one,1,h1<br>two,2,h2", "green", "green"},
        {"carriage returns and single quotes", "INSTALLER-VERSION: '3.0'\r\n", "3.0", "", "green", "green"},
        {"second version wins", "INSTALLER-VERSION: 1\nINSTALLER-VERSION: 2\n", "2", "", "green", "green"},
        {"key in lower case", "installer-version: 9\n", "Configuration or System problem",
         "Configuration or System problem", "red", "red"},
        {"no output", "", "Configuration or System problem", "Configuration or System problem", "red", "red"},
        {"a bare APP line", "INSTALLER-VERSION: 1\nAPP\n", "1", "APP", "green", "green"},
        {"list stays within 1022 characters",
         "INSTALLER-VERSION: 1\nAPP: " + std::string(600, 'a') + "\nAPP: " + std::string(500, 'b') + "\nAPP: " +
             std::string(300, 'c') + "\n",
         "1", std::string(600, 'a') + "<br>" + std::string(300, 'c'), "green", "green"},
        {"a long line is read as two", "INSTALLER-VERSION: 1\nAPP: " + long_app + "\n", "1",
         std::string(1018, 'x'), "green", "green"},
        {"version cut to 32 characters and escaped",
         "INSTALLER-VERSION: <b>" + std::string(40, '9') + "\nAPP: <script>&\n",
         "&lt;b&gt;" + std::string(29, '9'), "&lt;script&gt;&amp;", "green", "green"},
    };
    for (const Case& c : cases) {
        set_catalogue(c.output);
        const std::string body = page("/config");
        EXPECT_EQ(cell(body, "Application Installer Version:"), ">" + c.version) << c.name;
        EXPECT_EQ(cell(body, "Installed Applications:"), ">" + c.apps) << c.name;
        EXPECT_EQ(cell(body, "KX Software Installed and Operational:"), std::string(" class=\"") + c.soft + "\">Ok")
            << c.name;
        EXPECT_EQ(cell(body, "System Status:"), std::string(" class=\"") + c.system + "\">Ok") << c.name;
        EXPECT_EQ(cell(body, "Database Configured:"), " class=\"green\">Ok") << c.name;
        EXPECT_EQ(cell(body, "Server Installed:"), " class=\"green\">Ok") << c.name;
    }
    // The child ran in its working folder with the handler's environment.
    const std::string args = kxtest::read_file(server.dir + "/work/catalogue.args");
    EXPECT_EQ(args.substr(0, args.find('\n')), "KXAPPS.STATUS|" + server.dir + "/work|marked");
    const std::string body = page("/config");
    EXPECT_EQ(cell(body, "Server Version:"), ">1.7.1.1");
    EXPECT_EQ(cell(body, "Configured Handlers:"), ">config<br>embedded<br>dbc");
    EXPECT_EQ(cell(body, "Default Handler:"), ">");
}

TEST_F(Console, StatusPageWithoutADatabase) {
    start(false);
    const std::string body = page("/config?tab=status");
    EXPECT_EQ(cell(body, "Database Configured:"), " class=\"yellow\">Ok");
    EXPECT_EQ(cell(body, "KX Software Installed and Operational:"), " class=\"yellow\">Ok");
    EXPECT_EQ(cell(body, "System Status:"), " class=\"red\">Ok");
    EXPECT_EQ(cell(body, "Application Installer Version:"), ">Database not configured");
    EXPECT_EQ(cell(body, "Installed Applications:"), ">Database not configured");
    EXPECT_EQ(kxtest::read_file(server.dir + "/work/catalogue.args"), "");  // nothing ran
}

TEST_F(Console, DatabaseViewWithoutAPlatform) {
    start(false);
    const std::string body = page("/config?tab=database");
    EXPECT_NE(body.find("<option value=\"\" selected>(select a platform)</option>\n<option value=\"qm\">Fake "
                        "platform</option>"),
              std::string::npos);
    EXPECT_NE(body.find("</table>\n</div>\n \n \n</div>"), std::string::npos) << body;  // [DBCONFIG], [RESULTS_DIV]
    EXPECT_EQ(body.find("[DB"), std::string::npos);
    EXPECT_EQ(body.find("[PASSFAIL]"), std::string::npos);
}

TEST_F(Console, PlatformChoiceSetsTheRunningSettingsOnly) {
    start(false);
    const std::string chosen =
        page("/config?tab=database&feature=database_platform&submit_form=true&dbtype=qm");
    EXPECT_NE(chosen.find("<form>BIN=" + fake + ";DIR=" + server.dir +
                          "/work;USER=platform-user;PASS=;PORT=8088;SIZE=4096;FAILS=3;DM=dm&lt;admin&gt;;"
                          "LOGTO=SELECTED;PROMPT= ;PKG=" + server.dir + "/core/qm;ENV=CATALOGUE_MARK=marked</form> "),
              std::string::npos)
        << chosen;
    EXPECT_NE(chosen.find("<div id=\"fakehelp\">platform-user</div>"), std::string::npos);
    EXPECT_NE(chosen.find("<option value=\"qm\" selected>"), std::string::npos);
    EXPECT_EQ(saved(), "");  // memory only
    // The running "dbc" settings now serve the status page.
    set_catalogue("INSTALLER-VERSION: 7\n");
    EXPECT_EQ(cell(page("/config"), "Application Installer Version:"), ">7");
    // A choice that cannot be loaded changes nothing and shows the view of
    // the running settings, the chosen code selected when it is listed.
    struct Failed {
        const char* code;
        const char* selected;
    } failed[] = {{"broken", "broken"}, {"other", "other"}, {"..%2Fcore%2Fevil", nullptr}, {"nothere", nullptr}};
    for (const Failed& f : failed) {
        const std::string view =
            page(std::string("/config?tab=database&feature=database_platform&submit_form=true&dbtype=") + f.code);
        const std::size_t at = view.find(" selected>");
        if (f.selected) {
            EXPECT_EQ(at, view.find(std::string("<option value=\"") + f.selected + "\" selected>") +
                              std::strlen("<option value=\"\"") + std::strlen(f.selected))
                << f.code;
            EXPECT_EQ(at, view.rfind(" selected>")) << f.code;
        } else {
            EXPECT_EQ(at, std::string::npos) << f.code;
        }
        EXPECT_EQ(cell(page("/config"), "Application Installer Version:"), ">7") << f.code;
    }
    EXPECT_NE(page("/config?tab=database&feature=database_platform&submit_form=true&dbtype=other").find("OTHER"),
              std::string::npos);
}

// A platform without a search of its own (the demo program) takes its file's
// program, also when it is chosen again after another platform: the status
// page stays green and the handler keeps answering.
TEST_F(Console, PlatformWithoutSearchTakesItsFilesProgram) {
    start(false);
    set_catalogue("INSTALLER-VERSION: 7\n700 WSK-START\nContent-type: text/plain\n\nanswered\n800 WSK-COMPLETE\n");
    const std::string choose = "/config?tab=database&feature=database_platform&submit_form=true&dbtype=";
    for (const char* code : {"demo", "qm", "demo"}) {
        EXPECT_NE(page(choose + code).find("<form>BIN=" + fake + ";"), std::string::npos) << code;
        const std::string status = page("/config?tab=status");
        EXPECT_EQ(cell(status, "Database Configured:"), " class=\"green\">Ok") << code;
        EXPECT_EQ(cell(status, "System Status:"), " class=\"green\">Ok") << code;
        EXPECT_EQ(cell(status, "Application Installer Version:"), ">7") << code;
        const std::string answer = kxtest::http_exchange(
            server.port, "GET /dbc/page HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << code << "\n" << answer;
        EXPECT_NE(answer.find("text/plain\n\r\nanswered\n"), std::string::npos) << code << "\n" << answer;
    }
}

TEST_F(Console, ChoosingTheSavedCodeKeepsItsSettings) {
    start(true);
    const std::string choose = "/config?tab=database&feature=database_platform&submit_form=true&dbtype=";
    // The saved code: the "dbc" values stay, the platform file fills only what they lack.
    EXPECT_NE(page(choose + "qm").find("USER=saved-user;PASS=;PORT=8088;SIZE=4096;"), std::string::npos);
    // Another case of its letters is another platform: its file's values.
    EXPECT_NE(page(choose + "QM").find("USER=platform-user;"), std::string::npos);
    // Back on "qm", which now differs from the running "QM".
    EXPECT_NE(page(choose + "qm").find("USER=platform-user;"), std::string::npos);
    EXPECT_EQ(saved().find("QM"), std::string::npos);  // memory only
}

TEST_F(Console, SaveWritesTheFileAndReloads) {
    start(true);
    const std::string base = "/config?tab=database&feature=database_setup&submit_form=true";
    // A stored password is never shown, and an empty field keeps it.
    const std::string view = page("/config?tab=database");
    EXPECT_NE(view.find("PASS=;"), std::string::npos);
    EXPECT_EQ(view.find("stored"), std::string::npos);

    const std::string done = page(base + "&dbbinary=" + fake + "&dbusername=u%2Bv&dbpassword=&dbworkingdir=" +
                                  server.dir + "/work%5C%5C&dbportnum=9000&maxrequest=8192&dbfails=5&dbvme=a+b%2Bc");
    EXPECT_NE(done.find("<div class=\"status green\"> <p>Thank you, your changes have been saved.</p></div>"),
              std::string::npos);
    EXPECT_NE(done.find("</form><div class=\"ok_to_install\"></div>"), std::string::npos);
    const std::string expected = "; configured by mod_config\n"
                                 "[dbc]\n"
                                 "  dbType       = \"qm\"\n"
                                 "  dbCommand    = \"[DBBINARY] [DBCMDLINE]\"\n"
                                 "  dbBinary     = \"" + fake + "\"\n"
                                 "  dbUsername   = \"u+v\"\n"
    "  dbPassword   = \"stored+secret\"\n"
                                 "  dbVME        = \"a b+c\"\n"
                                 "  dbWorkingDir = \"" + server.dir + "/work\"\n"
                                 "  dbPortNum    = \"9000\"\n"
                                 "  maxRequest   = \"8192\"\n"
                                 "  dbFails      = \"5\"\n"
                                 "  dbRequired   = \"dbBinary\"\n"
                                 "  dbEnvVars    = \"CATALOGUE_MARK=marked\"\n"
                                 "  cTypeIsStart = \"true\"\n\n";
    EXPECT_EQ(saved(), expected);
    struct stat st;
    ASSERT_EQ(stat((server.dir + "/config/dbc_database.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The reload took the file: the page now shows what was saved.
    const std::string after = page("/config?tab=database");
    EXPECT_NE(after.find("USER=u+v;PASS=;PORT=9000;SIZE=8192;FAILS=5;"), std::string::npos) << after;

    // Refusals leave the file as it was.
    struct Refusal {
        std::string query;
        std::string message;
    } refusals[] = {
        {"&dbbinary=" + fake + "&dbfails=0", "Invalid entry for &quot;DB Retrys&quot;, this parameter must be between 1 and 999."},
        {"&dbbinary=" + fake + "&dbfails=abc", "Invalid entry for &quot;DB Retrys&quot;, this parameter must be between 1 and 999."},
        {"&dbbinary=" + fake + "&maxrequest=127", "Invalid entry for &quot;Segment Size&quot;, this parameter must be between 128 and 8192."},
        {"&dbbinary=" + fake + "&maxrequest=8193", "Invalid entry for &quot;Segment Size&quot;, this parameter must be between 128 and 8192."},
        {"", "Required parameter dbBinary for platform qm is missing."},
        {"&dbbinary=" + fake + "&dbusername=a%0D%0AdbType=x",
         "Invalid entry for &quot;dbUsername&quot;: the value holds a line break or another control character."},
        // The reader would skip a line of more than 1023 bytes, and the settings after it with the line.
        {"&dbbinary=" + fake + "&dbenvvars=" + std::string(1005, 'v'),
         "Invalid entry: the value of &quot;dbEnvVars&quot; is too long to be stored."},
        {"&dbbinary=" + fake + "&dbacctpath=/" + std::string(1010, 'p'),
         "Invalid entry: the value of &quot;dbAcctPath&quot; is too long to be stored."},
    };
    for (const Refusal& r : refusals) {
        const std::string body = page(base + r.query);
        EXPECT_NE(body.find("<div class=\"status red\"> <p>An error has occurred, please contact your "
                            "administrator.<br><b>(" + r.message + ")</b></p></div>"),
                  std::string::npos)
            << r.query;
        EXPECT_EQ(saved(), expected) << r.query.substr(0, 200);
    }
    // A line of 1023 bytes fits, and reads back whole.
    const std::string longest(1004, 'v');
    page(base + "&dbbinary=" + fake + "&dbenvvars=" + longest);
    EXPECT_NE(saved().find("\n  dbEnvVars    = \"" + longest + "\"\n"), std::string::npos) << saved();
    EXPECT_NE(page("/config?tab=database").find(";ENV=" + longest + "</form>"), std::string::npos);
}

TEST_F(Console, SaveSentWithPostStoresWhatWasTyped) {
    start(true);
    // As a browser sends the form: blanks as "+", a "+" as "%2B".
    const std::string raw = post("/config?tab=database",
                                 "tab=database&feature=database_setup&submit_form=true&dbbinary=" + fake +
                                     "&dbpassword=new+secret%2B1&dbworkingdir=" + server.dir + "%2Fwork%2F",
                                 own_referer());
    EXPECT_NE(raw.find("Thank you, your changes have been saved."), std::string::npos) << raw;
    const std::string file = saved();
    EXPECT_NE(file.find("  dbPassword   = \"new secret+1\"\n"), std::string::npos) << file;
    EXPECT_NE(file.find("  dbWorkingDir = \"" + server.dir + "/work\"\n"), std::string::npos) << file;
    EXPECT_EQ(raw.find("new secret"), std::string::npos);
}

TEST_F(Console, SaveWithoutRequiredListShowsUnknownError) {
    start(false);
    // "other" has no platform.conf: the choice is a view, and the saved code stays empty.
    const std::string body = page("/config?tab=database&feature=database_setup&submit_form=true&dbbinary=x");
    EXPECT_NE(body.find("<b>(Unknown Error)</b>"), std::string::npos);
    EXPECT_EQ(saved(), "");
}

// Whatever its handler's settings say, the console serves nobody without a
// login: it asks for one it cannot grant, and says why once at start.
TEST(ConsoleLogin, NoLoginConfiguredRefusesEveryRequest) {
    const std::string no_login = "The console handler \"config\" has no login configured: it refuses every request.";
    const std::string no_password =
        "No console password is set: /config refuses every request until config/admin_password.conf holds one.";
    struct Case {
        const char* name;
        const char* section;
        const std::string* logged;
    } cases[] = {
        {"no section", "", &no_login},
        {"no AuthType", "[config]\nAuthUsername = admin\nAuthPassword = \"console pass\"\n", &no_login},
        {"another AuthType", "[config]\nAuthType = None\nAuthUsername = admin\nAuthPassword = \"console pass\"\n",
         &no_login},
        {"no password", "[config]\nAuthType = Basic\nAuthUsername = admin\n", &no_password},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::TestServer server;
        const std::string config =
            std::string("[handlers]\nconfig = mod_config\n[mime_types]\nhtml = text/html\n") + c.section;
        ASSERT_TRUE(start_with_config(server, config)) << server.error;
        const std::string host = "127.0.0.1:" + std::to_string(server.port);
        for (const std::string& target : {std::string("/config"), std::string("/config?tab=security&pass1=a&pass2=a")}) {
            for (const std::string& credentials : {std::string(), login()}) {
                const std::string raw = kxtest::http_exchange(
                    server.port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + credentials +
                                     "Referer: http://" + host + "/config\r\n\r\n");
                EXPECT_EQ(raw.rfind("HTTP/1.1 401 ", 0), 0u) << target << credentials << raw;
                EXPECT_NE(raw.find("\r\nWWW-Authenticate: Basic realm=\"ZarUruziz\"\r\n"), std::string::npos);
            }
        }
        const std::string log = kxtest::server_log(server);
        EXPECT_NE(log.find(*c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find(*c.logged), log.rfind(*c.logged));  // once, at start
    }
}

// Guessing the password does not pay: parallel bad logins from one address
// get 10 failures and the checks already under way when the 10th came (at
// most 16 at once, beyond that 503), then 429 without any; the log names
// the address; the right password from another address still gets in.
TEST(ConsoleLogin, FailedLoginsAreBraked) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_config(server, CONFIG)) << server.error;
    auto attempt = [&](const std::string& credentials, const char* source) {
        return login_attempt(server.port, "/config?tab=docs", basic(credentials), source, 30000).status;
    };
    const int clients = 40;
    std::atomic<int> refused{0};
    std::atomic<int> braked{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            const std::string status = attempt("admin:guess" + std::to_string(i), "127.0.0.1");
            if (status == "HTTP/1.1 401") ++refused;
            if (status == "HTTP/1.1 429") ++braked;
            if (status == "HTTP/1.1 503") ++busy;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_GE(refused.load(), 10);
    EXPECT_LE(refused.load(), 10 + 15);
    EXPECT_GE(braked.load(), clients - 10 - 15 - busy.load());
    EXPECT_EQ(refused.load() + braked.load() + busy.load(), clients);
    // The blocked address is refused even the right password, unchecked;
    // another address gets in.
    EXPECT_EQ(attempt("admin:console pass", "127.0.0.1"), "HTTP/1.1 429");
    EXPECT_EQ(attempt("admin:console pass", "127.0.0.2"), "HTTP/1.1 200");
    EXPECT_EQ(attempt("admin:wrong", "127.0.0.2"), "HTTP/1.1 401");
    const std::string log = kxtest::server_log(server);
    const std::string line = "You are not authorized to make this request. Client: 127.0.0.1\n";
    EXPECT_EQ(kxtest::count_of(log, line), refused.load());
    EXPECT_NE(log.find("You are not authorized to make this request. Client: 127.0.0.2\n"), std::string::npos);
    EXPECT_NE(log.find("Too many failed logins from 127.0.0.1: its logins are refused for 60 seconds."),
              std::string::npos)
        << log;
}

// Against a yescrypt hash each check costs megabytes and a good part of a
// second: many parallel guesses from many addresses are checked a few at a
// time, so the server's peak memory stays near what those few need, and
// the right password still gets in.
TEST(ConsoleLogin, ParallelGuessesAgainstAHashStayBounded) {
    char hash[256];
    ASSERT_EQ(hash_new_password("console pass", hash, sizeof(hash)), 0);
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_config(server, config_with_password(hash))) << server.error;
    auto attempt = [&](const std::string& credentials, const std::string& source) {
        return login_attempt(server.port, "/config?tab=docs", basic(credentials), source, 120000).status;
    };
    // One check alone: what a single hash costs this server.
    const long idle = kxtest::proc_status_value(server.pid, "VmHWM");
    EXPECT_EQ(attempt("admin:first guess", "127.0.0.200"), "HTTP/1.1 401");
    const long one = kxtest::proc_status_value(server.pid, "VmHWM") - idle;
    const int clients = 64;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            // Four guesses from each of sixteen networks: no address and no
            // network reaches its brake, so every guess is checked or told
            // to come back (fifty failures of one /24 would block it).
            const std::string status =
                attempt("admin:guess" + std::to_string(i), "127.1." + std::to_string(1 + i % 16) + ".1");
            if (status == "HTTP/1.1 401" || status == "HTTP/1.1 503") ++answered;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(answered.load(), clients);
    const long peak = kxtest::proc_status_value(server.pid, "VmHWM") - idle;
    // At most one check per processor at once: well below one per client
    // (the margin covers the waiting workers and a sanitizer's own memory).
    const long bound = (2 * online_processors() + 8) * std::max(one, 1024L);
    EXPECT_LT(peak, bound) << "one check " << one << " kB, peak growth " << peak << " kB";
    EXPECT_EQ(attempt("admin:console pass", "127.0.2.1"), "HTTP/1.1 200");
}


// The right login at another handler clears none of the failures counted
// against the console's: nine wrong console logins and one right one at
// [priv], four times over, block the address.
TEST(ConsoleLogin, ASuccessAtAnotherHandlerKeepsTheConsolesFailures) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_config(server, std::string(CONFIG) + GUEST_HANDLER)) << server.error;
    int braked = 0;
    for (int round = 0; round < 4 && braked == 0; ++round) {
        for (int i = 0; i < 10 - 1; ++i) {
            const std::string status =
                login_attempt(server.port, "/config?tab=docs", basic("admin:guess" + std::to_string(i)), "127.0.5.1")
                    .status;
            if (status == "HTTP/1.1 429") ++braked;
            else EXPECT_EQ(status, "HTTP/1.1 401");
        }
        const std::string guest = login_attempt(server.port, "/priv/index.html", basic("guest:guest pass"), "127.0.5.1").status;
        // Past the login (what the static module then makes of it is its own affair).
        if (guest == "HTTP/1.1 429") ++braked;
        else EXPECT_NE(guest, "HTTP/1.1 401");
    }
    EXPECT_GT(braked, 0);
    // Blocked: the right console password is refused unchecked.
    EXPECT_EQ(login_attempt(server.port, "/config?tab=docs", login(), "127.0.5.1").status, "HTTP/1.1 429");
    // Another address is not held up, at either handler.
    EXPECT_EQ(login_attempt(server.port, "/config?tab=docs", login(), "127.0.5.2").status, "HTTP/1.1 200");
    EXPECT_NE(login_attempt(server.port, "/priv/index.html", basic("guest:guest pass"), "127.0.5.2").status,
              "HTTP/1.1 401");
    EXPECT_EQ(login_attempt(server.port, "/priv/index.html", basic("guest:wrong"), "127.0.5.3").status,
              "HTTP/1.1 401");
}

// Two Authorization headers leave the login unclear: refused with 400
// before any check, whichever comes first; nothing is counted against the
// address. The answers that ask a client to wait say for how long.
TEST(ConsoleLogin, TwoAuthorizationHeadersAreRefusedUnchecked) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_config(server, CONFIG)) << server.error;
    const std::string wrong = basic("admin:wrong");
    for (const std::string& pair : {wrong + login(), login() + wrong, login() + login()}) {
        for (int i = 0; i < 10 + 2; ++i)
            EXPECT_EQ(login_attempt(server.port, "/config?tab=docs", pair, "127.0.6.1").status, "HTTP/1.1 400");
    }
    const std::string log = kxtest::server_log(server);
    EXPECT_EQ(log.find("You are not authorized to make this request. Client: 127.0.6.1"), std::string::npos) << log;
    // The address was never counted: one login gets in.
    EXPECT_EQ(login_attempt(server.port, "/config?tab=docs", login(), "127.0.6.1").status, "HTTP/1.1 200");
    // A blocked address is told when to come back.
    for (int i = 0; i < 10; ++i)
        login_attempt(server.port, "/config?tab=docs", wrong, "127.0.6.2");
    const LoginAnswer blocked = login_attempt(server.port, "/config?tab=docs", wrong, "127.0.6.2");
    EXPECT_EQ(blocked.status, "HTTP/1.1 429");
    EXPECT_NE(blocked.head.find("\r\nRetry-After: 60\r\n"), std::string::npos) << blocked.head;
}

// A plain AuthPassword counts whole, however long, up to the bound a start
// warning names; the first 63 characters alone are a wrong password.
TEST(ConsoleLogin, APlainPasswordCountsWhole) {
    const std::string seventy = std::string(35, 'a') + std::string(35, 'b');
    const std::string too_long(255 + 1, 'c');
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_config(server, config_with_password(seventy) +
                                              "[handlers]\nlong = mod_config\n[long]\nAuthType = Basic\n"
                                              "AuthUsername = admin\nAuthPassword = \"" + too_long + "\"\n"))
        << server.error;
    EXPECT_EQ(login_attempt(server.port, "/config?tab=docs", basic("admin:" + seventy), "127.0.7.1").status,
              "HTTP/1.1 200");
    EXPECT_EQ(login_attempt(server.port, "/config?tab=docs", basic("admin:" + seventy.substr(0, 63)), "127.0.7.2").status,
              "HTTP/1.1 401");
    // Beyond the bound: named at start, and no login matches it.
    EXPECT_EQ(login_attempt(server.port, "/long?tab=docs", basic("admin:" + too_long), "127.0.7.3").status,
              "HTTP/1.1 401");
    const std::string log = kxtest::server_log(server);
    EXPECT_NE(log.find("The AuthPassword of handler \"long\" is longer than 255"
                       " characters: its logins are refused."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("The AuthPassword of handler \"config\""), std::string::npos);
}

// A flood of guesses from ever new addresses fills the gate of checks
// against a yescrypt hash: the admin whose browser already holds the right
// login is served throughout, each time without a second check. The flood
// is bounded in time and count, on loopback addresses only.
TEST(ConsoleLogin, TheLoggedInAdminIsServedThroughAFlood) {
    char hash[256];
    ASSERT_EQ(hash_new_password("console pass", hash, sizeof(hash)), 0);
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_config(server, config_with_password(hash))) << server.error;
    // The admin's browser logs in once, before the flood.
    ASSERT_EQ(login_attempt(server.port, "/config?tab=docs", login(), "127.0.0.1").status, "HTTP/1.1 200");

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::atomic<int> gate_full{0};
    std::atomic<int> without_retry_after{0};
    // More guessers than the gate has places and queue, whatever the machine.
    const int attackers = std::max(60, 6 * online_processors());
    const int most_per_attacker = 400;
    std::vector<std::thread> threads;
    for (int a = 0; a < attackers; ++a) {
        threads.emplace_back([&, a] {
            int address = 0;
            for (int n = 0; n < most_per_attacker && !stop.load(); ++n) {
                const std::string source = "127." + std::to_string(8 + a / 250) + "." + std::to_string(a % 250) + "." +
                                           std::to_string(1 + address % 250);
                const LoginAnswer answer =
                    login_attempt(server.port, "/config?tab=docs", basic("admin:guess" + std::to_string(n)), source);
                ++sent;
                // A braked address gives way to a fresh one.
                if (answer.status == "HTTP/1.1 429") ++address;
                if (answer.status == "HTTP/1.1 503" || answer.status == "HTTP/1.1 429") {
                    if (answer.status == "HTTP/1.1 503") ++gate_full;
                    if (answer.head.find("\r\nRetry-After: ") == std::string::npos) ++without_retry_after;
                }
            }
        });
    }
    // The flood is under way once the gate turns guesses away.
    EXPECT_TRUE(kxtest::wait_until([&] { return gate_full.load() > 0; }, 60));
    std::vector<std::string> admin;
    for (int i = 0; i < 20; ++i) {
        admin.push_back(login_attempt(server.port, "/config?tab=docs", login(), "127.0.0.1", 30000).status);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < admin.size(); ++i) EXPECT_EQ(admin[i], "HTTP/1.1 200") << "request " << i;
    EXPECT_GT(gate_full.load(), 0) << sent.load() << " guesses";
    EXPECT_EQ(without_retry_after.load(), 0);
    // Once the flood is over a fresh browser logs in with a full check.
    EXPECT_EQ(login_attempt(server.port, "/config?tab=docs", login(), "127.0.9.1").status, "HTTP/1.1 200");
}

// A right login is never refused for the failures of its address: once it
// has passed the full check it passes again, blocked address or not.
TEST(ConsoleLogin, ARememberedLoginPassesItsBlockedAddress) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_config(server, CONFIG)) << server.error;
    const std::string address = "127.0.10.1";
    ASSERT_EQ(login_attempt(server.port, "/config?tab=docs", login(), address).status, "HTTP/1.1 200");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(login_attempt(server.port, "/config?tab=docs", basic("admin:guess" + std::to_string(i)), address).status,
                  "HTTP/1.1 401");
    EXPECT_EQ(login_attempt(server.port, "/config?tab=docs", basic("admin:guess"), address).status, "HTTP/1.1 429");
    EXPECT_EQ(login_attempt(server.port, "/config?tab=docs", login(), address).status, "HTTP/1.1 200");
    // The guesses are still braked.
    EXPECT_EQ(login_attempt(server.port, "/config?tab=docs", basic("admin:guess"), address).status, "HTTP/1.1 429");
}

// Many addresses in turn, each one wrong login a round, never reach an
// address's own count: their networks' count brakes them (50 failures per
// /24 within the minute). The admin, logged in before from inside one of
// those networks, and a fresh browser elsewhere still get in.
TEST(ConsoleLogin, ARotatingFloodFromManyAddressesIsBraked) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_config(server, CONFIG)) << server.error;
    ASSERT_EQ(login_attempt(server.port, "/config?tab=docs", login(), "127.11.0.250").status, "HTTP/1.1 200");
    const int networks = 3;
    const int per_network = 200;
    const int rounds = 2;
    const int threads_count = 12;
    std::atomic<int> refused{0};
    std::atomic<int> braked{0};
    std::atomic<int> other{0};
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < threads_count; ++t) {
            threads.emplace_back([&, t] {
                for (int i = t; i < networks * per_network; i += threads_count) {
                    const std::string source =
                        "127.11." + std::to_string(i / per_network) + "." + std::to_string(1 + i % per_network);
                    const std::string status =
                        login_attempt(server.port, "/config?tab=docs", basic("admin:guess" + std::to_string(i)), source,
                                      30000)
                            .status;
                    if (status == "HTTP/1.1 401") ++refused;
                    else if (status == "HTTP/1.1 429") ++braked;
                    else ++other;
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    // 50 a network, and at most the checks under way when its block began.
    EXPECT_LE(refused.load(), networks * 50 + threads_count);
    EXPECT_GT(braked.load(), 0);
    EXPECT_EQ(refused.load() + braked.load() + other.load(), networks * per_network * rounds);
    EXPECT_EQ(login_attempt(server.port, "/config?tab=docs", login(), "127.11.0.250").status, "HTTP/1.1 200");
    EXPECT_EQ(login_attempt(server.port, "/config?tab=docs", login(), "127.12.0.1").status, "HTTP/1.1 200");
    EXPECT_NE(kxtest::server_log(server).find(
                  "Too many failed logins from the network of 127.11."),
              std::string::npos);
}

// Others' logins cannot push the admin's remembered login out: 32 logins at
// a guest handler, the scheme word spelt 32 ways, and the admin's next
// request still needs no full check.
TEST(ConsoleLogin, OthersLoginsLeaveTheAdminsRememberedLogin) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_config(server, "Debug = 1\n" + std::string(CONFIG) + GUEST_HANDLER)) << server.error;
    auto full_checks = [&] { return kxtest::count_of(kxtest::server_log(server), "Authorization succeeded."); };
    ASSERT_EQ(login_attempt(server.port, "/config?tab=docs", login(), "127.0.14.1").status, "HTTP/1.1 200");
    const int after_admin = full_checks();
    ASSERT_GE(after_admin, 1);
    const std::string encoded = basic("guest:guest pass").substr(std::string("Authorization: Basic ").size());
    for (int spelling = 0; spelling < 32; ++spelling) {
        std::string scheme = "basic";
        for (int letter = 0; letter < 5; ++letter)
            if (spelling & (1 << letter)) scheme[letter] = static_cast<char>(scheme[letter] - 32);
        const std::string status =
            login_attempt(server.port, "/priv/none.html", "Authorization: " + scheme + " " + encoded, "127.0.14.2").status;
        EXPECT_NE(status, "HTTP/1.1 401") << scheme;
        EXPECT_NE(status, "HTTP/1.1 429") << scheme;
    }
    const int after_guests = full_checks();
    EXPECT_EQ(login_attempt(server.port, "/config?tab=docs", login(), "127.0.14.1").status, "HTTP/1.1 200");
    EXPECT_EQ(full_checks(), after_guests) << "the admin's login was checked in full again";
}

// Right logins in parallel from one address (a proxy's users, or a browser
// after a reload) all pass: checks in flight are no failures.
TEST(ConsoleLogin, ParallelRightLoginsFromOneAddressAllPass) {
    char hash[256];
    ASSERT_EQ(hash_new_password("console pass", hash, sizeof(hash)), 0);
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_config(server, config_with_password(hash))) << server.error;
    // More than 10, within what the gate of checks holds at once.
    const int clients = std::min(14, 5 * online_processors());
    std::atomic<int> ready{0};
    std::vector<std::string> statuses(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < clients) std::this_thread::yield();
            statuses[static_cast<std::size_t>(i)] =
                login_attempt(server.port, "/config?tab=docs", login(), "127.0.15.1").status;
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < clients; ++i) EXPECT_EQ(statuses[static_cast<std::size_t>(i)], "HTTP/1.1 200") << i;
    EXPECT_EQ(kxtest::server_log(server).find("Too many failed logins"), std::string::npos);
}



// As a browser encodes a form's value: every byte but letters, digits and
// "-_.~" as "%XX", a blank as "+".
std::string form_encoded(const std::string& value) {
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// A value is stored whole however long its encoding, or refused by its
// field's name with nothing saved; never cut.
TEST_F(Console, LongValuesAreStoredWholeOrRefusedByName) {
    start(true);
    std::string env;
    for (int i = 0; i <= 16; ++i) {
        const std::string n = std::to_string(i);
        env += (i ? ", " : "") + ("LIB" + n + "=/opt/qm/lib/" + n + ":/usr/local/lib/" + n);
    }
    ASSERT_EQ(env.size(), 648u);
    const std::string form = "tab=database&feature=database_setup&submit_form=true&dbbinary=" + fake + "&dbenvvars=";
    for (const bool with_post : {true, false}) {
        SCOPED_TRACE(with_post ? "POST" : "GET");
        const std::string value = env + (with_post ? ";" : "");
        const std::string raw = with_post ? post("/config?tab=database", form + form_encoded(value), own_referer())
                                          : get("/config?" + form + form_encoded(value), own_referer());
        EXPECT_NE(raw.find("Thank you, your changes have been saved."), std::string::npos) << raw.substr(0, 300);
        EXPECT_NE(saved().find("\n  dbEnvVars    = \"" + value + "\"\n"), std::string::npos) << saved();
        // A later Save of the page as it shows the value stores it whole again.
        EXPECT_NE(page("/config?tab=database").find(";ENV=" + value + "</form>"), std::string::npos);
    }

    std::string e_acute;
    for (int i = 0; i < 600; ++i) e_acute += "\xC3\xA9";
    const std::string before = saved();
    struct Refusal {
        std::string field;
        std::string value;
    } refusals[] = {
        {"dbenvvars", e_acute},
        {"dbusername", std::string(1024, 'u')},
        {"dbpassword", std::string(2000, '/')},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.field);
        const std::string raw =
            post("/config?tab=database", form + "x&" + r.field + "=" + form_encoded(r.value), own_referer());
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 400 Bad Request");
        EXPECT_NE(raw.find("The form field &quot;" + r.field + "&quot; is longer than 1023 bytes: nothing was changed."),
                  std::string::npos)
            << raw;
        EXPECT_EQ(saved(), before);
    }
    // The real page still works.
    EXPECT_NE(page("/config?tab=database").find(";ENV=" + env + "</form>"), std::string::npos);
}


// Before the Database page's first Save the log says what configures the
// console's database handler; once saved, nothing.
TEST_F(Console, UnconfiguredDatabaseHandlerSaysWhatToDo) {
    const std::string advice =
        "The console's database handler \"dbc\" is not configured yet: choose a platform on the console's "
        "Database page (/config?tab=database) and save it.";
    start(false);
    EXPECT_NE(kxtest::server_log(server).find(advice), std::string::npos) << kxtest::server_log(server);
    kxtest::cleanup_server(server);
    start(true);
    EXPECT_EQ(kxtest::server_log(server).find(advice), std::string::npos);
}

// ---- a stored value stays inside its argument of the "dbc" command ----

// The settings of a "dbc" command that puts the account and the password
// into arguments of their own, run by a program that records them.
std::string dbc_with_arguments(const std::string& dir, const std::string& account, const std::string& password) {
    std::string text = SAVED_DBC;
    text = replace_all(text, "\"[DBBINARY] [DBCMDLINE]\"", "\"[DBBINARY] -a[DBACCOUNT] -p[DBPASSWORD] [DBCMDLINE]\"");
    text = replace_all(text, "\"@FAKE@\"", "\"" + dir + "/record.sh\"");
    text = replace_all(text, "\"stored+secret\"", "\"" + password + "\"");
    return text + "[dbc]\n  dbAccount = \"" + account + "\"\n";
}

TEST_F(Console, StoredValuesNeverChangeTheCommandsArguments) {
    // The Save refuses what the handler's own runs would split, naming the field.
    struct Save {
        std::string fields;
        std::string message;
    } saves[] = {
        {"&dbaccount=acct&dbpassword=x+-c+EVIL", "Invalid entry for &quot;dbPassword&quot;: a blank, quote or backslash in it would "
                                  "change the arguments of the database command."},
        {"&dbaccount=acct&dbpassword=pa%22ss", "Invalid entry for &quot;dbPassword&quot;: a blank, quote or backslash in it would "
                                "change the arguments of the database command."},
        {"&dbaccount=a+%22b", "Invalid entry for &quot;dbAccount&quot;: a blank, quote or backslash in it would "
                              "change the arguments of the database command."},
        {"&dbaccount=" + std::string(1000, 'a'),
         "Invalid entry: the database command does not fit in 1023 bytes once filled with these values."},
    };
    // What was stored before (by hand, or by an older Save) is run with each
    // value inside its argument, or not at all when it does not fit.
    struct Stored {
        std::string account;
        std::string password;
        std::string args;  // empty: nothing runs, and the page says why
    } stored[] = {
        {"acct", "x -c EVIL", "-aacct|-px -c EVIL|KXAPPS.STATUS|"},
        {"acct", "pa\\\"ss", "-aacct|-ppa\\\"ss|KXAPPS.STATUS|"},
        {"a\\\\b", "end\\\\", "-aa\\\\b|-pend\\\\|KXAPPS.STATUS|"},
        {std::string(1000, 'a'), "pw", ""},
    };
    for (const Stored& st : stored) {
        SCOPED_TRACE(st.password);
        kxtest::cleanup_server(server);
        start(true, dbc_with_arguments("@DIR@", st.account, st.password));
        const std::string record = server.dir + "/record.sh";
        ASSERT_TRUE(kxtest::write_file(record, "#!/bin/sh\nprintf '%s|' \"$@\" >> " + server.dir + "/args.log\n"
                                               "echo 'INSTALLER-VERSION: 2.0'\n"));
        ASSERT_EQ(::chmod(record.c_str(), 0755), 0);
        const std::string status = page("/config?tab=status");
        const std::string args = kxtest::read_file(server.dir + "/args.log");
        if (!st.args.empty()) {
            EXPECT_EQ(args, st.args);
            continue;
        }
        EXPECT_EQ(args, "");
        EXPECT_NE(status.find(red_box_of("The database command for KXAPPS.STATUS does not fit in 1023 bytes once "
                                         "filled with the saved settings; nothing was run.")),
                  std::string::npos)
            << status;
        EXPECT_EQ(status.find("[DBACCOUNT]"), std::string::npos);
        const std::string before = saved();
        for (const Save& sv : saves) {
            SCOPED_TRACE(sv.fields.substr(0, 40));
            const std::string body = page("/config?tab=database&feature=database_setup&submit_form=true&dbbinary=" +
                                          record + sv.fields);
            EXPECT_NE(body.find(red_box_of(sv.message)), std::string::npos) << body.substr(0, 3000);
            EXPECT_EQ(saved(), before);
            EXPECT_EQ(kxtest::read_file(server.dir + "/args.log"), "");
        }
        // The page still saves plain values, and the run then works.
        const std::string body = page("/config?tab=database&feature=database_setup&submit_form=true&dbbinary=" +
                                      record + "&dbaccount=acct&dbpassword=plain");
        EXPECT_NE(body.find("Thank you, your changes have been saved."), std::string::npos);
        page("/config?tab=status");
        EXPECT_EQ(kxtest::read_file(server.dir + "/args.log"), "-aacct|-pplain|KXAPPS.STATUS|");
    }
}

// ---- an escape is decoded whole, kept as written, or the form refused ----

// An encoded NUL would end a value where it stands: the form is refused by
// the field's name and nothing is saved; a malformed escape stays as typed.
TEST_F(Console, EncodedNulRefusesTheFormAndMalformedEscapesStayAsWritten) {
    start(true);
    const std::string save = "tab=database&feature=database_setup&submit_form=true&dbbinary=" + fake;
    struct Refusal {
        std::string target;  // the query (GET) or the page address (POST)
        std::string form;    // empty: sent in the query
        std::string field;
    } refusals[] = {
        {"/config?tab=security&pass1=abc%00defghijkl&pass2=abc%00ZZZ", "", "pass1"},
        {"/config?tab=security", "tab=security&pass1=abc%00defghijkl&pass2=abc%00ZZZ", "pass1"},
        {"/config?" + save + "&dbenvvars=v%00X", "", "dbenvvars"},
        {"/config?tab=database", save + "&dbenvvars=v%00X", "dbenvvars"},
        {"/config?tab=database", save + "&dbusername=%00", "dbusername"},
        {"/config?tab=database", save + "&db%00name=x", "db"},
    };
    const std::string before = saved();
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.target + " " + r.form);
        const std::string raw = r.form.empty() ? get(r.target, own_referer()) : post(r.target, r.form, own_referer());
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 400 Bad Request");
        EXPECT_NE(raw.find("The form field &quot;" + r.field + "&quot; holds a NUL byte: nothing was changed."),
                  std::string::npos)
            << raw.substr(0, 600);
        EXPECT_EQ(saved(), before);
        EXPECT_NE(::access((server.dir + "/config/admin_password.conf").c_str(), F_OK), 0);
    }
    // A NUL sent as it stands in a form body refuses the form as well.
    const std::string raw = post("/config?tab=database", save + std::string("&dbenvvars=v\0X", 14), own_referer());
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(saved(), before);

    // Malformed escapes are kept as written, through the query and a body.
    for (const bool with_post : {false, true}) {
        SCOPED_TRACE(with_post ? "POST" : "GET");
        const std::string value = with_post ? "w%zz%xy%u00e9%4%" : "v%zz%xy%u00e9%";
        const std::string sent = save + "&dbenvvars=" + value;
        const std::string answer =
            with_post ? post("/config?tab=database", sent, own_referer()) : get("/config?" + sent, own_referer());
        EXPECT_NE(answer.find("Thank you, your changes have been saved."), std::string::npos) << answer.substr(0, 600);
        EXPECT_NE(saved().find("\n  dbEnvVars    = \"" + value + "\"\n"), std::string::npos) << saved();
    }
    // The console's password is unchanged, and the pages still answer.
    const std::string status = get("/config?tab=status");
    EXPECT_EQ(status.substr(0, status.find("\r\n")), "HTTP/1.1 200 OK");
}

// ---- what the administrator sends reaches a command as typed, or not at all ----

// The database page's install form with a platform whose commands record
// what they were given: the first reads its standard input from an echo,
// the second takes the account path as an argument.
class ConsoleInstall : public Console {
protected:
    std::string record;  // the recording program
    void SetUp() override {
        start(true);
        record = server.dir + "/record.sh";
        ASSERT_TRUE(kxtest::write_file(record, "#!/bin/sh\nprintf '%s|' \"$@\" >> " + server.dir +
                                                   "/args.log\ncat >> " + server.dir + "/stdin.log\n" +
                                                   "echo \"$STATUS_LINE\"\nexit \"${EXIT_CODE:-0}\"\n"));
        ASSERT_EQ(::chmod(record.c_str(), 0755), 0);
    }
    void commands(const std::string& first, const std::string& second) {
        ASSERT_TRUE(kxtest::write_file(server.dir + "/core/qm/platform.conf",
                                       replace_all(FAKE_PLATFORM, "@FAKE@", fake) + "install_command1 = " + first +
                                           "\ninstall_command2 = " + second + "\n"));
    }
    std::string install(const std::string& fields) {
        return post("/config?tab=database",
                    "tab=database&submit_form=true&feature=install_skelvane" + fields + "&dm_username=kx&dm_password=pw",
                    own_referer());
    }
    std::string args() const { return kxtest::read_file(server.dir + "/args.log"); }
    std::string input() const { return kxtest::read_file(server.dir + "/stdin.log"); }
    void forget_runs() const {
        ::unlink((server.dir + "/args.log").c_str());
        ::unlink((server.dir + "/stdin.log").c_str());
    }
};

std::string red_box(const std::string& message) {
    return "<div class=\"status red\"> <p>An error has occurred, please contact your administrator.<br><b>(" +
           message + ")</b></p></div>";
}

TEST_F(ConsoleInstall, NoValueAddsALineToACommand) {
    commands("echo \"CREATE.ACCOUNT [DBACCTPATH]\\n\" | " + record, record + " [DBACCTPATH]");
    struct Refusal {
        std::string fields;
        std::string field;
    } refusals[] = {
        {"&dbacctpath=/srv/acct%0ADELETE.ACCOUNT+PAYROLL", "dbAcctPath"},
        {"&dbacctpath=/srv/acct%0DDELETE.ACCOUNT+PAYROLL", "dbAcctPath"},
        {"&dm_username=kx%0ADELETE.ACCOUNT+PAYROLL", "dm_username"},
        {"&dm_password=pw%0AOFF", "dm_password"},
        {"&dm_acct_pass=a%09b", "dm_acct_pass"},
        {"&db_package=/tmp%0Ax", "db_package"},
        {"&dbacctpath=/srv/a%7Fb", "dbAcctPath"},
    };
    const std::string before = saved();
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.fields);
        forget_runs();
        const std::string body = kxtest::response_body(install(r.fields));
        EXPECT_NE(body.find(red_box("Invalid entry for &quot;" + r.field +
                                    "&quot;: the value holds a line break or another control character.")),
                  std::string::npos)
            << body.substr(0, 2000);
        EXPECT_EQ(args(), "");  // nothing ran
        EXPECT_EQ(input(), "");
        EXPECT_EQ(saved(), before);
    }
    // The same bytes one a packet and with the sending side half-closed, and
    // as the second request of a pipeline: nothing runs either way.
    const std::string form = "tab=database&submit_form=true&feature=install_skelvane"
                             "&dbacctpath=/srv/acct%0ADELETE.ACCOUNT+PAYROLL&dm_username=kx&dm_password=pw";
    const std::string hostile = "POST /config?tab=database HTTP/1.1\r\nHost: " + host() + "\r\n" + login() +
                                own_referer() + "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
    forget_runs();
    {
        const int fd = kxtest::connect_port(server.port);
        ASSERT_GE(fd, 0);
        for (char byte : hostile) ASSERT_TRUE(kxtest::send_bytes(fd, std::string(1, byte)));
        ::shutdown(fd, SHUT_WR);
        const std::string answer = kxtest::read_until_close(fd);
        ::close(fd);
        EXPECT_NE(answer.find("Invalid entry for &quot;dbAcctPath&quot;"), std::string::npos) << answer.substr(0, 300);
    }
    const std::string view = "GET /config?tab=status HTTP/1.1\r\nHost: " + host() + "\r\n" + login() + "\r\n";
    kxtest::http_exchange(server.port, view + hostile);
    EXPECT_EQ(args(), "");
    EXPECT_EQ(input(), "");
    EXPECT_EQ(saved(), before);

    // A backslash is the value's own: never the echo's line end.
    forget_runs();
    install("&dbacctpath=/srv/a%5Cnb%5Cr%5C%5Cc");
    EXPECT_EQ(input(), "CREATE.ACCOUNT /srv/a\\nb\\r\\\\c\n");
    EXPECT_EQ(args(), "|/srv/a\\nb\\r\\\\c|");
    // The page still installs with plain values.
    forget_runs();
    install("&dbacctpath=/srv/acct");
    EXPECT_EQ(input(), "CREATE.ACCOUNT /srv/acct\n");
    EXPECT_EQ(args(), "|/srv/acct|");
}


// An install command that fails makes the install fail, whatever version
// the database side still reports from an earlier install.
TEST_F(ConsoleInstall, AFailedCommandFailsTheInstall) {
    set_catalogue("INSTALLER-VERSION: 1.0\n");
    auto script = [&](const std::string& name, const std::string& body) {
        const std::string path = server.dir + "/" + name;
        EXPECT_TRUE(kxtest::write_file(path, "#!/bin/sh\n" + body));
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        return path;
    };
    const std::string exit1 = script("exit1.sh", "echo 'CREATE.ACCOUNT failed'\nexit 1\n");
    const std::string exit2 = script("exit2.sh", "echo 'no such account' >&2\nexit 2\n");
    const std::string killed = script("killed.sh", "echo dying\nkill -9 $$\n");
    struct Case {
        std::string first;
        std::string second;
        std::string message;  // empty: installed
        bool second_ran;
    } cases[] = {
        {exit1, exit2, "Installation command 1 (" + exit1 + ") failed with exit status 1.", false},
        {record, exit2, "Installation command 2 (" + exit2 + ") failed with exit status 2.", true},
        {killed, record, "Installation command 1 (" + killed + ") failed with exit status 137.", false},
        {record, record + " [DBACCTPATH]", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " then " + c.second);
        commands(c.first, c.second);
        forget_runs();
        const std::string body = kxtest::response_body(install("&dbacctpath=/srv/acct"));
        if (c.message.empty()) {
            EXPECT_NE(body.find("successfully installed.<br><b>(Version: 1.0)</b>"), std::string::npos) << body;
            continue;
        }
        EXPECT_EQ(body.find("successfully installed"), std::string::npos) << body;
        EXPECT_NE(body.find(red_box(c.message)), std::string::npos) << body;
        EXPECT_EQ(args().empty(), !c.second_ran && c.first != record);
    }
    // The log names the command and its status.
    EXPECT_NE(kxtest::server_log(server).find("Installation command 2 (" + exit2 + ") failed with exit status 2."),
              std::string::npos);
}

// Handler names match in any case, and so do their remembered logins: one
// list per configured handler, whatever the requests spell. After one full
// check at /config, its spellings in other cases pass without another, and
// a wrong login at any of them is still checked and refused.
TEST(ConsoleLogin, ARememberedLoginIsTheHandlersWhateverItsSpelling) {
    kxtest::TestServer server;
    ASSERT_TRUE(start_with_config(server, "Debug = 1\n" + std::string(CONFIG))) << server.error;
    auto full_checks = [&] { return kxtest::count_of(kxtest::server_log(server), "Authorization succeeded."); };
    ASSERT_EQ(login_attempt(server.port, "/config?tab=docs", login(), "127.0.16.1").status, "HTTP/1.1 200");
    const int after_first = full_checks();
    ASSERT_GE(after_first, 1);
    const std::string spellings[] = {"CONFIG", "Config", "cOnFiG", "CONFIg", "confiG"};
    for (const std::string& spelling : spellings) {
        const std::string target = "/" + spelling + "?tab=docs";
        EXPECT_EQ(login_attempt(server.port, target, login(), "127.0.16.2").status, "HTTP/1.1 200") << spelling;
        EXPECT_EQ(login_attempt(server.port, target, basic("admin:wrong"), "127.0.17.1").status, "HTTP/1.1 401")
            << spelling;
    }
    EXPECT_EQ(full_checks(), after_first) << "a spelling of the handler's name was checked in full again";
}

// A user name past its bound of 255 matches no login, as does none at all:
// an empty name with the handler's password is then no login, from any
// address, and the handler is named in the log. The console's own login
// still works.
TEST(ConsoleLogin, AnEmptyUserNameNeverLogsIn) {
    kxtest::ServerSetup setup;
    setup.config = std::string(CONFIG) +
                   "[handlers]\nlong = mod_static\nnone = mod_static\n[long]\nDirectory = htdocs\nAuthType = Basic\n"
                   "AuthUsername = " + std::string(1000, 'u') + "\nAuthPassword = pp\n"
                   "[none]\nDirectory = htdocs\nAuthType = Basic\nAuthPassword = pp\n";
    setup.files = {{"htdocs/index.html", "inside"}};
    kxtest::TestServer server;
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    for (const char* handler : {"long", "none"}) {
        int n = 0;
        for (const std::string& credentials : {std::string("Authorization: Basic OnBw\r\n"), basic(":pp"),
                                               basic(":"), basic("u:pp")}) {
            const std::string source = "127.0.18." + std::to_string(1 + n++);
            EXPECT_EQ(login_attempt(server.port, std::string("/") + handler + "/index.html", credentials, source).status,
                      "HTTP/1.1 401")
                << handler << " " << credentials;
        }
    }
    const std::string log = kxtest::server_log(server);
    EXPECT_NE(log.find("The AuthUsername of handler \"long\" is longer than 255 characters: its logins are refused."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("The AuthUsername of handler \"none\" is not set: its logins are refused."), std::string::npos)
        << log;
    EXPECT_EQ(login_attempt(server.port, "/config?tab=docs", login(), "127.0.18.9").status, "HTTP/1.1 200");
}

}  // namespace

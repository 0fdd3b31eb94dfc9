// The running server, byte for byte: error pages, request lines, basic
// authorisation, the close rules and the idle time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/core.h"
#include "support/server_harness.h"
#include "support/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using kxtest::html_body;

// Handler names map to modules. "config" and "locked" both go to mod_config, and only "locked" has
// Basic settings in its own section. "db1" and "db2" are compared by
// BothConnectorNamesReachTheSameModule.
const char* const CONFIG =
    "[handlers]\n"
    "config = mod_config\n"
    "locked = mod_config\n"
    "db1 = mod_kxconnector\n"
    "db2 = rir_ovozeveruduzudu\n"
    "[locked]\n"
    "AuthType = Basic\n"
    "AuthUsername = alice\n"
    "AuthPassword = open sesame\n";

// What every answer of the console carries, error pages included.
const std::string kConsoleGuards =
    "Content-Security-Policy: frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\n";

// console: an answer of a console handler, never stored and never framed.
std::string head_of_error(const std::string& status_line, int status, bool challenge = false, bool console = false) {
    // Builds the expected head of an error answer without its closing blank line; json_body,
    // xml_body or html_body add Content-type and the blank line. Every error head says Connection:
    // Close. A console answer swaps Cache-Control to no-store and appends kConsoleGuards after any
    // challenge. Example: head_of_error("HTTP/1.1 404 Not Found", 404) + json_body(404, t) is the
    // whole answer byte for byte.
    return status_line + "\r\nStatus: " + std::to_string(status) +
           "\r\nConnection: Close\r\nServer: KX ZarUruziz\r\nExpires: Mon, 26 Jul 1997 05:00:00 GMT\r\n"
           "Pragma: no-cache\r\nCache-Control: " + (console ? "no-store" : "post-check=0, pre-check=0") + "\r\n" +
           (challenge ? "WWW-Authenticate: Basic realm=\"ZarUruziz\"\r\n" : "") + (console ? kConsoleGuards : "");
}

// The head of a console page: this configuration maps no mime type to "html".
std::string console_head(bool challenge = false) {
    // Unlike head_of_error this ends with the blank line, so it is compared with response_head
    // alone. An accepted page of the "locked" handler still carries the challenge, which is why
    // the accepted cases pass true.
    return "HTTP/1.1 200 OK\r\nContent-type: \r\nStatus: 200\r\nConnection: Close\r\nServer: KX ZarUruziz\r\n"
           "Expires: Mon, 26 Jul 1997 05:00:00 GMT\r\nPragma: no-cache\r\nCache-Control: no-store\r\n" +
           std::string(challenge ? "WWW-Authenticate: Basic realm=\"ZarUruziz\"\r\n" : "") + kConsoleGuards + "\r\n";
}

// The caller passes the title already escaped for JSON, with backslash before each quote. The
// Content-type line comes first, so this follows head_of_error directly. Example: json_body(404,
// "x") ends in "\"title\": \"x\"\r\n}\r\n".
std::string json_body(int status, const std::string& escaped_title) {
    return "Content-type: application/problem+json\r\n\r\n{\r\n\"status\": " + std::to_string(status) +
           ",\r\n\"title\": \"" + escaped_title + "\"\r\n}\r\n";
}

// The title is escaped with HTML entities, as in the 404 case: &quot; rather than a backslash.
std::string xml_body(int status, const std::string& escaped_title) {
    return "Content-type: application/problem+xml\r\n\r\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
           "<problem xmlns=\"urn:ietf:rfc:7807\">\r\n<status>" +
           std::to_string(status) + "</status>\r\n<title>" + escaped_title + "</title>\r\n</problem>\r\n";
}

// Base64 of "user:password" for an Authorization header, written into a fixed 1024-byte buffer.
std::string basic(const std::string& credentials) {
    char out[1024];
    base64_encode(out, sizeof(out), credentials.c_str());
    return out;
}

// One server for the whole suite: starting it is the slow part.
class Http : public ::testing::Test {
protected:
    // Created by SetUpTestSuite and deleted by TearDownTestSuite, so every test in the suite talks
    // to the same process and the same log.
    static kxtest::TestServer* server;

    // A failed assertion here would only skip the tests: each one fails in SetUp instead.
    static void SetUpTestSuite() {
        server = new kxtest::TestServer;
        kxtest::ServerSetup setup;
        setup.config = CONFIG;
        // The result is not checked here; a failed start shows as pid -1, which SetUp turns into a
        // failure of each test.
        kxtest::start_server(*server, setup);
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // A failure here stops the test before it touches the port and prints the harness's error
    // text.
    void SetUp() override { ASSERT_NE(server->pid, -1) << "the server is not running: " << server->error; }

    // Returns the raw bytes the server sent for the request, status line included, so tests
    // compare whole answers.
    std::string exchange(const std::string& request) { return kxtest::http_exchange(server->port, request); }
};

kxtest::TestServer* Http::server = nullptr;

}  // namespace

// The answer format follows Accept: HTML by default. Any listed application/json wins, even with a
// q value, unless text/html comes first. XML matches without regard to case. An item after a
// leading empty one is ignored. "api" answers JSON whatever the case of its name or the Accept.
// HEAD gets the head and Content-type but no body. The handler name is HTML-escaped in the page.
TEST_F(Http, UnknownHandlerInEveryForm) {
    const std::string html_title = "Unsupported handler &quot;nope&quot;";
    struct Case {
        std::string request;
        std::string expected;
    } cases[] = {
        {"GET /nope/x HTTP/1.1\r\nHost: a\r\n\r\n",
         head_of_error("HTTP/1.1 404 Not Found", 404) + html_body(html_title, "nope")},
        {"GET /nope/x HTTP/1.0\r\n\r\n", head_of_error("HTTP/1.0 404 Not Found", 404) + html_body(html_title, "nope")},
        {"GET /nope/x HTTP/1.1\r\nAccept: application/json;q=0.9\r\n\r\n",
         head_of_error("HTTP/1.1 404 Not Found", 404) + json_body(404, "Unsupported handler \\\"nope\\\"")},
        {"GET /nope/x HTTP/1.1\r\nAccept: APPLICATION/XML\r\n\r\n",
         head_of_error("HTTP/1.1 404 Not Found", 404) + xml_body(404, "Unsupported handler &quot;nope&quot;")},
        {"GET /nope/x HTTP/1.1\r\nAccept: text/html, application/json\r\n\r\n",
         head_of_error("HTTP/1.1 404 Not Found", 404) + html_body(html_title, "nope")},
        {"GET /nope/x HTTP/1.1\r\nAccept: ,application/json\r\n\r\n",
         head_of_error("HTTP/1.1 404 Not Found", 404) + html_body(html_title, "nope")},
        {"GET /api/x HTTP/1.1\r\nAccept: text/xml\r\n\r\n",
         head_of_error("HTTP/1.1 404 Not Found", 404) + json_body(404, "Unsupported handler \\\"api\\\"")},
        {"GET /Api HTTP/1.1\r\n\r\n",
         head_of_error("HTTP/1.1 404 Not Found", 404) + json_body(404, "Unsupported handler \\\"Api\\\"")},
        {"HEAD /nope/x HTTP/1.1\r\n\r\n", head_of_error("HTTP/1.1 404 Not Found", 404) + "Content-type: text/html\r\n\r\n"},
        {"GET /<b>&/x HTTP/1.1\r\n\r\n",
         head_of_error("HTTP/1.1 404 Not Found", 404) +
             html_body("Unsupported handler &quot;&lt;b&gt;&amp;&quot;", "&lt;b&gt;&amp;")},
    };
    // The request is printed with a failure so the failing Accept form can be seen.
    for (const Case& c : cases) {
        EXPECT_EQ(exchange(c.request), c.expected) << c.request;
    }
    // The log holds the title with plain quotes, not the escaped form sent to the client.
    EXPECT_NE(kxtest::server_log(*server).find("Unsupported handler \"nope\""), std::string::npos);
}

// Under a handler path, favicon.ico is refused as a feature and the refusal names the handler,
// whether or not it exists. At the root, favicon.ico is itself taken as the handler name.
TEST_F(Http, Favicon) {
    struct Case {
        const char* request;
        const char* title;
    } cases[] = {
        {"GET /config/favicon.ico HTTP/1.1\r\nAccept: text/json\r\n\r\n",
         "Unsupported feature: favicon.ico \\\"config\\\""},
        {"GET /nope/favicon.ico HTTP/1.1\r\nAccept: text/json\r\n\r\n", "Unsupported feature: favicon.ico \\\"nope\\\""},
        {"GET /favicon.ico HTTP/1.1\r\nAccept: text/json\r\n\r\n", "Unsupported handler \\\"favicon.ico\\\""},
    };
    for (const Case& c : cases) {
        std::string raw = exchange(c.request);
        // Only the console handler's refusal carries the console headers.
        const bool console = std::string(c.request).find("/config/") != std::string::npos;
        EXPECT_EQ(raw, head_of_error("HTTP/1.1 404 Not Found", 404, false, console) + json_body(404, c.title))
            << c.request;
    }
    // Only the exact lower-case name is refused: the console shows its status page.
    std::string raw = exchange("GET /locked/Favicon.ico HTTP/1.1\r\nAccept: text/json\r\nAuthorization: Basic " +
                               basic("alice:open sesame") + "\r\n\r\n");
    // Reaching the status page needs the login, since "locked" is Basic-protected.
    EXPECT_EQ(kxtest::response_head(raw), console_head(true));
    EXPECT_NE(raw.find("<title>Kalvora Application Server: Status</title>"), std::string::npos);
    EXPECT_NE(kxtest::server_log(*server).find("Unsupported feature: favicon.ico \"config\""), std::string::npos);
}

// The first four forms fail before any handler is known, so the page names none. These are a
// lower-case method, an unknown method, blank lines before the request line and a URI without a
// leading slash. The long header and the bad Content-Length come after the request line, so their
// pages name the handler.
TEST_F(Http, RejectedRequestLines) {
    struct Case {
        std::string request;
        std::string status_line;
        int status;
        std::string title;
        std::string handler;
    } cases[] = {
        {"get /config HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Internal Server Error", 500,
         "Error reading request line from client.", ""},
        {"BREW /config HTTP/1.0\r\n\r\n", "HTTP/1.0 500 Internal Server Error", 500,
         "Error reading request line from client.", ""},
        {"\r\n\r\n\r\n\r\n\r\nGET /config HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Internal Server Error", 500,
         "Error reading request line from client.", ""},
        {"GET ?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Internal Server Error", 500,
         "Error reading request line from client.", ""},
        {"GET /nope/" + std::string(3000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 Request-URI Too Large", 414,
         "Request line too long.", ""},
        {"GET /nope/x HTTP/1.1\r\nCookie: " + std::string(9000, 'c') + "\r\n\r\n", "HTTP/1.1 400 Bad Request", 400,
         "Header line too long.", "nope"},
        {"POST /config HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", "HTTP/1.1 400 Bad Request", 400,
         "Invalid Content-Length.", "config"},
        {"POST /config HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "HTTP/1.1 400 Bad Request", 400,
         "Invalid Content-Length.", "config"},
    };
    for (const Case& c : cases) {
        // Console headers appear only when the rejected request had already reached "config".
        EXPECT_EQ(exchange(c.request),
                  head_of_error(c.status_line, c.status, false, c.handler == "config") + html_body(c.title, c.handler))
            << c.request.substr(0, 60);
    }
    std::string log = kxtest::server_log(*server);
    // The log gives the cause that the client's page hides: method or URI.
    EXPECT_NE(log.find("Unsupported Request Method:"), std::string::npos);
    EXPECT_NE(log.find("Invalid request URI (Null PATH_INFO)"), std::string::npos);
}

TEST_F(Http, OverlongLineIsNeverReadAsASecondRequest) {
    // The rest of the long line would be a valid request of its own.
    std::string request = "GET /nope/" + std::string(2100, 'a') + "\nGET /config HTTP/1.0\r\n\r\n";
    std::string raw = exchange(request);
    // rfind with position 0 tests that the answer starts with the 414 status line.
    EXPECT_EQ(raw.rfind("HTTP/1.1 414 Request-URI Too Large\r\n", 0), 0u);
    // A second status line anywhere after the first would mean the tail after the bare newline was
    // served.
    EXPECT_EQ(raw.find("HTTP/1.", 5), std::string::npos) << raw;
}

TEST_F(Http, RequestLineWithoutProtocolNeedsNoHeaders) {
    int fd = kxtest::connect_port(server->port);
    ASSERT_GE(fd, 0);
    auto start = Clock::now();
    // No empty line follows: a server that waited for headers would wait 15 seconds.
    ASSERT_TRUE(kxtest::send_bytes(fd, "GET /nope/x\r\n"));
    std::string raw = kxtest::read_until_close(fd, 12000);
    close(fd);
    // Twelve seconds is the read limit given to read_until_close, below the wait the comment above
    // describes.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(), 12);
    EXPECT_EQ(raw, head_of_error("HTTP/1.1 404 Not Found", 404) +
                       html_body("Unsupported handler &quot;nope&quot;", "nope"));
}

// The scheme word matches in any case, but exactly one space must follow it. A changed credential,
// a wrong password, a wrong user and a Digest scheme are all refused alike.
TEST_F(Http, BasicAuthorisationOnAConsoleHandler) {
    const std::string refused =
        head_of_error("HTTP/1.1 401 Unauthroized", 401, true, true) + json_body(401, "Initialization failure in auth_basic!");
    const std::string accepted = console_head(true);
    const std::string good = basic("alice:open sesame");
    std::string flipped = good;
    // XOR 0x20 changes the first encoded character (for a letter, its case), so the encoding no
    // longer decodes to the right credentials.
    flipped[0] = static_cast<char>(flipped[0] ^ 0x20);
    struct Case {
        std::string authorization;  // empty: no header
        const std::string* expected;
    } cases[] = {
        {"", &refused},
        {"Basic " + good, &accepted},
        {"basic " + good, &accepted},
        {"BASIC " + good, &accepted},
        {"Basic " + flipped, &refused},
        {"Basic " + basic("alice:open"), &refused},
        {"Basic " + basic("bob:open sesame"), &refused},
        {"Basic  " + good, &refused},
        {"Digest " + good, &refused},
    };
    for (const Case& c : cases) {
        std::string request = "GET /locked/page HTTP/1.1\r\nAccept: application/json\r\n";
        if (!c.authorization.empty()) request += "Authorization: " + c.authorization + "\r\n";
        request += "\r\n";
        std::string raw = exchange(request);
        // A page that was let through: its head; a refusal: all of it.
        EXPECT_EQ(c.expected == &accepted ? kxtest::response_head(raw) : raw, *c.expected) << c.authorization;
    }
    // The console never goes without a login: a handler of it without
    // authorisation settings refuses everyone.
    for (const std::string& authorization : {std::string(), "Authorization: Basic " + good + "\r\n"}) {
        // The configured login is refused here too, since "config" has no Auth settings of its
        // own.
        EXPECT_EQ(exchange("GET /config HTTP/1.1\r\nAccept: application/json\r\n" + authorization + "\r\n"), refused);
    }
    std::string log = kxtest::server_log(*server);
    // The refusal is logged, but neither the password nor its encoded form ever reaches the log.
    EXPECT_NE(log.find("You are not authorized to make this request."), std::string::npos);
    EXPECT_EQ(log.find("open sesame"), std::string::npos);
    EXPECT_EQ(log.find(good), std::string::npos);
}

TEST_F(Http, ErrorPagesCloseTheConnection) {
    // Pipelined keep-alive requests: the first ends in an error page, so the
    // second is never answered.
    std::string raw = exchange(
        "GET /nope/a HTTP/1.1\r\nConnection: keep-alive\r\nAccept: text/json\r\n\r\n"
        "GET /nope/b HTTP/1.1\r\nAccept: text/json\r\n\r\n");
    // Exactly one answer: the second pipelined request leaves no bytes behind.
    EXPECT_EQ(raw, head_of_error("HTTP/1.1 404 Not Found", 404) + json_body(404, "Unsupported handler \\\"nope\\\""));
}

TEST_F(Http, BothConnectorNamesReachTheSameModule) {
    std::string one = exchange("GET /db1/x HTTP/1.1\r\nAccept: text/json\r\n\r\n");
    std::string two = exchange("GET /db2/x HTTP/1.1\r\nAccept: text/json\r\n\r\n");
    // Two empty answers would compare equal, so an answer is required first.
    ASSERT_FALSE(one.empty());
    // The module behind "db1" was found, so its answer is its own and not a lookup failure.
    EXPECT_EQ(one.find("Cannot locate"), std::string::npos) << one;
    std::size_t at;
    while ((at = one.find("db1")) != std::string::npos) one.replace(at, 3, "db2");
    EXPECT_EQ(one, two);
}

// One connection sends nothing and the other half a request line. Neither may get bytes back, and
// the server closes both.
TEST_F(Http, IdleConnectionsGetNoAnswerAndAreClosedAfterTheReadTimeOut) {
    int silent = kxtest::connect_port(server->port);
    int partial = kxtest::connect_port(server->port);
    ASSERT_GE(silent, 0);
    ASSERT_GE(partial, 0);
    ASSERT_TRUE(kxtest::send_bytes(partial, "GET /nope/x HT"));
    auto start = Clock::now();
    // The silent one is read first, and its close time counts from after both were opened.
    std::string got_silent = kxtest::read_until_close(silent, 30000);
    auto closed_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::string got_partial = kxtest::read_until_close(partial, 30000);
    close(silent);
    close(partial);
    EXPECT_EQ(got_silent, "");
    EXPECT_EQ(got_partial, "");
    // The window brackets the server's read time-out, with room for a slow machine.
    EXPECT_GE(closed_after, 14000);
    EXPECT_LE(closed_after, 21000);
}

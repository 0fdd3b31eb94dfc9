// Reading a request's head into the request record.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/core.h"
#include "support/temp_log.h"
#include "support/server_harness.h"

namespace {

// Configuration of these tests: handlers app (with its own settings) and
// dflt, a default handler and resource.
class RequestReading : public ::testing::Test {
protected:
    kxtest::TempLog log{"request"};

    void SetUp() override {
        auto c = std::make_shared<Config>();
        copy_string("dflt", c->default_handler, sizeof(c->default_handler));
        copy_string("home.html", c->default_resource, sizeof(c->default_resource));
        add_document_handler(*c, "app", "mod_static");
        add_document_handler(*c, "dflt", "mod_static");
        add_document_handler(*c, "secure", "mod_config");
        add_module_setting(*c, "APP", "DefaultResource", "start.html");
        add_module_setting(*c, "APP", "extraHeaders", " X-One, ,x-two ");
        add_module_setting(*c, "SECURE", "AuthType", "Basic");
        add_module_setting(*c, "SECURE", "AuthUsername", "alice");
        add_module_setting(*c, "SECURE", "AuthPassword", "secret");
        // The request carries its configuration, as the connection loop hands it.
        req->conf = c;
    }
    // Feeds the bytes through a socket pair (closed after them) and reads the
    // request line, then the headers when there is a protocol.
    struct Result {
        int line_ok = -1;
        int headers_ok = -1;
        headRead line = headRead::READ;
        headRead headers = headRead::READ;  // READ too when no header block was read
    };
    Result read(const std::string& bytes, httpRequest* req, httpResponse* resp, bool buffered = true) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        EXPECT_TRUE(kxtest::send_bytes(fds[1], bytes));
        shutdown(fds[1], SHUT_WR);
        auto conn = std::make_unique<connBuffer>();
        conn->socket = fds[0];
        conn->start = conn->end = 0;
        init_request(req, resp);
        if (buffered) req->conn = conn.get();
        Result r;
        r.line = get_request_line(fds[0], req, resp);
        r.line_ok = r.line == headRead::READ ? 1 : 0;
        if (r.line_ok && req->protocol[0]) {
            r.headers = get_headers(fds[0], req, resp);
            r.headers_ok = r.headers == headRead::READ ? 1 : 0;
        }
        req->conn = nullptr;
        close(fds[0]);
        close(fds[1]);
        return r;
    }

    std::unique_ptr<httpRequest> req = std::make_unique<httpRequest>();
    std::unique_ptr<httpResponse> resp = std::make_unique<httpResponse>();
};

}  // namespace

TEST_F(RequestReading, RequestLineFields) {
    struct Case {
        const char* line;
        const char* method;
        const char* uri;
        const char* protocol;
        const char* path;
        const char* query;
        const char* handler;
        const char* resource;
    } cases[] = {
        {"GET /app/page?x=1 HTTP/1.1", "GET", "/app/page?x=1", "HTTP/1.1", "/app/page", "x=1", "app", "page"},
        {"GET /app HTTP/1.1", "GET", "/app", "HTTP/1.1", "/app", "", "app", "start.html"},
        {"GET /other HTTP/1.1", "GET", "/other", "HTTP/1.1", "/other", "", "other", "home.html"},
        {"GET / HTTP/1.1", "GET", "/", "HTTP/1.1", "/", "", "dflt", "home.html"},
        {"POST index.html HTTP/1.0", "POST", "index.html", "HTTP/1.0", "index.html", "", "dflt", "index.html"},
        {"GET /app/a/b HTTP/1.1", "GET", "/app/a/b", "HTTP/1.1", "/app/a/b", "", "app", "a"},
        {"GET /app/page?a=1?b=2 HTTP/1.1", "GET", "/app/page?a=1?b=2", "HTTP/1.1", "/app/page", "a=1?b=2", "app", "page"},
        {"GET /dump/p?next=/x?y=1&name=Ada HTTP/1.1", "GET", "/dump/p?next=/x?y=1&name=Ada", "HTTP/1.1", "/dump/p",
         "next=/x?y=1&name=Ada", "dump", "p"},
        {"GET /app/p?? HTTP/1.1", "GET", "/app/p??", "HTTP/1.1", "/app/p", "?", "app", "p"},
        {"HEAD /app/p", "HEAD", "/app/p", "", "/app/p", "", "app", "p"},
        // Up to four empty lines before a request line are passed over.
        {"\r\nGET /app/q HTTP/1.1", "GET", "/app/q", "HTTP/1.1", "/app/q", "", "app", "q"},
        {"\n\r\n\r\n\nPOST /app/q?a=1 HTTP/1.0", "POST", "/app/q?a=1", "HTTP/1.0", "/app/q", "a=1", "app", "q"},
    };
    for (const Case& c : cases) {
        Result r = read(std::string(c.line) + "\r\n\r\n", req.get(), resp.get());
        SCOPED_TRACE(c.line);
        EXPECT_EQ(r.line_ok, 1);
        EXPECT_STREQ(req->method, c.method);
        EXPECT_STREQ(req->request_uri, c.uri);
        EXPECT_STREQ(req->protocol, c.protocol);
        EXPECT_STREQ(req->path_info, c.path);
        ASSERT_TRUE(req->has_query());
        EXPECT_STREQ(req->query_string(), c.query);
        EXPECT_EQ(req->query_capacity, 2048);
        EXPECT_STREQ(req->handler_name, c.handler);
        EXPECT_STREQ(req->resource_name, c.resource);
        EXPECT_EQ(resp->status, 200);
    }
}

// A handler name holds up to 31 characters and a resource name up to 63: a
// longer one is refused, never served as the shorter name it would be cut to.
TEST_F(RequestReading, SegmentsPastTheirFieldsAreRefused) {
    struct Case {
        std::string path;
        bool served;
    } cases[] = {
        {"/" + std::string(31, 'h') + "/x", true},
        {"/" + std::string(32, 'h') + "/x", false},
        {"/" + std::string(40, 'h') + "/" + std::string(100, 'r'), false},
        {"/app/" + std::string(63, 'R'), true},
        {"/app/" + std::string(64, 'R'), false},
        {"/pa/" + std::string(64, 'R') + "/more", false},
        {std::string(63, 'r'), true},
        {std::string(64, 'r'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Result r = read("GET " + c.path + " HTTP/1.1\r\n\r\n", req.get(), resp.get());
        if (c.served) {
            EXPECT_EQ(r.line, headRead::READ);
            EXPECT_EQ(resp->status, 200);
            continue;
        }
        EXPECT_EQ(r.line, headRead::REFUSED);
        EXPECT_EQ(resp->status, 414);
        EXPECT_STREQ(req->message, "Handler or resource name too long.");
        EXPECT_STREQ(req->resource_name, "");
    }
}

// RFC 9112 section 3: one blank between method, target and protocol, and no
// other blank or control byte in the line; a reader that split otherwise
// would take another request from the same bytes.
TEST_F(RequestReading, MalformedRequestLinesAreRefused) {
    const std::string cases[] = {
        "GET /config  HTTP/1.1",
        "OPTIONS  /app/p HTTP/1.1",
        "GET  /app/p",
        " GET /app/p HTTP/1.1",
        "GET /app/p HTTP/1.1 ",
        "GET /app/p ",
        "DELETE /app/p HTTP/1.1 extra",
        "GET\t/app/p HTTP/1.1",
        "GET /app/p\tHTTP/1.1",
        "GET /app/p\x0bHTTP/1.1",
        "GET /app/p\x0c HTTP/1.1",
        "GET /app/p HTTP/1.1\x0b",
        // No control byte anywhere, nor one in place of a blank.
        "GET /app/p?a=\x01\x7f&b=%00 HTTP/1.1",
        "GET /app/p?a=" "\x03" " HTTP/1.1",
        "GET /app/p?a=" "\x1b" "[0m HTTP/1.1",
        "GET /app/p\x08 HTTP/1.1",
        "GET /app/p?a=1" "\x1f" "HTTP/1.1",
        "GET /app/p?a=1" "\x1c" "HTTP/1.1",
        "GET /app/p?a=1" "\x1e" "HTTP/1.1",
        "GET\x7f/app/p HTTP/1.1",
        // A protocol is "HTTP/", a digit, a dot and a digit, as written.
        "GET /app/p FOO/9",
        "GET /app/p H",
        "GET /app/p #HTTP/1.1",
        "GET /app/p HTTP/1.1x",
        "GET /app/p HTTP/1.10",
        "GET /app/p http/1.1",
        "GET /app/p HTTP/1",
        "GET /app/p HTTP/1.",
        "GET /app/p HTTP/.1",
        "GET /app/p HTTP/a.1",
    };
    for (const std::string& line : cases) {
        for (const char* end : {"\r\n", "\n"}) {
            SCOPED_TRACE(line + (end[0] == '\r' ? " CR LF" : " LF"));
            unlink(log_path);
            Result r = read(line + end + "Authorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n", req.get(), resp.get());
            EXPECT_EQ(r.line, headRead::REFUSED);
            EXPECT_EQ(resp->status, 400);
            EXPECT_STREQ(req->message, "Malformed request line.");
            EXPECT_STREQ(req->authorization, "");
        }
    }
    // The same parts one blank apart are read.
    Result r = read("GET /config HTTP/1.1\r\n\r\n", req.get(), resp.get());
    EXPECT_EQ(r.line, headRead::READ);
    EXPECT_STREQ(req->protocol, "HTTP/1.1");
}

TEST_F(RequestReading, RejectedRequestLines) {
    struct Case {
        const char* bytes;
        int status;
        const char* logged;  // null: nothing logged
    } cases[] = {
        {"get /app/x HTTP/1.1\r\n\r\n", 500, "Unsupported Request Method:"},
        {"TRACE /app/x HTTP/1.1\r\n\r\n", 500, "Unsupported Request Method:"},
        // Past the four empty lines passed over, an empty line is the request line.
        {"\r\n\r\n\n\r\n\r\nGET /app/x HTTP/1.1\r\n", 500, nullptr},
        {"GET ?x=1 HTTP/1.1\r\n\r\n", 500, "Invalid request URI (Null PATH_INFO)"},
        // Only version 1 is spoken.
        {"GET /app/x HTTP/2.0\r\n\r\n", 505, nullptr},
        {"GET /app/x HTTP/3.0\r\n\r\n", 505, nullptr},
        {"GET /app/x HTTP/0.9\r\n\r\n", 505, nullptr},
        {"", 0, nullptr},
        {"GET /app/x HTTP/1.1", 0, nullptr},  // the connection ends inside the line
    };
    for (const Case& c : cases) {
        unlink(log_path);
        Result r = read(c.bytes, req.get(), resp.get());
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(r.line_ok, 0);
        // 0: nothing to answer.
        EXPECT_EQ(r.line, c.status == 0 ? headRead::SILENT : headRead::REFUSED);
        if (c.status) {
            EXPECT_EQ(resp->status, c.status);
        }
        std::string log = kxtest::read_file(log_path);
        if (c.logged) EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        else EXPECT_EQ(log, "");
    }
    // A rejected method never gets a query string.
    read("get /app/x?a=1 HTTP/1.1\r\n\r\n", req.get(), resp.get());
    EXPECT_FALSE(req->has_query());
    EXPECT_NE(kxtest::read_file(log_path).find(" - get\n"), std::string::npos);
}

TEST_F(RequestReading, OverlongLinesAreRefused) {
    std::string long_uri = "/app/" + std::string(3000, 'a');
    Result r = read("GET " + long_uri + " HTTP/1.1\r\n\r\n", req.get(), resp.get());
    EXPECT_EQ(r.line_ok, 0);
    EXPECT_EQ(resp->status, 414);
    EXPECT_STREQ(req->message, "Request line too long.");

    // 2048 bytes with CR LF: the line feed no longer fits the 2047 characters.
    std::string over = "GET /app/" + std::string(2048 - 9 - 2, 'a') + "\r\n";
    r = read(over, req.get(), resp.get());
    EXPECT_EQ(r.line_ok, 0);
    EXPECT_EQ(resp->status, 414);

    std::string fits = "GET /app/x/" + std::string(2047 - 11 - 2, 'a') + "\r\n";
    r = read(fits, req.get(), resp.get());
    EXPECT_EQ(r.line_ok, 1);
    EXPECT_EQ(strlen(req->path_info), 2047u - 2 - 4);
}

// 2,046 characters or more (the line end not counted) get 414, whichever
// end the line has; 2,045 are read.
TEST_F(RequestReading, RequestLineBoundIsTheSameForEitherLineEnd) {
    for (const char* end : {"\r\n", "\n"}) {
        for (std::size_t length : {std::size_t{2045}, std::size_t{2046}, std::size_t{2047}}) {
            const std::string line = "GET /app/x/" + std::string(length - 20, 'a') + " HTTP/1.1";
            ASSERT_EQ(line.size(), length);
            SCOPED_TRACE(std::to_string(length) + (end[1] ? " CR LF" : " LF"));
            Result r = read(line + end + end, req.get(), resp.get());
            if (length <= 2045) {
                EXPECT_EQ(r.line, headRead::READ);
                EXPECT_EQ(r.headers, headRead::READ);
                continue;
            }
            EXPECT_EQ(r.line, headRead::REFUSED);
            EXPECT_EQ(resp->status, 414);
            EXPECT_STREQ(req->message, "Request line too long.");
        }
    }

}

// Header lines of up to 8 KiB (line end not counted) are read whole and their
// values kept uncut; a longer line is refused, its rest never read as a line.
TEST_F(RequestReading, HeaderLinesUpTo8KiBAreReadWhole) {
    const std::size_t most = 8192;
    struct Case {
        std::string name;
        std::size_t line;  // bytes of the line without its end
        const char* end;
        bool whole;
    } cases[] = {
        {"Cookie", 2000, "\r\n", true},
        {"Cookie", most, "\r\n", true},
        {"Referer", most, "\n", true},
        {"User-Agent", most - 1, "\r\n", true},
        {"X-One", most, "\r\n", true},
        {"Cookie", most + 1, "\r\n", false},
        {"Cookie", most + 1, "\n", false},
        {"X-One", most + 1, "\n", false},
        {"Accept", most + 2, "\r\n", false},
        {"X-One", 20000, "\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " line of " + std::to_string(c.line));
        const std::string value(c.line - c.name.size() - 2, 'v');
        // What a line cut short would leave: a header line of its own.
        Result r = read("GET /app/x HTTP/1.1\r\n" + c.name + ": " + value + c.end + "Connection: kept\r\n\r\n",
                        req.get(), resp.get());
        EXPECT_EQ(r.line_ok, 1);
        if (!c.whole) {
            EXPECT_EQ(r.headers_ok, 0);
            EXPECT_EQ(resp->status, 400);
            EXPECT_STREQ(req->message, "Header line too long.");
            EXPECT_EQ(req->connection.get(), nullptr);
            continue;
        }
        EXPECT_EQ(r.headers_ok, 1);
        EXPECT_STREQ(req->connection.get(), "kept");
        const char* stored = nullptr;
        if (c.name == "Cookie") stored = req->cookie.get();
        if (c.name == "Referer") stored = req->referer.get();
        if (c.name == "User-Agent") stored = req->user_agent.get();
        if (c.name == "X-One") {
            ASSERT_EQ(req->extra_headers.size(), 1u);
            stored = req->extra_headers[0].value;
        }
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(std::string(stored), value);
    }
}

TEST_F(RequestReading, KnownHeadersAreStored) {
    Result r = read(
        "GET /app/x HTTP/1.1\r\n"
        "Accept:  text/html \r\n"
        "user-agent: probe/1.0\r\n"
        "Cookie: a=1\r\n"
        "COOKIE: b=2\r\n"
        "Connection: keep-alive\r\n"
        "Content-Type: text/plain\r\n"
        "Authorization: Basic abc\r\n"
        "Referer: http://x/y:z\r\n"
        "Host:\r\n"
        "Remote-User: mallory\r\n"
        "\r\n",
        req.get(), resp.get());
    EXPECT_EQ(r.headers_ok, 1);
    EXPECT_STREQ(req->accept.get(), "text/html");
    EXPECT_STREQ(req->user_agent.get(), "probe/1.0");
    EXPECT_STREQ(req->cookie.get(), "a=1; b=2");
    EXPECT_STREQ(req->connection.get(), "keep-alive");
    EXPECT_STREQ(req->content_type.get(), "text/plain");
    EXPECT_STREQ(req->authorization, "Basic abc");
    EXPECT_STREQ(req->referer.get(), "http://x/y:z");
    ASSERT_NE(req->host.get(), nullptr);
    EXPECT_STREQ(req->host.get(), "");
    EXPECT_EQ(req->remote_user.get(), nullptr);
    EXPECT_EQ(req->data_length, 0);
}

TEST_F(RequestReading, AbsentHeadersStayAbsent) {
    read("GET /app/x HTTP/1.1\n\n", req.get(), resp.get());
    EXPECT_EQ(req->accept.get(), nullptr);
    EXPECT_EQ(req->host.get(), nullptr);
    EXPECT_EQ(req->cookie.get(), nullptr);
    EXPECT_STREQ(req->authorization, "");
}

TEST_F(RequestReading, ExtraHeadersAcceptedByTheHandler) {
    read("GET /app/x HTTP/1.1\r\nX-One: 1\r\nX-TWO: 2\r\nX-Three: 3\r\nx-one: again\r\n\r\n", req.get(), resp.get());
    ASSERT_EQ(req->extra_headers.size(), 3u);
    EXPECT_STREQ(req->extra_headers[0].name, "X-One");
    EXPECT_STREQ(req->extra_headers[0].value, "1");
    EXPECT_STREQ(req->extra_headers[1].name, "X-TWO");
    EXPECT_STREQ(req->extra_headers[2].name, "x-one");
    EXPECT_STREQ(req->extra_headers[2].value, "again");

    // Another handler accepts none of them.
    read("GET /dflt/x HTTP/1.1\r\nX-One: 1\r\n\r\n", req.get(), resp.get());
    EXPECT_TRUE(req->extra_headers.empty());
}

TEST_F(RequestReading, LineBeginningWithAColonIsRefused) {
    // app's list has an empty item, which an empty name would match.
    Result r = read("GET /app/x HTTP/1.1\r\n: hidden: text\r\n\r\n", req.get(), resp.get());
    EXPECT_EQ(r.headers, headRead::REFUSED);
    EXPECT_EQ(resp->status, 400);
    EXPECT_STREQ(req->message, "Invalid character in a header name.");
    EXPECT_TRUE(req->extra_headers.empty());
}

// RFC 9110 section 5.6 and RFC 9112 section 5: a name is a token; blank and
// tab alone stand around a value; no other control byte is in a value. What
// a check reads is what is used: nothing is trimmed or cut into a name or a
// value, so no line reads as a Content-Length or a login it does not spell.
TEST_F(RequestReading, HeaderLinesOutsideTheGrammarAreRefused) {
    const char* const bad_name = "Invalid character in a header name.";
    const char* const bad_value = "Invalid character in a header value.";
    const char* const blank_colon = "Whitespace between a header name and its colon.";
    const std::string nul(1, '\0');
    struct Case {
        std::string lines;
        const char* refusal;
    } cases[] = {
        {"Content-Length\x0b: 8\r\n", bad_name},
        {"Content-Length\x0c: 5\r\n", bad_name},
        {"\x0b" "Content-Length: 5\r\n", bad_name},
        {"\x0c" "Content-Length: 5\r\n", bad_name},
        {"Content-Length: \x0b" "5\r\n", bad_value},
        {"Content-Length: 5\x0c\r\n", bad_value},
        {"Content-Length: 5\x7f\r\n", bad_value},
        {"Content-Length:\x0b" "5\r\n", bad_value},
        {"Content-Length" + std::string(1009, ' ') + "X: 5\r\n", bad_name},
        {"Authorization" + std::string(1010, ' ') + "X: Basic YWxpY2U6c2VjcmV0\r\n", bad_name},
        {"Content Length: 5\r\n", bad_name},
        {"Content-Length\x01: 5\r\n", bad_name},
        {"Cont\xe9nt-Length: 5\r\n", bad_name},
        {"Content-Length(x): 5\r\n", bad_name},
        {"Content-Length \x0b: 5\r\n", bad_name},
        {"Content-Length\x0b : 5\r\n", blank_colon},
        {"Content-Length\r\n", "Header line without a colon."},
        {"X-One: a\x1b[2Jb\r\n", bad_value},
        {"X-One: a\x0b\r\n", bad_value},
        {std::string(1024, 'N') + ": 5\r\n", "Header name too long."},
        {"Authorization: Basic " + std::string(1018, 'Q') + "\r\n", "Header value too long."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.size() > 60 ? c.lines.substr(0, 20) + "... (" + std::to_string(c.lines.size()) + ")"
                                         : c.lines);
        unlink(log_path);
        Result r = read("POST /app/x HTTP/1.1\r\n" + c.lines + "Accept: text/xml\r\n\r\n", req.get(), resp.get());
        EXPECT_EQ(r.headers, headRead::REFUSED);
        EXPECT_EQ(resp->status, 400);
        EXPECT_STREQ(req->message, c.refusal);
        EXPECT_EQ(req->data_length, 0);
        EXPECT_STREQ(req->authorization, "");
        EXPECT_TRUE(req->extra_headers.empty());
        // The rest of the block is still read, for the error page's form.
        EXPECT_STREQ(req->accept.get(), "text/xml");
        // The log names the refusal, and never a value: it may be a secret.
        const std::string log = kxtest::read_file(log_path);
        EXPECT_NE(log.find(std::string(c.refusal) + " Header: "), std::string::npos) << log;
        for (const char* secret : {"YWxpY2U6c2VjcmV0", "QQQQ", "Basic"}) EXPECT_EQ(log.find(secret), std::string::npos);
    }

    // Inside the grammar: blanks and tabs around a value are not part of it,
    // a tab inside it is, and the longest name that fits is read whole.
    const std::string long_name(1023, 'N');
    Result r = read("POST /app/x HTTP/1.1\r\n"
                    "Content-Length:\t 5 \t\r\n"
                    "X-One:\ta\tb\t\r\n"
                    "x-two:\r\n"
                    "Accept: */*; q=0.5, text/html\r\n"
                    "!#$%&'*+-.^_`|~09azAZ: v\r\n" +
                        long_name + ": w\r\n\r\n",
                    req.get(), resp.get());
    EXPECT_EQ(r.headers, headRead::READ);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(req->data_length, 5);
    ASSERT_EQ(req->extra_headers.size(), 2u);
    EXPECT_STREQ(req->extra_headers[0].value, "a\tb");
    EXPECT_STREQ(req->extra_headers[1].name, "x-two");
    EXPECT_STREQ(req->extra_headers[1].value, "");
    EXPECT_STREQ(req->accept.get(), "*/*; q=0.5, text/html");
}

// RFC 9110 section 5.3: repeated lines of a field are one list, joined with
// a comma and a blank; cookies with a semicolon and a blank, as one Cookie
// line holds them. The joined value is never cut.
TEST_F(RequestReading, RepeatedHeaderLinesAreJoined) {
    Result r = read("GET /app/x HTTP/1.1\r\n"
                    "Cookie: sid=S1\r\n"
                    "Accept: text/html\r\n"
                    "cookie: lang=en\r\n"
                    "ACCEPT: */*\r\n"
                    "User-Agent: a/1\r\n"
                    "User-Agent: b/2\r\n"
                    "Connection: keep-alive\r\n"
                    "Connection: close\r\n"
                    "Referer:\r\n"
                    "Referer: http://x/\r\n"
                    "Cookie:\r\n"
                    "Cookie: z=3\r\n\r\n",
                    req.get(), resp.get());
    EXPECT_EQ(r.headers, headRead::READ);
    EXPECT_STREQ(req->cookie.get(), "sid=S1; lang=en; z=3");
    EXPECT_STREQ(req->accept.get(), "text/html, */*");
    EXPECT_STREQ(req->user_agent.get(), "a/1, b/2");
    EXPECT_STREQ(req->connection.get(), "keep-alive, close");
    // An empty line adds nothing to the list.
    EXPECT_STREQ(req->referer.get(), "http://x/");
    // A close asked in any of the lines still ends the connection.
    EXPECT_EQ(request_allows_keep_alive(req.get(), 0), 0);

    // Two halves that fit alone but not joined: refused, not cut.
    const std::string half(5000, 'c');
    r = read("GET /app/x HTTP/1.1\r\nCookie: a=" + half + "\r\nCookie: b=" + half + "\r\n\r\n", req.get(),
             resp.get());
    EXPECT_EQ(r.headers, headRead::REFUSED);
    EXPECT_EQ(resp->status, 400);
    EXPECT_STREQ(req->message, "Header value too long.");
}

TEST_F(RequestReading, ContentLength) {
    struct Case {
        const char* lines;
        int headers_ok;
        long long length;
    } cases[] = {
        {"Content-Length: 42\r\n", 1, 42},
        {"Content-Length:  7 \r\n", 1, 7},
        {"Content-Length: 0\r\n", 1, 0},
        {"Content-Length: 9223372036854775807\r\n", 1, 9223372036854775807LL},
        {"Content-Length: 12\r\nContent-Length: 12\r\n", 1, 12},
        {"Content-Length: abc\r\n", 0, 0},
        {"Content-Length: -1\r\n", 0, 0},
        {"Content-Length: +5\r\n", 0, 0},
        {"Content-Length: 5x\r\n", 0, 0},
        {"Content-Length:\r\n", 0, 0},
        {"Content-Length: 9223372036854775808\r\n", 0, 0},
        {"Content-Length: 99999999999999999999999\r\n", 0, 0},
        {"Content-Length: 3\r\nContent-Length: 4\r\n", 0, 0},
    };
    for (const Case& c : cases) {
        Result r = read(std::string("POST /app/x HTTP/1.1\r\n") + c.lines + "Accept: text/xml\r\n\r\n", req.get(),
                        resp.get());
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(r.headers_ok, c.headers_ok);
        if (c.headers_ok) {
            EXPECT_EQ(req->data_length, c.length);
            EXPECT_EQ(resp->status, 200);
        } else {
            EXPECT_EQ(resp->status, 400);
            EXPECT_STREQ(req->message, "Invalid Content-Length.");
            // The rest of the block is still read, for the error page's form.
            EXPECT_STREQ(req->accept.get(), "text/xml");
        }
    }
}

// A folded line or a second Host would read differently to a proxy in front.
TEST_F(RequestReading, FoldedLinesAndASecondHostAreRefused) {
    const char* const folding = "Obsolete line folding in the request head.";
    const char* const two_hosts = "More than one Host header.";
    struct Case {
        const char* lines;
        const char* refusal;  // null: accepted
    } cases[] = {
        {"X-Foo: a\r\n\tAuthorization: Basic YWRtaW46eA==\r\n", folding},
        {"X-Foo: a\r\n X-One: injected\r\n", folding},
        {" X-One: injected\r\n", folding},
        {"Host: a\r\nHost: b\r\n", two_hosts},
        {"Host: a\r\nhost: a\r\n", two_hosts},
        {"Host: a\r\n\tb\r\n", folding},
        {"Host: a\r\nX-One: 1\r\n", nullptr},
        {"X-One: a\tb \r\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Result r = read(std::string("GET /app/x HTTP/1.1\r\n") + c.lines + "Accept: text/xml\r\n\r\n", req.get(),
                        resp.get());
        EXPECT_EQ(r.headers_ok, c.refusal ? 0 : 1);
        if (c.refusal) {
            EXPECT_EQ(resp->status, 400);
            EXPECT_STREQ(req->message, c.refusal);
            // The folded line reaches nothing of the request.
            EXPECT_STREQ(req->authorization, "");
            for (const paramNode& node : req->extra_headers) EXPECT_STRNE(node.value, "injected");
            // The rest of the block is still read, for the error page's form.
            EXPECT_STREQ(req->accept.get(), "text/xml");
        } else {
            EXPECT_EQ(resp->status, 200);
        }
    }
}

// No reader here decodes a transfer coding: such a request is refused, never
// run as if no body came, and its connection ends.
TEST_F(RequestReading, TransferEncodingIsRefused) {
    struct Case {
        const char* lines;
        int status;
        const char* title;
    } cases[] = {
        {"Transfer-Encoding: chunked\r\n", 501, "Transfer-Encoding not supported"},
        {"transfer-encoding: identity\r\n", 501, "Transfer-Encoding not supported"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400, "Transfer-Encoding with Content-Length."},
        {"Content-Length: 5\r\nTransfer-Encoding: gzip, chunked\r\n", 400, "Transfer-Encoding with Content-Length."},
        {"Host: a\r\nHost: b\r\nTransfer-Encoding: chunked\r\n", 400, "More than one Host header."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Result r = read(std::string("POST /app/x HTTP/1.1\r\n") + c.lines + "\r\n", req.get(), resp.get());
        EXPECT_EQ(r.headers_ok, 0);
        EXPECT_EQ(resp->status, c.status);
        EXPECT_STREQ(req->message, c.title);
        EXPECT_TRUE(resp->facts & FACT_BODY_UNFRAMED);
    }
    Result r = read("POST /app/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", req.get(), resp.get());
    EXPECT_EQ(r.headers_ok, 1);
    EXPECT_EQ(resp->facts, 0u);
}

// A head that the client's end cut: inside a line nothing of it stands (no
// answer: status 0); after whole lines the headers stand as read, and a
// fault among them is still refused.
TEST_F(RequestReading, HeaderBlockThatBreaksOff) {
    struct Case {
        const char* bytes;
        int status;
        const char* cookie;  // null: none stored
    } cases[] = {
        {"GET /app/x HTTP/1.1\r\nCookie: kept\r\nAccept: te", 0, "kept"},
        {"GET /app/x HTTP/1.1\r\nAccept: text/html\r\nCookie: cut-sess", 0, nullptr},
        {"GET /app/x HTTP/1.1\r\nCookie: kept\r\n", 200, "kept"},
        {"GET /app/x HTTP/1.1\r\n", 200, nullptr},
        {"GET /app/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n", 400, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Result r = read(c.bytes, req.get(), resp.get());
        EXPECT_EQ(r.line_ok, 1);
        EXPECT_EQ(r.headers_ok, 0);
        // 0: nothing to answer; 200: the headers stand as read, unended.
        const headRead outcome =
            c.status == 0 ? headRead::SILENT : (c.status == 200 ? headRead::UNENDED : headRead::REFUSED);
        EXPECT_EQ(r.headers, outcome);
        if (c.status) {
            EXPECT_EQ(resp->status, c.status);
        }
        if (c.cookie) EXPECT_STREQ(req->cookie.get(), c.cookie);
        else EXPECT_EQ(req->cookie.get(), nullptr);
        EXPECT_EQ(req->accept.get() ? std::string(req->accept.get()) : "", c.status == 0 && !c.cookie ? "text/html" : "");
    }
}

// A NUL anywhere in the head refuses it with 400, whichever line holds it;
// the line is never read without the NUL, nor the head ended at it.
TEST_F(RequestReading, ANulInTheHeadIsRefused) {
    const std::string nul(1, '\0');
    const std::string cases[] = {
        "GET /app/x" + nul + " HTTP/1.1\r\n\r\n",
        "GET /app/x HTTP/1.1\r\nX-A: " + nul + "\r\nContent-Length: 1000\r\n\r\n",
        "GET /app/x HTTP/1.1\r\nHost: x\r\n" + nul + "\r\nGET /app/smuggled HTTP/1.1\r\n\r\n",
        "POST /app/x HTTP/1.1\r\nContent-Length: 3" + nul + "99\r\n\r\n",
        "GET /app/x HTTP/1.1\r\nX-A: " + nul,
    };
    for (bool buffered : {true, false}) {
        for (const std::string& bytes : cases) {
            SCOPED_TRACE(std::string(buffered ? "buffered: " : "socket: ") + bytes.substr(0, 30));
            Result r = read(bytes, req.get(), resp.get(), buffered);
            EXPECT_EQ(r.line_ok == 1 ? r.headers_ok : 0, 0);
            EXPECT_EQ(resp->status, 400);
            EXPECT_STREQ(req->message, "NUL byte in the request head.");
            EXPECT_EQ(req->data_length, 0);
        }
    }
}

// RFC 9112 section 5.1: no whitespace between a field name and its colon.
TEST_F(RequestReading, WhitespaceBeforeTheColonIsRefused) {
    struct Case {
        const char* lines;
        const char* refusal;  // null: accepted
    } cases[] = {
        {"Transfer-Encoding : chunked\r\n", "Whitespace between a header name and its colon."},
        {"Cookie\t: a=1\r\n", "Whitespace between a header name and its colon."},
        {"X-One : injected\r\n", "Whitespace between a header name and its colon."},
        {"Cookie: a=1 : b\r\n", nullptr},
        {"Cookie:a=1\r\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Result r = read(std::string("POST /app/x HTTP/1.1\r\n") + c.lines + "Accept: text/xml\r\n\r\n", req.get(),
                        resp.get());
        EXPECT_EQ(r.headers_ok, c.refusal ? 0 : 1);
        EXPECT_EQ(resp->status, c.refusal ? 400 : 200);
        if (c.refusal) {
            EXPECT_STREQ(req->message, c.refusal);
            EXPECT_EQ(req->cookie.get(), nullptr);
            EXPECT_TRUE(req->extra_headers.empty());
            EXPECT_STREQ(req->accept.get(), "text/xml");
        }
    }
}

// What the listener waits for before the readers take a head: they must be
// able to take or refuse it from those bytes alone.
TEST(RequestHeadComplete, ReadyOnceTheReadersCanDecide) {
    const std::string nul(1, '\0');
    const std::string lines_64k = "X-Pad: " + std::string(65536 - 9, 'p') + "\r\n";  // exactly 64 KiB
    struct Case {
        std::string bytes;
        int ready;
    } cases[] = {
        {"", 0},
        {"GET /x HTTP/1.1\r\nHost: a\r\n", 0},
        {"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", 1},
        {"GET /x HTTP/1.1\nHost: a\n\n", 1},
        {"GET /x HTTP/1.1\r\n\r", 0},
        {"GET /x\r\n", 1},
        {"GET /x HTTP/1.1", 0},
        // A NUL: in the request line, a header line or a line of its own.
        {"GET /x" + nul, 1},
        {"GET /x HTTP/1.1\r\nX-A: " + nul, 1},
        {"GET /x HTTP/1.1\r\nHost: x\r\n" + nul + "\r\n", 1},
        // Behind a whole head it belongs to what follows: the head is ready anyway.
        {"GET /x HTTP/1.1\r\n\r\n" + nul, 1},
        // A request line as long as its reader takes without its end.
        {"GET /" + std::string(2040, 'a'), 0},
        {"GET /" + std::string(2042, 'a'), 1},
        // A whole request line of 2,046 characters is refused as it stands,
        // with a line feed as with CR LF; 2,045 wait for their headers.
        {"GET /x/" + std::string(2046 - 16, 'a') + " HTTP/1.1\n", 1},
        {"GET /x/" + std::string(2045 - 16, 'a') + " HTTP/1.1\n", 0},
        {"GET /x/" + std::string(2045 - 16, 'a') + " HTTP/1.1\r\n", 0},
        // Header lines up to 64 KiB wait for their end; one byte more does not.
        {"GET /x HTTP/1.1\r\n" + lines_64k, 0},
        {"GET /x HTTP/1.1\r\n" + lines_64k + "X", 1},
        // Up to four empty lines before the request line are passed over.
        {"\r\n", 0},
        {"\r\nGET /x HTTP/1.1\r\n", 0},
        {"\r\n\n\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n", 0},
        {"\r\n\n\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n", 1},
        {"\r\n\r\n\r\n\r\n\r\nGET /x HTTP/1.1\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 40) + " (" + std::to_string(c.bytes.size()) + " bytes)");
        EXPECT_EQ(request_head_complete(c.bytes.data(), c.bytes.size()), c.ready);
    }
}

TEST_F(RequestReading, RemoteUserComesFromTheHandlersBasicAuthorisation) {
    read("GET /secure/x HTTP/1.1\r\nRemote-User: mallory\r\n\r\n", req.get(), resp.get());
    ASSERT_NE(req->remote_user.get(), nullptr);
    EXPECT_STREQ(req->remote_user.get(), "alice");
    read("GET /app/x HTTP/1.1\r\n\r\n", req.get(), resp.get());
    EXPECT_EQ(req->remote_user.get(), nullptr);
}

TEST_F(RequestReading, PipelinedRequestsThroughTheConnectionBuffer) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_TRUE(kxtest::send_bytes(fds[1], "GET /app/one HTTP/1.1\r\nHost: a\r\n\r\nGET /app/two HTTP/1.1\r\n\r\n"));
    auto conn = std::make_unique<connBuffer>();
    conn->socket = fds[0];
    conn->start = conn->end = 0;
    const char* expected[] = {"one", "two"};
    for (const char* resource : expected) {
        init_request(req.get(), resp.get());
        req->conn = conn.get();
        ASSERT_EQ(get_request_line(fds[0], req.get(), resp.get()), headRead::READ);
        ASSERT_EQ(get_headers(fds[0], req.get(), resp.get()), headRead::READ);
        EXPECT_STREQ(req->resource_name, resource);
        free_request(req.get());
    }
    close(fds[0]);
    close(fds[1]);
}

TEST_F(RequestReading, DirectSocketReadsWithoutBuffer) {
    Result r = read("PATCH /app/x HTTP/1.0\r\nHost: h\r\n\r\n", req.get(), resp.get(), false);
    EXPECT_EQ(r.line_ok, 1);
    EXPECT_EQ(r.headers_ok, 1);
    EXPECT_STREQ(req->host.get(), "h");
}

TEST_F(RequestReading, InitResetsBothRecords) {
    read("GET /app/x?q=1 HTTP/1.1\r\nCookie: c\r\n\r\n", req.get(), resp.get());
    copy_string("msg", req->message, sizeof(req->message));
    add_request_param("a", "b", req.get());
    resp->status = 404;
    resp->status_line_sent = resp->headers_sent = 1;
    copy_string("HTTP/1.1 404 Not Found\r\n", resp->pending_status_line, sizeof(resp->pending_status_line));
    resp->content_length = 9;
    copy_string("x", resp->location, 1024);
    auto port = std::make_shared<Config>();
    port->tcp_port = 4321;
    req->conf = port;
    init_request(req.get(), resp.get());
    EXPECT_FALSE(req->has_query());
    EXPECT_EQ(req->cookie.get(), nullptr);
    EXPECT_STREQ(req->message, "");
    EXPECT_STREQ(req->handler_name, "");
    EXPECT_TRUE(req->params.empty());
    EXPECT_EQ(req->server_port, 4321);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->status_line_sent, 0);
    EXPECT_EQ(resp->headers_sent, 0);
    EXPECT_STREQ(resp->pending_status_line, "");
    EXPECT_EQ(resp->content_length, 0);
    EXPECT_STREQ(resp->location, "");
    EXPECT_STREQ(resp->server, "KX ZarUruziz");
}

TEST_F(RequestReading, PeerWithoutAnIpAddress) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    init_request(req.get(), resp.get());
    EXPECT_EQ(get_peer_info(fds[0], req.get(), resp.get()), 1);
    EXPECT_STREQ(req->remote_addr, "127.0.0.1");
    EXPECT_STREQ(req->remote_host, "localhost");
    close(fds[0]);
    close(fds[1]);
}

// The address that accept gave is kept with the connection; only without it
// is the socket asked (a socket pair has no IPv4 peer: the fallback shows).
TEST_F(RequestReading, PeerAddressKeptWithTheConnection) {
    struct Case {
        bool with_buffer;
        const char* kept;
        const char* addr;
        const char* host;
    } cases[] = {
        {true, "10.1.2.3", "10.1.2.3", "10.1.2.3"},
        {true, "", "127.0.0.1", "localhost"},
        {false, "", "127.0.0.1", "localhost"},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto conn = std::make_unique<connBuffer>();
        conn->socket = fds[0];
        copy_string(c.kept, conn->peer_addr, sizeof(conn->peer_addr));
        init_request(req.get(), resp.get());
        copy_string("stale", req->remote_addr, sizeof(req->remote_addr));
        if (c.with_buffer) req->conn = conn.get();
        EXPECT_EQ(get_peer_info(fds[0], req.get(), resp.get()), 1) << c.kept;
        EXPECT_STREQ(req->remote_addr, c.addr) << c.kept;
        EXPECT_STREQ(req->remote_host, c.host) << c.kept;
        req->conn = nullptr;
        close(fds[0]);
        close(fds[1]);
    }
}

TEST(RequestParams, AppendAndLookUp) {
    auto req = std::make_unique<httpRequest>();
    auto resp = std::make_unique<httpResponse>();
    init_request(req.get(), resp.get());
    add_request_param("Tab", "security", req.get());
    add_request_param("tab", "second", req.get());
    add_request_param("", "empty-name", req.get());
    add_request_param(nullptr, "x", req.get());
    add_request_param("x", nullptr, req.get());
    add_request_param(std::string(1500, 'n').c_str(), std::string(9000, 'v').c_str(), req.get());
    ASSERT_EQ(req->params.size(), 4u);
    EXPECT_EQ(strlen(req->params[3].name), 1023u);
    EXPECT_EQ(strlen(req->params[3].value), 8191u);

    char buf[8];
    EXPECT_EQ(get_request_param("TAB", buf, sizeof(buf), req.get()), 1);
    EXPECT_STREQ(buf, "securit");  // cut to the capacity
    EXPECT_EQ(get_request_param("", buf, sizeof(buf), req.get()), 1);
    EXPECT_STREQ(buf, "empty-n");
    copy_string("junk", buf, sizeof(buf));
    EXPECT_EQ(get_request_param("missing", buf, sizeof(buf), req.get()), 0);
    EXPECT_STREQ(buf, "");
    copy_string("junk", buf, sizeof(buf));
    EXPECT_EQ(get_request_param("tab", buf, 0, req.get()), 0);
    EXPECT_EQ(get_request_param(nullptr, buf, sizeof(buf), req.get()), 0);
    EXPECT_STREQ(buf, "junk");

    free_request(req.get());
    EXPECT_TRUE(req->params.empty());
    EXPECT_EQ(req->params.capacity(), 0u);
}

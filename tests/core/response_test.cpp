// Status line, header block and error page, byte for byte.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "support/test_util.h"

namespace {

// A socket pair: the code under test writes to `sock`; taken() returns what
// arrived so far on the other end. A packet pair (SOCK_SEQPACKET) keeps
// every send a record of its own: sends() shows how many a response took.
struct Wire {
    // fds[0] is the end handed to the code under test and fds[1] is the end the helpers read. Both
    // stay -1 if socketpair fails, and the destructor's close(-1) then just fails.
    int fds[2] = {-1, -1};
    // Stream by default. LeavesInOneSend passes SOCK_SEQPACKET so that each send stays a record of
    // its own.
    explicit Wire(int type = SOCK_STREAM) { socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds); }
    ~Wire() {
        close(fds[0]);
        close(fds[1]);
    }
    int sock() const { return fds[0]; }
    // Drains the read end with MSG_DONTWAIT, so it never blocks and stops at the first empty read.
    // A second call returns only what arrived since the first, which LeavesInOneSend relies on. On
    // a stream socket the pieces are arbitrary chunks; only on a packet socket does each element
    // match one send.
    std::vector<std::string> sends() {
        std::vector<std::string> out;
        // Must be larger than any single record a test produces, because a packet record longer
        // than the buffer loses its tail.
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t n = recv(fds[1], buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) break;
            out.emplace_back(buf.data(), static_cast<std::size_t>(n));
        }
        return out;
    }
    // Joins the pieces, so stream tests compare bytes without caring how the kernel split them.
    std::string taken() {
        std::string out;
        for (const std::string& piece : sends()) out += piece;
        return out;
    }
};

// What a request brings along; null and 0 leave the fresh record's value.
struct Ask {
    // Tests fill this with designated initializers, which C++ requires in declaration order:
    // handler, accept, method, protocol, status, length. Because 0 and null mean "leave the
    // default", an Ask cannot force a status or length of zero.
    const char* handler = nullptr;
    const char* accept = nullptr;
    const char* method = nullptr;
    const char* protocol = nullptr;
    int status = 0;
    long long length = 0;
};

// Owns one fresh request and response pair for a single test step. Tests rely on init_request
// leaving a status of 200 and a protocol that is sent as HTTP/1.1.
struct Records {
    std::unique_ptr<httpRequest> req = std::make_unique<httpRequest>();
    std::unique_ptr<httpResponse> resp = std::make_unique<httpResponse>();
    Records() { init_request(req.get(), resp.get()); }
    // Delegates to the default constructor so init_request runs before any override; otherwise the
    // overrides would be reset.
    explicit Records(const Ask& ask) : Records() {
        if (ask.handler) copy_string(ask.handler, req->handler_name, sizeof(req->handler_name));
        // Accept lives behind make()/get(): make() gives the writable buffer, and
        // FormChosenByHandlerAndAccept later reads it back through get().
        if (ask.accept) copy_string(ask.accept, req->accept.make(), 1024);
        if (ask.method) copy_string(ask.method, req->method, sizeof(req->method));
        if (ask.protocol) copy_string(ask.protocol, req->protocol, sizeof(req->protocol));
        if (ask.status) resp->status = ask.status;
        if (ask.length) resp->content_length = ask.length;
    }
};

// Everything send_error_page writes for the request.
std::string error_page(Records& r, const char* title) {
    Wire wire;
    send_error_page(wire.sock(), title, r.req.get(), r.resp.get());
    return wire.taken();
}

// The header block send_response_headers writes for the response.
std::string header_block(Records& r, int complete) {
    Wire wire;
    send_response_headers(wire.sock(), r.req.get(), r.resp.get(), complete);
    return wire.taken();
}

// For cases that only need the bytes and never look at the records afterwards.
std::string error_page(const Ask& ask, const char* title) {
    Records r(ask);
    return error_page(r, title);
}

// A printf format with one %d for the status. These are the lines every error head is expected to
// carry between its status line and its Content-type line.
const char* const ERROR_FIXED_HEAD =
    "Status: %d\r\nConnection: Close\r\nServer: KX ZarUruziz\r\nExpires: Mon, 26 Jul 1997 05:00:00 GMT\r\n"
    "Pragma: no-cache\r\nCache-Control: post-check=0, pre-check=0\r\n";

// The status line goes in verbatim and comes first. For example, ("HTTP/1.1 404 Not Found\r\n",
// 404) gives that line followed by "Status: 404\r\nConnection: Close\r\n…". The format is far
// shorter than the 512-byte buffer.
std::string error_head(const char* status_line, int status) {
    char buf[512];
    snprintf(buf, sizeof(buf), ERROR_FIXED_HEAD, status);
    return std::string(status_line) + buf;
}

}  // namespace

// Any code without a phrase of its own, here 0, 199, 207, 306, 308, 418, 506 and 999, must read
// "Unknown". Each phrase is compared byte for byte exactly as written in the table.
TEST(StatusLine, ReasonPhrases) {
    struct Case {
        int status;
        const char* phrase;
    } cases[] = {
        {200, "OK"}, {203, "Non-Authorititative Information"}, {206, "Partial Content"},
        {207, "Unknown"}, {300, "Multiple Choices"}, {306, "Unknown"}, {307, "Temporary Redirect"},
        {308, "Unknown"}, {401, "Unauthroized"}, {408, "Request Time-out"}, {414, "Request-URI Too Large"},
        {416, "Request range not satisfiable"}, {417, "Expectation Failed"}, {418, "Unknown"},
        {500, "Internal Server Error"}, {504, "Gateway Time-out"}, {505, "HTTP Version not supported"},
        {506, "Unknown"}, {999, "Unknown"}, {0, "Unknown"}, {199, "Unknown"},
    };
    for (const Case& c : cases) {
        Wire wire;
        Records r;
        // Set explicitly so that the expected prefix does not depend on what init_request leaves
        // in protocol.
        copy_string("HTTP/1.1", r.req->protocol, sizeof(r.req->protocol));
        r.resp->status = c.status;
        // prepare_status_line only marks the line as pending (status_line_sent becomes 1) and
        // writes nothing. send_pending_status_line is what puts it on the wire.
        prepare_status_line(wire.sock(), r.req.get(), r.resp.get());
        EXPECT_EQ(r.resp->status_line_sent, 1);
        send_pending_status_line(wire.sock(), r.resp.get());
        EXPECT_EQ(wire.taken(), "HTTP/1.1 " + std::to_string(c.status) + " " + c.phrase + "\r\n") << c.status;
    }
}

// Only the exact strings HTTP/1.0 and HTTP/1.1 are echoed. Empty, other versions, lower case and a
// value with a line break all go out as HTTP/1.1, while the request's own protocol field is left
// exactly as given.
TEST(StatusLine, ProtocolIsEchoedOnlyWhenSpoken) {
    struct Case {
        const char* given;
        const char* sent;
        const char* kept;  // the request's protocol afterwards
    } cases[] = {
        {"HTTP/1.0", "HTTP/1.0", "HTTP/1.0"},
        {"HTTP/1.1", "HTTP/1.1", "HTTP/1.1"},
        {"", "HTTP/1.1", "HTTP/1.1"},
        {"HTTP/2.0", "HTTP/1.1", "HTTP/2.0"},
        {"http/1.0", "HTTP/1.1", "http/1.0"},
        {"HTTP/1.1\r\nX-Evil: 1", "HTTP/1.1", "HTTP/1.1\r\nX-Evil: 1"},
    };
    for (const Case& c : cases) {
        Wire wire;
        Records r;
        copy_string(c.given, r.req->protocol, sizeof(r.req->protocol));
        prepare_status_line(wire.sock(), r.req.get(), r.resp.get());
        send_pending_status_line(wire.sock(), r.resp.get());
        EXPECT_EQ(wire.taken(), std::string(c.sent) + " 200 OK\r\n") << c.given;
        EXPECT_STREQ(r.req->protocol, c.kept);
    }
}

// The second prepare, after the status changed to 404, must not rebuild the line, and the second
// send must write nothing. The status is fixed by the first prepare.
TEST(StatusLine, SentOnlyOnce) {
    Wire wire;
    Records r;
    prepare_status_line(wire.sock(), r.req.get(), r.resp.get());
    r.resp->status = 404;
    prepare_status_line(wire.sock(), r.req.get(), r.resp.get());
    send_pending_status_line(wire.sock(), r.resp.get());
    send_pending_status_line(wire.sock(), r.resp.get());
    EXPECT_EQ(wire.taken(), "HTTP/1.1 200 OK\r\n");
}

// The reference comes from gmtime_r and strftime in the default C locale, so day and month names
// are English. Years past 9999 print with five digits.
TEST(HttpDate, MatchesTheCalendarOutsideTheUsualYearsAndIsCut) {
    // Before 1970, the last second of year 9999 and the years after it.
    std::vector<time_t> times = {time_t{-1}, time_t{-86400 * 366}, time_t{253402300799}, time_t{253402300800},
                                 time_t{253402300800} + 86400 * 400};
    // Years 1811 to 11475, every leap rule and month end on the way.
    for (time_t when = -5000000000; when < 300000000000; when += 86400 * 1009 + 3601) times.push_back(when);
    // The step is 86400*1009+3601 = 87,177,601 seconds, about 3,500 samples over the range. Each
    // step moves the weekday, the day of the month and the hour, so no field is checked at just
    // one value.
    for (time_t when : times) {
        struct tm utc {};
        ASSERT_NE(gmtime_r(&when, &utc), nullptr);
        char expected[64];
        ASSERT_GT(strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &utc), 0u);
        char out[64];
        format_http_date(when, out, sizeof out);
        EXPECT_STREQ(out, expected) << when;
    }
    // With 8 bytes the output is cut to 7 characters plus its terminator. Time 0 is Thursday, 1
    // January 1970, so "Thu, 01" shows the cut falls cleanly inside the buffer.
    char cut[8];
    format_http_date(0, cut, sizeof cut);
    EXPECT_STREQ(cut, "Thu, 01");
}

// The status line waits for the header block, so that both leave in one
// send; an error page leaves with whatever of the head is still unsent.
TEST(ResponseHead, LeavesInOneSend) {
    const std::string line = "HTTP/1.1 404 Not Found\r\n";
    // The complete block opens with Content-type, and Content-Length 5 keeps the Connection line
    // out.
    const std::string block = "Content-type: text/plain\r\nStatus: 404\r\nServer: KX ZarUruziz\r\nContent-Length: 5\r\n\r\n";
    // The open-ended form has neither Content-type nor a closing blank line.
    const std::string open_block = "Status: 404\r\nServer: KX ZarUruziz\r\nContent-Length: 5\r\n";
    // All an error page adds for HEAD once its fixed head lines are counted.
    const std::string page = "Content-type: text/html\r\n\r\n";  // HEAD: no body
    struct Case {
        const char* name;
        bool status_line;
        int headers;  // -1: none, else the complete argument
        bool error_page;
        std::vector<std::string> sends;
    } cases[] = {
        {"status line alone is held", true, -1, false, {}},
        {"line and complete block", true, 1, false, {line + block}},
        {"line and open-ended block", true, 0, false, {line + open_block}},
        {"block without a status line", false, 1, false, {block}},
        {"error page alone", false, -1, true, {error_head(line.c_str(), 404) + page}},
        {"error page after the held line", true, -1, true, {error_head(line.c_str(), 404) + page}},
        {"error page after the whole head", true, 1, true, {line + block, page}},
    };
    for (const Case& c : cases) {
        // Packet socket, so a head split across two sends shows up as two elements rather than one
        // joined string.
        Wire wire(SOCK_SEQPACKET);
        Records r;
        copy_string("HEAD", r.req->method, sizeof(r.req->method));
        copy_string("text/plain", r.resp->content_type, sizeof(r.resp->content_type));
        r.resp->status = 404;
        r.resp->content_length = 5;
        // Same order as a real response: prepare the line, then optionally send headers, then
        // optionally send an error page.
        if (c.status_line) prepare_status_line(wire.sock(), r.req.get(), r.resp.get());
        if (c.headers >= 0) send_response_headers(wire.sock(), r.req.get(), r.resp.get(), c.headers);
        if (c.error_page) send_error_page(wire.sock(), "Gone", r.req.get(), r.resp.get());
        // This drains the socket, so the next sends() call sees only what the extra send below
        // writes.
        EXPECT_EQ(wire.sends(), c.sends) << c.name;
        // Nothing is left waiting once a header block went out.
        send_pending_status_line(wire.sock(), r.resp.get());
        std::vector<std::string> rest = wire.sends();
        // A header block or an error page must have flushed the held line. If only the line was
        // prepared, the extra send must produce exactly that line.
        if (c.headers >= 0 || c.error_page) {
            EXPECT_TRUE(rest.empty()) << c.name;
        } else if (c.status_line) {
            EXPECT_EQ(rest, std::vector<std::string>{line}) << c.name;
        }
    }
}

TEST(HeaderBlock, LinesInOrderAndTheirConditions) {
    struct Case {
        const char* name;
        int complete;
        int status;
        long long length;
        const char* content_type;
        bool all_texts;
        const char* expected;
    } cases[] = {
        {"complete, no length: Close", 1, 200, 0, "text/html", false,
         "Content-type: text/html\r\nStatus: 200\r\nConnection: Close\r\nServer: KX ZarUruziz\r\n\r\n"},
        {"complete with length keeps connection", 1, 200, 512, "image/png", false,
         "Content-type: image/png\r\nStatus: 200\r\nServer: KX ZarUruziz\r\nContent-Length: 512\r\n\r\n"},
        {"empty content type still sent", 1, 200, 10, "", false,
         "Content-type: \r\nStatus: 200\r\nServer: KX ZarUruziz\r\nContent-Length: 10\r\n\r\n"},
        {"open-ended block has no blank line", 0, 200, 0, "text/html", false,
         "Status: 200\r\nServer: KX ZarUruziz\r\n"},
        {"open-ended 307 ends the block", 0, 307, 0, "", false, "Status: 307\r\nServer: KX ZarUruziz\r\n\r\n"},
        {"every line", 1, 200, 7, "text/plain", true,
         "Content-type: text/plain\r\nStatus: 200\r\nConnection: Close\r\nServer: KX ZarUruziz\r\n"
         "Expires: E\r\nPragma: P\r\nCache-Control: C\r\nContent-Length: 7\r\n"
         "WWW-Authenticate: Basic realm=\"ZarUruziz\"\r\nLocation: /there\r\nLast-Modified: L\r\n\r\n"},
    };
    for (const Case& c : cases) {
        // Only status and length go through Ask, because content_type is set even when it is
        // empty.
        Records r({.status = c.status, .length = c.length});
        copy_string(c.content_type, r.resp->content_type, sizeof(r.resp->content_type));
        if (c.all_texts) {
            // With a length of 7 set, this reported fact alone is what brings Connection: Close
            // into the every-line case.
            r.resp->report(FACT_ANSWER_CUT);
            copy_string("E", r.resp->expires, 1024);
            copy_string("P", r.resp->pragma, 1024);
            copy_string("C", r.resp->cache_control, 1024);
            // The text stored here is ignored: the expected line carries a fixed Basic realm
            // instead.
            copy_string("anything", r.resp->www_authenticate, 1024);
            copy_string("/there", r.resp->location, 1024);
            copy_string("L", r.resp->last_modified, 1024);
        }
        EXPECT_EQ(header_block(r, c.complete), c.expected) << c.name;
        // Both the complete and the open-ended form must mark the headers as sent.
        EXPECT_EQ(r.resp->headers_sent, 1);
    }
}

// ANSWER_CUT, BODY_UNFRAMED and HEAD_BROKEN give the server's "Close". CLOSE_ASKED with a word
// gives the module's word, unless the block is complete with no length, or ERROR_PAGE is also set.
// A word without CLOSE_ASKED is ignored.
TEST(HeaderBlock, ConnectionLineFollowsTheReportedFacts) {
    struct Case {
        unsigned facts;
        int complete;
        long long length;
        const char* line;  // empty: no Connection line
        const char* word;  // the module's own word for its close, or null
    } cases[] = {
        {0, 1, 5, "", nullptr},
        {0, 0, 0, "", nullptr},
        {FACT_ANSWER_CUT, 1, 5, "Connection: Close\r\n", nullptr},
        {FACT_BODY_UNFRAMED, 0, 0, "Connection: Close\r\n", nullptr},
        {FACT_HEAD_BROKEN, 1, 5, "Connection: Close\r\n", nullptr},
        {FACT_CLOSE_ASKED, 0, 0, "Connection: close\r\n", "close"},
        {FACT_CLOSE_ASKED, 1, 5, "Connection: close\r\n", "close"},
        {FACT_CLOSE_ASKED | FACT_BODY_UNFRAMED, 0, 0, "Connection: close\r\n", "close"},
        // An unannounced length is ended by the close, in the usual case.
        {FACT_CLOSE_ASKED, 1, 0, "Connection: Close\r\n", "close"},
        {FACT_CLOSE_ASKED | FACT_ERROR_PAGE, 0, 0, "Connection: Close\r\n", "close"},
        {FACT_CLOSE_ASKED, 0, 0, "Connection: Close\r\n", nullptr},
        // A word counts only for the close the module asked for.
        {FACT_ANSWER_CUT, 1, 5, "Connection: Close\r\n", "close"},
        {0, 1, 0, "Connection: Close\r\n", nullptr},
    };
    for (const Case& c : cases) {
        Records r({.length = c.length});
        r.resp->facts = c.facts;
        r.resp->close_word = c.word;
        std::string head = header_block(r, c.complete);
        std::size_t at = head.find("Connection:");
        // Takes the line from "Connection:" through its own CRLF, or an empty string when the head
        // has none.
        std::string line = at == std::string::npos ? "" : head.substr(at, head.find("\r\n", at) + 2 - at);
        EXPECT_EQ(line, c.line) << c.facts << " " << c.complete << " " << c.length;
        // The header and the connection decision must agree: a Connection line is written exactly
        // when the decision is something other than KEEP.
        EXPECT_EQ(keep_alive_decision(r.req.get(), r.resp.get()) != keepAlive::KEEP, c.line[0] != '\0');
    }
}

// The later call, with complete=1 and a Location set, must write nothing. The first, open-ended
// block stands as the only one.
TEST(HeaderBlock, SentOnlyOnce) {
    Wire wire;
    Records r;
    send_response_headers(wire.sock(), r.req.get(), r.resp.get(), 0);
    copy_string("/x", r.resp->location, 1024);
    send_response_headers(wire.sock(), r.req.get(), r.resp.get(), 1);
    EXPECT_EQ(wire.taken(), "Status: 200\r\nServer: KX ZarUruziz\r\n");
}

// A 307 closes the block the server writes for itself; a caller that writes
// its own header lines (a program's answer, an error page) keeps it open.
TEST(HeaderBlock, ClosedByA307OnlyWhereTheServerEndsIt) {
    // Only 307 with complete=0 gains the blank line. kHeadLeftOpen keeps even a 307 open, and 302
    // is never closed. The Location line is written in every case.
    struct Case {
        int status;
        int complete;
        bool closed;
    } cases[] = {{307, 0, true}, {307, kHeadLeftOpen, false}, {200, 0, false}, {200, kHeadLeftOpen, false},
                 {302, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.complete));
        Records r({.status = c.status});
        copy_string("/x/y", r.resp->location, 1024);
        const std::string lines = "Status: " + std::to_string(c.status) + "\r\nServer: KX ZarUruziz\r\nLocation: /x/y\r\n";
        EXPECT_EQ(header_block(r, c.complete), lines + (c.closed ? "\r\n" : ""));
    }
}

// Although the status is 307, the page's own Content-type and blank line still close the head, and
// HEAD keeps the body out.
TEST(ErrorPage, A307KeepsThePageTypeInTheHead) {
    EXPECT_EQ(error_page({.method = "HEAD", .status = 307}, "Gone"),
              error_head("HTTP/1.1 307 Temporary Redirect\r\n", 307) + "Content-type: text/html\r\n\r\n");
}

// Each value is cut at its first CR or LF, so nothing after a line break reaches the head:
// Location keeps "/a" and Content-type keeps "text/html".
TEST(HeaderBlock, ValuesNeverCarryLineBreaks) {
    Records r({.length = 3});
    copy_string("/a\r\nSet-Cookie: x=1", r.resp->location, 1024);
    copy_string("text/html\nX-Injected: 1", r.resp->content_type, 1024);
    EXPECT_EQ(header_block(r, 1),
              "Content-type: text/html\r\nStatus: 200\r\nServer: KX ZarUruziz\r\nContent-Length: 3\r\n"
              "Location: /a\r\n\r\n");
}

// The 1023-character value fills the 1024-byte field. Location is the last line of an open block,
// so substr(at) is exactly that line.
TEST(HeaderBlock, OverlongValueIsCutWithinTheLine) {
    Records r;
    std::string value(1023, 'v');
    copy_string(value.c_str(), r.resp->location, 1024);
    std::string out = header_block(r, 0);
    std::size_t at = out.find("Location: ");
    ASSERT_NE(at, std::string::npos);
    std::string line = out.substr(at);
    // The whole line, including its CRLF, is held to 1023 bytes. The 10 bytes of "Location: " plus
    // 2 for CRLF leave 1011 of the 'v' characters.
    EXPECT_EQ(line.size(), 1023u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_EQ(line.find_first_not_of('v', 10), line.size() - 2);
}

// A handler named api in any case always gives JSON. Otherwise only the first Accept entry counts:
// a json or xml subtype in any case, under any type, picks that problem form. Anything else,
// including an empty first entry or "jsonx", gives HTML.
TEST(ErrorPage, FormChosenByHandlerAndAccept) {
    struct Case {
        const char* handler;
        const char* accept;  // null: no Accept header
        const char* content_type;
        // In these cases the stored Accept is left holding just its first entry with parameters
        // dropped, while a value whose first entry is empty stays whole.
        const char* accept_after;
    } cases[] = {
        {"app", nullptr, "text/html", nullptr},
        {"api", nullptr, "application/problem+json", nullptr},
        {"API", "text/xml", "application/problem+json", "text/xml"},
        {"app", "application/json;q=0.9", "application/problem+json", "application/json"},
        {"app", "text/json", "application/problem+json", "text/json"},
        {"app", "*/JSON", "application/problem+json", "*/JSON"},
        {"app", "text/html, application/json", "text/html", "text/html"},
        {"app", "APPLICATION/XML", "application/problem+xml", "APPLICATION/XML"},
        {"app", "*/xml,text/html", "application/problem+xml", "*/xml"},
        {"app", ",application/json", "text/html", ",application/json"},
        {"app", "application/jsonx", "text/html", "application/jsonx"},
    };
    for (const Case& c : cases) {
        Records r({.handler = c.handler, .accept = c.accept, .status = 404});
        std::string out = error_page(r, "Not here");
        // Checked with find, since only the chosen form matters here and the rest of the head is
        // covered elsewhere.
        std::string marker = std::string("Content-type: ") + c.content_type + "\r\n\r\n";
        EXPECT_NE(out.find(marker), std::string::npos) << c.handler << " " << (c.accept ? c.accept : "-");
        if (c.accept_after) {
            EXPECT_STREQ(r.req->accept.get(), c.accept_after);
        }
    }
}

TEST(ErrorPage, JsonBodyExactly) {
    // The JSON body uses CRLF line ends, and a numeric status without quotes.
    EXPECT_EQ(error_page({.handler = "api", .status = 404}, "Not found"), error_head("HTTP/1.1 404 Not Found\r\n", 404) +
                                "Content-type: application/problem+json\r\n\r\n"
                                "{\r\n\"status\": 404,\r\n\"title\": \"Not found\"\r\n}\r\n");
}

TEST(ErrorPage, XmlBodyExactly) {
    // HTTP/1.0 is echoed in the status line, and Accept text/xml picks the XML form.
    EXPECT_EQ(error_page({.accept = "text/xml", .protocol = "HTTP/1.0", .status = 503}, "Busy"), error_head("HTTP/1.0 503 Service Unavailable\r\n", 503) +
                                "Content-type: application/problem+xml\r\n\r\n"
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                "<problem xmlns=\"urn:ietf:rfc:7807\">\r\n<status>503</status>\r\n"
                                "<title>Busy</title>\r\n</problem>\r\n");
}

TEST(ErrorPage, HtmlBodyExactly) {
    // The expected page comes from the shared helper, given the title already escaped and the
    // handler name.
    EXPECT_EQ(error_page({.handler = "shop", .status = 404}, "Unsupported handler \"shop\""), error_head("HTTP/1.1 404 Not Found\r\n", 404) +
                                kxtest::html_body("Unsupported handler &quot;shop&quot;", "shop"));
}

TEST(ErrorPage, TitlesAreEscapedForEachForm) {
    // The title mixes every character that one of the three forms escapes.
    const char* title = "a\"b\\c<d>&'e\tf";
    struct Case {
        const char* accept;
        const char* expected_title;
    } cases[] = {
        {"application/json", "\"title\": \"a\\\"b\\\\c<d>&'e\\tf\"\r\n"},
        {"application/xml", "<title>a&quot;b\\c&lt;d&gt;&amp;&#39;e\tf</title>"},
        {"text/html", "<h2>a&quot;b\\c&lt;d&gt;&amp;&#39;e\tf </h2>"},
    };
    for (const Case& c : cases) {
        std::string out = error_page({.accept = c.accept, .status = 500}, title);
        EXPECT_NE(out.find(c.expected_title), std::string::npos) << c.accept << "\n" << out;
    }
}

TEST(ErrorPage, HandlerNameIsEscapedInHtml) {
    // The handler line in the HTML page escapes its name the same way the title is escaped.
    EXPECT_NE(error_page({.handler = "<b>"}, "x").find("<h2>Handler: &lt;b&gt; </h2>\n"), std::string::npos);
}

TEST(ErrorPage, LongTitlesStayWellFormed) {
    // Each quote grows to 2 bytes in JSON (\") and to 6 in XML (&quot;), so 3000 of them must be
    // cut. The checks below show that the cut falls only between whole escapes and keeps the
    // closing markup.
    std::string title(3000, '"');
    struct Case {
        const char* accept;
        const char* ending;
    } cases[] = {
        {"application/json", "\"\r\n}\r\n"},
        {"application/xml", "</title>\r\n</problem>\r\n"},
        {"text/html", " </h2>\n        <h2>Handler: "},
    };
    for (const Case& c : cases) {
        std::string body = error_page({.accept = c.accept}, title.c_str());
        // Skips the head up to the first blank line, leaving only the body.
        body = body.substr(body.find("\r\n\r\n") + 4);
        EXPECT_NE(body.find(c.ending), std::string::npos) << c.accept;
        if (std::string(c.accept) == "application/json") {
            EXPECT_LE(body.size(), 1023u);
            // Only whole escapes: every quote inside the string is escaped.
            std::string inner = body.substr(body.find("\"title\": \"") + 10);
            // Removes the 6 trailing bytes of closing quote, CRLF, brace and CRLF, leaving only
            // the escaped title.
            inner = inner.substr(0, inner.size() - 6);
            EXPECT_EQ(inner.size() % 2, 0u);
            // Two quotes side by side would mean one was left without its backslash.
            EXPECT_EQ(inner.find("\"\""), std::string::npos);
        } else if (std::string(c.accept) == "application/xml") {
            EXPECT_LE(body.size(), 1023u);
            std::string inner = body.substr(body.find("<title>") + 7);
            inner = inner.substr(0, inner.find("</title>"));
            // Whole &quot; escapes leave a length that is a multiple of 6.
            EXPECT_EQ(inner.size() % 6, 0u);
        } else {
            // In HTML only the title line, from its eight-space indent through its newline, is
            // held to 1023 bytes.
            std::size_t start = body.find("        <h2>");
            std::size_t end = body.find("\n", start);
            EXPECT_LE(end - start + 1, 1023u);
        }
    }
}

TEST(ErrorPage, NeverGoesOutAsSuccess) {
    // Default records answer 200, which an error page must not keep.
    Records r;
    std::string out = error_page(r, "Oops");
    // rfind with position 0 tests for a prefix: the page must start as a 500.
    EXPECT_EQ(out.rfind("HTTP/1.1 500 Internal Server Error\r\nStatus: 500\r\n", 0), 0u) << out;
    EXPECT_EQ(r.resp->status, 500);
    // The error page leaves the status at 500 and the connection marked to close.
    EXPECT_EQ(keep_alive_decision(r.req.get(), r.resp.get()), keepAlive::CLOSE);
}

TEST(ErrorPage, HeadGetsNoBody) {
    // HEAD gets the full error head and the page's Content-type, but no body.
    EXPECT_EQ(error_page({.method = "HEAD", .status = 404}, "Gone"), error_head("HTTP/1.1 404 Not Found\r\n", 404) + "Content-type: text/html\r\n\r\n");
}

// A status that never has a body (a program's own 204 or 304, say) keeps
// its page's head only, as HEAD does.
TEST(ErrorPage, BodilessStatusesGetTheHeadOnly) {
    const struct {
        int status;
        const char* line;
    } cases[] = {{204, "HTTP/1.1 204 No Content\r\n"}, {304, "HTTP/1.1 304 Not Modified\r\n"},
                 {100, "HTTP/1.1 100 Unknown\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(error_page({.status = c.status}, "Gone"), error_head(c.line, c.status) + "Content-type: text/html\r\n\r\n");
    }
}

TEST(ErrorPage, NeverAnnouncesALengthMeantForAnotherBody) {
    // The length was set by a module that then failed.
    EXPECT_EQ(error_page({.handler = "api", .status = 404, .length = 512}, "Gone"), error_head("HTTP/1.1 404 Not Found\r\n", 404) +
                                "Content-type: application/problem+json\r\n\r\n"
                                "{\r\n\"status\": 404,\r\n\"title\": \"Gone\"\r\n}\r\n");
}

// Once the module's status line and open block are out, the page adds only its Content-type, blank
// line and body. The wire still says 200 while the body says 502.
TEST(ErrorPage, AfterTheModuleSentItsHeadOnlyTheBodyFollows) {
    Wire wire;
    Records r;
    copy_string("api", r.req->handler_name, sizeof(r.req->handler_name));
    r.resp->content_length = 5;
    prepare_status_line(wire.sock(), r.req.get(), r.resp.get());
    send_response_headers(wire.sock(), r.req.get(), r.resp.get(), 0);
    r.resp->status = 502;
    send_error_page(wire.sock(), "Late", r.req.get(), r.resp.get());
    EXPECT_EQ(wire.taken(),
              "HTTP/1.1 200 OK\r\nStatus: 200\r\nServer: KX ZarUruziz\r\nContent-Length: 5\r\n"
              "Content-type: application/problem+json\r\n\r\n"
              "{\r\n\"status\": 502,\r\n\"title\": \"Late\"\r\n}\r\n");
    // The Content-Length of 5 already sent does not match the body that follows, so the connection
    // must not be reused.
    EXPECT_EQ(keep_alive_decision(r.req.get(), r.resp.get()), keepAlive::CLOSE);
}

namespace {

// A TCP connection over loopback: the server end as the listener sets it up.
struct TcpWire {
    // Stays -1 if any setup step fails; the test asserts on it before using the connection.
    int server = -1;
    int client = -1;
    TcpWire() {
        // Binding port 0 lets the kernel choose a free port, and getsockname then reads it back
        // for connect.
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
                server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        // The listener is no longer needed once accepted; the accepted connection outlives it.
        close(listener);
        int on = 1;
        // Without Nagle's delay, a held byte seen by unsent() can only come from the code under
        // test. A setsockopt on -1 simply fails.
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    ~TcpWire() {
        close(server);
        close(client);
    }
    // Bytes the kernel holds back, not yet sent.
    int unsent() const {
        int n = -1;
        ioctl(server, SIOCOUTQNSD, &n);
        return n;
    }
    // Each read waits at most 10 seconds and is capped at the bytes still wanted. A timeout or end
    // of stream returns short, and the comparison then fails.
    std::string read_exactly(std::size_t length) {
        std::string out;
        char buf[4096];
        while (out.size() < length) {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;
            ssize_t n = recv(client, buf, std::min(sizeof(buf), length - out.size()), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

}  // namespace

// A head is held back for its body only when a body is sure to follow;
// any other head leaves at once and whole.
TEST(ResponseHead, HeldForItsBodyOnlyWhenOneFollows) {
    struct Case {
        const char* method;
        int complete;
        long long length;
        bool body;
    } cases[] = {
        {"GET", 1, 5, true},
        {"HEAD", 1, 5, false},
        {"GET", 1, 0, false},
        {"GET", 0, 5, false},
    };
    for (const Case& c : cases) {
        TcpWire wire;
        ASSERT_GE(wire.server, 0);
        Records r;
        copy_string(c.method, r.req->method, sizeof(r.req->method));
        copy_string("HTTP/1.1", r.req->protocol, sizeof(r.req->protocol));
        r.resp->content_length = c.length;
        prepare_status_line(wire.server, r.req.get(), r.resp.get());
        send_response_headers(wire.server, r.req.get(), r.resp.get(), c.complete);
        std::string expected = "HTTP/1.1 200 OK\r\n";
        // The expected head follows the same rules HeaderBlock checks: an empty Content-type and a
        // blank line only for complete blocks, and Connection: Close for a complete block with no
        // length.
        if (c.complete == 1) expected += "Content-type: \r\n";
        expected += "Status: 200\r\n";
        if (c.complete == 1 && c.length == 0) expected += "Connection: Close\r\n";
        expected += "Server: KX ZarUruziz\r\n";
        if (c.length > 0) expected += "Content-Length: " + std::to_string(c.length) + "\r\n";
        if (c.complete == 1) expected += "\r\n";
        // For the body case, only the arrival of the head and "hello" intact and in order is
        // checked, not whether the head was held.
        if (c.body) {
            send_all(wire.server, "hello", 5);
            expected += "hello";
        } else {
            EXPECT_EQ(wire.unsent(), 0) << c.method << " " << c.complete << " " << c.length;
        }
        EXPECT_EQ(wire.read_exactly(expected.size()), expected) << c.method << " " << c.complete << " " << c.length;
    }
}

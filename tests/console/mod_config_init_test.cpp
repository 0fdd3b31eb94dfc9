// The console's initialise step: the query string and a form's body split
// into parameters.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "core/core.h"

namespace {

struct Records {
    std::unique_ptr<httpRequest> req = std::make_unique<httpRequest>();
    std::unique_ptr<httpResponse> resp = std::make_unique<httpResponse>();
    Records() {
        init_request(req.get(), resp.get());
        copy_string("GET", req->method, sizeof(req->method));
    }
};

}  // namespace

TEST(ConsoleInit, QueryBecomesParameters) {
    struct Case {
        const char* query;  // null: no query string
        std::vector<std::pair<std::string, std::string>> params;
    } cases[] = {
        {nullptr, {}},
        {"", {{"", ""}}},
        {"tab=security", {{"tab", "security"}}},
        {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
        {"flag&x=", {{"flag", ""}, {"x", ""}}},
        // Everything after the first "=" is the value.
        {"a=1=2", {{"a", "1=2"}}},
        {"&&", {{"", ""}, {"", ""}, {"", ""}}},
        // Browsers send a blank as "+" and a "+" as "%2B", in names as in values.
        {"n%41me=v%20a+l%3d", {{"nAme", "v a l="}}},
        {"a+%2Bb=c+d%2B", {{"a +b", "c d+"}}},
    };
    for (const Case& c : cases) {
        Records r;
        if (c.query) {
            r.req->new_query(2048);
            copy_string(c.query, r.req->query_string(), r.req->query_capacity);
        }
        EXPECT_EQ(mod_config_init(3, r.req.get(), r.resp.get()), 1);
        ASSERT_EQ(r.req->params.size(), c.params.size()) << (c.query ? c.query : "null");
        for (std::size_t i = 0; i < c.params.size(); ++i) {
            EXPECT_EQ(r.req->params[i].name, c.params[i].first) << c.query;
            EXPECT_EQ(r.req->params[i].value, c.params[i].second) << c.query;
        }
        EXPECT_EQ(r.resp->status, 200);
        EXPECT_EQ(r.resp->headers_sent, 0);
    }
}

// A field is never cut: the bound applies to the decoded value, and a field
// over it refuses the whole form, naming the field.
TEST(ConsoleInit, LongFieldsAreTakenWholeOrRefusedByName) {
    const std::string e_acute = "\xC3\xA9";
    std::string encoded_e;
    for (int i = 0; i < 511; ++i) encoded_e += "%C3%A9";
    struct Case {
        std::string query;
        std::string name;   // empty: refused
        std::string value;
        std::string refused_field;
    } cases[] = {
        // 1,023 bytes once decoded, three times that encoded.
        {"dbenvvars=" + [] { std::string q; for (int i = 0; i < 1023; ++i) q += "%2F"; return q; }(), "dbenvvars",
         std::string(1023, '/'), ""},
        {"v=" + std::string(1023, 'v'), "v", std::string(1023, 'v'), ""},
        {"v=" + encoded_e + "x", "v", [&] { std::string t; for (int i = 0; i < 511; ++i) t += e_acute; return t + "x"; }(),
         ""},
        {"v=" + std::string(1024, 'v'), "", "", "v"},
        {"ok=1&long=" + encoded_e + "%C3%A9", "", "", "long"},
        {std::string(1024, 'k') + "=1", "", "", std::string(64, 'k')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.substr(0, 40));
        Records r;
        r.req->new_query(8192);
        copy_string(c.query.c_str(), r.req->query_string(), r.req->query_capacity);
        const int result = mod_config_init(3, r.req.get(), r.resp.get());
        if (!c.name.empty()) {
            EXPECT_EQ(result, 1);
            ASSERT_EQ(r.req->params.size(), 1u);
            EXPECT_EQ(std::string(r.req->params[0].name), c.name);
            EXPECT_EQ(std::string(r.req->params[0].value), c.value);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(r.resp->status, 400);
            EXPECT_TRUE(r.req->params.empty());  // nothing of the form is taken
            EXPECT_EQ(std::string(r.req->message),
                      "The form field \"" + c.refused_field + "\" is longer than 1023 bytes: nothing was changed.");
        }
    }
}

// An escape decodes to its byte only when two hexadecimal digits follow the
// "%"; any other stays as written. A NUL, however written, refuses the form
// by the field's name.
TEST(ConsoleInit, EscapesAreDecodedWholeOrKeptAndNulRefuses) {
    struct Case {
        const char* query;
        const char* value;    // null: refused
        const char* refused;  // the field the message names
    } cases[] = {
        {"v=%zz", "%zz", ""},
        {"v=%xy1", "%xy1", ""},
        {"v=%u00e9", "%u00e9", ""},
        {"v=a%", "a%", ""},
        {"v=a%4", "a%4", ""},
        {"v=%%41", "%A", ""},
        {"v=%4g%41", "%4gA", ""},
        {"v=%c3%A9", "\xC3\xA9", ""},
        {"v=abc%00defghijkl", nullptr, "v"},
        {"v=%00", nullptr, "v"},
        {"ok=1&pass2=abc%00ZZZ", nullptr, "pass2"},
        {"na%00me=x", nullptr, "na"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        Records r;
        r.req->new_query(256);
        copy_string(c.query, r.req->query_string(), r.req->query_capacity);
        const int result = mod_config_init(3, r.req.get(), r.resp.get());
        if (c.value) {
            EXPECT_EQ(result, 1);
            ASSERT_EQ(r.req->params.size(), 1u);
            EXPECT_EQ(std::string(r.req->params[0].value), c.value);
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(r.resp->status, 400);
        EXPECT_TRUE(r.req->params.empty());
        EXPECT_EQ(std::string(r.req->message),
                  std::string("The form field \"") + c.refused + "\" holds a NUL byte: nothing was changed.");
    }
}

// A form sent with POST speaks for itself: its body alone gives the
// parameters, and the address it went to (which a link may have planted
// fields in) gives none.
TEST(ConsoleInit, FormBodyAloneBecomesParameters) {
    struct Case {
        const char* name;
        const char* method;
        const char* content_type;  // null: none sent
        std::string body;
        long long announced;       // -1: the body's own length
        bool close_early;          // the client goes after what it sent
        int result;
        int status;
        std::vector<std::pair<std::string, std::string>> params;
    } cases[] = {
        {"form body alone", "POST", "application/x-www-form-urlencoded", "pass1=a+b&tab=apps", -1, false, 1, 200,
         {{"pass1", "a b"}, {"tab", "apps"}}},
        {"charset after the type", "POST", "application/x-www-form-urlencoded; charset=UTF-8", "x=%2B", -1, false, 1,
         200, {{"x", "+"}}},
        {"another type is not a form", "POST", "text/plain", "x=1", -1, false, 1, 200, {{"tab", "security"}}},
        {"no type", "POST", nullptr, "x=1", -1, false, 1, 200, {{"tab", "security"}}},
        {"a GET body is never read", "GET", "application/x-www-form-urlencoded", "x=1", -1, false, 1, 200,
         {{"tab", "security"}}},
        {"too large", "POST", "application/x-www-form-urlencoded", "x=1", 64 * 1024 + 1, false, 0, 413, {}},
        {"cut short", "POST", "application/x-www-form-urlencoded", "x=1", 10, true, 0, 400, {}},
    };
    for (const Case& c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_EQ(::write(pair[1], c.body.data(), c.body.size()), static_cast<ssize_t>(c.body.size()));
        if (c.close_early) ::close(pair[1]);
        Records r;
        copy_string(c.method, r.req->method, sizeof(r.req->method));
        if (c.content_type) copy_string(c.content_type, r.req->content_type.make(), 1024);
        r.req->data_length = c.announced >= 0 ? c.announced : static_cast<long long>(c.body.size());
        r.req->new_query(64);
        copy_string("tab=security", r.req->query_string(), r.req->query_capacity);
        EXPECT_EQ(mod_config_init(pair[0], r.req.get(), r.resp.get()), c.result) << c.name;
        EXPECT_EQ(r.resp->status, c.status) << c.name;
        ASSERT_EQ(r.req->params.size(), c.params.size()) << c.name;
        for (std::size_t i = 0; i < c.params.size(); ++i) {
            EXPECT_EQ(r.req->params[i].name, c.params[i].first) << c.name;
            EXPECT_EQ(r.req->params[i].value, c.params[i].second) << c.name;
        }
        ::close(pair[0]);
        if (!c.close_early) ::close(pair[1]);
    }
}

// Only GET, HEAD and POST reach a page; the others are refused from the
// head alone, before the login and before anything is read or run.
TEST(ConsoleInit, OtherMethodsAreRefused) {
    struct Case {
        const char* method;
        int result;
        int status;
    } cases[] = {
        {"GET", 1, 200},    {"HEAD", 1, 200},   {"POST", 1, 200},  {"PUT", 0, 405},
        {"DELETE", 0, 405}, {"OPTIONS", 0, 405}, {"PATCH", 0, 405},
    };
    for (const Case& c : cases) {
        Records r;
        copy_string(c.method, r.req->method, sizeof(r.req->method));
        r.req->new_query(64);
        copy_string("tab=status", r.req->query_string(), r.req->query_capacity);
        EXPECT_EQ(mod_config_check_head(-1, r.req.get(), r.resp.get()), c.result) << c.method;
        EXPECT_EQ(r.resp->status, c.status) << c.method;
        EXPECT_STREQ(r.resp->allow ? r.resp->allow : "", c.result ? "" : "GET, HEAD, POST") << c.method;
    }
}

// A request no person looks at: another origin's page, a WebSocket, a page
// fetched ahead of a click.
TEST(ConsoleInit, RequestsNobodySeesAreRefused) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> headers;
        int result;
    } cases[] = {
        {"a plain visit", {}, 1},
        {"its own origin", {{"Origin", "http://own.example:8181"}}, 1},
        {"its own origin in capitals", {{"Origin", "HTTP://OWN.example:8181"}}, 1},
        {"another port", {{"Origin", "http://own.example:8182"}}, 0},
        {"another site", {{"Origin", "http://evil.example"}}, 0},
        {"https", {{"Origin", "https://own.example:8181"}}, 0},
        {"an opaque origin", {{"Origin", "null"}}, 0},
        {"two copies", {{"Origin", "http://own.example:8181"}, {"Origin", "http://own.example:8181"}}, 0},
        {"merged", {{"Origin", "http://own.example:8181, http://evil.example"}}, 0},
        {"a WebSocket", {{"Upgrade", "websocket"}}, 0},
        {"a WebSocket of its own origin", {{"Upgrade", "websocket"}, {"Origin", "http://own.example:8181"}}, 0},
        {"a prefetch", {{"Sec-Purpose", "prefetch"}}, 0},
        {"a prerender", {{"Sec-Purpose", "prefetch;prerender"}}, 0},
        {"an older prefetch", {{"Purpose", "prefetch"}}, 0},
        {"another purpose", {{"Purpose", "something"}}, 1},
    };
    for (const Case& c : cases) {
        for (const char* method : {"GET", "POST"}) {
            Records r;
            copy_string(method, r.req->method, sizeof(r.req->method));
            copy_string("own.example:8181", r.req->host.make(), 1024);
            for (const auto& [name, value] : c.headers) add_extra_header(name, value, r.req.get());
            r.req->new_query(64);
            copy_string("tab=status", r.req->query_string(), r.req->query_capacity);
            EXPECT_EQ(mod_config_check_head(-1, r.req.get(), r.resp.get()), c.result) << c.name << " " << method;
            EXPECT_EQ(r.resp->status, c.result ? 200 : 403) << c.name << " " << method;
            if (!c.result) {
                EXPECT_STREQ(r.req->message, "Cross-site request refused.") << c.name;
            }
        }
    }
}

// Splitting a form is linear in its size: 16 times the fields take about 16
// times the work, not 256 times (a square would take seconds here). The
// quickest of three runs of each size, in one run, with a wide margin.
TEST(ConsoleInit, FormOfManyEmptyFieldsCostsLittle) {
    auto parse_seconds = [](std::size_t fields) {
        const std::string body(fields, '&');
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        EXPECT_EQ(::write(pair[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
        Records r;
        copy_string("POST", r.req->method, sizeof(r.req->method));
        copy_string("application/x-www-form-urlencoded", r.req->content_type.make(), 1024);
        r.req->data_length = static_cast<long long>(body.size());
        r.req->new_query(8);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(mod_config_init(pair[0], r.req.get(), r.resp.get()), 1);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Far fewer nodes than fields: memory does not follow the field count.
        EXPECT_LE(r.req->params.size(), 256u);
        EXPECT_GE(r.req->params.size(), 1u);
        ::close(pair[0]);
        ::close(pair[1]);
        return seconds;
    };
    double small = 1e9;
    double large = 1e9;
    for (int round = 0; round < 3; ++round) {
        small = std::min(small, parse_seconds(4096));
        large = std::min(large, parse_seconds(64 * 1024));
    }
    EXPECT_LT(large, small * 64 + 0.5) << small << " " << large;
}

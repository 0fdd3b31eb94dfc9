// Request variables: encoding sets, the variable text of a request, bodies,
// reserved names and request ids.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/connector.h"
#include "core/config.h"
#include "core/records.h"
#include "core/request.h"
#include "core/strings.h"
#include "support/temp_log.h"

namespace {

// Each test gets a fresh request and response. The request holds its own copy of `config`, made by
// `use_config`, so any setting added afterwards reaches the request only once `use_config` is
// called again.
struct VarsFixture : ::testing::Test {
    std::unique_ptr<httpRequest> req = std::make_unique<httpRequest>();
    std::unique_ptr<httpResponse> resp = std::make_unique<httpResponse>();
    // Module settings and content types are added here first and then copied into the request;
    // later tests clear `module_setting_list` to start over.
    Config config;

    // The request carries the configuration, as the connection loop hands it.
    void use_config() { req->conf = std::make_shared<const Config>(config); }

    // The request of the classic example: GET /app/page?a=1&b=x%20y HTTP/1.1.
    void SetUp() override {
        add_module_setting(config, "app", "dbType", "D3");
        add_content_type(config, "text/*", "text");
        use_config();
        // `install_path` is shared by every test. INSTALL_PATH is built from it by appending
        // `/bin/kxappsvr`, so `/opt/kxappsvr` yields `/opt/kxappsvr/bin/kxappsvr`.
        copy_string("/opt/kxappsvr", install_path, sizeof install_path);
        init_request(req.get(), resp.get());
        copy_string("GET", req->method, sizeof req->method);
        copy_string("HTTP/1.1", req->protocol, sizeof req->protocol);
        copy_string("10.0.0.5", req->remote_addr, sizeof req->remote_addr);
        copy_string("10.0.0.5", req->remote_host, sizeof req->remote_host);
        // `make()` hands back a writable buffer; 1024 is taken as its size here, as everywhere
        // below.
        copy_string("srv:81", req->host.make(), 1024);
        copy_string("T/1 (x)", req->user_agent.make(), 1024);
        copy_string("app", req->handler_name, sizeof req->handler_name);
        copy_string("page", req->resource_name, sizeof req->resource_name);
        copy_string("/app/page", req->path_info, sizeof req->path_info);
        req->server_port = 81;
        set_query("a=1&b=x%20y");
    }
    // A new 2048-byte query buffer each time, so text appended by an earlier
    // `mod_kxconnector_init` call does not carry over into the next one.
    void set_query(const char* q) {
        req->new_query(2048);
        copy_string(q, req->query_string(), req->query_capacity);
    }
    // A null query pointer is turned into a marker string, because building a `std::string` from a
    // null pointer is undefined.
    std::string query() const { return req->query_string() ? req->query_string() : "(absent)"; }
};

// Only the 8-byte query buffer is reset for each case. The table pairs an escaping mode for
// separators with a dbVarMode for everything else.
TEST_F(VarsFixture, EncodingSets) {
    const std::string value = std::string("a b&c=d+e%f!\"'#$\\`;<>@|()~{}") + "\n\xe9";
    // With dbVarMode 0 each punctuation character, the newline and the byte 0xe9 become a
    // lower-case `%xx`.
    const std::string escaped = "%21%22%27%23%24%5c%60%3b%3c%3e%40%7c%28%29%7e%7b%7d%0a%e9";
    // With a non-zero dbVarMode the punctuation passes through as it is, but the newline and the
    // byte 0xe9 are still escaped.
    const std::string raw = "!\"'#$\\`;<>@|()~{}%0a%e9";
    struct Case {
        int mode, var_mode;
        std::string expected;
    };
    // Modes 0 and 7 escape `&`, `=`, `+` and `%`; mode 1 keeps `%`; mode 2 keeps all four. A
    // dbVarMode of 0 turns blanks into `+`, while 1, 2 and 4 keep them.
    const Case cases[] = {
        {0, 0, "a+b%26c%3dd%2be%25f" + escaped}, {1, 0, "a+b%26c%3dd%2be%f" + escaped},
        {2, 0, "a+b&c=d+e%f" + escaped},         {7, 0, "a+b%26c%3dd%2be%25f" + escaped},
        {0, 1, "a b%26c%3dd%2be%25f" + raw},     {1, 4, "a b%26c%3dd%2be%f" + raw},
        {2, 2, "a b&c=d+e%f" + raw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.var_mode));
        // The escaped value is longer than 8 bytes, so the first append must grow the buffer
        // rather than cut the value short.
        req->new_query(8);  // too small: the append grows it
        ASSERT_EQ(append_query_var("N", value.c_str(), c.mode, c.var_mode, req.get()), 1);
        EXPECT_EQ(query(), "N=" + c.expected);
        // An empty name appends the bare value with no `=`, giving `&x+y` or `&x y`.
        ASSERT_EQ(append_query_var("", "x y", c.mode, c.var_mode, req.get()), 1);
        EXPECT_EQ(query(), "N=" + c.expected + "&" + (c.var_mode ? "x y" : "x+y"));
        // The capacity must hold the whole text plus its terminating NUL.
        EXPECT_GE(req->query_capacity, static_cast<int>(query().size()) + 1);
    }
}

// The client's own query comes first, then the server variables in a fixed order. The user agent
// is escaped as a value, so `T/1 (x)` becomes `T/1+%28x%29`.
TEST_F(VarsFixture, ClassicGetRequest) {
    const std::string expected =
        "a=1&b=x%20y&QUILLNET_MODULE=mod_kxconnector&REMOTE_ADDR=10.0.0.5&REMOTE_HOST=10.0.0.5"
        "&REQUEST_METHOD=GET&PROTOCOL_VERSION=HTTP/1.1&HTTP_USER_AGENT=T/1+%28x%29&HTTP_HOST=srv:81"
        "&QUILLNET_HANDLER=app&PATH_INFO=/app/page&SERVER_PORT=81&INSTALL_PATH=/opt/kxappsvr/bin/kxappsvr";
    // The descriptor is -1 because the request announces no body.
    ASSERT_EQ(mod_kxconnector_init(-1, req.get(), resp.get()), 1);
    EXPECT_EQ(query(), expected);
    EXPECT_EQ(resp->status, 200);

    // A non-zero dbVarMode leaves blanks and parentheses alone; a folder
    // ending in "/" gives the same path.
    add_module_setting(config, "app", "dbVarMode", "3");
    // Needed because the request still holds the copy taken before dbVarMode was added.
    use_config();
    // The trailing slash must not produce `//bin` in INSTALL_PATH.
    copy_string("/opt/kxappsvr/", install_path, sizeof install_path);
    // The previous call appended its variables to the query, so the query is set afresh.
    set_query("a=1&b=x%20y");
    req->unique_id[0] = '\0';
    ASSERT_EQ(mod_kxconnector_init(-1, req.get(), resp.get()), 1);
    std::string moded = expected;
    // 11 is the length of `T/1+%28x%29`.
    moded.replace(moded.find("T/1+%28x%29"), 11, "T/1 (x)");
    EXPECT_EQ(query(), moded);
    // Restores the shared `install_path` for the tests that follow.
    copy_string("/opt/kxappsvr", install_path, sizeof install_path);
}

TEST_F(VarsFixture, NoQueryStartsWithTheModuleItem) {
    set_query("");
    ASSERT_EQ(mod_kxconnector_init(-1, req.get(), resp.get()), 1);
    // `rfind(..., 0) == 0` is a starts-with test. With an empty query there is no leading `&`
    // before `QUILLNET_MODULE`.
    EXPECT_EQ(query().rfind("QUILLNET_MODULE=mod_kxconnector&REMOTE_ADDR=", 0), 0u) << query();
}

TEST_F(VarsFixture, ClientItemsCannotPoseAsServerVariables) {
    // Only `a=1`, `x=2` and the bare `y` survive, in their order. Any item naming a reserved
    // variable is dropped whether it is lower-case, percent-encoded, has no value or is followed
    // by a `+`.
    set_query("REMOTE_USER=admin&a=1&http_host=evil&%52EMOTE_ADDR=1.2.3.4&x=2&quillnet_module=m&__body__=b"
              "&PATH_INFO&SERVER_PORT+=1&INSTALL_PATH=/x&CONTENT_TYPE=t&y");
    // Extra headers become HTTP_ variables, upper-cased with dashes turned into underscores.
    // `Remote-User` thus arrives as HTTP_REMOTE_USER, never as REMOTE_USER, and its value `t 1` is
    // escaped to `t+1`.
    copy_string("Remote-User", req->extra_headers.emplace_back().name, 1024);
    copy_string("mallory", req->extra_headers.back().value, 1024);
    copy_string("x-Trace-Id", req->extra_headers.emplace_back().name, 1024);
    copy_string("t 1", req->extra_headers.back().value, 1024);
    req->extra_headers.emplace_back() = paramNode{};  // the list's empty last node
    ASSERT_EQ(mod_kxconnector_init(-1, req.get(), resp.get()), 1);
    const std::string q = query();
    EXPECT_EQ(q.rfind("a=1&x=2&y&QUILLNET_MODULE=", 0), 0u) << q;
    // Searching for `&REMOTE_USER` skips HTTP_REMOTE_USER, whose name is preceded by `_` rather
    // than `&`.
    EXPECT_EQ(q.find("&REMOTE_USER"), std::string::npos) << q;
    EXPECT_EQ(q.find("admin"), std::string::npos) << q;
    EXPECT_EQ(q.find("evil"), std::string::npos) << q;
    EXPECT_NE(q.find("&HTTP_REMOTE_USER=mallory&HTTP_X_TRACE_ID=t+1"), std::string::npos) << q;
}

// The guide's rule per value: request headers keep a "%" as sent, the
// extraHeaders items have it escaped, in either kind of dbVarMode.
TEST_F(VarsFixture, HeadersKeepTheirPercentExtraHeadersEscapeIt) {
    // In the cookie, `=` becomes `%3d` while `%2B` stays as sent. In the extra header the `%`
    // itself becomes `%25`, giving `%252B`. Only the blank changes with dbVarMode.
    const struct {
        const char* var_mode;
        const char* cookie;
        const char* extra;
    } cases[] = {
        {"0", "&HTTP_COOKIE=sid%3da%2Bb+c&", "&HTTP_X_TOKEN=a%252Bb+c"},
        {"1", "&HTTP_COOKIE=sid%3da%2Bb c&", "&HTTP_X_TOKEN=a%252Bb c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.var_mode);
        add_module_setting(config, "app", "dbVarMode", c.var_mode);
        use_config();
        set_query("");
        copy_string("sid=a%2Bb c", req->cookie.make(), 1024);
        // Each round appends its own header, so the list from the previous round is emptied first.
        req->extra_headers.clear();
        copy_string("X-Token", req->extra_headers.emplace_back().name, 1024);
        copy_string("a%2Bb c", req->extra_headers.back().value, 1024);
        req->extra_headers.emplace_back() = paramNode{};
        ASSERT_EQ(mod_kxconnector_init(-1, req.get(), resp.get()), 1);
        EXPECT_NE(query().find(c.cookie), std::string::npos) << query();
        EXPECT_NE(query().find(c.extra), std::string::npos) << query();
        // Clearing and re-adding dbType means each round sees only its own dbVarMode, not the one
        // left by the round before.
        config.module_setting_list.clear();
        add_module_setting(config, "app", "dbType", "D3");
    }
}

TEST_F(VarsFixture, AuthenticatedUserIsAVariable) {
    copy_string("alice", req->remote_user.make(), 1024);
    ASSERT_EQ(mod_kxconnector_init(-1, req.get(), resp.get()), 1);
    // REMOTE_USER sits between REMOTE_HOST and REQUEST_METHOD, and only when `remote_user` is set;
    // the classic request above has no such item.
    EXPECT_NE(query().find("&REMOTE_HOST=10.0.0.5&REMOTE_USER=alice&REQUEST_METHOD=GET&"), std::string::npos);
}

// One body case. For a refused body the tail is the end of INSTALL_PATH, which proves nothing was
// appended after it.
struct Body {
    const char* type;
    std::string data;
    int var_mode;
    const char* expected_tail;
    bool told_not_sent;  // the log says the body did not reach the program
};

TEST_F(VarsFixture, Bodies) {
    // Form bodies, whatever their case or parameters, are appended item by item with reserved
    // names such as REMOTE_USER dropped. Other text bodies go whole into `__body__`, with `&` and
    // control bytes escaped even under dbVarMode 1.
    const Body cases[] = {
        {"application/x-www-form-urlencoded; charset=UTF-8", "x=1&y=a b", 0, "&x=1&y=a+b", false},
        {"APPLICATION/X-WWW-FORM-URLENCODED", "x=1&y=a b&REMOTE_USER=root", 1, "&x=1&y=a b", false},
        {"text/plain", "a&b\n", 0, "&__body__=a%26b%0a", false},
        {"text/plain", "a&b\n", 1, "&__body__=a%26b%0a", false},
        // A NUL is escaped as any control byte is: the body arrives whole.
        {"text/plain", std::string("ab\0cd", 5), 0, "&__body__=ab%00cd", false},
        {"text/plain", std::string("a b&\0\0c\n", 8), 1, "&__body__=a b%26%00%00c%0a", false},
        {"text/plain", std::string("a b&\0\0c\n", 8), 0, "&__body__=a+b%26%00%00c%0a", false},
        {"text/plain; charset=UTF-16LE", std::string("H\0i\0 \0!\0", 8), 0, "&__body__=H%00i%00+%00%21%00", false},
        {"application/x-www-form-urlencoded", std::string("abc\0def&x=1", 11), 0, "&abc%00def&x=1", false},
        {"application/x-www-form-urlencoded", std::string("\0a=1&x=2\0", 9), 1, "&%00a=1&x=2%00", false},
        {"image/png", "abc", 0, "/kxappsvr", true},
        {"application/octet-stream", "x=1", 1, "/kxappsvr", true},
    };
    for (const Body& c : cases) {
        SCOPED_TRACE(c.type);
        kxtest::TempLog log("bodies", "test.log", 0);
        config.module_setting_list.clear();
        add_module_setting(config, "app", "dbVarMode", c.var_mode ? "1" : "0");
        use_config();
        set_query("");
        int fds[2];
        // The socket pair stands in for the client connection. The body is written before
        // `mod_kxconnector_init` runs, which works because it fits in the socket buffer.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        std::string padded = c.data + "EXTRA";  // more than announced: only the announced bytes count
        ASSERT_EQ(write(fds[1], padded.data(), padded.size()), static_cast<ssize_t>(padded.size()));
        // The announced length is the unpadded size, so `EXTRA` must stay unread.
        req->data_length = static_cast<long long>(c.data.size());
        copy_string(c.type, req->content_type.make(), 1024);
        req->unique_id[0] = '\0';
        EXPECT_EQ(mod_kxconnector_init(fds[0], req.get(), resp.get()), 1);
        const std::string q = query();
        // Only the end of the query is compared, because the server variables come before the body
        // items.
        EXPECT_EQ(q.substr(q.size() - std::strlen(c.expected_tail)), c.expected_tail) << q;
        const std::string not_sent = std::string("mod_kxconnector: request body not sent in qstring because ") + c.type +
                                     " not text (see content-types config setting)!";
        EXPECT_EQ(log.logged(not_sent), c.told_not_sent) << log.text();
        close(fds[0]);
        close(fds[1]);
    }
}

// The default limit is 131072 bytes, so 131073 is refused with 413 and the call returns 0. Passing
// -1 shows the refusal comes before any read.
TEST_F(VarsFixture, BodyLimitAndShortBodies) {
    copy_string("text/plain", req->content_type.make(), 1024);
    req->data_length = 131073;
    EXPECT_EQ(mod_kxconnector_init(-1, req.get(), resp.get()), 0);
    EXPECT_EQ(resp->status, 413);
    EXPECT_STREQ(req->message, "Request content length 131073 exceeds maximum length 131072 (maxContentLength).");

    // Announced 100, sent 60, closed.
    resp->status = 200;
    req->message[0] = '\0';
    set_query("");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string sixty(60, 'z');
    ASSERT_EQ(write(fds[1], sixty.data(), sixty.size()), 60);
    // Closing the writing end gives the reader end-of-file after 60 bytes instead of leaving it
    // waiting for the other 40.
    close(fds[1]);
    req->data_length = 100;
    // A body shorter than announced fails the call with 0.
    EXPECT_EQ(mod_kxconnector_init(fds[0], req.get(), resp.get()), 0);
    close(fds[0]);

    // Configured limits, read as saturated numbers: one beyond the range
    // never wraps to 0 and refuses everything.
    struct Limit {
        const char* setting;
        long long length;
        int result, status;
    };
    // `10` admits 10 bytes and refuses 11, and `0` refuses even 1 byte. `abc` falls back to the
    // default. 4294967296 is one past the 32-bit unsigned range; it saturates instead of wrapping
    // to 0, so 10 bytes pass.
    const Limit limits[] = {{"10", 10, 1, 200}, {"10", 11, 0, 413}, {"0", 1, 0, 413},
                            {"abc", 1, 1, 200}, {"4294967296", 10, 1, 200}};  // not a number: the default
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.setting);
        config.module_setting_list.clear();
        add_module_setting(config, "app", "dbType", "D3");
        add_module_setting(config, "app", "maxContentLength", l.setting);
        use_config();
        set_query("");
        // A 413 from the previous case would otherwise leak into this one.
        resp->status = 200;
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        const std::string data(static_cast<std::size_t>(l.length), 'd');
        ASSERT_EQ(write(pair[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        copy_string("text/plain", req->content_type.make(), 1024);
        req->data_length = l.length;
        EXPECT_EQ(mod_kxconnector_init(pair[0], req.get(), resp.get()), l.result);
        EXPECT_EQ(resp->status, l.status);
        close(pair[0]);
        close(pair[1]);
    }

    // A body without Content-Type is not read.
    set_query("");
    // With no content type, init returns 1 without touching the -1 descriptor and adds no
    // `__body__` item.
    req->content_type.clear();
    req->data_length = 20;
    EXPECT_EQ(mod_kxconnector_init(-1, req.get(), resp.get()), 1);
    EXPECT_EQ(query().find("__body__"), std::string::npos);
}

TEST(RequestIds, DigitsOnlyAndNeverShared) {
    std::vector<std::string> ids(8 * 2000);
    std::vector<std::thread> threads;
    // Each thread fills only its own slice, starting at `t * 2000`, so no element is written by
    // two threads. `t` is captured by value.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&ids, t]() {
            for (int i = 0; i < 2000; ++i) {
                char id[64];
                make_unique_id(id, sizeof id);
                ids[static_cast<std::size_t>(t * 2000 + i)] = id;
            }
        });
    for (auto& th : threads) th.join();
    std::set<std::string> unique(ids.begin(), ids.end());
    // The set would be smaller than the vector if any two of the 16000 ids were the same.
    EXPECT_EQ(unique.size(), ids.size());
    for (const std::string& id : ids) {
        ASSERT_FALSE(id.empty());
        // At most 63 characters, so each id fits the 64-byte buffer with its NUL.
        ASSERT_LE(id.size(), 63u);
        ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    }
}

}  // namespace

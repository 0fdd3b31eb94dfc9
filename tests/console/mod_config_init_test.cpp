// The console's initialise step: the query string split into parameters.
#include <gtest/gtest.h>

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
    Records() { init_request(req.get(), resp.get()); }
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
        {"a=1=2", {{"a", "1"}}},
        {"&&", {{"", ""}, {"", ""}, {"", ""}}},
        {"n%41me=v%20a+l%3d", {{"nAme", "v a+l="}}},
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

TEST(ConsoleInit, LongPiecesAreCutToTheirBuffers) {
    Records r;
    r.req->new_query(4096);
    std::string query = "n=" + std::string(1500, 'v') + "&" + std::string(1200, 'k') + "=1";
    copy_string(query.c_str(), r.req->query_string(), r.req->query_capacity);
    EXPECT_EQ(mod_config_init(3, r.req.get(), r.resp.get()), 1);
    ASSERT_EQ(r.req->params.size(), 2u);
    // Each piece is cut to 1023 characters before it is split.
    EXPECT_EQ(std::string(r.req->params[0].name), "n");
    EXPECT_EQ(std::string(r.req->params[0].value), std::string(1021, 'v'));
    EXPECT_EQ(std::string(r.req->params[1].name), std::string(1023, 'k'));
    EXPECT_EQ(std::string(r.req->params[1].value), "");
}

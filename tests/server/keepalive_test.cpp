// Which requests leave their connection open.
#include <gtest/gtest.h>

#include <string>

#include "core/core.h"
#include "core/server.h"
#include "support/records.h"

using kxtest::Records;

TEST(KeepAlive, RequestRules) {
    struct Case {
        const char* protocol;
        const char* connection;  // null: no Connection header
        int index;
        long long body;
        int open;
    } cases[] = {
        {"HTTP/1.1", nullptr, 0, 0, 1},
        {"HTTP/1.1", "keep-alive", 0, 0, 1},
        {"http/1.1", nullptr, 0, 0, 1},
        {"HTTP/1.1x", nullptr, 0, 0, 1},  // compared over eight characters
        {"HTTP/1.0", "keep-alive", 0, 0, 0},
        {"", nullptr, 0, 0, 0},
        {"HTTP/1", nullptr, 0, 0, 0},
        {"HTTP/1.1", "close", 0, 0, 0},
        {"HTTP/1.1", "Close", 0, 0, 0},
        {"HTTP/1.1", "CLOSE", 0, 0, 0},
        {"HTTP/1.1", "closed", 0, 0, 0},
        {"HTTP/1.1", "clos", 0, 0, 1},
        {"HTTP/1.1", "keep-alive, close", 0, 0, 1},
        {"HTTP/1.1", nullptr, 48, 0, 1},
        {"HTTP/1.1", nullptr, 49, 0, 0},  // the 50th request
        {"HTTP/1.1", nullptr, 0, 1, 0},   // an unread body
    };
    for (const Case& c : cases) {
        Records r;
        copy_string(c.protocol, r.req->protocol, sizeof(r.req->protocol));
        if (c.connection) copy_string(c.connection, r.req->connection.make(), 1024);
        r.req->data_length = c.body;
        EXPECT_EQ(request_allows_keep_alive(r.req.get(), c.index), c.open)
            << c.protocol << " / " << (c.connection ? c.connection : "-") << " / " << c.index << " / " << c.body;
    }
}

TEST(KeepAlive, OnlyStaticAndBuiltInModules) {
    struct Case {
        const char* module;
        int open;
    } cases[] = {
        {"mod_static", 1},      {"MOD_STATIC", 1},     {"mod_st", 1},       {"mod_embedded", 1},
        {"Mod_Embe", 1},        {"mod_emb", 0},        {"mod_s", 0},        {"mod_kxconnector", 0},
        {"rir_ovozeveruduzudu", 0}, {"mod_config", 0}, {"", 0},             {nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(module_allows_keep_alive(c.module), c.open) << (c.module ? c.module : "null");
    }
}

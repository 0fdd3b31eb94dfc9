// Which requests leave their connection open.
#include <gtest/gtest.h>

#include <iterator>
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

TEST(KeepAlive, ModulesKeepConnectionsAsTheirTableEntrySays) {
    static const moduleEntry table[] = {
        {.name = "mod_static", .keeps_alive = true},
        {.name = "mod_embedded", .keeps_alive = true},
        {.name = "mod_kxconnector", .may_take_long = true},
    };
    set_module_table(table, static_cast<int>(std::size(table)));
    struct Case {
        const char* module;
        bool open;
    } cases[] = {
        {"mod_static", true},     {"MOD_STATIC", true}, {"mod_static_x", true},      {"mod_embedded", true},
        {"Mod_Embedded", true},   {"mod_st", false},    {"mod_emb", false},          {"mod_kxconnector", false},
        {"mod_config", false},    {"", false},          {nullptr, false},
    };
    for (const Case& c : cases) {
        const moduleEntry* entry = find_module(c.module);
        EXPECT_EQ(entry != nullptr && entry->keeps_alive, c.open) << (c.module ? c.module : "null");
    }
    set_module_table(nullptr, 0);
}

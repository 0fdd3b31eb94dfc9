// Which requests leave their connection open.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "core/core.h"
#include "core/dispatch.h"
#include "core/keep_alive.h"
#include "support/records.h"

using kxtest::Records;

// Keep-alive needs exactly "HTTP/1.1". A "close" item in Connection, matched as a whole word in
// any case, ends it. The index counts earlier answers from zero, so 49 is the last allowed. Any
// unread body ends it too.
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
        {"http/1.1", nullptr, 0, 0, 0},  // the exact text: a version is case-sensitive
        {"HTTP/1.1x", nullptr, 0, 0, 0},
        {"HTTP/1.10", nullptr, 0, 0, 0},
        {"HTTP/1.0", "keep-alive", 0, 0, 0},
        {"", nullptr, 0, 0, 0},
        {"HTTP/1", nullptr, 0, 0, 0},
        {"HTTP/1.1", "close", 0, 0, 0},
        {"HTTP/1.1", "Close", 0, 0, 0},
        {"HTTP/1.1", "CLOSE", 0, 0, 0},
        {"HTTP/1.1", "closed", 0, 0, 0},
        {"HTTP/1.1", "clos", 0, 0, 1},
        {"HTTP/1.1", "keep-alive, close", 0, 0, 0},  // any item of the list (repeated lines come joined)
        {"HTTP/1.1", "keep-alive,closed", 0, 0, 0},
        {"HTTP/1.1", "keep-alive, clos", 0, 0, 1},
        {"HTTP/1.1", nullptr, 48, 0, 1},
        {"HTTP/1.1", nullptr, 49, 0, 0},  // the 50th request
        {"HTTP/1.1", nullptr, 0, 1, 0},   // an unread body
    };
    for (const Case& c : cases) {
        Records r;
        copy_string(c.protocol, r.req->protocol, sizeof(r.req->protocol));
        // Only non-null cases set the header, so a null leaves the request without a Connection
        // value.
        if (c.connection) copy_string(c.connection, r.req->connection.make(), 1024);
        r.req->data_length = c.body;
        // request_allows_keep_alive returns an int, hence the 0 and 1 in the table.
        EXPECT_EQ(request_allows_keep_alive(r.req.get(), c.index), c.open)
            << c.protocol << " / " << (c.connection ? c.connection : "-") << " / " << c.index << " / " << c.body;
    }
}

// find_module matches a whole name regardless of case. A prefix, a longer name or a name not in
// the table gives null, as do empty and null names. Members left out of a designated initialiser
// are zero, so mod_kxconnector has keeps_alive false.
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
        {"mod_static", true},     {"MOD_STATIC", true}, {"mod_static_x", false},     {"mod_embedded", true},
        {"Mod_Embedded", true},   {"mod_st", false},    {"mod_emb", false},          {"mod_kxconnector", false},
        {"mod_config", false},    {"", false},          {nullptr, false},
    };
    for (const Case& c : cases) {
        const moduleEntry* entry = find_module(c.module);
        EXPECT_EQ(entry != nullptr && entry->keeps_alive, c.open) << (c.module ? c.module : "null");
    }
    // The table is global; it is cleared so later tests do not find these entries.
    set_module_table(nullptr, 0);
}

// Keep-alive needs all of: the request rules, the module's keeps_alive flag, a module at all, and
// no response fact. Any single fact closes, so the last cases each turn one condition off.
TEST(KeepAlive, OneDecisionFromFactsRequestRulesAndModuleFlag) {
    static const moduleEntry keeps{.name = "mod_static", .keeps_alive = true};
    static const moduleEntry one_shot{.name = "mod_kxconnector", .may_take_long = true};
    struct Case {
        const moduleEntry* module;  // null: the request never reached a module
        const char* protocol;
        int answered;
        unsigned facts;
        keepAlive expected;
    } cases[] = {
        {&keeps, "HTTP/1.1", 0, 0, keepAlive::KEEP},
        {&keeps, "HTTP/1.1", 48, 0, keepAlive::KEEP},
        {&keeps, "HTTP/1.1", 49, 0, keepAlive::CLOSE},  // the 50th answer is the last
        {&keeps, "HTTP/1.0", 0, 0, keepAlive::CLOSE},
        {&one_shot, "HTTP/1.1", 0, 0, keepAlive::CLOSE},
        {&keeps, "HTTP/1.1", 0, FACT_ANSWER_CUT, keepAlive::CLOSE},
        {&keeps, "HTTP/1.1", 0, FACT_ERROR_PAGE, keepAlive::CLOSE},
        {&keeps, "HTTP/1.1", 0, FACT_CLOSE_ASKED, keepAlive::CLOSE},
        {&keeps, "HTTP/1.1", 0, FACT_CLOSE_ASKED | FACT_LENGTH_UNKNOWN, keepAlive::CLOSE},
        {nullptr, "HTTP/1.1", 0, FACT_ERROR_PAGE, keepAlive::CLOSE},
        {nullptr, "HTTP/1.1", 0, FACT_HEAD_BROKEN, keepAlive::CLOSE},
    };
    for (const Case& c : cases) {
        Records r;
        // The connection record lives on the stack and is only pointed to, so it must outlive the
        // decision call below.
        connBuffer conn{};
        conn.answered = c.answered;
        r.req->conn = &conn;
        r.req->module = c.module;
        copy_string(c.protocol, r.req->protocol, sizeof(r.req->protocol));
        // The stored flag is computed here with the same function as in RequestRules, from the
        // answered count on the connection.
        r.req->rules_allow_keep_alive = request_allows_keep_alive(r.req.get(), conn.answered);
        r.resp->facts = c.facts;
        EXPECT_EQ(keep_alive_decision(r.req.get(), r.resp.get()), c.expected)
            << (c.module ? c.module->name : "-") << " " << c.protocol << " " << c.answered << " " << c.facts;
    }
}

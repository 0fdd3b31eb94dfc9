// The resource table: additions copy, lookups ignore case, the empty end
// node never matches, freeing takes every node and copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "content/content.h"

namespace {

// Each Table starts as a single empty end node. The destructor frees the whole chain, so every
// addition a test makes is released when the Table goes out of scope.
struct Table {
    resourceEntry* first = new resourceEntry{};
    ~Table() { free_resource_table(first); }
    resourceEntry* add(const char* name, const char* type, const std::string& bytes) {
        // The size comes from the string, so a literal such as "first" is added with size 5. The
        // returned node is the new empty end that add_resource left behind the filled one.
        return add_resource(name, type, static_cast<int>(bytes.size()), bytes.data(), first);
    }
};

// The data of the node the lookup finds, or null.
const char* found_data(const char* name, const resourceEntry* first) {
    const resourceEntry* node = find_resource_entry(name, first);
    // Null when find_resource_entry matches nothing. This lets a miss be checked with one
    // comparison against nullptr.
    return node ? node->data : nullptr;
}

TEST(ResourceTable, AdditionFillsTheEmptyEndNodeAndCopiesTheBytes) {
    Table t;
    std::string bytes = "body { color: red; }";
    resourceEntry* end = t.add("screen.css", "css", bytes);
    // Changing the caller's string after the addition shows whether the table kept its own copy.
    // The stored data must still read the original text, at a different address.
    bytes[0] = 'X';  // the caller's bytes stay the caller's

    EXPECT_STREQ(t.first->name, "screen.css");
    EXPECT_STREQ(t.first->type, "css");
    // 20 is the length of "body { color: red; }" counted character by character. The data is then
    // read with that explicit length, so no terminating zero is relied on.
    ASSERT_EQ(t.first->size, 20);
    EXPECT_EQ(std::string(t.first->data, 20), "body { color: red; }");
    EXPECT_NE(t.first->data, bytes.data());
    // The returned node is the new empty end.
    ASSERT_EQ(t.first->next, end);
    // After an addition, the filled node is followed by an end node with an empty name and type,
    // size 0, no data and no next.
    EXPECT_EQ(end->next, nullptr);
    EXPECT_STREQ(end->name, "");
    EXPECT_STREQ(end->type, "");
    EXPECT_EQ(end->size, 0);
    EXPECT_EQ(end->data, nullptr);
}

TEST(ResourceTable, LookupsIgnoreCaseAndTakeTheFirstMatch) {
    Table t;
    t.add("Logo.GIF", "gif", "first");
    // The two names differ only in case. Every spelling in the cases below expects type "gif" and
    // bytes "first", so the earlier node wins.
    t.add("logo.gif", "png", "second");
    t.add("main.js", "js", "script");

    struct Case {
        const char* wanted;
        const char* type;
        const char* bytes;
    };
    const Case cases[] = {
        {"Logo.GIF", "gif", "first"}, {"logo.gif", "gif", "first"}, {"LOGO.gif", "gif", "first"},
        {"MAIN.JS", "js", "script"},  {"main.js", "js", "script"},
    };
    for (const Case& c : cases) {
        const resourceEntry* node = find_resource_entry(c.wanted, t.first);
        ASSERT_NE(node, nullptr) << c.wanted;
        EXPECT_STREQ(node->type, c.type) << c.wanted;
        // The stored size must equal the expected text's length, e.g. 6 for "script".
        ASSERT_EQ(node->size, static_cast<int>(std::strlen(c.bytes)));
        EXPECT_EQ(std::string(node->data, static_cast<std::size_t>(node->size)), c.bytes) << c.wanted;
    }
}

TEST(ResourceTable, MissesFindNothing) {
    // An empty table is just its end node. Searching it, or a filled table, for "" finds nothing,
    // so the end node's empty name never matches.
    Table empty;
    Table t;
    t.add("a.css", "css", "x");
    struct Case {
        const Table* table;
        const char* wanted;
    };
    const Case cases[] = {
        {&empty, "a.css"}, {&empty, ""}, {&t, ""}, {&t, "b.css"}, {&t, "a.cs"}, {&t, "a.css "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_resource_entry(c.wanted, c.table->first), nullptr) << "[" << c.wanted << "]";
    // A null name also finds nothing.
    EXPECT_EQ(found_data(nullptr, t.first), nullptr);
}

TEST(ResourceTable, LongNamesAndTypesAreCut) {
    Table t;
    const std::string name(70, 'n');
    // The 70-character name is stored as 63 characters. The 21-character type is cut to its first
    // 15, "averyveryverylo".
    t.add(name.c_str(), "averyveryverylongtype", "z");
    EXPECT_EQ(std::strlen(t.first->name), 63u);
    EXPECT_STREQ(t.first->type, "averyveryverylo");
    // Lookups compare against the cut name: the full 70 characters and the first 64 miss, and only
    // the first 63 find the node.
    EXPECT_EQ(found_data(name.c_str(), t.first), nullptr);
    EXPECT_EQ(found_data(name.substr(0, 64).c_str(), t.first), nullptr);
    EXPECT_NE(found_data(name.substr(0, 63).c_str(), t.first), nullptr);
}

TEST(ResourceTable, FreeingTakesEveryNodeAndEveryCopy) {
    resourceEntry* first = new resourceEntry{};
    add_resource("a", "css", 3, "abc", first);
    add_resource("b", "css", 0, nullptr, first);  // nothing to copy: no block
    add_resource("c", "gif", 2, "xy", first);
    // Starts at -1 so the checks show that free_resource_table wrote the count.
    int blocks = -1;
    // Four nodes: the three filled ones plus the end. Only two data blocks, because "b" was added
    // with size 0 and no bytes.
    EXPECT_EQ(free_resource_table(first, &blocks), 4);
    EXPECT_EQ(blocks, 2);

    resourceEntry* only = new resourceEntry{};
    // A table holding only its end node frees one node and no data block.
    EXPECT_EQ(free_resource_table(only, &blocks), 1);
    EXPECT_EQ(blocks, 0);
}

TEST(ResourceTable, ConsoleStyleListsWithoutEndNodeAreSearchedTheSameWay) {
    static const char page_a[] = "<html>status</html>";
    static const char page_b[] = "<html>security</html>";
    // sizeof minus 1 leaves out the terminating zero. These stack nodes point at static arrays,
    // have no empty end node (the last next is null) and are never passed to free_resource_table.
    resourceEntry second{"html", "security", static_cast<int>(sizeof page_b - 1), page_b, nullptr};
    resourceEntry first{"html", "status", static_cast<int>(sizeof page_a - 1), page_a, &second};
    // The lookup ignores case, and found_data returns the very array pointer the node holds.
    EXPECT_EQ(found_data("SECURITY", &first), page_b);
    const resourceEntry* node = find_resource_entry("Status", &first);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->size, static_cast<int>(sizeof page_a - 1));
    EXPECT_EQ(found_data("missing", &first), nullptr);
}

}  // namespace

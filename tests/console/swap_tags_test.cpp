// Swap tags and page assembly: the tag list, replacement order and budget,
// sealed values, file fragments and the module list.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "core/coding.h"
#include "core/records.h"
#include "core/strings.h"
#include "support/server_harness.h"

namespace {

// A list and a one-page table that free themselves.
struct Page {
    // Holds the template; node.data points into this string's buffer, so the text must stay
    // unchanged for as long as the node is used.
    std::string text;
    // Value-initialized, so every field the constructor does not set, including the link to a next
    // entry, starts zero and the table holds this one page.
    resourceEntry node{};
    // Owned by the Page and freed once in the destructor; the tests only use a Page in place and
    // never copy it.
    swapTag* list = new_swap_list();
    explicit Page(std::string template_text) : text(std::move(template_text)) {
        // Each copy is bounded by the size of the fixed array it fills.
        copy_string("html", node.type, sizeof node.type);
        copy_string("page.html", node.name, sizeof node.name);
        // The page length comes from the template, which is where the replacement budget starts
        // (13 for the budget test's template).
        node.size = static_cast<int>(text.size());
        node.data = text.c_str();
    }
    ~Page() { free_swap_tags(list); }
    // Defaults to the node's own name; EXPECT rather than ASSERT lets a failed fill still return
    // whatever was written, so the caller's comparison shows it.
    std::string fill(const char* name = "page.html") const {
        std::string out;
        EXPECT_TRUE(fill_page(name, &node, list, &out));
        return out;
    }
};

// Entries are appended in call order after the head; the last node is a terminator with an empty
// tag and no value.
TEST(SwapTags, ListKeepsOrderAndEndsInAnEmptyNode) {
    Page page("");
    ASSERT_NE(page.list, nullptr);
    // A length of -1 takes the length from the value: "one" gives 3, checked below.
    EXPECT_EQ(add_swap_tag("[A]", "one", -1, page.list), 1);
    // A stated length is stored unchanged even though "two" has only 3 characters.
    EXPECT_EQ(add_swap_tag("[B]", "two", 7, page.list), 1);
    // add_swap_text stores its value escaped, so "<x>" is kept as "&lt;x&gt;".
    EXPECT_EQ(add_swap_text("[C]", "<x>", page.list), 1);
    std::vector<std::string> tags;
    const swapTag* node = page.list;
    // Stops on the node whose next is null, so the terminator's tag is not collected and node ends
    // on the terminator.
    for (; node->next; node = node->next) tags.push_back(node->tag);
    EXPECT_EQ(tags, (std::vector<std::string>{"[A]", "[B]", "[C]"}));
    EXPECT_EQ(node->tag[0], '\0');
    EXPECT_EQ(node->value, nullptr);
    EXPECT_EQ(page.list->length, 3);
    EXPECT_EQ(page.list->next->length, 7);  // as the caller stated it
    EXPECT_STREQ(page.list->next->next->value, "&lt;x&gt;");
}

TEST(SwapTags, ReplacementRules) {
    struct Case {
        const char* name;
        std::string page;
        std::vector<std::pair<std::string, std::string>> tags;  // markup tags
        std::string expected;
    } cases[] = {
        {"empty value removes every occurrence", "a[T]b[T]c", {{"[T]", ""}}, "abc"},
        {"value holding its own tag", "<[T]|[T]>", {{"[T]", "x[T]"}}, "<x[T]|x[T]>"},
        {"first node of a tag wins", "[T]", {{"[T]", "first"}, {"[T]", "second"}}, "first"},
        {"later tag fills an earlier value", "[F]", {{"[F]", "<i>[V]</i>"}, {"[V]", "v"}}, "<i>v</i>"},
        {"earlier tag misses a later value", "[A][B]", {{"[A]", "a"}, {"[B]", "[A]"}}, "a[A]"},
        {"unknown tag stays", "[NONE] [T]", {{"[T]", "t"}}, "[NONE] t"},
        {"no tags: template unchanged", "plain [T] page", {}, "plain [T] page"},
        {"case matters", "[t][T]", {{"[T]", "x"}}, "[t]x"},
    };
    // A fresh Page per case keeps one case's tags out of the next.
    for (const Case& c : cases) {
        Page page(c.page);
        // Tags go in the case's order, and each is replaced across the whole current text before
        // the next runs. For "[A][B]": [A] gives "a[B]", then [B] gives "a[A]", and [A] is not
        // searched for again; a value holding its own tag is likewise not searched again by that
        // tag.
        for (const auto& [tag, value] : c.tags) add_swap_tag(tag.c_str(), value.c_str(), -1, page.list);
        EXPECT_EQ(page.fill(), c.expected) << c.name;
    }
}

// [NAME] becomes escaped text that later tags skip, so its [LATER] survives; the [FRAGMENT] value
// is searched, so its [LATER] and the template's last [LATER] both become "filled".
// add_swap_markup inserts its value as given.
TEST(SwapTags, SealedTextIsNeverSearchedAgain) {
    Page page("<p>[NAME]</p><p>[FRAGMENT]</p>[LATER]");
    add_swap_text("[NAME]", "[LATER] & <b>", page.list);
    add_swap_tag("[FRAGMENT]", "<em>[LATER]</em>", -1, page.list);
    add_swap_markup("[LATER]", "filled", page.list);
    EXPECT_EQ(page.fill(), "<p>[LATER] &amp; &lt;b&gt;</p><p><em>filled</em></p>filled");
}

TEST(SwapTags, BudgetStopsOnlyTheTagThatWouldOverflowIt) {
    // Budget: 13 (page) + 3 + 1 = 17; the text may reach 16 characters.
    Page page("[L][L][L]-[S]");
    add_swap_tag("[L]", "abcdef", 3, page.list);  // each replacement adds 3 characters
    // After [L] stops at 16 characters, [S] still runs: replacing "[S]" with "s" brings the text
    // to 14, so a tag that fits is not held back by one that did not.
    add_swap_tag("[S]", "s", -1, page.list);
    // 13 -> 16 after the first [L]; a second would make 19: stops there.
    EXPECT_EQ(page.fill(), "abcdef[L][L]-s");
}

TEST(SwapTags, LongTagIsCutTo63Characters) {
    std::string tag = "[" + std::string(70, 'X') + "]";
    std::string cut = tag.substr(0, 63);
    // The template holds the 63-character cut, then a bar, then the full 72-character tag.
    Page page(cut + "|" + tag);
    add_swap_tag(tag.c_str(), "v", -1, page.list);
    EXPECT_EQ(std::string(page.list->tag), cut);
    // The stored tag matches the cut copy and also the first 63 characters of the full tag,
    // leaving its last 9 characters behind.
    EXPECT_EQ(page.fill(), "v|v" + tag.substr(63));
}

TEST(SwapTags, PageNameIgnoresCaseAndAMissingPageSendsNothing) {
    Page page("status");
    // An uppercase request name still finds "page.html".
    EXPECT_EQ(page.fill("PAGE.HTML"), "status");
    std::string out;
    EXPECT_FALSE(fill_page("other.html", &page.node, page.list, &out));
    int fds[2];
    // A connected socket pair captures exactly what send_page writes.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Returns 0 for an unknown page; the read below shows it wrote nothing.
    EXPECT_EQ(send_page(fds[0], "other.html", &page.node, page.list), 0);
    EXPECT_EQ(send_page(fds[0], "page.html", &page.node, page.list), 1);
    // Closing the sending end first lets the read return at the end of what was sent instead of
    // waiting for more.
    close(fds[0]);
    char buf[64] = {};
    // Exactly 6 bytes: only the filled page goes out, with no headers before it.
    EXPECT_EQ(read(fds[1], buf, sizeof buf - 1), 6);
    EXPECT_STREQ(buf, "status");
    close(fds[1]);
}

TEST(SwapTags, FilesAndTheirDefaults) {
    kxtest::TempDir dir("swapfile");
    // The CR LF ending is kept as is, as the next check shows.
    ASSERT_TRUE(kxtest::write_file(dir.path + "/frag.html", "<b>[X]</b>\r\n"));
    ASSERT_TRUE(kxtest::write_file(dir.path + "/empty.html", ""));
    ASSERT_TRUE(kxtest::write_file(dir.path + "/sub/deep.html", "deep"));

    char* text = load_file_text(dir.path.c_str(), "frag.html");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "<b>[X]</b>\r\n");
    delete[] text;
    // Backslashes in the joined path become slashes.
    text = load_file_text(dir.path.c_str(), "sub\\deep.html");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "deep");
    delete[] text;
    // No text comes back for a missing file, an empty file, a folder or a null directory.
    EXPECT_EQ(load_file_text(dir.path.c_str(), "missing.html"), nullptr);
    EXPECT_EQ(load_file_text(dir.path.c_str(), "empty.html"), nullptr);
    EXPECT_EQ(load_file_text(dir.path.c_str(), "sub"), nullptr);  // a folder
    EXPECT_EQ(load_file_text(nullptr, "frag.html"), nullptr);

    // add_swap_tag_file returns 1 only when the file's text was loaded; otherwise it stores the
    // fallback, and an empty or null fallback becomes a single space.
    struct Case {
        const char* file;
        const char* fallback;
        int result;
        const char* value;
    } cases[] = {
        {"frag.html", "unused", 1, "<b>[X]</b>\r\n"},
        {"missing.html", "fallback", 0, "fallback"},
        {"empty.html", nullptr, 0, " "},
        {"missing.html", "", 0, " "},
    };
    for (const Case& c : cases) {
        // A fresh list per case makes list->value this case's entry, since the head is the first
        // entry.
        swapTag* list = new_swap_list();
        EXPECT_EQ(add_swap_tag_file("[F]", dir.path.c_str(), c.file, c.fallback, list), c.result) << c.file;
        EXPECT_STREQ(list->value, c.value) << c.file;
        // The length follows the stored value: 1 for the single space.
        EXPECT_EQ(list->length, static_cast<int>(std::strlen(c.value)));
        free_swap_tags(list);
    }
}

TEST(SwapTags, ModuleListAndEscaping) {
    char out[512];
    EXPECT_EQ(get_module_list(out, sizeof out), 1);
    // Modules are separated by "<br>" and 28 spaces.
    const std::string gap = "<br>" + std::string(28, ' ');
    EXPECT_EQ(std::string(out), "mod_static" + gap + "mod_config" + gap + "mod_kxconnector" + gap + "mod_embedded");
    char small[12];
    // With room for 12 bytes, the list is cut to 11 characters plus the terminator, ending inside
    // the first separator.
    get_module_list(small, sizeof small);
    EXPECT_STREQ(small, "mod_static<");
    // All five characters & < > " ' are escaped.
    EXPECT_EQ(html_escape("a&b<c>\"d'e"), "a&amp;b&lt;c&gt;&quot;d&#39;e");
}

}  // namespace

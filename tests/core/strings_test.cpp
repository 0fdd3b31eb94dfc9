// String helpers: contracts, edge cases and the cut rules callers rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"

namespace {

// A text in a buffer with guard bytes on both sides, to see that an edit
// touches nothing outside the text's own buffer.
struct Guarded {
    // Eight '#' bytes sit before and eight after the capacity bytes of the text area.
    static constexpr int kGuard = 8;
    std::vector<char> bytes;
    int capacity;

    // The vector holds cap plus 16 bytes, all '#'. A cap of zero or less leaves only guards and no
    // text area.
    Guarded(const char* text, int cap) : bytes(static_cast<std::size_t>(cap + 2 * kGuard), '#'), capacity(cap) {
        // The text must fit its buffer: the fixture itself writes no guard.
        if (cap <= 0) return;
        std::memset(buf(), 0, static_cast<std::size_t>(cap));
        // The text is copied only when strlen(text) < cap, so it always has room for its
        // terminator. A longer text copies zero bytes and leaves an empty string. For example,
        // "$x$-$x$" (7 characters) is copied at capacity 8 but would not be at 7.
        std::memcpy(buf(), text, std::strlen(text) < static_cast<std::size_t>(cap) ? std::strlen(text) : 0);
    }
    // Offsets 0 to capacity-1 from this pointer are the text area, and everything outside it is
    // guard.
    char* buf() { return bytes.data() + kGuard; }
    // Both the first and the last kGuard bytes of the vector must still be '#'.
    bool guards_intact() const {
        for (int i = 0; i < kGuard; ++i) {
            if (bytes[static_cast<std::size_t>(i)] != '#') return false;
            if (bytes[bytes.size() - 1 - static_cast<std::size_t>(i)] != '#') return false;
        }
        return true;
    }
};

// Trailing CR and LF characters are dropped in any mix and order, as "abc\n\r\n\r" shows. A CR LF
// inside the text stays. The result is 0 for a text and 1 for null.
TEST(StripCrlf, RemovesEveryTrailingLineEnd) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"abc\r\n", "abc"},
        {"abc\r\n\r\n", "abc"},
        {"abc\n\r\n\r", "abc"},
        {"\r\n\r\n\n", ""},
        {"a\r\nb", "a\r\nb"},
        {"abc", "abc"},
        {"", ""},
        {"line \r", "line "},
    };
    for (const auto& c : cases) {
        Guarded g(c.in, 32);
        EXPECT_EQ(0, strip_crlf(g.buf())) << c.in;
        EXPECT_STREQ(c.out, g.buf()) << c.in;
        EXPECT_TRUE(g.guards_intact()) << c.in;
    }
    EXPECT_EQ(1, strip_crlf(nullptr));
}

// A text with no match still returns 0. Only a null text returns 1.
TEST(ReplaceChar, ReplacesEveryOccurrence) {
    char text[] = "a/b/c/";
    EXPECT_EQ(0, replace_char(text, '/', '\\'));
    EXPECT_STREQ("a\\b\\c\\", text);
    char none[] = "abc";
    EXPECT_EQ(0, replace_char(none, 'x', 'y'));
    EXPECT_STREQ("abc", none);
    EXPECT_EQ(1, replace_char(nullptr, 'a', 'b'));
}

// The return value is the new length: "xaxbx" without 'x' leaves "ab" and 2. A null text returns
// 0, the same as an empty text.
TEST(RemoveChar, ClosesGapsAndReturnsNewLength) {
    struct Case {
        const char* in;
        char c;
        const char* out;
        int length;
    } cases[] = {
        {"a b  c", ' ', "abc", 3},
        {"   ", ' ', "", 0},
        {"abc", 'x', "abc", 3},
        {"xaxbx", 'x', "ab", 2},
        {"", 'a', "", 0},
    };
    for (const auto& c : cases) {
        char text[32];
        std::strcpy(text, c.in);
        EXPECT_EQ(c.length, remove_char(text, c.c)) << c.in;
        EXPECT_STREQ(c.out, text) << c.in;
    }
    EXPECT_EQ(0, remove_char(nullptr, 'a'));
}

// A pair is blanked only when the first and last characters are the same quote. So "'\"a\"'" loses
// its outer single quotes and keeps the inner double quotes, while "\"a'" stays. A lone quote
// counts as both ends and becomes one blank.
TEST(StripQuotes, ReplacesOnePairOfQuotesByBlanks) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"'a'", " a "},
        {"\"a'", "\"a'"},
        {"'\"a\"'", " \"a\" "},
        {"\"abc\"", " abc "},
        {"'", " "},
        {"\"", " "},
        {"''", "  "},
        {"abc", "abc"},
        {"'abc", "'abc"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char text[32];
        std::strcpy(text, c.in);
        EXPECT_EQ(0, strip_quotes(text)) << c.in;
        EXPECT_STREQ(c.out, text) << c.in;
    }
    EXPECT_EQ(0, strip_quotes(nullptr));
}

// White space here is blank, tab, LF, VT, FF and CR, and inner white space is kept. For null, trim
// returns 1 while is_trimmed reports true.
TEST(Trim, RemovesAsciiWhiteSpaceAtBothEnds) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"   ", ""},
        {"\ta\n", "a"},
        {"  a b  ", "a b"},
        {"\v\f\r x \r\f\v", "x"},
        {"abc", "abc"},
        {"", ""},
        // Bytes above 127 are never white space.
        {"\xa0" "a" "\xa0", "\xa0" "a" "\xa0"},
        {"\x85x", "\x85x"},
        {" a", "a"},
        {"a\t", "a"},
        {"a\r", "a"},
        {"a \tb", "a \tb"},
    };
    for (const auto& c : cases) {
        Guarded g(c.in, 32);
        EXPECT_EQ(0, trim(g.buf())) << c.in;
        EXPECT_STREQ(c.out, g.buf()) << c.in;
        EXPECT_TRUE(g.guards_intact());
        // The question a writer asks agrees with the trim, case by case.
        EXPECT_EQ(is_trimmed(c.in), std::strcmp(c.in, c.out) == 0) << c.in;
    }
    EXPECT_EQ(1, trim(nullptr));
    EXPECT_TRUE(is_trimmed(nullptr));
}

// Only a-z and A-Z change. Neighbouring '[', '`', '{' and '@' and bytes above 127 stay as written,
// and null returns 0.
TEST(CaseChange, TouchesAsciiLettersOnly) {
    char up[] = "abc XYZ 09 \xe9\xc9 [`{";
    EXPECT_EQ(0, upper_string(up));
    EXPECT_STREQ("ABC XYZ 09 \xe9\xc9 [`{", up);
    char low[] = "ABC xyz 09 \xe9\xc9 @[";
    EXPECT_EQ(0, lower_string(low));
    EXPECT_STREQ("abc xyz 09 \xe9\xc9 @[", low);
    EXPECT_EQ(0, upper_string(nullptr));
    EXPECT_EQ(0, lower_string(nullptr));
}

// The capacity includes the terminator. "ABCD-ABCD" is 9 characters and needs 10 bytes. At 9 bytes
// only the first growth fits ("ABCD-$x$" plus terminator). At 8 none fits. A replacement that does
// not fit makes the result 1 but keeps earlier ones.
TEST(ReplaceStr, CapacityDecidesHowManyOccurrencesAreReplaced) {
    // "$x$-$x$" is 7 characters; each replacement adds one.
    struct Case {
        int capacity;
        const char* out;
        int result;
    } cases[] = {
        {64, "ABCD-ABCD", 0},
        {10, "ABCD-ABCD", 0},
        {9, "ABCD-$x$", 1},
        {8, "$x$-$x$", 1},
    };
    for (const auto& c : cases) {
        Guarded g("$x$-$x$", c.capacity);
        EXPECT_EQ(c.result, replace_str(g.buf(), "$x$", "ABCD", c.capacity)) << c.capacity;
        EXPECT_STREQ(c.out, g.buf()) << c.capacity;
        EXPECT_TRUE(g.guards_intact()) << c.capacity;
    }
}

// Scanning resumes after inserted text, so "xx" for "x" gives "xxxx" without looping. After a
// removal the joined sides are scanned again, so "aabb" minus "ab" leaves "". An empty searched
// text changes nothing, and a null replacement acts like an empty one.
TEST(ReplaceStr, ReplacesEachOriginalOccurrenceOnceAndEnds) {
    struct Case {
        const char* text;
        const char* searched;
        const char* replacement;
        const char* out;
        int result;
    } cases[] = {
        {"a $v b $v c", "$v", "1", "a 1 b 1 c", 0},
        {"$v$v$v", "$v", "", "", 0},
        {"no marks", "$v", "x", "no marks", 0},
        {"abc", "", "x", "abc", 0},
        {"abc", "b", nullptr, "ac", 0},
        {"ab", "ab", "ab", "ab", 0},                  // equal texts
        {"[n] and [n]", "[n]", "<[n]>", "<[n]> and <[n]>", 0},  // replacement holds the searched text
        {"xx", "x", "xx", "xxxx", 0},
        {"aaa", "aa", "b", "ba", 0},
        {"abc", "abc", "", "", 0},
        // Removing an occurrence joins its sides, which may form a new one.
        {"aabb", "ab", "", "", 0},
        {"xaabby", "ab", nullptr, "xy", 0},
        {"a$$vv", "$v", "", "a", 0},
        {"aabb", "ab", "-", "a-b", 0},  // inserted text keeps the sides apart
    };
    for (const auto& c : cases) {
        char text[64];
        std::strcpy(text, c.text);
        EXPECT_EQ(c.result, replace_str(text, c.searched, c.replacement, sizeof text)) << c.text;
        EXPECT_STREQ(c.out, text) << c.text << " / " << c.searched;
    }
}

TEST(ReplaceStr, SelfContainingReplacementStopsAtCapacityWithoutLooping) {
    // Capacity only for the first growth: the second occurrence stays.
    char text[16];
    std::strcpy(text, "%a%.%a%");
    // "%a%.%a%" grows to "(%a%).%a%", 9 characters plus terminator in 10. The second growth would
    // need 12 bytes, so the result is 1.
    EXPECT_EQ(1, replace_str(text, "%a%", "(%a%)", 10));
    EXPECT_STREQ("(%a%).%a%", text);
}

// Tags are replaced in one pass, and inserted values are never searched again. Unknown tags, other
// cases, unclosed tags and a tag with a null value stay as written.
TEST(FillTags, OnePassThatNeverSearchesInsertedText) {
    const tagValue tags[] = {{"[A]", "[B]"}, {"[B]", "b"}, {"[SELF]", "x[SELF]"}, {"[NULL]", nullptr}, {"[E]", ""}};
    struct Case {
        const char* text;
        int capacity;
        const char* expected;
        int result;
    } cases[] = {
        {"[A]-[B]", 64, "[B]-b", 0},           // a value is not searched for a later tag
        {"[SELF][SELF]", 64, "x[SELF]x[SELF]", 0},  // nor for its own
        {"[NULL] [a] [B", 64, "[NULL] [a] [B", 0},  // unknown, other case, unclosed: as written
        {"[[B]]", 64, "[b]", 0},
        {"[E[B]]", 64, "[Eb]", 0},              // no new tag forms from the joined sides
        {"[E][B]", 64, "b", 0},
        {"[SELF][B]", 9, "[SELF]b", 1},         // 7 characters do not fit in 8; the next tag still does
        {"[SELF]", 8, "x[SELF]", 0},
        {"", 4, "", 0},
    };
    // At capacity 8, "[SELF]" becomes "x[SELF]", 7 characters plus terminator, which just fits. A
    // tag that does not fit is skipped with result 1, while later tags are still filled.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char text[64];
        copy_string(c.text, text, sizeof text);
        // The 5 is the number of entries in tags.
        EXPECT_EQ(fill_tags(text, c.capacity, tags, 5), c.result);
        EXPECT_STREQ(text, c.expected);
    }
    // A null text, zero capacity or null tag list each return 1 and leave the text unchanged.
    char text[8] = "[B]";
    EXPECT_EQ(fill_tags(nullptr, 8, tags, 5), 1);
    EXPECT_EQ(fill_tags(text, 0, tags, 5), 1);
    EXPECT_EQ(fill_tags(text, 8, nullptr, 1), 1);
    EXPECT_STREQ(text, "[B]");
}

// A null text or null searched text returns 1. So does a capacity of zero or below, and the text
// stays "abc".
TEST(ReplaceStr, MissingArguments) {
    char text[16] = "abc";
    EXPECT_EQ(1, replace_str(nullptr, "a", "b", 16));
    EXPECT_EQ(1, replace_str(text, nullptr, "b", 16));
    EXPECT_EQ(1, replace_str(text, "a", "b", 0));
    EXPECT_EQ(1, replace_str(text, "a", "b", -3));
    EXPECT_STREQ("abc", text);
}

// Fields count from 1, and adjacent delimiters enclose an empty field. An n of 0, a negative n or
// an n past the last field gives an empty string yet still returns true.
TEST(GetField, CountsFieldsFromOneAndClearsOutput) {
    struct Case {
        const char* text;
        char delimiter;
        int n;
        const char* out;
    } cases[] = {
        {"a,,b", ',', 1, "a"},
        {"a,,b", ',', 2, ""},
        {"a,,b", ',', 3, "b"},
        {"a,,b", ',', 4, ""},
        {"a,,b", ',', 0, ""},
        {"a,,b", ',', -1, ""},
        {",x,", ',', 1, ""},
        {",x,", ',', 2, "x"},
        {",x,", ',', 3, ""},
        {"whole", ',', 1, "whole"},
        {"whole", ',', 2, ""},
        {"", ',', 1, ""},
        {"k=v=w", '=', 2, "v"},
    };
    for (const auto& c : cases) {
        char out[16];
        std::memset(out, 'Z', sizeof out);
        EXPECT_TRUE(copy_field_cleared(c.text, c.delimiter, c.n, out, sizeof out)) << c.text << " " << c.n;
        EXPECT_STREQ(c.out, out) << c.text << " " << c.n;
        // copy_field_cleared zero-fills all of out behind the field.
        for (std::size_t i = std::strlen(out); i < sizeof out; ++i) ASSERT_EQ('\0', out[i]);
        // copy_field: the same field, and nothing written behind its end.
        std::memset(out, 'Z', sizeof out);
        EXPECT_TRUE(copy_field(c.text, c.delimiter, c.n, out, sizeof out)) << c.text << " " << c.n;
        EXPECT_STREQ(c.out, out) << c.text << " " << c.n;
        // The check starts one byte past the terminator, since copy_field writes only the field
        // and its zero.
        for (std::size_t i = std::strlen(out) + 1; i < sizeof out; ++i) ASSERT_EQ('Z', out[i]);
    }
}

// A cut is said by the result: false, the output the cut text.
TEST(GetField, CutsLongFieldAndSaysSoAndRefusesMissingArguments) {
    // Both copiers share one signature, so the loop holds them to the same contract.
    const struct {
        const char* name;
        bool (*copy)(const char*, char, int, char*, int);
    } copiers[] = {{"copy_field_cleared", copy_field_cleared}, {"copy_field", copy_field}};
    for (const auto& c : copiers) {
        SCOPED_TRACE(c.name);
        // Capacity 5 holds 4 characters plus terminator. "abcdefgh" is cut to "abcd" and reported
        // as false, while "abcd" fits exactly and returns true.
        Guarded cut("", 5);
        EXPECT_FALSE(c.copy("x,abcdefgh,y", ',', 2, cut.buf(), cut.capacity));
        EXPECT_STREQ("abcd", cut.buf());
        EXPECT_TRUE(cut.guards_intact());
        Guarded fits("", 5);
        EXPECT_TRUE(c.copy("x,abcd,y", ',', 2, fits.buf(), fits.capacity));
        EXPECT_STREQ("abcd", fits.buf());

        // A null text returns false and still empties out. A null output or zero capacity also
        // return false.
        char out[8] = "old";
        EXPECT_FALSE(c.copy(nullptr, ',', 1, out, sizeof out));
        EXPECT_STREQ("", out);
        EXPECT_FALSE(c.copy("a", ',', 1, nullptr, 8));
        EXPECT_FALSE(c.copy("a", ',', 1, out, 0));
    }
}

// The result is the 0-based position of the nth occurrence, and overlapping ones count: "aa"
// occurs in "aaa" at 0 and 1. An n of 0, an empty or longer searched text, and null arguments give
// -1.
TEST(FindStr, OverlappingOccurrences) {
    struct Case {
        const char* text;
        const char* searched;
        int n;
        int position;
    } cases[] = {
        {"aaa", "aa", 1, 0}, {"aaa", "aa", 2, 1}, {"aaa", "aa", 3, -1},
        {"xabcab", "ab", 2, 4}, {"abc", "", 1, -1}, {"abc", "abc", 0, -1},
        {"abc", "abcd", 1, -1}, {nullptr, "a", 1, -1}, {"abc", nullptr, 1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.position, find_str(c.text, c.searched, c.n));
    }
}

// The 50 'q' run matches only part of the searched text before failing. The real match starts
// after "prefix-" (7), 50 'q' and '-' (1), so at 58.
TEST(FindStr, FindsLongSearchedText) {
    std::string searched(200, 'q');
    searched[199] = 'z';
    const std::string text = "prefix-" + std::string(50, 'q') + "-" + searched + "-suffix";
    EXPECT_EQ(static_cast<int>(text.find(searched)), find_str(text.c_str(), searched.c_str(), 1));
    EXPECT_EQ(58, find_str(text.c_str(), searched.c_str(), 1));
}

// count_char(null) is 0. is_empty treats null and "" alike as 1, while a single blank is not
// empty.
TEST(CountAndEmpty, Basics) {
    EXPECT_EQ(3, count_char("a,b,c,", ','));
    EXPECT_EQ(0, count_char("abc", ','));
    EXPECT_EQ(0, count_char(nullptr, ','));
    EXPECT_EQ(1, is_empty(nullptr));
    EXPECT_EQ(1, is_empty(""));
    EXPECT_EQ(0, is_empty(" "));
    EXPECT_EQ(0, is_empty("x"));
}

// Leading white space, a sign and a "0x" prefix are accepted, and reading stops at the first
// non-hex character. "ffffffff" gives -1 and "123456789" keeps 0x23456789. Text with no digits,
// including "0x" and null, gives 0.
TEST(HexToInt, ReadsLikeScanfHex) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"ff", 255}, {"FF", 255}, {"  fF", 255}, {"\t\r\n1a", 26}, {"0x10", 16}, {"0X10", 16},
        {"1A\r\n", 26}, {"10;ext=1", 16}, {"0", 0}, {"+f", 15}, {"-1", -1}, {"-10", -16},
        {"ffffffff", -1}, {"7fffffff", 2147483647}, {"123456789", 0x23456789},
        {"fffffffffffffffffffff", -1}, {"-fffffffffffffffffffff", -1},
        {"", 0}, {"   ", 0}, {"xyz", 0}, {"0x", 0}, {"0xg", 0}, {"g1", 0}, {nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value, hex_to_int(c.text)) << (c.text ? c.text : "(null)");
    }
}

// The capacity includes the terminator: "hello" needs 6, so at 5 the copy is "hell" and false. A
// null source gives an empty string and true, and a null destination gives false.
TEST(CopyString, CutsAtCapacityAndTerminates) {
    struct Case {
        const char* source;
        int capacity;
        const char* out;
        bool whole;  // what the copy says: false for a cut
    } cases[] = {
        {"hello", 16, "hello", true}, {"hello", 6, "hello", true}, {"hello", 5, "hell", false},
        {"hello", 1, "", false},      {"", 4, "", true},           {"", 1, "", true},
        {nullptr, 4, "", true},
    };
    for (const auto& c : cases) {
        Guarded g("", c.capacity);
        // Pre-filling with 'z' makes a missing terminator show up in the string check.
        std::memset(g.buf(), 'z', static_cast<std::size_t>(c.capacity));
        EXPECT_EQ(c.whole, copy_string(c.source, g.buf(), c.capacity)) << (c.source ? c.source : "") << c.capacity;
        EXPECT_STREQ(c.out, g.buf());
        EXPECT_TRUE(g.guards_intact());
    }
    EXPECT_FALSE(copy_string("x", nullptr, 4));
}

// Capacity 8 keeps 7 characters, so "-42" is cut to "-" and the text ends "abcdef-". The buffer
// pointer is returned.
TEST(FormatText, BoundedByCapacity) {
    Guarded g("", 8);
    EXPECT_EQ(g.buf(), format_text(g.buf(), g.capacity, "%s-%d", "abcdef", 42));
    EXPECT_STREQ("abcdef-", g.buf());
    EXPECT_TRUE(g.guards_intact());
    char out[32];
    format_text(out, sizeof out, "%s Inst(%i)", "t", 7);
    EXPECT_STREQ("t Inst(7)", out);
}

// The comparison runs over the keyword's length, so "Behaviorx" matches and the shorter "behav"
// does not. Bytes above 127 are not folded, and null gives 0.
TEST(KeywordMatch, CaseInsensitiveOverKeywordLength) {
    struct Case {
        const char* word;
        const char* keyword;
        int match;
    } cases[] = {
        {"behavior", "BEHAVIOR", 1}, {"Behaviorx", "behavior", 1}, {"behav", "behavior", 0},
        {"handlers", "handler", 1}, {"xhandler", "handler", 0}, {"", "a", 0},
        {"\xe9t\xe9", "\xc9T\xc9", 0}, {nullptr, "a", 0}, {"a", nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.match, starts_with_nocase(c.word, c.keyword));
    }
}

// Only the first length bytes are compared, so "Text/HTML" matches "text/" and "text", being
// shorter, does not. With a length of 0, "anything" matches "other".
TEST(PrefixNocase, CaseInsensitiveOverTheGivenLength) {
    struct Case {
        const char* text;
        const char* prefix;
        std::size_t length;
        int match;
    } cases[] = {
        {"Text/HTML", "text/*", 5, 1}, {"text", "text/*", 5, 0}, {"image/png", "text/*", 5, 0},
        {"anything", "other", 0, 1},   {"\xe9", "\xc9", 1, 0},     {nullptr, "a", 1, 0},
        {"a", nullptr, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.match, prefix_nocase(c.text, c.prefix, c.length)) << (c.text ? c.text : "null");
    }
}

// The lengths must match. '[' and '{' differ like a case pair but are not folded.
TEST(EqualsNocase, WholeTextCaseInsensitive) {
    struct Case {
        const char* a;
        const char* b;
        int equal;
    } cases[] = {
        {"Content-Type", "content-type", 1}, {"abc", "abcd", 0}, {"abcd", "abc", 0},
        {"", "", 1}, {"[", "{", 0}, {"\xe9", "\xc9", 0}, {nullptr, "a", 0}, {"a", nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.equal, equals_nocase(c.a, c.b));
    }
}

// Each item is cut to capacity-1 characters and then trimmed. " ghijkl" at capacity 4 becomes "
// gh" and then "gh". A trailing separator yields an empty last item. "<br>" is matched whole, so
// "a<b" keeps its '<'.
TEST(ListItems, SeparatedListsSplitIntoTrimmedItems) {
    struct Case {
        const char* text;
        std::size_t capacity;
        std::vector<std::string> items;
        const char* separator = ",";
    };
    const Case cases[] = {
        {"one", 64, {"one"}},
        {" a , b ,c ", 64, {"a", "b", "c"}},
        {"a,,b,", 64, {"a", "", "b", ""}},
        {"\tx\t,  ", 64, {"x", ""}},
        {"abcdef, ghijkl", 4, {"abc", "gh"}},  // cut first, then trimmed
        {"app<br>files<br>", 64, {"app", "files", ""}, "<br>"},
        {"a<b<br>c", 64, {"a<b", "c"}, "<br>"},
        {"x&y & z", 64, {"x", "y", "z"}, "&"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        // next_list_item returns null after the last item, which ends the loop. The size check
        // stops a loop that never ends.
        for (const char* at = c.text; at != nullptr;) {
            char item[64];
            std::memset(item, '#', sizeof item);
            at = next_list_item(at, item, c.capacity, c.separator);
            got.emplace_back(item);
            ASSERT_LE(got.size(), c.items.size() + 1) << c.text;
        }
        EXPECT_EQ(got, c.items) << c.text;
    }
}

// Leading white space and a sign are read, then digits up to the first non-digit, and the result
// is clamped to the int range. The minimum is written as -2147483647 - 1 because 2147483648 does
// not fit an int.
TEST(SaturatedNumbers, LeadingDecimalClampedToTheIntRange) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"42", 42},
        {"  -7x", -7},
        {"+8081", 8081},
        {"\t12 34", 12},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999999", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-99999999999999999999999", -2147483647 - 1},
        {nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_int_saturated(c.text), c.value) << (c.text ? c.text : "null");
}

// Exactly one '/' joins folder and name, so an empty folder gives "/x". "/abc/def" (8 characters)
// fits capacity 9. "/abc/defg" would need 10, so it returns 0 with the cut "/abc/def" in out.
TEST(JoinPath, OneSeparatorAndNoCutPath) {
    struct Case {
        const char* folder;
        const char* name;
        int capacity;
        int result;
        const char* joined;
    } cases[] = {
        {"/opt/kx", "docroot/", 64, 1, "/opt/kx/docroot/"},
        {"/opt/kx/", "bin/kxappsvr", 64, 1, "/opt/kx/bin/kxappsvr"},
        {"", "x", 64, 1, "/x"},
        {"/a", "", 64, 1, "/a/"},
        {"/abc", "def", 9, 1, "/abc/def"},
        {"/abc", "defg", 9, 0, "/abc/def"},  // would be cut: refused
    };
    for (const Case& c : cases) {
        char out[64];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(join_path(c.folder, c.name, out, c.capacity), c.result) << c.folder << " + " << c.name;
        EXPECT_STREQ(out, c.joined) << c.folder << " + " << c.name;
    }
    // A null folder or zero capacity returns 0.
    char out[8];
    EXPECT_EQ(join_path(nullptr, "x", out, sizeof out), 0);
    EXPECT_EQ(join_path("/a", "x", out, 0), 0);
}

}  // namespace

// Among all 256 byte values, only space and tab count as blank.
TEST(HttpGrammar, BlankIsSpaceOrTabOnly) {
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(is_http_blank(static_cast<unsigned char>(c)), c == ' ' || c == '\t') << c;
    }
}

// The texts are std::string so that the embedded NUL reaches both checks through data() and
// size(). A token rejects empty text, blanks, ':', '(' and bytes above 127. A clean value rejects
// CR, LF, NUL, DEL, VT and FF, but accepts tab, empty text and bytes above 127.
TEST(HttpGrammar, TokensAndCleanValues) {
    struct Case {
        std::string text;
        bool token;
        bool clean;
    } cases[] = {
        {"Content-Length", true, true},
        {"X_a.b~c|d`e^f'g*h+i!j#k$l%m&n", true, true},
        {"", false, true},
        {"Content Length", false, true},
        {"Content-Length\x0b", false, false},
        {"a\x0c", false, false},
        {"a\tb", false, true},
        {"a\rb", false, false},
        {"a\nb", false, false},
        {std::string("a\0b", 3), false, false},
        {"a\x7f", false, false},
        {"a:b", false, true},
        {"caf\xc3\xa9", false, true},
        {"(x)", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_token(c.text.data(), c.text.size()), c.token) << c.text;
        EXPECT_EQ(is_clean_field_value(c.text.data(), c.text.size()), c.clean) << c.text;
    }
}

// The configuration lists: appends and their cuts, lookups, the handler text,
// content type patterns, the platform option list and the dumps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/core.h"

namespace {

// A configuration with a few entries of every list.
Config sample() {
    Config c;
    add_document_handler(c, "app", "mod_kxconnector");
    add_document_handler(c, "files", "mod_static");
    add_mime_type(c, "htm", "text/html");
    // "HTM" differs from "htm" only in case, so it cannot be reached by lookup: "Htm" finds the
    // earlier text/html.
    add_mime_type(c, "HTM", "text/plain");
    add_content_type(c, "text/*", "text");
    add_content_type(c, "application/json", "json");
    add_content_type(c, "*", "star");
    add_module_setting(c, "APP", "dbType", "D3");
    // The duplicate key shows that lookups return the first entry, "D3", and that
    // set_module_setting overwrites only that one.
    add_module_setting(c, "APP", "dbType", "second");
    add_module_setting(c, "FILES", "docRoot", "/srv");
    add_platform_type(c, "D3", "Pick D3");
    add_platform_type(c, "QM", "OpenQM");
    add_platform_param(c, "install_files", "yes");
    return c;
}

// Op picks which lookup run() calls for a case.
enum class Op { Handler, Mime, Setting, Param, ContentType };

struct LookupCase {
    const char* name;
    Op op;
    const char* module;
    const char* key;
    int capacity;
    int result;
    const char* value;  // expected buffer afterwards ("untouched" when not found)
};

// Every lookup takes a key, a buffer and a capacity, and returns 1 when found and 0 otherwise. The
// final -1 is reached only for a value outside the enum.
int run(const Config& c, const LookupCase& t, char* buf) {
    switch (t.op) {
        case Op::Handler: return get_handler_module(c, t.key, buf, t.capacity);
        case Op::Mime: return get_mime_type(c, t.key, buf, t.capacity);
        case Op::Setting: return get_module_setting(c, t.module, t.key, buf, t.capacity);
        case Op::Param: return get_platform_param(c, t.key, buf, t.capacity);
        case Op::ContentType: return find_content_type(c, t.key, buf, t.capacity);
    }
    return -1;
}

// A found value is cut to capacity - 1 characters plus the NUL, so "app" with capacity 4 gives
// "mod". A miss, a null key or capacity 0 leaves the buffer untouched. Names must match whole,
// though in any case.
TEST(ConfigLists, LookupTable) {
    const Config c = sample();
    const LookupCase cases[] = {
        {"handler found whole, any case", Op::Handler, nullptr, "APP", 64, 1, "mod_kxconnector"},
        {"handler prefix is no match", Op::Handler, nullptr, "ap", 64, 0, "untouched"},
        {"longer name is no match", Op::Handler, nullptr, "apps", 64, 0, "untouched"},
        {"empty handler name finds nothing", Op::Handler, nullptr, "", 64, 0, "untouched"},
        {"null name", Op::Handler, nullptr, nullptr, 64, 0, "untouched"},
        {"capacity 0", Op::Handler, nullptr, "app", 0, 0, "untouched"},
        {"value cut to capacity less one", Op::Handler, nullptr, "app", 4, 1, "mod"},
        {"first of two mime types wins", Op::Mime, nullptr, "Htm", 64, 1, "text/html"},
        {"unknown extension", Op::Mime, nullptr, "gif", 64, 0, "untouched"},
        {"setting under its module in any case", Op::Setting, "app", "DBTYPE", 64, 1, "D3"},
        {"setting only under another module", Op::Setting, "files", "dbType", 64, 0, "untouched"},
        {"setting with null module", Op::Setting, nullptr, "dbType", 64, 0, "untouched"},
        {"platform parameter", Op::Param, nullptr, "INSTALL_FILES", 64, 1, "yes"},
        {"platform parameter missing", Op::Param, nullptr, "install", 64, 0, "untouched"},
    };
    for (const LookupCase& t : cases) {
        char buf[64] = "untouched";
        EXPECT_EQ(run(c, t, buf), t.result) << t.name;
        EXPECT_STREQ(buf, t.value) << t.name;
    }
    char buf[8] = "keep";
    // A null buffer and a negative capacity both return 0 without writing anything.
    EXPECT_EQ(get_handler_module(c, "app", nullptr, 64), 0);
    EXPECT_EQ(get_handler_module(c, "app", buf, -1), 0);
    EXPECT_STREQ(buf, "keep");
}

TEST(ConfigLists, ContentTypePatterns) {
    Config c;
    add_content_type(c, "text/*", "text");
    add_content_type(c, "application/json", "json");
    add_content_type(c, "*", "star");
    add_content_type(c, "image/png", "png");
    add_content_type(c, "image/*", "image");
    struct Case {
        const char* type;
        int result;
        const char* content_class;
    };
    const Case cases[] = {
        {"text/html", 1, "text"},
        {"TEXT/Plain; charset=utf-8", 1, "text"},
        {"text/", 1, "text"},
        {"text", 0, "untouched"},
        {"application/json", 1, "json"},
        {"Application/JSON;charset=x", 1, "json"},
        {"application/json5", 0, "untouched"},
        {"application/jso", 0, "untouched"},
        {"application/xml", 0, "untouched"},
        {"*", 1, "star"},
        {"image/png extra", 1, "png"},
        {"image/gif", 1, "image"},
        {"", 0, "untouched"},
    };
    for (const Case& t : cases) {
        char buf[16] = "untouched";
        EXPECT_EQ(find_content_type(c, t.type, buf, sizeof(buf)), t.result) << t.type;
        EXPECT_STREQ(buf, t.content_class) << t.type;
    }
    char buf[16] = "untouched";
    EXPECT_EQ(find_content_type(c, nullptr, buf, sizeof(buf)), 0);
    // A content type over 1023 characters is compared by its first 1023.
    std::string longer = "text/" + std::string(2000, 'x');
    EXPECT_EQ(find_content_type(c, longer.c_str(), buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "text");
}

// Each text is cut to its field's size less one: 31 for the handler name, 63 for the module, 15
// for the extension, 7 for the content class and 1023 for settings and parameter values. The
// 255-character type fits because media types are kept up to 255.
TEST(ConfigLists, AppendsCutTextsToTheirFields) {
    Config c;
    const std::string l(2000, 'a');
    add_document_handler(c, l.c_str(), l.c_str());
    const std::string type(255, 't');
    add_mime_type(c, l.c_str(), type.c_str());
    add_content_type(c, type.c_str(), l.c_str());
    add_module_setting(c, l.c_str(), l.c_str(), l.c_str());
    add_platform_type(c, l.c_str(), l.c_str());
    add_platform_param(c, l.c_str(), l.c_str());
    struct Field {
        const char* name;
        const char* text;
        std::size_t length;
    };
    const Field fields[] = {
        {"handler name", c.handler_list[0].name, 31},
        {"handler module", c.handler_list[0].module, 63},
        {"extension", c.mime_type_list[0].extension, 15},
        {"content class", c.content_type_list[0].content_class, 7},
        {"setting key", c.module_setting_list[0].key, 1023},
        {"setting value", c.module_setting_list[0].value, 1023},
        {"setting module", c.module_setting_list[0].module, 1023},
        {"platform code", c.platform_type_list[0].code, 31},
        {"platform description", c.platform_type_list[0].description, 63},
        {"parameter name", c.platform_param_list[0].name, 31},
        {"parameter value", c.platform_param_list[0].value, 1023},
    };
    for (const Field& f : fields) EXPECT_EQ(std::string(f.text), std::string(f.length, 'a')) << f.name;

    // A handler name is found only in its cut form.
    char buf[64];
    // The stored name is the cut one of 31 characters. The full 2000-character name finds nothing
    // because names are compared whole, and the 31-character name finds it.
    EXPECT_EQ(get_handler_module(c, l.c_str(), buf, sizeof(buf)), 0);
    EXPECT_EQ(get_handler_module(c, std::string(31, 'a').c_str(), buf, sizeof(buf)), 1);
}

// A media type or pattern is kept whole up to 255 characters; a longer one
// is refused, never cut into another type.
TEST(ConfigLists, MediaTypesWholeOrNotAtAll) {
    const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    const std::string longest(255, 't');
    const std::string longer(256, 't');
    Config c;
    EXPECT_EQ(add_mime_type(c, "docx", docx.c_str()), 1);
    EXPECT_EQ(add_mime_type(c, "max", longest.c_str()), 1);
    // A 256-character type returns 0 and is not stored. The content list size checked below
    // confirms that the refused pattern was never appended.
    EXPECT_EQ(add_mime_type(c, "over", longer.c_str()), 0);
    EXPECT_EQ(add_content_type(c, "application/vnd.api+json", "json"), 1);
    EXPECT_EQ(add_content_type(c, longer.c_str(), "x"), 0);
    char buf[1024];
    EXPECT_EQ(get_mime_type(c, "docx", buf, sizeof(buf)), 1);
    EXPECT_EQ(std::string(buf), docx);
    EXPECT_EQ(get_mime_type(c, "max", buf, sizeof(buf)), 1);
    EXPECT_EQ(std::string(buf), longest);
    EXPECT_EQ(get_mime_type(c, "over", buf, sizeof(buf)), 0);
    EXPECT_EQ(find_content_type(c, "application/vnd.api+json; charset=utf-8", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "json");
    EXPECT_EQ(c.content_type_list.size(), 1u);
}

// Each append with any null text does nothing, and the handler text stays empty as well.
TEST(ConfigLists, AppendsIgnoreMissingTexts) {
    Config c;
    add_document_handler(c, nullptr, "m");
    add_document_handler(c, "h", nullptr);
    add_mime_type(c, nullptr, "x");
    add_mime_type(c, "x", nullptr);
    add_content_type(c, nullptr, "x");
    add_content_type(c, "x", nullptr);
    add_module_setting(c, nullptr, "k", "v");
    add_module_setting(c, "M", nullptr, "v");
    add_module_setting(c, "M", "k", nullptr);
    add_platform_type(c, nullptr, "x");
    add_platform_type(c, "x", nullptr);
    add_platform_param(c, nullptr, "x");
    add_platform_param(c, "x", nullptr);
    EXPECT_TRUE(c.handler_list.empty());
    EXPECT_TRUE(c.mime_type_list.empty());
    EXPECT_TRUE(c.content_type_list.empty());
    EXPECT_TRUE(c.module_setting_list.empty());
    EXPECT_TRUE(c.platform_type_list.empty());
    EXPECT_TRUE(c.platform_param_list.empty());
    EXPECT_STREQ(c.handler_list_text, "");
}

// The handler text joins distinct names with "<br>", in order of first appearance and with case
// counted, and stays below 1023 characters. A name that would overflow it is left out, but later
// shorter names are still added: 1010 + 4 + 9 = 1023 is refused, then 1010 + 4 + 1 = 1015 fits
// "z".
TEST(ConfigLists, HandlerListText) {
    struct Case {
        const char* name;
        std::vector<std::string> handlers;
        std::string text;
    };
    const std::string long_name(1100, 'q');
    const std::vector<Case> cases = {
        {"each name once, first order", {"a", "b", "a", "b"}, "a<br>b"},
        {"a name inside another is listed", {"ab", "b", "a"}, "ab<br>b<br>a"},
        {"names compared with regard to case", {"App", "app"}, "App<br>app"},
        {"names as given, before the node's cut", {std::string(40, 'n')}, std::string(40, 'n')},
        {"the first name is cut to 1023", {long_name}, std::string(1023, 'q')},
        // 1010 + 4 + 8 = 1022 fits; one more character would reach 1023.
        {"a name that fits exactly", {std::string(1010, 'x'), "abcdefgh"}, std::string(1010, 'x') + "<br>abcdefgh"},
        {"a name that would reach 1023 is left out", {std::string(1010, 'x'), "abcdefghi", "z"},
         std::string(1010, 'x') + "<br>z"},
    };
    for (const Case& t : cases) {
        Config c;
        for (const std::string& h : t.handlers) add_document_handler(c, h.c_str(), "m");
        EXPECT_EQ(std::string(c.handler_list_text), t.text) << t.name;
        // The handler list keeps every append, duplicates included, so its size equals the number
        // of names added.
        EXPECT_EQ(c.handler_list.size(), t.handlers.size()) << t.name;
    }
    // A name left out of the text is configured all the same.
    Config c;
    add_document_handler(c, std::string(1010, 'x').c_str(), "m");
    add_document_handler(c, "abcdefghi", "late");
    char buf[64] = "";
    EXPECT_EQ(get_handler_module(c, "ABCDEFGHI", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "late");
}

// This overload works on the given configuration rather than the running one.
TEST(ConfigLists, SetModuleSetting) {
    Config c = sample();
    char buf[64] = "";
    // Overwrites the first of two entries in place, adding none.
    EXPECT_EQ(set_module_setting(c, "app", "DBTYPE", "UV"), 1);
    // Only the first matching entry changes. Its module keeps its stored spelling, "APP", not the
    // "app" passed in.
    ASSERT_EQ(c.module_setting_list.size(), 3u);
    EXPECT_STREQ(c.module_setting_list[0].value, "UV");
    EXPECT_STREQ(c.module_setting_list[0].module, "APP");
    EXPECT_STREQ(c.module_setting_list[1].value, "second");
    EXPECT_EQ(get_module_setting(c, "APP", "dbType", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "UV");
    // A new key is appended under the module name as given.
    EXPECT_EQ(set_module_setting(c, "config", "AuthPassword", "pw"), 1);
    ASSERT_EQ(c.module_setting_list.size(), 4u);
    EXPECT_STREQ(c.module_setting_list[3].module, "config");
    EXPECT_EQ(get_module_setting(c, "CONFIG", "authpassword", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "pw");
    // A long value is cut to 1023; missing texts change nothing.
    const std::string l(1500, 'v');
    EXPECT_EQ(set_module_setting(c, "config", "AuthPassword", l.c_str()), 1);
    EXPECT_EQ(std::string(c.module_setting_list[3].value), std::string(1023, 'v'));
    // A null module, key or value returns 0 and changes nothing, so the list stays at four
    // entries.
    EXPECT_EQ(set_module_setting(c, nullptr, "k", "v"), 0);
    EXPECT_EQ(set_module_setting(c, "m", nullptr, "v"), 0);
    EXPECT_EQ(set_module_setting(c, "m", "k", nullptr), 0);
    EXPECT_EQ(c.module_setting_list.size(), 4u);
}

// Every entry of the first module is appended as a copy under the second. A null name returns 0,
// and an unknown source returns 1 with nothing copied.
TEST(ConfigLists, CopyModuleSettings) {
    Config c = sample();
    EXPECT_EQ(copy_module_settings(c, nullptr, "X"), 0);
    EXPECT_EQ(copy_module_settings(c, "app", nullptr), 0);
    EXPECT_EQ(copy_module_settings(c, "none", "X"), 1);
    EXPECT_EQ(c.module_setting_list.size(), 3u);
    // Copying onto itself adds one duplicate of each and ends.
    EXPECT_EQ(copy_module_settings(c, "app", "APP"), 1);
    // The order shows that copies go to the end in source order, and only entries present before
    // the copy began are copied.
    std::vector<std::string> seen;
    for (const moduleSettingEntry& e : c.module_setting_list)
        seen.push_back(std::string(e.module) + ":" + e.key + "=" + e.value);
    EXPECT_EQ(seen, (std::vector<std::string>{"APP:dbType=D3", "APP:dbType=second", "FILES:docRoot=/srv",
                                              "APP:dbType=D3", "APP:dbType=second"}));
    // The source module matches in any case: "Files" copies the FILES entry under "web", which is
    // then found as "WEB".
    EXPECT_EQ(copy_module_settings(c, "Files", "web"), 1);
    char buf[64] = "";
    EXPECT_EQ(get_module_setting(c, "WEB", "docroot", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "/srv");
}

// One line is written per platform type, and the one whose code equals current in any case is
// marked selected: "d3" selects D3, while "D" and "UV" select nothing. An empty or null current
// adds a selected placeholder line first, which is not counted.
TEST(ConfigLists, BuildPlatformOptions) {
    const Config c = sample();
    struct Case {
        const char* current;
        int capacity;
        int count;
        std::string html;
    };
    const std::string d3 = "<option value=\"D3\">Pick D3</option>\n";
    const std::string d3_selected = "<option value=\"D3\" selected>Pick D3</option>\n";
    const std::string qm = "<option value=\"QM\">OpenQM</option>\n";
    const std::string none = "<option value=\"\" selected>(select a platform)</option>\n";
    const Case cases[] = {
        {"", 2048, 2, none + d3 + qm},
        {nullptr, 2048, 2, none + d3 + qm},
        {"d3", 2048, 2, d3_selected + qm},
        {"UV", 2048, 2, d3 + qm},
        {"D", 2048, 2, d3 + qm},
        // Whole lines only: what does not fit is left out, never cut inside its markup.
        {"", 60, 0, none},
        {"", static_cast<int>((none + d3).size()), 0, none},
        {"", static_cast<int>((none + d3).size()) + 1, 1, none + d3},
        {"", 20, 0, ""},
    };
    for (const Case& t : cases) {
        // The 'z' filler shows that the output is terminated even when no line fits.
        std::vector<char> buf(static_cast<std::size_t>(t.capacity), 'z');
        EXPECT_EQ(build_platform_options(c, t.current, buf.data(), t.capacity), t.count)
            << (t.current ? t.current : "null") << " " << t.capacity;
        EXPECT_EQ(std::string(buf.data()), t.html) << (t.current ? t.current : "null") << " " << t.capacity;
    }
    // Codes and descriptions are text: every one is escaped whole, however long.
    Config marked;
    // Markup characters in codes and descriptions come out as &amp;, &lt;, &gt;, &quot; and &#39;.
    // The fields at their full 31 and 63 characters show that each entity is written whole,
    // however far it lengthens the line.
    add_platform_type(marked, "q\"><img src=x onerror=alert(1)>", "<b>&'\"</b>");
    add_platform_type(marked, std::string(31, '&').c_str(), std::string(63, '"').c_str());
    char buf[2048];
    EXPECT_EQ(build_platform_options(marked, "x", buf, sizeof(buf)), 2);
    std::string amps;
    for (int i = 0; i < 31; ++i) amps += "&amp;";
    std::string quotes;
    for (int i = 0; i < 63; ++i) quotes += "&quot;";
    EXPECT_EQ(std::string(buf),
              "<option value=\"q&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\">&lt;b&gt;&amp;&#39;&quot;&lt;/b&gt;"
              "</option>\n<option value=\"" + amps + "\">" + quotes + "</option>\n");
    // No platform types: only the choice line, counted as nothing.
    Config empty;
    // With no platform types, only the placeholder line is written and the count is 0.
    EXPECT_EQ(build_platform_options(empty, "", buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), none);
    // A null buffer or a capacity of 0 returns 0.
    EXPECT_EQ(build_platform_options(c, "", nullptr, 10), 0);
    EXPECT_EQ(build_platform_options(c, "", buf, 0), 0);
}

}  // namespace

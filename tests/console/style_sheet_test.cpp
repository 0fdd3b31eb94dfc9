// The console's style sheet against the markup the console sends: every
// class the pages, their boxes and the platform fragments carry has a rule,
// and every id is styled or serves the script, a form or a link.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "content/content.h"

namespace {

std::string resource_text(const char* name) {
    int count = 0;
    const builtinResource* all = builtin_resources(&count);
    for (int i = 0; i < count; ++i)
        if (std::strcmp(all[i].name, name) == 0)
            return std::string(reinterpret_cast<const char*>(all[i].data), static_cast<std::size_t>(all[i].size));
    ADD_FAILURE() << "no built-in resource " << name;
    return "";
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file of a folder with the extension, in name order.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder, const char* extension,
                                            bool recursive) {
    std::vector<std::filesystem::path> found;
    auto take = [&](const std::filesystem::directory_entry& e) {
        if (e.is_regular_file() && e.path().extension() == extension) found.push_back(e.path());
    };
    if (recursive) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) take(e);
    } else {
        for (const auto& e : std::filesystem::directory_iterator(folder)) take(e);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The markup the console can send: its pages as assembled, the literal
// markup of its fillers (outcome boxes, table rows) and the shipped
// platforms' fragments.
std::string console_markup() {
    std::string markup;
    for (const resourceEntry* page = console_page_table(); page; page = page->next)
        markup.append(page->data, static_cast<std::size_t>(page->size));
    markup += error_box("x") + results_block("x");
    const std::filesystem::path source = KX_SOURCE_DIR;
    for (const auto& file : files_in(source / "console", ".cpp", false)) {
        // Quotes as the page gets them.
        markup += std::regex_replace(file_text(file), std::regex(R"(\\")"), "\"");
    }
    for (const auto& file : files_in(source / "example" / "core", ".html", true)) markup += file_text(file);
    return markup;
}

struct sheetNames {
    std::set<std::string> classes;
    std::set<std::string> ids;
};

// The class and id names that the sheet's selectors name (comments and
// declarations left out).
sheetNames selector_names(std::string css) {
    css = std::regex_replace(css, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
    sheetNames names;
    const std::regex selector(R"(([^{}]*)\{[^}]*\})");
    const std::regex name(R"(([.#])([A-Za-z_][\w-]*))");
    for (std::sregex_iterator s(css.begin(), css.end(), selector), end; s != end; ++s) {
        const std::string text = (*s)[1];
        for (std::sregex_iterator n(text.begin(), text.end(), name); n != end; ++n)
            ((*n)[1] == "." ? names.classes : names.ids).insert((*n)[2]);
    }
    return names;
}

struct usedName {
    std::string element;
    std::string name;
};

// Each class or id of the markup; values that a tag fills later ("[...]")
// and values built at run time (empty) are left out.
std::vector<usedName> used_names(const std::string& markup, const char* attribute) {
    std::vector<usedName> used;
    // Quoted, or a single unquoted word.
    const std::regex element(std::string(R"re(<(\w+)[^<>]*?\b)re") + attribute + R"re(=(?:"([^"]*)"|([\w-]+)))re");
    for (std::sregex_iterator m(markup.begin(), markup.end(), element), end; m != end; ++m) {
        std::istringstream words((*m)[2].matched ? (*m)[2].str() : (*m)[3].str());
        for (std::string word; words >> word;)
            if (word.find('[') == std::string::npos) used.push_back({(*m)[1], word});
    }
    return used;
}

TEST(StyleSheet, EveryClassTheConsoleSendsHasARule) {
    const sheetNames sheet = selector_names(resource_text("screen.css"));
    const std::string markup = console_markup();
    // Marks that no rule styles: a zebra row, the database page's right
    // column and the documentation's item headings look as their plain
    // elements do.
    const std::set<std::string> unstyled = {"alt", "database", "docs_sub_item"};
    std::set<std::string> seen;
    for (const usedName& used : used_names(markup, "class")) {
        seen.insert(used.name);
        if (unstyled.count(used.name)) continue;
        EXPECT_TRUE(sheet.classes.count(used.name)) << "no rule for ." << used.name << " (on <" << used.element << ">)";
    }
    // The pages really were read: the frame's and the boxes' classes.
    for (const char* name : {"wrapper", "center_column", "right_column", "status", "green", "red", "code_wrapper"})
        EXPECT_TRUE(seen.count(name)) << name;
    for (const std::string& name : unstyled) EXPECT_TRUE(seen.count(name)) << "no longer used: " << name;
}

TEST(StyleSheet, EveryIdIsStyledOrServesTheScriptAFormOrALink) {
    const sheetNames sheet = selector_names(resource_text("screen.css"));
    const std::string script = resource_text("main.js");
    const std::string markup = console_markup();
    int styled = 0;
    for (const usedName& used : used_names(markup, "id")) {
        if (sheet.ids.count(used.name)) {
            ++styled;
            continue;
        }
        const bool control = used.element == "input" || used.element == "select" || used.element == "form" ||
                             used.element == "textarea";
        const bool named = script.find("'" + used.name + "'") != std::string::npos ||
                           script.find("\"" + used.name + "\"") != std::string::npos ||
                           markup.find("'" + used.name + "'") != std::string::npos ||
                           markup.find("\"#" + used.name + "\"") != std::string::npos;
        EXPECT_TRUE(control || named) << "#" << used.name << " (on <" << used.element << ">) has no rule and no user";
    }
    EXPECT_GT(styled, 0);
}

}  // namespace

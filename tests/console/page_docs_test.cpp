// The documentation page: its table of contents, and the platform's items.
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "console_fixture.h"

namespace {

using kxconsole::Install;
using kxconsole::PageRun;

// The exact [DBDOC] text the page uses when no platform file supplies items; the tests compare
// against it byte for byte.
const std::string builtin_item =
    "<li id=\"database_required\"><h3 class=\"docs_sub_item\">Required Parameters</h3><p>The \"Required "
    "Parameters\" section includes all of the paramters that must be set for the software to operate correctly."
    "<br><br><u>Platform</u> Select the Kalvora database platform type that you are using with your skelvane. "
    "Other required &amp; optional parameters vary depending on the platform selected.</p></li>";

// A platform's dbdoc.html giving the three items the contents links point to; the last one holds a
// tag name, to check that it is left as text.
const std::string three_items =
    "<li id=\"database_required\"><h3 class=\"docs_sub_item\">Required Parameters</h3><p>r</p></li>\n"
    "<li id=\"database_optional\"><h3 class=\"docs_sub_item\">Optional Parameters</h3><p>o</p></li>\n"
    "<li id=\"database_install\"><h3 class=\"docs_sub_item\">Install Skelvane Software</h3><p>i [DBBINARY]</p>"
    "</li>\n";

// install.load sets the configuration a page run sees. platform() loads one with handler "dbc" and
// dbType set to the given code.
struct DocsPage : ::testing::Test {
    Install install;
    PageRun docs() { return kxconsole::run_page(fill_docs_page, "documentation.html", "tab=docs"); }
    void platform(const std::string& code) {
        install.load("[handlers]\ndbc = mod_kxconnector\n[dbc]\ndbType = " + code + "\n");
    }
};

// The "#id" targets of the table of contents, in their order.
std::vector<std::string> contents_links(const std::string& page) {
    // The table of contents is the text from the docs_index div up to the docs_content div. If
    // either marker is missing, the list comes back empty.
    std::size_t from = page.find("<div id=\"docs_index\">");
    std::size_t to = page.find("<div id=\"docs_content\">");
    std::vector<std::string> links;
    if (from == std::string::npos || to == std::string::npos) return links;
    const std::string index = page.substr(from, to - from);
    std::regex href("href=\"#([a-z_]+)\"");
    // Only ids of lowercase letters and underscores match; group 1 is the id without the "#".
    for (auto it = std::sregex_iterator(index.begin(), index.end(), href); it != std::sregex_iterator(); ++it)
        links.push_back((*it)[1]);
    return links;
}

std::set<std::string> content_ids(const std::string& page) {
    // Searches everything after the docs_content marker. The result is a set, so an id that occurs
    // twice counts once.
    std::size_t from = page.find("<div id=\"docs_content\">");
    std::set<std::string> ids;
    if (from == std::string::npos) return ids;
    const std::string content = page.substr(from);
    std::regex id("<li id=\"([a-z_]+)\"");
    for (auto it = std::sregex_iterator(content.begin(), content.end(), id); it != std::sregex_iterator(); ++it)
        ids.insert((*it)[1]);
    return ids;
}

TEST_F(DocsPage, EveryContentsLinkHasItsSectionWithThePlatformItems) {
    install.write("core/d3/dbdoc.html", three_items);
    platform("d3");
    PageRun run = docs();
    EXPECT_EQ(three_items, run.tag("[DBDOC]"));
    // Fifteen links in page order; the last three of the database group come from the platform
    // file.
    const std::vector<std::string> expected = {
        "getting_started", "status",   "status_icons",      "status_serverinfo", "status_apps",
        "security",        "security_admin", "docs",        "database",          "database_required",
        "database_optional", "database_install", "apps",    "apps_installed",    "apps_install_new"};
    EXPECT_EQ(expected, contents_links(run.page));
    const std::set<std::string> ids = content_ids(run.page);
    // Each link must land on a list item with that id.
    for (const std::string& link : expected) EXPECT_EQ(1u, ids.count(link)) << link;
    // A tag inside the platform's file stays as text: the page sets no other.
    EXPECT_NE(std::string::npos, run.page.find("<p>i [DBBINARY]</p>"));
}

TEST_F(DocsPage, WithoutPlatformItemsOnlyRequiredParametersIsThere) {
    install.write("core/empty/dbdoc.html", "");
    struct Case {
        const char* name;
        std::string config;
    };
    // Five configurations, each of which must end in the built-in item: no handler, an empty code,
    // a code with no folder, an empty file, and a code that climbs out of core.
    for (const Case& c : {Case{"no dbc section", "[handlers]\nconfig = mod_config\n"},
                          Case{"empty dbType", "[handlers]\ndbc = mod_kxconnector\n[dbc]\ndbType =\n"},
                          Case{"no platform folder", "[handlers]\ndbc = mod_kxconnector\n[dbc]\ndbType = qm\n"},
                          Case{"empty dbdoc.html", "[handlers]\ndbc = mod_kxconnector\n[dbc]\ndbType = empty\n"},
                          Case{"code leaving the core folder",
                               "[handlers]\ndbc = mod_kxconnector\n[dbc]\ndbType = ../docroot\n"}}) {
        SCOPED_TRACE(c.name);
        // The file outside core is written on every pass, so the "../docroot" case finds a file it
        // could reach and is refused only for its path.
        install.write("docroot/dbdoc.html", "outside");
        install.load(c.config);
        PageRun run = docs();
        EXPECT_EQ(builtin_item, run.tag("[DBDOC]"));
        const std::set<std::string> ids = content_ids(run.page);
        EXPECT_EQ(1u, ids.count("database_required"));
        EXPECT_EQ(0u, ids.count("database_optional"));
        EXPECT_EQ(0u, ids.count("database_install"));
    }
}

TEST_F(DocsPage, PageIsTheSameApartFromThePlatformItems) {
    PageRun plain = docs();
    install.write("core/d3/dbdoc.html", three_items);
    platform("d3");
    PageRun with_items = docs();
    std::string expected = plain.page;
    // Replaces the first occurrence of the built-in item; everything else must match exactly.
    expected.replace(expected.find(builtin_item), builtin_item.size(), three_items);
    EXPECT_EQ(expected, with_items.page);
    EXPECT_EQ(std::string::npos, plain.page.find("<form"));
    EXPECT_NE(std::string::npos, plain.page.find("<title>Kalvora Application Server: Documentation</title>"));
    EXPECT_NE(std::string::npos, plain.page.find("<div class=\"center_column main_status docs\">"));
    EXPECT_NE(std::string::npos, plain.page.find("<a href=\"/config?tab=docs\" class=\"active\">"));
}

// The manual speaks of this server on Linux: its programs, its service, the
// port its configuration names and the handler the Database tab sets.
TEST_F(DocsPage, ManualNamesThisInstallationsProgramsPortAndHandler) {
    // The port comes from TcpPort in [behavior], and the page must show it where a port or URL
    // appears.
    install.load("[behavior]\nTcpPort = 8282\n[handlers]\nconfig = mod_config\n");
    PageRun run = docs();
    for (const char* named : {"bin/kxappsvr", "bin/kxskctrl", "cmake --install", "systemd service kxappsvr",
                              "config/admin_password.conf", "this server listens on 8282",
                              "http://dbserver:8282/config", "handler &quot;dbc&quot;", "/dbc/"})
        EXPECT_NE(std::string::npos, run.page.find(named)) << named;
    // None of these may appear. [TCP_PORT] among them shows the port tag was filled, not left in
    // the page.
    for (const char* foreign : {".exe", ".bin", "kxapps-", "8180", "sdbc", "[TCP_PORT]"})
        EXPECT_EQ(std::string::npos, run.page.find(foreign)) << foreign;
}

}  // namespace

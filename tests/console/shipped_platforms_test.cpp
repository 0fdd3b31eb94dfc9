// The platform data shipped in example/core: every platform's install
// commands, built from its own platform.conf defaults and the values an
// administrator typically sends, reach the platform's tools as the argument
// vectors those tools expect. Stand-in tools record what they were given.
#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_fixture.h"

namespace {

using kxconsole::Install;

// A stand-in tool: each run appends "arg|arg|...|stdin=TEXT" as one line.
void write_tool(const std::string& path, const std::string& log) {
    ASSERT_TRUE(kxtest::write_file(path,
                                   "#!/bin/sh\n"
                                   "{ printf '%s' \"$0\"; for a in \"$@\"; do printf '|%s' \"$a\"; done;"
                                   " printf '|stdin='; cat; printf '\\n'; } >> '" + log + "'\n"));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0755));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

struct PlatformCase {
    const char* code;
    const char* tool;    // the stand-in's place below the tools folder
    const char* binary;  // dbBinary below the tools folder
    const char* fields;  // the install form's values after db_package
    // One line per install command: the tool, its arguments, its input;
    // "@PKG@" is the package folder and "@TOOLS@" the tools folder.
    std::vector<std::string> runs;
};

std::string expand(std::string text, const std::string& package, const std::string& tools) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"@PKG@", package}, {"@TOOLS@", tools}})
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return text;
}

const PlatformCase cases[] = {
    {"d3", "d3tcl", "d3tcl", "&dm_username=dm&dm_password=pw1&dm_behavior=logto",
     {"@TOOLS@/d3tcl|-n|pick0|-u|dm|-p|pw1|-a|dm|stdin=",
      "@TOOLS@/d3tcl|-n|pick0|-u|dm|-p|pw1|-a|kxapps|-c|t-load @PKG@/kxapps.d3|stdin="}},
    {"d3", "d3tcl", "d3tcl", "&dm_username=dm&dm_password=&dm_behavior=prompt",
     {"@TOOLS@/d3tcl|-n|pick0|-u|dm|-a|dm|stdin=create-account kxapps",
      "@TOOLS@/d3tcl|-n|pick0|-u|dm|-a|kxapps|-c|t-load @PKG@/kxapps.d3|stdin="}},
    {"qm", "qm", "qm", "&dm_username=&dm_password=&dm_behavior=logto",
     {"@TOOLS@/qm|-quiet|-aQMSYS|stdin=", "@TOOLS@/qm|-quiet|-aKXAPPS|RESTORE.ACCOUNT @PKG@/kxapps.qm|stdin="}},
    {"qm", "qm", "qm", "&dm_username=&dm_password=&dm_behavior=prompt",
     {"@TOOLS@/qm|-quiet|-aQMSYS|stdin=CREATE.ACCOUNT KXAPPS /usr/qmsys/KXAPPS",
      "@TOOLS@/qm|-quiet|-aKXAPPS|RESTORE.ACCOUNT @PKG@/kxapps.qm|stdin="}},
    {"ud", "udt", "udt", "&dm_username=&dm_password=&dm_behavior=prompt",
     {"@TOOLS@/udt|RESTORE.KXAPPS @PKG@/kxapps.ud|stdin="}},
    {"uv", "uv", "uv", "&dm_username=&dm_password=&dm_behavior=prompt",
     {"@TOOLS@/uv|RESTORE.KXAPPS @PKG@/kxapps.uv|stdin="}},
    {"vk", "velkor/bin/vk", "velkor", "&dm_username=&dm_password=&dm_behavior=logto",
     {"@TOOLS@/velkor/bin/vk|-a|kxapps|LOAD.KXAPPS @PKG@/kxapps.vk|stdin="}},
    {"vk", "velkor/bin/vk", "velkor", "&dm_username=admin&dm_password=pw2&dm_behavior=prompt",
     {"@TOOLS@/velkor/bin/vk|-u|admin|-p|pw2|-a|kxapps|LOAD.KXAPPS @PKG@/kxapps.vk|stdin="}},
};

TEST(ShippedPlatforms, InstallCommandsGiveTheToolsTheirArguments) {
    for (const PlatformCase& c : cases) {
        SCOPED_TRACE(std::string(c.code) + c.fields);
        Install install;
        const std::string tools = install.path("tools");
        const std::string package = install.path("pkg");
        const std::string log = install.path("runs.log");
        ASSERT_EQ(0, ::mkdir(tools.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir(package.c_str(), 0755));
        if (std::string(c.tool).find('/') != std::string::npos) {
            ASSERT_EQ(0, ::mkdir((tools + "/velkor").c_str(), 0755));
            ASSERT_EQ(0, ::mkdir((tools + "/velkor/bin").c_str(), 0755));
        }
        write_tool(tools + "/" + c.tool, log);
        install.write("pkg/kxapps." + std::string(c.code), "software\n");
        install.write("core/" + std::string(c.code) + "/platform.conf",
                      kxtest::read_file(std::string(KX_SOURCE_DIR) + "/example/core/" + c.code + "/platform.conf"));
        install.load(std::string("[handlers]\ndbc = mod_kxconnector\nconfig = mod_config\n[dbc]\ndbType = ") + c.code +
                     "\ndbBinary = " + tools + "/" + c.binary + "\n");

        kxconsole::PageRun page = kxconsole::run_page(
            fill_database_page, "database.html",
            "tab=database&submit_form=true&feature=install_skelvane&db_package=" + package + c.fields);
        // The stand-ins print no version, so only the commands before the check count.
        std::vector<std::string> runs = lines_of(kxtest::read_file(log));
        ASSERT_GT(runs.size(), c.runs.size()) << page.tag("[PASSFAIL]") << page.tag("[RESULTS_DIV]");
        runs.resize(c.runs.size());
        std::vector<std::string> expected;
        for (const std::string& run : c.runs) expected.push_back(expand(run, package, tools));
        EXPECT_EQ(runs, expected) << page.tag("[RESULTS_DIV]");
    }
}

// Every shipped platform with install commands has its case above.
TEST(ShippedPlatforms, EveryPlatformWithInstallCommandsIsCovered) {
    const std::string core = std::string(KX_SOURCE_DIR) + "/example/core";
    std::set<std::string> shipped;
    DIR* dir = ::opendir(core.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string text = kxtest::read_file(core + "/" + entry->d_name + "/platform.conf");
        if (text.find("install_command1") != std::string::npos) shipped.insert(entry->d_name);
    }
    ::closedir(dir);
    std::set<std::string> covered;
    for (const PlatformCase& c : cases) covered.insert(c.code);
    EXPECT_EQ(shipped, covered);
}

}  // namespace

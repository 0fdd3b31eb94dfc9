// A temporary installation folder that the console's page fillers work in,
// run in this process, and the page they fill.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "console/console.h"
#include "core/config.h"
#include "core/records.h"
#include "core/request.h"
#include "core/strings.h"
#include "support/server_harness.h"
#include "support/test_util.h"

namespace kxconsole {


// install_path and config_path point into a fresh folder holding docroot/,
// config/ and bin/kxappsvr (the built program); both are restored, with the
// running configuration, when the folder goes.
struct Install {
    kxtest::TempDir dir{"console"};
    std::string root;
    char saved_install[sizeof install_path];
    char saved_config[sizeof config_path];
    std::shared_ptr<const Config> saved_running;

    Install() {
        std::memcpy(saved_install, install_path, sizeof saved_install);
        std::memcpy(saved_config, config_path, sizeof saved_config);
        saved_running = config_snapshot();
        root = dir.path;
        for (const char* sub : {"/docroot", "/config", "/bin"}) ::mkdir((root + sub).c_str(), 0755);
        EXPECT_EQ(0, ::symlink(KX_SERVER_PATH, (root + "/bin/kxappsvr").c_str()));
        copy_string(root.c_str(), install_path, sizeof install_path);
        copy_string((root + "/kx_appsvr.conf").c_str(), config_path, sizeof config_path);
    }
    ~Install() {
        std::memcpy(install_path, saved_install, sizeof install_path);
        std::memcpy(config_path, saved_config, sizeof config_path);
        config_publish(saved_running);
    }
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

    std::string path(const std::string& relative) const { return root + "/" + relative; }
    void write(const std::string& relative, const std::string& content) const {
        ASSERT_TRUE(kxtest::write_file(path(relative), content)) << relative;
    }
    std::string read(const std::string& relative) const { return kxtest::read_file(path(relative)); }
    bool exists(const std::string& relative) const {
        struct stat st;
        return ::lstat(path(relative).c_str(), &st) == 0;
    }
    // Writes the main configuration and makes it the running one.
    void load(const std::string& main_config) const {
        write("kx_appsvr.conf", main_config);
        auto next = std::make_shared<Config>();
        ASSERT_EQ(1, load_config(*next, config_path));
        config_publish(next);
    }
};

// What one filler run gave: each tag's first value, and the filled page.
struct PageRun {
    std::map<std::string, std::string> tags;
    std::string page;
    bool has(const std::string& tag) const { return tags.count(tag) != 0; }
    std::string tag(const std::string& name) const {
        auto found = tags.find(name);
        return found == tags.end() ? "<no such tag>" : found->second;
    }
};

// Runs the filler for a query string as the console's request cycle would
// (parameters from mod_config_init), then fills the named page.
inline PageRun run_page(pageFiller filler, const char* page_name, const std::string& query) {
    auto req = std::make_unique<httpRequest>();
    auto resp = std::make_unique<httpResponse>();
    init_request(req.get(), resp.get());
    copy_string("GET", req->method, sizeof(req->method));
    req->new_query(static_cast<int>(query.size()) + 1);
    std::memcpy(req->query_string(), query.c_str(), query.size() + 1);
    mod_config_init(-1, req.get(), resp.get());
    req->conf = config_snapshot();

    PageRun run;
    swapTag* list = new_swap_list();
    filler(req.get(), list);
    for (const swapTag* node = list; node; node = node->next)
        if (node->tag[0] != '\0' && !run.tags.count(node->tag)) run.tags[node->tag] = node->value ? node->value : "";
    fill_page(page_name, console_page_table(), list, &run.page);
    free_swap_tags(list);
    free_request(req.get());
    return run;
}

// A package archive made by the system's tar from a folder of files.
inline bool make_package(const std::string& source_dir, const std::string& archive,
                         const std::vector<std::string>& members) {
    std::vector<std::string> argv = {"/usr/bin/tar", "--format=ustar", "-cf", archive, "-C", source_dir};
    argv.insert(argv.end(), members.begin(), members.end());
    kxtest::RunResult made = kxtest::run_program(argv);
    return made.exit_code == 0;
}

}  // namespace kxconsole

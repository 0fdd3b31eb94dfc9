// The time a request's head may take: set at start, part of the published
// configuration, and kept by every later load of the files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/strings.h"
#include "support/server_harness.h"
#include "support/temp_log.h"

TEST(ReadTimeout, FifteenSecondsUntilSetAndKeptByEveryLoad) {
    // A Config built without any load holds 15 seconds.
    EXPECT_EQ(Config().read_timeout_secs, 15);

    kxtest::TempLog log("readtimeout", "test.log");
    kxtest::TempDir dir("readtimeout");
    const std::string file = dir.path + "/kx_appsvr.conf";
    ASSERT_TRUE(kxtest::write_file(file, "[handlers]\n"));
    // config_path is global: it is saved here and restored at the end, so later tests never load
    // this temporary file.
    char saved_path[sizeof config_path];
    std::memcpy(saved_path, config_path, sizeof saved_path);
    copy_string(file.c_str(), config_path, sizeof config_path);
    const std::shared_ptr<const Config> saved = config_snapshot();

    // Publishes a copy set to 3 seconds; the file names no timeout, so a 3 after each load shows
    // the value in force was kept.
    auto start = std::make_shared<Config>(*saved);
    start->read_timeout_secs = 3;
    config_publish(start);
    struct Case {
        const char* name;
        std::function<int()> load;
    } cases[] = {
        {"reload", [] { return reload_config(); }},
        {"load", [&file] { return load_config(file.c_str()); }},
    };
    for (const Case& c : cases) {
        // 1 is a good load; on failure the log shows why.
        EXPECT_EQ(c.load(), 1) << c.name << "\n" << log.text();
        EXPECT_EQ(config_snapshot()->read_timeout_secs, 3) << c.name;
    }

    // Publishes the earlier configuration again for later tests.
    config_publish(saved);
    std::memcpy(config_path, saved_path, sizeof saved_path);
}

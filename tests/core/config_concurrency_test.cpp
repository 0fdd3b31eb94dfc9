// Readers look the configuration up while another thread reloads it, loads a
// further file and overwrites settings: every value read is one that was
// configured, and one snapshot never mixes two configurations.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/core.h"
#include "support/test_util.h"

namespace {

// The text is written as is, in binary mode, replacing any earlier content of the file.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Each test gets a kxtest::PointedInstall named "config_conc". SetUp fails the test at once when
// its directory is empty, so no test writes files to an empty path.
class ConfigConcurrency : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(dir_, ""); }

    kxtest::PointedInstall install_{"config_conc"};
    // dir_ is copied from install_ only because install_ is declared first; members are
    // initialised in declaration order.
    const std::string dir_ = install_.dir;
};

// The writers cycle through these values for setting k. Readers accept them or the file's own
// "alpha".
const char* const kSetValues[] = {"set-0", "set-1", "set-2", "set-3"};

// What one snapshot shows, or an empty text when it is consistent.
std::string check_snapshot(const Config& c) {
    char handler_module[64] = "";
    char k[1024] = "";
    char b[1024] = "";
    // Modules are looked up under "app" and "APP" alike, so the check does not depend on the case
    // used.
    if (!get_handler_module(c, "app", handler_module, sizeof(handler_module))) return "handler app missing";
    if (std::strcmp(handler_module, "mod_alpha") != 0) return std::string("handler module ") + handler_module;
    if (!get_module_setting(c, "APP", "k", k, sizeof(k))) return "setting k missing";
    std::set<std::string> allowed = {"alpha"};
    for (const char* v : kSetValues) allowed.insert(v);
    if (!allowed.count(k)) return std::string("setting k = ") + k;
    // Loading the second file adds its own "app" handler. Lookups must still give mod_alpha, and
    // the handler text must still read just "app", since each name is listed once.
    if (std::strcmp(c.handler_list_text, "app") != 0) return std::string("handler text ") + c.handler_list_text;

    // The second file brings its default handler, its default resource and
    // its setting together (a reload keeps the port, which is bound once).
    bool beta = get_module_setting(c, "app", "b", b, sizeof(b)) == 1;
    // Whether setting b exists decides which defaults the snapshot must carry. A snapshot with b
    // but the alpha defaults, or the reverse, would mix two configurations.
    if (beta && std::strcmp(b, "beta") != 0) return std::string("setting b = ") + b;
    const std::string expected_handler = beta ? "beta-handler" : "alpha-handler";
    if (expected_handler != c.default_handler) return std::string("default handler ") + c.default_handler;
    if (std::strcmp(c.default_resource, beta ? "beta.html" : "alpha.html") != 0)
        return std::string("default resource ") + c.default_resource;
    return "";
}

// The writer repeats four steps: reload the main file, load the second file over it, set k under
// "app", and set "K" under "APP", so the key's case varies too. Meanwhile four readers check each
// snapshot and the running configuration.
TEST_F(ConfigConcurrency, ReadersSeeOnlyConfiguredValues) {
    write_file(config_path,
               "[behavior]\nDefaultResource=alpha.html\nDefaultHandler=alpha-handler\n[handlers]\napp=mod_alpha\n"
               "[app]\nk=alpha\n");
    write_file(dir_ + "/beta.conf",
               "[behavior]\nDefaultResource=beta.html\nDefaultHandler=beta-handler\n[handlers]\napp=mod_beta\n"
               "[app]\nb=beta\n");
    // The first load must succeed before any reader starts, so every snapshot taken already holds
    // the file's values.
    ASSERT_EQ(load_config(nullptr), 1);
    const std::string beta_path = dir_ + "/beta.conf";

    std::atomic<bool> done{false};
    std::mutex errors_mutex;
    std::vector<std::string> errors;
    // Four readers report at once, so the mutex guards the vector. At most 10 errors are kept, so
    // a failing run stays small.
    auto report = [&](const std::string& e) {
        std::lock_guard<std::mutex> lock(errors_mutex);
        if (errors.size() < 10) errors.push_back(e);
    };

    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // One request: one snapshot, read twice, the same both times.
                std::shared_ptr<const Config> c = config_snapshot();
                std::string first = check_snapshot(*c);
                if (!first.empty()) report("snapshot: " + first);
                char k1[1024] = "";
                get_module_setting(*c, "app", "k", k1, sizeof(k1));
                // Yielding gives the writer a chance to publish between the two reads. Both reads
                // must still agree, because c keeps one snapshot alive.
                std::this_thread::yield();
                char k2[1024] = "";
                get_module_setting(*c, "app", "k", k2, sizeof(k2));
                if (std::strcmp(k1, k2) != 0) report(std::string("snapshot changed: ") + k1 + " / " + k2);

                // The lookups against whatever runs at the moment.
                std::shared_ptr<const Config> now = config_snapshot();
                char value[1024] = "<none>";
                if (get_module_setting(*now, "APP", "k", value, sizeof(value)) != 1) report("running k missing");
                std::string v = value;
                if (v != "alpha" && v.rfind("set-", 0) != 0) report("running k = " + v);
                char module[64] = "<none>";
                if (get_handler_module(*now, "app", module, sizeof(module)) != 1 || std::strcmp(module, "mod_alpha") != 0)
                    report(std::string("running handler = ") + module);
                const std::string resource = now->default_resource;
                if (resource != "alpha.html" && resource != "beta.html") report("running resource " + resource);
                // Neither file written here sets a debug level, so any value but 0 would come from
                // nowhere.
                int level = config_debug_level();
                if (level != 0) report("running debug level " + std::to_string(level));
                char content_class[8] = "";
                // Neither file has content types, so finding one would mean a value that was never
                // configured.
                if (find_content_type(*now, "text/html", content_class, sizeof(content_class)) != 0)
                    report("a content type appeared");
                reads.fetch_add(1);
            }
        });
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    long rounds = 0;
    // The loop runs for at least 1.5 s and at least 20 rounds, so each of the four steps runs at
    // least five times even on a slow machine.
    while (std::chrono::steady_clock::now() < deadline || rounds < 20) {
        const char* value = kSetValues[rounds % 4];
        switch (rounds % 4) {
            case 0: EXPECT_EQ(reload_config(), 1); break;
            case 1: EXPECT_EQ(load_config(beta_path.c_str()), 1); break;
            case 2: EXPECT_EQ(set_module_setting("app", "k", value), 1); break;
            case 3: EXPECT_EQ(set_module_setting("APP", "K", value), 1); break;
        }
        ++rounds;
    }
    done = true;
    for (std::thread& t : readers) t.join();

    // GoogleTest evaluates the streamed message only when the check fails, so front() is called
    // only when errors is not empty.
    EXPECT_TRUE(errors.empty()) << errors.front();
    // A positive count shows the readers actually ran while the writes went on.
    EXPECT_GT(reads.load(), 0);
}

// Four threads add 25 distinct keys each. After the joins, all 100 must be found, written under
// "APP" and read under "app". A lost update from two writers working on the same copy would make
// some key missing.
TEST_F(ConfigConcurrency, WritersFromSeveralThreadsLoseNoChange) {
    write_file(config_path, "[handlers]\napp=m\n");
    ASSERT_EQ(load_config(nullptr), 1);
    // Writers are serialised: every thread's settings survive the others'.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < 25; ++i) {
                std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
                // The return value is not checked here; the loop after the joins checks that each
                // key is present.
                set_module_setting("APP", key.c_str(), key.c_str());
            }
        });
    }
    for (std::thread& t : writers) t.join();
    auto c = config_snapshot();
    for (int w = 0; w < 4; ++w) {
        for (int i = 0; i < 25; ++i) {
            std::string key = "w" + std::to_string(w) + "-" + std::to_string(i);
            char buf[64] = "";
            EXPECT_EQ(get_module_setting(*c, "app", key.c_str(), buf, sizeof(buf)), 1) << key;
            EXPECT_EQ(std::string(buf), key);
        }
    }
}

// The value of setting k in section app of a configuration.
std::string k_of(const Config& c) {
    char value[64] = "<none>";
    get_module_setting(c, "app", "k", value, sizeof(value));
    return value;
}

// The setting is published from a separate thread, and the join makes sure the change is complete
// before the caller reads.
void publish_k_from_another_thread(const char* value) {
    std::thread writer([value] { EXPECT_EQ(set_module_setting("app", "k", value), 1); });
    writer.join();
}

// The request keeps the snapshot taken when it began. After another thread publishes "new", the
// request still reads "old", while a fresh snapshot shows "new".
TEST_F(ConfigConcurrency, ARequestKeepsItsConfigurationWhileOthersPublish) {
    ASSERT_EQ(set_module_setting("app", "k", "old"), 1);
    httpRequest req{};
    req.conf = config_snapshot();
    publish_k_from_another_thread("new");
    EXPECT_EQ(k_of(request_config(&req)), "old");
    EXPECT_EQ(k_of(*config_snapshot()), "new");
    // The next request of the connection takes what runs then.
    req.conf = config_snapshot();
    EXPECT_EQ(k_of(request_config(&req)), "new");
}

// A writer passes its request's pointer. The change is applied to the running configuration, which
// already holds another thread's "theirs", and the request is then pointed at the result just
// published.
TEST_F(ConfigConcurrency, AWriterKeepsOthersChangesAndPointsItsRequestAtItsOwn) {
    struct Case {
        const char* name;
        // The writer receives the address of the request's pointer, which it replaces with the
        // configuration it publishes.
        int (*write)(std::shared_ptr<const Config>* published);
        const char* mine;  // the setting the writer's request must now see (null: none)
    };
    const Case cases[] = {
        {"set", [](std::shared_ptr<const Config>* p) { return set_module_setting("app", "mine", "1", p); }, "1"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(set_module_setting("app", "k", "old"), 1);
        httpRequest req{};
        req.conf = config_snapshot();
        publish_k_from_another_thread("theirs");
        EXPECT_EQ(k_of(request_config(&req)), "old") << c.name;
        ASSERT_EQ(c.write(&req.conf), 1) << c.name;
        // The change was made on the running configuration, not on the request's...
        EXPECT_EQ(k_of(request_config(&req)), "theirs") << c.name;
        char mine[16] = "";
        EXPECT_EQ(get_module_setting(request_config(&req), "app", "mine", mine, sizeof(mine)), c.mine ? 1 : 0)
            << c.name;
        if (c.mine) {
            EXPECT_STREQ(mine, c.mine) << c.name;
        }
        // ...and the request now holds exactly what was published.
        std::shared_ptr<const Config> running;
        // The running configuration is fetched from another thread and compared as a pointer, so
        // the request must hold the very object that was published.
        std::thread reader([&running] { running = config_snapshot(); });
        reader.join();
        EXPECT_EQ(req.conf, running) << c.name;
    }
}

// On success, reload_config with the request's pointer points the request at the newly loaded
// configuration. Once the file is removed the reload returns 0, and both the request and the
// running configuration keep the same object as before.
TEST_F(ConfigConcurrency, AFailedReloadLeavesTheWritersRequestAlone) {
    write_file(config_path, "[handlers]\napp=m\n[app]\nk=from-file\n");
    httpRequest req{};
    ASSERT_EQ(reload_config(&req.conf), 1);
    EXPECT_EQ(k_of(request_config(&req)), "from-file");
    EXPECT_EQ(req.conf, config_snapshot());
    std::shared_ptr<const Config> before = req.conf;
    std::filesystem::remove(config_path);
    EXPECT_EQ(reload_config(&req.conf), 0);
    EXPECT_EQ(req.conf, before);
    EXPECT_EQ(config_snapshot(), before);
}

// Four threads make requests while the main thread keeps overwriting k. Thread 0 also writes on
// every fourth request. A fault is a request whose view changed mid-request, or a writer that does
// not read back its own value.
TEST_F(ConfigConcurrency, RequestsDuringWritesReadOneConfiguration) {
    write_file(config_path, "[handlers]\napp=mod_alpha\n[app]\nk=alpha\n");
    ASSERT_EQ(load_config(nullptr), 1);
    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::atomic<long> requests{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            long i = 0;
            // Even after done is set, each thread goes on until it has made at least 20 requests.
            while (!done.load() || i < 20) {
                httpRequest req{};
                req.conf = config_snapshot();
                std::shared_ptr<const Config> first = req.conf;
                std::string before = k_of(request_config(&req));
                std::this_thread::yield();
                // Nothing assigns req.conf between the two reads, so both its value and what it
                // shows must be unchanged.
                if (k_of(request_config(&req)) != before || req.conf != first) faults.fetch_add(1);
                // Some requests write, as console requests do.
                if (t == 0 && i % 4 == 0) {
                    std::string value = "req-" + std::to_string(i);
                    // After writing through its own pointer, the request must read its own value
                    // at once, even if the main thread publishes another right after.
                    if (set_module_setting("app", "k", value.c_str(), &req.conf) != 1 ||
                        k_of(request_config(&req)) != value)
                        faults.fetch_add(1);
                }
                ++i;
                requests.fetch_add(1);
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    for (long round = 0; std::chrono::steady_clock::now() < deadline || round < 20; ++round) {
        std::string value = kSetValues[round % 4];
        EXPECT_EQ(set_module_setting("app", "k", value.c_str()), 1);
    }
    done = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_GT(requests.load(), 0);
}

}  // namespace

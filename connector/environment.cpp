// Environment of the database programs: the server's start-up environment plus
// the dbEnvVars of the child's own handler. The server's own environment is
// never changed; each child gets a vector built here.
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "connector/connector.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/strings.h"
#include "platform/process.h"

namespace {

struct envSetting {
    std::string name;
    std::string value;
};

// The usable NAME=VALUE items of dbEnvVars, tags replaced.
std::vector<envSetting> parse_settings(dbParams* params, const char** unfit) {
    std::vector<envSetting> out;
    if (params->dbEnvVars[0] == '\0') return out;
    for (const char* at = params->dbEnvVars; at != nullptr;) {
        char item[1024];
        at = next_list_item(at, item, sizeof item);
        if (!substitute_db_tags(item, sizeof item, params, nullptr, nullptr, nullptr, nullptr, nullptr, "")) {
            // A variable holding a tag's name would mislead the program.
            if (unfit != nullptr) *unfit = "dbEnvVars";
            continue;
        }
        const char* eq = std::strchr(item, '=');
        if (eq != nullptr) {
            std::size_t pos = static_cast<std::size_t>(eq - item);
            if (pos > 0 && pos < 64 && eq[1] != '\0') out.push_back({std::string(item, pos), eq + 1});
        }
    }
    return out;
}

void set_entry(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    std::string prefix = name + "=";
    for (std::string& e : env) {
        if (e.compare(0, prefix.size(), prefix) == 0) {
            e = prefix + value;
            return;
        }
    }
    env.push_back(prefix + value);
}

// The server's start-up environment and the environments built from it, one
// per setting text; only this class touches them, and only under its lock.
class environmentCache {
public:
    std::shared_ptr<const dbEnvironment> get(const std::vector<envSetting>& settings, const dbParams* params) {
        std::string key;
        for (const envSetting& s : settings) {
            key += s.name;
            key += '=';
            key += s.value;
            key += '\x01';
        }
        std::lock_guard<std::mutex> guard(lock_);
        if (!snapshot_taken_) {
            snapshot_ = process_environment();
            snapshot_taken_ = true;
        }
        auto found = built_.find(key);
        if (found != built_.end()) return found->second;
        auto env = build(settings, params);
        if (built_.size() >= kMaxBuilt) built_.clear();
        built_.emplace(key, env);
        return env;
    }

    // New settings were saved: every environment is built again.
    void forget() {
        std::lock_guard<std::mutex> guard(lock_);
        built_.clear();
    }

private:
    static constexpr std::size_t kMaxBuilt = 256;  // distinct setting texts kept at once

    // Called with the lock held: reads the snapshot.
    std::shared_ptr<const dbEnvironment> build(const std::vector<envSetting>& settings, const dbParams* params) const {
        auto env = std::make_shared<dbEnvironment>();
        env->entries = snapshot_;
        for (const envSetting& s : settings) {
            std::string value = expand_env_refs(s.value.c_str(), env->entries);
            if (value.size() + 1 > 32768) value = s.value;
            set_entry(env->entries, s.name, value);
            debug_logf("Setting environment variable: %s=%s", s.name.c_str(),
                       is_secret_setting(s.name.c_str(), s.value.c_str(), params->dbPassword) ? kMaskedSecret
                                                                                             : value.c_str());
        }
        env->pointers.reserve(env->entries.size() + 1);
        for (std::string& e : env->entries) env->pointers.push_back(e.data());
        env->pointers.push_back(nullptr);
        return env;
    }

    std::mutex lock_;
    bool snapshot_taken_ = false;
    std::vector<std::string> snapshot_;
    std::map<std::string, std::shared_ptr<const dbEnvironment>> built_;
};

environmentCache& environments() {
    static environmentCache* const cache = new environmentCache;  // never destroyed: children start until exit
    return *cache;
}

}  // namespace

std::shared_ptr<const dbEnvironment> apply_db_environment(dbParams* params, const char** unfit) {
    return environments().get(parse_settings(params, unfit), params);
}

void forget_db_environments() { environments().forget(); }

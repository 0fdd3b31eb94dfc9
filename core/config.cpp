// The running configuration: process-wide settings, the published snapshot,
// the six configuration lists and their lookups.

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "core/config.h"
#include "core/dispatch.h"
#include "core/records.h"
#include "core/coding.h"
#include "core/log.h"
#include "core/strings.h"

char install_path[1024] = "/opt/kxappsvr";
char log_path[1024] = "/opt/kxappsvr/kxappsvr.log";
char config_path[1024] = "";

installPaths installation_paths() { return {install_path, log_path, config_path}; }
int multi_thread_logging = 0;
int foreground_log_echo = 0;
std::atomic<int> stop_requested{0};
std::mutex admin_mutex;

namespace {

// The running configuration. The one lock is held only to copy or swap the
// pointer; the configuration it points to never changes. Never destroyed:
// detached workers may still take snapshots while the process exits.
struct runningConfig {
    std::mutex lock;
    std::shared_ptr<const Config> config = std::make_shared<const Config>();
    // The published configuration's debug level, stored with every publish:
    // each trace call asks for it, ten times a request, and a lock there
    // was a point where every worker queued.
    std::atomic<int> debug_flag{0};
};

runningConfig& running() {
    static auto* current = new runningConfig;
    return *current;
}

// Writers to the running configuration copy, change and publish one at a time.
std::mutex& writer_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

template <typename T>
bool append_entry(std::vector<T>& list, const T& entry) {
    try {
        list.push_back(entry);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Appends text to buf, cut to the buffer's capacity.
void append_text(char* buf, int capacity, const char* text) {
    std::size_t used = std::strlen(buf);
    if (used + 1 >= static_cast<std::size_t>(capacity)) return;
    copy_string(text, buf + used, capacity - static_cast<int>(used));
}

// Whether the "<br>"-joined text already shows this name as one of its items.
bool handler_text_lists(const char* text, const char* name) {
    char item[sizeof(Config::handler_list_text)];
    for (const char* at = text; at != nullptr;) {
        at = next_list_item(at, item, sizeof(item), "<br>");
        if (std::strcmp(item, name) == 0) return true;
    }
    return false;
}

// Each warning of the handlers' settings once: logged, and on the terminal
// of a foreground run (by the report at start, else by the log writer).
void tell_settings_warnings(const std::vector<std::string>& warnings, loadReport* report) {
    for (const std::string& warning : warnings) {
        if (report) {
            write_log_at(kLogFileOnly, warning.c_str());
            report->warnings.push_back(warning);
        } else {
            write_log_failure(warning.c_str());
        }
    }
}

// Runs change on a copy of the running configuration and publishes the copy.
// A file load (loaded) tells what the handlers' settings leave unusable; a
// change of single settings does not.
template <typename Change>
int change_running(Change change, std::shared_ptr<const Config>* published, bool loaded = false,
                   loadReport* report = nullptr) {
    std::lock_guard<std::mutex> lock(writer_mutex());
    std::shared_ptr<Config> next;
    try {
        next = std::make_shared<Config>(*config_snapshot());
    } catch (const std::bad_alloc&) {
        return 0;
    }
    int result = change(*next);
    std::vector<std::string> warnings;
    parse_handler_settings(*next, loaded ? &warnings : nullptr);
    tell_settings_warnings(warnings, report);
    if (published) *published = next;
    config_publish(std::move(next));
    return result;
}

// The one lookup of the lists keyed by one name: the first entry whose key
// equals name in any case gives its value.
template <typename Entry, typename Key, typename Value>
int lookup(const std::vector<Entry>& list, Key key, Value value, const char* name, char* buf, int capacity) {
    if (!name || !buf || capacity <= 0) return 0;
    for (const Entry& e : list) {
        if (equals_nocase(e.*key, name)) {
            copy_string(e.*value, buf, capacity);
            return 1;
        }
    }
    return 0;
}

}  // namespace

// ---- snapshots ----

std::shared_ptr<const Config> config_snapshot() {
    runningConfig& r = running();
    std::lock_guard<std::mutex> lock(r.lock);
    return r.config;
}

int config_debug_level() { return running().debug_flag.load(std::memory_order_acquire); }

void config_publish(std::shared_ptr<const Config> next) {
    if (!next) return;
    // The old configuration is freed here, outside the lock, when this was
    // its last holder.
    runningConfig& r = running();
    {
        std::lock_guard<std::mutex> lock(r.lock);
        r.config.swap(next);
        r.debug_flag.store(r.config->debug_flag, std::memory_order_release);
    }
}

void config_set_defaults() {
    copy_string("/opt/kxappsvr", install_path, sizeof(install_path));
    copy_string("/opt/kxappsvr/kxappsvr.log", log_path, sizeof(log_path));
    config_path[0] = '\0';
    multi_thread_logging = 0;
    foreground_log_echo = 0;
    stop_requested.store(0);
    config_publish(std::make_shared<const Config>());
}

// ---- handlers' records ----

const void* handler_settings(const Config& c, const char* handler, settingsParser parser) {
    if (!handler) return nullptr;
    for (const handlerSettings& s : c.handler_settings)
        if (s.parser == parser && equals_nocase(s.handler.c_str(), handler)) return s.record.get();
    return nullptr;
}

namespace {

std::shared_ptr<const handlerCoreSettings> parse_core_settings(const Config& c, const char* handler,
                                                               std::vector<std::string>* warnings) {
    auto settings = std::make_shared<handlerCoreSettings>();
    // A setting's value is whole up to the configuration line's bound.
    char value[kMaxConfigLine + 1];
    if (get_module_setting(c, handler, "AuthType", value, sizeof(value)) && value[0] != '\0') {
        // RFC 9110 section 11.1: the scheme's name is case-free. A word we do
        // not know fails closed: the handler asks for a login nobody can give.
        settings->basic_login = equals_nocase(value, "Basic") != 0;
        settings->login_refused = !settings->basic_login;
        if (settings->login_refused && warnings != nullptr)
            warnings->push_back(std::string("Handler \"") + handler + "\" has AuthType \"" + value +
                                "\", which is not Basic: every request to it is refused.");
    }
    if (get_module_setting(c, handler, "AuthUsername", value, sizeof(value))) settings->user = value;
    if (get_module_setting(c, handler, "AuthPassword", value, sizeof(value))) settings->password = value;
    settings->has_default_resource = get_module_setting(c, handler, "DefaultResource", value, sizeof(value)) != 0;
    if (settings->has_default_resource) settings->default_resource = value;
    settings->has_extra_headers = get_module_setting(c, handler, "extraHeaders", value, sizeof(value)) != 0;
    if (settings->has_extra_headers) settings->extra_headers = value;
    return settings;
}

}  // namespace

std::shared_ptr<const handlerCoreSettings> handler_core_settings(const Config& c, const char* handler) {
    if (!handler) handler = "";
    for (const auto& entry : c.core_settings)
        if (equals_nocase(entry.first.c_str(), handler)) return entry.second;
    return parse_core_settings(c, handler, nullptr);
}

void parse_handler_settings(Config& c, std::vector<std::string>* warnings) {
    c.handler_settings.clear();
    c.core_settings.clear();
    for (const handlerEntry& handler : c.handler_list) {
        bool parsed = false;
        for (const auto& entry : c.core_settings) parsed = parsed || equals_nocase(entry.first.c_str(), handler.name);
        if (!parsed) c.core_settings.emplace_back(handler.name, parse_core_settings(c, handler.name, warnings));
        const moduleEntry* entry = find_module(handler.module);
        if (!entry || !entry->parse_settings) continue;
        // A handler listed twice keeps its first record, as lookups find the first entry.
        if (handler_settings(c, handler.name, entry->parse_settings)) continue;
        c.handler_settings.push_back({handler.name, entry->parse_settings,
                                      entry->parse_settings(c, handler.name, warnings)});
    }
}

// ---- lookups ----

int get_handler_module(const Config& c, const char* name, char* buf, int capacity) {
    return lookup(c.handler_list, &handlerEntry::name, &handlerEntry::module, name, buf, capacity);
}

int get_mime_type(const Config& c, const char* extension, char* buf, int capacity) {
    return lookup(c.mime_type_list, &mimeTypeEntry::extension, &mimeTypeEntry::mime_type, extension, buf, capacity);
}

int get_module_setting(const Config& c, const char* module, const char* key, char* buf, int capacity) {
    if (!module || !key || !buf || capacity <= 0) return 0;
    for (const moduleSettingEntry& e : c.module_setting_list) {
        if (equals_nocase(e.key, key) && equals_nocase(e.module, module)) {
            copy_string(e.value, buf, capacity);
            return 1;
        }
    }
    return 0;
}

int get_platform_param(const Config& c, const char* name, char* buf, int capacity) {
    return lookup(c.platform_param_list, &platformParamEntry::name, &platformParamEntry::value, name, buf, capacity);
}

int find_content_type(const Config& c, const char* content_type, char* buf, int capacity) {
    if (!content_type || !buf || capacity <= 0) return 0;
    // Parameters such as a character set take no part in the match.
    char type[1024];
    copy_string(content_type, type, sizeof(type));
    type[std::strcspn(type, " ;")] = '\0';
    for (const contentTypeEntry& e : c.content_type_list) {
        std::size_t length = std::strlen(e.pattern);
        bool match = (length >= 2 && e.pattern[length - 1] == '*') ? prefix_nocase(type, e.pattern, length - 1) != 0
                                                                    : equals_nocase(type, e.pattern) != 0;
        if (match) {
            copy_string(e.content_class, buf, capacity);
            return 1;
        }
    }
    return 0;
}

int build_platform_options(const Config& c, const char* current_code, char* buf, int capacity) {
    if (!buf || capacity <= 0) return 0;
    buf[0] = '\0';
    std::size_t used = 0;
    // An option goes in whole or not at all: a cut one would leave its markup open.
    auto put = [&](const std::string& line) {
        if (used + line.size() >= static_cast<std::size_t>(capacity)) return false;
        std::memcpy(buf + used, line.c_str(), line.size() + 1);
        used += line.size();
        return true;
    };
    bool no_current = !current_code || current_code[0] == '\0';
    if (no_current && !put("<option value=\"\" selected>(select a platform)</option>\n")) return 0;
    int count = 0;
    for (const platformTypeEntry& e : c.platform_type_list) {
        bool selected = !no_current && equals_nocase(current_code, e.code);
        // Codes and descriptions come from files a package may add to.
        if (!put("<option value=\"" + html_escape(e.code) + "\"" + (selected ? " selected" : "") + ">" +
                 html_escape(e.description) + "</option>\n"))
            break;
        ++count;
    }
    return count;
}

// ---- changes to a configuration being built ----

void add_document_handler(Config& c, const char* name, const char* module) {
    if (!name || !module) return;
    handlerEntry e{};
    copy_string(name, e.name, sizeof(e.name));
    copy_string(module, e.module, sizeof(e.module));
    if (!append_entry(c.handler_list, e)) return;

    // The status page's list shows the names as given, before the node's cut.
    char* text = c.handler_list_text;
    const int capacity = static_cast<int>(sizeof(c.handler_list_text));
    if (text[0] == '\0') {
        copy_string(name, text, capacity);
    } else if (std::strlen(text) + 4 + std::strlen(name) >= static_cast<std::size_t>(capacity - 1)) {
        return;
    } else if (!handler_text_lists(text, name)) {
        append_text(text, capacity, "<br>");
        append_text(text, capacity, name);
    }
}

int add_mime_type(Config& c, const char* extension, const char* mime_type) {
    if (!extension || !mime_type || std::strlen(mime_type) > kMaxMediaType) return 0;
    mimeTypeEntry e{};
    copy_string(extension, e.extension, sizeof(e.extension));
    copy_string(mime_type, e.mime_type, sizeof(e.mime_type));
    append_entry(c.mime_type_list, e);
    return 1;
}

int add_content_type(Config& c, const char* pattern, const char* content_class) {
    if (!pattern || !content_class || std::strlen(pattern) > kMaxMediaType) return 0;
    contentTypeEntry e{};
    copy_string(pattern, e.pattern, sizeof(e.pattern));
    copy_string(content_class, e.content_class, sizeof(e.content_class));
    append_entry(c.content_type_list, e);
    return 1;
}

namespace {
bool append_module_setting(Config& c, const char* module, const char* key, const char* value) {
    moduleSettingEntry e{};
    copy_string(key, e.key, sizeof(e.key));
    copy_string(value, e.value, sizeof(e.value));
    copy_string(module, e.module, sizeof(e.module));
    return append_entry(c.module_setting_list, e);
}
}  // namespace

void add_module_setting(Config& c, const char* module, const char* key, const char* value) {
    if (!module || !key || !value) return;
    append_module_setting(c, module, key, value);
}

void add_platform_type(Config& c, const char* code, const char* description) {
    if (!code || !description) return;
    platformTypeEntry e{};
    copy_string(code, e.code, sizeof(e.code));
    copy_string(description, e.description, sizeof(e.description));
    append_entry(c.platform_type_list, e);
}

void add_platform_param(Config& c, const char* name, const char* value) {
    if (!name || !value) return;
    platformParamEntry e{};
    copy_string(name, e.name, sizeof(e.name));
    copy_string(value, e.value, sizeof(e.value));
    append_entry(c.platform_param_list, e);
}

int set_module_setting(Config& c, const char* module, const char* key, const char* value) {
    if (!module || !key || !value) return 0;
    for (moduleSettingEntry& e : c.module_setting_list) {
        if (equals_nocase(e.key, key) && equals_nocase(e.module, module)) {
            copy_string(value, e.value, sizeof(e.value));
            return 1;
        }
    }
    return append_module_setting(c, module, key, value) ? 1 : 0;
}

int copy_module_settings(Config& c, const char* from, const char* to) {
    if (!from || !to) return 0;
    // Only the entries that exist now: copies made here are not copied again.
    const std::size_t existing = c.module_setting_list.size();
    for (std::size_t i = 0; i < existing; ++i) {
        if (!equals_nocase(c.module_setting_list[i].module, from)) continue;
        moduleSettingEntry copy = c.module_setting_list[i];
        copy_string(to, copy.module, sizeof(copy.module));
        append_entry(c.module_setting_list, copy);
    }
    return 1;
}

// ---- changes to the running configuration ----

int set_module_setting(const char* module, const char* key, const char* value,
                       std::shared_ptr<const Config>* published) {
    if (!module || !key || !value) return 0;
    return change_running([&](Config& next) { return set_module_setting(next, module, key, value); }, published);
}

int change_running_config(const std::function<int(Config&)>& change, std::shared_ptr<const Config>* published) {
    return change_running(change, published);
}

int load_config(const char* path, std::shared_ptr<const Config>* published, loadReport* report) {
    // What was read before a refused entry stays, as it would in place.
    return change_running([&](Config& next) { return load_config(next, path, report); }, published, true, report);
}

int reload_config(std::shared_ptr<const Config>* published, loadReport* report) {
    std::lock_guard<std::mutex> lock(writer_mutex());
    std::shared_ptr<Config> next;
    try {
        next = std::make_shared<Config>();
    } catch (const std::bad_alloc&) {
        write_log("Configuration reload failed; keeping the running configuration.");
        return 0;
    }
    // Texts and lists start empty; the port and the debug level keep their
    // values unless the files set them again.
    std::shared_ptr<const Config> running_now = config_snapshot();
    next->debug_flag = running_now->debug_flag;
    const int listening_port = running_now->tcp_port;
    next->tcp_port = listening_port;
    // The read time-out is set at start only: no file names it.
    next->read_timeout_secs = running_now->read_timeout_secs;
    running_now.reset();
    int result = load_config(*next, nullptr, report);
    if (!result) {
        write_log("Configuration reload failed; keeping the running configuration.");
        return 0;
    }
    // The socket is not bound again: whatever names the server's port
    // (SERVER_PORT, the console) must keep naming the one it listens on.
    if (next->tcp_port != listening_port) {
        write_logf("TcpPort %d takes effect at the next start; the server still listens on port %d.", next->tcp_port,
                   listening_port);
        next->tcp_port = listening_port;
    }
    std::vector<std::string> warnings;
    parse_handler_settings(*next, &warnings);
    tell_settings_warnings(warnings, nullptr);
    if (published) *published = next;
    const std::shared_ptr<const Config> checked = next;
    config_publish(std::move(next));
    // What a start warns of, every reload warns of too.
    check_handler_settings(*checked);
    return result;
}

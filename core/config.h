// The running configuration: process-wide settings, the behavior values and
// the six configuration lists.
//
// Readers never wait for a load: the lists and behavior values live in an immutable
// Config snapshot that writers build aside and publish in one step. The
// connection loop takes one snapshot per request and stores it in the
// request (httpRequest::conf); every lookup is handed the configuration it
// reads. Every writer (the loader at start, console executions) goes through
// the functions below, which copy the running snapshot, change the copy and
// publish it; writers are serialised among themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A handler's name is kept whole up to this many characters; a longer one is
// refused at load, never cut into another name.
constexpr std::size_t kMaxHandlerName = 31;
// A file name extension in [mime_types]; a longer one is skipped at load.
constexpr std::size_t kMaxExtension = 15;
struct handlerEntry {
    char name[kMaxHandlerName + 1];
    char module[64];
};
// A media type or content-type pattern is kept whole up to this many
// characters; a longer one is refused, never cut into another type.
constexpr std::size_t kMaxMediaType = 255;
struct mimeTypeEntry {
    char extension[kMaxExtension + 1];
    char mime_type[kMaxMediaType + 1];
};
struct contentTypeEntry {
    char pattern[kMaxMediaType + 1];
    char content_class[8];
};
struct moduleSettingEntry {
    char key[1024];
    char value[1024];
    char module[1024];
};
struct platformTypeEntry {
    char code[32];
    char description[64];
};
struct platformParamEntry {
    char name[32];
    char value[1024];
};

// A module's parse of one handler's settings: its own typed record, read by
// the module through handler_settings. warnings (null: say nothing) receives
// what the settings leave unusable, each naming the handler and the key.
struct Config;
using settingsParser = std::shared_ptr<const void> (*)(const Config& c, const char* handler,
                                                       std::vector<std::string>* warnings);
// One handler's record, made by its module's parser.
struct handlerSettings {
    std::string handler;
    settingsParser parser = nullptr;
    std::shared_ptr<const void> record;
};

// The core's own settings of a handler (its login, default resource and
// extra headers), parsed with the modules' records.
struct handlerCoreSettings {
    // AuthType is "Basic" in any case: the handler asks for a login.
    bool basic_login = false;
    // AuthType names another scheme: every request is refused.
    bool login_refused = false;
    std::string user;      // AuthUsername
    std::string password;  // AuthPassword
    bool has_default_resource = false;
    std::string default_resource;
    bool has_extra_headers = false;
    std::string extra_headers;  // as written: names separated by commas
};

struct Config {
    char default_handler[32] = {};
    char default_resource[64] = {};
    char handler_list_text[1024] = {};
    int tcp_port = 81;
    // How long any read of a request's head waits for the client.
    int read_timeout_secs = 15;
    int debug_flag = 0;
    std::vector<handlerEntry> handler_list;
    std::vector<mimeTypeEntry> mime_type_list;
    std::vector<contentTypeEntry> content_type_list;
    std::vector<moduleSettingEntry> module_setting_list;
    std::vector<platformTypeEntry> platform_type_list;
    std::vector<platformParamEntry> platform_param_list;
    // Made from the lists above whenever a configuration is published
    // (parse_handler_settings): the settings each module reads per request.
    std::vector<handlerSettings> handler_settings;
    // The same for the core's own settings, in the handler list's order.
    std::vector<std::pair<std::string, std::shared_ptr<const handlerCoreSettings>>> core_settings;
};

// ---- process-wide settings (set by main before any thread starts) ----
extern char install_path[1024];
extern char log_path[1024];
extern char config_path[1024];
// The installation's folder, log and global configuration file as main set
// them: what modules read, rather than the globals above.
struct installPaths {
    const char* folder;
    const char* log;
    const char* config;
};
installPaths installation_paths();
extern int multi_thread_logging;
// Set by -d: with the trace off, the lines still written (those written
// always: failures and warnings) also reach standard error.
extern int foreground_log_echo;
extern std::atomic<int> stop_requested;
// Serialises the executions of modules marked exclusive (module_execute).
extern std::mutex admin_mutex;

// ---- snapshots ----
// The running configuration, taken in one step.
std::shared_ptr<const Config> config_snapshot();
// The running configuration's debug level, for the log writer and the
// services that run without a request.
int config_debug_level();
// Makes next the running configuration in one step (null is ignored).
void config_publish(std::shared_ptr<const Config> next);
// Defaults of every setting and empty lists (main, before options).
void config_set_defaults();

// The record that parser made for handler in c, or null when c holds none
// (a configuration that was never published).
const void* handler_settings(const Config& c, const char* handler, settingsParser parser);
// The core's settings of handler in c; parsed on the spot when c holds none
// for it (a configuration never published, a name no handler has).
std::shared_ptr<const handlerCoreSettings> handler_core_settings(const Config& c, const char* handler);
// Parses every handler's settings with its module's parser into
// c.handler_settings; warnings as settingsParser's.
void parse_handler_settings(Config& c, std::vector<std::string>* warnings);

// ---- lookups: 1 and the value cut to capacity-1, or 0 with buf untouched ----
int get_handler_module(const Config& c, const char* name, char* buf, int capacity);
int get_mime_type(const Config& c, const char* extension, char* buf, int capacity);
int get_module_setting(const Config& c, const char* module, const char* key, char* buf, int capacity);
int get_platform_param(const Config& c, const char* name, char* buf, int capacity);
int find_content_type(const Config& c, const char* content_type, char* buf, int capacity);
// The platform list as <option> lines, codes and descriptions escaped, each
// line whole or left out when buf is full: the number of platforms listed.
int build_platform_options(const Config& c, const char* current_code, char* buf, int capacity);

// Bytes of a configuration line before its line end: the reader skips a
// longer line whole, and a writer must not write one.
constexpr std::size_t kMaxConfigLine = 1023;

// ---- changes to a configuration being built ----
// The loader refuses a name longer than kMaxHandlerName before it comes here.
void add_document_handler(Config& c, const char* name, const char* module);
// 0, and nothing added, for a missing text or a type or pattern longer than
// kMaxMediaType.
int add_mime_type(Config& c, const char* extension, const char* mime_type);
int add_content_type(Config& c, const char* pattern, const char* content_class);
void add_module_setting(Config& c, const char* module, const char* key, const char* value);
void add_platform_type(Config& c, const char* code, const char* description);
void add_platform_param(Config& c, const char* name, const char* value);
int set_module_setting(Config& c, const char* module, const char* key, const char* value);
int copy_module_settings(Config& c, const char* from, const char* to);
// The "%import" directive: the parent section's settings copied under section.
int import_module_settings(Config& c, const char* section, const char* parent);
// What a load has to tell beyond its log lines, for a start in the
// foreground to show: the line that made it fail (with the system's reason
// where there is one), and its warnings (a handler whose module is none of
// the module table's, an unknown behavior key).
struct loadReport {
    std::string failure;
    std::vector<std::string> warnings;
};
// Reads one file into c (includes nest at most 16 deep).
int load_config(Config& c, const char* path, loadReport* report = nullptr);

// ---- changes to the running configuration (copy, change, publish) ----
// published, when given, receives what the writer published (left alone
// when nothing was), so the writer's own request can read its change.
// An empty or null path reads config_path.
int load_config(const char* path, std::shared_ptr<const Config>* published = nullptr, loadReport* report = nullptr);
// A failed reload keeps what was running; report (when given) says why.
int reload_config(std::shared_ptr<const Config>* published = nullptr, loadReport* report = nullptr);
int set_module_setting(const char* module, const char* key, const char* value, std::shared_ptr<const Config>* published = nullptr);
// Runs change on a copy of the running configuration and publishes the copy,
// one writer at a time; published (if given) receives what was published.
int change_running_config(const std::function<int(Config&)>& change, std::shared_ptr<const Config>* published = nullptr);

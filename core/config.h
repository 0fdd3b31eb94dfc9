// The running configuration: process-wide settings, the behavior values and
// the six configuration lists.
//
// Readers never wait for a load: the lists and behavior values live in an immutable
// Config snapshot that writers build aside and publish with one atomic swap.
// A request takes one snapshot (config_snapshot) and may read only that.
// Every writer (the loader at start, console executions) goes through the
// functions below, which copy the running snapshot, change the copy and
// publish it; writers are serialised among themselves.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

struct handlerEntry {
    char name[32];
    char module[64];
};
struct mimeTypeEntry {
    char extension[16];
    char mime_type[32];
};
struct contentTypeEntry {
    char pattern[24];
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

struct Config {
    char default_handler[32] = {};
    char default_resource[64] = {};
    char handler_list_text[1024] = {};
    int tcp_port = 81;
    int debug_flag = 0;
    std::vector<handlerEntry> handler_list;
    std::vector<mimeTypeEntry> mime_type_list;
    std::vector<contentTypeEntry> content_type_list;
    std::vector<moduleSettingEntry> module_setting_list;
    std::vector<platformTypeEntry> platform_type_list;
    std::vector<platformParamEntry> platform_param_list;
};

// ---- process-wide settings (set by main before any thread starts) ----
extern char install_path[512];
extern char log_path[512];
extern char config_path[512];
extern int multi_thread_logging;
extern int read_timeout_secs;
// Mirrors of the published snapshot's values, for the many readers that only
// need these numbers (the log writer, every debug line).
extern std::atomic<int> debug_flag;
extern std::atomic<int> tcp_port;
extern std::atomic<int> stop_requested;
// Serialises console executions (taken by module_execute for mod_config).
extern std::mutex admin_mutex;

// ---- snapshots ----
// The running snapshot, or the one pinned on this thread while a ConfigPin
// is alive there (then without any lock).
std::shared_ptr<const Config> config_snapshot();
// Pins one snapshot on the calling thread for a request: the first
// config_snapshot() under the pin takes it, and every later one on this
// thread returns it until the pin ends, whatever others publish meanwhile.
// Nested pins keep the outermost one.
struct ConfigPin {
    ConfigPin();
    ~ConfigPin();
    ConfigPin(const ConfigPin&) = delete;
    ConfigPin& operator=(const ConfigPin&) = delete;
};
// Publishes a new configuration and updates debug_flag and tcp_port from it.
void config_publish(std::shared_ptr<const Config> next);
// Defaults of every setting and empty lists (main, before options).
void config_set_defaults();

// ---- lookups: 1 and the value cut to capacity-1, or 0 with buf untouched ----
int get_handler_module(const Config& c, const char* name, char* buf, int capacity);
int get_mime_type(const Config& c, const char* extension, char* buf, int capacity);
int get_module_setting(const Config& c, const char* module, const char* key, char* buf, int capacity);
int get_platform_param(const Config& c, const char* name, char* buf, int capacity);
int get_platform_type(const Config& c, const char* code, char* buf, int capacity);
int find_content_type(const Config& c, const char* content_type, char* buf, int capacity);
int build_platform_options(const Config& c, const char* current_code, char* buf, int capacity);
// The same against the snapshot running at the time of the call.
int get_handler_module(const char* name, char* buf, int capacity);
int get_mime_type(const char* extension, char* buf, int capacity);
int get_module_setting(const char* module, const char* key, char* buf, int capacity);
int get_platform_param(const char* name, char* buf, int capacity);
int get_platform_type(const char* code, char* buf, int capacity);
int find_content_type(const char* content_type, char* buf, int capacity);
int build_platform_options(const char* current_code, char* buf, int capacity);

// ---- changes to a configuration being built ----
void add_document_handler(Config& c, const char* name, const char* module);
void add_mime_type(Config& c, const char* extension, const char* mime_type);
void add_content_type(Config& c, const char* pattern, const char* content_class);
void add_module_setting(Config& c, const char* module, const char* key, const char* value);
void add_platform_type(Config& c, const char* code, const char* description);
void add_platform_param(Config& c, const char* name, const char* value);
int set_module_setting(Config& c, const char* module, const char* key, const char* value);
int copy_module_settings(Config& c, const char* from, const char* to);
int apply_config_entry(Config& c, const char* key, const char* value, const char* section);
// The "%import" directive: the parent section's settings copied under section.
int import_module_settings(Config& c, const char* section, const char* parent);
// Reads one file into c (includes nest at most 16 deep).
int load_config(Config& c, const char* path);

// ---- changes to the running configuration (copy, change, publish) ----
int load_config(const char* path);  // empty or null path: config_path
int reload_config();                // a failed reload keeps what was running
int set_module_setting(const char* module, const char* key, const char* value);
void free_platform_params();
void free_platform_types();

// ---- debugging dumps to standard output (no caller in the server) ----
void dump_document_handlers();
void dump_mime_types();
void dump_content_types();
void dump_module_settings();

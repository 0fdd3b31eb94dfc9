// The database page: which platform the "dbc" handler serves and its
// settings. A platform choice changes the running settings; a save writes
// config/dbc_database.conf and reloads the configuration.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "core/config.h"
#include "core/config_writers.h"
#include "core/records.h"
#include "core/request.h"
#include "core/service.h"
#include "core/strings.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

enum class requestKind { VIEW, SAVE, INSTALL, CHOICE };

bool starts_with(const char* text, const char* keyword) {
    return std::strncmp(text, keyword, std::strlen(keyword)) == 0;
}

requestKind request_kind(httpRequest* req) {
    if (!form_submitted(req)) return requestKind::VIEW;
    char feature[1024];
    get_request_param("feature", feature, sizeof(feature), req);
    if (starts_with(feature, "install_skelvane")) return requestKind::INSTALL;
    if (starts_with(feature, "database_setup")) return requestKind::SAVE;
    if (starts_with(feature, "database_platform")) return requestKind::CHOICE;
    return requestKind::VIEW;
}

// A setting of the running "dbc" section (written: the handler's record),
// or of the loaded platform file when the section lacks it.
void read_setting(const Config& config, databasePageState* s, const char* key,
                  const std::optional<std::string>& written, char* out) {
    if (!s->changed && written) {
        copy_string(written->c_str(), out, 1024);
        return;
    }
    if (!s->changed && !s->loaded) return;
    char value[1024] = {};
    if (std::strcmp(key, "dbBinary") == 0) {
        find_platform_binary(config, s->code, value, sizeof(value));
    } else {
        get_platform_param(config, key, value, sizeof(value));
    }
    if (std::strcmp(key, "dbWorkingDir") == 0 || std::strcmp(key, "dbAcctPath") == 0)
        drop_trailing_separators(value);
    copy_string(value, out, 1024);
}

// One setting of the list into the page's settings: a number only when its
// value is not empty.
void read_param(const Config& config, databasePageState* s, const dbParamKey& key,
                const std::optional<std::string>& written) {
    char value[1024] = {};
    if (key.text) {
        read_setting(config, s, key.key, written, s->settings.*key.text);
        return;
    }
    read_setting(config, s, key.key, written, value);
    if (value[0] != '\0') s->settings.*key.number = parse_int_saturated(value);
}

// The fields of a save, read from the request.
void take_form(httpRequest* req, databasePageState* s) {
    dbParams& p = s->settings;
    char value[1024];
    get_request_param("dbbinary", value, sizeof(value), req);
    copy_string(value, p.dbBinary, sizeof(p.dbBinary));
    struct plainField {
        const char* name;
        char* field;
    } plain[] = {
        {"dbaccount", p.dbAccount}, {"dbusername", p.dbUsername}, {"dbvme", p.dbVME},
        {"dbappname", p.dbAppName}, {"dbhostname", p.dbHostName}, {"dbenvvars", p.dbEnvVars},
    };
    for (const plainField& f : plain) {
        if (get_request_param(f.name, value, sizeof(value), req)) copy_string(value, f.field, 1024);
    }
    // The page never shows the stored password, so an empty field keeps it.
    if (get_request_param("dbpassword", value, sizeof(value), req) && value[0] != '\0')
        copy_string(value, p.dbPassword, sizeof(p.dbPassword));
    for (auto [name, field] : {std::pair<const char*, char*>{"dbworkingdir", p.dbWorkingDir},
                               std::pair<const char*, char*>{"dbacctpath", p.dbAcctPath}}) {
        if (!get_request_param(name, value, sizeof(value), req)) continue;
        drop_trailing_separators(value);
        copy_string(value, field, 1024);
    }
    for (auto [name, field] : {std::pair<const char*, int*>{"dbportnum", &p.dbPortNum},
                               std::pair<const char*, int*>{"dbfails", &p.dbFails},
                               std::pair<const char*, int*>{"maxrequest", &p.maxRequest}}) {
        if (get_request_param(name, value, sizeof(value), req) && value[0] != '\0') *field = parse_int_saturated(value);
    }
}

// The key of the first line of a configuration text that the reader would
// skip for its length; empty when every line fits.
std::string overlong_line_key(const std::string& text) {
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end - start > kMaxConfigLine) {
            const std::size_t key = text.find_first_not_of(' ', start);
            return text.substr(key, text.find_first_of(" =", key) - key);
        }
        start = end + 1;
    }
    return std::string();
}

void append_line(std::string& out, const char* format_key, const char* value) {
    out += format_key;
    out += value;
    out += "\"\n";
}

}  // namespace

bool is_storable_value(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f) return false;
    }
    return true;
}

bool check_storable_field(const char* name, const char* value, char* message, int capacity) {
    if (is_storable_value(value)) return true;
    format_text(message, capacity,
                "Invalid entry for \"%s\": the value holds a line break or another control character.", name);
    return false;
}

bool check_stored_field(const char* name, const char* value, char* message, int capacity) {
    if (!check_storable_field(name, value, message, capacity)) return false;
    if (is_trimmed(value)) return true;
    format_text(message, capacity,
                "Invalid entry for \"%s\": the value begins or ends with a blank, which the configuration would not "
                "keep.",
                name);
    return false;
}

bool check_storable_settings(const dbParams& p, char* message, int capacity) {
    // A line break would end the quoted value and start an entry of its own,
    // or add a line to what a command reads.
    if (!check_stored_field("dbType", p.dbType, message, capacity)) return false;
    int count = 0;
    const dbParamKey* keys = db_param_keys(&count);
    for (int k = 0; k < count; ++k) {
        if (keys[k].text && !check_stored_field(keys[k].key, p.*keys[k].text, message, capacity)) return false;
    }
    return true;
}

// The bytes of config/dbc_database.conf for the settings.
std::string dbc_database_text(const dbParams& p) {
    std::string out = std::string("; configured by mod_config\n[") + kDbcSection + "]\n";
    append_line(out, "  dbType       = \"", p.dbType);
    append_line(out, "  dbCommand    = \"", p.dbCommand);
    const struct {
        const char* prefix;
        const char* value;
    } optional[] = {
        {"  dbAccount    = \"", p.dbAccount},   {"  dbBinary     = \"", p.dbBinary},
        {"  dbUsername   = \"", p.dbUsername},  {"  dbPassword   = \"", p.dbPassword},
        {"  dbVME        = \"", p.dbVME},       {"  dbWorkingDir = \"", p.dbWorkingDir},
        {"  dbAcctPath = \"", p.dbAcctPath},    {"  dbAppName    = \"", p.dbAppName},
        {"  dbHostName   = \"", p.dbHostName},
    };
    for (const auto& line : optional) {
        if (line.value[0] != '\0') append_line(out, line.prefix, line.value);
    }
    const struct {
        const char* prefix;
        const char* key;
    } numbers[] = {
        {"  dbPortNum    = \"", "dbPortNum"},
        {"  maxRequest   = \"", "maxRequest"},
        {"  dbFails      = \"", "dbFails"},
        {"  dbVarMode    = \"", "dbVarMode"},
    };
    for (const auto& line : numbers) {
        // A number at the console's default is left to the reader's.
        const dbParamKey* key = find_db_param_key(line.key);
        const int value = p.*key->number;
        if (value != key->console_default) append_line(out, line.prefix, std::to_string(value).c_str());
    }
    if (p.dbRequired[0] != '\0') append_line(out, "  dbRequired   = \"", p.dbRequired);
    if (p.dbEnvVars[0] != '\0') append_line(out, "  dbEnvVars    = \"", p.dbEnvVars);
    out += "  cTypeIsStart = \"true\"\n\n";
    return out;
}

namespace {

// A key the page writes itself ("d3Account" is read as "dbAccount").
bool is_page_key(const char* key) {
    for (const char* own : {"dbType", "cTypeIsStart", "d3Account"})
        if (equals_nocase(key, own)) return true;
    int count = 0;
    const dbParamKey* keys = db_param_keys(&count);
    for (int k = 0; k < count; ++k)
        if (equals_nocase(key, keys[k].key)) return true;
    return false;
}

}  // namespace

std::string dbc_kept_lines(const std::string& old) {
    std::string out;
    bool old_in_dbc = false;  // the section the old line stands in
    bool out_in_dbc = true;   // the section a line added to out stands in
    for (std::size_t start = 0; start < old.size();) {
        std::size_t end = old.find('\n', start);
        if (end == std::string::npos) end = old.size();
        std::string line = old.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        char bare[1024];
        copy_string(line.c_str(), bare, sizeof(bare));
        trim(bare);
        const std::size_t length = std::strlen(bare);
        if (length == 0 || std::strcmp(bare, "; configured by mod_config") == 0) continue;
        if (length >= 2 && bare[0] == '[' && bare[length - 1] == ']') {
            bare[length - 1] = '\0';
            old_in_dbc = equals_nocase(bare + 1, kDbcSection);
            if (old_in_dbc) continue;  // the page writes its own
            out += line + "\n";
            out_in_dbc = false;
            continue;
        }
        if (old_in_dbc) {
            char key[1024];
            copy_string(bare, key, sizeof(key));
            if (char* equals = std::strchr(key, '=')) *equals = '\0';
            trim(key);
            if (is_page_key(key)) continue;
            if (!out_in_dbc) out += std::string("[") + kDbcSection + "]\n";
            out_in_dbc = true;
        }
        out += line + "\n";
    }
    return out;
}

namespace {

void add_fragments(const databasePageState* s, swapTag* list) {
    if (s->folder[0] == '\0') {
        add_swap_tag("[DBCONFIG]", " ", 1, list);
        add_swap_tag("[DBHELP]", " ", 1, list);
        return;
    }
    add_swap_tag_file("[DBCONFIG]", s->folder, "dbconfig.html", nullptr, list);
    add_swap_tag_file("[DBHELP]", s->folder, "dbhelp.html", nullptr, list);
}

void choose_platform(httpRequest* req, databasePageState* s, swapTag* list) {
    const dbParams& p = s->settings;
    int count = 0;
    const dbParamKey* keys = db_param_keys(&count);
    std::vector<std::string> numbers;  // the numbers as decimal text, alive until the call
    numbers.reserve(static_cast<std::size_t>(count));
    std::vector<settingValue> settings;
    settings.push_back({"dbType", s->code});
    for (int k = 0; k < count; ++k) {
        if (keys[k].text) {
            settings.push_back({keys[k].key, p.*keys[k].text});
        } else {
            numbers.push_back(std::to_string(p.*keys[k].number));
            settings.push_back({keys[k].key, numbers.back().c_str()});
        }
    }
    settings.push_back({"cTypeIsStart", "true"});
    set_module_settings(kDbcSection, settings.data(), static_cast<int>(settings.size()), &req->conf);
    add_swap_tag("[PASSFAIL]", " ", 1, list);
    add_swap_tag("[RESULTS_DIV]", " ", 1, list);
    add_fragments(s, list);
    add_swap_tag("[DBINSTALL]", " ", 1, list);
}

// The "dbc" handler fills its command as text: a stored value that would
// add, merge or split its arguments there, or a command that would not fit
// once filled, is refused, naming the field where one is to blame.
bool check_command_values(const dbParams& settings, char* message, int capacity) {
    if (settings.dbCommand[0] == '\0') return true;
    auto params = std::make_unique<dbParams>(settings);
    std::string line;
    if (!catalogue_command(params.get(), "KXAPPS.STATUS", &line)) {
        format_text(message, capacity,
                    "Invalid entry: the database command does not fit in %zu bytes once filled with these values.",
                    kMaxCommandBytes);
        return false;
    }
    char text[1024];
    if (build_db_command(text, sizeof(text), params.get(), "KXAPPS.STATUS") &&
        split_command_line(text) == split_command_line(line.c_str()))
        return true;
    const char* field = "dbCommand";
    int count = 0;
    const dbParamKey* keys = db_param_keys(&count);
    for (int k = 0; k < count; ++k) {
        if (!keys[k].text) continue;
        std::string tag = std::string("[") + keys[k].key + "]";
        for (char& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (std::strstr(settings.dbCommand, tag.c_str()) && std::strpbrk(settings.*keys[k].text, " \t\"\\")) {
            field = keys[k].key;
            break;
        }
    }
    format_text(message, capacity,
                "Invalid entry for \"%s\": a blank, quote or backslash in it would change the arguments of the "
                "database command.",
                field);
    return false;
}

// False, with the message, when a value may not be stored as typed.
bool settings_valid(databasePageState* s) {
    const dbParams& p = s->settings;
    if (!check_required_params(&s->settings, s->message, sizeof(s->message))) return false;
    if (p.dbFails < 1 || p.dbFails > 999) {
        copy_string("Invalid entry for \"DB Retrys\", this parameter must be between 1 and 999.", s->message,
                    sizeof(s->message));
        return false;
    }
    if (!max_request_in_range(p.maxRequest)) {
        copy_string("Invalid entry for \"Segment Size\", this parameter must be between 128 and 8192.", s->message,
                    sizeof(s->message));
        return false;
    }
    if (!check_storable_settings(p, s->message, sizeof(s->message))) return false;
    if (!check_command_values(p, s->message, sizeof(s->message))) return false;
    const std::string key = overlong_line_key(dbc_database_text(p));
    if (!key.empty()) {
        format_text(s->message, sizeof(s->message), "Invalid entry: the value of \"%s\" is too long to be stored.",
                    key.c_str());
        return false;
    }
    return true;
}

// The system's reason for a failed write, in the page's words.
bool system_failure(databasePageState* s, const char* format) {
    char error[128];
    get_system_error_text(error, sizeof(error));
    format_text(s->message, sizeof(s->message), format, error);
    return false;
}

// Writes config/dbc_database.conf whole (what the page does not show stays:
// a dbTimeout, extraHeaders...). False, with the message, when it was not.
bool write_settings_file(databasePageState* s) {
    char path[512];
    if (join_path(install_path, "config/dbc_database.conf", path, sizeof(path)) != 1) {
        // A cut path names another file: never written.
        errno = ENAMETOOLONG;
        return system_failure(s, "System Error fopen:%s");
    }
    if (path_kind(install_path) == PATH_MISSING) return system_failure(s, "System Error (install path ): %s");
    std::string old;
    if (read_regular_file(path, &old) != 0 && errno != ENOENT) return system_failure(s, "System Error fopen:%s");
    const std::string text = dbc_database_text(s->settings) + dbc_kept_lines(old);
    if (write_file_atomic(path, text.data(), text.size()) != 0) return system_failure(s, "System Error fopen:%s");
    return true;
}

// The outcome box, and the install form once the settings are stored.
void save_outcome_tags(const databasePageState* s, swapTag* list) {
    if (s->ok) {
        add_swap_tag("[PASSFAIL]", "<div class=\"status green\"> <p>Thank you, your changes have been saved.</p></div>",
                     -1, list);
        add_swap_tag("[DBINSTALL]", "<div class=\"ok_to_install\"></div>", -1, list);
    } else {
        add_swap_markup("[PASSFAIL]", error_box(s->message).c_str(), list);
        add_swap_tag("[DBINSTALL]", " ", 1, list);
    }
    add_swap_tag("[RESULTS_DIV]", " ", 1, list);
}

// Checks the typed settings, writes them and reloads the configuration.
bool store_settings(httpRequest* req, databasePageState* s) {
    take_form(req, s);
    if (!settings_valid(s)) return false;
    forget_db_environments();
    if (!write_settings_file(s)) return false;
    std::string not_in_force;
    if (reload_written(req, "config/dbc_database.conf", &not_in_force)) return true;
    copy_string(not_in_force.c_str(), s->message, sizeof(s->message));
    return false;
}

void save_settings(httpRequest* req, databasePageState* s, swapTag* list) {
    s->ok = store_settings(req, s) ? 1 : 0;
    add_fragments(s, list);
    save_outcome_tags(s, list);
}

void closing_tags(httpRequest* req, const databasePageState* s, bool install, swapTag* list) {
    const dbParams& p = s->settings;
    const struct {
        const char* tag;
        const char* value;
    } texts[] = {
        {"[DBBINARY]", p.dbBinary},
        {"[DBWORKINGDIR]", p.dbWorkingDir},
        {"[DBACCTPATH]", p.dbAcctPath},
        {"[DBUSERNAME]", p.dbUsername},
        {"[DBPASSWORD]", ""},  // a stored password is never sent back
        {"[DBACCOUNT]", p.dbAccount},
        {"[DBVME]", p.dbVME},
        {"[DBAPPNAME]", p.dbAppName},
        {"[DBHOSTNAME]", p.dbHostName},
        {"[DBENVVARS]", p.dbEnvVars},
    };
    for (const auto& t : texts) add_swap_text(t.tag, t.value, list);
    add_swap_text("[DBPORTNUM]", std::to_string(p.dbPortNum).c_str(), list);
    add_swap_text("[MAXREQUEST]", std::to_string(p.maxRequest).c_str(), list);
    add_swap_text("[DBFAILS]", std::to_string(p.dbFails).c_str(), list);
    add_swap_text("[DM_USERNAME]", s->dm_username, list);
    add_swap_text("[DM_PASSWORD]", "", list);  // nor are the install form's passwords
    add_swap_text("[DM_ACCT_NAME]", s->dm_acct_name, list);
    add_swap_text("[DM_ACCT_PASS]", "", list);
    // The platform folder is where a package is looked for unless one was typed.
    add_swap_text("[DB_PACKAGE]", install ? s->package : s->folder, list);
    const bool logto = std::strcmp(s->dm_behavior, "logto") == 0;
    add_swap_tag("[DMB_LOGTO]", logto ? "SELECTED" : " ", logto ? 8 : 1, list);
    add_swap_tag("[DMB_PROMPT]", logto ? " " : "SELECTED", logto ? 1 : 8, list);
    char options[8192];
    build_platform_options(*console_config(req), s->code, options, sizeof(options));
    add_swap_markup("[DBPLATFORM_OPTIONS]", options, list);
}

// The platform parameters are those of this page's platform, or none: its
// platform file loaded into the request's configuration (s->loaded), or the
// reason it was not in s->message.
void load_platform_file(httpRequest* req, databasePageState* s) {
    const char* platform_file = nullptr;
    char path[1024] = {};
    if (platform_folder(s->code, s->folder, sizeof(s->folder))) {
        join_path(s->folder, "platform.conf", path, sizeof(path));
        if (path_kind(path) != PATH_FILE) {
            format_text(s->message, sizeof(s->message), "Internal Error: platform configuration file \"%s\" not found.",
                        path);
        } else {
            platform_file = path;
        }
    }
    // The request's own copy: viewing the page publishes no configuration.
    auto own = std::make_shared<Config>(*console_config(req));
    const int read = read_platform_params(platform_file, own.get());
    req->conf = own;
    s->loaded = (platform_file && read) ? 1 : 0;
    if (platform_file && !s->loaded)
        format_text(s->message, sizeof(s->message), "Internal Error: platform configuration file \"%s\" is corrupt.",
                    path);
}

// The settings the page shows: the handler's, the platform's code and the
// console's run bound, and the platform's account parameters.
void read_page_settings(const Config& config, const dbParamKey* keys, int count, databasePageState* s) {
    const std::shared_ptr<const connectorSettings> dbc = connector_settings(config, kDbcSection);
    for (int i = 0; i < count; ++i) read_param(config, s, keys[i], dbc->written.at(static_cast<std::size_t>(i)));
    copy_string(s->code, s->settings.dbType, sizeof(s->settings.dbType));
    s->settings.dbTimeout = console_run_seconds(config);

    if (s->code[0] != '\0') {
        get_platform_param(config, "dm_acct_name", s->dm_acct_name, sizeof(s->dm_acct_name));
        get_platform_param(config, "dm_acct_pass", s->dm_acct_pass, sizeof(s->dm_acct_pass));
        get_platform_param(config, "dm_username", s->dm_username, sizeof(s->dm_username));
        get_platform_param(config, "dm_password", s->dm_password, sizeof(s->dm_password));
        get_platform_param(config, "dm_behavior", s->dm_behavior, sizeof(s->dm_behavior));
    }
}

}  // namespace

int fill_database_page(httpRequest* req, swapTag* list) {
    databasePageState state;
    std::memset(&state, 0, sizeof(state));
    databasePageState* s = &state;
    int count = 0;
    const dbParamKey* keys = db_param_keys(&count);
    for (int i = 0; i < count; ++i)
        if (keys[i].number) s->settings.*keys[i].number = keys[i].console_default;
    copy_string("Unknown Error", s->message, sizeof(s->message));
    s->ok = 1;

    const requestKind kind = request_kind(req);
    std::shared_ptr<const Config> config = console_config(req);
    const std::shared_ptr<const connectorSettings> saved = connector_settings(*config, kDbcSection);
    const char* saved_code = saved->params.dbType;
    if (kind == requestKind::CHOICE) {
        get_request_param("dbtype", s->code, sizeof(s->code), req);
        s->changed = std::strcmp(s->code, saved_code) != 0 ? 1 : 0;  // "QM" is another choice than "qm"
    } else {
        copy_string(saved_code, s->code, sizeof(s->code));
    }

    load_platform_file(req, s);
    config = console_config(req);
    if (!s->loaded) s->changed = 0;
    read_page_settings(*config, keys, count, s);

    if (kind == requestKind::CHOICE && s->loaded) {
        choose_platform(req, s, list);
    } else if (kind == requestKind::SAVE) {
        save_settings(req, s, list);
    } else if (kind == requestKind::INSTALL) {
        install_database_software(req, s, list);
    } else {
        add_swap_tag("[PASSFAIL]", " ", 1, list);
        add_swap_tag("[RESULTS_DIV]", " ", 1, list);
        add_fragments(s, list);
        add_swap_tag("[DBINSTALL]", " ", 1, list);
    }
    closing_tags(req, s, kind == requestKind::INSTALL, list);
    return 1;
}

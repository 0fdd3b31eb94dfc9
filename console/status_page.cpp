// The status page: the server's own facts, whether the "dbc" handler's
// platform is configured, and what the database-side catalogue program
// KXAPPS.STATUS reports.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"

namespace {

// Reads one setting of the "dbc" handler through a 1024-byte buffer and copies it to out with a
// capacity of 1024. It returns false when get_module_setting reports the key absent and leaves out
// untouched, so a caller keeps whatever default out already held.
bool read_dbc(const Config& config, const char* key, char* out) {
    char value[1024] = {};
    if (!get_module_setting(config, "dbc", key, value, sizeof(value))) return false;
    copy_string(value, out, 1024);
    return true;
}

// Handler names joined by "<br>", each escaped (a package may name one).
std::string escaped_handler_list(const char* text) {
    static const char separator[] = "<br>";
    std::string out;
    const char* item = text;
    for (;;) {
        // A text without "<br>" yields just its whole escaped form, and an empty text yields the
        // escape of an empty name. Splitting at each separator escapes only the names and keeps
        // the separators as markup.
        const char* end = std::strstr(item, separator);
        std::string name = end ? std::string(item, static_cast<std::size_t>(end - item)) : std::string(item);
        out += html_escape(name.c_str());
        if (!end) break;
        out += separator;
        // sizeof counts the terminating NUL, so minus one steps over exactly the separator's four
        // characters.
        item = end + sizeof(separator) - 1;
    }
    return out;
}

}  // namespace

// True only for a non-empty path that stat can resolve. The empty check means an unset dbBinary is
// never passed to stat.
bool path_exists(const char* path) {
    struct stat st;
    return path[0] != '\0' && ::stat(path, &st) == 0;
}

// Fills p from the "dbc" settings and scores what is missing. A missing or empty dbType adds 10
// and a dbBinary that does not exist adds 1. Only when the score is still 0 does a failing
// check_required_params add 1 more. The possible scores are 0, 1, 10 and 11, and fill_status_page
// shows 0 as green, 1 as red and 10 or 11 as yellow.
int load_dbc_params(const Config& config, dbParams* p) {
    // Zeroing first makes every text field an empty string, so any setting that is not read stays
    // empty.
    std::memset(p, 0, sizeof(*p));
    p->dbTimeout = console_run_seconds(config);
    int score = 0;
    if (!read_dbc(config, "dbType", p->dbType) || p->dbType[0] == '\0') score += 10;
    read_dbc(config, "dbBinary", p->dbBinary);
    if (!path_exists(p->dbBinary)) score += 1;
    // Without a platform or a binary the remaining settings are not read and the required check is
    // not run.
    if (score != 0) return score;

    // These defaults are replaced only by a setting that is present and non-empty.
    p->dbPortNum = 8088;
    p->dbFails = 3;
    p->maxRequest = 3000;
    p->dbVarMode = 0;
    read_dbc(config, "dbCommand", p->dbCommand);
    read_dbc(config, "dbRequired", p->dbRequired);
    read_dbc(config, "dbEnvVars", p->dbEnvVars);
    // dbAccount wins. d3Account is read only when dbAccount is absent, not when it is present but
    // empty.
    if (!read_dbc(config, "dbAccount", p->dbAccount)) read_dbc(config, "d3Account", p->dbAccount);
    read_dbc(config, "dbUsername", p->dbUsername);
    read_dbc(config, "dbPassword", p->dbPassword);
    read_dbc(config, "dbWorkingDir", p->dbWorkingDir);
    read_dbc(config, "dbAcctPath", p->dbAcctPath);
    read_dbc(config, "dbVME", p->dbVME);
    read_dbc(config, "dbAppName", p->dbAppName);
    read_dbc(config, "dbHostName", p->dbHostName);
    // One buffer serves all three numbers. A failed read_dbc short-circuits the &&, so the text
    // left by the previous number is never parsed again.
    char number[1024] = {};
    if (read_dbc(config, "dbPortNum", number) && number[0]) p->dbPortNum = parse_int_saturated(number);
    if (read_dbc(config, "dbFails", number) && number[0]) p->dbFails = parse_int_saturated(number);
    if (read_dbc(config, "maxrequest", number) && number[0]) p->maxRequest = parse_int_saturated(number);
    if (!check_required_params(p, nullptr, 0)) score += 1;
    return score;
}

// Splits a catalogue line at its first colon: "APP: Ledger" gives key "APP" and value "Ledger"
// after trimming, and "APP: a:b" keeps "a:b" as the value. A line without a colon becomes both key
// and value.
void parse_catalogue_line(const char* line, char* key, int key_capacity, char* value, int value_capacity) {
    const char* colon = std::strchr(line, ':');
    if (colon) {
        std::string before(line, static_cast<std::size_t>(colon - line));
        copy_string(before.c_str(), key, key_capacity);
        copy_string(colon + 1, value, value_capacity);
    } else {
        copy_string(line, key, key_capacity);
        copy_string(line, value, value_capacity);
    }
    // Each of key and value is trimmed, passed to strip_quotes and trimmed again.
    for (char* text : {key, value}) {
        trim(text);
        strip_quotes(text);
        trim(text);
    }
}

// Returns the tag-expanded dbWorkingDir when it names a directory that the process may search
// (X_OK), and an empty string otherwise, including when dbWorkingDir is unset. Nothing changes
// directory here; run_catalogue passes the path on to the child run.
std::string db_working_dir(dbParams* params) {
    std::string working_dir;
    if (params->dbWorkingDir[0] != '\0') {
        char dir[1024];
        copy_string(params->dbWorkingDir, dir, sizeof(dir));
        // Tags are expanded in a local copy, so params->dbWorkingDir stays unexpanded. The log
        // lines only ever show the mask_secrets form of the path.
        substitute_db_tags(dir, sizeof(dir), params, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        const std::string shown = mask_secrets(dir, params);
        char line[512];
        struct stat st;
        if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, X_OK) == 0) {
            working_dir = dir;
            // Success is logged only at a debug level, while failure is always logged. After a
            // failure the child runs with no working directory set.
            if (config_debug_level()) {
                format_text(line, sizeof(line), "set working dir: chdir(\"%s\") succeeded", shown.c_str());
                write_log(line);
            }
        } else {
            format_text(line, sizeof(line), "set working dir: chdir(\"%s\") failed", shown.c_str());
            write_log(line);
        }
    }
    return working_dir;
}

// Builds the database command for command_text and runs it as a child with the dbc environment,
// the working directory and dbTimeout seconds, handing each output line to on_line. When the
// command cannot be built it returns CHILD_RUN_NOT_STARTED without logging. Otherwise it returns
// whatever run_child_lines returns, and that call also receives failure.
int run_catalogue(dbParams* params, const char* command_text, bool log_always,
                  const std::function<bool(const char* line)>& on_line, std::string* failure) {
    char command[1024] = {};
    if (!build_db_command(command, sizeof(command), params, command_text)) return CHILD_RUN_NOT_STARTED;
    // environment is held until run_child_lines returns, which keeps the envp pointer handed to
    // the child valid for the whole run.
    std::shared_ptr<const dbEnvironment> environment = apply_db_environment(params);

    const std::string working_dir = db_working_dir(params);

    const std::string shown = mask_secrets(command, params);
    // With log_always the masked command is written every time. Otherwise it appears only at a
    // debug level, under a heading that names command_text.
    if (log_always) {
        write_log(shown.c_str());
    } else if (config_debug_level()) {
        write_logf("Actual database command for %s:", command_text);
        write_log(shown.c_str());
    }
    childRun run;
    // The child gets the unmasked command, and shown is only the masked copy. Both strings outlive
    // the run.
    run.command_line = command;
    run.shown = shown.c_str();
    run.working_dir = working_dir.empty() ? nullptr : working_dir.c_str();
    run.environment = environment ? environment->envp() : nullptr;
    run.seconds = params->dbTimeout;
    return run_child_lines(run, on_line, failure);
}

// Runs KXAPPS.STATUS and copies the value of the first INSTALLER-VERSION line into version. The
// callback returns false at that line, and only a result of CHILD_RUN_STOPPED gives 1. Any other
// outcome gives 0 and leaves version, when given, all zeros.
int check_app_installer(dbParams* params, char* version, int capacity, std::string* failure) {
    write_log("check_app_installer 01\n");
    if (version && capacity > 0) std::memset(version, 0, static_cast<std::size_t>(capacity));
    char key[1024];
    char value[1024];
    const int result = run_catalogue(params, "KXAPPS.STATUS", true, [&](const char* line) {
        parse_catalogue_line(line, key, sizeof(key), value, sizeof(value));
        if (std::strcmp(key, "INSTALLER-VERSION") != 0) return true;
        if (version && capacity > 0) copy_string(value, version, capacity);
        return false;
    }, failure);
    return result == CHILD_RUN_STOPPED ? 1 : 0;
}

// Gives every placeholder of the status template a value. [SYSTEM_STATUS_COLOR] stays green only
// when the score is 0 and KXAPPS.STATUS prints an INSTALLER-VERSION line without timing out.
// [PASSFAIL] is a single space unless the run timed out.
int fill_status_page(int, httpRequest* req, httpResponse*, swapTag* list) {
    std::shared_ptr<const Config> config = console_config(req);
    int overall = 1;
    std::string passfail = " ";

    add_swap_tag("[SERVER_INSTALLED_COLOR]", "green", -1, list);
    add_swap_text("[SERVER_VERSION]", get_version_string(), list);
    add_swap_text("[DEFAULT_HANDLER]", config->default_handler, list);
    add_swap_text("[DEFAULT_RESOURCE]", config->default_resource, list);
    // Handler names are escaped one by one and the list is added as markup, so its "<br>"
    // separators stay line breaks.
    add_swap_markup("[HANDLER_LIST]", escaped_handler_list(config->handler_list_text).c_str(), list);
    char modules[512];
    get_module_list(modules, sizeof(modules));
    add_swap_markup("[MODULE_LIST]", modules, list);

    dbParams params;
    const int score = load_dbc_params(*config, &params);
    // For example, a score of 1 (binary missing) is red and a score of 10 (no platform) is yellow.
    // In either case the catalogue is not run.
    add_swap_tag("[DB_CONFIG_COLOR]", score == 0 ? "green" : (score <= 3 ? "red" : "yellow"), -1, list);
    if (score != 0) {
        overall = 0;
        add_swap_tag("[APP_INSTALLER_VERSION]", "Database not configured", -1, list);
        add_swap_tag("[INSTALLED_APPS]", "Database not configured", -1, list);
        add_swap_tag("[KX_SOFT_COLOR]", "yellow", -1, list);
    } else {
        bool found = false;
        char installer_version[33] = {};
        std::vector<std::string> apps;
        std::size_t apps_length = 0;
        char key[1024];
        char value[1024];
        std::string failure;
        bool opened = false;
        const int result = run_catalogue(&params, "KXAPPS.STATUS", false, [&](const char* line) {
            // The heading is written once, before the first line. If no line arrives, it is
            // written after the run instead, so the end marker always has a heading.
            if (!opened) debug_logf("Results from database command:");
            opened = true;
            if (config_debug_level()) write_log(line);
            parse_catalogue_line(line, key, sizeof(key), value, sizeof(value));
            if (std::strcmp(key, "INSTALLER-VERSION") == 0) {
                copy_string(value, installer_version, sizeof(installer_version));
                found = true;
            } else if (std::strcmp(key, "APP") == 0) {
                // apps_length is the length of the list as joined so far. The test reserves 4
                // characters even for the first item, and an item that does not fit is dropped
                // while later, shorter ones may still be taken. With apps_length 1000, a
                // 20-character value fails (1024 > 1022), but a 10-character one passes and makes
                // apps_length 1014.
                const std::size_t length = std::strlen(value);
                // The list as the page joins it: "<br>" between the items.
                const std::size_t joined = apps_length + (apps.empty() ? 0 : 4);
                if (apps_length + length + 4 <= 1022) {
                    apps.emplace_back(value);
                    apps_length = joined + length;
                }
            }
            return true;
        }, &failure);
        // CHILD_RUN_NOT_STARTED means no child ran, so no result block is logged.
        if (result != CHILD_RUN_NOT_STARTED) {
            if (!opened) debug_logf("Results from database command:");
            debug_logf("End of database command results.");
        }
        if (result == CHILD_RUN_TIMED_OUT) {
            // What it printed before it was ended is no answer.
            found = false;
            passfail = error_box(failure.c_str());
        }
        // Success needs an INSTALLER-VERSION line; APP lines alone are not enough. Each app name
        // is escaped separately and joined with "<br>" as markup.
        if (found) {
            std::string joined;
            for (const std::string& app : apps) {
                if (!joined.empty()) joined += "<br>";
                joined += html_escape(app.c_str());
            }
            add_swap_tag("[KX_SOFT_COLOR]", "green", -1, list);
            add_swap_text("[APP_INSTALLER_VERSION]", installer_version, list);
            add_swap_markup("[INSTALLED_APPS]", joined.c_str(), list);
        } else {
            overall = 0;
            add_swap_tag("[APP_INSTALLER_VERSION]", "Configuration or System problem", -1, list);
            add_swap_tag("[INSTALLED_APPS]", "Configuration or System problem", -1, list);
            add_swap_tag("[KX_SOFT_COLOR]", "red", -1, list);
        }
    }
    add_swap_tag("[SYSTEM_STATUS_COLOR]", overall ? "green" : "red", -1, list);
    add_swap_markup("[PASSFAIL]", passfail.c_str(), list);
    return 1;
}

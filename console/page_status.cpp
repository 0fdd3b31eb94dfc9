// The status page: the server's own facts, whether the "dbc" handler's
// platform is configured, and what the database-side catalogue program
// KXAPPS.STATUS reports.
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "core/coding.h"
#include "core/config.h"
#include "core/entry.h"
#include "core/log.h"
#include "core/records.h"
#include "core/strings.h"

namespace {

// Handler names joined by "<br>", each escaped (a package may name one).
std::string escaped_handler_list(const char* text) {
    static const char separator[] = "<br>";
    std::string out;
    const char* item = text;
    for (;;) {
        const char* end = std::strstr(item, separator);
        std::string name = end ? std::string(item, static_cast<std::size_t>(end - item)) : std::string(item);
        out += html_escape(name.c_str());
        if (!end) break;
        out += separator;
        item = end + sizeof(separator) - 1;
    }
    return out;
}

// The server's own facts: version, default handler and resource, handlers
// and modules.
void add_server_facts(const Config& config, swapTag* list) {
    add_swap_tag("[SERVER_INSTALLED_COLOR]", "green", -1, list);
    add_swap_text("[SERVER_VERSION]", get_version_string(), list);
    add_swap_text("[DEFAULT_HANDLER]", config.default_handler, list);
    add_swap_text("[DEFAULT_RESOURCE]", config.default_resource, list);
    add_swap_markup("[HANDLER_LIST]", escaped_handler_list(config.handler_list_text).c_str(), list);
    char modules[512];
    get_module_list(modules, sizeof(modules));
    add_swap_markup("[MODULE_LIST]", modules, list);
}

// What KXAPPS.STATUS reported.
struct catalogueStatus {
    bool found = false;  // an INSTALLER-VERSION line came
    char installer_version[33] = {};
    std::vector<std::string> apps;
    std::size_t apps_length = 0;
};

// One line of the catalogue's output into the status.
void take_status_line(catalogueStatus* status, const char* line) {
    char key[1024];
    char value[1024];
    parse_catalogue_line(line, key, sizeof(key), value, sizeof(value));
    if (std::strcmp(key, "INSTALLER-VERSION") == 0) {
        copy_string(value, status->installer_version, sizeof(status->installer_version));
        status->found = true;
    } else if (std::strcmp(key, "APP") == 0) {
        const std::size_t length = std::strlen(value);
        // The list as the page joins it: "<br>" between the items.
        const std::size_t joined = status->apps_length + (status->apps.empty() ? 0 : 4);
        if (status->apps_length + length + 4 <= 1022) {
            status->apps.emplace_back(value);
            status->apps_length = joined + length;
        }
    }
}

// Runs KXAPPS.STATUS with the "dbc" settings. A run that was ended for its
// time, or a command that did not fit, gives no answer and its red box.
catalogueStatus read_catalogue_status(dbParams* params, std::string* passfail) {
    catalogueStatus status;
    std::string failure;
    bool opened = false;
    const int result = run_catalogue(params, "KXAPPS.STATUS", false, [&](const char* line) {
        if (!opened) debug_logf("Results from database command:");
        opened = true;
        if (config_debug_level()) write_log(line);
        take_status_line(&status, line);
        return true;
    }, &failure);
    if (result != CHILD_RUN_NOT_STARTED) {
        if (!opened) debug_logf("Results from database command:");
        debug_logf("End of database command results.");
    }
    if (result == CHILD_RUN_TIMED_OUT || (result == CHILD_RUN_NOT_STARTED && !failure.empty())) {
        // What it printed before it was ended is no answer; a command that
        // did not fit never ran.
        status.found = false;
        *passfail = error_box(failure.c_str());
    }
    return status;
}

// The database side's rows: its answer, or the text that says why there is none.
void add_database_side(const catalogueStatus& status, const char* problem, const char* color, swapTag* list) {
    if (!status.found) {
        add_swap_tag("[APP_INSTALLER_VERSION]", problem, -1, list);
        add_swap_tag("[INSTALLED_APPS]", problem, -1, list);
        add_swap_tag("[KX_SOFT_COLOR]", color, -1, list);
        return;
    }
    std::string joined;
    for (const std::string& app : status.apps) {
        if (!joined.empty()) joined += "<br>";
        joined += html_escape(app.c_str());
    }
    add_swap_tag("[KX_SOFT_COLOR]", "green", -1, list);
    add_swap_text("[APP_INSTALLER_VERSION]", status.installer_version, list);
    add_swap_markup("[INSTALLED_APPS]", joined.c_str(), list);
}

}  // namespace

int fill_status_page(httpRequest* req, swapTag* list) {
    std::shared_ptr<const Config> config = console_config(req);
    std::string passfail = " ";
    add_server_facts(*config, list);

    dbParams params;
    const int score = load_dbc_params(*config, &params);
    add_swap_tag("[DB_CONFIG_COLOR]", score == 0 ? "green" : (score <= 3 ? "red" : "yellow"), -1, list);
    bool operational = false;
    if (score != 0) {
        add_database_side(catalogueStatus{}, "Database not configured", "yellow", list);
    } else {
        const catalogueStatus status = read_catalogue_status(&params, &passfail);
        add_database_side(status, "Configuration or System problem", "red", list);
        operational = status.found;
    }
    add_swap_tag("[SYSTEM_STATUS_COLOR]", operational ? "green" : "red", -1, list);
    add_swap_markup("[PASSFAIL]", passfail.c_str(), list);
    return 1;
}

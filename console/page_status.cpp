// The status page: the server's own facts, whether the "dbc" handler's
// platform is configured, and what the database-side catalogue program
// KXAPPS.STATUS reports.
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"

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

}  // namespace

int fill_status_page(httpRequest* req, swapTag* list) {
    std::shared_ptr<const Config> config = console_config(req);
    int overall = 1;
    std::string passfail = " ";

    add_swap_tag("[SERVER_INSTALLED_COLOR]", "green", -1, list);
    add_swap_text("[SERVER_VERSION]", get_version_string(), list);
    add_swap_text("[DEFAULT_HANDLER]", config->default_handler, list);
    add_swap_text("[DEFAULT_RESOURCE]", config->default_resource, list);
    add_swap_markup("[HANDLER_LIST]", escaped_handler_list(config->handler_list_text).c_str(), list);
    char modules[512];
    get_module_list(modules, sizeof(modules));
    add_swap_markup("[MODULE_LIST]", modules, list);

    dbParams params;
    const int score = load_dbc_params(*config, &params);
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
            if (!opened) debug_logf("Results from database command:");
            opened = true;
            if (config_debug_level()) write_log(line);
            parse_catalogue_line(line, key, sizeof(key), value, sizeof(value));
            if (std::strcmp(key, "INSTALLER-VERSION") == 0) {
                copy_string(value, installer_version, sizeof(installer_version));
                found = true;
            } else if (std::strcmp(key, "APP") == 0) {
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
        if (result != CHILD_RUN_NOT_STARTED) {
            if (!opened) debug_logf("Results from database command:");
            debug_logf("End of database command results.");
        }
        if (result == CHILD_RUN_TIMED_OUT) {
            // What it printed before it was ended is no answer.
            found = false;
            passfail = error_box(failure.c_str());
        }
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

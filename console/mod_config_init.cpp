// The console's initialise step: the query string becomes request parameters.
#include <cstring>

#include "console/console.h"
#include "core/core.h"

int mod_config_init(int sock, httpRequest* req, httpResponse* resp) {
    (void)sock;
    (void)resp;
    const char* query = req->query_string();
    if (!query) return 1;

    // Every piece is cut to 1023 characters before it is split, so neither
    // of its fields, nor their decoded forms, can outgrow 1024 bytes.
    char piece[1024];
    char field[1024];
    char name[1024];
    char value[1024];
    int pieces = count_char(query, '&') + 1;
    for (int i = 1; i <= pieces; ++i) {
        get_field(query, '&', i, piece, sizeof(piece));
        get_field(piece, '=', 1, field, sizeof(field));
        memset(name, 0, sizeof(name));
        url_decode(name, field);
        get_field(piece, '=', 2, field, sizeof(field));
        memset(value, 0, sizeof(value));
        url_decode(value, field);
        add_request_param(name, value, req);
    }
    return 1;
}

void mod_config_check_settings(const Config& c, const char* handler) {
    char auth_type[64] = "";
    char password[1024] = "";
    get_module_setting(c, handler, "AuthType", auth_type, sizeof(auth_type));
    get_module_setting(c, handler, "AuthPassword", password, sizeof(password));
    // auth_basic admits no one without a password: say so once, not per request.
    if (std::strncmp(auth_type, "Basic", 5) != 0 || password[0] != '\0') return;
    write_logf("No console password is set: /%s refuses every request until config/admin_password.conf holds one.",
               handler);
}

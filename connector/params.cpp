// Platform parameters of one connector handler: loading and the required check.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "connector/connector.h"

namespace {

// out (1024 bytes) is left as it was when the key is absent.
bool read_key(const Config& c, const char* section, const char* key, char* out) {
    return get_module_setting(c, section, key, out, 1024) != 0;
}

}  // namespace

int read_db_params(const Config& c, const char* section, dbParams* p, char* message,
                   int capacity) {
    std::memset(p, 0, sizeof *p);
    p->dbPortNum = 8088;
    p->dbFails = 3;
    p->maxRequest = 1024;
    p->cTypeIsStart = 0;
    p->dbTimeout = 300;

    if (!read_key(c, section, "dbType", p->dbType)) {
        if (message != nullptr && capacity > 0)
            copy_string("mod_kxconnector \"dbType\" element is missing in module configuration.",
                        message, capacity);
        return 0;
    }
    read_key(c, section, "dbBinary", p->dbBinary);
    read_key(c, section, "dbAppName", p->dbAppName);
    read_key(c, section, "dbHostName", p->dbHostName);
    read_key(c, section, "dbWorkingDir", p->dbWorkingDir);
    read_key(c, section, "dbAcctPath", p->dbAcctPath);
    read_key(c, section, "dbUsername", p->dbUsername);
    if (!read_key(c, section, "dbAccount", p->dbAccount)) read_key(c, section, "d3Account", p->dbAccount);
    read_key(c, section, "dbPassword", p->dbPassword);
    read_key(c, section, "dbVME", p->dbVME);
    read_key(c, section, "dbCommand", p->dbCommand);
    read_key(c, section, "dbRequired", p->dbRequired);
    read_key(c, section, "dbEnvVars", p->dbEnvVars);

    char value[1024];
    if (read_key(c, section, "maxRequest", value)) {
        int n = parse_int_saturated(value);
        p->maxRequest = n < 128 ? 128 : (n > 8192 ? 8192 : n);
    }
    if (read_key(c, section, "dbPortNum", value)) p->dbPortNum = parse_int_saturated(value);
    if (read_key(c, section, "cTypeIsStart", value)) p->cTypeIsStart = keyword_match(value, "TRUE") ? 1 : 0;
    if (read_key(c, section, "dbFails", value)) p->dbFails = parse_int_saturated(value);
    if (p->dbFails < 1) p->dbFails = 1;
    if (read_key(c, section, "dbVarMode", value)) p->dbVarMode = parse_int_saturated(value);
    if (read_key(c, section, "dbTimeout", value)) {
        // A value below 0 is taken for a mistake: the bound stays.
        int n = parse_int_saturated(value);
        p->dbTimeout = n < 0 ? 300 : n;
    }
    return 1;
}

int load_db_params(httpRequest* req, dbParams* params) {
    if (read_db_params(request_config(req), req->handler_name, params, req->message, sizeof req->message)) return 1;
    write_log(req->message);
    return 0;
}

int check_required_params(const dbParams* p, char* message, int capacity) {
    if (p == nullptr || p->dbRequired[0] == '\0') return 0;
    struct Named {
        const char* name;
        const char* text;  // null: dbPortNum
    };
    const Named names[] = {
        {"dbBinary", p->dbBinary},     {"dbAccount", p->dbAccount},
        {"dbUsername", p->dbUsername}, {"dbPassword", p->dbPassword},
        {"dbWorkingDir", p->dbWorkingDir}, {"dbAcctPath", p->dbAcctPath},
        {"dbVME", p->dbVME},           {"dbAppName", p->dbAppName},
        {"dbHostName", p->dbHostName}, {"dbPortNum", nullptr},
    };
    for (const char* at = p->dbRequired; at != nullptr;) {
        char item[1024];
        at = next_list_item(at, item, sizeof item);
        for (const Named& n : names) {
            if (!keyword_match(item, n.name)) continue;
            bool missing = n.text ? n.text[0] == '\0' : p->dbPortNum <= 0;
            if (missing) {
                if (message != nullptr && capacity > 0)
                    format_text(message, capacity, "Required parameter %s for platform %s is missing.",
                                item, p->dbType);
                return 0;
            }
            break;
        }
    }
    return 1;
}

int check_db_required(const dbParams* params, httpRequest* req) {
    if (check_required_params(params, req->message, sizeof req->message)) return 1;
    write_log(req->message);
    return 0;
}

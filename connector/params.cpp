// Platform parameters of one connector handler: loading and the required check.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "core/config.h"
#include "core/log.h"
#include "core/records.h"
#include "core/request.h"
#include "core/strings.h"

namespace {

// out (1024 bytes) is left as it was when the key is absent.
bool read_key(const Config& c, const char* section, const char* key, char* out) {
    return get_module_setting(c, section, key, out, 1024) != 0;
}

const dbParamKey keys[] = {
    {"dbCommand", &dbParams::dbCommand, nullptr, 0, 0},
    {"dbRequired", &dbParams::dbRequired, nullptr, 0, 0},
    {"dbEnvVars", &dbParams::dbEnvVars, nullptr, 0, 0},
    {"dbBinary", &dbParams::dbBinary, nullptr, 0, 0},
    {"dbAccount", &dbParams::dbAccount, nullptr, 0, 0},
    {"dbUsername", &dbParams::dbUsername, nullptr, 0, 0},
    {"dbPassword", &dbParams::dbPassword, nullptr, 0, 0},
    {"dbVME", &dbParams::dbVME, nullptr, 0, 0},
    {"dbAppName", &dbParams::dbAppName, nullptr, 0, 0},
    {"dbHostName", &dbParams::dbHostName, nullptr, 0, 0},
    {"dbWorkingDir", &dbParams::dbWorkingDir, nullptr, 0, 0},
    {"dbAcctPath", &dbParams::dbAcctPath, nullptr, 0, 0},
    {"dbPortNum", nullptr, &dbParams::dbPortNum, 8088, 8088},
    // Absent, the connector uses 1024 bytes; the Database page shows 3000
    // and, left at 3000, does not write the key.
    {"maxRequest", nullptr, &dbParams::maxRequest, 1024, 3000},
    {"dbFails", nullptr, &dbParams::dbFails, 3, 3},
    {"dbVarMode", nullptr, &dbParams::dbVarMode, 0, 0},
};

// The number settings and the values each takes; anything else keeps the
// default (and is named at load). maxRequest and dbFails are clamped after;
// a dbPortNum of 0 counts as missing for dbRequired.
struct numberRange {
    const char* key;
    long long low;
    long long high;
};
const numberRange number_ranges[] = {
    {"dbPortNum", 0, 65535}, {"maxRequest", 0, INT_MAX},       {"dbFails", 0, INT_MAX},
    {"dbVarMode", 0, 7},     {"maxContentLength", 0, INT_MAX}, {"dbTimeout", 0, INT_MAX},
};

const numberRange& range_of(const char* key) {
    for (const numberRange& r : number_ranges)
        if (std::strcmp(r.key, key) == 0) return r;
    return number_ranges[0];
}

// The handler's number setting key, when present and valid.
bool read_number(const Config& c, const char* section, const char* key, int* out) {
    char value[1024];
    long long number = 0;
    const numberRange& range = range_of(key);
    if (!read_key(c, section, key, value) || !parse_setting_number(value, range.low, range.high, &number))
        return false;
    *out = static_cast<int>(number);
    return true;
}

// The text of a key of the list as the section writes it (dbAccount also as
// the older "d3Account"); out (1024 bytes) as read_key's.
bool read_param_text(const Config& c, const char* section, const dbParamKey& key, char* out) {
    if (read_key(c, section, key.key, out)) return true;
    return key.text == &dbParams::dbAccount && read_key(c, section, "d3Account", out);
}

// Reads one setting of the list into p: a text as it stands, a number when
// it is a whole number in its range; otherwise p is left as it was.
void read_db_param(const Config& c, const char* section, const dbParamKey& key, dbParams* p) {
    char value[1024] = {};
    if (!read_param_text(c, section, key, value)) return;
    if (key.text != nullptr) {
        copy_string(value, p->*key.text, 1024);
        return;
    }
    long long number = 0;
    const numberRange& range = range_of(key.key);
    if (parse_setting_number(value, range.low, range.high, &number)) p->*key.number = static_cast<int>(number);
}

}  // namespace

const dbParamKey* db_param_keys(int* count) {
    if (count != nullptr) *count = static_cast<int>(sizeof keys / sizeof keys[0]);
    return keys;
}

const dbParamKey* find_db_param_key(const char* key) {
    for (const dbParamKey& k : keys)
        if (std::strcmp(k.key, key) == 0) return &k;
    return nullptr;
}

int read_db_params(const Config& c, const char* section, dbParams* p, char* message,
                   int capacity) {
    std::memset(p, 0, sizeof *p);
    for (const dbParamKey& k : keys)
        if (k.number != nullptr) p->*k.number = k.run_default;
    p->cTypeIsStart = 0;

    // Without dbType the rest is read all the same: the console scores a
    // section by more than its platform.
    const bool has_db_type = read_key(c, section, "dbType", p->dbType);
    for (const dbParamKey& k : keys) read_db_param(c, section, k, p);
    p->maxRequest = p->maxRequest < kMinMaxRequest ? kMinMaxRequest
                    : (p->maxRequest > kMaxMaxRequest ? kMaxMaxRequest : p->maxRequest);
    if (p->dbFails < 1) p->dbFails = 1;

    char value[1024];
    if (read_key(c, section, "cTypeIsStart", value)) p->cTypeIsStart = starts_with_nocase(value, "TRUE") ? 1 : 0;
    // Anything but a whole number of seconds is taken for a mistake: the bound stays.
    p->dbTimeout = kDefaultDbTimeout;
    read_number(c, section, "dbTimeout", &p->dbTimeout);
    if (has_db_type) return 1;
    if (message != nullptr && capacity > 0) copy_string(kMissingDbTypeMessage, message, capacity);
    return 0;
}

int read_db_timeout(const Config& c, const char* section) { return connector_settings(c, section)->params.dbTimeout; }

std::shared_ptr<const void> parse_connector_settings(const Config& c, const char* handler,
                                                     std::vector<std::string>* warnings) {
    auto settings = std::make_shared<connectorSettings>();
    settings->has_db_type = read_db_params(c, handler, &settings->params, nullptr, 0) != 0;
    char value[1024];
    read_number(c, handler, "maxContentLength", &settings->max_content_length);
    read_number(c, handler, "dbVarMode", &settings->var_mode);
    for (const dbParamKey& k : keys) {
        if (read_param_text(c, handler, k, value))
            settings->written.emplace_back(value);
        else
            settings->written.emplace_back();
    }
    if (warnings != nullptr) {
        // A value that is no number in its range would otherwise be read as
        // some other number unseen.
        long long number = 0;
        for (const numberRange& r : number_ranges) {
            if (!read_key(c, handler, r.key, value) || parse_setting_number(value, r.low, r.high, &number)) continue;
            warnings->push_back(std::string("mod_kxconnector Handler \"") + handler + "\": " + r.key + " = \"" +
                                value + "\" is not a whole number from " + std::to_string(r.low) + " to " +
                                std::to_string(r.high) + "; the default is used.");
        }
        // A typing error in a key would otherwise show only per request.
        for (const char* key : {"dbCommand", "dbRequired"}) {
            if (read_key(c, handler, key, value) && value[0] != '\0') continue;
            warnings->push_back(std::string("mod_kxconnector Handler \"") + handler + "\" has no " + key +
                                " setting in its section [" + handler + "]: every request to it fails.");
        }
    }
    return settings;
}

std::shared_ptr<const connectorSettings> connector_settings(const Config& c, const char* handler) {
    if (const void* record = handler_settings(c, handler, parse_connector_settings)) {
        // The snapshot that holds the record outlives the caller's use of it.
        return std::shared_ptr<const connectorSettings>(std::shared_ptr<const void>(), 
                                                        static_cast<const connectorSettings*>(record));
    }
    return std::static_pointer_cast<const connectorSettings>(parse_connector_settings(c, handler, nullptr));
}

int load_db_params(httpRequest* req, dbParams* params) {
    const std::shared_ptr<const connectorSettings> settings = connector_settings(request_config(req), req->handler_name);
    if (settings->has_db_type) {
        *params = settings->params;
        return 1;
    }
    copy_string(kMissingDbTypeMessage, req->message, sizeof req->message);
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
            if (!starts_with_nocase(item, n.name)) continue;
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

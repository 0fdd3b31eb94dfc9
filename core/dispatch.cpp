// Module dispatch by module name, and the handlers' basic authorisation.
#include <crypt.h>
#include <strings.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "core/core.h"

namespace {

std::atomic<const moduleEntry*> module_table{nullptr};
std::atomic<int> module_count{0};

int finish(int result, httpResponse* resp) {
    if (result == 0 && resp->status == 200) resp->status = 500;
    return result;
}

// Compares two texts in a time that depends only on the buffer size.
bool same_text(const char* a, const char* b) {
    constexpr std::size_t span = 1024;
    unsigned char diff = 0;
    bool a_ended = false;
    bool b_ended = false;
    for (std::size_t i = 0; i < span; ++i) {
        unsigned char ca = a_ended ? 0 : static_cast<unsigned char>(a[i]);
        unsigned char cb = b_ended ? 0 : static_cast<unsigned char>(b[i]);
        diff |= static_cast<unsigned char>(ca ^ cb);
        if (ca == 0) a_ended = true;
        if (cb == 0) b_ended = true;
    }
    // Texts longer than the span are refused.
    diff |= static_cast<unsigned char>(!a_ended) | static_cast<unsigned char>(!b_ended);
    return diff == 0;
}

bool is_crypt_form(const char* value) {
    static const char* const prefixes[] = {"$y$", "$6$", "$5$", "$2b$"};
    for (const char* prefix : prefixes) {
        std::size_t n = strlen(prefix);
        if (strncmp(value, prefix, n) != 0) continue;
        // Prefix, salt (with any parameters) and a hash after the last "$".
        const char* last = strrchr(value, '$');
        return count_char(value, '$') >= 3 && last && last[1] != '\0' && last > value + n;
    }
    return false;
}

// Checks "user:password" (decoded credentials) against the configured user
// and crypt(3) hash; both parts are always computed.
bool crypt_credentials_match(const char* decoded, const char* user, const char* hash) {
    char given_user[1024];
    const char* colon = strchr(decoded, ':');
    std::size_t user_len = colon ? static_cast<std::size_t>(colon - decoded) : strlen(decoded);
    if (user_len >= sizeof(given_user)) user_len = sizeof(given_user) - 1;
    memcpy(given_user, decoded, user_len);
    given_user[user_len] = '\0';
    const char* given_password = colon ? colon + 1 : "";

    auto data = std::make_unique<crypt_data>();
    memset(data.get(), 0, sizeof(crypt_data));
    const char* computed = crypt_r(given_password, hash, data.get());
    bool hash_ok = computed && computed[0] != '*' && same_text(computed, hash);
    bool user_ok = same_text(given_user, user);
    return colon && hash_ok && user_ok;
}

}  // namespace

// First entry whose name the configured module name begins with, in any case.
const moduleEntry* find_module(const char* module) {
    const moduleEntry* table = module_table.load();
    int count = module_count.load();
    if (!table || !module) return nullptr;
    for (int i = 0; i < count; ++i) {
        if (table[i].name && keyword_match(module, table[i].name)) return &table[i];
    }
    return nullptr;
}

void set_module_table(const moduleEntry* table, int count) {
    module_count.store(0);
    module_table.store(table);
    module_count.store(table ? count : 0);
}

int module_known(const char* module) {
    if (module_count.load() == 0) return -1;
    return find_module(module) ? 1 : 0;
}

void check_handler_settings(const Config& c) {
    for (const handlerEntry& handler : c.handler_list) {
        const moduleEntry* entry = find_module(handler.module);
        if (entry && entry->check_settings) entry->check_settings(c, handler.name);
    }
}

int module_initialize(const char* module, int sock, httpRequest* req, httpResponse* resp) {
    const moduleEntry* entry = find_module(module);
    if (!entry || !entry->initialize) {
        format_text(req->message, sizeof(req->message), "Cannot locate a valid initialization routine for handler: %s",
                    module ? module : "");
        write_log(req->message);
        return finish(0, resp);
    }
    return finish(entry->initialize(sock, req, resp), resp);
}

int module_execute(const char* module, int sock, httpRequest* req, httpResponse* resp) {
    const moduleEntry* entry = find_module(module);
    if (!entry || !entry->execute) {
        format_text(req->message, sizeof(req->message), "Cannot locate a valid execute routine for handler: %s",
                    module ? module : "");
        write_log(req->message);
        return finish(0, resp);
    }
    if (entry->exclusive) {
        std::lock_guard<std::mutex> hold(admin_mutex);
        return finish(entry->execute(sock, req, resp), resp);
    }
    return finish(entry->execute(sock, req, resp), resp);
}

int auth_basic(httpRequest* req, httpResponse* resp) {
    debug_logf("Entering auth_basic");
    const Config& cfg = request_config(req);
    char auth_type[64];
    if (!get_module_setting(cfg, req->handler_name, "AuthType", auth_type, sizeof(auth_type)) ||
        strncmp(auth_type, "Basic", 5) != 0)
        return 1;

    copy_string("true", resp->www_authenticate, sizeof(resp->www_authenticate));
    debug_logf("This handler requires authorization.");

    char user[64] = "";
    char password[1024] = "";
    get_module_setting(cfg, req->handler_name, "AuthUsername", user, sizeof(user));
    get_module_setting(cfg, req->handler_name, "AuthPassword", password, sizeof(password));
    bool hashed = is_crypt_form(password);
    // A plain password takes part with its first 63 characters only.
    if (!hashed) password[63] = '\0';

    // The scheme word in any case, one blank, then the credentials exactly.
    const char* given = req->authorization;
    bool scheme_ok = strncasecmp(given, "Basic", 5) == 0 && given[5] == ' ';
    const char* encoded = scheme_ok ? given + 6 : "";

    bool granted = false;
    if (hashed) {
        char decoded[1024] = "";
        char canonical[1024] = "";
        base64_decode(decoded, sizeof(decoded), encoded);
        base64_encode(canonical, sizeof(canonical), decoded);
        bool match = crypt_credentials_match(decoded, user, password);
        granted = scheme_ok && same_text(canonical, encoded) && match;
    } else {
        char joined[1024];
        char expected[1024];
        format_text(joined, sizeof(joined), "%s:%s", user, password);
        base64_encode(expected, sizeof(expected), joined);
        bool match = same_text(encoded, expected);
        // Without a password there is nothing to check against: refuse.
        granted = scheme_ok && match && password[0] != '\0';
    }

    if (granted) {
        debug_logf("Authorization succeeded.");
        return 1;
    }
    resp->status = 401;
    // Every browser's first visit to a protected page: no failure to show.
    write_log_routine("You are not authorized to make this request.\n");
    return 0;
}

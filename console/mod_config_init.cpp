// The console's initialise step: the query string, and a form's body, become
// request parameters.
#include <cstring>
#include <string>

#include "console/console.h"
#include "core/core.h"
#include "platform/platform.h"

namespace {

// A form body larger than every field of a page together is no form of ours.
constexpr long long kMaxFormBody = 64 * 1024;

// Form encoding: "+" a blank, "%XX" a byte.
void decode_form_text(char* out, char* raw) {
    replace_char(raw, '+', ' ');
    url_decode(out, raw);
}

// Adds each "name=value" item of an encoded form as a parameter.
void add_form_params(const char* encoded, httpRequest* req) {
    // Every piece is cut to 1023 characters before it is split, so neither
    // of its fields, nor their decoded forms, can outgrow 1024 bytes.
    char piece[1024];
    char field[1024];
    char name[1024];
    char value[1024];
    int pieces = count_char(encoded, '&') + 1;
    for (int i = 1; i <= pieces; ++i) {
        get_field(encoded, '&', i, piece, sizeof(piece));
        get_field(piece, '=', 1, field, sizeof(field));
        memset(name, 0, sizeof(name));
        decode_form_text(name, field);
        get_field(piece, '=', 2, field, sizeof(field));
        memset(value, 0, sizeof(value));
        decode_form_text(value, field);
        add_request_param(name, value, req);
    }
}

bool is_form_body(const httpRequest* req) {
    const char* type = req->content_type.get();
    return req->data_length > 0 && std::strcmp(req->method, "POST") == 0 && type &&
           keyword_match(type, "application/x-www-form-urlencoded");
}

// The whole body within the request's read time, or false.
bool read_form_body(int sock, httpRequest* req, std::string* body) {
    body->assign(static_cast<std::size_t>(req->data_length), '\0');
    const long long deadline = monotonic_ms() + static_cast<long long>(read_timeout_secs) * 1000;
    std::size_t received = 0;
    while (received < body->size()) {
        const long long left = deadline - monotonic_ms();
        if (left <= 0) return false;
        long got = request_body_read(req, sock, body->data() + received, body->size() - received,
                                     static_cast<int>((left + 999) / 1000));
        if (got <= 0) return false;
        received += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

long long mod_config_body_wanted(const httpRequest* req) {
    return is_form_body(req) && req->data_length <= kMaxFormBody ? req->data_length : 0;
}

int mod_config_init(int sock, httpRequest* req, httpResponse* resp) {
    // A form sent with POST: its fields come before the page address's, so
    // the form's own "tab" or "feature" wins.
    if (is_form_body(req)) {
        if (req->data_length > kMaxFormBody) {
            resp->status = 413;
            copy_string("Request body too large.", req->message, sizeof(req->message));
            return 0;
        }
        std::string body;
        if (!read_form_body(sock, req, &body)) {
            resp->status = 400;
            copy_string("Incomplete request body.", req->message, sizeof(req->message));
            return 0;
        }
        add_form_params(body.c_str(), req);
    }
    const char* query = req->query_string();
    if (query) add_form_params(query, req);
    return 1;
}

void mod_config_check_settings(const Config& c, const char* handler) {
    char auth_type[64] = "";
    char password[1024] = "";
    get_module_setting(c, handler, "AuthType", auth_type, sizeof(auth_type));
    get_module_setting(c, handler, "AuthPassword", password, sizeof(password));
    // auth_basic admits no one to the console without a login and a
    // password: say so once, not per request.
    if (std::strncmp(auth_type, "Basic", 5) != 0) {
        write_logf("The console handler \"%s\" has no login configured: it refuses every request.", handler);
        return;
    }
    if (password[0] != '\0') return;
    write_logf("No console password is set: /%s refuses every request until config/admin_password.conf holds one.",
               handler);
}

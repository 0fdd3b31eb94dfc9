// The console's initialise step: the query string, and a form's body, become
// request parameters.
#include <cstring>
#include <string>

#include "console/console.h"
#include "core/coding.h"
#include "core/config.h"
#include "core/line_readers.h"
#include "core/log.h"
#include "core/records.h"
#include "core/request.h"
#include "core/strings.h"
#include "platform/io.h"

namespace {

// A form body larger than every field of a page together is no form of ours.
constexpr long long kMaxFormBody = 64 * 1024;

// More fields than any of the console's forms has: the rest is not kept, so
// that a body of empty fields costs no more than the body itself.
constexpr int kMaxFormFields = 256;

// One field of a piece, cut as the piece is, decoded as browsers encode
// forms ("+" a blank, "%XX" a byte).
void decode_form_field(const char* start, std::size_t length, char* out) {
    char raw[1024];
    std::memcpy(raw, start, length);
    raw[length] = '\0';
    replace_char(raw, '+', ' ');
    std::memset(out, 0, 1024);
    url_decode(out, raw);
}

// Adds each "name=value" item of an encoded form as a parameter, in one pass.
void add_form_params(const char* encoded, httpRequest* req) {
    char name[1024];
    char value[1024];
    int kept = 0;
    for (const char* at = encoded;;) {
        const char* amp = std::strchr(at, '&');
        const std::size_t whole = amp ? static_cast<std::size_t>(amp - at) : std::strlen(at);
        if (kept < kMaxFormFields) {
            // Every piece is cut to 1023 characters before it is split; text
            // after a second "=" is dropped.
            const std::size_t length = whole < 1023 ? whole : 1023;
            const char* equals = static_cast<const char*>(std::memchr(at, '=', length));
            const std::size_t name_length = equals ? static_cast<std::size_t>(equals - at) : length;
            std::size_t value_length = 0;
            if (equals) {
                const char* value_start = equals + 1;
                const std::size_t rest = length - name_length - 1;
                const char* second = static_cast<const char*>(std::memchr(value_start, '=', rest));
                value_length = second ? static_cast<std::size_t>(second - value_start) : rest;
            }
            decode_form_field(at, name_length, name);
            decode_form_field(equals ? equals + 1 : at, value_length, value);
            add_request_param(name, value, req);
            ++kept;
        }
        if (!amp) break;
        at = amp + 1;
    }
}

bool is_form_body(const httpRequest* req) {
    const char* type = req->content_type.get();
    return req->data_length > 0 && std::strcmp(req->method, "POST") == 0 && type &&
           starts_with_nocase(type, "application/x-www-form-urlencoded");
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

int mod_config_check_head(int sock, httpRequest* req, httpResponse* resp) {
    (void)sock;
    // The console's pages are read and sent with these; any other method
    // would run a page's program for a client that shows nothing.
    const char* method = req->method;
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0 && std::strcmp(method, "POST") != 0) {
        resp->status = 405;
        resp->allow = "GET, HEAD, POST";
        copy_string("Method not allowed.", req->message, sizeof(req->message));
        return 0;
    }
    if (const char* refusal = unseen_request_refusal(req)) {
        resp->status = 403;
        copy_string("Cross-site request refused.", req->message, sizeof(req->message));
        write_log(refusal);
        return 0;
    }
    return 1;
}

long long mod_config_body_wanted(const httpRequest* req) {
    return is_form_body(req) && req->data_length <= kMaxFormBody ? req->data_length : 0;
}

int mod_config_init(int sock, httpRequest* req, httpResponse* resp) {
    // A form sent with POST speaks for itself: the page address it was sent
    // to may carry fields that somebody else planted in a link.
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
        return 1;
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

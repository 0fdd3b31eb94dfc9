// The console's initialise step: the query string, and a form's body, become
// request parameters.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// One field decoded whole, as browsers encode forms ("+" a blank, "%XX" a
// byte). An escape that is not "%" and two hexadecimal digits stays as
// written, as browsers and most form readers keep it.
std::string decode_form_field(const char* start, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const char c = start[i];
        const bool escape = c == '%' && i + 2 < length;
        const int high = escape ? hex_value(static_cast<unsigned char>(start[i + 1])) : -1;
        const int low = high >= 0 ? hex_value(static_cast<unsigned char>(start[i + 2])) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c == '+' ? ' ' : c;
        }
    }
    return out;
}

// At most bytes of text, never ending inside a character of UTF-8.
std::string utf8_prefix(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Adds each "name=value" item of an encoded form as a parameter, in one pass;
// everything after the first "=" is the value. Nothing is cut: false, with
// the first field whose decoded name or value is longer than
// kMaxConsoleFieldBytes, or holds a NUL, in refused (why says which), and
// nothing added.
bool add_form_params(const char* encoded, httpRequest* req, std::string* refused, const char** why) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const char* at = encoded;;) {
        const char* amp = std::strchr(at, '&');
        const std::size_t whole = amp ? static_cast<std::size_t>(amp - at) : std::strlen(at);
        if (static_cast<int>(fields.size()) < kMaxFormFields) {
            const char* equals = static_cast<const char*>(std::memchr(at, '=', whole));
            const std::size_t name_length = equals ? static_cast<std::size_t>(equals - at) : whole;
            std::string name = decode_form_field(at, name_length);
            std::string value = equals ? decode_form_field(equals + 1, whole - name_length - 1) : std::string();
            // A NUL would end the value where it stands in every later
            // step: the form is refused, not taken cut.
            const bool holds_nul = name.find('\0') != std::string::npos || value.find('\0') != std::string::npos;
            if (holds_nul || name.size() > kMaxConsoleFieldBytes || value.size() > kMaxConsoleFieldBytes) {
                *refused = utf8_prefix(name.substr(0, name.find('\0')), 64);
                *why = holds_nul ? "holds a NUL byte" : "is longer than 1023 bytes";  // kMaxConsoleFieldBytes
                return false;
            }
            fields.emplace_back(std::move(name), std::move(value));
        }
        if (!amp) break;
        at = amp + 1;
    }
    for (const auto& [name, value] : fields) add_request_param(name.c_str(), value.c_str(), req);
    return true;
}

// The form as parameters: 1, or 0 with status 400 and the field named.
int take_form_params(const char* encoded, httpRequest* req, httpResponse* resp) {
    std::string refused;
    const char* why = "";
    if (add_form_params(encoded, req, &refused, &why)) return 1;
    resp->status = 400;
    format_text(req->message, sizeof(req->message), "The form field \"%s\" %s: nothing was changed.",
                refused.c_str(), why);
    write_log(req->message);
    return 0;
}

bool is_form_body(const httpRequest* req) {
    const char* type = req->content_type.get();
    return req->data_length > 0 && std::strcmp(req->method, "POST") == 0 && type &&
           starts_with_nocase(type, "application/x-www-form-urlencoded");
}

// The whole body within the request's read time, or false.
bool read_form_body(int sock, httpRequest* req, std::string* body) {
    body->assign(static_cast<std::size_t>(req->data_length), '\0');
    const long long deadline = monotonic_ms() + static_cast<long long>(request_config(req).read_timeout_secs) * 1000;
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
        // A raw NUL would end the form where it stands.
        if (body.find('\0') != std::string::npos) {
            resp->status = 400;
            copy_string("The form holds a NUL byte: nothing was changed.", req->message, sizeof(req->message));
            write_log(req->message);
            return 0;
        }
        return take_form_params(body.c_str(), req, resp);
    }
    const char* query = req->query_string();
    return query ? take_form_params(query, req, resp) : 1;
}

void mod_config_check_settings(const Config& c, const char* handler) {
    // Before the Database page's first Save the console's database handler
    // has nothing to run: say what configures it.
    char module[64] = "";
    if (get_handler_module(c, kDbcSection, module, sizeof(module)) &&
        connector_settings(c, kDbcSection)->params.dbCommand[0] == '\0')
        write_logf("The console's database handler \"%s\" is not configured yet: choose a platform on the "
                   "console's Database page (/%s?tab=database) and save it.",
                   kDbcSection, handler);
    const std::shared_ptr<const handlerCoreSettings> login = handler_core_settings(c, handler);
    // auth_basic admits no one to the console without a login and a
    // password: say so once, not per request.
    if (!login->basic_login) {
        write_logf("The console handler \"%s\" has no login configured: it refuses every request.", handler);
        return;
    }
    if (!login->password.empty()) return;
    write_logf("No console password is set: /%s refuses every request until config/admin_password.conf holds one.",
               handler);
}

// Request variables: the query string becomes the URL-encoded variable text
// handed to the database program, with the CGI-style variables and the body.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "core/coding.h"
#include "core/config.h"
#include "core/line_readers.h"
#include "core/log.h"
#include "core/records.h"
#include "core/request.h"
#include "core/strings.h"
#include "platform/io.h"
#include "platform/thread.h"

namespace {

// The six encoding sets: append mode 0..2, plus 3 with a non-zero dbVarMode.
const char* const kSets[6] = {
    "%&=+!\"'#$\\`;<>@|()~{} ",
    "&=+!\"'#$\\`;<>@|()~{} ",
    "!\"'#$\\`;<>@|()~{} ",
    "%&=+",
    "&=+",
    "",
};

std::atomic<unsigned> id_sequence{0};

// Client items whose names pose as the server's own variables are left out.
std::string without_reserved_items(const char* text) {
    std::string kept;
    const char* start = text;
    bool first = true;
    for (;;) {
        const char* amp = std::strchr(start, '&');
        std::size_t len = amp ? static_cast<std::size_t>(amp - start) : std::strlen(start);
        std::string item(start, len);
        std::string raw_name = item.substr(0, item.find('='));
        std::vector<char> name(raw_name.size() + 1, '\0');
        url_decode(name.data(), raw_name.c_str());
        replace_char(name.data(), '+', ' ');  // as the database side decodes it
        trim(name.data());
        if (!is_reserved_var_name(name.data())) {
            if (!first) kept += '&';
            kept += item;
            first = false;
        }
        if (amp == nullptr) break;
        start = amp + 1;
    }
    return kept;
}

// A body reaches the program whole: a NUL byte in it is escaped as "%00",
// as every other control byte is escaped, never taken for its end. A form
// keeps the client's own escapes, which no set touches.
std::string with_nul_escaped(const std::string& body) {
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
        if (c == '\0') out += "%00";
        else out += c;
    }
    return out;
}

// The body as the item __body__ (mode 0). With a NUL in it, the pieces
// between NULs are encoded as any value and joined by "%00"; the encoded
// text is then appended with mode 2, whose set leaves it as it stands.
int append_body_value(const std::string& body, int var_mode, httpRequest* req) {
    if (body.find('\0') == std::string::npos) return append_query_var("__body__", body.c_str(), 0, var_mode, req);
    const char* set = kSets[var_mode != 0 ? 3 : 0];
    std::string encoded;
    for (std::size_t at = 0;;) {
        const std::size_t nul = body.find('\0', at);
        const std::string piece = body.substr(at, nul == std::string::npos ? std::string::npos : nul - at);
        int needed = 0;
        url_encode(set, piece.c_str(), nullptr, 0, &needed);
        std::vector<char> out(static_cast<std::size_t>(needed) + 1, '\0');
        if (!url_encode(set, piece.c_str(), out.data(), static_cast<int>(out.size()), nullptr)) return 0;
        encoded += out.data();
        if (nul == std::string::npos) break;
        encoded += "%00";
        at = nul + 1;
    }
    return append_query_var("__body__", encoded.c_str(), 2, var_mode, req);
}

}  // namespace

int append_client_text(const char* text, int var_mode, httpRequest* req) {
    std::string kept = without_reserved_items(text);
    if (kept.empty()) return 1;
    return append_query_var("", kept.c_str(), 2, var_mode, req);
}

int is_reserved_var_name(const char* name) {
    static const char* const kNames[] = {
        "QUILLNET_MODULE", "REMOTE_ADDR",  "REMOTE_HOST", "REMOTE_USER",  "REQUEST_METHOD",
        "PROTOCOL_VERSION", "QUILLNET_HANDLER", "PATH_INFO", "CONTENT_TYPE", "SERVER_PORT",
        "INSTALL_PATH", "__body__",
    };
    if (name == nullptr) return 0;
    for (const char* n : kNames)
        if (equals_nocase(name, n)) return 1;
    return starts_with_nocase(name, "HTTP_");
}

void make_unique_id(char* out, int capacity) {
    const long long now_ms = wall_clock_ms();
    // Seconds, three-digit milliseconds and a fixed-width process-wide sequence
    // number keep ids apart; the thread id follows as in the classic form.
    unsigned seq = id_sequence.fetch_add(1) % 1000000u;
    thread_local const long thread_id = current_thread_id();
    format_text(out, capacity, "%u%03d%06u%ld", static_cast<unsigned>(now_ms / 1000),
                static_cast<int>(now_ms % 1000), seq, thread_id);
}

int append_query_var(const char* name, const char* value, int mode, int var_mode, httpRequest* req) {
    if (name == nullptr) name = "";
    if (value == nullptr) value = "";
    debug_logf("Appending '%s' to the query string", name);
    if (mode < 0 || mode > 2) mode = 0;
    const char* set = kSets[mode + (var_mode != 0 ? 3 : 0)];

    int encoded = 0;
    url_encode(set, value, nullptr, 0, &encoded);
    std::size_t current = req->has_query() ? req->query_length : 0;
    // A writer that did not record the length (the text would not end there).
    if (req->has_query() && (current >= req->query_buffer.size() || req->query_string()[current] != '\0'))
        current = std::strlen(req->query_string());
    std::size_t name_len = std::strlen(name);
    std::size_t needed = current + (current ? 1 : 0) + name_len + (name_len ? 1 : 0) +
                         static_cast<std::size_t>(encoded) + 1;
    if (!req->has_query() || needed > static_cast<std::size_t>(req->query_capacity)) {
        // Doubling keeps the copies of a text built item by item linear in all.
        std::size_t doubled = req->query_buffer.size() * 2;
        std::size_t grown = needed + 1024 > doubled ? needed + 1024 : doubled;
        if (grown > static_cast<std::size_t>(INT32_MAX) && needed + 1024 <= static_cast<std::size_t>(INT32_MAX))
            grown = static_cast<std::size_t>(INT32_MAX);
        if (grown > static_cast<std::size_t>(INT32_MAX)) {
            write_logf("mod_kxconnector Cannot allocate anymore memory for query string. Requested: %i bytes",
                       static_cast<int>(needed));
            return 0;
        }
        try {
            req->query_buffer.resize(grown, '\0');
        } catch (const std::bad_alloc&) {
            write_logf("mod_kxconnector Cannot allocate anymore memory for query string. Requested: %i bytes",
                       static_cast<int>(needed));
            return 0;
        }
        req->query_capacity = static_cast<int>(grown);
    }
    char* text = req->query_string();
    std::size_t at = current;
    if (current) text[at++] = '&';
    if (name_len) {
        std::memcpy(text + at, name, name_len);
        at += name_len;
        text[at++] = '=';
    }
    text[at] = '\0';
    // The encoded size counts the terminator.
    if (url_encode(set, value, text + at, req->query_capacity - static_cast<int>(at), nullptr))
        at += static_cast<std::size_t>(encoded) - 1;
    req->query_length = at;
    return 1;
}

int gather_body(int var_mode, int sock, httpRequest* req) {
    const char* ctype = req->content_type.get();
    if (req->data_length <= 0 || ctype == nullptr || ctype[0] == '\0') return 0;
    const long long length = req->data_length;
    debug_logf("mod_kxconnector: ready to gather %lld bytes of body data.", length);
    // The body grows with the bytes that arrive, never beyond the announced
    // length: a client that announces much and sends little costs little.
    std::string body;
    char piece[8000];
    long long received = 0;
    while (received < length) {
        long long want = length - received;
        if (want > static_cast<long long>(sizeof piece)) want = sizeof piece;
        // A client that stalls for two minutes is taken as gone.
        long got = request_body_read(req, sock, piece, static_cast<std::size_t>(want), 120);
        if (got == 0) {
            write_log("RECV connection closed!");
            break;
        }
        if (got < 0) {
            write_logf("mod_kxconnector: RECV error %i\n", errno);
            break;
        }
        const std::size_t needed = body.size() + static_cast<std::size_t>(got);
        if (needed > body.capacity()) {
            std::size_t doubled = body.capacity() * 2;
            if (doubled > static_cast<std::size_t>(length)) doubled = static_cast<std::size_t>(length);
            try {
                body.reserve(needed > doubled ? needed : doubled);
            } catch (const std::exception&) {
                write_logf("mod_kxconnector: out of memory allocating %lld bytes for body data.", length + 1);
                return 0;
            }
        }
        body.append(piece, static_cast<std::size_t>(got));
        received += got;
    }
    if (received < length)
        write_logf("mod_kxconnector: failed to read all body data! Requested %lld but received %lld from client.",
                   length, received);
    else
        debug_logf("mod_kxconnector: succesfully gathered %lld bytes from client.", received);

    const bool form = starts_with_nocase(ctype, "application/x-www-form-urlencoded");
    if (form) append_client_text(with_nul_escaped(body).c_str(), var_mode, req);
    char cls[8] = {};
    find_content_type(request_config(req), ctype, cls, sizeof cls);
    if (equals_nocase(cls, "text")) append_body_value(body, var_mode, req);
    else if (!form)  // a form body went in as the form's items: nothing to tell
        write_logf("mod_kxconnector: request body not sent in qstring because %s not text (see content-types config setting)!",
                   ctype);
    return received == length ? 1 : 0;
}

// The request and response records and the reading of a request's head.
#include <algorithm>
#include <cstring>
#include <climits>

#include "core/config.h"
#include "core/line_readers.h"
#include "core/log.h"
#include "core/records.h"
#include "core/request.h"
#include "core/strings.h"
#include "platform/net.h"

namespace {

lineEnd read_line(char* buf, int capacity, int sock, httpRequest* req) {
    lineEnd how = lineEnd::NOTHING;
    const int seconds = request_config(req).read_timeout_secs;
    if (req->conn) sgets_buffered(buf, capacity, req->conn, seconds, &how);
    else sgets(buf, capacity, sock, seconds, &how);
    return how;
}

// RFC 9112 section 2.2: a CR anywhere but right before the line feed that
// ends the line. A proxy that ends lines at a bare CR would read a different
// request from the same bytes.
bool has_bare_cr(const char* line) {
    for (const char* p = strchr(line, '\r'); p != nullptr; p = strchr(p + 1, '\r'))
        if (p[1] != '\n' || p[2] != '\0') return true;
    return false;
}

// RFC 9112 section 2.2: empty lines before a request line (a client's
// extra CR LF after a body) are passed over, this many at most.
constexpr int kEmptyLinesBeforeRequest = 4;

// The bytes begin with an empty line: its length (line end included), else 0.
std::size_t empty_line_at(const char* data, std::size_t length) {
    if (length >= 1 && data[0] == '\n') return 1;
    if (length >= 2 && data[0] == '\r' && data[1] == '\n') return 2;
    return 0;
}

void refuse_head(int status, const char* message, httpRequest* req, httpResponse* resp) {
    resp->status = status;
    copy_string(message, req->message, sizeof(req->message));
}

// The checks of every line of the request head that came: a line cut at its
// buffer's end (the rest must never be read as a line of its own) is refused
// with cut_status, one holding a NUL or a bare CR with 400. True when the
// line was refused.
bool head_line_refused(const char* line, lineEnd how, int cut_status, const char* cut_message, httpRequest* req,
                       httpResponse* resp) {
    if (how == lineEnd::FULL) refuse_head(cut_status, cut_message, req, resp);
    else if (how == lineEnd::NUL_BYTE) refuse_head(400, "NUL byte in the request head.", req, resp);
    else if (has_bare_cr(line)) refuse_head(400, "Bare carriage return in the request head.", req, resp);
    else return false;
    return true;
}


// RFC 9112 section 2.3: "HTTP/", a digit, a dot and a digit, as written.
bool is_http_version(const char* text) {
    return strncmp(text, "HTTP/", 5) == 0 && text[5] >= '0' && text[5] <= '9' && text[6] == '.' && text[7] >= '0' &&
           text[7] <= '9' && text[8] == '\0';
}

// RFC 9112 section 3: the request line's parts stand one blank apart, no
// part is empty, and no byte of it is a control byte (a tab, vertical tab or
// form feed a lenient reader takes for a separator; any other one a proxy
// may drop or split at): it would read another request from the same bytes.
// A third part is a protocol version. A line without a blank is one part,
// judged by the method and path rules.
bool request_line_well_formed(const char* line) {
    const std::size_t length = strlen(line);
    if (memchr(line, '\t', length) || !is_clean_field_value(line, length)) return false;
    int parts = 1;
    const char* protocol = nullptr;
    for (const char* p = line; *p; ++p) {
        if (*p != ' ') continue;
        if (p == line || p[1] == '\0' || p[1] == ' ') return false;
        if (++parts == 3) protocol = p + 1;
    }
    return parts <= 3 && (!protocol || is_http_version(protocol));
}

// Segment n (from 1) of a path split at "/", or the whole path for 0, into
// out: false when it does not fit (out is then left empty).
bool path_segment(const char* path, int n, char* out, std::size_t capacity) {
    const char* start = path;
    for (int field = 1; field < n && start; ++field) {
        start = strchr(start, '/');
        if (start) ++start;
    }
    out[0] = '\0';
    if (!start) return true;
    const std::size_t length = n == 0 ? strlen(start) : strcspn(start, "/");
    if (length >= capacity) return false;
    memcpy(out, start, length);
    out[length] = '\0';
    return true;
}

bool is_known_method(const char* method) {
    static const char* const methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
    for (const char* m : methods) {
        if (strcmp(method, m) == 0) return true;
    }
    return false;
}

// A plain non-negative decimal number that fits; -1 otherwise.
long long parse_content_length(const char* text) {
    if (!*text) return -1;
    long long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        int digit = *p - '0';
        if (value > (LLONG_MAX - digit) / 10) return -1;
        value = value * 10 + digit;
    }
    return value;
}

template <std::size_t N>
void store_optional(optText<N>& field, const char* value) {
    copy_string(value, field.make(), optText<N>::capacity());
}

void append_node(std::vector<paramNode>& list, const char* name, const char* value) {
    if (!name || !value) return;
    paramNode node;
    copy_string(name, node.name, sizeof(node.name));
    copy_string(value, node.value, sizeof(node.value));
    list.push_back(node);
}

int find_node(const std::vector<paramNode>& list, const char* name, char* buf, int capacity) {
    if (!name || !buf || capacity <= 0) return 0;
    for (const paramNode& node : list) {
        if (equals_nocase(node.name, name)) {
            copy_string(node.value, buf, capacity);
            return 1;
        }
    }
    buf[0] = '\0';
    return 0;
}

// A header the request's module reads whatever its extraHeaders lists.
bool module_always_reads(const httpRequest* req, const char* name) {
    if (!req->module || !req->module->always_reads) return false;
    for (const char* const* n = req->module->always_reads; *n; ++n)
        if (equals_nocase(name, *n)) return true;
    return false;
}

// What the reading of a header block carries from line to line.
struct headerBlock {
    // The first fault found; the rest of the block is still read, for the
    // error page's form.
    const char* refusal = nullptr;
    bool seen_length = false;
    bool seen_host = false;
    bool seen_coding = false;  // a Transfer-Encoding, which no reader here decodes
    int lines = 0;
    std::size_t bytes = 0;
};

// How the reading of one line of the header block ended.
enum class headerLine : unsigned char {
    FIELD,    // a header line
    END,      // the block's empty line
    REFUSED,  // the line or the block is refused (status set)
    UNENDED,  // the head ended without its empty line
    CUT,      // the head ended inside a line: a cut line is never read as a header
};

headerLine read_header_line(int sock, httpRequest* req, httpResponse* resp, headerBlock* block, char* line,
                            int capacity) {
    const lineEnd how = read_line(line, capacity, sock, req);
    if (how == lineEnd::NOTHING || how == lineEnd::CUT) {
        // What the listener gathered ends here: a head above its bound was
        // cut by the listener, not by the client.
        if (block->bytes + strlen(line) > kMaxHeaderBytes) {
            refuse_head(400, "Request header too large.", req, resp);
            return headerLine::REFUSED;
        }
        debug_logf("sgets() failed, user pressed the stop button?");
        return how == lineEnd::CUT ? headerLine::CUT : headerLine::UNENDED;
    }
    if (how == lineEnd::WHOLE && empty_line_at(line, strlen(line)) == strlen(line)) return headerLine::END;
    if (head_line_refused(line, how, 400, "Header line too long.", req, resp)) return headerLine::REFUSED;
    // The same bound whether the line ended in a line feed or CR LF.
    const std::size_t length = strlen(line);
    if (length - (length >= 2 && line[length - 2] == '\r' ? 2 : 1) > static_cast<std::size_t>(kHeaderLineMost)) {
        refuse_head(400, "Header line too long.", req, resp);
        return headerLine::REFUSED;
    }
    block->bytes += length;
    if (++block->lines > kMaxHeaderLines || block->bytes > kMaxHeaderBytes) {
        refuse_head(400, "Request header too large.", req, resp);
        return headerLine::REFUSED;
    }
    return headerLine::FIELD;
}

// A header line (its end stripped) as RFC 9112 section 5 writes it: a
// token, a colon, blanks, a value without control bytes but tab, blanks.
// Splits it in place into name and value, the blanks around the value
// left out and nothing else; null when it holds, else why it is refused.
// A name that one reader trims or cuts and another does not names two
// different fields, so nothing is trimmed into a name.
const char* split_header_line(char* line, const char** name, const char** value) {
    char* colon = strchr(line, ':');
    if (colon == nullptr) return "Header line without a colon.";
    const std::size_t name_length = static_cast<std::size_t>(colon - line);
    if (name_length > 0 && is_http_blank(static_cast<unsigned char>(colon[-1])))
        return "Whitespace between a header name and its colon.";
    if (!is_token(line, name_length)) return "Invalid character in a header name.";
    if (name_length >= sizeof(paramNode::name)) return "Header name too long.";
    char* text = colon + 1;
    while (is_http_blank(static_cast<unsigned char>(*text))) ++text;
    std::size_t length = strlen(text);
    while (length > 0 && is_http_blank(static_cast<unsigned char>(text[length - 1]))) --length;
    if (!is_clean_field_value(text, length)) return "Invalid character in a header value.";
    *colon = '\0';
    text[length] = '\0';
    *name = line;
    *value = text;
    return nullptr;
}

// A header whose repeated lines reach the request joined into one value
// (RFC 9110 section 5.3): false when the joined value would not fit.
template <std::size_t N>
bool store_joined(optText<N>& field, const char* value, const char* separator) {
    if (!field.present) {
        copy_string(value, field.make(), optText<N>::capacity());
        return true;
    }
    // An empty line adds no member to the list (RFC 9110 section 5.6.1).
    if (value[0] == '\0') return true;
    char* text = field.edit();
    if (text[0] == '\0') {
        copy_string(value, text, optText<N>::capacity());
        return true;
    }
    const std::size_t used = strlen(text);
    const std::size_t separator_length = strlen(separator);
    const std::size_t added = strlen(value);
    if (used + separator_length + added >= N) return false;
    memcpy(text + used, separator, separator_length);
    memcpy(text + used + separator_length, value, added + 1);
    return true;
}

// A value that does not fit its field is refused, never cut; the log
// names the header, never its value.
void refuse_value(const char* name, headerBlock* block) {
    if (block->refusal) return;
    block->refusal = "Header value too long.";
    write_logf("%s Header: %s", block->refusal, name);
}

// Stores a header the request record has a field for; false for any other.
bool store_known_header(const char* name, const char* value, httpRequest* req, headerBlock* block) {
    for (const recordHeader& header : record_headers()) {
        if (!header.separator || !equals_nocase(name, header.name)) continue;
        if (!store_joined(req->*header.field, value, header.separator)) refuse_value(name, block);
        // Kept as a list too: a second copy must be seen, not joined away.
        if (module_always_reads(req, name)) add_extra_header(name, value, req);
        return true;
    }
    if (equals_nocase(name, "Content-Length")) {
        // Anything but one plain length would let a body pass for the next request.
        long long length = parse_content_length(value);
        if (length < 0 || (block->seen_length && length != req->data_length)) {
            if (!block->refusal) block->refusal = "Invalid Content-Length.";
        } else {
            req->data_length = length;
        }
        block->seen_length = true;
    } else if (equals_nocase(name, "Authorization")) {
        // A credential is compared whole, never by a part of it.
        if (strlen(value) >= sizeof(req->authorization)) {
            refuse_value(name, block);
        } else {
            copy_string(value, req->authorization, sizeof(req->authorization));
        }
        ++req->authorization_count;
    } else if (equals_nocase(name, "Host")) {
        // Two hosts: a proxy may have routed by the other one.
        if (block->seen_host && !block->refusal) block->refusal = "More than one Host header.";
        block->seen_host = true;
        store_optional(req->host, value);
    } else {
        return false;
    }
    return true;
}

// Any other header: kept among the extra headers when the handler's
// extraHeaders lists it or its module always reads it, else passed over.
void store_other_header(const Config& cfg, const char* name, const char* value, httpRequest* req) {
    char accepted[1024];
    bool kept = false;
    const std::shared_ptr<const handlerCoreSettings> settings = handler_core_settings(cfg, req->handler_name);
    if (settings->has_extra_headers) {
        copy_string(settings->extra_headers.c_str(), accepted, sizeof(accepted));
        remove_char(accepted, ' ');
        char item[1024];
        for (const char* at = accepted[0] ? accepted : nullptr; at != nullptr && !kept;) {
            at = next_list_item(at, item, sizeof(item));
            if (equals_nocase(name, item)) {
                add_extra_header(name, value, req);
                kept = true;
            }
        }
    }
    if (!kept && module_always_reads(req, name)) {
        add_extra_header(name, value, req);
        kept = true;
    }
    if (!kept && cfg.debug_flag) {
        write_log("Unsupported Request Header:");
        write_log(name);
    }
}

}  // namespace

std::span<const recordHeader> record_headers() {
    // Cookies are joined as one Cookie line holds them, the rest as lists.
    static const recordHeader headers[] = {
        {"Referer", "HTTP_REFERER", &httpRequest::referer, ", "},
        {"User-Agent", "HTTP_USER_AGENT", &httpRequest::user_agent, ", "},
        {"Host", "HTTP_HOST", &httpRequest::host, nullptr},
        {"Accept", "HTTP_ACCEPT", &httpRequest::accept, ", "},
        {"Cookie", "HTTP_COOKIE", &httpRequest::cookie, "; "},
        {"Connection", "HTTP_CONNECTION", &httpRequest::connection, ", "},
        {"Content-Type", "CONTENT_TYPE", &httpRequest::content_type, ", "},
    };
    return headers;
}

void init_request(httpRequest* req, httpResponse* resp) {
    req->remote_addr[0] = '\0';
    req->remote_host[0] = '\0';
    req->content_type.clear();
    req->remote_user.clear();
    req->method[0] = '\0';
    req->protocol[0] = '\0';
    req->referer.clear();
    req->user_agent.clear();
    req->request_uri[0] = '\0';
    req->host.clear();
    req->accept.clear();
    req->cookie.clear();
    req->connection.clear();
    req->authorization[0] = '\0';
    req->authorization_count = 0;
    req->path_info[0] = '\0';
    req->query_buffer.clear();
    req->query_length = 0;
    req->handler_name[0] = '\0';
    req->resource_name[0] = '\0';
    req->message[0] = '\0';
    req->params.clear();
    req->extra_headers.clear();
    // The port of the configuration the request carries (none yet: 0).
    req->server_port = req->conf ? req->conf->tcp_port : 0;
    req->data_length = 0;
    req->unique_id[0] = '\0';
    req->conn = nullptr;
    req->module = nullptr;
    req->rules_allow_keep_alive = false;
    req->expects_continue = false;

    resp->content_length = 0;
    resp->content_type[0] = '\0';
    resp->facts = 0;
    resp->close_word = nullptr;
    resp->expires[0] = '\0';
    resp->pragma[0] = '\0';
    resp->cache_control[0] = '\0';
    resp->www_authenticate[0] = '\0';
    resp->location[0] = '\0';
    resp->last_modified[0] = '\0';
    resp->allow = nullptr;
    resp->retry_after = nullptr;
    copy_string("KX ZarUruziz", resp->server, sizeof(resp->server));
    resp->status_line_sent = 0;
    resp->headers_sent = 0;
    resp->status = 200;
    resp->pending_status_line[0] = '\0';
}

const Config& request_config(const httpRequest* req) {
    // A request read outside a connection (a test, a fuzz run) reads nothing.
    static const Config* const empty = new Config;
    return req && req->conf ? *req->conf : *empty;
}

void free_request(httpRequest* req) {
    // Swapping with empty vectors gives the memory back, not just the size.
    // The usual 2048-byte carrier stays for the next request of the thread.
    if (req->query_buffer.capacity() > 2048) std::vector<char>().swap(req->query_buffer);
    else req->query_buffer.clear();
    req->query_length = 0;
    std::vector<paramNode>().swap(req->params);
    std::vector<paramNode>().swap(req->extra_headers);
}

int get_peer_info(int sock, httpRequest* req, httpResponse* resp) {
    (void)resp;
    debug_logf("Gathering information about the remote peer.");
    req->remote_addr[0] = '\0';
    req->remote_host[0] = '\0';
    // The listener took the address from accept; the socket is asked only
    // when that gave none.
    if (req->conn && req->conn->peer_addr[0]) {
        copy_string(req->conn->peer_addr, req->remote_addr, sizeof(req->remote_addr));
        copy_string(req->conn->peer_addr, req->remote_host, sizeof(req->remote_host));
        return 1;
    }
    char text[32];
    if (net_peer_address(sock, text, sizeof(text)) != 0) {
        copy_string("127.0.0.1", req->remote_addr, sizeof(req->remote_addr));
        copy_string("localhost", req->remote_host, sizeof(req->remote_host));
        return 1;
    }
    copy_string(text, req->remote_addr, sizeof(req->remote_addr));
    copy_string(text, req->remote_host, sizeof(req->remote_host));
    return 1;
}

namespace {

// The handler and the resource the path names, each its default when the
// path names none, and the user the handler's login expects.
headRead name_handler_and_resource(httpRequest* req, httpResponse* resp) {
    // A name past its field is refused, never served as the shorter name
    // it would be cut to.
    int slashes = count_char(req->path_info, '/');
    const bool fits = slashes == 0 ? path_segment(req->path_info, 0, req->resource_name, sizeof(req->resource_name))
                                   : path_segment(req->path_info, 2, req->handler_name, sizeof(req->handler_name)) &&
                                         (slashes < 2 || path_segment(req->path_info, 3, req->resource_name,
                                                                      sizeof(req->resource_name)));
    if (!fits) {
        req->handler_name[0] = '\0';
        req->resource_name[0] = '\0';
        refuse_head(414, "Handler or resource name too long.", req, resp);
        return headRead::REFUSED;
    }

    const Config& cfg = request_config(req);
    if (req->handler_name[0] == '\0') copy_string(cfg.default_handler, req->handler_name, sizeof(req->handler_name));
    const std::shared_ptr<const handlerCoreSettings> settings = handler_core_settings(cfg, req->handler_name);
    if (req->resource_name[0] == '\0' && settings->has_default_resource)
        copy_string(settings->default_resource.c_str(), req->resource_name, sizeof(req->resource_name));
    if (req->resource_name[0] == '\0')
        copy_string(cfg.default_resource, req->resource_name, sizeof(req->resource_name));

    if (settings->basic_login) {
        // The whole name the login is checked against (at most 255 characters).
        char user[256] = "";
        copy_string(settings->user.c_str(), user, sizeof(user));
        store_optional(req->remote_user, user);
    }
    return headRead::READ;
}

}  // namespace

headRead get_request_line(int sock, httpRequest* req, httpResponse* resp) {
    char line[kRequestLineCapacity];
    lineEnd how = read_line(line, sizeof(line), sock, req);
    for (int skipped = 0; skipped < kEmptyLinesBeforeRequest && how == lineEnd::WHOLE &&
                          empty_line_at(line, strlen(line)) == strlen(line);
         ++skipped)
        how = read_line(line, sizeof(line), sock, req);
    // No line, or one the client's end cut: nothing to answer.
    if (how == lineEnd::NOTHING || how == lineEnd::CUT) return headRead::SILENT;
    if (head_line_refused(line, how, 414, "Request line too long.", req, resp)) return headRead::REFUSED;
    strip_crlf(line);
    // The same bound whether the line ended in a line feed or CR LF.
    if (strlen(line) >= kRequestLineMost) {
        refuse_head(414, "Request line too long.", req, resp);
        return headRead::REFUSED;
    }
    if (!request_line_well_formed(line)) {
        refuse_head(400, "Malformed request line.", req, resp);
        return headRead::REFUSED;
    }
    copy_field(line, ' ', 1, req->method, sizeof(req->method));
    copy_field(line, ' ', 2, req->request_uri, sizeof(req->request_uri));
    copy_field(line, ' ', 3, req->protocol, sizeof(req->protocol));
    // Only major version 1 is spoken.
    if (req->protocol[0] && req->protocol[5] != '1') {
        refuse_head(505, "HTTP version not supported.", req, resp);
        return headRead::REFUSED;
    }

    if (!is_known_method(req->method)) {
        resp->status = 500;
        if (req->method[0]) {
            write_log("Unsupported Request Method:");
            write_log(req->method);
        }
        return headRead::REFUSED;
    }

    copy_field(req->request_uri, '?', 1, req->path_info, sizeof(req->path_info));
    req->new_query(2048);
    // Everything after the first "?": a "?" inside the query is its own.
    const char* query = strchr(req->request_uri, '?');
    copy_string(query ? query + 1 : "", req->query_string(), req->query_capacity);
    req->query_length = strlen(req->query_string());

    if (req->path_info[0] == '\0') {
        resp->status = 500;
        write_log("Invalid request URI (Null PATH_INFO)");
        return headRead::REFUSED;
    }

    return name_handler_and_resource(req, resp);
}

headRead get_headers(int sock, httpRequest* req, httpResponse* resp) {
    const Config& cfg = request_config(req);
    headerBlock block;
    // Room for the longest line read whole, its CR LF and the terminator.
    char line[kHeaderLineMost + 3];
    headerLine got = headerLine::FIELD;
    while ((got = read_header_line(sock, req, resp, &block, line, sizeof(line))) == headerLine::FIELD) {
        // A proxy that joins a folded line to the one before would see other
        // headers than we do: the line is kept out of the request.
        if (line[0] == ' ' || line[0] == '\t') {
            if (!block.refusal) block.refusal = "Obsolete line folding in the request head.";
            continue;
        }
        strip_crlf(line);
        const char* name = nullptr;
        const char* value = nullptr;
        if (const char* fault = split_header_line(line, &name, &value)) {
            if (!block.refusal) {
                block.refusal = fault;
                // The name part alone, up to a colon or a blank: a value
                // may be a secret. The log escapes its control bytes.
                const std::size_t shown = std::min<std::size_t>(strcspn(line, ": \t"), 128);
                write_logf("%s Header: %.*s", fault, static_cast<int>(shown), line);
            }
            continue;
        }
        if (equals_nocase(name, "Transfer-Encoding")) block.seen_coding = true;
        // RFC 9110 section 10.1.1: an HTTP/1.0 client's expectation is ignored.
        if (equals_nocase(name, "Expect") && equals_nocase(value, "100-continue") &&
            strcmp(req->protocol, "HTTP/1.1") == 0)
            req->expects_continue = true;
        if (!store_known_header(name, value, req, &block)) store_other_header(cfg, name, value, req);
    }
    // Refused, or cut inside a line by the client's end: nothing more.
    if (got == headerLine::REFUSED) return headRead::REFUSED;
    if (got == headerLine::CUT) return headRead::SILENT;
    if (block.seen_coding) {
        // A body we cannot decode is never read, and no module may run as if
        // none came: the connection ends after the refusal.
        resp->report(FACT_BODY_UNFRAMED);
        // With a length as well, the framing is ambiguous: a fault of the request.
        if (!block.refusal && block.seen_length) block.refusal = "Transfer-Encoding with Content-Length.";
        if (!block.refusal) {
            refuse_head(501, "Transfer-Encoding not supported", req, resp);
            return headRead::REFUSED;
        }
    }
    if (block.refusal) {
        refuse_head(400, block.refusal, req, resp);
        return headRead::REFUSED;
    }
    // Every line came whole but the empty line did not: the headers stand
    // as read, and the caller decides.
    return got == headerLine::END ? headRead::READ : headRead::UNENDED;
}

void add_request_param(const char* name, const char* value, httpRequest* req) {
    if (req) append_node(req->params, name, value);
}

void add_extra_header(const char* name, const char* value, httpRequest* req) {
    if (req) append_node(req->extra_headers, name, value);
}

int get_request_param(const char* name, char* buf, int capacity, httpRequest* req) {
    if (!req) return 0;
    return find_node(req->params, name, buf, capacity);
}

int request_head_complete(const char* data, std::size_t length) {
    if (data == nullptr || length == 0) return 0;
    // The empty lines the request line reader passes over.
    for (int skipped = 0; skipped < kEmptyLinesBeforeRequest; ++skipped) {
        const std::size_t empty = empty_line_at(data, length);
        if (empty == 0) break;
        data += empty;
        length -= empty;
    }
    if (length == 0) return 0;
    const char* end = data + length;
    const char* lf = static_cast<const char*>(memchr(data, '\n', length));
    const std::size_t line_bytes = lf ? static_cast<std::size_t>(lf - data) : length;
    // A NUL or a request line longer than its reader takes: refused as it stands.
    if (memchr(data, '\0', line_bytes) || line_bytes >= kRequestLineCapacity - 1) return 1;
    if (!lf) return 0;
    // A whole line that long is refused too, whichever end it has.
    const bool cr_end = line_bytes > 0 && data[line_bytes - 1] == '\r';
    if (line_bytes - (cr_end ? 1 : 0) >= kRequestLineMost) return 1;
    // The request line's third blank-separated field is its protocol, as
    // get_request_line takes it; without one no header block follows.
    char line[kRequestLineCapacity];
    memcpy(line, data, line_bytes);
    line[line_bytes] = '\0';
    strip_crlf(line);
    char protocol[64] = "";
    copy_field(line, ' ', 3, protocol, sizeof protocol);
    if (protocol[0] == '\0') return 1;
    std::size_t header_bytes = 0;
    for (const char* at = lf + 1; at < end;) {
        const char* next = static_cast<const char*>(memchr(at, '\n', static_cast<std::size_t>(end - at)));
        const char* after = next ? next + 1 : end;
        if (memchr(at, '\0', static_cast<std::size_t>(after - at))) return 1;
        if (next && (next == at || (next == at + 1 && *at == '\r'))) return 1;
        // The header reader counts the same bytes, and refuses the head past
        // its bound from what came: the rest is never waited for.
        header_bytes += static_cast<std::size_t>(after - at);
        if (header_bytes > kMaxHeaderBytes) return 1;
        at = after;
    }
    return 0;
}

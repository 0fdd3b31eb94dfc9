// The request and response records and the reading of a request's head.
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
    if (req->conn) sgets_buffered(buf, capacity, req->conn, read_timeout_secs, &how);
    else sgets(buf, capacity, sock, read_timeout_secs, &how);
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

// Reads the next line of the header block into line: 1 a header line, 0 the
// block's end (its empty line), -1 when the line or the block is refused
// (status set), -2 when the head ended without its empty line, -3 when the
// head ended inside a line (a cut line is never read as a header).
int read_header_line(int sock, httpRequest* req, httpResponse* resp, headerBlock* block, char* line, int capacity) {
    const lineEnd how = read_line(line, capacity, sock, req);
    if (how == lineEnd::NOTHING || how == lineEnd::CUT) {
        // What the listener gathered ends here: a head above its bound was
        // cut by the listener, not by the client.
        if (block->bytes + strlen(line) > kMaxHeaderBytes) {
            refuse_head(400, "Request header too large.", req, resp);
            return -1;
        }
        debug_logf("sgets() failed, user pressed the stop button?");
        return how == lineEnd::CUT ? -3 : -2;
    }
    if (how == lineEnd::WHOLE && (strcmp(line, "\n") == 0 || strcmp(line, "\r\n") == 0)) return 0;
    if (head_line_refused(line, how, 400, "Header line too long.", req, resp)) return -1;
    block->bytes += strlen(line);
    if (++block->lines > kMaxHeaderLines || block->bytes > kMaxHeaderBytes) {
        refuse_head(400, "Request header too large.", req, resp);
        return -1;
    }
    return 1;
}

// Splits "name: value" (line ends stripped) into its trimmed halves; false
// when blanks stand between the name and its colon.
bool split_header_line(char* line, char* name, int name_capacity, char* value, int value_capacity) {
    char* colon = strchr(line, ':');
    if (colon && colon > line && (colon[-1] == ' ' || colon[-1] == '\t')) return false;
    if (colon == line) {
        // A line that begins with ":" names nothing and carries nothing.
        name[0] = '\0';
        value[0] = '\0';
    } else if (colon) {
        *colon = '\0';
        copy_string(line, name, name_capacity);
        copy_string(colon + 1, value, value_capacity);
    } else {
        copy_string(line, name, name_capacity);
        value[0] = '\0';
    }
    trim(name);
    trim(value);
    return true;
}

// Stores a header the request record has a field for; false for any other.
bool store_known_header(const char* name, const char* value, httpRequest* req, headerBlock* block) {
    if (equals_nocase(name, "Accept")) {
        store_optional(req->accept, value);
    } else if (equals_nocase(name, "User-Agent")) {
        store_optional(req->user_agent, value);
    } else if (equals_nocase(name, "Cookie")) {
        store_optional(req->cookie, value);
    } else if (equals_nocase(name, "Connection")) {
        store_optional(req->connection, value);
    } else if (equals_nocase(name, "Content-Length")) {
        // Anything but one plain length would let a body pass for the next request.
        long long length = parse_content_length(value);
        if (length < 0 || (block->seen_length && length != req->data_length)) {
            if (!block->refusal) block->refusal = "Invalid Content-Length.";
        } else {
            req->data_length = length;
        }
        block->seen_length = true;
    } else if (equals_nocase(name, "Content-Type")) {
        store_optional(req->content_type, value);
    } else if (equals_nocase(name, "Authorization")) {
        copy_string(value, req->authorization, sizeof(req->authorization));
        ++req->authorization_count;
    } else if (equals_nocase(name, "Referer")) {
        store_optional(req->referer, value);
        // Kept as a list too: a second copy must be seen, not overwrite the first.
        if (module_always_reads(req, name)) add_extra_header(name, value, req);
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

int get_request_line(int sock, httpRequest* req, httpResponse* resp) {
    char line[kRequestLineCapacity];
    const lineEnd how = read_line(line, sizeof(line), sock, req);
    if (how == lineEnd::NOTHING || how == lineEnd::CUT) {
        // No line, or one the client's end cut: nothing to answer.
        resp->status = 0;
        return 0;
    }
    if (head_line_refused(line, how, 414, "Request line too long.", req, resp)) return 0;
    strip_crlf(line);
    copy_field(line, ' ', 1, req->method, sizeof(req->method));
    copy_field(line, ' ', 2, req->request_uri, sizeof(req->request_uri));
    copy_field(line, ' ', 3, req->protocol, sizeof(req->protocol));

    if (!is_known_method(req->method)) {
        resp->status = 500;
        if (req->method[0]) {
            write_log("Unsupported Request Method:");
            write_log(req->method);
        }
        return 0;
    }

    copy_field(req->request_uri, '?', 1, req->path_info, sizeof(req->path_info));
    req->new_query(2048);
    copy_field(req->request_uri, '?', 2, req->query_string(), req->query_capacity);
    req->query_length = strlen(req->query_string());

    if (req->path_info[0] == '\0') {
        resp->status = 500;
        write_log("Invalid request URI (Null PATH_INFO)");
        return 0;
    }

    int slashes = count_char(req->path_info, '/');
    if (slashes == 0) {
        copy_string(req->path_info, req->resource_name, sizeof(req->resource_name));
    } else {
        copy_field(req->path_info, '/', 2, req->handler_name, sizeof(req->handler_name));
        if (slashes >= 2) copy_field(req->path_info, '/', 3, req->resource_name, sizeof(req->resource_name));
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
    return 1;
}

int get_headers(int sock, httpRequest* req, httpResponse* resp) {
    const Config& cfg = request_config(req);
    headerBlock block;
    // Room for the longest line read whole, its CR LF and the terminator.
    char line[kHeaderLineMost + 3];
    int got = 0;
    while ((got = read_header_line(sock, req, resp, &block, line, sizeof(line))) == 1) {
        // A proxy that joins a folded line to the one before would see other
        // headers than we do: the line is kept out of the request.
        if (line[0] == ' ' || line[0] == '\t') {
            if (!block.refusal) block.refusal = "Obsolete line folding in the request head.";
            continue;
        }
        strip_crlf(line);
        char name[1024];
        char value[kHeaderValueCapacity];
        if (!split_header_line(line, name, sizeof(name), value, sizeof(value))) {
            // RFC 9112 section 5.1: a name that one reader trims and another
            // does not names two different fields.
            if (!block.refusal) block.refusal = "Whitespace between a header name and its colon.";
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
    if (got == -1) return 0;
    if (got == -3) {
        resp->status = 0;
        return 0;
    }
    if (block.seen_coding) {
        // A body we cannot decode is never read, and no module may run as if
        // none came: the connection ends after the refusal.
        resp->report(FACT_BODY_UNFRAMED);
        // With a length as well, the framing is ambiguous: a fault of the request.
        if (!block.refusal && block.seen_length) block.refusal = "Transfer-Encoding with Content-Length.";
        if (!block.refusal) {
            refuse_head(501, "Transfer-Encoding not supported", req, resp);
            return 0;
        }
    }
    if (block.refusal) {
        refuse_head(400, block.refusal, req, resp);
        return 0;
    }
    // -2: every line came whole but the empty line did not; the headers
    // stand as read, and the caller decides.
    return got == 0 ? 1 : 0;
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
    const char* end = data + length;
    const char* lf = static_cast<const char*>(memchr(data, '\n', length));
    const std::size_t line_bytes = lf ? static_cast<std::size_t>(lf - data) : length;
    // A NUL or a request line longer than its reader takes: refused as it stands.
    if (memchr(data, '\0', line_bytes) || line_bytes >= kRequestLineCapacity - 1) return 1;
    if (!lf) return 0;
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

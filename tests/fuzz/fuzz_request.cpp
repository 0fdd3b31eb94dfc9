// The request line and header reader, fed through a socket and the
// connection's read-ahead buffer as a worker reads them.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "core/core.h"
#include "fuzz_support.h"

namespace {

std::shared_ptr<const Config> fuzz_config() {
    auto c = std::make_shared<Config>();
    c->read_timeout_secs = 1;
    copy_string("app", c->default_handler, sizeof c->default_handler);
    copy_string("index.html", c->default_resource, sizeof c->default_resource);
    add_document_handler(*c, "app", "mod_static");
    add_document_handler(*c, "secure", "mod_config");
    add_module_setting(*c, "APP", "DefaultResource", "start.html");
    add_module_setting(*c, "APP", "extraHeaders", "X-One, x-two,SOAPAction");
    add_module_setting(*c, "SECURE", "AuthType", "Basic");
    add_module_setting(*c, "SECURE", "AuthUsername", "alice");
    return c;
}

// HTTP's grammar, written out here again so that the reader is checked
// against a definition that is not its own (RFC 9110 section 5.6).
bool token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}
bool clean_value(const std::string& v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return v.empty() || (v.front() != ' ' && v.front() != '\t' && v.back() != ' ' && v.back() != '\t');
}
bool token(const std::string& t) {
    if (t.empty()) return false;
    for (unsigned char c : t)
        if (!token_char(c)) return false;
    return true;
}
// One header line as sent (its end removed): a token, a colon, blanks, a
// clean value, blanks.
bool field_line(const std::string& line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || !token(line.substr(0, colon))) return false;
    std::size_t from = colon + 1, to = line.size();
    while (from < to && (line[from] == ' ' || line[from] == '\t')) ++from;
    while (to > from && (line[to - 1] == ' ' || line[to - 1] == '\t')) --to;
    return clean_value(line.substr(from, to - from));
}

// A protocol as RFC 9112 section 2.3 writes it ("HTTP/", digit, dot,
// digit) of the one major version spoken here.
bool http_1_version(const std::string& p) {
    return p.size() == 8 && p.compare(0, 7, "HTTP/1.") == 0 && std::isdigit(static_cast<unsigned char>(p[7]));
}

// The first head of the input as the bytes hold it, when the reader took
// it (after at most four empty lines): its request line has one blank
// between its parts, no control byte and, with three parts, a protocol
// version 1; every header line up to the empty line is a field line.
void check_first_head(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    auto next_line = [&](std::string* line) {
        const std::size_t lf = text.find('\n', at);
        if (lf == std::string::npos) return false;
        *line = text.substr(at, lf - at);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        at = lf + 1;
        return true;
    };
    std::string line;
    if (!next_line(&line)) return;
    for (int empty = 0; empty < 4 && line.empty(); ++empty)
        if (!next_line(&line)) return;
    const bool control = std::any_of(line.begin(), line.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
    if (control || line.find("  ") != std::string::npos ||
        (!line.empty() && (line.front() == ' ' || line.back() == ' ')))
        kxfuzz::fail("a request line outside the grammar was read");
    if (std::count(line.begin(), line.end(), ' ') < 2) return;  // no header block
    if (!http_1_version(line.substr(line.rfind(' ') + 1))) kxfuzz::fail("a request line without a version 1 was read");
    while (next_line(&line) && !line.empty())
        if (!field_line(line)) kxfuzz::fail("a header line outside the grammar was read");
}

// What the reader stored from a head it took: names are tokens, values clean.
void check_stored(const httpRequest* req) {
    for (const paramNode& node : req->extra_headers)
        if (!token(node.name) || !clean_value(node.value)) kxfuzz::fail("a stored header is outside the grammar");
    for (const optText<kHeaderValueCapacity>* field :
         {&req->accept, &req->user_agent, &req->cookie, &req->connection, &req->content_type, &req->referer, &req->host})
        if (field->get() && !clean_value(field->get())) kxfuzz::fail("a stored header value is not clean");
    if (!clean_value(req->authorization)) kxfuzz::fail("the stored credentials are not clean");
}

// The only lines that know how the server reads a request head.
bool read_request_head(int sock, httpRequest* req, httpResponse* resp, connBuffer* conn) {
    init_request(req, resp);
    req->conf = config_snapshot();
    req->conn = conn;
    bool ok = get_request_line(sock, req, resp) == headRead::READ &&
              (!req->protocol[0] || get_headers(sock, req, resp) == headRead::READ);
    if (ok) check_stored(req);
    req->conn = nullptr;
    free_request(req);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kxfuzz::log_nowhere();
    config_publish(fuzz_config());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    kxfuzz::Feed feed(data, size);
    auto conn = std::make_unique<connBuffer>();
    conn->socket = feed.fd();
    conn->start = conn->end = 0;
    auto req = std::make_unique<httpRequest>();
    auto resp = std::make_unique<httpResponse>();
    // A connection serves several requests: read heads until one fails.
    for (int i = 0; i < 4 && read_request_head(feed.fd(), req.get(), resp.get(), conn.get()); ++i) {
        if (i == 0) check_first_head(data, size);
    }
    return 0;
}

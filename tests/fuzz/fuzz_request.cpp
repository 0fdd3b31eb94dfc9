// The request line and header reader, fed through a socket and the
// connection's read-ahead buffer as a worker reads them.
#include <memory>

#include "core/core.h"
#include "fuzz_support.h"

namespace {

std::shared_ptr<const Config> fuzz_config() {
    auto c = std::make_shared<Config>();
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

// The only lines that know how the server reads a request head.
bool read_request_head(int sock, httpRequest* req, httpResponse* resp, connBuffer* conn) {
    init_request(req, resp);
    req->conf = config_snapshot();
    req->conn = conn;
    bool ok = get_request_line(sock, req, resp) == headRead::READ &&
              (!req->protocol[0] || get_headers(sock, req, resp) == headRead::READ);
    req->conn = nullptr;
    free_request(req);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kxfuzz::log_nowhere();
    read_timeout_secs = 1;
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
    }
    return 0;
}

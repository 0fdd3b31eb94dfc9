// Whether a connection goes on after an answer: decided here alone, from the
// request's rules, its module's flag and what was reported about the answer.
#include <cstring>

#include "core/keep_alive.h"
#include "core/records.h"
#include "core/strings.h"

int request_allows_keep_alive(const httpRequest* req, int request_index) {
    const char* asked = req->connection.get();
    // Repeated Connection lines come joined into one list: any item counts.
    char item[kHeaderValueCapacity];
    for (const char* at = asked; at != nullptr;) {
        at = next_list_item(at, item, sizeof item);
        if (starts_with_nocase(item, "close")) return 0;
    }
    if (request_index + 1 >= MAX_REQUESTS_PER_CONNECTION) return 0;
    if (strcmp(req->protocol, "HTTP/1.1") != 0) return 0;
    // A body nobody read would be taken for the next request.
    if (req->data_length > 0) return 0;
    return 1;
}

keepAlive keep_alive_decision(const httpRequest* req, const httpResponse* resp) {
    const unsigned facts = resp->facts;
    if (facts != 0) return keepAlive::CLOSE;
    // The request's rules and the module's flag count once the request was
    // handed to a module; every answer before that is an error page.
    if (req->module) {
        if (!req->module->keeps_alive) return keepAlive::CLOSE;
        if (!req->rules_allow_keep_alive) return keepAlive::CLOSE;
    }
    return keepAlive::KEEP;
}

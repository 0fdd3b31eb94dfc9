// mod_embedded: the console's style sheets, script and images, served from
// data built into the program.
#include <cstring>

#include "content/content.h"
#include "core/config.h"
#include "core/log.h"
#include "core/records.h"
#include "core/request.h"
#include "core/response.h"

int mod_embedded_init(int, httpRequest*, httpResponse*) { return 1; }

int mod_embedded_execute(int sock, httpRequest* req, httpResponse* resp) {
    resourceEntry* table = build_builtin_table();
    const resourceEntry* found = find_resource_entry(req->resource_name, table);
    if (!found) {
        resp->status = 404;
        write_logf_routine("mod_embedded Cannot locate resource at %s", req->resource_name);
        free_resource_table(table);
        return 0;
    }

    // A type word with no mime entry leaves the Content-type value empty.
    get_mime_type(request_config(req), found->type, resp->content_type, sizeof resp->content_type);
    resp->content_length = found->size;

    debug_logf("Sending the HTTP response String.");
    prepare_status_line(sock, req, resp);
    debug_logf("Sending the HTTP response headers.");
    send_response_headers(sock, req, resp, 1);
    // HEAD gets the header block alone.
    if (std::strcmp(req->method, "HEAD") != 0 && found->size > 0) {
        if (send_all(sock, found->data, static_cast<std::size_t>(found->size)) < 0) resp->report(FACT_ANSWER_CUT);
    }

    free_resource_table(table);
    debug_logf("module execution complete.");
    return 1;
}

// mod_kxconnector: the database connector's module entry points. The
// initialise step turns the request into the variable text; the execute step
// runs the handler's database program (or OI command) and relays its output.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/connector.h"
#include "core/config.h"
#include "core/keep_alive.h"
#include "core/log.h"
#include "core/records.h"
#include "core/request.h"
#include "core/response.h"
#include "core/strings.h"
#include "platform/net.h"

namespace {

// A body is read when it has a length and a type.
bool has_body(const httpRequest* req) {
    const char* ctype = req->content_type.get();
    return req->data_length > 0 && ctype != nullptr && ctype[0] != '\0';
}

int body_limit(const httpRequest* req) {
    return connector_settings(request_config(req), req->handler_name)->max_content_length;
}

}  // namespace

long long mod_kxconnector_body_wanted(const httpRequest* req) {
    if (!has_body(req) || req->data_length > body_limit(req)) return 0;
    return req->data_length;
}

namespace {

// The request's own CGI-style variables: false when one could not be added.
bool append_request_variables(int var_mode, httpRequest* req) {
    auto append = [var_mode, req](const char* name, const char* value, int mode) {
        return value == nullptr || value[0] == '\0' || append_query_var(name, value, mode, var_mode, req) != 0;
    };
    const bool own = append("QUILLNET_MODULE", "mod_kxconnector", 0) && append("REMOTE_ADDR", req->remote_addr, 1) &&
                     append("REMOTE_HOST", req->remote_host, 1) && append("REMOTE_USER", req->remote_user.get(), 1) &&
                     append("REQUEST_METHOD", req->method, 1) && append("PROTOCOL_VERSION", req->protocol, 1);
    if (!own) return false;
    // The headers the record keeps, in their table's order: the HTTP_ ones
    // here, the rest (CONTENT_TYPE) after the handler and the path.
    for (const recordHeader& header : record_headers())
        if (starts_with_nocase(header.variable, "HTTP_") && !append(header.variable, (req->*header.field).get(), 1))
            return false;
    if (!append("QUILLNET_HANDLER", req->handler_name, 0) || !append("PATH_INFO", req->path_info, 1)) return false;
    for (const recordHeader& header : record_headers())
        if (!starts_with_nocase(header.variable, "HTTP_") && !append(header.variable, (req->*header.field).get(), 1))
            return false;
    return true;
}

// The server's port, its program's path and every extra header as an HTTP_ variable.
void append_server_variables(int var_mode, httpRequest* req) {
    char value[1024];
    format_text(value, sizeof value, "%i", req->server_port);
    append_query_var("SERVER_PORT", value, 0, var_mode, req);
    join_path(installation_paths().folder, "bin/kxappsvr", value, sizeof value);
    append_query_var("INSTALL_PATH", value, 0, var_mode, req);
    for (const paramNode& header : req->extra_headers) {
        if (header.name[0] == '\0') continue;
        char name[1024];
        format_text(name, sizeof name, "HTTP_%s", header.name);
        replace_char(name, '-', '_');
        upper_string(name);
        if (header.value[0] != '\0') append_query_var(name, header.value, 0, var_mode, req);
    }
}

}  // namespace

int mod_kxconnector_init(int sock, httpRequest* req, httpResponse* resp) {
    if (request_config(req).debug_flag) write_log("mod_kxconnector - Running Initialization code.");
    const int var_mode = connector_settings(request_config(req), req->handler_name)->var_mode;

    if (req->has_query() && req->query_string()[0] != '\0') {
        std::string original = req->query_string();
        req->query_string()[0] = '\0';
        req->query_length = 0;
        if (!append_client_text(original.c_str(), var_mode, req)) return 0;
    }

    if (!append_request_variables(var_mode, req)) return 0;

    append_server_variables(var_mode, req);

    if (req->unique_id[0] == '\0') make_unique_id(req->unique_id, sizeof req->unique_id);

    if (has_body(req)) {
        const int limit = body_limit(req);
        if (req->data_length > limit) {
            resp->status = 413;
            format_text(req->message, sizeof req->message,
                        "Request content length %lld exceeds maximum length %i (maxContentLength).",
                        req->data_length, limit);
            write_log(req->message);
            return 0;
        }
        return gather_body(var_mode, sock, req) ? 1 : 0;
    }
    return 1;
}

int mod_kxconnector_execute(int sock, httpRequest* req, httpResponse* resp) {
    const bool tracing = request_config(req).debug_flag != 0;
    if (tracing) write_log("mod_kxconnector Starting request");
    dbParams params;
    if (!load_db_params(req, &params)) return 0;
    if (!check_db_required(&params, req)) {
        // An empty dbRequired leaves no message: the log names the handler and the key.
        if (req->message[0] == '\0')
            write_logf("mod_kxconnector Module execution failed! Handler \"%s\" names no setting in dbRequired of "
                       "its section [%s].",
                       req->handler_name, req->handler_name);
        return 0;
    }
    // The resource goes into the command line: it must stay one argument.
    if (!is_safe_program_name(req->resource_name) || !is_safe_program_name(req->handler_name)) {
        resp->status = 400;
        copy_string("mod_kxconnector Invalid resource name", req->message, sizeof req->message);
        write_log(req->message);
        return 0;
    }
    net_set_cork(sock, 1);
    int ok = run_db_request(&params, req, resp, sock);
    if (ok) {
        // A run that forwarded nothing still answers with a whole header block.
        if (!resp->status_line_sent) prepare_status_line(sock, req, resp);
        if (!resp->headers_sent) send_response_headers(sock, req, resp, 1);
        // A connection about to close keeps the last bytes corked: the end of
        // output then leaves with them, one segment instead of two.
        if (keep_alive_decision(req, resp) == keepAlive::KEEP) net_set_cork(sock, 0);
        if (tracing) write_log("mod_kxconnector - module execution complete.");
        return 1;
    }
    // A cut answer ends with a reset alone: a head sent now would be cut too.
    if (resp->was_cut()) {
        net_set_cork(sock, 0);
        return 0;
    }
    if (resp->status == 200) resp->status = 500;
    if (!resp->status_line_sent) prepare_status_line(sock, req, resp);
    // The error page's own lines end the block, a 307's too.
    if (!resp->headers_sent) send_response_headers(sock, req, resp, kHeadLeftOpen);
    net_set_cork(sock, 0);
    return 0;
}

// The console's execute step: the page filler that "tab" names, the fixed
// no-cache headers and the filled page.
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "core/config.h"
#include "core/log.h"
#include "core/records.h"
#include "core/request.h"
#include "core/response.h"
#include "core/strings.h"

namespace {

// "host:port" in lower case, the port of plain HTTP filled in when absent.
std::string host_and_port(std::string authority) {
    lower_string(authority.data());
    const std::size_t colon = authority.rfind(':');
    const std::size_t bracket = authority.rfind(']');
    if (colon == std::string::npos || (bracket != std::string::npos && bracket > colon)) authority += ":80";
    else if (colon + 1 == authority.size()) authority += "80";
    return authority;
}

// The origin of an http:// URL ("http://host:port/path") as host_and_port
// gives it; empty for any other scheme, which can never be the console's.
std::string http_origin(const char* url) {
    if (!starts_with_nocase(url, "http://")) return std::string();
    const char* start = url + 7;
    const std::size_t length = std::strcspn(start, "/?#");
    if (length == 0) return std::string();
    return host_and_port(std::string(start, length));
}

// Every copy of the named request header, in the order they arrived.
std::vector<const char*> header_copies(const httpRequest* req, const char* name) {
    std::vector<const char*> copies;
    for (const paramNode& node : req->extra_headers)
        if (equals_nocase(node.name, name)) copies.push_back(node.value);
    return copies;
}

}  // namespace

const char* const mod_config_always_reads[] = {
    "Origin", "Referer", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest", "Upgrade", "Sec-Purpose", "Purpose", nullptr,
};

std::shared_ptr<const Config> console_config(httpRequest* req) {
    if (!req->conf) req->conf = config_snapshot();
    return req->conf;
}

bool form_submitted(httpRequest* req) {
    char value[1024];
    return get_request_param("submit_form", value, sizeof(value), req) && std::strncmp(value, "true", 4) == 0;
}

int is_cross_site_change(httpRequest* req) {
    char value[1024];
    const bool submit = form_submitted(req);
    const bool password = get_request_param("pass1", value, sizeof(value), req) ||
                          get_request_param("pass2", value, sizeof(value), req);
    if (!submit && !password) return 0;
    const std::vector<const char*> sites = header_copies(req, "Sec-Fetch-Site");
    const std::vector<const char*> origins = header_copies(req, "Origin");
    // The header reader hands the console every Referer copy, as it does the others.
    const std::vector<const char*> referers = header_copies(req, "Referer");
    // Two of a kind: something on the way added one, and which one the
    // browser sent cannot be told.
    if (sites.size() > 1 || origins.size() > 1 || referers.size() > 1) return 1;
    // A change must come from the console's own pages: nothing may point
    // elsewhere, and something must vouch for them. "none" (a link opened
    // from outside the browser, or typed) vouches for nothing, and neither
    // does a request that says nothing (a page that suppressed its Referer).
    bool vouched = false;
    if (!sites.empty()) {
        if (!equals_nocase(sites[0], "same-origin")) return 1;
        vouched = true;
    }
    const char* host = req->host.get();
    const std::string own = host && host[0] ? host_and_port(host) : std::string();
    for (const std::vector<const char*>& claims : {origins, referers}) {
        for (const char* claimed : claims) {
            // Two values joined by a comma on the way: which one the browser
            // sent cannot be told, as with two copies.
            if (std::strchr(claimed, ',')) return 1;
            if (own.empty() || http_origin(claimed) != own) return 1;
            vouched = true;
        }
    }
    return vouched ? 0 : 1;
}

int is_cross_site_fetch(httpRequest* req) {
    bool foreign = false;
    for (const char* site : header_copies(req, "Sec-Fetch-Site"))
        foreign = foreign || (!equals_nocase(site, "same-origin") && !equals_nocase(site, "none"));
    if (!foreign) return 0;
    const std::vector<const char*> modes = header_copies(req, "Sec-Fetch-Mode");
    const std::vector<const char*> dests = header_copies(req, "Sec-Fetch-Dest");
    const bool link = modes.size() == 1 && dests.size() == 1 && equals_nocase(modes[0], "navigate") &&
                      equals_nocase(dests[0], "document");
    return link ? 0 : 1;
}

const char* unseen_request_refusal(httpRequest* req) {
    // A script's WebSocket carries no Sec-Fetch headers, only its Upgrade.
    if (!header_copies(req, "Upgrade").empty()) return "mod_config - refused a WebSocket handshake.";
    // A page fetched ahead of a click that may never come.
    bool ahead = !header_copies(req, "Sec-Purpose").empty();
    for (const char* purpose : header_copies(req, "Purpose")) ahead = ahead || starts_with_nocase(purpose, "prefetch");
    if (ahead) return "mod_config - refused a prefetch or prerender.";
    const std::vector<const char*> origins = header_copies(req, "Origin");
    if (!origins.empty()) {
        const char* host = req->host.get();
        const std::string own = host && host[0] ? host_and_port(host) : std::string();
        const bool foreign = origins.size() > 1 || std::strchr(origins[0], ',') || own.empty() ||
                             http_origin(origins[0]) != own;
        if (foreign) return "mod_config - refused a request that a page of another origin made.";
    }
    return nullptr;
}

int mod_config_execute(int sock, httpRequest* req, httpResponse* resp) {
    if (is_cross_site_change(req)) {
        resp->status = 403;
        copy_string("Cross-site request refused.", req->message, sizeof(req->message));
        write_log("mod_config - refused a change sent from another site.");
        return 0;
    }
    // An image, a frame or a script of another site's page: it would run
    // the page's program and hold the console for nothing it can show.
    if (is_cross_site_fetch(req)) {
        resp->status = 403;
        copy_string("Cross-site request refused.", req->message, sizeof(req->message));
        write_log("mod_config - refused a request that another site's page made.");
        return 0;
    }
    swapTag* list = new_swap_list();

    char tab[1024];
    get_request_param("tab", tab, sizeof(tab), req);
    int count = 0;
    const consoleTab* tabs = console_tabs(&count);
    const consoleTab* route = &tabs[0];
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(tab, tabs[i].tab) == 0) {
            route = &tabs[i];
            break;
        }
    }
    // HEAD: the page's header block only, and the page's action never runs.
    const bool head = std::strcmp(req->method, "HEAD") == 0;
    if (list && !head) route->filler(req, list);

    debug_logf("Sending the HTTP response.");
    get_mime_type(*console_config(req), "html", resp->content_type, sizeof(resp->content_type));
    set_no_cache_headers(resp);
    if (resp->location[0] != '\0') {
        // A filler that redirects: the incomplete block ends with a bare line.
        resp->status = 307;
        prepare_status_line(sock, req, resp);
        send_response_headers(sock, req, resp, 0);
        send_all(sock, "\r\n", 2);
    } else {
        prepare_status_line(sock, req, resp);
        send_response_headers(sock, req, resp, 1);
        if (list && !head) send_page(sock, route->page, console_page_table(), list);
    }
    free_swap_tags(list);
    debug_logf("mod_config - module execution complete.");
    return 1;
}

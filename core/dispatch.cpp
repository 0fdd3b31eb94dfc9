// The request pipeline: a request's head read, its handler's module found,
// its login checked and the module run. Also the handlers' basic authorisation.
#include <strings.h>

#include <atomic>
#include <cstring>

#include "core/coding.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/keep_alive.h"
#include "core/line_readers.h"
#include "core/log.h"
#include "core/login_brake.h"
#include "core/records.h"
#include "core/request.h"
#include "core/response.h"
#include "core/strings.h"
#include "platform/io.h"
#include "platform/password.h"
#include "platform/thread.h"

namespace {

std::atomic<const moduleEntry*> module_table{nullptr};
std::atomic<int> module_count{0};

// An AuthUsername counts whole up to this many bytes; a longer one
// matches no login, as a plain AuthPassword beyond kPlainPasswordChars.
constexpr std::size_t kUserNameChars = 255;

// A step that failed never answers 200: its status becomes 500.
int no_200_on_failure(int result, httpResponse* resp) {
    if (result == 0 && resp->status == 200) resp->status = 500;
    return result;
}

bool is_crypt_form(const char* value) {
    static const char* const prefixes[] = {"$y$", "$6$", "$5$", "$2b$"};
    for (const char* prefix : prefixes) {
        std::size_t n = strlen(prefix);
        if (strncmp(value, prefix, n) != 0) continue;
        // Prefix, salt (with any parameters) and a hash after the last "$".
        const char* last = strrchr(value, '$');
        return count_char(value, '$') >= 3 && last && last[1] != '\0' && last > value + n;
    }
    return false;
}

// Checks "user:password" (decoded credentials) against the configured user
// and crypt(3) hash; both parts are always computed.
bool crypt_credentials_match(const char* decoded, const char* user, const char* hash) {
    char given_user[1024];
    const char* colon = strchr(decoded, ':');
    std::size_t user_len = colon ? static_cast<std::size_t>(colon - decoded) : strlen(decoded);
    if (user_len >= sizeof(given_user)) user_len = sizeof(given_user) - 1;
    memcpy(given_user, decoded, user_len);
    given_user[user_len] = '\0';
    const char* given_password = colon ? colon + 1 : "";

    bool hash_ok = password_matches(given_password, hash) == 1;
    bool user_ok = same_secret_text(given_user, user) == 1;
    return colon && hash_ok && user_ok;
}

}  // namespace

// The entry of the configured module name, whole and in any case.
const moduleEntry* find_module(const char* module) {
    const moduleEntry* table = module_table.load();
    int count = module_count.load();
    if (!table || !module) return nullptr;
    for (int i = 0; i < count; ++i) {
        if (table[i].name && equals_nocase(module, table[i].name)) return &table[i];
    }
    return nullptr;
}

void set_module_table(const moduleEntry* table, int count) {
    module_count.store(0);
    module_table.store(table);
    module_count.store(table ? count : 0);
}

int module_known(const char* module) {
    if (module_count.load() == 0) return -1;
    return find_module(module) ? 1 : 0;
}

namespace {

bool asks_basic_login(const Config& c, const char* handler) { return handler_core_settings(c, handler)->basic_login; }

}  // namespace

void check_handler_settings(const Config& c) {
    for (const handlerEntry& handler : c.handler_list) {
        const moduleEntry* entry = find_module(handler.module);
        if (entry && entry->check_settings) entry->check_settings(c, handler.name);
        std::shared_ptr<const handlerCoreSettings> login = handler_core_settings(c, handler.name);
        if (!is_crypt_form(login->password.c_str()) && login->password.size() > kPlainPasswordChars)
            write_logf("The AuthPassword of handler \"%s\" is longer than %zu characters: its logins are refused.",
                       handler.name, kPlainPasswordChars);
        if (login->user.size() > kUserNameChars)
            write_logf("The AuthUsername of handler \"%s\" is longer than %zu characters: its logins are refused.",
                       handler.name, kUserNameChars);
        // No name to match: an empty one given is no login.
        if (login->user.empty() && login->basic_login)
            write_logf("The AuthUsername of handler \"%s\" is not set: its logins are refused.", handler.name);
    }
}

int module_initialize(const moduleEntry* entry, const char* module, int sock, httpRequest* req, httpResponse* resp) {
    if (!entry || !entry->initialize) {
        format_text(req->message, sizeof(req->message), "Cannot locate a valid initialization routine for handler: %s",
                    module ? module : "");
        write_log(req->message);
        return no_200_on_failure(0, resp);
    }
    return no_200_on_failure(entry->initialize(sock, req, resp), resp);
}

int module_execute(const moduleEntry* entry, const char* module, int sock, httpRequest* req, httpResponse* resp) {
    if (!entry || !entry->execute) {
        format_text(req->message, sizeof(req->message), "Cannot locate a valid execute routine for handler: %s",
                    module ? module : "");
        write_log(req->message);
        return no_200_on_failure(0, resp);
    }
    if (entry->exclusive) {
        std::lock_guard<std::mutex> hold(admin_mutex);
        return no_200_on_failure(entry->execute(sock, req, resp), resp);
    }
    return no_200_on_failure(entry->execute(sock, req, resp), resp);
}

namespace {

bool basic_configured(const httpRequest* req) { return asks_basic_login(request_config(req), req->handler_name); }

}  // namespace

bool login_required(const httpRequest* req) {
    // A module that must never be open asks for a login it cannot grant
    // while its handler configures none.
    return basic_configured(req) || handler_core_settings(request_config(req), req->handler_name)->login_refused ||
           (req->module && req->module->requires_login);
}

namespace {

// The login the request's handler configures.
struct handlerLogin {
    char user[1024] = "";
    char password[1024] = "";
    bool hashed = false;
    // A user name is set and neither part is beyond its bound: otherwise
    // nothing matches.
    bool fits = false;
};

void read_handler_login(const httpRequest* req, handlerLogin* login) {
    const Config& cfg = request_config(req);
    const std::shared_ptr<const handlerCoreSettings> settings = handler_core_settings(cfg, req->handler_name);
    copy_string(settings->user.c_str(), login->user, sizeof(login->user));
    copy_string(settings->password.c_str(), login->password, sizeof(login->password));
    login->hashed = is_crypt_form(login->password);
    login->fits = login->user[0] != '\0' && strlen(login->user) <= kUserNameChars &&
                  (login->hashed || strlen(login->password) <= kPlainPasswordChars);
}

// The credentials after the scheme word (in any case) and one blank; null
// when the scheme is not Basic.
const char* basic_credentials(const char* given) {
    return strncasecmp(given, "Basic", 5) == 0 && given[5] == ' ' ? given + 6 : nullptr;
}

// The credentials decoded; true when encoded is their one encoding (no
// other spelling of them is granted).
bool decode_credentials(const char* encoded, char (&decoded)[1024]) {
    char canonical[1024] = "";
    base64_decode(decoded, sizeof(decoded), encoded);
    base64_encode(canonical, sizeof(canonical), decoded);
    return same_secret_text(canonical, encoded) != 0;
}

}  // namespace

int auth_basic(httpRequest* req, httpResponse* resp) {
    debug_logf("Entering auth_basic");
    if (!login_required(req)) return 1;
    const bool configured = basic_configured(req);

    copy_string("true", resp->www_authenticate, sizeof(resp->www_authenticate));
    debug_logf("This handler requires authorization.");

    handlerLogin login;
    read_handler_login(req, &login);
    const char* user = login.user;
    const char* password = login.password;
    const bool hashed = login.hashed;

    // The scheme word in any case, one blank, then the credentials exactly.
    const char* given = req->authorization;
    const bool scheme_ok = basic_credentials(given) != nullptr;
    const char* encoded = scheme_ok ? basic_credentials(given) : "";

    bool granted = false;
    // No credentials at all: nothing to compare, and no hash to pay for.
    if (given[0] == '\0') {
        granted = false;
    } else if (hashed) {
        char decoded[1024] = "";
        const bool canonical = decode_credentials(encoded, decoded);
        bool match = crypt_credentials_match(decoded, user, password);
        granted = scheme_ok && canonical && match && login.fits;
    } else {
        char joined[1024];
        char expected[1024];
        format_text(joined, sizeof(joined), "%s:%s", user, password);
        base64_encode(expected, sizeof(expected), joined);
        bool match = same_secret_text(encoded, expected);
        // Without a password there is nothing to check against: refuse.
        granted = scheme_ok && match && password[0] != '\0' && login.fits;
    }
    granted = granted && configured;

    if (granted) {
        debug_logf("Authorization succeeded.");
        return 1;
    }
    resp->status = 401;
    // Every browser's first visit to a protected page: no failure to show.
    // The address tells one guessing client from many.
    char line[128];
    format_text(line, sizeof(line), "You are not authorized to make this request. Client: %s\n", req->remote_addr);
    write_log_routine(line);
    return 0;
}

namespace {

// The handler the request line names, as the configuration maps it.
struct handlerChoice {
    bool found = false;
    char module[64] = "";  // the configured module name
};

// The head read and its readers' refusals answered: true when a request
// stands read, false when it was answered or nothing can be answered.
bool read_request_head(int sock, httpRequest& req, httpResponse& resp, connBuffer& conn, handlerChoice& handler) {
    if (!get_peer_info(sock, &req, &resp)) {
        send_error_page(sock, "Cannot gather peer information from remote host.", &req, &resp);
        return false;
    }
    // The thread id costs a system call: only asked for when the line is written.
    if (config_debug_level()) debug_logf("%i\tRemote Host is: %s.\n", current_thread_id(), req.remote_addr);

    // The request's one configuration, taken once its first bytes are here:
    // a keep-alive request waiting for its head must not keep what ran before.
    if (!conn_wait_data(&conn, config_snapshot()->read_timeout_secs)) {
        resp.report(FACT_HEAD_BROKEN);
        return false;
    }
    req.conf = config_snapshot();
    req.server_port = req.conf->tcp_port;

    const headRead line = get_request_line(sock, &req, &resp);
    if (line != headRead::READ) {
        if (line == headRead::REFUSED) {
            const char* title = req.message[0] ? req.message : "Error reading request line from client.";
            send_error_page(sock, title, &req, &resp);
        } else {
            resp.report(FACT_HEAD_BROKEN);
        }
        return false;
    }
    debug_logf("Get_request() complete.");

    // The handler the line names chooses the module once; the header reader
    // asks it which headers the module always reads.
    handler.found = get_handler_module(*req.conf, req.handler_name, handler.module, sizeof(handler.module)) != 0;
    if (handler.found) req.module = find_module(handler.module);

    const headRead headers = req.protocol[0] ? get_headers(sock, &req, &resp) : headRead::READ;
    // A rejected header block is answered, and one that the client's end cut
    // inside a line is not: nothing of it runs. One whose lines all came but
    // not its empty line still gets its answer, but nothing more can be read
    // from the connection.
    if (headers == headRead::SILENT) {
        resp.report(FACT_HEAD_BROKEN);
        return false;
    }
    if (headers == headRead::REFUSED) {
        send_error_page(sock, req.message, &req, &resp);
        return false;
    }
    if (headers == headRead::UNENDED) resp.report(FACT_HEAD_BROKEN);
    debug_logf("get_headers() complete.");
    req.rules_allow_keep_alive = request_allows_keep_alive(&req, conn.answered) != 0;
    return true;
}

// 404 with its title logged and sent. A name nobody serves is the client's
// miss, not the server's failure: the quiet terminal does not show it.
void refuse_resource(int sock, httpRequest& req, httpResponse& resp, const char* format) {
    resp.status = 404;
    format_text(req.message, sizeof(req.message), format, req.handler_name);
    write_log_routine(req.message);
    send_error_page(sock, req.message, &req, &resp);
}

// What a granted login depends on: the handler, its configured login and
// the credentials sent, decoded (the scheme word is in any case, so its
// spelling makes no other login). Its keyed digest stands for it among the
// handler's passes. False when the request sends no Basic credentials in
// their one encoding: only those the full check could grant.
bool login_pass_text(const httpRequest& req, const char* handler, std::string* text) {
    if (!handler) return false;
    const char* encoded = basic_credentials(req.authorization);
    if (!encoded) return false;
    char decoded[1024] = "";
    if (!decode_credentials(encoded, decoded)) return false;
    handlerLogin login;
    read_handler_login(&req, &login);
    *text = handler;
    for (const char* part : std::initializer_list<const char*>{login.user, login.password, decoded}) {
        *text += '\0';
        *text += part;
    }
    return true;
}

// The configured handler the request names (names match in any case), so
// that every spelling of it shares its remembered logins and its tags in
// the brake; null when the configuration has none by that name.
const char* configured_handler(const httpRequest& req) {
    for (const handlerEntry& handler : request_config(&req).handler_list)
        if (equals_nocase(handler.name, req.handler_name)) return handler.name;
    return nullptr;
}

// Answers a login refused before any check.
bool refuse_login(int sock, httpRequest& req, httpResponse& resp, int status, const char* retry_after,
                  const char* title) {
    resp.status = status;
    resp.retry_after = retry_after;
    send_error_page(sock, title, &req, &resp);
    return false;
}

// The handler's login, braked: an address (or its network) that failed too
// often is refused without a check, and only so many checks run at once. A
// login that passed the full check lately passes again without one, before
// the brake is asked, so a flood of guesses does not hold up a browser that
// already holds the right login. Answered (and false) when the request may
// not go on.
bool admit_login(int sock, httpRequest& req, httpResponse& resp) {
    const bool required = login_required(&req);
    // Two logins in one request: which one a proxy or the browser meant
    // cannot be told.
    if (required && req.authorization_count > 1)
        return refuse_login(sock, req, resp, 400, nullptr, "Duplicate Authorization header.");
    const bool braked = req.authorization[0] != '\0' && required;
    bool granted = false;
    if (!braked) {
        granted = auth_basic(&req, &resp) != 0;
        if (!granted) send_error_page(sock, "Initialization failure in auth_basic!", &req, &resp);
        return granted;
    }
    const char* const configured = configured_handler(req);
    const char* const handler = configured ? configured : "";
    std::string pass_text;
    unsigned char digest[kLoginDigestBytes];
    const bool digested =
        login_pass_text(req, configured, &pass_text) && login_digest(login_passes(), pass_text, digest);
    if (digested && login_pass_known(login_passes(), req.conf, handler, digest, monotonic_ms())) {
        // The same answer as a passed check, without its cost.
        copy_string("true", resp.www_authenticate, sizeof(resp.www_authenticate));
        return true;
    }
    // The block's length: a client that waits as asked is let in again.
    static_assert(kLoginBlockMs == 60 * 1000);
    const loginAdmission admission = login_attempt_begin(login_brake(), req.remote_addr, monotonic_ms());
    if (admission == loginAdmission::BLOCKED)
        return refuse_login(sock, req, resp, 429, "60", "Too many failed logins: try again later.");
    if (admission == loginAdmission::BUSY)
        return refuse_login(sock, req, resp, 503, "1", "Too many logins from one address at once: try again later.");
    if (!login_gate_enter(login_gate())) {
        login_attempt_end(login_brake(), req.remote_addr, handler, LOGIN_UNCHECKED, monotonic_ms());
        return refuse_login(sock, req, resp, 503, "1", "Too many logins at once: try again later.");
    }
    granted = auth_basic(&req, &resp) != 0;
    login_gate_leave(login_gate());
    if (granted && digested) login_pass_remember(login_passes(), req.conf, handler, digest, monotonic_ms());
    const loginBlock block = login_attempt_end(login_brake(), req.remote_addr, handler,
                                               granted ? LOGIN_GRANTED : LOGIN_FAILED, monotonic_ms());
    if (block == loginBlock::ADDRESS)
        write_logf("Too many failed logins from %s: its logins are refused for %lld seconds.", req.remote_addr,
                   kLoginBlockMs / 1000);
    if (block == loginBlock::NETWORK)
        write_logf("Too many failed logins from the network of %s: its logins are refused for %lld seconds.",
                   req.remote_addr, kLoginBlockMs / 1000);
    if (!granted) send_error_page(sock, "Initialization failure in auth_basic!", &req, &resp);
    return granted;
}

enum class bodyState { IN_HAND, TO_GATHER, REFUSED };

// The bytes of body the module reads for this request (0: none).
long long body_wanted(const httpRequest& req) {
    return req.module && req.module->body_wanted ? req.module->body_wanted(&req) : 0;
}

// The body the module reads must be whole in the buffer before it runs, so
// that a slow one waits in the listener's set, not in a worker; the module
// never reads the socket itself. TO_GATHER: it must still come. REFUSED: it
// never came whole, and that was answered.
bodyState body_in_hand(int sock, httpRequest& req, httpResponse& resp, const connBuffer& conn) {
    const long long wanted = body_wanted(req);
    if (wanted <= 0 || static_cast<unsigned long long>(wanted) <= conn.end - conn.start) return bodyState::IN_HAND;
    if (conn.body == bodyGathering::LATE || conn.body == bodyGathering::ENDED) {
        const bool late = conn.body == bodyGathering::LATE;
        resp.status = late ? 408 : 400;
        copy_string(late ? "Request body not received in time." : "Incomplete request body.", req.message,
                    sizeof(req.message));
        write_logf("%s Expected %lld bytes from %s.", req.message, wanted, req.remote_addr);
        send_error_page(sock, req.message, &req, &resp);
        return bodyState::REFUSED;
    }
    return bodyState::TO_GATHER;
}

// The buffer is turned back to the head (it began at head_start), which is
// read again once the listener has the body behind it. A client that waits
// for leave to send its body is given it first (RFC 9110 section 10.1.1).
void await_body(int sock, const httpRequest& req, connBuffer& conn, std::size_t head_start) {
    conn.request_bytes = (conn.start - head_start) + static_cast<std::size_t>(body_wanted(req));
    conn.start = head_start;
    if (req.expects_continue) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        send_all(sock, kContinue, sizeof kContinue - 1);
    }
}

// The favicon rule and a handler that names no module: refused, and true.
bool resource_refused(int sock, httpRequest& req, httpResponse& resp, const handlerChoice& handler) {
    if (strcmp(req.resource_name, "favicon.ico") == 0) {
        refuse_resource(sock, req, resp, "Unsupported feature: favicon.ico \"%s\"");
        return true;
    }
    debug_logf("Starting Handler processing.");

    if (!handler.found) {
        refuse_resource(sock, req, resp, "Unsupported handler \"%s\"");
        return true;
    }
    debug_logf("Request using module handler \"%s\" for resource \"%s\"", req.handler_name, req.resource_name);
    return false;
}

// The module's initialise step, the login when it did not come first, and
// its execute step; a step that fails answers with an error page.
void run_module(const moduleEntry* entry, const handlerChoice& handler, bool admitted, int sock, httpRequest& req,
                httpResponse& resp) {
    debug_logf("Initialize Module.");
    if (!module_initialize(entry, handler.module, sock, &req, &resp)) {
        if (req.message[0] == '\0') copy_string("Module initialization failed!", req.message, sizeof(req.message));
        send_error_page(sock, req.message, &req, &resp);
        return;
    }
    if (!admitted && !admit_login(sock, req, resp)) return;
    debug_logf("Execute Module.");
    if (!module_execute(entry, handler.module, sock, &req, &resp)) {
        // After part of an answer a page would pass for the rest of it: the
        // reset that ends a cut answer is all the client gets.
        if (resp.was_cut()) return;
        if (req.message[0] == '\0') copy_string("Module execution failed!", req.message, sizeof(req.message));
        send_error_page(sock, req.message, &req, &resp);
        return;
    }
    debug_logf("Module execution is complete.");
}

}  // namespace

serveOutcome serve_request(int sock, httpRequest& req, httpResponse& resp, connBuffer& conn, const poolHooks& hooks) {
    init_request(&req, &resp);
    req.conn = &conn;
    req.message[0] = '\0';
    const std::size_t head_start = conn.start;
    handlerChoice handler;
    if (!read_request_head(sock, req, resp, conn, handler)) return serveOutcome::ANSWERED;
    if (hooks.waited_too_long) {
        // An answer now, while the client still waits, rather than a run
        // that starts when it has long given up.
        resp.status = 503;
        resp.retry_after = "5";
        send_error_page(sock, "Server busy: try again later.", &req, &resp);
        return serveOutcome::ANSWERED;
    }

    if (resource_refused(sock, req, resp, handler)) return serveOutcome::ANSWERED;

    const moduleEntry* entry = req.module;
    // A login passed before the wait for the body counts only under the
    // configuration it was checked under: after a reload it is checked again.
    bool admitted = conn.login_admitted && conn.login_conf == req.conf;
    conn.login_admitted = false;
    conn.login_conf.reset();
    // Somebody must go on waiting for requests while this worker is held up.
    if (entry && entry->may_take_long && hooks.before_long_run) hooks.before_long_run(hooks.context);

    // What the head alone refuses costs neither a password check nor a body.
    if (entry && entry->check_head && !no_200_on_failure(entry->check_head(sock, &req, &resp), &resp)) {
        send_error_page(sock, req.message, &req, &resp);
        return serveOutcome::ANSWERED;
    }
    const bodyState body = body_in_hand(sock, req, resp, conn);
    if (body == bodyState::REFUSED) return serveOutcome::ANSWERED;
    // A module that reads a body after its login, and any request whose body
    // must still come, cost a stranger nothing: not even the wait for the
    // body. The refusal is the final answer, sent at once.
    const bool login_first = (entry && entry->login_before_body) || body == bodyState::TO_GATHER;
    if (login_first && !admitted) {
        if (!admit_login(sock, req, resp)) return serveOutcome::ANSWERED;
        admitted = true;
    }
    if (body == bodyState::TO_GATHER) {
        await_body(sock, req, conn, head_start);
        conn.login_admitted = admitted;
        if (admitted) conn.login_conf = req.conf;
        return serveOutcome::AWAIT_BODY;
    }
    run_module(entry, handler, admitted, sock, req, resp);
    return serveOutcome::ANSWERED;
}

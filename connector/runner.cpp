// The execute routine and the request runner: chunks or standard input,
// preparation of each run, attempts, and the OI server session.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "connector/connector.h"

namespace {

bool is_token_end(char c) { return c == '\0' || c == '&' || c == ' ' || c == '\t' || c == '\x01' || c == '\n'; }

bool name_is_secret(const std::string& name) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find("PASS") != std::string::npos || upper.find("PWD") != std::string::npos;
}

// Where a TCP client socket gathers the small writes of one response.
void set_cork(int sock, int on) { ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }

}  // namespace

std::string mask_secrets(const char* text, const dbParams* params) {
    std::string out = text ? text : "";
    if (params != nullptr && params->dbPassword[0] != '\0') {
        const std::string secret = params->dbPassword;
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 8))
            out.replace(at, secret.size(), "********");
    }
    // Values of items named like passwords (NAME=VALUE in query texts).
    std::string result;
    std::size_t i = 0;
    while (i < out.size()) {
        std::size_t eq = out.find('=', i);
        if (eq == std::string::npos) break;
        std::size_t name_start = eq;
        while (name_start > i && !is_token_end(out[name_start - 1])) --name_start;
        std::size_t value_end = eq + 1;
        while (value_end < out.size() && !is_token_end(out[value_end])) ++value_end;
        result.append(out, i, eq + 1 - i);
        if (name_is_secret(out.substr(name_start, eq - name_start)) && value_end > eq + 1)
            result += "********";
        else
            result.append(out, eq + 1, value_end - eq - 1);
        i = value_end;
    }
    if (i < out.size()) result.append(out, i, std::string::npos);
    return result;
}

int prepare_db_command(dbParams* params, char* out, int capacity, const char* seq, const char* count,
                       int chunk_flag, int cmdline_flag, httpRequest* req, dbRunSetting* setting) {
    debug_logf("Creating executable command for %s", params->dbType);
    const bool tracing = request_config(req).debug_flag != 0;
    std::memset(out, 0, static_cast<std::size_t>(capacity));
    setting->working_dir.clear();
    setting->environment.reset();
    static thread_local char cmdline[10240];
    cmdline[0] = '\0';
    if (cmdline_flag) build_db_cmdline(params, cmdline, sizeof cmdline, seq, count, chunk_flag, req);
    if (!build_db_command(out, capacity, params, cmdline_flag ? cmdline : nullptr)) {
        write_logf("Cannot handle requests for %s", params->dbType);
        return 0;
    }
    if (params->dbWorkingDir[0] != '\0') {
        char dir[1024];
        copy_string(params->dbWorkingDir, dir, sizeof dir);
        substitute_db_tags(dir, sizeof dir, params, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        struct stat st;
        char line[512];
        const std::string shown = mask_secrets(dir, params);  // a tag may have put a password in it
        if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, X_OK) == 0) {
            setting->working_dir = dir;
            if (tracing) {
                format_text(line, sizeof line, "set working dir: chdir(\"%s\") succeeded", shown.c_str());
                write_log(line);
            }
        } else {
            format_text(line, sizeof line, "set working dir: chdir(\"%s\") failed", shown.c_str());
            write_log(line);
        }
    }
    setting->environment = apply_db_environment(params);
    return 1;
}

int run_db_request(dbParams* params, httpRequest* req, httpResponse* resp, int sock) {
    const bool tracing = request_config(req).debug_flag != 0;
    const char* query = req->query_string();
    if (tracing) {
        std::string shown = mask_secrets(query ? query : "", params);
        if (shown.size() > 1000) shown.resize(1000);
        write_logf("mod_kxconnector New QS: %s", shown.c_str());
    }
    const bool oi = keyword_match(params->dbType, "OI");
    const bool input_mode = !oi && params->dbVarMode != 0;
    const bool cmd_first = !oi && (params->dbVarMode & 4) != 0;

    const long long length = query ? static_cast<long long>(std::strlen(query)) : 0;
    req->data_length = length;
    const long long size = params->maxRequest > 0 ? params->maxRequest : 1;
    long long chunks = length / size + (length % size ? 1 : 0);
    if (chunks == 0) chunks = 1;
    char count_text[32];
    format_text(count_text, sizeof count_text, "%lld", chunks);

    std::string input;
    if (input_mode) {
        const int bits = params->dbVarMode & 3;
        const char* term = bits == 2 ? "\r\n" : (bits == 3 ? "\r" : "\n");
        const std::size_t term_len = std::strlen(term);
        char first[1024] = {};
        if (cmd_first) {
            build_db_cmdline(params, first, sizeof first, "1", count_text, 0, req);
            if (tracing) {
                write_log("Actual database command:");
                write_log(mask_secrets(first, params).c_str());
            }
        }
        std::size_t needed = static_cast<std::size_t>(length) + static_cast<std::size_t>(chunks) * term_len + 1 +
                             (cmd_first ? std::strlen(first) + term_len : 0);
        try {
            input.reserve(needed);
        } catch (const std::exception&) {
            format_text(req->message, sizeof req->message,
                        "mod_kxconnector: cannot allocate anymore memory for query string rebuild. Requested: %lld bytes",
                        static_cast<long long>(needed));
            write_log(req->message);
            return 0;
        }
        if (cmd_first) {
            input += first;
            input += term;
        }
        for (long long j = 0; j < chunks; ++j) {
            long long from = j * size;
            long long take = length - from < size ? length - from : size;
            if (take > 0) input.append(query + from, static_cast<std::size_t>(take));
            input += term;
        }
    }

    int oi_sock = -1;
    if (oi) {
        debug_logf("mod_kxconnector Creating new socket request to %s:%i", params->dbHostName, params->dbPortNum);
        oi_sock = oi_connect(params->dbHostName, params->dbPortNum);
        if (oi_sock < 0) {
            format_text(req->message, sizeof req->message, "mod_kxconnector OI Socket connection failed to %s",
                        params->dbHostName);
            write_log(req->message);
            return 0;
        }
        if (oi_login(oi_sock, params) != 0) {
            ::close(oi_sock);
            format_text(req->message, sizeof req->message, "mod_kxconnector OI Server login failed to log in as '%s'.",
                        params->dbUsername);
            write_log(req->message);
            return 0;
        }
    }
    auto end_oi = [&oi_sock]() {
        if (oi_sock < 0) return;
        oi_logout(oi_sock);
        ::close(oi_sock);
        oi_sock = -1;
    };

    dbRelay relay;
    init_db_relay(&relay, sock, req, resp);
    relay.params = params;
    dbRunSetting setting;
    static thread_local char command[10240];
    char attempt_message[1025];

    const long long last_chunk = input_mode ? 1 : chunks;
    for (long long j = 1; j <= last_chunk; ++j) {
        const int last_run = (j == chunks || input_mode) ? 1 : 0;
        const int status_before = resp->status;
        attempt_message[0] = '\0';
        int failed = 0;
        bool success = false;
        char seq_text[32];
        format_text(seq_text, sizeof seq_text, "%lld", j);
        prepare_db_command(params, command, sizeof command, seq_text, count_text, input_mode ? 0 : 1,
                           cmd_first ? 0 : 1, req, &setting);
        relay.working_dir = setting.working_dir.empty() ? nullptr : setting.working_dir.c_str();

        while (failed < params->dbFails && !success) {
            // Once part of the response went out, a repeat would send it twice.
            if (failed > 0 && resp->status_line_sent) break;
            // A repeat starts afresh: the status a failed attempt set never went out.
            if (failed > 0) resp->status = status_before;
            if (oi) {
                if (tracing) write_log("Calling oe_exec\n");
                if (oe_exec(oi_sock, &relay, command) != 0) {
                    copy_string("mod_kxconnector: oe_exec failed!", attempt_message, sizeof attempt_message);
                    ++failed;
                } else {
                    success = true;
                }
                if (tracing) write_log("oe_exec is complete");
                continue;
            }
            std::string masked = mask_secrets(command, params);
            if (tracing) {
                write_log("Actual executable command:");
                write_log(masked.c_str());
            }
            processOptions options;
            options.trace_text = masked.c_str();
            options.working_dir = relay.working_dir;
            options.environment = setting.environment ? setting.environment->envp() : nullptr;
            int fd = -1;
            if (command[0] != '\0')
                fd = open_process_readwrite(command, input_mode ? input.c_str() : nullptr,
                                            input_mode ? input.size() : 0, options);
            if (fd < 0) {
                ++failed;
                format_text(attempt_message, sizeof attempt_message,
                            "Database request FAILED, Null Pointer. Failure number: %i", failed);
                if (tracing) write_log(attempt_message);
                continue;
            }
            if (read_db_output(params, last_run, fd, &relay, attempt_message, sizeof attempt_message))
                success = true;
            else
                ++failed;
            ::close(fd);
        }
        if (!success) {
            end_oi();
            copy_string("mod_kxconnector Database connection failed!", req->message, sizeof req->message);
            write_log(req->message);
            if (attempt_message[0] != '\0') {
                strip_crlf(attempt_message);
                format_text(req->message, sizeof req->message, "Database connection failure: %s", attempt_message);
            }
            return 0;
        }
    }
    end_oi();
    return 1;
}

int mod_kxconnector_execute(int sock, httpRequest* req, httpResponse* resp) {
    const bool tracing = request_config(req).debug_flag != 0;
    if (tracing) write_log("mod_kxconnector Starting request");
    dbParams params;
    if (!load_db_params(req, &params)) return 0;
    if (!check_db_required(&params, req)) return 0;
    // The resource goes into the command line: it must stay one argument.
    if (!is_safe_program_name(req->resource_name) || !is_safe_program_name(req->handler_name)) {
        resp->status = 400;
        copy_string("mod_kxconnector Invalid resource name", req->message, sizeof req->message);
        write_log(req->message);
        return 0;
    }
    set_cork(sock, 1);
    int ok = run_db_request(&params, req, resp, sock);
    if (ok) {
        // A run that forwarded nothing still answers with a whole header block.
        if (!resp->status_line_sent) send_status_line(sock, req, resp);
        if (!resp->headers_sent) send_response_headers(sock, req, resp, 1);
        set_cork(sock, 0);
        if (tracing) write_log("mod_kxconnector - module execution complete.");
        return 1;
    }
    if (resp->status == 200) resp->status = 500;
    if (!resp->status_line_sent) send_status_line(sock, req, resp);
    if (!resp->headers_sent) send_response_headers(sock, req, resp, 0);
    set_cork(sock, 0);
    return 0;
}

// The request runner: chunks or standard input, preparation of each run,
// attempts, and the OI server session.
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "core/child_process.h"
#include "core/config.h"
#include "core/log.h"
#include "core/records.h"
#include "core/request.h"
#include "core/secrets.h"
#include "core/strings.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/net.h"
#include "platform/process.h"

std::string db_working_dir(dbParams* params, bool tracing, const char** unfit) {
    std::string working_dir;
    if (params->dbWorkingDir[0] != '\0') {
        char dir[1024];
        copy_string(params->dbWorkingDir, dir, sizeof dir);
        if (!substitute_db_tags(dir, sizeof dir, params, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
            if (unfit != nullptr) *unfit = "dbWorkingDir";
            return working_dir;
        }
        char line[512];
        const std::string shown = mask_secrets(dir, params);  // a tag may have put a password in it
        if (enterable_folder(dir) == 0) {
            working_dir = dir;
            if (tracing) {
                format_text(line, sizeof line, "set working dir: chdir(\"%s\") succeeded", shown.c_str());
                write_log(line);
            }
        } else {
            format_text(line, sizeof line, "set working dir: chdir(\"%s\") failed", shown.c_str());
            write_log(line);
        }
    }
    return working_dir;
}

int prepare_db_command(dbParams* params, char* out, int capacity, const char* seq, const char* count,
                       int chunk_flag, int cmdline_flag, httpRequest* req, dbRunSetting* setting) {
    debug_logf("Creating executable command for %s", params->dbType);
    const bool tracing = request_config(req).debug_flag != 0;
    std::memset(out, 0, static_cast<std::size_t>(capacity));
    setting->working_dir.clear();
    setting->environment.reset();
    char cmdline[10240] = {};
    if (cmdline_flag) build_db_cmdline(params, cmdline, sizeof cmdline, seq, count, chunk_flag, req);
    if (!build_db_command(out, capacity, params, cmdline_flag ? cmdline : nullptr)) {
        if (params->dbCommand[0] != '\0') return refuse_unfit_setting(req, "dbCommand", capacity);
        write_logf("Cannot handle requests for %s", params->dbType);
        return 0;
    }
    const char* unfit = nullptr;
    setting->working_dir = db_working_dir(params, tracing, &unfit);
    setting->environment = apply_db_environment(params, &unfit);
    return unfit == nullptr ? 1 : refuse_unfit_setting(req, unfit, 1024);
}

namespace {

// The end of a run whose program (or OI server) stayed silent past dbTimeout.
const char* const kSilentText = "The database program did not answer in time.";
// After part of the answer, a page would pass for the program's own output:
// the answer is cut instead.
const char* silence_failure(httpResponse* resp) {
    if (resp->status_line_sent)
        resp->report(FACT_ANSWER_CUT);
    else
        resp->status = 504;
    return kSilentText;
}

long long silence_ms_of(const dbParams* params) { return static_cast<long long>(params->dbTimeout) * 1000; }

void log_silent_oi_server(const dbParams* params) {
    write_logf("mod_kxconnector OI server %s:%i did not answer within %i seconds.", params->dbHostName,
               params->dbPortNum, params->dbTimeout);
}

// One request's standard input: the command line first when dbVarMode asks
// for it, then the variable text (length bytes) in maxRequest pieces, each
// with its line end.
int build_db_input(const dbParams* params, httpRequest* req, long long length, const char* count_text,
                   long long chunks, bool tracing, std::string* input) {
    const char* query = req->query_string();
    const long long size = db_piece_bytes(params);
    const bool cmd_first = (params->dbVarMode & 4) != 0;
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
        input->reserve(needed);
    } catch (const std::exception&) {
        format_text(req->message, sizeof req->message,
                    "mod_kxconnector: cannot allocate anymore memory for query string rebuild. Requested: %lld bytes",
                    static_cast<long long>(needed));
        write_log(req->message);
        return 0;
    }
    if (cmd_first) {
        *input += first;
        *input += term;
    }
    for (long long j = 0; j < chunks; ++j) {
        long long from = j * size;
        long long take = length - from < size ? length - from : size;
        if (take > 0) input->append(query + from, static_cast<std::size_t>(take));
        *input += term;
    }
    return 1;
}

// The session with an OI server for one request: logged in when opened,
// logged out and closed when it ends.
struct oiSession {
    fdOwner sock;
    oiSession() = default;
    oiSession(const oiSession&) = delete;
    oiSession& operator=(const oiSession&) = delete;
    ~oiSession() { end(); }

    int open(const dbParams* params, httpRequest* req, httpResponse* resp) {
        debug_logf("mod_kxconnector Creating new socket request to %s:%i", params->dbHostName, params->dbPortNum);
        int connected = oi_connect(params->dbHostName, params->dbPortNum, silence_ms_of(params));
        int login = connected < 0 ? connected : 0;
        if (connected >= 0) {
            sock.reset(connected);
            login = oi_login(sock.get(), params);
            if (login != 0) sock.reset();
        }
        if (login == OI_TIMED_OUT) {
            log_silent_oi_server(params);
            resp->status = 504;
            format_text(req->message, sizeof req->message, "Database connection failure: %s", kSilentText);
            return 0;
        }
        if (connected < 0) {
            format_text(req->message, sizeof req->message, "mod_kxconnector OI Socket connection failed to %s",
                        params->dbHostName);
            write_log(req->message);
            return 0;
        }
        if (login != 0) {
            format_text(req->message, sizeof req->message, "mod_kxconnector OI Server login failed to log in as '%s'.",
                        params->dbUsername);
            write_log(req->message);
            return 0;
        }
        return 1;
    }
    // A server that stopped answering is not asked to log out.
    void end(bool answering = true) {
        if (sock.get() < 0) return;
        if (answering) oi_logout(sock.get());
        sock.reset();
    }
    // The answer is complete: the client need not wait for the logout.
    void end_after_answer() {
        if (sock.get() >= 0) oi_logout_later(sock.release());
    }
};

// What every attempt of one request shares.
struct dbRun {
    dbParams* params;
    httpRequest* req;
    httpResponse* resp;
    dbRelay* relay;
    const dbRunSetting* setting;  // the piece's working folder and environment
    oiSession* oi;  // null: a child process per attempt
    const std::string* input;  // null: nothing on the child's standard input
    bool tracing;
};

// The end of a run whose program went on after its client had gone.
const char* const kClientGoneText = "The client has gone.";

// How long a program whose output ended may take to exit by itself before
// it is ended: far below what a wait for one that stays on would cost.
constexpr int kOwnExitWaitMs = 250;

// The program's name as the log may show it.
std::string program_name(const char* command, const dbParams* params) {
    std::vector<std::string> words = split_command_line(command);
    return mask_secrets(words.empty() ? "" : words[0].c_str(), params);
}

// A program whose output ended without a counted complete line: its exit
// status (status, as the end of its group gave it) and the last line it
// wrote that was discarded (a missing interpreter's message, say) are
// logged at every level.
void log_incomplete_answer(const dbRun& run, const char* command, int status) {
    char ending[48];
    if (status < 0)
        copy_string("exit status unknown", ending, sizeof ending);
    else
        format_text(ending, sizeof ending, "exit status %d", status);
    auto shown = [&run](const std::string& line) {
        const std::string masked = mask_secrets(line.c_str(), run.params);
        char text[1024];
        copy_string(masked.c_str(), text, sizeof text);
        strip_crlf(text);
        return std::string(text);
    };
    std::string discarded = "no line was discarded";
    if (!run.relay->last_discarded.empty()) {
        discarded = "last discarded line \"" + shown(run.relay->last_discarded) + "\"";
        if (run.relay->first_discarded != run.relay->last_discarded)
            discarded = "first discarded line \"" + shown(run.relay->first_discarded) + "\", " + discarded;
    }
    write_logf("mod_kxconnector Database program %s (%s/%s) gave no complete answer: %s, %s.",
               program_name(command, run.params).c_str(), run.req->handler_name, run.req->resource_name, ending,
               discarded.c_str());
}

// One attempt at one piece: 1 when the program (or the OI server) answered
// in full; 0 with the reason in failure, counted in *failed.
// One attempt through the OI server's session.
int run_oi_attempt(const dbRun& run, const char* command, int* failed, char* failure, int capacity) {
    if (run.tracing) write_log("Calling oe_exec\n");
    int ok = oe_exec(run.oi->sock.get(), run.relay, command) == 0;
    if (run.relay->timed_out) {
        log_silent_oi_server(run.params);
        copy_string(silence_failure(run.resp), failure, capacity);
        ++*failed;
    } else if (!ok) {
        copy_string("mod_kxconnector: oe_exec failed!", failure, capacity);
        ++*failed;
    }
    if (run.tracing) write_log("oe_exec is complete");
    return ok;
}

// The program and whatever it started in its group end here: it stayed
// silent, or went on after its client had gone.
void end_overstaying_program(const dbRun& run, const char* command, watchedChild& program, char* failure,
                             int capacity) {
    write_logf(run.relay->timed_out
                   ? "mod_kxconnector Database program %s (%s/%s) did not answer within %i seconds; ending it."
                   : "mod_kxconnector Database program %s (%s/%s) went on for %i seconds after its client "
                     "had gone; ending it.",
               program_name(command, run.params).c_str(), run.req->handler_name, run.req->resource_name,
               run.params->dbTimeout);
    program.end_group();
    if (run.relay->timed_out)
        copy_string(silence_failure(run.resp), failure, capacity);
    else
        copy_string(kClientGoneText, failure, capacity);
}

int run_db_attempt(const dbRun& run, const char* command, int last_run, int* failed, char* failure, int capacity) {
    if (run.oi) return run_oi_attempt(run, command, failed, failure, capacity);
    // What the logs show of the command, passwords masked: the trace, and at
    // every level the program's name when it cannot be started.
    const std::string masked = mask_secrets(command, run.params);
    if (run.tracing) {
        write_log("Actual executable command:");
        write_log(masked.c_str());
    }
    processOptions options;
    options.trace_text = masked.c_str();
    options.working_dir = run.relay->working_dir;
    options.environment = run.setting->environment ? run.setting->environment->envp() : nullptr;
    const char* input = run.input ? run.input->c_str() : nullptr;
    watchedChild program;
    const long long started_ms = monotonic_ms();
    if (command[0] == '\0' || program.start(command, input, run.input ? run.input->size() : 0, options) != 0) {
        ++*failed;
        format_text(failure, capacity, "Database request FAILED, Null Pointer. Failure number: %i", *failed);
        if (run.tracing) write_log(failure);
        return 0;
    }
    run.relay->program = &program.watch();
    int ok = read_db_output(run.params, last_run, program.output(), run.relay, failure, capacity);
    run.relay->program = nullptr;
    if (run.relay->timed_out || run.relay->abandoned) {
        end_overstaying_program(run, command, program, failure, capacity);
    } else if (!ok) {
        // A failed run never lives on: not beside its retry, nor with its
        // output closed. A moment for its own exit only (a tool closes its
        // standard streams just before it exits, and its status says why);
        // then it ends, and its status is collected.
        const int status = program.end_group(run.relay->output_ended ? kOwnExitWaitMs : 0);
        if (run.relay->output_ended) log_incomplete_answer(run, command, status);
    } else {
        // The answer is complete. Handed over, its pipe is closed (a program
        // that still writes gets EPIPE) and it is reaped whenever it ends,
        // off this thread; one that stays on ends with its group once its
        // dbTimeout from its start has passed.
        const long long end_at = run.relay->silence_ms > 0 ? started_ms + run.relay->silence_ms : -1;
        if (program.hand_over(end_at) == 1)
            write_logf("mod_kxconnector %i database programs stay on after their complete answers; the oldest "
                       "ends to make room for each further one.",
                       kMaxLingeringChildren);
    }
    if (!ok) ++*failed;
    return ok;
}

// The query as the trace shows it: secrets masked, at most 1000 bytes.
void trace_new_query(const char* query, const dbParams* params) {
    std::string shown = mask_secrets(query ? query : "", params);
    if (shown.size() > 1000) shown.resize(1000);
    write_logf("mod_kxconnector New QS: %s", shown.c_str());
}

// Every attempt of a chunk failed: the session ends, and the request
// carries the failure (the last attempt's message when it left one).
void report_failed_request(const dbRelay& relay, oiSession* session, httpRequest* req, httpResponse* resp,
                           char* attempt_message) {
    // Part of the answer went out: the rest never will.
    if (relay.cut || resp->headers_sent) resp->report(FACT_ANSWER_CUT);
    // A failed run never answers with the status its program asked for: a
    // 304 or a 204 would pass the failure off as success.
    if (!resp->headers_sent && relay.asked_status != 0 && resp->status == relay.asked_status) resp->status = 500;
    session->end(!relay.timed_out);
    copy_string("mod_kxconnector Database connection failed!", req->message, sizeof req->message);
    write_log(req->message);
    if (attempt_message[0] != '\0') {
        strip_crlf(attempt_message);
        format_text(req->message, sizeof req->message, "Database connection failure: %s", attempt_message);
    }
}

// Before a further part of a split request: a client that has gone, or has
// ended its side (it may not wait for the parts to come), starts no more
// runs. Said once.
bool client_left_split_request(const dbRelay& relay, httpRequest* req, httpResponse* resp, long long part,
                               long long parts) {
    if (!relay.client_gone && (relay.sock < 0 || net_peer_closed(relay.sock, true) != 1)) return false;
    resp->report(FACT_ANSWER_CUT);
    format_text(req->message, sizeof req->message,
                "mod_kxconnector The client of %s/%s has gone: parts %lld to %lld of its request are not run.",
                req->handler_name, req->resource_name, part, parts);
    write_log(req->message);
    return true;
}

// The server is stopping: no further run starts (every program is ended).
// Said once per request.
bool server_stopping(httpRequest* req) {
    if (stop_requested.load() == 0) return false;
    format_text(req->message, sizeof req->message,
                "mod_kxconnector The server is stopping: no further run of %s/%s starts.", req->handler_name,
                req->resource_name);
    write_log(req->message);
    return true;
}

// One piece's attempts, as many as dbFails allows: true once one answered in
// full; else the last attempt's reason in attempt_message.
bool attempt_piece(const dbRun& run, const char* command, int last_run, char* attempt_message, int capacity) {
    const int status_before = run.resp->status;
    attempt_message[0] = '\0';
    int failed = 0;
    bool success = false;
    while (failed < run.params->dbFails && !success) {
        // Once part of the response went out, a repeat would send it twice;
        // a program that stayed silent would only be waited for again.
        if (failed > 0 && (run.resp->status_line_sent || run.relay->timed_out || run.relay->abandoned)) break;
        // A stop ends every program: a repeat would only be ended in turn.
        if (failed > 0 && server_stopping(run.req)) break;
        // A repeat starts afresh: the status a failed attempt set never went out.
        if (failed > 0) run.resp->status = status_before;
        success = run_db_attempt(run, command, last_run, &failed, attempt_message, capacity);
    }
    return success;
}

// The runs a query of length bytes takes, maxRequest bytes each (at least one).
long long chunk_count(long long length, const dbParams* params) {
    const long long size = db_piece_bytes(params);
    long long chunks = length / size + (length % size ? 1 : 0);
    return chunks == 0 ? 1 : chunks;
}

}  // namespace

int run_db_request(dbParams* params, httpRequest* req, httpResponse* resp, int sock) {
    const bool tracing = request_config(req).debug_flag != 0;
    const char* query = req->query_string();
    if (tracing) trace_new_query(query, params);
    const bool oi = starts_with_nocase(params->dbType, "OI");
    const bool input_mode = !oi && params->dbVarMode != 0;
    const bool cmd_first = !oi && (params->dbVarMode & 4) != 0;

    const long long variable_length = query ? static_cast<long long>(std::strlen(query)) : 0;
    const long long chunks = chunk_count(variable_length, params);
    if (!input_mode && chunks > kMaxRequestParts) {
        resp->status = 413;
        format_text(req->message, sizeof req->message,
                    "mod_kxconnector The request's variables need %lld runs of %i bytes (maxRequest); at most %i "
                    "are allowed.",
                    chunks, params->maxRequest, kMaxRequestParts);
        write_log(req->message);
        return 0;
    }
    char count_text[32];
    format_text(count_text, sizeof count_text, "%lld", chunks);

    std::string input;
    if (input_mode && !build_db_input(params, req, variable_length, count_text, chunks, tracing, &input)) return 0;

    oiSession session;
    if (oi && !session.open(params, req, resp)) return 0;

    dbRelay relay;
    init_db_relay(&relay, sock, req, resp);
    relay.params = params;
    relay.silence_ms = silence_ms_of(params);
    dbRunSetting setting;
    const dbRun run{params,  req, resp, &relay, &setting, oi ? &session : nullptr, input_mode ? &input : nullptr,
                    tracing};
    char command[10240];
    char attempt_message[1025];

    const long long last_chunk = input_mode ? 1 : chunks;
    for (long long j = 1; j <= last_chunk; ++j) {
        if (j > 1 && client_left_split_request(relay, req, resp, j, last_chunk)) return 0;
        if (j > 1 && server_stopping(req)) {
            resp->report(FACT_ANSWER_CUT);
            return 0;
        }
        const int last_run = (j == chunks || input_mode) ? 1 : 0;
        char seq_text[32];
        format_text(seq_text, sizeof seq_text, "%lld", j);
        if (prepare_db_command(params, command, sizeof command, seq_text, count_text, input_mode ? 0 : 1,
                               cmd_first ? 0 : 1, req, &setting) < 0) {
            resp->status = 500;
            return 0;
        }
        relay.working_dir = setting.working_dir.empty() ? nullptr : setting.working_dir.c_str();
        if (!attempt_piece(run, command, last_run, attempt_message, sizeof attempt_message)) {
            report_failed_request(relay, &session, req, resp, attempt_message);
            return 0;
        }
    }
    session.end_after_answer();
    if (relay.cut) resp->report(FACT_ANSWER_CUT);
    return 1;
}

// The database connector: the module routines for the module table, and the
// parameter set, command templates, environment and pipe reader that the
// console shares.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/records.h"

struct childWatch;

// ---- module entry points (mod_kxconnector.cpp) ----
int mod_kxconnector_init(int sock, httpRequest* req, httpResponse* resp);
// The body the initialise step reads: one with a length and a type, within
// the handler's maxContentLength (0: none).
long long mod_kxconnector_body_wanted(const httpRequest* req);
int mod_kxconnector_execute(int sock, httpRequest* req, httpResponse* resp);

// ---- platform parameters (params.cpp) ----
// maxRequest: the bytes of the variables handed to the program in one piece,
// kept from 128 to 8192 (the connector clamps, the console refuses outside).
constexpr int kMinMaxRequest = 128;
constexpr int kMaxMaxRequest = 8192;
inline bool max_request_in_range(int bytes) { return bytes >= kMinMaxRequest && bytes <= kMaxMaxRequest; }
// The largest body read when a section sets no maxContentLength.
constexpr int kDefaultMaxContentLength = 131072;
// Every user zeroes the whole record (dbParams p{} or memset) before filling it.
struct dbParams {
    char dbType[1024];
    char dbBinary[1024];
    char dbWorkingDir[1024];
    char dbUsername[1024];
    char dbPassword[1024];
    char dbVME[1024];
    char dbCommand[1024];
    char dbAppName[1024];
    char dbHostName[1024];
    char dbAccount[1024];
    int dbPortNum;
    int cTypeIsStart;
    int dbFails;
    int maxRequest;
    char dbRequired[1024];
    char dbEnvVars[1024];
    char dbAcctPath[1024];
    char dbAcctPathShort[1024];
    char dbBinaryShort[1024];
    int dbVarMode;
    // Seconds the program (or the OI server, to connect and for each reply)
    // may stay silent before it is given up; 0: no bound.
    int dbTimeout;
};
// The bytes of the variables in one piece: maxRequest, at least one.
inline long long db_piece_bytes(const dbParams* params) { return params->maxRequest > 0 ? params->maxRequest : 1; }

// One setting of a handler's section besides dbType, with the field it fills
// and its defaults: the one list that the connector and the console read.
struct dbParamKey {
    const char* key;
    char (dbParams::*text)[1024];  // a text setting, or null
    int dbParams::*number;         // a number setting, or null
    int run_default;               // the connector's, for a number the section lacks
    int console_default;           // the Database page's: shown, and left out of the file it writes
};
// The settings in the order the console sets them; count receives their number.
const dbParamKey* db_param_keys(int* count);
// The entry of a key (spelt as in the list), or null.
const dbParamKey* find_db_param_key(const char* key);

// A connector handler's settings, parsed once per configuration: what each
// request reads instead of the configuration's text.
struct connectorSettings {
    // The parameters with the connector's defaults and bounds (read_db_params).
    dbParams params;
    // False without dbType: every request fails with missing_type_message.
    bool has_db_type = false;
    // maxContentLength: the largest body read, in bytes.
    int max_content_length = kDefaultMaxContentLength;
    // dbVarMode, read with or without dbType: the variables' coding.
    int var_mode = 0;
    // Each setting of db_param_keys as the section writes it, in the list's
    // order (dbAccount as "d3Account" when the section has no dbAccount);
    // empty where the section lacks it. What the Database page shows.
    std::vector<std::optional<std::string>> written;
};
constexpr const char* kMissingDbTypeMessage = "mod_kxconnector \"dbType\" element is missing in module configuration.";
// The module entry's parser (settingsParser): the record of a handler, with
// a warning for a dbCommand or dbRequired missing or empty.
std::shared_ptr<const void> parse_connector_settings(const Config& config, const char* handler,
                                                     std::vector<std::string>* warnings);
// The handler's record in config; parsed on the spot for a configuration
// that was never published.
std::shared_ptr<const connectorSettings> connector_settings(const Config& config, const char* handler);
// Fills params from the record of req->handler_name; 0 (message in
// req->message and the log) without dbType.
int load_db_params(httpRequest* req, dbParams* params);
// The same against a given configuration and section (the reader behind
// load_db_params; message may be null): the one home of the parameters'
// defaults and bounds. Without dbType every other setting is still read.
int read_db_params(const Config& config, const char* section, dbParams* params, char* message,
                   int capacity);
// The section's dbTimeout in seconds from its record (0: no bound), or 300
// when it is absent or no whole number from 0 up.
int read_db_timeout(const Config& config, const char* section);
// The bound of a database program's run when its section sets none.
constexpr int kDefaultDbTimeout = 300;
// 1 when every parameter named in dbRequired is set; an empty dbRequired fails
// without a message.
int check_required_params(const dbParams* params, char* message, int capacity);
int check_db_required(const dbParams* params, httpRequest* req);

// ---- command templates (templates.cpp) ----
// Keeps each "{...}" section whose tag has a value (braces dropped) and drops
// the others: 1 when text was resolved whole within capacity, 0 when it did
// not fit there (a text with no end within capacity); then the caller must
// not run it.
int resolve_optional_sections(char* text, int capacity, const dbParams* params,
                              const char* package, const char* dm_username,
                              const char* dm_password, const char* dm_acct_name,
                              const char* dm_acct_pass, const char* cmdline);
int substitute_db_tags(char* text, int capacity, dbParams* params, const char* package,
                       const char* dm_username, const char* dm_password,
                       const char* dm_acct_name, const char* dm_acct_pass, const char* cmdline);
// The command of dbCommand with its sections resolved and tags filled: 1, or
// 0 when dbCommand is empty or the command does not fit whole in out.
int build_db_command(char* out, int capacity, dbParams* params, const char* cmdline);
void build_db_cmdline(const dbParams* params, char* out, int capacity, const char* seq,
                      const char* count, int chunk_flag, const httpRequest* req);
// 1 when a resource or handler name can stand in a command line as one
// argument: no blank, tab, double quote or control byte.
int is_safe_program_name(const char* name);

// ---- database environment (environment.cpp) ----
// Children never see the server's environment changed: each gets the server's
// start-up environment, taken once, plus its own handler's dbEnvVars. Built
// environments are cached per setting text until forget_db_environments.
struct dbEnvironment {
    std::vector<std::string> entries;  // NAME=VALUE
    std::vector<char*> pointers;       // envp: entries, then null
    const char* const* envp() const { return pointers.data(); }
};
// New settings were saved: the next child's environment is built again.
void forget_db_environments();
// The environment a child of this parameter set gets (never null).
// unfit (when given) is set to "dbEnvVars" when an item does not fit once its
// tags are filled; that item is left out.
std::shared_ptr<const dbEnvironment> apply_db_environment(dbParams* params, const char** unfit = nullptr);

// ---- output protocol (output.cpp) ----
// The lines of a child's pipe, read a block at a time, each handed to
// on_line (at most capacity - 1 bytes: of a longer line only its first
// piece, the rest is no line of its own). LINES_ENDED at
// the end of the output, LINES_STOPPED once on_line returned false,
// LINES_TIMED_OUT once deadline_ms of monotonic_ms() passed (0: no bound).
enum { LINES_STOPPED = 0, LINES_ENDED = -1, LINES_TIMED_OUT = -2 };
int process_read_lines_until(int fd, long long deadline_ms, const childWatch* program, int capacity,
                             const std::function<bool(const char* line)>& on_line);
// True when a line read with capacity filled the buffer without its line
// end: the next read gives more of the same line, which is never a line of
// its own.
bool line_is_cut(const char* line, int got, int capacity);

// What a run of one request has relayed to its client so far.
struct dbRelay {
    int sock = -1;
    httpRequest* req = nullptr;
    httpResponse* resp = nullptr;
    bool head_only = false;    // HEAD: header lines only, no body
    bool header_ended = false; // the empty line that ends the header block was relayed
    bool client_gone = false;  // a send failed: nothing more is sent, the output is still read a while
    // The answer stopped before its end: a send failed, or a content file
    // ended before the length announced for it.
    bool cut = false;
    int asked_status = 0;      // the status the program asked for (X-KXSK-STATUS; 0: none)
    const char* working_dir = nullptr;  // where relative content files resolve
    const dbParams* params = nullptr;   // for masking secrets in traces
    bool tracing = false;  // the request's configuration asks for debug lines
    long long silence_ms = 0;  // how long the program may stay silent (0: no bound)
    // The program whose output is read: once it has ended, what it wrote is
    // read and the output ends, whoever else still holds the pipe open.
    const childWatch* program = nullptr;
    bool timed_out = false;    // it stayed silent longer: the attempt was given up
    // The client had gone (a failed send, or a reset) and the program went
    // on for silence_ms more: the attempt was given up.
    bool abandoned = false;
    // The program's output was read to its end (not stopped by a control
    // line, a bound, or a complete answer's grace).
    bool output_ended = false;
    // The start of the first and of the last line discarded while printing
    // was off (an interpreter's complaint may come first, a usage line last).
    std::string first_discarded;
    std::string last_discarded;
    // The Content-length sent for the content file (-1: none): the body is
    // the file alone.
    long long announced_length = -1;
    // Lines relayed but not sent yet: a send per line costs a system call
    // each, so they leave together (flush_db_relay).
    std::string pending;
};
void init_db_relay(dbRelay* relay, int sock, httpRequest* req, httpResponse* resp);
// Relays one line of the program's output: the status line and header block
// go out first when they have not; the line itself waits in relay->pending.
// whole_line false: the text goes on a line already relayed in part, so it
// never counts as the blank line that ends the header block.
void relay_line(dbRelay* relay, const char* text, std::size_t length, bool whole_line = true);
// Sends the lines waiting in relay->pending. push: also sends on at once
// what a corked socket holds back, leaving it corked.
void flush_db_relay(dbRelay* relay, bool push = false);
int read_db_output(const dbParams* params, int last_run, int fd, dbRelay* relay,
                   char* failure, int failure_capacity);
// The content file the program named, opened for reading: its descriptor, or
// -1 and "cannot open '...'" in failure (missing, unreadable, not a regular file).
int open_content_file(const dbRelay* relay, const char* file_name, char* failure, int capacity);
// Sends the opened content file, announced bytes of it (below 0: all of it).
void send_content_file(dbRelay* relay, int fd, const char* file_name, long long announced);
// Size of a regular file, or -1 (missing, unreadable or not a regular file).
long long file_size(const char* file_name);

// ---- OI server protocol (oi.cpp) ----
// silence_ms (above 0) bounds the wait for the connection and, kept as the
// socket's receive bound, each wait for a reply; a server silent that long
// gives OI_TIMED_OUT (an exec also sets relay->timed_out).
enum { OI_TIMED_OUT = -2 };
int oi_connect(const char* host, int port, long long silence_ms = 0);
int oi_login(int oi_sock, const dbParams* params);
int oe_exec(int oi_sock, dbRelay* relay, const char* command);
// Logs out, waiting kOiLogoutWaitMs at most for the whole reply; a server
// that does not answer in that time is logged. 0 when the logout was accepted.
int oi_logout(int oi_sock);
constexpr int kOiLogoutWaitMs = 3000;
// The answer is complete: the logout and the close happen off the request's
// thread, which frees the client at once. Takes the socket over.
void oi_logout_later(int oi_sock);
// Sends one request and reads its reply; 0 and the reply text when accepted,
// -1 otherwise. Exec replies (relay not null) have their output lines relayed.
// trace is what the log may show of the payload (the login's has no password).
// A deadline (monotonic_ms(); below 0: none) bounds the whole reply beside
// the socket's own bound on each wait: past it, OI_TIMED_OUT.
int oi_command(int oi_sock, const std::string& payload, const std::string& trace, dbRelay* relay,
               std::string* reply, long long deadline_ms = -1);
int oi_send_frame(int sock, const std::string& payload);
long long oi_receive_length(int sock, long long deadline_ms = -1);
int oi_receive_payload(int sock, std::string* out, long long length, long long deadline_ms = -1);
// Relays the output lines held in an exec reply payload.
void oi_relay_output(const std::string& payload, dbRelay* relay);

// ---- runner (runner.cpp) ----
// Where and with what environment one run's child starts.
struct dbRunSetting {
    std::string working_dir;  // empty: the server's own
    std::shared_ptr<const dbEnvironment> environment;
};
// Builds one run's command (out stays empty without dbCommand: result 0), its
// working directory and its environment; -1 when a setting does not fit once
// its tags are filled (the request must fail).
int prepare_db_command(dbParams* params, char* out, int capacity, const char* seq, const char* count,
                       int chunk_flag, int cmdline_flag, httpRequest* req, dbRunSetting* setting);
// A setting that does not fit once its tags are filled: names the handler,
// the key and its bound in req->message and the log; result -1.
int refuse_unfit_setting(httpRequest* req, const char* key, int capacity);
// The folder a program of params starts in: dbWorkingDir with its tags
// filled, when that is a folder; else empty (the server's own). A failure is
// logged always, a success when tracing, as a change of folder would be.
// unfit (when given) is set to "dbWorkingDir" when the folder does not fit
// once its tags are filled.
std::string db_working_dir(dbParams* params, bool tracing, const char** unfit = nullptr);
int run_db_request(dbParams* params, httpRequest* req, httpResponse* resp, int sock);
// The most runs one request may take when its variables are split by
// maxRequest (dbVarMode 0); a request that needs more gets 413.
constexpr int kMaxRequestParts = 100;

// ---- request variables (variables.cpp) ----
int append_query_var(const char* name, const char* value, int mode, int var_mode,
                     httpRequest* req);
int gather_body(int var_mode, int sock, httpRequest* req);
// Appends the client's own items of text (a query string or a form body),
// leaving out those that pose as the server's variables.
int append_client_text(const char* text, int var_mode, httpRequest* req);
// The request's id: digits only, unique within the process.
void make_unique_id(char* out, int capacity);
// 1 when a client item name would pose as one of the server's own variables.
int is_reserved_var_name(const char* decoded_name);

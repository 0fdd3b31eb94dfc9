// What the server core offers the modules, the tools and the console.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string>

#include "config.h"
#include "records.h"
#include "secrets.h"

// ---- string helpers (strings.cpp) ----
// Editing helpers return 0, or 1 for a missing argument; fields count from 1,
// positions from 0; copies clear the whole output and cut at capacity-1.
int strip_crlf(char* text);
int replace_char(char* text, char c, char replacement);
int remove_char(char* text, char c);
int strip_quotes(char* text);
int trim(char* text);
int upper_string(char* text);
int lower_string(char* text);
int replace_str(char* text, const char* searched, const char* replacement, int capacity);
// A tag and the text that takes its place (fill_tags); a null value leaves
// the tag as written.
struct tagValue {
    const char* tag;
    const char* value;
};
// Replaces the tags of the table in one left-to-right pass, matched as
// written: text inserted for a tag is never searched again, for that tag or
// any other. A replacement that would make the text longer than capacity-1
// characters is left out and its tag stays. Returns 0; 1 for a missing
// argument or when a replacement was left out.
int fill_tags(char* text, int capacity, const tagValue* tags, int count);
int get_field(const char* text, char delimiter, int n, char* out, int capacity);
// get_field without clearing the rest of out: for large records filled on every request.
int take_field(const char* text, char delimiter, int n, char* out, int capacity);
int find_str(const char* text, const char* searched, int n);
int count_char(const char* text, char c);
int is_empty(const char* text);
int hex_to_int(const char* text);
// Bounded copy: the destination always ends in a NUL. Returns dest.
char* copy_string(const char* source, char* dest, int capacity);
// Bounded formatted text into dest (snprintf that never overflows). Returns dest.
char* format_text(char* dest, int capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Keyword test: equal without regard to case over the keyword's own length
// (so a longer word that begins with the keyword matches).
int keyword_match(const char* word, const char* keyword);
// Whole-text comparison without regard to case (ASCII letters only).
int equals_nocase(const char* a, const char* b);
// A leading decimal integer as strtoll reads it (blanks, sign, digits; 0
// without digits), saturated to the int range instead of wrapping.
int parse_int_saturated(const char* text);
// Copies the item at start, up to the next separator, into item (cut to
// capacity - 1, then trimmed); returns where the next item starts, or null
// after the last.
const char* next_list_item(const char* start, char* item, std::size_t capacity, const char* separator = ",");
// folder, a "/" unless it ends in one, and name into out: 1, or 0 when that
// had to be cut (out then holds the cut text, which names some other path).
int join_path(const char* folder, const char* name, char* out, int capacity);

// ---- base64 and URL coding (coding.cpp) ----
// The value of a hexadecimal digit, or -1 for any other byte.
int hex_value(unsigned char c);
void base64_encode(char* out, int capacity, const char* text);
int base64_decode(char* out, int capacity, const char* text);
int url_encode(const char* unsafe, const char* text, char* out, int capacity, int* needed);
int url_encode_width(const char* unsafe, unsigned char byte);
void url_decode(char* out, const char* text);
// Text made safe for HTML character data and attribute values.
std::string html_escape(const char* text);

// ---- log (log.cpp) ----
void write_log(const char* message);
// write_log echoes to standard output when the running configuration's debug
// level is 1, and to standard error in the foreground at level 0; write_log_at takes the level instead (a configuration being
// loaded carries its own).
void write_log_at(int debug_level, const char* message);
// The level whose lines reach the log file alone.
constexpr int kLogFileOnly = 2;
// write_log for what is no failure of the server (a refused login): at level
// 0 the terminal of a foreground run does not show it.
void write_log_routine(const char* message);
// write_log_at of a message formatted into 1024 characters.
void write_logv_at(int debug_level, const char* format, va_list args);
// write_log of a formatted message (cut to 1024 characters, as callers format).
void write_logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// write_logf only when the running configuration's debug level is set.
void debug_logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- event log (event.cpp) ----
enum { EVENTLOG_ERROR_TYPE = 1 };
void report_event(const char* message, int type);

// ---- sysio: line readers (sysio.cpp) ----
char* sgets(char* buf, int capacity, int sock, int seconds);
// sgets through a connection's read-ahead buffer (same rules, same results).
char* sgets_buffered(char* buf, int capacity, connBuffer* conn, int seconds);
// Waits, as sgets_buffered would for its first byte, until the connection's
// buffer holds bytes: 1, or 0 when the peer closed, failed or kept silent.
int conn_wait_data(connBuffer* conn, int seconds);
int socket_read_line(char* buf, int capacity, int sock);
// Reads up to n bytes of the request body: first what the connection's buffer
// holds, then from the socket, waiting at most seconds. Returns bytes read,
// 0 at the end of the connection, -1 on error or time-out.
long request_body_read(httpRequest* req, int sock, char* buf, std::size_t n, int seconds);

// ---- child processes (child_process.cpp) ----
// A child process: the read end of its merged standard output and error
// (-1 when it could not be started).
struct processOptions {
    const char* working_dir = nullptr;     // null: the server's own
    const char* const* environment = nullptr;  // null: the server's own (envp style)
    // Shown by the debug trace and the line of a failed start in place of
    // the command line (null: the command line itself), so a caller can mask
    // passwords.
    const char* trace_text = nullptr;
    // Given: the caller takes the child over. Its pid goes here, and the
    // caller ends it (end_process_group) or hands it back to be reaped
    // (release_process). Null: the child is reaped whenever it ends.
    int* pid = nullptr;
};
int process_read(const char* command_line);
int open_process_readwrite(const char* command_line, const char* input);
int open_process_readwrite(const char* command_line, const char* input, std::size_t input_length,
                           const processOptions& options);

// ---- request records and reading (request.cpp) ----
void init_request(httpRequest* req, httpResponse* resp);
void free_request(httpRequest* req);
// The configuration the request carries (an empty one when it carries none).
const Config& request_config(const httpRequest* req);
int get_peer_info(int sock, httpRequest* req, httpResponse* resp);
int get_request_line(int sock, httpRequest* req, httpResponse* resp);
int get_headers(int sock, httpRequest* req, httpResponse* resp);
// 1 when the bytes hold a whole request head as the readers above take it:
// a request line naming no protocol (nothing follows it), or a request line
// and header lines up to an empty line. A NUL counts as whole too: the
// readers' own rules decide what it means.
int request_head_complete(const char* data, std::size_t length);
void add_request_param(const char* name, const char* value, httpRequest* req);
void add_extra_header(const char* name, const char* value, httpRequest* req);
int get_request_param(const char* name, char* buf, int capacity, httpRequest* req);
int get_extra_header(const char* name, char* buf, int capacity, httpRequest* req);

// ---- keep-alive (keep_alive.cpp) ----
// Whether the connection goes on after this answer: the one decision, from
// the answer's reported facts and, for a request handed to a module, the
// request's rules and the module's flag. The header writer announces it; the
// connection loop obeys it.
keepAlive keep_alive_decision(const httpRequest* req, const httpResponse* resp);

// ---- responses (response.cpp) ----
// The status line is held in the response record and goes out in one send
// with the header block; a module sends its body only after the header block.
void prepare_status_line(int sock, httpRequest* req, httpResponse* resp);
void send_response_headers(int sock, httpRequest* req, httpResponse* resp, int complete);
// The complete header block and a body held in memory, in one send (the body
// left out for HEAD). -1 when the client did not take every byte.
int send_response_with_body(int sock, httpRequest* req, httpResponse* resp, const char* body, std::size_t length);
// Sends a status line still held without its header block (the connection
// thread calls it when a request ends).
void send_pending_status_line(int sock, httpResponse* resp);
void send_error_page(int sock, const char* title, httpRequest* req, httpResponse* resp);
// Pragma, Cache-Control and Expires that keep a browser or proxy from keeping
// the answer (error pages, console pages).
void set_no_cache_headers(httpResponse* resp);
// Sends every byte or fails (-1); never raises SIGPIPE.
int send_all(int sock, const void* data, std::size_t length);
// RFC 1123 date in English whatever the locale ("Sun, 06 Nov 1994 08:49:37 GMT").
void format_http_date(time_t when, char* out, int capacity);
// Sends exactly length bytes of the open file from its start. Returns the
// count sent: less when the client went away, a send timed out or the file
// became shorter meanwhile. With trace, every send of 8191 bytes at most is
// logged ("Wrote n of n bytes to buffer.").
long long send_file_body(int sock, int fd, long long length, int trace);

// ---- dispatch (dispatch.cpp) ----
// The module table is defined beside main, which names every module, and
// handed to the core before the listener starts (tests hand their own).
void set_module_table(const moduleEntry* table, int count);
// 1 when the configured module name chooses an entry of the table (as
// dispatch matches it), 0 when it chooses none, -1 before a table is handed in.
int module_known(const char* module);
// The entry the configured module name chooses (null: none).
const moduleEntry* find_module(const char* module);
// Runs the check_settings of each handler's module (once, at start).
void check_handler_settings(const Config& c);
// A module's entry points, for the module the handler's configured name
// (module) chose: entry, null when it chose none.
int module_initialize(const moduleEntry* entry, const char* module, int sock, httpRequest* req, httpResponse* resp);
int module_execute(const moduleEntry* entry, const char* module, int sock, httpRequest* req, httpResponse* resp);
int auth_basic(httpRequest* req, httpResponse* resp);

// ---- listener, entry, service, version ----
// on_listening, when given, runs once the port is bound and listening; a
// result of 0 from it ends the listener as a failed set-up.
int run_listener(int (*on_listening)() = nullptr);
int server_main(int argc, char** argv);
const char* get_version_string();
// The compiler's build date exactly as it writes it ("Dec 14 2026", "Dec  4 2026").
const char* get_build_date();
int get_file_version(int* major, int* minor, int* build, int* revision);
// The first lines of every usage text: product, maker and version, the mode
// line when given (no line without), build date, builder and maker.
void print_usage_banner(const char* mode);
// True when getopt's "?" stands for an option it rejected (an unknown letter,
// a missing argument), whose letter it names in optopt, rather than for a
// valid -?. The caller clears optopt before its scan.
bool getopt_rejected(int option);
void print_version_usage();
// Each prints its outcome: 0 when the unit was written (removed), -1 otherwise.
int install_service(const char* folder);
int remove_service();

// The database program's output protocol: line reading, control lines, relaying
// to the client and the content file.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connector/connector.h"
#include "core/log.h"
#include "core/records.h"
#include "core/request.h"
#include "core/response.h"
#include "core/strings.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/net.h"
#include "platform/process.h"

namespace {

// The line rules shared by the unbuffered reader (console) and the buffered one
// (the runner owns its pipe, so reading ahead there is invisible).
template <class NextByte>
int read_line_with(char* buffer, int capacity, NextByte next) {
    if (buffer == nullptr || capacity < 2) return -1;
    std::memset(buffer, 0, static_cast<std::size_t>(capacity));
    const int limit = capacity - 1;
    int n = 0;
    for (;;) {
        int c = next();
        if (c < 0) return -1;
        if (c == 0) continue;
        if (c == '\n') {
            if (n == 0) return 1;
            if (n >= 2 && buffer[n - 1] == '\r' && buffer[n - 2] == '\r') buffer[--n] = '\0';
            buffer[n] = '\n';
            return n;
        }
        buffer[n++] = static_cast<char>(c);
        if (n == limit) return n;
    }
}

// Relayed lines are sent once this many bytes wait, or when the program pauses.
constexpr std::size_t kRelayBatch = 16384;

// Once an answer is complete, how long a program that stays on may still
// write (a new block, a control line) before the answer ends without it.
constexpr long long kAnswerGraceMs = 1000;

// A failure shows at the read.
bool readable_now(int fd) { return net_wait_readable(fd, 0) != 0; }

// A program's output as bytes. A process the program left behind may hold
// the pipe open for ever: once the program itself has ended, what the pipe
// holds then is the rest of its output.
struct programOutput {
    int fd = -1;
    const childWatch* program = nullptr;  // null: only the pipe's end ends the output
    long long left = -1;                  // bytes still to read once the program has ended

    // 0 when nothing came by deadline_ms (below 0: no bound), else 1: bytes,
    // the end, a failure (the read shows which) or, once the program has
    // ended, no more waiting.
    int wait(long long deadline_ms) {
        if (left >= 0) return 1;
        const int state = program != nullptr ? wait_output_until(fd, *program, deadline_ms)
                                             : (deadline_ms >= 0 ? wait_readable_until(fd, deadline_ms) : 1);
        if (state == 2) {
            const long long held = pending_bytes(fd);
            left = held > 0 ? held : 0;
        }
        return state == 0 ? 0 : 1;
    }
    // As read_some, 0 once the output has ended.
    long read(void* into, std::size_t want) {
        if (left == 0) return 0;
        if (left > 0 && static_cast<unsigned long long>(left) < want) want = static_cast<std::size_t>(left);
        const long got = read_some(fd, into, want);
        if (got > 0 && left > 0) left -= got;
        return got;
    }
};

// Why the reading of a program's output stopped before the output's end.
enum class readStop {
    NONE,
    SILENT,     // the program wrote nothing for silence_ms, or nothing relayed by then
    SETTLED,    // the answer was complete and the grace after it passed
    ABANDONED,  // the client had gone and the program's dbTimeout after that passed
    LATE,       // the whole output's deadline passed
};

// How often a program that keeps writing is checked for a client that has
// gone without a failed send (nothing is sent while printing is off).
constexpr long long kPeerLookMs = 200;

struct pipeReader {
    programOutput output;
    long long silence_ms = 0;  // longest wait for the next bytes (0: no bound)
    long long deadline_ms = 0; // when the whole output must be in (monotonic_ms; 0: no bound)
    long long settle_at = -1;  // the answer is complete: reading ends then (-1: not yet)
    long long abandon_at = -1; // the client has gone: the program's time ends then
    // Nothing of the answer has gone out yet: the program's time ends then,
    // whatever it writes that is not relayed (-1: no bound).
    long long answer_by = -1;
    long long next_peer_look = 0;
    readStop stop = readStop::NONE;
    dbRelay* relay = nullptr;  // its waiting lines go out before any wait
    std::size_t pos = 0;
    std::size_t end = 0;
    char data[8192];

    int next() {
        if (pos == end && !refill()) return -1;
        return static_cast<unsigned char>(data[pos++]);
    }

    // A client that has gone, by a failed send or a reset, leaves the
    // program its dbTimeout to finish. A half-close is no departure: such a
    // client may still read the whole answer.
    void notice_client_gone(long long now) {
        if (abandon_at >= 0 || silence_ms <= 0 || relay == nullptr) return;
        if (!relay->client_gone) {
            if (now < next_peer_look) return;
            next_peer_look = now + kPeerLookMs;
            if (relay->sock < 0 || net_peer_closed(relay->sock) != 1) return;
        }
        abandon_at = now + silence_ms;
    }

    // The earlier of the bounds that hold whether or not the program writes.
    long long hard_deadline() const {
        long long hard = -1;
        for (const long long at : {settle_at, abandon_at, answer_due(), deadline_ms > 0 ? deadline_ms : -1}) {
            if (at >= 0 && (hard < 0 || at < hard)) hard = at;
        }
        return hard;
    }
    readStop hard_stop() const {
        const long long hard = hard_deadline();
        if (settle_at >= 0 && settle_at == hard) return readStop::SETTLED;
        if (abandon_at >= 0 && abandon_at == hard) return readStop::ABANDONED;
        if (answer_due() >= 0 && answer_due() == hard) return readStop::SILENT;
        return readStop::LATE;
    }
    long long answer_due() const {
        return relay != nullptr && relay->resp != nullptr && !relay->resp->status_line_sent ? answer_by : -1;
    }

    bool refill() {
        const long long now = monotonic_ms();
        notice_client_gone(now);
        const long long hard = hard_deadline();
        // Once the program has ended, what the pipe still holds is read whatever the bounds.
        if (output.left < 0 && hard >= 0 && now >= hard) {
            stop = hard_stop();
            return false;
        }
        // All read so far is relayed: the client gets it now rather than
        // after the program's next output (or its end, or its silence).
        bool ready = false;
        if (output.left < 0 && relay != nullptr && !relay->pending.empty()) {
            ready = readable_now(output.fd);
            if (!ready) flush_db_relay(relay, true);
        }
        long long deadline = silence_ms > 0 ? now + silence_ms : -1;
        const bool hard_first = hard >= 0 && (deadline < 0 || hard < deadline);
        if (hard_first) deadline = hard;
        // Bytes known to be there need no wait, unless the program's end
        // is to be seen.
        if ((!ready || output.program != nullptr) && output.wait(ready ? 0 : deadline) == 0 && !ready) {
            stop = hard_first ? hard_stop() : readStop::SILENT;
            return false;
        }
        const long got = output.read(data, sizeof data);
        if (got <= 0) return false;
        pos = 0;
        end = static_cast<std::size_t>(got);
        return true;
    }
};

bool is_marker_line(const char* line, const char* marker) {
    std::size_t m = std::strlen(marker);
    if (std::strncmp(line, marker, m) != 0) return false;
    return std::strcmp(line + m, "\n") == 0 || std::strcmp(line + m, "\r\n") == 0;
}

void remove_bel(char* line) {
    char* out = line;
    for (char* in = line; *in; ++in)
        if (*in != '\a') *out++ = *in;
    *out = '\0';
}

const char* const kUserLimitTexts[] = {
    "User limit reached",
    "Licensed # of users has been reached",
    "UniVerse user limit has been reached",
    "Licensed number of users exceeded",
    "Maximum concurrent licensed user limit exceeded",
};

// A content file named relative to the run's working directory.
std::string content_path(const dbRelay* relay, const char* name) {
    if (name[0] == '/' || relay == nullptr || relay->working_dir == nullptr ||
        relay->working_dir[0] == '\0')
        return name;
    std::string path(std::strlen(relay->working_dir) + std::strlen(name) + 2, '\0');  // always room
    join_path(relay->working_dir, name, path.data(), static_cast<int>(path.size()));
    path.resize(std::strlen(path.c_str()));
    return path;
}

void debug_line(const dbRelay* relay, const char* text, const char* line) {
    if (!relay->tracing) return;
    write_log(text);
    write_log(line);
}

// Why a content file cannot be had, named at every level: a user looks for
// the file's name and the reason in the log. error: errno of a failed open
// (-1: look the file up).
void log_content_file_failure(const dbRelay* relay, const char* path, int error) {
    char reason[256];
    fileInfo info;
    if (error < 0) error = file_info(path, &info) == 0 ? 0 : errno;
    if (error == 0)
        copy_string("not a regular file", reason, sizeof reason);
    else
        copy_string(strerror_r(error, reason, sizeof reason), reason, sizeof reason);
    write_logf("mod_kxconnector Content file \"%s\" of %s/%s cannot be opened: %s.", path, relay->req->handler_name,
               relay->req->resource_name, reason);
}

// What the reading of one program's output carries from line to line.
struct outputState {
    const dbParams* params;
    int last_run;
    dbRelay* relay;
    pipeReader* reader;
    char* failure;
    int failure_capacity;
    // The line before was cut at the line buffer's size: this piece goes on
    // with it, so it is no line of its own and never a control line.
    bool continued = false;
    char content_file[1024] = {};
    bool started = false;
    bool printing = false;
    int verdict = 0;
    // A header line longer than the line buffer, gathered until its end:
    // only a whole line can be judged well formed.
    std::string head_line{};
    bool head_line_too_long = false;  // the rest of this header line is dropped
    bool bad_header_logged = false;  // said once per answer
    bool content_file_checked = false;  // it opened before the head went out
};

// The longest header line of a program that is held to be judged whole.
constexpr std::size_t kMaxHeadLine = 64 * 1024;

// A header line as a program prints it: a name that is a token, a colon,
// a value without control bytes but tab, then its line end.
bool is_well_formed_header_line(const char* line, std::size_t length) {
    if (length > 0 && line[length - 1] == '\n') --length;
    if (length > 0 && line[length - 1] == '\r') --length;
    const void* colon = std::memchr(line, ':', length);
    if (colon == nullptr) return false;
    const std::size_t name_length = static_cast<std::size_t>(static_cast<const char*>(colon) - line);
    return is_token(line, name_length) && is_clean_field_value(line + name_length + 1, length - name_length - 1);
}

// The blank line that ends the header block.
bool is_head_end(const char* text, std::size_t length) {
    return (length == 2 && text[0] == '\r' && text[1] == '\n') || (length == 1 && text[0] == '\n');
}

void printing_on(outputState* out) {
    out->printing = true;
    // A new block of the answer: it is not complete until its own end.
    out->reader->settle_at = -1;
}

// Forwards a line (or a piece of one) while printing. The body after a
// Content-length that the content file's size set is the file alone, so
// the program's own body lines are dropped then.
// line is what the trace shows; text what goes to the client.
void forward_line(outputState* out, const char* line, const char* text, std::size_t length, bool whole_line = true) {
    dbRelay* relay = out->relay;
    // Whatever its size, a content file is the body.
    if (relay->header_ended && (relay->announced_length >= 0 || out->content_file[0] != '\0')) {
        debug_line(relay, "Discarding database output (the content file is the body):", line);
        return;
    }
    // A header line the client could read otherwise than this server (a
    // bare CR, a folded line, a control byte, no colon) never reaches it.
    if (!relay->header_ended && !is_head_end(text, length) && !is_well_formed_header_line(text, length)) {
        debug_line(relay, "Discarding database output (not a well-formed header line):", line);
        if (!out->bad_header_logged)
            write_logf("mod_kxconnector Database program of %s/%s printed a header line that is not well formed; "
                       "dropped.",
                       relay->req->handler_name, relay->req->resource_name);
        out->bad_header_logged = true;
        return;
    }
    debug_line(relay, "Sending char string from DB:", line);
    relay_line(relay, text, length, whole_line);
    // Once the head has ended and no body may follow (HEAD, or a status
    // without one), the answer is whole: a program that prints on must not
    // hold the client and its worker, and it keeps only its dbTimeout.
    if (relay->header_ended && (relay->head_only || !status_allows_body(relay->resp->status)) && out->verdict == 0) {
        if (relay->tracing) write_log("Answer complete at the end of its head; the program's output is no longer read.");
        out->verdict = 1;
        out->reader->settle_at = monotonic_ms();
    }
}

// The Content-type that begins the relayed head; a content file named before
// it adds its Content-length while the head is open. False, and the failure,
// when that file cannot be had.
bool take_content_type(outputState* out, const char* line) {
    dbRelay* relay = out->relay;
    if (relay->tracing) {
        write_log("Received Content-type header from DB");
        if (!out->printing) write_log("Received start header and Content-type header, printing enabled.");
    }
    long long size = 0;
    if (out->content_file[0] != '\0') {
        const std::string path = content_path(relay, out->content_file);
        size = file_size(path.c_str());
        if (size < 0) {
            format_text(out->failure, out->failure_capacity, "Unable to open content file '%s'", out->content_file);
            log_content_file_failure(relay, path.c_str(), -1);
            return false;
        }
    }
    printing_on(out);
    forward_line(out, line, line, std::strlen(line));
    // A size of 0 may be a file that yields bytes all the same (/proc):
    // without a length, all of it goes and the close ends it. A status
    // without a body gets no length either.
    if (out->content_file[0] != '\0' && size > 0 && !relay->header_ended &&
        status_allows_body(relay->resp->status)) {
        char length_line[64];
        format_text(length_line, sizeof length_line, "Content-length: %lld\r\n", size);
        debug_logf("Sending Content-length header; length=%lld", size);
        relay_line(relay, length_line, std::strlen(length_line));
        relay->announced_length = size;
    }
    return true;
}

// Only where a line begins with it, after blanks: the platform prints the
// message as a line of its own, and text a program echoes after other
// words (a customer's name) never counts.
bool names_user_limit(const char* line) {
    while (is_http_blank(static_cast<unsigned char>(*line))) ++line;
    for (const char* text : kUserLimitTexts)
        if (std::strncmp(line, text, std::strlen(text)) == 0) return true;
    return false;
}

void discard_line(outputState* out, const char* line) {
    dbRelay* relay = out->relay;
    // The start of the line: a failed run shows it in the log.
    if (!out->continued) {
        if (relay->first_discarded.empty()) relay->first_discarded = line;
        relay->last_discarded = line;
    }
    debug_line(relay, "Discarding database output (printing not enabled):", line);
}

// A line while printing is off: a status, the content file, the database's
// error or its user limit; anything else is discarded. False when the line
// ends the output.
bool take_control_line(outputState* out, const char* line) {
    dbRelay* relay = out->relay;
    httpResponse* resp = relay->resp;
    if (std::strncmp(line, "X-KXSK-STATUS: ", 15) == 0) {
        // Saturated, so a huge number can never wrap into a valid status.
        const int value = parse_int_saturated(line + 15);
        debug_logf("X-KXSK-STATUS header found: %d", value);
        // Three digits, or no client could read the status line; and a
        // final one: an interim status (1xx) cannot end an answer.
        if (value >= 200 && value <= 999) {
            resp->status = value;
            relay->asked_status = value;
        } else {
            // Named as printed: "abc" is no status 0.
            char asked[64];
            copy_string(line + 15, asked, sizeof asked);  // a longer text is shown cut: it is refused anyway
            strip_crlf(asked);
            for (char& c : asked)
                if (c != '\0' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)) c = '?';
            write_logf("mod_kxconnector Database program of %s/%s asked for status %s, which cannot be a final "
                       "status; ignored.",
                       relay->req->handler_name, relay->req->resource_name, asked);
        }
        return true;
    }
    if (std::strncmp(line, "X-KXSK-CONTENT-FILE: ", 21) == 0) {
        copy_string(line + 21, out->content_file, sizeof out->content_file);
        strip_crlf(out->content_file);
        debug_logf("X-KXSK-CONTENT-FILE header found: %s", out->content_file);
        return true;
    }
    if (std::strncmp(line, "500 ERROR", 9) == 0) {
        const char* msg = line + 9;
        if (*msg == ' ') ++msg;
        // Logged without its line end, which would add an empty line.
        char shown[1024];
        copy_string(msg, shown, sizeof shown);
        strip_crlf(shown);
        write_logf("Error message from database: %s", shown);
        copy_string(msg, out->failure, out->failure_capacity);
        if (resp->status == 200) resp->status = 500;
        return false;
    }
    if (names_user_limit(line)) {
        copy_string("No database licenses available to process request", out->failure, out->failure_capacity);
        write_log("No database licenses available to process request");
        resp->status = 503;
        debug_line(relay, "No database licenses available:", line);
        return false;
    }
    discard_line(out, line);
    return true;
}

// A piece of a line longer than the line buffer. Only a whole line can be a
// control line: text a program echoes must never start, end or steer the
// answer, wherever the cut falls. Forwarded joined while printing, else
// discarded with its line.
void take_line_piece(outputState* out, const char* line, bool cut) {
    if (!out->printing) {
        discard_line(out, line);
        return;
    }
    if (!out->relay->header_ended) {
        // In the head, the line goes out whole once judged; an empty last
        // piece was its line end. One past kMaxHeadLine is never held whole:
        // it is dropped, and the answer goes on.
        const std::size_t piece = line[0] == '\0' ? 1 : std::strlen(line);
        if (!out->head_line_too_long && out->head_line.size() + piece > kMaxHeadLine) {
            out->head_line_too_long = true;
            out->head_line.clear();
            debug_line(out->relay, "Discarding database output (a header line too long):", line);
            write_logf("mod_kxconnector Database program of %s/%s printed a header line longer than %zu bytes; "
                       "dropped.",
                       out->relay->req->handler_name, out->relay->req->resource_name, kMaxHeadLine);
        }
        if (out->head_line_too_long) {
            out->head_line_too_long = cut;
            return;
        }
        out->head_line += line[0] == '\0' ? "\n" : line;
        if (cut) return;
        forward_line(out, out->head_line.c_str(), out->head_line.c_str(), out->head_line.size());
        out->head_line.clear();
        return;
    }
    if (out->continued)
        forward_line(out, line, line[0] == '\0' ? "\n" : line, line[0] == '\0' ? 1 : std::strlen(line), false);
    else
        forward_line(out, line, line, std::strlen(line));
}

// A content file named without a Content-type line is opened once before
// the first line of the head goes out: while nothing has been sent, one that
// cannot be opened still gets the error page. False, and the failure, then.
bool content_file_opens(outputState* out) {
    dbRelay* relay = out->relay;
    if (out->content_file[0] == '\0' || out->content_file_checked || relay->resp->status_line_sent) return true;
    fdOwner file(open_content_file(relay, out->content_file, out->failure, out->failure_capacity));
    out->content_file_checked = file.get() >= 0;
    return out->content_file_checked;
}

// One whole line by its kind: the start and end markers, the Content-type
// that turns printing on, a relayed line, a control line. False when the
// line ends the output.
bool take_output_line(outputState* out, const char* line) {
    dbRelay* relay = out->relay;
    if (is_marker_line(line, "700 WSK-START")) {
        out->started = true;
        if (relay->tracing) write_log("Received start block from DB");
        if (out->params->cTypeIsStart != 1) {
            printing_on(out);
            if (relay->tracing) write_log("Received start header, printing enabled.");
        }
        return true;
    }
    if (out->started && starts_with_nocase(line, "Content-type: ")) return take_content_type(out, line);
    if (is_marker_line(line, "800 WSK-COMPLETE")) {
        if (relay->tracing) write_log("Received end block from DB");
        if (!out->last_run || out->printing) {
            out->verdict = 1;
            // The answer is complete: a program that stays on without a
            // new block holds its client no longer than the grace.
            out->reader->settle_at = monotonic_ms() + kAnswerGraceMs;
        }
        out->printing = false;
        return true;
    }
    if (out->printing) {
        if (!content_file_opens(out)) return false;
        forward_line(out, line, line[0] == '\0' ? "\r\n" : line, line[0] == '\0' ? 2 : std::strlen(line));
        return true;
    }
    return take_control_line(out, line);
}

}  // namespace

int process_read_lines_until(int fd, long long deadline_ms, const childWatch* program, int capacity,
                             const std::function<bool(const char* line)>& on_line) {
    pipeReader reader;
    reader.output.fd = fd;
    reader.output.program = program;
    reader.deadline_ms = deadline_ms;
    std::vector<char> line(static_cast<std::size_t>(capacity > 2 ? capacity : 2));
    const int size = static_cast<int>(line.size());
    bool continued = false;
    for (;;) {
        const int got = read_line_with(line.data(), size, [&reader]() { return reader.next(); });
        if (got < 0) return reader.stop == readStop::LATE ? LINES_TIMED_OUT : LINES_ENDED;
        // A line is read by its start: the rest of a longer one is no line
        // of its own (a key its text holds must not count).
        const bool piece = continued;
        continued = line_is_cut(line.data(), got, size);
        if (piece) continue;
        if (!on_line(line.data())) return LINES_STOPPED;
    }
}

bool line_is_cut(const char* line, int got, int capacity) {
    return got == capacity - 1 && got > 0 && line[got - 1] != '\n';
}

void init_db_relay(dbRelay* relay, int sock, httpRequest* req, httpResponse* resp) {
    *relay = dbRelay{};
    relay->sock = sock;
    relay->req = req;
    relay->resp = resp;
    relay->head_only = std::strcmp(req->method, "HEAD") == 0;
    relay->tracing = request_config(req).debug_flag != 0;
}

void flush_db_relay(dbRelay* relay, bool push) {
    if (!relay->pending.empty()) {
        if (!relay->client_gone && send_all(relay->sock, relay->pending.data(), relay->pending.size()) < 0)
            relay->client_gone = relay->cut = true;
        relay->pending.clear();
    }
    if (push && !relay->client_gone) {
        net_set_cork(relay->sock, 0);
        net_set_cork(relay->sock, 1);
    }
}

void relay_line(dbRelay* relay, const char* text, std::size_t length, bool whole_line) {
    httpResponse* resp = relay->resp;
    // A client that stopped taking data would cost a send time-out per line
    // while the program waits on a full pipe: stop sending, keep reading.
    if (relay->client_gone) return;
    // The body of a HEAD answer, or of a status that has none, is not sent.
    if (relay->header_ended && (relay->head_only || !status_allows_body(resp->status))) return;
    if (!resp->status_line_sent) prepare_status_line(relay->sock, relay->req, resp);
    if (!resp->headers_sent) {
        // The program writes the rest of the block, whatever the status.
        send_response_headers(relay->sock, relay->req, resp, kHeadLeftOpen);
    }
    relay->pending.append(text, length);
    if (relay->pending.size() >= kRelayBatch) flush_db_relay(relay);
    if (whole_line && !relay->header_ended && is_head_end(text, length)) relay->header_ended = true;
}

long long file_size(const char* file_name) {
    fileInfo info;
    if (file_name == nullptr || file_info(file_name, &info) != 0 || info.kind != PATH_FILE) return -1;
    return info.size;
}

int open_content_file(const dbRelay* relay, const char* file_name, char* failure, int capacity) {
    std::string path = content_path(relay, file_name);
    // Whatever the program names: a FIFO must not hold the worker in open.
    fdOwner file(open_for_reading(path.c_str(), true));
    const int error = file.get() < 0 ? errno : 0;
    fileInfo info;
    if (file.get() >= 0 && (descriptor_info(file.get(), &info) != 0 || info.kind != PATH_FILE)) file.reset();
    if (file.get() < 0) {
        format_text(failure, capacity, "cannot open '%s'", file_name);
        log_content_file_failure(relay, path.c_str(), error);
    }
    return file.release();
}

void send_content_file(dbRelay* relay, int fd, const char* file_name, long long announced) {
    flush_db_relay(relay);
    if (relay->client_gone) return;
    debug_logf("sending contents of file: %s", file_name);
    // Exactly the announced length (below 0: none was, the whole file goes):
    // a file that grew is cut there, one that shrank cuts the answer.
    char block[8191];
    long long left = announced;
    while (left != 0) {
        std::size_t want = left > 0 && left < static_cast<long long>(sizeof block) ? static_cast<std::size_t>(left)
                                                                                 : sizeof block;
        long got = read_some(fd, block, want);
        if (got <= 0) break;
        int sent = send_all(relay->sock, block, static_cast<std::size_t>(got));
        debug_logf("wrote %i of %i bytes to socket", sent < 0 ? -1 : static_cast<int>(got),
                   static_cast<int>(got));
        if (sent < 0) {  // the client has gone: nothing more can reach it
            relay->client_gone = relay->cut = true;
            break;
        }
        if (left > 0) left -= got;
    }
    if (left > 0) relay->cut = true;
}

namespace {

// The content file follows the head of a last run that ended well. It is
// opened before the blank line goes out: while nothing has been sent, a file
// that cannot be opened still gets the error page.
void follow_with_content_file(outputState* out) {
    dbRelay* relay = out->relay;
    if (out->content_file[0] != '\0') {
        fdOwner file(open_content_file(relay, out->content_file, out->failure, out->failure_capacity));
        if (file.get() < 0) {
            // The program completed: the log names the file, not its output.
            out->verdict = 0;
            relay->output_ended = false;
        } else {
            if (!relay->header_ended) relay_line(relay, "\r\n", 2);
            if (!relay->head_only && status_allows_body(relay->resp->status))
                send_content_file(relay, file.get(), out->content_file, relay->announced_length);
        }
    } else if (relay->announced_length >= 0 && !relay->head_only) {
        // A length went out for a file that does not follow: the answer is short.
        relay->cut = true;
    }
}

}  // namespace

int read_db_output(const dbParams* params, int last_run, int fd, dbRelay* relay, char* failure,
                   int failure_capacity) {
    pipeReader reader;
    reader.output.fd = fd;
    reader.output.program = relay->program;
    reader.silence_ms = relay->silence_ms;
    reader.relay = relay;
    if (relay->silence_ms > 0) reader.answer_by = monotonic_ms() + relay->silence_ms;
    relay->output_ended = false;
    relay->first_discarded.clear();
    relay->last_discarded.clear();
    outputState out{params, last_run, relay, &reader, failure, failure_capacity};
    char line[1024];
    for (;;) {
        int got = read_line_with(line, sizeof line, [&reader]() { return reader.next(); });
        if (got == -1) {
            if (reader.stop == readStop::SILENT || reader.stop == readStop::ABANDONED) {
                // The caller ends the program; nothing of this attempt counts.
                relay->timed_out = reader.stop == readStop::SILENT;
                relay->abandoned = reader.stop == readStop::ABANDONED;
                if (relay->abandoned) relay->cut = true;
                flush_db_relay(relay);
                return 0;
            }
            if (reader.stop == readStop::SETTLED) {
                if (relay->tracing) write_log("Answer complete; the program's output is no longer read.");
            } else {
                relay->output_ended = true;
                if (relay->tracing) write_log("Breaking on NULL return code");
            }
            break;
        }
        const bool cut = line_is_cut(line, got, sizeof line);
        if (!out.printing) remove_bel(line);
        if (cut || out.continued)
            take_line_piece(&out, line, cut);
        else if (!take_output_line(&out, line))
            break;
        out.continued = cut;
    }

    if (out.verdict == 1 && last_run) follow_with_content_file(&out);
    if (out.verdict == 1 && relay->resp->headers_sent && !relay->header_ended && !relay->client_gone) {
        // The program completed before the empty line that ends its head:
        // what went out must not end like a whole answer.
        write_logf("mod_kxconnector Database program of %s/%s completed its answer before the end of its head; "
                   "the answer is cut.",
                   relay->req->handler_name, relay->req->resource_name);
        relay->cut = true;
    }
    flush_db_relay(relay);
    if (out.verdict == 0 && relay->tracing) write_log("DB failure, cannot parse results from host.");
    return out.verdict;
}

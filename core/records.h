// The per-request records shared by the core and every module.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/config.h"

// A text that is absent until something fills it (an optional request header).
// Its room is allocated when it is first filled and kept for the record's
// next requests: a large capacity costs only the pages a value uses, and
// nothing while the header never comes.
template <std::size_t N>
struct optText {
    bool present = false;
    std::unique_ptr<char[]> room;

    const char* get() const { return present ? room.get() : nullptr; }
    // The present text, to be changed in place (null when absent).
    char* edit() { return present ? room.get() : nullptr; }
    // Marks the text present and empty.
    char* make() {
        if (!room) room.reset(new char[N]);
        present = true;
        room[0] = '\0';
        return room.get();
    }
    void clear() { present = false; }
    static constexpr int capacity() { return static_cast<int>(N); }
};

// Header lines are read whole up to this many bytes, line end not counted;
// the values they carry reach modules and programs uncut. Browsers carry a
// few KiB of cookies for a site.
constexpr int kHeaderLineMost = 8192;
// Capacity of a text that holds a header value (the value is shorter than
// its line).
constexpr std::size_t kHeaderValueCapacity = kHeaderLineMost;

// Node of the request's name/value lists (params, extra_headers).
struct paramNode {
    char name[1024];
    char value[kHeaderValueCapacity];
};

struct httpRequest {
    char remote_addr[32];
    char remote_host[1024];
    optText<kHeaderValueCapacity> content_type;
    optText<1024> remote_user;
    char method[1024];
    char protocol[1024];
    optText<kHeaderValueCapacity> referer;
    optText<kHeaderValueCapacity> user_agent;
    char request_uri[2048];
    optText<kHeaderValueCapacity> host;
    optText<kHeaderValueCapacity> accept;
    optText<kHeaderValueCapacity> cookie;
    optText<kHeaderValueCapacity> connection;
    char authorization[1024];
    // Authorization headers the request carried: two leave the login unclear.
    int authorization_count = 0;
    char path_info[2048];
    // The variable carrier: absent (empty vector) until get_request_line accepts the
    // method; otherwise a NUL-terminated text in a buffer of query_capacity bytes.
    std::vector<char> query_buffer;
    int query_capacity;
    // Length of that text: whoever writes it through query_string() sets it,
    // so that appending an item never measures the whole text again.
    std::size_t query_length;
    char handler_name[32];
    char resource_name[64];
    char message[1024];
    std::vector<paramNode> params;
    std::vector<paramNode> extra_headers;
    int server_port;
    // The body's length, as Content-Length announced it (0: no body).
    long long data_length;
    char unique_id[64];
    // The connection's read buffer (null: reads go straight to the socket). The
    // request head is read through it, so a body reader must take what it
    // already holds first: use request_body_read (core/line_readers.h).
    struct connBuffer* conn;
    // The configuration this request reads, taken once per request by the
    // connection loop; a writer points it at what it published.
    std::shared_ptr<const Config> conf;
    // The module of the handler the request line names, found once in that
    // configuration (null: none, or not looked up yet).
    const struct moduleEntry* module;
    // request_allows_keep_alive as the head read left it (the status line
    // writer fills in a missing protocol later).
    bool rules_allow_keep_alive;
    // An HTTP/1.1 client that sent "Expect: 100-continue": it waits for leave
    // before it sends its body.
    bool expects_continue;

    bool has_query() const { return !query_buffer.empty(); }
    char* query_string() { return query_buffer.empty() ? nullptr : query_buffer.data(); }
    const char* query_string() const { return query_buffer.empty() ? nullptr : query_buffer.data(); }
    // Replaces the carrier by an empty one of the given capacity.
    void new_query(int capacity) {
        query_buffer.assign(static_cast<std::size_t>(capacity > 0 ? capacity : 1), '\0');
        query_capacity = static_cast<int>(query_buffer.size());
        query_length = 0;
    }
};

// A request header the record keeps a field for: its name, the variable
// the database connector exports it as, and what stands between the values
// of its repeated lines (null: a second line is refused). The header reader
// and the connector both read the one table, record_headers (request.h).
struct recordHeader {
    const char* name;
    const char* variable;
    optText<kHeaderValueCapacity> httpRequest::*field;
    const char* separator;
};

// What the readers, the modules and the response services report about an
// answer that ends its connection. They report facts; keep_alive_decision
// (keep_alive.cpp) alone turns them, the request's rules and its module's
// flag into whether the connection goes on.
enum answerFact : unsigned {
    FACT_HEAD_BROKEN = 1u << 0,     // the request head could not be read whole
    FACT_BODY_UNFRAMED = 1u << 1,   // a body the server does not frame (Transfer-Encoding)
    FACT_ERROR_PAGE = 1u << 2,      // the answer is an error page
    FACT_LENGTH_UNKNOWN = 1u << 3,  // a body whose end only the close shows
    FACT_CLOSE_ASKED = 1u << 4,     // the module's answer ends its connection
    FACT_ANSWER_CUT = 1u << 5,      // the answer stopped before its end
};

// What becomes of the connection once the response is out. The header
// writer announces a close. A cut answer (FACT_ANSWER_CUT) also ends with a
// reset, so that the client cannot take the part for the whole.
enum class keepAlive : unsigned char { KEEP, CLOSE };

struct httpResponse {
    long long content_length;
    char content_type[1024];
    unsigned facts = 0;  // answerFact bits
    // How the header block announces a close the module asked for
    // (FACT_CLOSE_ASKED), when the module words it its own way; null: "Close".
    const char* close_word = nullptr;
    char server[1024];
    char expires[1024];
    char pragma[1024];
    char cache_control[1024];
    char www_authenticate[1024];
    char location[1024];
    char last_modified[1024];
    const char* allow = nullptr;  // the methods a 405 names (a fixed text), or null
    const char* retry_after = nullptr;  // seconds a 429 or 503 asks the client to wait (a fixed text), or null
    int status_line_sent;
    int headers_sent;
    int status;
    // The status line that prepare_status_line formed: it goes out in one send
    // with the header block (empty when nothing waits).
    char pending_status_line[64];

    void report(answerFact fact) { facts |= fact; }
    bool was_cut() const { return (facts & FACT_ANSWER_CUT) != 0; }
};

// How far the listener got with a request body that it gathers into the
// connection's buffer before the request's module runs.
enum class bodyGathering : unsigned char {
    NONE,      // nothing gathered
    GATHERED,  // as many bytes came as were wanted
    LATE,      // the body's deadline passed first
    ENDED,     // the peer ended its side first
};

// Read-ahead buffer of one client connection. Its bytes lie in an inline
// room, or in a larger one while a long head or a gathered body needs it.
struct connBuffer {
    int socket;
    std::size_t start;
    std::size_t end;
    char* data = room;
    std::size_t capacity = sizeof room;
    std::unique_ptr<char[]> grown;
    // The peer's dotted address as accept gave it (empty: ask the socket).
    char peer_addr[32];
    // While a request head is read: the listener gathered all of it there
    // will be, so the readers take nothing more from the socket.
    bool head_gathered = false;
    // Requests answered on this connection before the one being read.
    int answered = 0;
    // The bytes of head and body, from start, that the listener gathers
    // before the request is served again (0: none), and how that went.
    std::size_t request_bytes = 0;
    bodyGathering body = bodyGathering::NONE;
    // The head whose body is gathered passed its login before the wait: it
    // is served again without a second password check.
    bool login_admitted = false;
    // The configuration that login was checked under.
    std::shared_ptr<const Config> login_conf;
    char room[16384];

    connBuffer() = default;
    // data may point into the buffer itself.
    connBuffer(const connBuffer&) = delete;
    connBuffer& operator=(const connBuffer&) = delete;
};

// A module routine: initialise or execute.
using moduleRoutine = int (*)(int sock, httpRequest* req, httpResponse* resp);

struct moduleEntry {
    const char* name = nullptr;
    moduleRoutine initialize = nullptr;
    moduleRoutine execute = nullptr;
    // Executions never overlap (a module that rewrites the configuration).
    bool exclusive = false;
    // Logs, once at start, what the handler's settings leave unusable (null:
    // nothing to check).
    void (*check_settings)(const Config& c, const char* handler) = nullptr;
    // Parses a handler's settings into the module's record, at every load
    // and reload (null: the module keeps no record).
    settingsParser parse_settings = nullptr;
    // Its answers may leave the connection open (the others close it).
    bool keeps_alive = false;
    // An execution may hold its worker for long (a program run, the console).
    bool may_take_long = false;
    // Request headers that reach it whatever its extraHeaders lists, every
    // copy of each (null-terminated; null: none).
    const char* const* always_reads = nullptr;
    // It serves nobody without basic authorisation against a stored
    // password, whatever its handler's settings say.
    bool requires_login = false;
    // Looks at the request's head before anything else, the login included:
    // 0 refuses the request (null: nothing to look at).
    moduleRoutine check_head = nullptr;
    // Its login is checked before its initialise step, which reads a body.
    bool login_before_body = false;
    // Its answers, error pages included, may never be framed by another
    // page, read as another type or stored by a browser or proxy.
    bool private_answers = false;
    // The bytes of body its initialise step reads for this request (0:
    // none). The listener gathers them before the module runs, so that a
    // body that comes slowly holds no worker (null: reads no body).
    long long (*body_wanted)(const httpRequest* req) = nullptr;
};

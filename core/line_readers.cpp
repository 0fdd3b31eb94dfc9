// Line readers on sockets and the request body reader.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "core/line_readers.h"
#include "core/log.h"
#include "core/records.h"
#include "platform/io.h"
#include "platform/net.h"

namespace {

long long window_ms(int seconds) { return seconds > 0 ? static_cast<long long>(seconds) * 1000 : 0; }

// The byte source of the timed line reader: next() gives 1 and a byte, or 0
// when the deadline passed, the peer closed or the read failed.
struct socketSource {
    int sock;
    int next(unsigned char* c, long long deadline) {
        for (;;) {
            if (wait_readable_until(sock, deadline) != 1) return 0;
            long n = net_receive(sock, c, 1);
            if (n == 1) return 1;
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return 0;
        }
    }
};

// What a reader tells its caller about how the line ended.
void tell(lineEnd* how, lineEnd what) {
    if (how) *how = what;
}

// One line, the line feed kept, cut at capacity-1. Each wait for a byte may
// take the whole window: a line whose bytes keep coming is never cut short.
// A NUL ends the read: a line that holds one is refused, never read as the
// same line without it, which a reader in front of us would split otherwise.
template <class Source>
char* read_line_timed(char* buf, int capacity, int seconds, Source& source, lineEnd* how) {
    tell(how, lineEnd::NOTHING);
    if (buf == nullptr || capacity < 1) return nullptr;
    memset(buf, 0, static_cast<std::size_t>(capacity));
    const int limit = capacity - 1;
    const long long window = window_ms(seconds);
    int stored = 0;
    while (stored < limit) {
        unsigned char c = 0;
        if (source.next(&c, monotonic_ms() + window) != 1) {
            tell(how, stored > 0 ? lineEnd::CUT : lineEnd::NOTHING);
            return nullptr;
        }
        if (c == '\0') {
            tell(how, lineEnd::NUL_BYTE);
            return nullptr;
        }
        buf[stored++] = static_cast<char>(c);
        if (c == '\n') {
            tell(how, lineEnd::WHOLE);
            return buf;
        }
    }
    tell(how, lineEnd::FULL);
    return buf;
}

// Fills an empty read-ahead buffer. A request that is already waiting costs
// one recv; poll only runs when nothing is there yet. A head the listener
// gathered is all there is of it: nothing more is taken from the socket.
int refill_buffer(connBuffer* conn, long long window) {
    if (conn->head_gathered) return 0;
    long long deadline = 0;
    for (;;) {
        long n = net_receive_now(conn->socket, conn->data, conn->capacity);
        if (n > 0) {
            conn->start = 0;
            conn->end = static_cast<std::size_t>(n);
            return 1;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        if (deadline == 0) deadline = monotonic_ms() + window;
        if (wait_readable_until(conn->socket, deadline) != 1) return 0;
    }
}

// The buffered reader keeps the byte rules of read_line_timed but takes the
// bytes already held in one pass.
char* read_line_buffered(char* buf, int capacity, int seconds, connBuffer* conn, lineEnd* how) {
    tell(how, lineEnd::NOTHING);
    if (buf == nullptr || capacity < 1) return nullptr;
    const std::size_t limit = static_cast<std::size_t>(capacity) - 1;
    const long long window = window_ms(seconds);
    std::size_t stored = 0;
    char* result = nullptr;
    for (;;) {
        if (stored >= limit) {
            tell(how, lineEnd::FULL);
            result = buf;
            break;
        }
        if (conn->start >= conn->end && !refill_buffer(conn, window)) {
            tell(how, stored > 0 ? lineEnd::CUT : lineEnd::NOTHING);
            break;
        }
        const char* p = conn->data + conn->start;
        std::size_t avail = conn->end - conn->start;
        std::size_t room = limit - stored;
        std::size_t n = avail < room ? avail : room;
        const char* lf = static_cast<const char*>(memchr(p, '\n', n));
        std::size_t span = lf ? static_cast<std::size_t>(lf - p) : n;
        if (const char* nul = static_cast<const char*>(memchr(p, '\0', span))) {
            const std::size_t before = static_cast<std::size_t>(nul - p);
            memcpy(buf + stored, p, before);
            stored += before;
            conn->start += before;
            tell(how, lineEnd::NUL_BYTE);
            break;
        }
        memcpy(buf + stored, p, span);
        stored += span;
        conn->start += span;
        if (lf) {
            ++conn->start;
            buf[stored++] = '\n';
            tell(how, lineEnd::WHOLE);
            result = buf;
            break;
        }
    }
    // Nothing stale after what was read, up to the whole capacity.
    memset(buf + stored, 0, static_cast<std::size_t>(capacity) - stored);
    return result;
}

}  // namespace

char* sgets(char* buf, int capacity, int sock, int seconds, lineEnd* how) {
    socketSource source{sock};
    return read_line_timed(buf, capacity, seconds, source, how);
}

char* sgets_buffered(char* buf, int capacity, connBuffer* conn, int seconds, lineEnd* how) {
    if (conn == nullptr) {
        tell(how, lineEnd::NOTHING);
        return nullptr;
    }
    return read_line_buffered(buf, capacity, seconds, conn, how);
}

int conn_wait_data(connBuffer* conn, int seconds) {
    if (conn == nullptr) return 0;
    if (conn->start < conn->end) return 1;
    return refill_buffer(conn, window_ms(seconds));
}

long request_body_read(httpRequest* req, int sock, char* buf, std::size_t n, int seconds) {
    if (buf == nullptr) return -1;
    if (n == 0) return 0;
    connBuffer* conn = req ? req->conn : nullptr;
    if (conn != nullptr) {
        // The listener gathered the body before the module ran: what the
        // buffer holds is all of it, and the socket is never waited on here.
        std::size_t take = conn->end - conn->start;
        if (take > n) take = n;
        memcpy(buf, conn->data + conn->start, take);
        conn->start += take;
        return static_cast<long>(take);
    }
    const long long deadline = monotonic_ms() + window_ms(seconds);
    for (;;) {
        if (wait_readable_until(sock, deadline) != 1) return -1;
        long got = net_receive(sock, buf, n);
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

std::size_t conn_make_room(connBuffer* conn, std::size_t most) {
    if (conn->start > 0) {
        memmove(conn->data, conn->data + conn->start, conn->end - conn->start);
        conn->end -= conn->start;
        conn->start = 0;
    }
    if (conn->end == conn->capacity && conn->capacity < most) {
        // Doubling: the room grows with the bytes that came, not with what
        // the peer announced.
        std::size_t size = conn->capacity * 2 < most ? conn->capacity * 2 : most;
        std::unique_ptr<char[]> larger(new (std::nothrow) char[size]);
        if (larger) {
            memcpy(larger.get(), conn->data, conn->end);
            conn->grown = std::move(larger);
            conn->data = conn->grown.get();
            conn->capacity = size;
        }
    }
    const std::size_t limit = conn->capacity < most ? conn->capacity : most;
    return conn->end < limit ? limit - conn->end : 0;
}

void conn_release_room(connBuffer* conn) {
    const std::size_t held = conn->end - conn->start;
    if (!conn->grown || held > sizeof conn->room) return;
    memcpy(conn->room, conn->data + conn->start, held);
    conn->data = conn->room;
    conn->capacity = sizeof conn->room;
    conn->grown.reset();
    conn->start = 0;
    conn->end = held;
}

int socket_read_line(char* buf, int capacity, int sock) {
    if (buf == nullptr || capacity < 1) return -1;
    memset(buf, 0, static_cast<std::size_t>(capacity));
    const int limit = capacity - 1;
    int stored = 0;
    while (stored < limit) {
        char c = 0;
        long n = net_receive(sock, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            debug_logf("Invalid read result: socket error %i", error);
            errno = error;
            return -1;
        }
        if (n == 0) {
            debug_logf("Invalid read result: socket closed");
            errno = 0;
            return -1;
        }
        if (c == '\n') {
            buf[stored++] = '\n';
            return stored;
        }
        buf[stored++] = c;  // a NUL is kept: the caller must see it, never a line joined around it
    }
    return limit;
}

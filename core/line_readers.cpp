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

// One line, the line feed kept, cut at capacity-1; NULs dropped. Each wait
// for a byte may take the whole window, and a received byte that comes more
// than the window after the last stored one ends the line: a line whose bytes
// keep coming is never cut short, while a peer sending only NULs is.
template <class Source>
char* read_line_timed(char* buf, int capacity, int seconds, Source& source) {
    if (buf == nullptr || capacity < 1) return nullptr;
    memset(buf, 0, static_cast<std::size_t>(capacity));
    const int limit = capacity - 1;
    const long long window = window_ms(seconds);
    long long last = monotonic_ms();
    int stored = 0;
    while (stored < limit) {
        unsigned char c = 0;
        if (source.next(&c, monotonic_ms() + window) != 1) return nullptr;
        if (c == '\n') {
            buf[stored] = '\n';
            return buf;
        }
        if (c != '\0') {
            buf[stored++] = static_cast<char>(c);
            last = monotonic_ms();
        }
        if (monotonic_ms() - last > window) return nullptr;
    }
    return buf;
}

// Fills an empty read-ahead buffer. A request that is already waiting costs
// one recv; poll only runs when nothing is there yet. *waited tells the
// caller that time passed, so the clock is worth reading again.
int refill_buffer(connBuffer* conn, long long window, long long* wait_started, bool* waited) {
    long long deadline = 0;
    bool polled = false;
    for (;;) {
        long n = net_receive_now(conn->socket, conn->data, conn->capacity);
        if (n > 0) {
            ++conn->refills;
            conn->start = 0;
            conn->end = static_cast<std::size_t>(n);
            *waited = polled;
            return 1;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        if (!polled) {
            *wait_started = monotonic_ms();
            deadline = *wait_started + window;
            if (conn->head_deadline > 0 && conn->head_deadline < deadline) deadline = conn->head_deadline;
            polled = true;
        }
        if (wait_readable_until(conn->socket, deadline) != 1) return 0;
    }
}

// The buffered reader keeps the byte rules of read_line_timed but takes the
// bytes already held in one pass. All bytes of one refill share one time: the
// clock is read only around a wait, and without a wait everything counts as
// arriving at the call, so no dropped NUL can end the line.
char* read_line_buffered(char* buf, int capacity, int seconds, connBuffer* conn) {
    if (buf == nullptr || capacity < 1) return nullptr;
    const std::size_t limit = static_cast<std::size_t>(capacity) - 1;
    const long long window = window_ms(seconds);
    bool clocked = false;
    long long now = 0;   // time of the bytes in hand (valid once clocked)
    long long last = 0;  // time of the last stored byte (valid once clocked)
    std::size_t stored = 0;
    char* result = nullptr;
    for (;;) {
        if (stored >= limit) {
            result = buf;
            break;
        }
        if (conn->start >= conn->end) {
            long long wait_started = 0;
            bool waited = false;
            if (!refill_buffer(conn, window, &wait_started, &waited)) break;
            if (waited) {
                // Before the first wait every byte counted as "at the call".
                if (!clocked) last = wait_started;
                clocked = true;
                now = monotonic_ms();
            }
        }
        const char* p = conn->data + conn->start;
        std::size_t avail = conn->end - conn->start;
        std::size_t room = limit - stored;
        std::size_t n = avail < room ? avail : room;
        const char* lf = static_cast<const char*>(memchr(p, '\n', n));
        std::size_t span = lf ? static_cast<std::size_t>(lf - p) : n;
        bool timed_out = false;
        if (memchr(p, '\0', span) == nullptr) {
            memcpy(buf + stored, p, span);
            stored += span;
            if (span > 0) last = now;
        } else {
            // NULs take no room; each one ends the line when it comes more
            // than the window after the last stored byte.
            std::size_t i = 0;
            for (; i < span; ++i) {
                if (p[i] != '\0') {
                    buf[stored++] = p[i];
                    last = now;
                } else if (clocked && now - last > window) {
                    ++i;
                    timed_out = true;
                    break;
                }
            }
            span = i;
        }
        conn->start += span;
        if (timed_out) break;
        if (lf) {
            ++conn->start;
            buf[stored++] = '\n';
            result = buf;
            break;
        }
    }
    // Nothing stale after what was read, up to the whole capacity.
    memset(buf + stored, 0, static_cast<std::size_t>(capacity) - stored);
    return result;
}

}  // namespace

char* sgets(char* buf, int capacity, int sock, int seconds) {
    socketSource source{sock};
    return read_line_timed(buf, capacity, seconds, source);
}

char* sgets_buffered(char* buf, int capacity, connBuffer* conn, int seconds) {
    if (conn == nullptr) return nullptr;
    return read_line_buffered(buf, capacity, seconds, conn);
}

int conn_wait_data(connBuffer* conn, int seconds) {
    if (conn == nullptr) return 0;
    if (conn->start < conn->end) return 1;
    long long wait_started = 0;
    bool waited = false;
    return refill_buffer(conn, window_ms(seconds), &wait_started, &waited);
}

long request_body_read(httpRequest* req, int sock, char* buf, std::size_t n, int seconds) {
    if (buf == nullptr) return -1;
    if (n == 0) return 0;
    connBuffer* conn = req ? req->conn : nullptr;
    if (conn != nullptr && conn->start < conn->end) {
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
        if (c != '\0') buf[stored++] = c;
    }
    return limit;
}

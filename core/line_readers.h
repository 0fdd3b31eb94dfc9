// Line readers over sockets and a connection's read-ahead buffer.
#pragma once

#include <cstddef>

#include "core/records.h"

// How a line read ended: WHOLE (its line feed came), FULL (cut at the
// buffer's capacity), NUL_BYTE (a NUL came: the line is refused), CUT (the
// peer ended, went silent or failed inside the line), NOTHING (the same
// before any byte of it).
enum class lineEnd : unsigned char { WHOLE, FULL, NUL_BYTE, CUT, NOTHING };
// One line into buf (cut at capacity-1, line feed kept); buf for WHOLE and
// FULL, null otherwise. how (may be null) tells which.
char* sgets(char* buf, int capacity, int sock, int seconds, lineEnd* how = nullptr);
// sgets through a connection's read-ahead buffer (same rules, same results).
// A head the listener gathered (conn->head_gathered) is read from the buffer
// alone: where it ends, the line ends as CUT or NOTHING.
char* sgets_buffered(char* buf, int capacity, connBuffer* conn, int seconds, lineEnd* how = nullptr);
// Waits, as sgets_buffered would for its first byte, until the connection's
// buffer holds bytes: 1, or 0 when the peer closed, failed or kept silent.
int conn_wait_data(connBuffer* conn, int seconds);
// Reads one line, up to capacity - 1 bytes, one byte per receive (nothing
// after its line feed is taken); a NUL byte is stored as received. -1 when the peer closed (errno 0) or the read
// failed (errno set), so a reset is told from an orderly end.
int socket_read_line(char* buf, int capacity, int sock);
// Reads up to n bytes of the request body. With a connection buffer, from
// what the listener gathered there alone (0 once it is used up); without
// one, from the socket, waiting at most seconds. Returns bytes read, 0 at the
// end, -1 on error or time-out.
long request_body_read(httpRequest* req, int sock, char* buf, std::size_t n, int seconds);
// Moves the connection's unread bytes to the front of its buffer and
// returns the room behind them, up to most bytes held in all; a full buffer
// grows (doubling) while it holds fewer than most. 0: no room.
std::size_t conn_make_room(connBuffer* conn, std::size_t most);
// Back to the inline room once what is unread fits it.
void conn_release_room(connBuffer* conn);

// Line readers over sockets and a connection's read-ahead buffer.
#pragma once

#include <cstddef>

#include "core/records.h"

char* sgets(char* buf, int capacity, int sock, int seconds);
// sgets through a connection's read-ahead buffer (same rules, same results).
char* sgets_buffered(char* buf, int capacity, connBuffer* conn, int seconds);
// Waits, as sgets_buffered would for its first byte, until the connection's
// buffer holds bytes: 1, or 0 when the peer closed, failed or kept silent.
int conn_wait_data(connBuffer* conn, int seconds);
// Reads one line, up to capacity - 1 bytes, one byte per receive (nothing
// after its line feed is taken). -1 when the peer closed (errno 0) or the read
// failed (errno set), so a reset is told from an orderly end.
int socket_read_line(char* buf, int capacity, int sock);
// Reads up to n bytes of the request body: first what the connection's buffer
// holds, then from the socket, waiting at most seconds. Returns bytes read,
// 0 at the end of the connection, -1 on error or time-out.
long request_body_read(httpRequest* req, int sock, char* buf, std::size_t n, int seconds);
// Moves the connection's unread bytes to the front of its buffer and
// returns the room behind them, up to most bytes held in all; a full buffer
// grows (doubling) while it holds fewer than most. 0: no room.
std::size_t conn_make_room(connBuffer* conn, std::size_t most);
// Back to the inline room once what is unread fits it.
void conn_release_room(connBuffer* conn);

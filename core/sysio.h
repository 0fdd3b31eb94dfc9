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
int socket_read_line(char* buf, int capacity, int sock);
// Reads up to n bytes of the request body: first what the connection's buffer
// holds, then from the socket, waiting at most seconds. Returns bytes read,
// 0 at the end of the connection, -1 on error or time-out.
long request_body_read(httpRequest* req, int sock, char* buf, std::size_t n, int seconds);

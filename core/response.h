// Responses: status line, header block, bodies and error pages.
#pragma once

#include <cstddef>
#include <ctime>

#include "core/records.h"

// The status line is held in the response record and goes out in one send
// with the header block; a module sends its body only after the header block.
void prepare_status_line(int sock, httpRequest* req, httpResponse* resp);
// complete: 1 the whole block with its Content-type and closing blank line;
// 0 the block left for the module to go on, except that a 307 is closed;
// kHeadLeftOpen never closed, for a caller that writes its own header lines.
constexpr int kHeadLeftOpen = 2;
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
// False for the statuses whose answers never carry a body (1xx, 204, 304).
bool status_allows_body(int status);
// Sends every byte or fails (-1); never raises SIGPIPE.
int send_all(int sock, const void* data, std::size_t length);
// RFC 1123 date in English whatever the locale ("Sun, 06 Nov 1994 08:49:37 GMT").
void format_http_date(time_t when, char* out, int capacity);
// Sends exactly length bytes of the open file from its start. Returns the
// count sent: less when the client went away, a send timed out or the file
// became shorter meanwhile. With trace, every send of 8191 bytes at most is
// logged ("Wrote n of n bytes to buffer.").
long long send_file_body(int sock, int fd, long long length, int trace);

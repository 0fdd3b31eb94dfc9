// Request records and request reading.
#pragma once

#include <cstddef>
#include <span>

#include "core/config.h"
#include "core/records.h"

void init_request(httpRequest* req, httpResponse* resp);
void free_request(httpRequest* req);
// The configuration the request carries (an empty one when it carries none).
const Config& request_config(const httpRequest* req);
int get_peer_info(int sock, httpRequest* req, httpResponse* resp);
// How the reading of a request line or a header block ended.
enum class headRead : unsigned char {
    READ,     // read whole and accepted
    SILENT,   // nothing to answer: no line came, or the client's end cut one
    REFUSED,  // refused: resp->status and req->message (may be empty) say how to answer
    UNENDED,  // header lines all came whole but their empty line did not: they stand as read
};
// The request line: method, target and protocol, each separated from the
// next by exactly one blank (the protocol may be left out).
headRead get_request_line(int sock, httpRequest* req, httpResponse* resp);
// The header block: every line a token name, a colon and a value without
// control bytes but tab, or the block is refused.
headRead get_headers(int sock, httpRequest* req, httpResponse* resp);
// 1 when the bytes hold all the readers above need to take or refuse a
// request head without reading on (the empty lines the request line reader
// passes over not counted): a request line naming no protocol
// (nothing follows it), a request line and header lines up to an empty line,
// or a head they refuse as it stands (a NUL in it, a request line longer
// than they read, header lines above 64 KiB). 0: more must come.
int request_head_complete(const char* data, std::size_t length);
// What one request head may hold: every line and byte of it is read into
// memory before anything is answered.
constexpr int kMaxHeaderLines = 100;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr int kRequestLineCapacity = 2048;
// A request line of this many characters or more, its end not counted, is
// refused with 414, whether it ends in a line feed or in CR LF.
constexpr std::size_t kRequestLineMost = kRequestLineCapacity - 2;
// The headers with a field of their own, in the order the connector
// exports them.
std::span<const recordHeader> record_headers();
void add_request_param(const char* name, const char* value, httpRequest* req);
void add_extra_header(const char* name, const char* value, httpRequest* req);
int get_request_param(const char* name, char* buf, int capacity, httpRequest* req);

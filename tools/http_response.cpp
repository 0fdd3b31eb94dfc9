// The HTTP client tool: response headers, plain and chunked bodies, output,
// progress line and closing.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/coding.h"
#include "core/line_readers.h"
#include "core/strings.h"
#include "platform/io.h"
#include "platform/net.h"
#include "tools/tools.h"

long long leading_number(const char* text, long long stop_at) {
    while (*text == ' ' || *text == '\t') text++;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        if (value < stop_at) value = value * 10 + (*text - '0');
    return negative ? -value : value;
}

namespace {

// Header numbers: far beyond any length a file can have, far from overflow.
constexpr long long kHeaderNumberStop = 1000000000000000LL;
// A line of the head, a chunk-size line or a chunk terminator is read whole up
// to this many bytes, its line end included: a longer line read in pieces
// would turn its tail into a line of its own.
constexpr int kLineBytes = 8192;
constexpr long long kMaxChunk = 0x7FFFFFFF;

enum lineStatus { LINE_READ, LINE_CLOSED, LINE_FAILED, LINE_TOO_LONG, LINE_NUL };

// One whole line from the socket into line (kLineBytes + 2 bytes); *length
// gets the bytes stored. On LINE_FAILED errno tells why. A line holding a NUL
// byte is refused: read around it, "Content-Length: 3\099" would count 399.
lineStatus read_whole_line(int sock, char* line, int* length) {
    const int limit = kLineBytes + 1;
    *length = socket_read_line(line, limit + 1, sock);
    if (*length < 0) {
        *length = static_cast<int>(std::strlen(line));
        return errno == 0 ? LINE_CLOSED : LINE_FAILED;
    }
    if (*length >= limit) return LINE_TOO_LONG;
    return std::memchr(line, '\0', static_cast<std::size_t>(*length)) != nullptr ? LINE_NUL : LINE_READ;
}

void client_fail(httpClient* hc, const char* text) {
    hc->error_flag = 1;
    copy_string(text, hc->error_string, 1024);  // 1023 characters, as every step cuts it
}

int clamp_int(long long value) {
    if (value > 0x7FFFFFFF) return 0x7FFFFFFF;
    if (value < -0x7FFFFFFF) return -0x7FFFFFFF;
    return static_cast<int>(value);
}

// A chunk-size line (line end removed, trimmed) is valid when it begins with a
// hexadecimal size that fits the reader, followed by nothing, blanks or a
// chunk extension. Anything else is a protocol error, never a guess.
bool valid_chunk_size(const char* line) {
    if (hex_value(line[0]) < 0) return false;
    long long value = 0;
    const char* p = line;
    for (; hex_value(*p) >= 0; p++) {
        value = value * 16 + hex_value(*p);
        if (value > kMaxChunk) return false;
    }
    return *p == '\0' || *p == ';' || *p == ' ' || *p == '\t';
}

ssize_t receive(int sock, char* buf, std::size_t n) { return net_receive(sock, buf, n); }

// A body ends where the server closes. Its end is known only from its
// Content-Length (expected, -1 without one): one shorter lost its end on the
// way, and a reset or a failed read before the known end, or anywhere in a
// body that only the close ends, leaves the body's end unknown.
void read_plain_body(httpClient* hc, long long expected) {
    char data[4097];
    long long total = 0;
    ssize_t got = 0;
    int error = 0;
    for (;;) {
        std::memset(data, 0, sizeof(data));
        got = receive(hc->sockfd, data, sizeof(data));
        error = errno;
        if (got > 0) total += got;
        http_client_status_bar(hc, total);
        if (got <= 0) break;
        http_client_write_output(hc, data, got);
        if (hc->error_flag) return;
    }
    char text[256];
    if (got < 0 && (expected < 0 || total < expected)) {
        if (expected < 0)
            format_text(text, sizeof(text), "Connection failed after %lld body bytes: %s", total, std::strerror(error));
        else
            format_text(text, sizeof(text), "Connection failed after %lld of %lld body bytes: %s", total, expected,
                        std::strerror(error));
        client_fail(hc, text);
    } else if (total < expected) {
        format_text(text, sizeof(text), "Connection closed after %lld of %lld body bytes.", total, expected);
        client_fail(hc, text);
    }
}

// failed: the read failed (errno tells why) rather than found the end.
void chunked_body_cut(httpClient* hc, bool failed) {
    if (!failed) return client_fail(hc, "Connection closed before the last chunk of the body.");
    char text[256];
    format_text(text, sizeof(text), "Connection failed before the last chunk of the body: %s", std::strerror(errno));
    client_fail(hc, text);
}

void read_chunked_body(httpClient* hc) {
    char line[kLineBytes + 2];
    char data[4096];
    long long total = 0;
    int length = 0;
    for (;;) {
        lineStatus status = read_whole_line(hc->sockfd, line, &length);
        if (status == LINE_CLOSED || status == LINE_FAILED) return chunked_body_cut(hc, status == LINE_FAILED);
        if (status == LINE_TOO_LONG) {
            client_fail(hc, "Protocol Error, chunk size line longer than 8192 bytes.");
            return;
        }
        if (status == LINE_NUL) {
            client_fail(hc, "Protocol Error, invalid chunk size line.");
            return;
        }
        strip_crlf(line);
        trim(line);
        if (!valid_chunk_size(line)) {
            client_fail(hc, "Protocol Error, invalid chunk size line.");
            return;
        }
        long long size = hex_to_int(line);
        if (size == 0) return;
        long long received = 0;
        while (received < size) {
            long long want = size - received;
            if (want > static_cast<long long>(sizeof(data))) want = sizeof(data);
            ssize_t got = receive(hc->sockfd, data, static_cast<std::size_t>(want));
            if (got <= 0) return chunked_body_cut(hc, got < 0);
            received += got;
            total += got;
            http_client_write_output(hc, data, got);
            if (hc->error_flag) return;
            http_client_status_bar(hc, total);
        }
        status = read_whole_line(hc->sockfd, line, &length);
        if (status == LINE_CLOSED || status == LINE_FAILED) return chunked_body_cut(hc, status == LINE_FAILED);
        if (std::strcmp(line, "\r\n") != 0) {
            char text[128];
            format_text(text, sizeof(text), "Protocol Error, expecting chunk terminator but received %i,%i",
                        static_cast<int>(static_cast<signed char>(line[0])),
                        static_cast<int>(static_cast<signed char>(line[0] ? line[1] : 0)));
            client_fail(hc, text);
            return;
        }
    }
}

// A negative length gives the body no end but the close.
void take_content_length(httpClient* hc, const char* value) {
    hc->response_content_length = leading_number(value, kHeaderNumberStop);
    hc->content_length_given = hc->response_content_length >= 0 ? 1 : 0;
}

}  // namespace

int http_client_parse_header(httpClient* hc, const char* line) {
    char value[kLineBytes + 1];
    const char* colon = std::strchr(line, ':');
    copy_string(colon ? colon + 1 : "", value, sizeof(value));
    trim(value);
    if (starts_with_nocase(line, "Date"))
        copy_string(value, hc->response_date, sizeof(hc->response_date));
    else if (starts_with_nocase(line, "Expires"))
        copy_string(value, hc->response_expires, sizeof(hc->response_expires));
    else if (starts_with_nocase(line, "Content-Type"))
        copy_string(value, hc->response_content_type, sizeof(hc->response_content_type));
    else if (starts_with_nocase(line, "Server"))
        copy_string(value, hc->response_server_string, sizeof(hc->response_server_string));
    else if (starts_with_nocase(line, "Transfer-Encoding"))
        copy_string(value, hc->response_transfer_encoding, sizeof(hc->response_transfer_encoding));
    else if (starts_with_nocase(line, "Connection"))
        copy_string(value, hc->response_connection, sizeof(hc->response_connection));
    else if (starts_with_nocase(line, "Last-Modified"))
        copy_string(value, hc->response_last_modified, sizeof(hc->response_last_modified));
    else if (starts_with_nocase(line, "Status"))
        hc->response_status = clamp_int(leading_number(value, kHeaderNumberStop));
    else if (starts_with_nocase(line, "Content-Length"))
        take_content_length(hc, value);
    else if (starts_with_nocase(line, "Age"))
        hc->response_age = clamp_int(leading_number(value, kHeaderNumberStop));
    return 0;
}

int http_client_write_output(httpClient* hc, const char* bytes, long long count) {
    if (count <= 0 || hc->output_failed) return 0;
    std::FILE* to = hc->output_ofp ? hc->output_ofp : stdout;
    if (std::fwrite(bytes, 1, static_cast<std::size_t>(count), to) != static_cast<std::size_t>(count))
        http_client_output_failed(hc, errno);
    return 0;
}

void http_client_output_failed(httpClient* hc, int error) {
    if (hc->output_failed) return;
    hc->output_failed = 1;
    // The first failure is the one the run reports.
    if (hc->error_flag) return;
    char text[1024 + 64];
    if (hc->output_ofp)
        format_text(text, sizeof(text), "Cannot write output file '%s': %s", hc->output_file, std::strerror(error));
    else
        format_text(text, sizeof(text), "Cannot write standard output: %s", std::strerror(error));
    client_fail(hc, text);
}

int http_client_status_bar(httpClient* hc, long long total) {
    if (hc->stat_flag != 1 || !hc->output_ofp) return 0;
    std::fputc('\r', stdout);
    std::fflush(stdout);
    if (hc->response_content_length > 0) {
        double percent = static_cast<double>(total) * 100.0 / static_cast<double>(hc->response_content_length);
        std::printf("Read %lldk of %lldk - %.2f%% complete.", total / 1024, hc->response_content_length / 1024,
                    percent);
    } else {
        std::printf("File Size Unknown. Read %lld bytes.", total);
    }
    std::fflush(stdout);
    return 0;
}

namespace {

// The status of a status line ("HTTP/1.1 204 No Content"), 0 for another line.
int status_of_line(const char* line) {
    if (std::strncmp(line, "HTTP/", 5) != 0) return 0;
    const char* blank = std::strchr(line, ' ');
    return blank ? clamp_int(leading_number(blank, kHeaderNumberStop)) : 0;
}

// The body's length where the head tells it, -1 where only the close ends
// it: a HEAD answer, a 1xx, 204 or 304 has none whatever the header says.
long long expected_body_length(const httpClient* hc, int status) {
    if (hc->request_method == HTTP_METHOD_HEAD) return 0;
    if ((status >= 100 && status < 200) || status == 204 || status == 304) return 0;
    return hc->content_length_given ? hc->response_content_length : -1;
}

// The head ended before its empty line: the answer cannot be known whole.
void head_cut(httpClient* hc, lineStatus status, bool first) {
    if (status == LINE_TOO_LONG) return client_fail(hc, "Protocol Error, response header line longer than 8192 bytes.");
    if (status == LINE_NUL) return client_fail(hc, "Protocol Error, NUL byte in a response header line.");
    char text[256];
    const char* where = first ? "without a response" : "before the end of the response header";
    if (status == LINE_FAILED)
        format_text(text, sizeof(text), "Connection failed %s: %s", where, std::strerror(errno));
    else
        format_text(text, sizeof(text), "Connection closed %s.", where);
    client_fail(hc, text);
}

}  // namespace

int http_client_read_response(httpClient* hc) {
    char line[kLineBytes + 2];
    int status = 0;
    int length = 0;
    for (bool first = true;; first = false) {
        const lineStatus read = read_whole_line(hc->sockfd, line, &length);
        if (read != LINE_READ) {
            head_cut(hc, read, first);
            return 0;
        }
        bool last = std::strcmp(line, "\r\n") == 0 || std::strcmp(line, "\n") == 0;
        if (hc->header_flag == 1) http_client_write_output(hc, line, length);
        if (hc->error_flag) return 0;
        strip_crlf(line);
        if (first) status = status_of_line(line);
        http_client_parse_header(hc, line);
        if (last) break;
    }
    if (starts_with_nocase(hc->response_transfer_encoding, "chunked"))
        read_chunked_body(hc);
    else
        read_plain_body(hc, expected_body_length(hc, status));
    return 0;
}

int http_client_close(httpClient* hc) {
    if (hc->post_data_ifp) {
        std::fclose(hc->post_data_ifp);
        hc->post_data_ifp = nullptr;
    }
    if (hc->output_ofp) {
        std::fclose(hc->output_ofp);
        hc->output_ofp = nullptr;
    }
    if (hc->sockfd >= 0) {
        fdOwner(hc->sockfd).reset();
        hc->sockfd = -1;
    }
    return 0;
}

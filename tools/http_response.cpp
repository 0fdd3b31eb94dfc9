// The HTTP client tool: response headers, plain and chunked bodies, output,
// progress line and closing.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/coding.h"
#include "core/line_readers.h"
#include "core/request.h"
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

// The lines of one head or trailer so far. A peer that sends lines without
// end must not hold the run: the bounds are the server's own for a request
// head.
struct lineBlock {
    int lines = 0;
    std::size_t bytes = 0;
};

// Counts one line (length bytes, its end included); false, with the failure
// in the record, once the block passes its bounds. what: "response header"
// or "trailer".
bool block_takes(httpClient* hc, lineBlock* block, int length, const char* what) {
    block->bytes += static_cast<std::size_t>(length);
    if (++block->lines <= kMaxHeaderLines && block->bytes <= kMaxHeaderBytes) return true;
    char text[128];
    format_text(text, sizeof(text), "Protocol Error, %s of more than %d lines or %zu bytes.", what, kMaxHeaderLines,
                kMaxHeaderBytes);
    client_fail(hc, text);
    return false;
}

// Why a read or send failed: a time-out names the wait it outlasted.
const char* failure_reason(int error) {
    static char text[64];
    if (error != EAGAIN && error != EWOULDBLOCK && error != ETIMEDOUT) return std::strerror(error);
    format_text(text, sizeof(text), "nothing came for %d seconds", kHttpClientWaitSeconds);
    return text;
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

// A body that only the close ends: a reset or a failed read leaves its end
// unknown.
void read_plain_body(httpClient* hc) {
    char data[4097];
    long long total = 0;
    ssize_t got = 0;
    for (;;) {
        std::memset(data, 0, sizeof(data));
        got = receive(hc->sockfd, data, sizeof(data));
        if (got <= 0) break;
        total += got;
        http_client_status_bar(hc, total);
        http_client_write_output(hc, data, got);
        if (hc->error_flag) return;
    }
    if (got < 0) {
        char text[256];
        format_text(text, sizeof(text), "Connection failed after %lld body bytes: %s", total, failure_reason(errno));
        client_fail(hc, text);
    }
}

// failed: the read failed (errno tells why) rather than found the end.
void chunked_body_cut(httpClient* hc, bool failed) {
    if (!failed) return client_fail(hc, "Connection closed before the last chunk of the body.");
    char text[256];
    format_text(text, sizeof(text), "Connection failed before the last chunk of the body: %s", failure_reason(errno));
    client_fail(hc, text);
}

// After the last chunk: trailer lines up to the empty line that ends the
// body. A connection closed before it cut the answer.
void read_chunked_trailer(httpClient* hc) {
    char line[kLineBytes + 2];
    int length = 0;
    lineBlock block;
    for (;;) {
        const lineStatus status = read_whole_line(hc->sockfd, line, &length);
        if (status == LINE_CLOSED || status == LINE_FAILED) {
            if (status == LINE_CLOSED) return client_fail(hc, "Connection closed before the end of the chunked body.");
            char text[256];
            format_text(text, sizeof(text), "Connection failed before the end of the chunked body: %s",
                        failure_reason(errno));
            return client_fail(hc, text);
        }
        if (status == LINE_TOO_LONG) return client_fail(hc, "Protocol Error, trailer line longer than 8192 bytes.");
        if (status == LINE_NUL) return client_fail(hc, "Protocol Error, NUL byte in a trailer line.");
        if (std::strcmp(line, "\r\n") == 0 || std::strcmp(line, "\n") == 0) return;
        if (!block_takes(hc, &block, length, "trailer")) return;
    }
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
        // Blanks may follow the size (valid_chunk_size), never lead it.
        if (!valid_chunk_size(line)) {
            client_fail(hc, "Protocol Error, invalid chunk size line.");
            return;
        }
        long long size = hex_to_int(line);
        if (size == 0) return read_chunked_trailer(hc);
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

// The head's name and value: the name is a token right before the colon,
// the value the rest without the blanks around it.
struct fieldLine {
    std::size_t name_length = 0;
    const char* value = nullptr;
    std::size_t value_length = 0;
};

bool split_field_line(const char* line, fieldLine* field) {
    const char* colon = std::strchr(line, ':');
    if (!colon) return false;
    field->name_length = static_cast<std::size_t>(colon - line);
    if (!is_token(line, field->name_length)) return false;
    const char* value = colon + 1;
    while (is_http_blank(static_cast<unsigned char>(*value))) value++;
    std::size_t length = std::strlen(value);
    while (length > 0 && is_http_blank(static_cast<unsigned char>(value[length - 1]))) length--;
    field->value = value;
    field->value_length = length;
    return is_clean_field_value(value, length);
}

// The whole name, without regard to case: "Content-Length-X" is another field.
bool name_is(const char* line, const fieldLine& field, const char* name) {
    return field.name_length == std::strlen(name) && prefix_nocase(line, name, field.name_length);
}

// Content-Length is digits, or a list of the same digits repeated (RFC 9110
// section 8.6); two different lengths leave the body's end unknown.
void take_content_length(httpClient* hc, const char* value) {
    char item[kLineBytes + 1];
    const char* next = value;
    do {
        next = next_list_item(next, item, sizeof(item));
        long long length = 0;
        const char* p = item;
        for (; *p >= '0' && *p <= '9' && length < kHeaderNumberStop; p++) length = length * 10 + (*p - '0');
        if (item[0] == '\0' || *p != '\0') {
            client_fail(hc, "Protocol Error, invalid Content-Length.");
            return;
        }
        if (hc->content_length_given && hc->response_content_length != length) {
            client_fail(hc, "Protocol Error, two different Content-Length values.");
            return;
        }
        hc->response_content_length = length;
        hc->content_length_given = 1;
    } while (next);
}

}  // namespace

int http_client_parse_header(httpClient* hc, const char* line) {
    fieldLine field;
    if (!split_field_line(line, &field)) return 0;
    char value[kLineBytes + 1];
    copy_string(field.value, value, field.value_length + 1 < sizeof(value) ? field.value_length + 1 : sizeof(value));
    if (name_is(line, field, "Date"))
        copy_string(value, hc->response_date, sizeof(hc->response_date));
    else if (name_is(line, field, "Expires"))
        copy_string(value, hc->response_expires, sizeof(hc->response_expires));
    else if (name_is(line, field, "Content-Type"))
        copy_string(value, hc->response_content_type, sizeof(hc->response_content_type));
    else if (name_is(line, field, "Server"))
        copy_string(value, hc->response_server_string, sizeof(hc->response_server_string));
    else if (name_is(line, field, "Transfer-Encoding")) {
        // Each line is one more coding: only a single "chunked" is read.
        if (hc->transfer_encoding_lines++ == 0) {
            copy_string(value, hc->response_transfer_encoding, sizeof(hc->response_transfer_encoding));
        } else {
            char joined[sizeof(hc->response_transfer_encoding)];
            format_text(joined, sizeof(joined), "%s, %s", hc->response_transfer_encoding, value);
            copy_string(joined, hc->response_transfer_encoding, sizeof(hc->response_transfer_encoding));
        }
    } else if (name_is(line, field, "Connection"))
        copy_string(value, hc->response_connection, sizeof(hc->response_connection));
    else if (name_is(line, field, "Last-Modified"))
        copy_string(value, hc->response_last_modified, sizeof(hc->response_last_modified));
    else if (name_is(line, field, "Status"))
        hc->response_status = clamp_int(leading_number(value, kHeaderNumberStop));
    else if (name_is(line, field, "Content-Length"))
        take_content_length(hc, value);
    else if (name_is(line, field, "Age"))
        hc->response_age = clamp_int(leading_number(value, kHeaderNumberStop));
    return 0;
}

int http_client_write_output(httpClient* hc, const char* bytes, long long count) {
    if (count <= 0 || hc->output_failed) return 0;
    std::FILE* to = hc->output_ofp ? hc->output_ofp : stdout;
    if (std::fwrite(bytes, 1, static_cast<std::size_t>(count), to) != static_cast<std::size_t>(count))
        http_client_output_failed(hc, errno);
    if (to == stdout) hc->stdout_line_open = bytes[count - 1] != '\n';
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
    hc->progress_shown = 1;
    std::fputc('\r', stdout);
    std::fflush(stdout);
    if (hc->response_content_length > 0) {
        double percent = static_cast<double>(total) * 100.0 / static_cast<double>(hc->response_content_length);
        std::printf("Read %lldk of %lldk - %.2f%% complete.", total / 1024, hc->response_content_length / 1024,
                    percent);
    } else {
        std::printf("File Size Unknown. Read %lld bytes.", total);
    }
    hc->stdout_line_open = 1;
    std::fflush(stdout);
    return 0;
}

namespace {

// The status of a status line ("HTTP/1.1 204 No Content"): HTTP-version, a
// blank, three digits, then a blank and the reason or nothing. -1 for any
// other line.
int status_of_line(const char* line) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::strncmp(line, "HTTP/", 5) != 0 || !digit(line[5]) || line[6] != '.' || !digit(line[7]) ||
        line[8] != ' ' || !digit(line[9]) || !digit(line[10]) || !digit(line[11]))
        return -1;
    if (line[12] != '\0' && line[12] != ' ') return -1;
    if (line[12] == ' ' && !is_clean_field_value(line + 13, std::strlen(line + 13))) return -1;
    const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    // HTTP's classes are 1xx to 5xx: anything else tells no outcome.
    return status >= 100 && status <= 599 ? status : -1;
}

// The head ended before its empty line: the answer cannot be known whole.
void head_cut(httpClient* hc, lineStatus status, bool first, bool after_interim) {
    if (status == LINE_TOO_LONG) return client_fail(hc, "Protocol Error, response header line longer than 8192 bytes.");
    if (status == LINE_NUL) return client_fail(hc, "Protocol Error, NUL byte in a response header line.");
    char text[256];
    const char* where = !first           ? "before the end of the response header"
                        : after_interim ? "after an interim response, without a final one"
                                        : "without a response";
    if (status == LINE_FAILED)
        format_text(text, sizeof(text), "Connection failed %s: %s", where, failure_reason(errno));
    else
        format_text(text, sizeof(text), "Connection closed %s.", where);
    client_fail(hc, text);
}

// What one head said; each answer's head starts afresh.
void forget_head(httpClient* hc) {
    hc->response_status = 0;
    hc->response_content_length = 0;
    hc->content_length_given = 0;
    hc->transfer_encoding_lines = 0;
    hc->response_age = 0;
    hc->response_date[0] = hc->response_expires[0] = hc->response_content_type[0] = '\0';
    hc->response_server_string[0] = hc->response_transfer_encoding[0] = '\0';
    hc->response_connection[0] = hc->response_last_modified[0] = '\0';
}

// One head, status line to empty line: its status, or -1 after a failure.
int read_head(httpClient* hc, bool after_interim) {
    char line[kLineBytes + 2];
    int status = -1;
    int length = 0;
    lineBlock block;
    forget_head(hc);
    for (bool first = true;; first = false) {
        const lineStatus read = read_whole_line(hc->sockfd, line, &length);
        if (read != LINE_READ) {
            head_cut(hc, read, first, after_interim);
            return -1;
        }
        const bool last = std::strcmp(line, "\r\n") == 0 || std::strcmp(line, "\n") == 0;
        if (hc->header_flag == 1) http_client_write_output(hc, line, length);
        if (hc->error_flag) return -1;
        strip_crlf(line);
        if (first) {
            status = status_of_line(line);
            if (status < 0) {
                client_fail(hc, "Protocol Error, invalid status line.");
                return -1;
            }
            continue;
        }
        if (last) return status;
        if (!block_takes(hc, &block, length, "response header")) return -1;
        fieldLine field;
        if (!split_field_line(line, &field)) {
            client_fail(hc, "Protocol Error, invalid response header line.");
            return -1;
        }
        http_client_parse_header(hc, line);
        if (hc->error_flag) return -1;
    }
}

// A body of Content-Length bytes: a byte more is a protocol error. Bytes sent
// with the body are there at once; a server that keeps the connection open
// after the body, "Connection: close" notwithstanding, is waited for a second.
constexpr long long kAfterBodyWaitMs = 1000;

void read_counted_body(httpClient* hc, long long expected) {
    char data[4097];
    long long total = 0;
    char text[256];
    while (total < expected) {
        long long want = expected - total;
        if (want > static_cast<long long>(sizeof(data))) want = sizeof(data);
        ssize_t got = receive(hc->sockfd, data, static_cast<std::size_t>(want));
        if (got < 0) {
            format_text(text, sizeof(text), "Connection failed after %lld of %lld body bytes: %s", total, expected,
                        failure_reason(errno));
            return client_fail(hc, text);
        }
        if (got == 0) {
            format_text(text, sizeof(text), "Connection closed after %lld of %lld body bytes.", total, expected);
            return client_fail(hc, text);
        }
        total += got;
        http_client_status_bar(hc, total);
        http_client_write_output(hc, data, got);
        if (hc->error_flag) return;
    }
    if (wait_readable_until(hc->sockfd, monotonic_ms() + kAfterBodyWaitMs) != 1) return;
    // A reset after the whole body loses nothing.
    if (receive(hc->sockfd, data, 1) > 0) {
        format_text(text, sizeof(text), "Protocol Error, more body bytes than the Content-Length of %lld.", expected);
        client_fail(hc, text);
    }
}

// The progress line is drawn at least once, and ends with its line.
void end_progress_line(httpClient* hc) {
    if (hc->stat_flag != 1 || !hc->output_ofp) return;
    if (!hc->progress_shown) http_client_status_bar(hc, 0);
    std::fputc('\n', stdout);
    hc->stdout_line_open = 0;
    std::fflush(stdout);
}

void read_body(httpClient* hc, int status) {
    // A HEAD answer, a 204 or a 304 has no body whatever its framing says.
    if (hc->request_method == HTTP_METHOD_HEAD || status == 204 || status == 304) return;
    if (hc->transfer_encoding_lines > 0) {
        if (hc->transfer_encoding_lines == 1 && equals_nocase(hc->response_transfer_encoding, "chunked"))
            return read_chunked_body(hc);
        char text[256];
        format_text(text, sizeof(text), "Protocol Error, unsupported transfer coding: %s",
                    hc->response_transfer_encoding);
        return client_fail(hc, text);
    }
    if (hc->content_length_given) return read_counted_body(hc, hc->response_content_length);
    read_plain_body(hc);
}

}  // namespace

int http_client_read_response(httpClient* hc) {
    // Interim answers (1xx) come before the final one, unasked for too.
    // A server that sends them without end would hold the run: past
    // kHttpClientMaxInterim the answer is refused.
    int status = 0;
    for (int interim = 0;; interim++) {
        if (interim > kHttpClientMaxInterim) {
            char text[128];
            format_text(text, sizeof(text), "Protocol Error, more than %d interim responses.", kHttpClientMaxInterim);
            client_fail(hc, text);
            return 0;
        }
        status = read_head(hc, interim > 0);
        if (status < 0) return 0;
        if (status >= 200) break;
    }
    read_body(hc, status);
    end_progress_line(hc);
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

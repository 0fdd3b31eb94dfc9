// Status line, header block, the error page, and the services a module
// uses to answer with a file: its body and its date.
#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/keep_alive.h"
#include "core/log.h"
#include "core/records.h"
#include "core/response.h"
#include "core/strings.h"
#include "platform/io.h"
#include "platform/net.h"

namespace {

constexpr std::size_t kFileBuffer = 8192;
// Large enough to keep system calls few, small enough that a slow client
// cannot hold one call for long.
constexpr std::size_t kSendChunk = 1 << 20;

// RFC 1123 date in English whatever the locale. Computed here rather than by
// gmtime_r, which takes the C library's time-zone lock on every call, a lock
// that every worker serving a file would queue on.
void format_http_date_text(time_t when, char* out, int capacity) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    constexpr long long kDaySeconds = 86400;
    constexpr long long kCycleDays = 146097;  // every 400 Gregorian years
    long long seconds = static_cast<long long>(when);
    long long days = seconds / kDaySeconds;
    long long of_day = seconds % kDaySeconds;
    if (of_day < 0) {
        of_day += kDaySeconds;
        --days;
    }
    int weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1 January 1970 was a Thursday
    // The calendar date in closed form, counting years from 1 March so that
    // a leap day is the last day of its year (no loop over years or months).
    const long long shifted = days + 719468;  // days from 1 March of year 0
    const long long era = (shifted >= 0 ? shifted : shifted - (kCycleDays - 1)) / kCycleDays;
    const long long of_era = shifted - era * kCycleDays;
    const long long year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const long long day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const long long month_from_march = (5 * day_of_year + 2) / 153;
    const long long left = day_of_year - (153 * month_from_march + 2) / 5;
    const int month = static_cast<int>(month_from_march < 10 ? month_from_march + 2 : month_from_march - 10);
    const long long year = year_of_era + era * 400 + (month < 2 ? 1 : 0);
    const int day = static_cast<int>(left) + 1;
    const int hour = static_cast<int>(of_day / 3600);
    const int minute = static_cast<int>(of_day / 60 % 60);
    const int second = static_cast<int>(of_day % 60);
    if (year < 0 || year > 9999) {
        format_text(out, capacity, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[weekday], day, kMonths[month], year,
                    hour, minute, second);
        return;
    }
    // Every file answered carries one: written by hand, not by printf.
    char text[] = "Ddd, 00 Mmm 0000 00:00:00 GMT";
    auto put = [&text](int at, int value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
    };
    std::memcpy(text, kDays[weekday], 3);
    put(5, day, 2);
    std::memcpy(text + 8, kMonths[month], 3);
    put(12, static_cast<int>(year), 4);
    put(17, hour, 2);
    put(20, minute, 2);
    put(23, second, 2);
    copy_string(text, out, capacity);
}

// A number in decimal, for a header or the status line.
struct decimalText {
    char text[24];
    explicit decimalText(long long value) { *std::to_chars(text, text + sizeof text - 1, value).ptr = '\0'; }
};

// Reads and sends through one buffer, kFileBuffer - 1 bytes at a time, from
// offset on. With trace set every send is logged as the debug trace expects.
long long send_file_buffered(int sock, int fd, long long length, long long sent_total, bool trace) {
    std::unique_ptr<char[]> buffer(new char[kFileBuffer]());
    while (sent_total < length) {
        std::size_t want = static_cast<std::size_t>(
            std::min<long long>(length - sent_total, static_cast<long long>(kFileBuffer - 1)));
        long got = read_some_at(fd, buffer.get(), want, sent_total);
        if (got <= 0) break;
        int failed = send_all(sock, buffer.get(), static_cast<std::size_t>(got));
        if (trace) {
            write_logf("Wrote %i of %i bytes to buffer.", failed ? -1 : static_cast<int>(got), static_cast<int>(got));
        }
        if (failed) break;
        sent_total += got;
    }
    return sent_total;
}

// The kernel moves the file; read and send only where it cannot.
long long send_file_direct(int sock, int fd, long long length) {
    long long offset = 0;
    long long sent_total = 0;
    while (sent_total < length) {
        std::size_t want = static_cast<std::size_t>(
            std::min<long long>(length - sent_total, static_cast<long long>(kSendChunk)));
        long sent = net_send_file(sock, fd, &offset, want);
        if (sent > 0) {
            sent_total += sent;
            continue;
        }
        if (sent < 0 && (errno == EINVAL || errno == ENOSYS) && sent_total == 0) break;  // read and send instead
        return sent_total;
    }
    if (sent_total == length) return sent_total;
    return send_file_buffered(sock, fd, length, sent_total, false);
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authorititative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthroized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Time-out";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Request range not satisfiable";
        case 417: return "Expectation Failed";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Time-out";
        case 505: return "HTTP Version not supported";
        default: return "Unknown";
    }
}

constexpr std::size_t kLineCapacity = 1024;

// One header line "name: value\r\n" of at most 1023 bytes. The value stops at
// its first CR or LF, so a value can never start a line of its own.
void append_header(std::string& block, const char* name, const char* value) {
    std::size_t room = kLineCapacity - 1 - strlen(name) - 4;
    std::size_t n = strcspn(value, "\r\n");
    if (n > room) n = room;
    block += name;
    block += ": ";
    block.append(value, n);
    block += "\r\n";
}

// Escapes text into out, adding whole escapes only while the result stays
// within room bytes, so a cut never leaves half an escape.
template <typename Escape>
std::string escape_within(const char* text, std::size_t room, Escape escape) {
    std::string out;
    char piece[16];
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
        escape(*p, piece);
        std::size_t len = strlen(piece);
        if (out.size() + len > room) break;
        out += piece;
    }
    return out;
}

// JSON string content (RFC 8259). Bytes above 127 are single-byte text, sent
// as their code points so the body stays valid UTF-8.
void json_escape(unsigned char c, char* out) {
    switch (c) {
        case '"': strcpy(out, "\\\""); return;
        case '\\': strcpy(out, "\\\\"); return;
        case '\b': strcpy(out, "\\b"); return;
        case '\f': strcpy(out, "\\f"); return;
        case '\n': strcpy(out, "\\n"); return;
        case '\r': strcpy(out, "\\r"); return;
        case '\t': strcpy(out, "\\t"); return;
        default: break;
    }
    if (c < 0x20 || c >= 0x80) {
        snprintf(out, 16, "\\u%04x", c);
        return;
    }
    out[0] = static_cast<char>(c);
    out[1] = '\0';
}

// XML and HTML character data. Control characters other than tab, line
// feed and carriage return may not appear in XML at all, not even as
// references: they become "?".
void markup_escape(unsigned char c, char* out) {
    switch (c) {
        case '&': strcpy(out, "&amp;"); return;
        case '<': strcpy(out, "&lt;"); return;
        case '>': strcpy(out, "&gt;"); return;
        case '"': strcpy(out, "&quot;"); return;
        case '\'': strcpy(out, "&#39;"); return;
        default: break;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        strcpy(out, "?");
        return;
    }
    if (c >= 0x80) {
        snprintf(out, 16, "&#%d;", c);
        return;
    }
    out[0] = static_cast<char>(c);
    out[1] = '\0';
}

// A formatted piece with one %s hole, holding the escaped text, within 1023 bytes.
std::string fill_piece(const char* before, const char* after, const char* text,
                       void (*escape)(unsigned char, char*)) {
    std::size_t fixed = strlen(before) + strlen(after);
    std::size_t room = kLineCapacity - 1 > fixed ? kLineCapacity - 1 - fixed : 0;
    return std::string(before) + escape_within(text, room, escape) + after;
}

const char* const kHtmlHead[] = {
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\"> \n",
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n",
    "  <head>\n",
    "    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n",
    "    <style type=\"text/css\">\n",
    "      body { background-color:#FFFFFF; font-family:Geneva, Arial, Helvetica, sans-serif; font-size:12px;",
    "      line-height:1.6; margin:0; padding:0; color:#990000; } \n",
    "      #error_wrapper { width:800px; margin-left:auto; margin-right:auto; margin-top:20px; }\n",
    "      h1 { margin:0; font-weight:normal; }\n",
    "      #error_wrapper  h1 { color:#777779; font-size:34px; padding:10px 15px; background-color:#f7f7f7; ",
    "      border:1px solid #990000; -moz-border-radius-topleft: 5px; -moz-border-radius-topright: 5px; ",
    "      -webkit-borderradius-topleft: 5px; -webkit-borderradius-topright: 5px; }\n",
    "      h1 strong { color:#CF6E01; font-weight:bold; } \n",
    "      #error_content { padding:15px; background-color:white; border:1px solid #990000; border-top:none; ",
    "      -moz-border-radius-bottomleft: 5px; -moz-border-radius-bottomright: 5px; -webkit-borderradius-bottomleft: 5px; ",
    "      -webkit-borderradius-bottomright: 5px; } \n",
    "      #error_content h1 {font-size:18px; }\n",
    "      h2 { font-size: 12px; margin:0; font-weight:bold; }\n",
    "    </style>\n",
    "    <title>An error has occurred.</title>\n",
    "  </head>\n",
    "  <body>\n",
    "    <div id=\"error_wrapper\">\n",
    "      <h1 class=\"main_heading\"><strong>" KX_MAKER " Kalvora ZarUruziz</strong></h1> \n",
    "      <div id=\"error_content\"> \n",
};

const char* const kHtmlTail[] = {
    "        <p> The system has encountered an unrecoverable error.  Please see the system log file, and the description\n",
    "            of the error above for more information.  To continue, please select one of the following options:<br><br>\n",
    "            <ol>\n",
    "              <li><a href=\"/config\">Configure your server</a></li>\n",
    "              <li><a href=\"javascript: history.go(0);\">Refresh this page</a></li>\n",
    "              <li><a href=\"/\">Return to your default application</a></li>\n",
    "              <li>Check that your server has database licenses available for use by the skelvane process.</li>\n",
    "            </ol>\n",
    "        </p>\n",
    "      </div> \n",
    "    </div>\n",
    " </body>\n",
    "</html> \n",
};

enum class errorForm { HTML, JSON, XML };

errorForm choose_form(const httpRequest* req) {
    const char* accept = req->accept.get();
    if (equals_nocase(req->handler_name, "api")) return errorForm::JSON;
    if (!accept) return errorForm::HTML;
    if (equals_nocase(accept, "application/json") || equals_nocase(accept, "text/json") ||
        equals_nocase(accept, "*/json"))
        return errorForm::JSON;
    if (equals_nocase(accept, "application/xml") || equals_nocase(accept, "text/xml") ||
        equals_nocase(accept, "*/xml"))
        return errorForm::XML;
    return errorForm::HTML;
}

// The client's protocol is echoed only when it is one we speak.
const char* reply_protocol(const httpRequest* req) {
    if (strcmp(req->protocol, "HTTP/1.0") == 0 || strcmp(req->protocol, "HTTP/1.1") == 0) return req->protocol;
    return "HTTP/1.1";
}

// A module words the close it asked for its own way; a close the core needs
// too (an error page, a body only the close ends) is said "Close".
const char* close_announcement(const httpResponse* resp) {
    const unsigned facts = resp->facts;
    if (resp->close_word && (facts & FACT_CLOSE_ASKED) && !(facts & (FACT_ERROR_PAGE | FACT_LENGTH_UNKNOWN)))
        return resp->close_word;
    return "Close";
}

// The held status line and the header block, as one text to send; empty when
// both went out before. Marks the block sent.
std::string take_response_head(const httpRequest* req, httpResponse* resp, int complete, std::size_t room_after = 0) {
    // One allocation for the head and what the caller appends to it.
    std::string head;
    head.reserve(512 + room_after);
    head = resp->pending_status_line;
    resp->pending_status_line[0] = '\0';
    if (resp->headers_sent == 1) return head;
    if (complete == 1) append_header(head, "Content-type", resp->content_type);
    append_header(head, "Status", decimalText(resp->status).text);
    // An unannounced length is ended by closing the connection.
    if (complete == 1 && resp->content_length <= 0) resp->report(FACT_LENGTH_UNKNOWN);
    const keepAlive decision = keep_alive_decision(req, resp);
    if (decision != keepAlive::KEEP)
        append_header(head, "Connection", close_announcement(resp));
    if (resp->server[0]) append_header(head, "Server", resp->server);
    if (resp->expires[0]) append_header(head, "Expires", resp->expires);
    if (resp->pragma[0]) append_header(head, "Pragma", resp->pragma);
    const bool private_answer = req->module && req->module->private_answers;
    if (private_answer) append_header(head, "Cache-Control", "no-store");
    else if (resp->cache_control[0]) append_header(head, "Cache-Control", resp->cache_control);
    if (resp->content_length > 0) append_header(head, "Content-Length", decimalText(resp->content_length).text);
    if (resp->www_authenticate[0]) head += "WWW-Authenticate: Basic realm=\"ZarUruziz\"\r\n";
    if (resp->location[0]) append_header(head, "Location", resp->location);
    if (resp->last_modified[0]) append_header(head, "Last-Modified", resp->last_modified);
    if (resp->allow) append_header(head, "Allow", resp->allow);
    if (resp->retry_after) append_header(head, "Retry-After", resp->retry_after);
    if (private_answer) {
        head += "Content-Security-Policy: frame-ancestors 'none'\r\n";
        head += "X-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\n";
    }
    if (complete == 1 || (complete == 0 && resp->status == 307)) head += "\r\n";
    resp->headers_sent = 1;
    return head;
}

}  // namespace

int send_all(int sock, const void* data, std::size_t length) { return write_all(sock, data, length, 0); }

bool status_allows_body(int status) { return !(status >= 100 && status <= 199) && status != 204 && status != 304; }

void prepare_status_line(int sock, httpRequest* req, httpResponse* resp) {
    (void)sock;
    if (resp->status_line_sent == 1) return;
    if (req->protocol[0] == '\0') copy_string("HTTP/1.1", req->protocol, sizeof(req->protocol));
    const char* protocol = reply_protocol(req);
    const char* phrase = reason_phrase(resp->status);
    debug_logf("Sending HTTP Response, Status: %i (%s), Protocol: %s", resp->status, phrase, protocol);
    // Held until the header block goes out: one send for both. The line is at
    // most 54 bytes ("HTTP/1.x", an int, the longest phrase); put together
    // without printf, as it is for every answer.
    char* line = resp->pending_status_line;
    const std::size_t room = sizeof(resp->pending_status_line) - 1;
    std::size_t used = 0;
    const decimalText status(resp->status);
    for (const char* piece : {protocol, " ", status.text, " ", phrase, "\r\n"}) {
        std::size_t n = strnlen(piece, room - used);
        memcpy(line + used, piece, n);
        used += n;
    }
    line[used] = '\0';
    resp->status_line_sent = 1;
}

void send_pending_status_line(int sock, httpResponse* resp) {
    if (resp->pending_status_line[0] == '\0') return;
    send_all(sock, resp->pending_status_line, strlen(resp->pending_status_line));
    resp->pending_status_line[0] = '\0';
}

void send_response_headers(int sock, httpRequest* req, httpResponse* resp, int complete) {
    bool block = resp->headers_sent != 1;
    // A complete head that announces a length is followed by its body at
    // once: MSG_MORE lets TCP put the head and the body's start into one
    // segment. The body's last send (or the close) pushes it out.
    bool body_follows = block && complete == 1 && resp->content_length > 0 && strcmp(req->method, "HEAD") != 0;
    std::string head = take_response_head(req, resp, complete);
    if (!head.empty()) write_all(sock, head.data(), head.size(), body_follows ? kSendMoreFollows : 0);
    if (block) debug_logf("Sent Response headers to client.");
}

int send_response_with_body(int sock, httpRequest* req, httpResponse* resp, const char* body, std::size_t length) {
    bool block = resp->headers_sent != 1;
    if (strcmp(req->method, "HEAD") == 0 || !status_allows_body(resp->status)) length = 0;
    std::string out = take_response_head(req, resp, 1, length);
    out.append(body, length);
    int result = write_all(sock, out.data(), out.size(), 0);
    if (block) debug_logf("Sent Response headers to client.");
    return result;
}

void set_no_cache_headers(httpResponse* resp) {
    copy_string("no-cache", resp->pragma, sizeof(resp->pragma));
    copy_string("post-check=0, pre-check=0", resp->cache_control, sizeof(resp->cache_control));
    copy_string("Mon, 26 Jul 1997 05:00:00 GMT", resp->expires, sizeof(resp->expires));
}

void send_error_page(int sock, const char* title, httpRequest* req, httpResponse* resp) {
    if (!title) title = "";
    resp->report(FACT_ERROR_PAGE);
    set_no_cache_headers(resp);
    // An error never goes out as a success.
    if (resp->status == 200) resp->status = 500;
    // A length a module meant for its own body would cut this one or leave
    // the client waiting; the closed connection ends the page instead.
    if (resp->headers_sent != 1) resp->content_length = 0;
    prepare_status_line(sock, req, resp);
    // Whatever of the head has not gone out leaves with the page, in one send.
    bool block = resp->headers_sent != 1;
    // The page's own Content-type and blank line close the block, whatever the status.
    std::string out = take_response_head(req, resp, kHeadLeftOpen);

    if (char* text = req->accept.edit()) {
        std::size_t cut = strcspn(text, " ,;");
        if (cut > 0 && text[cut] != '\0') text[cut] = '\0';
    }

    // The page's text is a body: a status that has none sends only its head.
    bool head = strcmp(req->method, "HEAD") == 0 || !status_allows_body(resp->status);
    switch (choose_form(req)) {
        case errorForm::JSON: {
            out += "Content-type: application/problem+json\r\n\r\n";
            if (head) break;
            std::string before = "{\r\n\"status\": " + std::to_string(resp->status) + ",\r\n\"title\": \"";
            out += fill_piece(before.c_str(), "\"\r\n}\r\n", title, json_escape);
            break;
        }
        case errorForm::XML: {
            out += "Content-type: application/problem+xml\r\n\r\n";
            if (head) break;
            std::string before =
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<problem xmlns=\"urn:ietf:rfc:7807\">\r\n<status>" +
                std::to_string(resp->status) + "</status>\r\n<title>";
            out += fill_piece(before.c_str(), "</title>\r\n</problem>\r\n", title, markup_escape);
            break;
        }
        case errorForm::HTML: {
            out += "Content-type: text/html\r\n\r\n";
            if (head) break;
            for (const char* piece : kHtmlHead) out += piece;
            out += fill_piece("        <h2>", " </h2>\n", title, markup_escape);
            out += fill_piece("        <h2>Handler: ", " </h2>\n", req->handler_name, markup_escape);
            for (const char* piece : kHtmlTail) out += piece;
            break;
        }
    }
    send_all(sock, out.data(), out.size());
    if (block) debug_logf("Sent Response headers to client.");
}

void format_http_date(time_t when, char* out, int capacity) {
    if (out == nullptr || capacity <= 0) return;
    format_http_date_text(when, out, capacity);
}

long long send_file_body(int sock, int fd, long long length, int trace) {
    // The trace logs every send of the buffered loop; without it the kernel
    // moves the file in one call.
    return trace ? send_file_buffered(sock, fd, length, 0, true) : send_file_direct(sock, fd, length);
}

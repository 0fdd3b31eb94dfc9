// The HTTP client tool: command line, URL, connection, request and output file.
#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/entry.h"
#include "core/response.h"
#include "core/strings.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/net.h"
#include "tools/tools.h"

namespace {

constexpr int kTextChars = 1023;
constexpr const char* kUrlRequired = "URL (-u) is a required parameter.";
constexpr int kHostChars = 255;
constexpr const char* kBadPort = "URL (-u) names a port that is not a number from 1 to 65535.";

void client_fail(httpClient* hc, const char* text) {
    hc->error_flag = 1;
    copy_string(text, hc->error_string, kTextChars + 1);
}

// The option's value, or false when it would be cut: a cut URL or path names
// another resource or file.
bool take_text_option(const char* value, char* field) {
    if (std::strlen(value) > static_cast<std::size_t>(kTextChars)) {
        field[0] = '\0';
        return false;
    }
    copy_string(value, field, kTextChars + 1);
    return true;
}

// False, with the failure in the record, when the host part names a port
// that is not digits alone from 1 to 65535 ("80abc", "80:81", "80%20"): a
// port read as far as its digits go connects somewhere the URL never named.
bool cut_url(httpClient* hc) {
    trim(hc->url);
    const char* colon = std::strchr(hc->url, ':');
    char rest[kTextChars + 1];
    copy_string(colon ? colon + 1 : hc->url, rest, sizeof(rest));
    trim(rest);
    // Without "//" the URL names no host: http_host stays empty and the
    // connection step reports the look-up failure.
    if (std::strncmp(rest, "//", 2) == 0) {
        char host_part[kTextChars + 1];
        copy_string(rest + 2, host_part, sizeof(host_part));
        char* slash = std::strchr(host_part, '/');
        if (slash) *slash = '\0';
        // Host and port are split before the host is stored: a host cut to
        // its field would leave a port read from what the cut left.
        char* port = std::strchr(host_part, ':');
        if (port && port != host_part) *port = '\0';
        else port = nullptr;
        if (!copy_string(host_part, hc->http_host, kHostChars + 1)) {
            client_fail(hc, "URL (-u) names a host longer than 255 characters.");
            return false;
        }
        if (port) {
            long long number = 0;
            if (!parse_setting_number(port + 1, 1, 65535, &number)) {
                client_fail(hc, kBadPort);
                return false;
            }
            hc->http_port = static_cast<int>(number);
        }
    }
    int third = find_str(hc->url, "/", 3);
    // The URL's own bound keeps the path whole; a cut one would fetch another.
    if (!copy_string(third >= 0 ? hc->url + third : "/", hc->request_line, sizeof(hc->request_line))) {
        client_fail(hc, "URL (-u) is longer than 1023 characters.");
        return false;
    }
    return true;
}

}  // namespace

void http_client_usage() {
    print_usage_banner("HTTP Client mode");
    std::printf("-v/-?\t\t\tDisplay Version and Usage Information\n");
    std::printf("-u <url>\t\tThe URL that you wish to connect to.\n");
    std::printf("-m <method>\tThe http request method, one of POST,GET, or HEAD.\n");
    std::printf("-o <file>\t\tOutput file.  By default, the results are shown in stanard out.\n");
    std::printf("-p <file>\t\tThe system path to a file containing your url-encoded post data if applicable.\n");
    std::printf("-h\t\t\t\tIf specified, the http headers from the server will be included in the output.\n");
    std::printf("-s\t\t\t\tDisplay a status bar.  Requires the -o flag.\n");
    std::printf("\n");
}

namespace {

// What the option scan found besides the record's fields.
struct clientOptions {
    bool url_cut = false;
    bool output_cut = false;
    bool post_cut = false;
    bool show_usage = false;
    bool rejected = false;
    const char* unknown_method = nullptr;  // a -m word that names no method
};

// The method named whole, without regard to case: false for any other word
// ("PUT", "GETX"), which must not be sent as a GET.
bool take_method(httpClient* hc, const char* word) {
    if (strcasecmp(word, "post") == 0)
        hc->request_method = HTTP_METHOD_POST;
    else if (strcasecmp(word, "head") == 0)
        hc->request_method = HTTP_METHOD_HEAD;
    else if (strcasecmp(word, "get") == 0)
        hc->request_method = HTTP_METHOD_GET;
    else
        return false;
    return true;
}

// The options after the mode word, into the record.
clientOptions scan_options(httpClient* hc, int argc, char** argv) {
    std::vector<char*> args;
    if (argc > 0 && argv) args.push_back(argv[0]);
    for (int i = 2; i < argc && argv; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    const int count = static_cast<int>(args.size()) - 1;

    clientOptions found;
    optind = 0;  // a fresh scan, also when a test runs the parser twice
    optopt = 0;
    int option;
    while (!found.show_usage && count > 0 && (option = getopt(count, args.data(), "shm:u:o:p:v?")) != -1) {
        switch (option) {
            case 'u':
                found.url_cut = !take_text_option(optarg, hc->url);
                break;
            case 'o':
                found.output_cut = !take_text_option(optarg, hc->output_file);
                break;
            case 'p':
                found.post_cut = !take_text_option(optarg, hc->post_data_path);
                break;
            case 'm':
                if (!take_method(hc, optarg)) {
                    found.unknown_method = optarg;
                    found.show_usage = true;
                }
                break;
            case 'h':
                hc->header_flag = 1;
                break;
            case 's':
                hc->stat_flag = 1;
                break;
            default:  // -v, -? and everything getopt refused; nothing after it counts
                found.show_usage = true;
                found.rejected = getopt_rejected(option);
                break;
        }
    }
    return found;
}

// False, with the failure in the record, for a cut option or no URL.
bool options_usable(httpClient* hc, const clientOptions& found) {
    if (found.url_cut) {
        client_fail(hc, "URL (-u) is longer than 1023 characters.");
        return false;
    }
    if (found.output_cut) {
        client_fail(hc, "Output file (-o) is longer than 1023 characters.");
        return false;
    }
    if (found.post_cut) {
        client_fail(hc, "Post data file (-p) is longer than 1023 characters.");
        return false;
    }
    if (is_empty(hc->url)) {
        client_fail(hc, kUrlRequired);
        return false;
    }
    return true;
}

// A blank or a control character would end the request line or begin a
// header line of its own: such a URL is refused, never sent.
bool url_sendable(httpClient* hc) {
    trim(hc->url);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(hc->url); *p; p++) {
        if (*p <= ' ' || *p == 0x7F) {
            client_fail(hc, "URL (-u) holds a blank or a control character.");
            return false;
        }
    }
    return true;
}

void open_post_data(httpClient* hc) {
    fileInfo info;
    if (is_empty(hc->post_data_path)) {
        client_fail(hc, "You must specify a post data input file when selecting the POST method.");
        return;
    }
    if (file_info(hc->post_data_path, &info) != 0) {
        client_fail(hc, "stat failed, cannot open post data input file.");
        return;
    }
    if (info.kind != PATH_FILE || !(hc->post_data_ifp = open_file_stream(hc->post_data_path, "rb"))) {
        client_fail(hc, "fopen failed, cannot open post data input file.");
        return;
    }
    hc->post_len = info.size;
}

}  // namespace

httpClient* http_client_new(int argc, char** argv) {
    httpClient* hc = new (std::nothrow) httpClient{};
    if (!hc) return nullptr;
    hc->http_port = 80;
    hc->sockfd = -1;

    const clientOptions found = scan_options(hc, argc, argv);
    if (found.show_usage) {
        delete hc;
        if (found.unknown_method) std::fprintf(stderr, "http_request: unknown method for option -m: '%s'\n", found.unknown_method);
        http_client_usage();
        std::exit(checked_exit(found.rejected || found.unknown_method ? 2 : 0));
    }
    if (!options_usable(hc, found) || !url_sendable(hc) || !cut_url(hc)) return hc;
    // The socket library needs no start-up here.
    if (hc->request_method == HTTP_METHOD_POST) open_post_data(hc);
    return hc;
}

int http_client_connect(httpClient* hc) {
    char text[kTextChars + 1];
    // Anything else (https:// above all) would go out in the clear as plain HTTP.
    if (strncasecmp(hc->url, "http://", 7) != 0) {
        format_text(text, sizeof(text), "Only http:// URLs can be fetched: \"%s\"", hc->url);
        client_fail(hc, text);
        return 0;
    }
    int step = 0;
    const int wait_ms = kHttpClientWaitSeconds * 1000;
    hc->sockfd = net_connect(hc->http_host, hc->http_port, &step, wait_ms);
    // A server that takes the connection and then neither reads nor answers
    // must not hold the run: each send and read gives up after the wait.
    if (hc->sockfd >= 0 && net_set_receive_timeout(hc->sockfd, wait_ms) == 0 &&
        net_set_send_timeout(hc->sockfd, wait_ms) == 0)
        return 0;
    if (hc->sockfd >= 0) {
        format_text(text, sizeof(text), "Cannot set the connection's time-out: %s", std::strerror(errno));
        client_fail(hc, text);
        return 0;
    }
    if (step == NET_NO_HOST) {
        format_text(text, sizeof(text), "Cannot determine hostname: \"%s\"", hc->http_host);
        client_fail(hc, text);
    } else if (step == NET_NO_SOCKET) {
        client_fail(hc, "Cannot create socket.");
    } else {
        client_fail(hc, "Cannot connect to remote host (incorrect port?).");
    }
    return 0;
}

namespace {

// One piece of the request. After a failed send (a server that answered
// early and closed) nothing more is sent, but what the server answered is
// still read. A send that waits in vain for room (a server that reads
// nothing) ends the run after one wait, unless an answer already came: a
// piece sent only in part is no progress that earns another wait.
void send_piece(httpClient* hc, const char* bytes, std::size_t length) {
    if (hc->send_failed || hc->error_flag) return;
    const int room = wait_writable_until(hc->sockfd, monotonic_ms() + kHttpClientWaitSeconds * 1000);
    if (room == 1 && send_all(hc->sockfd, bytes, length) == 0) return;
    hc->send_failed = 1;
    const bool stalled = room == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    if (!stalled || wait_readable_until(hc->sockfd, monotonic_ms()) == 1) return;
    char text[128];
    format_text(text, sizeof(text), "Connection failed while sending the request: nothing could be sent for %d seconds",
                kHttpClientWaitSeconds);
    client_fail(hc, text);
}

}  // namespace

int http_client_send_request(httpClient* hc) {
    char line[2049];
    const char* method = hc->request_method == HTTP_METHOD_POST   ? "POST "
                         : hc->request_method == HTTP_METHOD_HEAD ? "HEAD "
                                                                  : "GET ";
    std::memset(line, 0, sizeof(line));
    format_text(line, sizeof(line), "%s%s HTTP/1.1\r\n", method, hc->request_line);
    send_piece(hc, line, std::strlen(line));
    std::memset(line, 0, sizeof(line));
    // The port belongs to the host a server routes by, unless it is the default.
    if (hc->http_port == 80)
        format_text(line, sizeof(line), "Host: %s\r\n", hc->http_host);
    else
        format_text(line, sizeof(line), "Host: %s:%d\r\n", hc->http_host, hc->http_port);
    send_piece(hc, line, std::strlen(line));
    std::memset(line, 0, sizeof(line));
    format_text(line, sizeof(line), "Connection: close\r\n");
    send_piece(hc, line, std::strlen(line));
    if (hc->request_method == HTTP_METHOD_POST) {
        std::memset(line, 0, sizeof(line));
        format_text(line, sizeof(line), "Content-Length: %lld\r\n", hc->post_len);
        send_piece(hc, line, std::strlen(line));
        // The usage promises url-encoded post data: a server reads the fields
        // only when the body says what it is.
        std::memset(line, 0, sizeof(line));
        format_text(line, sizeof(line), "Content-Type: application/x-www-form-urlencoded\r\n");
        send_piece(hc, line, std::strlen(line));
    }
    std::memset(line, 0, sizeof(line));
    format_text(line, sizeof(line), "User-Agent: kxAppServer/%s\r\n\r\n", get_version_string());
    send_piece(hc, line, std::strlen(line));

    if (hc->request_method == HTTP_METHOD_POST && hc->post_data_ifp) {
        // Exactly post_len bytes, NULs included, so the body agrees with its
        // Content-Length whatever happens to the file meanwhile.
        long long sent = 0;
        while (sent < hc->post_len && !hc->send_failed) {
            long long want = hc->post_len - sent;
            if (want > 2047) want = 2047;
            std::size_t got = std::fread(line, 1, static_cast<std::size_t>(want), hc->post_data_ifp);
            if (got == 0) break;
            send_piece(hc, line, got);
            sent += static_cast<long long>(got);
        }
        if (sent < hc->post_len && !hc->send_failed)
            client_fail(hc, "Cannot read the whole post data input file.");
    }
    return 0;
}

int http_client_open_output(httpClient* hc) {
    if (is_empty(hc->output_file)) return 0;
    hc->output_ofp = open_file_stream(hc->output_file, "wb");
    if (!hc->output_ofp) {
        char text[kTextChars + 1];
        format_text(text, sizeof(text), "Cannot open output file: '%s'\n", hc->output_file);
        client_fail(hc, text);
    }
    return 0;
}

namespace {

// The output's last bytes, flushed before the run's verdict: a full disk shows
// only here when the buffer held everything. True when standard output took
// every byte printed so far.
bool finish_output(httpClient* hc) {
    if (hc->output_ofp && !hc->output_failed && std::fflush(hc->output_ofp) != 0)
        http_client_output_failed(hc, errno);
    if (standard_output_written()) return true;
    if (!hc->output_ofp) http_client_output_failed(hc, errno);
    else if (!hc->error_flag) client_fail(hc, "Cannot write standard output.");
    return false;
}

}  // namespace

int http_request_main(int argc, char** argv) {
    httpClient* hc = http_client_new(argc, argv);
    if (!hc) {
        std::printf("ERROR: Cannot allocate http client.\n");
        std::fflush(stdout);
        return 1;
    }
    if (hc->error_flag == 0) http_client_connect(hc);
    if (hc->error_flag == 0) http_client_send_request(hc);
    if (hc->error_flag == 0) http_client_open_output(hc);
    if (hc->error_flag == 0) http_client_read_response(hc);
    // Where standard output cannot take the ERROR line, standard error does.
    bool printing = finish_output(hc);
    if (hc->error_flag == 1 && printing) {
        // After a cut body the ERROR line still begins a line of its own.
        if (hc->stdout_line_open) std::putchar('\n');
        std::printf("ERROR: %s\n", hc->error_string);
        printing = standard_output_written();
    }
    if (hc->error_flag == 1 && !printing) std::fprintf(stderr, "ERROR: %s\n", hc->error_string);
    int result = hc->error_flag == 1 ? 1 : 0;
    // Without its URL the run shows how to call it, as for a refused option.
    if (hc->error_flag == 1 && std::strcmp(hc->error_string, kUrlRequired) == 0) {
        http_client_usage();
        result = standard_output_written() ? 2 : 1;
    }
    http_client_close(hc);
    delete hc;
    return result;
}

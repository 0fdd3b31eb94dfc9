// The HTTP client tool: URL cutting, the request bytes, header and body
// reading, the progress line and its failures, against a small server of the
// test's own on the loopback address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "support/server_harness.h"
#include "support/test_util.h"
#include "tools/tools.h"

namespace {

using kxtest::capture_stdout;

// The tool's command line with the options: its words, and argv pointing
// into them (null-terminated).
struct ToolLine {
    // The words are owned here, and argv points into these strings' buffers. So args must not
    // change after construction, and a copy's argv would still point into the original.
    std::vector<std::string> args;
    std::vector<char*> argv;
    // The first two words are the program and the tool name, as a real command line has them.
    explicit ToolLine(const std::vector<std::string>& options) : args{"kxappsvr", "http_request"} {
        args.insert(args.end(), options.begin(), options.end());
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
    }
    // Leaves out the null that ends argv, as main's argc does.
    int argc() const { return static_cast<int>(argv.size()) - 1; }
};

// Runs the whole tool in this process; returns its standard output.
std::string http_request(const std::vector<std::string>& options) {
    ToolLine line(options);
    // rc starts at -1, which is neither of the expected values 0 and 1, so a run whose exit code
    // is never stored fails the check.
    int rc = -1;
    // The tool runs in this process with descriptor 1 swapped for a file, so everything it prints
    // to standard output, progress lines included, lands in out.
    std::string out = capture_stdout([&] { rc = http_request_main(line.argc(), line.argv.data()); });
    // A run that printed an "ERROR:" line exits with 1, any other with 0.
    EXPECT_EQ(out.find("ERROR: ") == std::string::npos ? 0 : 1, rc) << out;
    return out;
}

// A record as the command line leaves it (the caller deletes it).
httpClient* client_for(const std::vector<std::string>& options) {
    ToolLine line(options);
    // Tests whose options open files, such as a POST file or an output file, call
    // http_client_close before delete.
    return http_client_new(line.argc(), line.argv.data());
}

// Wrapped in std::string so that request_head can join it with +.
std::string version() { return get_version_string(); }

// How the server ends its side after the answer.
enum class Ending { CLOSE, KEEP_OPEN, RESET };

// One connection on a free loopback port: records the request (its header
// block and as many body bytes as its Content-Length says), answers with the
// given bytes and then closes, waits until the client closes, or resets the
// connection (SO_LINGER 0), as a server does that gives up on an answer.
struct OneShotServer {
    // listen_fd stays -1 only if socket fails. port stays 0 when binding or listening fails, and
    // then no thread starts, so a test can check port first.
    int listen_fd = -1;
    int port = 0;
    std::string response;
    Ending ending = Ending::CLOSE;
    // Written only by the serve thread; tests read it after joining that thread.
    std::string received;
    std::atomic<bool> done{false};
    std::thread thread;

    // stay_open true maps to KEEP_OPEN and false to CLOSE. RESET needs the second constructor.
    explicit OneShotServer(std::string answer, bool stay_open = false)
        : OneShotServer(std::move(answer), stay_open ? Ending::KEEP_OPEN : Ending::CLOSE) {}
    // Only the loopback address is bound, so the server is reachable from this machine alone.
    OneShotServer(std::string answer, Ending how) : response(std::move(answer)), ending(how) {
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, which getsockname reads back below.
        address.sin_port = 0;
        if (bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listen_fd, 4) != 0)
            return;
        socklen_t length = sizeof(address);
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // The thread starts last, after port is set, so url() is right as soon as the constructor
        // returns.
        thread = std::thread([this] { serve(); });
    }
    // The join comes before closing listen_fd, which serve may still be polling. A test that
    // already joined the thread leaves it unjoinable, and the join is skipped.
    ~OneShotServer() {
        if (thread.joinable()) thread.join();
        if (listen_fd >= 0) close(listen_fd);
    }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // True only when poll reports an event within ms; a timeout and a poll error both give false.
    static bool wait_readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    void serve() {
        // Exactly one connection is accepted, and serve gives up if none comes within 30000 ms.
        if (!wait_readable(listen_fd, 30000)) return;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // needed stays npos until the empty line that ends the head arrives, so the loop reads at
        // least until then.
        std::size_t needed = std::string::npos;
        char buf[4096];
        // The loop ends once needed bytes have arrived, when the client closes or fails, or after
        // 30 s with nothing to read.
        while (received.size() < needed && wait_readable(fd, 30000)) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
            std::size_t end = received.find("\r\n\r\n");
            if (end != std::string::npos && needed == std::string::npos) {
                // Example: a head whose "\r\n\r\n" starts at offset 100 and that carries
                // "Content-Length: 5000" gives needed 104 + 5000 = 5104, so received then holds
                // the head and all 5000 body bytes.
                needed = end + 4;
                std::size_t cl = received.find("Content-Length: ");
                // Only a Content-Length inside the head counts (cl < end), so body bytes that
                // happen to spell the name are not taken for it. stoul reads the digits after the
                // 16-character "Content-Length: ".
                if (cl != std::string::npos && cl < end) needed += std::stoul(received.substr(cl + 16));
            }
        }
        // The answer goes out whatever ended the loop: a whole request, the client's close, or 30
        // s of silence.
        kxtest::send_bytes(fd, response);
        if (ending == Ending::KEEP_OPEN) {
            // A client that waits here for more would hang the test: it must close.
            while (wait_readable(fd, 30000) && recv(fd, buf, sizeof(buf), 0) > 0) {
            }
        }
        if (ending == Ending::RESET) {
            // The answer reaches the client first; then the reset.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // l_onoff 1 with l_linger 0 makes close drop any unsent data and send a reset instead
            // of an orderly end.
            linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        }
        close(fd);
        done = true;
    }
};

// Builds the request the tool must send, byte for byte: the request line, Host with the port,
// Connection: close, any extra lines, then User-Agent and the empty line. Ports the kernel picks
// for OneShotServer are ephemeral, not 80, so Host names a port here.
std::string request_head(const std::string& method_and_target, int port, const std::string& extra = "") {
    return method_and_target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n" +
           extra + "User-Agent: kxAppServer/" + version() + "\r\n\r\n";
}

// One fetch: the server's answer and how it ends, what the output file must
// then hold and what the run must print.
struct FetchCase {
    std::string name;
    std::vector<std::string> options;
    std::string response;
    Ending ending;
    // output is compared only when the fetch writes to a file; printed is all of the run's
    // standard output.
    std::string output;
    std::string printed;
};

struct HttpTest : ::testing::Test {
    // Google Test builds a fresh fixture for each test, so each test gets its own folder and
    // out_file never holds an earlier test's bytes.
    kxtest::TempDir dir{"http"};
    std::string out_file() const { return dir.path + "/out.bin"; }
    // Fetches the answer while the run prints printed: into the output
    // file, which must then hold output, or (to_file false) onto standard
    // output, where printed holds all.
    void expect_fetch(const FetchCase& c, bool to_file = true) {
        OneShotServer server(c.response, c.ending);
        std::vector<std::string> options = c.options;
        // The server's URL is known only now, so it is appended after the case's own options.
        options.insert(options.end(), {"-u", server.url()});
        if (to_file) options.insert(options.end(), {"-o", out_file()});
        // http_request also checks that the exit code matches whether an ERROR line was printed.
        EXPECT_EQ(c.printed, http_request(options)) << c.name;
        // Joining here makes received and the output file final before they are read. The server's
        // destructor then finds nothing to join.
        server.thread.join();
        if (to_file) {
            EXPECT_EQ(c.output, kxtest::read_file(out_file())) << c.name;
        }
    }
};

// ---- command line ----

TEST(LeadingNumber, SignAndDigitsUntilTheStop) {
    struct Case {
        const char* text;
        long long stop_at;
        long long value;
    } cases[] = {
        {"8080", 100000000, 8080},
        {" \t-12x", 100000000, -12},
        {"+7 8", 100000000, 7},
        {"\n5", 100000000, 0},  // only blanks and tabs are skipped
        {"abc", 100000000, 0},
        {"", 100000000, 0},
        {"99999999999", 100000000, 999999999},
        {"99999999999", 1000000000000000LL, 99999999999LL},
        {"123456789012345678", 1000000000000000LL, 1234567890123456LL},
        {"-123456789012345678", 1000000000000000LL, -1234567890123456LL},
    };
    // Digits are taken while the value so far is below stop_at, after any blanks and tabs and one
    // sign. Example: "99999999999" with stop_at 100000000 reads 99999999, still below, then one
    // more digit to 999999999, and stops. With stop_at 10^15 the same text is read whole.
    for (const Case& c : cases) EXPECT_EQ(leading_number(c.text, c.stop_at), c.value) << c.text;
}

TEST(HttpUrl, CutsHostPortAndTarget) {
    struct Case {
        std::string url;
        std::string host;
        int port;
        std::string target;
    } cases[] = {
        {"http://host", "host", 80, "/"},
        {"  http://host:8080/a/b?x=1#f \t", "host", 8080, "/a/b?x=1#f"},
        {"http://host?x=1", "host?x=1", 80, "/"},
        {"http://host/?x=1", "host", 80, "/?x=1"},
        {"//host/path", "host", 80, "/path"},
        {"https://host/", "host", 80, "/"},
        {"http://:8080/", ":8080", 80, "/"},
        {"host/path", "", 80, "/"},          // no "//": no host
        {"host:8080/path", "", 80, "/"},
        // the host holds up to 255 characters
        {"http://" + std::string(255, 'h') + ":81/x", std::string(255, 'h'), 81, "/x"},
    };
    // http_client_new only cuts the URL. Whatever comes before "//" is skipped, so "https" also
    // gives port 80, and "?x=1" without a slash stays in the host. The run alone refuses other
    // schemes, as the failures test below expects.
    for (Case& c : cases) {
        httpClient* hc = client_for({"-u", c.url});
        ASSERT_NE(nullptr, hc);
        // error_string is printed so that a refused case shows why it was refused.
        EXPECT_EQ(0, hc->error_flag) << c.url << ": " << hc->error_string;
        EXPECT_EQ(c.host, std::string(hc->http_host)) << c.url;
        EXPECT_EQ(c.port, hc->http_port) << c.url;
        EXPECT_EQ(c.target, std::string(hc->request_line)) << c.url;
        delete hc;
    }
    // A port that is not digits alone from 1 to 65535 is refused, never read
    // as far as its digits go; one past the int range never overflows.
    for (const char* url : {"http://host:abc/", "http://host:81:82/x", "http://host:-5/",
                            "http://host:99999999999999999999/"}) {
        httpClient* hc = client_for({"-u", url});
        ASSERT_NE(nullptr, hc);
        EXPECT_EQ(1, hc->error_flag) << url;
        EXPECT_STREQ("URL (-u) names a port that is not a number from 1 to 65535.", hc->error_string) << url;
        delete hc;
    }
    // A longer host is refused, never cut to its first 255 characters.
    httpClient* hc = client_for({"-u", "http://" + std::string(300, 'h') + ":81/x"});
    ASSERT_NE(nullptr, hc);
    EXPECT_EQ(1, hc->error_flag);
    EXPECT_STREQ("URL (-u) names a host longer than 255 characters.", hc->error_string);
    delete hc;
}

TEST_F(HttpTest, MethodWordsAndFlags) {
    // The POST file holds 3 bytes, which post_len must report.
    std::string post_file = dir.path + "/post.txt";
    ASSERT_TRUE(kxtest::write_file(post_file, "a=1"));
    struct Case {
        std::vector<std::string> options;
        int method;
    } cases[] = {
        {{"-m", "HEAD"}, HTTP_METHOD_HEAD},
        {{"-m", "Head"}, HTTP_METHOD_HEAD},
        {{"-m", "head", "-m", "get"}, HTTP_METHOD_GET},
        {{"-m", "PoSt", "-p", post_file}, HTTP_METHOD_POST},
    };
    for (Case& c : cases) {
        std::vector<std::string> options = c.options;
        // Every case also gets a stray word, which must leave error_flag 0, and -h, -s and -o x,
        // which must set their fields whatever the method words are.
        options.insert(options.end(), {"word", "-u", "http://h/", "-h", "-s", "-o", "x"});
        httpClient* hc = client_for(options);
        ASSERT_NE(nullptr, hc);
        std::string shown = ::testing::PrintToString(c.options);
        EXPECT_EQ(c.method, hc->request_method) << shown;
        EXPECT_EQ(0, hc->error_flag) << shown << hc->error_string;
        EXPECT_EQ(1, hc->header_flag);
        EXPECT_EQ(1, hc->stat_flag);
        EXPECT_STREQ("x", hc->output_file);
        // Only POST reads the post file: HEAD and GET leave post_len at 0 and open no file.
        EXPECT_EQ(c.method == HTTP_METHOD_POST ? 3 : 0, hc->post_len) << shown;
        EXPECT_EQ(c.method == HTTP_METHOD_POST, hc->post_data_ifp != nullptr) << shown;
        // Closes the post file that the POST case opened, before delete.
        http_client_close(hc);
        delete hc;
    }
}

TEST_F(HttpTest, CommandLineFailuresConnectNowhere) {
    // Never created, so stat fails on it.
    std::string missing = dir.path + "/missing.txt";
    struct Case {
        std::vector<std::string> options;
        std::string error;
    } cases[] = {
        {{"-m", "post", "-u", "http://127.0.0.1:1/"}, "You must specify a post data input file when selecting the POST method."},
        {{"-m", "post", "-p", missing, "-u", "http://127.0.0.1:1/"}, "stat failed, cannot open post data input file."},
        {{"-m", "post", "-p", dir.path, "-u", "http://127.0.0.1:1/"}, "fopen failed, cannot open post data input file."},
        {{"-u", "http://" + std::string(1100, 'h') + "/"}, "URL (-u) is longer than 1023 characters."},
        {{"-u", "http://h/", "-o", dir.path + "/" + std::string(1100, 'o')}, "Output file (-o) is longer than 1023 characters."},
        {{"-u", "http:///path"}, "Cannot determine hostname: \"\""},
        // Other schemes are refused before anything is sent.
        {{"-u", "https://127.0.0.1:1/"}, "Only http:// URLs can be fetched: \"https://127.0.0.1:1/\""},
        {{"-u", "ftp://h/x"}, "Only http:// URLs can be fetched: \"ftp://h/x\""},
        {{"-u", "host/path"}, "Only http:// URLs can be fetched: \"host/path\""},
        {{"-u", "//host/path"}, "Only http:// URLs can be fetched: \"//host/path\""},
        // Blanks and control characters would break the request into other lines.
        {{"-u", "http://127.0.0.1:1/x\r\nX-Injected: 1"}, "URL (-u) holds a blank or a control character."},
        {{"-u", "http://127.0.0.1:1/x\nX-Injected: 1"}, "URL (-u) holds a blank or a control character."},
        {{"-u", "http://127.0.0.1:1/a b"}, "URL (-u) holds a blank or a control character."},
        {{"-u", "http://127.0.0.1:1/a\tb"}, "URL (-u) holds a blank or a control character."},
        {{"-u", "http://127.0.0.1:1/a\x7f"}, "URL (-u) holds a blank or a control character."},
        {{"-u", std::string("http://127.0.0.1:1/a\x01")}, "URL (-u) holds a blank or a control character."},
    };
    for (Case& c : cases) EXPECT_EQ("ERROR: " + c.error + "\n", http_request(c.options)) << c.error;
}

TEST_F(HttpTest, PortsThatCannotBeReachedFailToConnect) {
    // A port held by a socket that does not listen: connecting is refused, and
    // no other test can take the port meanwhile.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    int closed_port = ntohs(address.sin_port);
    const std::string error = "ERROR: Cannot connect to remote host (incorrect port?).\n";
    EXPECT_EQ(error, http_request({"-u", "http://127.0.0.1:" + std::to_string(closed_port) + "/", "-o", out_file()}));
    // A port out of range or no number is refused before any connection.
    const std::string refused = "ERROR: URL (-u) names a port that is not a number from 1 to 65535.\n";
    // 0 and 70000 lie outside 1 to 65535; "x" and "-1" are not digits alone.
    for (const std::string& port : {std::string("0"), std::string("x"), std::string("70000"), std::string("-1")}) {
        EXPECT_EQ(refused, http_request({"-u", "http://127.0.0.1:" + port + "/", "-o", out_file()})) << port;
    }
    // The socket is closed only after every run, so the port stays held throughout.
    close(fd);
    // Every run above failed before answering, so none created the file.
    EXPECT_NE(0, access(out_file().c_str(), F_OK));  // the output file comes only after the request
}

// ---- the request ----

TEST_F(HttpTest, SendsExactRequestBytes) {
    std::string post_file = dir.path + "/post.bin";
    std::string body;
    // Every seventh byte is NUL, every other fifth byte CR, every other third byte LF, and the
    // rest are letters: i = 0 gives '\0', 3 gives '\n', 5 gives '\r' and 1 gives 'b'. A body sent
    // as a C string or line by line would not arrive whole.
    for (int i = 0; i < 5000; i++) body.push_back(static_cast<char>(i % 7 == 0 ? '\0' : i % 5 == 0 ? '\r' : i % 3 == 0 ? '\n' : 'a' + i % 26));
    ASSERT_TRUE(kxtest::write_file(post_file, body));
    struct Case {
        std::vector<std::string> options;
        std::string path;
        std::string extra;
        std::string body;
    } cases[] = {
        {{}, "/a/b?x=1#f", "", ""},
        {{"-m", "head", "-p", post_file}, "/", "", ""},
        // The usage promises url-encoded post data: the body says what it is.
        {{"-m", "post", "-p", post_file}, "/form",
         "Content-Length: 5000\r\nContent-Type: application/x-www-form-urlencoded\r\n", body},
    };
    for (Case& c : cases) {
        // The answer has no body and no Content-Length, so its body ends at the server's close and
        // each run prints nothing.
        OneShotServer server("HTTP/1.1 200 OK\r\n\r\n");
        ASSERT_GT(server.port, 0);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"-u", server.url(c.path), "-o", out_file()});
        EXPECT_EQ("", http_request(options));
        server.thread.join();
        // Every case with options starts with -m, so options[1] is the method word. HEAD with -p
        // must send no body and no Content-Length, and the fragment "#f" stays in the target.
        const std::string method = c.options.empty() ? "GET" : c.options[1] == "head" ? "HEAD" : "POST";
        // received holds the head plus exactly its Content-Length of body bytes, so it equals the
        // expected request only if nothing more or less was sent.
        EXPECT_EQ(request_head(method + " " + c.path, server.port, c.extra) + c.body, server.received);
    }
}

// The Host line names the port unless it is the default one.
TEST(HttpRequestBytes, HostNamesAPortOtherThanEighty) {
    struct Case {
        std::string url;
        std::string host_line;
    } cases[] = {
        {"http://h/x", "Host: h\r\n"},
        {"http://h:80/x", "Host: h\r\n"},
        {"http://h:8080/", "Host: h:8080\r\n"},
        {"http://127.0.0.1:23100/x", "Host: 127.0.0.1:23100\r\n"},
    };
    for (Case& c : cases) {
        httpClient* hc = client_for({"-u", c.url});
        ASSERT_NE(nullptr, hc);
        int ends[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
        // A socket pair stands in for the connection: the request goes into ends[0] and is read
        // from ends[1].
        hc->sockfd = ends[0];
        // The request is sent before anything reads it, which works only while it fits in the
        // pair's buffer.
        http_client_send_request(hc);
        http_client_close(hc);
        delete hc;
        std::string sent;
        char buf[4096];
        ssize_t n;
        while ((n = recv(ends[1], buf, sizeof(buf), 0)) > 0) sent.append(buf, static_cast<std::size_t>(n));
        close(ends[1]);
        const std::size_t first_end = sent.find("\r\n");
        ASSERT_NE(std::string::npos, first_end) << c.url;
        // The Host line must be the second line, right after the request line.
        EXPECT_EQ(c.host_line, sent.substr(first_end + 2, c.host_line.size())) << c.url;
    }
}

TEST_F(HttpTest, OutputFileInMissingFolderFailsAfterTheRequest) {
    // The answer has a body, but there is no output file to take it.
    OneShotServer server("HTTP/1.1 200 OK\r\n\r\nbody");
    std::string bad = dir.path + "/no/such/out.txt";
    EXPECT_EQ("ERROR: Cannot open output file: '" + bad + "'\n\n", http_request({"-u", server.url(), "-o", bad}));
    server.thread.join();
    // received holds the whole plain GET, so the run got as far as sending the request before it
    // failed on the output file.
    EXPECT_EQ(request_head("GET /", server.port), server.received);
}

// ---- the response ----

TEST_F(HttpTest, WritesHeadersAndBodiesAsReceived) {
    // The head carries a line that ends with a bare LF ("X-Other: 1\n"), and it must reach the
    // output exactly as it came.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Other: 1\n\r\n";
    // 1500 bytes: longer than 1023, but within the 8192 bytes a head line may hold.
    const std::string long_line = "X-Long: " + std::string(1500, 'l') + "\r\n";
    // 26 bytes, which is hex 1a, the chunk size written before it below.
    const std::string chunk26 = "abcdefghijklmnopqrstuvwxyz";
    // In the terminator errors, the two bytes found after a chunk's data are printed as decimal
    // numbers: "AB" gives 65,66. "FFFFFFFFF" has nine hex digits and is refused as too large, as
    // is "-5".
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string response;
        std::string output;
        std::string printed;
        bool keep_open;
    } cases[] = {
        {"headers with -h", {"-h"}, head + "body", head + "body", "", false},
        {"body only", {}, head + "body", "body", "", false},
        {"longer than its Content-Length", {}, head + "body and more", "body",
         "ERROR: Protocol Error, more body bytes than the Content-Length of 4.\n", false},
        {"long header line", {"-h"}, "HTTP/1.1 200 OK\r\n" + long_line + "\r\nB", "HTTP/1.1 200 OK\r\n" + long_line + "\r\nB", "", false},
        {"chunked with extensions", {},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1a;name=value\r\n" + chunk26 + "\r\n3 ; x\r\nxyz\r\n0\r\n\r\n",
         chunk26 + "xyz", "", true},
        {"a coding other than chunked alone", {},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n", "",
         "ERROR: Protocol Error, unsupported transfer coding: gzip, chunked\n", false},
        {"bad chunk terminator", {},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\n4\r\nmore\r\n0\r\n\r\n", "xyz",
         "ERROR: Protocol Error, expecting chunk terminator but received 10,0\n", true},
        {"terminator of other bytes", {},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyzAB\r\n0\r\n\r\n", "xyz",
         "ERROR: Protocol Error, expecting chunk terminator but received 65,66\n", true},
        {"chunk size that is no number", {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "",
         "ERROR: Protocol Error, invalid chunk size line.\n", true},
        {"chunk size that is too large", {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFF\r\n", "",
         "ERROR: Protocol Error, invalid chunk size line.\n", true},
        {"negative chunk size", {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n", "",
         "ERROR: Protocol Error, invalid chunk size line.\n", true},
        {"closed before the empty line", {"-h"}, "HTTP/1.1 200 OK\r\nDate: x\r\n", "HTTP/1.1 200 OK\r\nDate: x\r\n",
         "ERROR: Connection closed before the end of the response header.\n", false},
        // What arrived is kept; the run says that the rest never came.
        {"closed inside a chunk", {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort", "short",
         "ERROR: Connection closed before the last chunk of the body.\n", false},
        {"closed after a whole chunk", {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n", "xyz",
         "ERROR: Connection closed before the last chunk of the body.\n", false},
        {"closed before a chunk's line end", {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz", "xyz",
         "ERROR: Connection closed before the last chunk of the body.\n", false},
        {"closed before anything", {"-h"}, "", "", "ERROR: Connection closed without a response.\n", false},
        {"closed inside the status line", {"-h"}, "HTTP/1.1 200", "", "ERROR: Connection closed without a response.\n",
         false},
        {"shorter than its Content-Length", {},
         "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n" + std::string(1000, 'b'), std::string(1000, 'b'),
         "ERROR: Connection closed after 1000 of 2048 body bytes.\n", false},
        {"no body where the status allows none", {}, "HTTP/1.1 304 Not Modified\r\nContent-Length: 2048\r\n\r\n", "",
         "", false},
    };
    // keep_open is set where the chunks alone end the body. A client that read on until the close
    // would then wait out the server's 30 s.
    for (Case& c : cases)
        expect_fetch({c.name, c.options, c.response, c.keep_open ? Ending::KEEP_OPEN : Ending::CLOSE, c.output,
                      c.printed});
}

// An answer is complete only where its end is known: the empty line ends the
// head, Content-Length or the last chunk ends the body, and only an orderly
// close ends a body that has neither. A reset or a close before that end is a
// failure, whatever arrived; one after it changes nothing.
TEST_F(HttpTest, AnswersCutBeforeTheirEndFailTheRun) {
    // The system's text for ECONNRESET, which the tool appends to its message.
    const std::string reset = "Connection reset by peer";
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A cut answer keeps what arrived before the cut: "reset inside the head" writes the status
    // line but not the half line after it.
    const FetchCase cases[] = {
        {"status line alone", {"-h"}, "HTTP/1.1 200 OK\r\n", Ending::CLOSE, "HTTP/1.1 200 OK\r\n",
         "ERROR: Connection closed before the end of the response header.\n"},
        {"headers without the empty line", {}, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", Ending::CLOSE, "",
         "ERROR: Connection closed before the end of the response header.\n"},
        {"chunked head without the empty line", {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n",
         Ending::CLOSE, "", "ERROR: Connection closed before the end of the response header.\n"},
        {"closed inside a header line", {}, "HTTP/1.1 200 OK\r\nX-Half: va", Ending::CLOSE, "",
         "ERROR: Connection closed before the end of the response header.\n"},
        {"reset before anything", {}, "", Ending::RESET, "",
         "ERROR: Connection failed without a response: " + reset + "\n"},
        {"reset inside the head", {"-h"}, "HTTP/1.1 200 OK\r\nX-Half: va", Ending::RESET, "HTTP/1.1 200 OK\r\n",
         "ERROR: Connection failed before the end of the response header: " + reset + "\n"},
        {"reset in a body that only the close ends", {}, "HTTP/1.1 200 OK\r\n\r\npart", Ending::RESET, "part",
         "ERROR: Connection failed after 4 body bytes: " + reset + "\n"},
        {"reset right after the head of such a body", {}, "HTTP/1.1 200 OK\r\n\r\n", Ending::RESET, "",
         "ERROR: Connection failed after 0 body bytes: " + reset + "\n"},
        {"reset inside a body of known length", {}, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe", Ending::RESET,
         "he", "ERROR: Connection failed after 2 of 5 body bytes: " + reset + "\n"},
        {"reset inside a chunk", {}, chunked_head + "5\r\nhe", Ending::RESET, "he",
         "ERROR: Connection failed before the last chunk of the body: " + reset + "\n"},
        {"reset before a chunk size line", {}, chunked_head + "2\r\nhe\r\n", Ending::RESET, "he",
         "ERROR: Connection failed before the last chunk of the body: " + reset + "\n"},
        // Whole answers stay whole.
        {"reset after the whole length", {}, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Ending::RESET,
         "hello", ""},
        {"reset after an empty body of length 0", {}, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Ending::RESET,
         "", ""},
        {"reset after the last chunk", {}, chunked_head + "5\r\nhello\r\n0\r\n\r\n", Ending::RESET, "hello", ""},
        {"reset after a head that has no body", {}, "HTTP/1.1 204 No Content\r\n\r\n", Ending::RESET, "", ""},
        {"reset after a HEAD answer", {"-m", "HEAD"}, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", Ending::RESET,
         "", ""},
    };
    // Each case gets its own server, and both the output file and the printed text are checked.
    for (const FetchCase& c : cases) expect_fetch(c);
}

// Interim answers (1xx) are read past to the final one; an answer that may
// carry no body has none whatever its framing says; a body is exactly its
// Content-Length or its chunks; a framing the client cannot read whole is an
// ERROR line. The server keeps the connection open where the body's end must
// come from the framing alone.
TEST_F(HttpTest, FinalAnswerIsFramedAsHttpSays) {
    // A whole answer with 5 body bytes, used after interim heads and with extra bytes after it.
    const std::string ok5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // This 103 has a header line of its own, so skipping it means reading its whole head, not only
    // its status line.
    const std::string early = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n";
    const std::string chunked_hello = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    // The Content-Length of 2 on the 100 head is ignored, so all 5 bytes of the final answer are
    // read. Repeated lengths pass only when every value agrees: "5" with "5, 5" is fine, "7, 5"
    // fails. Chunked named twice is refused like any other coding.
    const FetchCase cases[] = {
        {"103 before the answer", {}, early + ok5, Ending::CLOSE, "hello", ""},
        {"100 before the answer", {}, "HTTP/1.1 100 Continue\r\n\r\n" + ok5, Ending::CLOSE, "hello", ""},
        {"102 before a chunked answer", {}, "HTTP/1.1 102 Processing\r\n\r\n" + chunked_hello, Ending::KEEP_OPEN,
         "hello", ""},
        {"two interim heads shown with -h", {"-h"}, early + "HTTP/1.1 100 Continue\r\n\r\n" + ok5, Ending::CLOSE,
         early + "HTTP/1.1 100 Continue\r\n\r\n" + ok5, ""},
        {"interim head's length is not the answer's", {}, "HTTP/1.1 100 Continue\r\nContent-Length: 2\r\n\r\n" + ok5,
         Ending::CLOSE, "hello", ""},
        {"only an interim answer", {}, "HTTP/1.1 100 Continue\r\n\r\n", Ending::CLOSE, "",
         "ERROR: Connection closed after an interim response, without a final one.\n"},
        {"HEAD answer with chunked framing", {"-m", "HEAD"}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         Ending::KEEP_OPEN, "", ""},
        {"304 with chunked framing", {}, "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
         Ending::KEEP_OPEN, "", ""},
        {"204 with a length", {}, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", Ending::KEEP_OPEN, "", ""},
        {"exactly the length", {}, ok5, Ending::KEEP_OPEN, "hello", ""},
        {"more than the length", {}, ok5 + "EXTRA", Ending::CLOSE, "hello",
         "ERROR: Protocol Error, more body bytes than the Content-Length of 5.\n"},
        {"a longer name is no length", {}, "HTTP/1.1 200 OK\r\nContent-Length-X: 100\r\n\r\nhello", Ending::CLOSE,
         "hello", ""},
        {"the same length twice", {}, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5, 5\r\n\r\nhello",
         Ending::CLOSE, "hello", ""},
        {"two different lengths", {}, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello",
         Ending::CLOSE, "", "ERROR: Protocol Error, two different Content-Length values.\n"},
        {"two different lengths on a line", {}, "HTTP/1.1 200 OK\r\nContent-Length: 7, 5\r\n\r\nhello",
         Ending::CLOSE, "", "ERROR: Protocol Error, two different Content-Length values.\n"},
        {"a length that is no number", {}, "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", Ending::CLOSE, "",
         "ERROR: Protocol Error, invalid Content-Length.\n"},
        {"a coding other than chunked", {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhello",
         Ending::CLOSE, "", "ERROR: Protocol Error, unsupported transfer coding: gzip\n"},
        {"chunked twice", {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n", Ending::CLOSE, "",
         "ERROR: Protocol Error, unsupported transfer coding: chunked, chunked\n"},
        {"a blank before the colon", {}, "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello", Ending::CLOSE, "",
         "ERROR: Protocol Error, invalid response header line.\n"},
        {"a control byte in a value", {}, "HTTP/1.1 200 OK\r\nX-Note: a\x01" "b\r\n\r\nhello", Ending::CLOSE, "",
         "ERROR: Protocol Error, invalid response header line.\n"},
        {"a folded line", {}, "HTTP/1.1 200 OK\r\nX-Note: a\r\n b\r\n\r\nhello", Ending::CLOSE, "",
         "ERROR: Protocol Error, invalid response header line.\n"},
        {"no status line", {}, "Content-Length: 5\r\n\r\nhello", Ending::CLOSE, "",
         "ERROR: Protocol Error, invalid status line.\n"},
        {"a status that is no number", {}, "HTTP/1.1 2x0 OK\r\n\r\nhello", Ending::CLOSE, "",
         "ERROR: Protocol Error, invalid status line.\n"},
        // HTTP's classes are 1xx to 5xx: any other status tells no outcome.
        {"status 000", {}, "HTTP/1.1 000 Zero\r\nContent-Length: 5\r\n\r\nhello", Ending::CLOSE, "",
         "ERROR: Protocol Error, invalid status line.\n"},
        {"status 099", {}, "HTTP/1.1 099 Low\r\nContent-Length: 5\r\n\r\nhello", Ending::CLOSE, "",
         "ERROR: Protocol Error, invalid status line.\n"},
        {"status 600", {}, "HTTP/1.1 600 High\r\nContent-Length: 5\r\n\r\nhello", Ending::CLOSE, "",
         "ERROR: Protocol Error, invalid status line.\n"},
        {"status 999", {}, "HTTP/1.1 999 High\r\nContent-Length: 5\r\n\r\nhello", Ending::CLOSE, "",
         "ERROR: Protocol Error, invalid status line.\n"},
    };
    // The HEAD, 304 and 204 cases use KEEP_OPEN. The client must end them from the head alone,
    // without waiting for the server to close.
    for (const FetchCase& c : cases) expect_fetch(c);
}

// On standard output the ERROR line after a cut body or head begins a line
// of its own: a reader of the lines must find it.
TEST_F(HttpTest, ErrorLineAfterACutBodyBeginsItsOwnLine) {
    // Run to standard output, so printed holds the body and then the ERROR line. A body that
    // already ends with "\n", as "ab\n", gets no extra newline. The cut head shows only its whole
    // status line, whose "\r\n" ends it, and not the half line after it.
    const FetchCase cases[] = {
        {"a cut body", {}, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Ending::CLOSE, "",
         "abc\nERROR: Connection closed after 3 of 10 body bytes.\n"},
        {"a cut body ending its line", {}, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab\n", Ending::CLOSE, "",
         "ab\nERROR: Connection closed after 3 of 10 body bytes.\n"},
        {"a cut chunk", {}, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", Ending::CLOSE, "",
         "ab\nERROR: Connection closed before the last chunk of the body.\n"},
        {"a cut head", {"-h"}, "HTTP/1.1 200 OK\r\nX-Half: va", Ending::CLOSE, "",
         "HTTP/1.1 200 OK\r\nERROR: Connection closed before the end of the response header.\n"},
    };
    // to_file false: no output file is named, and c.output goes unchecked.
    for (const FetchCase& c : cases) expect_fetch(c, false);
}

// A line of the head or a chunk-size line is read whole up to 8192 bytes, its
// line end included: the tail of a long line is never taken for a line.
TEST_F(HttpTest, LongLinesAreReadWholeOrRefused) {
    // "X-Pad: " plus 1016 bytes is 1023 bytes with no line end, so the "Content-Length: 999" that
    // follows lies in the same line, past byte 1023. Taken as a line of its own, it would make the
    // client wait for 999 body bytes.
    const std::string pad = "X-Pad: " + std::string(1016, 'A');
    // 7 + 8183 + 2 = 8192 bytes, the longest line allowed; too_long below is one byte more.
    const std::string longest = "X-Max: " + std::string(8192 - 9, 'm') + "\r\n";  // 8192 bytes in all
    const std::string too_long = "X-Max: " + std::string(8192 - 8, 'm') + "\r\n";
    // In the NUL cases the string length is passed explicitly, since a string built from the
    // literal alone would end at its first NUL. A chunk extension is read past and ignored, within
    // the same 8192-byte limit on the line.
    const FetchCase cases[] = {
        {"length in the tail", {"-h"}, "HTTP/1.1 200 OK\r\n" + pad + "Content-Length: 999\r\n\r\nhello", Ending::CLOSE,
         "HTTP/1.1 200 OK\r\n" + pad + "Content-Length: 999\r\n\r\nhello", ""},
        {"coding in the tail", {}, "HTTP/1.1 200 OK\r\n" + pad + "Transfer-Encoding: chunked\r\n\r\nhello",
         Ending::CLOSE, "hello", ""},
        {"a line of 8192 bytes", {"-h"}, "HTTP/1.1 200 OK\r\n" + longest + "\r\nbody", Ending::CLOSE,
         "HTTP/1.1 200 OK\r\n" + longest + "\r\nbody", ""},
        {"a line of 8193 bytes", {}, "HTTP/1.1 200 OK\r\n" + too_long + "\r\nbody", Ending::CLOSE, "",
         "ERROR: Protocol Error, response header line longer than 8192 bytes.\n"},
        {"a chunk extension past 1023 bytes", {},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" + std::string(1100, 'e') +
             "\r\nhello\r\n0\r\n\r\n",
         Ending::CLOSE, "hello", ""},
        {"a chunk size line past 8192 bytes", {},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" + std::string(8200, 'e') +
             "\r\nhello\r\n0\r\n\r\n",
         Ending::CLOSE, "", "ERROR: Protocol Error, chunk size line longer than 8192 bytes.\n"},
        // A NUL never vanishes from a line: "3\099" must not become 399.
        {"a NUL in a header line", {}, std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\0" "99\r\n\r\nabc", 44),
         Ending::CLOSE, "", "ERROR: Protocol Error, NUL byte in a response header line.\n"},
        {"a NUL in a chunk size line", {},
         std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\0\r\nx\r\n0\r\n\r\n", 59), Ending::CLOSE, "",
         "ERROR: Protocol Error, invalid chunk size line.\n"},
        {"a NUL as the chunk's end", {},
         std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\0\r\n0\r\n\r\n", 59), Ending::CLOSE, "x",
         "ERROR: Protocol Error, expecting chunk terminator but received 0,0\n"},
    };
    // A chunk-size line with a NUL is refused as an invalid size; a NUL where a chunk's "\r\n"
    // belongs is a terminator error.
    for (const FetchCase& c : cases) expect_fetch(c);
}

// An output that cannot take the body fails the run: the file named by -o,
// or standard output, whose ERROR line then goes to standard error.
TEST_F(HttpTest, OutputThatCannotBeWrittenFailsTheRun) {
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b');
    {
        OneShotServer server(response);
        // A write to /dev/full fails with ENOSPC, and the message carries that error's text.
        EXPECT_EQ("ERROR: Cannot write output file '/dev/full': No space left on device\n",
                  http_request({"-u", server.url(), "-o", "/dev/full"}));
    }
    {
        OneShotServer server(response);
        // A separate process of the server program, since its standard output must be the device
        // itself, not the capture file that http_request uses.
        std::vector<std::string> args = {KX_SERVER_PATH, "http_request", "-u", server.url()};
        // Standard output is /dev/full: nothing of the body, nor the ERROR line, can reach it.
        kxtest::RunResult run = kxtest::run_program(args, "", {}, 60000, "/dev/full");
        // The run still exits with 1, though its ERROR line could only go to standard error.
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "ERROR: Cannot write standard output: No space left on device\n");
    }
}

TEST_F(HttpTest, BodyGoesToStandardOutputWithoutOutputFile) {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    // -s needs -o: no progress line here.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", http_request({"-s", "-h", "-u", server.url()}));
}

TEST_F(HttpTest, HeadReadsHeadersUntilTheServerCloses) {
    // The head promises 100 bytes, but an answer to HEAD has no body. The run ends without them,
    // and the output file holds nothing.
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    EXPECT_EQ("", http_request({"-m", "HEAD", "-u", server.url(), "-o", out_file()}));
    EXPECT_EQ("", kxtest::read_file(out_file()));
}

TEST_F(HttpTest, ProgressLineEndsAtTheWholeBody) {
    // 2048 bytes is 2k, so the last line must read "2k of 2k".
    std::string body(2048, 'b');
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n" + body);
    std::string printed = http_request({"-s", "-u", server.url(), "-o", out_file()});
    // Drawn once for each piece that came, never again for the close, and
    // ended with its line.
    const std::string last = "\rRead 2k of 2k - 100.00% complete.\n";
    // Asserted first, so that the substr below never starts before the beginning of the text.
    ASSERT_GE(printed.size(), last.size());
    EXPECT_EQ(last, printed.substr(printed.size() - last.size()));
    // Position 0: the output begins with a progress line, with nothing before it.
    EXPECT_EQ(0u, printed.find("\rRead ")) << printed;
    // The first and last places of the full line are the same, so it was drawn only once.
    EXPECT_EQ(printed.find("\rRead 2k of 2k"), printed.rfind("\rRead 2k of 2k")) << printed;
    // The only newline is the one ending the last line; every redraw starts with "\r" on the same
    // line.
    EXPECT_EQ(1, std::count(printed.begin(), printed.end(), '\n')) << printed;
    EXPECT_EQ(body, kxtest::read_file(out_file()));
}

TEST(HttpHeaders, StoresValuesOfKnownNames) {
    // No options: the record only serves as a place for the parsed headers.
    httpClient* hc = client_for({});
    ASSERT_NE(nullptr, hc);
    const char* lines[] = {
        "Date: Tue, 15 Nov 1994 08:12:31 GMT",
        "Expires:0",
        "content-type:   text/html; charset=x  ",
        "Server: " "0123456789012345678901234567890123456789012345678901234567890123456789"
        "0123456789012345678901234567890123456789012345678901234567890123456789",
        "Transfer-Encoding: chunked",
        "Connection: close",
        "Last-Modified: Mon, 14 Dec 2026 10:00:00 GMT",
        "Status: 404 Not Found",
        "Content-Length: 5000000000",
        "Age: 5",
        "HTTP/1.1 200 OK",
        "X-Unknown: 1",
    };
    // Each line goes through http_client_parse_header by itself. Names match without regard to
    // case, values lose their blanks at both ends, and no blank is needed after the colon
    // ("Expires:0"). Content-Length past 32 bits is kept whole. The later "HTTP/1.1 200 OK" has no
    // colon, so it leaves the 404 taken from Status.
    for (const char* line : lines) http_client_parse_header(hc, line);
    EXPECT_STREQ("Tue, 15 Nov 1994 08:12:31 GMT", hc->response_date);
    EXPECT_STREQ("0", hc->response_expires);
    EXPECT_STREQ("text/html; charset=x", hc->response_content_type);
    // The Server value has 140 characters, of which 127 are kept.
    EXPECT_EQ(127u, std::strlen(hc->response_server_string));
    EXPECT_STREQ("chunked", hc->response_transfer_encoding);
    EXPECT_STREQ("close", hc->response_connection);
    EXPECT_STREQ("Mon, 14 Dec 2026 10:00:00 GMT", hc->response_last_modified);
    EXPECT_EQ(404, hc->response_status);
    EXPECT_EQ(5000000000LL, hc->response_content_length);
    EXPECT_EQ(5, hc->response_age);
    // Names match whole: a longer name that begins with a known one is another
    // field, and a line without ":" is no field at all.
    const char* others[] = {"Dates: x", "Date", "Age-Limit: 7", "Content-Length-X: 100", "Status-Line: 500",
                            "Transfer-Encoding-Hint: gzip", "Date : y"};
    for (const char* line : others) http_client_parse_header(hc, line);
    EXPECT_STREQ("Tue, 15 Nov 1994 08:12:31 GMT", hc->response_date);
    EXPECT_EQ(5, hc->response_age);
    EXPECT_EQ(5000000000LL, hc->response_content_length);
    EXPECT_EQ(404, hc->response_status);
    EXPECT_STREQ("chunked", hc->response_transfer_encoding);
    delete hc;
}

TEST_F(HttpTest, ProgressLineTexts) {
    struct Case {
        // length is the Content-Length the bar divides by; total is the number of bytes read so
        // far.
        long long length;
        long long total;
        std::string text;
    } cases[] = {
        {2048, 1024, "\rRead 1k of 2k - 50.00% complete."},
        {0, 1024, "\rFile Size Unknown. Read 1024 bytes."},
        {1000, 1500, "\rRead 1k of 0k - 150.00% complete."},
        // sizes past 32 bits: no overflow
        {1LL << 40, 1LL << 39, "\rRead 536870912k of 1073741824k - 50.00% complete."},
    };
    // Sizes are bytes divided by 1024 and rounded down: 1000 gives 0k and 1500 gives 1k. The
    // percentage is total over length with two decimals, so 150.00% when more than the length
    // came. A Content-Length of 0 takes the unknown-size text, with the plain byte count.
    for (Case& c : cases) {
        httpClient* hc = client_for({"-s"});
        ASSERT_NE(nullptr, hc);
        // An output file is opened by hand, since -s needs -o to draw anything; the "e" in the
        // mode closes it on exec.
        hc->output_ofp = std::fopen(out_file().c_str(), "wbe");
        ASSERT_NE(nullptr, hc->output_ofp);
        hc->response_content_length = c.length;
        EXPECT_EQ(c.text, capture_stdout([&] { http_client_status_bar(hc, c.total); }));
        // With stat_flag cleared, the same call must print nothing.
        hc->stat_flag = 0;
        EXPECT_EQ("", capture_stdout([&] { http_client_status_bar(hc, c.total); }));
        // Closes the output file opened above, before delete.
        http_client_close(hc);
        delete hc;
    }
}

}  // namespace

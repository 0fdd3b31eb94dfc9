// The content modules inside the running server: keep-alive over a real
// connection, files and built-in resources with their lengths, redirects and
// error pages that close the connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "content/content.h"
#include "support/server_harness.h"

#include "content_test_util.h"

namespace {

using contenttest::header_value;

// Handlers route by the first path segment; site and moved serve the same directory, and moved
// answers a missing file with a redirect instead of a 404. The log line expected in the 404 test
// shows @DIR@ becomes the server's directory.
const char* const kConfig =
    "[handlers]\n"
    "site = mod_static\n"
    "moved = mod_static\n"
    "embedded = mod_embedded\n"
    "[mime_types]\n"
    "html = text/html\n"
    "css = text/css\n"
    "js = application/javascript\n"
    "gif = image/gif\n"
    "png = image/png\n"
    "bin = application/octet-stream\n"
    "[site]\n"
    "Directory = @DIR@/htdocs\n"
    "DefaultMime = text/plain\n"
    "DefaultResource = index.html\n"
    "[moved]\n"
    "Directory = @DIR@/htdocs\n"
    "DefaultMime = text/plain\n"
    "404Redirect = /site/index.html\n";

// Set as both access and modification time on the dated files; the Last-Modified every file test
// expects is this time.
const time_t kFileTime = 1500000000;

// More than the socket buffers of both sides hold.
std::string big_content() {
    // 16 MiB of 'f', with every 4096th byte a letter cycling A to Z (offset 4096 gives 'B'), so a
    // shifted or cut body fails the prefix comparison.
    std::string s(16 << 20, 'f');
    for (std::size_t i = 0; i < s.size(); i += 4096) s[i] = static_cast<char>('A' + i / 4096 % 26);
    return s;
}

std::string binary_content() {
    std::string s;
    // Every byte value appears, zero and CR LF included, and 70000 bytes exceed what 16 bits can
    // count. At i = 256: 1792 + 1 masked to a byte gives 1.
    for (int i = 0; i < 70000; ++i) s.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
    return s;
}

class ContentServer : public ::testing::Test {
protected:
    // The server starts once for the suite; a failure is recorded rather than thrown so every test
    // reports it from SetUp.
    static void SetUpTestSuite() {
        server_ = new kxtest::TestServer;
        kxtest::ServerSetup setup;
        setup.config = kConfig;
        setup.files = {
            {"htdocs/index.html", "<html>index</html>\n"},
            {"htdocs/data.bin", binary_content()},
            {"htdocs/big.bin", big_content()},
            {"htdocs/empty.txt", ""},
            {"htdocs/sub/note.txt", "a note\n"},
        };
        if (!kxtest::start_server(*server_, setup)) {
            start_error_ = server_->error;
            return;
        }
        // Files written this second would carry no Last-Modified.
        for (const char* file : {"index.html", "data.bin", "empty.txt", "sub/note.txt"}) {
            // Both access and modification times; big.bin keeps its write time, and its
            // Last-Modified is never checked.
            struct timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
            std::string path = server_->dir + "/htdocs/" + file;
            if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) start_error_ = "cannot date " + path;
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(start_error_.empty()) << start_error_; }

    static kxtest::TestServer* server_;
    static std::string start_error_;
};
kxtest::TestServer* ContentServer::server_ = nullptr;
std::string ContentServer::start_error_;

struct Response {
    std::string head;
    std::string body;
    // False when the head never ended or the body came short.
    bool complete = false;
};

// One response of a kept-alive connection: the head, then Content-Length
// bytes (or everything to the close when no length is announced).
Response read_response(int fd, bool head_request = false) {
    Response r;
    r.head = kxtest::read_until(fd, "\r\n\r\n");
    // A head not ending in a blank line means the connection ended first; the response stays
    // incomplete.
    if (r.head.size() < 4 || r.head.compare(r.head.size() - 4, 4, "\r\n\r\n") != 0) return r;
    bool sized = false;
    std::string length = header_value(r.head, "Content-Length", &sized);
    if (head_request) {
        // A HEAD answer announces a length but sends no body, so nothing more is read and the next
        // response starts right after the head.
        r.complete = true;
    } else if (sized) {
        std::size_t want = std::stoul(length);
        r.body = kxtest::read_length(fd, want);
        r.complete = r.body.size() == want;
    } else {
        // With no length announced, the body is everything up to the close.
        r.body = kxtest::read_until_close(fd);
        r.complete = true;
    }
    return r;
}

// Each extra header must bring its own CR LF; the final CR LF ends the head.
std::string get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

TEST_F(ContentServer, FiftyRequestsShareOneConnectionAndTheLastCloses) {
    int fd = kxtest::connect_port(server_->port);
    ASSERT_GE(fd, 0);
    for (int i = 1; i <= 50; ++i) {
        // Both modules keep the connection: alternate between them.
        const bool file = i % 2 == 1;
        ASSERT_TRUE(kxtest::send_bytes(fd, get(file ? "/site/index.html" : "/embedded/ie7.css"))) << i;
        Response r = read_response(fd);
        ASSERT_TRUE(r.complete) << "response " << i << ": " << r.head;
        EXPECT_EQ(r.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i;
        // The body read must equal the announced length.
        EXPECT_EQ(r.body.size(), std::stoul(header_value(r.head, "Content-Length"))) << i;
        bool has_connection = false;
        std::string connection = header_value(r.head, "Connection", &has_connection);
        if (i < 50) {
            // Before the last, a response carries no Connection header at all.
            EXPECT_FALSE(has_connection) << "response " << i << " keeps the connection: " << r.head;
        } else {
            // The 50th response announces the close, and the server then ends the connection.
            EXPECT_EQ(connection, "Close") << r.head;
        }
    }
    EXPECT_TRUE(kxtest::wait_closed(fd, 30000));
    close(fd);
}

TEST_F(ContentServer, ClosingRequestsEndTheConnectionAfterTheirResponse) {
    // Each must get a closing answer: HTTP/1.0 even when asking to keep alive, Connection: close
    // in any case, the unknown value Closed, and a request line with no version.
    const char* const requests[] = {
        "GET /site/index.html HTTP/1.0\r\n\r\n",
        "GET /site/index.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
        "GET /site/index.html HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET /embedded/screen.css HTTP/1.1\r\nConnection: CLOSE\r\n\r\n",
        "GET /embedded/screen.css HTTP/1.1\r\nConnection: Closed\r\n\r\n",
        "GET /site/index.html\r\n",
    };
    for (const char* request : requests) {
        int fd = kxtest::connect_port(server_->port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kxtest::send_bytes(fd, request));
        Response r = read_response(fd);
        EXPECT_TRUE(r.complete) << request;
        // Only the status is checked, not the version in the status line.
        EXPECT_NE(r.head.find(" 200 OK\r\n"), std::string::npos) << request << r.head;
        EXPECT_EQ(header_value(r.head, "Connection"), "Close") << request;
        EXPECT_TRUE(kxtest::wait_closed(fd, 30000)) << request;
        close(fd);
    }
}

TEST_F(ContentServer, FilesArriveByteForByteWithTheirHeaders) {
    struct Case {
        const char* path;
        std::string body;
        const char* type;
    };
    // The query is ignored; /site and /site/ both serve the DefaultResource; .txt has no mime
    // entry and falls back to DefaultMime.
    const Case cases[] = {
        {"/site/data.bin", binary_content(), "application/octet-stream"},
        {"/site/index.html?v=2", "<html>index</html>\n", "text/html"},
        {"/site", "<html>index</html>\n", "text/html"},
        {"/site/", "<html>index</html>\n", "text/html"},
        {"/site/sub/note.txt", "a note\n", "text/plain"},
    };
    int fd = kxtest::connect_port(server_->port);
    ASSERT_GE(fd, 0);
    for (const Case& c : cases) {
        ASSERT_TRUE(kxtest::send_bytes(fd, get(c.path)));
        Response r = read_response(fd);
        ASSERT_TRUE(r.complete) << c.path << r.head;
        EXPECT_EQ(r.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.head;
        EXPECT_EQ(header_value(r.head, "Content-type"), c.type) << c.path;
        EXPECT_EQ(header_value(r.head, "Content-Length"), std::to_string(c.body.size())) << c.path;
        // The same for every file, since SetUpTestSuite gave them all kFileTime.
        EXPECT_EQ(header_value(r.head, "Last-Modified"), "Fri, 14 Jul 2017 02:40:00 GMT") << r.head;
        // Compared through EXPECT_TRUE so a mismatch does not print 70000 bytes.
        EXPECT_TRUE(r.body == c.body) << c.path;
    }
    close(fd);
}

// A client that takes little at a time and then reads nothing for longer
// than the server's send time-out (5 s): the server gives the file up and
// resets the connection, which no client can take for a whole answer.
TEST_F(ContentServer, AFileTheClientStopsTakingEndsWithAReset) {
    int fd = kxtest::connect_port(server_->port, 10000, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kxtest::send_bytes(fd, get("/site/big.bin")));
    // Timed from sending the request.
    const auto sent = std::chrono::steady_clock::now();
    // A reset arrives while unread bytes wait; a clean end would queue
    // behind them and never show here.
    EXPECT_TRUE(kxtest::wait_peer_end(fd, 60000));
    EXPECT_GE(kxtest::seconds_since(sent), 4.0);  // not before the send time-out
    kxtest::Ending end = kxtest::read_to_end(fd);
    close(fd);
    // ECONNRESET shows a reset rather than a clean end.
    EXPECT_EQ(end.error, ECONNRESET) << strerror(end.error);
    // The head announced the full 16 MiB before the send gave up.
    EXPECT_EQ(header_value(kxtest::response_head(end.bytes), "Content-Length"), std::to_string(16 << 20));
    const std::string part = kxtest::response_body(end.bytes);
    // What did arrive is a true prefix of the file, shorter than the whole.
    EXPECT_LT(part.size(), std::size_t{16} << 20);
    EXPECT_TRUE(part == big_content().substr(0, part.size()));
}

TEST_F(ContentServer, HeadGetsNoBodyAndTheConnectionStaysUsable) {
    int fd = kxtest::connect_port(server_->port);
    ASSERT_GE(fd, 0);
    for (const char* path : {"/site/data.bin", "/embedded/screen.css"}) {
        ASSERT_TRUE(kxtest::send_bytes(fd, std::string("HEAD ") + path + " HTTP/1.1\r\n\r\n"));
        Response head = read_response(fd, true);
        ASSERT_TRUE(head.complete) << path;
        // Content-Length is still announced, though no body follows.
        EXPECT_NE(header_value(head.head, "Content-Length"), "") << head.head;
        // The next response on the connection starts right after the head.
        ASSERT_TRUE(kxtest::send_bytes(fd, get("/embedded/ie7.css")));
        Response next = read_response(fd);
        ASSERT_TRUE(next.complete) << path;
        EXPECT_EQ(next.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "after HEAD " << path << ": " << next.head;
        EXPECT_EQ(header_value(next.head, "Content-type"), "text/css");
    }
    close(fd);
}

TEST_F(ContentServer, AnEmptyFileClosesTheConnection) {
    std::string raw = kxtest::http_exchange(server_->port, get("/site/empty.txt"));
    std::string head = kxtest::response_head(raw);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
    bool sized = true;
    header_value(head, "Content-Length", &sized);
    // No Content-Length is sent for an empty file, so the client learns the end only from the
    // close.
    EXPECT_FALSE(sized);
    EXPECT_EQ(header_value(head, "Connection"), "Close");
    EXPECT_EQ(kxtest::response_body(raw), "");
}

TEST_F(ContentServer, MissingResourcesAreRedirectedOrAnswered404AndClose) {
    struct Case {
        const char* path;
        const char* status_line;
        const char* location;
    };
    // A path climbing out with .. is treated as missing: redirected under moved, 404 under site.
    const Case cases[] = {
        {"/moved/nothere.html", "HTTP/1.1 307 Temporary Redirect\r\n", "/site/index.html"},
        {"/moved/../kx_appsvr.conf", "HTTP/1.1 307 Temporary Redirect\r\n", "/site/index.html"},
        {"/site/nothere.html", "HTTP/1.1 404 Not Found\r\n", nullptr},
        {"/site/.hidden", "HTTP/1.1 404 Not Found\r\n", nullptr},
        {"/site/../kx_appsvr.conf", "HTTP/1.1 404 Not Found\r\n", nullptr},
        {"/site/sub", "HTTP/1.1 404 Not Found\r\n", nullptr},
        {"/embedded/nothing.gif", "HTTP/1.1 404 Not Found\r\n", nullptr},
        {"/embedded/", "HTTP/1.1 404 Not Found\r\n", nullptr},
    };
    for (const Case& c : cases) {
        int fd = kxtest::connect_port(server_->port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kxtest::send_bytes(fd, get(c.path)));
        // Both answers end the connection, so the whole answer is what arrives.
        std::string raw = kxtest::read_until_close(fd);
        close(fd);
        EXPECT_EQ(raw.rfind(c.status_line, 0), 0u) << c.path << "\n" << raw;
        std::string head = kxtest::response_head(raw);
        if (c.location) {
            EXPECT_EQ(header_value(head, "Location"), c.location) << c.path;
            // The exact spelling is pinned: redirects send lowercase close, the 404 answers Close.
            EXPECT_EQ(header_value(head, "Connection"), "close") << c.path;
            EXPECT_EQ(kxtest::response_body(raw), "") << c.path;
        } else {
            EXPECT_EQ(header_value(head, "Connection"), "Close") << c.path;
            EXPECT_EQ(raw.find("[mod_static]"), std::string::npos);
        }
    }
    // The built-in module logs the bare name, the file module the full path under its directory.
    std::string log = kxtest::server_log(*server_);
    EXPECT_NE(log.find("mod_embedded Cannot locate resource at nothing.gif"), std::string::npos) << log;
    EXPECT_NE(log.find("mod_static Cannot locate resource at " + server_->dir + "/htdocs/nothere.html"),
              std::string::npos);
}

TEST_F(ContentServer, EveryBuiltInResourceComesWithItsLength) {
    int count = 0;
    const builtinResource* all = builtin_resources(&count);
    int fd = kxtest::connect_port(server_->port);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < count; ++i) {
        std::string name = all[i].name;
        // Names are found without regard to case; query and later segments play no part.
        std::string path = "/embedded/" + name;
        // For every third resource from index 1, the whole path is uppercased and the 10-character
        // prefix restored, so only the name changes case: green.png is requested as
        // /embedded/GREEN.PNG.
        if (i % 3 == 1) {
            for (char& ch : path) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
            path.replace(0, 10, "/embedded/");
        }
        // Every third resource from index 2 gets a query.
        if (i % 3 == 2) path += "?x=1";
        // screen.css is requested with an extra segment that must be ignored.
        if (name == "screen.css") path = "/embedded/screen.css/more";
        ASSERT_TRUE(kxtest::send_bytes(fd, get(path)));
        Response r = read_response(fd);
        ASSERT_TRUE(r.complete) << path << r.head;
        EXPECT_EQ(r.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << path << r.head;
        EXPECT_EQ(header_value(r.head, "Content-Length"), std::to_string(all[i].size)) << path;
        // Built with the size so zero bytes in the images are compared too.
        EXPECT_TRUE(r.body == std::string(reinterpret_cast<const char*>(all[i].data), all[i].size)) << path;
        const std::string type = all[i].type;
        // The built-in types are css, js, gif and png only, as NamesTypesAndOrder lists, so png is
        // the remaining case; each maps through the config's mime_types.
        const std::string expected = type == "css"   ? "text/css"
                                     : type == "js"  ? "application/javascript"
                                     : type == "gif" ? "image/gif"
                                                     : "image/png";
        EXPECT_EQ(header_value(r.head, "Content-type"), expected) << path;
    }
    close(fd);
}

}  // namespace

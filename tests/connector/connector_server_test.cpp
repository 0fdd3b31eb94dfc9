// The connector end to end: a running server, the fake database program and
// the fake OI server, over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/server_harness.h"

namespace {

using kxtest::json_title;
using kxtest::seconds_since;
using kxtest::wait_until;
using Fields = std::map<std::string, std::string>;

// Undoes fake_dbprog's escaping: \n, \r and \t become their control bytes, and \x followed by two
// hex digits becomes one byte. Any other escaped character stands for itself, and a lone backslash
// at the end is kept.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < text.size() + 1) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

// Fields of one fake_dbprog run, from its "key=value" lines or record line.
Fields parse_fields(const std::string& text, char separator) {
    // Each item is split at its first '=', so "arg4=a=1&b=2" gives key arg4 and value "a=1&b=2".
    // Items without '=' are dropped, and a later duplicate key overwrites an earlier one. Only
    // values are unescaped.
    Fields f;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        std::size_t eq = item.find('=');
        if (item.rfind("env:", 0) == 0) eq = item.find('=', 4);
        if (eq != std::string::npos) f[item.substr(0, eq)] = unescape(item.substr(eq + 1));
        start = end + 1;
    }
    return f;
}

// The program ends its own header block, often with a bare line feed before
// the empty line.
std::string body_of(const std::string& raw) {
    // Searching for "\n\r\n" matches both "\r\n\r\n" and a bare line feed before the empty CRLF
    // line. A response with no head end yields an empty body.
    std::size_t at = raw.find("\n\r\n");
    return at == std::string::npos ? "" : raw.substr(at + 3);
}

// The whole text when there is no CRLF.
std::string status_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Counts matches that do not overlap: "aa" occurs once in "aaa".
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The answers of the scenarios big and bigcontentfile: more than the socket
// buffers of both sides hold.
std::string big_body() {
    // 32,768 lines of 512 bytes each, 16,777,216 bytes in all.
    const std::string line = std::string(511, 'b') + "\n";
    std::string body;
    body.reserve(32768 * line.size());
    for (int i = 0; i < 32768; ++i) body += line;
    return body;
}
std::string big_file() {
    // 16 << 20 is also 16,777,216 bytes. Every 4,096th byte becomes a letter cycling A to Z (byte
    // 0 'A', byte 4096 'B', byte 26*4096 'A' again), so a misplaced or repeated block no longer
    // compares equal.
    std::string file(16 << 20, 'c');
    for (std::size_t i = 0; i < file.size(); i += 4096) file[i] = static_cast<char>('A' + i / 4096 % 26);
    return file;
}

// State of the whole suite, set in SetUpTestSuite, read by the tests and released in
// TearDownTestSuite. -1 and 0 mean not started.
pid_t oi_pid = -1;
int oi_port = 0;
// OI servers that never answer: one accepts nothing (the kernel completes the
// handshake, nobody replies); the other's queue is full, so a connect waits.
int mute_oi_fd = -1;
// full_oi_filler is the connection that fills full_oi_fd's zero-length backlog. It stays open for
// the whole suite, so the server's later connects there wait.
int full_oi_fd = -1;
int mute_oi_port = 0;
int full_oi_port = 0;
int full_oi_filler = -1;
std::string oi_record;
kxtest::TestServer* server = nullptr;

// The first failure of suite setup. Each test's SetUp reports it.
std::string start_error;

// A loopback listener that never accepts; its port, or 0.
int listen_loopback(int backlog, int* fd) {
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a port; getsockname then reads the chosen one back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // Any failure returns 0 and may leave *fd open. TearDownTestSuite closes every one of these
    // descriptors that is not negative.
    if (*fd < 0 || bind(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(*fd, backlog) != 0 ||
        getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// One server and one fake OI server serve every test of the suite. Tests share rec/runs.log,
// rec/pids and frames.log, so each picks out its own entries by program name or by a count taken
// before its request.
class ConnectorServer : public ::testing::Test {
protected:
    // A failed assertion here would only skip the tests: each one fails in SetUp instead.
    static void SetUpTestSuite() {
        // A static TempDir lives until the program exits, so frames.log outlives
        // TearDownTestSuite.
        static kxtest::TempDir oi_dir("kxconn-oi");
        oi_record = oi_dir.path + "/frames.log";
        // start_fake_oi_server returns port 0 on failure and stores the child's pid in oi_pid for
        // TearDownTestSuite.
        oi_port = kxtest::start_fake_oi_server(oi_dir.path, {"--record", oi_record, "--split", "--max-seconds", "900"},
                                               &oi_pid);
        if (oi_port == 0) {
            start_error = "fake_oi_server did not come up";
            return;
        }

        mute_oi_port = listen_loopback(8, &mute_oi_fd);
        full_oi_port = listen_loopback(0, &full_oi_fd);
        full_oi_filler = kxtest::connect_port(full_oi_port, 10000);
        if (mute_oi_port == 0 || full_oi_port == 0 || full_oi_filler < 0) {
            start_error = "cannot make the silent OI listeners";
            return;
        }
        // Every silent-OI handler gets dbTimeout = 2, the bound the time-out tests measure and
        // look for in the log.
        auto oi_section = [](const char* name, int port) {
            return std::string("[") + name + "]\ndbType = OI\ndbRequired = dbHostName\ndbHostName = 127.0.0.1\n" +
                   "dbPortNum = " + std::to_string(port) + "\ndbTimeout = 2\ndbCommand = RUN [DBCMDLINE]\n";
        };

        // --record @DIR@/rec points fake_dbprog at the rec folder that setup.files creates and
        // that runs_of and pids_of read.
        const std::string fake = std::string(KX_FAKES_DIR) + "/fake_dbprog";
        const std::string prog_cmd = "dbBinary = " + fake + "\ndbCommand = [DBBINARY] --record @DIR@/rec [DBCMDLINE]\n";
        kxtest::ServerSetup setup;
        // Each section sets the one setting its tests exercise. maxRequest = 128 makes chunks,
        // dbVarMode 1 to 4 chooses the standard input modes, maxContentLength = 64 limits bodies,
        // dbFails = 3 bounds the runs of a failing program, and dbTimeout = 2 bounds a silent
        // program.
        setup.config =
            "[behavior]\nDefaultHandler = home\n"
            "[handlers]\napp = mod_kxconnector\napp2 = rir_ovozeveruduzudu\nfails = mod_kxconnector\n"
            "missing = mod_kxconnector\nchunk = mod_kxconnector\nstdin1 = mod_kxconnector\n"
            "stdin2 = mod_kxconnector\nstdin3 = mod_kxconnector\nstdin4 = mod_kxconnector\n"
            "body = mod_kxconnector\noi = mod_kxconnector\noibig = mod_kxconnector\noidown = mod_kxconnector\n"
            "secret = mod_kxconnector\nslow = mod_kxconnector\nslowoi = mod_kxconnector\n"
            "muteoi = mod_kxconnector\nfulloi = mod_kxconnector\n"
            "[content_types]\ntext/plain = text\n"
            "[app]\ndbType = D3\ndbRequired = dbBinary\n" + prog_cmd +
            "dbWorkingDir = @DIR@/work1\ndbAccount = ONE\ndbEnvVars = KXT_HANDLER=one, KXT_ACCT=[DBACCOUNT]\n"
            "[app2]\ndbType = D3\ndbRequired = dbBinary\n" + prog_cmd +
            "dbWorkingDir = @DIR@/work2\ndbEnvVars = KXT_HANDLER=two\n"
            "[fails]\ndbType = D3\ndbRequired = dbBinary\ndbFails = 3\n" + prog_cmd +
            "[missing]\ndbType = D3\ndbRequired = dbType\ndbCommand = /nonexistent/kx-no-such-program [DBCMDLINE]\n"
            "[chunk]\ndbType = D3\ndbRequired = dbBinary\nmaxRequest = 128\n" + prog_cmd +
            "[stdin1]\ndbType = D3\ndbRequired = dbBinary\nmaxRequest = 128\ndbVarMode = 1\n" + prog_cmd +
            "[stdin2]\ndbType = D3\ndbRequired = dbBinary\nmaxRequest = 128\ndbVarMode = 2\n" + prog_cmd +
            "[stdin3]\ndbType = D3\ndbRequired = dbBinary\nmaxRequest = 128\ndbVarMode = 3\n" + prog_cmd +
            "[stdin4]\ndbType = D3\ndbRequired = dbBinary\nmaxRequest = 128\ndbVarMode = 4\ndbBinary = " + fake +
            "\ndbCommand = [DBBINARY] --record @DIR@/rec --scenario echo [DBCMDLINE]\n"
            "[body]\ndbType = D3\ndbRequired = dbBinary\nmaxContentLength = 64\n" + prog_cmd +
            "[oi]\ndbType = oi\ndbRequired = dbHostName, dbPortNum\ndbHostName = 127.0.0.1\ndbPortNum = " +
            std::to_string(oi_port) +
            "\ndbUsername = u1\ndbPassword = pw1\ndbAppName = APP\nmaxRequest = 128\ndbVarMode = 1\n"
            "dbCommand = RUN [DBCMDLINE]\n"
            "[oibig]\ndbType = OI\ndbRequired = dbHostName\ndbHostName = 127.0.0.1\ndbPortNum = " +
            std::to_string(oi_port) + "\nmaxRequest = 8192\ndbCommand = RUN [DBCMDLINE]\n"
            "[oidown]\ndbType = OI\ndbRequired = dbHostName\ndbHostName = 127.0.0.1\ndbPortNum = 1\n"
            "dbCommand = RUN [DBCMDLINE]\n"
            "[secret]\ndbType = D3\ndbRequired = dbBinary\ndbPassword = pw-secret-1\ndbBinary = " + fake +
            "\ndbCommand = [DBBINARY] --ignore [DBPASSWORD] --scenario minimal [DBCMDLINE]\n"
            "dbEnvVars = KXT_PW=[DBPASSWORD], KXT_DBPASS=literal-pw-2\n"
            "[slow]\ndbType = D3\ndbRequired = dbBinary\ndbTimeout = 2\n" + prog_cmd +
            oi_section("slowoi", oi_port) + oi_section("muteoi", mute_oi_port) + oi_section("fulloi", full_oi_port);
        // content.bin holds 13 bytes with a NUL in the middle. The length constructor keeps the
        // bytes after the NUL, which a plain C string would cut off.
        setup.files = {{"rec/.keep", ""},
                       {"work1/data/content.bin", std::string("CONTENT\0BYTES", 13)},
                       {"work1/data/big.bin", big_file()},
                       {"work2/.keep", ""}};
        // Allocated with new so the server lives across every test until TearDownTestSuite deletes
        // it.
        server = new kxtest::TestServer();
        if (!kxtest::start_server(*server, setup)) start_error = server->error;
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        // Each descriptor is set to -1 after closing, so running teardown again closes nothing
        // twice.
        for (int* fd : {&mute_oi_fd, &full_oi_fd, &full_oi_filler}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
        if (oi_pid > 0) {
            // waitpid after SIGTERM reaps the fake OI server, so no zombie is left behind.
            kill(oi_pid, SIGTERM);
            waitpid(oi_pid, nullptr, 0);
            oi_pid = -1;
        }
    }
    void SetUp() override {
        // An assertion in SetUp fails every test with the setup error, instead of letting it pass
        // unnoticed.
        ASSERT_TRUE(start_error.empty()) << start_error;
        ASSERT_TRUE(server != nullptr && server->pid > 0) << "server not running";
    }

    static std::string get(const std::string& request) { return kxtest::http_exchange(server->port, request, 60000); }
    // Runs recorded by fake_dbprog whose program argument is the given one.
    static std::vector<Fields> runs_of(const std::string& program) {
        std::vector<Fields> runs;
        std::string log = kxtest::read_file(server->dir + "/rec/runs.log");
        std::size_t start = 0;
        while (start < log.size()) {
            std::size_t end = log.find('\n', start);
            if (end == std::string::npos) end = log.size();
            Fields f = parse_fields(log.substr(start, end - start), '|');
            // A run matches when its arg2 is the program. Runs whose command came on standard
            // input, with no WSK.INIT first argument, match when their input holds the program
            // between spaces. runs.log is read again on every call, so counts taken before and
            // after a request differ by that request's runs.
            bool match = f["arg2"] == program;
            if (!match && f["arg1"] != "WSK.INIT" && !f["stdin"].empty())
                match = f["stdin"].find(" " + program + " ") != std::string::npos;
            if (match) runs.push_back(f);
            start = end + 1;
        }
        return runs;
    }
    // The same, in the order of their sequence numbers (the chunks of one request).
    static std::vector<Fields> runs_in_order(const std::string& program) {
        std::vector<Fields> runs = runs_of(program);
        // arg3 is ID-SEQ-COUNT. The text after the first '-' starts with SEQ, and stoi stops at
        // the next '-', so "4711-3-5" sorts as 3.
        std::sort(runs.begin(), runs.end(), [](Fields& a, Fields& b) {
            return std::stoi(a["arg3"].substr(a["arg3"].find('-') + 1)) <
                   std::stoi(b["arg3"].substr(b["arg3"].find('-') + 1));
        });
        return runs;
    }
    // One line of the fake OI server's record per frame. The expected frames spell the 0x01
    // separators as the four characters \x01, the way the record holds them.
    static std::vector<std::string> oi_frames() {
        std::vector<std::string> frames;
        std::string log = kxtest::read_file(oi_record);
        std::size_t start = 0;
        while (start < log.size()) {
            std::size_t end = log.find('\n', start);
            if (end == std::string::npos) end = log.size();
            frames.push_back(log.substr(start, end - start));
            start = end + 1;
        }
        return frames;
    }
};

// Checks the classic calling convention: arg1 WSK.INIT, arg2 the resource without its leading
// slash, arg3 the run's ids, and arg4 the query followed by the server variables joined with '&'.
// The query's %20 passes through as sent, while the User-Agent's "(x)" and blank are encoded.
TEST_F(ConnectorServer, ClassicGetVariables) {
    std::string raw = get("GET /app/page?a=1&b=x%20y HTTP/1.1\r\nHost: srv:81\r\nUser-Agent: T/1 (x)\r\n\r\n");
    ASSERT_EQ(status_line(raw), "HTTP/1.1 200 OK") << raw;
    // The program's own header line ends with a bare line feed before the CRLF that closes the
    // head.
    EXPECT_NE(kxtest::response_head(raw).find("\r\nContent-type: text/plain\n\r\n"), std::string::npos) << raw;
    Fields f = parse_fields(body_of(raw), '\n');
    const std::string expected =
        "a=1&b=x%20y&QUILLNET_MODULE=mod_kxconnector&REMOTE_ADDR=127.0.0.1&REMOTE_HOST=127.0.0.1"
        "&REQUEST_METHOD=GET&PROTOCOL_VERSION=HTTP/1.1&HTTP_USER_AGENT=T/1+%28x%29&HTTP_HOST=srv:81"
        "&QUILLNET_HANDLER=app&PATH_INFO=/app/page&SERVER_PORT=" +
        std::to_string(server->port) + "&INSTALL_PATH=" + server->dir + "/bin/kxappsvr";
    EXPECT_EQ(f["argc"], "4");
    EXPECT_EQ(f["arg1"], "WSK.INIT");
    EXPECT_EQ(f["arg2"], "app/page");
    // One chunk of one: arg3 ends in "-1-1".
    EXPECT_TRUE(f["arg3"].size() > 4 && f["arg3"].substr(f["arg3"].size() - 4) == "-1-1") << f["arg3"];
    // Everything before the last four bytes is digits: in "123-1-1" the first byte that is not a
    // digit is at 3, which is 7 - 4.
    EXPECT_EQ(f["arg3"].find_first_not_of("0123456789"), f["arg3"].size() - 4);
    EXPECT_EQ(f["arg4"], expected);
    EXPECT_EQ(f["cwd"], server->dir + "/work1");
    EXPECT_EQ(f["env:KXT_HANDLER"], "one");
    EXPECT_EQ(f["env:KXT_ACCT"], "ONE");
}

TEST_F(ConnectorServer, ControlLinesStatusAndContentFiles) {
    std::string raw = get("GET /app/status HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(raw), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(body_of(raw), "not here\n");

    raw = get("GET /app/contentfile HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(raw), "HTTP/1.1 200 OK");
    EXPECT_NE(raw.find("\r\nContent-type: application/octet-stream\nContent-length: 13\r\n\r\n"), std::string::npos)
        << raw;
    EXPECT_EQ(body_of(raw), std::string("CONTENT\0BYTES", 13));

    raw = get("HEAD /app/contentfile HTTP/1.1\r\n\r\n");
    EXPECT_NE(raw.find("Content-length: 13\r\n\r\n"), std::string::npos) << raw;
    EXPECT_EQ(body_of(raw), "");
    raw = get("HEAD /app/page HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(raw), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(raw), "");

    // The program's own redirect: its header lines stay in the head.
    raw = get("GET /app/redirect HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(raw), "HTTP/1.1 307 Temporary Redirect");
    EXPECT_LT(raw.find("\r\nLocation: /x/y\nContent-type: text/html\n\r\n"), raw.find("\r\n\r\n")) << raw;
    EXPECT_EQ(body_of(raw), "moved\n");

    // Success without a forwarded line: a whole header block all the same.
    raw = get("GET /app/silent HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(raw), "HTTP/1.1 200 OK");
    // Even when nothing is forwarded, the server closes the head itself, so the answer ends with
    // an empty CRLF line.
    EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n") << raw;
    EXPECT_EQ(body_of(raw), "");
}

// Each failing scenario runs up to dbFails = 3 times. failtwice succeeds on its third run and gets
// a 200 with no error page. missing never starts a program, so it records 0 runs and reports
// failure number 3.
TEST_F(ConnectorServer, FailuresAndRuns) {
    struct Case {
        const char* program;
        const char* status;
        const char* title;  // null: no error page
        std::size_t runs;
    };
    const Case cases[] = {
        {"fails/error", "HTTP/1.1 500 Internal Server Error", "Database connection failure: Something failed", 3},
        {"fails/userlimit", "HTTP/1.1 503 Service Unavailable",
         "Database connection failure: No database licenses available to process request", 3},
        {"fails/nostart", "HTTP/1.1 500 Internal Server Error", "mod_kxconnector Database connection failed!", 3},
        {"fails/failtwice", "HTTP/1.1 200 OK", nullptr, 3},
        {"fails/contentdir", "HTTP/1.1 500 Internal Server Error", "Database connection failure: cannot open 'data'", 3},
        {"fails/contentmissing", "HTTP/1.1 500 Internal Server Error",
         "Database connection failure: cannot open 'data/none.bin'", 3},
        {"missing/x", "HTTP/1.1 500 Internal Server Error",
         "Database connection failure: Database request FAILED, Null Pointer. Failure number: 3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        // Accept: application/json makes error pages JSON, whose title json_title reads.
        std::string raw = get(std::string("GET /") + c.program + " HTTP/1.1\r\nAccept: application/json\r\n\r\n");
        EXPECT_EQ(status_line(raw), c.status) << raw;
        if (c.title) {
            EXPECT_EQ(json_title(raw), c.title) << raw;
        } else {
            EXPECT_NE(raw.find("succeeded on run 3\n"), std::string::npos) << raw;
        }
        EXPECT_EQ(runs_of(c.program).size(), c.runs);
    }
    // A program that completed is not said to have given no complete
    // answer: its content file is named instead.
    const std::string log = kxtest::server_log(*server);
    for (const char* program : {"fails/contentdir", "fails/contentmissing"}) {
        EXPECT_EQ(log.find("(" + std::string(program) + ") gave no complete answer"), std::string::npos) << log;
        EXPECT_NE(log.find("of " + std::string(program) + " cannot be opened: "), std::string::npos) << log;
    }
}

// With maxRequest = 128 one request's variables are split into 128-byte pieces, one run each. The
// runs share the ID and are numbered 1..N of N.
TEST_F(ConnectorServer, ChunksShareTheIdAndCountTheSequence) {
    const std::string q = "q=" + std::string(300, 'x');
    std::string raw = get("GET /chunk/echo?" + q + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(status_line(raw), "HTTP/1.1 200 OK") << raw;
    std::vector<Fields> runs = runs_in_order("chunk/echo");
    ASSERT_GE(runs.size(), 4u);
    // The ID is the part of arg3 before its first '-'.
    const std::string id = runs[0]["arg3"].substr(0, runs[0]["arg3"].find('-'));
    std::string joined;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i]["arg3"], id + "-" + std::to_string(i + 1) + "-" + std::to_string(runs.size()));
        EXPECT_EQ(runs[i]["argc"], "4");
        if (i + 1 < runs.size()) {
            EXPECT_EQ(runs[i]["arg4"].size(), 128u);
        }
        joined += runs[i]["arg4"];
    }
    EXPECT_EQ(joined.rfind(q + "&QUILLNET_MODULE=mod_kxconnector&", 0), 0u) << joined;
    EXPECT_EQ(joined.substr(joined.size() - 13), "/bin/kxappsvr");
    // Only the last piece may be short. A joined length of 500 needs (500 + 127) / 128 = 4 runs.
    EXPECT_EQ((joined.size() + 127) / 128, runs.size());
}

// dbVarMode 1 to 3 send the variables on standard input, ended by "\n", "\r\n" or "\r", and leave
// "%%" as arg4. Mode 4 writes the whole command line first on standard input and passes no
// arguments.
TEST_F(ConnectorServer, StandardInputModes) {
    struct Case {
        const char* handler;
        std::string term;
        bool command_first;
    };
    const Case cases[] = {{"stdin1", "\n", false}, {"stdin2", "\r\n", false}, {"stdin3", "\r", false},
                          {"stdin4", "\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handler);
        const std::string program = std::string(c.handler) + "/echo";
        std::string raw = get("GET /" + program + "?s=" + std::string(200, 's') + " HTTP/1.1\r\n\r\n");
        ASSERT_EQ(status_line(raw), "HTTP/1.1 200 OK") << raw;
        std::vector<Fields> runs = runs_of(program);
        ASSERT_EQ(runs.size(), 1u);
        std::string input = runs[0]["stdin"];
        std::string first;
        if (c.command_first) {
            EXPECT_EQ(runs[0]["argc"], "0");
            // The command line, up to and including its terminator.
            first = input.substr(0, input.find(c.term) + c.term.size());
            input = input.substr(first.size());
        } else {
            EXPECT_EQ(runs[0]["argc"], "4");
            EXPECT_EQ(runs[0]["arg4"], "%%");
        }
        // Take the terminators out, then rebuild the lines the runner must send.
        std::string text;
        // Every line must end with the terminator; the ASSERT fails on a last line without one.
        for (std::size_t at = 0; at < input.size();) {
            std::size_t end = input.find(c.term, at);
            ASSERT_NE(end, std::string::npos);
            text += input.substr(at, end - at);
            at = end + c.term.size();
        }
        std::string rebuilt;
        // Rebuilding 128-byte lines checks lengths and terminators together: 300 bytes of text
        // give lines of 128, 128 and 44 bytes, each followed by the terminator.
        for (std::size_t at = 0; at < text.size(); at += 128) rebuilt += text.substr(at, 128) + c.term;
        EXPECT_EQ(input, rebuilt);
        EXPECT_EQ(text.rfind("s=" + std::string(200, 's') + "&QUILLNET_MODULE=", 0), 0u);
        const std::string count = std::to_string((text.size() + 127) / 128);
        if (c.command_first) {
            EXPECT_EQ(first.rfind("WSK.INIT " + program + " ", 0), 0u) << first;
            // With a count of 3 and "\n", the last six bytes of the command line must be "-3
            // %%\n".
            EXPECT_EQ(first.substr(first.size() - 4 - count.size() - 1), "-" + count + " %%" + c.term) << first;
        }
    }
}

// The three cases cover a form body, a text/plain body and a body one byte over maxContentLength.
TEST_F(ConnectorServer, BodiesAndTheirLimit) {
    std::string raw = get("POST /body/echo HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: 9\r\n\r\nx=1&y=a b");
    Fields f = parse_fields(body_of(raw), '\n');
    // A form body is appended after the server variables, with its blank turned into '+'.
    EXPECT_TRUE(ends_with(f["arg4"], "/bin/kxappsvr&x=1&y=a+b")) << raw;

    raw = get("POST /body/echo HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\na&b\n");
    f = parse_fields(body_of(raw), '\n');
    // A body of another type arrives as __body__ with '&' as %26 and the line feed as %0a.
    EXPECT_TRUE(ends_with(f["arg4"], "/bin/kxappsvr&__body__=a%26b%0a")) << raw;

    raw = get("POST /body/echo HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 65\r\nAccept: application/json\r\n\r\n" +
              std::string(65, 'b'));
    EXPECT_EQ(status_line(raw), "HTTP/1.1 413 Request Entity Too Large");
    // 65 bytes against maxContentLength = 64 is refused with 413 before any run.
    EXPECT_EQ(json_title(raw), "Request content length 65 exceeds maximum length 64 (maxContentLength).");
}

// A body that comes in pieces reaches the program whole; one whose client
// ends before it is whole runs nothing and is the client's fault.
TEST_F(ConnectorServer, BodiesInPiecesAndBodiesThatNeverComeWhole) {
    // The first case sends 9 bytes in three pieces 200 ms apart. The second sends 4 of 9 bytes and
    // then closes its write side.
    struct Case {
        std::vector<std::string> pieces;
        int length;
        const char* expected;  // end of arg4, or the title of the refusal
    } cases[] = {
        {{"x=1", "&y=", "a b"}, 9, "/bin/kxappsvr&x=1&y=a+b"},
        {{"x=1&"}, 9, "Incomplete request body."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // A count taken before the request, since earlier cases also recorded body/pieces runs.
        const std::size_t runs_before = runs_of("body/pieces").size();
        int fd = kxtest::connect_port(server->port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kxtest::send_bytes(fd, "POST /body/pieces HTTP/1.1\r\nAccept: application/json\r\n"
                                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                               std::to_string(c.length) + "\r\n\r\n"));
        for (const std::string& piece : c.pieces) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(kxtest::send_bytes(fd, piece));
        }
        // Closing the write side makes the server see the end of input before the body is whole.
        if (c.pieces.size() == 1) shutdown(fd, SHUT_WR);
        std::string raw = kxtest::read_until_close(fd, 30000);
        close(fd);
        if (c.pieces.size() == 1) {
            EXPECT_EQ(status_line(raw), "HTTP/1.1 400 Bad Request") << raw;
            EXPECT_EQ(json_title(raw), c.expected);
            EXPECT_EQ(runs_of("body/pieces").size(), runs_before);
        } else {
            Fields f = parse_fields(body_of(raw), '\n');
            EXPECT_TRUE(ends_with(f["arg4"], c.expected)) << raw;
        }
    }
}

// Header values of a few KiB, as browsers send, reach the program whole.
TEST_F(ConnectorServer, LongHeaderValuesReachTheProgramWhole) {
    const std::string cookie = "session=" + std::string(6000, 'c');
    const std::string referer = "http://srv/" + std::string(3000, 'r');
    const std::string agent = std::string(2000, 'u');
    std::string raw = get("GET /app/longheaders HTTP/1.1\r\nCookie: " + cookie + "\r\nReferer: " + referer +
                          "\r\nUser-Agent: " + agent + "\r\n\r\n");
    ASSERT_EQ(status_line(raw), "HTTP/1.1 200 OK") << raw.substr(0, 300);
    // The variables come in chunks of the command line's bound.
    std::string joined;
    for (Fields& run : runs_in_order("app/longheaders")) joined += run["arg4"];
    EXPECT_NE(joined.find("&HTTP_REFERER=http://srv/" + std::string(3000, 'r') + "&"), std::string::npos) << joined;
    EXPECT_NE(joined.find("&HTTP_USER_AGENT=" + agent + "&"), std::string::npos);
    // The '=' inside the cookie value arrives encoded as %3d.
    EXPECT_NE(joined.find("&HTTP_COOKIE=session%3d" + std::string(6000, 'c') + "&"), std::string::npos);
}

// Shell characters in the resource and query never change the argument count: arg2 carries the
// resource as written.
TEST_F(ConnectorServer, RequestDataNeverChangesTheProgramOrItsArguments) {
    const char* kept[] = {";", "|", "$(id)", "`id`", "*", "'q'", "a%20b", "a;b|c&d"};
    for (const char* resource : kept) {
        SCOPED_TRACE(resource);
        std::string raw = get(std::string("GET /app/") + resource + "?x=$(id);`id`|*\"' HTTP/1.1\r\n\r\n");
        Fields f = parse_fields(body_of(raw), '\n');
        EXPECT_EQ(f["argc"], "4") << raw;
        EXPECT_EQ(f["arg1"], "WSK.INIT");
        EXPECT_EQ(f["arg2"], std::string("app/") + resource);
        // The query bytes are percent-encoded, except '*': "$(id)" becomes %24%28id%29.
        EXPECT_EQ(f["arg4"].rfind("x=%24%28id%29%3b%60id%60%7c*%22%27&", 0), 0u) << f["arg4"];
    }
    // Tags in the resource name reach the program as the client wrote them.
    for (const char* resource : {"[SEQ]", "[START.PGM]x[SEQ]", "[DBPASSWORD][CNT]", "[VAR.STRING]"}) {
        // Bracketed tags in a resource stay literal in arg2 instead of being filled like the tags
        // of dbCommand.
        SCOPED_TRACE(resource);
        std::string raw = get(std::string("GET /app/") + resource + " HTTP/1.1\r\n\r\n");
        Fields f = parse_fields(body_of(raw), '\n');
        EXPECT_EQ(f["argc"], "4") << raw;
        EXPECT_EQ(f["arg2"], std::string("app/") + resource);
    }
    std::string raw;
    Fields f;

    // A double quote in the resource is refused by the connector itself. The control bytes below
    // are refused earlier, while the request line is read.
    const char* refused[] = {"a\"b"};
    for (const char* resource : refused) {
        SCOPED_TRACE(resource);
        raw = get(std::string("GET /app/") + resource + " HTTP/1.1\r\nAccept: application/json\r\n\r\n");
        EXPECT_EQ(status_line(raw), "HTTP/1.1 400 Bad Request") << raw;
        EXPECT_EQ(json_title(raw), "mod_kxconnector Invalid resource name");
    }
    // A tab or another control byte in the request line: refused before any module.
    for (const char* resource : {"a\tb", "a\x01" "b"}) {
        SCOPED_TRACE(resource);
        raw = get(std::string("GET /app/") + resource + " HTTP/1.1\r\nAccept: application/json\r\n\r\n");
        EXPECT_EQ(status_line(raw), "HTTP/1.1 400 Bad Request") << raw;
        EXPECT_NE(raw.find("Malformed request line."), std::string::npos) << raw;
    }
}

// An OI session records a login frame, one exec per 128-byte chunk (maxRequest = 128) and a logout
// frame.
TEST_F(ConnectorServer, OiSession) {
    std::size_t before = oi_frames().size();
    std::string raw = get("GET /oi/page?z=" + std::string(300, 'z') + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(status_line(raw), "HTTP/1.1 200 OK") << raw;
    std::vector<std::string> frames;
    // The logout follows the complete answer; the client need not wait for it.
    kxtest::wait_until(
        [&] {
            frames = oi_frames();
            // Waits for at least three execs and the logout, since the logout may come after the
            // client has its answer.
            return frames.size() >= before + 5 && frames.back() == "2:2\\x01";
        },
        30);
    ASSERT_GE(frames.size(), before + 5);
    frames.erase(frames.begin(), frames.begin() + static_cast<long>(before));
    EXPECT_EQ(frames.front(), "35:1\\x01u1\\x01pw1\\x01APP\\x012\\x01\\x01REVCMD_LISTENER\\x01\\x01\\x01\\x01");
    EXPECT_EQ(frames.back(), "2:2\\x01");
    const std::size_t execs = frames.size() - 2;
    std::string id;
    for (std::size_t i = 0; i < execs; ++i) {
        const std::string& fr = frames[i + 1];
        // The 26 bytes after ':' are "3", the four characters \x01, "RUN ", "WSK.INIT " and
        // "oi/page ": 1 + 4 + 4 + 9 + 8.
        std::string prefix = fr.substr(fr.find(':') + 1, 26);
        EXPECT_EQ(prefix, "3\\x01RUN WSK.INIT oi/page ") << fr;
        // The ids run from after "oi/page " (8 bytes) up to the next blank.
        std::string ids = fr.substr(fr.find("oi/page ") + 8);
        ids = ids.substr(0, ids.find(' '));
        if (i == 0) id = ids.substr(0, ids.find('-'));
        EXPECT_EQ(ids, id + "-" + std::to_string(i + 1) + "-" + std::to_string(execs));
    }
    // Each exec puts one "command length=" line into the answer, so their count equals execs.
    // Lines holding "early line" or "after complete" must not reach the client.
    EXPECT_EQ(count_of(raw, "command length="), static_cast<int>(execs));
    EXPECT_EQ(count_of(raw, "early line"), 0);
    EXPECT_EQ(count_of(raw, "after complete"), 0);

    // Nothing relayed: a whole header block all the same.
    before = oi_frames().size();
    raw = get("GET /oi/oi-silent HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(raw), "HTTP/1.1 200 OK");
    EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n") << raw;
    // Its logout too, which follows the answer.
    EXPECT_TRUE(kxtest::wait_until(
        [&] {
            const std::vector<std::string> now = oi_frames();
            return now.size() > before + 2 && now.back() == "2:2\\x01";
        },
        30));

    before = oi_frames().size();
    raw = get("GET /oi/oi-fail HTTP/1.1\r\nAccept: application/json\r\n\r\n");
    EXPECT_EQ(status_line(raw), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(json_title(raw), "Database connection failure: mod_kxconnector: oe_exec failed!");
    frames = oi_frames();
    // Read without waiting: for a failed exec, the logout is expected in the record before the
    // error page arrives.
    ASSERT_EQ(frames.size(), before + 5) << ::testing::PrintToString(frames);  // login, three execs, logout
    EXPECT_EQ(frames.back(), "2:2\\x01");

    raw = get("GET /oidown/x HTTP/1.1\r\nAccept: application/json\r\n\r\n");
    EXPECT_EQ(json_title(raw), "mod_kxconnector OI Socket connection failed to 127.0.0.1");
}

// A form of 3,004 bytes under maxRequest = 8192 must reach the OI server in one exec. Its length
// and its last 40 bytes are checked.
TEST_F(ConnectorServer, OiExecCarriesTheWholeCommand) {
    const std::string form = "big=" + std::string(3000, 'g');
    std::string raw = get("POST /oibig/page HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
    ASSERT_EQ(status_line(raw), "HTTP/1.1 200 OK") << raw;
    std::size_t at = raw.find("command length=");
    ASSERT_NE(at, std::string::npos) << raw;
    EXPECT_GT(std::stoi(raw.substr(at + 15)), 3000);
    EXPECT_NE(raw.find("tail=" + std::string(40, 'g') + "\n"), std::string::npos) << raw;  // the end arrived
}

// Eight threads send six requests each, alternating app and app2. Each answer's folder,
// environment and n= value must belong to its own request. app2 sets no dbAccount, so KXT_ACCT
// must be absent there.
TEST_F(ConnectorServer, ParallelRequestsKeepTheirOwnFolderAndEnvironment) {
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &bad]() {
            for (int i = 0; i < 6; ++i) {
                const bool second = (t + i) % 2 == 1;
                std::string raw = get(std::string("GET /") + (second ? "app2" : "app") + "/page?n=" +
                                      std::to_string(t * 10 + i) + " HTTP/1.1\r\n\r\n");
                Fields f = parse_fields(body_of(raw), '\n');
                bool ok = status_line(raw) == "HTTP/1.1 200 OK" &&
                          f["cwd"] == server->dir + (second ? "/work2" : "/work1") &&
                          f["env:KXT_HANDLER"] == (second ? "two" : "one") &&
                          (second ? f.count("env:KXT_ACCT") == 0 : f["env:KXT_ACCT"] == "ONE") &&
                          f["arg4"].rfind("n=" + std::to_string(t * 10 + i) + "&", 0) == 0;
                // Atomic because all eight threads count into it.
                if (!ok) ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

// Neither the configured password nor the query's may appear in the log from the last request's
// start onward.
TEST_F(ConnectorServer, NoPasswordInTheLog) {
    std::string raw = get("GET /secret/x?password=hunter2 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(raw), "ok\n") << raw;
    std::string log = kxtest::server_log(*server);
    // rfind finds this request's entry, skipping the entries of earlier tests.
    std::size_t from = log.rfind("mod_kxconnector Starting request");
    ASSERT_NE(from, std::string::npos);
    std::string tail = log.substr(from);
    EXPECT_NE(tail.find("Actual executable command:"), std::string::npos);
    EXPECT_EQ(tail.find("pw-secret-1"), std::string::npos);
    EXPECT_EQ(tail.find("hunter2"), std::string::npos);
}

}  // namespace

// ---- database programs and OI servers that stay silent ----

namespace {

using Clock = std::chrono::steady_clock;

// The title the 504 answers of both silent programs and silent OI servers carry.
const std::string kTimeoutTitle = "Database connection failure: The database program did not answer in time.";

// Pids that fake_dbprog recorded for a scenario, one list per run.
std::vector<std::vector<pid_t>> pids_of(const std::string& scenario) {
    // Each line is the scenario's name followed by the pids it recorded. The first pid is the
    // program, a child of the server; any later ones are helpers it started.
    std::vector<std::vector<pid_t>> runs;
    std::string text = kxtest::read_file(server->dir + "/rec/pids");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> words;
        std::string line = text.substr(start, end - start);
        for (std::size_t at = 0; at < line.size();) {
            std::size_t blank = line.find(' ', at);
            if (blank == std::string::npos) blank = line.size();
            words.push_back(line.substr(at, blank - at));
            at = blank + 1;
        }
        // Lines of other scenarios are skipped, and each matching line becomes one run's list.
        if (!words.empty() && words[0] == scenario) {
            std::vector<pid_t> pids;
            for (std::size_t i = 1; i < words.size(); ++i) pids.push_back(std::stoi(words[i]));
            runs.push_back(pids);
        }
        start = end + 1;
    }
    return runs;
}

// A process that has ended: gone (reaped), or a zombie of a parent that is not
// the server (a helper the program left to init).
bool ended(pid_t pid, bool reaped_by_server) {
    // first_seen_state gives 0 for a process that is gone. A zombie of the server counts as still
    // running, because the server must reap its own children.
    char state = kxtest::first_seen_state(pid);
    return state == 0 || (!reaped_by_server && state == 'Z');
}

// Every path asked at the same time, with how long each answer took.
struct Timed {
    std::string raw;
    double took = 0;
};
// Every thread starts before any is joined, so the requests overlap and the test waits about one
// bound instead of their sum. answers is sized first, so each thread writes only its own slot.
std::vector<Timed> get_all_at_once(const std::vector<std::string>& paths) {
    std::vector<Timed> answers(paths.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        threads.emplace_back([&, i] {
            auto start = Clock::now();
            answers[i].raw = kxtest::http_exchange(
                server->port, "GET /" + paths[i] + " HTTP/1.1\r\nAccept: application/json\r\n\r\n", 60000);
            answers[i].took = seconds_since(start);
        });
    }
    for (std::thread& t : threads) t.join();
    return answers;
}

}  // namespace

// Both programs stay silent past dbTimeout = 2. hangterm gets a longer limit because it takes the
// kill that follows SIGTERM.
TEST_F(ConnectorServer, SilentProgramsAreEndedAndAnsweredWithStatus504) {
    struct Case {
        const char* program;
        const char* scenario;
        double most;  // seconds until the answer; SIGKILL comes 5 s after SIGTERM
    } cases[] = {{"slow/hang", "hang", 25}, {"slow/hangterm", "hangterm", 30}};
    std::vector<Timed> answers = get_all_at_once({cases[0].program, cases[1].program});
    for (std::size_t k = 0; k < answers.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.program);
        EXPECT_EQ(status_line(answers[k].raw), "HTTP/1.1 504 Gateway Time-out") << answers[k].raw;
        EXPECT_EQ(json_title(answers[k].raw), kTimeoutTitle);
        // 1.9 rather than 2 leaves room for timer rounding.
        EXPECT_GE(answers[k].took, 1.9);
        EXPECT_LE(answers[k].took, c.most);
        EXPECT_EQ(runs_of(c.program).size(), 1u);  // not retried
        // The pids come from the program's own record, so a second run, which must not happen,
        // would show as a second list.
        std::vector<std::vector<pid_t>> runs = pids_of(c.scenario);
        ASSERT_EQ(runs.size(), 1u);
        for (std::size_t i = 0; i < runs[0].size(); ++i) {
            // Only the first pid is the server's child; helpers may end as zombies of init.
            bool own_child = i == 0;
            EXPECT_TRUE(wait_until([&] { return ended(runs[0][i], own_child); }, 15))
                << "pid " << runs[0][i] << " state " << kxtest::process_state(runs[0][i]);
        }
        std::string log = kxtest::server_log(*server);
        std::string line = std::string("(") + c.program + ") did not answer within 2 seconds";
        EXPECT_NE(log.find(std::string(KX_FAKES_DIR) + "/fake_dbprog " + line), std::string::npos) << line;
    }
}

// Twelve clients leave at once. Each program still runs for its two-second bound, and afterwards
// the server's thread count returns to at most one above what it was before.
TEST_F(ConnectorServer, ProgramsOfClientsThatLeaveRunToTheirBoundAndNoLonger) {
    // Read from /proc before the requests, as the base for the final check.
    const long base_threads = kxtest::proc_status_value(server->pid, "Threads");
    ASSERT_GT(base_threads, 0);
    const std::size_t earlier = pids_of("hang").size();
    const int count = 12;
    auto first_sent = Clock::now();
    for (int i = 0; i < count; ++i) {
        int fd = kxtest::connect_port(server->port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(kxtest::send_bytes(fd, "GET /slow/hang HTTP/1.1\r\n\r\n"));
        // Closing right after the request means no client is left to answer.
        close(fd);  // the client leaves at once
    }
    ASSERT_TRUE(wait_until([&] { return pids_of("hang").size() >= earlier + count; }, 30));
    std::vector<std::vector<pid_t>> runs = pids_of("hang");
    runs.erase(runs.begin(), runs.begin() + static_cast<long>(earlier));
    // Each program lives until it has been silent for its bound, counted from
    // a start that came after the first request was sent.
    std::vector<double> ended_after(runs.size(), -1);
    wait_until(
        [&] {
            bool all = true;
            for (std::size_t i = 0; i < runs.size(); ++i) {
                // Records the first time each program is seen ended, counted from the first
                // request, so slow polling cannot shorten the measured time.
                if (ended_after[i] < 0 && ended(runs[i][0], true)) ended_after[i] = seconds_since(first_sent);
                all = all && ended_after[i] >= 0;
            }
            return all;
        },
        40);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_GE(ended_after[i], 1.9) << "pid " << runs[i][0];
        EXPECT_TRUE(ended_after[i] >= 0) << "pid " << runs[i][0] << " still runs";
        EXPECT_TRUE(wait_until([&] { return ended(runs[i][1], false); }, 15)) << "helper " << runs[i][1];
    }
    // Nothing of them stays in the server.
    EXPECT_TRUE(wait_until([&] { return kxtest::proc_status_value(server->pid, "Threads") <= base_threads + 1; }, 20))
        << kxtest::proc_status_value(server->pid, "Threads") << " threads, " << base_threads << " before";
}

// slow/stall sends part of an answer and then stays silent. After the bound the connection must
// end with a reset, so the client never takes the part for the whole.
TEST_F(ConnectorServer, SilenceAfterPartOfTheAnswerEndsTheConnectionWithAReset) {
    auto start = Clock::now();
    int fd = kxtest::connect_port(server->port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kxtest::send_bytes(fd, "GET /slow/stall HTTP/1.1\r\nAccept: application/json\r\n\r\n"));
    kxtest::Ending end = kxtest::read_to_end(fd, 60000);
    close(fd);
    double took = seconds_since(start);
    const std::string& raw = end.bytes;
    // A reset reaches read as ECONNRESET; a clean close would report 0.
    EXPECT_EQ(end.error, ECONNRESET) << strerror(end.error);
    EXPECT_EQ(status_line(raw), "HTTP/1.1 200 OK") << raw;
    EXPECT_EQ(body_of(raw), "partial answer\n");  // and nothing after it
    EXPECT_GE(took, 1.9);
    EXPECT_LE(took, 25);
    std::vector<std::vector<pid_t>> runs = pids_of("stall");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(wait_until([&] { return ended(runs[0][0], true); }, 15));
    EXPECT_EQ(runs_of("slow/stall").size(), 1u);
}

// ---- answers the server gives up on ----

// A client that takes little at a time and then reads nothing for longer
// than the server's send time-out (5 s): the server gives the answer up and
// resets the connection, so the client never takes the part for the whole.
// Read at once, the same answers are whole and end cleanly.
TEST_F(ConnectorServer, AnAnswerGivenUpEndsWithAReset) {
    // Both requests go out before either is read, so their send time-outs run at the same time.
    struct Case {
        const char* program;
        std::string whole;  // the body
        int fd;
    } cases[] = {{"app/big", big_body(), -1}, {"app/bigcontentfile", big_file(), -1}};
    for (Case& c : cases) {
        // The third argument is given only here; the second loop reads the same answers with the
        // default connection.
        c.fd = kxtest::connect_port(server->port, 10000, 4096);
        ASSERT_GE(c.fd, 0);
        ASSERT_TRUE(kxtest::send_bytes(c.fd, std::string("GET /") + c.program + " HTTP/1.1\r\n\r\n"));
    }
    const auto sent = Clock::now();
    for (Case& c : cases) {
        SCOPED_TRACE(c.program);
        // A reset arrives while unread bytes wait; a clean end would queue
        // behind them and never show here.
        EXPECT_TRUE(kxtest::wait_peer_end(c.fd, 60000));
        // 4.0 against the 5 s time-out leaves slack for timing.
        EXPECT_GE(seconds_since(sent), 4.0);  // not before the send time-out
        kxtest::Ending end = kxtest::read_to_end(c.fd);
        close(c.fd);
        EXPECT_EQ(end.error, ECONNRESET) << strerror(end.error);
        EXPECT_EQ(status_line(end.bytes), "HTTP/1.1 200 OK");
        const std::string part = body_of(end.bytes);
        EXPECT_LT(part.size(), c.whole.size());
        // What did arrive must be an exact prefix of the whole body.
        EXPECT_TRUE(part == c.whole.substr(0, part.size()));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        int fd = kxtest::connect_port(server->port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kxtest::send_bytes(fd, std::string("GET /") + c.program + " HTTP/1.1\r\n\r\n"));
        kxtest::Ending end = kxtest::read_to_end(fd);
        close(fd);
        // An error of 0 is the clean end that the reset replaces in the first loop.
        EXPECT_EQ(end.error, 0) << strerror(end.error);
        EXPECT_EQ(body_of(end.bytes).size(), c.whole.size());
        EXPECT_TRUE(body_of(end.bytes) == c.whole);
    }
}

// A program that ends before its end line after part of its answer went
// out: the answer ends with a reset, with no error page inside the body and
// no second run that would send the start twice.
TEST_F(ConnectorServer, AProgramThatEndsEarlyEndsTheAnswerWithAReset) {
    // fails/nocomplete sends "partial" and ends without its end line.
    int fd = kxtest::connect_port(server->port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kxtest::send_bytes(fd, "GET /fails/nocomplete HTTP/1.1\r\nAccept: application/json\r\n\r\n"));
    kxtest::Ending end = kxtest::read_to_end(fd);
    close(fd);
    EXPECT_EQ(end.error, ECONNRESET) << strerror(end.error);
    EXPECT_EQ(status_line(end.bytes), "HTTP/1.1 200 OK") << end.bytes;
    EXPECT_EQ(body_of(end.bytes), "partial\n");
    // A second run would send the start of the answer again, so exactly one run may be recorded.
    EXPECT_EQ(runs_of("fails/nocomplete").size(), 1u);
    EXPECT_NE(kxtest::server_log(*server).find("mod_kxconnector Database connection failed!"), std::string::npos);
}

// The three handlers are silent at different steps. All must answer 504 within the same bound,
// asked in parallel.
TEST_F(ConnectorServer, OiServersThatNeverAnswerAreLeftAtTheBound) {
    // Silent at the exec, at the login, and at the connect.
    for (const Timed& answer : get_all_at_once({"slowoi/oi-hang", "muteoi/x", "fulloi/x"})) {
        EXPECT_EQ(status_line(answer.raw), "HTTP/1.1 504 Gateway Time-out") << answer.raw;
        EXPECT_EQ(json_title(answer.raw), kTimeoutTitle);
        EXPECT_GE(answer.took, 1.9);
        EXPECT_LE(answer.took, 25);
    }
    std::string log = kxtest::server_log(*server);
    // Each silent endpoint must be named in the log by its own port.
    for (int port : {oi_port, mute_oi_port, full_oi_port}) {
        std::string line =
            "mod_kxconnector OI server 127.0.0.1:" + std::to_string(port) + " did not answer within 2 seconds.";
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

// ---- what the log shows ----

TEST_F(ConnectorServer, ConfigurationTraceMasksSecretEnvironmentItems) {
    // The configuration trace masks the literal dbEnvVars value but keeps the tag [DBPASSWORD] as
    // written. The section name appears in capitals.
    std::string log = kxtest::server_log(*server);
    EXPECT_NE(log.find("Processing configuration entry: Key: \"dbEnvVars\", Value: \"KXT_PW=[DBPASSWORD], "
                       "KXT_DBPASS=********\", Section: \"SECRET\""),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("literal-pw-2"), std::string::npos);
    EXPECT_EQ(log.find("pw-secret-1"), std::string::npos);
}

// Control bytes in a header name and in the program's output must appear in the log as \x with two
// capital hex digits.
TEST_F(ConnectorServer, ControlBytesFromRequestsAndProgramsAreEscapedInTheLog) {
    get("GET /app/minimal HTTP/1.1\r\nG\x1b[2JET: v\r\n\r\n");
    get("GET /app/minimal HTTP/1.1\r\nX-\x07" "Bell\x7f: v\r\n\r\n");
    get("GET /app/controls HTTP/1.1\r\n\r\n");
    std::string log = kxtest::server_log(*server);
    // The output reader drops the program's BEL bytes before anything else sees them.
    for (const char* shown : {"G\\x1B[2JET", "X-\\x07Bell\\x7F", "bad\\x1B]0;owned\\x0Dforged"})
        EXPECT_NE(log.find(shown), std::string::npos) << shown;
    // Any control byte other than tab and line feed, or 0x7F, fails the test once and ends the
    // scan.
    for (unsigned char c : log) {
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
            ADD_FAILURE() << "raw byte " << static_cast<int>(c) << " in the log";
            break;
        }
    }
}

// A client whose query makes the command line longer than its 10,240 bytes,
// or a folder or variable setting that outgrows 1,024 bytes once its tags are
// filled, gets a 500 naming the handler and the setting: no program ever runs
// with a tag left in its command, its folder or its environment.
TEST(ConnectorSettingsThatDoNotFit, FailTheRequestAndRunNothing) {
    // "/tmp/" plus 1,000 bytes is a path of 1,005 bytes.
    const std::string path = "/tmp/" + std::string(1000, 'p');
    std::string tags9;  // 9,045 bytes once filled: a query of 2,000 bytes no longer fits
    for (int i = 0; i < 9; ++i) tags9 += "[DBACCTPATH]";
    const std::string common = "dbType = D3\ndbRequired = dbBinary\nmaxRequest = 8192\ndbBinary = " +
                               std::string(KX_FAKES_DIR) + "/fake_dbprog\ndbAcctPath = " + path +
                               "\ndbCommand = [DBBINARY] --ignore " + tags9 + " "
                               "--record @DIR@/rec [DBCMDLINE]\n";
    kxtest::ServerSetup setup;
    // In [dir] the working folder fills to 1,005 + 1 + 1,005 = 2,011 bytes. In [env] the variable
    // fills to 6 + 2,010 = 2,016 bytes. Both are over 1,024.
    setup.config = "[handlers]\nline = mod_kxconnector\ndir = mod_kxconnector\nenv = mod_kxconnector\n"
                   "[line]\n" + common + "[dir]\n" + common + "dbWorkingDir = [DBACCTPATH]/[DBACCTPATH]\n"
                   "[env]\n" + common + "dbEnvVars = KXT_A=[DBACCTPATH][DBACCTPATH]\n";
    setup.files = {{"rec/.keep", ""}};
    // A server of its own, separate from the suite's, with only these three handlers.
    kxtest::TestServer server;
    ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
    struct Case {
        const char* handler;
        std::size_t query_bytes;
        const char* key;  // null: the program runs
        const char* bound;
    } cases[] = {
        {"line", 10, nullptr, ""},
        {"line", 2000, "dbCommand", "10240"},
        {"dir", 10, "dbWorkingDir", "1024"},
        {"env", 10, "dbEnvVars", "1024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.handler) + " " + std::to_string(c.query_bytes));
        const std::string program = std::string(c.handler) + "/p" + std::to_string(c.query_bytes);
        const std::string raw = kxtest::http_exchange(
            server.port, "GET /" + program + "?" + std::string(c.query_bytes, 'q') + " HTTP/1.1\r\n\r\n", 60000);
        const std::string runs = kxtest::read_file(server.dir + "/rec/runs.log");
        if (c.key == nullptr) {
            EXPECT_EQ(status_line(raw), "HTTP/1.1 200 OK") << kxtest::server_log(server);
            EXPECT_NE(runs.find(program), std::string::npos);
            continue;
        }
        EXPECT_EQ(status_line(raw), "HTTP/1.1 500 Internal Server Error") << raw;
        const std::string named = std::string("mod_kxconnector Handler \"") + c.handler + "\": " + c.key +
                                  " does not fit in " + c.bound + " bytes once its tags are filled.";
        EXPECT_NE(kxtest::server_log(server).find(named), std::string::npos) << kxtest::server_log(server);
        // No run recorded for the refused program: the request failed before anything started.
        EXPECT_EQ(runs.find(program), std::string::npos) << runs;
    }
}

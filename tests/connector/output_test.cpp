// The output protocol: line reading, control lines, relaying and content files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "core/records.h"
#include "core/request.h"
#include "core/response.h"
#include "core/strings.h"
#include "platform/process.h"
#include "support/server_harness.h"
#include "support/temp_log.h"
#include "support/test_util.h"

namespace {

// A pipe that holds the given bytes and then ends (written from a thread, so
// outputs larger than the pipe's buffer work too).
struct FedPipe {
    int read_fd = -1;
    std::thread writer;
    explicit FedPipe(std::string bytes) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        read_fd = fds[0];
        writer = std::thread([fd = fds[1], bytes = std::move(bytes)]() {
            std::size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            close(fd);
        });
    }
    ~FedPipe() {
        if (read_fd >= 0) close(read_fd);
        if (writer.joinable()) writer.join();
    }
};

TEST(ProcessReadLine, LineRules) {
    struct Case {
        std::string input;
        int capacity;
        std::vector<std::pair<int, std::string>> lines;  // then -1
    };
    const Case cases[] = {
        {"abc\n", 1024, {{3, "abc\n"}}},
        {"\n", 1024, {{1, ""}}},
        {"a\r\r\n", 1024, {{2, "a\r\n"}}},
        {"a\r\r\r\n", 1024, {{3, "a\r\r\n"}}},
        {std::string("a\0b\n", 4), 1024, {{2, "ab\n"}}},
        {"one\ntail", 1024, {{3, "one\n"}}},
        // Of a line longer than the buffer only its first piece is a line.
        {"abcdef\n", 4, {{3, "abc"}}},
        {"abcde\n", 4, {{3, "abc"}}},
        {"abcdef\nxy\n", 4, {{3, "abc"}, {3, "xy\n"}}},
        {"", 1024, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        FedPipe p(c.input);
        std::vector<std::string> lines;
        EXPECT_EQ(process_read_lines_until(p.read_fd, 0, nullptr, c.capacity, [&lines](const char* line) {
                      lines.emplace_back(line);
                      return true;
                  }),
                  -1);
        std::vector<std::string> expected;
        for (const auto& line : c.lines) expected.push_back(line.second);
        EXPECT_EQ(lines, expected);
    }
}

std::string head(const char* status) {
    std::string code(status, 3);
    return std::string("HTTP/1.1 ") + status + "\r\nStatus: " + code + "\r\nServer: KX ZarUruziz\r\n";
}

struct RelayFixture : ::testing::Test {
    std::unique_ptr<httpRequest> req = std::make_unique<httpRequest>();
    std::unique_ptr<httpResponse> resp = std::make_unique<httpResponse>();
    dbParams params{};
    kxtest::TempDir dir{"kxconn-out"};

    void SetUp() override { reset("GET"); }
    void reset(const char* method) {
        init_request(req.get(), resp.get());
        copy_string(method, req->method, sizeof req->method);
        copy_string("HTTP/1.1", req->protocol, sizeof req->protocol);
        std::memset(&params, 0, sizeof params);
    }
    // Runs read_db_output over the output; returns what the client got.
    std::string run(const std::string& output, int last_run, int* verdict, std::string* failure) {
        char fail[1025] = {};
        std::string got = kxtest::client_bytes_of([&](int fd) {
            dbRelay relay;
            init_db_relay(&relay, fd, req.get(), resp.get());
            relay.working_dir = dir.path.c_str();
            FedPipe p(output);
            *verdict = read_db_output(&params, last_run, p.read_fd, &relay, fail, sizeof fail);
        });
        *failure = fail;
        return got;
    }
};

// The database's error line is logged without its line end, which would
// otherwise show as "\x0D" and an empty line of its own.
TEST_F(RelayFixture, ErrorLineIsLoggedWithoutItsLineEnd) {
    const struct {
        const char* output;
        const char* logged;
    } cases[] = {
        {"500 ERROR Customer file not found\r\n", "Error message from database: Customer file not found"},
        {"500 ERROR bad thing\n", "Error message from database: bad thing"},
        {"500 ERROR\r\n", "Error message from database: "},
        {"500 ERROR a\rb\n", "Error message from database: a\\x0Db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        kxtest::TempLog log("errline", "test.log", 0);
        reset("GET");
        int verdict = -1;
        std::string failure;
        run(c.output, 1, &verdict, &failure);
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.logged}) << log.text();
        EXPECT_EQ(log.text().find("\n\n"), std::string::npos) << log.text();
    }
}

TEST_F(RelayFixture, ControlLinesAndForwarding) {
    struct Case {
        const char* name;
        std::string output;
        int ctype_is_start, last_run;
        std::string client;
        int verdict, status;
        const char* failure;
    };
    const std::string h200 = head("200 OK");
    const Case cases[] = {
        {"no start line", "Content-type: text/plain\n\nx\n800 WSK-COMPLETE\n", 0, 1, "", 0, 200, ""},
        {"basic", "junk\n700 WSK-START\nContent-type: text/plain\n\nhello\n800 WSK-COMPLETE\nafter\n", 0, 1,
         h200 + "Content-type: text/plain\n\r\nhello\n", 1, 200, ""},
        {"blank before the line end", "700 WSK-START \nx\n800 WSK-COMPLETE\n", 0, 1, "", 0, 200, ""},
        {"bell in the start line", "700 WSK-\aSTART\r\nContent-type: a\n\n800 WSK-COMPLETE\r\n", 0, 1,
         h200 + "Content-type: a\n\r\n", 1, 200, ""},
        {"content type starts",
         "700 WSK-START\nline a\nX-KXSK-STATUS: 201\ncontent-TYPE: text/plain\n\nbody\n800 WSK-COMPLETE\n", 1, 1,
         head("201 Created") + "content-TYPE: text/plain\n\r\nbody\n", 1, 201, ""},
        {"content type never comes", "700 WSK-START\nline a\n800 WSK-COMPLETE\n", 1, 1, "", 0, 200, ""},
        {"line ends", "700 WSK-START\nContent-type: x\n\nA\r\r\n\r\n800 WSK-COMPLETE\n", 0, 1,
         h200 + "Content-type: x\n\r\nA\r\n\r\n", 1, 200, ""},
        {"status values",
         "X-KXSK-STATUS: 0\nX-KXSK-STATUS: 1000\nX-KXSK-STATUS: 404\n700 WSK-START\nX-KXSK-STATUS: 500\n"
         "800 WSK-COMPLETE\n",
         0, 1, head("404 Not Found") + "X-KXSK-STATUS: 500\n", 1, 404, ""},
        {"a status needs three digits",
         "X-KXSK-STATUS: 1\nX-KXSK-STATUS: 99\nX-KXSK-STATUS: -404\n700 WSK-START\nX-Ok: 1\n800 WSK-COMPLETE\n", 0, 1,
         h200 + "X-Ok: 1\n", 1, 200, ""},
        {"the lowest three-digit status is no final one", "X-KXSK-STATUS: 100\n500 ERROR x\n", 0, 1, "", 0, 500,
         "x\n"},
        {"interim statuses are no final ones",
         "X-KXSK-STATUS: 101\nX-KXSK-STATUS: 103\nX-KXSK-STATUS: 199\n700 WSK-START\nContent-type: a\n\nbody\n"
         "800 WSK-COMPLETE\n",
         0, 1, h200 + "Content-type: a\n\r\nbody\n", 1, 200, ""},
        {"status beyond the range never wraps", "X-KXSK-STATUS: 4294967700\n700 WSK-START\nX-Ok: 1\n800 WSK-COMPLETE\n",
         0, 1, h200 + "X-Ok: 1\n", 1, 200, ""},
        {"error line keeps a set status", "X-KXSK-STATUS: 404\n500 ERROR bad thing\r\n700 WSK-START\n", 0, 1, "", 0,
         404, "bad thing\r\n"},
        {"bare error line", "500 ERROR\n", 0, 1, "", 0, 500, "\n"},
        {"user limit", "X-KXSK-STATUS: 201\n \tLicensed number of users exceeded yy\n", 0, 1, "", 0, 503,
         "No database licenses available to process request"},
        {"user limit text after other words is no licence message",
         "xx Licensed number of users exceeded yy\nLooking up customer User limit reached\n700 WSK-START\n"
         "Content-type: a\n\nok\n800 WSK-COMPLETE\n",
         0, 1, h200 + "Content-type: a\n\r\nok\n", 1, 200, ""},
        {"earlier chunk", "800 WSK-COMPLETE\n", 0, 0, "", 1, 200, ""},
        {"last chunk without printing", "800 WSK-COMPLETE\n", 0, 1, "", 0, 200, ""},
        {"nul bytes and an unfinished last line",
         "700 WSK-START\nX-ab" + std::string(1, '\0') + "c: 1\n800 WSK-COMPLETE\ntrailing", 0, 1, h200 + "X-abc: 1\n", 1,
         200, ""},
        {"control lines after the complete line",
         "700 WSK-START\nX-Ok: 1\n800 WSK-COMPLETE\nhidden\nX-KXSK-STATUS: 404\n", 0, 1, h200 + "X-Ok: 1\n", 1, 404, ""},
        {"long line in pieces", "700 WSK-START\nX-Long: " + std::string(1500, 'a') + "\n800 WSK-COMPLETE\n", 0, 1,
         h200 + "X-Long: " + std::string(1500, 'a') + "\n", 1, 200, ""},
        {"program's own 307 keeps its header lines",
         "X-KXSK-STATUS: 307\n700 WSK-START\nLocation: /x/y\nContent-type: text/html\n\nmoved\n800 WSK-COMPLETE\n", 0,
         1, head("307 Temporary Redirect") + "Location: /x/y\nContent-type: text/html\n\r\nmoved\n", 1, 307, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset("GET");
        params.cTypeIsStart = c.ctype_is_start;
        int verdict = -1;
        std::string failure;
        EXPECT_EQ(run(c.output, c.last_run, &verdict, &failure), c.client);
        EXPECT_EQ(verdict, c.verdict);
        EXPECT_EQ(resp->status, c.status);
        EXPECT_EQ(failure, c.failure);
    }
}

// A line of any length reaches the client as printed: the pieces of the line
// buffer are joined with nothing added, whichever piece holds the line end.
TEST_F(RelayFixture, LongLinesKeepTheirBytes) {
    const int lengths[] = {1022, 1023, 1024, 2045, 2046, 2047, 3069};
    for (int length : lengths) {
        for (const char* end : {"\n", "\r\n"}) {
            SCOPED_TRACE(std::to_string(length) + (end[0] == '\r' ? " CR LF" : " LF"));
            const std::string body = std::string(static_cast<std::size_t>(length), 'L') + end;
            reset("GET");
            int verdict = -1;
            std::string failure;
            EXPECT_EQ(run("700 WSK-START\nContent-type: text/plain\n\n" + body + "after\n800 WSK-COMPLETE\n", 1,
                          &verdict, &failure),
                      head("200 OK") + "Content-type: text/plain\n\r\n" + body + "after\n");
            EXPECT_EQ(verdict, 1);
        }
    }
}

// A header line cut into pieces ends with a lone line feed: that is no blank
// line, so a HEAD answer still gets the header lines after it.
TEST_F(RelayFixture, LongHeaderLineIsNoBlankLine) {
    const std::string cookie = "Set-Cookie: " + std::string(1023 - 12, 'c');
    reset("HEAD");
    int verdict = -1;
    std::string failure;
    EXPECT_EQ(run("700 WSK-START\nContent-type: text/plain\n" + cookie + "\nX-After: 1\n\nbody\n800 WSK-COMPLETE\n",
                  1, &verdict, &failure),
              head("200 OK") + "Content-type: text/plain\n" + cookie + "\nX-After: 1\n\r\n");
    EXPECT_EQ(verdict, 1);
}

// A header line is held whole only up to 64 KiB: a longer one is dropped
// and logged once, and the lines after it and the body still go out.
TEST_F(RelayFixture, AHeaderLineIsHeldWholeOnlyUpToItsBound) {
    struct Case {
        std::size_t value_bytes;
        bool kept;
    };
    for (const Case& c : {Case{60 * 1024, true}, Case{70 * 1024, false}, Case{4 * 1024 * 1024, false}}) {
        SCOPED_TRACE(c.value_bytes);
        kxtest::TempLog log("hugehead", "test.log", 0);
        const std::string line = "X-Huge: " + std::string(c.value_bytes, 'h') + "\n";
        reset("GET");
        int verdict = -1;
        std::string failure;
        const std::string got =
            run("700 WSK-START\nContent-type: text/plain\n" + line + "X-After: 1\n\nbody\n800 WSK-COMPLETE\n", 1,
                &verdict, &failure);
        EXPECT_EQ(got, head("200 OK") + "Content-type: text/plain\n" + (c.kept ? line : "") + "X-After: 1\n\r\nbody\n")
            << got.size() << " bytes";
        EXPECT_EQ(verdict, 1);
        const std::string said = "printed a header line longer than 65536 bytes; dropped.";
        EXPECT_EQ(log.text().find(said) != std::string::npos, !c.kept) << log.text();
    }
}

// Lines wait to leave together, but never for the program's next output: a
// program that waits for something after a line (a user, a lock) must not
// leave its client waiting for that line.
TEST_F(RelayFixture, LinesReachTheClientBeforeTheProgramGoesOn) {
    int client[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client), 0);
    int program[2];
    ASSERT_EQ(pipe2(program, O_CLOEXEC), 0);
    const std::string first = "700 WSK-START\nContent-type: text/plain\n\nfirst\n";
    const std::string rest = "second\n800 WSK-COMPLETE\n";
    std::string seen_before_rest;
    std::thread writer([&] {
        ASSERT_EQ(write(program[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
        // The rest only once the client has the first line, or after 10 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen_before_rest.find("first\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{client[1], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(client[1], chunk, sizeof chunk);
            if (n <= 0) break;
            seen_before_rest.append(chunk, static_cast<std::size_t>(n));
        }
        ASSERT_EQ(write(program[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        close(program[1]);
    });
    dbRelay relay;
    init_db_relay(&relay, client[0], req.get(), resp.get());
    char fail[1025] = {};
    const int verdict = read_db_output(&params, 1, program[0], &relay, fail, sizeof fail);
    writer.join();
    close(program[0]);
    close(client[0]);
    const std::string after = kxtest::read_until_close(client[1], 10000);
    close(client[1]);
    EXPECT_EQ(verdict, 1);
    EXPECT_EQ(seen_before_rest, head("200 OK") + "Content-type: text/plain\n\r\nfirst\n");
    EXPECT_EQ(seen_before_rest + after, head("200 OK") + "Content-type: text/plain\n\r\nfirst\nsecond\n");
}

// A client that stops taking data must not hold the program on a full pipe:
// after the first failed send the output is read to its end without sending.
TEST_F(RelayFixture, StalledClientDoesNotHoldTheProgram) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    timeval tv{0, 200000};
    ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    std::string output = "700 WSK-START\nContent-type: text/plain\n\n";
    for (int i = 0; i < 4000; ++i) output += std::string(1000, 'x') + "\n";
    output += "800 WSK-COMPLETE\n";
    dbRelay relay;
    init_db_relay(&relay, fds[0], req.get(), resp.get());
    char fail[1025] = {};
    const auto start = std::chrono::steady_clock::now();
    int verdict = -1;
    {
        FedPipe p(output);  // its writer only ends when every byte was read
        verdict = read_db_output(&params, 1, p.read_fd, &relay, fail, sizeof fail);
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(verdict, 1);
    EXPECT_TRUE(relay.client_gone);
    EXPECT_LT(seconds, 30);
    close(fds[0]);
    close(fds[1]);
}

// Only a whole line is a control line. What a program echoes (a form body,
// a header) may put any text at character 1024 of a line: that piece is
// forwarded with its line while printing, else discarded with it.
TEST_F(RelayFixture, PiecesOfLongLinesAreNeverControlLines) {
    ASSERT_TRUE(kxtest::write_file(dir.path + "/secret.txt", "SECRET\n"));
    const std::string echo = "debug: received z=" + std::string(1023 - 18, 'p');  // 1023 characters
    ASSERT_EQ(echo.size(), 1023u);
    const std::string answer = "700 WSK-START\nContent-type: text/plain\n\nbody\n800 WSK-COMPLETE\n";
    const std::string h200 = head("200 OK");
    const std::string normal = h200 + "Content-type: text/plain\n\r\nbody\n";
    struct Case {
        const char* name;
        std::string output;
        std::string client;
        int verdict, status;
        const char* failure;
    };
    const Case cases[] = {
        {"content file named at character 1024", echo + "X-KXSK-CONTENT-FILE: secret.txt\n" + answer, normal, 1, 200,
         ""},
        {"status set at character 1024", std::string(1023, 'z') + "X-KXSK-STATUS: 299\n" + answer, normal, 1, 200, ""},
        {"error at character 1024", std::string(1023, 'z') + "500 ERROR x\n" + answer, normal, 1, 200, ""},
        {"start at character 1024", std::string(1023, 'y') + "700 WSK-START\nhidden\n800 WSK-COMPLETE\n", "", 0, 200,
         ""},
        {"user limit text at character 1024", std::string(1023, 'u') + "User limit reached\n" + answer, normal, 1,
         200, ""},
        {"a long error line is no error line", "500 ERROR " + std::string(1100, 'm') + "\n" + answer, normal, 1, 200,
         ""},
        {"complete at character 1024 while printing",
         "700 WSK-START\nContent-type: text/plain\n\nline one\n" + std::string(1023, 'x') +
             "800 WSK-COMPLETE\nline two\n800 WSK-COMPLETE\n",
         h200 + "Content-type: text/plain\n\r\nline one\n" + std::string(1023, 'x') + "800 WSK-COMPLETE\nline two\n",
         1, 200, ""},
        {"content type at character 1024 while printing",
         "X-KXSK-CONTENT-FILE: secret.txt\n700 WSK-START\nX: y\n" + std::string(1023, 'c') +
             "Content-type: a/b\n800 WSK-COMPLETE\n",
         h200 + "X: y\n" + std::string(1023, 'c') + "Content-type: a/b\n\r\nSECRET\n", 1, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset("GET");
        int verdict = -1;
        std::string failure;
        EXPECT_EQ(run(c.output, 1, &verdict, &failure), c.client);
        EXPECT_EQ(verdict, c.verdict);
        EXPECT_EQ(resp->status, c.status);
        EXPECT_EQ(failure, c.failure);
    }
}

// An answer with no body by its status (1xx, 204, 304) gets its head only:
// body lines and a content file are not sent, nor a length for the file.
TEST_F(RelayFixture, BodilessStatusesSendTheHeadOnly) {
    ASSERT_TRUE(kxtest::write_file(dir.path + "/data.bin", "DATA"));
    struct Case {
        const char* status;
        const char* phrase;
        bool file;
    };
    const Case cases[] = {
        {"204", "204 No Content", false}, {"304", "304 Not Modified", false},
        {"204", "204 No Content", true},  {"304", "304 Not Modified", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + (c.file ? " with a content file" : ""));
        reset("GET");
        int verdict = -1;
        std::string failure;
        const std::string file_line = c.file ? "X-KXSK-CONTENT-FILE: data.bin\n" : "";
        EXPECT_EQ(run(file_line + "X-KXSK-STATUS: " + c.status +
                          "\n700 WSK-START\nContent-type: text/plain\nX-A: 1\n\nbody line\nmore\n800 WSK-COMPLETE\n",
                      1, &verdict, &failure),
                  head(c.phrase) + "Content-type: text/plain\nX-A: 1\n\r\n");
        EXPECT_EQ(verdict, 1);
    }
    EXPECT_TRUE(status_allows_body(200));
    EXPECT_TRUE(status_allows_body(205));
    EXPECT_TRUE(status_allows_body(404));
}

// A pipe whose writer plays a script of writes and pauses (milliseconds)
// and keeps its end open until told to stop, or writes "y\n" without end.
struct ScriptedPipe {
    int read_fd = -1;
    int write_fd = -1;
    std::atomic<bool> stop{false};
    std::thread writer;
    ScriptedPipe(std::vector<std::pair<std::string, int>> steps, bool flood_after) {
        platform_init();  // the writer's write after the reader has gone must fail, not end the test
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        read_fd = fds[0];
        write_fd = fds[1];
        writer = std::thread([this, steps = std::move(steps), flood_after]() {
            for (const auto& [bytes, pause_ms] : steps) {
                if (!bytes.empty() && write(write_fd, bytes.data(), bytes.size()) < 0) return;
                for (int waited = 0; waited < pause_ms && !stop; waited += 10) usleep(10000);
            }
            while (flood_after && !stop && write(write_fd, "y\ny\ny\ny\n", 8) > 0) {
            }
            while (!stop) usleep(10000);
        });
    }
    ~ScriptedPipe() {
        stop = true;
        if (read_fd >= 0) close(read_fd);  // a blocked write fails now
        if (writer.joinable()) writer.join();
        if (write_fd >= 0) close(write_fd);
    }
};

// Once its complete line has counted, the answer is complete: a program that
// stays on (silent or writing) holds it for a short grace, not for its
// dbTimeout, and what it writes within the grace still acts.
TEST_F(RelayFixture, ACompleteAnswerEndsAfterAShortGrace) {
    const std::string answer = "700 WSK-START\nContent-type: text/plain\n\nbody\n800 WSK-COMPLETE\n";
    const std::string h200 = head("200 OK") + "Content-type: text/plain\n\r\nbody\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> steps;
        bool flood;
        std::string client;
    };
    const Case cases[] = {
        {"silent after its answer", {{answer, 0}}, false, h200},
        {"writing without end after its answer", {{answer, 0}}, true, h200},
        {"a second block within the grace", {{answer, 200}, {"700 WSK-START\nsecond\n800 WSK-COMPLETE\n", 0}}, false,
         h200 + "second\n"},
        {"a long second block holds the answer until its own end",
         {{answer, 200}, {"700 WSK-START\nsecond\n", 2500}, {"third\n800 WSK-COMPLETE\n", 0}}, false,
         h200 + "second\nthird\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset("GET");
        int verdict = -1;
        const auto start = std::chrono::steady_clock::now();
        std::string got = kxtest::client_bytes_of([&](int fd) {
            dbRelay relay;
            init_db_relay(&relay, fd, req.get(), resp.get());
            relay.silence_ms = 120000;
            ScriptedPipe p(c.steps, c.flood);
            char fail[1025] = {};
            verdict = read_db_output(&params, 1, p.read_fd, &relay, fail, sizeof fail);
        });
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(got, c.client);
        EXPECT_EQ(verdict, 1);
        // The silence bound is two minutes: only the grace ends it this soon.
        EXPECT_LT(seconds, 60.0);
    }
}

TEST_F(RelayFixture, ContentFiles) {
    ASSERT_TRUE(kxtest::write_file(dir.path + "/data.bin", std::string("FILE\0DATA", 9)));
    ASSERT_TRUE(kxtest::write_file(dir.path + "/empty.bin", ""));
    ASSERT_FALSE(kxtest::read_file("/proc/version").empty());
    ASSERT_EQ(mkdir((dir.path + "/sub").c_str(), 0755), 0);
    // Nobody ever writes to it: opening it as a file would wait for ever.
    ASSERT_EQ(mkfifo((dir.path + "/pipe").c_str(), 0600), 0);
    struct Case {
        const char* name;
        const char* method;
        std::string output;
        int last_run;
        std::string client;
        int verdict;
        const char* failure;
    };
    const std::string h200 = head("200 OK");
    const std::string file("FILE\0DATA", 9);
    const Case cases[] = {
        {"with a content type", "GET",
         "X-KXSK-CONTENT-FILE: data.bin\r\n700 WSK-START\nContent-type: application/x\n800 WSK-COMPLETE\n", 1,
         h200 + "Content-type: application/x\nContent-length: 9\r\n\r\n" + file, 1, ""},
        {"without a content type", "GET", "X-KXSK-CONTENT-FILE: data.bin\n700 WSK-START\nX: y\n\n800 WSK-COMPLETE\n",
         1, h200 + "X: y\n\r\n" + file, 1, ""},
        {"missing file", "GET", "X-KXSK-CONTENT-FILE: nofile\n700 WSK-START\nContent-type: a\n800 WSK-COMPLETE\n", 1,
         "", 0, "Unable to open content file 'nofile'"},
        // Nothing went out yet: the error page can still answer.
        {"a folder is no content file", "GET", "X-KXSK-CONTENT-FILE: sub\n700 WSK-START\n800 WSK-COMPLETE\n", 1,
         "", 0, "cannot open 'sub'"},
        {"a pipe is no content file", "GET", "X-KXSK-CONTENT-FILE: pipe\n700 WSK-START\n800 WSK-COMPLETE\n", 1,
         "", 0, "cannot open 'pipe'"},
        {"a missing file at the end", "HEAD", "X-KXSK-CONTENT-FILE: gone\n700 WSK-START\n800 WSK-COMPLETE\n", 1, "", 0,
         "cannot open 'gone'"},
        // Found before the first header line goes out: nothing is sent, so
        // the error page can still answer.
        {"a folder before a header line", "GET",
         "X-KXSK-CONTENT-FILE: sub\n700 WSK-START\nX: y\n\n800 WSK-COMPLETE\n", 1, "", 0, "cannot open 'sub'"},
        {"a missing file before a header line", "GET",
         "X-KXSK-CONTENT-FILE: nofile\n700 WSK-START\nX-A: b\n800 WSK-COMPLETE\n", 1, "", 0,
         "cannot open 'nofile'"},
        {"earlier chunk", "GET", "X-KXSK-CONTENT-FILE: data.bin\n800 WSK-COMPLETE\n", 0, "", 1, ""},
        {"head request", "HEAD",
         "X-KXSK-CONTENT-FILE: data.bin\n700 WSK-START\nContent-type: application/x\n800 WSK-COMPLETE\n", 1,
         h200 + "Content-type: application/x\nContent-length: 9\r\n\r\n", 1, ""},
        // The body after a sent length is the file alone.
        {"body lines after the length", "GET",
         "X-KXSK-CONTENT-FILE: data.bin\n700 WSK-START\nContent-type: a/b\n\nbody-line\n800 WSK-COMPLETE\n", 1,
         h200 + "Content-type: a/b\nContent-length: 9\r\n\r\n" + file, 1, ""},
        // ...and a file is the body whether a length was sent or not.
        {"a length is sent in the head only", "GET",
         "X-KXSK-CONTENT-FILE: data.bin\n700 WSK-START\nX: y\n\nContent-type: a/b\nbody\n800 WSK-COMPLETE\n", 1,
         h200 + "X: y\n\r\n" + file, 1, ""},
        {"body lines before an empty file", "GET",
         "X-KXSK-CONTENT-FILE: empty.bin\n700 WSK-START\nContent-type: a/b\n\nbody-line\n800 WSK-COMPLETE\n", 1,
         h200 + "Content-type: a/b\n\r\n", 1, ""},
        // An empty file gets no length: what it yields goes, and the close ends it.
        {"an empty file", "GET",
         "X-KXSK-CONTENT-FILE: empty.bin\n700 WSK-START\nContent-type: a/b\n800 WSK-COMPLETE\n", 1,
         h200 + "Content-type: a/b\n\r\n", 1, ""},
        {"a file that reports no size", "GET",
         "X-KXSK-CONTENT-FILE: /proc/version\n700 WSK-START\nContent-type: a/b\n800 WSK-COMPLETE\n", 1,
         h200 + "Content-type: a/b\n\r\n" + kxtest::read_file("/proc/version"), 1, ""},
        {"head request without a file", "HEAD", "700 WSK-START\nContent-type: t\n\nbody\n800 WSK-COMPLETE\n", 1,
         h200 + "Content-type: t\n\r\n", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.method);
        int verdict = -1;
        std::string failure;
        EXPECT_EQ(run(c.output, c.last_run, &verdict, &failure), c.client);
        EXPECT_EQ(verdict, c.verdict);
        EXPECT_EQ(failure, c.failure);
    }
    EXPECT_EQ(file_size((dir.path + "/data.bin").c_str()), 9);
    EXPECT_EQ(file_size((dir.path + "/sub").c_str()), -1);
    EXPECT_EQ(file_size((dir.path + "/none").c_str()), -1);
}

}  // namespace

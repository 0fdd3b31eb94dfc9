// Line readers on sockets and the body reader.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "support/temp_log.h"
#include "support/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into a
// failed send instead of SIGPIPE. The ASSERT ends only this helper, not the test.
void send_bytes(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

// The log in a file of its own, with the debug flag (2: no echo to
// standard output).
class LogCapture : public ::testing::Test {
protected:
    std::vector<std::string> messages() const { return log_.messages(); }
    bool logged(const std::string& message) const { return log_.logged(message); }

    kxtest::TempLog log_{"sysio", "test.log", 2};
};

// ---- timed line readers: one table for all three ----

struct LineReader {
    const char* name;
    // One signature for both readers: sgets ignores conn and sgets_buffered ignores sock, so each
    // test runs unchanged on either.
    char* (*read)(char* buf, int capacity, int sock, connBuffer* conn, int seconds, lineEnd* how);
};

// Lets gtest print the reader's name in failure messages instead of raw bytes.
void PrintTo(const LineReader& reader, std::ostream* os) { *os << reader.name; }

// Captureless lambdas convert to plain function pointers, which adapts each reader to the shared
// signature.
const LineReader kReaders[] = {
    {"sgets", [](char* b, int c, int s, connBuffer*, int secs, lineEnd* how) { return sgets(b, c, s, secs, how); }},
    {"sgets_buffered",
     [](char* b, int c, int, connBuffer* conn, int secs, lineEnd* how) { return sgets_buffered(b, c, conn, secs, how); }},
};

// Each test gets a fresh socket pair. The reader reads ends_[0], and the test writes to or closes
// the peer ends_[1].
class TimedLineReader : public ::testing::TestWithParam<LineReader> {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0);
        conn_ = std::make_unique<connBuffer>();
        conn_->socket = ends_[0];
        // An empty read-ahead buffer, so sgets_buffered must go to the socket for its first byte.
        conn_->start = conn_->end = 0;
    }
    void TearDown() override {
        close(ends_[0]);
        // close_peer may have closed the peer already and marked it -1.
        if (ends_[1] >= 0) close(ends_[1]);
    }
    char* read_line(char* buf, int capacity, int seconds, lineEnd* how = nullptr) {
        return GetParam().read(buf, capacity, ends_[0], conn_.get(), seconds, how);
    }
    void close_peer() {
        // Closing the peer gives the reader end of stream once the sent bytes are used up.
        close(ends_[1]);
        ends_[1] = -1;
    }
    int ends_[2] = {-1, -1};
    std::unique_ptr<connBuffer> conn_;
};

struct LineCase {
    std::string sent;
    int capacity;
    std::vector<std::string> lines;
};

TEST_P(TimedLineReader, LinesFollowTheByteRules) {
    // Trace: 3000 'a' at capacity 2048 gives 2047 bytes and a NUL, then the other 953 with the
    // feed. At capacity 2 every line carries one byte. "ab\0c\n" at capacity 3 fills its buffer
    // with "ab", then the NUL ends the reading.
    const LineCase cases[] = {
        {"hello\n", 1024, {"hello\n"}},
        // A NUL ends the reading: its line is never read without it.
        {std::string("ab\0cd\n", 6), 1024, {}},
        {std::string("ok\n\0\0x\0\n", 8), 1024, {"ok\n"}},
        {"caf\xC3\xA9 \x80\xFF\x7F\n", 1024, {"caf\xC3\xA9 \x80\xFF\x7F\n"}},
        {"crlf\r\n", 1024, {"crlf\r\n"}},
        {"one\ntwo\n\n", 1024, {"one\n", "two\n", "\n"}},
        {std::string(3000, 'a') + "\n", 2048, {std::string(2047, 'a'), std::string(953, 'a') + "\n"}},
        {"abc\n", 2, {"a", "b", "c", "\n"}},
        {"abcdef\n", 4, {"abc", "def", "\n"}},
        {std::string("ab\0c\n", 5), 3, {"ab"}},  // the piece before a NUL still fills its buffer
    };
    for (const LineCase& c : cases) {
        // TearDown then SetUp gives each case a new socket pair and an empty conn buffer.
        TearDown();
        SetUp();
        send_bytes(ends_[1], c.sent);
        close_peer();
        std::vector<char> buf(static_cast<std::size_t>(c.capacity));
        for (const std::string& expected : c.lines) {
            // Filling with 'Z' first lets the loop below prove the reader zeroed every byte after
            // the line, not just the one terminator.
            std::fill(buf.begin(), buf.end(), 'Z');
            ASSERT_EQ(read_line(buf.data(), c.capacity, 5), buf.data()) << GetParam().name << " " << expected;
            EXPECT_EQ(std::string(buf.data()), expected) << GetParam().name;
            for (std::size_t i = expected.size(); i < buf.size(); ++i) ASSERT_EQ(buf[i], '\0') << "byte " << i;
        }
        // Everything read and the peer gone, or a NUL: no further line.
        EXPECT_EQ(read_line(buf.data(), c.capacity, 5), nullptr) << GetParam().name;
    }
}

TEST_P(TimedLineReader, ClosedBeforeTheLineEndsIsNull) {
    // Part of a line, or nothing at all, followed by the peer's close: no line is returned.
    for (const char* sent : {"half a line", ""}) {
        TearDown();
        SetUp();
        send_bytes(ends_[1], sent);
        close_peer();
        char buf[64];
        EXPECT_EQ(read_line(buf, sizeof buf, 5), nullptr) << GetParam().name << " '" << sent << "'";
    }
}

TEST_P(TimedLineReader, SilenceTimesOut) {
    char buf[64];
    auto started = Clock::now();
    // With nothing sent and a 1 s window, the reader gives up after about a second. The 10 s upper
    // bound catches a reader that waits forever.
    EXPECT_EQ(read_line(buf, sizeof buf, 1), nullptr);
    auto took = Clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_P(TimedLineReader, ANulEndsTheReadAtOnce) {
    // A peer that trickles NULs after part of a line is not waited for.
    send_bytes(ends_[1], "abc");
    std::atomic<bool> stop{false};
    int peer = ends_[1];
    // Sends one NUL every 100 ms for up to 12 s. If each NUL restarted the wait, the reader would
    // still be waiting after 12 s.
    std::thread trickle([peer, &stop] {
        auto until = Clock::now() + std::chrono::seconds(12);
        while (!stop && Clock::now() < until) {
            send(peer, "\0", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    char buf[64];
    auto started = Clock::now();
    char* result = read_line(buf, sizeof buf, 30);
    auto took = Clock::now() - started;
    stop = true;
    trickle.join();
    EXPECT_EQ(result, nullptr);
    // A 30 s window that ends well before 12 s shows the first NUL ended the reading.
    EXPECT_LT(took, std::chrono::seconds(12));
}

// Each way a line ends, as the reader tells it: a head reader answers each
// its own way.
TEST_P(TimedLineReader, TellsHowTheLineEnded) {
    struct Case {
        std::string sent;
        int capacity;
        lineEnd how;
        const char* held;  // what the buffer holds afterwards
    };
    // FULL returns the filled buffer, NUL_BYTE keeps the bytes before the NUL, CUT keeps what came
    // before the close, and NOTHING means no bytes came.
    const Case cases[] = {
        {"abc\n", 64, lineEnd::WHOLE, "abc\n"},
        {"abcdef\n", 4, lineEnd::FULL, "abc"},
        {std::string("ab\0c\n", 5), 64, lineEnd::NUL_BYTE, "ab"},
        {"a cut line", 64, lineEnd::CUT, "a cut line"},
        {"", 64, lineEnd::NOTHING, ""},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        send_bytes(ends_[1], c.sent);
        close_peer();
        char buf[64];
        lineEnd how = lineEnd::NOTHING;
        char* result = read_line(buf, c.capacity, 5, &how);
        SCOPED_TRACE(GetParam().name + std::string(" ") + c.held);
        EXPECT_EQ(static_cast<int>(how), static_cast<int>(c.how));
        // Only WHOLE and FULL return the buffer; NUL_BYTE, CUT and NOTHING return null.
        EXPECT_EQ(result != nullptr, c.how == lineEnd::WHOLE || c.how == lineEnd::FULL);
        EXPECT_STREQ(buf, c.held);
    }
}

TEST_P(TimedLineReader, SlowLineIsNotLimitedAsAWhole) {
    // At 120 ms per byte, these 20 bytes take about 2.4 s against a 1 s window. No single gap
    // exceeds the window, so the line arrives whole.
    const std::string line = "a slow line of text\n";
    int peer = ends_[1];
    std::thread slow([peer, line] {
        for (char c : line) {
            send(peer, &c, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
        }
    });
    char buf[64];
    char* result = read_line(buf, sizeof buf, 1);
    slow.join();
    ASSERT_EQ(result, buf);
    EXPECT_EQ(std::string(buf), line);
}

// Bytes sent to the peer after a pause each, from a thread of their own.
struct Step {
    int delay_ms;
    std::string bytes;
};

// The steps are moved into the thread, so the caller's vector may go. The caller must join the
// returned thread.
std::thread send_paced(int peer, std::vector<Step> steps) {
    return std::thread([peer, steps = std::move(steps)] {
        for (const Step& step : steps) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.delay_ms));
            send(peer, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
        }
    });
}

TEST_P(TimedLineReader, EachWaitMayTakeTheWholeWindow) {
    // A line may take longer than the window as a whole, but no wait for its
    // next byte may.
    struct Case {
        std::vector<Step> steps;
        const char* expected;  // null: no line
    };
    // Window 3 s. Gaps of 2 s and 2 s make 4 s in all and still give the line. One 5 s gap exceeds
    // the window, so no line.
    const Case cases[] = {
        {{{0, "a"}, {2000, "b"}, {2000, "c\n"}}, "abc\n"},
        {{{0, "a"}, {5000, "b\n"}}, nullptr},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        int peer = ends_[1];
        std::thread sender = send_paced(peer, c.steps);
        char buf[64];
        char* result = read_line(buf, sizeof buf, 3);
        sender.join();
        if (c.expected == nullptr) {
            EXPECT_EQ(result, nullptr) << GetParam().name;
        } else {
            ASSERT_EQ(result, buf) << GetParam().name;
            EXPECT_STREQ(buf, c.expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, TimedLineReader, ::testing::ValuesIn(kReaders),
                         [](const ::testing::TestParamInfo<LineReader>& info) { return std::string(info.param.name); });

TEST(SgetsBuffered, RestOfTheReadStaysForTheBodyReader) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    auto conn = std::make_unique<connBuffer>();
    conn->socket = ends[0];
    conn->start = conn->end = 0;
    // One send holding the head and body. sgets_buffered may read past the blank line into its
    // buffer, and request_body_read must find "BODY" there.
    send_bytes(ends[1], "POST / HTTP/1.1\r\nHost: x\r\n\r\nBODY");
    char line[1024];
    ASSERT_NE(sgets_buffered(line, sizeof line, conn.get(), 5), nullptr);
    EXPECT_STREQ(line, "POST / HTTP/1.1\r\n");
    ASSERT_NE(sgets_buffered(line, sizeof line, conn.get(), 5), nullptr);
    EXPECT_STREQ(line, "Host: x\r\n");
    ASSERT_NE(sgets_buffered(line, sizeof line, conn.get(), 5), nullptr);
    EXPECT_STREQ(line, "\r\n");
    auto req = std::make_unique<httpRequest>();
    // Hands the read-ahead buffer to the body reader. Without it, the bytes already taken from the
    // socket would be lost.
    req->conn = conn.get();
    char body[16];
    EXPECT_EQ(request_body_read(req.get(), ends[0], body, sizeof body, 5), 4);
    EXPECT_EQ(std::string(body, 4), "BODY");
    close(ends[0]);
    close(ends[1]);
}

// The lines a reader of the given capacity gives for one line's text (without
// its line feed): pieces of capacity-1, the feed on the last.
std::vector<std::string> expected_pieces(const std::string& text, int capacity) {
    std::vector<std::string> pieces;
    const std::size_t cut = static_cast<std::size_t>(capacity - 1);
    std::size_t pos = 0;
    // ">=" matches a reader that returns a full buffer before it sees the feed. The feed then
    // comes back alone.
    while (text.size() - pos >= cut) {
        pieces.push_back(text.substr(pos, cut));
        pos += cut;
    }
    pieces.push_back(text.substr(pos) + "\n");
    return pieces;
}

TEST(SgetsBuffered, LinesAcrossManyRefillsKeepTheByteRules) {
    // Far more than one read-ahead buffer, sent at once: lines and cuts fall
    // across the buffer's ends at many places, and a NUL far behind them ends
    // the reading.
    for (int capacity : {1024, 97}) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        auto conn = std::make_unique<connBuffer>();
        conn->socket = ends[0];
        conn->start = conn->end = 0;
        std::string stream;
        std::vector<std::string> expected;
        for (int i = 0; i < 600; ++i) {
            // Line lengths run from 0 to 299, with every fiftieth line, from i = 7 on, 3000 long.
            // The letter cycles, so a wrong split shows as a wrong character.
            std::string text(static_cast<std::size_t>(i % 50 == 7 ? 3000 : (i * 37) % 300), static_cast<char>('a' + i % 26));
            stream += text + "\n";
            for (const std::string& piece : expected_pieces(text, capacity)) expected.push_back(piece);
        }
        // The length 11 keeps the NUL inside the string. Reading stops at it, so "never", "read"
        // and "nor this" are never returned.
        stream += std::string("never\0read\n", 11) + "nor this\n";
        int peer = ends[1];
        // The stream is larger than the socket can hold, so it is sent from a thread of its own
        // while the test reads. Closing afterwards gives end of stream.
        std::thread sender([peer, &stream] {
            send_bytes(peer, stream);
            close(peer);
        });
        std::vector<std::string> got;
        std::vector<char> buf(static_cast<std::size_t>(capacity));
        bool clean_tails = true;
        // Starts at WHOLE so the check at the end shows that the last, failing call set NUL_BYTE.
        lineEnd how = lineEnd::WHOLE;
        for (;;) {
            std::fill(buf.begin(), buf.end(), 'Z');
            if (sgets_buffered(buf.data(), capacity, conn.get(), 10, &how) == nullptr) break;
            got.emplace_back(buf.data());
            // Every byte after the line must be NUL, as in LinesFollowTheByteRules.
            for (std::size_t i = got.back().size(); i < buf.size(); ++i) clean_tails = clean_tails && buf[i] == '\0';
        }
        sender.join();
        close(ends[0]);
        EXPECT_TRUE(clean_tails) << capacity;
        EXPECT_EQ(static_cast<int>(how), static_cast<int>(lineEnd::NUL_BYTE)) << capacity;
        ASSERT_EQ(got.size(), expected.size()) << capacity;
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << capacity << " line " << i;
    }
}

TEST(SgetsBuffered, HeldBytesBeginTheLineThatWaitsForItsRest) {
    // The line starts with bytes already held; its rest may come within the
    // window, never after it.
    struct Case {
        std::vector<Step> steps;
        const char* expected;  // null: no line
    };
    const Case cases[] = {
        {{{1000, "b\n"}}, "ab\n"},
        {{{5000, "b\n"}}, nullptr},
    };
    for (const Case& c : cases) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        auto conn = std::make_unique<connBuffer>();
        conn->socket = ends[0];
        // One byte already held before the call. The rest must arrive within the 3 s window
        // counted from the call: after 1 s it gives "ab\n", after 5 s null with CUT.
        conn->data[0] = 'a';
        conn->start = 0;
        conn->end = 1;
        int peer = ends[1];
        std::thread sender = send_paced(peer, c.steps);
        char buf[64];
        lineEnd how = lineEnd::NOTHING;
        char* result = sgets_buffered(buf, sizeof buf, conn.get(), 3, &how);
        sender.join();
        if (c.expected == nullptr) {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(static_cast<int>(how), static_cast<int>(lineEnd::CUT));
        } else {
            ASSERT_EQ(result, buf);
            EXPECT_STREQ(buf, c.expected);
        }
        close(ends[0]);
        close(ends[1]);
    }
}

// A head the listener gathered is read from its buffer alone: where the
// buffer ends, the line ends, though more waits on the socket.
TEST(SgetsBuffered, AGatheredHeadIsReadFromTheBufferAlone) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    auto conn = std::make_unique<connBuffer>();
    const std::string held = "GET / HTTP/1.1\r\nCookie: a=";
    memcpy(conn->data, held.data(), held.size());
    conn->socket = ends[0];
    conn->start = 0;
    conn->end = held.size();
    // With the head gathered, the reader stops at the buffer's end: "Cookie: a=" comes back cut,
    // and the "1" waiting on the socket is never taken.
    conn->head_gathered = true;
    send_bytes(ends[1], "1\r\n\r\n");
    char buf[64];
    lineEnd how = lineEnd::NOTHING;
    ASSERT_EQ(sgets_buffered(buf, sizeof buf, conn.get(), 5, &how), buf);
    EXPECT_STREQ(buf, "GET / HTTP/1.1\r\n");
    EXPECT_EQ(sgets_buffered(buf, sizeof buf, conn.get(), 5, &how), nullptr);
    EXPECT_EQ(static_cast<int>(how), static_cast<int>(lineEnd::CUT));
    EXPECT_STREQ(buf, "Cookie: a=");
    EXPECT_EQ(sgets_buffered(buf, sizeof buf, conn.get(), 5, &how), nullptr);
    // The buffer is used up, so the third call finds nothing and does not wait on the socket.
    EXPECT_EQ(static_cast<int>(how), static_cast<int>(lineEnd::NOTHING));
    close(ends[0]);
    close(ends[1]);
}

TEST(SgetsBuffered, NoConnectionIsNull) {
    char buf[16];
    // With no connection at all, the reader returns null at once.
    EXPECT_EQ(sgets_buffered(buf, sizeof buf, nullptr, 1), nullptr);
}

// ---- request_body_read ----

// The listener gathered the body into the buffer: a module reads that and
// never the socket, whatever waits there.
TEST(RequestBodyRead, WithABufferTakesOnlyWhatWasGathered) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    auto conn = std::make_unique<connBuffer>();
    const std::string held = "GET / HTTP/1.1\r\n\r\nBODYPART";
    memcpy(conn->data, held.data(), held.size());
    conn->socket = ends[0];
    // The buffered body starts at "BODY", past the head, just as the listener leaves it after the
    // head lines.
    conn->start = held.find("BODY");
    conn->end = held.size();
    auto req = std::make_unique<httpRequest>();
    req->conn = conn.get();
    send_bytes(ends[1], "-REST");

    char buf[100];
    EXPECT_EQ(request_body_read(req.get(), ends[0], buf, 4, 5), 4);
    EXPECT_EQ(std::string(buf, 4), "BODY");
    // Asking for zero bytes returns zero and uses up nothing.
    EXPECT_EQ(request_body_read(req.get(), ends[0], buf, 0, 5), 0);
    EXPECT_EQ(request_body_read(req.get(), ends[0], buf, sizeof buf, 5), 4);
    EXPECT_EQ(std::string(buf, 4), "PART");
    // Used up: the end, at once, though "-REST" waits and the peer stays.
    const auto asked = Clock::now();
    EXPECT_EQ(request_body_read(req.get(), ends[0], buf, sizeof buf, 5), 0);
    // The read ends at once, well within the 5 s window, because the reader never waits on the
    // socket.
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(4));
    // All five bytes of "-REST" are still on the socket, so the body reader never read it.
    EXPECT_EQ(recv(ends[0], buf, sizeof buf, MSG_DONTWAIT), 5);
    close(ends[0]);
    close(ends[1]);
}

TEST(RequestBodyRead, WithoutABufferReadsTheSocketAndTimesOut) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    auto req = std::make_unique<httpRequest>();
    // With no read-ahead buffer, the reader goes to the socket itself.
    req->conn = nullptr;
    send_bytes(ends[1], "xyz");
    char buf[10];
    EXPECT_EQ(request_body_read(req.get(), ends[0], buf, sizeof buf, 5), 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    auto started = Clock::now();
    // Nothing more arrives, so after about the 1 s window the read fails with -1.
    EXPECT_EQ(request_body_read(req.get(), ends[0], buf, sizeof buf, 1), -1);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(900));
    // A null request fails at once with -1.
    EXPECT_EQ(request_body_read(nullptr, ends[0], buf, sizeof buf, 0), -1);
    close(ends[0]);
    close(ends[1]);
}

// ---- socket_read_line ----

using SocketReadLine = LogCapture;

TEST_F(SocketReadLine, CountsStoredBytesAndFailsOnClose) {
    struct Case {
        std::string sent;
        int capacity;
        int result;
        std::string text;
    };
    // The result counts the stored bytes, a NUL included. At capacity 4, three bytes fit. A close
    // before the feed gives -1 and leaves in the buffer what did arrive.
    const Case cases[] = {
        {"hello\nnext", 64, 6, "hello\n"},
        {std::string("a\0b\n", 4), 64, 4, std::string("a\0b\n", 4)},  // the NUL is kept for the caller
        {"\xE9t\xE9\r\n", 64, 5, "\xE9t\xE9\r\n"},
        {"abcdef\n", 4, 3, "abc"},
        {"half", 64, -1, "half"},  // what came stays, but the line failed
        {"", 64, -1, ""},
    };
    for (const Case& c : cases) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        send_bytes(ends[1], c.sent);
        close(ends[1]);
        std::vector<char> buf(static_cast<std::size_t>(c.capacity), 'Z');
        // errno is set first so that 0 afterwards shows the reader cleared it for an orderly
        // close.
        errno = EINVAL;
        EXPECT_EQ(socket_read_line(buf.data(), c.capacity, ends[0]), c.result) << c.sent;
        if (c.result < 0) {
            EXPECT_EQ(errno, 0) << c.sent;  // an orderly close, no failure
        }
        // A failure returns no count, so the buffer is read as a C string. For the empty send this
        // means it begins with a NUL.
        EXPECT_EQ(c.result > 0 ? std::string(buf.data(), static_cast<std::size_t>(c.result)) : std::string(buf.data()), c.text);
        close(ends[0]);
    }
    // The orderly close is logged, because the fixture turns the debug flag on.
    EXPECT_TRUE(logged("Invalid read result: socket closed"));
}

TEST_F(SocketReadLine, ErrorsAreLoggedOnlyWithTheDebugFlag) {
    int not_a_socket[2];
    // recv on a pipe fails with ENOTSOCK, which gives a read error without a socket.
    ASSERT_EQ(pipe(not_a_socket), 0);
    char buf[16];
    // With the debug flag off, the same failure writes nothing to the log.
    kxtest::publish_running(0);
    EXPECT_EQ(socket_read_line(buf, sizeof buf, not_a_socket[0]), -1);
    EXPECT_TRUE(messages().empty());
    kxtest::publish_running(2);
    EXPECT_EQ(socket_read_line(buf, sizeof buf, not_a_socket[0]), -1);
    EXPECT_EQ(errno, ENOTSOCK);  // the failure's cause outlives its log line
    // The log line names the error number that caused the failure.
    EXPECT_EQ(messages(), std::vector<std::string>{"Invalid read result: socket error " + std::to_string(ENOTSOCK)});
    close(not_a_socket[0]);
    close(not_a_socket[1]);
}

}  // namespace

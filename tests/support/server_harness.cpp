/*
 * Starts the server binary as a child process in a temporary folder with a generated
 * configuration, waits until it accepts on a loopback port, and stops and removes it again; a
 * TestServer carries the pid, folder, port, file paths and last error between start_server,
 * stop_server, wait_server_exit and cleanup_server, and its destructor runs the clean-up. Client
 * helpers open loopback connections and send and read with time-outs, each read stopping at a
 * different point. Beside these sit file and temporary-folder helpers, run_program for a child
 * with piped standard streams, and readers of /proc entries for processes the tests watch.
 */
#include "support/server_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/coding.h"

// Read by build_environment and passed unchanged to the program spawned in start_fake_oi_server.
extern char** environ;

namespace kxtest {

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed milliseconds on the steady clock, which wall-clock changes do not move.
long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // An empty pattern would match at every position without advancing, so the text is returned as
    // it is.
    if (from.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Skipping past the inserted text keeps a replacement that contains the pattern from being
        // replaced again.
        pos += to.size();
    }
    return text;
}

std::string fill_placeholders(const std::string& text, int port, const std::string& dir) {
    // @PORT@ becomes the decimal port and @DIR@ the server folder, e.g. "@DIR@/x" with folder
    // "/tmp/kxtest-srv-abc123" gives "/tmp/kxtest-srv-abc123/x".
    return replace_all(replace_all(text, "@PORT@", std::to_string(port)), "@DIR@", dir);
}

int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = 0;
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    // The socket is closed before returning, so the port is free but may be taken by another
    // process before the server binds it, which start_server retries for.
    close(fd);
    return port;
}

// The inherited environment with the given overrides, without NOTIFY_SOCKET.
std::vector<std::string> build_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        // An entry's name is the text before its first '='.
        std::string name = entry.substr(0, entry.find('='));
        // NOTIFY_SOCKET is dropped from the inherited set only; an entry for it in extra is still
        // added below.
        if (name == "NOTIFY_SOCKET") continue;
        bool overridden = false;
        for (const auto& x : extra) {
            if (x.substr(0, x.find('=')) == name) overridden = true;
        }
        // An inherited variable that extra also names is left out, so extra's value is the only
        // one the child sees.
        if (!overridden) env.push_back(entry);
    }
    for (const auto& x : extra) env.push_back(x);
    return env;
}

// The pointers point into items, which must outlive the returned vector's use; the trailing null
// ends the list as exec-style calls expect.
std::vector<char*> as_argv(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

bool ensure_parent_dirs(const std::string& path) {
    // Creates each prefix that ends before a '/', searching from the second character, so the root
    // is skipped and the last component, the file itself, is not made; e.g. "/tmp/a/f" makes
    // "/tmp" and "/tmp/a".
    for (std::size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
        std::string part = path.substr(0, pos);
        // An existing folder is fine; any other mkdir error ends the walk with false.
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Returns the raw wait status, -1 when waitpid fails for a reason other than EINTR, or -2 after
// timeout_ms; a negative timeout waits without limit.
int reap(pid_t pid, int timeout_ms) {
    auto start = Clock::now();
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (timeout_ms >= 0 && ms_since(start) >= timeout_ms) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool spawn_server(TestServer& server, const ServerSetup& setup) {
    std::vector<std::string> args = {KX_SERVER_PATH, "-d", "-b", server.dir, "-l", server.log_path};
    // extra_args come after the fixed arguments, with their placeholders filled.
    for (const auto& a : setup.extra_args) args.push_back(fill_placeholders(a, server.port, server.dir));
    std::vector<std::string> env = build_environment(setup.env);
    auto argv = as_argv(args);
    auto envp = as_argv(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null; standard output is appended to output_path and standard error
    // joins it, so the output of every attempt accumulates in one file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, server.output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns the error number instead of setting errno, so strerror takes rc.
        server.error = std::string("cannot start ") + KX_SERVER_PATH + ": " + std::strerror(rc);
        return false;
    }
    server.pid = pid;
    return true;
}

}  // namespace

// Stops the server if it still runs and removes its folder, so a failing test leaves no process or
// files behind.
TestServer::~TestServer() { cleanup_server(*this); }

bool start_server(TestServer& server, const ServerSetup& setup) {
    // Ignored so that a write to a connection the server closed returns EPIPE instead of ending
    // the test process.
    signal(SIGPIPE, SIG_IGN);
    // A caller-chosen folder is kept; otherwise a new one is made under /tmp.
    if (server.dir.empty()) server.dir = make_temp_dir("srv");
    if (server.dir.empty()) {
        server.error = "cannot make a temporary folder";
        return false;
    }
    server.log_path = server.dir + "/logs/kxappsvr.log";
    // Beside the folder, not in it; cleanup_server deletes it separately.
    server.output_path = server.dir + ".out";
    mkdir((server.dir + "/logs").c_str(), 0755);

    // A port chosen here may be taken before the server binds it: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        server.port = free_loopback_port();
        if (server.port == 0) {
            server.error = "no free loopback port";
            return false;
        }
        // TcpPort comes first, then the caller's configuration with its placeholders filled.
        std::string conf = "[behavior]\nTcpPort = " + std::to_string(server.port) + "\n" +
                           fill_placeholders(setup.config, server.port, server.dir);
        if (!write_file(server.dir + "/kx_appsvr.conf", conf)) {
            server.error = "cannot write kx_appsvr.conf";
            return false;
        }
        // Each extra file is written relative to the server folder, with its parent folders
        // created by write_file.
        for (const auto& f : setup.files) {
            if (!write_file(server.dir + "/" + f.first,
                            fill_placeholders(f.second, server.port, server.dir))) {
                server.error = "cannot write " + f.first;
                return false;
            }
        }
        if (!spawn_server(server, setup)) return false;

        auto start = Clock::now();
        bool exited = false;
        // Each round checks for an exit first, then tries a connection for up to 500 ms, then
        // sleeps 50 ms, until start_timeout_ms has passed.
        while (ms_since(start) < setup.start_timeout_ms) {
            int status = 0;
            if (waitpid(server.pid, &status, WNOHANG) == server.pid) {
                // The process has been reaped, so pid is cleared and stop_server will not signal
                // it.
                server.pid = -1;
                exited = true;
                server.error = "server exited during start-up (status " + std::to_string(status) +
                               "): " + server_output(server);
                break;
            }
            int fd = connect_port(server.port, 500);
            if (fd >= 0) {
                close(fd);
                // Clears the message a failed earlier attempt left.
                server.error.clear();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!exited) {
            server.error = "server did not accept within the time-out: " + server_output(server);
            // The unresponsive server is stopped before returning, so neither its process nor its
            // port is left.
            stop_server(server);
            return false;
        }
    }
    // All three attempts exited during start-up; error holds the last one's status and output.
    return false;
}

// A start with default setup values and only the configuration text given.
bool start_with_config(TestServer& server, const std::string& config) {
    ServerSetup setup;
    setup.config = config;
    return start_server(server, setup);
}

// -1 when there is no pid; otherwise SIGTERM, up to 10 s for an exit, then SIGKILL and an
// unbounded wait; the result is the raw wait status.
int stop_server(TestServer& server) {
    if (server.pid <= 0) return -1;
    kill(server.pid, SIGTERM);
    int status = reap(server.pid, 10000);
    if (status == -2) {
        kill(server.pid, SIGKILL);
        status = reap(server.pid, -1);
    }
    server.pid = -1;
    return status;
}

int wait_server_exit(TestServer& server, int timeout_ms) {
    // -1 when there is no server or it has not exited within timeout_ms; in the latter case pid is
    // kept, so a later stop can still end it.
    if (server.pid <= 0) return -1;
    int status = reap(server.pid, timeout_ms);
    if (status == -2) return -1;
    server.pid = -1;
    return status;
}

void cleanup_server(TestServer& server) {
    // Stopping comes first, so the folder is not removed under a running server.
    stop_server(server);
    if (!server.dir.empty()) {
        // remove_tree deletes only paths under /tmp, so a caller-chosen folder elsewhere is left
        // in place.
        remove_tree(server.dir);
        if (!server.output_path.empty()) unlink(server.output_path.c_str());
        // Cleared so a second call, such as the destructor's after an explicit clean-up, removes
        // nothing more.
        server.dir.clear();
    }
}

// Both return "" for a missing file.
std::string server_log(const TestServer& server) { return read_file(server.log_path); }
std::string server_output(const TestServer& server) { return read_file(server.output_path); }

int connect_port(int port, int timeout_ms, int receive_buffer, const char* source) {
    // Non-blocking so the connect can be bounded by timeout_ms through poll; blocking is restored
    // before returning.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // A source address in dotted IPv4 form is bound before connecting so the server sees the
    // connection coming from it; a bad address or failed bind gives -1.
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
            close(fd);
            return -1;
        }
    }
    // Before the connect, so that the window offered to the peer is small.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // EINPROGRESS means the connection is still being set up; POLLOUT signals completion and
    // SO_ERROR tells success from refusal, while a poll timeout leaves rc non-zero.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, timeout_ms) == 1) {
            int err = 0;
            socklen_t len = sizeof(err);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
        }
    }
    // Any failure closes the socket and returns -1, the value tests compare against to show
    // nothing listens.
    if (rc != 0) {
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool send_bytes(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; partial sends are
        // continued until all bytes are out, and an error or a zero-byte send gives false.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {
// Reads into out until stop(out) holds, the peer closes, an error, or
// timeout_ms of silence. Returns true when the peer closed.
template <typename Stop>
bool read_loop(int fd, std::string& out, int timeout_ms, Stop stop) {
    // timeout_ms bounds each wait for data, not the whole read, so a peer that keeps sending keeps
    // the loop going.
    char buf[8192];
    while (!stop(out)) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        // A timeout or poll failure returns false, with the bytes read so far left in out.
        if (r <= 0) return false;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        // A reset is counted as the peer closing; other errors return false.
        if (n < 0) return errno == ECONNRESET;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return false;
}
}  // namespace

bool wait_peer_end(int fd, int timeout_ms) {
    // POLLIN is not asked for: the bytes that wait unread must not end the wait.
    pollfd p{fd, POLLRDHUP, 0};
    for (;;) {
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        // True when poll reports any event in time: POLLRDHUP once the peer shuts down its sending
        // side, or POLLERR and POLLHUP, which poll reports unasked; false on time-out. EINTR
        // restarts the wait with the full timeout.
        return r == 1;
    }
}

// Collects bytes until the peer closes and keeps them when the read ends otherwise: error becomes
// ETIMEDOUT after timeout_ms of silence, recv's errno on failure such as ECONNRESET, and is left
// as it was on an orderly close.
Ending read_to_end(int fd, int timeout_ms) {
    Ending ending;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ending.error = ETIMEDOUT;
            return ending;
        }
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ending.error = errno;
            return ending;
        }
        if (n == 0) return ending;
        ending.bytes.append(buf, static_cast<std::size_t>(n));
    }
}

std::string read_until_close(int fd, int timeout_ms) {
    std::string out;
    // The stop condition never holds, so this reads until close, error or silence; the caller gets
    // the bytes but cannot tell which of these ended the read.
    read_loop(fd, out, timeout_ms, [](const std::string&) { return false; });
    return out;
}

std::string read_length(int fd, std::size_t length, int timeout_ms) {
    std::string out;
    char buf[8192];
    while (out.size() < length) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        // Never asks for more than is missing, so bytes past length stay in the socket for the
        // next read; fewer than length come back on time-out, close or error.
        std::size_t want = std::min(sizeof(buf), length - out.size());
        ssize_t n = recv(fd, buf, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Returns the bytes up to and including marker, or whatever arrived before a time-out, close or
// error; an empty marker returns "" at once. With "\r\n\r\n" it returns a response head with its
// blank line and leaves the body unread.
std::string read_until(int fd, const std::string& marker, int timeout_ms) {
    std::string out;
    char c;
    // One byte at a time so nothing after the marker is consumed.
    while (out.size() < marker.size() || out.compare(out.size() - marker.size(), marker.size(), marker) != 0) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        // timeout_ms applies to each byte's wait, not to the whole read.
        if (r <= 0) break;
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.push_back(c);
    }
    return out;
}

// Discards whatever arrives and reports whether the connection ends within timeout_ms in total; an
// error such as a reset counts as ended.
bool wait_closed(int fd, int timeout_ms) {
    std::string ignored;
    auto start = Clock::now();
    for (;;) {
        // Unlike the read helpers, the deadline covers the whole wait, so steady data cannot
        // prolong it.
        long long left = timeout_ms - ms_since(start);
        if (left <= 0) return false;
        ignored.clear();
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        if (n < 0) return true;
    }
}

std::string http_exchange(int port, const std::string& request, int timeout_ms, const char* source) {
    // The same timeout bounds the connect and each wait while reading; 0 leaves the receive buffer
    // at its default.
    int fd = connect_port(port, timeout_ms, 0, source);
    // "" both when no connection could be made and when the server closed without a reply.
    if (fd < 0) return "";
    std::string out;
    if (send_bytes(fd, request)) out = read_until_close(fd, timeout_ms);
    close(fd);
    return out;
}

std::string response_head(const std::string& raw) {
    // The head includes the blank line that ends it; raw without a blank line is returned whole as
    // the head, and its body is "".
    std::size_t pos = raw.find("\r\n\r\n");
    return pos == std::string::npos ? raw : raw.substr(0, pos + 4);
}

std::string response_body(const std::string& raw) {
    std::size_t pos = raw.find("\r\n\r\n");
    return pos == std::string::npos ? std::string() : raw.substr(pos + 4);
}

std::string basic_login(const std::string& user_and_password) {
    char encoded[1024];
    // Returns a whole header line ending in CRLF, with the encoded credentials after "Basic ".
    base64_encode(encoded, sizeof(encoded), user_and_password.c_str());
    return std::string("Authorization: Basic ") + encoded + "\r\n";
}

std::string json_title(const std::string& raw) {
    // Takes the text after "title": " up to the first quote followed by CRLF, e.g. "title": "Not
    // Found" then CRLF gives Not Found; 10 is the length of the searched prefix, and without a
    // closing quote and CRLF the rest of raw is returned.
    std::size_t at = raw.find("\"title\": \"");
    if (at == std::string::npos) return "(no title)";
    at += 10;
    return raw.substr(at, raw.find("\"\r\n", at) - at);
}

int count_of(const std::string& text, const std::string& piece) {
    int count = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// done is checked every 20 ms; true as soon as it holds, false once more than seconds have passed
// without it.
bool wait_until(const std::function<bool()>& done, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (seconds_since(start) > seconds) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string make_temp_dir(const std::string& tag) {
    // mkdtemp replaces the six X characters with a unique suffix and creates the folder with mode
    // 0700; "" on failure.
    std::string pattern = "/tmp/kxtest-" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    return std::string(buf.data());
}

namespace {
// Errors are ignored and 0 is returned so the walk goes on to the next entry.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}
}  // namespace

void remove_tree(const std::string& path) {
    // Only ever below /tmp: a wrong path must not take anything else with it.
    if (path.rfind("/tmp/", 0) != 0 || path.find("..") != std::string::npos) return;
    // FTW_DEPTH visits a folder's contents before the folder, so each folder is empty when
    // removed; FTW_PHYS removes symbolic links themselves instead of following them; up to 16
    // descriptors stay open during the walk.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool write_file(const std::string& path, const std::string& content) {
    // Parent folders are created first, so a file in a new nested folder can be written in one
    // call.
    if (!ensure_parent_dirs(path)) return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // A failing close also returns false, so a late write error is not missed.
    return close(fd) == 0;
}

// "" for a missing or unreadable file as well as for an empty one, which callers use to mean
// nothing was recorded.
std::string read_file(const std::string& path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

RunResult run_program(const std::vector<std::string>& argv_in, const std::string& input,
                      const std::vector<std::string>& env_extra, int timeout_ms, const char* stdout_path) {
    RunResult result;
    // An empty argv returns a default result without starting anything.
    if (argv_in.empty()) return result;
    // Ignored so writing input to a child that already ended returns EPIPE instead of ending the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child except for the copies dup2 puts on 0, 1 and
    // 2.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return result;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return result;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    std::vector<std::string> args = argv_in;
    std::vector<std::string> env = build_environment(env_extra);
    auto argv = as_argv(args);
    auto envp = as_argv(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    // With stdout_path the child writes to that existing file, opened without O_CREAT, and the
    // output pipe reads end-of-file at once, so result.out stays empty.
    if (stdout_path != nullptr)
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends, so end-of-file arrives once the child, and anything it
    // passed its streams to, closes them.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    int in_fd = in_pipe[1];
    // Non-blocking so a large input cannot stall the loop while the child waits for its output to
    // be drained.
    fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    std::size_t written = 0;
    // With no input, the child sees end-of-file on its standard input right away.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    auto start = Clock::now();
    char buf[8192];
    // Runs until both output pipes have closed or the deadline passes; input is written only when
    // the pipe can take more.
    while (out_fd >= 0 || err_fd >= 0) {
        long long left = timeout_ms - ms_since(start);
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd p[3];
        int n = 0;
        int io = -1, oo = -1, eo = -1;
        if (in_fd >= 0) { io = n; p[n++] = {in_fd, POLLOUT, 0}; }
        if (out_fd >= 0) { oo = n; p[n++] = {out_fd, POLLIN, 0}; }
        if (err_fd >= 0) { eo = n; p[n++] = {err_fd, POLLIN, 0}; }
        // Waits at most a second per round so the deadline is checked regularly.
        int r = poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 1000)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if (io >= 0 && p[io].revents) {
            ssize_t w = write(in_fd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // An error other than EAGAIN or EINTR, such as EPIPE from a child that closed its
            // input, drops the rest of the input.
            if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
            if (written >= input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        if (oo >= 0 && p[oo].revents) {
            // A read error other than EINTR is treated like end-of-file for that pipe.
            ssize_t got = read(out_fd, buf, sizeof(buf));
            if (got > 0) result.out.append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR) { close(out_fd); out_fd = -1; }
        }
        if (eo >= 0 && p[eo].revents) {
            ssize_t got = read(err_fd, buf, sizeof(buf));
            if (got > 0) result.err.append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR) { close(err_fd); err_fd = -1; }
        }
    }
    if (in_fd >= 0) close(in_fd);
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    // The child is waited for within the time left; when that runs out it is killed and reaped,
    // timed_out is set and exit_code is left as it was.
    long long left = timeout_ms - ms_since(start);
    int status = reap(pid, static_cast<int>(left > 0 ? left : 0));
    if (status == -2) {
        result.timed_out = true;
        kill(pid, SIGKILL);
        reap(pid, -1);
        return result;
    }
    // exit_code is set only for a normal exit; a death by signal leaves its default.
    if (status >= 0 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

// The process may end between the open and the read, which then fails with
// ESRCH (a stream would throw).
std::string proc_file(pid_t pid, const char* name) {
    std::string text;
    const int fd = open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    // A read failure discards what was read, so callers see "" rather than partial text.
    return n < 0 ? std::string() : text;
}

long proc_status_value(pid_t pid, const std::string& key) {
    std::istringstream in(proc_file(pid, "status"));
    std::string line;
    const std::string label = key + ":";
    while (std::getline(in, line)) {
        // The first line starting with key and a colon is parsed; stol skips the whitespace after
        // the colon and stops at the unit, e.g. "VmRSS:\t 1234 kB" gives 1234. -1 when the key or
        // the process is missing.
        if (line.rfind(label, 0) == 0) return std::stol(line.substr(label.size()));
    }
    return -1;
}

long cpu_ticks(pid_t pid) {
    const std::string stat = proc_file(pid, "stat");
    // The last ')' is used because the process name in parentheses may itself hold spaces or ')';
    // the fields after it are split on whitespace.
    std::size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos) return -1;
    std::istringstream fields(stat.substr(after_name + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields from the state on: utime and stime are the 12th and 13th of them.
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12) utime = std::stol(field);
        if (i == 13) stime = std::stol(field);
    }
    // User plus system time in clock ticks; -1 when the process is gone.
    return utime + stime;
}

bool process_exists(pid_t pid) {
    struct stat st;
    // A zombie still has its /proc entry, so this stays true until the process is reaped.
    return pid > 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

char process_state(pid_t pid) {
    const std::string stat = proc_file(pid, "stat");
    std::size_t after_name = stat.rfind(") ");
    // The state letter right after ") ", e.g. 'R', 'S' or 'Z'; 0 when the process has no entry,
    // which tests read as reaped.
    return after_name == std::string::npos || after_name + 2 >= stat.size() ? 0 : stat[after_name + 2];
}

namespace {
// Field 22 of /proc/PID/stat, the start in clock ticks after boot; 0 when gone.
unsigned long long start_ticks(const std::string& stat) {
    std::size_t after_name = stat.rfind(") ");
    if (after_name == std::string::npos) return 0;
    std::istringstream fields(stat.substr(after_name + 2));
    std::string field;
    // Skips fields 3 to 21, the 19 after the name, so the next read gets field 22.
    for (int i = 3; i < 22 && (fields >> field); ++i) {
    }
    unsigned long long ticks = 0;
    // 0 when the stat text is empty or cut short.
    return fields >> ticks ? ticks : 0;
}
}  // namespace

// Returns the state only while the pid still belongs to the process first seen under it in the
// current test; once the pid is gone or reused by a process with a different start time, it
// returns 0.
char first_seen_state(pid_t pid) {
    // Shared by all callers; the lock guards the map and the test name against concurrent calls.
    static std::mutex lock;
    static std::string test;
    static std::map<pid_t, unsigned long long> first_seen;
    const std::string stat = proc_file(pid, "stat");
    const unsigned long long start = start_ticks(stat);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string now = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
    std::lock_guard<std::mutex> guard(lock);
    // The map is emptied when the running test changes, so one test's pids are never compared with
    // another's.
    if (now != test) {
        first_seen.clear();
        test = now;
    }
    // emplace keeps an existing entry, so the start time from the first sighting stays.
    const auto seen = first_seen.emplace(pid, start).first;
    if (start == 0 || seen->second != start) return 0;
    std::size_t after_name = stat.rfind(") ");
    // The ") " search succeeds here, since a non-zero start time came from the same text.
    return after_name + 2 >= stat.size() ? 0 : stat[after_name + 2];
}

// Starts fake_oi_server with the inherited environment and waits for it to write its port to
// folder/port; returns that port, or 0 when the spawn fails or no port appears within 600 polls of
// 50 ms, about 30 s. After a time-out pid still names the started process, so the caller can end
// it.
int start_fake_oi_server(const std::string& folder, const std::vector<std::string>& args, pid_t* pid) {
    *pid = -1;
    const std::string port_file = folder + "/port";
    const std::string prog = std::string(KX_FAKES_DIR) + "/fake_oi_server";
    std::vector<std::string> all = {prog, "--port-file", port_file};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(pid, prog.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        *pid = -1;
        return 0;
    }
    for (int i = 0; i < 600; ++i) {
        std::string port = read_file(port_file);
        // The file is polled until it holds anything; stoi reads its leading digits.
        if (!port.empty()) return std::stoi(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

void raise_descriptor_limit() {
    rlimit lim{};
    // Raises the soft limit on open descriptors to the hard limit; nothing changes when it is
    // already there or getrlimit fails.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace kxtest

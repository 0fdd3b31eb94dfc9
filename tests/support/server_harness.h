// Black-box test harness: runs the built kxappsvr on a free loopback port in a
// temporary installation folder and talks raw bytes to it.
//
// Typical use:
//
//   kxtest::TestServer server;
//   kxtest::ServerSetup setup;
//   setup.config = "[behavior]\nDefaultHandler = app\n[handlers]\napp = mod_static\n";
//   setup.files = {{"htdocs/index.html", "hello"}};
//   ASSERT_TRUE(kxtest::start_server(server, setup)) << server.error;
//   std::string raw = kxtest::http_exchange(server.port, "GET /app/index.html HTTP/1.0\r\n\r\n");
//   // server is stopped and its folder removed when it goes out of scope
//
// All waits have generous time-outs (a loaded 2-core machine under sanitizers);
// only 127.0.0.1 is ever contacted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kxtest {

// What the temporary installation folder holds and how the server is started.
struct ServerSetup {
    // Text of <dir>/kx_appsvr.conf. The harness writes "[behavior]\nTcpPort = <port>\n"
    // in front of it, so the text need not name the port (and should not).
    // Every "@PORT@" is replaced by the port and every "@DIR@" by the folder.
    std::string config;
    // Further files: path relative to the folder -> content (folders are made;
    // "@PORT@" and "@DIR@" are replaced as in config).
    std::vector<std::pair<std::string, std::string>> files;
    // Arguments after the standard "-d -b <dir> -l <dir>/logs/kxappsvr.log".
    std::vector<std::string> extra_args;
    // "NAME=VALUE" entries added to (or replacing in) the inherited environment.
    // NOTIFY_SOCKET is always removed.
    std::vector<std::string> env;
    // Milliseconds to wait until the server accepts connections.
    int start_timeout_ms = 30000;
};

// One running server. Not copyable; the destructor stops the process and
// removes the folder (cleanup_server).
struct TestServer {
    std::string dir;          // installation folder, no trailing "/"
    std::string log_path;     // dir + "/logs/kxappsvr.log"
    std::string output_path;  // the process's standard output and error (outside dir)
    int port = 0;
    pid_t pid = -1;
    std::string error;        // why start_server failed

    TestServer() = default;
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer();
};

// Makes the folder (with logs/), writes the files, picks a free port, starts
// KX_SERVER_PATH with "-d -b <dir> -l <dir>/logs/kxappsvr.log" plus extra_args
// and waits until it accepts a connection. false (and server.error) when it
// did not come up; the process is then stopped but the folder is kept for
// inspection until cleanup_server.
bool start_server(TestServer& server, const ServerSetup& setup);
// start_server with a setup that gives the configuration text alone.
bool start_with_config(TestServer& server, const std::string& config);
// SIGTERM, then SIGKILL after 10 s. Returns the waitpid status, or -1 when no
// process was running. The folder is kept.
int stop_server(TestServer& server);
// Waits up to timeout_ms for the process to end by itself; returns the waitpid
// status, or -1 on time-out (the process keeps running).
int wait_server_exit(TestServer& server, int timeout_ms);
// stop_server, then removes the folder and the output file.
void cleanup_server(TestServer& server);
// Contents of the server's log file / of its standard output and error.
std::string server_log(const TestServer& server);
std::string server_output(const TestServer& server);

// ---- raw connections (to 127.0.0.1 only) ----
// Connected socket (close-on-exec), or -1. A receive_buffer above 0 is set
// before the connect: a client that takes little at a time. source: the
// loopback address the connection comes from ("127.0.0.2": another client
// of the same machine; null: the system's choice).
int connect_port(int port, int timeout_ms = 10000, int receive_buffer = 0, const char* source = nullptr);
// Sends every byte; false on failure (never raises SIGPIPE).
bool send_bytes(int fd, const std::string& bytes);
// Reads until the peer closes, an error, or timeout_ms without any byte.
std::string read_until_close(int fd, int timeout_ms = 30000);
// Reads until exactly length bytes arrived, the peer closed, or timeout_ms of
// silence; returns what arrived.
std::string read_length(int fd, std::size_t length, int timeout_ms = 30000);
// Reads until the text `marker` has arrived (included), close or silence.
std::string read_until(int fd, const std::string& marker, int timeout_ms = 30000);
// True when the peer ends the connection (a close or a reset) within
// timeout_ms; nothing is read, and bytes that wait unread do not count.
bool wait_peer_end(int fd, int timeout_ms);
// Everything until the connection ends, and how it ended: error 0 for a
// clean end, the failing read's errno (ECONNRESET for a reset), or ETIMEDOUT
// after timeout_ms of silence.
struct Ending {
    std::string bytes;
    int error = 0;
};
Ending read_to_end(int fd, int timeout_ms = 30000);
// True when the peer has closed the connection within timeout_ms (bytes that
// still arrive are discarded).
bool wait_closed(int fd, int timeout_ms);
// Connect, send the bytes, read to the close; "" when the connection failed.
// The static and built-in modules keep an HTTP/1.1 connection open for up to
// 15 s: send HTTP/1.0 or "Connection: close" here, or use read_length/read_until.
std::string http_exchange(int port, const std::string& request, int timeout_ms = 30000,
                          const char* source = nullptr);
// The header line of a Basic login, "Authorization: Basic <base64 of
// user_and_password>\r\n".
std::string basic_login(const std::string& user_and_password);
// Head (up to and including the first "\r\n\r\n") and the rest of a raw response.
std::string response_head(const std::string& raw);
std::string response_body(const std::string& raw);
// The title of a problem+json error page; "(no title)" when there is none.
std::string json_title(const std::string& raw);
// How many places of text hold piece (places may overlap).
int count_of(const std::string& text, const std::string& piece);
// Seconds from start until now.
double seconds_since(std::chrono::steady_clock::time_point start);
// Polls done every 20 ms until it holds (true) or the seconds have passed.
bool wait_until(const std::function<bool()>& done, double seconds);

// ---- files and processes ----
// A fresh folder /tmp/kxtest-<tag>-XXXXXX (no trailing "/"); "" on failure.
std::string make_temp_dir(const std::string& tag);
// Removes a folder and everything in it (does not follow symbolic links).
void remove_tree(const std::string& path);
// Writes a file, making its folders; false on failure.
bool write_file(const std::string& path, const std::string& content);
// Whole file, "" when it cannot be read.
std::string read_file(const std::string& path);

// A temporary folder removed with its contents when it goes out of scope.
struct TempDir {
    std::string path;
    explicit TempDir(const std::string& tag = "tmp") : path(make_temp_dir(tag)) {}
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { remove_tree(path); }
};

struct RunResult {
    int exit_code = -1;   // -1: did not start, was killed, or timed out
    bool timed_out = false;
    std::string out;      // standard output
    std::string err;      // standard error
};
// Runs a program (argv[0] is a path; no shell) with the given standard input
// text, the inherited environment plus env ("NAME=VALUE") and no NOTIFY_SOCKET;
// killed after timeout_ms. stdout_path: standard output goes to that file
// instead (out stays empty).
RunResult run_program(const std::vector<std::string>& argv, const std::string& input = "",
                      const std::vector<std::string>& env = {}, int timeout_ms = 60000,
                      const char* stdout_path = nullptr);

// Raises this process's soft descriptor limit to the hard limit.
void raise_descriptor_limit();

// ---- another process, read from /proc ----
// A file of /proc/PID ("stat", "status"), or empty once the process is gone.
std::string proc_file(pid_t pid, const char* name);
// The number after "key:" in /proc/PID/status (kB for the Vm* lines, a count
// for "Threads"); -1 when the process or the line is missing.
long proc_status_value(pid_t pid, const std::string& key);
// User plus system CPU time of the process in clock ticks; -1 when unknown.
long cpu_ticks(pid_t pid);
// True while /proc/PID exists (a zombie that nobody reaped included).
bool process_exists(pid_t pid);
// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...); 0 when gone.
char process_state(pid_t pid);
// As process_state, for the process that held PID when the running test
// first asked about it: 0 once that process is gone, also when the number
// has passed to another process since (a busy machine reuses freed numbers
// within seconds, and a stranger must never be counted or killed).
char first_seen_state(pid_t pid);

// ---- the fake OI server ----
// Starts KX_FAKES_DIR/fake_oi_server with "--port-file" (in folder) and the
// given arguments and waits for its port. 0 (and *pid -1) when it did not
// come up; the caller ends a started one with SIGTERM and waitpid.
int start_fake_oi_server(const std::string& folder, const std::vector<std::string>& args, pid_t* pid);

}  // namespace kxtest

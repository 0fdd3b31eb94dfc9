// Small helpers shared by the unit tests (descriptors, ports, captured output).
#pragma once

#include <functional>
#include <set>
#include <string>

namespace kxtest {

// Descriptors open in this process now (from /proc/self/fd).
std::set<int> own_descriptors();

// Reads the descriptor to its end (or until 60 s pass) and closes it.
std::string read_all(int fd);

// FNV-1a 64-bit hash of the bytes.
unsigned long long fnv1a(const std::string& data);

// A loopback TCP port that was free a moment ago (bound to port 0, then closed).
int free_port();
// A listening loopback socket on a port of its own, which nobody else can
// then bind: the socket (*port its port), or -1.
int hold_port(int* port);

// What fn writes to standard output, through a temporary file standing in
// for descriptor 1; "<no capture file>" when none could be made.
std::string capture_stdout(const std::function<void()>& fn);

// The server's HTML error page for a title (already escaped) and handler,
// with the "Content-type" line and blank line in front of it.
std::string html_body(const std::string& escaped_title, const std::string& handler);

// What a client receives while serve writes to the other end of a stream
// socket pair; the server end is closed when serve returns.
std::string client_bytes_of(const std::function<void(int server_fd)>& serve);

// How much more work(large) costs than work(small) repeated to the same total
// size: about 1 for a cost that grows with the size, large/small for one that
// grows with its square. Each side is the fastest of a few interleaved rounds,
// so a busy machine slows both alike and no wall-clock budget is involved.
double cost_ratio(const std::function<void(std::size_t size)>& work, std::size_t small, std::size_t large);

// A fresh installation folder (dir, "" when none could be made) with the
// process-wide paths pointed into it: install_path the folder, log_path
// <dir>/test.log, config_path <dir>/kx_appsvr.conf; the running
// configuration is an empty one. At its end the paths come back, the
// running configuration is an empty one again and the folder goes.
struct PointedInstall {
    std::string dir;
    explicit PointedInstall(const std::string& tag);
    PointedInstall(const PointedInstall&) = delete;
    PointedInstall& operator=(const PointedInstall&) = delete;
    ~PointedInstall();

private:
    std::string saved_install_;
    std::string saved_log_;
    std::string saved_config_;
};

// Publishes a copy of the running configuration with the given debug level
// and port (port 0: the running one's).
void publish_running(int debug_level, int port = 0);

}  // namespace kxtest

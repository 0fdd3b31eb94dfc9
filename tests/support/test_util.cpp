/*
 * Test helpers: listing this process's open descriptors, draining a descriptor, hashing bytes,
 * finding or holding a loopback port, capturing standard output, building the server's error page,
 * collecting what the client end of a socket pair receives, and timing work at two sizes. Most
 * helpers stand alone. PointedInstall and publish_running change process-wide state: the path
 * buffers and the published configuration. A test that uses them changes that state for all code
 * in the process until PointedInstall ends or another configuration is published.
 */
#include "support/test_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <memory>
#include <thread>

#include "core/config.h"
#include "core/strings.h"
#include "support/server_harness.h"

namespace kxtest {


// Lists the entries of /proc/self/fd. Where that folder cannot be opened the set is empty, so a
// caller comparing two sets sees no change rather than a failure.
std::set<int> own_descriptors() {
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    // The listing holds a descriptor of its own while it runs. It is left out so that the set
    // names only descriptors that are open both before and after the call.
    int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        // Skips "." and "..", which atoi would read as 0 and so report standard input as open.
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(dir);
    return fds;
}

std::string read_all(int fd) {
    std::string out;
    // The 60-second deadline bounds the whole read. Each poll waits at most 1000 ms, so a silent
    // descriptor, or a failing poll, costs one loop turn per second until then.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char chunk[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = read(fd, chunk, sizeof chunk);
        // End of stream (0) or a read error ends the read, and what arrived so far is returned.
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    // The descriptor is closed on every path, so the caller must not close it again.
    close(fd);
    return out;
}

unsigned long long fnv1a(const std::string& data) {
    // Empty input returns this starting value unchanged. Each byte is XORed in before the
    // multiply, which is the FNV-1a order.
    unsigned long long hash = 1469598103934665603ULL;
    for (unsigned char c : data) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Binding to port 0 lets the kernel choose a port, and getsockname reads back its choice. Once the
// socket is closed, anyone may take the port before the caller binds it.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

int hold_port(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Any failed step closes what was opened and returns -1, with *port left untouched. After
    // listen, connections to the port queue in a backlog of 1 instead of being refused.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

std::string capture_stdout(const std::function<void()>& fn) {
    char path[] = "/tmp/kxtest-out-XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) return "<no capture file>";
    // Flushing first sends output buffered before the call to the real standard output, not into
    // the capture.
    std::fflush(stdout);
    // The original descriptor 1 is kept as a copy numbered 10 or higher and closed on exec, so
    // programs that fn starts do not inherit it.
    int saved = fcntl(1, F_DUPFD_CLOEXEC, 10);
    dup2(fd, 1);
    // Only what reaches descriptor 1 is captured: stdout writes and direct writes to 1. Standard
    // error is not captured.
    fn();
    // This second flush moves output that fn left in the stdout buffer into the file before
    // descriptor 1 is put back.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    // The file is read by its name after its descriptor is closed, and then removed.
    std::string out = read_file(path);
    unlink(path);
    return out;
}

// Both arguments are spliced in exactly as given, each followed by one blank.
std::string html_body(const std::string& escaped_title, const std::string& handler) {
    return "Content-type: text/html\r\n\r\n"
           "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
           "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\"> \n"
           "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
           "  <head>\n"
           "    <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n"
           "    <style type=\"text/css\">\n"
           "      body { background-color:#FFFFFF; font-family:Geneva, Arial, Helvetica, sans-serif; "
           "font-size:12px;"
           "      line-height:1.6; margin:0; padding:0; color:#990000; } \n"
           "      #error_wrapper { width:800px; margin-left:auto; margin-right:auto; margin-top:20px; }\n"
           "      h1 { margin:0; font-weight:normal; }\n"
           "      #error_wrapper  h1 { color:#777779; font-size:34px; padding:10px 15px; "
           "background-color:#f7f7f7; "
           "      border:1px solid #990000; -moz-border-radius-topleft: 5px; -moz-border-radius-topright: 5px; "
           "      -webkit-borderradius-topleft: 5px; -webkit-borderradius-topright: 5px; }\n"
           "      h1 strong { color:#CF6E01; font-weight:bold; } \n"
           "      #error_content { padding:15px; background-color:white; border:1px solid #990000; "
           "border-top:none; "
           "      -moz-border-radius-bottomleft: 5px; -moz-border-radius-bottomright: 5px; "
           "-webkit-borderradius-bottomleft: 5px; "
           "      -webkit-borderradius-bottomright: 5px; } \n"
           "      #error_content h1 {font-size:18px; }\n"
           "      h2 { font-size: 12px; margin:0; font-weight:bold; }\n"
           "    </style>\n"
           "    <title>An error has occurred.</title>\n"
           "  </head>\n"
           "  <body>\n"
           "    <div id=\"error_wrapper\">\n"
           "      <h1 class=\"main_heading\"><strong>Brellix Kalvora ZarUruziz</strong></h1> \n"
           "      <div id=\"error_content\"> \n"
           "        <h2>" +
           escaped_title +
           " </h2>\n"
           "        <h2>Handler: " +
           handler +
           " </h2>\n"
           "        <p> The system has encountered an unrecoverable error.  Please see the system log file, and "
           "the description\n"
           "            of the error above for more information.  To continue, please select one of the "
           "following options:<br><br>\n"
           "            <ol>\n"
           "              <li><a href=\"/config\">Configure your server</a></li>\n"
           "              <li><a href=\"javascript: history.go(0);\">Refresh this page</a></li>\n"
           "              <li><a href=\"/\">Return to your default application</a></li>\n"
           "              <li>Check that your server has database licenses available for use by the skelvane "
           "process.</li>\n"
           "            </ol>\n"
           "        </p>\n"
           "      </div> \n"
           "    </div>\n"
           " </body>\n"
           "</html> \n";
}

std::string client_bytes_of(const std::function<void(int server_fd)>& serve) {
    int fds[2];
    // fds[0] is the server end handed to serve; fds[1] is the client end, read by the thread.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "<no socket pair>";
    std::string got;
    // The reader runs while serve writes, so a serve that writes more than the socket buffer holds
    // still finds a reader and does not block.
    std::thread reader([&got, fd = fds[1]]() { got = read_until_close(fd, 30000); });
    serve(fds[0]);
    // Closing the server end gives the reader its end of stream. Without the close, the reader
    // would stop only at its 30000 limit.
    close(fds[0]);
    reader.join();
    close(fds[1]);
    return got;
}

PointedInstall::PointedInstall(const std::string& tag)
    : dir(make_temp_dir(tag)), saved_install_(install_path), saved_log_(log_path), saved_config_(config_path) {
    copy_string(dir.c_str(), install_path, sizeof(install_path));
    copy_string((dir + "/test.log").c_str(), log_path, sizeof(log_path));
    copy_string((dir + "/kx_appsvr.conf").c_str(), config_path, sizeof(config_path));
    // An empty Config is published so that settings left by an earlier test do not reach this one.
    config_publish(std::make_shared<const Config>());
}

PointedInstall::~PointedInstall() {
    // The configuration is reset first, then the paths, then the folder is removed. An empty dir
    // means make_temp_dir failed, and then nothing is removed.
    config_publish(std::make_shared<const Config>());
    copy_string(saved_install_.c_str(), install_path, sizeof(install_path));
    copy_string(saved_log_.c_str(), log_path, sizeof(log_path));
    copy_string(saved_config_.c_str(), config_path, sizeof(config_path));
    if (!dir.empty()) remove_tree(dir);
}

void publish_running(int debug_level, int port) {
    // A copy of the current snapshot keeps every other setting. Only the debug flag changes, and
    // the port too when port is nonzero.
    auto next = std::make_shared<Config>(*config_snapshot());
    next->debug_flag = debug_level;
    if (port != 0) next->tcp_port = port;
    config_publish(next);
}

double cost_ratio(const std::function<void(std::size_t size)>& work, std::size_t small, std::size_t large) {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
    // A small of 0 gives one repeat. Example: small 1000 and large 100000 give 100 calls of
    // work(1000) against one work(100000). Because the division is integer, small 3000 and large
    // 10000 give 3 calls, 9000 in all.
    const std::size_t repeats = small > 0 ? large / small : 1;
    // 1e9 seconds starts each best value above any real timing.
    double best_small = 1e9;
    double best_large = 1e9;
    // The best of many rounds: on a busy machine any one round may lose its
    // processor, and only the cost of the work itself must be compared.
    for (int round = 0; round < 11; ++round) {
        Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < repeats; ++i) work(small);
        best_small = std::min(best_small, seconds(start));
        start = Clock::now();
        work(large);
        best_large = std::min(best_large, seconds(start));
    }
    // The clamp keeps a small side timed at zero from dividing by zero. Example: best_small 0.002
    // s and best_large 0.2 s give 100, the ratio for a cost that grows with the square of the size
    // when large/small is 100.
    return best_large / std::max(best_small, 1e-9);
}

}  // namespace kxtest

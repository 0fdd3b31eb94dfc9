// Helpers shared by the content module tests: a module run over a socket
// pair, the configuration handed to the run, the log captured in a file.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "content/content.h"
#include "core/config.h"
#include "core/core.h"
#include "support/temp_log.h"
#include "support/server_harness.h"
#include "support/test_util.h"

namespace contenttest {

// A send to a peer that went away must fail, not end the test program.
inline const bool kSigpipeIgnored = (signal(SIGPIPE, SIG_IGN), true);

struct Exchange {
    int result = -1;
    std::string raw;  // every byte the module wrote
    std::string head() const { return kxtest::response_head(raw); }
    std::string body() const { return kxtest::response_body(raw); }
};

// The configuration the next records carry, as the connection loop hands it.
inline std::shared_ptr<const Config>& test_config() {
    static std::shared_ptr<const Config> current = std::make_shared<const Config>();
    return current;
}
inline void use_config(const Config& c) { test_config() = std::make_shared<const Config>(c); }

inline void make_records(httpRequest& req, httpResponse& resp, const char* method, const char* path_info,
                         const char* handler, const char* resource = "") {
    (void)kSigpipeIgnored;
    req = httpRequest{};
    resp = httpResponse{};
    req.conf = test_config();
    copy_string(method, req.method, sizeof req.method);
    copy_string("HTTP/1.1", req.protocol, sizeof req.protocol);
    copy_string(path_info, req.path_info, sizeof req.path_info);
    copy_string(path_info, req.request_uri, sizeof req.request_uri);
    copy_string(handler, req.handler_name, sizeof req.handler_name);
    copy_string(resource, req.resource_name, sizeof req.resource_name);
    resp.status = 200;
}

// Runs routine on one end of a socket pair while this thread reads the other
// end to its close, so that large answers cannot fill the socket buffer.
// `during` runs on the reading side once the first bytes have arrived.
inline Exchange run_module(int (*routine)(int, httpRequest*, httpResponse*), httpRequest& req,
                           httpResponse& resp, const std::function<void()>& during = {}) {
    Exchange ex;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return ex;
    std::thread writer([&] {
        ex.result = routine(fds[0], &req, &resp);
        shutdown(fds[0], SHUT_WR);
    });
    char buffer[65536];
    bool ran_during = !during;
    for (;;) {
        ssize_t n = read(fds[1], buffer, ran_during ? sizeof buffer : 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ex.raw.append(buffer, static_cast<std::size_t>(n));
        if (!ran_during) {
            ran_during = true;
            during();
        }
    }
    writer.join();
    close(fds[0]);
    close(fds[1]);
    return ex;
}

// Value of a header line of a raw head ("" when absent; found says which).
inline std::string header_value(const std::string& head, const std::string& name, bool* found = nullptr) {
    std::string wanted = "\r\n" + name + ": ";
    std::size_t at = head.find(wanted);
    if (found) *found = at != std::string::npos;
    if (at == std::string::npos) return "";
    std::size_t start = at + wanted.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

// The log goes to a file of the test's own folder for the test's length.
struct LogCapture {
    kxtest::TempLog log{"content-log"};
    std::string text() const { return log.text(); }
    bool has(const std::string& message) const { return text().find(" - " + message + "\n") != std::string::npos; }
    // The first of messages that is missing or out of order ("" when all
    // appear in this order, other lines allowed between them).
    std::string first_out_of_order(const std::vector<std::string>& messages) const {
        std::string all = text();
        std::size_t at = 0;
        for (const std::string& m : messages) {
            std::size_t found = all.find(" - " + m + "\n", at);
            if (found == std::string::npos) return m;
            at = found + m.size();
        }
        return "";
    }
};

// The debug trace for one test's length: the level of the configuration the
// records carry, and of the running one that the log writer reads.
struct DebugTrace {
    explicit DebugTrace(int level) { set(level); }
    ~DebugTrace() { set(0); }
    static void set(int level) {
        auto next = std::make_shared<Config>(*test_config());
        next->debug_flag = level;
        test_config() = next;
        kxtest::publish_running(level);
    }
};

}  // namespace contenttest

// The server's log pointed at a file of the test's own.
#pragma once

#include <string>
#include <vector>

#include "support/server_harness.h"

namespace kxtest {

// For as long as it lives, the log goes to a file in a temporary folder of
// its own; afterwards the log path is what it was. Given a debug level, it
// also runs with that level and single-threaded log lines, and puts both back.
class TempLog {
public:
    explicit TempLog(const std::string& tag = "log", const std::string& name = "test.log", int debug_level = -1);
    ~TempLog();
    TempLog(const TempLog&) = delete;
    TempLog& operator=(const TempLog&) = delete;

    const std::string& path() const { return path_; }
    const std::string& folder() const { return dir_.path; }
    std::string text() const;
    // The messages of the log's lines, without their time and thread stamps.
    std::vector<std::string> messages() const;
    bool logged(const std::string& message) const;

private:
    TempDir dir_;
    std::string path_;
    std::string saved_;
    int debug_level_;
    int saved_debug_ = 0;
    int saved_multi_ = 0;
};

}  // namespace kxtest

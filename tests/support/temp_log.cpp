/*
 * Points the global log_path at a file in a temporary folder while a TempLog lives, and restores
 * the saved path on destruction. A debug level of 0 or more is also published, and
 * multi_thread_logging is turned off meanwhile. messages strips each line up to its first " - ",
 * and logged compares whole messages.
 */
#include "support/temp_log.h"

#include <sstream>

#include "core/config.h"
#include "core/core.h"
#include "support/test_util.h"

namespace kxtest {

TempLog::TempLog(const std::string& tag, const std::string& name, int debug_level)
    : dir_(tag), path_(dir_.path + "/" + name), saved_(log_path), debug_level_(debug_level) {
    copy_string(path_.c_str(), log_path, sizeof log_path);
    // A negative level skips this saving, and the destructor skips the matching restore.
    if (debug_level_ < 0) return;
    saved_debug_ = config_debug_level();
    saved_multi_ = multi_thread_logging;
    multi_thread_logging = 0;
    publish_running(debug_level_);
}

TempLog::~TempLog() {
    copy_string(saved_.c_str(), log_path, sizeof log_path);
    if (debug_level_ < 0) return;
    publish_running(saved_debug_);
    multi_thread_logging = saved_multi_;
}

std::string TempLog::text() const { return read_file(path_); }

std::vector<std::string> TempLog::messages() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) {
        std::size_t mark = line.find(" - ");
        // For example, "a - b - c" yields "b - c", and a line without " - " stays whole.
        out.push_back(mark == std::string::npos ? line : line.substr(mark + 3));
    }
    return out;
}

bool TempLog::logged(const std::string& message) const {
    for (const std::string& m : messages())
        if (m == message) return true;
    return false;
}

}  // namespace kxtest

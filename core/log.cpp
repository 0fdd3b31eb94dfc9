// The server's one log writer: one stamped line per call, appended to the log
// file, which is opened and closed for every line so that it may be moved or
// deleted at any time.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/thread.h"

namespace {

constexpr std::size_t kMaxMessage = 4000;

// Threads wait for each other instead of dropping a line while another
// thread has the file.
std::mutex log_file_mutex;
// A log file whose lines are being lost, or whose return was said lately.
struct fileOutcome {
    bool lost = false;
    // The loss now going on was said on standard error.
    bool loss_said = false;
    // When its return was last said (monotonic ms); 0: never.
    long long return_said_ms = 0;
};
// Under log_file_mutex, by file name: each file (one per thread with -t) is
// said lost and written again for itself.
std::map<std::string, fileOutcome> log_outcomes;
// A file that failed again within this time after its return was said is
// said lost only once it is still lost after it: a log that comes and goes
// (descriptors short) gives at most one pair of lines a minute.
constexpr long long kQuietAfterReturnMs = 60 * 1000;

// Drops what no longer needs keeping: files written whose return is past
// the quiet time.
void forget_old_outcomes(long long now) {
    for (auto it = log_outcomes.begin(); it != log_outcomes.end();) {
        const bool done = !it->second.lost && now - it->second.return_said_ms >= kQuietAfterReturnMs;
        it = done ? log_outcomes.erase(it) : std::next(it);
    }
}

// Under log_file_mutex. Whoever watches the server learns once that a log
// file is lost and why, and once that it is written again; error 0: written.
void note_log_outcome(const char* file_name, int error) {
    const long long now = monotonic_ms();
    auto found = log_outcomes.find(file_name);
    if (error == 0 && found == log_outcomes.end()) return;
    forget_old_outcomes(now);
    fileOutcome& outcome = log_outcomes[file_name];
    char said[1200];
    said[0] = '\0';
    if (error != 0) {
        outcome.lost = true;
        const bool quiet = outcome.return_said_ms != 0 && now - outcome.return_said_ms < kQuietAfterReturnMs;
        if (outcome.loss_said || quiet) return;
        outcome.loss_said = true;
        format_text(said, sizeof said, "kxappsvr: Cannot write log file %s: %s; its lines are lost until it can be written again.\n",
                    file_name, strerror(error));
    } else {
        if (!outcome.lost) return;
        outcome.lost = false;
        if (!outcome.loss_said) return;
        outcome.loss_said = false;
        outcome.return_said_ms = now;
        format_text(said, sizeof said, "kxappsvr: Log file %s is written again.\n", file_name);
    }
    write_all(kStandardError, said, strlen(said));
}

// "%b %d %H:%M:%S " with English month names whatever the locale: a 24-hour
// clock, so that no two moments of a day read alike.
void format_time_text(char* out, int capacity) {
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local;
    local_time_now(&local);
    const int month = (local.tm_mon >= 0 && local.tm_mon < 12) ? local.tm_mon : 0;
    format_text(out, capacity, "%s %02d %02d:%02d:%02d ", kMonths[month], local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec);
}

// The message as the log shows it: every byte below 0x20 (tab aside) and
// 0x7F written as \xNN, so that text taken from a request or a program can
// neither forge a line nor drive a terminal that shows the log. Line ends
// that close the message are dropped: the writer ends the line itself, and
// an empty line says nothing.
std::string shown_message(const char* message) {
    static const char kHex[] = "0123456789ABCDEF";
    std::size_t kept = std::strlen(message);
    while (kept > 0 && (message[kept - 1] == '\n' || message[kept - 1] == '\r')) --kept;
    std::string out;
    out.reserve(kept + 16);
    for (std::size_t i = 0; i < kept; ++i) {
        const unsigned char c = static_cast<unsigned char>(message[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The file a thread's lines go to: the log path, or with one file per
// thread the path, "-" and the thread's id.
void log_file_name(int thread_id, char* out, int capacity) {
    if (multi_thread_logging == 1) {
        format_text(out, capacity, "%s-%i", log_path, thread_id);
    } else {
        copy_string(log_path, out, capacity);
    }
}

// Appends the line to the open log file, or leaves the file as it was: a
// piece cut by a full file system is taken back (the log's writers wait for
// each other, so the file's end is this line's), or, when it cannot be,
// ended with a line feed so that the next line starts on its own. 0, or the
// errno of the failed write.
int append_whole_line(int fd, const std::string& line) {
    fileInfo before;
    const bool size_known = descriptor_info(fd, &before) == 0;
    if (write_all(fd, line.data(), line.size()) == 0) return 0;
    const int error = errno != 0 ? errno : EIO;
    if (size_known && truncate_descriptor(fd, before.size) == 0) return error;
    fileInfo after;
    if (!size_known || descriptor_info(fd, &after) != 0 || after.size > before.size) write_all(fd, "\n", 1);
    return error;
}

// Where a line goes besides the file.
enum class echoTo { NOWHERE, OUTPUT, ERROR };

void write_line(echoTo echo, const char* message) {
    if (message == nullptr) return;
    const bool too_long = strnlen(message, kMaxMessage + 1) > kMaxMessage;
    const std::string shown = too_long ? std::string("Log msg too long.") : shown_message(message);
    if (shown.empty()) return;
    const int thread_id = current_thread_id();

    char time_text[64];
    format_time_text(time_text, sizeof time_text);

    char prefix[128];
    format_text(prefix, sizeof prefix, "%s Inst(%i) - ", time_text, thread_id);
    std::string line = prefix;
    line += shown;
    line += '\n';
    const std::size_t length = line.size();

    if (echo == echoTo::OUTPUT) {
        // One write per line, after whatever stdio still holds for stdout.
        flockfile(stdout);
        std::fflush(stdout);
        write_all(kStandardOutput, line.data(), length);
        funlockfile(stdout);
    } else if (echo == echoTo::ERROR) {
        write_all(kStandardError, line.data(), length);
    }

    char file_name[1024];
    log_file_name(thread_id, file_name, sizeof file_name);

    std::lock_guard<std::mutex> hold(log_file_mutex);
    const fdOwner file(open_for_append(file_name));
    int error = file.get() < 0 ? errno : 0;
    if (error == 0) error = append_whole_line(file.get(), line);
    note_log_outcome(file_name, error);
}

}  // namespace

void write_log(const char* message) { write_log_at(config_debug_level(), message); }

namespace {

// The level a routine line is written at: never the quiet terminal's.
int routine_level() {
    const int level = config_debug_level();
    return level == 0 ? kLogFileOnly : level;
}

}  // namespace

void write_log_routine(const char* message) { write_log_at(routine_level(), message); }

void write_logf_routine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_logv_at(routine_level(), format, args);
    va_end(args);
}

int log_file_error() {
    char file_name[1024];
    log_file_name(current_thread_id(), file_name, sizeof file_name);
    std::lock_guard<std::mutex> hold(log_file_mutex);
    const fdOwner file(open_for_append(file_name));
    const int error = file.get() < 0 ? errno : 0;
    // The start tells of it with its own words: lines lost from now on are
    // not told of again.
    if (error != 0) {
        fileOutcome& outcome = log_outcomes[file_name];
        outcome.lost = true;
        outcome.loss_said = true;
    }
    return error;
}

void write_log_at(int debug_level, const char* message) {
    echoTo echo = echoTo::NOWHERE;
    if (debug_level == 1) echo = echoTo::OUTPUT;
    // A quiet foreground run still shows what went wrong.
    else if (debug_level == 0 && foreground_log_echo) echo = echoTo::ERROR;
    write_line(echo, message);
}

void write_log_failure(const char* message) {
    const int level = config_debug_level();
    echoTo echo = echoTo::NOWHERE;
    // With the trace on the terminal, the failure keeps its place in it.
    if (level == 1) echo = echoTo::OUTPUT;
    else if (foreground_log_echo) echo = echoTo::ERROR;
    write_line(echo, message);
}

void write_logv_at(int debug_level, const char* format, va_list args) {
    if (format == nullptr) return;
    char message[1024];
    const int n = std::vsnprintf(message, sizeof message, format, args);
    if (n < 0) message[0] = '\0';
    write_log_at(debug_level, message);
}

void write_logf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_logv_at(config_debug_level(), format, args);
    va_end(args);
}

void debug_logf(const char* format, ...) {
    const int level = config_debug_level();
    if (level == 0) return;
    va_list args;
    va_start(args, format);
    write_logv_at(level, format, args);
    va_end(args);
}

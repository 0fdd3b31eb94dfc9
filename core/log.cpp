// The server's one log writer: one stamped line per call, appended to the log
// file, which is opened and closed for every line so that it may be moved or
// deleted at any time.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/core.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kMaxMessage = 4000;

// Threads wait for each other instead of dropping a line while another
// thread has the file.
std::mutex log_file_mutex;

// "%b %d %I:%M:%S " with English month names whatever the locale.
void format_time_text(char* out, int capacity) {
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) std::memset(&local, 0, sizeof local);
    const int month = (local.tm_mon >= 0 && local.tm_mon < 12) ? local.tm_mon : 0;
    int hour = local.tm_hour % 12;
    if (hour == 0) hour = 12;
    format_text(out, capacity, "%s %02d %02d:%02d:%02d ", kMonths[month], local.tm_mday, hour, local.tm_min,
                local.tm_sec);
}

}  // namespace

void write_log(const char* message) { write_log_at(config_debug_level(), message); }

void write_log_at(int debug_level, const char* message) {
    if (message == nullptr) return;
    const int thread_id = static_cast<int>(gettid());

    char time_text[64];
    format_time_text(time_text, sizeof time_text);

    char line[4096];
    if (strnlen(message, kMaxMessage + 1) > kMaxMessage) {
        format_text(line, sizeof line, "%s Inst(%i) - Log msg too long.\n", time_text, thread_id);
    } else {
        format_text(line, sizeof line, "%s Inst(%i) - %s\n", time_text, thread_id, message);
    }
    const std::size_t length = std::strlen(line);

    if (debug_level == 1) {
        // One write per line, after whatever stdio still holds for stdout.
        flockfile(stdout);
        std::fflush(stdout);
        write_all(STDOUT_FILENO, line, length);
        funlockfile(stdout);
    }

    char file_name[1024];
    if (multi_thread_logging == 1) {
        format_text(file_name, sizeof file_name, "%s-%i", log_path, thread_id);
    } else {
        copy_string(log_path, file_name, sizeof file_name);
    }

    std::lock_guard<std::mutex> hold(log_file_mutex);
    const fdOwner file(::open(file_name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (file.get() < 0) return;  // no folder or no right: the line is lost, silently
    write_all(file.get(), line, length);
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

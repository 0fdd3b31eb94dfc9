// Event log: start-up and listener failures, for an administrator who has
// no console to look at.
#include <cerrno>

#include "core/config.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/syslog.h"

void record_event(const char* message) {
    // Taken first: copying and formatting must not change what is reported.
    int error = errno;
    char text[1024];
    copy_string(message ? message : "", text, sizeof text);
    char first[128];
    format_text(first, sizeof first, "Un-Handled exception: 0x%08x", static_cast<unsigned>(error));
    platform_syslog(first, text);
    errno = error;
}

void report_event(const char* message, int type) {
    (void)type;  // syslog has one priority for every entry the server writes
    const int error = errno;
    record_event(message);
    if (config_debug_level() != 0) {
        char text[1024];
        copy_string(message ? message : "", text, sizeof text);
        write_log(text);
    }
    errno = error;
}

void report_start_failure(const char* event_text, const char* logged) {
    const int error = errno;
    record_event(event_text);
    write_log_failure(logged ? logged : event_text);
    errno = error;
}

// Event log: start-up and listener failures, for an administrator who has
// no console to look at.
#include <cerrno>

#include "core/config.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/syslog.h"

void report_event(const char* message, int type) {
    // Taken first: copying and formatting must not change what is reported.
    int error = errno;
    char text[1024];
    copy_string(message ? message : "", text, sizeof text);
    char first[128];
    format_text(first, sizeof first, "Un-Handled exception: 0x%08x", static_cast<unsigned>(error));
    (void)type;  // syslog has one priority for every entry the server writes
    platform_syslog(first, text);
    if (config_debug_level() != 0) write_log(text);
    errno = error;
}

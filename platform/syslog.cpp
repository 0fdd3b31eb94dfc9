// The event log on Linux: one syslog entry per report.
#include <syslog.h>

#include <atomic>
#include <mutex>

#include "platform/syslog.h"

namespace {

std::atomic<syslogSink> replacing_sink{nullptr};
// closelog drops the identifier of every thread, so open-write-close runs
// as one step.
std::mutex syslog_mutex;

}  // namespace

void platform_syslog(const char* first, const char* second) {
    if (first == nullptr) first = "";
    if (second == nullptr) second = "";
    syslogSink sink = replacing_sink.load();
    if (sink != nullptr) {
        sink(first, second);
        return;
    }
    std::lock_guard<std::mutex> lock(syslog_mutex);
    openlog("KX Skelvane Service", LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s - %s", first, second);
    closelog();
}

void set_syslog_sink(syslogSink sink) { replacing_sink.store(sink); }

// The syslog sink of the event log.
#pragma once

using syslogSink = void (*)(const char* first, const char* second);

// Writes one entry "first - second" (identifier "KX Skelvane Service",
// facility daemon, priority err), or hands both strings to the replacing sink.
void platform_syslog(const char* first, const char* second);
// Replaces the sink (tests observe entries this way); null restores syslog.
void set_syslog_sink(syslogSink sink);

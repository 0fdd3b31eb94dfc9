// The log writer and the event log.
#pragma once

#include <cstdarg>

void write_log(const char* message);
// write_log echoes to standard output when the running configuration's debug
// level is 1, and to standard error in the foreground at level 0; write_log_at takes the level instead (a configuration being
// loaded carries its own).
void write_log_at(int debug_level, const char* message);
// Opens the log file the calling thread writes to, as a line would (made
// when missing): 0, or the errno that would lose every line.
int log_file_error();
// The level whose lines reach the log file alone.
constexpr int kLogFileOnly = 2;
// write_log for what is no failure of the server (a refused login, a
// resource not found): at level 0 the terminal of a foreground run does not
// show it; the log file keeps it.
void write_log_routine(const char* message);
void write_logf_routine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A failure that whoever runs the server must see: always in the log, and in
// a foreground run on its terminal whatever the debug level (standard output
// while the trace goes there, else standard error).
void write_log_failure(const char* message);
// write_log_at of a message formatted into 1024 characters.
void write_logv_at(int debug_level, const char* format, va_list args);
// write_log of a formatted message (cut to 1024 characters, as callers format).
void write_logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// write_logf only when the running configuration's debug level is set.
void debug_logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Event log (event.cpp).
enum { EVENTLOG_ERROR_TYPE = 1 };
void report_event(const char* message, int type);
// The event-log entry alone, for a caller that logs the failure itself.
void record_event(const char* message);
// A failure that stops the server's start: the event-log entry and one log
// line (logged, else the event's text) through write_log_failure.
void report_start_failure(const char* event_text, const char* logged);

// The service manager on Linux: systemd notify datagrams, the unit file and
// systemctl.
#pragma once

#include <string>
#include <vector>

// The unit's name and the place of its file. The folder is KX_UNIT_DIR when
// that is set, else /etc/systemd/system; systemctl is KX_SYSTEMCTL when set,
// else "systemctl" on PATH (tests point both elsewhere).
extern const char* const SERVICE_UNIT_NAME;  // "kxappsvr.service"
std::string service_unit_folder();
std::string service_unit_path();
std::string systemctl_program();

// True when the service manager started this process (NOTIFY_SOCKET is set).
bool started_by_service_manager();
// This process's environment without NOTIFY_SOCKET (envp style, ending in a
// null; the entries are the process's own), for a child that must not take
// itself for the service.
std::vector<const char*> environment_without_notify_socket();
// Sends one notify datagram to NOTIFY_SOCKET (a path, or an abstract name
// beginning with "@"). 1 when it was sent, 0 otherwise.
int notify_service_manager(const char* text);

// SIGHUP asks for a configuration reload. hold_reload_signal blocks it in the
// calling thread and every thread started after, so that no system call of a
// connection is interrupted by it; take_reload_signal consumes a pending one
// without waiting (true when there was one).
void hold_reload_signal();
bool take_reload_signal();

// Runs body on a thread of its own while the calling thread waits for the
// signals given, calling on_signal for each; they are blocked in every thread
// started from then on, so only this wait takes them. body's result, or -1
// with errno set when no thread could start.
int run_until_signalled(int (*body)(), void (*on_signal)(), const int* signals, int count);

// Text of the unit file: Type=notify, the given ExecStart command line,
// WantedBy=multi-user.target.
std::string service_unit_text(const char* description, const char* exec_start);
// Quotes a path for a double-quoted ExecStart word: backslash, double quote,
// "%" and "$" keep their literal meaning.
std::string service_quote_path(const char* path);

// How long one systemctl run may take: a little above systemd's own default
// stop time-out (90 s), so that a slow stop that works still ends in time,
// while a hung one (a stuck D-Bus, a stop job that never ends) is ended.
constexpr int kSystemctlWaitSeconds = 120;
// The bound in seconds: kSystemctlWaitSeconds, or a lower one that
// KX_SYSTEMCTL_WAIT gives (whole seconds) for a systemctl that KX_SYSTEMCTL
// names in its stead.
int systemctl_wait_seconds();
// Why a systemctl run that ran past the bound failed.
std::string systemctl_overdue_text();

// Runs systemctl with the given arguments (no shell). Returns its exit code,
// -1 when it could not be started, or kRunOverdue (platform/process.h) when
// it ran past systemctl_wait_seconds() and was ended with its process group;
// output (standard output and error together) goes to *output when given.
int run_systemctl(const char* arguments, std::string* output);

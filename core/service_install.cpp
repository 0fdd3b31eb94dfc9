// Installing and removing the server's systemd unit.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/service.h"
#include "core/strings.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/systemd.h"
#include "platform/thread.h"

namespace {

constexpr int kStopWaitLimit = 60;

// Fails with errno set when the unit folder is no writable folder.
bool unit_folder_usable(const std::string& dir) { return writable_folder(dir.c_str()) == 0; }

// systemctl's own words for what it did: its last line of output, or why
// it could not be run at all.
struct systemctlRun {
    int code = 0;
    std::string output;
    std::string reason() const {
        std::string text = output;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const std::size_t line = text.find_last_of('\n');
        if (line != std::string::npos) text.erase(0, line + 1);
        while (!text.empty() && text.back() == '.') text.pop_back();
        if (text.empty()) text = "exit code " + std::to_string(code);
        return text;
    }
};

systemctlRun systemctl(const char* arguments) {
    systemctlRun run;
    run.code = run_systemctl(arguments, &run.output);
    if (run.code == kRunOverdue)
        run.output = systemctl_overdue_text();
    else if (run.code < 0)
        run.output = systemctl_program() + ": " + strerror(errno);
    return run;
}

std::string unit_state(systemctlRun* run = nullptr) {
    systemctlRun asked = systemctl("is-active kxappsvr.service");
    std::string out = asked.code < 0 ? "" : asked.output;
    std::size_t end = out.find_first_of("\r\n");
    if (end != std::string::npos) out.resize(end);
    if (run) *run = asked;
    return out;
}

bool state_is_running(const std::string& state) {
    return state == "active" || state == "activating" || state == "reloading" || state == "deactivating";
}

bool state_is_stopped(const std::string& state) { return state == "inactive" || state == "failed"; }

void print_flush(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

// Prints what failed (and the name it failed for), then the system's text
// for the last error, and gives the command's failure result.
int print_system_failure(const char* what, const char* name = nullptr) {
    char error[512];
    get_system_error_text(error, sizeof(error));
    printf("%s%s%s%s\n", what, name ? name : "", name ? ": " : "", error);
    fflush(stdout);
    return -1;
}

// systemd starts the service in "/": a relative folder must become absolute.
// False (errno set) when the current folder cannot be read.
bool absolute_folder(const char* folder, std::string* absolute) {
    *absolute = folder;
    if (folder[0] == '/') return true;
    char cwd[PATH_MAX];
    if (current_folder(cwd, sizeof(cwd)) != 0) return false;
    const char* rest = folder;
    while (rest[0] == '.' && rest[1] == '/') rest += 2;
    *absolute = cwd;
    if (*rest && strcmp(rest, ".") != 0) {
        // A path cut here makes a command line longer than the unit
        // takes, which is refused below.
        char joined[2 * PATH_MAX];
        join_path(cwd, rest, joined, sizeof(joined));
        *absolute = joined;
    }
    return true;
}

}  // namespace

int install_service(const char* folder) {
    char self[512];
    if (own_program_path(self, sizeof(self)) != 0) return print_system_failure("Unable to install service ", SERVICE_NAME);
    if (!folder) folder = "";
    std::string absolute;
    if (!absolute_folder(folder, &absolute)) return print_system_failure("Unable to install service ", SERVICE_NAME);
    // "DIR/" names the same folder as "DIR": the unit's paths get no doubled "/".
    while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    folder = absolute.c_str();
    // A unit for a folder that is not there would start nothing.
    const int kind = path_kind(folder);
    if (kind != PATH_FOLDER) {
        if (kind != PATH_MISSING) errno = ENOTDIR;
        return print_system_failure("Unable to install service for the folder ", folder);
    }

    std::string quoted_self = service_quote_path(self);
    std::string quoted_folder = service_quote_path(folder);
    char log_path[PATH_MAX + 32];
    join_path(folder, "logs/kxappsvr.log", log_path, sizeof(log_path));
    std::string quoted_log = service_quote_path(log_path);
    char command[1024];
    format_text(command, sizeof(command), "\"%s\" -b \"%s\" -l \"%s\"", quoted_self.c_str(), quoted_folder.c_str(),
                quoted_log.c_str());

    std::string dir = service_unit_folder();
    if (!unit_folder_usable(dir)) return print_system_failure("OSCM failure: ");

    std::string path = service_unit_path();
    bool created = false;
    // A cut command line would start some other program: refuse it.
    if (strlen(command) >= sizeof(command) - 1) {
        errno = ENAMETOOLONG;
    } else {
        const std::string text = service_unit_text(SERVICE_NAME, command);
        created = write_new_file(path.c_str(), text.data(), text.size(), 0644) == 0;
    }
    if (!created) return print_system_failure("CS failure: ");

    const systemctlRun enabled = systemctl("enable kxappsvr.service");
    if (enabled.code != 0) {
        // A unit that does not start with the system is no installed service.
        remove_file(path.c_str());
        if (enabled.code == kRunOverdue)
            printf("CS failure: systemctl enable kxappsvr.service failed: %s\n", enabled.reason().c_str());
        else
            printf("CS failure: systemctl enable kxappsvr.service failed (exit code %d): %s\n", enabled.code,
                   enabled.reason().c_str());
        fflush(stdout);
        return -1;
    }
    printf("%s installed successfully!\n", SERVICE_NAME);
    fflush(stdout);
    return 0;
}

namespace {

// The one line that ends a removal that did not happen: the unit stays.
int keep_unit(const char* what, const std::string& reason) {
    printf("%s %s: %s; the unit stays.\n", SERVICE_NAME, what, reason.c_str());
    fflush(stdout);
    return -1;
}

}  // namespace

int remove_service() {
    std::string dir = service_unit_folder();
    if (!unit_folder_usable(dir)) return print_system_failure("OSCM failure - ");
    std::string path = service_unit_path();
    if (entry_exists(path.c_str()) != 0) return print_system_failure("OS failure - ");

    // Without its unit a service that still runs could no longer be stopped
    // by name: nothing is removed unless it is known to be stopped.
    systemctlRun asked;
    std::string state = unit_state(&asked);
    if (state_is_running(state)) {
        const systemctlRun stop = systemctl("stop --no-block kxappsvr.service");
        if (stop.code != 0) return keep_unit("unable to stop", stop.reason());
        printf("%s stopping service...", SERVICE_NAME);
        fflush(stdout);
        pause_thread(1000);
        state = unit_state(&asked);
        for (int waited = 0; state == "deactivating" && waited < kStopWaitLimit; ++waited) {
            print_flush(".");
            pause_thread(1000);
            state = unit_state(&asked);
        }
        if (!state_is_stopped(state)) {
            print_flush("\n");
            // A systemctl that hung says so rather than an unknown state.
            if (asked.code == kRunOverdue) return keep_unit("unable to stop", asked.reason());
            return keep_unit("unable to stop", "its state is " + (state.empty() ? std::string("unknown") : state));
        }
        printf("\n%s stopped.\n", SERVICE_NAME);
        fflush(stdout);
    } else if (!state_is_stopped(state)) {
        return keep_unit("cannot tell whether the service runs", asked.reason());
    }

    const systemctlRun disabled = systemctl("disable kxappsvr.service");
    if (disabled.code != 0) return keep_unit("cannot be disabled", disabled.reason());
    if (remove_file(path.c_str()) != 0) return print_system_failure("DS failure - ");
    const systemctlRun reloaded = systemctl("daemon-reload");
    if (reloaded.code != 0) {
        printf("%s unit removed, but systemctl daemon-reload failed: %s\n", SERVICE_NAME, reloaded.reason().c_str());
        fflush(stdout);
        return -1;
    }
    printf("%s removed successfully!\n", SERVICE_NAME);
    fflush(stdout);
    return 0;
}

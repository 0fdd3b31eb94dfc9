// The installation helper. It shares no code with the server: it runs the
// server program with -i or -u and systemctl through the process layer (no
// shell), waits for each, and sets its pace with fixed pauses so that the
// service manager has settled between the steps.
#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/systemd.h"
#include "platform/thread.h"

namespace {

constexpr std::size_t ACTION_CAPACITY = 30;
constexpr std::size_t TEXT_CAPACITY = 1024;

void copy_cut(const char* source, char* dest, std::size_t capacity) {
    std::size_t length = strnlen(source, capacity - 1);
    memcpy(dest, source, length);
    dest[length] = '\0';
}

bool print_flush(const char* text) {
    fputs(text, stdout);
    return fflush(stdout) == 0 && !ferror(stdout);
}

// The usage; false, with errno set, when it never reached standard output.
bool print_usage() {
    return print_flush("\nKX Skelvane Installation Helper, v1.0.0\n"
                "\t-a [action]\tAction is one of (install,remove,start,stop,install_start,stop_remove)\n"
                "\t-p [path]\tAbsolute path to the installation directory.\n\n");
}

// getopt gives '?' for -? and for every option it refused; only a refusal
// names another letter in optopt.
bool option_rejected(int option) { return option == '?' && optopt != 0 && optopt != '?'; }

// The folder as -p gives it, without quotes and without trailing slashes, so
// that no path joined to it holds a doubled one; the root stays "/".
void take_folder(const char* given, char (&folder)[TEXT_CAPACITY]) {
    copy_cut(given, folder, sizeof(folder));
    *std::remove(folder, folder + strlen(folder), '"') = '\0';
    std::size_t length = strlen(folder);
    while (length > 1 && folder[length - 1] == '/') folder[--length] = '\0';
}

// Formats into a text of TEXT_CAPACITY; false when the text would be cut.
template <typename... Args>
bool format_whole(char (&out)[TEXT_CAPACITY], const char* format, Args... args) {
    int needed = snprintf(out, sizeof(out), format, args...);
    return needed >= 0 && static_cast<std::size_t>(needed) < sizeof(out);
}

// A cut error message is still worth showing.
template <typename... Args>
[[noreturn]] void fail_with(const char* format, Args... args) {
    char message[TEXT_CAPACITY];
    format_whole(message, format, args...);
    fatal_pause_exit(message);
}

// The server program under the folder, with no doubled separator.
bool server_program_path(const char* folder, char (&out)[TEXT_CAPACITY]) {
    std::size_t length = strlen(folder);
    const char* format = length > 0 && folder[length - 1] == '/' ? "%sbin/kxappsvr" : "%s/bin/kxappsvr";
    return format_whole(out, format, folder);
}

// Windows quoting rules of the process layer: backslashes right before the
// closing quote would escape it, so they are doubled.
std::string quote_argument(const char* text) {
    std::string quoted = "\"";
    quoted += text;
    std::size_t trailing = 0;
    while (trailing < quoted.size() - 1 && quoted[quoted.size() - 1 - trailing] == '\\') ++trailing;
    quoted.append(trailing, '\\');
    quoted += '"';
    return quoted;
}

// Why the last command failed, in its own words: its last line of output,
// or the system's reason when it could not be started.
std::string last_failure;

// What a command said, relayed as it comes; only its last lines are kept,
// for the verdict.
void relay_output(const char* bytes, std::size_t length, void* context) {
    fwrite(bytes, 1, length, stdout);
    fflush(stdout);
    std::string* said = static_cast<std::string*>(context);
    said->append(bytes, length);
    if (said->size() > 8192) said->erase(0, said->size() - 4096);
}

// Runs a command line, relays its merged output and waits for it, up to
// deadline_ms (monotonic_ms(); below 0: no bound), past which it is ended
// with its process group. Returns its exit code, kRunOverdue when it was
// ended so, or -1 (with the reason on standard error) when it could not be
// started. A helper started by a Type=notify unit must not hand the unit's
// socket on: the server would take itself for the service and never end.
int run_command(const char* command_line, long long deadline_ms = -1) {
    const std::vector<const char*> environment = environment_without_notify_socket();
    spawnRequest request;
    request.command_line = command_line;
    request.environment = environment.data();
    std::string said;
    const int code = run_until_deadline(request, deadline_ms, relay_output, &said);
    if (code == -1) {
        const int error = errno;
        std::string program = split_command_line(command_line).front();
        fprintf(stderr, "%s: %s\n", program.c_str(), strerror(error));
        last_failure = program + ": " + strerror(error);
        return -1;
    }
    if (code == kRunOverdue) {
        last_failure = systemctl_overdue_text();
        return code;
    }
    if (code != 0) {
        while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
        const std::size_t line = said.find_last_of('\n');
        last_failure = line == std::string::npos ? said : said.substr(line + 1);
        if (last_failure.empty()) last_failure = "exit code " + std::to_string(code);
    }
    return code;
}

// A systemctl verb for the unit, bounded: a hung systemctl fails the step.
int run_systemctl_verb(const char* verb) {
    std::string command = quote_argument(systemctl_program().c_str()) + " " + verb + " " + SERVICE_UNIT_NAME;
    const long long deadline = monotonic_ms() + systemctl_wait_seconds() * 1000LL;
    return run_command(command.c_str(), deadline) == 0 ? 0 : 1;
}

// The server program's command line for -i or -u; false when it would be cut.
bool server_command(const char* folder, const std::string& arguments, std::string* command) {
    char program[TEXT_CAPACITY];
    if (!server_program_path(folder, program)) return false;
    *command = quote_argument(program) + " " + arguments;
    return command->size() < TEXT_CAPACITY;
}

std::string install_arguments(const char* folder) { return "-i " + quote_argument(folder); }

// Only an absolute folder names one place whoever starts the server, and
// only an installation has the program to run. A cut command line would run
// something else.
void require_install_path(const char* folder, bool installs) {
    if (folder[0] != '/')
        fail_with("ERROR: Invalid Installation Path \"%s\": the path must be absolute.\n", folder);
    if (!check_install_path(folder)) fail_with("ERROR: Invalid Installation Path \"%s\"\n", folder);
    std::string command;
    if (!server_command(folder, "-u", &command) ||
        (installs && !server_command(folder, install_arguments(folder), &command)))
        fail_with("ERROR: Invalid Installation Path \"%s\"\n", folder);
}

// The server's exit code tells whether -i or -u wrote or removed the unit.
int run_server(const char* folder, const std::string& arguments) {
    std::string command;
    server_command(folder, arguments, &command);
    return run_command(command.c_str()) == 0 ? 0 : 1;
}

enum class helperAction { START, INSTALL_START, STOP_REMOVE, STOP, INSTALL, REMOVE };

struct actionEntry {
    const char* keyword;
    helperAction action;
};

// Matched whole, without regard to case: a longer or mistyped word
// ("stopremove") names no action, never the action it begins with.
constexpr actionEntry ACTIONS[] = {
    {"start", helperAction::START},
    {"install_start", helperAction::INSTALL_START},
    {"stop_remove", helperAction::STOP_REMOVE},
    {"stop", helperAction::STOP},
    {"install", helperAction::INSTALL},
    {"remove", helperAction::REMOVE},
};

}  // namespace

int check_install_path(const char* folder) {
    char path[TEXT_CAPACITY];
    if (!server_program_path(folder, path)) {
        errno = ENAMETOOLONG;
        perror(folder);
        return 0;
    }
    // A folder or a file that cannot run would fail only at the step that
    // runs it, after the service was stopped.
    if (executable_file(path) != 0) {
        perror(path);
        return 0;
    }
    return 1;
}

void fatal_pause_exit(const char* message) {
    printf("\n%s\n", message);
    fflush(stdout);
    // Nobody can press a key for a script or a closed input.
    if (is_terminal(kStandardInput)) {
        print_flush("\nPress any key to continue...\n");
        getchar();
    }
    exit(1);
}

int net_start_service() {
    print_flush("Starting all Skelvane services...\n");
    return run_systemctl_verb("start");
}

int net_stop_service() {
    print_flush("Stopping all Skelvane services...\n");
    int result = run_systemctl_verb("stop");
    pause_thread(1000);
    return result;
}

int run_server_install(const char* folder) {
    return run_server(folder, install_arguments(folder));
}

int run_server_remove(const char* folder) {
    int result = run_server(folder, "-u");
    pause_thread(1000);
    return result;
}

namespace {

// What an action did, step by step, for its verdict line.
struct actionReport {
    const char* action;
    std::string done;
    // The verdict: what was done and, when failed_step is given, what failed
    // and why. The action's exit code.
    int finish(const char* failed_step) {
        if (!failed_step) {
            printf("kxskctrl: %s succeeded: %s.\n", action, done.c_str());
            fflush(stdout);
            return 0;
        }
        std::string reason = last_failure;
        while (!reason.empty() && reason.back() == '.') reason.pop_back();
        printf("kxskctrl: %s failed at the %s step: %s. Done before it: %s.\n", action, failed_step, reason.c_str(),
               done.empty() ? "nothing" : done.c_str());
        fflush(stdout);
        return 1;
    }
    // Notes a step that did its work; false when it failed.
    bool step(const char* what_was_done, int result) {
        if (result != 0) return false;
        if (!done.empty()) done += ", ";
        done += what_was_done;
        return true;
    }
};

// True when the unit file is there: only then is there a service to stop
// and remove before a new install.
bool service_installed() { return entry_exists(service_unit_path().c_str()) == 0; }

int run_action(helperAction action, const char* word, const char* folder) {
    constexpr const char* kStopped = "stopped the service";
    constexpr const char* kRemoved = "removed its unit";
    constexpr const char* kInstalled = "installed its unit";
    constexpr const char* kStarted = "started the service";
    actionReport report{word, ""};
    switch (action) {
        case helperAction::START:
            return report.finish(report.step(kStarted, net_start_service()) ? nullptr : "start");
        case helperAction::STOP:
            return report.finish(report.step(kStopped, net_stop_service()) ? nullptr : "stop");
        case helperAction::INSTALL:
            return report.finish(report.step(kInstalled, run_server_install(folder)) ? nullptr : "install");
        case helperAction::REMOVE:
            return report.finish(report.step(kRemoved, run_server_remove(folder)) ? nullptr : "remove");
        case helperAction::STOP_REMOVE:
            // A service that did not stop keeps its unit.
            if (!report.step(kStopped, net_stop_service())) return report.finish("stop");
            pause_thread(500);
            return report.finish(report.step(kRemoved, run_server_remove(folder)) ? nullptr : "remove");
        case helperAction::INSTALL_START:
            // On a first install there is nothing to stop or remove; otherwise
            // the old service must be gone before the new one is written.
            if (service_installed()) {
                if (!report.step(kStopped, net_stop_service())) return report.finish("stop");
                pause_thread(500);
                if (!report.step(kRemoved, run_server_remove(folder))) return report.finish("remove");
                pause_thread(500);
            }
            if (!report.step(kInstalled, run_server_install(folder))) return report.finish("install");
            pause_thread(500);
            return report.finish(report.step(kStarted, net_start_service()) ? nullptr : "start");
    }
    return 1;
}

}  // namespace

int installer_main(int argc, char** argv) {
    char action[ACTION_CAPACITY] = "";
    char folder[TEXT_CAPACITY] = "";
    bool folder_given = false;
    int actions_given = 0;
    optind = 1;
    opterr = 1;
    optopt = 0;
    int option;
    while ((option = getopt(argc, argv, "a:p:?")) != -1) {
        switch (option) {
            case 'a':
                copy_cut(optarg, action, sizeof(action));
                actions_given++;
                break;
            case 'p':
                take_folder(optarg, folder);
                folder_given = true;
                break;
            default:
                // A refused option did nothing that was asked for; a usage
                // asked for that never reached its reader is no success.
                if (!print_usage() && !option_rejected(option)) {
                    fprintf(stderr, "kxskctrl: cannot write the usage: %s\n", strerror(errno));
                    return 1;
                }
                return option_rejected(option) ? 2 : 0;
        }
    }
    // A word that is no option was meant for something: nothing runs on a guess.
    if (optind < argc) {
        fprintf(stderr, "kxskctrl: unexpected argument '%s'\n", argv[optind]);
        print_usage();
        return 2;
    }
    // Without an action there is nothing to do; of two, neither is sure.
    if (actions_given != 1) {
        if (actions_given > 1) fprintf(stderr, "kxskctrl: -a given more than once\n");
        else if (argc > 1) fprintf(stderr, "kxskctrl: -a <action> is required\n");
        print_usage();
        return 2;
    }

    const actionEntry* match = nullptr;
    for (const actionEntry& entry : ACTIONS) {
        if (strcasecmp(action, entry.keyword) == 0) {
            match = &entry;
            break;
        }
    }
    if (!match) fail_with("ERROR: Invalid action \"%s\"\n", action);

    // Every argument is checked before the first step acts.
    const helperAction chosen = match->action;
    const bool needs_folder = chosen != helperAction::START && chosen != helperAction::STOP;
    if (needs_folder || folder_given)
        require_install_path(folder, chosen == helperAction::INSTALL || chosen == helperAction::INSTALL_START);
    return run_action(chosen, match->keyword, folder);
}

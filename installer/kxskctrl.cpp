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

void print_flush(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

void print_usage() {
    print_flush("\nKX Skelvane Installation Helper, v1.0.0\n"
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

// Runs a command line, relays its merged output and waits for it. Returns
// its exit code, or -1 (with the reason on standard error) when it could not
// be started. A helper started by a Type=notify unit must not hand the
// unit's socket on: the server would take itself for the service and never
// end.
int run_command(const char* command_line) {
    const std::vector<const char*> environment = environment_without_notify_socket();
    spawnRequest request;
    request.command_line = command_line;
    request.environment = environment.data();
    request.caller_waits = true;
    spawnResult result;
    if (spawn_process(request, &result) != 0) {
        const int error = errno;
        std::string program = split_command_line(command_line).front();
        fprintf(stderr, "%s: %s\n", program.c_str(), strerror(error));
        return -1;
    }
    const fdOwner output(result.output_fd);
    char buffer[4096];
    for (;;) {
        const long n = read_some(output.get(), buffer, sizeof(buffer));
        if (n <= 0) break;
        fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
        fflush(stdout);
    }
    return wait_process(result.pid);
}

int run_systemctl_verb(const char* verb) {
    std::string command = quote_argument(systemctl_program().c_str()) + " " + verb + " " + SERVICE_UNIT_NAME;
    return run_command(command.c_str()) == 0 ? 0 : 1;
}

// Only an absolute folder names one place whoever starts the server.
void require_install_path(const char* folder) {
    if (folder[0] != '/')
        fail_with("ERROR: Invalid Installation Path \"%s\": the path must be absolute.\n", folder);
    if (!check_install_path(folder)) fail_with("ERROR: Invalid Installation Path \"%s\"\n", folder);
}

// The server's exit code tells whether -i or -u wrote or removed the unit.
int run_server(const char* folder, const std::string& arguments) {
    require_install_path(folder);
    char program[TEXT_CAPACITY];
    server_program_path(folder, program);
    std::string command = quote_argument(program) + " " + arguments;
    // A cut command line would run something else: refuse it.
    if (command.size() >= TEXT_CAPACITY) fail_with("ERROR: Invalid Installation Path \"%s\"\n", folder);
    return run_command(command.c_str()) == 0 ? 0 : 1;
}

enum class helperAction { START, INSTALL_START, STOP_REMOVE, STOP, INSTALL, REMOVE };

struct actionEntry {
    const char* keyword;
    helperAction action;
};

// Matched in this order over each keyword's own length, so "install_start"
// must come before "install" and "stop_remove" before "stop".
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
    fileInfo info;
    if (file_info(path, &info) != 0) {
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
    exit(-1);
}

int net_start_service() {
    print_flush("Starting all Skelvane services...\n");
    return run_systemctl_verb("start");
}

int net_stop_service() {
    int result = run_systemctl_verb("stop");
    pause_thread(500);
    print_flush("Stopping all Skelvane services...\n");
    pause_thread(500);
    return result;
}

int run_server_install(const char* folder) {
    return run_server(folder, "-i " + quote_argument(folder));
}

int run_server_remove(const char* folder) {
    int result = run_server(folder, "-u");
    pause_thread(1000);
    return result;
}

int installer_main(int argc, char** argv) {
    char action[ACTION_CAPACITY] = "";
    char folder[TEXT_CAPACITY] = "";
    optind = 1;
    opterr = 1;
    optopt = 0;
    int option;
    while ((option = getopt(argc, argv, "a:p:?")) != -1) {
        switch (option) {
            case 'a': copy_cut(optarg, action, sizeof(action)); break;
            case 'p': take_folder(optarg, folder); break;
            default:
                print_usage();
                // A refused option did nothing that was asked for.
                return option_rejected(option) ? 2 : 0;
        }
    }

    const actionEntry* match = nullptr;
    for (const actionEntry& entry : ACTIONS) {
        if (strncasecmp(action, entry.keyword, strlen(entry.keyword)) == 0) {
            match = &entry;
            break;
        }
    }
    if (!match) fail_with("ERROR: Invalid action \"%s\"\n", action);

    switch (match->action) {
        case helperAction::START: return net_start_service();
        case helperAction::INSTALL_START: {
            // The stop and the removal only clear the way: on a first install
            // there is nothing to stop or remove.
            net_stop_service();
            pause_thread(500);
            run_server_remove(folder);
            pause_thread(500);
            int installed = run_server_install(folder);
            pause_thread(500);
            int started = net_start_service();
            return installed != 0 || started != 0 ? 1 : 0;
        }
        case helperAction::STOP_REMOVE: {
            int stopped = net_stop_service();
            pause_thread(500);
            int removed = run_server_remove(folder);
            return stopped != 0 || removed != 0 ? 1 : 0;
        }
        case helperAction::STOP: return net_stop_service();
        case helperAction::INSTALL: return run_server_install(folder);
        case helperAction::REMOVE: return run_server_remove(folder);
    }
    return 1;
}

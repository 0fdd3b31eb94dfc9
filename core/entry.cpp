// Program start of the server: defaults, options, configuration, then the
// foreground listener or the service.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/dispatch.h"
#include "core/entry.h"
#include "core/log.h"
#include "core/records.h"
#include "core/service.h"
#include "core/strings.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/systemd.h"

namespace {

// -d must survive the configuration load, which publishes its own snapshot.
void enable_debug() {
    change_running_config([](Config& next) {
        next.debug_flag = 1;
        return 1;
    });
}

// What the command line asked for.
struct runOptions {
    int foreground = 0;
    int service_action = 0;  // 'i' or 'u', done once the options are read
    const char* service_folder = nullptr;
    bool service_misused = false;  // two actions, two folders or an empty one
    bool usage_asked = false;      // -v or -?
    bool option_rejected = false;  // getopt has said which
};

// Installs or removes the unit: the run's exit code.
int run_service_action(const runOptions& opts) {
    if (opts.service_action == 'i') {
        printf("Installing Service...");
        fflush(stdout);
        return install_service(opts.service_folder) != 0 ? 1 : 0;
    }
    printf("Removing Service...");
    fflush(stdout);
    return remove_service() != 0 ? 1 : 0;
}

// The usage as the run's whole answer: 0, or 1 when it never reached its reader.
int show_usage() {
    print_version_usage();
    const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!written) {
        fprintf(stderr, "kxappsvr: cannot write the version and usage: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

constexpr int kRunGoesOn = -1;

void take_option(int option, runOptions* opts) {
    switch (option) {
        case 'b': copy_string(optarg, install_path, sizeof(install_path)); break;
        case 'l': copy_string(optarg, log_path, sizeof(log_path)); break;
        case 'c': break;  // the main configuration file is always the folder's own
        case 'd':
            printf("Debugging Service...\n");
            fflush(stdout);
            enable_debug();
            opts->foreground = 1;
            foreground_log_echo = 1;
            break;
        case 't':
            if (config_debug_level()) {
                printf("Multi-Thread Logging enabled.");
                fflush(stdout);
            }
            multi_thread_logging = 1;
            break;
        case 'i':
        case 'u':
            if (opts->service_action != 0 || (option == 'i' && optarg[0] == '\0')) opts->service_misused = true;
            opts->service_action = option;
            opts->service_folder = option == 'i' ? optarg : nullptr;
            break;
        default:
            // getopt names the letter it rejected in optopt; a valid -? leaves it unset.
            if (getopt_rejected(option)) opts->option_rejected = true;
            else opts->usage_asked = true;
            break;
    }
}

// Reads the whole command line before anything acts: kRunGoesOn, or the
// run's exit code once a usage was printed. A word that is no option (a
// mistyped tool mode, a second folder) is no command to act on by guess.
int read_options(int argc, char** argv, runOptions* opts) {
    optind = 1;
    opterr = 1;
    optopt = 0;
    int option;
    while ((option = getopt(argc, argv, "b:l:c:vdi:ut?")) != -1) take_option(option, opts);
    if (opts->option_rejected) {
        print_version_usage();
        return 2;
    }
    if (optind < argc) {
        fprintf(stderr, "kxappsvr: '%s' is neither an option nor a tool mode\n", argv[optind]);
        print_version_usage();
        return 2;
    }
    if (opts->service_misused) {
        fprintf(stderr, "kxappsvr: -i <folder> or -u, once, and -i with a folder that is not empty\n");
        print_version_usage();
        return 2;
    }
    if (opts->usage_asked) return show_usage();
    return kRunGoesOn;
}

// A log that cannot be written loses every later line in silence: whoever
// starts the server learns it now, and the server goes on without it.
void check_log_file() {
    const int error = log_file_error();
    if (error == 0) return;
    fprintf(stderr, "kxappsvr: Cannot open log file %s: %s; the server runs without its log.\n", log_path,
            strerror(error));
}

// Reads the installation's configuration: false once it said why it could not.
bool load_startup_config(int foreground) {
    join_path(install_path, "kx_appsvr.conf", config_path, sizeof(config_path));
    loadReport report;
    const bool loaded = load_config("", nullptr, &report) != 0;
    // The warnings read before a failure often explain it.
    if (foreground) {
        for (const std::string& warning : report.warnings) fprintf(stderr, "kxappsvr: %s\n", warning.c_str());
    }
    if (!loaded) {
        report_event("Unable to parse configuration file!\n", EVENTLOG_ERROR_TYPE);
        // The log may be out of reach (its folder missing with the rest):
        // whoever started us learns why here.
        const std::string reason =
            report.failure.empty() ? std::string("Unable to parse configuration file ") + config_path : report.failure;
        fprintf(stderr, "kxappsvr: %s\n", reason.c_str());
        return false;
    }
    return true;
}

int serve_under_systemd() {
    int result = service_dispatch();
    if (result < 0) {
        // Outside systemd nothing would serve: say how to run it instead.
        fprintf(stderr,
                "kxappsvr: not started by systemd; run it in the foreground with -d, or install the service "
                "with -i <folder>\n");
        return 1;
    }
    return result > 0 ? 1 : 0;
}

}  // namespace

int server_main(int argc, char** argv) {
    platform_init();
    hold_reload_signal();
    raise_descriptor_limit();
    config_set_defaults();

    runOptions opts;
    const int exit_code = read_options(argc, argv, &opts);
    if (exit_code != kRunGoesOn) return exit_code;
    // Installing or removing the service is the whole run: its exit code
    // tells only how that went, and no configuration is read.
    if (opts.service_action != 0) return run_service_action(opts);

    check_log_file();
    if (!load_startup_config(opts.foreground)) return -1;
    check_handler_settings(*config_snapshot());

    if (opts.foreground) return run_foreground() != 0 ? 1 : 0;
    return serve_under_systemd();
}

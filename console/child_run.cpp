// Every program the console starts: started, read line by line within the
// "dbc" handler's time limit, and ended with its process group when it
// overstays, so that no program can hold the console's lock for good.
#include <cerrno>
#include <string>
#include <vector>

#include "console/console.h"
#include "core/child_process.h"
#include "core/config.h"
#include "core/log.h"
#include "core/records.h"
#include "platform/io.h"
#include "platform/process.h"

namespace {

std::string program_name(const char* shown) {
    std::vector<std::string> words = split_command_line(shown);
    return words.empty() ? std::string() : words[0];
}

}  // namespace

int console_run_seconds(const Config& config) {
    // 0 would leave the console's lock to the program: the default bound stays.
    const int seconds = read_db_timeout(config, kDbcSection);
    return seconds > 0 ? seconds : kDefaultDbTimeout;
}

int run_child_lines(const childRun& run, const std::function<bool(const char* line)>& on_line,
                    std::string* failure) {
    const char* shown = run.shown ? run.shown : run.command_line;
    processOptions options;
    options.working_dir = run.working_dir;
    options.environment = run.environment;
    options.trace_text = shown;
    watchedChild program;
    if (program.start(run.command_line, run.input, run.input_length, options) != 0) {
        if (run.start_error) *run.start_error = errno;
        return CHILD_RUN_NOT_STARTED;
    }

    const int seconds = run.seconds > 0 ? run.seconds : kDefaultDbTimeout;
    const long long deadline = monotonic_ms() + static_cast<long long>(seconds) * 1000;
    const int got = process_read_lines_until(program.output(), deadline, &program.watch(), 1024, on_line);
    int result =
        got == LINES_TIMED_OUT ? CHILD_RUN_TIMED_OUT : (got == LINES_STOPPED ? CHILD_RUN_STOPPED : CHILD_RUN_ENDED);
    if (result == CHILD_RUN_ENDED && run.exit_code) {
        // Its output ended; its status comes with its end, within the same
        // bound. One that closed its output and runs on is over its time
        // all the same.
        const long long left = deadline - monotonic_ms();
        *run.exit_code = watched_exit_status(program.watch(), left > 0 ? static_cast<int>(left) : 0);
        if (*run.exit_code < 0) result = CHILD_RUN_TIMED_OUT;
    }
    // Ended, or told nothing more is read: handed over when the owner goes.
    if (result != CHILD_RUN_TIMED_OUT) return result;
    const std::string name = program_name(shown);
    write_logf("mod_config Program %s did not finish within %i seconds; ending it.", name.c_str(), seconds);
    program.end_group();
    if (failure)
        *failure = "The program " + name + " did not finish within " + std::to_string(seconds) +
                   " seconds and was ended.";
    return result;
}

// Child processes of the server: a command line started through the
// platform's process layer, its output read through one descriptor.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "core/config.h"
#include "core/log.h"
#include "platform/process.h"
#include "platform/start_failure.h"

namespace {

void report_input_written(int all_written) {
    if (!all_written) {
        write_log("sysio:open_process_readwrite: WriteFile() to child process STDIN failed.");
    } else if (config_debug_level() != 0) {
        write_log("sysio:open_porocess_readwrite: WriteFile() to child process STDIN succeded.");
    }
}

}  // namespace

int open_process_readwrite(const char* command_line, const char* input, std::size_t input_length,
                           const processOptions& options) {
    spawnRequest request;
    request.command_line = command_line;
    request.working_dir = options.working_dir;
    request.environment = options.environment;
    request.input = input;
    request.input_length = input ? input_length : 0;
    request.input_done = report_input_written;
    request.caller_waits = options.pid != nullptr;
    spawnResult result;
    int error = spawn_process(request, &result) == 0 ? 0 : errno;
    if (error != 0) {
        // Which program, and why: a path typed wrong, or no descriptors or
        // processes left, is found from the log alone.
        const std::vector<std::string> words =
            split_command_line(options.trace_text ? options.trace_text : command_line);
        const char* program = words.empty() ? "" : words[0].c_str();
        if (!result.start_failed) {
            char reason[256];
            char text[1024];
            std::snprintf(text, sizeof text, "CreateProcess() failed: %s: its pipes cannot be made: %s", program,
                          strerror_r(error, reason, sizeof reason));
            write_log_failure(text);
        } else {
            // A program that is there names what really failed: its interpreter, its mode.
            std::string cause = start_failure_cause(
                result.found_program.empty() ? program : result.found_program.c_str(), error);
            if (!cause.empty()) cause = ": " + cause;
            // Said once: the log line also reaches a foreground terminal.
            char reason[256];
            char text[1024];
            std::snprintf(text, sizeof text, "CreateProcess() failed: %s%s: %s", program, cause.c_str(),
                          strerror_r(error, reason, sizeof reason));
            write_log_failure(text);
        }
        errno = error;
        return -1;
    }
    if (config_debug_level() != 0) {
        write_log(input ? "sysio:process_readwrite command: " : "sysio:process_read command: ");
        const char* shown = options.trace_text ? options.trace_text : command_line;
        write_log(shown ? shown : "");
    }
    if (options.pid) *options.pid = result.pid;
    return result.output_fd;
}

int watchedChild::start(const char* command_line, const char* input, std::size_t input_length,
                        processOptions options) {
    hand_over();
    int pid = -1;
    options.pid = &pid;
    output_.reset(open_process_readwrite(command_line, input, input_length, options));
    if (output_.get() < 0) return -1;
    watch_child(pid, &watch_);
    return 0;
}

int watchedChild::end_group(int own_end_wait_ms) {
    if (watch_.pid <= 0) return -1;
    int status = watched_exit_status(watch_, own_end_wait_ms);
    end_process_group(watch_.pid, kChildEndGraceMs, status < 0 ? &status : nullptr);
    watch_.pid = -1;
    watch_.exit_fd.reset();
    output_.reset();
    return status;
}

int watchedChild::hand_over(long long end_at_ms) {
    if (watch_.pid <= 0) return 0;
    int full = 0;
    if (end_group_left_holding(watch_, output_.get()))
        output_.reset();
    else
        full = release_process_later(watch_.pid, output_.release(), end_at_ms);
    watch_.pid = -1;
    watch_.exit_fd.reset();
    return full;
}

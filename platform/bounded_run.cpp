// A program run to its end, or ended with its group at a deadline.
#include <cerrno>

#include "platform/io.h"
#include "platform/process.h"

namespace {

// The end of a child that closed its output: 1 ended, 0 at the deadline.
int wait_end_until(const childWatch& watch, long long deadline_ms) {
    for (;;) {
        long long wait = deadline_ms < 0 ? 60000 : deadline_ms - monotonic_ms();
        if (wait < 0) wait = 0;
        if (wait > 60000) wait = 60000;
        if (watched_exit_status(watch, static_cast<int>(wait)) >= 0) return 1;
        if (deadline_ms >= 0 && monotonic_ms() >= deadline_ms) return 0;
    }
}

}  // namespace

int run_until_deadline(const spawnRequest& request, long long deadline_ms,
                       void (*on_output)(const char* bytes, std::size_t length, void* context), void* context) {
    spawnRequest waited = request;
    waited.caller_waits = true;
    spawnResult started;
    if (spawn_process(waited, &started) != 0) return -1;
    const fdOwner output(started.output_fd);
    childWatch watch;
    watch_child(started.pid, &watch);
    char buffer[4096];
    bool open = true;
    bool ended = false;
    while (!ended) {
        const int ready = open ? wait_output_until(output.get(), watch, deadline_ms)
                               : (wait_end_until(watch, deadline_ms) == 1 ? 2 : 0);
        if (ready == 1) {
            const long n = read_some(output.get(), buffer, sizeof(buffer));
            if (n > 0 && on_output) on_output(buffer, static_cast<std::size_t>(n), context);
            if (n <= 0) open = false;
        } else if (ready == 2) {
            ended = true;
        } else {
            // Overdue, or no longer to be waited for: it must not run on.
            const int error = errno;
            end_process_group(started.pid, kChildEndGraceMs);
            errno = error;
            if (ready < 0) return -1;
            return kRunOverdue;
        }
    }
    // What it wrote before its end; a helper of its that goes on writing
    // does not hold the caller past the deadline.
    while (open && wait_readable_until(output.get(), monotonic_ms()) == 1 &&
           (deadline_ms < 0 || monotonic_ms() < deadline_ms)) {
        const long n = read_some(output.get(), buffer, sizeof(buffer));
        if (n <= 0) break;
        if (on_output) on_output(buffer, static_cast<std::size_t>(n), context);
    }
    const int code = watched_exit_status(watch, 0);
    // A helper left holding its output ends with the group; else it is reaped.
    if (end_group_left_holding(watch, output.get()) == 0) wait_process(started.pid);
    return code;
}

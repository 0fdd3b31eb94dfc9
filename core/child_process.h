// Child processes whose merged output the caller reads.
#pragma once

#include <cstddef>

#include "platform/io.h"
#include "platform/process.h"

// A child process: the read end of its merged standard output and error
// (-1 when it could not be started).
struct processOptions {
    const char* working_dir = nullptr;     // null: the server's own
    const char* const* environment = nullptr;  // null: the server's own (envp style)
    // Shown by the debug trace and the line of a failed start in place of
    // the command line (null: the command line itself), so a caller can mask
    // passwords.
    const char* trace_text = nullptr;
    // Given: the caller takes the child over. Its pid goes here, and the
    // caller ends it (end_process_group) or hands it back to be reaped
    // (release_process_later). Null: the child is reaped whenever it ends.
    int* pid = nullptr;
};
int open_process_readwrite(const char* command_line, const char* input, std::size_t input_length,
                           const processOptions& options);

// A child that the caller reads until a deadline of its own: started with the
// caller holding it, watched for its end, and then either ended with its
// process group or handed over to be reaped. Never left behind: one still
// held when the owner goes is handed over.
class watchedChild {
public:
    watchedChild() = default;
    ~watchedChild() { hand_over(); }
    watchedChild(const watchedChild&) = delete;
    watchedChild& operator=(const watchedChild&) = delete;
    // Starts the command line as open_process_readwrite does (options.pid is
    // the owner's own). 0, or -1 when nothing was started.
    int start(const char* command_line, const char* input, std::size_t input_length, processOptions options);
    // The read end of its merged output; -1 before a start.
    int output() const { return output_.get(); }
    // What a reader waits on beside the output: the child's end.
    const childWatch& watch() const { return watch_; }
    // It overstayed or failed: it ends now with its whole group
    // (end_process_group with kChildEndGraceMs), and then its output is
    // closed. Its exit code (128 plus the signal that ended it): the one it
    // ended with by itself (within own_end_wait_ms), else the end's; -1 when
    // none can be had.
    int end_group(int own_end_wait_ms = 0);
    // The caller is done with it. When it has ended but a process it started
    // still holds its output, that group ends now; otherwise the layer reaps
    // it whenever it ends and closes its output, off the caller's thread,
    // and ends it with its group should it still run at end_at_ms
    // (monotonic_ms(); below 0: no bound) or should too many others linger.
    // 1 when this hand-over found that many lingering (release_process_later).
    int hand_over(long long end_at_ms = -1);

private:
    fdOwner output_;
    childWatch watch_;
};

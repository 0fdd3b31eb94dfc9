// Child processes whose merged output the caller reads.
#pragma once

#include <cstddef>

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
    // (release_process). Null: the child is reaped whenever it ends.
    int* pid = nullptr;
};
int open_process_readwrite(const char* command_line, const char* input, std::size_t input_length,
                           const processOptions& options);

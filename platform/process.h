// Child processes: the texts a child starts from, starting it, waiting for
// it, ending it and the stop that ends them all.
//
// Results: a helper returns 0 on success and -1 with errno set on failure,
// unless its comment names what else it returns (a descriptor or -1, a
// count, or 1/0/-1 for a wait: ready, time-out, failure).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/io.h"

// Ignores SIGPIPE process-wide, so that a write to a closed pipe or socket
// fails with EPIPE instead of ending the server. Idempotent; spawn_process
// calls it too.
void platform_init();

// ---- the texts a child starts from (command_text.cpp) ----

// Splits a command line into arguments by the Windows rules: blanks and tabs
// separate; double quotes group and are removed; 2n backslashes before a
// quote give n backslashes and the quote toggles grouping, 2n+1 give n
// backslashes and a literal quote; other backslashes are literal; "" inside
// a quoted run is a literal quote and the run goes on.
std::vector<std::string> split_command_line(const char* command_line);

// Expands %NAME% references against an environment of "NAME=value" entries
// (names compared with regard to case). A reference whose name is undefined
// or empty stays as written, and the scan goes on at its closing "%", which
// may open the next reference; inserted values are never scanned again.
std::string expand_env_refs(const char* text, const std::vector<std::string>& environment);
std::string expand_env_refs(const char* text, const char* const* environment);

// The process's own environment as it is now, "NAME=value" entries.
std::vector<std::string> process_environment();

// ---- starting a child (spawn.cpp) ----

struct spawnRequest {
    const char* command_line = nullptr;
    const char* working_dir = nullptr;         // null or empty: the server's own
    const char* const* environment = nullptr;  // null: the server's own (envp style)
    // Standard input: null gives end of file at once; otherwise the child
    // reads these input_length bytes (NULs allowed) and then end of file.
    const char* input = nullptr;
    std::size_t input_length = 0;
    // Told once, from any thread, whether every input byte reached the pipe.
    void (*input_done)(int all_written) = nullptr;
    // The caller waits for the child itself (wait_process); otherwise the
    // layer reaps it and the pid is only informative.
    bool caller_waits = false;
};

struct spawnResult {
    int output_fd = -1;  // read end of the merged standard output and error
    int pid = -1;
    // On failure: true when the program could not be started, false when
    // the pipes for it could not be made.
    bool start_failed = false;
    // On a failed start: the file that was found for the program's name (on
    // PATH or from the current folder) and could not be run; empty when
    // none was found.
    std::string found_program;
};

// Starts the program named by the command line's first argument, found on
// the child's PATH when the name holds no "/" (a relative name with "/" is
// taken from the server's current folder). No shell is ever involved. The
// child runs in a session of its own with default signal handling, an empty
// signal mask and only descriptors 0, 1 and 2.
// Returns 0, or -1 with errno set when nothing was started (no descriptor
// of the call is then left open).
int spawn_process(const spawnRequest& request, spawnResult* result);
// 0 when path (links followed) is a regular file this process may run, else
// -1 with errno set (EACCES for a folder or another kind of file).
int executable_file(const char* path);

// ---- waiting for a child, ending it, and the stop (children.cpp; the
// children nobody waits for are reaped by keeper.cpp) ----

// Waits for a child started with caller_waits. Returns its exit code, 128
// plus the signal that ended it, or -1 when it cannot be waited for.
int wait_process(int pid);
// Hands a child started with caller_waits back to the layer without any wait
// in the calling thread: the layer reaps the child and closes output_fd (the
// caller's end of its output, or -1) in the background, for a caller that has
// more urgent work, such as ending a response. A child still running at
// end_at_ms (monotonic_ms(); below 0: no bound) ends with its process group
// as in end_process_group. At most kMaxLingeringChildren handed back so stay:
// one more asks the oldest to end at once. 1 when this hand-over found that
// bound reached after it had had room (the caller says so once), else 0.
int release_process_later(int pid, int output_fd, long long end_at_ms = -1);
// Ends a child started with caller_waits together with its process group
// (the child leads a session of its own): SIGTERM to the group, then, once
// the child has ended or grace_ms have passed, SIGKILL to whatever is left
// of the group, and the child is reaped. 0 when the child ended within the
// grace, 1 when it had to be killed, -1 when it cannot be waited for. Its
// exit status (as wait_process gives it) goes to *status when given.
int end_process_group(int pid, int grace_ms, int* status = nullptr);
// The grace every caller gives a child between SIGTERM and SIGKILL: a run
// that overstayed, a console program, the children of a server that stops.
constexpr int kChildEndGraceMs = 5000;
// How many children handed back by their callers may run on at once.
constexpr int kMaxLingeringChildren = 64;

// Ends every child of the layer that has not been reaped, with its process
// group, for a server that stops, and every descendant adopted (see
// become_subreaper), with its own group when it leads one: SIGTERM to all,
// then, once all have ended or grace_ms have passed, SIGKILL to what is
// left, and all are reaped. A child started from then on is killed at once.
// Returns how many had to be killed.
int end_all_children(int grace_ms);
// How many children of the layer have not been reaped yet.
int running_children();
// Makes this process the parent of its programs' descendants whose own
// parent ends (PR_SET_CHILD_SUBREAPER), so that a stop can end them too.
int become_subreaper();
// Reaps the adopted descendants that have ended; how many. A server calls it
// now and then: nothing else waits for them.
int reap_adopted_children();

// What run_until_deadline gives for a program that was still running at its
// deadline and was ended.
constexpr int kRunOverdue = -2;
// Starts the request's program (the caller waits for it whatever
// caller_waits says), hands each piece of its merged output to on_output
// (may be null) and waits for its end. One still running at deadline_ms
// (monotonic_ms(); below 0: no bound) ends with its process group as in
// end_process_group with kChildEndGraceMs. Its exit code (128 plus the
// signal that ended it), kRunOverdue when the deadline ended it, or -1 with
// errno set when it could not be started.
int run_until_deadline(const spawnRequest& request, long long deadline_ms,
                       void (*on_output)(const char* bytes, std::size_t length, void* context), void* context);

// A child started with caller_waits, watched for its end without being
// reaped (wait_process, release_process_later and the others still do that).
struct childWatch {
    int pid = -1;
    fdOwner exit_fd;  // readable once the child has ended; -1 where the kernel has none
};
// 0, or -1 for no pid.
int watch_child(int pid, childWatch* watch);
// Waits until fd is readable (or at its end), the watched child has ended,
// or monotonic_ms() reaches deadline_ms (below 0: no bound). 2 when the
// child has ended (what it wrote may still wait in fd; this comes first),
// 1 when fd is readable, 0 at the deadline, -1 on failure.
int wait_output_until(int fd, const childWatch& child, long long deadline_ms);
// The exit code of the watched child (128 plus the signal that ended it),
// waiting up to wait_ms for its end; the child is left to be reaped. -1
// while it still runs (or cannot be waited for).
int watched_exit_status(const childWatch& child, int wait_ms);
// When the watched child has ended but a process it started still holds its
// output (fd, the reading end), ends the child's group now and reaps the
// child: 1. Otherwise 0, and the child is still the caller's to release.
int end_group_left_holding(const childWatch& child, int fd);

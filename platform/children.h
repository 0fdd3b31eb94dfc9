// The process layer's own parts, shared by spawn.cpp, children.cpp and
// keeper.cpp: the register of running children and the keeper that reaps
// them. Nothing outside platform/ includes this.
#pragma once

#include <sys/types.h>

#include <cstddef>

// ---- the register (children.cpp) ----
// A child's number stays on it until the child is reaped, and reaping
// happens under the same lock as a stop's signals: a zombie's number (and
// its group's) cannot pass to another process, so a stop never signals a
// stranger.

// Called before a child is started: until register_child, an ended child
// that is not on the register may be that one, so none is reaped as adopted.
void child_start_begins();
// Puts a child just started on the register (pid <= 0: the start failed)
// and ends the start that child_start_begins began; one started while the
// server stops is killed at once, as it would outlive it.
void register_child(int pid);
// 1 when the child has ended (left to be reaped), 0 while it runs, -1 when
// it is no child of ours.
int child_has_ended(int pid);
// Reaps the child when it has ended and takes it off the register in the
// same step. waitpid's result, errno kept.
pid_t reap_if_ended(int pid, int* status);

// ---- the keeper (keeper.cpp) ----

// Hands a child over to be reaped whenever it ends. output_fd (or -1) is
// closed by the keeper, or here when none can run. end_at_ms, lingering:
// as release_process_later's; its result too.
int keep_child(int pid, int output_fd, long long end_at_ms = -1, bool lingering = false);
// Hands the rest of a child's input to the keeper, which writes it as the
// pipe takes it and then closes fd. 0, or -1 when it cannot run.
int keep_input(int fd, const char* rest, std::size_t length, void (*done)(int));

// Closes fd when it is open and marks it closed.
void close_fd(int& fd);

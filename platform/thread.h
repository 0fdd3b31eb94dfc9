// Threads and the process's view of the machine, for the listener's pool.
// Results follow io.h: 0, or -1 with errno set, unless noted.
#pragma once

// Starts fn(arg) on a detached thread: nobody joins it.
int start_detached_thread(void* (*fn)(void*), void* arg);
// The kernel's id of the calling thread, as log lines show it.
int current_thread_id();
// The id of the server's own process.
int own_process_id();
// Processors online, at least 1.
int online_processors();
// Caps the heaps malloc keeps for threads: each thread that allocates would
// otherwise get one of its own (up to eight per processor), each keeping its
// pages once used.
void limit_heap_arenas(int arenas);
// Lets other threads run for milliseconds (0: for the rest of this slice).
void pause_thread(int milliseconds);

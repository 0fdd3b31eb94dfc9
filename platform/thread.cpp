/*
 * Thin wrappers over pthreads, glibc's malloc tuning and Linux system calls. Failures follow
 * io.h's 0 or -1 with errno. No function keeps state, so they can be called in any order.
 */
#include "platform/thread.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

int start_detached_thread(void* (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

// The kernel's thread id, as /proc shows it, taken with the raw system call; it is not the
// pthread_t value.
int current_thread_id() { return static_cast<int>(syscall(SYS_gettid)); }

int own_process_id() { return static_cast<int>(getpid()); }

int online_processors() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

void limit_heap_arenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

void pause_thread(int milliseconds) {
    if (milliseconds <= 0) {
        sched_yield();
        return;
    }
    // 1500 ms becomes {1 s, 500,000,000 ns}. nanosleep writes what is left back into left, so an
    // interrupted sleep resumes only for the remainder.
    timespec left{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

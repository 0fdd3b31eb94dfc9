/* The floor for a database run: start the program, read all it prints, reap
 * it, as fast as possible for a given time. Prints runs per second.
 *   spawn_loop SECONDS PROGRAM [ARG...] */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    double end = now() + atof(argv[1]), start = now();
    long runs = 0;
    char buf[8192];
    while (now() < end) {
        int out[2];
        if (pipe(out) != 0) return 1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, out[1]);
        pid_t pid;
        if (posix_spawn(&pid, argv[2], &fa, NULL, argv + 2, environ) != 0) return 1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        while (read(out[0], buf, sizeof buf) > 0) {
        }
        close(out[0]);
        waitpid(pid, NULL, 0);
        ++runs;
    }
    printf("%.2f\n", runs / (now() - start));
    return 0;
}

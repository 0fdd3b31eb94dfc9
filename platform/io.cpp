// Descriptors and time: the write-every-byte loop, the monotonic clock and
// the timed wait that every reader of this program shares.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/io.h"

// Reads the flags first so the others already set, such as O_APPEND, survive; when F_GETFL fails
// nothing is changed.
int set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int pipe_has_writer(int fd) {
    pollfd entry{fd, 0, 0};
    // The end of a pipe is reported whatever events were asked for.
    int n;
    do {
        // A zero time-out makes this a look, never a wait; only an interruption repeats it.
        n = poll(&entry, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    // POLLHUP alone decides, so the result is 0 once every writer is gone, even while unread bytes
    // remain in the pipe.
    return (entry.revents & POLLHUP) ? 0 : 1;
}

long long pending_bytes(int fd) {
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

int open_regular_file(const char* path, bool* special) {
    *special = false;
    // O_NONBLOCK keeps open from waiting for a FIFO writer, and fstat then checks the opened
    // descriptor itself, so the object judged is the one that will be read.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        // close may set errno itself, so the fstat failure is saved across it.
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        *special = true;
        errno = EINVAL;
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    // Reads of the regular file then block as usual; if F_GETFL fails, the descriptor comes back
    // still non-blocking.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::FILE* stream_for_reading(int fd) {
    std::FILE* stream = ::fdopen(fd, "r");
    if (!stream) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return stream;
}

int open_for_reading(const char* path, bool without_waiting) {
    // Unlike open_regular_file, O_NONBLOCK is not cleared afterwards, so reads from an empty FIFO
    // opened this way report EAGAIN.
    return ::open(path, O_RDONLY | O_CLOEXEC | (without_waiting ? O_NONBLOCK | O_NOCTTY : 0));
}

int open_for_append(const char* path) { return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); }

int truncate_descriptor(int fd, long long length) {
    for (;;) {
        if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

long read_some(int fd, void* buf, std::size_t capacity) {
    for (;;) {
        ssize_t n = ::read(fd, buf, capacity);
        // 0 (the end) and every error but EINTR, EAGAIN included, go back to the caller.
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

long read_some_at(int fd, void* buf, std::size_t capacity, long long offset) {
    for (;;) {
        // pread leaves the descriptor's own offset where it was.
        ssize_t n = ::pread(fd, buf, capacity, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

void raise_descriptor_limit() {
    rlimit lim{};
    // Only the soft limit moves, up to the hard one; a refused setrlimit leaves the old limit
    // unreported.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

int is_terminal(int fd) { return isatty(fd) == 1 ? 1 : 0; }

long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are cut, not rounded: tv_sec 5 with tv_nsec 1999999 gives 5001.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long wall_clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long wall_clock_seconds() { return static_cast<long long>(::time(nullptr)); }

void local_time_now(struct tm* out) {
    const time_t now = ::time(nullptr);
    if (localtime_r(&now, out) == nullptr) *out = tm{};
}

int wait_readable_until(int fd, long long deadline_ms) { return wait_ready_until(fd, POLLIN, deadline_ms); }

int wait_writable_until(int fd, long long deadline_ms) { return wait_ready_until(fd, POLLOUT, deadline_ms); }

int wait_ready_until(int fd, int events, long long deadline_ms) {
    for (;;) {
        // The rest is measured again on each pass, so an interruption cannot stretch the wait past
        // the deadline; a deadline already past gives 0 and a single look, and INT_MAX caps what
        // poll is given.
        long long remaining = deadline_ms - monotonic_ms();
        if (remaining < 0) remaining = 0;
        if (remaining > INT_MAX) remaining = INT_MAX;
        pollfd p{fd, static_cast<short>(events), 0};
        int ready = poll(&p, 1, static_cast<int>(remaining));
        if (ready > 0) {
            // poll counts POLLNVAL as an event, but it means fd is not open, so it becomes EBADF.
            if (!(p.revents & POLLNVAL)) return 1;
            errno = EBADF;
            return -1;
        }
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

int write_all(int fd, const void* data, std::size_t length, int send_flags) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // send never raises SIGPIPE; write is for files and pipes.
        ssize_t n = send_flags < 0 ? write(fd, p, length) : send(fd, p, length, MSG_NOSIGNAL | send_flags);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            errno = ENOSPC;  // nothing taken and no error: it never will be
            return -1;
        }
        // A short write moves on past what was taken; on a non-blocking descriptor EAGAIN ends the
        // loop with -1, part already sent.
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

fdOwner::~fdOwner() { reset(); }

void fdOwner::reset(int next) {
    // A failure being reported keeps its errno.
    int error = errno;
    if (fd_ >= 0) close(fd_);
    fd_ = next;
    errno = error;
}

int fdOwner::release() {
    // The destructor then closes nothing; the caller owns what is returned.
    int fd = fd_;
    fd_ = -1;
    return fd;
}

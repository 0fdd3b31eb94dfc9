// Descriptors and time: the clocks, timed waits, reads and the
// write-every-byte loop, and the owner that closes a descriptor. Sockets are
// in net.h, files and folders in files.h.
//
// Results: a helper returns 0 on success and -1 with errno set on failure,
// unless its comment names what else it returns (a descriptor or -1, a
// count, or 1/0/-1 for a wait: ready, time-out, failure).
#pragma once

#include <cstddef>
#include <cstdio>

struct tm;

// Milliseconds of the monotonic clock (never set back).
long long monotonic_ms();
// Milliseconds since 1970 by the system clock (which may be set back): for
// stamps and names, never for time-outs.
long long wall_clock_ms();
// Whole seconds since 1970 by the same clock, as file times count them.
long long wall_clock_seconds();
// The system clock's time of day in the local time zone; all zero when it
// cannot be told.
void local_time_now(struct tm* out);
// Waits until fd is readable (or at its end) or monotonic_ms() reaches
// deadline_ms, going on after interruptions: 1, 0 or -1.
int wait_readable_until(int fd, long long deadline_ms);
// The same until a send would take bytes (or fail at once).
int wait_writable_until(int fd, long long deadline_ms);
// The same for the poll events given (POLLOUT: writable, or connected).
int wait_ready_until(int fd, int events, long long deadline_ms);
// Bytes that a pipe or socket holds now, or -1.
long long pending_bytes(int fd);
// 1 while some process still holds the writing end of the pipe whose
// reading end is fd, 0 once none does, -1 on failure.
int pipe_has_writer(int fd);
// Makes reads, writes and accepts on fd report EAGAIN instead of waiting.
int set_nonblocking(int fd);
// Opens a regular file for reading without waiting in open (a FIFO with no
// writer would hold the caller there): the descriptor, or -1 with errno set.
// A path that names anything but a regular file (a folder, a FIFO, a device)
// sets *special, errno EINVAL.
int open_regular_file(const char* path, bool* special);
// Hands fd, open for reading, to a stream that closes it when closed itself.
// Null with errno set when that fails, and fd is closed then too.
std::FILE* stream_for_reading(int fd);
// Opens a path for reading; without_waiting: a FIFO cannot hold the caller
// in open, and no terminal becomes the controlling one. The descriptor, or -1.
int open_for_reading(const char* path, bool without_waiting = false);
// Opens (or creates, mode 0644) a file for appending: the descriptor, or -1.
int open_for_append(const char* path);
// Cuts (or stretches) the file open on fd to length bytes.
int truncate_descriptor(int fd, long long length);
// Reads what is there, up to capacity, going on after interruptions: the
// count, 0 at the end, or -1.
long read_some(int fd, void* buf, std::size_t capacity);
// The same from the given offset of a file, leaving its position as it was.
long read_some_at(int fd, void* buf, std::size_t capacity, long long offset);
// Raises the limit of open descriptors to the most the system allows.
void raise_descriptor_limit();
// The standard descriptors.
constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;
// 1 when fd is a terminal, else 0.
int is_terminal(int fd);
// Writes every byte, going on after interruptions and short writes. With
// send_flags below 0 through write (files, pipes); otherwise through send
// with those flags and MSG_NOSIGNAL.
int write_all(int fd, const void* data, std::size_t length, int send_flags = -1);

// Owns one descriptor (-1: none) and closes it once, when it ends or is reset.
class fdOwner {
public:
    fdOwner() = default;
    explicit fdOwner(int fd) : fd_(fd) {}
    ~fdOwner();
    fdOwner(const fdOwner&) = delete;
    fdOwner& operator=(const fdOwner&) = delete;
    int get() const { return fd_; }
    // Closes the descriptor held, then holds next.
    void reset(int next = -1);
    // Gives the descriptor up without closing it.
    int release();

private:
    int fd_ = -1;
};

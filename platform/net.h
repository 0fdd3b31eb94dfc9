// Socket helpers of the Linux layer: IPv4 TCP, poll and epoll, close-on-exec
// descriptors. Results follow io.h: 0, or -1 with errno set, unless noted.
#pragma once

// A send flag for write_all: more of the same answer follows at once, so TCP
// may hold these bytes back to fill a packet (the kernel's MSG_MORE).
constexpr int kSendMoreFollows = 0x8000;

// A peer's address as accept gave it, read only through net_address_text.
struct netAddress {
    alignas(8) unsigned char bytes[16] = {};
};

int net_tcp_socket();
int net_set_reuseaddr(int fd);
// Receive or send calls give up after the given milliseconds.
int net_set_receive_timeout(int fd, int milliseconds);
int net_set_send_timeout(int fd, int milliseconds);
int net_set_linger(int fd, int seconds);
int net_set_nodelay(int fd);
// On: the small writes of one response gather into full packets until off.
int net_set_cork(int fd, int on);
// Steps of net_connect, for the caller's own message.
enum { NET_NO_HOST = 1, NET_NO_SOCKET = 2, NET_NO_PORT = 3, NET_NO_CONNECT = 4 };
// Connects to the IPv4 address of host on port (1 to 65535). Returns the
// connected socket (close-on-exec), or -1 with errno set and *failed_step
// (when given) telling which step failed; nothing stays open then. With
// timeout_ms above 0 the connection must be made within that time, else
// errno is ETIMEDOUT.
int net_connect(const char* host, int port, int* failed_step, int timeout_ms = 0);
// Binds every local IPv4 address on the low 16 bits of port.
int net_bind_any(int fd, int port);
// 1 readable, 0 time-out (or an interrupted wait), -1 failure.
int net_wait_readable(int fd, int timeout_ms);
// 1 when the connection failed or was reset (a peer that closed and was
// sent more), or both sides have ended; 0 otherwise. A half-close, after
// which the peer may still read, counts only with half_close_too. Never waits.
int net_peer_closed(int fd, bool half_close_too = false);
// The accepted socket (close-on-exec, blocking whatever fd is) or -1; peer
// may be null.
int net_accept(int fd, netAddress* peer);
// Dotted text of the peer's IPv4 address into out; -1 when there is none.
int net_peer_address(int fd, char* out, int capacity);
// The same for an address at hand (accept gave it), cut to capacity; -1 and
// out empty when it is no IPv4 address.
int net_address_text(const netAddress& address, char* out, int capacity);
// One direction: reading (a waiter on the socket sees its end of input) or
// writing (the peer sees the end after what was sent).
int net_shutdown_read(int fd);
int net_shutdown_write(int fd);
// Closes a connection without waiting for its unsent bytes: the kernel goes
// on delivering them, and no close of the socket waits for them (ours, or a
// child's that still held the descriptor), whatever linger was set.
void net_close_now(int fd);
// Ends a connection with a reset (linger on, zero time): what was not sent
// yet is dropped, and the peer sees an error rather than a clean end.
void net_close_abortive(int fd);
// Makes the connection's close a reset (linger on, zero time), whoever
// closes it, the kernel at the process's end included; the descriptor stays
// open meanwhile, so the thread that still writes to it keeps its own.
int net_reset_on_close(int fd);
int net_listen(int fd, int backlog);
// Whatever is there, never waiting: the count, 0 at the end of input, or -1
// (errno EAGAIN when nothing is there yet).
long net_receive_now(int fd, void* buf, unsigned long capacity);
// The same, waiting as the socket does (for its receive time-out, if set):
// the count, 0 at the end of input, or -1.
long net_receive(int fd, void* buf, unsigned long capacity);
// Sends up to count bytes of the file fd from *offset, which moves on by what
// went, without copying them through the caller: the count, or -1 (EINVAL or
// ENOSYS where the kernel cannot do it for this pair).
long net_send_file(int sock, int fd, long long* offset, unsigned long count);

// A set of sockets waited on together. A socket in it reports readiness (bytes,
// end of input, an error) once, then stays quiet until it is armed again, so
// one report reaches one waiter even when several threads wait on the set.
int net_ready_set_create();
// Adds fd (added = false) or arms it again (added = true); tag comes back
// with its report.
int net_ready_set_arm(int set, int fd, void* tag, bool added);
int net_ready_set_remove(int set, int fd);
// 1 and the tag of a socket that is ready, 0 on time-out or interruption,
// -1 on failure.
int net_ready_set_wait(int set, void** tag, int timeout_ms);

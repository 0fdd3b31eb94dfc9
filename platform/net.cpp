/*
 * Thin wrappers over IPv4 TCP sockets: creation, options, binding, accepting, receiving, sendfile,
 * a connect with an optional time limit, and a one-shot epoll ready set. Every descriptor made
 * here is close-on-exec, and most helpers hand back the system call's result with its errno. Peer
 * addresses travel as the opaque bytes of netAddress, copied to and from a sockaddr_in. The ready
 * set arms a descriptor for one event at a time, so after each wake net_ready_set_arm with added
 * true must arm it again.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/io.h"

static_assert(kSendMoreFollows == MSG_MORE);
// netAddress is filled and read by memcpy of a sockaddr_in, so its bytes must match that size
// exactly.
static_assert(sizeof(sockaddr_in) == sizeof(netAddress::bytes) && alignof(sockaddr_in) <= alignof(netAddress));

int net_tcp_socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int net_set_reuseaddr(int fd) {
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

static int set_timeout(int fd, int option, int milliseconds) {
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    // 2500 ms gives tv_sec 2 and tv_usec 500000; 0 means no time limit at all.
    tv.tv_usec = (milliseconds % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

int net_set_receive_timeout(int fd, int milliseconds) { return set_timeout(fd, SO_RCVTIMEO, milliseconds); }
int net_set_send_timeout(int fd, int milliseconds) { return set_timeout(fd, SO_SNDTIMEO, milliseconds); }

int net_set_linger(int fd, int seconds) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = seconds;
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

int net_set_nodelay(int fd) {
    int on = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

int net_bind_any(int fd, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port is masked, not checked: 70000 binds 4464, whereas net_connect rejects it.
    addr.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
}

int net_wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    // An interruption reads as a time-out and the wait is not resumed, so 0 may come early.
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

int net_peer_closed(int fd, bool half_close_too) {
    pollfd p{fd, static_cast<short>(half_close_too ? POLLRDHUP : 0), 0};
    // POLLHUP and POLLERR come whatever is asked; POLLRDHUP only when asked, counting a peer that
    // shut its writing side. A failed poll also reads 0.
    if (poll(&p, 1, 0) <= 0) return 0;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

static int address_text(const sockaddr_in& address, char* out, int capacity) {
    if (!out || capacity <= 0) return -1;
    out[0] = '\0';
    char text[INET_ADDRSTRLEN] = {};
    if (address.sin_family != AF_INET || !inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text))) return -1;
    std::size_t n = strnlen(text, sizeof(text));
    if (n >= static_cast<std::size_t>(capacity)) n = static_cast<std::size_t>(capacity) - 1;
    memcpy(out, text, n);
    out[n] = '\0';
    return 0;
}

int net_accept(int fd, netAddress* peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int s = accept4(fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (s >= 0 && peer) std::memcpy(peer->bytes, &addr, sizeof(addr));
    return s;
}

int net_peer_address(int fd, char* out, int capacity) {
    if (!out || capacity <= 0) return -1;
    out[0] = '\0';
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return address_text(addr, out, capacity);
}

int net_address_text(const netAddress& address, char* out, int capacity) {
    sockaddr_in addr;
    std::memcpy(&addr, address.bytes, sizeof(addr));
    return address_text(addr, out, capacity);
}

int net_shutdown_read(int fd) { return shutdown(fd, SHUT_RD); }

int net_shutdown_write(int fd) { return shutdown(fd, SHUT_WR); }

void net_close_now(int fd) {
    linger off{};
    // A zeroed linger makes close return at once while the kernel finishes sending.
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
    close(fd);
}

void net_close_abortive(int fd) {
    linger now{};
    now.l_onoff = 1;
    now.l_linger = 0;
    // l_onoff 1 with l_linger 0 makes close drop unsent data and reset the connection.
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    close(fd);
}

int net_reset_on_close(int fd) {
    linger now{};
    now.l_onoff = 1;
    now.l_linger = 0;
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
}

int net_listen(int fd, int backlog) { return listen(fd, backlog); }

long net_receive_now(int fd, void* buf, unsigned long capacity) {
    for (;;) {
        // MSG_DONTWAIT holds for this call only: with nothing there it gives -1, EAGAIN, whatever
        // the socket's mode.
        ssize_t n = recv(fd, buf, capacity, MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

long net_receive(int fd, void* buf, unsigned long capacity) {
    for (;;) {
        ssize_t n = recv(fd, buf, capacity, 0);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

long net_send_file(int sock, int fd, long long* offset, unsigned long count) {
    off_t at = static_cast<off_t>(*offset);
    for (;;) {
        // sendfile advances at by what it sent, and the position is handed back after any result
        // but EINTR, so a partial send resumes at the right byte.
        ssize_t n = sendfile(sock, fd, &at, count);
        if (n < 0 && errno == EINTR) continue;
        *offset = static_cast<long long>(at);
        return static_cast<long>(n);
    }
}

int net_set_cork(int fd, int on) {
    int value = on ? 1 : 0;
    return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof(value));
}

int net_connect(const char* host, int port, int* failed_step, int timeout_ms) {
    auto fail = [failed_step](int which) {
        if (failed_step) *failed_step = which;
        return -1;
    };
    if (failed_step) *failed_step = 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Any resolving failure, an empty host included, becomes EHOSTUNREACH with step NET_NO_HOST.
    if (host == nullptr || host[0] == '\0' || getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        errno = EHOSTUNREACH;
        return fail(NET_NO_HOST);
    }
    sockaddr_in addr{};
    // With AF_INET hints the first result is a sockaddr_in; only that address is tried.
    memcpy(&addr, found->ai_addr, sizeof(addr));
    freeaddrinfo(found);

    // fdOwner closes the socket on every failing return; release hands it over only on success.
    fdOwner sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return fail(NET_NO_SOCKET);
    // A port outside the valid range would wrap into another one.
    if (port < 1 || port > 65535) {
        errno = EINVAL;
        return fail(NET_NO_PORT);
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const int flags = fcntl(sock.get(), F_GETFL);
    // A deadline holds only when timeout_ms is positive and the socket became non-blocking;
    // otherwise connect waits as long as the system lets it.
    const bool bounded = timeout_ms > 0 && flags >= 0 && fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) == 0;
    const long long deadline = monotonic_ms() + timeout_ms;
    int rc = connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // An interrupted connect goes on in the kernel, so even an unbounded socket waits for the
    // handshake's end, without deadline.
    if (rc != 0 && (errno == EINTR || (bounded && errno == EINPROGRESS))) {
        // The handshake goes on; its end shows as writable, its outcome in SO_ERROR.
        int ready = wait_ready_until(sock.get(), POLLOUT, bounded ? deadline : LLONG_MAX);
        if (ready == 0) errno = ETIMEDOUT;
        int error = 0;
        socklen_t length = sizeof(error);
        if (ready == 1 && getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0) {
            rc = error == 0 ? 0 : -1;
            errno = error;
        }
    }
    if (rc != 0) return fail(NET_NO_CONNECT);
    // The original flags return only on success, so the caller gets the socket in its former
    // blocking mode.
    if (bounded) fcntl(sock.get(), F_SETFL, flags);
    return sock.release();
}

int net_ready_set_create() { return epoll_create1(EPOLL_CLOEXEC); }

int net_ready_set_arm(int set, int fd, void* tag, bool added) {
    epoll_event event{};
    // EPOLLRDHUP also wakes the set when the peer shuts its writing side; tag comes back from
    // net_ready_set_wait.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.ptr = tag;
    return epoll_ctl(set, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
}

int net_ready_set_remove(int set, int fd) { return epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr); }

int net_ready_set_wait(int set, void** tag, int timeout_ms) {
    epoll_event event{};
    // One event per call, so several ready descriptors come out over successive waits; an
    // interruption reads as a time-out.
    int n = epoll_wait(set, &event, 1, timeout_ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (n == 0) return 0;
    if (tag) *tag = event.data.ptr;
    return 1;
}

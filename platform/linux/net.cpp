/*
 * The Linux socket layer over BSD sockets: sockets are plain descriptors and errors are errno
 * values, which each classifier compares against errno constants. Every new socket and accepted
 * connection is close-on-exec; net_nowait becomes SOCK_NONBLOCK at creation or MSG_DONTWAIT on a
 * single call. Addresses pass through net_to_sockaddr and net_from_sockaddr. The wake object is a
 * pipe whose read end polls readable once net_wake_set has written to it.
 */
#include "platform/net.h"
#include "platform/sockaddr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Linux sockets need no start-up or tear-down, so start reports success and stop does nothing.
uint32_t net_start() {
    return 0;
}
bool net_version_missing() {
    return false;
}
void net_stop() {}

uint32_t net_last_error() {
    return uint32_t(errno);
}
bool net_peer_gone(uint32_t e) {
    return e == ECONNRESET || e == ECONNABORTED || e == EPIPE;
}
bool net_would_block(uint32_t e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}
// A non-blocking recv with nothing to read fails with the same codes as any other would-block
// call.
bool net_nothing_received(uint32_t e) {
    return net_would_block(e);
}
bool net_interrupted(uint32_t e) {
    return e == EINTR;
}
bool net_short_of_buffers(uint32_t e) {
    return e == ENOBUFS;
}
bool net_not_a_socket(uint32_t e) {
    return e == EBADF;
}
// Linux reports a pending connection's own network errors from accept.
bool net_accept_again(uint32_t e) {
    switch (e) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}
// Shutting a listener down makes accept fail with EINVAL.
bool net_listener_gone(uint32_t e) {
    return e == EINVAL;
}
bool net_refused(uint32_t e) {
    return e == ECONNREFUSED;
}
bool net_aborted(uint32_t e) {
    return e == ECONNABORTED;
}
bool net_access_denied(uint32_t e) {
    return e == EACCES;
}
uint32_t net_timed_out() {
    return ETIMEDOUT;
}

int net_socket(bool v6, int flags) {
    const int nonblock = (flags & net_nowait) ? SOCK_NONBLOCK : 0;
    return ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | nonblock, IPPROTO_TCP);
}
int net_close(int so) {
    return ::close(so);
}
// With send_only, SHUT_WR sends the end of the stream while receiving goes on.
int net_shutdown(int so, bool send_only) {
    return ::shutdown(so, send_only ? SHUT_WR : SHUT_RDWR);
}

int net_bind(int so, const net_address_t &address) {
    sockaddr_storage s;
    const auto n = socklen_t(net_to_sockaddr(address, s));
    return ::bind(so, reinterpret_cast<sockaddr *>(&s), n);
}
// The system's own largest backlog.
const int net_listen_most = SOMAXCONN;

int net_listen(int so, int backlog) {
    return ::listen(so, backlog);
}
int net_accept(int so, net_address_t *peer, int flags) {
    sockaddr_storage s{};
    socklen_t n = sizeof s;
    const int nonblock = (flags & net_nowait) ? SOCK_NONBLOCK : 0;
    const int c = ::accept4(so, reinterpret_cast<sockaddr *>(&s), &n, SOCK_CLOEXEC | nonblock);
    // peer is filled only for an accepted connection; on failure it is left as it was.
    if (c >= 0 && peer != nullptr) net_from_sockaddr(s, *peer);
    return c;
}
int net_connect(int so, const net_address_t &address) {
    sockaddr_storage s;
    const auto n = socklen_t(net_to_sockaddr(address, s));
    return ::connect(so, reinterpret_cast<sockaddr *>(&s), n);
}
int net_local_address(int so, net_address_t &out) {
    sockaddr_storage s{};
    socklen_t n = sizeof s;
    if (::getsockname(so, reinterpret_cast<sockaddr *>(&s), &n) != 0) return -1;
    net_from_sockaddr(s, out);
    return 0;
}

static int flags_of(int flags) {
    return ((flags & net_peek) ? MSG_PEEK : 0) | ((flags & net_nowait) ? MSG_DONTWAIT : 0);
}
int net_recv(int so, void *buffer, size_t size, int flags) {
    return int(::recv(so, buffer, size_t(net_clamp(size)), flags_of(flags)));
}
int net_send(int so, const void *data, size_t size, int flags) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE, which net_peer_gone recognises,
    // instead of raising SIGPIPE.
    return int(::send(so, data, size_t(net_clamp(size)), flags_of(flags) | MSG_NOSIGNAL));
}

int net_wake_open(net_wake_t &w) {
    int ends[2];
    // Both ends are non-blocking: w.so is the read end that a poll watches, and set_end is the
    // write end.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    w.so = ends[0];
    w.set_end = ends[1];
    return 0;
}
void net_wake_set(const net_wake_t &w) {
    const char b = 0;
    // One byte per set; the write's result is ignored, since a full pipe already polls readable.
    if (w.set_end >= 0) (void)::write(w.set_end, &b, 1);
}
void net_wake_close(net_wake_t &w) {
    for (int *end : {&w.so, &w.set_end}) {
        // Each end is closed only if open, then marked invalid, so closing twice does nothing.
        if (*end >= 0) ::close(*end);
        *end = net_invalid;
    }
}

int net_poll(net_poll_t *sockets, int n, int ms) {
    // The pollfd array holds 64 entries, so a larger count fails with EINVAL before poll runs.
    if (n < 0 || n > 64) {
        errno = EINVAL;
        return -1;
    }
    pollfd p[64];
    for (int i = 0; i < n; ++i) {
        p[i].fd = sockets[i].so;
        p[i].events = short(((sockets[i].events & net_readable) ? POLLIN : 0) |
                            ((sockets[i].events & net_writable) ? POLLOUT : 0));
        p[i].revents = 0;
    }
    const int r = ::poll(p, nfds_t(n), ms);
    for (int i = 0; i < n; ++i) {
        const short e = p[i].revents;
        // POLLERR, POLLHUP and POLLNVAL all fold into net_failed; revents were zeroed first, so a
        // time-out or failed poll reports nothing.
        sockets[i].revents =
            short(((e & POLLIN) ? net_readable : 0) | ((e & POLLOUT) ? net_writable : 0) |
                  ((e & (POLLERR | POLLHUP | POLLNVAL)) ? net_failed : 0));
    }
    return r;
}

static int set_int(int so, int level, int option, int value) {
    return ::setsockopt(so, level, option, &value, sizeof value);
}
int net_set_reuse_address(int so) {
    return set_int(so, SOL_SOCKET, SO_REUSEADDR, 1);
}
int net_set_v6_only(int so, bool only) {
    return set_int(so, IPPROTO_IPV6, IPV6_V6ONLY, only ? 1 : 0);
}
int net_set_no_delay(int so) {
    return set_int(so, IPPROTO_TCP, TCP_NODELAY, 1);
}
int net_set_receive_timeout(int so, uint32_t ms) {
    timeval tv{};
    // The milliseconds are split into whole seconds and microseconds: 2500 ms gives 2 s and 500000
    // µs.
    tv.tv_sec = time_t(ms / 1000);
    tv.tv_usec = suseconds_t(ms % 1000) * 1000;
    return ::setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
int net_set_keepalive(int so, uint32_t idle, uint32_t interval, uint32_t count) {
    int r = set_int(so, SOL_SOCKET, SO_KEEPALIVE, 1);
    // Each option is set only if the one before succeeded, so the first failure's result is
    // returned; idle and interval are in seconds.
    if (r == 0) r = set_int(so, IPPROTO_TCP, TCP_KEEPIDLE, int(idle));
    if (r == 0) r = set_int(so, IPPROTO_TCP, TCP_KEEPINTVL, int(interval));
    if (r == 0) r = set_int(so, IPPROTO_TCP, TCP_KEEPCNT, int(count));
    return r;
}

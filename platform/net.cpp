/*
 * Implements the portable TCP layer on Linux. Each call wraps one POSIX socket call and returns
 * its result unchanged, leaving errno for net_last_error and the error tests. Addresses travel as
 * net_address_t, 16 bytes with IPv4 held v4-mapped, and are converted to and from the system's
 * socket form at bind, connect, accept and getsockname. Starting and stopping the library do
 * nothing here. New and accepted sockets are close-on-exec, and sends never raise SIGPIPE.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The first 12 bytes of a v4-mapped IPv6 address; an IPv4 address follows it in b[12..15].
static const uint8_t v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

uint32_t net_start() {
    // Nothing needs initialising on Linux, so start always reports success.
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
    // A send reports a broken pipe as EPIPE rather than as a signal, because net_send passes
    // MSG_NOSIGNAL.
    return e == ECONNRESET || e == ECONNABORTED || e == EPIPE;
}
bool net_would_block(uint32_t e) {
    // Both are tested because POSIX lets EAGAIN and EWOULDBLOCK be distinct values.
    return e == EAGAIN || e == EWOULDBLOCK;
}
bool net_interrupted(uint32_t e) {
    return e == EINTR;
}

int net_socket(bool v6) {
    // SOCK_CLOEXEC sets close-on-exec at creation, so no program started by exec inherits the
    // socket.
    return ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}
int net_close(int so) {
    return ::close(so);
}
int net_shutdown(int so, bool send_only) {
    return ::shutdown(so, send_only ? SHUT_WR : SHUT_RDWR);
}

// The socket family decides the form: an IPv4 socket takes sockaddr_in.
static socklen_t to_sockaddr(const net_address_t &a, sockaddr_storage &s) {
    memset(&s, 0, sizeof s);
    if (!a.v6) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(s);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(a.port);
        // The IPv4 bytes in b are already in network order and are copied as they are; only the
        // port is swapped. Example: port 443 (0x01BB) becomes the bytes 01 BB.
        memcpy(&v4.sin_addr, a.b + 12, 4);
        return sizeof v4;
    }
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(s);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(a.port);
    memcpy(&v6.sin6_addr, a.b, 16);
    return sizeof v6;
}

static void from_sockaddr(const sockaddr_storage &s, net_address_t &a) {
    // Reset first, so a family other than AF_INET or AF_INET6 yields an all-zero address with port
    // 0 and v6 false.
    a = net_address_t{};
    if (s.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(s);
        memcpy(a.b, v4_mapped, 12);
        memcpy(a.b + 12, &v4.sin_addr, 4);
        a.port = ntohs(v4.sin_port);
    } else if (s.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(s);
        memcpy(a.b, &v6.sin6_addr, 16);
        a.port = ntohs(v6.sin6_port);
        a.v6 = true;
    }
}

int net_bind(int so, const net_address_t &address) {
    sockaddr_storage s;
    const socklen_t n = to_sockaddr(address, s);
    return ::bind(so, reinterpret_cast<sockaddr *>(&s), n);
}
int net_listen(int so, int backlog) {
    return ::listen(so, backlog);
}
int net_accept(int so, net_address_t *peer) {
    sockaddr_storage s{};
    socklen_t n = sizeof s;
    // accept4 marks the new socket close-on-exec in the same call; peer is filled only when a
    // socket was returned.
    const int c = ::accept4(so, reinterpret_cast<sockaddr *>(&s), &n, SOCK_CLOEXEC);
    if (c >= 0 && peer != nullptr) from_sockaddr(s, *peer);
    return c;
}
int net_connect(int so, const net_address_t &address) {
    sockaddr_storage s;
    const socklen_t n = to_sockaddr(address, s);
    return ::connect(so, reinterpret_cast<sockaddr *>(&s), n);
}
int net_local_address(int so, net_address_t &out) {
    sockaddr_storage s{};
    socklen_t n = sizeof s;
    if (::getsockname(so, reinterpret_cast<sockaddr *>(&s), &n) != 0) return -1;
    from_sockaddr(s, out);
    return 0;
}

static int flags_of(int flags) {
    // Maps the portable bits: net_peek (1) to MSG_PEEK and net_nowait (2) to MSG_DONTWAIT; any
    // other bit is dropped.
    return ((flags & net_peek) ? MSG_PEEK : 0) | ((flags & net_nowait) ? MSG_DONTWAIT : 0);
}
static int clamp(size_t size) {
    // Caps the count at INT_MAX, so the ssize_t result of recv or send fits the int returned.
    return size > 0x7fffffffu ? 0x7fffffff : int(size);
}
int net_recv(int so, void *buffer, size_t size, int flags) {
    return int(::recv(so, buffer, size_t(clamp(size)), flags_of(flags)));
}
int net_send(int so, const void *data, size_t size, int flags) {
    return int(::send(so, data, size_t(clamp(size)), flags_of(flags) | MSG_NOSIGNAL));
}

int net_poll(net_poll_t *sockets, int n, int ms) {
    // The pollfd array holds 64 entries on the stack, so a larger or negative n fails with EINVAL
    // before any system call.
    if (n < 0 || n > 64) {
        errno = EINVAL;
        return -1;
    }
    pollfd p[64];
    for (int i = 0; i < n; ++i) {
        // poll ignores an entry whose fd is negative and leaves its revents 0; this is how an
        // entry holding net_invalid is passed over.
        p[i].fd = sockets[i].so;
        p[i].events = short(((sockets[i].events & net_readable) ? POLLIN : 0) |
                            ((sockets[i].events & net_writable) ? POLLOUT : 0));
        p[i].revents = 0;
    }
    const int r = ::poll(p, nfds_t(n), ms);
    for (int i = 0; i < n; ++i) {
        const short e = p[i].revents;
        // POLLERR, POLLHUP and POLLNVAL all become net_failed.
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
    // Example: 2500 ms gives tv_sec 2 and tv_usec 500000; 0 gives a zero timeval, which the system
    // takes as no time-out.
    tv.tv_sec = time_t(ms / 1000);
    tv.tv_usec = suseconds_t(ms % 1000) * 1000;
    return ::setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
int net_set_keepalive(int so, uint32_t idle, uint32_t interval, uint32_t count) {
    // Each option is set only after the previous one succeeded, so the result is the first
    // failure.
    int r = set_int(so, SOL_SOCKET, SO_KEEPALIVE, 1);
    if (r == 0) r = set_int(so, IPPROTO_TCP, TCP_KEEPIDLE, int(idle));
    if (r == 0) r = set_int(so, IPPROTO_TCP, TCP_KEEPINTVL, int(interval));
    if (r == 0) r = set_int(so, IPPROTO_TCP, TCP_KEEPCNT, int(count));
    return r;
}

bool net_parse_address(const char *text, net_address_t &out) {
    out = net_address_t{};
    if (inet_pton(AF_INET, text, out.b + 12) == 1) {
        memcpy(out.b, v4_mapped, 12);
        return true;
    }
    out = net_address_t{};
    out.v6 = true;
    return inet_pton(AF_INET6, text, out.b) == 1;
}

void net_address_text(const net_address_t &a, char (&out)[46]) {
    // A v4-mapped address prints as dotted IPv4 whatever its v6 flag. 46 bytes is
    // INET6_ADDRSTRLEN, room for the longest IPv6 text and its terminator.
    const bool mapped = memcmp(a.b, v4_mapped, 12) == 0;
    if (inet_ntop(mapped ? AF_INET : AF_INET6, mapped ? a.b + 12 : a.b, out, sizeof out) == nullptr)
        out[0] = 0;
}

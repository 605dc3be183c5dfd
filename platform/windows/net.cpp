#include "platform/net.h"
#include "platform/sockaddr.h"

// winsock2.h first: the others build on its types.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <cstring>
#include <initializer_list>

// A SOCKET is a kernel handle, and Windows keeps handles 32-bit significant
// (so that 32- and 64-bit processes can share them): it fits the int the
// relay holds, and INVALID_SOCKET becomes net_invalid.
static SOCKET sock(int so) {
    return so < 0 ? INVALID_SOCKET : SOCKET(unsigned(so));
}
static int to_int(SOCKET s) {
    return s == INVALID_SOCKET ? net_invalid : int(uintptr_t(s));
}

static bool version_missing = false;

uint32_t net_start() {
    WSADATA wsa_data;
    const int r = WSAStartup(MAKEWORD(2, 2), &wsa_data);
    if (r != 0) return uint32_t(r);
    version_missing = LOBYTE(wsa_data.wVersion) != 2 || HIBYTE(wsa_data.wVersion) != 2;
    return 0;
}
bool net_version_missing() {
    return version_missing;
}
void net_stop() {
    (void)WSACleanup();
}

uint32_t net_last_error() {
    return uint32_t(WSAGetLastError());
}
bool net_peer_gone(uint32_t e) {
    return e == WSAECONNRESET || e == WSAECONNABORTED || e == WSAESHUTDOWN;
}
bool net_would_block(uint32_t e) {
    return e == WSAEWOULDBLOCK;
}
// A receive whose SO_RCVTIMEO ran out fails with WSAETIMEDOUT.
bool net_nothing_received(uint32_t e) {
    return e == WSAEWOULDBLOCK || e == WSAETIMEDOUT;
}
// A blocking call returns WSAEINTR when another thread closes its socket.
bool net_interrupted(uint32_t e) {
    return e == WSAEINTR;
}
bool net_short_of_buffers(uint32_t e) {
    return e == WSAENOBUFS;
}
bool net_not_a_socket(uint32_t e) {
    return e == WSAENOTSOCK;
}
// A pending connection reset before accept took it: WSAECONNRESET on
// Windows; under Wine WSAENOTCONN, or WSAEWOULDBLOCK when it vanished
// between the wake-up and the take.
bool net_accept_again(uint32_t e) {
    return e == WSAECONNRESET || e == WSAENOTCONN || e == WSAEWOULDBLOCK || e == WSAECONNABORTED ||
           e == WSAEINTR || e == WSAENETDOWN;
}
// A listener closed under a blocking accept fails it with WSAEINTR, and
// every later accept with WSAENOTSOCK.
bool net_listener_gone(uint32_t e) {
    return e == WSAEINVAL || e == WSAENOTSOCK;
}
bool net_refused(uint32_t e) {
    return e == WSAECONNREFUSED;
}
bool net_aborted(uint32_t e) {
    return e == WSAECONNABORTED;
}
bool net_access_denied(uint32_t e) {
    return e == WSAEACCES;
}
uint32_t net_timed_out() {
    return WSAETIMEDOUT;
}

// FIONBIO: Winsock has no flag that makes a socket non-blocking when it is made.
static int non_blocking(int so) {
    u_long on = 1;
    if (so != net_invalid && ioctlsocket(sock(so), FIONBIO, &on) != 0) {
        const int e = WSAGetLastError();
        closesocket(sock(so));
        WSASetLastError(e);
        return net_invalid;
    }
    return so;
}

int net_socket(bool v6, int flags) {
    // WSA_FLAG_NO_HANDLE_INHERIT: a child process never holds the relay's sockets.
    const int so = to_int(WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    return (flags & net_nowait) ? non_blocking(so) : so;
}
int net_close(int so) {
    return closesocket(sock(so)) == 0 ? 0 : -1;
}
int net_shutdown(int so, bool send_only) {
    return shutdown(sock(so), send_only ? SD_SEND : SD_BOTH) == 0 ? 0 : -1;
}

int net_bind(int so, const net_address_t &address) {
    sockaddr_storage s;
    const int n = net_to_sockaddr(address, s);
    return bind(sock(so), reinterpret_cast<sockaddr *>(&s), n) == 0 ? 0 : -1;
}
const int net_listen_most = SOMAXCONN;

int net_listen(int so, int backlog) {
    return listen(sock(so), backlog) == 0 ? 0 : -1;
}
int net_accept(int so, net_address_t *peer, int flags) {
    sockaddr_storage s{};
    int n = sizeof s;
    const SOCKET c = accept(sock(so), reinterpret_cast<sockaddr *>(&s), &n);
    if (c != INVALID_SOCKET && peer != nullptr) net_from_sockaddr(s, *peer);
    return (flags & net_nowait) ? non_blocking(to_int(c)) : to_int(c);
}
int net_connect(int so, const net_address_t &address) {
    sockaddr_storage s;
    const int n = net_to_sockaddr(address, s);
    return connect(sock(so), reinterpret_cast<sockaddr *>(&s), n) == 0 ? 0 : -1;
}
int net_local_address(int so, net_address_t &out) {
    sockaddr_storage s{};
    int n = sizeof s;
    if (getsockname(sock(so), reinterpret_cast<sockaddr *>(&s), &n) != 0) return -1;
    net_from_sockaddr(s, out);
    return 0;
}

// Winsock has no per-call "do not wait" flag: the socket is asked first
// whether it is ready, without waiting.
static bool ready(int so, short events) {
    WSAPOLLFD p{};
    p.fd = sock(so);
    p.events = events;
    const int r = WSAPoll(&p, 1, 0);
    if (r == 0) WSASetLastError(WSAEWOULDBLOCK);
    return r > 0;
}

int net_recv(int so, void *buffer, size_t size, int flags) {
    if ((flags & net_nowait) && !ready(so, POLLRDNORM)) return -1;
    const int r = recv(sock(so), static_cast<char *>(buffer), net_clamp(size),
                       (flags & net_peek) ? MSG_PEEK : 0);
    return r == SOCKET_ERROR ? -1 : r;
}

// Winsock raises no signal on a broken connection. A writable blocking
// socket takes a whole send into its buffer at once, so asking first keeps
// a nowait send from waiting.
int net_send(int so, const void *data, size_t size, int flags) {
    if ((flags & net_nowait) && !ready(so, POLLWRNORM)) return -1;
    const int r = send(sock(so), static_cast<const char *>(data), net_clamp(size), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

// A loopback connection stands in for a pipe: WSAPoll takes sockets only.
int net_wake_open(net_wake_t &w) {
    net_address_t any;
    (void)net_parse_address("127.0.0.1", any);
    const int l = net_socket(false);
    int r = l == net_invalid ? -1 : 0;
    if (r == 0) r = net_bind(l, any);
    if (r == 0) r = net_listen(l, 1);
    if (r == 0) r = net_local_address(l, any);
    if (r == 0) w.set_end = net_socket(false);
    if (r == 0 && (w.set_end == net_invalid || net_connect(w.set_end, any) != 0)) r = -1;
    if (r == 0 && (w.so = net_accept(l, nullptr, net_nowait)) == net_invalid) r = -1;
    const int e = WSAGetLastError();
    if (l != net_invalid) net_close(l);
    if (r != 0) {
        net_wake_close(w);
        WSASetLastError(e);
    }
    return r;
}
void net_wake_set(const net_wake_t &w) {
    const char b = 0;
    if (w.set_end != net_invalid) (void)send(sock(w.set_end), &b, 1, 0);
}
void net_wake_close(net_wake_t &w) {
    for (int *end : {&w.so, &w.set_end}) {
        if (*end != net_invalid) net_close(*end);
        *end = net_invalid;
    }
}

// Entries without a socket are left out of the call: not every WSAPoll
// passes over a negative one as poll does.
int net_poll(net_poll_t *sockets, int n, int ms) {
    if (n < 0 || n > 64) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    WSAPOLLFD p[64];
    int at[64];
    ULONG m = 0;
    for (int i = 0; i < n; ++i) {
        sockets[i].revents = 0;
        if (sockets[i].so < 0) continue;
        p[m].fd = sock(sockets[i].so);
        p[m].events = short(((sockets[i].events & net_readable) ? POLLRDNORM : 0) |
                            ((sockets[i].events & net_writable) ? POLLWRNORM : 0));
        p[m].revents = 0;
        at[m++] = i;
    }
    // WSAPoll fails on an empty set: a wait without sockets is a sleep.
    if (m == 0) {
        Sleep(ms < 0 ? INFINITE : DWORD(ms));
        return 0;
    }
    const int r = WSAPoll(p, m, ms < 0 ? -1 : ms);
    for (ULONG j = 0; j < m; ++j) {
        const short e = p[j].revents;
        sockets[at[j]].revents =
            short(((e & POLLRDNORM) ? net_readable : 0) | ((e & POLLWRNORM) ? net_writable : 0) |
                  ((e & (POLLERR | POLLHUP | POLLNVAL)) ? net_failed : 0));
    }
    return r == SOCKET_ERROR ? -1 : r;
}

static int set_int(int so, int level, int option, int value) {
    return setsockopt(sock(so), level, option, reinterpret_cast<const char *>(&value),
                      sizeof value) == 0
               ? 0
               : -1;
}
// SO_REUSEADDR on Windows lets a second socket take a port in use, and is
// not needed: a port whose old connections still wait in TIME_WAIT can be
// bound again anyway. SO_EXCLUSIVEADDRUSE would refuse the hijack, but Wine
// then fails the bind itself (WSAEACCES); a socket bound without either is
// already safe from another user's since Windows Server 2003.
int net_set_reuse_address(int) {
    return 0;
}
int net_set_v6_only(int so, bool only) {
    return set_int(so, IPPROTO_IPV6, IPV6_V6ONLY, only ? 1 : 0);
}
int net_set_no_delay(int so) {
    return set_int(so, IPPROTO_TCP, TCP_NODELAY, 1);
}
// SO_RCVTIMEO takes milliseconds as a DWORD here, not a timeval.
int net_set_receive_timeout(int so, uint32_t ms) {
    const DWORD v = ms;
    return setsockopt(sock(so), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&v),
                      sizeof v) == 0
               ? 0
               : -1;
}
// SIO_KEEPALIVE_VALS takes milliseconds and no probe count (Windows sends
// ten probes; TCP_KEEPCNT exists only from Windows 10 1703 on).
int net_set_keepalive(int so, uint32_t idle, uint32_t interval, uint32_t count) {
    tcp_keepalive k{};
    k.onoff = 1;
    k.keepalivetime = idle * 1000;
    k.keepaliveinterval = interval * 1000;
    DWORD returned = 0;
    if (WSAIoctl(sock(so), SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &returned, nullptr,
                 nullptr) != 0)
        return -1;
#ifdef TCP_KEEPCNT
    (void)set_int(so, IPPROTO_TCP, TCP_KEEPCNT, int(count));
#else
    (void)count;
#endif
    return 0;
}

#include "platform/net.h"

// winsock2.h first: the others build on its types.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <cstring>

// A SOCKET is a kernel handle, and Windows keeps handles 32-bit significant
// (so that 32- and 64-bit processes can share them): it fits the int the
// relay holds, and INVALID_SOCKET becomes net_invalid.
static SOCKET sock(int so) {
    return so < 0 ? INVALID_SOCKET : SOCKET(unsigned(so));
}
static int to_int(SOCKET s) {
    return s == INVALID_SOCKET ? net_invalid : int(uintptr_t(s));
}

static const uint8_t v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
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
    return e == WSAEWOULDBLOCK || e == WSAETIMEDOUT;
}
// A blocking call returns WSAEINTR when another thread closes its socket.
bool net_interrupted(uint32_t e) {
    return e == WSAEINTR;
}

int net_socket(bool v6) {
    // WSA_FLAG_NO_HANDLE_INHERIT: a child process never holds the relay's sockets.
    return to_int(WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}
int net_close(int so) {
    return closesocket(sock(so)) == 0 ? 0 : -1;
}
int net_shutdown(int so, bool send_only) {
    return shutdown(sock(so), send_only ? SD_SEND : SD_BOTH) == 0 ? 0 : -1;
}

static int to_sockaddr(const net_address_t &a, sockaddr_storage &s) {
    memset(&s, 0, sizeof s);
    if (!a.v6) {
        auto &v4 = reinterpret_cast<sockaddr_in &>(s);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(a.port);
        memcpy(&v4.sin_addr, a.b + 12, 4);
        return int(sizeof v4);
    }
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(s);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(a.port);
    memcpy(&v6.sin6_addr, a.b, 16);
    return int(sizeof v6);
}

static void from_sockaddr(const sockaddr_storage &s, net_address_t &a) {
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
    const int n = to_sockaddr(address, s);
    return bind(sock(so), reinterpret_cast<sockaddr *>(&s), n) == 0 ? 0 : -1;
}
int net_listen(int so, int backlog) {
    return listen(sock(so), backlog) == 0 ? 0 : -1;
}
int net_accept(int so, net_address_t *peer) {
    sockaddr_storage s{};
    int n = sizeof s;
    const SOCKET c = accept(sock(so), reinterpret_cast<sockaddr *>(&s), &n);
    if (c != INVALID_SOCKET && peer != nullptr) from_sockaddr(s, *peer);
    return to_int(c);
}
int net_connect(int so, const net_address_t &address) {
    sockaddr_storage s;
    const int n = to_sockaddr(address, s);
    return connect(sock(so), reinterpret_cast<sockaddr *>(&s), n) == 0 ? 0 : -1;
}
int net_local_address(int so, net_address_t &out) {
    sockaddr_storage s{};
    int n = sizeof s;
    if (getsockname(sock(so), reinterpret_cast<sockaddr *>(&s), &n) != 0) return -1;
    from_sockaddr(s, out);
    return 0;
}

static int clamp(size_t size) {
    return size > 0x7fffffffu ? 0x7fffffff : int(size);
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
    const int r =
        recv(sock(so), static_cast<char *>(buffer), clamp(size), (flags & net_peek) ? MSG_PEEK : 0);
    return r == SOCKET_ERROR ? -1 : r;
}

// Winsock raises no signal on a broken connection. A writable blocking
// socket takes a whole send into its buffer at once, so asking first keeps
// a nowait send from waiting.
int net_send(int so, const void *data, size_t size, int flags) {
    if ((flags & net_nowait) && !ready(so, POLLWRNORM)) return -1;
    const int r = send(sock(so), static_cast<const char *>(data), clamp(size), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

int net_poll(net_poll_t *sockets, int n, int ms) {
    if (n < 0 || n > 64) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    WSAPOLLFD p[64];
    for (int i = 0; i < n; ++i) {
        p[i].fd = sock(sockets[i].so);
        p[i].events = short(((sockets[i].events & net_readable) ? POLLRDNORM : 0) |
                            ((sockets[i].events & net_writable) ? POLLWRNORM : 0));
        p[i].revents = 0;
    }
    const int r = WSAPoll(p, ULONG(n), ms < 0 ? -1 : ms);
    for (int i = 0; i < n; ++i) {
        const short e = p[i].revents;
        sockets[i].revents =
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
// SO_REUSEADDR on Windows lets a second socket take a port in use;
// SO_EXCLUSIVEADDRUSE refuses that, and a port whose old connections still
// wait in TIME_WAIT can be bound again anyway.
int net_set_reuse_address(int so) {
    return set_int(so, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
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
    const bool mapped = memcmp(a.b, v4_mapped, 12) == 0;
    if (inet_ntop(mapped ? AF_INET : AF_INET6, mapped ? a.b + 12 : a.b, out, sizeof out) == nullptr)
        out[0] = 0;
}

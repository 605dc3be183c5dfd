// Interim plain-only channel; replaced by the full channel.
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/tls.h"

q_tls_t::q_tls_t() { ev_lock.create(true); }
q_tls_t::~q_tls_t() {
    close();
    reap();
}
int q_tls_t::attach() { return -1; }
int q_tls_t::handshake() { return -1; }
int q_tls_t::recv(void *buffer, uint32_t size) {
    int n;
    while ((n = ::recv(so.load(), buffer, size, 0)) <= 0) {
        recv_error = n == 0 ? 0 : errno;
        if (recv_error != EINTR) break;
        errno = 0;
    }
    return n;
}
int q_tls_t::send(const void *data, uint32_t size) { return send_raw(data, size); }
int q_tls_t::send_raw(const void *data, uint32_t size) {
    int n = static_cast<int>(::send(so.load(), data, size, MSG_NOSIGNAL));
    if (n <= 0) send_error = errno;
    return n;
}
void q_tls_t::close() {
    int s = so.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
        ::shutdown(s, SHUT_RDWR);
        int old = so_closed.exchange(s);
        if (old != INVALID_SOCKET) ::close(old);
    }
}
void q_tls_t::reap() {
    int s = so_closed.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) ::close(s);
}

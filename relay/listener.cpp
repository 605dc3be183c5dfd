// Server mode: the listening socket, and the release of every slot's
// accept loop.
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/console.h"
#include "relay/server.h"

int Q_SOCKET::listen_start(void (*listening)(void *ctx), void *ctx) {
    int so = ::socket(AF_INET, cfg.so_type, cfg.so_protocol);
    if (so < 0) {
        report_error(errno, "socket(AF_INET, cso_type, cso_protocol)");
        return -1;
    }
    set_buffers(so, cfg.packet_length_r);
    print_w(":: bind(%s:%u)  ", cfg.addr_local[0] ? cfg.addr_local : "0.0.0.0", cfg.port_local);
    if (::bind(so, reinterpret_cast<sockaddr *>(&addr_local), sizeof addr_local) != 0) {
        report_error(errno, "\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))");
        ::close(so);
        return -1;
    }
    if (::listen(so, ::connections) != 0) {
        report_error(errno, "listen(so, cw_connections)");
        ::close(so);
        return -1;
    }
    const bool tls = q_tls_t::tls_ready != 0;
    print_w("RAW%s WS%s  max connections: %u\n:: waiting for client connection...\n\n",
            tls ? " TLS" : "", tls ? " WSS" : "", ::connections);
    if (listening != nullptr) listening(ctx);
    so_listen = so;
    for (uint32_t i = 0; i < ::connections; ++i)
        tasks[i].ev_start_r.set();
    for (uint32_t i = 0; i < ::connections; ++i)
        tasks[i].thread_r.wait();
    return 0;
}

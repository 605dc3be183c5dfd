// Server mode: the listening socket, and the release of every slot's
// accept loop.
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/console.h"
#include "relay/server.h"

int Q_SOCKET::fail_listen(int result) {
    if (listen_text[0] != 0)
        print_w("!! RELAYHUB_LISTEN: cannot listen on %s port %u; not started\n", listen_text,
                cfg.port_local);
    return result;
}

int Q_SOCKET::listen_start(void (*listening)(void *ctx), void *ctx) {
    const bool chosen = listen_text[0] != 0;
    const int family = chosen ? addr_listen.ss_family : AF_INET;
    int so = ::socket(family, cfg.so_type, cfg.so_protocol);
    if (so < 0) {
        report_error(errno, "socket(AF_INET, cso_type, cso_protocol)");
        return fail_listen(-1);
    }
    set_buffers(so, cfg.packet_length_r);
    if (family == AF_INET6) {
        // "::" serves IPv4 clients too, whatever the system's default.
        const int off = 0;
        (void)setsockopt(so, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (chosen)
        print_w(":: bind(%s:%u)  ", listen_text, cfg.port_local);
    else
        print_w(":: bind(%s:%u)  ", cfg.addr_local[0] ? cfg.addr_local : "0.0.0.0", cfg.port_local);
    const int bound =
        chosen ? ::bind(so, reinterpret_cast<sockaddr *>(&addr_listen),
                        family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in))
               : ::bind(so, reinterpret_cast<sockaddr *>(&addr_local), sizeof addr_local);
    if (bound != 0) {
        report_error(errno, "\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))");
        ::close(so);
        return fail_listen(-1);
    }
    if (::listen(so, ::connections) != 0) {
        report_error(errno, "listen(so, cw_connections)");
        ::close(so);
        return fail_listen(-1);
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

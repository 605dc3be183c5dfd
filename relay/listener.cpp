// Server mode: the listening socket, and the release of every slot's
// accept loop.
#include "access/gate.h"
#include "platform/console.h"
#include "platform/net.h"
#include "platform/os.h"
#include "relay/server.h"

int Q_SOCKET::fail_listen(int e) {
    const char *why = os_error_text(static_cast<uint32_t>(e));
    const char *where = listen_text[0] != 0      ? listen_text
                        : cfg.addr_local[0] != 0 ? cfg.addr_local
                                                 : "0.0.0.0";
    print_w("!! cannot listen on %s:%u: %s; not started\n", where, cfg.port_local,
            why != nullptr ? why : "error");
    if (net_access_denied(static_cast<uint32_t>(e)) && cfg.port_local < 1024)
        print_w("!! ports below 1024 need CAP_NET_BIND_SERVICE: choose one above 1023 (-p 8081) "
                "or grant that capability\n");
    return -1;
}

int Q_SOCKET::listen_start(void (*listening)(void *ctx), void *ctx) {
    // A non-empty listen_text means addr_listen is bound, and its family picks the socket's
    // family. Otherwise the socket is IPv4 and bound to addr_local.
    const bool chosen = listen_text[0] != 0;
    const bool v6 = chosen && addr_listen.v6;
    int so = net_socket(v6);
    if (so < 0) {
        const int e = static_cast<int>(net_last_error());
        report_error(e, "socket(AF_INET, cso_type, cso_protocol)");
        return fail_listen(e);
    }
    set_buffers(so, cfg.packet_length_r);
    // "::" serves IPv4 clients too, whatever the system's default.
    if (v6) (void)net_set_v6_only(so, false);
    if (chosen)
        print_w(":: bind(%s:%u)  ", listen_text, cfg.port_local);
    else
        print_w(":: bind(%s:%u)  ", cfg.addr_local[0] ? cfg.addr_local : "0.0.0.0", cfg.port_local);
    if (net_bind(so, chosen ? addr_listen : addr_local) != 0) {
        const int e = static_cast<int>(net_last_error());
        report_error(e, "\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))");
        // Each failure after the socket exists closes it before reporting, and so_listen is never
        // set on these paths.
        net_close(so);
        return fail_listen(e);
    }
    if (net_listen(so, ::connections) != 0) {
        const int e = static_cast<int>(net_last_error());
        report_error(e, "listen(so, cw_connections)");
        net_close(so);
        return fail_listen(e);
    }
    const bool tls = q_tls_t::tls_ready != 0;
    if (!gate_tls_only())
        print_w("RAW%s WS%s  max connections: %u\n:: waiting for client connection...\n\n",
                tls ? " TLS" : "", tls ? " WSS" : "", ::connections);
    else // the kinds that are served, and only those
        print_w("%s  max connections: %u\n:: waiting for client connection...\n\n",
                tls ? "TLS WSS" : "no kind (TLS only, and no certificate)", ::connections);
    // The callback runs after listen() succeeds and before so_listen is stored or any slot's start
    // event is set.
    if (listening != nullptr) listening(ctx);
    so_listen = so;
    // First every slot's start event is set, then each reader thread is awaited in turn. So 0
    // comes back only after all of them have ended.
    for (uint32_t i = 0; i < ::connections; ++i)
        tasks[i].ev_start_r.set();
    for (uint32_t i = 0; i < ::connections; ++i)
        tasks[i].thread_r.wait();
    return 0;
}

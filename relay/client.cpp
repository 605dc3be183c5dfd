// Client mode: every slot in use opens its own connection to one remote
// server and reads from it until the server ends it.
#include "platform/console.h"
#include "platform/net.h"
#include "relay/server.h"

int Q_SOCKET::client_start() {
    print_w(":: connecting to server (%s:%u)\n", cfg.addr_remote, cfg.port_remote);
    // Every slot serves exactly one connection.
    stop = 1;

    for (uint32_t i = 0; i < ::connections; ++i) {
        const int s = net_socket(false);
        if (s < 0) {
            report_error(net_last_error(), "socket(AF_INET, cso_type, cso_protocol)");
            return -1;
        }
        set_buffers(s, cfg.packet_length_r);
        set_keepalive(s);
        addr_local.port = cfg.port_local;
        if (cfg.port_local != 0) ++cfg.port_local;
        if (net_bind(s, addr_local) != 0) {
            report_error(net_last_error(),
                         "\nbind(tasks[i]->so, (sockaddr *) &addr_local, sizeof(addr_local))");
            net_close(s);
            // The sockets of the slots before i stay with them; the teardown
            // closes and releases them.
            return -1;
        }
        tasks[i].tls.so = s;
    }

    uint32_t release_from = ::connections; // slots from here on are released unconnected
    for (uint32_t i = 0; i < ::connections; ++i) {
        task_t &t = tasks[i];
        if (net_connect(t.tls.so.load(), addr_remote) == 0) {
            t.working = 1;
            t.ev_start_r.set();
            continue;
        }
        const int e = static_cast<int>(net_last_error());
        // The socket is shut down here; its number goes back once the slot's
        // threads have ended (its reader, or the teardown, releases it).
        t.tls.close();
        if (e == 0) {
            print_w(":: new_client(%u)  failed  %i\n\n", t.id, t.tls.tls_error);
            release_from = i;
            break;
        }
        if (!cfg.print_events) print_w(":: connect(%u) ", t.id);
        report_error(e, "connect(tasks[i]->so, (sockaddr *) &addr_remote, addr_remote_size)");
        if (net_aborted(static_cast<uint32_t>(e))) {
            t.run = 0;
            t.ev_start_r.set();
            continue;
        }
        if (net_refused(static_cast<uint32_t>(e))) {
            release_from = i;
            break;
        }
        // The connected slots run on until the teardown stops them.
        return e;
    }
    // Each reader released without a connection finds `run` clear, ends, and
    // releases its slot's socket once its writer has ended.
    for (uint32_t i = release_from; i < ::connections; ++i) {
        tasks[i].run = 0;
        tasks[i].ev_start_r.set();
    }

    for (uint32_t i = 0; i < ::connections; ++i)
        tasks[i].ev_start_w.set();
    for (uint32_t i = 0; i < ::connections; ++i)
        tasks[i].thread_r.wait();
    return 0;
}

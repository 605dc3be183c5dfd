// The program's life: priority, the server object, the run in listen or
// client mode, and the teardown.
#include "app/lifecycle.h"

#include <arpa/inet.h>
#include <cstdio>

#include "app/console.h"
#include "platform/os.h"
#include "relay/server.h"

static void prompt_at_end() {
    fprint_w(stderr, "\r\n[finished] Press ENTER to exit . . .");
    (void)getchar();
}

int relay_main(int argc, char **argv, const cfg_defaults_t &defaults) {
    os_raise_priority();
    {
        // The server lives in this frame for the whole run; its destructor
        // stops the slots from the last to the first and then frees the arena.
        Q_SOCKET server(argc, argv, defaults);
        if (!server.configured) {
            print_usage(argc > 0 ? argv[0] : nullptr);
            if (os_debugger_present()) prompt_at_end();
        } else {
            // Sockets need no start-up on Linux.
            server.addr_local = sockaddr_in{};
            server.addr_local.sin_family = AF_INET;
            server.addr_local.sin_addr.s_addr =
                server.cfg.addr_local[0] != 0 ? inet_addr(server.cfg.addr_local) : INADDR_ANY;
            server.addr_local.sin_port = htons(server.cfg.port_local);
            server.addr_remote = sockaddr_in{};
            server.addr_remote.sin_family = AF_INET;
            server.addr_remote.sin_addr.s_addr = inet_addr(server.cfg.addr_remote);
            server.addr_remote.sin_port = htons(server.cfg.port_remote);
            if (server.cfg.listen)
                (void)server.listen_start();
            else
                (void)server.client_start();
            if (os_debugger_present()) {
                prompt_at_end();
                os_exit(0);
            }
        }
        if (server.configured) {
            SSL_CTX *ctx = q_tls_t::tls_ctx;
            q_tls_t::tls_ctx = nullptr;
            q_tls_t::tls_ready = 0;
            server.configured = 0;
            if (ctx != nullptr) SSL_CTX_free(ctx);
        }
    }
    return 0;
}

// The program's life: priority, the server object, the run in listen or
// client mode, and the teardown.
#include "app/lifecycle.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "access/gate.h"
#include "federation/bridge.h"
#include "platform/console.h"
#include "platform/os.h"
#include "platform/sync.h"
#include "relay/server.h"

static void prompt_at_end() {
    fprint_w(stderr, "\r\n[finished] Press ENTER to exit . . .");
    (void)getchar();
}

static void deliver_remote(void *, const uint8_t *data, uint32_t size) {
    broadcast(nullptr, data, size);
}

// Joins other hubs when RELAYHUB_NATS names servers: after the listening
// lines, before any slot relays, so that every local packet is published.
static void federate(void *bridge) {
    const char *servers = getenv("RELAYHUB_NATS");
    if (servers == nullptr || servers[0] == 0) return;
    auto *b = static_cast<bridge_t *>(bridge);
    federation_settings_t settings;
    settings.servers = servers;
    settings.subject = getenv("RELAYHUB_NATS_SUBJECT");
    if (settings.subject != nullptr && settings.subject[0] == 0) settings.subject = nullptr;
    settings.ca = getenv("RELAYHUB_NATS_CA");
    settings.piece = packet_length - 1;
    if (b->start(settings, deliver_remote, nullptr) == 0) set_publisher(bridge_t::publish_to, b);
}

// RELAYHUB_LISTEN: one address to listen on instead of every IPv4 one.
// false after a "!! " line: the hub must not start.
static bool choose_listen_address(Q_SOCKET &server) {
    const char *text = getenv("RELAYHUB_LISTEN");
    if (text == nullptr || text[0] == 0) return true;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(server.cfg.port_local);
        memcpy(&server.addr_listen, &v4, sizeof v4);
        (void)sprint_a(server.listen_text, sizeof server.listen_text, "%s", text);
        return true;
    }
    if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(server.cfg.port_local);
        memcpy(&server.addr_listen, &v6, sizeof v6);
        (void)sprint_a(server.listen_text, sizeof server.listen_text, "[%s]", text);
        return true;
    }
    char shown[65];
    console_shown(text, strlen(text), shown);
    print_w("!! RELAYHUB_LISTEN: \"%s\" is not an IPv4 or IPv6 address; not started\n", shown);
    return false;
}

static int require_client_certificates(const char *path) {
    return q_tls_t::require_client_certificates(path);
}

// SIGHUP reads the certificates again; the hub goes on meanwhile.
static uint32_t reload_loop(void *) {
    while (os_wait_reload())
        (void)q_tls_t::reload_certificates();
    return 0;
}

// Slot threads share this many heaps: enough that they seldom contend, few
// enough that a hub that served many clients holds what a fresh one does.
constexpr int heap_count = 2;

int relay_main(int argc, char **argv, const cfg_defaults_t &defaults) {
    os_limit_heaps(heap_count);
    os_raise_priority();
    // Before any thread starts, so that only the reload thread takes it.
    if (defaults.listen) os_block_reload();
    int code = 0;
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
            if (server.cfg.listen && (!choose_listen_address(server) ||
                                      gate_configure(require_client_certificates) != 0)) {
                code = 2; // a malformed setting: the port is never opened
            } else if (server.cfg.listen) {
                // Stopped once every reader has ended, before the slots go.
                bridge_t bridge;
                thread_t reload;
                (void)reload.create(reload_loop, nullptr);
                gate_start_reports();
                if (server.listen_start(federate, &bridge) != 0 && server.listen_text[0] != 0)
                    code = 2;
                os_end_reload_wait();
                reload.wait();
                reload.release();
                set_publisher(nullptr, nullptr);
                bridge.stop();
                gate_stop();
            } else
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
    return code;
}

// The program's life: priority, the server object, the run in listen or
// client mode, and the teardown.
#include "app/lifecycle.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>

#include "access/gate.h"
#include "app/remote.h"
#include "federation/bridge.h"
#include "metrics/listener.h"
#include "platform/console.h"
#include "platform/net.h"
#include "platform/os.h"
#include "platform/sync.h"
#include "relay/server.h"

static void prompt_at_end() {
    fprint_w(stderr, "\r\n[finished] Press ENTER to exit . . .");
    (void)getchar();
}

// What listen mode runs beside the relay, each switched on by its variable.
// Owned by serve(), which stops them once every reader has ended, before
// the slots go.
struct services_t {
    bridge_t bridge;
    bool federated = false; // set before the metrics listener starts
    metrics_listener_t metrics;
    bool metrics_on = false;
};

// Joins other hubs when RELAYHUB_NATS names servers: after the listening
// lines, before any slot relays, so that every local packet is published.
static void federate(services_t &services) {
    const char *servers = getenv("RELAYHUB_NATS");
    if (servers == nullptr || servers[0] == 0) return;
    bridge_t *b = &services.bridge;
    federation_settings_t settings;
    settings.servers = servers;
    settings.subject = getenv("RELAYHUB_NATS_SUBJECT");
    if (settings.subject != nullptr && settings.subject[0] == 0) settings.subject = nullptr;
    settings.ca = getenv("RELAYHUB_NATS_CA");
    settings.piece = packet_length - 1;
    settings.rooms = rooms_by_path;
    settings.max_message = ::tasks[0].ws.max_message;
    if (b->start(settings, deliver_remote, nullptr) != 0) return;
    set_publisher(publish_local, b);
    services.federated = true;
}

static_assert(kind_raw == 0 && kind_tls == 1 && kind_ws == 2 && kind_wss == 3 &&
                  client_kinds == metric_kinds,
              "the relay's kinds index the metrics' kind labels");

// One scrape, on the metrics listener's thread.
static void fill_metrics(void *ctx, metrics_snapshot_t &s) {
    auto *services = static_cast<services_t *>(ctx);
    relay_totals_t r;
    relay_totals(r);
    s.slots = r.slots;
    for (int k = 0; k < client_kinds; ++k) {
        s.clients[k] = r.clients[k];
        s.connections[k] = r.connections[k];
        s.received_bytes[k] = r.received[k];
        s.sent_bytes[k] = r.sent[k];
        s.protocol_errors[k] = r.protocol_errors[k];
    }
    s.packets = r.packets;
    s.slow_receiver_disconnects = r.slow_receivers;
    s.vanished_receivers = r.vanished;
    gate_refusals(s.refused);
    s.rooms_on = rooms_by_path;
    if (rooms_by_path) s.rooms = live_rooms();
    if (!services->federated) return;
    const federation_totals_t f = services->bridge.totals();
    s.federated = true;
    s.nats_connected = f.connected;
    s.nats_published = f.published;
    s.nats_unpublished = f.unpublished;
    s.nats_dropped = f.dropped;
    s.nats_lost = f.lost;
}

// After the listening lines, before any slot relays.
static void listening(void *ctx) {
    auto *services = static_cast<services_t *>(ctx);
    federate(*services);
    if (services->metrics_on) (void)services->metrics.start(fill_metrics, services);
}

// A polite stop: goodbyes, then the peers have this long to close their side.
constexpr uint32_t stop_wait_ms = 500;
// A stop that has not ended the hub by then ends the process at once, as a
// second signal does.
constexpr int stop_limit_ms = 1000;

static uint32_t stop_politely(void *) {
    const uint32_t closed = stop_relay(1001, stop_wait_ms); // 1001: going away
    if (line_open.exchange(0)) print_w("\n\n");
    print_w(":: stopping: %u clients closed\n", closed);
    return 0;
}

// The one thread that takes the process's signals: SIGHUP reads the
// certificates again while the hub goes on; SIGTERM or SIGINT stops it
// politely, on a thread of its own, and a second one (or a stop that
// overruns its limit) ends the process at once.
static uint32_t signal_loop(void *) {
    thread_t stopper;
    bool stopping = false;
    std::chrono::steady_clock::time_point limit{};
    for (;;) {
        int left = -1;
        if (stopping)
            left = static_cast<int>(
                std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         limit - std::chrono::steady_clock::now())
                                         .count()));
        const os_signal_t s = os_wait_signal(left);
        if (s == os_signal_ended) break;
        if (s == os_signal_reload) {
            if (!stopping) (void)q_tls_t::reload_certificates();
            continue;
        }
        if (s == os_signal_stop && !stopping) {
            stopping = true;
            limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(stop_limit_ms);
            if (stopper.create(stop_politely, nullptr) == 0) continue;
        }
        // The stopper, returned or still in its stop, is let go rather than
        // waited for: the process ends now, and leaves no thread unclaimed.
        stopper.release();
        os_exit(0);
    }
    stopper.wait();
    stopper.release();
    return 0;
}

// Listen mode. The metrics listener is bound before the relay's port is
// opened: a RELAYHUB_METRICS that does not parse or bind stops the start
// (2, as a malformed admission rule does), and so does a port that cannot
// be listened on.
static int serve(Q_SOCKET &server) {
    services_t services;
    const char *address = getenv("RELAYHUB_METRICS");
    services.metrics_on = address != nullptr && address[0] != 0;
    if (services.metrics_on && services.metrics.open(address) != 0) {
        gate_stop();
        return 2;
    }
    thread_t signals;
    (void)signals.create(signal_loop, nullptr);
    gate_start_reports();
    admission_watch_start();
    const int listened = server.listen_start(listening, &services);
    admission_watch_stop();
    os_end_signal_wait();
    signals.wait();
    signals.release();
    set_publisher(nullptr, nullptr);
    services.metrics.stop();
    services.bridge.stop();
    gate_stop();
    return listened != 0 ? 2 : 0; // the port was never opened
}

// The bound and the remote IPv4 address of the command line's texts; an
// empty local text binds every local address.
static void fill_addresses(Q_SOCKET &server) {
    const cfg_t &c = server.cfg;
    if (c.addr_local[0] != 0) {
        server.addr_local = net_address_legacy_v4(c.addr_local, c.port_local);
    } else {
        (void)net_parse_address("0.0.0.0", server.addr_local);
        server.addr_local.port = c.port_local;
    }
    server.addr_remote = net_address_legacy_v4(c.addr_remote, c.port_remote);
}

// RELAYHUB_LISTEN: one address to listen on instead of every IPv4 one; an
// IPv6 address may stand in brackets, as RELAYHUB_METRICS writes it.
// false after a "!! " line: the hub must not start.
static bool choose_listen_address(Q_SOCKET &server) {
    const char *text = getenv("RELAYHUB_LISTEN");
    if (text == nullptr || text[0] == 0) return true;
    net_address_t a;
    if (net_parse_address(text, a) && !a.v6) {
        a.port = server.cfg.port_local;
        server.addr_listen = a;
        (void)sprint_a(server.listen_text, sizeof server.listen_text, "%s", text);
        return true;
    }
    char bare[64] = {};
    const size_t n = strlen(text);
    if (n >= 2 && n < sizeof bare + 2 && text[0] == '[' && text[n - 1] == ']')
        memcpy(bare, text + 1, n - 2);
    else if (n < sizeof bare)
        memcpy(bare, text, n);
    if (bare[0] != 0 && net_parse_address(bare, a) && a.v6) {
        a.port = server.cfg.port_local;
        server.addr_listen = a;
        (void)sprint_a(server.listen_text, sizeof server.listen_text, "[%s]", bare);
        return true;
    }
    char shown[65];
    console_shown(text, strlen(text), shown);
    print_w("!! RELAYHUB_LISTEN: \"%s\" is not an IPv4 or IPv6 address; not started\n", shown);
    return false;
}

// RELAYHUB_ROOMS: "path" puts each client in the room its path names.
// false after a "!! " line: the hub must not start.
static bool choose_rooms() {
    const char *text = getenv("RELAYHUB_ROOMS");
    if (text == nullptr || text[0] == 0) return true;
    if (strcmp(text, "path") != 0) {
        char shown[65];
        console_shown(text, strlen(text), shown);
        print_w("!! RELAYHUB_ROOMS: \"%s\" is not a way to choose rooms (path); not started\n",
                shown);
        return false;
    }
    rooms_by_path = true;
    print_w(":: rooms by path\n");
    return true;
}

// A whole number from lo to hi in the variable `name`: 1 with it in `value`,
// 0 when the variable is unset or empty, -1 after a "!! " line (the hub must
// not start). `unit` names what the number counts.
static int env_number(const char *name, uint64_t lo, uint64_t hi, const char *unit,
                      uint64_t &value) {
    const char *text = getenv(name);
    if (text == nullptr || text[0] == 0) return 0;
    uint64_t n = 0;
    const char *p = text;
    while (*p >= '0' && *p <= '9' && n <= hi)
        n = n * 10 + static_cast<uint64_t>(*p++ - '0');
    if (*p != 0 || p == text || n < lo || n > hi) {
        char shown[65];
        console_shown(text, strlen(text), shown);
        print_w("!! %s: \"%s\" is not a number of %s (%llu to %llu); not started\n", name, shown,
                unit, static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
        return -1;
    }
    value = n;
    return 1;
}

// RELAYHUB_ADMIT_MS bounds admission; RELAYHUB_PAGE=1 serves the landing
// page. false after a "!! " line: the hub must not start.
static bool choose_admission() {
    uint64_t ms = 0;
    const int admit = env_number("RELAYHUB_ADMIT_MS", 1000, 600000, "milliseconds", ms);
    if (admit < 0) return false;
    if (admit > 0) {
        admit_ms = static_cast<uint32_t>(ms);
        print_w(":: admission within %u ms\n", admit_ms);
    }
    if (const char *text = getenv("RELAYHUB_PAGE"); text != nullptr && text[0] != 0) {
        if (strcmp(text, "1") != 0) {
            char shown[65];
            console_shown(text, strlen(text), shown);
            print_w("!! RELAYHUB_PAGE: \"%s\" is not 1; not started\n", shown);
            return false;
        }
        page_on = true;
        print_w(":: landing page for browsers at /\n");
    }
    return true;
}

// RELAYHUB_SLOW_RECEIVER_MS: milliseconds a receiver may keep a broadcaster
// waiting before it is disconnected. Unset or empty, receivers hold their
// senders as long as they like. false after a "!! " line: the hub must not start.
static bool choose_slow_receiver_limit() {
    uint64_t ms = 0;
    const int given = env_number("RELAYHUB_SLOW_RECEIVER_MS", 1, 86400000, "milliseconds", ms);
    if (given <= 0) return given == 0;
    slow_receiver_ms = static_cast<uint32_t>(ms);
    print_w(":: a receiver that holds a sender longer than %u ms is disconnected\n",
            slow_receiver_ms);
    return true;
}

// RELAYHUB_MAX_MESSAGE: the largest message a WebSocket client may send, in
// bytes (1 KiB to 1 GiB; 64 MiB unset). false after a "!! " line: the hub
// must not start.
static bool choose_max_message(Q_SOCKET &server) {
    uint64_t bytes = 0;
    const int given = env_number("RELAYHUB_MAX_MESSAGE", 1024, uint64_t(1) << 30, "bytes", bytes);
    if (given <= 0) return given == 0;
    for (task_t &t : server.tasks)
        t.ws.max_message = bytes;
    print_w(":: messages up to %llu bytes\n", static_cast<unsigned long long>(bytes));
    return true;
}

static int require_client_certificates(const char *path) {
    return q_tls_t::require_client_certificates(path);
}

// Slot threads share this many heaps: enough that they seldom contend, few
// enough that a hub that served many clients holds what a fresh one does.
constexpr int heap_count = 2;

int relay_main(int argc, char **argv, const cfg_defaults_t &defaults) {
    if (cfg_version_asked(argc, argv)) {
        print_w("relayhub %s\n%s\n", RELAY_VERSION, OpenSSL_version(OPENSSL_VERSION));
        return 0;
    }
    os_limit_heaps(heap_count);
    os_raise_priority();
    // Before any thread starts, so that only the signal thread takes them.
    if (defaults.listen) os_block_signals();
    int code = 0;
    {
        // The server lives in this frame for the whole run; its destructor
        // stops the slots from the last to the first and then frees the arena.
        Q_SOCKET server(argc, argv, defaults);
        if (!server.configured) {
            print_usage(argc > 0 ? argv[0] : nullptr);
            if (os_debugger_present()) prompt_at_end();
        } else {
            // Sockets need no start-up on Linux; Winsock 2.2 does.
            if (const uint32_t r = net_start(); r != 0) {
                report_error(r, "WSAStartup(wsa_version_requested, &wsa_data)");
                net_stop();
            } else if (net_version_missing()) {
                print_w("Version 2.2 of Winsock is required, but not available!\r\n");
                net_stop();
            } else {
                fill_addresses(server);
                if (!choose_slow_receiver_limit() ||
                    (server.cfg.listen && (!choose_listen_address(server) || !choose_rooms() ||
                                           !choose_admission() || !choose_max_message(server) ||
                                           gate_configure(require_client_certificates) != 0))) {
                    code = 2; // a malformed setting: the port is never opened
                } else if (server.cfg.listen) {
                    code = serve(server);
                } else
                    (void)server.client_start();
            }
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

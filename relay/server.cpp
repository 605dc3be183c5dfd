// The server object: construction (configuration, sizes, arena, slots and
// their threads) and destruction.
#include "relay/server.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>

#include "platform/console.h"
#include "platform/os.h"

// One process-wide thread only waits for the end of the server.
static event_t ev_p;
static thread_t thread_p;

static uint32_t bootstrap_p(void *) {
    while (ev_p.wait() == 0 && tasks != nullptr && tasks[0].run) {
    }
    thread_p.release();
    return 0;
}

static void stop_waiting_thread() {
    ev_p.destroy();
    thread_p.wait();
}

// Packets smaller than this share a half with others.
constexpr uint32_t gather_bytes = 8192;

static uint32_t round_up(uint32_t n, uint32_t unit) {
    return (n + unit - 1) / unit * unit;
}

slot_sizes_t derive_sizes(uint32_t packet_length_r, int32_t so_protocol, uint16_t connections,
                          uint32_t large_page) {
    slot_sizes_t z{};
    z.packet_length =
        (packet_length_r == 0 || packet_length_r > large_page) ? large_page : packet_length_r;
    if (so_protocol != 6 /* IPPROTO_TCP */ && z.packet_length > 65112) {
        z.packet_length = 65112;
        z.slot = 65536;
    } else {
        z.slot = round_up(z.packet_length, 4096);
    }
    // Every packet a reader hands over (up to L - 1 bytes) must fit a send
    // half together with its frame header. Small packets gather, up to four
    // in a half (two at the default length), so that one send carries several; the queue a stalled
    // receiver holds stays a few packets long.
    const uint32_t gather = std::clamp<uint32_t>(gather_bytes / z.packet_length, 1, 4);
    z.half = gather * (z.packet_length + frame_room);
    z.stride = z.slot + round_up(2 * z.half, 4096);
    if (z.stride < 3 * z.slot) z.stride = 3 * z.slot;
    uint64_t bytes = uint64_t(connections) * z.stride;
    z.units = static_cast<uint32_t>((bytes + large_page - 1) / large_page);
    return z;
}

// A certificate file that is there but does not load says why at once, as a
// reload would; the relay goes on without it.
static void load_certificate(const char16_t *name, const char *shown) {
    if (q_tls_t::load_cer(name, name) == 0) return;
    if (const char *why = q_tls_t::load_failure())
        print_w("!! certificate %s: %s; not loaded\n", shown, why);
}

int Q_SOCKET::config(int argc, char **argv, const cfg_defaults_t &defaults) {
    const bool help = cfg_command_line(cfg, argc, argv, defaults);
    q_tls_t::tls_setup();
    load_certificate(cer_name_first, "relay.pem");
    load_certificate(cer_name_second, "relay-ec.pem");
    return cfg_decide(cfg, help);
}

Q_SOCKET::Q_SOCKET(int argc, char **argv, const cfg_defaults_t &defaults) {
    ram.prepare();
    configured = 0;
    if (config(argc, argv, defaults) != 0) return;
    configured = 1;
    setlocale(LC_ALL, "");

    slot_sizes_t z =
        derive_sizes(cfg.packet_length_r, cfg.so_protocol, cfg.connections, ram.large_page);
    cfg.packet_length_r = z.packet_length;
    ram.report = 1;
    ram.init(z.units);
    if (ram.base == nullptr) os_exit(1);

    ::tasks = tasks;
    ::connections = cfg.connections;
    packet_length = z.packet_length;

    for (uint32_t i = 0; i < max_connections; ++i) {
        task_t &t = tasks[i];
        if (i >= cfg.connections) {
            t.run = 0;
            continue;
        }
        t.print_events = cfg.print_events;
        t.write = cfg.write;
        t.listen = cfg.listen;
        t.pRAM = ram.base + size_t(i) * z.stride;
        t.p_send_base = t.p_send_free = t.pRAM + z.slot;
        t.p_send = nullptr;
        t.half = 0;
        t.size_half = z.half;
        t.tls.p_recv = t.pRAM;
        t.tls.p_recv_size = z.packet_length;
        t.ws.rx_room = z.packet_length - 1;
        t.run = 1;
        t.ev_start_r.create(false);
        int e = t.thread_r.create(task_t::bootstrap_r, &t);
        if (e == 0 && t.write) {
            t.ev_start_w.create(false);
            e = t.thread_w.create(task_t::bootstrap_w, &t);
        }
        if (e != 0) {
            report_error(e, "CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)");
            os_exit(e);
        }
    }
    ev_p.create(false);
    if (int e = thread_p.create(bootstrap_p, &tasks[0]); e != 0) {
        report_error(e, "CreateThread(NULL, 0, bootstrap_p, this, 0, NULL)");
        os_exit(e);
    }
}

Q_SOCKET::~Q_SOCKET() {
    // The slots go first, from the last to the first: their threads read
    // into and send from the arena until they have ended.
    // The waiting thread ends with the first slot.
    for (int i = max_connections - 1; i >= 0; --i) {
        if (i == 0) stop_waiting_thread();
        tasks[i].stop_threads();
    }
    ram.release();
}

/*
 * Turns a metrics snapshot into the text exposition that a scrape returns. A private writer
 * appends every line to the caller's string: family() writes a family's HELP and TYPE lines, and
 * the sample() overloads and real() write one value line each. metrics_write() clears the string
 * and emits the families in a fixed order. The rooms family appears only when rooms_on is set, and
 * the NATS families only when federated is set.
 */
#include "metrics/exposition.h"

#include <cinttypes>
#include <cstdio>

// Indexed by kind: must keep the order of the snapshot's per-kind arrays, since by_kind() pairs
// entry k with v[k].
const char *const metric_kind_names[metric_kinds] = {"RAW", "TLS", "WS", "WSS"};

namespace {
// Holds only a reference, so every call appends straight to the string metrics_write was given.
struct writer_t {
    std::string &out;

    // Writes "# HELP name help" and then "# TYPE name type", each ending in LF; each family is
    // written before its samples.
    void family(const char *name, const char *type, const char *help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }

    // One sample; label is null for none. The label values are the
    // writer's own, so they need no escaping.
    void sample(const char *name, const char *label, const char *value, const char *text) {
        out += name;
        // With a label the line reads, for example, relayhub_clients{kind="WS"} 3; without one it
        // is just the name, a space and the value.
        if (label != nullptr) {
            out += '{';
            out += label;
            out += "=\"";
            out += value;
            out += "\"}";
        }
        out += ' ';
        out += text;
        out += '\n';
    }

    void sample(const char *name, const char *label, const char *value, uint64_t v) {
        // 24 bytes hold the largest uint64_t, which has 20 digits, plus the terminator.
        char text[24];
        snprintf(text, sizeof text, "%" PRIu64, v);
        sample(name, label, value, text);
    }

    void real(const char *name, double v) {
        char text[40];
        // %.17g prints enough significant digits to give back the exact double; the longest form,
        // such as -1.2345678901234567e+308, fits in 40 bytes.
        snprintf(text, sizeof text, "%.17g", v);
        sample(name, nullptr, nullptr, text);
    }

    void single(const char *name, const char *type, const char *help, uint64_t v) {
        family(name, type, help);
        sample(name, nullptr, nullptr, v);
    }

    // One family followed by exactly metric_kinds samples, in kind order.
    void by_kind(const char *name, const char *type, const char *help,
                 const uint64_t (&v)[metric_kinds]) {
        family(name, type, help);
        for (int k = 0; k < metric_kinds; ++k)
            sample(name, "kind", metric_kind_names[k], v[k]);
    }
};
} // namespace

void metrics_write(const metrics_snapshot_t &s, const char *version, std::string &out) {
    // Clearing first replaces any earlier content, and the reserve spares regrowth for a typical
    // exposition.
    out.clear();
    out.reserve(8192);
    writer_t w{out};
    w.family("relayhub_build_info", "gauge", "The relay's version; always 1.");
    w.sample("relayhub_build_info", "version", version, 1);
    w.single("relayhub_slots", "gauge", "Connection slots (the -c option).", s.slots);
    w.by_kind("relayhub_clients", "gauge", "Clients connected and relaying now.", s.clients);
    if (s.rooms_on) w.single("relayhub_rooms", "gauge", "Rooms that hold a client now.", s.rooms);
    w.by_kind("relayhub_connections_total", "counter", "Clients admitted.", s.connections);
    w.family("relayhub_refused_total", "counter",
             "Connections refused or ended during admission, by reason.");
    // One sample per refusal reason, 0 to refusal_kinds - 1, each labelled with its gate text.
    for (int i = 0; i < refusal_kinds; ++i)
        w.sample("relayhub_refused_total", "reason", gate_refusal_label(refusal_t(i)),
                 s.refused[i]);
    w.by_kind("relayhub_received_bytes_total", "counter",
              "Payload bytes received from clients, without TLS or WebSocket framing.",
              s.received_bytes);
    w.by_kind("relayhub_sent_bytes_total", "counter",
              "Payload bytes relayed to clients, without TLS or WebSocket framing.", s.sent_bytes);
    w.single("relayhub_packets_total", "counter", "Packets received from clients and relayed.",
             s.packets);
    w.single("relayhub_slow_receiver_disconnects_total", "counter",
             "Receivers disconnected for holding a sender too long.", s.slow_receiver_disconnects);
    w.single("relayhub_vanished_receivers_total", "counter",
             "Receivers given up because they acknowledged nothing for too long.",
             s.vanished_receivers);
    w.by_kind("relayhub_protocol_errors_total", "counter",
              "Connections ended by a broken WebSocket frame or a TLS error.", s.protocol_errors);
    if (s.federated) {
        w.single("relayhub_nats_connected", "gauge", "1 while connected to a NATS server.",
                 s.nats_connected ? 1 : 0);
        w.single("relayhub_nats_published_total", "counter", "Local packets published to NATS.",
                 s.nats_published);
        w.single("relayhub_nats_unpublished_total", "counter",
                 "Local packets that could not be published.", s.nats_unpublished);
        w.single("relayhub_nats_dropped_total", "counter",
                 "Messages from other hubs dropped because the local receivers were too slow.",
                 s.nats_dropped);
        w.single("relayhub_nats_lost_total", "counter", "Messages from other hubs lost on the way.",
                 s.nats_lost);
    }
    w.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
             s.process.resident_bytes);
    w.single("process_open_fds", "gauge", "Number of open file descriptors.", s.process.open_fds);
    // CPU time is fractional, so it goes through real() rather than the integer sample.
    w.family("process_cpu_seconds_total", "counter", "Total user and system CPU time in seconds.");
    w.real("process_cpu_seconds_total", s.process.cpu_seconds);
    w.family("process_start_time_seconds", "gauge",
             "Start time of the process since the epoch in seconds.");
    w.real("process_start_time_seconds", s.process.start_time_seconds);
}

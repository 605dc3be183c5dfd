// The figures a scrape reports and their text exposition (format 0.0.4).
// The layer knows nothing of what it reports on: whoever starts the
// listener fills the snapshot.
#pragma once
#include <cstdint>
#include <string>

#include "access/gate.h"
#include "platform/os.h"

// Client kinds, the `kind` label's values in the order of the arrays below.
constexpr int metric_kinds = 4;
extern const char *const metric_kind_names[metric_kinds]; // RAW, TLS, WS, WSS

struct metrics_snapshot_t {
    uint32_t slots = 0;
    uint64_t clients[metric_kinds] = {};
    uint64_t connections[metric_kinds] = {};
    uint64_t received_bytes[metric_kinds] = {};
    uint64_t sent_bytes[metric_kinds] = {};
    uint64_t protocol_errors[metric_kinds] = {};
    uint64_t packets = 0;
    uint64_t slow_receiver_disconnects = 0;
    uint64_t vanished_receivers = 0;
    uint64_t refused[refusal_kinds] = {};
    // relayhub_rooms appears only while clients choose rooms.
    bool rooms_on = false;
    uint32_t rooms = 0;
    // The NATS families appear only while federated.
    bool federated = false;
    bool nats_connected = false;
    uint64_t nats_published = 0;
    uint64_t nats_unpublished = 0;
    uint64_t nats_dropped = 0;
    uint64_t nats_lost = 0;
    os_process_figures_t process;
};

// Fills the snapshot on the listener's thread, once per scrape; must not
// wait on anything that the relay holds for long.
using metrics_fill_fn = void (*)(void *ctx, metrics_snapshot_t &s);

// Replaces out with the exposition of s: every family with its HELP and
// TYPE lines, then its samples; build_info carries version.
void metrics_write(const metrics_snapshot_t &s, const char *version, std::string &out);

// The server object: the configuration, the buffer arena and the 32 slots.
// Constructing it parses the command line, reserves the arena, carves the
// slots' buffers and starts their threads; listen_start or client_start then
// runs the relay until every slot's reader has ended.
#pragma once
#include <atomic>
#include <cstdint>
#include <netinet/in.h>

#include "app/config.h"
#include "memory/ram.h"
#include "relay/task.h"

constexpr uint32_t max_connections = 32;
// Room in front of a payload for the largest frame header (10 bytes) and a
// carried character, kept a multiple of 16 so that frames stay aligned.
constexpr uint32_t frame_room = 16;

struct Q_SOCKET {
    cfg_t cfg{};
    ram_t ram{};
    task_t tasks[max_connections];
    uint8_t configured = 0;
    sockaddr_in addr_local{};
    sockaddr_in addr_remote{};

    Q_SOCKET(int argc, char **argv, const cfg_defaults_t &defaults = {});
    ~Q_SOCKET();
    Q_SOCKET(const Q_SOCKET &) = delete;
    Q_SOCKET &operator=(const Q_SOCKET &) = delete;

    // The configuration step: defaults, command line, TLS set-up and
    // certificates, connection count, dump. 0 accepted, -1 refused.
    int config(int argc, char **argv, const cfg_defaults_t &defaults);
    // Listen mode: opens the listening socket, prints the listening lines,
    // calls `listening` (when given) before any slot relays, then releases the
    // slots and returns once every slot's reader has ended. -1 when the
    // listening socket cannot be had.
    int listen_start(void (*listening)(void *ctx) = nullptr, void *ctx = nullptr);
    // Client mode: binds every slot in use to addr_local (port_local + i, or
    // any port when port_local is 0; port_local is raised past the last one),
    // connects it to addr_remote and returns 0 once every slot's reader has
    // ended. Early returns: -1 when a socket cannot be created or bound, the
    // errno value of a connect that failed otherwise than refused or aborted.
    // The slots then still hold their sockets and connected slots still run;
    // the destruction stops them and closes the sockets.
    int client_start();
};

// Effective packet length and slot sizes, derived from the configuration.
struct slot_sizes_t {
    uint32_t packet_length; // L: receive buffer size; reads take at most L - 1 bytes
    uint32_t slot;          // L rounded up to 4096 (65536 for non-TCP over 65112)
    uint32_t half;          // one send half: up to 4 packets, each with room for a frame header
    uint32_t stride;        // arena bytes of one slot: receive buffer and both halves
    uint32_t units;         // arena size in large pages
};
slot_sizes_t derive_sizes(uint32_t packet_length_r, int32_t so_protocol, uint16_t connections,
                          uint32_t large_page);

// Process-wide relay state shared by the slots.
extern std::atomic<int> so_listen;         // the listening socket, or INVALID_SOCKET
extern task_t *tasks;                      // tasks[0] of the one server object
extern uint8_t listen_mode;                // copy of cfg.listen
extern uint16_t connections;               // slots in use
extern uint32_t packet_length;             // L
extern std::atomic<uint32_t> task_counter; // source of slot ids
extern std::atomic<int32_t> active;        // connections in progress
extern std::atomic<uint8_t> stop;          // no further connection may be taken
extern std::atomic<uint8_t> line_open;     // a SYN line waits for its end
// A receiver that keeps a broadcaster waiting longer than this is
// disconnected; 0 waits as long as it takes. Set once at start.
extern uint32_t slow_receiver_ms;

// Options of the listening socket and of every connection socket, accepted
// or outbound; results are ignored. Short queues for packets of
// packet_length (L) bytes, no delay and address reuse:
void set_buffers(int so, uint32_t packet_length);
// Keep-alive after 75 s idle, probes every 75 s, 8 probes:
void set_keepalive(int so);

// Hands one packet to every relaying slot except `from`; null `from` is a
// sender that holds no slot (a packet from elsewhere). Blocks while a
// receiver cannot take the packet yet, as a reader's own broadcast does.
// data stays the caller's; each receiver copies what it keeps.
void broadcast(const task_t *from, const uint8_t *data, uint32_t size);

// Called once for every packet a slot received from its peer, after the
// local broadcast; ctx is handed back untouched.
using publish_fn = void (*)(void *ctx, const uint8_t *data, uint32_t size);
// Set once at start, before any slot relays; null fn switches publishing off.
void set_publisher(publish_fn fn, void *ctx);

// Shuts the listening socket down and releases it (once, from any thread).
// Closing a listening socket does not wake accept on Linux; shutting it down does.
void close_listener();

// The process-wide waiting thread ends when tasks[0] is destroyed.
void stop_waiting_thread();

// The server object: the configuration, the buffer arena and the 32 slots.
// Constructing it parses the command line, reserves the arena, carves the
// slots' buffers and starts their threads; listen_start or client_start then
// runs the relay until every slot's reader has ended.
#pragma once
#include <cstdint>

#include "config/config.h"
#include "memory/ram.h"
#include "platform/net.h"
#include "relay/hub.h"
#include "relay/task.h"

struct Q_SOCKET {
    cfg_t cfg{};
    ram_t ram{};
    task_t tasks[max_connections];
    uint8_t configured = 0;
    net_address_t addr_local{};  // IPv4
    net_address_t addr_remote{}; // IPv4
    // Where listen_start binds instead of addr_local (any IPv4 or IPv6
    // address; "::" takes both families), with its text for the bind line.
    // Unused while listen_text is empty.
    net_address_t addr_listen{};
    char listen_text[64] = {};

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
    // listening socket cannot be had, after the failed call's report and a
    // "!! cannot listen on ADDRESS:PORT: WHY; not started" line.
    int listen_start(void (*listening)(void *ctx) = nullptr, void *ctx = nullptr);
    // Client mode: binds every slot in use to addr_local (port_local + i, or
    // any port when port_local is 0; port_local is raised past the last one),
    // connects it to addr_remote and returns 0 once every slot's reader has
    // ended. Early returns: -1 when a socket cannot be created or bound, the
    // system's error number of a connect that failed otherwise than refused or aborted.
    // The slots then still hold their sockets and connected slots still run;
    // the destruction stops them and closes the sockets.
    int client_start();

  private:
    // The "!! cannot listen" line for the system's error e (and, for a privileged port, the
    // way out); -1.
    int fail_listen(int e);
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

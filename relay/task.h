// One connection slot: its reader and writer threads, the double send buffer
// that other slots' readers hand packets into, and its WebSocket state with
// the transport channel inside.
#pragma once
#include <atomic>
#include <cstdint>
#include <netinet/in.h>

#include "relay/sync.h"
#include "websocket/ws.h"

struct task_t {
    task_t();
    ~task_t();
    task_t(const task_t &) = delete;
    task_t &operator=(const task_t &) = delete;

    event_t ev_start_r; // releases the reader
    event_t ev_start_w; // releases the writer
    event_t ev_data;    // a packet waits for the writer
    event_t ev_sent;    // the writer is idle: its holder owns the send buffer
    int32_t w_result = 0;
    int32_t w_error = 0;
    uint8_t half = 0;
    uint8_t *p_send_base = nullptr;
    uint8_t *p_send_free = nullptr;
    uint8_t *p_send = nullptr;
    uint32_t size_half = 0;
    uint32_t size_send = 0;
    ws_t ws;
    q_tls_t &tls = ws.tls;
    std::atomic<uint8_t> working{0};
    std::atomic<uint8_t> relaying{0};
    std::atomic<uint8_t> run{0};
    thread_t thread_r;
    thread_t thread_w;
    uint32_t id = 0;
    uint8_t print_events = 0;
    uint8_t write = 0;
    uint8_t *pRAM = nullptr;

    // Server mode: the accept-admit-relay loop of the reader. 0 on stop, -1
    // after an accept failure.
    int serve();
    // Admits an accepted client (kind, handshakes, label), relays until the
    // connection ends and closes it.
    void admit(int s, const sockaddr_in &addr);
    // Tries the WebSocket opening; returns the length of a first packet that
    // was read into pRAM and must be relayed (a TLS client that is not a
    // WebSocket client), else 0.
    uint32_t upgrade();
    // Reads from the peer and broadcasts until the connection ends; `first`
    // bytes already in pRAM are relayed before the first read. 0, or the
    // errno value that ended the connection.
    int relay(uint32_t first = 0);
    // Called by another slot's reader: frames data for this slot and hands it
    // to this slot's writer. false when the packet was not handed over.
    bool send_packet(const uint8_t *data, uint32_t size);
    // The loop of a slot thread in the reader (client mode) or writer role.
    enum role_t { reader, writer };
    int work(event_t &start, role_t role);
    // Ends the current connection: closes the channel and, once the writer is
    // idle, releases the socket number.
    void end_connection();

    // Stops the slot's threads cooperatively (teardown): prints the terminate
    // lines for a busy slot, shuts its socket down, destroys its events and
    // waits for both threads.
    void stop_threads();

    static uint32_t bootstrap_r(void *self);
    static uint32_t bootstrap_w(void *self);
};

// Hands one packet to every relaying slot except `from` (null: a sender that
// holds no slot, such as a packet from another hub). May block while a
// receiver's send buffer is taken, exactly as a reader's broadcast does.
void broadcast(const task_t *from, const uint8_t *data, uint32_t size);

// Called once per packet a local client sent, after the local broadcast, on
// that client's reader thread. Set once at start, before any slot relays;
// null turns it off.
using publish_fn = void (*)(void *ctx, const uint8_t *data, uint32_t size);
void set_publisher(publish_fn fn, void *ctx);

// What every slot shares: the process-wide relay state, the socket options
// every connection gets, and the hand-off of one packet to every other slot.
// The server sets the state once at start, before any slot runs; slots only
// read it, except the atomics.
#pragma once
#include <atomic>
#include <cstdint>

#include "rooms/room.h"
#include "websocket/ws.h"

struct task_t;

// One piece of a message that travels in pieces, as handed to receivers:
// who sends it (a slot, or any other unique address for a sender that holds
// no slot) and where it stands in its message.
struct piece_t {
    const void *sender = nullptr;
    ws_piece_t at;
};

extern std::atomic<int> so_listen;     // the listening socket, or INVALID_SOCKET
extern task_t *tasks;                  // tasks[0] of the one server object
extern uint16_t connections;           // slots in use
extern uint32_t packet_length;         // L
extern std::atomic<int32_t> active;    // connections in progress
extern std::atomic<uint8_t> stop;      // no further connection may be taken
extern std::atomic<uint8_t> line_open; // a SYN line waits for its end
// A receiver that keeps a broadcaster waiting longer than this is
// disconnected; 0 waits as long as it takes. Set once at start.
extern uint32_t slow_receiver_ms;

// Options of the listening socket and of every connection socket, accepted
// or outbound; results are ignored. Short queues for packets of
// packet_length (L) bytes, no delay and address reuse:
void set_buffers(int so, uint32_t packet_length);
// Keep-alive after 75 s idle, probes every 75 s, 8 probes:
void set_keepalive(int so);
// A blocking receive on so fails with EAGAIN after ms without data; 0: never.
void set_recv_timeout(int so, uint32_t ms);

// Admission (RELAYHUB_ADMIT_MS): the most milliseconds from accept to
// admitted, the TLS handshake, the WebSocket request and the hello line
// included. Set once at start.
extern uint32_t admit_ms;
// The landing page (RELAYHUB_PAGE=1): plain HTTP requests get the built-in
// page instead of becoming clients. Set once at start.
extern bool page_on;
// The admission watch: one thread that shuts down the socket of every
// connection still in admission past its deadline, which ends whatever
// receive or send the slot waits in. Listen mode starts it before any slot
// accepts and stops it once every reader has ended.
void admission_watch_start();
void admission_watch_stop();

// Rooms (RELAYHUB_ROOMS=path): set once at start, before any slot runs.
// Off, every slot is in the default room 0.
extern bool rooms_by_path;

// The live rooms: a fixed table of ids, 0 being the default room "/", an id
// taken by the first client of a room and free again once the room is
// empty. Each slot holds its room's id from admission to its end, so the
// hot path compares one byte per receiver. Any thread.
constexpr uint32_t room_ids = 33; // the default room and one per slot
// The id of the room named `name` (canonical), counted until room_leave;
// room_ids when the table is full (only when more holders than slots come).
uint8_t room_enter(const room_name_t &name);
// Holds a room only while a client is in it: false when none is.
bool room_hold(const room_name_t &name, uint8_t &id);
void room_leave(uint8_t id);
// The name of a held room; valid while it is held.
const room_name_t &room_of(uint8_t id);
// Rooms with at least one client (or a holder) now, the default room included.
uint32_t live_rooms();

// Hands one packet to every relaying slot of `room` except `from`; null
// `from` is a sender that holds no slot (a packet from elsewhere). Blocks
// while a receiver cannot take the packet yet, as a reader's own broadcast
// does. data stays the caller's; each receiver copies what it keeps.
void broadcast(const task_t *from, uint8_t room, const uint8_t *data, uint32_t size);
// As broadcast, but what was handed over may wait in the receivers' halves
// for more: a caller that hands over a run of packets calls flush_room once
// after the last (a full half still goes out on its own).
void hand_over(uint8_t room, const uint8_t *data, uint32_t size);
void flush_room(uint8_t room);

// The pieces of one message, from one sender at a time per room: open_message
// waits while another sender's message in the room is open (the room's
// receivers take no other message meanwhile), hand_piece hands each piece on
// as broadcast does, and close_message lets the next one in. A piece reaches
// only the receivers that got the message's first piece; a WebSocket
// receiver with a message open takes nothing else until its last piece.
// cut_message ends a message that cannot go on: its WebSocket receivers get
// an empty last piece (a draft-76 receiver inside a binary frame is
// disconnected), then close_message.
void open_message(const void *sender, uint8_t room);
void hand_piece(const task_t *from, uint8_t room, const uint8_t *data, uint32_t size,
                const piece_t &piece);
void close_message(const void *sender, uint8_t room);
void cut_message(const task_t *from, uint8_t room, const piece_t &open);

// Called once for every packet a slot received from its peer, after the
// local broadcast, with the sender's room (held for the call); ctx is
// handed back untouched. For a piece of a message `piece` says where it
// stands (else null): every piece that carries bytes, opens the message or
// ends it is published, an empty last one too when the message was cut.
using publish_fn = void (*)(void *ctx, const room_name_t &room, const uint8_t *data, uint32_t size,
                            const ws_piece_t *piece);
// Set once at start, before any slot relays; null fn switches publishing off.
void set_publisher(publish_fn fn, void *ctx);

// The kinds of client, in the order the counters are indexed by.
enum client_kind_t : uint8_t { kind_raw, kind_tls, kind_ws, kind_wss, client_kinds };

// What the slots have counted since start, summed over the slots at the
// moment of the call (each counter on its own, not one instant of all).
// Bytes are payload bytes, without TLS or WebSocket framing. Any thread;
// reads only atomics, so it never waits on a slot.
struct relay_totals_t {
    uint32_t slots = 0;                          // slots in use
    uint64_t clients[client_kinds] = {};         // relaying now
    uint64_t connections[client_kinds] = {};     // admitted
    uint64_t received[client_kinds] = {};        // from clients
    uint64_t sent[client_kinds] = {};            // handed to clients' send halves
    uint64_t protocol_errors[client_kinds] = {}; // a broken WebSocket frame or a TLS error
    uint64_t packets = 0;                        // packets received from clients
    uint64_t slow_receivers = 0;                 // disconnected by RELAYHUB_SLOW_RECEIVER_MS
    uint64_t vanished = 0;                       // receivers given up as vanished
};
void relay_totals(relay_totals_t &out);

// Stops the relay politely, once, from a thread that is no slot's (the
// process was asked to end): no client is taken any more; every relaying
// client is sent what was handed to it, then a WebSocket client the close
// frame `code` and a TLS client the close_notify, and its socket is shut for
// sending. Peers have until `ms` milliseconds after the call to close their
// side; then every connection is shut down. The slots end silently, as at a
// teardown, and listen_start returns. The number of clients that were
// connected, admitted or still being admitted.
uint32_t stop_relay(uint16_t code, uint32_t ms);

// Shuts the listening socket down and releases it (once, from any thread).
// Closing a listening socket does not wake accept on Linux; shutting it down does.
void close_listener();

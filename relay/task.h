// One connection slot: its reader and writer threads, the double send buffer
// that other slots' readers hand packets into, and its WebSocket state with
// the transport channel inside.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "access/gate.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "relay/hub.h"
#include "rooms/room.h"
#include "websocket/ws.h"

// Room in front of a payload for the largest frame header (10 bytes) and a
// carried character, kept a multiple of 16 so that frames stay aligned.
constexpr uint32_t frame_room = 16;

// Adds to a counter that one thread at a time writes (its owner, or whoever
// holds the lock that guards it): a plain load and store, no locked
// instruction; relaxed, as readers only sum.
inline void count_add(std::atomic<uint64_t> &c, uint64_t n) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

struct task_t {
    task_t();
    ~task_t();
    task_t(const task_t &) = delete;
    task_t &operator=(const task_t &) = delete;

    event_t ev_start_r; // releases the reader
    event_t ev_start_w; // releases the writer
    event_t ev_data;    // the idle writer has something to send
    // The send double buffer. Broadcasters append frames to the free half
    // while the writer sends the other half, all that it gathered in one
    // send; a broadcaster waits on `room` only when the free half cannot take
    // its packet. hand_mx guards everything down to size_send, and the
    // outgoing codec state in ws.
    std::mutex hand_mx;
    std::condition_variable room; // the writer swapped halves or finished a send
    bool hand_closed = false;     // the slot's threads are ending: nothing more is handed over
    bool writing = false;         // the writer was woken, or is busy, and will look again
    bool sending = false;         // the writer is inside a send on the channel
    bool records_wait = false;    // a broadcaster left TLS records in the channel for the writer
    // The hub is stopping: nothing more is handed over; the writer sends what
    // waits (the close frame last), then the channel's goodbye, and sets bye_sent.
    bool closing = false;
    bool bye_sent = false;
    int32_t w_result = 0;
    int32_t w_error = 0;
    uint8_t half = 0;
    uint8_t *p_send_base = nullptr;
    uint8_t *p_send_free = nullptr; // the half that takes packets
    uint32_t free_from = 0;         // gathered bytes in p_send_free: [free_from, free_to)
    uint32_t free_to = 0;
    uint8_t *p_send = nullptr; // what the writer sends now
    // The sender whose message is open here: its first piece was handed
    // over, its last not yet. Null when none is.
    const void *open_by = nullptr;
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
    uint8_t listen = 0; // the reader accepts clients (else it reads its outbound connection)
    // The room this slot relays in (see hub.h): set before relaying starts
    // and kept until the connection has ended.
    // Written under hand_mx, so that a broadcaster that checks it there
    // never hands a packet of one room to the slot's next client in another.
    std::atomic<uint8_t> room_id{0};
    uint8_t *pRAM = nullptr;

    // The current connection's kind, set before it relays.
    std::atomic<uint8_t> kind{kind_raw};
    // Monitoring counters, summed by relay_totals(). The reader alone writes
    // `in`; `out` is written under hand_mx. Each on its own cache line, away
    // from what the hot path shares.
    struct alignas(64) in_counts_t {
        std::atomic<uint64_t> received[client_kinds] = {};
        std::atomic<uint64_t> connections[client_kinds] = {};
        std::atomic<uint64_t> protocol_errors[client_kinds] = {};
        std::atomic<uint64_t> packets{0};
    } in;
    struct alignas(64) out_counts_t {
        std::atomic<uint64_t> sent[client_kinds] = {};
        std::atomic<uint64_t> slow_receivers{0};
        std::atomic<uint64_t> vanished{0};
    } out;

    // Server mode: the accept-admit-relay loop of the reader. 0 on stop, -1
    // after an accept failure.
    int serve();
    // Admits an accepted client (kind, handshakes, label), relays until the
    // connection ends and closes it.
    void admit(int s, const net_address_t &addr);
    // The SYN line of an admission (no line end: the label follows).
    void syn_line(const net_address_t &addr, int32_t n, char *out, size_t size) const;
    // Why admission ended a connection that is never relayed. Every such
    // end is counted under its reason (gate_refuse); while a rule is on, or
    // when `untraced`, it leaves no line on the console.
    struct turned_away_t {
        refusal_t why = refusal_kinds; // refusal_kinds: none
        bool untraced = false;         // answered and closed (the landing page, a bad room)
        bool ended() const { return why != refusal_kinds || untraced; }
    };
    // Counts the first reason that ends the admission; a connection the
    // admission watch shut down counts as not admitted in time, whatever
    // step failed then.
    void turn_away(turned_away_t &away, refusal_t why, const net_address_t &who);
    // The opening of a TLS client or of a plain client whose first bytes
    // begin like an HTTP request (with http_too, of any method): reads it, answers it, and returns
    // the length of the connection's first data, already read into pRAM and relayed before the
    // first read (the bytes behind a WebSocket request, or what a client that sent no request sent
    // first); else 0. A valid WebSocket request makes the connection WS or WSS. With the admission
    // rules on, one they refuse is answered with its HTTP status. With rooms on, `where` becomes
    // the room of the request's path; a path that names no room is answered 404. With the landing
    // page on, a plain GET or HEAD gets the page and every other request 405; while
    // RELAYHUB_ORIGINS is set, any other HTTP request is answered 403. Each
    // of these ends the connection (`away`). A request over 16 KiB ends it
    // at once, whatever the rules.
    uint32_t opening(const net_address_t &who, bool http_too, turned_away_t &away,
                     room_name_t &where);
    // The admission watch's deadline for this slot's connection, guarded by
    // the watch's lock: steady-clock milliseconds, 0 while none is in
    // admission, -1 once the watch shut the socket down.
    int64_t admit_until = 0;
    void admission_begin();
    // true when the deadline passed: nothing the connection sent may reach
    // anyone then. admission_end also disarms the watch for the slot.
    bool admission_expired();
    bool admission_end();
    // The hello line of a plain or TLS client: "TOKEN" while a token is
    // required, "TOKEN /room" or "/room" with rooms on. Reads up to its line
    // end (at most 1024 bytes, within 500 ms) behind the `first` bytes
    // already in pRAM. The line is consumed and wiped, and `first` becomes
    // what followed it; `where` takes the room it names.
    enum hello_t : uint8_t { hello_ok, hello_bad_token, hello_bad_room };
    hello_t hello_line(uint32_t &first, bool token, room_name_t &where);
    // Reads from the peer and broadcasts until the connection ends; `first`
    // bytes already in pRAM are relayed before the first read. 0, or the
    // errno value that ended the connection.
    int relay(uint32_t first = 0);
    // Called by a broadcaster: frames data for this slot and appends it to
    // the free half for this slot's writer, waiting while the half has no
    // room. false when the packet was not handed over (nothing to relay to,
    // a failed writer, a frame larger than a half, the slot stopping).
    // A packet of another room than the slot's (it changed meanwhile) is not
    // handed over either. With `piece`, data is a piece of a message (see
    // hub.h; size may be 0). A WebSocket receiver with another sender's
    // message open makes the caller wait for that message's end.
    bool send_packet(uint8_t from_room, const uint8_t *data, uint32_t size,
                     const piece_t *piece = nullptr);
    // Under hand_mx: sends what waits in the free half when the writer is
    // idle, as much as the socket takes at once; wakes the writer for the rest.
    // A TLS receiver's batch of more than 16 KiB is left to its writer whole.
    void flush_locked();
    // Teardown: wakes every broadcaster waiting for room; nothing more is
    // handed over afterwards.
    void close_hand();
    // A polite stop (see stop_relay): nothing more is handed over; a
    // WebSocket client's close frame with `code` joins what waits for it,
    // and the writer is woken to send all that and then the channel's
    // goodbye. true when the slot holds a client, admitted or not.
    bool say_goodbye(uint16_t code);
    // Waits until the writer has said goodbye, the connection has ended or
    // the deadline has passed.
    void await_goodbye(std::chrono::steady_clock::time_point deadline);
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

// Hubs on several machines share one broadcast domain through NATS: every
// packet a local client sends is published to the subject once, and every
// message heard on the subject is handed to the local clients. NATS is
// at-most-once; every loss is counted and reported on the console.
//
// Threads: the NATS client runs its own (socket reader, flusher, reconnect,
// connection events, and one that delivers the subscriptions' messages, in
// order, to `deliver` or into the rooms' lanes); the bridge owns one that
// reports losses at most once a second, one that flushes what was published
// and one per lane, started when the lane is first used. stop() ends them all.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "federation/wire.h"

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;
struct bridge_events_t;

// One piece of a remote message that travels in pieces, as handed to
// deliver: pieces of one lane come in order, one message at a time, each
// message opened by a `first` and ended by a `last` piece (empty when the
// message was cut: its hub vanished or stalled, a piece of it was lost, or
// it grew too long). A
// NATS message longer than deliver takes at once (a plain NATS client's, or
// a hub's packet longer than this hub's) goes as one message in pieces too.
struct remote_piece_t {
    uint32_t lane = 0; // which lane delivers it (below room_lanes)
    // The message's: 1 text (as its sender's hub saw it), 2 binary; 0 for a
    // NATS message that this bridge cuts, `whole` (whole_size bytes) being
    // all of it, so that its first piece may choose by its content.
    uint8_t opcode = 2;
    bool first = false;
    bool last = false;
    const uint8_t *whole = nullptr;
    uint32_t whole_size = 0;
};

// Hands one remote packet, or with `piece` one piece of a remote message
// (data may then be null and size 0), to the local clients of `room`; may
// block while they are busy. `last`: no further message waits now, so what
// was handed over should leave; while it is false the caller may keep
// gathering. The lanes of different rooms call it at the same time.
using deliver_fn = void (*)(void *ctx, const room_name_t &room, const uint8_t *data, uint32_t size,
                            bool last, const remote_piece_t *piece);

// A remote message in pieces of which no piece came for this long is cut
// (see the lanes below).
constexpr uint32_t message_stall_ms = 10000;

struct federation_settings_t {
    const char *servers = nullptr;        // one or more URLs, comma-separated
    const char *subject = nullptr;        // null: "relayhub"
    const char *ca = nullptr;             // CA file for tls:// servers, or null
    uint32_t piece = 0;                   // the longest packet deliver takes (L - 1)
    bool rooms = false;                   // each room on a subject of its own (see wire.h)
    uint64_t max_message = 0;             // the longest remote message in pieces; 0: no limit
    uint32_t stall_ms = message_stall_ms; // a remote message with no piece for this long is cut
};

// Limits for a hub of up to 32 clients. A remote message waits in the
// subscription's queue while the local receivers are busy: up to 8192
// messages or 8 MiB (a few hundred milliseconds of a fast sender; beyond it
// the NATS client drops what arrives and the drop is counted). While no
// server is reachable, up to 8 MiB of local packets wait to be sent on
// reconnection (thousands of full packets); beyond it a publish fails and is
// counted.
constexpr int pending_messages = 8192;
constexpr int pending_bytes = 8 << 20;
constexpr int reconnect_buffer = 8 << 20;

// With rooms on, a room's remote messages wait in a lane of their own, so
// that a stalled receiver holds only its room: the subscriptions' thread
// hands each message to its room's lane and goes on, and the lane's thread
// delivers it. A lane takes up to pending_messages messages or pending_bytes
// bytes (more waits only while its room is held; a message beyond it is
// dropped and counted). A lane serves one room while it has messages, any
// room once empty; a hub of 32 clients stalls at most 32 rooms, so two more
// lanes always serve the others. With rooms off one lane serves the one
// room, and only while a message in pieces is open or messages wait behind
// one: otherwise the subscription's thread delivers itself, as before.
//
// A lane puts a remote message in pieces together again (see
// piece_order_t): while one is open, the others wait in the lane. A message
// of which no piece came for the stall time, that misses a piece, or that
// grows past max_message, is cut: its receivers see it end, the rest of it
// is dropped.
constexpr uint32_t room_lanes = 34;

// What the bridge has counted since it started.
struct federation_totals_t {
    bool connected = false;   // to a server right now
    uint64_t published = 0;   // local packets published
    uint64_t unpublished = 0; // local packets that could not be published
    uint64_t dropped = 0;     // remote messages dropped: the local receivers were too slow
    uint64_t lost = 0;        // remote messages missing from other hubs' streams
};

struct bridge_t {
    bridge_t() = default;
    bridge_t(const bridge_t &) = delete;
    bridge_t &operator=(const bridge_t &) = delete;
    ~bridge_t() { stop(); }

    // Connects and subscribes, printing the console lines. A server that
    // cannot be reached is tried again in the background for as long as the
    // bridge runs. 0: the bridge runs (connected or still trying) and deliver
    // may be called from now until stop() returns; -1: nothing usable (a
    // malformed URL or subject, a CA file that does not load), reported, and
    // the bridge stays off.
    int start(const federation_settings_t &settings, deliver_fn deliver, void *ctx);
    // Publishes one local packet of `room` (the subject itself while rooms
    // are off), or with a mark one piece of a local message (which may then
    // be empty). Any thread, only while the bridge runs; packets of one
    // thread keep their order. A packet that cannot be published is counted.
    // `index` counts the pieces of the message (0 for the first).
    void publish(const room_name_t &room, const uint8_t *data, uint32_t size,
                 mark_t mark = mark_whole, uint32_t index = 0);
    // Any thread, while the bridge runs (after a start that returned 0,
    // before stop()); waits at most for one publish.
    federation_totals_t totals();
    // Ends the reporter, closes the connection and waits until every thread
    // of the NATS client has ended (no call of deliver is running or will
    // run), then reports losses not yet reported. The bridge must be the
    // process's last user of the NATS client library, and deliver must not
    // block forever. Safe to call more than once.
    void stop();

  private:
    friend struct bridge_events_t; // the NATS client's callbacks
    void name_server(__natsConnection *nc);
    void receive(__natsMsg *m);
    void hand_to_lane(const room_name_t &room, __natsMsg *m, uint64_t from, mark_t mark,
                      uint32_t index);
    void lane_run(uint32_t i);
    void stop_lanes();
    // Hands one message of lane i to deliver, in pieces of at most `piece`
    // bytes; with `at`, it is one piece of a message, and so is each of its
    // pieces.
    void deliver_message(uint32_t i, const room_name_t &room, const __natsMsg *m, bool last,
                         const remote_piece_t *at = nullptr);
    bool more_waiting() const;
    uint64_t nats_dropped() const; // by the NATS client, both subscriptions together
    uint64_t dropped_now() const;  // by the NATS client and by full lanes
    void report(uint64_t dropped);
    void reporter();

    __natsConnection *nc = nullptr;
    // With rooms on, `rooms_sub` hears every room but the default one. Both
    // deliver on one thread, so each hub's sequence, which runs across all
    // its rooms, arrives in the order it was published.
    // Atomic: the delivering thread may look at them before start() has
    // stored them (null then).
    std::atomic<__natsSubscription *> sub{nullptr};
    std::atomic<__natsSubscription *> rooms_sub{nullptr};
    bool rooms = false;
    deliver_fn deliver = nullptr;
    void *deliver_ctx = nullptr;
    uint32_t piece = 0;
    uint64_t max_message = 0;
    uint32_t stall_ms = message_stall_ms;
    char subject[256] = {};
    uint64_t hub = 0;

    // Publishing: the lock keeps sequence numbers in the order of the wire.
    std::mutex publish_lock;
    uint64_t seq = 0;
    // Flushing: a publish sets flush_due and wakes the flushing thread.
    void flush_run();
    std::atomic<bool> flush_due{false};
    std::mutex flush_lock;
    std::condition_variable flush_cv;
    bool flush_stop = false;
    std::thread flusher;

    // Only the delivering thread uses these: the origins, and how many of
    // the NATS client's drops have been matched to gaps in their streams.
    origins_t origins;
    uint64_t drops_explained = 0;

    // The server this hub is (or was last) connected to, masked.
    std::mutex server_lock;
    char server[256] = {};
    int last_error = 0;     // the last error shown, until the connection is up again
    char refusal[128] = {}; // why the first attempt failed
    std::atomic<bool> closing{false};
    std::atomic<bool> gave_up{false}; // the NATS client closed the connection

    // Subscriptions whose delivery has completed after the close: stop()
    // waits for them, so that the client's own end of each is delivered and
    // freed before its library goes.
    std::mutex completed_lock;
    std::condition_variable completed_cv;
    uint32_t completions_due = 0; // subscriptions that report their completion
    uint32_t completed = 0;
    void watch_completion(__natsSubscription *s);

    // Losses, in all: not published here, missing from other hubs' streams,
    // dropped by the NATS client because the local receivers were too slow.
    std::atomic<uint64_t> not_sent{0};
    std::atomic<uint64_t> missing{0};
    std::atomic<uint64_t> overflowed{0}; // dropped by a full lane
    // What each subscription's count of drops last showed: a closed
    // subscription tells none, and the total must never fall back.
    mutable std::atomic<uint64_t> nats_dropped_seen[2] = {};
    uint64_t reported[3] = {};

    // The lanes: one lock for all of them; a lane is in use, and keeps its
    // room, while it has messages, delivers one, or has a message open.
    struct queued_t {
        __natsMsg *m;
        uint64_t from; // the hub that published it (0: a plain NATS client)
        mark_t mark;
        uint32_t index; // of a piece in its message
    };
    struct lane_t {
        room_name_t room;
        queued_t *ring = nullptr; // pending_messages entries, allocated at start
        uint32_t head = 0, count = 0;
        uint64_t bytes = 0;
        bool busy = false;   // a thread delivers a message of it
        bool asleep = false; // its thread waits for a message
        // The lane's open message: `order` changes under lanes_lock, the
        // rest only on the lane's thread.
        piece_order_t order;
        uint8_t opcode = 2;         // of the open message
        uint64_t message_bytes = 0; // of the open message so far
        uint32_t next_index = 0;    // the open message's next piece
        std::condition_variable wake;
        std::thread thread;
        bool idle() const { return count == 0 && !busy && !order.open; }
    };
    // Takes the i-th waiting message out of a lane's ring (under lanes_lock).
    queued_t take(lane_t &lane, uint32_t i);
    // What lane i does with a message, decided under lanes_lock where the
    // open message changes: the open one may be cut first, then the
    // message goes whole, as a piece, or nowhere.
    struct lane_step_t {
        bool cut = false;
        uint8_t cut_opcode = 2;
        enum { drop, whole, piece } go = drop;
        remote_piece_t at; // of a piece
    };
    lane_step_t lane_plan(uint32_t i, const queued_t &q);
    // Ends lane i's open message at its receivers (lanes_lock not held).
    void lane_cut(uint32_t i, uint8_t opcode);
    std::mutex lanes_lock;
    std::condition_variable lane_freed; // the subscriptions' thread waits for a free lane
    bool lanes_closed = false;
    bool waiting_for_lane = false;
    uint32_t lane_count = 0;
    std::unique_ptr<lane_t[]> lanes;
    std::unique_ptr<queued_t[]> rings;

    std::mutex stop_lock;
    std::condition_variable stop_cv;
    bool stopping = false;
    std::thread thread;
};

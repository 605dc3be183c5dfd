// The clients of a run, the state their threads share, and the worker
// threads that send for them and read what they receive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/loadgen/check.h"
#include "bench/loadgen/conn.h"
#include "bench/loadgen/options.h"

namespace loadgen {

// sync: every client pings once; one whose ping some client has not heard
// pings again only when the hub has relayed no ping for a while, so that a
// hub slower than the pings never gets more of them than it has carried.
// settle: every client that pinged more than once sends one last ping; once
// all have arrived no ping is left in flight, which could otherwise land
// between two chunks of a flood.
enum phase : int { phase_sync, phase_settle, phase_run, phase_stop };
constexpr uint64_t last_ping = UINT64_MAX;

struct shared_state {
    uint32_t n = 0;
    std::atomic<int> phase{phase_sync};
    std::atomic<uint64_t> run_start{0};
    std::atomic<uint64_t> deadline{0};
    std::atomic<bool> fatal{false};
    std::unique_ptr<std::atomic<uint8_t>[]> sync_seen;   // [receiver * n + sender]: 1 a ping,
                                                         // 2 the last ping
    std::unique_ptr<std::atomic<uint32_t>[]> pings_due;  // per client: pings it is to send
    std::unique_ptr<std::atomic<uint32_t>[]> pings_sent; // per client: pings it has sent
    std::atomic<uint64_t> pings_heard{0};                // by all receivers together
    std::unique_ptr<std::atomic<uint64_t>[]> sent;       // per sender, final once done
    std::unique_ptr<std::atomic<bool>[]> done;           // per sender
    std::unique_ptr<std::atomic<uint64_t>[]> received;   // per receiver, data messages
    std::unique_ptr<std::atomic<uint64_t>[]> last_recv;  // per receiver, ns
    // Flow window of fast senders: what each receiver has got of each sender.
    std::unique_ptr<std::atomic<uint64_t>[]> progress;  // [receiver * n + sender], next seq
    std::unique_ptr<std::atomic<uint64_t>[]> resume_at; // per sender: wake it at this seq
    std::vector<class worker *> owner;                  // per client
};

struct client {
    conn c;
    uint32_t id = 0;
    uint32_t frame = 0; // bytes one data message takes on the wire from this client
    std::string error;
    // sender side
    bool sender = false;
    uint64_t period_ns = 0; // 0: as fast as the hub takes them
    uint64_t seq = 0;
    uint64_t next_due = 0;
    uint64_t sync_seq = 0;
    uint64_t held = 0;     // the flow window is full: when to look again
    bool finished = false; // produced all it will send
    bool done = false;     // and that has left
    // receiver side
    bool unread = false;         // data may wait on the socket (edge-triggered)
    uint64_t stream_base = 0;    // bytes of the message stream checked so far
    std::vector<uint8_t> stream; // payloads of WebSocket frames, not yet checked
    size_t stream_len = 0;
    bool fragmented = false;      // a WebSocket message's first fragment came, its last not yet
    std::vector<uint64_t> next;   // per sender: the sequence number due
    std::vector<uint64_t> unique; // per sender: messages counted
    uint64_t dup = 0, reorder = 0, corrupt = 0;
    // The longest wait between two data messages this receiver got, and
    // when the last came (ns): with paced senders, how long it was cut off.
    uint64_t last_data = 0, longest_silence = 0;
};

// Marks the client failed, printing only the first reason it fails for, and
// with it the whole run.
void fail(shared_state &s, client &c, const std::string &what);

// One generator thread, which alone touches its clients while it runs;
// other threads only wake it.
class worker {
  public:
    worker(const options &o, shared_state &s, std::vector<client *> mine, uint32_t probe_id)
        : checks(o, s, probe_id), o_(o), s_(s), mine_(std::move(mine)) {}

    checker checks;      // of what this thread's clients receive
    uint64_t cpu_ns = 0; // of this thread during the run
    // The phase this thread has acted on: once it shows settle, none of its
    // clients sends another ping of the sync phase.
    std::atomic<int> phase_done{-1};

    // False when the thread's epoll, timer or wake-up descriptor cannot be
    // had (errno says why); the destructor closes what was opened.
    bool start();
    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = write(wake_, &one, sizeof one);
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    ~worker();

  private:
    static constexpr uint32_t timer_tag = 0xfffffffe;
    static constexpr uint32_t wake_tag = 0xffffffff;

    void add(int fd, uint32_t tag, uint32_t events);
    void loop();
    void arm_timer(int ph);
    bool append(client &c, uint32_t magic, uint64_t seq, uint64_t t);
    bool out_of_time(const client &c, uint64_t due) const;
    void send_some(client &c, uint64_t t);
    uint64_t window_room(client &c, uint64_t t);
    bool flush(client &c);
    void receive(client &c);
    void parse(client &c, uint64_t t);

    const options &o_;
    shared_state &s_;
    std::vector<client *> mine_;
    int ep_ = -1, timer_ = -1, wake_ = -1;
    std::thread thread_;
};

} // namespace loadgen

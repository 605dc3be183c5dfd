// What a receiver verifies of every message it gets: a sound header, the
// payload that header stands for, and each sender's messages once and in order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bench/loadgen/histogram.h"
#include "bench/loadgen/message.h"

namespace loadgen {

struct client;
struct options;
struct shared_state;

// One per worker thread, used only by it: the histograms need no lock.
class checker {
  public:
    checker(const options &o, shared_state &s, uint32_t probe_id)
        : o_(o), s_(s), probe_id_(probe_id) {}

    histogram latency, probe_latency; // of data messages; the probe's apart

    // Checks every whole message in [p, p + len), received at t, and counts
    // the data messages among them in `got`; returns the bytes used. What is
    // left is a message still on its way, or unchecked once the client failed.
    size_t parse_stream(client &c, const uint8_t *p, size_t len, uint64_t t, uint64_t &got);

  private:
    void corrupt(client &c, const uint8_t *p, size_t at, size_t len, const header &h,
                 const char *what);
    void check(client &c, const header &h, uint64_t t, uint64_t &got);

    const options &o_;
    shared_state &s_;
    uint32_t probe_id_;
};

} // namespace loadgen

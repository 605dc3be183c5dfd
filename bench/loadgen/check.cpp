/*
 * Checks a receiver's byte stream one message at a time. parse_stream cuts the stream by header
 * size and sends each broken message to corrupt and each sound one to check. check tracks each
 * sender's sequence numbers, stores this receiver's progress in the shared state and wakes a held
 * sender once its resume point is passed.
 */
#include "bench/loadgen/check.h"

#include <cinttypes>
#include <cstdio>

#include "bench/loadgen/clients.h"
#include "bench/loadgen/options.h"

namespace loadgen {

size_t checker::parse_stream(client &c, const uint8_t *p, size_t len, uint64_t t, uint64_t &got) {
    size_t pos = 0;
    while (len - pos >= header_size && c.error.empty()) {
        header h;
        uint32_t size = read_header(p + pos, o_.size, h);
        // A header that names a sender out of range, or this client itself, counts as broken.
        if (size != 0 && (h.sender >= s_.n || h.sender == c.id)) size = 0;
        if (size == 0) {
            // Where the next message starts is lost with its header.
            if (len - pos < o_.size) break;
            corrupt(c, p, pos, len, h, "header");
            pos += o_.size;
            continue;
        }
        if (len - pos < size) break;
        if (!payload_sound(p + pos, h))
            corrupt(c, p, pos, len, h, "payload");
        else
            check(c, h, t, got);
        pos += size;
    }
    // stream_base is where the buffer starts within the client's whole stream, so corrupt can
    // report absolute offsets.
    c.stream_base += pos;
    return pos;
}

// Says what a corrupt message holds and where the next sound one starts
// in what has been read: bytes lost or inserted.
void checker::corrupt(client &c, const uint8_t *p, size_t at, size_t len, const header &h,
                      const char *what) {
    // Counting goes on after the first five reports stop; past 1000 the client fails.
    if (++c.corrupt > 1000) fail(s_, c, "too many corrupt messages");
    if (c.corrupt > 5) return;
    std::fprintf(stderr,
                 "!! client %u: corrupt message (%s) at byte %" PRIu64
                 " of its stream: magic %08x sender %u seq %" PRIu64 " size %u\n",
                 c.id, what, c.stream_base + at, h.magic, h.sender, h.seq, h.size);
    // Slides forward one byte at a time; the offset of the first sound message shows how many
    // bytes were lost or inserted.
    for (size_t off = 1; at + off + header_size <= len; ++off) {
        header g;
        uint32_t size = read_header(p + at + off, o_.size, g);
        if (size != 0 && at + off + size <= len && payload_sound(p + at + off, g)) {
            std::fprintf(stderr,
                         "!!   next sound message %zu bytes on: sender %u seq %" PRIu64 "\n", off,
                         g.sender, g.seq);
            return;
        }
    }
}

void checker::check(client &c, const header &h, uint64_t t, uint64_t &got) {
    if (h.magic == magic_sync) {
        s_.sync_seen[size_t(c.id) * s_.n + h.sender].store(h.seq == last_ping ? 2 : 1,
                                                           std::memory_order_relaxed);
        s_.pings_heard.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    uint64_t &next = c.next[h.sender];
    // A lower seq is dropped without moving next. A higher one is reported but accepted: with next
    // 5 and seq 8, next becomes 9.
    if (h.seq < next) {
        if (c.dup++ < 5)
            std::fprintf(stderr,
                         "!! client %u: from %u got seq %" PRIu64 " after %" PRIu64
                         " (duplicate or late)\n",
                         c.id, h.sender, h.seq, next - 1);
        return;
    }
    if (h.seq > next && c.reorder++ < 5)
        std::fprintf(stderr, "!! client %u: from %u got seq %" PRIu64 ", expected %" PRIu64 "\n",
                     c.id, h.sender, h.seq, next);
    next = h.seq + 1;
    s_.progress[size_t(c.id) * s_.n + h.sender].store(next);
    // The exchange lets only one receiver wake the owner for each resume point.
    if (next >= s_.resume_at[h.sender].load(std::memory_order_relaxed) &&
        s_.resume_at[h.sender].exchange(UINT64_MAX) != UINT64_MAX)
        s_.owner[h.sender]->wake();
    ++c.unique[h.sender];
    ++got;
    if (c.last_data != 0 && t - c.last_data > c.longest_silence)
        c.longest_silence = t - c.last_data;
    c.last_data = t;
    // A send stamp later than t counts as zero latency.
    uint64_t lat = t > h.sent_ns ? t - h.sent_ns : 0;
    (h.sender == probe_id_ ? probe_latency : latency).add(lat);
}

} // namespace loadgen

// The load generator's message: a 32-byte header and a payload cut from one
// shared pseudo-random table; a readiness ping is the bare header, so that it
// stays whole in any byte stream. A receiver rebuilds what it should have got from
// the header alone, so a wrong byte anywhere, a message cut short or two
// messages spliced together shows as corruption, and the sequence number
// shows loss, duplicates and reordering.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace loadgen {

constexpr uint32_t magic_data = 0x44424852; // "RHBD": counted and checked
constexpr uint32_t magic_sync = 0x53424852; // "RHBS": readiness ping, only checked
constexpr uint32_t header_size = 32;
constexpr uint32_t min_size = header_size;
// As long as a hub takes by default (RELAYHUB_MAX_MESSAGE).
constexpr uint32_t max_size = 64u << 20;
constexpr uint32_t pattern_span = 65536;

struct header {
    uint32_t magic;
    uint32_t sender;
    uint64_t seq;
    uint64_t sent_ns; // CLOCK_MONOTONIC when it was due to leave the sender
    uint32_t size;
    uint32_t check; // over the fields above
};
static_assert(sizeof(header) == header_size);

inline uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

inline uint32_t header_check(const header &h) {
    uint64_t x = mix(h.magic ^ (uint64_t{h.sender} << 32));
    x = mix(x ^ h.seq);
    x = mix(x ^ h.sent_ns);
    return static_cast<uint32_t>(mix(x ^ h.size));
}

// Where in the table the payload of (sender, seq) starts.
inline uint32_t pattern_offset(uint32_t sender, uint64_t seq) {
    return static_cast<uint32_t>(mix(seq * 0x9e3779b97f4a7c15ULL + sender)) % pattern_span;
}

// 2 pattern_span bytes: a payload is the table from its offset on, again from
// the start after each pattern_span bytes, so that it is cut into slices
// of at most pattern_span contiguous bytes.
inline const uint8_t *pattern_table() {
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(2 * pattern_span);
        uint64_t x = 0x243f6a8885a308d3ULL;
        for (auto &b : t) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<uint8_t>(x >> 24);
        }
        return t;
    }();
    return table.data();
}

// Calls f(at, slice, n) for each slice of the payload of (sender, seq) that
// is `size` bytes long, message and all: at is its offset in the payload.
template <class F> inline bool each_slice(uint32_t sender, uint64_t seq, uint32_t size, F f) {
    const uint8_t *table = pattern_table();
    const uint32_t offset = pattern_offset(sender, seq);
    const uint32_t n = size - header_size;
    for (uint32_t at = 0; at < n; at += pattern_span)
        if (!f(at, table + offset, n - at < pattern_span ? n - at : pattern_span)) return false;
    return true;
}

inline void write_message(uint8_t *dst, uint32_t magic, uint32_t sender, uint64_t seq,
                          uint64_t sent_ns, uint32_t size) {
    header h{magic, sender, seq, sent_ns, size, 0};
    h.check = header_check(h);
    std::memcpy(dst, &h, header_size);
    each_slice(sender, seq, size, [&](uint32_t at, const uint8_t *slice, uint32_t n) {
        std::memcpy(dst + header_size + at, slice, n);
        return true;
    });
}

enum class verdict { ok, bad_header, bad_payload };

// The size a sound header announces: a ping is the bare header, a data
// message `data_size` bytes; 0 for a header that is not sound.
inline uint32_t read_header(const uint8_t *src, uint32_t data_size, header &h) {
    std::memcpy(&h, src, header_size);
    if (h.check != header_check(h)) return 0;
    if (h.magic == magic_sync) return h.size == header_size ? header_size : 0;
    if (h.magic == magic_data) return h.size == data_size ? data_size : 0;
    return 0;
}

inline bool payload_sound(const uint8_t *src, const header &h) {
    return each_slice(h.sender, h.seq, h.size, [&](uint32_t at, const uint8_t *slice, uint32_t n) {
        return std::memcmp(src + header_size + at, slice, n) == 0;
    });
}

} // namespace loadgen

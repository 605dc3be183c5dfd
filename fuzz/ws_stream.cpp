// One client byte stream through admission and the relay's decoding, as the
// slot runs them: the opening request read in pieces until it ends, then the
// bytes behind it and every later read decoded frame by frame. The stream
// is split twice, at random points and into the largest reads; both must
// give the same request end, the same payloads and the same ending.
// Input: four bytes seeding the split points, then the stream.
#include <cstring>
#include <vector>

#include "websocket/ws.h"

namespace {
constexpr uint32_t packet_length = 512;
constexpr uint32_t cap = packet_length - 1;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct outcome {
    uint32_t request = 0;                       // bytes of the opening request
    uint32_t version = 0;                       // 0: refused or never ended
    std::vector<std::vector<uint8_t>> payloads; // messages, whole however they came
    std::vector<uint8_t> types;
    int32_t end = 0; // the result that ended decoding, 1 for the end of the stream
    bool operator==(const outcome &) const = default;
};

struct splitter {
    uint32_t state; // 0: always the largest read
    uint32_t next(uint32_t room) {
        if (state == 0) return room;
        state = state * 1103515245u + 12345u;
        return 1 + (state >> 16) % room;
    }
};

outcome run(const uint8_t *in, uint32_t size, splitter split) {
    outcome o;
    ws_t ws; // its channel has no socket: replies fail quietly
    ws.rx_room = cap;
    ws.max_message = 4096; // longer messages are refused with 1009
    uint8_t buf[packet_length];
    uint32_t at = 0;
    auto read = [&](uint8_t *dst, uint32_t room) {
        const uint32_t n = std::min(split.next(room), size - at);
        memcpy(dst, in + at, n);
        at += n;
        return n;
    };

    ws_request_t request;
    uint32_t r = 0, used = 0;
    while (!request.done()) {
        if (at == size) return o;
        r = read(buf, cap);
        used = request.feed(buf, r);
        check(used <= r);
        check(used == r || request.done());
        o.request += used;
    }
    check(o.request <= at);
    char reply[2048] = {};
    if (ws.upgrade(request, reply) <= 0) return o;
    o.version = ws.version;
    ws.is_ws = 1;

    uint32_t keep = 0;
    uint32_t n = r - used;
    memmove(buf, buf + used, n);
    if (n == 0) n = at < size ? read(buf, cap) : 0;
    uint8_t *base = buf;          // 4 bytes in while a frame arrives in pieces, as the relay reads
    std::vector<uint8_t> message; // the pieces of the open message so far
    bool open = false;
    while (n > 0) {
        uint8_t *frame = base;
        uint32_t msg = keep + n;
        keep = 0;
        for (;;) {
            uint8_t *out = nullptr;
            const int32_t d = ws.decrypt(frame, msg, out);
            if (d == ws_t::consumed) {
                check(out > frame && out <= frame + msg);
                if (!ws.more) break;
                msg -= static_cast<uint32_t>(out - frame);
                frame = out;
                continue;
            }
            if (d < 0) {
                o.end = d;
                return o;
            }
            if (ws.need_more) {
                check(d == static_cast<int32_t>(msg) && msg < cap && ws.rx_left == 0);
                memmove(buf, frame, msg);
                keep = msg;
                break;
            }
            const ws_piece_t &p = ws.piece;
            if (p.first && p.last) {
                // A whole message: the relay's own test of the decoded length never fails.
                check(!open && d > 0 && uint64_t(d) + 2 <= msg && out > frame && out[d] == 0);
                o.payloads.emplace_back(out, out + d);
                o.types.push_back(0);
            } else {
                // A piece: in order, text pieces whole characters each.
                check(p.first != open && out >= buf && out + d <= buf + cap + 1);
                check(ws.rx_end > frame && ws.rx_end <= frame + msg);
                if (p.opcode == 1) {
                    utf8_check_t u;
                    check(u.scan(out, static_cast<uint32_t>(d)) && u.pending == 0);
                }
                message.insert(message.end(), out, out + d);
                open = !p.last;
                if (p.last) {
                    check(message.size() <= ws.max_message);
                    o.payloads.push_back(std::move(message));
                    o.types.push_back(p.opcode);
                    message.clear();
                }
            }
            if (!ws.more) break;
            msg -= static_cast<uint32_t>(ws.rx_end - frame);
            frame = ws.rx_end;
        }
        base = ws.rx_left != 0 ? buf + 4 : buf;
        const uint32_t room = cap - keep - static_cast<uint32_t>(base - buf);
        n = at < size ? read(base + keep, room) : 0;
    }
    o.end = 1;
    return o;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4 || size > 64 * 1024) return 0;
    uint32_t seed;
    memcpy(&seed, data, 4);
    const uint8_t *stream = data + 4;
    const auto n = static_cast<uint32_t>(size - 4);
    const outcome whole = run(stream, n, splitter{0});
    const outcome pieces = run(stream, n, splitter{seed | 1});
    check(whole == pieces);
    return 0;
}

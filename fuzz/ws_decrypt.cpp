// Feeds arbitrary reads to decrypt and walks the results as the relay does:
// several frames per read, an incomplete frame kept at the start of the
// buffer for the next read, the connection ended on any other result.
// Input: one byte choosing the protocol generation, then reads, each a
// length byte and up to that many bytes.
#include <cstring>

#include "websocket/ws.h"

namespace {
constexpr uint32_t packet_length = 512;

void check(bool ok) {
    if (!ok) __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    ws_t ws; // its channel has no socket: the replies fail quietly
    ws.version = data[0] & 1 ? 8 : 13;
    ws.is_ws = 1;
    ws.rx_room = packet_length - 1;
    const uint8_t *in = data + 1, *in_end = data + size;
    uint8_t buf[packet_length];
    uint32_t keep = 0;
    uint64_t sum = 0;
    while (in < in_end) {
        // While a frame arrives in pieces the reads go 4 bytes in: room for
        // the character the decoder carries in front of the next piece.
        uint8_t *base = ws.rx_left != 0 ? buf + 4 : buf;
        uint32_t want = *in++ + 1u;
        uint32_t room = packet_length - 1 - keep - static_cast<uint32_t>(base - buf);
        uint32_t n = want < room ? want : room;
        if (n > static_cast<uint32_t>(in_end - in)) n = static_cast<uint32_t>(in_end - in);
        if (n == 0) return 0; // a full buffer or the end of the input ends the connection
        memcpy(base + keep, in, n);
        in += n;
        uint8_t *frame = base;
        uint32_t msg = keep + n;
        for (;;) {
            uint8_t *out = nullptr;
            int32_t d = ws.decrypt(frame, msg, out);
            if (ws.need_more) {
                check(d == static_cast<int32_t>(msg) && msg < packet_length - 1);
                memmove(buf, frame, msg);
                keep = msg;
                break;
            }
            keep = 0;
            if (d == ws_t::consumed) {
                check(out >= frame && out <= frame + msg);
            } else if (d < 0) {
                return 0;
            } else {
                check(out >= buf && out + d <= frame + msg);
                for (int32_t i = 0; i < d; ++i)
                    sum += out[i];
                out = ws.rx_end;
            }
            if (!ws.more) break;
            check(out < frame + msg);
            msg -= static_cast<uint32_t>(out - frame);
            frame = out;
        }
    }
    volatile uint64_t sink = sum;
    (void)sink;
    return 0;
}

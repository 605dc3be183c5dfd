// Packets of arbitrary bytes framed for one receiver, checked by an
// independent reader of the frames: each frame lies inside the send half and
// is well formed, every text frame is valid UTF-8 on its own, and the
// payloads put together give back the packets but for the carried bytes of
// an unfinished character.
// Input: one byte choosing the protocol generation, then packets, each a
// length byte (counted twice) and up to that many bytes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "websocket/ws.h"

namespace {
constexpr uint32_t packet_length = 600;
constexpr uint32_t size_half = packet_length + 16;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Strict UTF-8 from the code point ranges: shortest form, no surrogates,
// nothing past U+10FFFF.
bool valid_utf8(const uint8_t *s, uint64_t size) {
    for (uint64_t i = 0; i < size;) {
        const uint8_t b = s[i];
        uint32_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > size) return false;
        uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (uint32_t k = 1; k < n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    ws_t ws;
    ws.version = data[0] & 1 ? 8 : 13;
    const uint8_t *in = data + 1, *in_end = data + size;
    std::vector<uint8_t> packets, received;
    uint8_t half[size_half];
    uint8_t packet[packet_length];
    bool binary = false;
    while (in < in_end) {
        uint32_t n = *in++ * 2u;
        if (n > static_cast<uint32_t>(in_end - in)) n = static_cast<uint32_t>(in_end - in);
        if (n > packet_length - 1) n = packet_length - 1;
        memcpy(packet, in, n);
        in += n;
        packets.insert(packets.end(), packet, packet + n);
        memset(half, 0xCC, sizeof half);
        uint32_t length = n;
        const uint8_t *f = ws.encode(half, size_half, packet, length);
        if (f == nullptr) {
            // Nothing to send only for an empty packet or one that just
            // continues a carried character.
            check(n == 0 || (ws.tx_carry_n > 0 && ws.tx_carry_n <= 3 && n <= 3));
            continue;
        }
        check(f >= half && length <= size_half - static_cast<uint32_t>(f - half));
        const uint8_t *payload;
        uint64_t count;
        if (ws.version == 8 && f[0] == 0x80) {
            // A binary frame: its length in 7-bit groups, the last one
            // without the top bit.
            uint32_t header = 1;
            count = 0;
            do {
                check(header < length && header < 7);
                count = count << 7 | (f[header] & 0x7F);
            } while (f[header++] & 0x80);
            check(header + count == length);
            payload = f + header;
        } else if (ws.version == 8) {
            check(length >= 2 && f[0] == 0x00 && f[length - 1] == 0xFF);
            payload = f + 1;
            count = length - 2;
            // No byte inside can end the frame: the text is valid UTF-8.
            check(valid_utf8(payload, count));
        } else {
            check(length >= 2 && (f[0] == 0x81 || f[0] == 0x82));
            // Once binary, the stream stays binary.
            if (ws.tx_opcode == 2 && f[0] == 0x82) binary = true;
            check(!binary || f[0] == 0x82);
            count = f[1];
            uint32_t header = 2;
            if (count == 126) {
                check(length >= 4);
                count = uint64_t(f[2]) << 8 | f[3];
                header = 4;
                check(count >= 126);
            } else if (count == 127) {
                check(length >= 10);
                count = 0;
                for (int i = 2; i < 10; ++i)
                    count = count << 8 | f[i];
                header = 10;
                check(count > 0xFFFF);
            }
            check(header + count == length);
            payload = f + header;
            if (f[0] == 0x81) check(valid_utf8(payload, count));
        }
        received.insert(received.end(), payload, payload + count);
    }
    // What is missing is exactly the carried tail, in order.
    check(ws.tx_carry_n <= 3 && received.size() + ws.tx_carry_n == packets.size());
    check(std::equal(received.begin(), received.end(), packets.begin()));
    check(std::equal(ws.tx_carry, ws.tx_carry + ws.tx_carry_n, packets.end() - ws.tx_carry_n));
    return 0;
}

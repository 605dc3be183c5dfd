// The frame codec: decoding client frames in place, framing outgoing packets
// per receiver, and the text-or-binary choice over the receiver's stream.
#include <algorithm>
#include <cstring>

#include "websocket/ws.h"

namespace {
// Sixteen bytes as one value; the compiler turns the XOR into one vector
// instruction (SSE2 on x86-64) and the memcpy calls into unaligned moves.
typedef uint8_t v16 __attribute__((vector_size(16)));

// XORs payload byte k with key[k % 4]: 64 bytes at a time as four 16-byte
// vectors, then 8 bytes, then single bytes. Every step moves a multiple of 4
// bytes, so the key stays in phase.
void unmask(uint8_t *p, uint64_t n, const uint8_t key[4]) {
    uint8_t wide[16];
    for (int i = 0; i < 16; ++i)
        wide[i] = key[i & 3];
    uint64_t i = 0;
    if (n >= 64) {
        v16 k;
        memcpy(&k, wide, 16);
        for (; i + 64 <= n; i += 64) {
            v16 a, b, c, d;
            memcpy(&a, p + i, 16);
            memcpy(&b, p + i + 16, 16);
            memcpy(&c, p + i + 32, 16);
            memcpy(&d, p + i + 48, 16);
            a ^= k;
            b ^= k;
            c ^= k;
            d ^= k;
            memcpy(p + i, &a, 16);
            memcpy(p + i + 16, &b, 16);
            memcpy(p + i + 32, &c, 16);
            memcpy(p + i + 48, &d, 16);
        }
    }
    uint64_t k8;
    memcpy(&k8, wide, 8);
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        w ^= k8;
        memcpy(p + i, &w, 8);
    }
    for (; i < n; ++i)
        p[i] ^= key[i & 3];
}

constexpr uint8_t close_reply[4] = {0x88, 0x02, 0x03, 0xE8};
constexpr uint16_t close_protocol = 1002; // a frame that breaks the rules
constexpr uint16_t close_bad_text = 1007; // a text message that is not UTF-8
constexpr uint16_t close_too_big = 1009;  // a message longer than the operator allows
constexpr uint32_t max_header = 10;       // 2 + 8 length bytes; server frames carry no mask
constexpr uint32_t max_header_76 = 6;     // 0x80 and five 7-bit groups of a 32-bit length
constexpr uint32_t max_piece_header = 11; // 0x80 and ten 7-bit groups of a 64-bit length
} // namespace

// Ends the connection for WebSocket purposes with the close frame carrying
// the reason; the caller then closes the connection.
int32_t ws_t::fail(uint16_t code) {
    version = 0;
    const uint8_t close[4] = {0x88, 0x02, static_cast<uint8_t>(code >> 8),
                              static_cast<uint8_t>(code)};
    tls.send(close, sizeof close); // a failure shows at the next read
    return -1;
}

uint32_t ws_t::close_frame(uint16_t code, uint8_t (&out)[4]) const {
    const uint32_t v = version.load();
    if (!is_ws || v == 0) return 0;
    if (v < 13) {
        out[0] = 0xFF;
        out[1] = 0x00;
        return 2;
    }
    out[0] = 0x88;
    out[1] = 0x02;
    out[2] = static_cast<uint8_t>(code >> 8);
    out[3] = static_cast<uint8_t>(code);
    return 4;
}

// A lead byte of UTF-8: how many continuation bytes follow (0: no lead
// byte), and in lo..hi the range of the first of them. These are the
// well-formed sequences of the Unicode standard: no overlong forms, no
// surrogates, nothing past U+10FFFF.
static inline int32_t utf8_lead(uint8_t b, uint8_t &lo, uint8_t &hi) {
    lo = 0x80;
    hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) return 1;
    if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        return 2;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
        return 3;
    }
    return 0;
}

bool utf8_check_t::scan(const uint8_t *p, uint64_t n) {
    uint64_t i = 0;
    while (i < n) {
        const uint8_t b = p[i++];
        if (pending != 0) {
            if (b < lo || b > hi) return false;
            lo = 0x80;
            hi = 0xBF;
            ++have;
            if (--pending == 0) have = 0;
            continue;
        }
        if (b < 0x80) {
            // Plain ASCII runs are skipped a word at a time.
            uint64_t w;
            while (i + 8 <= n && (memcpy(&w, p + i, 8), (w & 0x8080808080808080ull) == 0))
                i += 8;
            continue;
        }
        pending = static_cast<int8_t>(utf8_lead(b, lo, hi));
        if (pending == 0) return false;
        have = 1;
    }
    return true;
}

// One piece of the open message: avail payload bytes at p, unmasked. The
// carried character goes in front of it, an unfinished one at its end is
// held back. ends_frame: the piece ends the sender's frame.
int32_t ws_t::take_piece(uint8_t *p, uint64_t avail, bool ends_frame, bool frame_start,
                         uint64_t frame_length, uint8_t *&out) {
    const bool last = ends_frame && rx_fin;
    uint8_t *start = p;
    uint64_t count = avail;
    if (rx_opcode == 1) {
        if (!rx_text.scan(p, avail) || (last && rx_text.pending != 0)) return fail(close_bad_text);
        if (rx_carry_n != 0) {
            start = p - rx_carry_n;
            memcpy(start, rx_carry, rx_carry_n);
            count += rx_carry_n;
            rx_carry_n = 0;
        }
        if (rx_text.pending != 0) {
            count -= rx_text.have;
            memcpy(rx_carry, start + count, rx_text.have);
            rx_carry_n = rx_text.have;
        }
    }
    piece.opcode = rx_opcode;
    piece.first = rx_started == 0;
    piece.last = last;
    piece.frame = frame_start;
    piece.frame_length = frame_length;
    const bool started = rx_started != 0;
    if (last) {
        in_fragment = 0;
        rx_message = 0;
        rx_started = 0;
    } else {
        in_fragment = 1;
    }
    // Nothing to hand on: an empty frame inside the message, a character
    // still unfinished, an empty message.
    if (count == 0 && !(last && started)) return consumed;
    if (!last) rx_started = 1;
    out = start;
    return static_cast<int32_t>(count);
}

int32_t ws_t::decrypt(uint8_t *data, uint32_t len, uint8_t *&payload) {
    if (version == 0) return -8;
    need_more = 0;
    // The previous call zeroed this byte to terminate its payload.
    if (more && len != 0) data[0] = saved_byte;
    more = 0;

    uint64_t header;
    uint64_t length;
    bool consume = false;
    int32_t result;
    uint8_t *out = nullptr;
    uint8_t *next;
    if (version < 13) {
        // Draft-76: 0x00, the text, 0xFF.
        if (len == 0) {
            version = 0;
            return -8;
        }
        if (data[0] != 0x00) return -1;
        uint8_t *end = len > 1 ? static_cast<uint8_t *>(memchr(data + 1, 0xFF, len - 1)) : nullptr;
        if (end == nullptr) {
            if (rx_room != 0 && len >= rx_room) return -1; // it can never end here
            payload = data + 1;
            need_more = 1;
            return static_cast<int32_t>(len);
        }
        if (end == data + 1) { // the empty message closes
            version = 0;
            return -8;
        }
        // Shift the text by one byte onto the end marker, so that it ends
        // where the next frame starts and its terminator takes the place of
        // that frame's first byte, exactly as for the current protocol.
        length = static_cast<uint64_t>(end - data - 1);
        memmove(data + 2, data + 1, length);
        header = 2;
        piece.first = piece.last = true;
    } else if (rx_left != 0 && len != 0) {
        // More of a frame that is relayed as it arrives.
        const uint64_t take = std::min<uint64_t>(len, rx_left);
        uint8_t key[4];
        for (int i = 0; i < 4; ++i)
            key[i] = rx_key[(rx_phase + i) & 3];
        unmask(data, take, key);
        rx_phase = static_cast<uint8_t>((rx_phase + take) & 3);
        rx_left -= take;
        next = data + take;
        result = take_piece(data, take, rx_left == 0, false, 0, out);
        if (result == -1) return -1;
        goto done;
    } else {
        if (len == 0 || data[0] == 0x88) {
            version = 0;
            tls.send(close_reply, sizeof close_reply); // a failure shows at the next read
            return -8;
        }
        // Everything the first byte can break is judged at once.
        const uint8_t b0 = data[0];
        const uint8_t opcode = b0 & 0x0F;
        const bool fin = b0 & 0x80;
        const bool control = opcode >= 8;
        if (b0 & 0x70) return fail(close_protocol);
        if ((opcode > 2 && opcode < 8) || opcode > 10) return fail(close_protocol);
        if (control && !fin) return fail(close_protocol); // control frames are never cut
        // A continuation needs an open message; a new message needs none.
        if (opcode == 0 && !in_fragment) return fail(close_protocol);
        if ((opcode == 1 || opcode == 2) && in_fragment) return fail(close_protocol);

        if (len < 2) goto need_more_bytes;
        if (!(data[1] & 0x80)) return fail(close_protocol); // clients always mask
        length = data[1] & 0x7F;
        header = 2;
        if (control && length > 125) return fail(close_protocol);
        if (length == 126) {
            if (len < 4) goto need_more_bytes;
            length = static_cast<uint64_t>(data[2]) << 8 | data[3];
            header = 4;
        } else if (length == 127) {
            if (len < 10) goto need_more_bytes;
            if (data[2] & 0x80) return fail(close_protocol); // the top bit must be clear
            length = 0;
            for (int i = 2; i < 10; ++i)
                length = length << 8 | data[i];
            header = 10;
        }
        header += 4; // the masking key
        // The whole message counts, before any of it is relayed.
        if (!control && max_message != 0 && (opcode == 0 ? rx_message : 0) + length > max_message)
            return fail(close_too_big);
        // A frame longer than the buffer goes on as it arrives, from its
        // first payload byte on; one that fits is decoded whole.
        const bool streams = !control && rx_room != 0 && header + length > rx_room;
        if (len < header + (streams ? 1 : 0)) goto need_more_bytes;
        payload = data + header;
        if (!streams && length > len - header) goto need_more_bytes;

        if (opcode == 1 || opcode == 2) {
            if (fin && !streams) {
                // A whole message in one frame: a packet.
                piece.first = piece.last = true;
            } else {
                rx_opcode = opcode;
                rx_started = 0;
                rx_message = 0;
                rx_text = {};
                rx_carry_n = 0;
            }
        }
        if (!control && !(fin && opcode != 0 && !streams)) {
            rx_message += length;
            rx_fin = fin;
            uint64_t take = length;
            if (streams) {
                memcpy(rx_key, payload - 4, 4);
                take = std::min<uint64_t>(len - header, length);
                rx_left = length - take;
                rx_phase = static_cast<uint8_t>(take & 3);
            }
            unmask(payload, take, payload - 4);
            next = payload + take;
            result = take_piece(payload, take, rx_left == 0, true, length, out);
            if (result == -1) return -1;
            goto done;
        }
        unmask(payload, length, payload - 4);

        // The frame is whole: only now does it change the message state.
        if (opcode == 9) {
            uint8_t pong[2 + 125];
            pong[0] = 0x8A;
            pong[1] = static_cast<uint8_t>(length);
            memcpy(pong + 2, payload, length);
            tls.send(pong, static_cast<uint32_t>(2 + length)); // as the close reply
        }
        consume = control || length == 0;
    }

    payload = data + header;
    next = payload + length;
    out = payload;
    result = consume ? consumed : static_cast<int32_t>(length);

done:
    if (next < data + len) {
        more = 1;
        saved_byte = *next;
    }
    *next = 0;
    rx_end = next;
    payload = result == consumed ? next : out;
    return result;

need_more_bytes:
    need_more = 1;
    return static_cast<int32_t>(len);
}

uint8_t *ws_t::encode(uint8_t *dst, uint32_t capacity, const uint8_t *src, uint32_t &length) {
    if (dst == nullptr || src == nullptr || length == 0 || version == 0) return nullptr;
    const bool v76 = version < 13;
    // A tail is carried only inside a character of a text stream; a stream
    // that starts anew (utf8_sync 1) has none, whoever reset it.
    if (utf8_sync || tx_opcode != 1) tx_carry_n = 0;
    const uint32_t carry = tx_carry_n;

    // The carried bytes and the payload go behind room for the largest
    // header; a payload already 10 to 16 bytes into the area with room for
    // the carried bytes in front of it stays where it is.
    const uintptr_t offset = reinterpret_cast<uintptr_t>(src) - reinterpret_cast<uintptr_t>(dst);
    uint8_t *pos = offset >= max_header + carry && offset <= 16
                       ? dst + offset
                       : dst + (v76 ? max_header_76 : max_header) + carry;
    const uint64_t need = static_cast<uint64_t>(pos - dst) + length + (v76 ? 1 : 0);
    if (need > capacity) return nullptr;
    if (pos != src) memmove(pos, src, length);
    uint8_t *body = pos - carry;
    memcpy(body, tx_carry, carry);

    // Draft-76 receivers are validated the same way: their text frames carry
    // whole characters, everything else goes out in their binary frames.
    const uint32_t opcode = choose_opcode(pos, length);
    uint32_t size = carry + length;
    tx_carry_n = 0;
    if (tx_opcode == 1 && !utf8_sync && utf8_pending > 0) {
        // Hold back the unfinished character: its lead byte is one of the
        // last three bytes (it was validated, in this packet or carried).
        uint32_t tail = 1;
        while (tail < 3 && tail < size && (body[size - tail] & 0xC0) == 0x80)
            ++tail;
        if ((body[size - tail] & 0xC0) == 0xC0) {
            size -= tail;
            memcpy(tx_carry, body + size, tail);
            tx_carry_n = static_cast<uint8_t>(tail);
        }
    }
    if (size == 0) {
        length = 0;
        return nullptr;
    }

    if (v76 && opcode == 1) {
        // Valid UTF-8 never holds the end byte 0xFF.
        body[-1] = 0x00;
        body[size] = 0xFF;
        length = size + 2;
        return body - 1;
    }
    if (v76) {
        // Anything else goes out as the draft's binary frame, 0x80 and the
        // length in 7-bit groups, most significant first, so that no byte of
        // it can end a frame or start one.
        uint8_t *h = body;
        uint32_t rest = size;
        *--h = static_cast<uint8_t>(rest & 0x7F);
        while ((rest >>= 7) != 0)
            *--h = static_cast<uint8_t>(0x80 | (rest & 0x7F));
        *--h = 0x80;
        length = size + static_cast<uint32_t>(body - h);
        return h;
    }
    uint8_t *h;
    if (size < 126) {
        h = body - 2;
        h[1] = static_cast<uint8_t>(size);
    } else if (size <= 0xFFFF) {
        h = body - 4;
        h[1] = 126;
        h[2] = static_cast<uint8_t>(size >> 8);
        h[3] = static_cast<uint8_t>(size);
    } else {
        h = body - 10;
        h[1] = 127;
        h[2] = h[3] = h[4] = h[5] = 0;
        h[6] = static_cast<uint8_t>(size >> 24);
        h[7] = static_cast<uint8_t>(size >> 16);
        h[8] = static_cast<uint8_t>(size >> 8);
        h[9] = static_cast<uint8_t>(size);
    }
    h[0] = static_cast<uint8_t>(0x80 | opcode);
    length = size + static_cast<uint32_t>(body - h);
    return h;
}

uint8_t *ws_t::encode_piece(uint8_t *dst, uint32_t capacity, const uint8_t *src, uint32_t &length,
                            const ws_piece_t &piece) {
    const uint32_t size = length;
    length = 0;
    if (dst == nullptr || version == 0 || uint64_t(size) + max_piece_header + 1 > capacity)
        return nullptr;
    uint8_t *body = dst + max_piece_header;
    if (size != 0) memcpy(body, src, size);
    uint8_t *h = body;
    uint32_t tail = 0;
    if (version >= 13) {
        if (size < 126) {
            h -= 2;
            h[1] = static_cast<uint8_t>(size);
        } else if (size <= 0xFFFF) {
            h -= 4;
            h[1] = 126;
            h[2] = static_cast<uint8_t>(size >> 8);
            h[3] = static_cast<uint8_t>(size);
        } else {
            h -= 10;
            h[1] = 127;
            h[2] = h[3] = h[4] = h[5] = 0;
            h[6] = static_cast<uint8_t>(size >> 24);
            h[7] = static_cast<uint8_t>(size >> 16);
            h[8] = static_cast<uint8_t>(size >> 8);
            h[9] = static_cast<uint8_t>(size);
        }
        h[0] = static_cast<uint8_t>((piece.last ? 0x80 : 0) | (piece.first ? piece.opcode : 0));
    } else if (piece.opcode == 1) {
        // Draft-76 text: one frame for the whole message, 0x00 ... 0xFF.
        if (piece.first) *--h = 0x00;
        if (piece.last) body[size] = 0xFF, tail = 1;
    } else if (piece.frame) {
        // Draft-76 binary: 0x80 and the sender frame's length in 7-bit
        // groups, then as many bytes as it announced.
        uint64_t rest = piece.frame_length;
        *--h = static_cast<uint8_t>(rest & 0x7F);
        while ((rest >>= 7) != 0)
            *--h = static_cast<uint8_t>(0x80 | (rest & 0x7F));
        *--h = 0x80;
        tx_owed = piece.frame_length;
    }
    if (version < 13 && piece.opcode != 1) tx_owed -= std::min<uint64_t>(tx_owed, size);
    length = size + tail + static_cast<uint32_t>(body - h);
    return length != 0 ? h : nullptr;
}

uint32_t ws_t::choose_opcode(const uint8_t *data, uint32_t n) {
    if (tx_opcode != 1) return tx_opcode;
    // Marker packets go out binary; inside a character they break the stream.
    if ((n == 1 && data[0] == 0xFF) || (n == 2 && data[0] == 0x00 && data[1] == 0xFF)) {
        if (!utf8_sync && utf8_pending != 0) tx_opcode = 2;
        utf8_sync = 0;
        utf8_pending = 0;
        return 2;
    }

    uint32_t result = 1;
    int32_t pending = utf8_pending;
    uint32_t sync = utf8_sync;
    uint8_t lo = utf8_lo, hi = utf8_hi;
    uint32_t i = 0;
    while (i < n) {
        const uint8_t b = data[i++];
        if (b < 0x80) {
            if (!sync && pending != 0) goto invalid;
            sync = 0;
            pending = 0;
            // Plain ASCII runs are skipped a word at a time.
            uint64_t w;
            while (i + 8 <= n && (memcpy(&w, data + i, 8), (w & 0x8080808080808080ull) == 0))
                i += 8;
        } else if (b < 0xC0) {
            if (sync) {
                // Stray continuation bytes at the start of the stream (the
                // tail of a character sent before this receiver joined) only
                // make this packet binary.
                result = 2;
                if (--pending == 0) sync = 0;
                if (pending < 0) goto invalid;
                continue;
            }
            if (pending <= 0 || b < lo || b > hi) goto invalid;
            --pending;
            lo = 0x80;
            hi = 0xBF;
        } else {
            if (!sync && pending != 0) goto invalid;
            const int32_t follow = utf8_lead(b, lo, hi);
            if (follow == 0) {
                if (b < 0xF5 || !sync)
                    goto invalid; // C0, C1 (overlong) and F5-FF inside the stream
                // Bytes that never occur in UTF-8, at the start of the stream.
                sync = 0;
                pending = 0;
                result = 2;
                continue;
            }
            sync = 0;
            pending = follow;
        }
    }
    utf8_pending = pending;
    utf8_sync = sync;
    utf8_lo = lo;
    utf8_hi = hi;
    return result;

invalid:
    utf8_pending = -1;
    utf8_sync = 0;
    tx_opcode = 2;
    return 2;
}

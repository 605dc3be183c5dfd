// WebSocket state of one slot: the opening handshake (current protocol and
// draft-76), the frame codec, and the slot's transport channel as its last
// member (the decoder sends its control replies through it).
#pragma once
#include <cstdint>

#include "transport/tls.h"
#include "websocket/crypt.h"
#include "websocket/request.h"

struct ws_t {
    // decrypt() result: the frame was consumed and carries nothing to relay
    // (a ping, answered with a pong; a pong; an empty data frame). `payload`
    // then points just behind the frame; when `more` is set the next frame
    // starts there, otherwise the caller reads on.
    static constexpr int32_t consumed = -16;

    Q_CRYPT crypt;
    uint8_t saved_byte = 0;
    uint8_t is_ws = 0;
    uint8_t need_more = 0;
    uint8_t more = 0;
    uint8_t in_fragment = 0;
    uint32_t tx_opcode = 1;
    int32_t utf8_pending = 3;
    uint32_t utf8_sync = 1;
    // Written by the slot's reader, read by broadcasters framing for this slot.
    std::atomic<uint32_t> version{0};
    // Bounds of the next continuation byte of the outgoing character being
    // validated (narrower than 0x80-0xBF right after E0, ED, F0 and F4).
    uint8_t utf8_lo = 0x80;
    uint8_t utf8_hi = 0xBF;
    // The unfinished character at the end of the last packet of a text
    // stream: it goes out in front of the next packet, so that every text
    // frame is valid UTF-8 on its own. Empty while utf8_sync is 1.
    uint8_t tx_carry_n = 0;
    uint8_t tx_carry[3] = {};
    // The most bytes one incoming frame may take, header included: the
    // slot's receive buffer less its terminator byte. 0: no limit.
    uint32_t rx_room = 0;
    q_tls_t tls;

    ~ws_t() { is_ws = 0; }

    // Resets all outgoing codec state for a new connection: text, start of
    // the stream, nothing carried.
    void reset_tx() {
        tx_opcode = 1;
        utf8_pending = 3;
        utf8_sync = 1;
        utf8_lo = 0x80;
        utf8_hi = 0xBF;
        tx_carry_n = 0;
    }

    // Answers a whole opening request (ws_request_t::done) into out (2048
    // bytes, zero-filled): > 0 reply length to send as it is; <= 0 not an
    // acceptable WebSocket opening. Sets version to 13 or 8.
    int upgrade(const ws_request_t &request, char *out);
    // The same for a request held in one buffer (length bytes); bytes behind
    // the request's end are ignored, a request without its end is refused.
    int upgrade(const char *request, uint32_t length, char *out);
    int upgrade_76(const ws_request_t &request, char *out);

    // Decodes one client frame in place at data (len bytes, one writable
    // byte behind them). Results: n > 0 payload bytes at `payload` followed
    // by a zero (for draft-76 too: n counts the text only); `len` with
    // need_more set (incomplete: keep the bytes, read more, call again from
    // the same byte); `consumed` (see above); -8 the connection closed (a
    // close frame, answered); -1 a protocol error: the connection must end,
    // and for the current protocol the close frame with its reason (1002,
    // or 1009 for a frame longer than rx_room) has been sent. When `more`
    // is set after n > 0 the next frame starts at payload + n. Control
    // replies go out through tls.send, whose send lock keeps them whole.
    int32_t decrypt(uint8_t *data, uint32_t len, uint8_t *&payload);
    // Frames src (length bytes; never inside dst's area unless 10 to 16
    // bytes into it) inside dst[0, capacity), behind the carried bytes of an
    // unfinished character: the start of the frame and its length in
    // `length`. Draft-76 receivers get text frames (0x00 ... 0xFF) of valid
    // UTF-8 only, anything else as binary frames (0x80, the length in 7-bit
    // groups). Null when nothing is to be sent: the frame does not fit (the
    // payload and the carried bytes may take capacity - 10 bytes for the
    // current protocol, capacity - 7 for draft-76), or the packet only
    // continues an unfinished character (its bytes are kept for the next).
    // Called under the receiver's send lock.
    uint8_t *encode(uint8_t *dst, uint32_t capacity, const uint8_t *src, uint32_t &length);
    // 1 (text) or 2 (binary) for the next outgoing packet of this receiver,
    // validating its stream as UTF-8 across packets; 2 for good once the
    // stream breaks the rules.
    uint32_t choose_opcode(const uint8_t *data, uint32_t n);
    // Sends the close frame with code, sets version 0 and returns -1.
    int32_t fail(uint16_t code);
    // The close frame with code for this connection's protocol (draft-76:
    // its closing handshake, 0xFF 0x00) into out: its length, or 0 when the
    // connection speaks no WebSocket or is closed already. Sends nothing.
    uint32_t close_frame(uint16_t code, uint8_t (&out)[4]) const;
};

// Standard base64 (RFC 4648) with padding; returns the characters written,
// text zero-terminated; n <= 0 writes just the zero.
int base64_encode(const uint8_t *data, int n, char *text);

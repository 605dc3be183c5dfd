// WebSocket state of one slot: the opening handshake (current protocol and
// draft-76), the frame codec, and the slot's transport channel as its last
// member (the decoder sends its control replies through it).
#pragma once
#include <cstdint>

#include "transport/tls.h"
#include "websocket/crypt.h"
#include "websocket/request.h"

// Where one piece of a message that travels in pieces stands in it: a
// message longer than the receive buffer, or one its sender fragmented.
// A message that is one piece (first and last) travels as a packet instead.
struct ws_piece_t {
    uint8_t opcode = 2; // the message's: 1 text (valid UTF-8 as a whole), 2 binary
    bool first = false; // opens the message
    bool last = false;  // ends it
    // Starts one of the sender's frames, of frame_length payload bytes
    // (draft-76 receivers frame binary data per sender frame).
    bool frame = false;
    uint64_t frame_length = 0;
};

// Well-formedness of UTF-8 text that arrives in pieces.
struct utf8_check_t {
    int8_t pending = 0; // continuation bytes the open character still needs
    uint8_t have = 0;   // bytes of the open character seen
    uint8_t lo = 0x80;  // bounds of its next continuation byte
    uint8_t hi = 0xBF;
    // false at the first byte that breaks the rules (the state is then spent).
    bool scan(const uint8_t *p, uint64_t n);
};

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
    // The largest message a client may send, in payload bytes: a frame that
    // would take its message past it is refused with 1009. 0: no limit.
    uint64_t max_message = uint64_t(64) << 20;

    // ---- a message that arrives in pieces (the reader's) ----
    // Payload bytes of the frame in progress still to come, when that frame
    // is longer than rx_room and is decoded as it arrives.
    uint64_t rx_left = 0;
    uint8_t rx_key[4] = {};
    uint8_t rx_phase = 0;    // the mask's offset at the next payload byte
    uint8_t rx_fin = 0;      // the frame in progress ends its message
    uint8_t rx_started = 0;  // a piece of the open message went out
    uint8_t rx_opcode = 2;   // the open message's opcode
    uint64_t rx_message = 0; // payload bytes the open message announced so far
    utf8_check_t rx_text;    // a text message in pieces is checked as it goes
    // The unfinished character at the end of the last text piece: it goes
    // out in front of the next piece, so that every cut leaves whole text.
    uint8_t rx_carry_n = 0;
    uint8_t rx_carry[3] = {};
    // Set by decrypt with every payload: its place in the message, and where
    // the bytes decrypt took end (the next frame, when `more` is set).
    ws_piece_t piece;
    uint8_t *rx_end = nullptr;

    // ---- a message going out in pieces (guarded with the outgoing state) ----
    // Draft-76: payload bytes the binary frame in progress still owes.
    uint64_t tx_owed = 0;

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
    //
    // A message longer than rx_room, or fragmented by its sender, comes out
    // in pieces as its bytes arrive: `piece` says where each stands, and a
    // last piece may be empty (n = 0). The next frame then starts at rx_end,
    // not at payload + n. A text message in pieces must be well-formed
    // UTF-8 (else 1007); each piece ends on a whole character, the rest
    // going out in front of the next piece. For that, while rx_left is set,
    // the data must have 3 writable bytes in front of it. A frame that would
    // take its message past max_message is refused with 1009 (-1) before
    // any of it comes out. msg_open() tells whether a message is open.
    int32_t decrypt(uint8_t *data, uint32_t len, uint8_t *&payload);
    bool msg_open() const { return rx_left != 0 || in_fragment != 0; }
    // Forgets the open incoming message (a new connection).
    void reset_rx() {
        in_fragment = need_more = more = 0;
        rx_left = rx_message = 0;
        rx_started = rx_carry_n = 0;
    }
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
    // Frames one piece of a message (src, length bytes; may be 0) inside
    // dst[0, capacity) for this receiver, with the message's own opcode:
    // the first piece as a frame of that opcode with FIN clear, the rest as
    // continuation frames, FIN on the last. Draft-76 receivers get a text
    // message as one 0x00 ... 0xFF frame written piece by piece, binary data
    // as one length-prefixed frame per sender frame. The start of what goes
    // out and its length in `length`; null when nothing does. Needs
    // capacity >= length + 12. Leaves the receiver's own text state alone.
    // Called under the receiver's send lock.
    uint8_t *encode_piece(uint8_t *dst, uint32_t capacity, const uint8_t *src, uint32_t &length,
                          const ws_piece_t &piece);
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
    // decrypt's step for one piece of an open message.
    int32_t take_piece(uint8_t *p, uint64_t avail, bool ends_frame, bool frame_start,
                       uint64_t frame_length, uint8_t *&out);
};

// Standard base64 (RFC 4648) with padding; returns the characters written,
// text zero-terminated; n <= 0 writes just the zero.
int base64_encode(const uint8_t *data, int n, char *text);

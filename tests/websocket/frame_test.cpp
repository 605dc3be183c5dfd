#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "websocket/ws.h"

using bytes = std::vector<uint8_t>;

namespace {
bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
bytes text(const std::string &s) {
    return bytes(s.begin(), s.end());
}

// A client frame: first byte b0, the payload masked with key (no mask when
// key is null), with the shortest length form unless `form` forces 126/127.
bytes frame(uint8_t b0, const bytes &payload, const uint8_t *key, int form = 0) {
    bytes f{b0};
    uint8_t m = key ? 0x80 : 0;
    size_t n = payload.size();
    if (form == 127 || n > 0xFFFF) {
        f.push_back(m | 127);
        for (int i = 7; i >= 0; --i)
            f.push_back(static_cast<uint8_t>(uint64_t(n) >> (8 * i)));
    } else if (form == 126 || n > 125) {
        f.push_back(m | 126);
        f.push_back(static_cast<uint8_t>(n >> 8));
        f.push_back(static_cast<uint8_t>(n));
    } else {
        f.push_back(static_cast<uint8_t>(m | n));
    }
    if (key) f.insert(f.end(), key, key + 4);
    for (size_t i = 0; i < n; ++i)
        f.push_back(key ? payload[i] ^ key[i % 4] : payload[i]);
    return f;
}

const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};

// One slot's state with its channel on a real socket pair: what decrypt
// sends through tls.send arrives at `peer`.
struct Codec : testing::Test {
    ws_t ws;
    int peer = -1;
    bytes buf; // the read: data and one writable byte behind it

    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ws.tls.so = sv[0];
        peer = sv[1];
        ws.version = 13;
    }
    void TearDown() override { ::close(peer); }

    bytes sent() {
        bytes out(4096);
        ssize_t n = recv(peer, out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    // Decodes `data` as one read; the payload (or the rest for `consumed`)
    // is returned through `payload`.
    int32_t decode(const bytes &data, uint8_t *&payload, uint32_t len = UINT32_MAX) {
        // A block of its own exact size: a read past it is caught.
        bytes exact(data.size() + 1, 0xEE);
        std::copy(data.begin(), data.end(), exact.begin());
        buf = std::move(exact);
        return ws.decrypt(buf.data(), len == UINT32_MAX ? static_cast<uint32_t>(data.size()) : len,
                          payload);
    }
};
} // namespace

TEST_F(Codec, Rfc6455MaskedHello) {
    const bytes hello = {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
    uint8_t *p = nullptr;
    ASSERT_EQ(decode(hello, p), 5);
    EXPECT_EQ(p, buf.data() + 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p)), "Hello"); // zero-terminated
    EXPECT_EQ(ws.more, 0);
    EXPECT_EQ(ws.need_more, 0);
}

TEST_F(Codec, UnmaskEveryLengthClass) {
    // Around the 64-byte blocks, the 8-byte steps and the single bytes.
    for (size_t n : {1, 3, 7, 8, 9, 15, 63, 64, 65, 71, 72, 127, 128, 129, 200, 4096, 70000}) {
        bytes payload(n);
        for (size_t i = 0; i < n; ++i)
            payload[i] = static_cast<uint8_t>(i * 7 + 3);
        uint8_t *p = nullptr;
        ASSERT_EQ(decode(frame(0x82, payload, key), p), static_cast<int32_t>(n));
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), p)) << n;
        EXPECT_EQ(p[n], 0);
    }
}

TEST_F(Codec, TwoFramesInOneRead) {
    const bytes first = frame(0x81, text("abc"), key), second = frame(0x82, text("defgh"), key);
    bytes data = first + second;
    uint8_t *p = nullptr;
    ASSERT_EQ(decode(data, p), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p)), "abc");
    EXPECT_EQ(ws.more, 1);
    EXPECT_EQ(ws.saved_byte, 0x82); // the second frame's first byte, now the terminator
    uint8_t *next = p + 3;
    uint32_t rest = static_cast<uint32_t>(buf.data() + data.size() - next);
    ASSERT_EQ(ws.decrypt(next, rest, p), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p)), "defgh");
    EXPECT_EQ(ws.more, 0);
}

TEST_F(Codec, IncompleteAtEveryCut) {
    // Every proper prefix waits for more and leaves the data as it was;
    // the whole frame then decodes from the same first byte.
    const bytes frames[] = {
        frame(0x81, text("Hello"), key),
        frame(0x82, bytes(300, 0x41), key),      // 126 length form, masked
        frame(0x82, bytes(200, 0x42), key, 127), // 127 length form
        frame(0x89, text("ping"), key),
    };
    for (const bytes &f : frames) {
        for (uint32_t cut = 1; cut < f.size(); ++cut) {
            uint8_t *p = nullptr;
            // Only the prefix is in the buffer, so a read past it is caught.
            const bytes prefix(f.begin(), f.begin() + cut);
            ASSERT_EQ(decode(prefix, p), static_cast<int32_t>(cut)) << cut;
            EXPECT_EQ(ws.need_more, 1);
            EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), buf.begin())) << cut;
        }
        uint8_t *p = nullptr;
        EXPECT_NE(decode(f, p), static_cast<int32_t>(f.size()));
        EXPECT_EQ(ws.need_more, 0);
    }
    sent();
}

TEST_F(Codec, LongFormIsReadWhole) {
    // The 64-bit length counts whole: 2^32 + 3 is no 3-byte frame. With no
    // limits such a frame just waits for its bytes.
    ws.max_message = 0;
    bytes f = frame(0x82, text("xyz"), key, 127);
    f[5] = 0x01;
    uint8_t *p = nullptr;
    EXPECT_EQ(decode(f, p), static_cast<int32_t>(f.size()));
    EXPECT_EQ(ws.need_more, 1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Codec, MessageOverTheLimitClosesWith1009) {
    ws.max_message = 100;
    uint8_t *p = nullptr;
    EXPECT_EQ(decode(frame(0x82, bytes(100, 'a'), key), p), 100);
    // One byte more is refused from its header alone, as is a 64-bit length
    // that would be a small one if cut to 32 bits, and a message that grows
    // past the limit in fragments.
    bytes huge = frame(0x82, text("abc"), key, 127);
    huge[5] = 0x01;
    for (const bytes &f : {frame(0x82, bytes(101, 'a'), key), huge,
                           frame(0x02, bytes(60, 'a'), key) + frame(0x80, bytes(41, 'a'), key)}) {
        ws.reset_rx();
        ws.version = 13;
        int32_t r = decode(f, p, 10 + (f[0] == 0x02 ? 60 : 0));
        if (r > 0) r = ws.decrypt(ws.rx_end, static_cast<uint32_t>(buf.data() + 70 - ws.rx_end), p);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(sent(), (bytes{0x88, 0x02, 0x03, 0xF1}));
        EXPECT_EQ(ws.version, 0u);
    }
}

namespace {
// What a message in pieces came to: the pieces' bytes and their flags.
struct pieces_t {
    bytes data;
    std::vector<ws_piece_t> at;
    std::vector<size_t> sizes;
    int32_t end = 0; // the last negative result, 0 if none
};

// Feeds `stream` to the decoder in reads of the given sizes (the last one
// repeated), as the reader does: an incomplete frame stays at the buffer's
// start, and a frame that arrives in pieces is read 4 bytes in.
pieces_t feed(ws_t &ws, const bytes &stream, std::vector<uint32_t> reads, uint32_t cap) {
    pieces_t o;
    bytes buf(cap + 1);
    uint32_t keep = 0, at = 0, i = 0;
    while (at < stream.size() && o.end == 0) {
        uint8_t *base = buf.data() + (ws.rx_left != 0 ? 4 : 0);
        const uint32_t room = cap - keep - static_cast<uint32_t>(base - buf.data());
        const uint32_t want = reads[std::min<size_t>(i++, reads.size() - 1)];
        const uint32_t n = std::min<uint32_t>({want, room, uint32_t(stream.size() - at)});
        memcpy(base + keep, stream.data() + at, n);
        at += n;
        uint8_t *frame = base;
        uint32_t len = keep + n;
        keep = 0;
        for (;;) {
            uint8_t *p = nullptr;
            const int32_t r = ws.decrypt(frame, len, p);
            if (r == ws_t::consumed) {
                if (!ws.more) break;
                len -= static_cast<uint32_t>(p - frame);
                frame = p;
                continue;
            }
            if (r < 0) {
                o.end = r;
                break;
            }
            if (ws.need_more) {
                memmove(buf.data(), frame, len);
                keep = len;
                break;
            }
            o.data.insert(o.data.end(), p, p + r);
            o.at.push_back(ws.piece);
            o.sizes.push_back(static_cast<size_t>(r));
            if (!ws.more) break;
            len -= static_cast<uint32_t>(ws.rx_end - frame);
            frame = ws.rx_end;
        }
    }
    return o;
}

bool valid_utf8(const bytes &b) {
    utf8_check_t c;
    return c.scan(b.data(), b.size()) && c.pending == 0;
}
} // namespace

TEST_F(Codec, LongMessagesComeOutInPiecesAtEverySplit) {
    // Text of characters of every length, so that reads end inside them;
    // binary in one frame and in three fragments.
    std::string t;
    for (int i = 0; t.size() < 600; ++i)
        t += i % 4 == 0   ? "a"
             : i % 4 == 1 ? "\xc3\xa9"
             : i % 4 == 2 ? "\xe2\x9c\x93"
                          : "\xf0\x9d\x84\x9e";
    const bytes txt = text(t);
    bytes bin(600);
    for (size_t i = 0; i < bin.size(); ++i)
        bin[i] = static_cast<uint8_t>(i * 7);
    const bytes split = frame(0x02, bytes(bin.begin(), bin.begin() + 250), key) +
                        frame(0x89, text("p"), key) +
                        frame(0x00, bytes(bin.begin() + 250, bin.begin() + 260), key) +
                        frame(0x80, bytes(bin.begin() + 260, bin.end()), key);
    const bytes after = frame(0x81, text("next"), key);
    struct {
        bytes stream, payload;
        uint8_t opcode;
    } cases[] = {{frame(0x81, txt, key) + after, txt, 1},
                 {frame(0x82, bin, key) + after, bin, 2},
                 {split + after, bin, 2}};
    for (auto &c : cases) {
        for (uint32_t cut = 1; cut < c.stream.size(); ++cut) {
            ws_t w;
            w.version = 13;
            w.rx_room = 199; // a read takes at most 199 bytes: the frame never fits
            const pieces_t o = feed(w, c.stream, {cut, 199}, 199);
            SCOPED_TRACE(cut);
            ASSERT_EQ(o.end, 0);
            ASSERT_GE(o.at.size(), 3u);
            // The message, then the next one whole.
            EXPECT_EQ(o.data, c.payload + text("next"));
            EXPECT_TRUE(o.at.front().first);
            EXPECT_TRUE(o.at.back().first && o.at.back().last);
            for (size_t i = 0; i + 1 < o.at.size(); ++i) {
                EXPECT_EQ(o.at[i].first, i == 0);
                EXPECT_EQ(o.at[i].last, i + 2 == o.at.size());
                EXPECT_EQ(o.at[i].opcode, c.opcode);
            }
            if (c.opcode == 1) {
                // Every piece ends on a whole character.
                size_t from = 0;
                for (size_t size : o.sizes) {
                    EXPECT_TRUE(
                        valid_utf8(bytes(o.data.begin() + from, o.data.begin() + from + size)));
                    from += size;
                }
            }
        }
    }
}

TEST_F(Codec, TextInPiecesMustBeUtf8) {
    ws.rx_room = 64;
    uint8_t *p = nullptr;
    bytes bad(100, 'a');
    bad[80] = 0xC0;
    EXPECT_GT(decode(frame(0x81, bad, key), p, 70), 0); // the start goes on
    EXPECT_EQ(ws.decrypt(buf.data() + 70, 30 + 8, p), -1);
    EXPECT_EQ(sent(), (bytes{0x88, 0x02, 0x03, 0xEF})); // 1007
    // A text message that ends inside a character is refused as well.
    ws.reset_rx();
    ws.version = 13;
    const bytes cut = frame(0x01, text("ab\xc3"), key) + frame(0x80, text(""), key);
    EXPECT_EQ(feed(ws, cut, {1000}, 200).end, -1);
    EXPECT_EQ(sent(), (bytes{0x88, 0x02, 0x03, 0xEF}));
}

TEST_F(Codec, EncodePieces) {
    bytes dst(64, 0);
    uint32_t n = 2;
    ws_piece_t first{1, true, false, true, 5};
    const bytes ab = text("ab");
    auto out = [&](uint8_t *h) { return h ? bytes(h, h + n) : bytes{}; };
    EXPECT_EQ(out(ws.encode_piece(dst.data(), 64, ab.data(), n, first)),
              (bytes{0x01, 0x02, 'a', 'b'}));
    n = 2;
    ws_piece_t mid{1, false, false, false, 0};
    EXPECT_EQ(out(ws.encode_piece(dst.data(), 64, ab.data(), n, mid)),
              (bytes{0x00, 0x02, 'a', 'b'}));
    n = 0;
    ws_piece_t last{1, false, true, false, 0};
    EXPECT_EQ(out(ws.encode_piece(dst.data(), 64, nullptr, n, last)), (bytes{0x80, 0x00}));
    // Too little room: nothing.
    n = 2;
    EXPECT_EQ(ws.encode_piece(dst.data(), 13, ab.data(), n, mid), nullptr);
    // Draft-76: text as one frame written piece by piece; binary as one
    // length-prefixed frame per sender frame, its bytes owed until they came.
    ws.version = 8;
    n = 2;
    EXPECT_EQ(out(ws.encode_piece(dst.data(), 64, ab.data(), n, first)), (bytes{0x00, 'a', 'b'}));
    n = 2;
    EXPECT_EQ(out(ws.encode_piece(dst.data(), 64, ab.data(), n, last)), (bytes{'a', 'b', 0xFF}));
    n = 2;
    ws_piece_t bin{2, true, false, true, 200};
    EXPECT_EQ(out(ws.encode_piece(dst.data(), 64, ab.data(), n, bin)),
              (bytes{0x80, 0x81, 0x48, 'a', 'b'}));
    EXPECT_EQ(ws.tx_owed, 198u);
}

TEST_F(Codec, CloseFrame) {
    uint8_t *p = nullptr;
    const bytes close = {0x88, 0x80, 1, 2, 3, 4};
    EXPECT_EQ(decode(close, p), -8);
    EXPECT_EQ(sent(), (bytes{0x88, 0x02, 0x03, 0xE8}));
    EXPECT_EQ(ws.version, 0u);
    // Every later call: -8, nothing sent, the data untouched.
    const bytes hello = frame(0x81, text("Hello"), key);
    EXPECT_EQ(decode(hello, p), -8);
    EXPECT_EQ(buf, hello + bytes{0xEE});
    EXPECT_TRUE(sent().empty());
}

TEST_F(Codec, ProtocolErrorsCloseWith1002) {
    // Each breaks a rule of the protocol: the close frame with 1002 goes out
    // and the connection ends; nothing of it is decoded.
    const bytes long_length = bytes{0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 3} + bytes(key, key + 4);
    struct Case {
        const char *what;
        bytes data;
        bool open_message; // a fragmented message is open before it
    } cases[] = {
        {"RSV1", frame(0xC1, text("a"), key), false},
        {"RSV2", frame(0xA1, text("a"), key), false},
        {"RSV3", frame(0x91, text("a"), key), false},
        {"reserved data opcode", frame(0x83, {}, key), false},
        {"reserved data opcode", frame(0x87, {}, key), false},
        {"reserved control opcode", frame(0x8B, {}, key), false},
        {"reserved control opcode", frame(0x8F, {}, key), false},
        {"close without FIN", frame(0x08, {}, key), false},
        {"ping without FIN", frame(0x09, {}, key), false},
        {"pong without FIN", frame(0x0A, {}, key), false},
        {"ping longer than 125", frame(0x89, bytes(126, 'p'), key), false},
        {"unmasked", frame(0x81, text("Hello"), nullptr), false},
        {"unmasked, header only", {0x81, 0x05}, false},
        {"top bit of a 64-bit length", long_length, false},
        {"continuation with no open message", frame(0x80, text("a"), key), false},
        {"text inside an open message", frame(0x81, text("a"), key), true},
        {"binary inside an open message", frame(0x02, text("a"), key), true},
    };
    for (const Case &c : cases) {
        ws.version = 13;
        ws.in_fragment = c.open_message;
        uint8_t *p = nullptr;
        EXPECT_EQ(decode(c.data, p), -1) << c.what;
        EXPECT_EQ(sent(), (bytes{0x88, 0x02, 0x03, 0xEA})) << c.what;
        EXPECT_EQ(ws.version, 0u) << c.what;
    }
}

TEST_F(Codec, Continuation) {
    uint8_t *p = nullptr;
    EXPECT_EQ(decode(frame(0x01, text("ab"), key), p), 2); // text without FIN starts a message
    EXPECT_EQ(ws.in_fragment, 1);
    EXPECT_EQ(decode(frame(0x00, text("cd"), key), p), 2);
    EXPECT_EQ(decode(frame(0x89, text("x"), key), p), ws_t::consumed); // a ping in between
    EXPECT_EQ(decode(frame(0x80, text("ef"), key), p), 2);             // the final continuation
    EXPECT_EQ(ws.in_fragment, 0);
    EXPECT_EQ(decode(frame(0x82, text("gh"), key), p), 2); // a new message
    // A message start cut short is decoded from its first byte again: the
    // state changes only once the frame is whole.
    const bytes start = frame(0x02, text("ij"), key);
    EXPECT_EQ(decode(start, p, 3), 3);
    EXPECT_EQ(ws.in_fragment, 0);
    EXPECT_EQ(decode(start, p), 2);
    EXPECT_EQ(ws.in_fragment, 1);
    EXPECT_EQ(sent(), (bytes{0x8A, 0x01, 'x'}));
    EXPECT_EQ(decode(frame(0x80, text("kl"), key), p), 2);
    EXPECT_EQ(decode(frame(0x80, text("a"), key), p), -1); // no message is open now
}

TEST_F(Codec, PingPongAndEmptyFramesAreConsumed) {
    // Each is consumed with nothing to relay; `payload` points behind it, and
    // the next frame of the same read decodes from there.
    struct Case {
        bytes control;
        bytes reply;
    } cases[] = {
        {frame(0x89, text("are you there"), key), bytes{0x8A, 13} + text("are you there")},
        {frame(0x89, {}, key), {0x8A, 0x00}},
        {frame(0x89, bytes(125, 0x5A), key), bytes{0x8A, 125} + bytes(125, 0x5A)},
        {frame(0x8A, text("late"), key), {}},
        {frame(0x81, {}, key), {}},
        {frame(0x82, {}, key), {}},
    };
    for (const Case &c : cases) {
        const bytes data = c.control + frame(0x81, text("next"), key);
        uint8_t *p = nullptr;
        ASSERT_EQ(decode(data, p), ws_t::consumed);
        EXPECT_EQ(p, buf.data() + c.control.size());
        EXPECT_EQ(ws.more, 1);
        EXPECT_EQ(sent(), c.reply);
        ASSERT_EQ(ws.decrypt(p, static_cast<uint32_t>(data.size() - c.control.size()), p), 4);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(p)), "next");

        // Alone in the read: consumed without `more`, the caller reads on.
        ASSERT_EQ(decode(c.control, p), ws_t::consumed);
        EXPECT_EQ(ws.more, 0);
        EXPECT_EQ(p, buf.data() + c.control.size());
        EXPECT_EQ(sent(), c.reply);
        EXPECT_EQ(ws.version, 13u);
    }
}

TEST_F(Codec, Draft76Decoding) {
    ws.version = 8;
    uint8_t *p = nullptr;
    // The result counts the text only; a zero follows it.
    ASSERT_EQ(decode({0x00, 0x68, 0x69, 0xFF}, p), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p)), "hi");
    EXPECT_EQ(ws.more, 0);
    // Incomplete frames wait, also one cut right after its first byte.
    EXPECT_EQ(decode({0x00, 0x68, 0x69}, p), 3);
    EXPECT_EQ(ws.need_more, 1);
    EXPECT_EQ(decode({0x00}, p), 1);
    EXPECT_EQ(ws.need_more, 1);
    EXPECT_EQ(decode({0xFF, 0x00}, p), -1);
    EXPECT_EQ(ws.version, 8u);

    // Three frames in one read, walked as the relay does: the next frame
    // starts at payload + n.
    const bytes data = {0x00, 'a', 0xFF, 0x00, 'b', 'c', 0xFF, 0x00, 'd', 'e', 'f', 0xFF};
    ASSERT_EQ(decode(data, p), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p)), "a");
    EXPECT_EQ(ws.more, 1);
    uint8_t *end = buf.data() + data.size();
    ASSERT_EQ(ws.decrypt(p + 1, static_cast<uint32_t>(end - (p + 1)), p), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p)), "bc");
    ASSERT_EQ(ws.decrypt(p + 2, static_cast<uint32_t>(end - (p + 2)), p), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p)), "def");
    EXPECT_EQ(ws.more, 0);

    // A text that fills the buffer without its end byte can never end.
    ws.rx_room = 4;
    EXPECT_EQ(decode({0x00, 'a', 'b'}, p), 3);
    EXPECT_EQ(decode({0x00, 'a', 'b', 'c'}, p), -1);
    EXPECT_TRUE(sent().empty()); // draft-76 has no close frame

    EXPECT_EQ(decode({0x00, 0xFF}, p), -8);
    EXPECT_EQ(ws.version, 0u);
}

TEST_F(Codec, EncodeHeaders) {
    struct Case {
        uint32_t n;
        bytes header;
    } cases[] = {
        {1, {0x81, 0x01}},
        {125, {0x81, 0x7D}},
        {126, {0x81, 0x7E, 0x00, 0x7E}},
        {65535, {0x81, 0x7E, 0xFF, 0xFF}},
        {65536, {0x81, 0x7F, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        ws_t rx;
        rx.version = 13;
        const bytes payload(c.n, 'a');
        bytes area(c.n + 16);
        uint32_t length = c.n;
        uint8_t *f =
            rx.encode(area.data(), static_cast<uint32_t>(area.size()), payload.data(), length);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(length, c.n + c.header.size());
        EXPECT_EQ(bytes(f, f + c.header.size()), c.header) << c.n;
        EXPECT_EQ(f + c.header.size(), area.data() + 10); // behind the fixed head-room
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), f + c.header.size()));
    }
}

TEST_F(Codec, EncodeRoomAndPlacement) {
    bytes area(100);
    const bytes payload(100, 'a');
    struct Case {
        uint32_t version, n;
        bool fits;
    } cases[] = {
        {13, 90, true},
        {13, 91, false},
        {8, 93, true},
        {8, 94, false},
    };
    for (const Case &c : cases) {
        ws.version = c.version;
        uint32_t length = c.n;
        EXPECT_EQ(ws.encode(area.data(), 100, payload.data(), length) != nullptr, c.fits)
            << c.version << " " << c.n;
    }
    ws.version = 8;
    uint32_t length = 2;
    uint8_t *f = ws.encode(area.data(), 100, text("hi").data(), length);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(bytes(f, f + 4), (bytes{0x00, 0x68, 0x69, 0xFF}));

    // A payload already 10 to 16 bytes into the area is framed where it lies.
    ws.version = 13;
    for (size_t at : {10, 13, 16}) {
        memcpy(area.data() + at, "hello", 5);
        length = 5;
        f = ws.encode(area.data(), 100, area.data() + at, length);
        EXPECT_EQ(f, area.data() + at - 2);
        EXPECT_EQ(bytes(f, f + 7), (bytes{0x81, 5, 'h', 'e', 'l', 'l', 'o'}));
    }

    ws.version = 0;
    length = 2;
    EXPECT_EQ(ws.encode(area.data(), 100, payload.data(), length), nullptr);
    ws.version = 13;
    length = 0;
    EXPECT_EQ(ws.encode(area.data(), 100, payload.data(), length), nullptr);
}

TEST_F(Codec, Draft76OutputCannotBeForged) {
    // Only valid UTF-8 goes out inside 0x00 ... 0xFF; anything else as the
    // draft's binary frame, whose length bytes hold no frame boundary.
    struct Case {
        bytes packet;
        bytes frame;
    } cases[] = {
        {text("hi"), bytes{0x00} + text("hi") + bytes{0xFF}},
        {bytes{'A', 0xFF, 0x00} + text("injected message"),
         bytes{0x80, 19, 'A', 0xFF, 0x00} + text("injected message")},
        {{0xFF}, {0x80, 0x01, 0xFF}},
        {{0x00, 0xFF}, {0x80, 0x02, 0x00, 0xFF}},
        {bytes(200, 0xFE), bytes{0x80, 0x81, 0x48} + bytes(200, 0xFE)},
        {bytes(16384, 0xC0), bytes{0x80, 0x81, 0x80, 0x00} + bytes(16384, 0xC0)},
    };
    for (const Case &c : cases) {
        ws_t rx;
        rx.version = 8;
        bytes area(c.packet.size() + 16);
        uint32_t length = static_cast<uint32_t>(c.packet.size());
        uint8_t *f =
            rx.encode(area.data(), static_cast<uint32_t>(area.size()), c.packet.data(), length);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(bytes(f, f + length), c.frame) << c.packet.size();
    }
}

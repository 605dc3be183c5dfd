#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websocket/ws.h"

namespace {
// Strict UTF-8, written from the code point ranges (not from the codec's
// byte table): shortest form, no surrogates, nothing past U+10FFFF.
bool valid_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = static_cast<uint8_t>(s[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? b : b & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            const uint8_t c = static_cast<uint8_t>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

struct Frame {
    int opcode; // 1 text, 2 binary; 0 for a draft-76 frame
    std::string payload;
};

// One receiver with a send half of the relay's size; each packet is framed
// and read back as the receiver's client would.
struct Receiver {
    static constexpr uint32_t packet_length = 64;
    ws_t ws;
    std::vector<uint8_t> half = std::vector<uint8_t>(packet_length + 16);
    std::vector<Frame> frames;

    explicit Receiver(uint32_t version = 13) { ws.version = version; }

    // False when encode had nothing to send.
    bool send(const std::string &packet) {
        uint32_t length = static_cast<uint32_t>(packet.size());
        const uint8_t *f = ws.encode(half.data(), static_cast<uint32_t>(half.size()),
                                     reinterpret_cast<const uint8_t *>(packet.data()), length);
        if (f == nullptr) return false;
        EXPECT_GE(f, half.data());
        EXPECT_LE(f + length, half.data() + half.size());
        if (ws.version == 8) {
            EXPECT_EQ(f[0], 0x00);
            EXPECT_EQ(f[length - 1], 0xFF);
            frames.push_back({0, std::string(reinterpret_cast<const char *>(f) + 1, length - 2)});
        } else {
            EXPECT_EQ(f[1], length - 2); // short packets: 7-bit length
            frames.push_back(
                {f[0] & 0x0F, std::string(reinterpret_cast<const char *>(f) + 2, length - 2)});
            EXPECT_EQ(f[0] & 0xF0, 0x80);
        }
        return true;
    }
    std::string received() const {
        std::string all;
        for (const Frame &f : frames)
            all += f.payload;
        return all;
    }
    // Every text frame is a valid message on its own.
    void expect_valid_text() const {
        for (const Frame &f : frames) {
            if (f.opcode != 2) {
                EXPECT_TRUE(valid_utf8(f.payload)) << f.payload;
            }
        }
    }
};

const std::string mixed = "a\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80z"; // a, Zhe, Euro sign, emoji, z
} // namespace

TEST(Carry, CharacterSplitAtEveryPositionIntoTwoPackets) {
    for (uint32_t version : {13u, 8u}) {
        for (size_t cut = 1; cut < mixed.size(); ++cut) {
            Receiver r(version);
            r.send(mixed.substr(0, cut));
            r.send(mixed.substr(cut));
            EXPECT_EQ(r.received(), mixed) << cut;
            r.expect_valid_text();
            for (const Frame &f : r.frames)
                EXPECT_NE(f.opcode, 2) << cut;
            EXPECT_EQ(r.ws.tx_carry_n, 0);
        }
    }
}

TEST(Carry, FourByteCharacterAcrossThreePackets) {
    const std::string emoji = "x\xF0\x9F\x98\x80y";
    for (size_t i = 1; i < emoji.size(); ++i) {
        for (size_t j = i + 1; j < emoji.size(); ++j) {
            Receiver r;
            r.send(emoji.substr(0, i));
            r.send(emoji.substr(i, j - i));
            r.send(emoji.substr(j));
            EXPECT_EQ(r.received(), emoji) << i << " " << j;
            r.expect_valid_text();
        }
    }
    // Packets that only continue the character send nothing until it is whole.
    Receiver r;
    EXPECT_FALSE(r.send("\xF0"));
    EXPECT_FALSE(r.send("\x9F"));
    EXPECT_FALSE(r.send("\x98"));
    EXPECT_EQ(r.ws.tx_carry_n, 3);
    ASSERT_TRUE(r.send("\x80"));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].opcode, 1);
    EXPECT_EQ(r.frames[0].payload, "\xF0\x9F\x98\x80");
}

TEST(Carry, SwitchToBinaryInsideACharacter) {
    // What breaks the stream while a tail is carried: the tail goes out in
    // front of it, in the first binary frame; nothing is lost or reordered.
    const std::string breaks[] = {"A and more", "\xC3\xA9", "\xE2\xAC", "\xFF",
                                  std::string("\0\xFF", 2)};
    for (const std::string &b : breaks) {
        Receiver r;
        r.send("ab\xE2\x82");
        r.send(b);
        r.send("\xAC later text");
        ASSERT_EQ(r.frames.size(), 3u);
        EXPECT_EQ(r.frames[0].opcode, 1);
        EXPECT_EQ(r.frames[0].payload, "ab");
        EXPECT_EQ(r.frames[1].opcode, 2);
        EXPECT_EQ(r.frames[1].payload, "\xE2\x82" + b);
        EXPECT_EQ(r.frames[2].opcode, 2); // for good
        EXPECT_EQ(r.received(), "ab\xE2\x82" + b + "\xAC later text");
    }
}

TEST(Carry, MarkersOnACharacterBoundary) {
    // Between whole characters a marker goes out binary and the stream stays text.
    Receiver r;
    r.send("ab\xE2");
    r.send("\x82\xAC");
    r.send("\xFF");
    r.send("\xD0");
    r.send("\x96!");
    ASSERT_EQ(r.frames.size(), 4u);
    EXPECT_EQ(r.frames[0].payload, "ab");
    EXPECT_EQ(r.frames[1].payload, "\xE2\x82\xAC");
    EXPECT_EQ(r.frames[2].opcode, 2);
    EXPECT_EQ(r.frames[2].payload, "\xFF");
    EXPECT_EQ(r.frames[3].opcode, 1);
    EXPECT_EQ(r.frames[3].payload, "\xD0\x96!");
    r.expect_valid_text();
}

TEST(Carry, StartOfStreamAndReset) {
    // A first packet with stray continuation bytes goes out binary, but the
    // character it ends in is still held for the text that follows.
    Receiver r;
    r.send("\x80\x80 joined late \xD0");
    r.send("\x96 text");
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0].opcode, 2);
    EXPECT_EQ(r.frames[1].opcode, 1);
    EXPECT_EQ(r.frames[1].payload, "\xD0\x96 text");

    // A new connection starts with nothing carried, whether the whole state
    // is reset or only the three validator fields.
    for (int full : {1, 0}) {
        Receiver s;
        s.send("ab\xD0");
        ASSERT_EQ(s.ws.tx_carry_n, 1);
        if (full) {
            s.ws.reset_tx();
        } else {
            s.ws.tx_opcode = 1;
            s.ws.utf8_pending = 3;
            s.ws.utf8_sync = 1;
        }
        s.send("new");
        EXPECT_EQ(s.frames.back().payload, "new");
        EXPECT_EQ(s.frames.back().opcode, 1);
    }
}

TEST(Carry, RoomForTheCarriedBytes) {
    // With three bytes carried, a payload of capacity - 13 still fits (10
    // for the header, 6 for draft-76 and its end byte); the relay's half has
    // 16 bytes beyond its packet length.
    struct Case {
        uint32_t version, payload;
        bool fits;
    } cases[] = {{13, 87, true}, {13, 88, false}, {8, 90, true}, {8, 91, false}};
    for (const Case &c : cases) {
        ws_t ws;
        ws.version = c.version;
        std::vector<uint8_t> area(100);
        uint32_t length = 3;
        EXPECT_EQ(ws.encode(area.data(), 100, reinterpret_cast<const uint8_t *>("a\xF0\x9F"),
                            length) != nullptr,
                  true);
        length = 1;
        EXPECT_EQ(ws.encode(area.data(), 100, reinterpret_cast<const uint8_t *>("\x98"), length),
                  nullptr);
        ASSERT_EQ(ws.tx_carry_n, 3);
        std::string payload(c.payload, 'x');
        payload[0] = '\x80';
        length = c.payload;
        const uint8_t *f =
            ws.encode(area.data(), 100, reinterpret_cast<const uint8_t *>(payload.data()), length);
        EXPECT_EQ(f != nullptr, c.fits) << c.version << " " << c.payload;
        if (f != nullptr) {
            EXPECT_EQ(length, c.payload + 3 + 2); // the header, or draft-76's two frame bytes
        }
    }
}

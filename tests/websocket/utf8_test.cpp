#include <gtest/gtest.h>

#include <string>

#include "websocket/ws.h"

namespace {
uint32_t choose(ws_t &ws, const std::string &s) {
    return ws.choose_opcode(reinterpret_cast<const uint8_t *>(s.data()),
                            static_cast<uint32_t>(s.size()));
}
} // namespace

TEST(ChooseOpcode, WellFormednessAtEveryLead) {
    // The table of well-formed sequences, around each boundary. Each case
    // follows an ASCII byte, so the start-of-stream allowance is over.
    struct Case {
        const char *seq;
        bool ok;
    } cases[] = {
        {"\x7F", true},
        {"\x80", false},     // a continuation byte without lead
        {"\xC0\x80", false}, // overlong
        {"\xC1\xBF", false}, // overlong
        {"\xC2\x80", true},  // U+0080
        {"\xC2\x7F", false}, // lead without its continuation
        {"\xC2\xC0", false},
        {"\xD8\xA8", true},      // Arabic
        {"\xDC\x90", true},      // Syriac
        {"\xDF\xBF", true},      // U+07FF
        {"\xE0\x9F\xBF", false}, // overlong
        {"\xE0\xA0\x80", true},  // U+0800
        {"\xE0\xA4\xA8", true},  // Devanagari
        {"\xE0\xB8\x81", true},  // Thai
        {"\xE1\x80\x80", true},
        {"\xEC\xBF\xBF", true},
        {"\xED\x80\x80", true},
        {"\xED\x9F\xBF", true},  // U+D7FF
        {"\xED\xA0\x80", false}, // a surrogate
        {"\xED\xBF\xBF", false},
        {"\xEE\x80\x80", true},
        {"\xEF\xBF\xBF", true},
        {"\xEF\xBF", false},         // cut short by the ASCII byte after it
        {"\xF0\x8F\xBF\xBF", false}, // overlong
        {"\xF0\x90\x80\x80", true},  // U+10000
        {"\xF0\x9F\x98\x80", true},  // an emoji
        {"\xF1\x80\x80\x80", true},
        {"\xF3\xBF\xBF\xBF", true},
        {"\xF4\x80\x80\x80", true},
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xF4\x90\x80\x80", false}, // beyond U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xF7\xBF\xBF\xBF", false},
        {"\xF8\x88\x80\x80\x80", false},
        {"\xFE", false},
        {"\xFF", false},
        {"\xE2\x82\xAC\xAC", false}, // one continuation too many
    };
    for (const Case &c : cases) {
        ws_t ws;
        const std::string packet = std::string("a") + c.seq + "z";
        EXPECT_EQ(choose(ws, packet), c.ok ? 1u : 2u) << packet;
        // A violation is sticky: later valid text goes out binary too.
        EXPECT_EQ(choose(ws, "plain"), c.ok ? 1u : 2u) << packet;
        EXPECT_EQ(ws.tx_opcode, c.ok ? 1u : 2u);
    }
}

TEST(ChooseOpcode, CharacterSplitAcrossPackets) {
    const std::string s = "a\xD0\x96\xE0\xA4\xA8\xF0\x9F\x98\x80z";
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        ws_t ws;
        EXPECT_EQ(choose(ws, s.substr(0, cut)) | choose(ws, s.substr(cut)), 1u) << cut;
        EXPECT_EQ(ws.tx_opcode, 1u);
    }
    // A narrowed second byte is checked also when it comes in the next packet.
    ws_t ws;
    EXPECT_EQ(choose(ws, "a\xED"), 1u);
    EXPECT_EQ(choose(ws, "\xA0\x80"), 2u);
    EXPECT_EQ(ws.tx_opcode, 2u);
}

TEST(ChooseOpcode, StartOfStreamAndMarkers) {
    {
        // The tail of a character sent before this receiver joined: only the
        // first packet goes out binary.
        ws_t ws;
        EXPECT_EQ(choose(ws, "\x98\x80 rest"), 2u);
        EXPECT_EQ(choose(ws, "valid \xD0\x96"), 1u);
        EXPECT_EQ(ws.tx_opcode, 1u);
    }
    {
        ws_t ws;
        EXPECT_EQ(choose(ws, "\x80\x80\x80\x80"), 2u); // a fourth stray byte is a violation
        EXPECT_EQ(ws.tx_opcode, 2u);
    }
    {
        ws_t ws;
        EXPECT_EQ(choose(ws, "\xFE ok"), 2u);
        EXPECT_EQ(choose(ws, "text"), 1u);
    }
    {
        // Markers go out binary and leave the text stream as it is, unless
        // they fall inside a character.
        ws_t ws;
        EXPECT_EQ(choose(ws, "abc"), 1u);
        EXPECT_EQ(choose(ws, "\xFF"), 2u);
        EXPECT_EQ(choose(ws, std::string("\0\xFF", 2)), 2u);
        EXPECT_EQ(choose(ws, "def"), 1u);
        EXPECT_EQ(choose(ws, "\xE2\x82"), 1u);
        EXPECT_EQ(choose(ws, "\xFF"), 2u);
        EXPECT_EQ(ws.tx_opcode, 2u);
        EXPECT_EQ(choose(ws, "ghi"), 2u);
    }
}

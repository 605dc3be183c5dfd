/*
 * Checks the Q_CRYPT digest wrapper through its init, hash, finish and close calls. Known digests
 * must land in txt_hashes[0] whether the data arrives in one piece or two. hash and finish must
 * refuse an instance that is not open. After init or close, whatever the earlier state, the
 * instance must be either freshly open or fully cleared.
 */
#include <gtest/gtest.h>

#include <string>

#include "websocket/crypt.h"

namespace {
// Writes each byte as two lowercase digits, high nibble first, so 0xa9 becomes "a9" and n bytes
// give 2n characters.
std::string hex(const uint8_t *p, uint32_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint32_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// True when every field that an open sets is zero or null again. A default-built instance already
// passes, which the refusal test relies on.
bool closed(const Q_CRYPT &c) {
    return c.all_length == 0 && c.table_length == 0 && c.obj_length == 0 && c.ctx == nullptr &&
           c.h_prov == nullptr && c.flags == 0 && c.ready == 0 && c.alg_id == 0 &&
           c.txt_hashes == nullptr && c.txt_length == 0 && c.hash_count == 0;
}
} // namespace

TEST(Crypt, DigestsOfTheHandshakeAlgorithms) {
    struct Case {
        uint32_t alg_id;
        const char *data;
        uint32_t length;
        const char *digest;
    } cases[] = {
        {3, "abc", 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {3, "", 20, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {2, "abc", 16, "900150983cd24fb0d6963f7d28e17f72"},
        {2, "", 16, "d41d8cd98f00b204e9800998ecf8427e"},
        {4, "abc", 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case &c : cases) {
        Q_CRYPT crypt;
        ASSERT_EQ(crypt.init(c.alg_id), 0u) << c.alg_id;
        EXPECT_EQ(crypt.ready, 1);
        EXPECT_EQ(crypt.hash_count, 1u);
        EXPECT_EQ(crypt.txt_length, c.length);
        // The expected total is two pointer sizes plus the digest, e.g. 16 + 20 = 36 for a 20-byte
        // digest on a 64-bit build.
        EXPECT_EQ(crypt.all_length, 2 * sizeof(void *) + c.length);
        // Two pieces give the digest of the whole.
        std::string data = c.data;
        // For "abc" the pieces are 1 and 2 bytes. For the empty string both are empty, so
        // zero-length hash calls must succeed too.
        size_t half = data.size() / 2;
        ASSERT_EQ(crypt.hash(data.data(), static_cast<uint32_t>(half)), 0);
        ASSERT_EQ(crypt.hash(data.data() + half, static_cast<uint32_t>(data.size() - half)), 0);
        ASSERT_EQ(crypt.finish(), 0u);
        EXPECT_EQ(hex(crypt.txt_hashes[0], crypt.txt_length), c.digest) << c.alg_id;
    }
}

TEST(Crypt, RefusesWhenNotReady) {
    Q_CRYPT crypt;
    EXPECT_EQ(crypt.hash("x", 1), -1);
    EXPECT_NE(crypt.finish(), 0u);
    // Refused calls change nothing, so the instance still reads as closed.
    EXPECT_TRUE(closed(crypt));

    // MD2 is not offered by the library: a failed open, reported in two lines.
    testing::internal::CaptureStdout();
    uint32_t code = crypt.init(0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(code, 0u);
    EXPECT_EQ(crypt.ready, 0);
    EXPECT_EQ(crypt.alg_id, 0u);
    // After a failed open, hash_count stays 1 while ready and alg_id are back to zero.
    EXPECT_EQ(crypt.hash_count, 1u);
    // rfind at position 0 is a starts-with test. The output must open with the failing call, then
    // a second line carrying the same code init returned.
    EXPECT_EQ(out.rfind("EVP_MD_fetch(NULL, Q_CRYPT_ALG_ID[alg_id], NULL)\n   ^ERROR: " +
                            std::to_string(code) + ", ",
                        0),
              0u)
        << out;
    EXPECT_EQ(crypt.hash("x", 1), -1);
    EXPECT_NE(crypt.finish(), 0u);

    // Output is captured only to keep the log quiet; its text is not checked here.
    testing::internal::CaptureStdout();
    EXPECT_NE(crypt.init(7), 0u); // outside the table
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(crypt.hash("x", 1), -1);
}

TEST(Crypt, InitOnAnOpenInstanceAndCloseTwice) {
    Q_CRYPT crypt;
    ASSERT_EQ(crypt.init(3), 0u);
    ASSERT_EQ(crypt.hash("abc", 3), 0);
    // Re-opening releases the SHA-1 state (LeakSanitizer would see it) and
    // starts MD5 afresh: the earlier data does not leak into the digest.
    ASSERT_EQ(crypt.init(2), 0u);
    EXPECT_EQ(crypt.alg_id, 2u);
    ASSERT_EQ(crypt.hash("abc", 3), 0);
    ASSERT_EQ(crypt.finish(), 0u);
    EXPECT_EQ(hex(crypt.txt_hashes[0], crypt.txt_length), "900150983cd24fb0d6963f7d28e17f72");
    crypt.close();
    EXPECT_TRUE(closed(crypt));
    // A second close on a closed instance changes nothing.
    crypt.close();
    EXPECT_TRUE(closed(crypt));
    EXPECT_EQ(crypt.hash("x", 1), -1);
}

// The admission rules' parsing and matching: CIDR blocks, origins, the
// token and where clients put it.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "access/address.h"
#include "access/origin.h"
#include "access/token.h"

namespace {
// A client's address as accept gives it: with a port, and the family of
// the socket that took it.
net_address_t peer(const char *text, uint16_t port = 40000) {
    net_address_t a;
    EXPECT_TRUE(net_parse_address(text, a)) << text;
    a.port = port;
    return a;
}
// v4 and v6 differ only in name: the family comes from the parsed text.
net_address_t v4(const char *text) {
    return peer(text);
}
net_address_t v6(const char *text) {
    return peer(text);
}

// A block that fails to parse is a test failure, not a silent false; then asks whether the address
// lies inside the block.
bool block_has(const char *block, const net_address_t &a) {
    net_block_t b;
    EXPECT_TRUE(net_block_parse(block, strlen(block), b)) << block;
    return net_block_has(b, a);
}

// Same pattern for origins: a rule that fails to parse fails the test instead of reading as a
// refused match.
bool origin_ok(const char *rule, const char *origin) {
    origin_rule_t r;
    EXPECT_TRUE(origin_parse(rule, strlen(rule), r)) << rule;
    return origin_matches(r, origin, strlen(origin));
}
} // namespace

// Accepted forms include a bare host, a prefix with host bits set and an IPv4-mapped IPv6 address;
// refused ones include prefixes beyond the family's width (33, 129), an empty or negative prefix,
// trailing text or a space, a host name, and a zero-padded IPv6 prefix.
TEST(Blocks, ParseOrRefuse) {
    const char *good[] = {"127.0.0.1",     "10.0.0.0/8", "0.0.0.0/0",       "::1",
                          "2001:db8::/32", "::/0",       "::ffff:10.1.2.3", "192.168.1.77/24"};
    for (const char *t : good) {
        net_block_t b;
        EXPECT_TRUE(net_block_parse(t, strlen(t), b)) << t;
    }
    const char *bad[] = {"",          "10.0.0.0/33", "::/129",         "10.0.0",
                         "10.0.0.0/", "10.0.0.0/8x", "localhost",      "1.2.3.4 ",
                         "/8",        "10.0.0.0/-1", "2001:db8::/0032"};
    for (const char *t : bad) {
        net_block_t b;
        EXPECT_FALSE(net_block_parse(t, strlen(t), b)) << t;
    }
}

// Mapped and plain IPv4 match each other in both directions, an IPv4 block never holds a native
// IPv6 client, and ::/0 holds IPv4 clients too.
TEST(Blocks, Match) {
    struct {
        const char *block;
        net_address_t address;
        bool in;
    } cases[] = {
        {"127.0.0.1", v4("127.0.0.1"), true},
        {"127.0.0.1", v4("127.0.0.2"), false},
        {"10.0.0.0/8", v4("10.255.1.2"), true},
        {"10.0.0.0/8", v4("11.0.0.0"), false},
        {"192.168.1.77/24", v4("192.168.1.5"), true}, // host bits of the entry do not count
        {"192.168.1.0/25", v4("192.168.1.128"), false},
        {"0.0.0.0/0", v4("8.8.8.8"), true},
        {"0.0.0.0/0", v6("2001:db8::1"), false}, // an IPv4 block holds no IPv6 client
        {"::ffff:10.1.2.3", v4("10.1.2.3"), true},
        {"10.1.2.3", v6("::ffff:10.1.2.3"), true}, // a mapped client is its IPv4 address
        {"2001:db8::/32", v6("2001:db8:ffff::1"), true},
        {"2001:db8::/32", v6("2001:db9::1"), false},
        {"::/0", v4("1.2.3.4"), true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(block_has(c.block, c.address), c.in) << c.block;
}

TEST(Addresses, KeyAndText) {
    // Without a prefix length, IPv6 keys cover exactly the first 64 bits: 2001:db8:1:2:aaaa::1 and
    // 2001:db8:1:2::9 agree there, while groups 2 and 3 in the fourth place differ in its last
    // bit.
    EXPECT_EQ(net_address_key(v6("2001:db8:1:2:aaaa::1")), net_address_key(v6("2001:db8:1:2::9")));
    EXPECT_FALSE(net_address_key(v6("2001:db8:1:2::1")) == net_address_key(v6("2001:db8:1:3::1")));
    EXPECT_FALSE(net_address_key(v4("10.0.0.1")) == net_address_key(v4("10.0.0.2")));
    // One host is one key whatever its port, and whether a v4 or a v6
    // socket took it.
    EXPECT_EQ(net_address_key(peer("10.0.0.1", 1)), net_address_key(peer("10.0.0.1", 2)));
    net_address_t mapped = peer("::ffff:10.0.0.1", 3);
    EXPECT_EQ(net_address_key(mapped), net_address_key(peer("10.0.0.1", 4)));
    EXPECT_EQ(net_address_key(peer("2001:db8::1", 5)), net_address_key(peer("2001:db8::2", 6)));
    // Other IPv6 prefixes group by their bits; IPv4 is never grouped.
    struct {
        const char *a, *b;
        unsigned bits;
        bool same;
    } prefixes[] = {
        {"2001:db8:1:2::1", "2001:db8:1:3::1", 56, true},
        {"2001:db8:1:2::1", "2001:db8:1:102::1", 56, false},
        {"2001:db8:1:2::1", "2001:db8:1:2::2", 128, false},
        {"2001:db8:1:2::1", "2001:db8:1:2::1", 128, true},
        {"2001:db8::1", "2001:db9::1", 31, true},
        {"2001:db8::1", "ffff::1", 1, false},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.2", 1, false},
    };
    // At /56, fourth groups 2 and 3 share their top byte 0x00, but 102 has 0x01 there. /31 keeps
    // 2001:db8 and 2001:db9 together, since they differ only in the 32nd bit. Mapped addresses
    // differ even at /1, as IPv4 ignores the prefix.
    for (const auto &p : prefixes)
        EXPECT_EQ(net_address_key(v6(p.a), p.bits) == net_address_key(v6(p.b), p.bits), p.same)
            << p.a << " " << p.b << " /" << p.bits;
    // The text form drops the mapping prefix of a mapped address, brackets a native IPv6 one and
    // leaves the port out.
    char text[64];
    net_address_text(v4("127.0.0.2"), text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.2");
    net_address_text(v6("::ffff:127.0.0.3"), text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.3");
    net_address_text(v6("2001:db8::1"), text, sizeof text);
    EXPECT_STREQ(text, "[2001:db8::1]");
}

// Refused rules include a missing scheme, an empty host, a path or trailing slash, an empty or
// over-range port, a wildcard with no name after it, an unclosed bracket, a scheme starting with a
// digit, and a bare '*'.
TEST(Origins, ParseOrRefuse) {
    const char *good[] = {
        "https://example.org",   "http://localhost:8080", "null",
        "https://*.example.org", "http://[::1]:8081",     "chrome-extension://abc"};
    for (const char *t : good) {
        origin_rule_t r;
        EXPECT_TRUE(origin_parse(t, strlen(t), r)) << t;
    }
    const char *bad[] = {"",
                         "example.org",
                         "https://",
                         "https://exa mple.org",
                         "https://a.org/",
                         "https://a.org:",
                         "https://a.org:123456",
                         "https://a.org:8x",
                         "https://*.",
                         "https://[::1",
                         "1http://a.org",
                         "*",
                         "https://a.org/path"};
    for (const char *t : bad) {
        origin_rule_t r;
        EXPECT_FALSE(origin_parse(t, strlen(t), r)) << t;
    }
}

// Scheme and host compare without case, a port must match as written, and '*.' needs at least one
// label before the suffix. So the apex, a lookalike name and the suffix with more after it all
// fail, and trailing text such as a line break fails as well.
TEST(Origins, Match) {
    struct {
        const char *rule, *origin;
        bool ok;
    } cases[] = {
        {"https://example.org", "https://example.org", true},
        {"https://example.org", "HTTPS://Example.ORG", true},
        {"https://example.org", "http://example.org", false},
        {"https://example.org", "https://example.org:443", false}, // a port must be listed
        {"http://localhost:8080", "http://localhost:8080", true},
        {"http://localhost:8080", "http://localhost:8081", false},
        {"https://*.example.org", "https://a.example.org", true},
        {"https://*.example.org", "https://a.b.example.org", true},
        {"https://*.example.org", "https://example.org", false},
        {"https://*.example.org", "https://badexample.org", false},
        {"https://*.example.org", "https://example.org.evil.com", false},
        {"null", "null", true},
        {"https://example.org", "null", false},
        {"null", "https://example.org", false},
        {"https://example.org", "https://example.org/", false},
        {"https://example.org", "https://example.org\r\nX: y", false},
        {"http://[::1]:8081", "http://[::1]:8081", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(origin_ok(c.rule, c.origin), c.ok) << c.rule << " / " << c.origin;
}

// The cases show that 15 bytes are refused and 16 and 256 accepted, 257 are refused, one line end
// is trimmed, and a space or a second line end makes the content invalid (-2). After each failed
// load, loaded() is false.
TEST(Token, LoadTrimCompare) {
    char path[] = "/tmp/relay-token-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Truncating first makes the file hold only this case's body, whatever longer body came
    // before.
    auto write_file = [&](const std::string &body) {
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
    };
    struct {
        std::string body;
        int result;
    } cases[] = {
        {"0123456789abcdef\n", 0},         {"0123456789abcdef\r\n", 0}, {"0123456789abcdef", 0},
        {"0123456789abcde\n", -2},    // 15 bytes
        {"0123456789abcdef\n\n", -2}, // a second line end is part of it
        {"0123456789 abcdef\n", -2},  // a space cannot be sent in a hello line
        {std::string(256, 'x') + "\n", 0}, {std::string(257, 'x'), -2}, {"", -2},
    };
    token_t t;
    for (const auto &c : cases) {
        write_file(c.body);
        const char *why = nullptr;
        EXPECT_EQ(t.load(path, why), c.result) << c.body;
        EXPECT_EQ(t.loaded(), c.result == 0);
    }
    write_file("0123456789abcdef\r\n");
    const char *why = nullptr;
    ASSERT_EQ(t.load(path, why), 0);
    EXPECT_TRUE(t.equals("0123456789abcdef", 16));
    EXPECT_FALSE(t.equals("0123456789abcdeF", 16));
    EXPECT_FALSE(t.equals("0123456789abcde", 15));
    EXPECT_FALSE(t.equals("0123456789abcdef0", 17));
    EXPECT_FALSE(t.equals("", 0));
    t.clear();
    EXPECT_FALSE(t.equals("0123456789abcdef", 16)); // no token, nothing matches
    close(fd);
    unlink(path);
    // The file is gone after unlink, so load fails with -1 and sets a reason.
    EXPECT_EQ(t.load(path, why), -1);
    EXPECT_NE(why, nullptr);
}

// The name must match exactly after '?' or '&'; its value is percent-decoded and ends at '#'. A
// bad escape, a missing query, or the name appearing only inside another value gives -1, while an
// empty value gives 0 bytes.
TEST(Token, WhereClientsPutIt) {
    struct {
        const char *target, *value; // null: absent or malformed
    } queries[] = {
        {"/?token=abc", "abc"},           {"/room?x=1&token=a%2Bb%20c", "a+b c"},
        {"/?tokens=abc", nullptr},        {"/?xtoken=abc&token=", ""},
        {"/?token=abc#token=def", "abc"}, {"/?token=%zz", nullptr},
        {"/?token=%2", nullptr},          {"/token=abc", nullptr},
        {"/?a=token=abc", nullptr},
    };
    for (const auto &q : queries) {
        char out[16];
        const int n = query_parameter(q.target, strlen(q.target), "token", out, sizeof out);
        if (q.value == nullptr)
            EXPECT_EQ(n, -1) << q.target;
        else
            EXPECT_EQ(std::string(out, n > 0 ? n : 0), q.value) << q.target;
    }
    char small[4];
    // A 5-byte value does not fit a 4-byte buffer: -1, not a cut value.
    EXPECT_EQ(query_parameter("/?token=abcde", 13, "token", small, sizeof small), -1);

    const char *credential = nullptr;
    size_t length = 0;
    // The scheme matches without case, and extra spaces before the credential are skipped; another
    // scheme, an empty credential or no space after Bearer is refused.
    ASSERT_TRUE(bearer_credential("bEaReR  tok", 11, credential, length));
    EXPECT_EQ(std::string(credential, length), "tok");
    EXPECT_FALSE(bearer_credential("Basic dG9rOg==", 14, credential, length));
    EXPECT_FALSE(bearer_credential("Bearer ", 7, credential, length));
    EXPECT_FALSE(bearer_credential("Bearertok", 9, credential, length));
}

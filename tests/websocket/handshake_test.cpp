/*
 * Drives the handshake side of ws_t and the incremental ws_request_t parser with whole requests,
 * with requests split at every byte, and with requests pushed past their limits. Whole handshakes
 * go through Shake, which calls ws_t::upgrade and keeps the reply bytes. Parser-level checks feed
 * ws_request_t directly and read its done, version and kept fields. Expected replies come from the
 * same helpers, so a case differs from the version-13 or draft-76 example only where it means to.
 * base64_encode and http_request_line are checked on their own.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <string>
#include <vector>

#include "websocket/ws.h"

namespace {
// Runs the handshake on a fresh state as admission does: the request with a
// zero behind it, a zero-filled 2048-byte reply area.
struct Shake {
    ws_t ws;
    // Starts all zero, so tests can check for the zero that follows a reply and for out[2047]
    // staying untouched.
    std::vector<char> out = std::vector<char>(2048, 0);
    int result = 0;
    explicit Shake(const std::string &request) {
        std::vector<char> buf(request.begin(), request.end());
        buf.push_back(0);
        // The copy carries a zero after the request, but upgrade is given the length without it.
        result = ws.upgrade(buf.data(), static_cast<int>(request.size()), out.data());
    }
    // A positive result is the reply's byte count; zero or below means refused, shown as an empty
    // string.
    std::string reply() const {
        return result > 0 ? std::string(out.data(), static_cast<size_t>(result)) : "";
    }
};

// The exact reply a version-13 handshake must produce; a subprotocol line, when expected, is
// inserted before its final CRLF.
std::string reply_13(const std::string &accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

// Ends after its last header without the blank line, so each test appends either the blank line or
// more headers first.
const std::string rfc_request =
    "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Origin: http://example.com\r\nSec-WebSocket-Version: 13\r\n";
// The accept value that the key in rfc_request must yield.
const std::string rfc_accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Draft-76 reply before its 16-byte answer. The location always ends in "/", and the protocol line
// is this fixed value even though request_76 asks for "sample".
std::string reply_76(const std::string &origin, const std::string &host) {
    return "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: "
           "Upgrade\r\n"
           "Sec-WebSocket-Origin: " +
           origin + "\r\nSec-WebSocket-Location: ws://" + host +
           "/\r\nSec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n";
}

// body is the 8 bytes after the blank line that draft-76 hashes together with the two key numbers.
std::string request_76(const std::string &key1, const std::string &key2, const std::string &origin,
                       const std::string &host, const std::string &body) {
    return "GET /demo HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: " + key2 +
           "\r\nSec-WebSocket-Protocol: sample\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key1: " +
           key1 + "\r\nOrigin: " + origin + "\r\n\r\n" + body;
}

// MD5 through OpenSSL directly, apart from Q_CRYPT, used to build the expected draft-76 answer.
std::string md5(const uint8_t *p, size_t n) {
    unsigned char d[16];
    unsigned int len = 0;
    EVP_Digest(p, n, d, &len, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char *>(d), len);
}
} // namespace

TEST(Handshake, Rfc6455Example) {
    Shake s(rfc_request + "\r\n");
    // 129 is the length of reply_13(rfc_accept): 34 + 20 + 21 + 22 bytes of header text, 28 of
    // accept value and 4 of the closing CRLF CRLF.
    EXPECT_EQ(s.result, 129);
    EXPECT_EQ(s.reply(), reply_13(rfc_accept));
    EXPECT_EQ(s.ws.version, 13u);
    EXPECT_EQ(s.ws.crypt.ready, 0); // closed again after the digest
}

TEST(Handshake, AcceptedForms) {
    // Header names in any letter case, white space around values, token
    // lists, unknown headers of any length, a later HTTP version.
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    // Every form must produce the identical reply, since only the key feeds the answer; path,
    // letter case, padding and extra headers change nothing.
    const std::string cases[] = {
        rfc_request + "\r\n",
        "GET / HTTP/1.1\r\nsec-websocket-key: " + key +
            "\r\nUPGRADE: WebSocket\r\nconnection: upgrade\r\n\r\n",
        "GET /a?b=c HTTP/1.1\r\nSec-WebSocket-Key:\t" + key +
            " \t\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n",
        "GET / HTTP/1.1\r\nCookie: " + std::string(12000, 'c') + "\r\nSec-WebSocket-Key: " + key +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
        "GET / HTTP/2.0\r\nSec-WebSocket-Key: " + key +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
    };
    for (const std::string &r : cases) {
        Shake s(r);
        EXPECT_EQ(s.reply(), reply_13(rfc_accept)) << r.substr(0, 80);
    }
}

TEST(Handshake, RefusedRequests) {
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string up = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    // Each request must come out with a result of zero or less, so no reply is produced for any of
    // them.
    const std::string cases[] = {
        "GET / HTTP/1.1\r\n" + key + up,                          // no blank line
        "GET /?Sec-WebSocket-Key:abc HTTP/1.1\r\n" + up + "\r\n", // key only in the URL
        "GET / HTTP/1.1\r\nX-Note: Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + up +
            "\r\n",                                                 // key inside another value
        "GET / HTTP/1.1\r\n" + key + "Connection: Upgrade\r\n\r\n", // no Upgrade
        "GET / HTTP/1.1\r\n" + key + "Upgrade: websocket\r\n\r\n",  // no Connection
        "GET / HTTP/1.1\r\n" + key + "Upgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
        "GET / HTTP/1.1\r\n" + key + "Upgrade: websocket\r\nConnection: close\r\n\r\n",
        "GET / HTTP/1.1\r\nSec-WebSocket-Key:\r\nHost: x\r\n" + up + "\r\n", // empty key
        "GET / HTTP/1.1\r\nSec-WebSocket-Key: abc\r\n" + up + "\r\n",        // not 16 bytes
        "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=\r\n" + up + "\r\n",
        "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub2*jZQ==\r\n" + up + "\r\n",
        "GET / HTTP/1.1\r\n" + key + key + up + "\r\n",              // two keys
        "GET / HTTP/1.1\r\n" + key + "X: a\x01z\r\n" + up + "\r\n",  // a control character
        "GET / HTTP/1.1\r\n" + key + "X: a\nY: b\r\n" + up + "\r\n", // a bare LF
        "GET / HTTP/1.1\r\n" + key + "X: a\rb\r\n" + up + "\r\n",    // a bare CR
        "GET / HTTP/1.1\r\n" + key + " folded\r\n" + up + "\r\n",    // a folded line
        "GET / HTTP/1.1\r\n" + key + "No colon\r\n" + up + "\r\n",
        "GET / HTTP/1.1\r\n" + key + "Bad name: x\r\n" + up + "\r\n",
        std::string("GET / HTTP/1.1\r\n\0", 18) + key + up + "\r\n", // a zero byte
        "POST / HTTP/1.1\r\n" + key + up + "\r\n",
        "GET / HTTP/1.0\r\n" + key + up + "\r\n",
        "GET  / HTTP/1.1\r\n" + key + up + "\r\n",
        "GET / HTTP/1.1 \r\n" + key + up + "\r\n",
        "GET /\r\n" + key + up + "\r\n",
        "\r\nGET / HTTP/1.1\r\n" + key + up + "\r\n",
        // A header the handshake needs may not outgrow the line buffer.
        "GET / HTTP/1.1\r\nConnection: " + std::string(5000, ' ') + "Upgrade\r\n" + key +
            "Upgrade: websocket\r\n\r\n",
    };
    for (const std::string &r : cases) {
        Shake s(r);
        EXPECT_LE(s.result, 0) << r.substr(0, 120);
    }
}

TEST(Handshake, RequestSizeLimit) {
    // Judged whole up to 16 KiB, refused beyond: only its length differs.
    const std::string head = rfc_request + "X-Pad: ";
    // fixed counts the head plus the closing "\r\n\r\n", so the padding makes the request exactly
    // total bytes long.
    const size_t fixed = head.size() + 4;
    for (size_t total : {size_t(ws_request_t::max_size), size_t(ws_request_t::max_size + 1)}) {
        const std::string r = head + std::string(total - fixed, 'p') + "\r\n\r\n";
        ASSERT_EQ(r.size(), total);
        // A request of exactly max_size bytes is accepted, and one byte more is refused.
        EXPECT_EQ(Shake(r).result > 0, total <= ws_request_t::max_size) << total;
    }
}

TEST(Handshake, RequestOverTheLimitEndsThere) {
    // A head that never ends is not read to its end: the byte past 16 KiB
    // ends it, whatever follows.
    const std::string endless = "GET / HTTP/1.1\r\nX-Pad: " + std::string(20000, 'p');
    ws_request_t r;
    const uint32_t used = r.feed(reinterpret_cast<const uint8_t *>(endless.data()),
                                 static_cast<uint32_t>(endless.size()));
    // The parser takes max_size + 1 bytes and stops there; that one extra byte marks the request
    // too long, and the rest of the input is not consumed.
    EXPECT_EQ(used, ws_request_t::max_size + 1);
    EXPECT_TRUE(r.done());
    EXPECT_TRUE(r.too_long());
    // Version 0 means no upgrade to any protocol version.
    EXPECT_EQ(r.version(), 0u);
}

TEST(Handshake, RequestLineOfAnyMethod) {
    struct Case {
        const char *line;
        ws_request_t::method_t method;
        bool http;
    } cases[] = {
        {"GET / HTTP/1.1", ws_request_t::method_get, true},
        {"GET /a?b HTTP/1.0", ws_request_t::method_get, true},
        {"HEAD / HTTP/1.1", ws_request_t::method_head, true},
        {"POST /x HTTP/1.1", ws_request_t::method_other, true},
        {"GET / HTTP/2.0", ws_request_t::method_get, false},
        {"GET /", ws_request_t::method_get, false},
        {"GET  / HTTP/1.1", ws_request_t::method_get, false},
    };
    for (const Case &c : cases) {
        // Each line gets one header and the blank line so the parser finishes; with no Upgrade
        // headers the version must be 0.
        const std::string head = std::string(c.line) + "\r\nHost: h\r\n\r\n";
        ws_request_t r;
        (void)r.feed(reinterpret_cast<const uint8_t *>(head.data()),
                     static_cast<uint32_t>(head.size()));
        EXPECT_TRUE(r.done()) << c.line;
        EXPECT_EQ(r.http, c.http) << c.line;
        // The method is compared only where the line is judged HTTP.
        if (c.http) {
            EXPECT_EQ(r.method, c.method) << c.line;
        }
        EXPECT_EQ(r.version(), 0u) << c.line; // none of them asks for an upgrade
    }
    // A target too long to keep: still a request line.
    const std::string long_line = "POST /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n";
    ws_request_t r;
    (void)r.feed(reinterpret_cast<const uint8_t *>(long_line.data()),
                 static_cast<uint32_t>(long_line.size()));
    EXPECT_TRUE(r.http);
}

TEST(Handshake, FirstBytesOfARequestLine) {
    struct Case {
        const char *bytes;
        http_line_t verdict;
    } cases[] = {
        {"G", http_line_prefix},
        {"GE", http_line_prefix},
        {"POST", http_line_prefix},
        {"POST /", http_line_prefix},
        {"POST / HTTP/1.", http_line_prefix},
        {"POST / HTTP/1.1\r", http_line_prefix},
        {"POST / HTTP/1.1\r\n", http_line_whole},
        {"GET / HTTP/1.0\nHost", http_line_whole},
        {"OPTIONS * HTTP/1.1\r\n", http_line_whole},
        {"post / HTTP/1.1\r\n", http_line_not},
        {"HELLO world\n", http_line_not},
        {"GET / HTTP/2.0\r\n", http_line_not},
        {"GET / HTTP/1.1 \r\n", http_line_not},
        {"GET /\r\n", http_line_not},
        {" GET", http_line_not},
        {"\x16\x03\x01", http_line_not},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ /", http_line_not}, // no method is that long
    };
    // The verdict on a start of input is prefix while the bytes could still become a valid request
    // line, and whole once the line ends with LF, with or without CR. A trailing lone "\r" is
    // still a prefix, while a lowercase method, a leading space or a wrong version is rejected at
    // once.
    for (const Case &c : cases)
        EXPECT_EQ(http_request_line(reinterpret_cast<const uint8_t *>(c.bytes),
                                    static_cast<uint32_t>(strlen(c.bytes))),
                  c.verdict)
            << c.bytes;
}

TEST(Handshake, RequestStreamsInAnySplit) {
    // Cut into two reads at every point, the request is judged the same and
    // the parser takes exactly its bytes: what follows is the first frame.
    const std::string request = rfc_request + "Cookie: a=b\r\nSec-WebSocket-Protocol: chat\r\n\r\n";
    const std::string after = "\x81\x85 frame";
    const std::string all = request + after;
    // Cuts 0 and all.size() put everything in one read; the second feed runs only while the first
    // left the request unfinished.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        ws_request_t r;
        const auto *p = reinterpret_cast<const uint8_t *>(all.data());
        uint32_t used = r.feed(p, static_cast<uint32_t>(cut));
        if (!r.done()) used += r.feed(p + cut, static_cast<uint32_t>(all.size() - cut));
        ASSERT_TRUE(r.done()) << cut;
        // Every split must consume exactly the request's bytes, leaving the frame bytes for the
        // frame decoder.
        EXPECT_EQ(used, request.size()) << cut;
        EXPECT_EQ(r.version(), 13u);
        EXPECT_STREQ(r.key, "dGhlIHNhbXBsZSBub25jZQ==");
        EXPECT_STREQ(r.protocol, "chat");
    }
    // A draft-76 request ends 8 bytes after its blank line.
    const std::string d76 = "GET / HTTP/1.1\r\nHost: h\r\nOrigin: o\r\nSec-WebSocket-Key1: 1 \r\n"
                            "Sec-WebSocket-Key2: 2 \r\n\r\n12345678" +
                            std::string("\0hi\xff", 4);
    ws_request_t r;
    // The four bytes after the 8-byte body are a draft-76 frame (0x00, text, 0xFF) and are not
    // taken by the parser.
    EXPECT_EQ(r.feed(reinterpret_cast<const uint8_t *>(d76.data()), d76.size()), d76.size() - 4);
    EXPECT_EQ(r.version(), 8u);
}

TEST(Handshake, Subprotocol) {
    struct Case {
        std::string header;
        std::string line; // expected subprotocol line, empty for none
    } cases[] = {
        {"Sec-WebSocket-Protocol: chat, superchat\r\n", "Sec-WebSocket-Protocol: chat\r\n"},
        {"sec-websocket-protocol: chat,superchat\r\n", "Sec-WebSocket-Protocol: chat\r\n"},
        {"Sec-WebSocket-Protocol: superchat \r\nSec-WebSocket-Protocol: chat\r\n",
         "Sec-WebSocket-Protocol: superchat\r\n"},
        {"Sec-WebSocket-Protocol:\r\n", ""}, // empty: no line
    };
    // Only the first token offered is echoed, taken from the first Protocol header when several
    // arrive; an empty header adds no line.
    for (const Case &c : cases) {
        Shake s(rfc_request + c.header + "\r\n");
        std::string expect = reply_13(rfc_accept);
        // Inserted before the final CRLF, which is where the reply carries the protocol line.
        expect.insert(expect.size() - 2, c.line);
        EXPECT_EQ(s.reply(), expect) << c.header;
        // A zero must follow the reply in the buffer.
        EXPECT_EQ(s.out[static_cast<size_t>(s.result)], 0);
    }
    // 159 = 129 + 30 for "Sec-WebSocket-Protocol: chat\r\n".
    EXPECT_EQ(Shake(rfc_request + cases[0].header + "\r\n").result, 159);

    // The longest token that still fits the 2048-byte reply.
    struct Limit {
        size_t token;
        int result;
    } limits[] = {{1891, 2046}, {1892, 129}};
    for (const Limit &l : limits) {
        Shake s(rfc_request + "Sec-WebSocket-Protocol: " + std::string(l.token, 'p') + "\r\n\r\n");
        EXPECT_EQ(s.result, l.result) << l.token;
        EXPECT_EQ(s.out[2047], 0);
    }
}

TEST(Handshake, Draft76Example) {
    // The worked example of the draft-76 protocol document.
    Shake s(request_76("4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", "http://example.com",
                       "example.com", "^n:ds[4U"));
    // The 16 bytes after the headers are the expected MD5 answer for the two keys and the body.
    std::string expect = reply_76("http://example.com", "example.com") + "8jKS'y:G*Co,Wxa-";
    EXPECT_EQ(s.result, static_cast<int>(expect.size()));
    EXPECT_EQ(s.reply(), expect);
    EXPECT_EQ(s.out[static_cast<size_t>(s.result)], 0);
    EXPECT_EQ(s.ws.version, 8u);
}

TEST(Handshake, Draft76KeyNumbers) {
    // "1 2 4": digits 124, two spaces, 62 = 00 00 00 3E; the other key 4 / 1.
    const uint8_t challenge[16] = {0,   0,   0,   0x3E, 0,   0,   0,   4,
                                   'a', 'b', 'c', 'd',  'e', 'f', 'g', 'h'};
    struct Case {
        std::string key1;
        const uint8_t *challenge;
        bool ok;
    } cases[] = {
        {"1 2 4", challenge, true},
        {"x1y 2z 4", challenge, true}, // other bytes are ignored
        {"00000000000000000000000000000000000000000000000000 1 24", challenge,
         true},                          // leading zeros
        {"124", nullptr, false},         // no space
        {"1 2 3", nullptr, false},       // not divisible by its spaces
        {"4294967295 ", nullptr, true},  // the largest number
        {"4294967296 ", nullptr, false}, // beyond 32 bits
        {"99999999999 ", nullptr, false},
    };
    // Key2 "4 " gives 4 / 1 = 4 in every case. Cases with a null challenge only check acceptance:
    // "4294967295 " over one space is 2^32 - 1, the largest value that fits 32 bits, and one more
    // is refused.
    for (const Case &c : cases) {
        Shake s(request_76(c.key1, "4 ", "o", "h", "abcdefgh"));
        ASSERT_EQ(s.result > 0, c.ok) << c.key1;
        if (!c.challenge) continue;
        // The answer must equal MD5 over the 16-byte challenge: both key numbers big-endian, then
        // the body.
        EXPECT_EQ(s.reply(), reply_76("o", "h") + md5(c.challenge, 16)) << c.key1;
    }
}

TEST(Handshake, Draft76Fields) {
    // Origin and host are copied up to CR, separators included, and may hold
    // at most 127 bytes: a longer value fails the handshake.
    struct Case {
        std::string origin, host;
        bool ok;
    } cases[] = {
        {"http://a b", "h:81", true},
        {std::string(127, 'o'), std::string(127, 'h'), true},
        {std::string(128, 'o'), "h", false},
        {"o", std::string(128, 'h'), false},
    };
    for (const Case &c : cases) {
        // Both keys are "1 " (value 1), so only the origin and host vary between cases.
        Shake s(request_76("1 ", "1 ", c.origin, c.host, "abcdefgh"));
        ASSERT_EQ(s.result > 0, c.ok) << c.origin.size() << " " << c.host.size();
        if (c.ok) {
            // The reply without its 16-byte answer must carry origin and host exactly as sent.
            EXPECT_EQ(s.reply().substr(0, static_cast<size_t>(s.result) - 16),
                      reply_76(c.origin, c.host));
        }
    }
    // Any of the four headers missing.
    const char *names[] = {"Sec-WebSocket-Key1:", "Sec-WebSocket-Key2:", "Origin:", "Host:"};
    for (const char *name : names) {
        std::string r = request_76("1 ", "1 ", "o", "h", "abcdefgh");
        // Turning the first letter of the name into X hides the header, and the result must be
        // exactly 0, not a negative code.
        r[r.find(name)] = 'X';
        EXPECT_EQ(Shake(r).result, 0) << name;
    }
}

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char *data;
        int n;
        const char *text;
    } cases[] = {
        {"", 0, ""},
        {"f", 1, "Zg=="},
        {"fo", 2, "Zm8="},
        {"foo", 3, "Zm9v"},
        {"foob", 4, "Zm9vYg=="},
        {"fooba", 5, "Zm9vYmE="},
        {"foobar", 6, "Zm9vYmFy"},
        {"x", -3, ""},
        {"\xff\xfe\xfd", 3, "//79"},
    };
    for (const Case &c : cases) {
        char text[16];
        // Pre-filled with X, so STREQ passes only if base64_encode writes its own terminator; a
        // negative length must give an empty string and return 0.
        memset(text, 'X', sizeof text);
        int n = base64_encode(reinterpret_cast<const uint8_t *>(c.data), c.n, text);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
    }
}

TEST(Handshake, FieldsKeptForAdmission) {
    auto feed = [](ws_request_t &r, const std::string &text) {
        r.feed(reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size()));
    };
    // The head ends without the blank line, which each case adds after its extra headers.
    const std::string head =
        "GET /room?token=abc HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct {
        std::string extra;
        bool origin, authorization, long_authorization;
        std::string authorization_value;
    } cases[] = {
        {"", false, false, false, ""},
        {"Origin: null\r\nAuthorization: Bearer x\r\n", true, true, false, "Bearer x"},
        // Two values leave it open which counts: neither does.
        {"Authorization: Bearer x\r\nauthorization: Bearer y\r\n", false, true, true, ""},
        // Longer than any token needs, and longer than a line: kept as too long.
        {"Authorization: Bearer " + std::string(2000, 'a') + "\r\n", false, true, true, ""},
        {"Authorization: Bearer " + std::string(5000, 'a') + "\r\n", false, true, true, ""},
    };
    for (const auto &c : cases) {
        ws_request_t r;
        feed(r, head + c.extra + "\r\n");
        ASSERT_TRUE(r.done());
        EXPECT_EQ(r.version(), 13u) << c.extra.substr(0, 40); // admission decides, not the parser
        EXPECT_EQ(std::string(r.target, r.target_length), "/room?token=abc");
        EXPECT_EQ(r.has_origin, c.origin);
        // has_authorization reports the header was seen even when, for a duplicate or an oversize
        // value, no value is kept and long_authorization is set.
        EXPECT_EQ(r.has_authorization, c.authorization);
        EXPECT_EQ(r.long_authorization, c.long_authorization);
        EXPECT_EQ(std::string(r.authorization, r.authorization_length), c.authorization_value);
    }
    // An origin is kept for the rules up to 255 bytes, beyond a draft-76 field.
    for (const size_t n : {127u, 128u, 255u, 256u}) {
        const std::string origin = "https://" + std::string(n - 8, 'o');
        ws_request_t r;
        feed(r, head + "Origin: " + origin + "\r\n\r\n");
        ASSERT_EQ(r.version(), 13u);
        EXPECT_EQ(r.long_origin, n > 255) << n;
        // The origin is compared as a C string only when it was kept.
        if (n <= 255) {
            EXPECT_EQ(std::string(r.origin), origin);
        }
    }
    ws_request_t r;
    // A 3000-byte target followed by no headers: the parser must set long_target and keep a target
    // length of 0.
    feed(r, "GET /" + std::string(3000, 'x') + " HTTP/1.1\r\n");
    EXPECT_TRUE(r.long_target);
    EXPECT_EQ(r.target_length, 0u);
}

// The opening handshake: the current protocol (Sec-WebSocket-Key) and the
// older draft-76 protocol (two numeric keys and an MD5 challenge).
#include <cstring>

#include "platform/console.h"
#include "websocket/ws.h"

namespace {
// Every reply is written into out within this bound, so out must have room for this many bytes.
constexpr uint32_t reply_size = 2048;
constexpr char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char reply_13[] = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: "
                            "Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n";
constexpr char reply_76[] =
    "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: "
    "Upgrade\r\nSec-WebSocket-Origin: %s\r\nSec-WebSocket-Location: ws://%s/\r\n"
    "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n";
constexpr char protocol_line[] = "Sec-WebSocket-Protocol: ";

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Opens the hash service for alg_id, digests the parts and closes it again;
// true with the digest in out (exactly out_size bytes).
bool digest(Q_CRYPT &crypt, uint32_t alg_id, const void *a, uint32_t a_len, const void *b,
            uint32_t b_len, uint8_t *out, uint32_t out_size) {
    if (crypt.init(alg_id) != 0 || !crypt.ready) return false;
    if (crypt.hash(a, a_len) != 0) return false;
    if (b_len != 0 && crypt.hash(b, b_len) != 0) return false;
    // Requiring the digest length to equal out_size keeps the memcpy below from writing past out.
    if (crypt.finish() != 0 || crypt.txt_length != out_size) return false;
    memcpy(out, crypt.txt_hashes[0], crypt.txt_length);
    crypt.close();
    return true;
}
} // namespace

int ws_t::upgrade(const char *request, uint32_t length, char *out) {
    if (request == nullptr) return 0;
    ws_request_t r;
    r.feed(reinterpret_cast<const uint8_t *>(request), length);
    return upgrade(r, out);
}

int ws_t::upgrade(const ws_request_t &r, char *out) {
    const uint32_t v = r.version();
    // A request that version() rates 8 carries the two numeric keys and goes the draft-76 way; any
    // other value except 13 is no upgrade and returns 0.
    if (v == 8) return upgrade_76(r, out);
    if (v != 13) return 0;
    version = 13;

    uint8_t sha1[20];
    char accept[512];
    // The 24 key characters, already checked by the request parser, and the fixed string without
    // its NUL are hashed into a 20-byte digest, which base64_encode turns into 28 characters.
    if (!digest(crypt, 3, r.key, 24, guid, sizeof guid - 1, sha1, sizeof sha1)) return -1;
    base64_encode(sha1, sizeof sha1, accept);

    int n = sprint_a(out, reply_size, reply_13, accept);
    if (n < 0) return -1;
    const size_t tok_len = r.protocol_length;
    // The line is 24 characters: the reply loses its last CRLF and gains the line, the token, CRLF
    // CRLF and a NUL, ending at n + tok_len + 27. If that does not fit, the reply goes out without
    // a subprotocol.
    if (tok_len == 0 || n + tok_len + 27 >= reply_size) return n;
    // Replace the blank line by the subprotocol line and a new blank line.
    char *p = out + n - 2;
    memcpy(p, protocol_line, sizeof protocol_line - 1);
    p += sizeof protocol_line - 1;
    memcpy(p, r.protocol, tok_len);
    p += tok_len;
    memcpy(p, "\r\n\r\n", 5);
    // This is the length without the NUL: for the token "chat" and n = 129, it returns 159.
    return n + static_cast<int>(tok_len) + 26;
}

int ws_t::upgrade_76(const ws_request_t &r, char *out) {
    uint8_t challenge[16];
    // The 16-byte challenge is both key numbers, each big-endian, followed by the 8 bytes that
    // came after the head.
    put_be32(challenge, r.number1);
    put_be32(challenge + 4, r.number2);
    memcpy(challenge + 8, r.body, 8);
    version = 8;
    uint8_t response[16];
    if (!digest(crypt, 2, challenge, sizeof challenge, nullptr, 0, response, sizeof response))
        return 0;

    int n = sprint_a(out, reply_size, reply_76, r.origin, r.host);
    // Every failure on the draft-76 path returns 0, never -1. The 16 raw response bytes and a NUL
    // must still fit after the text.
    if (n < 0 || static_cast<uint32_t>(n) + sizeof response + 1 > reply_size) return 0;
    memcpy(out + n, response, sizeof response);
    out[n + sizeof response] = 0;
    return n + static_cast<int>(sizeof response);
}

int base64_encode(const uint8_t *data, int n, char *text) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int w = 0;
    // Every 3 input bytes become 4 characters, and '=' fills a short last group; 20 bytes give 28
    // characters with one '='.
    for (int i = 0; i < n; i += 3) {
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < n) v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < n) v |= data[i + 2];
        text[w++] = alphabet[v >> 18];
        text[w++] = alphabet[(v >> 12) & 63];
        text[w++] = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
        text[w++] = i + 2 < n ? alphabet[v & 63] : '=';
    }
    text[w] = 0;
    return w;
}

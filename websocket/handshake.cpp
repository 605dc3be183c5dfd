// The opening handshake: the current protocol (Sec-WebSocket-Key) and the
// older draft-76 protocol (two numeric keys and an MD5 challenge).
#include <cstring>

#include "app/console.h"
#include "websocket/ws.h"

namespace {
constexpr uint32_t reply_size = 2048;
constexpr char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char reply_13[] = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: "
                            "Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n";
constexpr char reply_76[] =
    "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: "
    "Upgrade\r\nSec-WebSocket-Origin: %s\r\nSec-WebSocket-Location: ws://%s/\r\n"
    "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n";
constexpr char protocol_line[] = "Sec-WebSocket-Protocol: ";
constexpr uint32_t field_size = 128; // draft-76 texts: 127 bytes and a zero

// Control characters, the space and every byte from 0x80 up.
bool separator(char c) {
    return static_cast<int8_t>(c) <= 0x20;
}

// The value of the first header `name` (with its colon) in the request, or
// null when absent. The search stops at the first zero byte; the value skips
// separators (line ends included) and may start at `end` when it is empty up
// to the end of the request.
const char *header(const char *request, const char *end, const char *name) {
    size_t name_len = strlen(name);
    size_t text_len = strnlen(request, static_cast<size_t>(end - request));
    const void *hit = memmem(request, text_len, name, name_len);
    if (hit == nullptr) return nullptr;
    const char *p = static_cast<const char *>(hit) + name_len; // just past the ':'
    while (p < end && separator(*p))
        ++p;
    return p;
}

// The bytes from value up to the first separator (or, when stop is given,
// that byte too) or the end of the request.
size_t token_length(const char *value, const char *end, char stop) {
    const char *p = value;
    while (p < end && !separator(*p) && *p != stop)
        ++p;
    return static_cast<size_t>(p - value);
}

// Copies value up to the first CR or the end into field (zero-terminated);
// false when it does not fit.
bool copy_line(const char *value, const char *end, char (&field)[field_size]) {
    const char *cr =
        static_cast<const char *>(memchr(value, '\r', static_cast<size_t>(end - value)));
    size_t n = static_cast<size_t>((cr != nullptr ? cr : end) - value);
    if (n >= field_size) return false;
    memcpy(field, value, n);
    field[n] = 0;
    return true;
}

// A draft-76 key: its digits read as one number (saturating at 2^32 - 1)
// divided by its spaces. False when it has no space or more digits than the
// field holds.
bool key_number(const char *value, const char *end, uint32_t &number) {
    char digits[field_size] = {};
    uint32_t count = 0, spaces = 0;
    for (const char *p = value; p < end && *p != '\r'; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (count == field_size - 1) return false;
            digits[count++] = *p;
        } else if (*p == ' ') {
            ++spaces;
        }
    }
    if (spaces == 0) return false;
    uint64_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        n = n * 10 + static_cast<uint64_t>(digits[i] - '0');
        if (n > UINT32_MAX) n = UINT32_MAX;
    }
    number = static_cast<uint32_t>(n) / spaces;
    return true;
}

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
    if (crypt.finish() != 0 || crypt.txt_length != out_size) return false;
    memcpy(out, crypt.txt_hashes[0], crypt.txt_length);
    crypt.close();
    return true;
}
} // namespace

int ws_t::upgrade(char *request, int length, char *out) {
    if (request == nullptr || length <= 0) return 0;
    const char *end = request + length;
    const char *key = header(request, end, "Sec-WebSocket-Key:");
    if (key == nullptr) return upgrade_76(request, length, out);
    version = 13;
    // A key that is empty up to the end of the request cannot be answered.
    size_t key_len = token_length(key, end, 0);
    if (key_len == 0) return 0;

    uint8_t sha1[20];
    char accept[512];
    if (!digest(crypt, 3, key, static_cast<uint32_t>(key_len), guid, sizeof guid - 1, sha1,
                sizeof sha1))
        return -1;
    base64_encode(sha1, sizeof sha1, accept);

    int n = sprint_a(out, reply_size, reply_13, accept);
    if (n < 0) return -1;
    const char *proto = header(request, end, "Sec-WebSocket-Protocol:");
    size_t tok_len = proto != nullptr ? token_length(proto, end, ',') : 0;
    if (tok_len == 0 || n + tok_len + 27 >= reply_size) return n;
    // Replace the blank line by the subprotocol line and a new blank line.
    char *p = out + n - 2;
    memcpy(p, protocol_line, sizeof protocol_line - 1);
    p += sizeof protocol_line - 1;
    memcpy(p, proto, tok_len);
    p += tok_len;
    memcpy(p, "\r\n\r\n", 5);
    return n + static_cast<int>(tok_len) + 26;
}

int ws_t::upgrade_76(char *request, int length, char *out) {
    if (request == nullptr || length <= 0) return 0;
    const char *end = request + length;
    const char *key1 = header(request, end, "Sec-WebSocket-Key1:");
    const char *key2 = header(request, end, "Sec-WebSocket-Key2:");
    const char *origin_value = header(request, end, "Origin:");
    const char *host_value = header(request, end, "Host:");
    if (key1 == nullptr || key2 == nullptr || origin_value == nullptr || host_value == nullptr)
        return 0;

    // Values longer than their fields fail the handshake: a cut origin, host
    // or key could only produce a reply the client rejects.
    char origin[field_size], host[field_size];
    uint32_t number1 = 0, number2 = 0;
    if (!key_number(key1, end, number1) || !key_number(key2, end, number2)) return 0;
    if (!copy_line(origin_value, end, origin) || !copy_line(host_value, end, host)) return 0;
    // The four header names alone are longer than the eight body bytes.
    if (length < 8) return 0;

    uint8_t challenge[16];
    put_be32(challenge, number1);
    put_be32(challenge + 4, number2);
    memcpy(challenge + 8, end - 8, 8);
    version = 8;
    uint8_t response[16];
    if (!digest(crypt, 2, challenge, sizeof challenge, nullptr, 0, response, sizeof response))
        return 0;

    int n = sprint_a(out, reply_size, reply_76, origin, host);
    if (n < 0 || static_cast<uint32_t>(n) + sizeof response + 1 > reply_size) return 0;
    memcpy(out + n, response, sizeof response);
    out[n + sizeof response] = 0;
    return n + static_cast<int>(sizeof response);
}

int base64_encode(const uint8_t *data, int n, char *text) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int w = 0;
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

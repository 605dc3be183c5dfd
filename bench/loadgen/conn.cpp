/*
 * Opens one client connection and moves its bytes. open connects, then runs the TLS handshake and
 * then either the WebSocket upgrade or the room line, blocking with 10-second timeouts, and
 * finally leaves the socket non-blocking. adopt takes an already connected plain socket instead.
 * After that, receive appends to the `in` buffer behind in_len, flush drains out[out_off,
 * out_len), and ws_frame wraps payloads that the caller has already placed in a buffer. With TLS
 * every read and write goes through the SSL object; otherwise it goes through recv and send.
 */
#include "bench/loadgen/conn.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loadgen {

namespace {

// Size of `in`. receive keeps one byte spare, so a handshake reply or an unparsed stretch can grow
// to at most in_capacity - 1 bytes before it counts as an error.
constexpr size_t in_capacity = 256 * 1024;

// Formats the oldest queued OpenSSL error and then clears the queue, so a later report does not
// pick up leftovers from this failure.
std::string ssl_error_text() {
    char text[256];
    unsigned long e = ERR_get_error();
    if (e == 0) return "no TLS error queued";
    ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Callers pass 16 or 20 bytes, which encode to 24 and 28 characters plus EVP_EncodeBlock's
// terminator, well inside `text`.
std::string base64(const uint8_t *data, int n) {
    char text[64];
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text), data, n);
    return std::string(text, static_cast<size_t>(len));
}

} // namespace

const char *kind_name(kind k) {
    switch (k) {
    case kind::raw:
        return "RAW";
    case kind::tls:
        return "TLS";
    case kind::ws:
        return "WS";
    case kind::wss:
        return "WSS";
    }
    return "?";
}

// Matches case-insensitively against the names kind_name gives. On no match, k is left unchanged.
bool kind_parse(const std::string &text, kind &k) {
    for (kind c : {kind::raw, kind::tls, kind::ws, kind::wss}) {
        std::string name = kind_name(c);
        if (strcasecmp(text.c_str(), name.c_str()) == 0) {
            k = c;
            return true;
        }
    }
    return false;
}

SSL_CTX *client_context(const char *ca_file) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        std::fprintf(stderr, "!! SSL_CTX_new: %s\n", ssl_error_text().c_str());
        return nullptr;
    }
    // Partial writes let flush advance out_off by whatever SSL_write took. A moving buffer lets a
    // write retried after WANT_WRITE point elsewhere if `out` was reallocated in between.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (ca_file != nullptr) {
        if (SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) {
            std::fprintf(stderr, "!! cannot load CA file %s: %s\n", ca_file,
                         ssl_error_text().c_str());
            SSL_CTX_free(ctx);
            return nullptr;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    return ctx;
}

conn::~conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
}

// The steps run in order: TCP connect, TLS, then the WebSocket upgrade or the room line, then
// switching to non-blocking. Each step writes through the layers set up before it.
bool conn::open(const sockaddr_in &addr, kind kind_, SSL_CTX *ctx, const std::string &host,
                const std::string &path, std::string &error) {
    k = kind_;
    in.resize(in_capacity);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Handshakes are bounded; the hub may take a second to admit a client.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        error = std::string("connect: ") + std::strerror(errno);
        return false;
    }
    if (kind_tls(k)) {
        ssl = SSL_new(ctx);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
            error = "SSL_new: " + ssl_error_text();
            return false;
        }
        // Sends the host name as SNI so the hub can pick its certificate.
        SSL_set_tlsext_host_name(ssl, host.c_str());
        if (SSL_connect(ssl) != 1) {
            error = "TLS handshake: " + ssl_error_text();
            return false;
        }
    }
    if (kind_ws(k)) {
        uint8_t nonce[16];
        RAND_bytes(nonce, sizeof nonce);
        std::string key = base64(nonce, sizeof nonce);
        std::string request = "GET " + (path.empty() ? std::string("/") : path) +
                              " HTTP/1.1\r\nHost: " + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
        out.assign(request.begin(), request.end());
        out_off = 0;
        out_len = out.size();
        // With a send timeout set, flush returns 0 when the send times out, and the loop simply
        // tries again.
        while (pending())
            if (flush(error) < 0) return false;
        // The reply ends at the first empty line; frames may follow it.
        const char *end = nullptr;
        while (end == nullptr) {
            // receive returns 0 when SO_RCVTIMEO expires with no bytes, which counts here as the
            // reply timing out.
            long n = receive(error);
            if (n <= 0) {
                if (n == 0) error = "WebSocket reply timed out";
                error = "WebSocket handshake: " + error;
                return false;
            }
            // The spare byte that receive keeps holds this terminator, so strstr never reads past
            // in_len.
            in[in_len] = 0;
            end = std::strstr(reinterpret_cast<const char *>(in.data()), "\r\n\r\n");
            // The buffer is full, yet no blank line has come.
            if (end == nullptr && in_len + 1 >= in.size()) {
                error = "WebSocket reply too long";
                return false;
            }
        }
        std::string reply(reinterpret_cast<const char *>(in.data()),
                          end - reinterpret_cast<const char *>(in.data()));
        uint8_t digest[20];
        // Per the WebSocket standard, the accept value is the base64 of the SHA-1 of the key
        // followed by this fixed GUID. Here it only has to appear somewhere in the reply.
        std::string accept_in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        EVP_Digest(accept_in.data(), accept_in.size(), digest, nullptr, EVP_sha1(), nullptr);
        if (reply.compare(0, 12, "HTTP/1.1 101") != 0 ||
            reply.find(base64(digest, sizeof digest)) == std::string::npos) {
            error = "WebSocket handshake refused: " + reply.substr(0, reply.find('\r'));
            return false;
        }
        // This skips the reply plus its 4-byte blank line. For example, with in_len 150 and a
        // 129-byte reply, used is 133, and the 17 bytes of early frames move to the front.
        size_t used = reply.size() + 4;
        std::memmove(in.data(), in.data() + used, in_len - used);
        in_len -= used;
    }
    if (!kind_ws(k) && !path.empty()) {
        // A plain or TLS client names its room on its first line.
        out.assign(path.begin(), path.end());
        out.push_back('\n');
        out_off = 0;
        out_len = out.size();
        while (pending())
            if (flush(error) < 0) return false;
    }
    // The timeouts are removed and the socket made non-blocking, since from here on the worker
    // drives it on readiness. Resetting out empties the buffer of the handshake bytes.
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    out_off = out_len = 0;
    return true;
}

// No TLS or handshake here, so the connection is treated as raw. The buffer is sized exactly as in
// open.
void conn::adopt(int so) {
    k = kind::raw;
    in.resize(in_capacity);
    fd = so;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

long conn::receive(std::string &error) {
    // room is 0 once in_len reaches in.size() - 1, that is, when no complete message fits into the
    // bytes held.
    size_t room = in.size() - 1 - in_len; // one byte spare for a terminator
    if (room == 0) {
        error = "receive buffer full without a whole message";
        return -1;
    }
    if (ssl != nullptr) {
        int n = SSL_read(ssl, in.data() + in_len, static_cast<int>(room));
        if (n > 0) {
            in_len += static_cast<size_t>(n);
            return n;
        }
        int e = SSL_get_error(ssl, n);
        // This is not a failure: the caller reads again on the next readiness event.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
        if (e == SSL_ERROR_ZERO_RETURN)
            error = "hub closed the connection (TLS close)";
        else if (e == SSL_ERROR_SYSCALL)
            error = std::string("TLS read: ") + (errno ? std::strerror(errno) : "hub closed");
        else
            error = "TLS read: " + ssl_error_text();
        return -1;
    }
    ssize_t n = ::recv(fd, in.data() + in_len, room, 0);
    if (n > 0) {
        in_len += static_cast<size_t>(n);
        return n;
    }
    // n == 0 means the peer closed; EAGAIN or EINTR just means nothing is there yet.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    error = n == 0 ? "hub closed the connection" : std::string("recv: ") + std::strerror(errno);
    return -1;
}

// Keeps writing until either everything has gone or the socket refuses more. Only on full success
// are the offsets reset, so the next message is appended from byte 0.
int conn::flush(std::string &error) {
    while (pending()) {
        size_t left = out_len - out_off;
        if (ssl != nullptr) {
            int n = SSL_write(ssl, out.data() + out_off, static_cast<int>(left));
            if (n > 0) {
                out_off += static_cast<size_t>(n);
                continue;
            }
            int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return 0;
            error = e == SSL_ERROR_SYSCALL ? std::string("TLS write: ") + std::strerror(errno)
                                           : "TLS write: " + ssl_error_text();
            return -1;
        }
        ssize_t n = ::send(fd, out.data() + out_off, left, MSG_NOSIGNAL);
        if (n > 0) {
            out_off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        error = std::string("send: ") + std::strerror(errno);
        return -1;
    }
    out_off = out_len = 0;
    return 1;
}

// For example, n = 200 gives h = 8: dst[1] is 0xFE (mask bit plus 126), dst[2..3] hold 0x00 0xC8,
// the key sits at dst[4..7], and the payload starts at dst + 8.
void ws_frame(uint8_t *dst, uint32_t n, uint32_t &mask_state) {
    uint32_t h = ws_client_header(n);
    dst[0] = 0x82; // FIN, binary
    if (n < 126) {
        dst[1] = static_cast<uint8_t>(0x80 | n);
    } else if (n < 65536) {
        dst[1] = 0x80 | 126;
        dst[2] = static_cast<uint8_t>(n >> 8);
        dst[3] = static_cast<uint8_t>(n);
    } else {
        dst[1] = 0x80 | 127;
        // The 64-bit length is written big-endian, most significant byte first.
        for (int i = 0; i < 8; ++i)
            dst[2 + i] = static_cast<uint8_t>(uint64_t{n} >> (56 - 8 * i));
    }
    // xorshift32: a fresh key per frame, as a client must use.
    mask_state ^= mask_state << 13;
    mask_state ^= mask_state >> 17;
    mask_state ^= mask_state << 5;
    // Started from a nonzero seed, xorshift32 never yields zero, so every frame gets a nonzero
    // key.
    uint32_t key = mask_state;
    std::memcpy(dst + h - 4, &key, 4);
    uint8_t *p = dst + h;
    // The key is stored twice in one 64-bit word. Its bytes in memory then repeat the key's own
    // byte order on either endianness, so XORing 8 bytes at a time equals masking byte by byte.
    uint64_t key8 = (uint64_t{key} << 32) | key;
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        w ^= key8;
        std::memcpy(p + i, &w, 8);
    }
    // The 8-byte loop stops at a multiple of 8, so i % 4 here still lines up with the key's byte
    // positions.
    for (; i < n; ++i)
        p[i] ^= reinterpret_cast<const uint8_t *>(&key)[i % 4];
}

} // namespace loadgen

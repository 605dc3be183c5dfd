// One client connection of the load generator: plain TCP, TLS, WebSocket or
// WebSocket over TLS, opened with blocking calls and then driven
// non-blocking by one worker thread, which alone touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <openssl/ssl.h>

namespace loadgen {

enum class kind { raw, tls, ws, wss };

const char *kind_name(kind k);
bool kind_parse(const std::string &text, kind &k);
inline bool kind_tls(kind k) {
    return k == kind::tls || k == kind::wss;
}
inline bool kind_ws(kind k) {
    return k == kind::ws || k == kind::wss;
}

// A client TLS context; verifies the server against `ca_file` when one is
// given, accepts any certificate otherwise (a loopback benchmark against a
// throw-away certificate). Null on failure, with the reason on stderr.
SSL_CTX *client_context(const char *ca_file);

struct conn {
    int fd = -1;
    SSL *ssl = nullptr;
    kind k = kind::raw;
    uint32_t mask_state = 0x9e3779b9; // WebSocket masking keys

    std::vector<uint8_t> in; // received, not yet parsed: [0, in_len)
    size_t in_len = 0;
    std::vector<uint8_t> out; // to send: [out_off, out_len)
    size_t out_off = 0;
    size_t out_len = 0;

    conn() = default;
    conn(const conn &) = delete;
    conn &operator=(const conn &) = delete;
    ~conn();

    // Connects, runs the TLS and WebSocket handshakes and leaves the socket
    // non-blocking. Bytes that followed the handshake reply stay in `in`.
    // A non-empty `path` is the WebSocket request's path, or the first line
    // a plain or TLS client sends (a hub with rooms puts it in that room).
    // False on failure, with the reason in `error`.
    bool open(const sockaddr_in &addr, kind k, SSL_CTX *ctx, const std::string &host,
              const std::string &path, std::string &error);
    // Takes a connected plain socket (the other end of a client's own
    // connection, no hub between them) and leaves it non-blocking.
    void adopt(int so);

    // Reads what is there into `in` behind in_len: the bytes read (> 0), 0
    // when nothing more is there for now, -1 when the connection ended or
    // failed (`error` says which).
    long receive(std::string &error);

    // Sends out[out_off, out_len): 1 when all went, 0 when the socket is full
    // (wait for writability), -1 on failure.
    int flush(std::string &error);
    bool pending() const { return out_off < out_len; }
};

// Length of the client frame header (with masking key) for a payload of n.
inline uint32_t ws_client_header(uint32_t n) {
    return (n < 126 ? 2 : n < 65536 ? 4 : 10) + 4;
}

// Writes a masked binary frame around the n payload bytes already placed at
// dst + ws_client_header(n); masks them in place.
void ws_frame(uint8_t *dst, uint32_t n, uint32_t &mask_state);

} // namespace loadgen

// Test helpers for the transport channel: a server context with a certificate
// made at run time, real OpenSSL clients over loopback TCP, and a count of the
// server-side TLS objects alive.
#pragma once
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "transport/tls.h"

namespace tls_test {

// Server-side TLS objects created and freed since the first call.
struct tls_objects {
    static std::atomic<int> created;
    static std::atomic<int> freed;
    static void watch() {
        static const int index =
            CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, on_new, nullptr, on_free);
        (void)index;
    }
    static int alive() { return created.load() - freed.load(); }

  private:
    static void on_new(void *parent, void *, CRYPTO_EX_DATA *, int, long, void *) {
        if (SSL_is_server(static_cast<SSL *>(parent))) ++created;
    }
    static void on_free(void *parent, void *, CRYPTO_EX_DATA *, int, long, void *) {
        if (SSL_is_server(static_cast<SSL *>(parent))) ++freed;
    }
};
inline std::atomic<int> tls_objects::created{0};
inline std::atomic<int> tls_objects::freed{0};

// A self-signed EC P-256 certificate. dns_names adds that many subject
// alternative names, which makes the certificate (and the server's first
// flight) as large as wanted.
inline X509 *make_cert(EVP_PKEY *key, int dns_names) {
    X509 *x = X509_new();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("relay.test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    if (dns_names > 0) {
        std::string san;
        for (int i = 0; i < dns_names; ++i)
            san += (i ? ",DNS:host" : "DNS:host") + std::to_string(i) + ".relay.test";
        X509_EXTENSION *ext =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    return x;
}

// The server context; big: a certificate larger than 4096 bytes.
inline SSL_CTX *server_ctx(bool big = false) {
    static SSL_CTX *ctx[2] = {};
    SSL_CTX *&c = ctx[big ? 1 : 0];
    if (c != nullptr) return c;
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509 *cert = make_cert(key, big ? 260 : 0);
    c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_use_certificate(c, cert);
    SSL_CTX_use_PrivateKey(c, key);
    if (SSL_CTX_check_private_key(c) != 1) abort();
    X509_free(cert);
    EVP_PKEY_free(key);
    return c;
}

inline int cert_size(SSL_CTX *c) {
    return i2d_X509(SSL_CTX_get0_certificate(c), nullptr);
}

// A client context that accepts any certificate; version 0 lets the library
// choose. An EOF without a closing alert reads as an ordinary end, so that
// SSL_ERROR_SSL on the client means a broken record stream.
inline SSL_CTX *client_ctx(int version = 0) {
    static SSL_CTX *ctx[3] = {};
    const int i = version == TLS1_2_VERSION ? 1 : version == TLS1_3_VERSION ? 2 : 0;
    if (ctx[i] != nullptr) return ctx[i];
    SSL_CTX *c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (version != 0) {
        SSL_CTX_set_min_proto_version(c, version);
        SSL_CTX_set_max_proto_version(c, version);
    }
    return ctx[i] = c;
}

// A connected TCP pair over 127.0.0.1: server is the accepted end.
struct tcp_pair {
    int server = -1;
    int client = -1;
};

inline tcp_pair connect_loopback() {
    tcp_pair p;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (l >= 0) ::close(l);
        return p;
    }
    p.client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(p.client, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        p.server = accept(l, nullptr, nullptr);
    ::close(l);
    const int one = 1;
    setsockopt(p.server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(p.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return p;
}

inline void set_recv_timeout(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A client thread: its socket writes (through the TLS library, which does not
// ask for MSG_NOSIGNAL) must not end the process when the server has gone, so
// SIGPIPE is blocked in that thread only. The channel's threads keep it.
template <class F> std::thread client_thread(F f) {
    return std::thread([f = std::move(f)]() mutable {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        f();
    });
}

// A blocking client over fd; null when the handshake fails.
inline SSL *client_connect(int fd, int version = 0) {
    SSL *c = SSL_new(client_ctx(version));
    SSL_set_fd(c, fd);
    if (SSL_connect(c) != 1) {
        SSL_free(c);
        ERR_clear_error();
        return nullptr;
    }
    return c;
}

// Reads exactly n bytes; fewer when the connection ends first.
inline std::vector<uint8_t> client_read(SSL *c, size_t n) {
    std::vector<uint8_t> v(n);
    size_t got = 0;
    while (got < n) {
        const int r =
            SSL_read(c, v.data() + got, static_cast<int>(std::min<size_t>(n - got, 1 << 20)));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    v.resize(got);
    return v;
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return v;
}

// The server end of a TLS connection as admission builds it: receive buffer,
// socket, TLS attached, handshake run.
inline int server_accept(q_tls_t &ch, int fd, uint8_t *buffer, uint32_t size) {
    ch.p_recv = buffer;
    ch.p_recv_size = size;
    ch.so = fd;
    if (ch.attach() != 0) return -2;
    return ch.handshake();
}

} // namespace tls_test

// The process-wide server TLS context: protocol choices, certificate loading
// and the expiry warning.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <thread>

#include "platform/console.h"
#include "platform/os.h"
#include "transport/tls.h"

std::atomic<SSL_CTX *> q_tls_t::tls_ctx{nullptr};
std::atomic<int32_t> q_tls_t::attaching{0};
std::atomic<uint8_t> q_tls_t::tls_ready{0};

namespace {
constexpr uint32_t name_units = 65536; // a file name with its NUL, in UTF-16 units
constexpr uint32_t utf8_bytes = 65536;

// The names last given to load_cer, and their UTF-8 forms as handed to the
// TLS library. Written only on the main thread during configuration.
char16_t tls_cer[name_units];
char16_t tls_key[name_units];
char tls_cer_utf8[utf8_bytes];
char tls_key_utf8[utf8_bytes];
// Why the last load_cer failed with its file present, or null.
const char *load_failed = nullptr;
// The CA file every client certificate must chain to, or empty.
char client_ca[4096];

// Copies name into slot when it fits; prints the too-long line otherwise and
// leaves slot empty. A null name keeps the stored one. Only the name and its
// NUL are written: the slots are read up to the NUL, and clearing all of
// both would make 256 KiB of them resident in every process for a file name.
void store_name(char16_t *slot, const char16_t *name, const char *what) {
    if (name == nullptr) return;
    uint32_t n = 0;
    while (name[n] != 0)
        ++n;
    if (n < name_units) {
        memcpy(slot, name, (n + 1) * sizeof(char16_t));
    } else {
        slot[0] = 0;
        print_w("q_tls_t::load_cer()  %s too long  %u/%u\n", what, n, name_units - 1);
    }
}

// A key file is never protected by a passphrase here: the relay has no way
// to ask for one, so an encrypted key fails to load instead of blocking the
// start at a terminal prompt.
int no_passphrase(char *, int, int, void *) {
    return -1;
}

bool use_files(SSL_CTX *ctx, const char *cer, const char *key) {
    SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
    return SSL_CTX_use_certificate_chain_file(ctx, cer) > 0 &&
           SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) > 0 &&
           SSL_CTX_check_private_key(ctx) == 1;
}

// The files are first tried in a context of their own: a certificate whose
// key is missing or wrong never replaces a good one already in tls_ctx.
bool files_usable(SSL_CTX *ctx, const char *cer, const char *key) {
    SSL_CTX *probe = SSL_CTX_new(TLS_server_method());
    if (probe == nullptr) return false;
    SSL_CTX_set_security_level(probe, SSL_CTX_get_security_level(ctx));
    const bool ok = use_files(probe, cer, key);
    SSL_CTX_free(probe);
    return ok;
}

void put(char *dst, uint32_t &o, uint32_t cp) {
    if (cp < 0x80) {
        dst[o++] = char(cp);
    } else if (cp < 0x800) {
        dst[o++] = char(0xC0 | cp >> 6);
        dst[o++] = char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        dst[o++] = char(0xE0 | cp >> 12);
        dst[o++] = char(0x80 | (cp >> 6 & 0x3F));
        dst[o++] = char(0x80 | (cp & 0x3F));
    } else {
        dst[o++] = char(0xF0 | cp >> 18);
        dst[o++] = char(0x80 | (cp >> 12 & 0x3F));
        dst[o++] = char(0x80 | (cp >> 6 & 0x3F));
        dst[o++] = char(0x80 | (cp & 0x3F));
    }
}

uint32_t utf8_length(uint32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}
bool is_high(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}
} // namespace

// A context with the relay's protocol choices; null when the library has none.
SSL_CTX *q_tls_t::new_context() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    (void)SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    (void)SSL_CTX_set_cipher_list(
        ctx, "CHACHA20:ECDHE+AESGCM:ECDHE+SHA384:ECDHE+SHA1:!CAMELLIA:!AES128");
    (void)SSL_CTX_set_ciphersuites(ctx, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384");
    // A renegotiation is refused outright: each would cost a full handshake.
    (void)SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_security_level(ctx, 2);
    // An idle connection gives its record buffers back: with 32 connections
    // most of them are idle most of the time.
    (void)SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

void q_tls_t::tls_setup() {
    print_w("%s\n", OpenSSL_version(OPENSSL_VERSION));
    // Set up once per process; a repeated set-up starts from a fresh context.
    if (tls_ctx != nullptr) {
        SSL_CTX_free(tls_ctx);
        tls_ctx = nullptr;
        tls_ready = 0;
    }
    tls_ctx = new_context();
    if (tls_ctx == nullptr) print_w("cannot create server SSL context\n\n");
}

int q_tls_t::load_cer(const char16_t *cer, const char16_t *key) {
    load_failed = nullptr;
    store_name(tls_cer, cer, "tls_cer");
    store_name(tls_key, key, "tls_key");
    if (tls_ctx == nullptr) return -1;
    if (utf16_to_utf8(tls_cer_utf8, tls_cer) == 0) return -1;
    if (utf16_to_utf8(tls_key_utf8, tls_key) == 0) return -1;
    if (const char *why = load_into(tls_ctx, tls_cer_utf8, tls_key_utf8)) {
        // No file is the usual start without TLS; any other failure is news.
        if (!os_file_missing(tls_cer_utf8)) load_failed = why;
        return -1;
    }
    tls_ready = 1;
    return 0;
}

const char *q_tls_t::load_failure() {
    return load_failed;
}

// Loads a chain and its key into ctx after trying them in a context of their
// own; warns when the certificate has expired. Null, or why not: the
// system's text when the file cannot be opened, else the TLS library's.
const char *q_tls_t::load_into(SSL_CTX *ctx, const char *cer, const char *key) {
    const char *why = nullptr;
    if (!files_usable(ctx, cer, key) || !use_files(ctx, cer, key)) {
        if (FILE *f = fopen(cer, "r"))
            fclose(f);
        else
            why = os_error_text(static_cast<uint32_t>(errno));
        if (why == nullptr) why = ERR_reason_error_string(ERR_peek_error());
        if (why == nullptr) why = "not a certificate and its key";
        // Nothing else is reported; the queue must not reach a later caller.
        ERR_clear_error();
        return why;
    }
    X509 *x = SSL_CTX_get0_certificate(ctx);
    const ASN1_TIME *end = x != nullptr ? X509_get0_notAfter(x) : nullptr;
    int days = 0;
    int seconds = 0;
    if (end != nullptr && ASN1_TIME_diff(&days, &seconds, nullptr, end) == 1 && days <= 0 &&
        seconds <= 0)
        print_w("certificate expired %i days ago\n\n", -days);
    return nullptr;
}

int q_tls_t::reload_certificates() {
    SSL_CTX *ctx = new_context();
    if (ctx == nullptr) {
        print_w("!! certificate reload: no TLS context could be made; the old one stays\n");
        return -1;
    }
    // The same files and rules as at start: either file is enough.
    const char *why_first = load_into(ctx, "relay.pem", "relay.pem");
    const char *why_second = load_into(ctx, "relay-ec.pem", "relay-ec.pem");
    if (why_first != nullptr && why_second != nullptr) {
        print_w("!! certificate reload: relay.pem: %s; relay-ec.pem: %s; the old certificate "
                "stays\n",
                why_first, why_second);
        SSL_CTX_free(ctx);
        return -1;
    }
    if (client_ca[0] != 0 && apply_client_ca(ctx, client_ca) != 0) {
        print_w("!! certificate reload: cannot load CA certificates from %s; the old "
                "certificate stays\n",
                client_ca);
        SSL_CTX_free(ctx);
        return -1;
    }
    char until[64] = "?";
    if (BIO *b = BIO_new(BIO_s_mem())) {
        X509 *x = SSL_CTX_get0_certificate(ctx);
        if (x != nullptr && ASN1_TIME_print(b, X509_get0_notAfter(x)) == 1) {
            const int n = BIO_read(b, until, sizeof until - 1);
            until[n > 0 ? n : 0] = 0;
        }
        BIO_free(b);
    }
    // Connections that stand hold their own reference to the old context;
    // one that is taking it right now is waited for, not locked out.
    SSL_CTX *old = tls_ctx.exchange(ctx);
    while (attaching.load() != 0)
        std::this_thread::yield();
    if (old != nullptr) SSL_CTX_free(old);
    tls_ready = 1;
    print_w(":: certificate reloaded from %s, valid until %s\n",
            why_first == nullptr && why_second == nullptr ? "relay.pem and relay-ec.pem"
            : why_first == nullptr                        ? "relay.pem"
                                                          : "relay-ec.pem",
            until);
    return 0;
}

int q_tls_t::apply_client_ca(SSL_CTX *ctx, const char *path) {
    STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(path);
    if (names == nullptr || SSL_CTX_load_verify_locations(ctx, path, nullptr) != 1) {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        ERR_clear_error();
        return -1;
    }
    SSL_CTX_set_client_CA_list(ctx, names); // the context owns them now
    // Verified peers make resumed sessions name their context.
    static constexpr unsigned char context[] = "relayhub";
    (void)SSL_CTX_set_session_id_context(ctx, context, sizeof context - 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return 0;
}

int q_tls_t::require_client_certificates(const char *path) {
    if (tls_ctx == nullptr || strlen(path) >= sizeof client_ca ||
        apply_client_ca(tls_ctx, path) != 0)
        return -1;
    strcpy(client_ca, path);
    return 0;
}

uint32_t q_tls_t::utf16_to_utf8(char *dst, const char16_t *text) {
    if (dst == nullptr || text == nullptr) return 0;
    uint32_t o = 0;
    for (uint32_t i = 0;; ++i) {
        char16_t u = text[i];
        if (u == 0) break;
        uint32_t cp = u;
        if (is_low(u)) continue; // without its high half
        if (is_high(u)) {
            const char16_t next = text[i + 1];
            if (next == 0) break; // a lone high half at the end is dropped
            cp = 0x10000 + (uint32_t(u & 0x3FF) << 10);
            if (is_low(next)) {
                cp |= next & 0x3FF;
                ++i;
            }
        }
        if (o + utf8_length(cp) >= utf8_bytes) { // no room left for the NUL
            dst[o] = 0;
            return 0;
        }
        put(dst, o, cp);
    }
    dst[o] = 0;
    return o;
}

// The transport channel of one slot: plain TCP or server-side TLS over two
// memory BIOs, behind one interface. The slot's reader and writer threads use
// it at the same time; the channel lock keeps them out of the TLS object
// together and is released across every blocking socket call.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <openssl/ssl.h>

#include "platform/sync.h"

constexpr int INVALID_SOCKET = -1;

struct q_tls_t {
    q_tls_t();
    q_tls_t(const q_tls_t &) = delete;
    q_tls_t &operator=(const q_tls_t &) = delete;
    // Detaches the TLS object first, then destroys the lock; closes and
    // releases the socket. No operation may still run on the channel.
    ~q_tls_t();

    // ---- the process-wide TLS context and certificates ----
    // The server context for new connections, or null. A connection takes
    // its own reference to it (SSL_new), so a reload can swap it while
    // connections stand or handshake; attaching counts the threads inside
    // attach() that may still read the old pointer.
    static std::atomic<SSL_CTX *> tls_ctx;
    static std::atomic<int32_t> attaching;
    static std::atomic<uint8_t> tls_ready; // a certificate and matching key were loaded
    // Prints the TLS library's version line and builds tls_ctx with the
    // relay's protocol choices; prints "cannot create server SSL context\n\n"
    // when that fails.
    static void tls_setup();
    // Loads a PEM certificate chain and its private key into tls_ctx. Names
    // are UTF-16, NUL-terminated, or null (keeps the stored name). 0 when both
    // loaded and match (also when expired: a warning is printed), -1 otherwise.
    static int load_cer(const char16_t *cer, const char16_t *key);
    // Why the last load_cer failed although its certificate file is there
    // (the text a reload prints), or null: it loaded, or there is no file.
    static const char *load_failure();
    // From then on every TLS client must present a certificate that chains
    // to a CA in the PEM file at path; one without fails the handshake with
    // the library's alert. 0, or -1 (nothing changed) when there is no
    // context or the file holds no CA certificate.
    static int require_client_certificates(const char *path);
    // Reads relay.pem, then relay-ec.pem, again into a new context with the
    // same choices and client CAs; new connections get it, standing ones
    // keep theirs. Prints ":: certificate reloaded ..." with the expiry, or
    // a "!! " line saying why the old context stays. 0, or -1. One caller
    // at a time (the reload thread).
    static int reload_certificates();
    // UTF-16 to UTF-8 into a 65536-byte destination; bytes written before the
    // terminating NUL, 0 on failure (null argument, empty text, no room).
    static uint32_t utf16_to_utf8(char *dst, const char16_t *text);

    // ---- one connection ----
    std::atomic<SSL *> ssl{nullptr}; // null while plain; close() takes it
    std::atomic<int32_t> users{0};   // holders of ssl; the last frees it (-1 while it does)
    event_t ev_lock;                 // the channel lock, created signalled
    BIO *bio_r = nullptr;            // borrowed: owned by ssl once attached
    BIO *bio_w = nullptr;
    std::atomic<int> so{INVALID_SOCKET};
    int32_t recv_error = 0; // errno of the last failed socket receive
    // errno of the last failed socket send; atomic, as the reader's control
    // replies send too, while the writer reads it after a send of its own.
    std::atomic<int32_t> send_error{0};
    // Outcome of the last handshake or TLS recv (the reader's side): an
    // SSL_get_error code, 0 for a socket failure, -1 when ssl is gone. send
    // leaves it alone, so the writer never races the reader on it.
    int32_t tls_error = 0;
    // The TLS library's reason code when the last handshake failed inside
    // the library, else 0.
    int32_t tls_reason = 0;
    // The last handshake failed over the client's certificate: none came,
    // or it did not verify.
    bool certificate_refused() const;
    uint8_t *p_recv = nullptr; // the slot's receive buffer (set once by the server)
    uint32_t p_recv_size = 0;

    // Creates a TLS object from tls_ctx with two memory BIOs and attaches it
    // (users = 1, error fields cleared). 0, or -1 when anything is missing
    // (nothing stays attached then): no tls_ctx, no lock (ev_lock invalid),
    // a TLS object still attached or still held, an allocation failure.
    // The slot then calls handshake().
    int attach();
    // Server-side TLS handshake over the socket, using p_recv as scratch.
    // Runs before any other thread uses the channel, so it takes no lock.
    // Each flight is sent whole (in pieces of at most p_recv_size) before the
    // client is waited for again. 0 when completed (also when the final
    // flight could not be sent: tls_error -1), -1 otherwise (tls_error /
    // recv_error tell why).
    int handshake();
    // Plain bytes into buffer: > 0 bytes, 0 peer closed (TLS: closing alert),
    // < 0 failure. One caller at a time (the slot's reader). TLS: data already
    // decrypted or already received comes back without a socket receive;
    // records the TLS object queued while reading go out before it returns
    // or waits, under the send lock. A client that leaves more than 64 KiB of
    // them unread fails the receive (tls_error SSL_ERROR_SSL). With wait
    // false the socket is only asked for what it already holds: -1 with
    // recv_error EAGAIN when nothing can be had without waiting.
    int recv(void *buffer, uint32_t size, bool wait = true);
    // Sends all of data: size when all was sent, else 0 or less (a failed
    // socket send leaves its errno in send_error and errno). Concurrent
    // senders are serialised by the send lock, held across the socket send,
    // so that records and packets never interleave on the wire; recv takes
    // it only to send what its reads queued, and never waits on the socket.
    int send(const void *data, uint32_t size);
    // Sends, without waiting, what the socket takes at once, under the send
    // lock (when another send holds it, nothing is sent). Plain: the bytes sent (0 when none fit),
    // -1 when the socket failed; the caller hands the rest to send(). TLS: all of data becomes
    // records (size), and queued tells that some of them still wait in the
    // channel for flush(); -1 when nothing was taken. The caller makes sure
    // no send() runs meanwhile, or the order would be theirs.
    int try_send(const void *data, uint32_t size, bool &queued);
    // Sends the records that wait in the channel, blocking as send() does:
    // 0, or -1 when the socket or the TLS object failed.
    int flush();
    // Ends what this side sends, after everything sent before: a TLS
    // connection's close_notify goes out (blocking as send() does), then the
    // socket is shut for sending. Receiving goes on, so the peer's answer can
    // still be read. 0, or -1 when the close_notify could not be sent.
    int goodbye();
    // One socket send with MSG_NOSIGNAL: an interrupted send is repeated, one
    // that finds no buffer space (a full socket, ENOBUFS) waits until the
    // socket can take data. A receiver that acknowledges nothing for 30 s
    // meanwhile is taken for vanished: -1 with ETIMEDOUT. Bytes sent
    // (possibly fewer than size), or 0 or less with send_error and errno set.
    int send_raw(const void *data, uint32_t size);
    // From any thread: shuts the socket down in both directions, which wakes
    // a blocked receive or send, then drops the slot's reference to the TLS
    // object (the last holder frees it). The socket is taken before the TLS
    // object, so an operation that finds ssl gone never reaches the socket of
    // a TLS connection in the clear. The socket number itself is kept until
    // reap() (or the next close(), which releases a number still parked), so a
    // stale receive or send of the other thread can never reach a connection
    // that reuses the number.
    void close();
    // Releases the number of a socket that close() shut down. The owner calls
    // it only when no thread of the slot can still be inside a socket call on
    // it (see task_t). Idempotent.
    void reap();
    // Sends what waits in the memory BIO w on socket so as far as the socket
    // takes it without waiting, and drops the sent bytes from w; the rest
    // stays in w, in order. Returns the bytes left in w. Every drain of the
    // channel's write BIO starts here; the callers differ only in whether
    // they then wait for the rest. The caller holds the send lock and either
    // the channel lock or is the reader, the only other writer of records.
    static size_t send_queued(int so, BIO *w);

  private:
    static SSL_CTX *new_context();
    static const char *load_into(SSL_CTX *ctx, const char *cer, const char *key);
    static int apply_client_ca(SSL_CTX *ctx, const char *path);
    bool acquire();
    void release();
    void lock();
    void unlock();
    int receive(void *buffer, uint32_t size, bool wait);
    int send_all(const void *data, uint32_t size);
    int send_tls(const uint8_t *data, uint32_t size);
    BUF_MEM *take_pending(BIO *w);
    // Under the send lock: sends all of out, a buffer take_pending() took,
    // waiting as send_all() does, then keeps it as the spare. 1 when there
    // was nothing to send, else send_all()'s result.
    int send_taken(BUF_MEM *out);
    // The reader's send of what its receive queued; false when the client
    // leaves more than 64 KiB of it unread.
    bool flush_queued(BIO *w);
    BUF_MEM *read_buffer();
    bool hand_over(BIO *r, BUF_MEM *in, int n);

    std::atomic<int> so_closed{INVALID_SOCKET}; // shut down, not yet released
    // The TLS object that users counts: set by attach() before users becomes
    // 1, taken by the holder that brings users to 0. A holder reads it.
    SSL *held = nullptr;
    std::mutex send_mx; // the send lock
    // The write BIO's other buffer: the pending records are taken out by
    // swapping this one in, and the sent buffer becomes the spare again.
    // Guarded by send_mx.
    BUF_MEM *w_spare = nullptr;
    // The read BIO's other buffer: ciphertext is received into it and then
    // handed to the BIO. Used by recv only.
    BUF_MEM *r_spare = nullptr;
};

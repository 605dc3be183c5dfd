// The transport channel: plain TCP, or server-side TLS run over two memory
// BIOs. The TLS library never touches the socket; every blocking socket call
// happens outside the channel lock.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <thread>

#include "platform/console.h"
#include "platform/net.h"
#include "platform/os.h"
#include "transport/tls.h"

namespace {
// The most plain bytes handed to one SSL_write.
constexpr uint32_t write_chunk = 0x30000;
// The most ciphertext taken by one socket receive: a whole record of the
// largest size (16 KiB and its overhead) comes in one call, however small the
// caller's buffer; no more, as every TLS connection keeps two of these.
constexpr uint32_t read_chunk = 16384 + 512;
// The most records a client may leave the channel holding because it does
// not read them.
constexpr size_t held_limit = 65536;
// A send that waits looks at its receiver this often; one that has
// acknowledged nothing for vanished_after_ms is given up as gone.
constexpr int send_wait_ms = 1000;
constexpr uint32_t vanished_after_ms = 30000;

int clamp_int(uint32_t size) {
    return static_cast<int>(std::min<uint32_t>(size, INT_MAX));
}
} // namespace

q_tls_t::q_tls_t() {
    ev_lock.create(true);
}

q_tls_t::~q_tls_t() {
    close(); // detached first: an operation let past the lock finds ssl gone
    ev_lock.destroy();
    reap();
    BUF_MEM_free(w_spare);
    BUF_MEM_free(r_spare);
}

// ---- references and the channel lock ----

bool q_tls_t::acquire() {
    int32_t u = users.load();
    while (u > 0)
        if (users.compare_exchange_weak(u, u + 1)) return true;
    return false;
}

// The last holder marks the object as being freed (users -1), so that no
// reference can be taken and no new object attached until it is gone.
void q_tls_t::release() {
    int32_t u = users.load();
    for (;;) {
        if (u <= 0) return; // unbalanced: nothing held
        if (u == 1) {
            if (users.compare_exchange_weak(u, -1)) break;
        } else if (users.compare_exchange_weak(u, u - 1)) {
            return;
        }
    }
    SSL *s = held;
    held = nullptr;
    // What the shutdown queues in the write BIO is never sent.
    SSL_shutdown(s);
    SSL_free(s);
    ERR_clear_error(); // leave no stale error for the thread's next TLS call
    users.store(0);
}

// The lock is an auto-reset event created signalled; a wait on an event that
// is gone returns at once, and set is then a no-op.
void q_tls_t::lock() {
    ev_lock.wait();
}
void q_tls_t::unlock() {
    ev_lock.set();
}

// ---- socket calls ----

// Receive with retry: an interrupted call is repeated on the current socket,
// which close() in another thread may have taken meanwhile.
int q_tls_t::receive(void *buffer, uint32_t size, bool wait) {
    const int flags = wait ? 0 : net_nowait;
    int n;
    while ((n = net_recv(so.load(), buffer, size, flags)) <= 0) {
        // After an orderly close the error number says nothing about this connection.
        recv_error = n == 0 ? 0 : static_cast<int32_t>(net_last_error());
        if (!net_interrupted(static_cast<uint32_t>(recv_error))) break;
        errno = 0;
    }
    return n;
}

// The send never blocks inside the system: a socket that cannot take the
// block is waited on here, a period at a time, so that a receiver that
// stopped acknowledging is noticed while it holds the send.
int q_tls_t::send_raw(const void *data, uint32_t size) {
    for (;;) {
        const int s = so.load();
        const int n = net_send(s, data, size, net_nowait);
        if (n > 0) return n;
        const uint32_t e = n == 0 ? 0 : net_last_error();
        send_error = static_cast<int32_t>(e);
        // Short of buffers: wait as for a full socket.
        if (net_short_of_buffers(e) || net_would_block(e)) {
            net_poll_t p{s, net_writable, 0};
            int r;
            while ((r = net_poll(&p, 1, send_wait_ms)) < 0 && net_interrupted(net_last_error())) {
            }
            if (r < 0) {
                errno = send_error;
                return n;
            }
            // A live receiver that reads nothing answers the system's
            // probes and is waited for without end.
            if (r == 0 && os_peer_unresponsive(s, vanished_after_ms)) {
                errno = send_error = static_cast<int32_t>(net_timed_out());
                return -1;
            }
        } else if (!net_interrupted(e)) {
            return n;
        }
        errno = 0;
    }
}

// One send call may carry only part of the block (a send time-out, a
// signal): the rest follows, so no byte of a record or packet is dropped.
int q_tls_t::send_all(const void *data, uint32_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t left = size;
    do {
        const int n = send_raw(p, left);
        if (n <= 0) return n;
        p += n;
        left -= static_cast<uint32_t>(n);
    } while (left > 0);
    return static_cast<int>(size);
}

// ---- TLS ----

int q_tls_t::attach() {
    if (tls_ctx == nullptr || !ev_lock.valid()) return -1;
    int32_t u;
    while ((u = users.load()) < 0) // the previous object is being freed
        std::this_thread::yield();
    if (u != 0 || ssl.load() != nullptr) return -1;
    attaching.fetch_add(1);
    SSL *s = SSL_new(tls_ctx.load());
    attaching.fetch_sub(1);
    if (s == nullptr) return -1;
    BIO *r = BIO_new(BIO_s_mem());
    BIO *w = BIO_new(BIO_s_mem());
    if (r == nullptr || w == nullptr) {
        BIO_free(r);
        BIO_free(w);
        SSL_free(s);
        return -1;
    }
    SSL_set_bio(s, r, w);
    bio_r = r;
    bio_w = w;
    recv_error = send_error = tls_error = tls_reason = 0;
    held = s;
    users.store(1);
    ssl.store(s);
    return 0;
}

int q_tls_t::handshake() {
    tls_error = -1;
    if (ssl.load() == nullptr || !acquire()) return -1;
    SSL *s = held;
    BIO *r = SSL_get_rbio(s);
    BIO *w = SSL_get_wbio(s);
    int accepted = 0;
    if (p_recv == nullptr || p_recv_size == 0) {
        print_w("p_recv or p_recv_size not set\n");
    } else {
        const int piece = clamp_int(p_recv_size);
        while (!SSL_is_init_finished(s)) {
            const int n = receive(p_recv, p_recv_size, true);
            if (n <= 0) {
                tls_error = 0;
                break;
            }
            if (ssl.load() == nullptr) {
                tls_error = -1;
                break;
            }
            ERR_clear_error();
            const int fed = BIO_write(r, p_recv, n);
            if (fed <= 0) {
                tls_error = SSL_get_error(s, fed);
                break;
            }
            accepted = SSL_accept(s);
            const int e = accepted > 0 ? SSL_ERROR_NONE : SSL_get_error(s, accepted);
            tls_error = e;
            if (e == SSL_ERROR_SSL) tls_reason = ERR_GET_REASON(ERR_peek_last_error());
            // The whole flight leaves before the client is waited for again,
            // whatever the size of the certificate chain; a failed handshake
            // still sends its alert.
            bool sent = true;
            int m;
            while (sent && (m = BIO_read(w, p_recv, piece)) > 0)
                sent = send_all(p_recv, static_cast<uint32_t>(m)) > 0;
            if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) break;
            if (!sent || ssl.load() == nullptr) {
                tls_error = -1;
                break;
            }
            if (e != SSL_ERROR_WANT_READ) break;
        }
    }
    release();
    return accepted == 1 ? 0 : -1;
}

bool q_tls_t::certificate_refused() const {
    return tls_reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE ||
           tls_reason == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

int q_tls_t::recv(void *buffer, uint32_t size, bool wait) {
    if (ssl.load() == nullptr) return receive(buffer, size, wait);
    if (!acquire()) {
        tls_error = -1;
        return -1;
    }
    SSL *s = held;
    BIO *r = SSL_get_rbio(s);
    BIO *w = SSL_get_wbio(s);
    int result = -1;
    lock();
    for (;;) { // the lock is held here
        if (ssl.load() == nullptr) {
            unlock();
            result = -1;
            tls_error = -1;
            break;
        }
        // What the TLS object holds, or what waits in the read BIO, comes
        // back without touching the socket.
        ERR_clear_error();
        result = SSL_read(s, buffer, clamp_int(size));
        if (result <= 0) tls_error = SSL_get_error(s, result);
        const bool queued = BIO_ctrl_pending(w) != 0;
        unlock();
        // Records the read produced (a key update, a refusal, an alert) go
        // out now, not with the next packet for this client.
        if (queued && !flush_queued(w)) {
            tls_error = SSL_ERROR_SSL;
            result = -1;
            break;
        }
        if (result > 0 || tls_error != SSL_ERROR_WANT_READ) break;
        // The TLS object asks for more only once the read BIO is drained, so
        // the ciphertext is received straight into the BIO's next buffer; the
        // caller's buffer stages it when that buffer cannot be had.
        BUF_MEM *in = read_buffer();
        const int n =
            in != nullptr ? receive(in->data, read_chunk, wait) : receive(buffer, size, wait);
        if (n <= 0) {
            tls_error = 0;
            result = -1; // also when nothing was there yet, which is no closing alert
            break;
        }
        lock();
        if (ssl.load() == nullptr) {
            unlock();
            tls_error = -1;
            break;
        }
        if (!hand_over(r, in, n)) {
            const int fed = BIO_write(r, in != nullptr ? in->data : buffer, n);
            if (fed <= 0) {
                tls_error = SSL_get_error(s, fed);
                unlock();
                break;
            }
        }
    }
    release();
    return result;
}

// Under the send lock no other thread touches the write BIO: the writer
// only does so inside send_tls.
bool q_tls_t::flush_queued(BIO *w) {
    std::lock_guard hold(send_mx);
    return send_queued(so.load(), w) <= held_limit;
}

size_t q_tls_t::send_queued(int so, BIO *w) {
    BUF_MEM *m = nullptr;
    BIO_get_mem_ptr(w, &m);
    if (m == nullptr) return 0;
    size_t sent = 0;
    while (sent < m->length) {
        const int n = net_send(so, m->data + sent, m->length - sent, net_nowait);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (n == 0 || !net_interrupted(net_last_error()))
            break; // full, or failed: the next receive or send tells which
    }
    const size_t left = m->length - sent;
    uint8_t drop[4096];
    while (sent > 0) {
        const int n = BIO_read(w, drop, static_cast<int>(std::min(sent, sizeof drop)));
        if (n <= 0) break;
        sent -= static_cast<size_t>(n);
    }
    return left;
}

// The reader's spare read buffer, grown once; only recv uses it.
BUF_MEM *q_tls_t::read_buffer() {
    if (r_spare == nullptr && (r_spare = BUF_MEM_new()) == nullptr) return nullptr;
    if (r_spare->max < read_chunk && BUF_MEM_grow(r_spare, read_chunk) == 0) return nullptr;
    return r_spare;
}

// Under the channel lock: in, holding n received bytes, becomes the read
// BIO's buffer and the drained one the spare. false when there is no buffer
// or the BIO still holds bytes (they would be lost): the caller copies then.
bool q_tls_t::hand_over(BIO *r, BUF_MEM *in, int n) {
    if (in == nullptr || BIO_ctrl_pending(r) != 0) return false;
    BUF_MEM *old = nullptr;
    BIO_get_mem_ptr(r, &old);
    if (old == nullptr) return false;
    in->length = static_cast<size_t>(n);
    BIO_set_shutdown(r, BIO_NOCLOSE);
    BIO_set_mem_buf(r, in, BIO_CLOSE);
    old->length = 0;
    r_spare = old;
    return true;
}

// Takes everything pending out of the write BIO by giving it the spare
// buffer instead; no copy and no allocation once both buffers have grown.
// Under the channel lock and the send lock.
BUF_MEM *q_tls_t::take_pending(BIO *w) {
    if (w_spare == nullptr && (w_spare = BUF_MEM_new()) == nullptr) return nullptr;
    BUF_MEM *out = nullptr;
    BIO_get_mem_ptr(w, &out);
    if (out == nullptr) return nullptr;
    w_spare->length = 0;
    BIO_set_shutdown(w, BIO_NOCLOSE); // keeps out alive through the swap
    BIO_set_mem_buf(w, w_spare, BIO_CLOSE);
    w_spare = nullptr;
    return out;
}

// Plain sends take the send lock too: a WebSocket reply of the reader never
// cuts into the writer's packet.
int q_tls_t::send(const void *data, uint32_t size) {
    std::lock_guard hold(send_mx);
    if (ssl.load() == nullptr) return send_all(data, size);
    return send_tls(static_cast<const uint8_t *>(data), size);
}

int q_tls_t::try_send(const void *data, uint32_t size, bool &queued) {
    queued = false;
    // A send in progress (a control reply of the reader) may wait on the
    // socket: then the writer takes over, not this caller.
    std::unique_lock hold(send_mx, std::try_to_lock);
    if (!hold.owns_lock()) return ssl.load() == nullptr ? 0 : -1;
    if (ssl.load() == nullptr) {
        const int n = net_send(so.load(), data, size, net_nowait);
        if (n >= 0) return n;
        const uint32_t e = net_last_error();
        if (net_would_block(e) || net_interrupted(e) || net_short_of_buffers(e)) return 0;
        send_error = static_cast<int32_t>(e);
        return -1;
    }
    if (!acquire()) return -1;
    SSL *s = held;
    int result = -1;
    // The lock stays held across the send: it does not wait, and records
    // the reader queues meanwhile must not slip in front of what is left.
    lock();
    ERR_clear_error();
    if (ssl.load() != nullptr && SSL_write(s, data, clamp_int(size)) > 0) {
        result = static_cast<int>(size);
        // What the socket does not take waits in the BIO for the writer.
        queued = send_queued(so.load(), SSL_get_wbio(s)) > 0;
    }
    unlock();
    release();
    return result;
}

int q_tls_t::flush() {
    std::lock_guard hold(send_mx);
    if (ssl.load() == nullptr) return 0;
    if (!acquire()) return -1;
    lock();
    int sent = -1;
    if (ssl.load() != nullptr) {
        BIO *w = SSL_get_wbio(held);
        // What the socket does not take at once is sent waiting, outside
        // the channel lock.
        const size_t left = send_queued(so.load(), w);
        BUF_MEM *out = left > 0 ? take_pending(w) : nullptr;
        unlock();
        sent = left == 0 ? 1 : out != nullptr ? send_taken(out) : -1;
    } else {
        unlock();
    }
    release();
    return sent > 0 ? 0 : -1;
}

int q_tls_t::send_taken(BUF_MEM *out) {
    const int sent = out->length > 0 ? send_all(out->data, static_cast<uint32_t>(out->length)) : 1;
    out->length = 0;
    w_spare = out;
    return sent;
}

// Under the send lock.
int q_tls_t::send_tls(const uint8_t *data, uint32_t size) {
    if (!acquire()) return -1;
    SSL *s = held;
    BIO *w = SSL_get_wbio(s);
    uint32_t remaining = size;
    int result;
    lock();
    for (;;) {
        if (ssl.load() == nullptr) {
            result = -1;
            break;
        }
        ERR_clear_error();
        const int n = SSL_write(s, data, clamp_int(std::min(remaining, write_chunk)));
        if (n <= 0) {
            result = n;
            break;
        }
        data += n;
        remaining -= static_cast<uint32_t>(n);
        // Everything pending goes out: earlier records the reader's SSL_read
        // queued (an alert, a key update) and the records of this write.
        BUF_MEM *out = take_pending(w);
        if (out == nullptr) {
            print_w("tls.send::tls_bio_get_mem_ptr  %i\n", SSL_get_error(s, n));
            result = n;
            break;
        }
        // Records queued while the lock is released land in the BIO's other
        // buffer and go with the next send.
        unlock();
        const int sent = send_taken(out);
        if (sent <= 0 || remaining == 0) {
            release();
            if (sent > 0) return static_cast<int>(size);
            errno = send_error; // the caller reads the socket's error there
            return sent;
        }
        lock();
    }
    unlock();
    release();
    errno = 0; // no socket error
    return result;
}

int q_tls_t::goodbye() {
    std::lock_guard hold(send_mx);
    int result = 0;
    if (ssl.load() != nullptr && acquire()) {
        lock();
        BUF_MEM *out = nullptr;
        if (ssl.load() != nullptr) {
            ERR_clear_error();
            (void)SSL_shutdown(held); // queues the close_notify; reading stays allowed
            ERR_clear_error();
            out = take_pending(SSL_get_wbio(held));
        }
        unlock();
        if (out != nullptr) result = send_taken(out) > 0 ? 0 : -1;
        release();
    }
    const int s = so.load();
    if (s != INVALID_SOCKET) (void)net_shutdown(s, true);
    return result;
}

void q_tls_t::close() {
    const int s = so.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
        net_shutdown(s);
        const int old = so_closed.exchange(s);
        if (old != INVALID_SOCKET) net_close(old); // a previous connection's number
    }
    if (ssl.exchange(nullptr) != nullptr) {
        bio_r = nullptr;
        bio_w = nullptr;
        release();
    }
}

void q_tls_t::reap() {
    const int s = so_closed.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) net_close(s);
}

// The relay pump: a reader decodes what its peer sends and hands each packet
// to every other relaying slot; each slot's writer sends what it was handed.
#include <cerrno>
#include <cstring>

#include "app/console.h"
#include "relay/server.h"

// Errors that only mean that the peer went away (or that the slot closed the
// connection under a pending send); they are never reported.
static bool peer_gone(int e) {
    return e == ECONNRESET || e == ECONNABORTED || e == EPIPE || e == EBADF;
}

static publish_fn publisher = nullptr;
static void *publisher_ctx = nullptr;

void set_publisher(publish_fn fn, void *ctx) {
    publisher_ctx = ctx;
    publisher = fn;
}

void broadcast(const task_t *from, const uint8_t *data, uint32_t size) {
    for (uint32_t i = 0; i < ::connections; ++i) {
        task_t &u = ::tasks[i];
        if (&u != from && u.relaying) u.send_packet(data, size);
    }
}

int task_t::relay(uint32_t first) {
    const uint32_t cap = packet_length - 1; // the last byte is kept for a terminator
    uint32_t keep = 0; // bytes of an incomplete frame held at the start of pRAM
    int n = first != 0 ? static_cast<int>(first) : tls.recv(pRAM, cap);
    while (n > 0) {
        uint8_t *frame = pRAM;
        uint32_t msg_size_read = keep + static_cast<uint32_t>(n);
        keep = 0;
        for (;;) {
            uint8_t *out = frame;
            uint32_t size = msg_size_read;
            if (ws.is_ws) {
                out = nullptr;
                int32_t r = ws.decrypt(frame, msg_size_read, out);
                if (r == ws_t::consumed) {
                    if (!ws.more) break;
                    msg_size_read -= static_cast<uint32_t>(out - frame);
                    frame = out;
                    continue;
                }
                if (r <= 0) return 0;
                if (ws.need_more) {
                    if (frame != pRAM) memmove(pRAM, frame, msg_size_read);
                    keep = msg_size_read;
                    break;
                }
                size = static_cast<uint32_t>(r);
                if (uint64_t(size) + 2 > msg_size_read) {
                    print_w("ws.decrypt returned size beyond msg_size_read  2 + %llu > %llu\n",
                            static_cast<unsigned long long>(size),
                            static_cast<unsigned long long>(msg_size_read));
                    return 0;
                }
            }
            broadcast(this, out, size);
            if (publish_fn fn = publisher) fn(publisher_ctx, out, size);
            if (!ws.is_ws || !ws.more) break;
            msg_size_read -= static_cast<uint32_t>(out + size - frame);
            frame = out + size;
        }
        n = tls.recv(pRAM + keep, cap - keep);
    }
    const int e = tls.recv_error;
    if (n == 0 || !run || peer_gone(e)) return 0;
    if (e == 0) {
        if (tls.tls_error != 0) print_w("\n!! recv(%u)  TLS error %i\n", id, tls.tls_error);
        return 0;
    }
    print_w("\n!! recv(%u)\n", id);
    report_error(e, "");
    return e;
}

bool task_t::send_packet(const uint8_t *data, uint32_t size) {
    // The send buffer's lock; a destroyed event means the slot is going away.
    if (ev_sent.wait() != 0) return false;
    if (w_result == -1) {
        const int e = w_error;
        ev_sent.set();
        if (!peer_gone(e))
            report_error(e, "!! send_packet() !! work_w() !! send(so, p_send, size_send, SO_SEND_FLAGS)");
        return false;
    }
    if (size > 0 && relaying && tls.so.load() != INVALID_SOCKET) {
        if (ws.is_ws) {
            p_send = ws.encode(p_send_free, size_half, data, size);
        } else {
            memcpy(p_send_free, data, size); // size < packet length < size_half
            p_send = p_send_free;
        }
        size_send = size;
        if (p_send != nullptr && size > 0) {
            // Switch halves before the writer is woken: once it has sent, the
            // next holder of ev_sent reads them.
            p_send_free = p_send_base + (half == 0 ? size_half : 0);
            half = 1 - half;
            ev_data.set();
            return true; // the writer gives ev_sent back
        }
    }
    ev_sent.set();
    return false;
}

int task_t::work(event_t &start, role_t role) {
    while (run) {
        if (!working || tls.so.load() == INVALID_SOCKET) {
            if (start.wait() != 0 || !start.valid()) return -1;
            // A writer, once started, serves every packet handed to it even
            // when the connection has already ended: a broadcaster that took
            // its send buffer waits for it to be given back.
            if (role == reader) continue;
        }
        if (role == reader) {
            const int32_t n = active.fetch_add(1) + 1;
            if (print_events)
                print_w(":: client_%02u.working  active %02u  %s\n", id, n,
                        tls.ssl.load() != nullptr ? "TLS" : "RAW");
            relay();
            tls.close();
            const int32_t m = active.fetch_sub(1) - 1;
            if (print_events && run) print_w(":: client_%02u.fin  active %02u\n", id, m);
        } else {
            while (ev_data.valid()) {
                if (ev_data.wait() != 0) break;
                errno = 0;
                // Any result short of a whole send is a failure: a TLS send
                // can also fail with 0, and the connection is then unusable.
                const int r = tls.send(p_send, size_send);
                w_result = r > 0 ? r : -1;
                if (r <= 0) {
                    w_error = errno != 0 ? errno : tls.send_error;
                    tls.close(); // the reader's next receive fails and ends the connection
                }
                ev_sent.set();
            }
        }
        working = 0;
        if (stop) return 0;
    }
    return 0;
}

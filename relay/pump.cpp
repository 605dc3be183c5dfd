// The relay pump: a reader decodes what its peer sends and hands each packet
// to every other relaying slot; each slot's writer sends what it was handed.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/console.h"
#include "platform/net.h"
#include "relay/hub.h"
#include "relay/task.h"

// Errors that only mean that the peer went away (or that the slot closed the
// connection under a pending send); they are never reported.
static bool peer_gone(int e) {
    return net_peer_gone(static_cast<uint32_t>(e)) || net_not_a_socket(static_cast<uint32_t>(e));
}

static publish_fn publisher = nullptr;
static void *publisher_ctx = nullptr;

void set_publisher(publish_fn fn, void *ctx) {
    publisher = fn;
    publisher_ctx = ctx;
}

// Appends one packet to every other relaying slot of the room's free half;
// what was appended leaves with the next flush_all(), or with the writer of
// a slot that was already busy.
static void hand_out(const task_t *from, uint8_t room, const uint8_t *data, uint32_t size,
                     const piece_t *piece = nullptr) {
    for (uint32_t i = 0; i < ::connections; ++i) {
        task_t &u = ::tasks[i];
        if (&u != from && u.relaying && u.room_id.load(std::memory_order_relaxed) == room)
            u.send_packet(room, data, size, piece);
    }
}

static void flush_all(const task_t *except, uint8_t room) {
    for (uint32_t i = 0; i < ::connections; ++i) {
        task_t &u = ::tasks[i];
        if (&u == except || !u.relaying || u.room_id.load(std::memory_order_relaxed) != room)
            continue;
        std::lock_guard hold(u.hand_mx);
        u.flush_locked();
    }
}

void broadcast(const task_t *from, uint8_t room, const uint8_t *data, uint32_t size) {
    hand_out(from, room, data, size);
    flush_all(nullptr, room);
}

void hand_over(uint8_t room, const uint8_t *data, uint32_t size) {
    hand_out(nullptr, room, data, size);
}

void flush_room(uint8_t room) {
    flush_all(nullptr, room);
}

// Who has a message open in each room. One sender at a time: two senders
// each with a message open at receivers the other waits for would wait for
// each other for good.
static std::mutex message_mx;
static std::condition_variable message_done;
static const void *message_owner[room_ids] = {};

void open_message(const void *sender, uint8_t room) {
    std::unique_lock lock(message_mx);
    message_done.wait(
        lock, [&] { return message_owner[room] == nullptr || message_owner[room] == sender; });
    message_owner[room] = sender;
}

void close_message(const void *sender, uint8_t room) {
    {
        std::lock_guard hold(message_mx);
        if (message_owner[room] != sender) return;
        message_owner[room] = nullptr;
    }
    message_done.notify_all();
}

void hand_piece(const task_t *from, uint8_t room, const uint8_t *data, uint32_t size,
                const piece_t &piece) {
    hand_out(from, room, data, size, &piece);
}

void cut_message(const task_t *from, uint8_t room, const piece_t &open) {
    piece_t end = open;
    end.at.first = false;
    end.at.last = true;
    end.at.frame = false;
    hand_out(from, room, nullptr, 0, &end);
    flush_all(nullptr, room);
    close_message(open.sender, room);
}

// A read that could take fewer bytes than this is left for the next send.
constexpr uint32_t min_gather = 1024;
// A message of which no byte came for this long is cut: its receivers take
// nothing else meanwhile.
constexpr uint32_t message_stall_ms = 10000;
constexpr uint16_t close_stalled = 1008;

int task_t::relay(uint32_t first) {
    const uint32_t cap = packet_length - 1; // the last byte is kept for a terminator
    const uint8_t my_room = room_id.load(std::memory_order_relaxed);
    uint32_t keep = 0; // bytes of an incomplete frame held at the start of pRAM
    // Reads go to pRAM, or 4 bytes into it while a frame arrives in pieces:
    // room for the character the decoder carries in front of the next piece.
    uint8_t *base = pRAM;
    uint32_t asked = cap;
    int n = first != 0 ? static_cast<int>(first) : tls.recv(pRAM, cap);
    // Bytes handed out since the last flush, a frame's room for each read:
    // further reads join one send while every receiver's half can take them.
    uint32_t gathered = 0;
    const uint8_t k = kind.load(std::memory_order_relaxed);
    uint64_t packets = 0, bytes = 0; // counted once a read is handed out
    // This sender's message that is open at receivers (its first piece went out).
    piece_t open{this, {}};
    bool is_open = false;
    bool refused = false; // a frame was refused with a close frame
    // When the open message last grew: pings or empty fragments alone do
    // not keep it open.
    auto progress = std::chrono::steady_clock::now();
    bool stalled = false;
    while (n > 0) {
        if (is_open && std::chrono::steady_clock::now() - progress >
                           std::chrono::milliseconds(message_stall_ms)) {
            stalled = true;
            break;
        }
        // A read that filled the buffer may have left more waiting; so may
        // the TLS object, whose records are cut into several reads.
        const bool more_waits = static_cast<uint32_t>(n) == asked || tls.ssl.load() != nullptr;
        uint8_t *frame = base;
        uint32_t msg_size_read = keep + static_cast<uint32_t>(n);
        keep = 0;
        bool ends = false; // a frame ends the connection, after the packets before it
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
                if (r < 0) {
                    // A close frame is no error; a broken frame is.
                    if (r == -1) count_add(in.protocol_errors[k], 1);
                    refused = r == -1;
                    ends = true;
                    break;
                }
                if (ws.need_more) {
                    if (frame != pRAM) memmove(pRAM, frame, msg_size_read);
                    keep = msg_size_read;
                    break;
                }
                size = static_cast<uint32_t>(r);
                if (!(ws.piece.first && ws.piece.last)) {
                    // A piece of a message: its receivers take nothing else
                    // until its last piece.
                    if (ws.piece.first) {
                        flush_all(nullptr, my_room); // what waits goes first
                        open_message(this, my_room);
                        is_open = true;
                        set_recv_timeout(tls.so.load(), message_stall_ms);
                    }
                    open.at = ws.piece;
                    hand_piece(this, my_room, out, size, open);
                    // Time spent held by receivers is not the sender's.
                    if (size != 0) progress = std::chrono::steady_clock::now();
                    if (publisher != nullptr && (size != 0 || ws.piece.first || ws.piece.last))
                        publisher(publisher_ctx, room_of(my_room), out, size, &ws.piece);
                    if (ws.piece.last) {
                        flush_all(nullptr, my_room);
                        close_message(this, my_room);
                        is_open = false;
                        set_recv_timeout(tls.so.load(), 0);
                    }
                    ++packets;
                    bytes += size;
                    if (!ws.more) break;
                    msg_size_read -= static_cast<uint32_t>(ws.rx_end - frame);
                    frame = ws.rx_end;
                    continue;
                }
                if (uint64_t(size) + 2 > msg_size_read) {
                    print_w("ws.decrypt returned size beyond msg_size_read  2 + %llu > %llu\n",
                            static_cast<unsigned long long>(size),
                            static_cast<unsigned long long>(msg_size_read));
                    ends = true;
                    break;
                }
            }
            hand_out(this, my_room, out, size);
            if (publisher != nullptr)
                publisher(publisher_ctx, room_of(my_room), out, size, nullptr);
            ++packets;
            bytes += size;
            if (!ws.is_ws || !ws.more) break;
            msg_size_read -= static_cast<uint32_t>(out + size - frame);
            frame = out + size;
        }
        count_add(in.packets, packets);
        count_add(in.received[k], bytes);
        packets = bytes = 0;
        gathered += static_cast<uint32_t>(n) + frame_room;
        base = ws.rx_left != 0 ? pRAM + 4 : pRAM;
        const uint32_t limit = cap - keep - static_cast<uint32_t>(base - pRAM);
        // A further read takes no more than the halves have room for, so
        // that a send (and a TLS record) carries a whole half.
        const uint32_t room = size_half - std::min(size_half, gathered + frame_room);
        bool wait = true; // nothing joined this send: the next read waits
        if (!ends && more_waits && room >= min_gather) {
            asked = std::min(limit, room);
            n = tls.recv(base + keep, asked, false);
            if (n > 0) continue;
            wait = n < 0 && net_nothing_received(static_cast<uint32_t>(tls.recv_error));
        }
        asked = limit;
        // Everything gathered goes out before the reader waits again: one
        // send per receiver for all of it.
        flush_all(nullptr, my_room);
        gathered = 0;
        if (ends) break;
        if (wait) n = tls.recv(base + keep, asked);
    }
    const int e = tls.recv_error;
    stalled = stalled || (is_open && n < 0 && net_nothing_received(static_cast<uint32_t>(e)));
    if (is_open) {
        // A message that cannot go on is ended cleanly at its receivers.
        if (stalled) {
            print_w("!! server_%02u  no byte of a message for %u s: disconnected\n", id,
                    message_stall_ms / 1000);
            ws.fail(close_stalled);
        }
        cut_message(this, my_room, open);
        if (publisher != nullptr) {
            ws_piece_t end = open.at;
            end.first = false;
            end.last = true;
            publisher(publisher_ctx, room_of(my_room), nullptr, 0, &end);
        }
        set_recv_timeout(tls.so.load(), 0);
    }
    if (refused) {
        // The client may still be sending what was refused: closing now
        // would reset the connection and lose the close frame on its way.
        // What it sends meanwhile is read and dropped, for a second at most.
        set_recv_timeout(tls.so.load(), 250);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (tls.recv(pRAM, cap) > 0 && std::chrono::steady_clock::now() < until) {
        }
    }
    if (stalled) return 0;
    if (n >= 0 || !run || peer_gone(e)) return 0;
    if (e == 0) {
        if (tls.tls_error != 0) {
            count_add(in.protocol_errors[k], 1);
            print_w("\n!! recv(%u)  TLS error %i\n", id, tls.tls_error);
        }
        return 0;
    }
    print_w("\n!! recv(%u)\n", id);
    report_error(e, "");
    return e;
}

bool task_t::send_packet(uint8_t from_room, const uint8_t *data, uint32_t size,
                         const piece_t *piece) {
    std::unique_lock lock(hand_mx);
    std::chrono::steady_clock::time_point since{}; // when this broadcaster began to wait
    for (;;) {
        if (hand_closed || closing) return false;
        if (w_result == -1) {
            const int e = w_error;
            lock.unlock();
            // No error number: the TLS channel failed (its reader reports
            // why) or was closed, and there is no system error to show.
            if (e != 0 && !peer_gone(e))
                report_error(
                    e,
                    "!! send_packet() !! work_w() !! send(so, p_send, size_send, SO_SEND_FLAGS)");
            return false;
        }
        if ((size == 0 && piece == nullptr) || !relaying || tls.so.load() == INVALID_SOCKET ||
            room_id.load(std::memory_order_relaxed) != from_room)
            return false;
        const void *sender = piece != nullptr ? piece->sender : nullptr;
        // A piece whose message never started here (this client came later,
        // or the slot's previous one had it) is not this client's.
        if (piece != nullptr && !piece->at.first && open_by != sender) return false;
        if (open_by != nullptr && open_by != sender && ws.is_ws) {
            // Another sender's message is open here: wait for its end. What
            // this thread appended elsewhere goes out meanwhile.
            lock.unlock();
            flush_all(this, from_room);
            lock.lock();
            if (open_by != nullptr && open_by != sender && !hand_closed) room.wait(lock);
            continue;
        }
        // An empty half takes any packet that can fit a half at all.
        if (free_to == 0 || free_to + size + frame_room <= size_half) break;
        // No room: the writer must send what waits, and packets this thread
        // appended elsewhere must not wait for this receiver to drain.
        if (!writing) {
            writing = true;
            ev_data.set();
        }
        lock.unlock();
        flush_all(this, from_room);
        lock.lock();
        if (free_to == 0 || free_to + size + frame_room <= size_half) continue;
        if (slow_receiver_ms == 0) {
            room.wait(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (since == std::chrono::steady_clock::time_point{}) since = now;
        const auto limit = since + std::chrono::milliseconds(slow_receiver_ms);
        if (now < limit) {
            room.wait_until(lock, limit);
            continue;
        }
        // Held too long: the receiver goes, and every sender it held resumes.
        const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
        print_w("!! server_%02u  slow receiver held a sender %llu ms: disconnected\n", id,
                static_cast<unsigned long long>(held.count()));
        count_add(out.slow_receivers, 1);
        tls.close();
        free_from = free_to = 0;
        room.notify_all();
    }
    uint8_t *at = p_send_free + free_to;
    uint8_t *frame = at;
    uint32_t n = size;
    if (piece != nullptr) {
        if (ws.is_ws)
            frame = ws.encode_piece(at, size_half - free_to, data, n, piece->at);
        else if (size != 0)
            memcpy(at, data, size);
        open_by = piece->at.last ? nullptr : piece->sender;
        if (piece->at.last) {
            room.notify_all(); // senders held back by the message go on
            if (ws.is_ws && ws.version < 13 && ws.tx_owed != 0) {
                // A draft-76 binary frame cut short cannot be ended: the
                // receiver goes.
                ws.tx_owed = 0;
                tls.close();
                return false;
            }
        }
        if (frame == nullptr || n == 0) return true;
    } else if (ws.is_ws) {
        // Null: larger than a half, or only the start of a character that
        // waits for the next packet.
        frame = ws.encode(at, size_half - free_to, data, n);
        if (frame == nullptr) return false;
    } else {
        memcpy(at, data, size); // size < packet length < size_half
    }
    if (ws.is_ws) {
        // The first frame of a half is sent from where it was built; later
        // ones close up behind it, so the half goes out in one piece.
        if (free_to != 0 && frame != at) memmove(at, frame, n);
        if (free_to == 0) free_from = static_cast<uint32_t>(frame - p_send_free);
    }
    free_to = (free_to == 0 ? free_from : free_to) + n;
    count_add(out.sent[kind.load(std::memory_order_relaxed)], size);
    return true;
}

// Past this many gathered bytes a TLS receiver's records are made by its
// own writer: encrypted on the broadcaster's thread, the work of every
// receiver of a fan-out would queue up on that one thread.
constexpr uint32_t inline_tls_max = 16384;

void task_t::flush_locked() {
    if (writing || free_to == 0) return;
    // The writer is idle: what the socket takes at once leaves from this
    // thread, a thread hop sooner; the writer sends the rest.
    if (free_to - free_from <= inline_tls_max || tls.ssl.load() == nullptr) {
        bool queued = false;
        const int sent = tls.try_send(p_send_free + free_from, free_to - free_from, queued);
        if (sent > 0) free_from += static_cast<uint32_t>(sent);
        if (free_from == free_to) {
            free_from = free_to = 0;
            room.notify_all(); // a broadcaster may wait for this half
            if (!queued) return;
            records_wait = true;
        }
    }
    writing = true;
    ev_data.set();
}

void task_t::close_hand() {
    {
        std::lock_guard hold(hand_mx);
        hand_closed = true;
    }
    room.notify_all();
}

int task_t::work(event_t &start, role_t role) {
    while (run) {
        if (!working || tls.so.load() == INVALID_SOCKET) {
            if (start.wait() != 0 || !start.valid()) return -1;
            // A writer, once started, serves every packet handed to it even
            // when the connection has already ended: broadcasters that wait
            // for room wait for its swap.
            if (role == reader) continue;
        }
        if (role == reader) {
            const bool secure = tls.ssl.load() != nullptr;
            const client_kind_t k = secure ? kind_tls : kind_raw;
            kind.store(k, std::memory_order_relaxed);
            count_add(in.connections[k], 1);
            const int32_t n = active.fetch_add(1) + 1;
            if (print_events)
                print_w(":: client_%02u.working  active %02u  %s\n", id, n, secure ? "TLS" : "RAW");
            relay();
            tls.close();
            const int32_t m = active.fetch_sub(1) - 1;
            if (print_events && run) print_w(":: client_%02u.fin  active %02u\n", id, m);
        } else {
            while (ev_data.valid()) {
                if (ev_data.wait() != 0) break;
                std::unique_lock lock(hand_mx);
                while ((free_to != 0 || records_wait) && !hand_closed) {
                    // Take the gathered half; broadcasters fill the other one
                    // meanwhile. Records a broadcaster left in the channel go
                    // out first, with it or alone.
                    p_send = p_send_free + free_from;
                    size_send = free_to - free_from;
                    half = 1 - half;
                    p_send_free = p_send_base + (half == 0 ? 0 : size_half);
                    free_from = free_to = 0;
                    records_wait = false;
                    sending = true;
                    lock.unlock();
                    room.notify_all();
                    errno = 0;
                    // Any result short of a whole send is a failure: a TLS
                    // send can also fail with 0, and the connection is then
                    // unusable.
                    const int r = size_send > 0 ? tls.send(p_send, size_send) : tls.flush() + 1;
                    const int e = errno != 0 ? errno : tls.send_error.load();
                    lock.lock();
                    sending = false;
                    w_result = r > 0 ? r : -1;
                    if (r <= 0) {
                        // The channel's send gives up on a receiver that
                        // acknowledges nothing with a time-out.
                        if (static_cast<uint32_t>(e) == net_timed_out()) count_add(out.vanished, 1);
                        w_error = e;
                        tls.close(); // the reader's next receive fails and ends the connection
                        free_from = free_to = 0;
                    }
                    room.notify_all(); // also for end_connection, which waits for the send's end
                }
                if (closing && !bye_sent && !hand_closed) {
                    // Everything handed over is out: the goodbye comes last.
                    bye_sent = true;
                    lock.unlock();
                    (void)tls.goodbye();
                    lock.lock();
                }
                writing = false;
                // The half may have been emptied by someone else meanwhile (a
                // connection's end): whoever waits for room looks again.
                room.notify_all();
            }
        }
        working = 0;
        if (stop) return 0;
    }
    return 0;
}

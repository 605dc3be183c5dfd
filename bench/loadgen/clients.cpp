#include "bench/loadgen/clients.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <time.h>

#include "bench/loadgen/clock.h"
#include "bench/loadgen/message.h"

namespace loadgen {

namespace {

// A wake-up from a receiver may be missed; a held sender looks again this often.
constexpr uint64_t window_poll_ns = 2'000'000;

} // namespace

void fail(shared_state &s, client &c, const std::string &what) {
    if (c.error.empty()) {
        c.error = what;
        std::fprintf(stderr, "!! client %u (%s): %s\n", c.id, kind_name(c.c.k), what.c_str());
    }
    s.fatal = true;
}

bool worker::start() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep_ < 0 || timer_ < 0 || wake_ < 0) return false;
    add(timer_, timer_tag, EPOLLIN);
    add(wake_, wake_tag, EPOLLIN);
    for (uint32_t i = 0; i < mine_.size(); ++i)
        add(mine_[i]->c.fd, i, EPOLLIN | EPOLLOUT | EPOLLET);
    thread_ = std::thread([this] { loop(); });
    return true;
}

worker::~worker() {
    join();
    for (int fd : {ep_, timer_, wake_})
        if (fd >= 0) close(fd);
}

void worker::add(int fd, uint32_t tag, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = tag;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
}

void worker::loop() {
    // Paced messages are stamped with the time they were due, so the timer's
    // lateness counts as the hub's: the default slack (50 us) would be most
    // of a loopback hop.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    int seen = -1;
    uint64_t cpu_start = 0;
    epoll_event events[64];
    for (;;) {
        int ph = s_.phase.load();
        if (ph != seen) {
            if (ph == phase_run) {
                cpu_start = thread_cpu_ns();
                for (client *c : mine_)
                    c->next_due = s_.run_start.load();
            }
            seen = ph;
            if (ph == phase_stop) break;
            for (client *c : mine_)
                send_some(*c, now_ns());
            phase_done.store(ph);
        }
        arm_timer(seen);
        bool unread = std::any_of(mine_.begin(), mine_.end(), [](client *c) { return c->unread; });
        int n = epoll_wait(ep_, events, 64, unread ? 0 : -1);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            uint32_t tag = events[i].data.u32;
            if (tag == wake_tag || tag == timer_tag) {
                uint64_t v;
                [[maybe_unused]] ssize_t r = read(tag == wake_tag ? wake_ : timer_, &v, 8);
                uint64_t t = now_ns();
                // In the sync phase a wake-up may ask for another ping.
                for (client *c : mine_)
                    if (tag == timer_tag || c->held || seen == phase_sync) send_some(*c, t);
                continue;
            }
            client &c = *mine_[tag];
            if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) receive(c);
            if (events[i].events & EPOLLOUT) send_some(c, now_ns());
        }
        for (client *c : mine_)
            if (c->unread) receive(*c);
    }
    if (cpu_start != 0) cpu_ns = thread_cpu_ns() - cpu_start;
}

void worker::arm_timer(int ph) {
    uint64_t due = UINT64_MAX;
    for (client *c : mine_) {
        if (!c->error.empty()) continue;
        if (ph == phase_run && c->held)
            due = std::min(due, c->held);
        else if (ph == phase_run && c->period_ns != 0 && !c->finished)
            due = std::min(due, c->next_due);
    }
    itimerspec it{};
    if (due != UINT64_MAX) {
        due = std::max<uint64_t>(due, 1);
        it.it_value.tv_sec = time_t(due / 1000000000ULL);
        it.it_value.tv_nsec = long(due % 1000000000ULL);
    }
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &it, nullptr);
}

// Appends one message to the client's send buffer; false when it is full.
bool worker::append(client &c, uint32_t magic, uint64_t seq, uint64_t t) {
    conn &k = c.c;
    uint32_t size = magic == magic_sync ? header_size : o_.size;
    uint32_t frame = kind_ws(k.k) ? ws_client_header(size) + size : size;
    if (k.out.size() - k.out_len < frame) {
        if (k.out_off == 0) return false;
        std::memmove(k.out.data(), k.out.data() + k.out_off, k.out_len - k.out_off);
        k.out_len -= k.out_off;
        k.out_off = 0;
        if (k.out.size() - k.out_len < frame) return false;
    }
    uint8_t *dst = k.out.data() + k.out_len;
    uint32_t h = frame - size;
    write_message(dst + h, magic, c.id, seq, t, size);
    if (h) ws_frame(dst, size, k.mask_state);
    k.out_len += frame;
    return true;
}

bool worker::out_of_time(const client &c, uint64_t due) const {
    return o_.count ? c.seq >= o_.count : due >= s_.deadline.load();
}

void worker::send_some(client &c, uint64_t t) {
    if (!c.error.empty() || c.done) return;
    int ph = s_.phase.load();
    if (ph == phase_sync) {
        if (c.sync_seq < s_.pings_due[c.id].load() && !c.c.pending() &&
            append(c, magic_sync, c.sync_seq, t))
            s_.pings_sent[c.id].store(uint32_t(++c.sync_seq));
    } else if (ph == phase_settle) {
        // A single ping that every client has heard has nothing behind it.
        if (c.sync_seq > 1 && c.sync_seq != last_ping) {
            c.sync_seq = last_ping;
            if (!append(c, magic_sync, last_ping, t)) fail(s_, c, "no room for the last ping");
        }
    } else if (ph == phase_run && c.sender) {
        if (c.period_ns == 0) {
            // Flood: refill whenever the socket has taken the last batch.
            for (;;) {
                if (!flush(c)) return;
                if (c.finished) break;
                uint64_t stamp = now_ns();
                uint64_t room = window_room(c, stamp);
                if (room == 0) return;
                while (!c.finished && room-- > 0 && append(c, magic_data, c.seq, stamp)) {
                    ++c.seq;
                    c.finished = out_of_time(c, stamp);
                }
            }
        } else {
            // Paced: every message that is due, stamped with the time it
            // was due, so a stall of the hub counts in full.
            uint64_t room = c.next_due <= t ? window_room(c, t) : 0;
            while (!c.finished && c.next_due <= t && room-- > 0 &&
                   append(c, magic_data, c.seq, c.next_due)) {
                ++c.seq;
                c.next_due += c.period_ns;
                c.finished = out_of_time(c, c.next_due);
            }
        }
    }
    if (!flush(c)) return;
    if (ph == phase_run && c.finished && !c.done) {
        c.done = true;
        s_.sent[c.id].store(c.seq);
        s_.done[c.id].store(true);
    }
}

// How many more messages a sender may send before the slowest receiver
// catches up; when none, the sender is held until a receiver that passes
// the middle of the window wakes it.
uint64_t worker::window_room(client &c, uint64_t t) {
    uint64_t window =
        std::min<uint64_t>(o_.window / c.frame, o_.backlog / (uint64_t{o_.senders} * (s_.n - 1)));
    window = std::max<uint64_t>(window, 4);
    if (o_.interleaved) window = o_.stream_window / o_.size;
    auto slowest = [&] {
        uint64_t m = c.seq;
        for (uint32_t r = 0; r < s_.n; ++r)
            if (r != c.id) m = std::min(m, s_.progress[size_t(r) * s_.n + c.id].load());
        return m;
    };
    uint64_t out = c.seq - slowest();
    if (out < window) {
        c.held = 0;
        return window - out;
    }
    s_.resume_at[c.id].store(c.seq - window / 2);
    out = c.seq - slowest(); // a receiver may have passed before it saw resume_at
    if (out < window) {
        s_.resume_at[c.id].store(UINT64_MAX);
        c.held = 0;
        return window - out;
    }
    c.held = t + window_poll_ns;
    return 0;
}

// True when everything queued has gone.
bool worker::flush(client &c) {
    int r = c.c.flush(c.error);
    if (r < 0) {
        std::string e = c.error;
        c.error.clear();
        fail(s_, c, e);
    }
    return r > 0;
}

// Reads until the socket is empty or one turn's share is read; a receiver
// that still has data waits for the next turn, so that a flood into one
// client does not hold up the timers and the other clients of this thread.
void worker::receive(client &c) {
    c.unread = false;
    size_t budget = 256 * 1024;
    while (c.error.empty()) {
        if (budget == 0) {
            c.unread = true;
            return;
        }
        long n = c.c.receive(c.error);
        if (n < 0) {
            std::string e = c.error;
            c.error.clear();
            if (s_.phase.load() != phase_stop) fail(s_, c, e);
            return;
        }
        if (n == 0) return;
        budget -= std::min(budget, size_t(n));
        parse(c, now_ns());
    }
}

// The payloads of WebSocket frames are read as one byte stream, like a
// plain receiver's: a plain sender's chunks arrive framed as the hub read
// them, and a hub may hold back the end of an unfinished character of a
// text stream for the next frame. A message longer than the hub's packets
// comes in fragments: they must follow the rules (a continuation only
// inside a message, no new message inside one), and while only WebSocket
// clients send, each message ends where one of theirs ends.
void worker::parse(client &c, uint64_t t) {
    conn &k = c.c;
    uint64_t got = 0;
    if (!kind_ws(k.k)) {
        size_t used = checks.parse_stream(c, k.in.data(), k.in_len, t, got);
        std::memmove(k.in.data(), k.in.data() + used, k.in_len - used);
        k.in_len -= used;
    } else {
        size_t pos = 0;
        while (c.error.empty()) {
            const uint8_t *p = k.in.data() + pos;
            size_t avail = k.in_len - pos;
            if (avail < 2) break;
            const bool fin = (p[0] & 0x80) != 0;
            const uint8_t opcode = p[0] & 0x0F;
            if ((p[0] & 0x70) != 0 || (opcode != 0 && opcode != 1 && opcode != 2) ||
                (opcode == 0) != c.fragmented) {
                char text[64];
                std::snprintf(text, sizeof text, "unexpected frame, first byte 0x%02x%s", p[0],
                              c.fragmented ? " inside a message" : "");
                fail(s_, c, text);
                return;
            }
            if (p[1] & 0x80) {
                fail(s_, c, "masked frame from the hub");
                return;
            }
            uint64_t len = p[1] & 0x7f;
            size_t h = 2;
            if (len == 126) {
                if (avail < 4) break;
                len = (uint64_t{p[2]} << 8) | p[3];
                h = 4;
            } else if (len == 127) {
                if (avail < 10) break;
                len = 0;
                for (int i = 0; i < 8; ++i)
                    len = (len << 8) | p[2 + i];
                h = 10;
            }
            if (len > k.in.size() / 2) {
                fail(s_, c, "frame of " + std::to_string(len) + " bytes");
                return;
            }
            if (avail < h + len) break;
            std::memcpy(c.stream.data() + c.stream_len, p + h, len);
            c.stream_len += len;
            size_t used = checks.parse_stream(c, c.stream.data(), c.stream_len, t, got);
            std::memmove(c.stream.data(), c.stream.data() + used, c.stream_len - used);
            c.stream_len -= used;
            pos += h + len;
            c.fragmented = !fin;
            if (fin && o_.all_ws && c.stream_len != 0) {
                fail(s_, c, "a message ended inside one that was sent whole");
                return;
            }
        }
        std::memmove(k.in.data(), k.in.data() + pos, k.in_len - pos);
        k.in_len -= pos;
    }
    if (got) {
        s_.received[c.id].fetch_add(got, std::memory_order_relaxed);
        s_.last_recv[c.id].store(t, std::memory_order_relaxed);
    }
}

} // namespace loadgen

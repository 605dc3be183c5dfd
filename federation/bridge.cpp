#include "federation/bridge.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <nats/nats.h>
#include <random>
#include <string>
#include <vector>

#include "platform/console.h"

// The connection's last error as text, copied into why (it changes under
// the NATS client's threads).
static const char *last_error_text(natsConnection *nc, char *why, size_t capacity) {
    const char *text = nullptr;
    const natsStatus s = natsConnection_GetLastError(nc, &text);
    if (text != nullptr && text[0] != 0)
        snprintf(why, capacity, "%s", text);
    else
        snprintf(why, capacity, "%s", s != NATS_OK ? natsStatus_GetText(s) : "no server reachable");
    return why;
}

// The calling thread's last NATS error without the source location in front.
static const char *last_error_here() {
    const char *text = nats_GetLastError(nullptr);
    if (text == nullptr) return "";
    if (text[0] == '(') {
        const char *end = strstr(text, "): ");
        if (end != nullptr) return end + 3;
    }
    return text;
}

struct bridge_events_t {
    static bridge_t &of(void *self) { return *static_cast<bridge_t *>(self); }

    static void message(natsConnection *, natsSubscription *, natsMsg *m, void *self) {
        of(self).receive(m);
    }

    // A connection to a server stands, first or again: `how` names which.
    static void reached(natsConnection *nc, void *self, const char *how) {
        bridge_t &b = of(self);
        b.name_server(nc);
        std::lock_guard g(b.server_lock);
        b.last_error = 0;
        print_w(":: nats  %s to %s\n", how, b.server);
    }

    static void connected(natsConnection *nc, void *self) { reached(nc, self, "connected"); }

    static void disconnected(natsConnection *, void *self) {
        bridge_t &b = of(self);
        if (b.closing) return;
        std::lock_guard g(b.server_lock);
        print_w("!! nats  disconnected from %s\n", b.server);
    }

    static void reconnected(natsConnection *nc, void *self) { reached(nc, self, "reconnected"); }

    // The NATS client gives up only on a server that refuses this hub twice
    // in a row (a wrong password or token).
    static void closed(natsConnection *nc, void *self) {
        bridge_t &b = of(self);
        b.gave_up = true;
        if (b.closing) return;
        char why[256];
        const char *text = nullptr;
        std::lock_guard g(b.server_lock);
        if (natsConnection_GetLastError(nc, &text) == NATS_NO_SERVER && b.refusal[0] != 0)
            snprintf(why, sizeof why, "%s", b.refusal);
        else
            last_error_text(nc, why, sizeof why);
        print_w("!! nats  %s  %s: connection closed, this hub relays locally only\n", b.server,
                why);
    }

    // A closed subscription's delivering thread is done with it.
    static void completed(void *self) {
        bridge_t &b = of(self);
        std::lock_guard g(b.completed_lock);
        ++b.completed;
        b.completed_cv.notify_all();
    }

    // Slow consumers are counted by the reporter; any other error is shown
    // once until the connection is up again (a refused password would
    // otherwise repeat with every attempt).
    static void error(natsConnection *, natsSubscription *, natsStatus s, void *self) {
        bridge_t &b = of(self);
        if (s == NATS_SLOW_CONSUMER || b.closing) return;
        std::lock_guard g(b.server_lock);
        if (int(s) == b.last_error) return;
        b.last_error = int(s);
        print_w("!! nats  %s  %s\n", b.server, natsStatus_GetText(s));
    }
};

void bridge_t::watch_completion(natsSubscription *s) {
    if (natsSubscription_SetOnCompleteCB(s, bridge_events_t::completed, this) == NATS_OK) {
        std::lock_guard g(completed_lock);
        ++completions_due;
    }
}

void bridge_t::name_server(natsConnection *c) {
    char url[256] = {};
    if (natsConnection_GetConnectedUrl(c, url, sizeof url) != NATS_OK || url[0] == 0) return;
    std::lock_guard g(server_lock);
    url_mask(url, strlen(url), server, sizeof server);
}

// The URLs of the list, reporting and leaving out the malformed ones.
static std::vector<std::string> server_list(const char *servers) {
    std::vector<std::string> urls;
    const char *url = nullptr;
    size_t n = 0;
    for (const char *p = servers; server_list_next(p, url, n);) {
        if (url_valid(url, n)) {
            urls.emplace_back(url, n);
        } else {
            // In a list that carries credentials, an entry without '@' may be
            // a piece of a password that held ",nats://": it is not shown.
            char masked[256] = "***", shown[65];
            if (strchr(servers, '@') == nullptr || memchr(url, '@', n) != nullptr)
                url_mask(url, n, masked, sizeof masked);
            console_shown(masked, strlen(masked), shown);
            print_w("!! nats  malformed server URL: %s\n", shown);
        }
    }
    return urls;
}

static std::string shown_list(const std::vector<std::string> &urls) {
    std::string list;
    for (const std::string &u : urls) {
        char shown[256];
        url_mask(u.data(), u.size(), shown, sizeof shown);
        if (!list.empty()) list += ", ";
        list += shown;
    }
    return list;
}

int bridge_t::start(const federation_settings_t &settings, deliver_fn fn, void *ctx) {
    const char *subj = settings.subject != nullptr ? settings.subject : "relayhub";
    if (!subject_valid(subj) || strlen(subj) >= sizeof subject) {
        char shown[65];
        console_shown(subj, strlen(subj), shown);
        print_w("!! nats  invalid subject: %s  (this hub relays locally only)\n", shown);
        return -1;
    }
    const std::vector<std::string> urls = server_list(settings.servers);
    if (urls.empty()) {
        print_w("!! nats  no server URL to connect to  (this hub relays locally only)\n");
        return -1;
    }
    strcpy(subject, subj);
    deliver = fn;
    deliver_ctx = ctx;
    piece = settings.piece;
    max_message = settings.max_message;
    stall_ms = settings.stall_ms;
    rooms = settings.rooms;
    lane_count = rooms ? room_lanes : 1;
    lanes = std::make_unique<lane_t[]>(lane_count);
    rings = std::make_unique_for_overwrite<queued_t[]>(size_t(lane_count) * pending_messages);
    for (uint32_t i = 0; i < lane_count; ++i)
        lanes[i].ring = &rings[size_t(i) * pending_messages];
    std::random_device random;
    hub = (uint64_t(random()) << 32 | random()) | 1;
    const std::string list = shown_list(urls);
    print_w(":: nats  subject %s  servers %s\n", subject, list.c_str());

    std::vector<const char *> names;
    for (const std::string &u : urls)
        names.push_back(u.c_str());
    natsOptions *opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetServers(opts, names.data(), int(names.size()));
    if (s == NATS_OK) s = natsOptions_SetName(opts, "relayhub");
    if (s == NATS_OK) s = natsOptions_SetNoEcho(opts, true);
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 1000);
    if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts, reconnect_buffer);
    if (s == NATS_OK) s = natsOptions_SetMaxPendingMsgs(opts, pending_messages);
    // One delivering thread for both subscriptions (the pool's size is 1).
    if (s == NATS_OK && rooms) s = nats_SetMessageDeliveryPoolSize(1);
    if (s == NATS_OK && rooms) s = natsOptions_UseGlobalMessageDelivery(opts, true);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, bridge_events_t::disconnected, this);
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, bridge_events_t::reconnected, this);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, bridge_events_t::closed, this);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, bridge_events_t::error, this);
    if (s != NATS_OK) {
        print_w("!! nats  %s  (this hub relays locally only)\n", last_error_here());
        natsOptions_Destroy(opts);
        return -1;
    }
    errno = 0;
    if (settings.ca != nullptr && settings.ca[0] != 0 &&
        (access(settings.ca, R_OK) != 0 ||
         natsOptions_LoadCATrustedCertificates(opts, settings.ca) != NATS_OK)) {
        print_w("!! nats  cannot load the CA file %s: %s  (this hub relays locally only)\n",
                settings.ca, errno != 0 ? strerror(errno) : last_error_here());
        natsOptions_Destroy(opts);
        return -1;
    }

    // A first attempt that does not retry tells why it failed; the second
    // one goes on trying in the background.
    s = natsConnection_Connect(&nc, opts);
    if (s != NATS_OK) {
        {
            std::lock_guard g(server_lock);
            snprintf(server, sizeof server, "%s", list.c_str());
            snprintf(refusal, sizeof refusal, "%s", natsStatus_GetText(s));
        }
        print_w("!! nats  cannot connect to %s: %s  (relaying locally, trying again in the "
                "background)\n",
                list.c_str(), refusal);
        s = natsOptions_SetRetryOnFailedConnect(opts, true, bridge_events_t::connected, this);
        if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
    } else {
        name_server(nc);
        std::lock_guard g(server_lock);
        print_w(":: nats  connected to %s\n", server);
    }
    natsOptions_Destroy(opts);
    natsSubscription *made = nullptr;
    if (s == NATS_OK || s == NATS_NOT_YET_CONNECTED)
        s = natsConnection_Subscribe(&made, nc, subject, bridge_events_t::message, this);
    sub = made;
    if (s == NATS_OK) watch_completion(made);
    if (s == NATS_OK) s = natsSubscription_SetPendingLimits(made, pending_messages, pending_bytes);
    if (s == NATS_OK && rooms) {
        char all[sizeof subject + 2];
        snprintf(all, sizeof all, "%s.>", subject);
        made = nullptr;
        s = natsConnection_Subscribe(&made, nc, all, bridge_events_t::message, this);
        rooms_sub = made;
        if (s == NATS_OK) watch_completion(made);
        if (s == NATS_OK)
            s = natsSubscription_SetPendingLimits(made, pending_messages, pending_bytes);
    }
    // A connection that the server has refused for good says so itself,
    // whichever step of subscribing found it closed.
    if (s != NATS_OK && s != NATS_CONNECTION_CLOSED &&
        (nc == nullptr || !natsConnection_IsClosed(nc))) {
        print_w("!! nats  %s  (this hub relays locally only)\n", natsStatus_GetText(s));
        stop();
        return -1;
    }
    thread = std::thread([this] { reporter(); });
    flusher = std::thread([this] { flush_run(); });
    return 0;
}

void bridge_t::publish(const room_name_t &room, const uint8_t *data, uint32_t size, mark_t mark,
                       uint32_t index) {
    if ((size == 0 && mark == mark_whole) || gave_up.load(std::memory_order_relaxed)) return;
    char tag[tag_capacity];
    char room_subject_text[room_subject_capacity];
    const char *to = subject;
    if (rooms && room.length > 1) {
        if (!room_subject(subject, room, room_subject_text, sizeof room_subject_text)) {
            not_sent.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        to = room_subject_text;
    }
    std::lock_guard g(publish_lock);
    tag_write(tag, hub, seq + 1, mark, index);
    // A failed publish takes no number, so receivers see no gap for it:
    // each loss is counted once, where it happened. One sequence runs
    // across all rooms: a hub hears every room, so a gap is a gap.
    if (natsConnection_PublishRequest(nc, to, tag, data, int(size)) == NATS_OK)
        ++seq;
    else
        not_sent.fetch_add(1, std::memory_order_relaxed);
    // The flushing thread is woken once for whatever comes until it runs.
    if (!flush_due.exchange(true, std::memory_order_acq_rel)) {
        std::lock_guard f(flush_lock);
        flush_cv.notify_one();
    }
}

federation_totals_t bridge_t::totals() {
    federation_totals_t t;
    t.connected = natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
    {
        std::lock_guard g(publish_lock);
        t.published = seq;
    }
    t.unpublished = not_sent.load(std::memory_order_relaxed);
    t.dropped = dropped_now();
    t.lost = missing.load(std::memory_order_relaxed);
    return t;
}

// Whether a further message already waits for the delivering thread.
bool bridge_t::more_waiting() const {
    for (natsSubscription *s : {sub.load(), rooms_sub.load()}) {
        int n = 0;
        if (s != nullptr && natsSubscription_GetPending(s, &n, nullptr) == NATS_OK && n > 0)
            return true;
    }
    return false;
}

uint64_t bridge_t::dropped_now() const {
    return nats_dropped() + overflowed.load(std::memory_order_relaxed);
}

uint64_t bridge_t::nats_dropped() const {
    uint64_t all = 0;
    natsSubscription *const subs[2] = {sub.load(), rooms_sub.load()};
    for (int i = 0; i < 2; ++i) {
        std::atomic<uint64_t> &seen = nats_dropped_seen[i];
        uint64_t last = seen.load(std::memory_order_relaxed);
        int64_t n = 0;
        // Once the connection is closed the count is gone; the last one
        // seen stands for it. Two readers never move it back.
        if (subs[i] != nullptr && natsSubscription_GetDropped(subs[i], &n) == NATS_OK)
            while (uint64_t(n) > last &&
                   !seen.compare_exchange_weak(last, uint64_t(n), std::memory_order_relaxed)) {
            }
        all += seen.load(std::memory_order_relaxed);
    }
    return all;
}

void bridge_t::receive(natsMsg *m) {
    bool deliverable = true;
    uint64_t from = 0, n;
    mark_t mark = mark_whole;
    uint32_t index = 0;
    if (tag_read(natsMsg_GetReply(m), from, n, mark, index)) {
        const origins_t::verdict_t v = origins.accept(from, n);
        if (v.missing != 0) {
            // Messages the NATS client dropped since the last gap explain as
            // much of this one as they can; the rest was lost between hubs.
            const uint64_t fresh = nats_dropped() - drops_explained;
            const uint64_t explained = v.missing < fresh ? v.missing : fresh;
            drops_explained += explained;
            if (v.missing > explained)
                missing.fetch_add(v.missing - explained, std::memory_order_relaxed);
        }
        deliverable = v.deliver;
    }
    // Only a piece may be empty (the end of a message that was cut).
    if (natsMsg_GetDataLength(m) <= 0 && mark == mark_whole) deliverable = false;
    room_name_t room;
    if (rooms) {
        // A subject that names no room (a plain NATS client's) is not delivered.
        if (deliverable && subject_room(subject, natsMsg_GetSubject(m), room))
            hand_to_lane(room, m, from, mark, index);
        else
            natsMsg_Destroy(m);
        return;
    }
    if (deliverable) {
        // A packet goes from this thread while the lane has nothing open or
        // waiting: no thread hop on the common path.
        lane_t &lane = lanes[0];
        std::unique_lock l(lanes_lock);
        if (mark != mark_whole || !lane.idle()) {
            l.unlock();
            // What this thread handed over goes out before the lane takes on.
            deliver(deliver_ctx, room, nullptr, 0, true, nullptr);
            hand_to_lane(room, m, from, mark, index);
            return;
        }
        lane.busy = true;
    }
    // What earlier messages handed over leaves once nothing else waits.
    const bool last = !more_waiting();
    if (deliverable)
        deliver_message(0, room, m, last);
    else if (last)
        deliver(deliver_ctx, room, nullptr, 0, true, nullptr);
    natsMsg_Destroy(m);
    if (deliverable) {
        std::lock_guard l(lanes_lock);
        lanes[0].busy = false;
    }
}

void bridge_t::deliver_message(uint32_t i, const room_name_t &room, const natsMsg *m, bool last,
                               const remote_piece_t *at) {
    const auto *data = reinterpret_cast<const uint8_t *>(natsMsg_GetData(m));
    const auto size = static_cast<uint32_t>(natsMsg_GetDataLength(m));
    if (at == nullptr && size <= piece) {
        deliver(deliver_ctx, room, data, size, last, nullptr);
        return;
    }
    if (size == 0) {
        deliver(deliver_ctx, room, nullptr, 0, last, at);
        return;
    }
    // A message longer than this hub's packets goes on in pieces; a text
    // character cut between two is carried by the receiving end.
    remote_piece_t p{i, 0, true, true, data, size};
    if (at != nullptr) p = *at;
    for (uint32_t from = 0; from < size; from += piece) {
        const uint32_t k = size - from < piece ? size - from : piece;
        const bool end = from + k == size;
        remote_piece_t here = p;
        here.first = p.first && from == 0;
        here.last = p.last && end;
        deliver(deliver_ctx, room, data + from, k, last && end, &here);
    }
}

static bool same_room(const room_name_t &a, const room_name_t &b) {
    return a.length == b.length && memcmp(a.text, b.text, a.length) == 0;
}

// On the subscriptions' thread: waits only while every lane is in use.
void bridge_t::hand_to_lane(const room_name_t &room, natsMsg *m, uint64_t from, mark_t mark,
                            uint32_t index) {
    const auto size = static_cast<uint64_t>(natsMsg_GetDataLength(m));
    std::unique_lock l(lanes_lock);
    lane_t *lane = nullptr;
    while (lane == nullptr && !lanes_closed) {
        lane_t *free = nullptr;
        for (uint32_t i = 0; i < lane_count; ++i) {
            lane_t &c = lanes[i];
            if (c.idle()) {
                if (free == nullptr) free = &c;
            } else if (same_room(c.room, room)) {
                lane = &c;
                break;
            }
        }
        if (lane == nullptr && free != nullptr) {
            lane = free;
            lane->room = room;
        }
        if (lane == nullptr) {
            waiting_for_lane = true;
            lane_freed.wait(l);
        }
    }
    if (lane == nullptr || lane->count == uint32_t(pending_messages) ||
        (lane->count != 0 && lane->bytes + size > uint64_t(pending_bytes))) {
        const bool full = lane != nullptr;
        l.unlock();
        natsMsg_Destroy(m);
        if (full) overflowed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!lane->thread.joinable()) {
        const auto i = static_cast<uint32_t>(lane - lanes.get());
        lane->thread = std::thread([this, i] { lane_run(i); });
    }
    lane->ring[(lane->head + lane->count) % uint32_t(pending_messages)] = {m, from, mark, index};
    ++lane->count;
    lane->bytes += size;
    if (lane->asleep) {
        lane->asleep = false;
        lane->wake.notify_one();
    }
}

bridge_t::queued_t bridge_t::take(lane_t &lane, uint32_t i) {
    constexpr auto ring = uint32_t(pending_messages);
    const queued_t q = lane.ring[(lane.head + i) % ring];
    if (i == 0) {
        lane.head = (lane.head + 1) % ring;
    } else {
        // Taken from behind others that wait: those after it close up.
        for (uint32_t k = i; k + 1 < lane.count; ++k)
            lane.ring[(lane.head + k) % ring] = lane.ring[(lane.head + k + 1) % ring];
    }
    --lane.count;
    return q;
}

// Ends lane i's open message of opcode at its receivers (lanes_lock not held).
void bridge_t::lane_cut(uint32_t i, uint8_t opcode) {
    const remote_piece_t end{i, opcode, false, true};
    deliver(deliver_ctx, lanes[i].room, nullptr, 0, true, &end);
}

// What lane i does with message q, decided under lanes_lock, where the open
// message changes: whether the open one is cut first, and how q goes.
bridge_t::lane_step_t bridge_t::lane_plan(uint32_t i, const queued_t &q) {
    lane_t &lane = lanes[i];
    lane_step_t step;
    if (q.mark == mark_whole) {
        step.go = lane_step_t::whole;
        return step;
    }
    const auto size = static_cast<uint64_t>(natsMsg_GetDataLength(q.m));
    const bool first = q.mark == mark_first_text || q.mark == mark_first_binary;
    if (first) {
        // A hub opens its next message only after its last one ended: that
        // end was lost on the way.
        step.cut = lane.order.open;
        step.cut_opcode = lane.opcode;
        lane.order = {true, q.from};
        lane.opcode = q.mark == mark_first_text ? 1 : 2;
        lane.message_bytes = 0;
        lane.next_index = 1;
    } else if (!lane.order.open || lane.order.from != q.from) {
        return step; // the rest of a message that was cut, or whose start was lost
    } else if (q.index != lane.next_index++) {
        // A piece was lost on the way (or dropped by a full lane): what
        // came is ended there, the rest dropped.
        lane.order.open = false;
        step.cut = true;
        step.cut_opcode = lane.opcode;
        return step;
    }
    lane.message_bytes += size;
    if (max_message != 0 && lane.message_bytes > max_message) {
        // Too long: cut where it stands (nothing went yet of one too long at
        // once), the rest dropped.
        lane.order.open = false;
        if (!first) step.cut = true, step.cut_opcode = lane.opcode;
        return step;
    }
    step.go = lane_step_t::piece;
    step.at = {i, lane.opcode, first, q.mark == mark_end};
    if (step.at.last) lane.order.open = false;
    return step;
}

// A lane's thread: delivers its messages in order until the lanes close.
void bridge_t::lane_run(uint32_t i) {
    lane_t &lane = lanes[i];
    const auto stall = std::chrono::milliseconds(stall_ms);
    const auto waiting = [&lane](uint32_t k, uint64_t &from, mark_t &mark) {
        const queued_t &q = lane.ring[(lane.head + k) % uint32_t(pending_messages)];
        from = q.from;
        mark = q.mark;
    };
    // When the open message last grew.
    auto progress = std::chrono::steady_clock::now();
    std::unique_lock l(lanes_lock);
    for (;;) {
        int32_t next = -1;
        lane_step_t step;
        while (!lanes_closed) {
            next = lane.order.pick(lane.count, waiting);
            if (next >= 0) break;
            lane.asleep = true;
            if (!lane.order.open) {
                lane.wake.wait(l);
            } else if (lane.wake.wait_until(l, progress + stall) == std::cv_status::timeout &&
                       lane.order.pick(lane.count, waiting) < 0) {
                // No piece of the open message for too long: its hub
                // vanished or stalled.
                lane.order.open = false;
                step.cut = true;
                step.cut_opcode = lane.opcode;
                break;
            }
        }
        lane.asleep = false;
        if (lanes_closed) return;
        lane.busy = true;
        queued_t q{};
        if (next >= 0) {
            q = take(lane, uint32_t(next));
            step = lane_plan(i, q);
        }
        // The room stays while the lane is busy; what was handed over
        // leaves once the lane has nothing more.
        const bool last = lane.count == 0;
        l.unlock();
        if (step.cut) lane_cut(i, step.cut_opcode);
        if (step.go == lane_step_t::whole) deliver_message(i, lane.room, q.m, last);
        if (step.go == lane_step_t::piece) {
            deliver_message(i, lane.room, q.m, last || step.at.last, &step.at);
            progress = std::chrono::steady_clock::now();
        }
        const auto size = q.m != nullptr ? static_cast<uint64_t>(natsMsg_GetDataLength(q.m)) : 0;
        if (q.m != nullptr) natsMsg_Destroy(q.m);
        l.lock();
        lane.bytes -= size;
        lane.busy = false;
        if (lane.idle() && waiting_for_lane) {
            waiting_for_lane = false;
            lane_freed.notify_one();
        }
    }
}

// Ends the lanes' threads; what still waits in them is let go.
void bridge_t::stop_lanes() {
    if (lanes == nullptr) return;
    {
        std::lock_guard g(lanes_lock);
        lanes_closed = true;
        for (uint32_t i = 0; i < lane_count; ++i)
            lanes[i].wake.notify_one();
        lane_freed.notify_all();
    }
    for (uint32_t i = 0; i < lane_count; ++i)
        if (lanes[i].thread.joinable()) lanes[i].thread.join();
    std::lock_guard g(lanes_lock);
    for (uint32_t i = 0; i < lane_count; ++i) {
        lane_t &lane = lanes[i];
        for (; lane.count != 0;
             --lane.count, lane.head = (lane.head + 1) % uint32_t(pending_messages))
            natsMsg_Destroy(lane.ring[lane.head].m);
        lane.bytes = 0;
    }
}

void bridge_t::report(uint64_t dropped) {
    const uint64_t now[3] = {dropped, missing.load(std::memory_order_relaxed),
                             not_sent.load(std::memory_order_relaxed)};
    static const char *const what[3] = {
        "!! nats  %llu messages dropped: the local receivers are too slow (%llu in all)\n",
        "!! nats  %llu messages from other hubs lost on the way (%llu in all)\n",
        "!! nats  %llu packets not published (%llu in all)\n",
    };
    for (int i = 0; i < 3; ++i) {
        if (now[i] == reported[i]) continue;
        print_w(what[i], static_cast<unsigned long long>(now[i] - reported[i]),
                static_cast<unsigned long long>(now[i]));
        reported[i] = now[i];
    }
}

// The NATS client writes what was published when its own flusher runs,
// which waits a millisecond for more first. A flush writes it at once (and
// then waits for the server's answer, while further packets gather): so a
// lone packet leaves without waiting, and a stream in batches.
void bridge_t::flush_run() {
    std::unique_lock l(flush_lock);
    for (;;) {
        flush_cv.wait(l, [this] { return flush_due.load() || flush_stop; });
        if (flush_stop) return;
        flush_due.store(false);
        l.unlock();
        (void)natsConnection_FlushTimeout(nc, 1000);
        l.lock();
    }
}

void bridge_t::reporter() {
    std::unique_lock l(stop_lock);
    while (!stopping) {
        stop_cv.wait_for(l, std::chrono::seconds(1));
        l.unlock();
        report(dropped_now());
        l.lock();
    }
}

void bridge_t::stop() {
    if (nc == nullptr) return;
    {
        std::lock_guard l(stop_lock);
        stopping = true;
    }
    stop_cv.notify_all();
    if (thread.joinable()) thread.join();
    {
        std::lock_guard f(flush_lock);
        flush_stop = true;
    }
    flush_cv.notify_one();
    if (flusher.joinable()) flusher.join();
    closing = true;
    // First the lanes: the subscriptions' thread may wait for one to free.
    stop_lanes();
    (void)nats_dropped(); // the last count of the open subscriptions
    natsConnection_Close(nc);
    {
        // The close hands each subscription's end to its delivering thread;
        // the library's shutdown would otherwise drop, unfreed, an end that
        // thread has not taken yet (seen with the shared delivering thread
        // while the connection was down). Bounded: deliver returns promptly.
        std::unique_lock g(completed_lock);
        (void)completed_cv.wait_for(g, std::chrono::seconds(5),
                                    [this] { return completed >= completions_due; });
    }
    const uint64_t dropped = dropped_now();
    natsSubscription_Destroy(sub.load());
    natsSubscription_Destroy(rooms_sub.load());
    natsConnection_Destroy(nc);
    sub = nullptr;
    rooms_sub = nullptr;
    nc = nullptr;
    // Every thread of the NATS client, the delivering one too, has ended
    // once this returns.
    nats_CloseAndWait(0);
    report(dropped);
}

// A slot's accept-admit-relay loop: the kind of each client, its handshakes,
// its label and its end.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "access/gate.h"
#include "access/token.h"
#include "page/page.h"
#include "platform/console.h"
#include "platform/net.h"
#include "platform/os.h"
#include "relay/hub.h"
#include "relay/task.h"
#include "websocket/request.h"

// ---- the admission watch ----

namespace {
struct watch_t {
    std::mutex mx; // guards every slot's admit_until, and stopping
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
} watch;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sleeps until the earliest deadline. A slot leaves admission under the
// same lock before it closes its socket, so the socket shut down here is
// always the one whose deadline passed.
void watch_loop() {
    std::unique_lock lock(watch.mx);
    while (!watch.stopping) {
        const int64_t now = now_ms();
        int64_t next = INT64_MAX;
        for (uint32_t i = 0; i < connections; ++i) {
            task_t &t = tasks[i];
            if (t.admit_until <= 0) continue;
            if (t.admit_until > now) {
                next = std::min(next, t.admit_until);
                continue;
            }
            t.admit_until = -1;
            net_shutdown(t.tls.so.load());
        }
        if (next == INT64_MAX)
            watch.wake.wait(lock);
        else
            watch.wake.wait_for(lock, std::chrono::milliseconds(next - now));
    }
}
} // namespace

void admission_watch_start() {
    std::lock_guard hold(watch.mx);
    watch.stopping = false;
    if (!watch.thread.joinable()) watch.thread = std::thread(watch_loop);
}

void admission_watch_stop() {
    {
        std::lock_guard hold(watch.mx);
        watch.stopping = true;
        watch.wake.notify_all();
    }
    if (watch.thread.joinable()) watch.thread.join();
}

void task_t::admission_begin() {
    std::lock_guard hold(watch.mx);
    admit_until = now_ms() + admit_ms;
    watch.wake.notify_all();
}

bool task_t::admission_expired() {
    std::lock_guard hold(watch.mx);
    return admit_until < 0;
}

bool task_t::admission_end() {
    std::lock_guard hold(watch.mx);
    const bool expired = admit_until < 0;
    admit_until = 0;
    return expired;
}

// ---- the kind of a new client ----

// What a plain client's first bytes begin like.
enum opening_t : uint8_t { opening_tls, opening_http, opening_other };

// A TLS record header that carries a ClientHello: 22, 3, two bytes of
// version and two of length, then 1 (the handshake's type).
static bool client_hello_prefix(const uint8_t *b, int n) {
    return n >= 1 && b[0] == 22 && (n < 2 || b[1] == 3) && (n < 6 || b[5] == 1);
}

static bool get_prefix(const uint8_t *b, int n) {
    return n >= 1 && memcmp(b, "GET ", std::min(n, 4)) == 0;
}

// Peeks at the first bytes without taking them: whatever comes within the
// admission's receive time-out (two of them for a client that sends
// nothing, so that it is a plain client after about a second). Bytes that
// are only the start of a ClientHello header or of "GET " (or, with
// http_too, of any request line) are waited for, one receive time-out at a
// time while more keep coming, within the admission's deadline: a client
// whose first segment is short is judged on enough bytes.
static opening_t recognise(task_t &t, int so, bool http_too) {
    uint8_t b[6];
    int n = 0;
    for (int quiet = 0;;) {
        const int m = os_peek(so, b, sizeof b, n > 0);
        if (m <= n) {
            t.tls.recv_error = m < 0 ? static_cast<int32_t>(net_last_error()) : 0;
            if (m < 0 && !net_nothing_received(static_cast<uint32_t>(t.tls.recv_error))) break;
            if (++quiet == (n == 0 ? 2 : 1)) break;
            if (m == 0) break; // the peer closed or the watch shut it down
            continue;
        }
        n = m;
        const bool more = n < 6 && (client_hello_prefix(b, n) || (n < 4 && get_prefix(b, n)) ||
                                    (http_too && http_request_line(b, n) == http_line_prefix));
        if (!more) break;
    }
    if (n == 6 && b[0] == 22 && b[5] == 1) return opening_tls;
    if (n >= 4 && get_prefix(b, n)) return opening_http;
    if (http_too && n > 0 && http_request_line(b, n) != http_line_not) return opening_http;
    return opening_other;
}

// With rooms on, a plain or TLS client whose first byte is '/' opens with a
// hello line. A plain client's bytes are looked at without waiting: the
// upgrade's peek already waited for the first of them.
static bool names_room(task_t &t, uint32_t first) {
    if (first != 0) return t.pRAM[0] == '/';
    char c = 0;
    return t.tls.ssl.load() == nullptr &&
           net_recv(t.tls.so.load(), &c, 1, net_peek | net_nowait) == 1 && c == '/';
}

static constexpr char forbidden[] =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

int task_t::serve() {
    while (!stop && run) {
        net_address_t addr;
        int s = net_accept(so_listen.load(), &addr);
        if (s < 0) {
            const uint32_t e = net_last_error();
            // Errors of the pending connection: the listener itself is fine,
            // so they are retried like a vanished client.
            if (net_accept_again(e)) continue;
            // The listener was shut down: stop without a message.
            if (net_listener_gone(e)) close_listener();
            if (!stop) {
                stop = 1;
                run = 0;
                int so = so_listen.load();
                if (so != INVALID_SOCKET) {
                    print_w("!! server %02u  accept(so_listen:%08llx, (sockaddr *) "
                            "&addr_listen:%08llx, &addr_listen_size:%u)\n",
                            id, static_cast<unsigned long long>(so),
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&addr)),
                            net_address_store_size);
                    report_error(e, nullptr);
                }
            }
            return -1;
        }
        admit(s, addr);
    }
    return 0;
}

// The SYN line: the client's address as IPv4 (also when it came mapped into
// IPv6) or as "[IPv6]", then the slot and the count.
void task_t::syn_line(const net_address_t &addr, int32_t n, char *out, size_t size) const {
    const uint8_t *v4 = addr.b + 12;
    const unsigned port = addr.port;
    char v6[46] = {};
    if (!net_is_v4(addr)) net_address_text(addr, v6);
    if (v6[0] != 0)
        (void)sprint_a(out, size,
                       "\r:: SYN from [%s]:%u  :: server_%02u.working  active %02u/%02u  ", v6,
                       port, id, n, ::connections);
    else
        (void)sprint_a(out, size,
                       "\r:: SYN from %u.%u.%u.%u:%u  :: server_%02u.working  active %02u/%02u  ",
                       v4[0], v4[1], v4[2], v4[3], port, id, n, ::connections);
}

void task_t::turn_away(turned_away_t &away, refusal_t why, const net_address_t &who) {
    if (away.why != refusal_kinds) return;
    away.why = admission_expired() ? refused_timeout : why;
    gate_refuse(away.why, who);
}

void task_t::admit(int s, const net_address_t &addr) {
    // Address rules come first: a refused client takes no slot, and not one
    // of its bytes is read.
    const bool gated = gate_on();
    const net_address_t &who = addr;
    if (gated && !gate_enter(who)) {
        net_close(s);
        return;
    }
    // With rules, rooms or the page on, a connection shows once it is
    // admitted, its SYN line and label in one piece: a refused client leaves
    // no trace, the rules' reports never land inside an open SYN line, a
    // room is known only from what the client sends, and a browser that
    // only fetched the page was never a client.
    const bool deferred = gated || rooms_by_path || page_on;
    const int32_t n = active.fetch_add(1) + 1;
    working = 1;
    char syn[128];
    syn_line(addr, n, syn, sizeof syn);
    if (print_events && !deferred) {
        print_w("%s", syn);
        line_open = 1;
    }
    set_keepalive(s);
    set_recv_timeout(s, 500);
    tls.recv_error = tls.send_error = tls.tls_error = 0;
    tls.so = s;
    admission_begin();

    // Browsers get a WebSocket or nothing: with the page or the origin rule
    // on, a plain HTTP request is read as one, whatever its method.
    const bool http_too = page_on || gate_wants_origin();
    const opening_t seen = recognise(*this, s, http_too);
    turned_away_t away;
    if (gated && seen != opening_tls && gate_tls_only()) turn_away(away, refused_not_tls, who);
    if (!away.ended() && seen == opening_tls &&
        !(q_tls_t::tls_ready && tls.attach() == 0 && tls.handshake() == 0))
        turn_away(away,
                  gate_wants_certificate() && tls.certificate_refused() ? refused_certificate
                                                                        : refused_tls_handshake,
                  who);
    uint32_t first = 0; // bytes of a first packet already read into pRAM
    room_name_t where;  // the default room unless the client names another
    ws.need_more = ws.more = ws.in_fragment = 0;
    if (!away.ended() && packet_length >= 256 && seen != opening_other)
        first = opening(who, http_too, away, where);
    if (!away.ended() && !ws.is_ws) {
        const bool token = gate_wants_token();
        if (token || (rooms_by_path && names_room(*this, first))) {
            const hello_t h = hello_line(first, token, where);
            if (h != hello_ok) {
                turn_away(away, h == hello_bad_token ? refused_token : refused_room, who);
                away.untraced = h == hello_bad_room;
            }
        }
    }
    // Past its deadline, nothing the connection sent reaches anyone.
    if (admission_end()) turn_away(away, refused_timeout, who);
    if (!away.ended()) {
        // The room before relaying, under the lock broadcasters check it under.
        // The table has an entry for every slot; a full one is refused all the same.
        const uint8_t joined = room_enter(where);
        std::lock_guard hold(hand_mx);
        room_id = joined;
        if (joined == room_ids) {
            turn_away(away, refused_room, who);
            away.untraced = true;
        }
    }
    const bool admitted = !away.ended();

    if (admitted) {
        // Relaying before the kind label: a peer that saw the label may send
        // at once, and what it sends must reach this client.
        static constexpr const char *names[client_kinds] = {"RAW", "TLS", "WS", "WSS"};
        const bool secure = tls.ssl.load() != nullptr;
        const client_kind_t k =
            ws.is_ws ? (secure ? kind_wss : kind_ws) : (secure ? kind_tls : kind_raw);
        kind.store(k, std::memory_order_relaxed);
        count_add(in.connections[k], 1);
        relaying = 1;
        const char *label = names[k];
        if (print_events && rooms_by_path) {
            print_w("%s%s\n:: server_%02u  room %s\n", syn, label, id, where.text);
        } else if (print_events && deferred) {
            print_w("%s%s\n", syn, label);
        } else if (print_events && active.load() == n) {
            line_open = 0;
            print_w("%s\n", label);
        }
        set_recv_timeout(s, 0);
        tls.recv_error = 0;
        ev_start_w.set();
        relay(first);
    }
    end_connection();
    if (admitted) room_leave(room_id);
    const int32_t m = active.fetch_sub(1) - 1;
    if (gated) gate_leave(who);
    // While a rule is on, a connection turned away leaves no trace on the
    // console but the rules' count; with every rule off it ends with its
    // fin line, as any other.
    if (!admitted && (gated || away.untraced)) return;
    // A slot stopped by the teardown ends without its line, as a killed thread would.
    if (print_events && run) {
        if (deferred && !admitted) {
            print_w("%s", syn);
            line_open = 1;
        }
        if (line_open.exchange(0)) print_w("\n\n");
        print_w(":: server_%02u.fin  active %02u/%02u\n", id, m, ::connections);
    }
}

// The most a hello line may take, its line end included.
constexpr uint32_t hello_max = 1024;

// The room word of a hello line: with a token, the last word when it
// begins with '/' (the token is what stands before it).
static task_t::hello_t hello_parts(const char *line, uint32_t n, bool token, room_name_t &where) {
    uint32_t token_end = n;
    if (rooms_by_path) {
        const char *word = line;
        if (token) {
            const char *space = os_last_of(line, ' ', n);
            word = space != nullptr ? space + 1 : line + n;
            if (word == line + n || *word != '/')
                word = line + n; // no room word
            else
                token_end = static_cast<uint32_t>(word - 1 - line);
        }
        const uint32_t k = static_cast<uint32_t>(line + n - word);
        if (token && !gate_token_matches(line, token_end)) return task_t::hello_bad_token;
        if (k != 0 && !room_from_path(word, k, where)) return task_t::hello_bad_room;
        return !token && k == 0 ? task_t::hello_bad_room : task_t::hello_ok;
    }
    return gate_token_matches(line, n) ? task_t::hello_ok : task_t::hello_bad_token;
}

task_t::hello_t task_t::hello_line(uint32_t &first, bool token, room_name_t &where) {
    const uint32_t cap = std::min(packet_length - 1, hello_max);
    uint32_t have = std::min(first, packet_length - 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    hello_t verdict = token ? hello_bad_token : hello_bad_room;
    for (;;) {
        const auto *end = static_cast<uint8_t *>(memchr(pRAM, '\n', have));
        if (end != nullptr) {
            const uint32_t line = static_cast<uint32_t>(end - pRAM) + 1;
            const uint32_t text = line - 1 - (line > 1 && pRAM[line - 2] == '\r' ? 1 : 0);
            verdict = hello_parts(reinterpret_cast<const char *>(pRAM), text, token, where);
            // The bytes behind the line are the connection's first data.
            memmove(pRAM, pRAM + line, have - line);
            wipe(pRAM + have - line, line);
            first = have - line;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (have >= cap || left.count() <= 0) break;
        set_recv_timeout(tls.so.load(), static_cast<uint32_t>(left.count()));
        const int r = tls.recv(pRAM + have, cap - have);
        if (r <= 0) break;
        have += static_cast<uint32_t>(r);
    }
    if (verdict != hello_ok) wipe(pRAM, have);
    set_recv_timeout(tls.so.load(), 500);
    return verdict;
}

// Sends a reply the client is closed after; whether it arrives is its own affair.
static void answer(q_tls_t &tls, const void *data, size_t n) {
    if (n != 0) (void)tls.send(data, static_cast<uint32_t>(n));
}

uint32_t task_t::opening(const net_address_t &who, bool http_too, turned_away_t &away,
                         room_name_t &where) {
    const uint32_t cap = packet_length - 1;
    // The first bytes, until they are "GET " or (http_too) a whole request
    // line, or no longer the start of either; each read waits at most the
    // admission's receive time-out.
    uint32_t have = 0;
    bool request = false;
    for (int waits = 0;;) {
        const int r = tls.recv(pRAM + have, cap - have);
        // A browser's request may come late after its TLS handshake on a
        // busy machine: with the page on it waits as long as a plain
        // client's first bytes may.
        const bool again = net_nothing_received(static_cast<uint32_t>(tls.recv_error));
        if (r <= 0 && have == 0 && page_on && again && ++waits < 2) continue;
        if (r <= 0) break;
        have += static_cast<uint32_t>(r);
        if (have >= 4 && memcmp(pRAM, "GET ", 4) == 0) {
            request = true;
            break;
        }
        const http_line_t line = http_too ? http_request_line(pRAM, have) : http_line_not;
        // A request line longer than the buffer is a request still.
        if (line == http_line_whole || (line == http_line_prefix && have == cap)) {
            request = true;
            break;
        }
        if (line != http_line_prefix && !(have < 4 && get_prefix(pRAM, have))) break;
    }
    // Anything else is the connection's first data, and is relayed.
    if (!request) return have;

    // Nothing is answered and nothing relayed before the request has ended;
    // its bytes, refused or not, are never relayed.
    const bool quiet = gate_on() || page_on; // no line per request while these are on
    ws_request_t q;
    uint32_t used = q.feed(pRAM, have);
    while (!q.done()) {
        const int r = tls.recv(pRAM, cap);
        if (r <= 0) break;
        have = static_cast<uint32_t>(r);
        used = q.feed(pRAM, have);
    }
    if (!q.done() || q.too_long()) {
        // Cut off, too slow or too long: a browser's request ends here; a
        // stream client that sent a broken request goes on without it.
        if (q.too_long() || (http_too && q.http) || admission_expired()) {
            if (gate_wants_origin() && q.http) answer(tls, forbidden, sizeof forbidden - 1);
            turn_away(away, q.too_long() ? refused_too_long : refused_not_websocket, who);
        }
        if (!quiet && away.why != refused_timeout)
            print_a("\n\tInvalid or unsupported WebSocket handshake from the client!\n");
        return 0;
    }
    // The bytes behind the request are the connection's first data.
    const uint32_t rest = have - used;
    memmove(pRAM, pRAM + used, rest);

    char reply[2048] = {};
    const int h = ws.upgrade(q, reply);
    if (h <= 0 && q.http && (page_on || gate_wants_origin())) {
        wipe(pRAM, packet_length);
        const page_method_t method = q.method == ws_request_t::method_get    ? page_get
                                     : q.method == ws_request_t::method_head ? page_head
                                                                             : page_other;
        if (page_on && (method != page_other || !gate_wants_origin())) {
            const page_reply_t p =
                page_answer(method, q.target, q.long_target ? 0 : q.target_length, rooms_by_path);
            answer(tls, p.head, p.head_length);
            answer(tls, p.body, p.body_length);
            away.untraced = true;
        } else {
            answer(tls, forbidden, sizeof forbidden - 1);
            turn_away(away, refused_not_websocket, who);
        }
        return 0;
    }
    if (h <= 0) {
        if (!quiet) print_a("\n\tInvalid or unsupported WebSocket handshake from the client!\n");
        return rest;
    }
    // Read before the rules wipe the target; a cut target names no room.
    const bool room_ok =
        !rooms_by_path || (!q.long_target && room_from_target(q.target, q.target_length, where));
    if (gate_checks_request()) {
        const int status =
            gate_request(who, q.has_origin ? q.origin : nullptr,
                         q.long_origin ? ws_request_t::origin_size : strlen(q.origin),
                         q.has_authorization ? q.authorization : nullptr,
                         q.long_authorization ? token_t::max_size + 1 : q.authorization_length,
                         q.target, q.target_length);
        // The secret may sit in either, and in what was read.
        wipe(q.authorization, sizeof q.authorization);
        wipe(q.target, sizeof q.target);
        wipe(pRAM + rest, packet_length - rest);
        if (status != 0) {
            static constexpr char unauthorized[] =
                "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nConnection: "
                "close\r\nContent-Length: 0\r\n\r\n";
            if (status == 403)
                answer(tls, forbidden, sizeof forbidden - 1);
            else
                answer(tls, unauthorized, sizeof unauthorized - 1);
            // The rules counted it.
            away.why = status == 403 ? refused_origin : refused_token;
            return 0;
        }
    }
    if (!room_ok) {
        static constexpr char not_found[] =
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        answer(tls, not_found, sizeof not_found - 1);
        turn_away(away, refused_room, who);
        away.untraced = true;
        return 0;
    }
    errno = 0;
    if (tls.send(reply, static_cast<uint32_t>(h)) <= 0) {
        print_a("[%i] tls.send(c_header_server, c_header_server_size)\n", errno);
        return rest;
    }
    // Broadcasters read the outgoing codec state under the send buffer's lock.
    std::lock_guard hold(hand_mx);
    ws.reset_tx();
    ws.is_ws = 1;
    return rest;
}

void task_t::end_connection() {
    tls.close();
    relaying = 0;
    working = 0;
    // Once the writer is out of its send it is in no socket call, so the
    // number of the closed socket can go back to the system; the outgoing
    // state is reset under the same lock.
    std::unique_lock lock(hand_mx);
    room.wait(lock, [this] { return !sending || hand_closed; });
    ws.is_ws = 0;
    ws.reset_rx();
    ws.tx_owed = 0;
    open_by = nullptr;
    w_result = 0;
    w_error = 0;
    size_send = 0;
    free_from = free_to = 0;
    records_wait = false;
    if (!sending) tls.reap();
    // Broadcasters that waited for room in the dropped half see it gone.
    room.notify_all();
    lock.unlock();
    // The TLS object is gone by now: its buffers go back to the system
    // rather than raise the process's high-water mark for good.
    os_return_free_memory();
}

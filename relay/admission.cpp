// A slot's accept-admit-relay loop: the kind of each client, its handshakes,
// its label and its end.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "access/gate.h"
#include "access/token.h"
#include "platform/console.h"
#include "platform/os.h"
#include "relay/hub.h"
#include "relay/task.h"

// Peeks at the first bytes without consuming them; a signal retries.
static int peek(task_t &t, int so, void *buffer, size_t size) {
    int r;
    while ((r = static_cast<int>(::recv(so, buffer, size, MSG_PEEK))) <= 0) {
        t.tls.recv_error = r == 0 ? 0 : errno;
        if (t.tls.recv_error != EINTR) break;
        errno = 0;
    }
    return r;
}

// With rooms on, a plain or TLS client whose first byte is '/' opens with a
// hello line. A plain client's bytes are looked at without waiting: the
// upgrade's peek already waited for the first of them.
static bool names_room(task_t &t, uint32_t first) {
    if (first != 0) return t.pRAM[0] == '/';
    char c = 0;
    return t.tls.ssl.load() == nullptr &&
           ::recv(t.tls.so.load(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1 && c == '/';
}

// Errors of the pending connection that accept reports on Linux; the
// listener itself is fine, so they are retried like a vanished client.
static bool accept_retry(int e) {
    switch (e) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

int task_t::serve() {
    while (!stop && run) {
        sockaddr_storage addr{};
        socklen_t addr_size = sizeof addr;
        int s = ::accept(so_listen.load(), reinterpret_cast<sockaddr *>(&addr), &addr_size);
        if (s < 0) {
            int e = errno;
            if (accept_retry(e)) continue;
            // Shutting the listener down makes accept fail with EINVAL: the
            // listener was closed, stop without a message.
            if (e == EINVAL) close_listener();
            if (!stop) {
                stop = 1;
                run = 0;
                int so = so_listen.load();
                if (so != INVALID_SOCKET) {
                    print_w("!! server %02u  accept(so_listen:%08llx, (sockaddr *) "
                            "&addr_listen:%08llx, &addr_listen_size:%u)\n",
                            id, static_cast<unsigned long long>(so),
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&addr)),
                            static_cast<unsigned>(addr_size));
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
void task_t::syn_line(const sockaddr_storage &addr, int32_t n, char *out, size_t size) const {
    uint8_t v4[4] = {};
    uint16_t port = 0;
    char v6[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
        const auto &a6 = reinterpret_cast<const sockaddr_in6 &>(addr);
        port = ntohs(a6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr))
            memcpy(v4, a6.sin6_addr.s6_addr + 12, 4);
        else
            (void)inet_ntop(AF_INET6, &a6.sin6_addr, v6, sizeof v6);
    } else {
        const auto &a4 = reinterpret_cast<const sockaddr_in &>(addr);
        port = ntohs(a4.sin_port);
        memcpy(v4, &a4.sin_addr.s_addr, 4);
    }
    if (v6[0] != 0)
        (void)sprint_a(out, size,
                       "\r:: SYN from [%s]:%u  :: server_%02u.working  active %02u/%02u  ", v6,
                       port, id, n, ::connections);
    else
        (void)sprint_a(out, size,
                       "\r:: SYN from %u.%u.%u.%u:%u  :: server_%02u.working  active %02u/%02u  ",
                       v4[0], v4[1], v4[2], v4[3], port, id, n, ::connections);
}

void task_t::admit(int s, const sockaddr_storage &addr) {
    // Address rules come first: a refused client takes no slot, and not one
    // of its bytes is read.
    const bool gated = gate_on();
    net_address_t who;
    if (gated) {
        (void)net_address_from(reinterpret_cast<const sockaddr *>(&addr), who);
        if (!gate_enter(who)) {
            ::close(s);
            return;
        }
    }
    // With rules or rooms on, a connection shows once it is admitted, its SYN
    // line and label in one piece: a refused client leaves no trace, the
    // rules' reports never land inside an open SYN line, and a room is known
    // only from what the client sends.
    const bool deferred = gated || rooms_by_path;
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

    uint8_t hello[6];
    const bool speaks_tls =
        peek(*this, s, hello, sizeof hello) == 6 && hello[0] == 22 && hello[5] == 1;
    uint32_t first = 0;                // bytes of a first packet already read into pRAM
    refusal_t refused = refusal_kinds; // none
    auto refuse = [&](refusal_t why) {
        refused = why;
        gate_refuse(why, who);
    };
    if (gated && !speaks_tls && gate_tls_only()) refuse(refused_not_tls);
    bool admitted =
        refused == refusal_kinds &&
        (!speaks_tls || (q_tls_t::tls_ready && tls.attach() == 0 && tls.handshake() == 0));
    if (!admitted && speaks_tls && gate_wants_certificate() && tls.certificate_refused())
        refuse(refused_certificate);
    // The rules count what upgrade refuses themselves.
    room_name_t where;     // the default room unless the client names another
    bool bad_room = false; // a room it named is none: closed without a trace
    if (admitted && packet_length >= 256) first = upgrade(who, refused, where, bad_room);
    if (admitted && refused == refusal_kinds && !bad_room && !ws.is_ws) {
        const bool token = gate_wants_token();
        if (token || (rooms_by_path && names_room(*this, first))) {
            const hello_t h = hello_line(first, token, where);
            if (h == hello_bad_token) refuse(refused_token);
            bad_room = h == hello_bad_room;
        }
    }
    if (admitted && refused == refusal_kinds && !bad_room) {
        // The room before relaying, under the lock broadcasters check it under.
        // The table has an entry for every slot; a full one is refused all the same.
        const uint8_t joined = room_enter(where);
        std::lock_guard hold(hand_mx);
        room_id = joined;
        bad_room = joined == room_ids;
    }
    if (refused != refusal_kinds || bad_room) admitted = false;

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
    // A refused client leaves no trace on the console but the rules' count.
    if (refused != refusal_kinds || bad_room) return;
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
            const void *space = memrchr(line, ' ', n);
            word = space != nullptr ? static_cast<const char *>(space) + 1 : line + n;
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

uint32_t task_t::upgrade(const net_address_t &who, refusal_t &refused, room_name_t &where,
                         bool &bad_room) {
    ws.need_more = ws.more = ws.in_fragment = 0;
    const uint32_t cap = packet_length - 1;
    int r = 0;
    if (tls.ssl.load() != nullptr) {
        // A TLS client is a WebSocket client only when its first bytes are
        // "GET "; anything else is its first packet and is relayed.
        r = tls.recv(pRAM, cap);
        if (r <= 0) return 0;
        if (r < 4 || memcmp(pRAM, "GET ", 4) != 0) return static_cast<uint32_t>(r);
    } else {
        char get[4];
        if (peek(*this, tls.so.load(), get, sizeof get) != 4 || memcmp(get, "GET ", 4) != 0)
            return 0;
    }

    // Nothing is answered and nothing relayed before the request has ended;
    // its bytes, refused or not, are never relayed. Each read waits at most
    // the admission's receive time-out.
    ws_request_t request;
    uint32_t used = 0;
    for (;;) {
        if (r > 0) {
            used = request.feed(pRAM, static_cast<uint32_t>(r));
            if (request.done()) break;
        }
        r = tls.recv(pRAM, cap);
        if (r <= 0) {
            // Cut off, or too slow: the connection goes on without what it sent.
            print_a("\n\tInvalid or unsupported WebSocket handshake from the client!\n");
            return 0;
        }
    }
    // The bytes behind the request are the connection's first data.
    const uint32_t rest = static_cast<uint32_t>(r) - used;
    memmove(pRAM, pRAM + used, rest);

    char reply[2048] = {};
    int h = ws.upgrade(request, reply);
    if (h <= 0) {
        print_a("\n\tInvalid or unsupported WebSocket handshake from the client!\n");
        return rest;
    }
    // Read before the rules wipe the target; a cut target names no room.
    const bool room_ok =
        !rooms_by_path ||
        (!request.long_target && room_from_target(request.target, request.target_length, where));
    if (gate_checks_request()) {
        const int status = gate_request(
            who, request.has_origin ? request.origin : nullptr,
            request.long_origin ? ws_request_t::field_size : strlen(request.origin),
            request.has_authorization ? request.authorization : nullptr,
            request.long_authorization ? token_t::max_size + 1 : request.authorization_length,
            request.target, request.target_length);
        // The secret may sit in either, and in what was read.
        wipe(request.authorization, sizeof request.authorization);
        wipe(request.target, sizeof request.target);
        wipe(pRAM + rest, packet_length - rest);
        if (status != 0) {
            static constexpr char forbidden[] =
                "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
            static constexpr char unauthorized[] =
                "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nConnection: "
                "close\r\nContent-Length: 0\r\n\r\n";
            if (status == 403)
                (void)tls.send(forbidden, sizeof forbidden - 1);
            else
                (void)tls.send(unauthorized, sizeof unauthorized - 1);
            refused = status == 403 ? refused_origin : refused_token;
            return 0;
        }
    }
    if (!room_ok) {
        static constexpr char not_found[] =
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        (void)tls.send(not_found, sizeof not_found - 1);
        bad_room = true;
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

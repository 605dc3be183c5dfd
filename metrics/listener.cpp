#include "metrics/listener.h"

#include <chrono>
#include <cstring>

#include "platform/console.h"
#include "platform/os.h"

static int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A failed accept other than a vanished client (out of descriptors, say)
// keeps the listener readable: accepting pauses this long instead of spinning.
constexpr int64_t accept_pause_ms = 100;

// Nothing to read or write yet, or a signal: the socket is polled again.
static bool again(uint32_t e) {
    return net_would_block(e) || net_interrupted(e);
}

int metrics_listener_t::open(const char *address) {
    net_address_t sa;
    const size_t n = strlen(address);
    if (!metrics_address_parse(address, n, sa)) {
        char s[65];
        console_shown(address, n, s);
        print_w("!! RELAYHUB_METRICS: \"%s\" is not ADDRESS:PORT (an IPv4 address or a bracketed "
                "IPv6 address, a port from 1 to 65535); not started\n",
                s);
        return -1;
    }
    snprintf(shown, sizeof shown, "%s", address);
    so = net_socket(sa.v6, net_nowait);
    uint32_t e = so < 0 ? net_last_error() : 0;
    if (so >= 0) {
        (void)net_set_reuse_address(so);
        if (sa.v6) (void)net_set_v6_only(so, true);
        // A queue long enough that a scraper's connection is never dropped
        // behind reconnecting idle ones (it would wait for a SYN retry).
        if (net_bind(so, sa) != 0 || net_listen(so, net_listen_most) != 0 ||
            net_wake_open(wake) != 0)
            e = net_last_error();
    }
    if (e != 0) {
        const char *why = os_error_text(e);
        print_w("!! RELAYHUB_METRICS: cannot listen on %s: %s; not started\n", shown,
                why != nullptr ? why : "error");
        stop();
        return -1;
    }
    return 0;
}

int metrics_listener_t::start(metrics_fill_fn fn, void *c) {
    if (so < 0) return -1;
    fill = fn;
    ctx = c;
    if (const int e = thread.create(bootstrap, this); e != 0) {
        print_w("!! RELAYHUB_METRICS: cannot start the listener's thread: %s\n", strerror(e));
        stop();
        return -1;
    }
    print_w(":: metrics  serving http://%s/metrics\n", shown);
    return 0;
}

void metrics_listener_t::stop() {
    net_wake_set(wake);
    thread.wait();
    thread.release();
    for (scrape_t &c : scrapes)
        close(c);
    if (so >= 0) net_close(so);
    so = net_invalid;
    net_wake_close(wake);
}

uint32_t metrics_listener_t::bootstrap(void *self) {
    static_cast<metrics_listener_t *>(self)->serve();
    return 0;
}

void metrics_listener_t::serve() {
    int64_t pause_until_ms = 0;
    for (;;) {
        net_poll_t p[2 + max_scrapes];
        const int64_t now = now_ms();
        int64_t next = pause_until_ms > now ? pause_until_ms : INT64_MAX;
        p[0] = {wake.so, net_readable, 0};
        for (int i = 0; i < max_scrapes; ++i) {
            const scrape_t &c = scrapes[i];
            if (c.fd >= 0 && c.deadline_ms < next) next = c.deadline_ms;
            p[2 + i] = {c.fd, c.state == scrape_t::writing ? net_writable : net_readable, 0};
        }
        // While no place can be had (answers being written, newcomers in
        // their grace), new scrapes wait in the listen queue.
        const bool room = place(now) != nullptr;
        if (!room)
            for (const scrape_t &c : scrapes)
                if (c.fd >= 0 && c.state == scrape_t::reading && c.accepted_ms + grace_ms < next)
                    next = c.accepted_ms + grace_ms;
        p[1] = {room && now >= pause_until_ms ? so : net_invalid, net_readable, 0};
        const int timeout = next == INT64_MAX ? -1 : int(next > now ? next - now : 0);
        if (net_poll(p, 2 + max_scrapes, timeout) < 0 && !net_interrupted(net_last_error())) return;
        if (p[0].revents != 0) return;
        const int64_t t = now_ms();
        for (int i = 0; i < max_scrapes; ++i) {
            scrape_t &c = scrapes[i];
            if (c.fd < 0) continue;
            if (p[2 + i].revents != 0) on_ready(c);
            if (c.fd >= 0 && t >= c.deadline_ms) close(c); // too slow
        }
        if (p[1].revents != 0) accept_all(t, pause_until_ms);
    }
}

metrics_listener_t::scrape_t *metrics_listener_t::place(int64_t now) {
    scrape_t *idle = nullptr;
    for (scrape_t &c : scrapes) {
        if (c.fd < 0) return &c;
        // One still writing its answer never gives way, nor one in its grace;
        // one whose answer is out, only once none is left that is still reading.
        if (c.state == scrape_t::writing) continue;
        if (c.state == scrape_t::reading && now - c.accepted_ms < grace_ms) continue;
        const auto rank = [](const scrape_t &x) { return x.state == scrape_t::reading ? 0 : 1; };
        if (idle == nullptr || rank(c) < rank(*idle) ||
            (rank(c) == rank(*idle) && c.active_ms < idle->active_ms))
            idle = &c;
    }
    return idle;
}

void metrics_listener_t::accept_all(int64_t now, int64_t &pause_until_ms) {
    // As many as there are places in one round: a connection just accepted
    // is read before it can be made to give way.
    for (int i = 0; i < max_scrapes; ++i) {
        scrape_t *c = place(now);
        if (c == nullptr) return;
        const int s = net_accept(so, nullptr, net_nowait);
        if (s < 0) {
            const uint32_t e = net_last_error();
            if (!net_would_block(e) && !net_aborted(e) && !net_interrupted(e))
                pause_until_ms = now + accept_pause_ms;
            return;
        }
        close(*c);
        c->fd = s;
        c->deadline_ms = now + request_ms;
        c->accepted_ms = now;
        c->active_ms = now;
        c->state = scrape_t::reading;
        c->head = false;
        c->have = 0;
        c->sent = 0;
        on_ready(*c); // a scraper's request is usually there already
    }
}

void metrics_listener_t::on_ready(scrape_t &c) {
    if (c.state == scrape_t::reading) {
        const int n = net_recv(c.fd, c.request + c.have, max_request - c.have);
        if (n < 0 && again(net_last_error())) return;
        if (n <= 0) return close(c);
        c.have += size_t(n);
        c.active_ms = now_ms();
        const request_verdict_t v = metrics_request(c.request, c.have, c.head);
        if (v != request_incomplete) return answer(c, v);
        if (c.have == max_request) close(c); // too long
        return;
    }
    if (c.state == scrape_t::writing) {
        const int n =
            net_send(c.fd, c.response.data() + c.sent, c.response.size() - c.sent, net_nowait);
        if (n < 0 && again(net_last_error())) return;
        if (n <= 0) return close(c);
        c.sent += size_t(n);
        if (c.sent < c.response.size()) return;
        // Closing with unread bytes would reset the connection and could take
        // the answer with it: the client's end is awaited (within the deadline).
        net_shutdown(c.fd, true);
        c.state = scrape_t::draining;
        return;
    }
    char discard[512];
    const int n = net_recv(c.fd, discard, sizeof discard);
    if (n == 0 || (n < 0 && !again(net_last_error()))) return close(c);
    if (n > 0) c.active_ms = now_ms();
}

void metrics_listener_t::answer(scrape_t &c, request_verdict_t verdict) {
    const char *status = "400 Bad Request";
    const char *type = "text/plain; charset=utf-8";
    body = "bad request\n";
    if (verdict == request_not_found) {
        status = "404 Not Found";
        body = "not found: only GET /metrics is served here\n";
    } else if (verdict == request_metrics) {
        metrics_snapshot_t s;
        fill(ctx, s);
        (void)os_process_figures(s.process);
        metrics_write(s, RELAY_VERSION, body);
        status = "200 OK";
        type = "text/plain; version=0.0.4; charset=utf-8";
    }
    char head[192];
    snprintf(head, sizeof head,
             "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
             status, type, body.size());
    c.response = head;
    if (!c.head) c.response += body;
    c.sent = 0;
    c.state = scrape_t::writing;
    c.deadline_ms = now_ms() + scrape_ms;
    on_ready(c);
}

void metrics_listener_t::close(scrape_t &c) {
    if (c.fd >= 0) net_close(c.fd);
    c.fd = net_invalid;
    c.response.clear();
}

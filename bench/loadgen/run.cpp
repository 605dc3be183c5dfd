/*
 * Carries out one run, from connecting the clients to printing the report. run resolves the hub,
 * opens every client in order and deals the clients round robin to worker threads. It then waits
 * in the sync phase until every client has heard every other, and moves the shared_state through
 * settle, run and stop, waking the workers at each step. The main thread only watches the atomic
 * counters the workers fill in, sleeping a few milliseconds between looks. After stopping the
 * workers, it compares each receiver's unique count against each sender's final sequence to build
 * the figures for report. It returns 2 when the address, the TLS context or the --direct listener
 * cannot be set up, 1 on any other failure, and 0 for a sound run.
 */
#include "bench/loadgen/run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/loadgen/clients.h"
#include "bench/loadgen/clock.h"
#include "bench/loadgen/report.h"

namespace loadgen {

int run(const options &o) {
    // Ignored so that writing to a socket the peer has closed returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    const uint32_t n = uint32_t(o.kinds.size());
    // The probe is the client right after the senders; UINT32_MAX means no client is the probe.
    const uint32_t probe_id = o.probe > 0 ? o.senders : UINT32_MAX;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(o.port));
    // Tries a dotted address first, then a name lookup, taking the first IPv4 result.
    if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) {
        addrinfo hints{}, *res = nullptr;
        hints.ai_family = AF_INET;
        if (getaddrinfo(o.host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
            std::fprintf(stderr, "!! cannot resolve %s\n", o.host.c_str());
            return 2;
        }
        addr.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    SSL_CTX *ctx = nullptr;
    // A TLS context is made only when some client uses TLS, and it is freed after the report.
    if (std::any_of(o.kinds.begin(), o.kinds.end(), kind_tls)) {
        ctx = client_context(o.ca);
        if (ctx == nullptr) return 2;
    }

    shared_state s;
    s.n = n;
    // An n by n table indexed as receiver * n + sender. The sync loops below wait for level 1 and
    // then level 2 in it. pings_due starts at 1, so every client sends one ping first.
    s.sync_seen = std::make_unique<std::atomic<uint8_t>[]>(size_t(n) * n);
    s.pings_due = std::make_unique<std::atomic<uint32_t>[]>(n);
    s.pings_sent = std::make_unique<std::atomic<uint32_t>[]>(n);
    for (uint32_t i = 0; i < n; ++i)
        s.pings_due[i] = 1;
    s.sent = std::make_unique<std::atomic<uint64_t>[]>(n);
    s.done = std::make_unique<std::atomic<bool>[]>(n);
    s.received = std::make_unique<std::atomic<uint64_t>[]>(n);
    s.last_recv = std::make_unique<std::atomic<uint64_t>[]>(n);
    s.progress = std::make_unique<std::atomic<uint64_t>[]>(size_t(n) * n);
    s.resume_at = std::make_unique<std::atomic<uint64_t>[]>(n);
    for (uint32_t i = 0; i < n; ++i)
        s.resume_at[i] = UINT64_MAX;
    s.owner.resize(n);

    // --direct: client 0 connects to the generator's own listener, and
    // client 1 is the socket that listener accepts.
    int direct = -1;
    // Binding to port 0 lets the kernel pick a port, and getsockname writes that port back into
    // addr, so client 0 connects to it. The backlog of 1 holds that connection until client 1
    // accepts it.
    if (o.direct) {
        direct = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sin_port = 0;
        socklen_t size = sizeof addr;
        if (direct < 0 || ::bind(direct, reinterpret_cast<sockaddr *>(&addr), size) != 0 ||
            ::listen(direct, 1) != 0 ||
            ::getsockname(direct, reinterpret_cast<sockaddr *>(&addr), &size) != 0) {
            std::fprintf(stderr, "!! --direct: %s\n", std::strerror(errno));
            return 2;
        }
    }

    std::vector<std::unique_ptr<client>> clients;
    for (uint32_t i = 0; i < n; ++i) {
        auto c = std::make_unique<client>();
        c->id = i;
        c->sender = i < o.senders || i == probe_id;
        double rate = i == probe_id ? o.probe : o.rate;
        // A rate becomes a gap between sends; for example, 1000 msg/s gives 1,000,000 ns. 0 means
        // unpaced.
        c->period_ns = c->sender && rate > 0 ? uint64_t(1e9 / rate) : 0;
        c->next.assign(n, 0);
        c->unique.assign(n, 0);
        std::string error;
        sockaddr_in to = addr;
        // Client i takes port i mod count; with three ports, client 4 connects to the second one.
        if (!o.ports.empty()) to.sin_port = htons(uint16_t(o.ports[i % o.ports.size()]));
        if (o.direct && i == 1) {
            const int so = ::accept4(direct, nullptr, nullptr, SOCK_CLOEXEC);
            ::close(direct);
            if (so < 0) {
                std::fprintf(stderr, "!! --direct: accept: %s\n", std::strerror(errno));
                return 1;
            }
            c->c.adopt(so);
        } else if (!c->c.open(to, o.kinds[i], ctx, o.host, o.path, error)) {
            std::fprintf(stderr, "!! client %u (%s): %s\n", i, kind_name(o.kinds[i]),
                         error.c_str());
            return 1;
        }
        c->frame = kind_ws(c->c.k) ? ws_client_header(o.size) + o.size : o.size;
        // A sender's output buffer holds a batch or one frame, whichever is larger. A receiver's
        // holds two frames.
        c->c.out.resize(c->sender ? std::max<size_t>(o.batch, c->frame) : 2 * c->frame);
        // Room for a whole message and a read behind it, twice over where
        // a WebSocket receiver reads (a hub may send it as one frame), and
        // where it gathers what its frames carry.
        const size_t room = c->c.in.size() + o.size;
        c->c.in.resize(kind_ws(c->c.k) ? room + o.size + 16 : room);
        if (kind_ws(c->c.k)) c->stream.resize(room);
        clients.push_back(std::move(c));
    }

    std::vector<std::unique_ptr<worker>> workers;
    // Client i goes to worker i mod W. owner records that worker so the main thread can wake the
    // right thread for a ping.
    for (int w = 0; w < o.workers; ++w) {
        std::vector<client *> mine;
        for (uint32_t i = uint32_t(w); i < n; i += uint32_t(o.workers))
            mine.push_back(clients[i].get());
        workers.push_back(std::make_unique<worker>(o, s, std::move(mine), probe_id));
        for (uint32_t i = uint32_t(w); i < n; i += uint32_t(o.workers))
            s.owner[i] = workers.back().get();
    }
    // Used on every exit once the workers exist: it sets the stop phase, wakes each worker and
    // joins them all.
    auto stop = [&] {
        s.phase = phase_stop;
        for (auto &w : workers)
            w->wake();
        for (auto &w : workers)
            w->join();
    };
    for (auto &w : workers)
        if (!w->start()) {
            std::fprintf(stderr, "!! cannot start a worker: %s\n", std::strerror(errno));
            stop();
            return 1;
        }
    auto sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };

    // Every client pings once, and again while some client has not heard it
    // (one may take long to be admitted), but only once no ping has arrived
    // anywhere for a while: a hub slower than the pings is given no more
    // than it has carried, however many clients there are. The wait doubles
    // with each round, up to 5 s.
    uint64_t t0 = now_ns();
    // The quiet wait starts at 250 ms and doubles each round, up to the cap: 250, 500, 1000, 2000,
    // 4000, then 5000 ms.
    uint64_t quiet_ns = 250'000'000, last_progress = t0, heard = 0;
    uint32_t rounds = 1;
    // Counts the (receiver, sender) pairs, over the senders that wanted selects, whose entry in
    // sync_seen is still below level.
    auto missing_paths = [&](uint8_t level, auto wanted) {
        uint32_t missing = 0;
        for (uint32_t r = 0; r < n; ++r)
            for (uint32_t f = 0; f < n; ++f)
                if (f != r && wanted(f) && s.sync_seen[size_t(r) * n + f].load() < level) ++missing;
        return missing;
    };
    // True, with the reason on stderr, when the run cannot go on.
    auto failed = [&](uint32_t missing) {
        if (s.fatal) return true;
        // The sync timeout counts from t0, so it bounds both sync loops and the settle wait
        // together.
        if (now_ns() - t0 <= uint64_t(o.sync_timeout * 1e9)) return false;
        std::fprintf(stderr,
                     "!! the hub did not relay %u of the %u paths between clients within %.0f s\n",
                     missing, n * (n - 1), o.sync_timeout);
        return true;
    };
    for (;;) {
        const uint32_t missing = missing_paths(1, [](uint32_t) { return true; });
        if (missing == 0) break;
        if (failed(missing)) {
            stop();
            return 1;
        }
        const uint64_t t = now_ns();
        // Any ping heard anywhere restarts the quiet timer, so no client pings again while some
        // are still arriving.
        if (s.pings_heard.load() != heard) {
            heard = s.pings_heard.load();
            last_progress = t;
        } else if (t - last_progress > quiet_ns) {
            // Nothing arrived for a while: the clients not heard everywhere
            // ping again.
            std::vector<bool> again(n, false);
            for (uint32_t r = 0; r < n; ++r)
                for (uint32_t f = 0; f < n; ++f)
                    if (f != r && s.sync_seen[size_t(r) * n + f].load() == 0) again[f] = true;
            for (uint32_t f = 0; f < n; ++f)
                if (again[f] && s.pings_due[f].load() <= s.pings_sent[f].load()) {
                    s.pings_due[f].store(s.pings_sent[f].load() + 1);
                    s.owner[f]->wake();
                }
            ++rounds;
            last_progress = t;
            quiet_ns = std::min<uint64_t>(2 * quiet_ns, 5'000'000'000);
        }
        sleep_ms(2);
    }
    // Once every thread has acted on the settle phase, no ping of the sync
    // phase can follow; a client that sent more than one has sent a last one.
    s.phase = phase_settle;
    for (auto &w : workers)
        w->wake();
    // Waits until each worker reports that it has acted on the settle phase.
    while (std::any_of(workers.begin(), workers.end(),
                       [](auto &w) { return w->phase_done.load() != phase_settle; })) {
        if (s.fatal || now_ns() - t0 > uint64_t(o.sync_timeout * 1e9)) {
            if (!s.fatal) std::fprintf(stderr, "!! a generator thread stopped during the sync\n");
            stop();
            return 1;
        }
        sleep_ms(1);
    }
    for (;;) {
        // Only clients that sent more than one ping must reach level 2 everywhere, which stands
        // for their last ping.
        const uint32_t missing =
            missing_paths(2, [&](uint32_t f) { return s.pings_sent[f].load() > 1; });
        if (missing == 0) break;
        if (failed(missing)) {
            stop();
            return 1;
        }
        sleep_ms(2);
    }
    uint64_t pings = 0;
    for (uint32_t f = 0; f < n; ++f)
        pings += s.pings_sent[f].load();
    std::printf(":: every client heard every other in %.2f s: %" PRIu64 " pings in %u round%s\n",
                double(now_ns() - t0) / 1e9, pings, rounds, rounds == 1 ? "" : "s");

    // The hub and generator samples are taken just before release, so they cover the run and its
    // drain.
    hub_sample hub0 = sample_hub(o.pid);
    uint64_t gen0 = process_cpu_ns();
    uint64_t start = now_ns();
    s.run_start = start;
    s.deadline = start + uint64_t(o.duration * 1e9);
    s.phase = phase_run;
    for (auto &w : workers)
        w->wake();
    // For scripts that act at a moment of the run (bench/scale kills a node).
    std::printf(":: running\n");
    std::fflush(stdout);

    uint64_t expected = 0;
    bool all_sent = false;
    uint64_t last_total = 0, last_change = now_ns();
    // Every 5 ms the loop sums deliveries. Once all senders are done, expected is fixed at each
    // sender's count times n - 1, since every message goes to every other client. For example, 3
    // clients with 2 senders of 100 messages each expect 400.
    for (;;) {
        sleep_ms(5);
        uint64_t total = 0;
        for (uint32_t r = 0; r < n; ++r)
            total += s.received[r].load(std::memory_order_relaxed);
        uint64_t t = now_ns();
        if (total != last_total) last_change = t;
        last_total = total;
        if (!all_sent) {
            all_sent = true;
            for (uint32_t f = 0; f < n; ++f)
                all_sent &= !clients[f]->sender || s.done[f].load();
            if (all_sent) {
                expected = 0;
                for (uint32_t f = 0; f < n; ++f)
                    if (clients[f]->sender) expected += s.sent[f].load() * (n - 1);
            }
        }
        if (s.fatal) break;
        if (all_sent && total >= expected) break;
        // The drain timeout counts from the last change in deliveries, so it also ends a run that
        // stalls while senders are still sending.
        if (t - last_change > uint64_t(o.drain_timeout * 1e9)) {
            std::fprintf(stderr, "!! nothing delivered for %.0f s%s\n", o.drain_timeout,
                         all_sent ? "" : " while senders were still sending");
            break;
        }
    }
    // The end is the latest delivery seen by any receiver, and never earlier than the start.
    uint64_t end = start;
    for (uint32_t r = 0; r < n; ++r)
        end = std::max(end, s.last_recv[r].load());
    // Sampled before stop, so that joining the threads is not counted.
    hub_sample hub1 = sample_hub(o.pid);
    uint64_t gen1 = process_cpu_ns();
    stop();

    figures fig;
    fig.start = start;
    fig.end = end;
    fig.gen_cpu_ns = gen1 - gen0;
    fig.hub0 = hub0;
    fig.hub1 = hub1;
    fig.client_failed = s.fatal;
    for (auto &w : workers) {
        fig.lat.merge(w->checks.latency);
        fig.probe_lat.merge(w->checks.probe_latency);
        fig.worker_cpu_ns.push_back(w->cpu_ns);
    }
    // Every receiver against every sender's final count.
    for (auto &c : clients) {
        fig.dup += c->dup;
        fig.reorder += c->reorder;
        fig.longest_silence = std::max(fig.longest_silence, c->longest_silence);
        fig.corrupt += c->corrupt;
        for (uint32_t f = 0; f < n; ++f) {
            // Skips the receiver itself and clients that did not send. Any shortfall against the
            // sender's final sequence counts as lost, and only the first shortfall is printed.
            if (f == c->id || !clients[f]->sender) continue;
            uint64_t want = clients[f]->seq;
            fig.delivered += c->unique[f];
            if (c->unique[f] < want) {
                if (fig.lost == 0)
                    std::fprintf(stderr,
                                 "!! client %u got %" PRIu64 " of %" PRIu64
                                 " messages from client %u\n",
                                 c->id, c->unique[f], want, f);
                fig.lost += want - c->unique[f];
            }
        }
    }
    for (auto &c : clients)
        if (c->sender) fig.sent += c->seq;
    bool ok = report(o, fig);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    return ok ? 0 : 1;
}

} // namespace loadgen

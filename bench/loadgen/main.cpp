// Load generator for a relay hub: N clients of any kind, K of them sending,
// every receiver checking every message it gets from every sender.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "bench/loadgen/conn.h"
#include "bench/loadgen/histogram.h"
#include "bench/loadgen/message.h"

namespace loadgen {

const uint8_t *pattern_table() {
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(pattern_span + max_size);
        uint64_t x = 0x243f6a8885a308d3ULL;
        for (auto &b : t) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<uint8_t>(x >> 24);
        }
        return t;
    }();
    return table.data();
}

namespace {

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

uint64_t thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

uint64_t process_cpu_ns() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    auto ns = [](const timeval &tv) {
        return uint64_t(tv.tv_sec) * 1000000000ULL + uint64_t(tv.tv_usec) * 1000ULL;
    };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// What /proc tells of the hub: CPU time so far and resident memory now.
struct hub_sample {
    bool ok = false;
    double cpu_s = 0;
    uint64_t rss_kib = 0;
    uint64_t hwm_kib = 0;
};

hub_sample sample_hub(int pid) {
    hub_sample s;
    if (pid <= 0) return s;
    char path[64], text[4096];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return s;
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // The command name may hold spaces; the fields after it do not.
    const char *p = std::strrchr(text, ')');
    if (p == nullptr) return s;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
        2)
        return s;
    s.cpu_s = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    f = std::fopen(path, "r");
    if (f == nullptr) return s;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::sscanf(line, "VmRSS: %" SCNu64, &s.rss_kib);
        std::sscanf(line, "VmHWM: %" SCNu64, &s.hwm_kib);
    }
    std::fclose(f);
    s.ok = true;
    return s;
}

struct options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::vector<int> ports;  // clients take these in turn (hubs sharing one domain)
    std::vector<kind> kinds; // one per client
    uint32_t senders = 1;
    uint32_t size = 64;
    uint64_t count = 0;    // per sender; 0: run for `duration`
    double duration = 3.0; // seconds
    double rate = 0;       // per sender, msg/s; 0: as fast as the hub takes them
    double probe = 0;      // msg/s of one more paced sender, client K
    int pid = 0;
    int workers = 2;
    size_t batch = 64 * 1024;
    size_t window = 1024 * 1024;
    uint64_t backlog = 100000;
    uint32_t stream_window = 2048;
    double sync_timeout = 15;
    double drain_timeout = 5;
    std::string label = "-";
    bool all_ws = false;      // every client speaks WebSocket
    bool interleaved = false; // receivers get byte streams with several senders in them
    const char *ca = nullptr;
};

const char usage[] =
    "usage: loadgen -p PORT [options]\n"
    "  -h, --host ADDR       hub address (127.0.0.1)\n"
    "  -p, --port PORT       hub port\n"
    "      --ports P1,P2,..  hubs sharing one domain: client i connects to port i mod count\n"
    "  -n, --clients N       number of clients (2)\n"
    "  -k, --kind LIST       client kinds: raw, tls, ws, wss, a comma list used in turn\n"
    "                        (ws,raw), or counts (ws:16,raw:16); default raw\n"
    "  -s, --senders K       clients 0..K-1 send (1)\n"
    "  -m, --size BYTES      message size, 32 to 65536 (64)\n"
    "  -c, --count C         messages per sender, instead of a duration\n"
    "  -d, --duration SEC    how long senders send (3)\n"
    "  -r, --rate R          msg/s per sender; 0 sends as fast as the hub takes (0)\n"
    "      --probe R         one more client sends R msg/s; its latency is shown apart\n"
    "      --pid PID         the hub's process: its CPU time and memory are shown\n"
    "  -w, --workers W       generator threads (2)\n"
    "      --batch BYTES     bytes per send call of a fast sender (65536)\n"
    "      --window BYTES    most bytes a fast sender has out that some receiver has not\n"
    "                        got yet (1048576)\n"
    "      --backlog N       most messages all fast senders together have out, counted\n"
    "                        once per receiver (100000); bounds the drain at the end\n"
    "      --stream-window BYTES  with RAW or TLS clients and several senders, each\n"
    "                        sender has at most this much out that some receiver has\n"
    "                        not got (2048): less than a hub reads at once, and than\n"
    "                        its TCP window, so that every chunk it reads is whole\n"
    "      --sync-timeout S  most seconds until the hub relays between all clients (15)\n"
    "      --drain-timeout S a run fails after S seconds without a delivery (5)\n"
    "      --ca FILE         verify the hub's certificate against FILE\n"
    "      --label TEXT      name carried into the result line\n";

bool parse_kinds(const std::string &text, uint32_t clients, std::vector<kind> &out) {
    std::vector<std::pair<kind, uint32_t>> parts;
    bool counted = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
        size_t colon = item.find(':');
        kind k;
        if (!kind_parse(item.substr(0, colon), k)) return false;
        uint32_t n = 0;
        if (colon != std::string::npos) {
            n = uint32_t(std::strtoul(item.c_str() + colon + 1, nullptr, 10));
            counted = true;
        }
        parts.emplace_back(k, n);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    out.clear();
    if (counted) {
        for (auto &[k, n] : parts)
            out.insert(out.end(), n, k);
    } else {
        for (uint32_t i = 0; i < clients; ++i)
            out.push_back(parts[i % parts.size()].first);
    }
    return !out.empty();
}

bool parse(int argc, char **argv, options &o) {
    uint32_t clients = 2;
    std::string kinds = "raw";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "!! %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--host")
            o.host = value();
        else if (a == "-p" || a == "--port")
            o.port = std::atoi(value());
        else if (a == "--ports") {
            for (const char *p = value(); *p != 0;) {
                o.ports.push_back(std::atoi(p));
                p += std::strcspn(p, ",");
                if (*p == ',') ++p;
            }
            if (!o.ports.empty()) o.port = o.ports[0];
        } else if (a == "-n" || a == "--clients")
            clients = uint32_t(std::atoi(value()));
        else if (a == "-k" || a == "--kind")
            kinds = value();
        else if (a == "-s" || a == "--senders")
            o.senders = uint32_t(std::atoi(value()));
        else if (a == "-m" || a == "--size")
            o.size = uint32_t(std::atoi(value()));
        else if (a == "-c" || a == "--count")
            o.count = std::strtoull(value(), nullptr, 10);
        else if (a == "-d" || a == "--duration")
            o.duration = std::atof(value());
        else if (a == "-r" || a == "--rate")
            o.rate = std::atof(value());
        else if (a == "--probe")
            o.probe = std::atof(value());
        else if (a == "--pid")
            o.pid = std::atoi(value());
        else if (a == "-w" || a == "--workers")
            o.workers = std::atoi(value());
        else if (a == "--batch")
            o.batch = size_t(std::atol(value()));
        else if (a == "--window")
            o.window = size_t(std::atol(value()));
        else if (a == "--backlog")
            o.backlog = std::strtoull(value(), nullptr, 10);
        else if (a == "--stream-window")
            o.stream_window = uint32_t(std::atoi(value()));
        else if (a == "--sync-timeout")
            o.sync_timeout = std::atof(value());
        else if (a == "--drain-timeout")
            o.drain_timeout = std::atof(value());
        else if (a == "--ca")
            o.ca = value();
        else if (a == "--label")
            o.label = value();
        else if (a == "--help") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else {
            std::fprintf(stderr, "!! unknown option %s\n%s", a.c_str(), usage);
            return false;
        }
    }
    if (!parse_kinds(kinds, clients, o.kinds)) {
        std::fprintf(stderr, "!! bad --kind %s\n", kinds.c_str());
        return false;
    }
    uint32_t n = uint32_t(o.kinds.size());
    uint32_t senders = o.senders + (o.probe > 0 ? 1 : 0);
    if (o.port <= 0 || o.port > 65535) {
        std::fprintf(stderr, "!! -p PORT is needed\n%s", usage);
        return false;
    }
    if (n < 2 || senders > n || o.senders < 1) {
        std::fprintf(stderr, "!! need at least 2 clients and 1 to N senders\n");
        return false;
    }
    if (o.size < min_size || o.size > max_size) {
        std::fprintf(stderr, "!! --size must be %u to %u\n", min_size, max_size);
        return false;
    }
    o.all_ws = std::all_of(o.kinds.begin(), o.kinds.end(), kind_ws);
    if (o.workers < 1) o.workers = 1;
    if (o.workers > int(n)) o.workers = int(n);
    if (o.batch < o.size + 14) o.batch = o.size + 14;
    // With a plain or TLS client in the run, receivers get byte streams: the
    // chunks of several senders interleave wherever the hub's reads cut them,
    // which only whole messages survive. A sender that has less out than a
    // read of the hub, and than the hub's TCP window, never has a message cut;
    // pacing keeps it from always running into that bound.
    o.interleaved = !o.all_ws && (senders > 2 || (senders == 2 && n > 2));
    if (o.interleaved && o.rate == 0) {
        std::fprintf(stderr, "!! several senders into RAW or TLS receivers need --rate: their "
                             "streams can only be told apart while every message fits one "
                             "read of the hub\n");
        return false;
    }
    if (o.interleaved && o.size > o.stream_window) {
        std::fprintf(stderr,
                     "!! with several senders into RAW or TLS receivers a message must "
                     "fit the --stream-window (%u)\n",
                     o.stream_window);
        return false;
    }
    return true;
}

// sync: every client pings until every client has heard every other one.
// settle: every client sends one last ping; once all have arrived no ping is
// left in flight, which could otherwise land between two chunks of a flood.
enum phase : int { phase_sync, phase_settle, phase_run, phase_stop };
constexpr uint64_t last_ping = UINT64_MAX;

struct shared_state {
    uint32_t n = 0;
    std::atomic<int> phase{phase_sync};
    std::atomic<uint64_t> run_start{0};
    std::atomic<uint64_t> deadline{0};
    std::atomic<bool> fatal{false};
    std::unique_ptr<std::atomic<uint8_t>[]> sync_seen;  // [receiver * n + sender]: 1 a ping,
                                                        // 2 the last ping
    std::unique_ptr<std::atomic<uint64_t>[]> sent;      // per sender, final once done
    std::unique_ptr<std::atomic<bool>[]> done;          // per sender
    std::unique_ptr<std::atomic<uint64_t>[]> received;  // per receiver, data messages
    std::unique_ptr<std::atomic<uint64_t>[]> last_recv; // per receiver, ns
    // Flow window of fast senders: what each receiver has got of each sender.
    std::unique_ptr<std::atomic<uint64_t>[]> progress;  // [receiver * n + sender], next seq
    std::unique_ptr<std::atomic<uint64_t>[]> resume_at; // per sender: wake it at this seq
    std::vector<class worker *> owner;                  // per client
};

constexpr uint64_t sync_period_ns = 50'000'000;
// A wake-up from a receiver may be missed; a held sender looks again this often.
constexpr uint64_t window_poll_ns = 2'000'000;

struct client {
    conn c;
    uint32_t id = 0;
    uint32_t frame = 0; // bytes one data message takes on the wire from this client
    std::string error;
    // sender side
    bool sender = false;
    uint64_t period_ns = 0; // 0: as fast as the hub takes them
    uint64_t seq = 0;
    uint64_t next_due = 0;
    uint64_t sync_seq = 0;
    uint64_t held = 0;     // the flow window is full: when to look again
    bool finished = false; // produced all it will send
    bool done = false;     // and that has left
    // receiver side
    bool unread = false;         // data may wait on the socket (edge-triggered)
    uint64_t stream_base = 0;    // bytes of the message stream checked so far
    std::vector<uint8_t> stream; // payloads of WebSocket frames, not yet checked
    size_t stream_len = 0;
    std::vector<uint64_t> next;   // per sender: the sequence number due
    std::vector<uint64_t> unique; // per sender: messages counted
    uint64_t dup = 0, reorder = 0, corrupt = 0;
};

class worker {
  public:
    worker(const options &o, shared_state &s, std::vector<client *> mine, uint32_t probe_id)
        : o_(o), s_(s), mine_(std::move(mine)), probe_id_(probe_id) {}

    histogram latency, probe_latency;
    uint64_t cpu_ns = 0; // of this thread during the run

    bool start() {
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
    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = write(wake_, &one, sizeof one);
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    ~worker() {
        join();
        for (int fd : {ep_, timer_, wake_})
            if (fd >= 0) close(fd);
    }

  private:
    static constexpr uint32_t timer_tag = 0xfffffffe;
    static constexpr uint32_t wake_tag = 0xffffffff;

    void add(int fd, uint32_t tag, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u32 = tag;
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }

    void fail(client &c, const std::string &what) {
        if (c.error.empty()) {
            c.error = what;
            std::fprintf(stderr, "!! client %u (%s): %s\n", c.id, kind_name(c.c.k), what.c_str());
        }
        s_.fatal = true;
    }

    void loop() {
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
            }
            arm_timer(seen);
            bool unread =
                std::any_of(mine_.begin(), mine_.end(), [](client *c) { return c->unread; });
            int n = epoll_wait(ep_, events, 64, unread ? 0 : -1);
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < n; ++i) {
                uint32_t tag = events[i].data.u32;
                if (tag == wake_tag || tag == timer_tag) {
                    uint64_t v;
                    [[maybe_unused]] ssize_t r = read(tag == wake_tag ? wake_ : timer_, &v, 8);
                    uint64_t t = now_ns();
                    for (client *c : mine_)
                        if (tag == timer_tag || c->held) send_some(*c, t);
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

    void arm_timer(int ph) {
        uint64_t due = UINT64_MAX;
        for (client *c : mine_) {
            if (!c->error.empty()) continue;
            if (ph == phase_sync)
                due = std::min(due, c->next_due);
            else if (ph == phase_run && c->held)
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
    bool append(client &c, uint32_t magic, uint64_t seq, uint64_t t) {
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

    bool out_of_time(const client &c, uint64_t due) const {
        return o_.count ? c.seq >= o_.count : due >= s_.deadline.load();
    }

    void send_some(client &c, uint64_t t) {
        if (!c.error.empty() || c.done) return;
        int ph = s_.phase.load();
        if (ph == phase_sync) {
            if (t >= c.next_due && !c.c.pending()) {
                append(c, magic_sync, c.sync_seq++, t);
                c.next_due = t + sync_period_ns;
            }
        } else if (ph == phase_settle) {
            if (c.sync_seq != last_ping) {
                c.sync_seq = last_ping;
                if (!append(c, magic_sync, last_ping, t)) fail(c, "no room for the last ping");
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
    uint64_t window_room(client &c, uint64_t t) {
        uint64_t window = std::min<uint64_t>(o_.window / c.frame,
                                             o_.backlog / (uint64_t{o_.senders} * (s_.n - 1)));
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
    bool flush(client &c) {
        int r = c.c.flush(c.error);
        if (r < 0) {
            std::string e = c.error;
            c.error.clear();
            fail(c, e);
        }
        return r > 0;
    }

    // Reads until the socket is empty or one turn's share is read; a receiver
    // that still has data waits for the next turn, so that a flood into one
    // client does not hold up the timers and the other clients of this thread.
    void receive(client &c) {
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
                if (s_.phase.load() != phase_stop) fail(c, e);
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
    // text stream for the next frame.
    void parse(client &c, uint64_t t) {
        conn &k = c.c;
        uint64_t got = 0;
        if (!kind_ws(k.k)) {
            size_t used = parse_stream(c, k.in.data(), k.in_len, t, got);
            std::memmove(k.in.data(), k.in.data() + used, k.in_len - used);
            k.in_len -= used;
        } else {
            size_t pos = 0;
            while (c.error.empty()) {
                const uint8_t *p = k.in.data() + pos;
                size_t avail = k.in_len - pos;
                if (avail < 2) break;
                if (p[0] != 0x81 && p[0] != 0x82) {
                    char text[64];
                    std::snprintf(text, sizeof text, "unexpected frame, first byte 0x%02x", p[0]);
                    fail(c, text);
                    return;
                }
                if (p[1] & 0x80) {
                    fail(c, "masked frame from the hub");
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
                    fail(c, "frame of " + std::to_string(len) + " bytes");
                    return;
                }
                if (avail < h + len) break;
                std::memcpy(c.stream.data() + c.stream_len, p + h, len);
                c.stream_len += len;
                size_t used = parse_stream(c, c.stream.data(), c.stream_len, t, got);
                std::memmove(c.stream.data(), c.stream.data() + used, c.stream_len - used);
                c.stream_len -= used;
                pos += h + len;
            }
            std::memmove(k.in.data(), k.in.data() + pos, k.in_len - pos);
            k.in_len -= pos;
        }
        if (got) {
            s_.received[c.id].fetch_add(got, std::memory_order_relaxed);
            s_.last_recv[c.id].store(t, std::memory_order_relaxed);
        }
    }

    // Checks every whole message in [p, p + len); returns the bytes used.
    size_t parse_stream(client &c, const uint8_t *p, size_t len, uint64_t t, uint64_t &got) {
        size_t pos = 0;
        while (len - pos >= header_size && c.error.empty()) {
            header h;
            uint32_t size = read_header(p + pos, o_.size, h);
            if (size != 0 && (h.sender >= s_.n || h.sender == c.id)) size = 0;
            if (size == 0) {
                // Where the next message starts is lost with its header.
                if (len - pos < o_.size) break;
                corrupt(c, p, pos, len, h, "header");
                pos += o_.size;
                continue;
            }
            if (len - pos < size) break;
            if (!payload_sound(p + pos, h))
                corrupt(c, p, pos, len, h, "payload");
            else
                check(c, h, t, got);
            pos += size;
        }
        c.stream_base += pos;
        return pos;
    }

    // Says what a corrupt message holds and where the next sound one starts
    // in what has been read: bytes lost or inserted.
    void corrupt(client &c, const uint8_t *p, size_t at, size_t len, const header &h,
                 const char *what) {
        if (++c.corrupt > 1000) fail(c, "too many corrupt messages");
        if (c.corrupt > 5) return;
        std::fprintf(stderr,
                     "!! client %u: corrupt message (%s) at byte %" PRIu64
                     " of its stream: magic %08x sender %u seq %" PRIu64 " size %u\n",
                     c.id, what, c.stream_base + at, h.magic, h.sender, h.seq, h.size);
        for (size_t off = 1; at + off + header_size <= len; ++off) {
            header g;
            uint32_t size = read_header(p + at + off, o_.size, g);
            if (size != 0 && at + off + size <= len && payload_sound(p + at + off, g)) {
                std::fprintf(stderr,
                             "!!   next sound message %zu bytes on: sender %u seq %" PRIu64 "\n",
                             off, g.sender, g.seq);
                return;
            }
        }
    }

    void check(client &c, const header &h, uint64_t t, uint64_t &got) {
        if (h.magic == magic_sync) {
            s_.sync_seen[size_t(c.id) * s_.n + h.sender].store(h.seq == last_ping ? 2 : 1,
                                                               std::memory_order_relaxed);
            return;
        }
        uint64_t &next = c.next[h.sender];
        if (h.seq < next) {
            if (c.dup++ < 5)
                std::fprintf(stderr,
                             "!! client %u: from %u got seq %" PRIu64 " after %" PRIu64
                             " (duplicate or late)\n",
                             c.id, h.sender, h.seq, next - 1);
            return;
        }
        if (h.seq > next && c.reorder++ < 5)
            std::fprintf(stderr,
                         "!! client %u: from %u got seq %" PRIu64 ", expected %" PRIu64 "\n", c.id,
                         h.sender, h.seq, next);
        next = h.seq + 1;
        s_.progress[size_t(c.id) * s_.n + h.sender].store(next);
        if (next >= s_.resume_at[h.sender].load(std::memory_order_relaxed) &&
            s_.resume_at[h.sender].exchange(UINT64_MAX) != UINT64_MAX)
            s_.owner[h.sender]->wake();
        ++c.unique[h.sender];
        ++got;
        uint64_t lat = t > h.sent_ns ? t - h.sent_ns : 0;
        (h.sender == probe_id_ ? probe_latency : latency).add(lat);
    }

    const options &o_;
    shared_state &s_;
    std::vector<client *> mine_;
    uint32_t probe_id_;
    int ep_ = -1, timer_ = -1, wake_ = -1;
    std::thread thread_;
};

double us(uint64_t ns) {
    return double(ns) / 1000.0;
}

int run(const options &o) {
    signal(SIGPIPE, SIG_IGN);
    const uint32_t n = uint32_t(o.kinds.size());
    const uint32_t probe_id = o.probe > 0 ? o.senders : UINT32_MAX;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(o.port));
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
    if (std::any_of(o.kinds.begin(), o.kinds.end(), kind_tls)) {
        ctx = client_context(o.ca);
        if (ctx == nullptr) return 2;
    }

    shared_state s;
    s.n = n;
    s.sync_seen = std::make_unique<std::atomic<uint8_t>[]>(size_t(n) * n);
    s.sent = std::make_unique<std::atomic<uint64_t>[]>(n);
    s.done = std::make_unique<std::atomic<bool>[]>(n);
    s.received = std::make_unique<std::atomic<uint64_t>[]>(n);
    s.last_recv = std::make_unique<std::atomic<uint64_t>[]>(n);
    s.progress = std::make_unique<std::atomic<uint64_t>[]>(size_t(n) * n);
    s.resume_at = std::make_unique<std::atomic<uint64_t>[]>(n);
    for (uint32_t i = 0; i < n; ++i)
        s.resume_at[i] = UINT64_MAX;
    s.owner.resize(n);

    std::vector<std::unique_ptr<client>> clients;
    for (uint32_t i = 0; i < n; ++i) {
        auto c = std::make_unique<client>();
        c->id = i;
        c->sender = i < o.senders || i == probe_id;
        double rate = i == probe_id ? o.probe : o.rate;
        c->period_ns = c->sender && rate > 0 ? uint64_t(1e9 / rate) : 0;
        c->next.assign(n, 0);
        c->unique.assign(n, 0);
        std::string error;
        sockaddr_in to = addr;
        if (!o.ports.empty()) to.sin_port = htons(uint16_t(o.ports[i % o.ports.size()]));
        if (!c->c.open(to, o.kinds[i], ctx, o.host, error)) {
            std::fprintf(stderr, "!! client %u (%s): %s\n", i, kind_name(o.kinds[i]),
                         error.c_str());
            return 1;
        }
        c->frame = kind_ws(c->c.k) ? ws_client_header(o.size) + o.size : o.size;
        c->c.out.resize(c->sender ? std::max<size_t>(o.batch, c->frame) : 2 * c->frame);
        if (kind_ws(c->c.k)) c->stream.resize(c->c.in.size());
        clients.push_back(std::move(c));
    }

    std::vector<std::unique_ptr<worker>> workers;
    for (int w = 0; w < o.workers; ++w) {
        std::vector<client *> mine;
        for (uint32_t i = uint32_t(w); i < n; i += uint32_t(o.workers))
            mine.push_back(clients[i].get());
        workers.push_back(std::make_unique<worker>(o, s, std::move(mine), probe_id));
        for (uint32_t i = uint32_t(w); i < n; i += uint32_t(o.workers))
            s.owner[i] = workers.back().get();
    }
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

    // Every client pings (a silent one may take long to be admitted) until
    // the hub relays between every two clients, then sends its last ping.
    uint64_t t0 = now_ns();
    for (uint8_t level : {1, 2}) {
        for (;;) {
            uint32_t missing = 0;
            for (uint32_t r = 0; r < n; ++r)
                for (uint32_t f = 0; f < n; ++f)
                    if (f != r && s.sync_seen[size_t(r) * n + f].load() < level) ++missing;
            if (missing == 0) break;
            if (s.fatal) {
                stop();
                return 1;
            }
            if (now_ns() - t0 > uint64_t(o.sync_timeout * 1e9)) {
                std::fprintf(stderr,
                             "!! the hub did not relay %u of the %u paths between "
                             "clients within %.0f s\n",
                             missing, n * (n - 1), o.sync_timeout);
                stop();
                return 1;
            }
            sleep_ms(2);
        }
        if (level == 1) {
            s.phase = phase_settle;
            for (auto &w : workers)
                w->wake();
        }
    }

    hub_sample hub0 = sample_hub(o.pid);
    uint64_t gen0 = process_cpu_ns();
    uint64_t start = now_ns();
    s.run_start = start;
    s.deadline = start + uint64_t(o.duration * 1e9);
    s.phase = phase_run;
    for (auto &w : workers)
        w->wake();

    uint64_t expected = 0;
    bool all_sent = false;
    uint64_t last_total = 0, last_change = now_ns();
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
        if (t - last_change > uint64_t(o.drain_timeout * 1e9)) {
            std::fprintf(stderr, "!! nothing delivered for %.0f s%s\n", o.drain_timeout,
                         all_sent ? "" : " while senders were still sending");
            break;
        }
    }
    uint64_t end = start;
    for (uint32_t r = 0; r < n; ++r)
        end = std::max(end, s.last_recv[r].load());
    hub_sample hub1 = sample_hub(o.pid);
    uint64_t gen1 = process_cpu_ns();
    stop();

    // Every receiver against every sender's final count.
    uint64_t delivered = 0, lost = 0, dup = 0, reorder = 0, corrupt = 0;
    histogram lat, probe_lat;
    for (auto &w : workers) {
        lat.merge(w->latency);
        probe_lat.merge(w->probe_latency);
    }
    for (auto &c : clients) {
        dup += c->dup;
        reorder += c->reorder;
        corrupt += c->corrupt;
        for (uint32_t f = 0; f < n; ++f) {
            if (f == c->id || !clients[f]->sender) continue;
            uint64_t want = clients[f]->seq;
            delivered += c->unique[f];
            if (c->unique[f] < want) {
                if (lost == 0)
                    std::fprintf(stderr,
                                 "!! client %u got %" PRIu64 " of %" PRIu64
                                 " messages from client %u\n",
                                 c->id, c->unique[f], want, f);
                lost += want - c->unique[f];
            }
        }
    }
    uint64_t sent = 0;
    for (auto &c : clients)
        if (c->sender) sent += c->seq;
    bool ok = !s.fatal && lost == 0 && dup == 0 && reorder == 0 && corrupt == 0;

    double secs = double(end - start) / 1e9;
    if (secs <= 0) secs = 1e-9;
    double msg_s = double(delivered) / secs;
    double mb_s = msg_s * o.size / 1e6;
    double gen_pct = 100.0 * double(gen1 - gen0) / double(end - start);
    double busiest = 0;
    for (auto &w : workers)
        busiest = std::max(busiest, 100.0 * double(w->cpu_ns) / double(end - start));

    std::string mix;
    for (kind k : {kind::raw, kind::tls, kind::ws, kind::wss}) {
        auto m = std::count(o.kinds.begin(), o.kinds.end(), k);
        if (m) mix += (mix.empty() ? "" : "+") + std::to_string(m) + kind_name(k);
    }
    std::printf(":: %u clients (%s), %u sending%s, %u B messages, %" PRIu64 " sent\n", n,
                mix.c_str(), o.senders,
                o.probe > 0 ? (" + 1 probe at " + std::to_string(int(o.probe)) + " msg/s").c_str()
                            : "",
                o.size, sent);
    std::printf(":: delivered %.0f msg/s  %.1f MB/s  (%" PRIu64 " messages in %.2f s)\n", msg_s,
                mb_s, delivered, secs);
    std::printf(":: latency p50 %.0f us  p99 %.0f us  p99.9 %.0f us\n", us(lat.percentile(0.5)),
                us(lat.percentile(0.99)), us(lat.percentile(0.999)));
    if (probe_lat.total())
        std::printf(":: probe latency p50 %.0f us  p99 %.0f us  p99.9 %.0f us\n",
                    us(probe_lat.percentile(0.5)), us(probe_lat.percentile(0.99)),
                    us(probe_lat.percentile(0.999)));
    if (hub0.ok && hub1.ok)
        std::printf(":: hub %d: cpu %.2f s (%.0f%% of the run), rss %.1f MiB (%.1f before the "
                    "run), peak %.1f MiB\n",
                    o.pid, hub1.cpu_s - hub0.cpu_s, 100.0 * (hub1.cpu_s - hub0.cpu_s) / secs,
                    double(hub1.rss_kib) / 1024, double(hub0.rss_kib) / 1024,
                    double(hub1.hwm_kib) / 1024);
    else if (o.pid > 0)
        std::printf("!! hub %d: cannot read /proc/%d\n", o.pid, o.pid);
    std::printf(":: generator: cpu %.0f%% of one core, busiest thread %.0f%%\n", gen_pct, busiest);
    if (busiest > 90)
        std::printf("!! a generator thread was busy %.0f%% of the run: the figures may be the "
                    "generator's limit\n",
                    busiest);
    if (!ok)
        std::printf("!! FAILED: %" PRIu64 " lost, %" PRIu64 " duplicate or late, %" PRIu64
                    " out of order, %" PRIu64 " corrupt%s\n",
                    lost, dup, reorder, corrupt, s.fatal ? ", a client failed" : "");
    std::printf("result label=%s kinds=%s clients=%u senders=%u probe=%.0f size=%u rate=%.0f "
                "sent=%" PRIu64 " delivered=%" PRIu64 " secs=%.3f msg_s=%.0f mb_s=%.2f "
                "p50_us=%.1f p99_us=%.1f p999_us=%.1f probe_p50_us=%.1f probe_p99_us=%.1f "
                "probe_p999_us=%.1f hub_cpu_s=%.2f hub_cpu_pct=%.0f hub_rss_kib=%" PRIu64
                " hub_rss_before_kib=%" PRIu64 " hub_hwm_kib=%" PRIu64
                " gen_cpu_pct=%.0f gen_busiest_pct=%.0f lost=%" PRIu64 " dup=%" PRIu64
                " reorder=%" PRIu64 " corrupt=%" PRIu64 " ok=%d\n",
                o.label.c_str(), mix.c_str(), n, o.senders, o.probe, o.size, o.rate, sent,
                delivered, secs, msg_s, mb_s, us(lat.percentile(0.5)), us(lat.percentile(0.99)),
                us(lat.percentile(0.999)), us(probe_lat.percentile(0.5)),
                us(probe_lat.percentile(0.99)), us(probe_lat.percentile(0.999)),
                hub1.cpu_s - hub0.cpu_s, 100.0 * (hub1.cpu_s - hub0.cpu_s) / secs, hub1.rss_kib,
                hub0.rss_kib, hub1.hwm_kib, gen_pct, busiest, lost, dup, reorder, corrupt,
                ok ? 1 : 0);
    std::fflush(stdout);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    return ok ? 0 : 1;
}

} // namespace
} // namespace loadgen

int main(int argc, char **argv) {
    loadgen::options o;
    if (!loadgen::parse(argc, argv, o)) return 2;
    return loadgen::run(o);
}

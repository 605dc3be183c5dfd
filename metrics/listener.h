// The metrics listener: its own socket and one thread that answers
// `GET /metrics` (and HEAD) with the exposition of a snapshot its owner
// fills. It is outside input: at most max_scrapes connections are served at once,
// each request must be whole within 1 s of its accept and at most
// max_request bytes, and its answer sent within 3 s; anything else is
// answered 404 or 400, or closed. When all places are taken, the
// connection that has been idle longest makes way for a new one, so idle
// or slow connections cannot keep a scraper out.
#pragma once
#include <cstdint>
#include <string>

#include "metrics/exposition.h"
#include "metrics/request.h"
#include "platform/net.h"
#include "platform/sync.h"

constexpr int max_scrapes = 16;
constexpr uint32_t request_ms = 1000;
// A connection this new never gives way: a scraper's request, sent right
// behind its connect, is read before idle newcomers can push it out.
constexpr uint32_t grace_ms = 100;
constexpr uint32_t scrape_ms = 3000;

struct metrics_listener_t {
    metrics_listener_t() = default;
    metrics_listener_t(const metrics_listener_t &) = delete;
    metrics_listener_t &operator=(const metrics_listener_t &) = delete;
    ~metrics_listener_t() { stop(); }

    // Parses address (ADDRESS:PORT, see metrics_address_parse), binds and
    // listens. 0, or -1 after a "!! RELAYHUB_METRICS: ...; not started" line.
    int open(const char *address);
    // Starts serving (only after a successful open) and prints the
    // ":: metrics  serving" line; fill(ctx, ...) is then called on the
    // listener's thread for each scrape until stop() returns. 0, or -1
    // after a "!! " line (the socket is closed).
    int start(metrics_fill_fn fill, void *ctx);
    // Ends the thread, waits for it and closes every socket. Safe more than
    // once, and without open or start.
    void stop();

  private:
    struct scrape_t {
        int fd = net_invalid;
        int64_t deadline_ms = 0;
        int64_t accepted_ms = 0;
        int64_t active_ms = 0; // when it was accepted or last sent something
        enum { reading, writing, draining } state = reading;
        bool head = false; // a HEAD request: the answer has no body
        size_t have = 0;
        char request[max_request];
        std::string response;
        size_t sent = 0;
    };
    static uint32_t bootstrap(void *self);
    void serve();
    void accept_all(int64_t now_ms, int64_t &pause_until_ms);
    // A free place, or the longest-idle one's past its grace; null: none now.
    scrape_t *place(int64_t now);
    void on_ready(scrape_t &c);
    void answer(scrape_t &c, request_verdict_t verdict);
    void close(scrape_t &c);

    char shown[72] = {}; // the address as the console and the line show it
    int so = net_invalid;
    net_wake_t wake; // set: the thread ends
    metrics_fill_fn fill = nullptr;
    void *ctx = nullptr;
    thread_t thread;
    scrape_t scrapes[max_scrapes];
    std::string body; // the last answer's body, kept for its capacity
};

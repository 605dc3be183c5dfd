// The NATS floor: what a message costs through a nats-server with the NATS
// client library alone, no hub. One connection publishes messages of the
// given size at the given rate (each one written at once, as the hubs do),
// another subscribes and takes each on the library's delivering thread, as
// a hub does; the latency runs from the publish to the callback.
//
//   nats-floor -s URL [-m SIZE] [-r RATE] [-d SECONDS]
//
// Prints `result p50_us=… p99_us=… p999_us=… sent=… received=… lost=…`;
// exit code 1 when a message is missing or out of order.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nats/nats.h>
#include <string>
#include <vector>

namespace {

uint64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

struct heard_t {
    std::vector<uint32_t> latency_us; // one per message, written by the callback
    std::atomic<uint64_t> received{0};
    uint64_t next = 0; // the sequence number expected next
    std::atomic<uint64_t> disorder{0};
};

void on_message(natsConnection *, natsSubscription *, natsMsg *m, void *self) {
    const uint64_t at = now_ns();
    auto &h = *static_cast<heard_t *>(self);
    uint64_t seq = 0, sent = 0;
    if (natsMsg_GetDataLength(m) >= 16) {
        memcpy(&seq, natsMsg_GetData(m), 8);
        memcpy(&sent, natsMsg_GetData(m) + 8, 8);
    }
    if (seq != h.next) h.disorder.fetch_add(1);
    h.next = seq + 1;
    if (seq < h.latency_us.size()) h.latency_us[seq] = uint32_t((at - sent) / 1000);
    h.received.fetch_add(1);
    natsMsg_Destroy(m);
}

int usage() {
    fprintf(stderr, "usage: nats-floor -s URL [-m SIZE] [-r RATE] [-d SECONDS]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    const char *url = nullptr;
    uint32_t size = 64, rate = 1000;
    double seconds = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string o = argv[i];
        if (o == "-s")
            url = argv[i + 1];
        else if (o == "-m")
            size = uint32_t(std::max(16, atoi(argv[i + 1])));
        else if (o == "-r")
            rate = uint32_t(std::max(1, atoi(argv[i + 1])));
        else if (o == "-d")
            seconds = atof(argv[i + 1]);
        else
            return usage();
    }
    if (url == nullptr || seconds <= 0) return usage();
    const uint64_t count = uint64_t(seconds * rate);

    natsOptions *opts = nullptr;
    natsConnection *pub = nullptr, *sub_nc = nullptr;
    natsSubscription *sub = nullptr;
    heard_t heard;
    heard.latency_us.assign(count, 0);
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetURL(opts, url);
    if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
    if (s == NATS_OK) s = natsConnection_Connect(&pub, opts);
    if (s == NATS_OK) s = natsConnection_Connect(&sub_nc, opts);
    if (s == NATS_OK) s = natsConnection_Subscribe(&sub, sub_nc, "nats-floor", on_message, &heard);
    if (s == NATS_OK) s = natsConnection_Flush(sub_nc);
    if (s != NATS_OK) {
        fprintf(stderr, "!! nats-floor: %s\n", natsStatus_GetText(s));
        return 2;
    }
    std::vector<char> payload(size, 'f');
    const uint64_t start = now_ns() + 10'000'000, step = 1'000'000'000ull / rate;
    for (uint64_t seq = 0; seq < count; ++seq) {
        const uint64_t due = start + seq * step;
        const timespec t{time_t(due / 1000000000u), long(due % 1000000000u)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
        // Latency counts from the slot in the schedule, as the load
        // generator's does, so a late sender counts in full.
        memcpy(payload.data(), &seq, 8);
        memcpy(payload.data() + 8, &due, 8);
        if (natsConnection_Publish(pub, "nats-floor", payload.data(), int(size)) != NATS_OK) break;
    }
    const uint64_t deadline = now_ns() + 5'000'000'000ull;
    while (heard.received.load() < count && now_ns() < deadline) {
        const timespec t{0, 1'000'000};
        nanosleep(&t, nullptr);
    }
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(pub);
    natsConnection_Destroy(sub_nc);
    natsOptions_Destroy(opts);
    nats_Close();

    const uint64_t received = heard.received.load();
    std::vector<uint32_t> got = heard.latency_us;
    std::sort(got.begin(), got.end());
    auto at = [&](double q) { return got.empty() ? 0u : got[size_t(q * double(got.size() - 1))]; };
    const bool ok = received == count && heard.disorder.load() == 0;
    printf("result p50_us=%u p99_us=%u p999_us=%u sent=%" PRIu64 " received=%" PRIu64
           " lost=%" PRIu64 " reorder=%" PRIu64 " ok=%d\n",
           at(0.5), at(0.99), at(0.999), count, received, count - std::min(count, received),
           heard.disorder.load(), ok ? 1 : 0);
    return ok ? 0 : 1;
}

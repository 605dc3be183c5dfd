/*
 * Reads the hub process's CPU time and memory from /proc and turns a run's figures into printed
 * output. sample_hub is taken once before and once after the run; report subtracts the two CPU
 * readings and shows the memory of both. report prints lines starting with "::" or "!!", then a
 * single "result" line of key=value pairs for scripts. It returns whether every message reached
 * every receiver once, in order and intact, with no client failing.
 */
#include "bench/loadgen/report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace loadgen {

namespace {

double us(uint64_t ns) {
    return double(ns) / 1000.0;
}

} // namespace

hub_sample sample_hub(int pid) {
    hub_sample s;
    // With no pid the sample stays all zero and not ok, and report then prints no hub line.
    if (pid <= 0) return s;
    char path[64], text[4096];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return s;
    // Reads at most 4095 bytes so that the terminating zero always fits.
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // The command name may hold spaces; the fields after it do not.
    const char *p = std::strrchr(text, ')');
    if (p == nullptr) return s;
    unsigned long utime = 0, stime = 0;
    // After ") " come the state character and ten numeric fields that are skipped, then utime and
    // stime: fields 14 and 15 of /proc/PID/stat, in clock ticks.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
        2)
        return s;
    // Ticks are turned into seconds; for example, 250 ticks at 100 ticks per second give 2.5 s.
    s.cpu_s = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    f = std::fopen(path, "r");
    if (f == nullptr) return s;
    char line[256];
    // Every line is tried against both patterns, and only the matching one stores a value, in KiB.
    // A field that is missing stays 0 while the sample is still marked ok.
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::sscanf(line, "VmRSS: %" SCNu64, &s.rss_kib);
        std::sscanf(line, "VmHWM: %" SCNu64, &s.hwm_kib);
    }
    std::fclose(f);
    s.ok = true;
    return s;
}

bool report(const options &o, const figures &f) {
    const uint32_t n = uint32_t(o.kinds.size());
    bool ok = !f.client_failed && f.lost == 0 && f.dup == 0 && f.reorder == 0 && f.corrupt == 0;

    // The time runs from the senders' release to the last delivery. It is kept above zero so that
    // the rates below never divide by zero.
    double secs = double(f.end - f.start) / 1e9;
    if (secs <= 0) secs = 1e-9;
    double msg_s = double(f.delivered) / secs;
    double mb_s = msg_s * o.size / 1e6;
    // Measured against one core, so 2 s of CPU over a 1 s run shows as 200%.
    double gen_pct = 100.0 * double(f.gen_cpu_ns) / double(f.end - f.start);
    double busiest = 0;
    for (uint64_t cpu_ns : f.worker_cpu_ns)
        busiest = std::max(busiest, 100.0 * double(cpu_ns) / double(f.end - f.start));

    std::string mix;
    // Builds counts in the fixed order raw, tls, ws, wss. For example, 16 ws and 16 raw clients
    // give "16raw+16ws".
    for (kind k : {kind::raw, kind::tls, kind::ws, kind::wss}) {
        auto m = std::count(o.kinds.begin(), o.kinds.end(), k);
        if (m == 0) continue;
        // Appended piece by piece: GCC 12 takes `"+" + std::string` for an
        // overlapping copy here (-Wrestrict).
        if (!mix.empty()) mix += '+';
        mix += std::to_string(m) + kind_name(k);
    }
    std::printf(":: %u clients (%s), %u sending%s, %u B messages, %" PRIu64 " sent\n", n,
                mix.c_str(), o.senders,
                o.probe > 0 ? (" + 1 probe at " + std::to_string(int(o.probe)) + " msg/s").c_str()
                            : "",
                o.size, f.sent);
    std::printf(":: delivered %.0f msg/s  %.1f MB/s  (%" PRIu64 " messages in %.2f s)\n", msg_s,
                mb_s, f.delivered, secs);
    std::printf(":: latency p50 %.0f us  p99 %.0f us  p99.9 %.0f us\n", us(f.lat.percentile(0.5)),
                us(f.lat.percentile(0.99)), us(f.lat.percentile(0.999)));
    if (f.probe_lat.total())
        std::printf(":: probe latency p50 %.0f us  p99 %.0f us  p99.9 %.0f us\n",
                    us(f.probe_lat.percentile(0.5)), us(f.probe_lat.percentile(0.99)),
                    us(f.probe_lat.percentile(0.999)));
    // The hub line needs both samples. With only a pid given, the failed read is reported instead.
    if (f.hub0.ok && f.hub1.ok)
        std::printf(":: hub %d: cpu %.2f s (%.0f%% of the run), rss %.1f MiB (%.1f before the "
                    "run), peak %.1f MiB\n",
                    o.pid, f.hub1.cpu_s - f.hub0.cpu_s,
                    100.0 * (f.hub1.cpu_s - f.hub0.cpu_s) / secs, double(f.hub1.rss_kib) / 1024,
                    double(f.hub0.rss_kib) / 1024, double(f.hub1.hwm_kib) / 1024);
    else if (o.pid > 0)
        std::printf("!! hub %d: cannot read /proc/%d\n", o.pid, o.pid);
    std::printf(":: generator: cpu %.0f%% of one core, busiest thread %.0f%%\n", gen_pct, busiest);
    // Above 90% the generator itself may have set the figures, not the hub.
    if (busiest > 90)
        std::printf("!! a generator thread was busy %.0f%% of the run: the figures may be the "
                    "generator's limit\n",
                    busiest);
    if (!ok)
        std::printf("!! FAILED: %" PRIu64 " lost, %" PRIu64 " duplicate or late, %" PRIu64
                    " out of order, %" PRIu64 " corrupt%s\n",
                    f.lost, f.dup, f.reorder, f.corrupt,
                    f.client_failed ? ", a client failed" : "");
    // Printed on every run with every key, zeros included where there was no probe or pid, so that
    // scripts can read fixed fields.
    std::printf("result label=%s kinds=%s clients=%u senders=%u probe=%.0f size=%u rate=%.0f "
                "sent=%" PRIu64 " delivered=%" PRIu64 " secs=%.3f msg_s=%.0f mb_s=%.2f "
                "p50_us=%.1f p99_us=%.1f p999_us=%.1f probe_p50_us=%.1f probe_p99_us=%.1f "
                "probe_p999_us=%.1f hub_cpu_s=%.2f hub_cpu_pct=%.0f hub_rss_kib=%" PRIu64
                " hub_rss_before_kib=%" PRIu64 " hub_hwm_kib=%" PRIu64
                " gen_cpu_pct=%.0f gen_busiest_pct=%.0f lost=%" PRIu64 " dup=%" PRIu64
                " reorder=%" PRIu64 " corrupt=%" PRIu64 " silence_ms=%.1f ok=%d\n",
                o.label.c_str(), mix.c_str(), n, o.senders, o.probe, o.size, o.rate, f.sent,
                f.delivered, secs, msg_s, mb_s, us(f.lat.percentile(0.5)),
                us(f.lat.percentile(0.99)), us(f.lat.percentile(0.999)),
                us(f.probe_lat.percentile(0.5)), us(f.probe_lat.percentile(0.99)),
                us(f.probe_lat.percentile(0.999)), f.hub1.cpu_s - f.hub0.cpu_s,
                100.0 * (f.hub1.cpu_s - f.hub0.cpu_s) / secs, f.hub1.rss_kib, f.hub0.rss_kib,
                f.hub1.hwm_kib, gen_pct, busiest, f.lost, f.dup, f.reorder, f.corrupt,
                double(f.longest_silence) / 1e6, ok ? 1 : 0);
    // Flushed so that a script reading through a pipe sees the result before the process ends.
    std::fflush(stdout);
    return ok;
}

} // namespace loadgen

// What the load generator prints at the end of a run, and what it reads of
// the hub's process for that.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/loadgen/histogram.h"
#include "bench/loadgen/options.h"

namespace loadgen {

// What /proc tells of the hub: CPU time so far and resident memory now.
struct hub_sample {
    bool ok = false;
    double cpu_s = 0;
    uint64_t rss_kib = 0;
    uint64_t hwm_kib = 0;
};

// Not ok when pid <= 0 or when its /proc entries cannot be read.
hub_sample sample_hub(int pid);

// What a run measured, gathered once its threads have stopped.
struct figures {
    uint64_t sent = 0;      // data messages, all senders together
    uint64_t delivered = 0; // counted once for every receiver that got them
    uint64_t lost = 0, dup = 0, reorder = 0, corrupt = 0;
    uint64_t longest_silence = 0; // ns: the longest any receiver went without a data message
    bool client_failed = false;
    histogram lat, probe_lat;            // of data messages; the probe's apart
    uint64_t start = 0, end = 0;         // ns: senders let go, the last delivery
    uint64_t gen_cpu_ns = 0;             // of this process over the run and its drain
    std::vector<uint64_t> worker_cpu_ns; // of each worker thread during the run
    hub_sample hub0, hub1;               // before and after the run
};

// Prints the summary and the `result` line to stdout; true when the run was
// sound: nothing lost, duplicate, out of order or corrupt, and no client failed.
bool report(const options &o, const figures &f);

} // namespace loadgen

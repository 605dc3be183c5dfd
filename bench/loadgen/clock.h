// The clocks the load generator reads, in nanoseconds: the monotonic clock
// that stamps messages, and the CPU time of this thread and of this process.
#pragma once

#include <cstdint>

#include <sys/resource.h>
#include <time.h>

namespace loadgen {

inline uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

inline uint64_t thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

inline uint64_t process_cpu_ns() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    auto ns = [](const timeval &tv) {
        return uint64_t(tv.tv_sec) * 1000000000ULL + uint64_t(tv.tv_usec) * 1000ULL;
    };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

} // namespace loadgen

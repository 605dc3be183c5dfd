// Decoding one masked frame in place (header, unmasking, terminator) beside
// a plain memcpy of the same payload size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "websocket/ws.h"

namespace {
void decrypt_masked(benchmark::State &state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    ws_t ws;
    ws.version = 13;
    std::vector<uint8_t> frame(14 + n + 1, 0x5A);
    frame[0] = 0x82;
    frame[1] = 0xFF; // masked, 64-bit length
    memset(frame.data() + 2, 0, 8);
    frame[6] = static_cast<uint8_t>(n >> 24);
    frame[7] = static_cast<uint8_t>(n >> 16);
    frame[8] = static_cast<uint8_t>(n >> 8);
    frame[9] = static_cast<uint8_t>(n);
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    memcpy(frame.data() + 10, key, 4);
    const uint32_t len = 14 + n;
    for (auto _ : state) {
        // Unmasking twice restores the data, so every round decodes a frame.
        uint8_t *payload = nullptr;
        benchmark::DoNotOptimize(ws.decrypt(frame.data(), len, payload));
        benchmark::DoNotOptimize(payload);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void memcpy_plain(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> src(n, 0x5A), dst(n);
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
} // namespace

BENCHMARK(decrypt_masked)->Arg(64)->Arg(1024)->Arg(4096)->Arg(65536);
BENCHMARK(memcpy_plain)->Arg(64)->Arg(1024)->Arg(4096)->Arg(65536);
BENCHMARK_MAIN();

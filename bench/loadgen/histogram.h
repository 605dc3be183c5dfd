// Latency histogram in nanoseconds: log-linear buckets of 1/128 of a power of
// two, so a percentile is within 1% of the true value at fixed memory.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace loadgen {

class histogram {
  public:
    static constexpr int sub_bits = 7;
    static constexpr int sub = 1 << sub_bits;

    void add(uint64_t ns) {
        ++counts_[index(ns)];
        ++total_;
    }
    void merge(const histogram &o) {
        for (size_t i = 0; i < counts_.size(); ++i)
            counts_[i] += o.counts_[i];
        total_ += o.total_;
    }
    uint64_t total() const { return total_; }

    // The value below which the fraction q of the samples lies (0 when empty).
    uint64_t percentile(double q) const {
        if (total_ == 0) return 0;
        uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total_ - 1)) + 1;
        uint64_t seen = 0;
        for (size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen >= rank) return value(i);
        }
        return value(counts_.size() - 1);
    }

  private:
    static size_t index(uint64_t v) {
        if (v < sub) return v;
        int e = 63 - std::countl_zero(v); // >= sub_bits
        uint64_t s = (v >> (e - sub_bits)) & (sub - 1);
        return static_cast<size_t>(e - sub_bits + 1) * sub + s;
    }
    // The middle of bucket i.
    static uint64_t value(size_t i) {
        if (i < sub) return i;
        int e = static_cast<int>(i / sub) + sub_bits - 1;
        uint64_t s = i % sub;
        uint64_t lo = (uint64_t{1} << e) | (s << (e - sub_bits));
        return lo + (uint64_t{1} << (e - sub_bits)) / 2;
    }

    std::array<uint64_t, (64 - sub_bits + 1) * sub> counts_{};
    uint64_t total_ = 0;
};

} // namespace loadgen

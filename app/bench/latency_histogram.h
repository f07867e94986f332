// Latency histogram with log-linear buckets: exact below 128 ns, then 64
// buckets per power of two, so any percentile read back is within 1/64
// (1.6%) of the recorded value. Fixed size, no allocation per sample.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace tolve::bench {

class latency_histogram {
  public:
    void record(int64_t ns) {
        uint64_t v = ns < 0 ? 0 : uint64_t(ns);
        ++counts_[bucket_of(v)];
        ++total_;
        max_ = std::max(max_, v);
    }

    void merge(const latency_histogram &other) {
        for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
        total_ += other.total_;
        max_ = std::max(max_, other.max_);
    }

    uint64_t count() const { return total_; }
    uint64_t max_ns() const { return max_; }

    // The value below which the fraction q (0..1) of the samples lie: the
    // middle of the bucket holding that sample, never above the maximum.
    uint64_t percentile_ns(double q) const {
        if (total_ == 0) return 0;
        uint64_t rank = uint64_t(q * double(total_));
        if (rank >= total_) rank = total_ - 1;
        uint64_t seen = 0;
        for (size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen > rank) return std::min(bucket_middle(i), max_);
        }
        return max_;
    }

  private:
    static constexpr int kExactBelowBits = 7;  // values below 128 have their own bucket
    static constexpr int kSubBits = kExactBelowBits - 1;

    static size_t bucket_of(uint64_t v) {
        if (v < (1u << kExactBelowBits)) return size_t(v);
        int shift = std::bit_width(v) - kExactBelowBits;
        return (size_t(shift) << kSubBits) + size_t(v >> shift);
    }

    static uint64_t bucket_middle(size_t i) {
        if (i < (1u << kExactBelowBits)) return i;
        int shift = int(i >> kSubBits) - 1;
        uint64_t low = uint64_t(i - (size_t(shift) << kSubBits)) << shift;
        return low + ((uint64_t(1) << shift) >> 1);
    }

    std::array<uint64_t, (66 - kExactBelowBits) << kSubBits> counts_{};
    uint64_t total_ = 0;
    uint64_t max_ = 0;
};

}  // namespace tolve::bench

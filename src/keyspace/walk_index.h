// The walk-order index: how many records each block of kBlockBuckets
// consecutive buckets holds, kept in a Fenwick tree, so that the record at
// walk position i (buckets 0..size-1, chains head to tail) is found in
// O(log n) plus a walk of one block, instead of a walk from bucket 0.
//
// Blocks rather than single buckets keep the tree at a sixteenth of the
// bucket array (4 bytes per 16 buckets) and its updates inside the CPU
// caches; a block holds about 16 records at the load factor the table keeps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace tolve {

class walk_index {
  public:
    static constexpr uint64_t kBlockBuckets = 16;

    // Where a walk position falls: its block and how many records of that
    // block come before it.
    struct place {
        uint64_t block;
        uint64_t before;
    };

    // An index of zero counts for `buckets` buckets (a power of two, at
    // least kBlockBuckets). False (index unchanged) when memory runs out.
    bool reset(uint64_t buckets) {
        try {
            std::vector<uint32_t>(buckets / kBlockBuckets + 1, 0).swap(tree_);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }

    // Every count back to zero, keeping the size (no allocation).
    void clear() { std::fill(tree_.begin(), tree_.end(), 0u); }

    // Rebuilding in O(blocks): reset(), count_one() per record, then
    // finish_rebuild() turns the plain block counts into the tree.
    void count_one(uint64_t bucket) { ++tree_[bucket / kBlockBuckets + 1]; }
    void finish_rebuild() {
        const uint64_t n = blocks();
        for (uint64_t i = 1; i <= n; ++i) {
            const uint64_t up = i + (i & (~i + 1));
            if (up <= n) tree_[up] += tree_[i];
        }
    }

    void add(uint64_t bucket, int32_t delta) {
        const uint64_t n = blocks();
        for (uint64_t i = bucket / kBlockBuckets + 1; i <= n; i += i & (~i + 1))
            tree_[i] = static_cast<uint32_t>(tree_[i] + static_cast<uint32_t>(delta));
    }

    // The block holding walk position pos, which must be below the number of
    // records counted.
    place locate(uint64_t pos) const {
        const uint64_t n = blocks();
        uint64_t step = 1;
        while (step * 2 <= n) step *= 2;
        uint64_t idx = 0;
        for (; step > 0; step /= 2) {
            if (idx + step <= n && tree_[idx + step] <= pos) {
                idx += step;
                pos -= tree_[idx];
            }
        }
        return {idx, pos};
    }

  private:
    uint64_t blocks() const { return tree_.empty() ? 0 : tree_.size() - 1; }

    std::vector<uint32_t> tree_;  // 1-based Fenwick tree over the blocks
};

}  // namespace tolve

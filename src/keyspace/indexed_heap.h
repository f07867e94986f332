// A 4-ary min-heap whose slots tell their records where they sit, so a
// record can be removed or re-keyed in O(log n) without a search.
//
// Slot is a small value type with
//   static bool before(const Slot &a, const Slot &b);  // strict heap order
//   void placed(uint32_t i) const;                      // the slot now sits at i
// Slots cache their sort key, so sifting compares contiguous memory instead
// of chasing record pointers. Four children per node halve the depth of a
// binary heap and keep a node's children in one or two cache lines.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace tolve {

template <class Slot>
class indexed_heap {
  public:
    bool empty() const { return slots_.empty(); }
    uint64_t size() const { return slots_.size(); }
    const Slot &top() const { return slots_.front(); }
    Slot &at(uint32_t i) { return slots_[i]; }
    const Slot &at(uint32_t i) const { return slots_[i]; }

    // Adds a slot; false (heap unchanged) when memory runs out.
    bool push(const Slot &s) {
        try {
            slots_.push_back(s);
        } catch (const std::bad_alloc &) {
            return false;
        }
        sift_up(static_cast<uint32_t>(slots_.size() - 1));
        return true;
    }

    // Removes the slot at i; the last slot fills the hole and is sifted.
    void remove(uint32_t i) {
        const Slot last = slots_.back();
        slots_.pop_back();
        if (i == slots_.size()) return;
        place(i, last);
        fix(i);
    }

    // Restores the order after the key of the slot at i changed either way.
    void fix(uint32_t i) {
        if (i > 0 && Slot::before(slots_[i], slots_[parent(i)])) {
            sift_up(i);
        } else {
            sift_down(i);
        }
    }

    void sift_down(uint32_t i) {
        const Slot s = slots_[i];
        const uint64_t n = slots_.size();
        for (;;) {
            const uint64_t first = uint64_t{i} * kArity + 1;
            if (first >= n) break;
            uint64_t best = first;
            const uint64_t end = std::min(first + kArity, n);
            for (uint64_t c = first + 1; c < end; ++c)
                if (Slot::before(slots_[c], slots_[best])) best = c;
            if (!Slot::before(slots_[best], s)) break;
            place(i, slots_[best]);
            i = static_cast<uint32_t>(best);
        }
        place(i, s);
    }

    // Replaces the whole content with slots in any order and orders them in
    // O(n) (bottom-up). False (heap emptied) when memory runs out.
    template <class Fill>
    bool rebuild(uint64_t expected, Fill &&fill) {
        slots_.clear();
        try {
            slots_.reserve(expected);
            fill(slots_);
        } catch (const std::bad_alloc &) {
            release();
            return false;
        }
        for (uint64_t i = 0; i < slots_.size(); ++i) slots_[i].placed(static_cast<uint32_t>(i));
        for (uint64_t i = slots_.size() / kArity + 1; i-- > 0;)
            if (i < slots_.size()) sift_down(static_cast<uint32_t>(i));
        return true;
    }

    void clear() { slots_.clear(); }
    // Drops every slot and gives the memory back.
    void release() { std::vector<Slot>().swap(slots_); }

  private:
    static constexpr uint64_t kArity = 4;
    static uint32_t parent(uint32_t i) { return (i - 1) / kArity; }

    void place(uint32_t i, const Slot &s) {
        slots_[i] = s;
        s.placed(i);
    }

    void sift_up(uint32_t i) {
        const Slot s = slots_[i];
        while (i > 0 && Slot::before(s, slots_[parent(i)])) {
            place(i, slots_[parent(i)]);
            i = parent(i);
        }
        place(i, s);
    }

    std::vector<Slot> slots_;
};

}  // namespace tolve

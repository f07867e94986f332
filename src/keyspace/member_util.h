// Helpers shared by the set and sorted-set payloads: member byte copies,
// the accounted slot capacity (which hashes follow too), caller-owned result
// arrays and the partial shuffle behind the random picks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keyspace/keyspace.h"

namespace tolve::members {

// Largest number of members a set or sorted set may hold (its count is a
// signed 32-bit figure in the public API).
inline constexpr uint64_t kMaxMembers = INT32_MAX;

// A private, NUL-terminated copy of a member. An empty member still gets a
// one-byte allocation: it is a real value, so it must never look like the
// null "nothing" of an empty blob. Null only when memory runs out.
inline char *copy_bytes(const char *data, uint64_t len) {
    if (len >= SIZE_MAX) return nullptr;
    char *p = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (p == nullptr) return nullptr;
    if (len > 0) std::memcpy(p, data, static_cast<size_t>(len));
    p[len] = '\0';
    return p;
}

// Member i of a caller's (pointer, length) arrays; a null pointer stands for
// the empty member, as storing it would.
inline std::string_view member_at(const char **members, const uint64_t *lens, int i) {
    if (members[i] == nullptr) return {};
    return {members[i], static_cast<size_t>(lens[i])};
}

// What storing (or dropping) one member costs in used_memory.
inline uint64_t member_charge(uint64_t len) { return len + kBlobOverhead; }

// The slot arrays are accounted as if they grew 0, 4, 8, 16 ... slots and
// never shrank. The real containers grow on their own; this keeps the
// figure callers see. Charges the growth to record e when `count` has
// reached `cap`.
inline void grow_accounted_capacity(dict *d, dict_entry *e, int64_t &cap, int64_t count, uint64_t slot_size) {
    if (count < cap) return;
    int64_t next = cap == 0 ? kFirstSlots : cap * 2;
    charge_entry(d, e, static_cast<uint64_t>(next - cap) * slot_size);
    cap = next;
}

// A caller-owned array of n elements (at least one slot, so an empty result
// can still be a real allocation). Null when memory runs out.
template <class T>
T *alloc_results(uint64_t n) {
    if (n > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T *>(std::calloc(n == 0 ? 1 : static_cast<size_t>(n), sizeof(T)));
}

// Makes room for one more element ahead of a change that must not fail
// half-way, growing geometrically (a plain reserve(size + 1) would copy the
// whole vector on every call). Throws std::bad_alloc.
template <class V>
void reserve_one_more(V &v) {
    if (v.size() == v.capacity()) v.reserve(v.size() < 8 ? 8 : v.size() * 2);
}

// One random() draw reduced to 0 .. m-1.
inline uint64_t draw_below(uint64_t m) { return static_cast<uint64_t>(random()) % m; }

// The first k steps of a Fisher-Yates pass over the positions 0 .. n-1:
// for i = 0 .. k-1 draw r, j = i + r mod (n - i), swap index[i] and
// index[j]. Returns index[0 .. k-1]: k distinct positions in the order
// chosen, with exactly k random() draws. Only the touched entries of the
// index are materialised, so a small pick from a big collection is O(k).
// Throws std::bad_alloc when memory runs out.
inline std::vector<uint64_t> choose_distinct_positions(uint64_t n, uint64_t k) {
    std::vector<uint64_t> chosen;
    chosen.reserve(static_cast<size_t>(k));
    if (k * 4 >= n) {
        std::vector<uint64_t> index(static_cast<size_t>(n));
        for (uint64_t i = 0; i < n; ++i) index[i] = i;
        for (uint64_t i = 0; i < k; ++i) {
            uint64_t j = i + draw_below(n - i);
            std::swap(index[i], index[j]);
            chosen.push_back(index[i]);
        }
        return chosen;
    }
    // Sparse form: positions never swapped hold their own value.
    std::unordered_map<uint64_t, uint64_t> moved;
    moved.reserve(static_cast<size_t>(2 * k));
    auto at = [&moved](uint64_t i) {
        auto it = moved.find(i);
        return it == moved.end() ? i : it->second;
    };
    for (uint64_t i = 0; i < k; ++i) {
        uint64_t j = i + draw_below(n - i);
        uint64_t vi = at(i), vj = at(j);
        moved[i] = vj;
        moved[j] = vi;
        chosen.push_back(vj);
    }
    return chosen;
}

// Hash for indexes keyed by views of stored bytes.
struct view_hash {
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// An open-addressing index from member bytes to a small value, for the
// members of one collection. It does not own the bytes: each entry points at
// the collection's stored copy, which stays put while the member lives.
// Linear probing keeps a lookup to one slot read plus one compare of the
// bytes (a node-based map costs a bucket, a node and the bytes), which is
// what keeps lookups in a million-member set close to the cost in a small
// one. Removal shifts later entries of the probe run back, so no tombstones
// build up.
template <class V>
class member_index {
  public:
    size_t size() const { return count_; }

    V *find(std::string_view m) {
        if (count_ == 0) return nullptr;
        const uint32_t h = hash_of(m);
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            slot &s = slots_[i];
            if (s.data == nullptr) return nullptr;
            if (holds(s, h, m)) return &s.value;
        }
    }
    const V *find(std::string_view m) const { return const_cast<member_index *>(this)->find(m); }
    bool contains(std::string_view m) const { return find(m) != nullptr; }

    // Adds a member known to be absent; `m` must view the stored bytes
    // (never null). Throws std::bad_alloc before changing anything.
    void insert(std::string_view m, V value) {
        if ((count_ + 1) * 10 > slots_.size() * 7) grow(slots_.empty() ? kFirstIndexSlots : slots_.size() * 2);
        place({m.data(), m.size(), hash_of(m), value});
        ++count_;
    }

    // Room for n members without growing. Throws std::bad_alloc.
    void reserve(size_t n) {
        size_t want = kFirstIndexSlots;
        while (want * 7 < n * 10) want *= 2;
        if (want > slots_.size()) grow(want);
    }

    bool erase(std::string_view m) {
        if (count_ == 0) return false;
        const uint32_t h = hash_of(m);
        size_t i = h & mask_;
        for (;; i = (i + 1) & mask_) {
            const slot &s = slots_[i];
            if (s.data == nullptr) return false;
            if (holds(s, h, m)) break;
        }
        // Backward shift: pull later entries of the run into the hole unless
        // their home lies cyclically after it.
        for (size_t j = (i + 1) & mask_; slots_[j].data != nullptr; j = (j + 1) & mask_) {
            const size_t home = slots_[j].hash & mask_;
            const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (stays) continue;
            slots_[i] = slots_[j];
            i = j;
        }
        slots_[i] = slot{};
        --count_;
        return true;
    }

  private:
    // Small collections are the common case: four slots hold two members
    // before the first growth, where sixteen would cost every small set or
    // sorted set 512 bytes.
    static constexpr size_t kFirstIndexSlots = 4;

    struct slot {
        const char *data = nullptr;  // null marks a free slot
        uint64_t len = 0;
        uint32_t hash = 0;  // low bits of the member's hash
        V value{};
    };

    static uint32_t hash_of(std::string_view m) { return static_cast<uint32_t>(view_hash{}(m)); }
    static bool holds(const slot &s, uint32_t h, std::string_view m) {
        return s.hash == h && s.len == m.size() && (m.empty() || std::memcmp(s.data, m.data(), m.size()) == 0);
    }

    void place(const slot &entry) {
        size_t i = entry.hash & mask_;
        while (slots_[i].data != nullptr) i = (i + 1) & mask_;
        slots_[i] = entry;
    }

    void grow(size_t capacity) {
        std::vector<slot> old(capacity);
        old.swap(slots_);
        mask_ = capacity - 1;
        for (const slot &s : old)
            if (s.data != nullptr) place(s);
    }

    std::vector<slot> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

}  // namespace tolve::members

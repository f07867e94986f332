// Eviction under the memory limit, and the index that finds its victims.
//
// The victim is the record the plain scan of the table would pick: the
// smallest last_access_ms, among equal times the lowest bucket, and within
// that bucket the record nearest the chain head. While a limit is set every
// linked record has a slot in a min-heap on (at, bucket), where `at` never
// exceeds the record's last_access_ms:
// - an access that moves a record's time forward leaves its slot alone, so
//   lookups pay nothing; a clock that stepped back below the stored time
//   lowers the slot at once (entry_touch);
// - the pass looks at the top slot; if its `at` lags behind the record's
//   time it is raised and sifted down, and the pass looks again. A current
//   top slot holds the smallest time and, for it, the lowest bucket (every
//   slot's key is at most its record's true key), so the victim is the first
//   record of that bucket's chain with that time;
// - growth changes every record's bucket, so it rebuilds the heap in O(n).
// Each eviction costs O(log n) plus the stale slots it refreshes, which
// earlier accesses paid for. Without the index (no limit, or no memory for
// it) the pass falls back to the plain scan.
#include <cstdint>

#include "keyspace/dict_state.h"
#include "keyspace/keyspace.h"

namespace tolve {
namespace {

struct victim {
    uint64_t bucket = 0;
    dict_entry *prev = nullptr;
    dict_entry *entry = nullptr;
};

uint64_t memory_limit_bytes(const dict *d) { return static_cast<uint64_t>(d->maxmemory_mb) << 20; }

bool over_limit(const dict *d) { return d->maxmemory_mb > 0 && d->used_memory > memory_limit_bytes(d); }

// The plain rule: one scan of the whole table.
victim scan_victim(dict *d) {
    victim v;
    int64_t oldest = INT64_MAX;
    for (uint64_t b = 0; b < d->size; ++b) {
        dict_entry *prev = nullptr;
        for (dict_entry *e = d->buckets[b]; e; prev = e, e = e->next) {
            if (e->last_access_ms < oldest) {  // strict: the first of equal times wins
                oldest = e->last_access_ms;
                v = {b, prev, e};
            }
        }
    }
    return v;
}

victim indexed_victim(dict *d) {
    auto &heap = state_of(d).lru;
    for (;;) {
        lru_slot &top = heap.at(0);
        const int64_t now_at = top.entry->last_access_ms;
        if (top.at == now_at) break;
        top.at = now_at;
        heap.sift_down(0);
    }
    const lru_slot &top = heap.top();
    victim v{top.bucket, nullptr, d->buckets[top.bucket]};
    while (v.entry->last_access_ms != top.at) {
        v.prev = v.entry;
        v.entry = v.entry->next;
    }
    return v;
}

// Fills the heap with every linked record; false when memory runs out.
bool fill_index(dict *d) {
    auto &st = state_of(d);
    return st.lru.rebuild(d->count, [d](std::vector<lru_slot> &slots) {
        for (uint64_t b = 0; b < d->size; ++b)
            for (dict_entry *e = d->buckets[b]; e; e = e->next) slots.push_back({e->last_access_ms, b, e});
    });
}

}  // namespace

bool lru_enable(dict *d) {
    auto &st = state_of(d);
    st.lru_active = fill_index(d);
    return st.lru_active;
}

void lru_disable(dict *d) {
    auto &st = state_of(d);
    st.lru.release();
    st.lru_active = false;
    for (uint64_t b = 0; b < d->size; ++b)
        for (dict_entry *e = d->buckets[b]; e; e = e->next) e->lru_slot = kNoSlot;
}

void lru_add(dict *d, dict_entry *e, uint64_t bucket) {
    auto &st = state_of(d);
    if (st.lru_active && !st.lru.push({e->last_access_ms, bucket, e})) lru_disable(d);
}

void lru_remove(dict *d, dict_entry *e) {
    if (e->lru_slot == kNoSlot) return;
    state_of(d).lru.remove(e->lru_slot);
    e->lru_slot = kNoSlot;
}

void lru_lower(dict *d, dict_entry *e, int64_t now) {
    auto &heap = state_of(d).lru;
    lru_slot &s = heap.at(e->lru_slot);
    if (now >= s.at) return;
    s.at = now;
    heap.fix(e->lru_slot);
}

void lru_moved(dict *d, dict_entry *to, uint64_t bucket) {
    if (to->lru_slot == kNoSlot) return;
    auto &heap = state_of(d).lru;
    lru_slot &s = heap.at(to->lru_slot);
    s.entry = to;
    s.bucket = bucket;
    heap.fix(to->lru_slot);
}

void lru_rebuild(dict *d) {
    if (state_of(d).lru_active && !fill_index(d)) lru_disable(d);
}

void evict_lru(dict *d) {
    if (d->count == 0 || !over_limit(d)) return;
    auto &st = state_of(d);
    if (!st.lru_active) lru_enable(d);
    while (d->count > 0 && over_limit(d)) {
        const victim v = st.lru_active ? indexed_victim(d) : scan_victim(d);
        if (!v.entry) return;
        entry_unlink_at(d, v.bucket, v.prev, v.entry);
        ++st.evicted;
    }
}

}  // namespace tolve

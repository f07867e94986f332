// The keyspace's internal state, behind the public dict's one internal hook
// (dict::expiry_index, whose type name the public header fixes): the
// indexes that keep expiry, eviction and walk positions fast, and the
// counters the operators read.
#pragma once

#include <cstdint>

#include "keyspace/indexed_heap.h"
#include "keyspace/keyspace.h"
#include "keyspace/walk_index.h"

namespace tolve {

// A record that carries an expiry, ordered by expire_at_ms.
struct expiry_slot {
    int64_t at;
    dict_entry *entry;
    static bool before(const expiry_slot &a, const expiry_slot &b) { return a.at < b.at; }
    void placed(uint32_t i) const { entry->expiry_slot = i; }
};

// A record in the eviction index, ordered by (at, bucket). `at` may lag
// behind the record's last_access_ms (never exceed it): accesses that move
// time forward leave the slot alone, and the eviction pass brings a stale
// slot up to date when it reaches the top. `bucket` is always the record's
// current bucket; a record's place inside its chain needs no key of its
// own, because the victim is found by walking the top slot's chain.
struct lru_slot {
    int64_t at;
    uint64_t bucket;
    dict_entry *entry;
    static bool before(const lru_slot &a, const lru_slot &b) {
        return a.at != b.at ? a.at < b.at : a.bucket < b.bucket;
    }
    void placed(uint32_t i) const { entry->lru_slot = i; }
};

}  // namespace tolve

struct dict_expiry_index {
    tolve::indexed_heap<tolve::expiry_slot> expiry;  // every record with an expiry
    // Every linked record while lru_active. Built when a memory limit first
    // needs it, dropped when the limit is lifted, so a store without a limit
    // pays nothing for it.
    tolve::indexed_heap<tolve::lru_slot> lru;
    bool lru_active = false;
    tolve::walk_index walk;  // records per block of buckets
    uint64_t evicted = 0;    // keys removed by the memory limit
    uint64_t expired = 0;    // keys removed because they expired
    // Linked records by kind code (index 0 unused), moved wherever a record
    // is linked, unlinked or changes kind, so that they always sum to count.
    uint64_t keys_by_kind[TYPE_ZSET + 1] = {};
    // Told of every key that changes while set (see entry_changed).
    tolve::key_change_listener change_listener{};
    tolve::key_change_listener expiry_listener{};  // see set_expiry_listener
    bool expiry_held = false;                      // see hold_expiry
    bool resize_held = false;                      // see hold_resize
    uint64_t last_cas = 0;                         // the CAS handed out last; never reset
};

namespace tolve {

inline dict_expiry_index &state_of(dict *d) { return *d->expiry_index; }
inline const dict_expiry_index &state_of(const dict *d) { return *d->expiry_index; }

// Reports a change of e's key (its value, its expiry, its creation or its
// removal, whatever the cause) to the dict's change listener. Every place
// that changes a live record calls it, before a removed record is freed.
// While no listener is set it costs one test.
inline void entry_changed(dict *d, const dict_entry *e) {
    const key_change_listener &l = state_of(d).change_listener;
    if (l.changed != nullptr) [[unlikely]]
        l.changed(l.context, entry_key(e));
}

// ---- eviction index (evict.cpp) ---------------------------------------------

// Builds the index over every linked record; false when memory runs out
// (the index stays off and eviction falls back to the plain scan).
bool lru_enable(dict *d);
void lru_disable(dict *d);
// A record just linked at the head of `bucket`. When the index has no room
// for it, the index is dropped (eviction scans until it is rebuilt).
void lru_add(dict *d, dict_entry *e, uint64_t bucket);
void lru_remove(dict *d, dict_entry *e);
// A record moved to another block (`to`) and bucket, as a rename does.
void lru_moved(dict *d, dict_entry *to, uint64_t bucket);
// Every record's bucket changed (bucket growth): rebuild in O(n).
void lru_rebuild(dict *d);

}  // namespace tolve

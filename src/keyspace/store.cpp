// The keyspace store: a chained hash table of key records with memory
// accounting, LRU eviction and expiry.
//
// Order: records live in djb2 buckets; a new record goes to the head of its
// chain and growth rebuilds chains in reverse visiting order. That walk order
// (bucket 0..size-1, chain head to tail) is what KEYS, SCAN, RANDOMKEY and the
// eviction tie rule observe, so nothing here reorders chains otherwise.
//
// Speed: lookup, creation and deletion are O(1) on average (load factor kept
// at or below 1 by doubling). Records carrying an expiry are also kept in a
// 4-ary min-heap on expire_at_ms (position stored in dict_entry::expiry_slot),
// so the sweep pops only what has expired: O(removed x log n), O(1) when
// nothing is due. Eviction keeps the plain full scan per evicted key, because
// its tie rule is defined by walk order.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "keyspace/keyspace.h"

// The records that carry an expiry, as a 4-ary min-heap on expire_at_ms.
// Each slot caches its record's expiry so sifting compares contiguous memory
// instead of chasing record pointers; a record's expiry_slot names its slot.
// It also holds the keyspace's removal counters, the private per-keyspace
// state that the public dict record has no field for.
struct dict_expiry_index {
    struct slot {
        int64_t at;
        dict_entry *entry;
    };
    std::vector<slot> heap;
    uint64_t evicted = 0;  // records removed by the memory limit
    uint64_t expired = 0;  // records removed because their time ran out
};

namespace tolve {
namespace {


// ---- expiry heap ------------------------------------------------------------

using heap_slot = dict_expiry_index::slot;
using heap_vec = std::vector<heap_slot>;
constexpr uint64_t kHeapArity = 4;

void heap_place(heap_vec &h, uint64_t i, heap_slot s) {
    h[i] = s;
    s.entry->expiry_slot = i;
}

void heap_sift_up(heap_vec &h, uint64_t i) {
    const heap_slot s = h[i];
    while (i > 0) {
        const uint64_t parent = (i - 1) / kHeapArity;
        if (h[parent].at <= s.at) break;
        heap_place(h, i, h[parent]);
        i = parent;
    }
    heap_place(h, i, s);
}

void heap_sift_down(heap_vec &h, uint64_t i) {
    const heap_slot s = h[i];
    const uint64_t n = h.size();
    for (;;) {
        const uint64_t first = i * kHeapArity + 1;
        if (first >= n) break;
        uint64_t best = first;
        const uint64_t end = std::min(first + kHeapArity, n);
        for (uint64_t c = first + 1; c < end; ++c)
            if (h[c].at < h[best].at) best = c;
        if (h[best].at >= s.at) break;
        heap_place(h, i, h[best]);
        i = best;
    }
    heap_place(h, i, s);
}

void heap_fix(heap_vec &h, uint64_t i) {
    if (i > 0 && h[i].at < h[(i - 1) / kHeapArity].at) {
        heap_sift_up(h, i);
    } else {
        heap_sift_down(h, i);
    }
}

void heap_remove(dict *d, dict_entry *e) {
    if (e->expiry_slot == kNoHeapSlot || !d->expiry_index) return;
    auto &h = d->expiry_index->heap;
    const uint64_t i = e->expiry_slot;
    e->expiry_slot = kNoHeapSlot;
    const heap_slot last = h.back();
    h.pop_back();
    if (last.entry == e) return;
    heap_place(h, i, last);
    heap_fix(h, i);
}

// ---- chains -------------------------------------------------------------------

// Lookup without the access refresh: removes an expired match, else returns
// the record and its predecessor.
dict_entry *find_live(dict *d, std::string_view key, int64_t now, uint64_t *out_bucket, dict_entry **out_prev) {
    const uint64_t bucket = bucket_of(d, key);
    if (out_bucket) *out_bucket = bucket;
    dict_entry *prev = nullptr;
    for (dict_entry *e = d->buckets[bucket]; e; prev = e, e = e->next) {
        if (blob_view(e->key) != key) continue;
        if (e->expire_at_ms > 0 && now >= e->expire_at_ms) {
            entry_unlink_at(d, bucket, prev, e);
            ++d->expiry_index->expired;
            return nullptr;
        }
        if (out_prev) *out_prev = prev;
        return e;
    }
    return nullptr;
}

void link_at_head(dict *d, uint64_t bucket, dict_entry *e) {
    e->next = d->buckets[bucket];
    d->buckets[bucket] = e;
}

void free_payload(dict *d, dict_entry *e) {
    switch (e->type) {
        case TYPE_STRING:
            release_entry(d, e, e->str.len + kBlobOverhead);
            dict_blob_set_null(&e->str);
            break;
        case TYPE_LIST:
            list_free(d, e);
            break;
        case TYPE_HASH:
            hash_free(d, e);
            break;
        case TYPE_SET:
            set_free(d, e);
            break;
        case TYPE_ZSET:
            zset_free(d, e);
            break;
        default:
            break;
    }
}

uint64_t memory_limit_bytes(const dict *d) { return static_cast<uint64_t>(d->maxmemory_mb) << 20; }

bool over_limit(const dict *d) { return d->maxmemory_mb > 0 && d->used_memory > memory_limit_bytes(d); }

}  // namespace

// ---- byte strings -----------------------------------------------------------------

char *stored_copy(const void *data, uint64_t len) {
    if (len == 0 || !data) return nullptr;
    if (len >= SIZE_MAX) return nullptr;
    char *p = static_cast<char *>(std::malloc(len + 1));
    if (!p) return nullptr;
    std::memcpy(p, data, len);
    p[len] = '\0';
    return p;
}

char *caller_copy(const void *data, uint64_t len) {
    char *p = static_cast<char *>(std::malloc(len ? len : 1));
    if (p && len) std::memcpy(p, data, len);
    return p;
}

int64_t dict_last_accessed_ms(dict *d, std::string_view key) {
    if (!d) return 0;
    const int64_t now = current_time_ms();
    dict_entry *e = find_live(d, key, now, nullptr, nullptr);
    if (!e) return 0;
    const int64_t before = e->last_access_ms;
    e->last_access_ms = now;
    return before;
}

// ---- lookup and creation --------------------------------------------------------------

uint32_t djb2_hash(std::string_view key) {
    uint32_t h = 5381;
    for (unsigned char c : key) h = h * 33 + c;
    return h;
}

namespace {

// The live record for key without touching it: no access refresh, no removal
// of an expired match (which then reads as missing).
const dict_entry *peek_live(const dict *d, std::string_view key) {
    if (!d || !d->buckets) return nullptr;
    const int64_t now = current_time_ms();
    for (const dict_entry *e = d->buckets[bucket_of(d, key)]; e; e = e->next) {
        if (blob_view(e->key) != key) continue;
        const bool expired = e->expire_at_ms > 0 && now >= e->expire_at_ms;
        return expired ? nullptr : e;
    }
    return nullptr;
}

}  // namespace

uint64_t dict_entry_charge(const dict *d, std::string_view key) {
    const dict_entry *e = peek_live(d, key);
    return e ? e->charge : 0;
}

namespace {

uint64_t slot_growth_of(const dict_entry *e, uint32_t type, uint64_t more) {
    switch (type) {
        case TYPE_LIST:
            return list_slot_growth(e, more);
        case TYPE_HASH:
            return hash_slot_growth(e, more);
        case TYPE_SET:
            return set_slot_growth(e, more);
        case TYPE_ZSET:
            return zset_slot_growth(e, more);
        default:
            return 0;
    }
}

}  // namespace

uint64_t dict_slot_growth(const dict *d, std::string_view key, uint32_t type, uint64_t more) {
    const dict_entry *e = peek_live(d, key);
    if (e && e->type != type) return 0;
    return slot_growth_of(e, type, more);
}

uint64_t fresh_slot_charge(uint32_t type, uint64_t n) { return slot_growth_of(nullptr, type, n); }

dict_entry *dict_find_entry(dict *d, std::string_view key, uint64_t *out_bucket, dict_entry **out_prev) {
    if (!d) return nullptr;
    const int64_t now = current_time_ms();
    dict_entry *e = find_live(d, key, now, out_bucket, out_prev);
    if (e) e->last_access_ms = now;
    return e;
}

kind_lookup find_kind(dict *d, std::string_view key, uint32_t type) {
    dict_entry *e = dict_find_entry(d, key);
    if (!e) return {};
    if (e->type != type) return {nullptr, true};
    return {e, false};
}

void dict_resize_if_needed(dict *d) {
    if (d->count <= d->size) return;
    const uint64_t new_size = d->size * 2;
    auto *fresh = static_cast<dict_entry **>(std::calloc(new_size, sizeof(dict_entry *)));
    if (!fresh) return;  // keep working at a higher load factor
    for (uint64_t b = 0; b < d->size; ++b) {
        for (dict_entry *e = d->buckets[b], *next; e; e = next) {
            next = e->next;
            const uint64_t nb = djb2_hash(blob_view(e->key)) % new_size;
            e->next = fresh[nb];
            fresh[nb] = e;
        }
    }
    charge(d, d->size * kBucketSlot);
    std::free(d->buckets);
    d->buckets = fresh;
    d->size = new_size;
}

dict_entry *dict_create_entry(dict *d, std::string_view key, uint32_t type) {
    dict_resize_if_needed(d);
    const uint64_t bucket = bucket_of(d, key);
    auto *e = new (std::nothrow) dict_entry{};
    if (!e) return nullptr;
    e->key.data = stored_copy(key.data(), key.size());
    if (!key.empty() && !e->key.data) {  // a record under a truncated key would be unreachable
        delete e;
        return nullptr;
    }
    e->key.len = key.size();
    e->type = type;
    e->last_access_ms = current_time_ms();
    link_at_head(d, bucket, e);
    ++d->count;
    charge_entry(d, e, key.size() + kBlobOverhead + kKeyRecordCharge);
    return e;
}

// ---- freeing, unlinking, conversion -------------------------------------------------------

void free_entry(dict *d, dict_entry *e) {
    if (!e) return;
    heap_remove(d, e);
    release_entry(d, e, e->key.len + kBlobOverhead);
    dict_blob_set_null(&e->key);
    free_payload(d, e);
    release_entry(d, e, kKeyRecordCharge);
    delete e;
}

void entry_unlink_at(dict *d, uint64_t bucket, dict_entry *prev, dict_entry *e) {
    if (prev) {
        prev->next = e->next;
    } else {
        d->buckets[bucket] = e->next;
    }
    free_entry(d, e);
    --d->count;
}

void entry_unlink(dict *d, std::string_view key, dict_entry *e) {
    if (!d || !e) return;
    const uint64_t bucket = bucket_of(d, key);
    dict_entry *prev = nullptr;
    for (dict_entry *cur = d->buckets[bucket]; cur; prev = cur, cur = cur->next) {
        if (cur == e) {
            entry_unlink_at(d, bucket, prev, e);
            return;
        }
    }
}

void entry_convert_type(dict *d, dict_entry *e) {
    if (e->type == TYPE_STRING) return;
    free_payload(d, e);
    e->type = TYPE_STRING;
    // A string value always carries its overhead; the empty value starts it.
    charge_entry(d, e, kBlobOverhead);
}

// ---- expiry ---------------------------------------------------------------------------------

void entry_set_expire(dict *d, dict_entry *e, int64_t at_ms) {
    if (at_ms <= 0) {
        e->expire_at_ms = 0;
        heap_remove(d, e);
        return;
    }
    e->expire_at_ms = at_ms;
    auto &h = d->expiry_index->heap;
    if (e->expiry_slot == kNoHeapSlot) {
        h.push_back({at_ms, e});
        e->expiry_slot = h.size() - 1;
        heap_sift_up(h, e->expiry_slot);
    } else {
        h[e->expiry_slot].at = at_ms;
        heap_fix(h, e->expiry_slot);
    }
}

// ---- strings: the shared install path ----------------------------------------------------------

void string_install(dict *d, dict_entry *e, char *owned, uint64_t len) {
    release_entry(d, e, e->str.len + kBlobOverhead);
    std::free(e->str.data);
    e->str.data = owned;
    e->str.len = owned ? len : 0;
    charge_entry(d, e, e->str.len + kBlobOverhead);
}

bool store_string(dict *d, std::string_view key, char *owned, uint64_t len, int64_t expire_at_ms) {
    dict_entry *e = dict_find_entry(d, key);
    if (e) {
        entry_convert_type(d, e);
    } else {
        e = dict_create_entry(d, key, TYPE_STRING);
        if (!e) {
            std::free(owned);
            return false;
        }
        charge_entry(d, e, kBlobOverhead);  // the (still empty) value
    }
    string_install(d, e, owned, len);
    entry_set_expire(d, e, expire_at_ms);
    e->last_access_ms = current_time_ms();
    dict_evict_lru(d);
    return true;
}

// ---- eviction ---------------------------------------------------------------------------------------

void dict_evict_lru(dict *d) {
    while (d->count > 0 && over_limit(d)) {
        dict_entry *victim = nullptr;
        dict_entry *victim_prev = nullptr;
        uint64_t victim_bucket = 0;
        int64_t oldest = INT64_MAX;
        for (uint64_t b = 0; b < d->size; ++b) {
            dict_entry *prev = nullptr;
            for (dict_entry *e = d->buckets[b]; e; prev = e, e = e->next) {
                if (e->last_access_ms < oldest) {  // strict: the first of equal times wins
                    oldest = e->last_access_ms;
                    victim = e;
                    victim_prev = prev;
                    victim_bucket = b;
                }
            }
        }
        if (!victim) return;
        entry_unlink_at(d, victim_bucket, victim_prev, victim);
        ++d->expiry_index->evicted;
    }
}

uint64_t evicted_keys(const dict *d) { return d && d->expiry_index ? d->expiry_index->evicted : 0; }

uint64_t expired_keys(const dict *d) { return d && d->expiry_index ? d->expiry_index->expired : 0; }

uint64_t expiring_keys(const dict *d) { return d && d->expiry_index ? d->expiry_index->heap.size() : 0; }

}  // namespace tolve

// ---- exported: byte strings, keyspace life, sweep -------------------------------

using namespace tolve;

extern "C" {

TOLVE_API void dict_blob_set(dict_blob *b, const void *data, uint64_t len) {
    if (!b) return;
    // Copy before freeing: the source may be the blob's own bytes.
    char *copy = stored_copy(data, len);
    std::free(b->data);
    b->data = copy;
    b->len = copy ? len : 0;
}

TOLVE_API void dict_blob_set_null(dict_blob *b) {
    if (!b) return;
    std::free(b->data);
    b->data = nullptr;
    b->len = 0;
}

TOLVE_API char *dict_blob_dup(const dict_blob *b) {
    if (!b || !b->data || b->len == 0) return nullptr;
    char *p = static_cast<char *>(std::malloc(b->len));
    if (p) std::memcpy(p, b->data, b->len);
    return p;
}

TOLVE_API int dict_blob_eq(const dict_blob *a, const dict_blob *b) {
    if (!a || !b || !a->data || !b->data || a->len != b->len) return 0;
    return std::memcmp(a->data, b->data, a->len) == 0 ? 1 : 0;
}

TOLVE_API dict *dict_create(int32_t maxmemory_mb) {
    auto *d = static_cast<dict *>(std::calloc(1, sizeof(dict)));
    if (!d) return nullptr;
    d->buckets = static_cast<dict_entry **>(std::calloc(kInitialBuckets, sizeof(dict_entry *)));
    d->expiry_index = new (std::nothrow) dict_expiry_index;
    if (!d->buckets || !d->expiry_index) {
        std::free(d->buckets);
        delete d->expiry_index;
        std::free(d);
        return nullptr;
    }
    d->size = kInitialBuckets;
    d->used_memory = kDictHeader + kInitialBuckets * kBucketSlot;
    d->maxmemory_mb = maxmemory_mb;
    return d;
}

TOLVE_API void dict_flush(dict *d) {
    if (!d) return;
    // Every record leaves, so the heap is dropped wholesale instead of one
    // removal per record.
    d->expiry_index->heap.clear();
    for (uint64_t b = 0; b < d->size; ++b) {
        dict_entry *e = d->buckets[b];
        d->buckets[b] = nullptr;
        while (e) {
            dict_entry *next = e->next;
            e->expiry_slot = kNoHeapSlot;
            free_entry(d, e);
            e = next;
        }
    }
    d->count = 0;
    d->used_memory = d->size * kBucketSlot + kDictHeader;
}

TOLVE_API void dict_destroy(dict *d) {
    if (!d) return;
    dict_flush(d);
    std::free(d->buckets);
    delete d->expiry_index;
    std::free(d);
}

TOLVE_API void dict_set_max_memory(dict *d, int32_t maxmemory_mb) {
    if (d) d->maxmemory_mb = maxmemory_mb;
}

TOLVE_API int32_t dict_maxmemory_mb(const dict *d) { return d && d->maxmemory_mb > 0 ? d->maxmemory_mb : 0; }

TOLVE_API void dict_cleanup_expired(dict *d) {
    if (!d || d->count == 0) return;
    auto &h = d->expiry_index->heap;
    if (h.empty()) return;
    const int64_t now = current_time_ms();
    while (!h.empty() && now >= h.front().at) {
        dict_entry *e = h.front().entry;
        entry_unlink(d, blob_view(e->key), e);
        ++d->expiry_index->expired;
    }
}

TOLVE_API void dict_blob_free(dict_blob *b) { dict_blob_set_null(b); }

}  // extern "C"

// The keyspace store: a chained hash table of key records with memory
// accounting, LRU eviction and expiry.
//
// Order: records live in djb2 buckets; a new record goes to the head of its
// chain and growth rebuilds chains in reverse visiting order. That walk order
// (bucket 0..size-1, chain head to tail) is what KEYS, SCAN, RANDOMKEY and the
// eviction tie rule observe, so nothing here reorders chains otherwise.
//
// Records: one heap block per record, holding the key and a short string
// value inline (keyspace.h draws the layout); used_memory charges the fixed
// accounting figures, whatever the block really takes.
//
// Speed: lookup, creation and deletion are O(1) on average (load factor kept
// at or below 1 by doubling). Three indexes live in the dict's state
// (dict_state.h), each kept in step on link, unlink and growth:
// - records carrying an expiry sit in a 4-ary min-heap on expire_at_ms, so
//   the sweep pops only what has expired: O(removed x log n), O(1) when
//   nothing is due;
// - while a memory limit is set, every record sits in a heap on
//   (last_access_ms, bucket) that eviction reads instead of scanning
//   (evict.cpp); accesses that move time forward do not touch it;
// - a Fenwick tree counts records per block of buckets, so a walk position
//   is found in O(log n) (walk.cpp).
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "keyspace/dict_state.h"
#include "keyspace/keyspace.h"

namespace tolve {
namespace {

// ---- records -----------------------------------------------------------------

constexpr uint64_t kMaxRoom = UINT8_MAX;

// A record block for key with an empty value of the given kind, sized so a
// string value of value_len bytes fits inline when it is short enough, and
// ending in a string_meta when `meta` is set (strings only). The allocator's
// slack at the end of the block joins the value area. Null when memory is
// short.
dict_entry *entry_alloc(std::string_view key, uint32_t type, uint64_t value_len, bool meta = false) {
    if (key.size() >= UINT32_MAX) return nullptr;
    const uint64_t key_end = sizeof(dict_entry) + key.size() + 1;
    uint64_t pad = 0;
    // A string's area can always take an aligned heap_string (see
    // heap_string_slot), however its value grows later.
    uint64_t room = sizeof(heap_string) + alignof(heap_string) - 1;
    if (is_collection(type)) {
        pad = (alignof(collection_area) - key_end % alignof(collection_area)) % alignof(collection_area);
        room = sizeof(collection_area);
        meta = false;
    } else if (value_len <= kInlineValueMax) {
        room = std::max<uint64_t>(room, value_len + 1);
    }
    if (meta) room += kStringMetaBytes;
    void *block = std::malloc(key_end + pad + room);
    if (!block) return nullptr;
    room = std::min<uint64_t>(malloc_usable_size(block) - key_end - pad, kMaxRoom);
    auto *e = new (block) dict_entry{};
    e->key_len = static_cast<uint32_t>(key.size());
    e->type = static_cast<uint8_t>(type);
    e->room = static_cast<uint8_t>(room);
    e->area_pad = static_cast<uint8_t>(pad) & 0x7;
    e->has_meta = meta ? 1 : 0;
    if (!key.empty()) std::memcpy(entry_key_bytes(e), key.data(), key.size());
    entry_key_bytes(e)[key.size()] = '\0';
    if (is_collection(type)) {
        new (entry_area(e)) collection_area{};
    } else {
        entry_area(e)[0] = '\0';
        if (meta) entry_put_meta(e, {0, 0});
    }
    return e;
}

// A new block for e under key holding everything e holds (value, expiry,
// access time, index positions, meta); `meta` adds a meta to a string that
// has none. The indexes still point at e, and e stays linked: the caller
// swaps the blocks. Null when memory is short.
dict_entry *entry_copy_block(const dict_entry *e, std::string_view key, bool meta) {
    const bool out_of_line = e->type == TYPE_STRING && e->inline_len == kOutOfLine;
    const uint64_t inline_len = e->type == TYPE_STRING && !out_of_line ? e->inline_len : UINT64_MAX;
    dict_entry *to = entry_alloc(key, e->type, inline_len, meta || e->has_meta);
    if (!to) return nullptr;
    const uint64_t in_use = inline_len != UINT64_MAX ? inline_len + 1
                            : is_collection(e->type) ? sizeof(collection_area)
                                                     : sizeof(heap_string);
    if (out_of_line) {
        const heap_string h = entry_heap_string(e);
        std::memcpy(heap_string_slot(to), &h, sizeof h);
    } else {
        std::memcpy(entry_area(to), entry_area(e), in_use);
    }
    if (e->has_meta) entry_put_meta(to, entry_meta(e));
    to->last_access_ms = e->last_access_ms;
    to->expire_at_ms = e->expire_at_ms;
    to->inline_len = e->inline_len;
    to->item_fetched = e->item_fetched;
    to->item_stale = e->item_stale;
    to->item_token_sent = e->item_token_sent;
    to->item_key_binary = e->item_key_binary;
    return to;
}

// Points the indexes at `to`, which replaced e's block in `bucket`, and
// frees e's block (not what it owned: that moved). The index positions are
// taken over only now: removals in between may have moved e's.
void entry_block_moved(dict *d, dict_entry *e, dict_entry *to, uint64_t bucket) {
    to->expiry_slot = e->expiry_slot;
    to->lru_slot = e->lru_slot;
    if (to->expiry_slot != kNoSlot) state_of(d).expiry.at(to->expiry_slot).entry = to;
    lru_moved(d, to, bucket);
    e->~dict_entry();
    std::free(e);
}

bool fits_inline(const dict_entry *e, uint64_t len) { return len <= kInlineValueMax && len < entry_value_room(e); }

// Drops a string record's value bytes (not their charge), leaving it empty.
void string_drop(dict_entry *e) {
    if (e->inline_len == kOutOfLine) std::free(entry_heap_string(e).data);
    e->inline_len = 0;
    entry_area(e)[0] = '\0';
}

// Makes `owned` (len > 0 bytes plus a zero byte) the heap block of a string
// record whose old value is already dropped.
void string_keep_block(dict_entry *e, char *owned, uint64_t len) {
    const heap_string h{owned, len};
    std::memcpy(heap_string_slot(e), &h, sizeof h);
    e->inline_len = kOutOfLine;
}

// Copies len bytes inline into a string record whose old value is dropped.
void string_put_inline(dict_entry *e, const char *data, uint64_t len) {
    if (len) std::memcpy(entry_area(e), data, len);
    entry_area(e)[len] = '\0';
    e->inline_len = static_cast<uint8_t>(len);
}

// ---- expiry heap ------------------------------------------------------------

void expiry_remove(dict *d, dict_entry *e) {
    if (e->expiry_slot == kNoSlot) return;
    state_of(d).expiry.remove(e->expiry_slot);
    e->expiry_slot = kNoSlot;
}

bool expired_at(const dict *d, const dict_entry *e, int64_t now) {
    return e->expire_at_ms > 0 && now >= e->expire_at_ms && !state_of(d).expiry_held;
}

// Counts and announces a record about to be removed because it expired.
void note_expired(dict *d, const dict_entry *e) {
    auto &st = state_of(d);
    ++st.expired;
    if (st.expiry_listener.changed) st.expiry_listener.changed(st.expiry_listener.context, entry_key(e));
}

// ---- chains -------------------------------------------------------------------

// Lookup without the access refresh: removes an expired match, else returns
// the record and its predecessor.
dict_entry *find_live(dict *d, std::string_view key, int64_t now, uint64_t *out_bucket, dict_entry **out_prev) {
    const uint64_t bucket = bucket_of(d, key);
    if (out_bucket) *out_bucket = bucket;
    dict_entry *prev = nullptr;
    for (dict_entry *e = d->buckets[bucket]; e; prev = e, e = e->next) {
        if (e->key_len != key.size() || entry_key(e) != key) continue;
        if (expired_at(d, e, now)) {
            note_expired(d, e);
            entry_unlink_at(d, bucket, prev, e);
            return nullptr;
        }
        if (out_prev) *out_prev = prev;
        return e;
    }
    return nullptr;
}

// Links a record at the head of its bucket without touching the eviction
// index (callers decide about it).
void chain_push(dict *d, uint64_t bucket, dict_entry *e) {
    e->next = d->buckets[bucket];
    d->buckets[bucket] = e;
    state_of(d).walk.add(bucket, +1);
}

void chain_splice(dict *d, uint64_t bucket, dict_entry *prev, dict_entry *e) {
    if (prev) {
        prev->next = e->next;
    } else {
        d->buckets[bucket] = e->next;
    }
    e->next = nullptr;
    state_of(d).walk.add(bucket, -1);
}

void free_payload(dict *d, dict_entry *e) {
    switch (e->type) {
        case TYPE_STRING:
            release_entry(d, e, entry_string(e).size() + kBlobOverhead);
            string_drop(e);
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

// Frees every record of the table, leaving the chains as they are: the
// indexes are reset wholesale instead of one removal per record.
void free_all_records(dict *d) {
    for (uint64_t b = 0; b < d->size; ++b) {
        dict_entry *e = d->buckets[b];
        d->buckets[b] = nullptr;
        while (e) {
            dict_entry *next = e->next;
            e->expiry_slot = kNoSlot;
            e->lru_slot = kNoSlot;
            entry_changed(d, e);
            free_entry(d, e);
            e = next;
        }
    }
}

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

int64_t key_last_accessed_ms(dict *d, std::string_view key) {
    if (!d) return 0;
    const int64_t now = current_time_ms();
    dict_entry *e = find_live(d, key, now, nullptr, nullptr);
    if (!e) return 0;
    const int64_t before = e->last_access_ms;
    entry_touch(d, e, now);
    return before;
}

uint64_t evicted_keys(const dict *d) { return d ? state_of(d).evicted : 0; }
uint64_t expired_keys(const dict *d) { return d ? state_of(d).expired : 0; }

void set_expiry_listener(dict *d, const key_change_listener &listener) {
    if (d) state_of(d).expiry_listener = listener;
}

void hold_expiry(dict *d, bool held) {
    if (d) state_of(d).expiry_held = held;
}

uint64_t keys_of_kind(const dict *d, uint32_t type) {
    return d && type <= TYPE_ZSET ? state_of(d).keys_by_kind[type] : 0;
}

uint64_t expiring_keys(const dict *d) { return d ? state_of(d).expiry.size() : 0; }

// ---- lookup and creation --------------------------------------------------------------

uint32_t djb2_hash(std::string_view key) {
    uint32_t h = 5381;
    for (unsigned char c : key) h = h * 33 + c;
    return h;
}

const dict_entry *peek_live(const dict *d, std::string_view key) {
    if (!d || !d->buckets) return nullptr;
    const int64_t now = current_time_ms();
    for (const dict_entry *e = d->buckets[bucket_of(d, key)]; e; e = e->next) {
        if (entry_key(e) != key) continue;
        return expired_at(d, e, now) ? nullptr : e;
    }
    return nullptr;
}

uint64_t key_charge(const dict *d, std::string_view key) {
    const dict_entry *e = peek_live(d, key);
    return e ? entry_charge(e) : 0;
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

uint64_t key_slot_growth(const dict *d, std::string_view key, uint32_t type, uint64_t more) {
    const dict_entry *e = peek_live(d, key);
    if (e && e->type != type) return 0;
    return slot_growth_of(e, type, more);
}

bool memory_limited(const dict *d) { return d != nullptr && d->maxmemory_mb > 0; }

bool would_fit(const dict *d, std::string_view key, const key_write &w) {
    if (!memory_limited(d)) return true;
    const dict_entry *e = peek_live(d, key);
    if (e && !w.replaces && e->type != w.type) return true;
    const bool keeps = e && !w.replaces;
    const uint64_t base = keeps ? entry_charge(e) : kKeyRecordCharge + blob_charge(key.size());
    const uint64_t slots = slot_growth_of(keeps ? e : nullptr, w.type, w.elements);
    const uint64_t own = base + slots + w.bytes;
    const uint64_t limit = static_cast<uint64_t>(d->maxmemory_mb) * 1048576u;
    uint64_t beside = kDictHeader + d->size * kBucketSlot;
    if (!e && d->count > d->size) beside += d->size * kBucketSlot;  // the new key doubles the buckets
    return own <= limit && beside <= limit - own;
}

dict_entry *find_entry(dict *d, std::string_view key, uint64_t *out_bucket, dict_entry **out_prev) {
    if (!d) return nullptr;
    const int64_t now = current_time_ms();
    dict_entry *e = find_live(d, key, now, out_bucket, out_prev);
    if (e) entry_touch(d, e, now);
    return e;
}

dict_entry *find_entry_untouched(dict *d, std::string_view key) {
    return d ? find_live(d, key, current_time_ms(), nullptr, nullptr) : nullptr;
}

kind_lookup find_kind(dict *d, std::string_view key, uint32_t type) {
    dict_entry *e = find_entry(d, key);
    if (!e) return {};
    if (e->type != type) return {nullptr, true};
    return {e, false};
}

void hold_resize(dict *d, bool held) {
    if (d) state_of(d).resize_held = held;
}

void resize_if_needed(dict *d) {
    if (d->count <= d->size || state_of(d).resize_held) return;
    const uint64_t new_size = d->size * 2;
    walk_index walk;
    if (!walk.reset(new_size)) return;  // keep working at a higher load factor
    auto *fresh = static_cast<dict_entry **>(std::calloc(new_size, sizeof(dict_entry *)));
    if (!fresh) return;
    for (uint64_t b = 0; b < d->size; ++b) {
        for (dict_entry *e = d->buckets[b], *next; e; e = next) {
            next = e->next;
            const uint64_t nb = djb2_hash(entry_key(e)) % new_size;
            e->next = fresh[nb];
            fresh[nb] = e;
            walk.count_one(nb);
        }
    }
    walk.finish_rebuild();
    charge(d, d->size * kBucketSlot);
    std::free(d->buckets);
    d->buckets = fresh;
    d->size = new_size;
    state_of(d).walk = std::move(walk);
    lru_rebuild(d);
}

dict_entry *create_entry(dict *d, std::string_view key, uint32_t type, uint64_t value_len, bool meta) {
    if (d->count >= kMaxRecords) return nullptr;
    resize_if_needed(d);
    const uint64_t bucket = bucket_of(d, key);
    dict_entry *e = entry_alloc(key, type, value_len, meta);
    if (!e) return nullptr;
    entry_touch(d, e, current_time_ms());
    chain_push(d, bucket, e);
    lru_add(d, e, bucket);
    ++d->count;
    ++state_of(d).keys_by_kind[type];
    charge_entry(d, e, key.size() + kBlobOverhead + kKeyRecordCharge);
    entry_changed(d, e);
    return e;
}

dict_entry *entry_rename(dict *d, dict_entry *e, std::string_view new_key, dict_entry *replaced) {
    // Everything but the key moves to the new block (the access time too:
    // the move is no access of its own; the caller records the rename's).
    dict_entry *to = entry_copy_block(e, new_key, false);
    if (!to) return nullptr;
    if (replaced) entry_unlink(d, new_key, replaced);  // first, so no stale neighbour link survives
    const uint64_t old_bucket = bucket_of(d, entry_key(e));
    dict_entry *prev = nullptr;
    for (dict_entry *cur = d->buckets[old_bucket]; cur != e; cur = cur->next) prev = cur;
    chain_splice(d, old_bucket, prev, e);
    release_entry(d, to, e->key_len);
    charge_entry(d, to, new_key.size());
    entry_changed(d, e);
    entry_changed(d, to);
    const uint64_t new_bucket = bucket_of(d, new_key);
    entry_block_moved(d, e, to, new_bucket);
    chain_push(d, new_bucket, to);
    return to;
}

// ---- client flags and CAS -------------------------------------------------------------------

void string_value_changed(dict *d, dict_entry *e) {
    e->item_fetched = e->item_stale = e->item_token_sent = e->item_key_binary = 0;
    if (e->has_meta) entry_put_meta(e, {0, ++state_of(d).last_cas});
}

dict_entry *entry_with_meta(dict *d, dict_entry *e) {
    if (e->has_meta || e->type != TYPE_STRING) return e;
    dict_entry *to = entry_copy_block(e, entry_key(e), true);
    if (!to) return nullptr;
    // The new block takes e's place in its chain, so walks keep their order.
    const uint64_t bucket = bucket_of(d, entry_key(e));
    dict_entry **link = &d->buckets[bucket];
    while (*link != e) link = &(*link)->next;
    to->next = e->next;
    *link = to;
    entry_block_moved(d, e, to, bucket);
    entry_put_meta(to, {0, ++state_of(d).last_cas});
    return to;
}

uint64_t entry_cas(dict *d, dict_entry *&e) {
    dict_entry *with = entry_with_meta(d, e);
    if (!with) return 0;
    e = with;
    return entry_meta(e).cas;
}

bool entry_renew_cas(dict *d, dict_entry *&e) {
    dict_entry *with = entry_with_meta(d, e);
    if (!with) return false;
    e = with;
    entry_put_meta(e, {entry_meta(e).flags, ++state_of(d).last_cas});
    return true;
}

bool entry_set_client_flags(dict *d, dict_entry *&e, uint32_t flags) {
    if (flags == entry_client_flags(e)) return true;
    dict_entry *with = entry_with_meta(d, e);
    if (!with) return false;
    e = with;
    string_meta m = entry_meta(e);
    m.flags = flags;
    entry_put_meta(e, m);
    return true;
}

// ---- freeing, unlinking, conversion -------------------------------------------------------

void free_entry(dict *d, dict_entry *e) {
    if (!e) return;
    expiry_remove(d, e);
    lru_remove(d, e);
    release_entry(d, e, e->key_len + kBlobOverhead);
    free_payload(d, e);
    release_entry(d, e, kKeyRecordCharge);
    e->~dict_entry();
    std::free(e);
}

void entry_unlink_at(dict *d, uint64_t bucket, dict_entry *prev, dict_entry *e) {
    entry_changed(d, e);
    chain_splice(d, bucket, prev, e);
    --state_of(d).keys_by_kind[e->type];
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
    entry_changed(d, e);
    free_payload(d, e);
    auto &by_kind = state_of(d).keys_by_kind;
    --by_kind[e->type];
    ++by_kind[TYPE_STRING];
    // The collection's area becomes an empty inline string.
    e->type = TYPE_STRING;
    e->inline_len = 0;
    entry_area(e)[0] = '\0';
    // A string value always carries its overhead; the empty value starts it.
    charge_entry(d, e, kBlobOverhead);
}

// ---- expiry ---------------------------------------------------------------------------------

void entry_set_expire(dict *d, dict_entry *e, int64_t at_ms) {
    if (at_ms != e->expire_at_ms) entry_changed(d, e);
    if (at_ms <= 0) {
        e->expire_at_ms = 0;
        expiry_remove(d, e);
        return;
    }
    auto &heap = state_of(d).expiry;
    if (e->expiry_slot == kNoSlot) {
        if (!heap.push({at_ms, e})) return;  // no memory for the index: the key keeps its old expiry
    } else {
        heap.at(e->expiry_slot).at = at_ms;
        heap.fix(e->expiry_slot);
    }
    e->expire_at_ms = at_ms;
}

// ---- strings: the shared install path ----------------------------------------------------------

void string_install(dict *d, dict_entry *e, char *owned, uint64_t len) {
    entry_changed(d, e);
    string_value_changed(d, e);
    release_entry(d, e, entry_string(e).size() + kBlobOverhead);
    string_drop(e);
    if (!owned) len = 0;
    if (fits_inline(e, len)) {
        string_put_inline(e, owned, len);
        std::free(owned);
    } else {
        string_keep_block(e, owned, len);
    }
    charge_entry(d, e, len + kBlobOverhead);
}

bool string_assign(dict *d, dict_entry *e, const char *data, uint64_t len) {
    entry_changed(d, e);
    string_value_changed(d, e);
    if (!fits_inline(e, len)) {
        char *copy = stored_copy(data, len);
        if (!copy) return false;
        string_install(d, e, copy, len);
        return true;
    }
    // The bytes may be the record's own: move them before the old block goes.
    char *old_block = e->inline_len == kOutOfLine ? entry_heap_string(e).data : nullptr;
    release_entry(d, e, entry_string(e).size() + kBlobOverhead);
    if (len) std::memmove(entry_area(e), data, len);
    entry_area(e)[len] = '\0';
    e->inline_len = static_cast<uint8_t>(len);
    std::free(old_block);
    charge_entry(d, e, len + kBlobOverhead);
    return true;
}

namespace {

// The string record for key, converted or created for a value of value_len
// bytes, holding an empty value; null when it cannot be created.
dict_entry *string_record_for(dict *d, std::string_view key, uint64_t value_len, bool meta = false) {
    dict_entry *e = find_entry(d, key);
    if (e) {
        entry_convert_type(d, e);
        return e;
    }
    e = create_entry(d, key, TYPE_STRING, value_len, meta);
    if (e) charge_entry(d, e, kBlobOverhead);  // the (still empty) value
    return e;
}

void finish_string_store(dict *d, dict_entry *e, int64_t expire_at_ms) {
    entry_set_expire(d, e, expire_at_ms);
    entry_touch(d, e, current_time_ms());
    evict_lru(d);
}

}  // namespace

bool store_string(dict *d, std::string_view key, char *owned, uint64_t len, int64_t expire_at_ms) {
    dict_entry *e = string_record_for(d, key, len);
    if (!e) {
        std::free(owned);
        return false;
    }
    string_install(d, e, owned, len);
    finish_string_store(d, e, expire_at_ms);
    return true;
}

namespace {

// Stores a copy of value in key's string record (converted or created),
// with the expiry, before the eviction pass; null when memory is short.
dict_entry *store_copy_unevicted(dict *d, std::string_view key, std::string_view value, int64_t expire_at_ms,
                                 bool meta) {
    char *copy = nullptr;
    if (value.size() > kInlineValueMax) {  // copy first: a failure must leave the key untouched
        copy = stored_copy(value.data(), value.size());
        if (!copy) return nullptr;
    }
    dict_entry *e = string_record_for(d, key, value.size(), meta);
    if (!e) {
        std::free(copy);
        return nullptr;
    }
    if (copy) {
        string_install(d, e, copy, value.size());
    } else if (!string_assign(d, e, value.data(), value.size())) {
        return nullptr;
    }
    entry_set_expire(d, e, expire_at_ms);
    entry_touch(d, e, current_time_ms());
    return e;
}

}  // namespace

bool store_string_copy(dict *d, std::string_view key, std::string_view value, int64_t expire_at_ms) {
    if (!store_copy_unevicted(d, key, value, expire_at_ms, false)) return false;
    evict_lru(d);
    return true;
}

dict_entry *store_string_flagged(dict *d, std::string_view key, std::string_view value, int64_t expire_at_ms,
                                 uint32_t flags) {
    dict_entry *e = store_copy_unevicted(d, key, value, expire_at_ms, flags != 0);
    if (!e) return nullptr;
    if (!entry_set_client_flags(d, e, flags)) {
        entry_unlink(d, key, e);
        return nullptr;
    }
    // The pass may remove the record itself (a value larger than the
    // limit leaves): ask the chain afterwards rather than trust e.
    if (memory_limited(d)) {
        evict_lru(d);
        return find_live(d, key, current_time_ms(), nullptr, nullptr);
    }
    return e;
}

void set_key_change_listener(dict *d, const key_change_listener &listener) {
    if (d) state_of(d).change_listener = listener;
}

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
    if (!d->buckets || !d->expiry_index || !d->expiry_index->walk.reset(kInitialBuckets)) {
        std::free(d->buckets);
        delete d->expiry_index;
        std::free(d);
        return nullptr;
    }
    d->size = kInitialBuckets;
    d->used_memory = kDictHeader + kInitialBuckets * kBucketSlot;
    d->maxmemory_mb = maxmemory_mb;
    if (maxmemory_mb > 0) lru_enable(d);
    return d;
}

TOLVE_API void dict_flush(dict *d) {
    if (!d) return;
    auto &st = state_of(d);
    st.expiry.clear();
    st.lru.clear();
    free_all_records(d);
    st.walk.clear();
    d->count = 0;
    std::fill(std::begin(st.keys_by_kind), std::end(st.keys_by_kind), 0);
    d->used_memory = d->size * kBucketSlot + kDictHeader;
}

TOLVE_API void dict_destroy(dict *d) {
    if (!d) return;
    state_of(d).change_listener = {};  // the keyspace ends: nothing changes
    dict_flush(d);
    std::free(d->buckets);
    delete d->expiry_index;
    std::free(d);
}

TOLVE_API void dict_set_max_memory(dict *d, int32_t maxmemory_mb) {
    if (!d) return;
    d->maxmemory_mb = maxmemory_mb;
    // The eviction index exists exactly while a limit may need it.
    if (maxmemory_mb > 0 && !state_of(d).lru_active) lru_enable(d);
    if (maxmemory_mb <= 0 && state_of(d).lru_active) lru_disable(d);
}

TOLVE_API int32_t dict_maxmemory_mb(const dict *d) { return d && d->maxmemory_mb > 0 ? d->maxmemory_mb : 0; }

TOLVE_API void dict_cleanup_expired(dict *d) {
    if (!d || d->count == 0) return;
    auto &st = state_of(d);
    if (st.expiry.empty() || st.expiry_held) return;
    const int64_t now = current_time_ms();
    while (!st.expiry.empty() && now >= st.expiry.top().at) {
        dict_entry *e = st.expiry.top().entry;
        note_expired(d, e);
        entry_unlink(d, entry_key(e), e);
    }
}

TOLVE_API void dict_blob_free(dict_blob *b) { dict_blob_set_null(b); }

}  // extern "C"

// Internal interface of the keyspace engine.
//
// The exported dict_* functions (include/tolve.h) take NUL-terminated keys and
// are thin wrappers: they check their pointers and call the binary-safe
// entry points declared here, which take keys as std::string_view (so a key
// may contain NUL bytes). The server's command handlers call these entry
// points directly with the true argument lengths.
//
// Nothing here locks: callers serialise every call on one dict.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "tolve.h"

namespace tolve {

// Accounting constants: every stored byte string costs its length plus
// kBlobOverhead; every record costs kKeyRecordCharge; the bucket array costs
// kBucketSlot per bucket on top of the kDictHeader. They are the figures
// used_memory reports, not the sizes of the structures below.
inline constexpr uint64_t kKeyRecordCharge = 136;
inline constexpr uint64_t kBlobOverhead = 16;
inline constexpr uint64_t kDictHeader = 56;
inline constexpr uint64_t kBucketSlot = 8;
inline constexpr uint64_t kInitialBuckets = 1024;

// A record's position in an index it is not in.
inline constexpr uint32_t kNoSlot = UINT32_MAX;
// Positions in the indexes are 32-bit, so a dict holds fewer records.
inline constexpr uint64_t kMaxRecords = kNoSlot - 1;
// String values up to this length live inside their record.
inline constexpr uint64_t kInlineValueMax = 64;
// inline_len of a string record whose value has a heap block of its own.
inline constexpr uint8_t kOutOfLine = UINT8_MAX;

// Per-kind payloads; each collection source defines its own.
struct list_value;
struct hash_value;
struct set_value;
struct zset_value;

// The value area of a collection record: its payload and everything the
// record costs in used_memory (record, key, elements and slot arrays),
// moved only by charge_entry / release_entry, so it is exact at all times.
struct collection_area {
    union {
        list_value *list;
        hash_value *hash;
        set_value *set;
        zset_value *zset;
    };
    uint64_t charge;
};

// A string value kept in a heap block of its own: len > 0 bytes plus a
// trailing zero byte.
struct heap_string {
    char *data;
    uint64_t len;
};

}  // namespace tolve

// One key's record: a single heap block.
//
//   offset 0   dict_entry (40 bytes: the fields below)
//   40         the key bytes, then a zero byte
//   + pad      the value area, `room` bytes (pad aligns it for collections):
//                string, inline:      the value bytes, then a zero byte
//                string, out of line: a heap_string (unaligned; copied out)
//                list/hash/set/zset:  a collection_area
//
// So a short key with a value of up to kInlineValueMax bytes costs one
// allocation. The key comes first so that a lookup reads the chain link,
// the length and the key bytes from the start of the block. A string
// record's charge is derived (record + key + value, as freeing releases
// it); a collection keeps its own in its area.
struct dict_entry {
    dict_entry *next = nullptr;   // bucket chain
    int64_t last_access_ms = 0;   // LRU time. Change it only through entry_touch.
    int64_t expire_at_ms = 0;     // absolute expiry; <= 0 = none. Change it only through entry_set_expire.
    uint32_t key_len = 0;
    uint32_t expiry_slot = tolve::kNoSlot;  // position in the expiry index
    uint32_t lru_slot = tolve::kNoSlot;     // position in the eviction index, while it exists
    uint8_t type = TYPE_NONE;               // kind code
    uint8_t room = 0;                       // bytes of the value area
    uint8_t area_pad = 0;                   // bytes between the key's zero byte and the value area
    uint8_t inline_len = 0;                 // string: inline value length, or kOutOfLine
};
static_assert(sizeof(dict_entry) == 40, "the record header is laid out by hand");

namespace tolve {

inline std::string_view blob_view(const dict_blob &b) { return {b.data ? b.data : "", static_cast<size_t>(b.len)}; }

// ---- the parts of a record ---------------------------------------------------

inline bool is_collection(uint32_t type) { return type >= TYPE_LIST && type <= TYPE_ZSET; }

inline char *entry_key_bytes(const dict_entry *e) {
    return const_cast<char *>(reinterpret_cast<const char *>(e + 1));
}
inline std::string_view entry_key(const dict_entry *e) { return {entry_key_bytes(e), e->key_len}; }
// The key as a blob borrowed from the store, for key listings.
inline dict_blob entry_key_blob(const dict_entry *e) { return {entry_key_bytes(e), e->key_len}; }

inline unsigned char *entry_area(const dict_entry *e) {
    return reinterpret_cast<unsigned char *>(entry_key_bytes(e) + e->key_len + 1 + e->area_pad);
}

inline collection_area &entry_collection(dict_entry *e) {
    return *std::launder(reinterpret_cast<collection_area *>(entry_area(e)));
}
inline const collection_area &entry_collection(const dict_entry *e) {
    return *std::launder(reinterpret_cast<const collection_area *>(entry_area(e)));
}
inline list_value *&entry_list(dict_entry *e) { return entry_collection(e).list; }
inline list_value *entry_list(const dict_entry *e) { return entry_collection(e).list; }
inline hash_value *&entry_hash(dict_entry *e) { return entry_collection(e).hash; }
inline hash_value *entry_hash(const dict_entry *e) { return entry_collection(e).hash; }
inline set_value *&entry_set(dict_entry *e) { return entry_collection(e).set; }
inline set_value *entry_set(const dict_entry *e) { return entry_collection(e).set; }
inline zset_value *&entry_zset(dict_entry *e) { return entry_collection(e).zset; }
inline zset_value *entry_zset(const dict_entry *e) { return entry_collection(e).zset; }

inline heap_string entry_heap_string(const dict_entry *e) {
    heap_string h;
    std::memcpy(&h, entry_area(e), sizeof h);
    return h;
}
// A string record's value. The bytes are followed by a zero byte and never
// null, so an empty value still reads as a value.
inline std::string_view entry_string(const dict_entry *e) {
    if (e->inline_len == kOutOfLine) {
        const heap_string h = entry_heap_string(e);
        return {h.data, static_cast<size_t>(h.len)};
    }
    return {reinterpret_cast<const char *>(entry_area(e)), e->inline_len};
}
// The same bytes, writable in place (never past their length).
inline char *entry_string_bytes(dict_entry *e) { return const_cast<char *>(entry_string(e).data()); }

// ---- byte strings (store.cpp) -----------------------------------------------
// The exported functions without a key argument (dict_create, dict_flush,
// dict_blob_set, current_time_ms, dict_randomkey, ...) have no internal twin:
// call them as declared in tolve.h (the using-declarations let tolve::
// qualified calls reach the same functions). Only functions taking keys have
// a string_view twin below.
using ::current_time_ms;
using ::dict_blob_dup;
using ::dict_blob_eq;
using ::dict_blob_free;
using ::dict_blob_set;
using ::dict_blob_set_null;
using ::dict_cleanup_expired;
using ::dict_create;
using ::dict_destroy;
using ::dict_flush;
using ::dict_free_blob_array;
using ::dict_free_keys;
using ::dict_maxmemory_mb;
using ::dict_randomkey;
using ::dict_set_max_memory;

// A private, NUL-terminated copy of len > 0 bytes, as stored blobs hold them;
// null for len 0 and when memory is short (tell them apart by len).
char *stored_copy(const void *data, uint64_t len);
// A caller-owned copy of exactly len bytes that is a valid, non-null
// allocation even for len 0 (so an empty value reads as "found"); null only
// when memory is short.
char *caller_copy(const void *data, uint64_t len);
// Frees a caller-owned result array together with the bytes of its first n
// blobs: the unwinding of a copied result that could not be completed.
inline void free_owned_blobs(dict_blob *items, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) std::free(items[k].data);
    std::free(items);
}
// A stored_copy of the bytes as the blob of a collection element; false
// (out untouched) when memory runs out, so that no element is ever silently
// stored empty.
inline bool make_stored_blob(const void *data, uint64_t len, dict_blob *out) {
    char *bytes = stored_copy(data, len);
    if (len > 0 && !bytes) return false;
    *out = {bytes, len};
    return true;
}

// ---- store primitives (store.cpp) -----------------------------------------

uint32_t djb2_hash(std::string_view key);
inline uint64_t bucket_of(const dict *d, std::string_view key) { return djb2_hash(key) % d->size; }

// Live record for the key or null; removes an expired record on contact and
// refreshes last_access_ms of the one it returns.
dict_entry *dict_find_entry(dict *d, std::string_view key, uint64_t *out_bucket = nullptr,
                            dict_entry **out_prev = nullptr);

// Result of looking a key up as one kind of value.
struct kind_lookup {
    dict_entry *entry = nullptr;  // the record, null when missing or another kind
    bool wrong_kind = false;      // the key exists and holds another kind
};

// Looks key up as a record of the given kind (a TYPE_* code), through
// dict_find_entry; a null dict finds nothing.
kind_lookup find_kind(dict *d, std::string_view key, uint32_t type);

// Creation path for a key whose lookup just failed: grows the buckets if
// needed, links an empty record of the given kind at the head of its chain
// and charges the record and the key. A string record is sized to hold a
// value of value_len bytes inline when it is short enough. Null when the
// record cannot be allocated (or the dict holds kMaxRecords).
dict_entry *dict_create_entry(dict *d, std::string_view key, uint32_t type, uint64_t value_len = 0);

// Moves a live record to a new key: a new block with the record's value,
// expiry and access time, relinked at the head of the new key's chain; the
// old block is freed. `replaced` (or null) is the record new_key holds now,
// unlinked and freed first. Null (nothing changed) when memory is short.
dict_entry *entry_rename(dict *d, dict_entry *e, std::string_view new_key, dict_entry *replaced);

void dict_resize_if_needed(dict *d);
void dict_evict_lru(dict *d);

// Counters of the keyspace's life (0 for a null dict): records removed by
// the memory limit, records removed because their expiry passed (on contact
// or by the sweep), and records carrying an expiry now (expired ones not yet
// removed included). Deletions, overwrites and flushes count as neither;
// dict_flush keeps the counts.
uint64_t evicted_keys(const dict *d);
uint64_t expired_keys(const dict *d);
uint64_t expiring_keys(const dict *d);
void free_entry(dict *d, dict_entry *e);  // releases charges and frees; does not unlink
void entry_unlink(dict *d, std::string_view key, dict_entry *e);
// Unlinks a record whose bucket and predecessor (null for the chain head) the
// caller already knows, frees it and decrements count.
void entry_unlink_at(dict *d, uint64_t bucket, dict_entry *prev, dict_entry *e);
void entry_convert_type(dict *d, dict_entry *e);

// Sets or clears (at_ms <= 0) a record's expiry and keeps the expiry index
// in step. Every write of expire_at_ms goes through here.
void entry_set_expire(dict *d, dict_entry *e, int64_t at_ms);

// Records an access at `now`. Every write of last_access_ms goes through
// here: the eviction index stays valid without any work while the time
// moves forward, and only a clock that stepped back below the stored time
// costs an index update.
void lru_lower(dict *d, dict_entry *e, int64_t now);
inline void entry_touch(dict *d, dict_entry *e, int64_t now) {
    if (now < e->last_access_ms && e->lru_slot != kNoSlot) lru_lower(d, e, now);
    e->last_access_ms = now;
}

// Accounting: add, and subtract stopping at 0.
inline void charge(dict *d, uint64_t n) { d->used_memory += n; }
inline void release(dict *d, uint64_t n) { d->used_memory = n > d->used_memory ? 0 : d->used_memory - n; }
// The same on behalf of one record: used_memory and the record's own charge
// move together. Every byte charged for a record goes through these; only the
// bucket array and the dict header are charged to the dict itself. A string
// record's charge follows from its key and value, so only collections keep
// a figure.
inline void charge_entry(dict *d, dict_entry *e, uint64_t n) {
    charge(d, n);
    if (is_collection(e->type)) entry_collection(e).charge += n;
}
inline void release_entry(dict *d, dict_entry *e, uint64_t n) {
    release(d, n);
    if (!is_collection(e->type)) return;
    uint64_t &c = entry_collection(e).charge;
    c = n > c ? 0 : c - n;
}
// What the record costs in used_memory: what freeing it releases.
inline uint64_t entry_charge(const dict_entry *e) {
    const uint64_t record = kKeyRecordCharge + e->key_len + kBlobOverhead;
    if (e->type == TYPE_STRING) return record + entry_string(e).size() + kBlobOverhead;
    return is_collection(e->type) ? entry_collection(e).charge : record;
}

// The live key's own charge, 0 when the key is missing or expired. A peek:
// it neither refreshes the access time nor removes an expired record.
uint64_t dict_entry_charge(const dict *d, std::string_view key);

// Every slot array is accounted as doubling from kFirstSlots slots and never
// shrinking while its record lives.
inline constexpr int64_t kFirstSlots = 4;
// The slot charge that `more` elements joining an array of `cap` accounted
// slots holding `count` elements would add.
inline uint64_t slot_growth(int64_t cap, int64_t count, uint64_t more, uint64_t slot_size) {
    const uint64_t need = static_cast<uint64_t>(count) + more;
    uint64_t grown = static_cast<uint64_t>(cap);
    while (grown < need) grown = grown == 0 ? kFirstSlots : grown * 2;
    return (grown - static_cast<uint64_t>(cap)) * slot_size;
}
// The slot charge `more` new elements would add to the collection of the
// given kind under key (a missing key counts as an empty one). A peek, like
// dict_entry_charge; 0 for a string or another kind.
uint64_t dict_slot_growth(const dict *d, std::string_view key, uint32_t type, uint64_t more);
// The slot charge of a new collection of the given kind holding n elements.
uint64_t fresh_slot_charge(uint32_t type, uint64_t n);

// A string record's value always costs its length + kBlobOverhead, the empty
// value included, so every set, replace, copy and free balances exactly.
// A value of up to kInlineValueMax bytes that fits the record's room is
// kept inline; a longer one gets a heap block of its own.
//
// string_install adopts `owned` (a stored_copy-style buffer or null for
// len 0) as the new value of a string record, releasing the old one.
void string_install(dict *d, dict_entry *e, char *owned, uint64_t len);
// Copies len bytes (which may be the record's own value) in as the new value
// of a string record; false (value unchanged) when memory is short.
bool string_assign(dict *d, dict_entry *e, const char *data, uint64_t len);

// Stores `owned` (adopted, as string_install) as the string value of key with
// the given absolute expiry (<= 0: none), converting or creating the record,
// then runs the eviction pass. False when the record cannot be created (the
// buffer is freed).
bool store_string(dict *d, std::string_view key, char *owned, uint64_t len, int64_t expire_at_ms);
// The same, copying the value's bytes: a short value goes straight into its
// record without a buffer of its own.
bool store_string_copy(dict *d, std::string_view key, std::string_view value, int64_t expire_at_ms);

// Observer of key changes, for optimistic transactions: `changed` is called
// with the key of every record whose value or expiry changes, that is
// created, or that is removed (deleted, emptied, overwritten by a rename,
// expired, evicted or flushed), while the change happens; it must not call
// back into the dict. A null `changed` means nobody listens.
struct key_change_listener {
    void (*changed)(void *context, std::string_view key) = nullptr;
    void *context = nullptr;
};
// Sets (or, with a default listener, clears) the dict's one listener.
void set_key_change_listener(dict *d, const key_change_listener &listener);

// Test seam: when set, current_time_ms returns this clock instead of the
// wall clock. Internal, never exported.
using clock_fn = int64_t (*)();
void set_test_clock(clock_fn fn);

// ---- per-kind payload hooks (one set per collection source) ---------------
// *_free drops the payload and releases its charges (the record stays);
// *_copy deep-copies src's payload into dst (a fresh record of the same kind),
// charging dst's dict; false when memory runs out; *_length counts elements.

void list_free(dict *d, dict_entry *e);
bool list_copy(dict *d, const dict_entry *src, dict_entry *dst);
int64_t list_length(const dict_entry *e);
void hash_free(dict *d, dict_entry *e);
bool hash_copy(dict *d, const dict_entry *src, dict_entry *dst);
int64_t hash_length(const dict_entry *e);
void set_free(dict *d, dict_entry *e);
bool set_copy(dict *d, const dict_entry *src, dict_entry *dst);
int64_t set_length(const dict_entry *e);
void zset_free(dict *d, dict_entry *e);
bool zset_copy(dict *d, const dict_entry *src, dict_entry *dst);
int64_t zset_length(const dict_entry *e);
// The accounted slot charge `more` new elements would add to e's payload (e
// may be null: an empty collection).
uint64_t list_slot_growth(const dict_entry *e, uint64_t more);
uint64_t hash_slot_growth(const dict_entry *e, uint64_t more);
uint64_t set_slot_growth(const dict_entry *e, uint64_t more);
uint64_t zset_slot_growth(const dict_entry *e, uint64_t more);

// ---- binary-safe entry points ---------------------------------------------
// Each has the same name, parameters and result codes as the exported
// function of tolve.h, with keys as std::string_view and lists of keys as
// spans. The exported wrappers handle null key pointers themselves.

using key_list = std::span<const std::string_view>;

// For the exported wrappers of key-list operations: runs op on views of a
// caller's array of nkeys NUL-terminated keys. `invalid` answers a null
// array or a null key (a bad entry must never turn into the empty key) and
// memory running out; nkeys <= 0 gives op an empty list.
template <class R, class F>
R with_key_views(int nkeys, const char **keys, R invalid, F &&op) noexcept {
    try {
        std::vector<std::string_view> views;
        if (nkeys > 0) {
            if (keys == nullptr) return invalid;
            views.reserve(static_cast<size_t>(nkeys));
            for (int i = 0; i < nkeys; ++i) {
                if (keys[i] == nullptr) return invalid;
                views.emplace_back(keys[i]);
            }
        }
        return op(key_list(views));
    } catch (...) {
        return invalid;
    }
}

// strings and key-level (strings.cpp)
int dict_set_string(dict *d, std::string_view key, const char *value, uint64_t len, int32_t seconds);
int dict_set_string_ifabsent(dict *d, std::string_view key, const char *value, uint64_t len, int32_t seconds);
int dict_set_string_ifexists(dict *d, std::string_view key, const char *value, uint64_t len, int32_t seconds);
int32_t dict_append_string(dict *d, std::string_view key, const char *data, uint64_t len);
int64_t dict_setrange(dict *d, std::string_view key, int64_t offset, const char *data, uint64_t len);
const char *dict_get_string(dict *d, std::string_view key, uint64_t *out_len);
int dict_get_string_copy(dict *d, std::string_view key, char **out, uint64_t *out_len);
char *dict_get_string_replace(dict *d, std::string_view key, const char *value, uint64_t len,
                              uint64_t *out_old_len);
int dict_set_getdel(dict *d, std::string_view key, char **out, uint64_t *out_len);
int32_t dict_strlen(dict *d, std::string_view key);
char *dict_getrange(dict *d, std::string_view key, int64_t start, int64_t end, uint64_t *out_len);
const char *dict_type_name(dict *d, std::string_view key);
// The name of a kind code: "string", "list", "hash", "set", "zset"; "none"
// for TYPE_NONE and any other code.
const char *kind_name(uint32_t type);
int dict_del(dict *d, std::string_view key);
int dict_exists(dict *d, std::string_view key);
int dict_expire_ms(dict *d, std::string_view key, int64_t ms);
int dict_expire(dict *d, std::string_view key, int32_t seconds);
int dict_persist(dict *d, std::string_view key);
int64_t dict_ttl(dict *d, std::string_view key);
int64_t dict_pttl(dict *d, std::string_view key);
int64_t dict_last_accessed_ms(dict *d, std::string_view key);

// bitmaps (bitmaps.cpp)
int dict_setbit(dict *d, std::string_view key, int64_t offset, int value, int *out_old);
int dict_getbit(dict *d, std::string_view key, int64_t offset, int *out_bit);
int64_t dict_bitcount(dict *d, std::string_view key, int64_t start, int64_t end, int has_range, int is_bit);
int64_t dict_bitpos(dict *d, std::string_view key, int bit, int64_t start, int64_t end, int has_range,
                    int is_bit);

// The internal string lookup of the bit operations: the string record (a hit),
// wrong_kind_entry() for another kind (a miss), null when missing.
dict_entry *bit_entry(dict *d, std::string_view key);
inline dict_entry *wrong_kind_entry() { return reinterpret_cast<dict_entry *>(1); }
// Normalises an inclusive (start, end) range over n > 0 bytes, counted in bits
// when is_bit; false when the range is empty.
bool bitnorm_range(uint64_t n, int64_t start, int64_t end, int is_bit, int64_t *out_start, int64_t *out_end);
// Number of one bits of each byte value.
inline constexpr std::array<int32_t, 256> popcount8 = [] {
    std::array<int32_t, 256> t{};
    for (int i = 1; i < 256; ++i) t[i] = (i & 1) + t[i >> 1];
    return t;
}();

// walking and whole keys (walk.cpp)
int glob_match(std::string_view pattern, std::string_view text);
int dict_keys(dict *d, std::string_view pattern, dict_blob **out, int *out_count);
int dict_scan(dict *d, uint64_t *cursor, std::string_view pattern, int count, dict_blob **out, int *out_count);
int dict_rename(dict *d, std::string_view src, std::string_view dst, int only_if_absent);
int dict_copy(dict *d, std::string_view src, std::string_view dst, int replace);
int dict_key_type(dict *d, std::string_view key);
int32_t dict_key_count(dict *d, std::string_view key);

// lists (list.cpp)
int64_t dict_lpush(dict *d, std::string_view key, const char *data, uint64_t len);
int64_t dict_rpush(dict *d, std::string_view key, const char *data, uint64_t len);
int64_t dict_lpushx(dict *d, std::string_view key, const char *data, uint64_t len);
int64_t dict_rpushx(dict *d, std::string_view key, const char *data, uint64_t len);
int64_t dict_llen(dict *d, std::string_view key);
char *dict_lpop(dict *d, std::string_view key, uint64_t *out_len);
char *dict_rpop(dict *d, std::string_view key, uint64_t *out_len);
int dict_lpop_count(dict *d, std::string_view key, int count, dict_blob **out, int *out_count);
int dict_rpop_count(dict *d, std::string_view key, int count, dict_blob **out, int *out_count);
int dict_lrange(dict *d, std::string_view key, int start, int stop, dict_blob **out, int *out_count);
int dict_lindex(dict *d, std::string_view key, int index, char **out, uint64_t *out_len);
int dict_lset(dict *d, std::string_view key, int index, const char *data, uint64_t len);
int dict_lrem(dict *d, std::string_view key, int count, const char *data, uint64_t len);
int64_t dict_linsert(dict *d, std::string_view key, int before, const char *pivot, uint64_t pivot_len,
                     const char *element, uint64_t element_len);
int64_t dict_lpos(dict *d, std::string_view key, const char *element, uint64_t element_len, int64_t rank,
                  int64_t count, int has_count, int64_t maxlen, int has_maxlen, int64_t *positions,
                  int *out_npositions);
int dict_lmpop(dict *d, key_list keys, int from_left, int64_t count, dict_blob **out, int *out_count);
int dict_ltrim(dict *d, std::string_view key, int64_t start, int64_t stop);

// hashes (hash.cpp)
int dict_hset(dict *d, std::string_view key, const char *field, uint64_t field_len, const char *value,
              uint64_t value_len);
int dict_hget(dict *d, std::string_view key, const char *field, uint64_t field_len, char **out, uint64_t *out_len);
int dict_hget_field(dict *d, std::string_view key, const char *field, uint64_t field_len, char **out,
                    uint64_t *out_len);
int dict_hdel(dict *d, std::string_view key, int n, const char **fields, const uint64_t *field_lens);
int dict_hlen(dict *d, std::string_view key);
int dict_hexists(dict *d, std::string_view key, const char *field, uint64_t field_len);
int dict_hgetall(dict *d, std::string_view key, dict_blob **out, int *out_count);
int dict_hkeys(dict *d, std::string_view key, dict_blob **out, int *out_count);
int dict_hvals(dict *d, std::string_view key, dict_blob **out, int *out_count);
int dict_hstrlen(dict *d, std::string_view key, const char *field, uint64_t field_len);
int dict_hincrby(dict *d, std::string_view key, const char *field, uint64_t field_len, int64_t increment,
                 int64_t *out_result);
int dict_hincrbyfloat(dict *d, std::string_view key, const char *field, uint64_t field_len, double increment,
                      double *out_result);
int dict_hscan(dict *d, std::string_view key, uint64_t *cursor, int count, dict_blob **out, int *out_count);
int dict_hrandfield(dict *d, std::string_view key, int64_t count, int with_values, dict_blob **out, int *out_count);

// sets (set.cpp)
int dict_sadd(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens);
int dict_srem(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens);
int dict_scard(dict *d, std::string_view key);
int dict_sismember(dict *d, std::string_view key, const char *member, uint64_t len);
int dict_smove(dict *d, std::string_view src, std::string_view dst, const char *member, uint64_t len);
int dict_srandmember(dict *d, std::string_view key, int count, dict_blob **out, int *out_count);
int dict_spop(dict *d, std::string_view key, int64_t count, dict_blob **out, int *out_count);
int dict_sdiff(dict *d, key_list keys, dict_blob **out, int *out_count);
int dict_sinter(dict *d, key_list keys, dict_blob **out, int *out_count);
int dict_sunion(dict *d, key_list keys, dict_blob **out, int *out_count);
int dict_sstore(dict *d, std::string_view dst, int op, key_list keys);
int dict_sscan(dict *d, std::string_view key, uint64_t *cursor, int count, dict_blob **out, int *out_count);
int64_t dict_sintercard(dict *d, key_list keys, int64_t limit, int *out_wrong_kind);

// sorted sets (zset.cpp)
int dict_zadd(dict *d, std::string_view key, int flags, const char *member, uint64_t len, double *out_value,
              double score);
int dict_zincrby(dict *d, std::string_view key, const char *member, uint64_t len, double *out_score,
                 double increment);
int dict_zrem(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens);
int dict_zscore(dict *d, std::string_view key, const char *member, uint64_t len, double *out_score);
int dict_zmscore(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens,
                 double *out_scores, int *out_found);
int dict_zcard(dict *d, std::string_view key);
int dict_zrank(dict *d, std::string_view key, const char *member, uint64_t len, int reverse, int64_t *out_rank,
               double *out_score);
int dict_zrange(dict *d, std::string_view key, int64_t start, int64_t stop, int reverse, int with_scores,
                dict_blob **out_members, double **out_scores, int *out_count);
int dict_zrangebyscore(dict *d, std::string_view key, int reverse, int min_exclusive, int max_exclusive,
                       int64_t offset, double min, double max, int64_t limit, dict_blob **out_members,
                       double **out_scores, int *out_count);
int dict_zcount(dict *d, std::string_view key, int min_exclusive, int max_exclusive, double min, double max);
int dict_zscan(dict *d, std::string_view key, uint64_t *cursor, int count, dict_blob **out_members,
               double **out_scores, int *out_count);
int dict_zpop(dict *d, std::string_view key, int64_t count, int from_max, dict_blob **out_members,
              double **out_scores, int *out_count);
int64_t dict_zremrangebyrank(dict *d, std::string_view key, int64_t start, int64_t stop);
int dict_zremrangebyscore(dict *d, std::string_view key, int min_exclusive, int max_exclusive, double min,
                          double max);
int64_t dict_zrangestore(dict *d, std::string_view dst, std::string_view src, int64_t start, int64_t stop,
                         int reverse, double min, double max, int by_score, int min_exclusive, int max_exclusive,
                         int64_t offset, int64_t limit);
int dict_zrandmember(dict *d, std::string_view key, int64_t count, dict_blob **out_members, int *out_count);

}  // namespace tolve

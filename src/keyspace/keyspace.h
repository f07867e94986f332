// Internal interface of the keyspace engine.
//
// The operations at the end of this file are the engine's contract: keys,
// members and values as std::string_view (so they may contain NUL bytes),
// lists of them as spans, and a named result (results.h) for every answer.
// The server's command handlers and the host functions call them with the
// true argument lengths. The exported dict_* functions of include/tolve.h
// are the C ABI only: exports.cpp checks their pointers, calls these
// operations and maps the results to the C codes.
//
// Nothing here locks: callers serialise every call on one dict.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "keyspace/results.h"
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

// What a memcached client stores beside a string value: the 32-bit client
// flags it gave, and the record's CAS, a number fresh from the dict's counter
// at every change of the value, whatever interface made it. Kept unaligned
// (memcpy) in the last bytes of the area.
struct string_meta {
    uint32_t flags;
    uint64_t cas;
};
inline constexpr uint64_t kStringMetaBytes = 12;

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
//                string, out of line: a heap_string (copied out; see heap_string_slot)
//                list/hash/set/zset:  a collection_area
//   end - 12   string with has_meta: its string_meta (client flags, CAS)
//
// So a short key with a value of up to kInlineValueMax bytes costs one
// allocation. The key comes first so that a lookup reads the chain link,
// the length and the key bytes from the start of the block. A string
// record's charge is derived (record + key + value, as freeing releases
// it); a collection keeps its own in its area.
struct dict_entry {
    dict_entry *next = nullptr;  // bucket chain
    int64_t last_access_ms = 0;  // LRU time. Change it only through entry_touch.
    int64_t expire_at_ms = 0;    // absolute expiry; <= 0 = none. Change it only through entry_set_expire.
    uint32_t key_len = 0;
    uint32_t expiry_slot = tolve::kNoSlot;  // position in the expiry index
    uint32_t lru_slot = tolve::kNoSlot;     // position in the eviction index, while it exists
    uint8_t type = TYPE_NONE;               // kind code
    uint8_t room = 0;                       // bytes of the value area
    uint8_t area_pad : 3 = 0;               // bytes between the key's zero byte and the value area (< 8)
    // A string whose area ends in a string_meta. Only records that a
    // memcached client gave flags or asked the CAS of carry one, so keys
    // written and read through DAVU alone pay nothing for it.
    uint8_t has_meta : 1 = 0;
    // The state memcached's meta commands keep per item, for strings: the
    // value was read since it was written (mg's h), it is marked stale (md
    // with I; mg then reports X), one client was told it won the right to
    // recache it (W; later readers see Z), and it was stored under a base64
    // key (mg's k then returns the key encoded). Any change of the value
    // clears all four, since a new value is a new item.
    uint8_t item_fetched : 1 = 0;
    uint8_t item_stale : 1 = 0;
    uint8_t item_token_sent : 1 = 0;
    uint8_t item_key_binary : 1 = 0;
    uint8_t inline_len = 0;  // string: inline value length, or kOutOfLine
};
static_assert(sizeof(dict_entry) == 40, "the record header is laid out by hand");

namespace tolve {

inline std::string_view blob_view(const dict_blob &b) { return {b.data ? b.data : "", static_cast<size_t>(b.len)}; }

// ---- the parts of a record ---------------------------------------------------

inline bool is_collection(uint32_t type) { return type >= TYPE_LIST && type <= TYPE_ZSET; }

inline char *entry_key_bytes(const dict_entry *e) { return const_cast<char *>(reinterpret_cast<const char *>(e + 1)); }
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

// Bytes of the area a string value may use: the meta, if any, sits behind them.
inline uint64_t entry_value_room(const dict_entry *e) { return e->room - (e->has_meta ? kStringMetaBytes : 0); }

// Where an out-of-line value's heap_string sits in the area: the first
// 8-byte-aligned spot (every string record has the room for it), so that
// leak checkers, which look for pointers at aligned addresses, see the
// value's block.
inline unsigned char *heap_string_slot(const dict_entry *e) {
    unsigned char *area = entry_area(e);
    const size_t misalign = reinterpret_cast<uintptr_t>(area) % alignof(heap_string);
    const size_t skip = misalign ? alignof(heap_string) - misalign : 0;
    return skip + sizeof(heap_string) <= entry_value_room(e) ? area + skip : area;
}

// A string record's meta; flags 0 and CAS 0 for a record without one.
inline string_meta entry_meta(const dict_entry *e) {
    string_meta m{0, 0};
    if (!e->has_meta) return m;
    const unsigned char *at = entry_area(e) + e->room - kStringMetaBytes;
    std::memcpy(&m.flags, at, sizeof m.flags);
    std::memcpy(&m.cas, at + sizeof m.flags, sizeof m.cas);
    return m;
}
inline void entry_put_meta(dict_entry *e, const string_meta &m) {
    unsigned char *at = entry_area(e) + e->room - kStringMetaBytes;
    std::memcpy(at, &m.flags, sizeof m.flags);
    std::memcpy(at + sizeof m.flags, &m.cas, sizeof m.cas);
}
inline uint32_t entry_client_flags(const dict_entry *e) { return entry_meta(e).flags; }
inline heap_string entry_heap_string(const dict_entry *e) {
    heap_string h;
    std::memcpy(&h, heap_string_slot(e), sizeof h);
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
// dict_blob_set, current_time_ms, dict_randomkey, ...) have no internal
// form: call them as declared in tolve.h (the using-declarations let tolve::
// qualified calls reach the same functions).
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
dict_entry *find_entry(dict *d, std::string_view key, uint64_t *out_bucket = nullptr, dict_entry **out_prev = nullptr);

// Result of looking a key up as one kind of value.
struct kind_lookup {
    dict_entry *entry = nullptr;  // the record, null when missing or another kind
    bool wrong_kind = false;      // the key exists and holds another kind
};

// The same lookup without the access refresh, for reads that must see the
// access before them or must not count as one (memcached's h, l and u).
dict_entry *find_entry_untouched(dict *d, std::string_view key);

// Looks key up as a record of the given kind (a TYPE_* code), through
// find_entry; a null dict finds nothing.
kind_lookup find_kind(dict *d, std::string_view key, uint32_t type);

// Creation path for a key whose lookup just failed: grows the buckets if
// needed, links an empty record of the given kind at the head of its chain
// and charges the record and the key. A string record is sized to hold a
// value of value_len bytes inline when it is short enough. Null when the
// record cannot be allocated (or the dict holds kMaxRecords). `meta` gives
// a string record a string_meta from the start.
dict_entry *create_entry(dict *d, std::string_view key, uint32_t type, uint64_t value_len = 0, bool meta = false);

// Moves a live record to a new key: a new block with the record's value,
// expiry and access time, relinked at the head of the new key's chain; the
// old block is freed. `replaced` (or null) is the record new_key holds now,
// unlinked and freed first. Null (nothing changed) when memory is short.
dict_entry *entry_rename(dict *d, dict_entry *e, std::string_view new_key, dict_entry *replaced);

void resize_if_needed(dict *d);
void evict_lru(dict *d);

// ---- client flags and CAS (store.cpp) ------------------------------------
// Every change of a string's value (any interface) resets its flags to 0
// and, when it carries a meta, gives it a fresh CAS; a change of expiry or
// an access keeps both, as memcached's touch does.

// Called by every path that changes a string record's value bytes.
void string_value_changed(dict *d, dict_entry *e);
// Gives a live string record a meta (moving it to a larger block, in place
// in its chain) when it has none: the record, possibly moved, or null when
// memory is short (e is then unchanged). A record that gains a meta gets a
// fresh CAS.
dict_entry *entry_with_meta(dict *d, dict_entry *e);
// The record's CAS, giving it a meta first: a CAS once handed out must
// change with the value. 0 when memory is short.
uint64_t entry_cas(dict *d, dict_entry *&e);
// Draws a fresh CAS for a string record whose value stays (memcached's
// invalidation marks an item stale this way); false when memory is short.
// e may move.
bool entry_renew_cas(dict *d, dict_entry *&e);
// Sets a string record's client flags (a meta is only added for flags
// other than 0); false when memory is short. e may move.
bool entry_set_client_flags(dict *d, dict_entry *&e, uint32_t flags);

// Counters of the keyspace's life (0 for a null dict): records removed by
// the memory limit, records removed because their expiry passed (on contact
// or by the sweep), and records carrying an expiry now (expired ones not yet
// removed included). Deletions, overwrites and flushes count as neither;
// dict_flush keeps the counts.
uint64_t evicted_keys(const dict *d);
uint64_t expired_keys(const dict *d);
uint64_t expiring_keys(const dict *d);
// Linked records of one kind (a TYPE_* code), expired ones not yet removed
// included, as count counts them; 0 for a null dict or another code. Kept
// as the records change, so reading it costs no walk.
uint64_t keys_of_kind(const dict *d, uint32_t type);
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

// The live record for key without touching it: no access refresh, no
// removal of an expired match (which then reads as missing).
const dict_entry *peek_live(const dict *d, std::string_view key);

// While held, the bucket array keeps its size (the load factor may rise
// above 1), so every key stays in the bucket it is in now. A walk that must
// know which keys it has already passed (the command-log rewrite) holds it;
// the first creation after the release grows the table as usual.
void hold_resize(dict *d, bool held);

// The elements of a collection record in the order its kind keeps them,
// without touching the record: a list's elements head to tail (second
// empty), a hash's fields and values in insertion order, a set's members
// (second empty), a sorted set's members in score order with their scores.
// A string record has no elements.
//
// A visit starts at a position (0: the first element) and shows at most
// `most` elements; it returns the position to continue from, or kVisitEnd
// when no element is left. Positions are the kind's own (a list index, a
// hash's or set's slot, a sorted set's rank) and stay valid only while the
// record does not change, so a walk in pieces restarts a record that did.
inline constexpr uint64_t kVisitEnd = UINT64_MAX;
struct element_visitor {
    void (*element)(void *context, std::string_view first, std::string_view second, double score) = nullptr;
    void *context = nullptr;
};
uint64_t visit_elements(const dict_entry *e, uint64_t from, uint64_t most, const element_visitor &v);
uint64_t list_visit(const dict_entry *e, uint64_t from, uint64_t most, const element_visitor &v);
uint64_t hash_visit(const dict_entry *e, uint64_t from, uint64_t most, const element_visitor &v);
uint64_t set_visit(const dict_entry *e, uint64_t from, uint64_t most, const element_visitor &v);
uint64_t zset_visit(const dict_entry *e, uint64_t from, uint64_t most, const element_visitor &v);
// Elements of a collection record (0 for a string).
int64_t element_count(const dict_entry *e);

// The live key's own charge, 0 when the key is missing or expired. A peek:
// it neither refreshes the access time nor removes an expired record.
uint64_t key_charge(const dict *d, std::string_view key);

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
// key_charge; 0 for a string or another kind.
uint64_t key_slot_growth(const dict *d, std::string_view key, uint32_t type, uint64_t more);

// ---- the memory limit (store.cpp) -------------------------------------------
// A write is refused before it changes anything when the key it writes would
// cost more by itself than the limit leaves beside the dict header and the
// bucket array: such a key could never stay, and the eviction pass would
// empty the whole cache, the new key included, after the write had reported
// success. Every other write goes ahead and eviction makes room as usual.

// Charge of one stored byte string of len bytes.
inline constexpr uint64_t blob_charge(uint64_t len) { return len + kBlobOverhead; }

// How one write changes the key it writes to.
struct key_write {
    uint32_t type = TYPE_NONE;  // kind the key holds after the write
    uint64_t bytes = 0;         // blob charges of what the write stores
    uint64_t elements = 0;      // collection elements (pairs, members) it adds
    bool replaces = false;      // the key's old value goes first
};

// A string write of a value of len bytes: it replaces whatever the key held.
inline key_write string_write(uint64_t len) { return {TYPE_STRING, blob_charge(len), 0, true}; }

// True when d has a memory limit, so that would_fit can refuse anything;
// lets a writer skip working out what it adds when nothing can be refused.
bool memory_limited(const dict *d);

// False when d has a memory limit and the key's charge after the write w
// can never fit under it. That charge is the key's charge now (a new record
// and key when it is missing or w replaces it) plus w.bytes plus the slot
// growth of w.elements new elements; beside it the dict always charges its
// header and bucket array, which a new key may double. A key of another kind
// than w.type fits (unless w replaces it): the write's own wrong-kind answer
// comes first. A peek: nothing is touched or removed.
bool would_fit(const dict *d, std::string_view key, const key_write &w);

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
// The same with client flags (a new record gets its meta at once when the
// flags are not 0): the record stored, or null when memory is short or the
// store's own eviction removed it.
dict_entry *store_string_flagged(dict *d, std::string_view key, std::string_view value, int64_t expire_at_ms,
                                 uint32_t flags);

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

// Told each key the store removes because it expired (on lookup or in the
// sweep), just before its record goes. The server logs the removal, so that
// a replay of the command log meets it where it happened: a later write to
// the key then finds it gone, as it did when it was made.
// Unlike the change listener it is told only of expiry, and is kept for the
// life of the dict.
void set_expiry_listener(dict *d, const key_change_listener &listener);
// While held, records past their expiry stay and read as live, and the
// sweep does nothing. The command-log replay holds expiry: the log has no
// clock, so a record that extended a key's lifetime must still find the
// key its earlier record gave a time that has passed by now; the sweep
// after the replay removes what has really expired.
void hold_expiry(dict *d, bool held);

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

// ---- operations ------------------------------------------------------------
// The engine's own contract, binary-safe: keys, members and values are
// std::string_view (so they may contain NUL bytes), lists of them are
// spans, and every operation reports a named result (results.h). d is never
// null. The exported dict_* functions of tolve.h are a thin C face over
// these (exports.cpp), which alone turns results into the C codes.

// Page size of the scans when no valid count is given.
inline constexpr int kDefaultScanCount = 10;

// strings and key-level (strings.cpp)
// Values are binary-safe and an empty value is a value. Reads count a hit
// for a string and a miss otherwise.

// No string grows past this many bytes (536870912).
inline constexpr uint64_t kMaxStringLength = uint64_t{1} << 29;

// Stores value (seconds > 0: expiring that many seconds from now); the old
// value of any kind goes.
result string_set(dict *d, std::string_view key, std::string_view value, int32_t seconds);
// The same only when the key is missing (not_done otherwise) or only when
// it exists (missing otherwise).
result string_set_if_absent(dict *d, std::string_view key, std::string_view value, int32_t seconds);
result string_set_if_exists(dict *d, std::string_view key, std::string_view value, int32_t seconds);
counted string_append(dict *d, std::string_view key, std::string_view data);  // the new length
// Writes data at offset, zero-filling any gap: the new length; out_of_range
// for a negative offset, too_large past the size limit.
counted string_set_range(dict *d, std::string_view key, int64_t offset, std::string_view data);
// The value, borrowed until the keyspace next changes.
outcome<std::string_view> string_get(dict *d, std::string_view key);
result string_get_copy(dict *d, std::string_view key, owned_bytes &out);
// Stores value and hands out a copy of the old one (GETSET).
result string_swap(dict *d, std::string_view key, std::string_view value, owned_bytes &old);
// Hands out a copy and deletes the key (GETDEL); no_memory keeps the key.
result string_take(dict *d, std::string_view key, owned_bytes &out);
counted string_length(dict *d, std::string_view key);  // missing for a missing key
// A copy of the bytes from start to end inclusive (negative = from the end);
// ok with nothing in out for an empty range.
result string_range(dict *d, std::string_view key, int64_t start, int64_t end, owned_bytes &out);

// The name of a kind code: "string", "list", "hash", "set", "zset"; "none"
// for TYPE_NONE and any other code.
const char *kind_name(uint32_t type);
const char *key_type_name(dict *d, std::string_view key);
bool key_delete(dict *d, std::string_view key);  // true when the key was there
bool key_exists(dict *d, std::string_view key);
// Sets the key to expire ms from now (ms <= 0: clears its expiry); false
// when the key is missing.
bool key_expire_ms(dict *d, std::string_view key, int64_t ms);
bool key_persist(dict *d, std::string_view key);  // true when an expiry was cleared
// Time left in ms (or whole seconds, rounded up) as TTL answers it: -2 for
// a missing key, -1 for a key without expiry.
int64_t key_pttl(dict *d, std::string_view key);
int64_t key_ttl(dict *d, std::string_view key);
int64_t key_last_accessed_ms(dict *d, std::string_view key);

// bitmaps (bitmaps.cpp)
// Bit offsets are below 2^32.
inline constexpr int64_t kMaxBitOffset = (int64_t{1} << 32) - 1;
// A range of a string for the bit reads: all of it unless given, counted in
// bytes or (in_bits) bits; negative ends count from the end.
struct bit_range {
    int64_t start = 0, end = -1;
    bool given = false;
    bool in_bits = false;
};
// Sets or clears the bit at offset, growing the string: the old bit;
// out_of_range for an offset outside 0..kMaxBitOffset.
outcome<int> bits_set(dict *d, std::string_view key, int64_t offset, bool value);
outcome<int> bits_get(dict *d, std::string_view key, int64_t offset);  // 0 past the end
counted bits_count(dict *d, std::string_view key, const bit_range &range);
// The first bit equal to bit, or -1. Looking for a 0 bit without a range
// finds the one just past the end when the string is all ones.
counted bits_position(dict *d, std::string_view key, int bit, const bit_range &range);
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
// '*' matches any run of bytes, '?' any one byte; everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);
// Every live key matching pattern (empty: all), borrowed.
result keys_matching(dict *d, std::string_view pattern, borrowed_blob_array &out);
// A page of up to count matching keys from walk position cursor; cursor
// becomes the next page's (0 at the end). `type` (a TYPE_* code) keeps only
// keys of that kind, skipped like keys the pattern does not match;
// TYPE_NONE keeps every kind. At most max_visited records are looked at:
// a page that reaches it ends early (fewer keys, a cursor that goes on), so
// a pattern that matches little cannot make one page walk the keyspace.
result keys_scan(dict *d, uint64_t &cursor, std::string_view pattern, int count, borrowed_blob_array &out,
                 uint32_t type = TYPE_NONE, uint64_t max_visited = UINT64_MAX);
// Moves src's value to dst (replacing it unless only_if_absent); not_done
// when dst exists and only_if_absent, missing when src does not exist.
result key_rename(dict *d, std::string_view src, std::string_view dst, bool only_if_absent);
// Copies src's value and expiry to dst; not_done when dst exists and may
// not be replaced, or is src itself.
result key_copy(dict *d, std::string_view src, std::string_view dst, bool replace);
uint32_t key_type(dict *d, std::string_view key);  // a TYPE_* code
// A string's length in bytes, a collection's in elements; 0 when missing.
int64_t key_length(dict *d, std::string_view key);

// lists (list.cpp)
// Reads of a missing key answer as an empty list; wrong_kind for another
// kind; anything that allocates may also answer no_memory.
enum class list_end { head, tail };

// The new length. A push that runs out of memory for the element leaves
// the list as it was and still answers its length.
counted list_push(dict *d, std::string_view key, list_end where, std::string_view element);
// The same only onto an existing list: 0 (nothing done) when the key is missing.
counted list_push_existing(dict *d, std::string_view key, list_end where, std::string_view element);
counted list_size(dict *d, std::string_view key);
// One element, as a caller-owned copy; missing when the list is missing or empty.
result list_pop(dict *d, std::string_view key, list_end where, owned_bytes &out);
// Up to count elements in pop order (count <= 0: none).
result list_pop_many(dict *d, std::string_view key, list_end where, int count, owned_blob_array &out);
// Copies of the elements from start to stop inclusive (negative = from the tail).
result list_range(dict *d, std::string_view key, int start, int stop, owned_blob_array &out);
// A copy of the element at index (negative = from the tail); missing when
// the key or the position is not there.
result list_index(dict *d, std::string_view key, int index, owned_bytes &out);
// missing when the key is not there, out_of_range when the index is outside.
result list_set(dict *d, std::string_view key, int index, std::string_view element);
// Removes up to |count| matches (0: all) from the head, or from the tail
// for a negative count; the number removed.
counted list_remove(dict *d, std::string_view key, int count, std::string_view element);
// Inserts before or after the first pivot: the new length; 0 for a missing
// key; missing when the pivot is not in the list.
counted list_insert(dict *d, std::string_view key, bool before, std::string_view pivot, std::string_view element);

// At most this many positions are stored by one list_position.
inline constexpr int kListMaxPositions = 4096;
// What LPOS looks for: the rank-th match (negative: from the tail), with
// has_count every match up to count (0: all), among the first maxlen
// elements looked at (0: all).
struct list_search {
    int64_t rank = 1;
    int64_t count = 0;
    bool has_count = false;
    int64_t maxlen = 0;
    bool has_maxlen = false;
};
// Without has_count: the index of the match, missing when none. With
// has_count: the matches seen; the first of them are stored in positions
// (up to its size and kListMaxPositions), npositions counts them.
counted list_position(dict *d, std::string_view key, std::string_view element, const list_search &search,
                      std::span<int64_t> positions, int &npositions);
// Pops up to count elements (at least 1) from the first key holding a
// non-empty list: the index of that key; missing when none does.
outcome<size_t> list_multi_pop(dict *d, key_list keys, list_end where, int64_t count, owned_blob_array &out);
// Keeps only the elements start .. stop (negative = from the tail, the
// range rules of list_range); a range that keeps nothing removes the key.
// ok for a list (trimmed or not), missing for a missing key.
result list_trim(dict *d, std::string_view key, int64_t start, int64_t stop);

// hashes (hash.cpp)
// Fields and values are binary-safe; an empty value is a value. Reads of a
// missing key answer as an empty hash; wrong_kind for another kind.
// 1 when the field was added, 0 when its value was replaced.
counted hash_set(dict *d, std::string_view key, std::string_view field, std::string_view value);
// The field's value, borrowed (hash_get) or as a caller-owned copy; missing
// when the key or the field is not there.
result hash_get(dict *d, std::string_view key, std::string_view field, std::string_view &out);
result hash_get_copy(dict *d, std::string_view key, std::string_view field, owned_bytes &out);
counted hash_delete(dict *d, std::string_view key, member_list fields);  // fields deleted
counted hash_size(dict *d, std::string_view key);
result hash_contains(dict *d, std::string_view key, std::string_view field);  // ok, missing or wrong_kind
// Borrowed listings in insertion order: name, value, name, value ...; the
// names; the values.
result hash_pairs(dict *d, std::string_view key, borrowed_blob_array &out);
result hash_fields(dict *d, std::string_view key, borrowed_blob_array &out);
result hash_values(dict *d, std::string_view key, borrowed_blob_array &out);
counted hash_value_length(dict *d, std::string_view key, std::string_view field);  // 0 when missing
// Adds to the number the field holds (read leniently; missing counts as 0)
// and stores the sum as its text. The integer sum wraps; a float sum that
// is not finite answers nan_or_inf (with the sum) and stores nothing.
outcome<int64_t> hash_increment(dict *d, std::string_view key, std::string_view field, int64_t increment);
outcome<double> hash_increment_float(dict *d, std::string_view key, std::string_view field, double increment);
// A page of pairs from position cursor; cursor becomes the next page's (0 at the end).
result hash_scan(dict *d, std::string_view key, uint64_t &cursor, int count, borrowed_blob_array &out);
// Random fields, borrowed: count > 0 picks min(count, fields) distinct
// ones, count < 0 picks -count that may repeat (the drawing rules of
// set_random_members), 0 none; with_values puts each field's value after it.
result hash_random_fields(dict *d, std::string_view key, int64_t count, bool with_values, borrowed_blob_array &out);

// sets (set.cpp)
// Counts and listings are ok (0 / empty for a missing key) or wrong_kind;
// anything that allocates may also answer no_memory. Listings borrow the
// members from the keyspace.
counted set_add(dict *d, std::string_view key, member_list members);     // members newly added
counted set_remove(dict *d, std::string_view key, member_list members);  // members removed
counted set_size(dict *d, std::string_view key);
// ok when the set holds member, missing when it or the key does not.
result set_contains(dict *d, std::string_view key, std::string_view member);
// ok when moved; missing when src lacks member; not_done when dst already
// held it (it leaves src all the same).
result set_move(dict *d, std::string_view src, std::string_view dst, std::string_view member);
// count > 0: up to count distinct members; count < 0: -count picks that may repeat.
result set_random_members(dict *d, std::string_view key, int count, borrowed_blob_array &out);
result set_pop(dict *d, std::string_view key, int64_t count, owned_blob_array &out);
// The combinations skip keys that are missing or of another kind.
result set_difference(dict *d, key_list keys, borrowed_blob_array &out);
result set_intersection(dict *d, key_list keys, borrowed_blob_array &out);
result set_union(dict *d, key_list keys, borrowed_blob_array &out);
// The combination an SSTORE_* op names (any other op: the union).
result set_combine(dict *d, int op, key_list keys, borrowed_blob_array &out);
// Replaces dst by the combination; the count of members stored.
counted set_store(dict *d, std::string_view dst, int op, key_list keys);
// One page from position cursor; cursor becomes the next page's (0 at the end).
result set_scan(dict *d, std::string_view key, uint64_t &cursor, int count, borrowed_blob_array &out);
// Members all the sets share, stopping at limit (> 0).
counted set_intersection_size(dict *d, key_list keys, int64_t limit);

// sorted sets (zset.cpp)
// Every operation but zset_add answers a key of another kind as a missing
// one (handlers test the kind first). Listings borrow the members; pops and
// random picks own theirs.

// A score range: min <= s <= max with either end optionally exclusive.
struct score_interval {
    double min, max;
    bool min_exclusive, max_exclusive;
};

// What one zset_add did to its member.
struct zadd_result {
    // wrong_kind or no_memory (nothing changed); not_done when a flag (NX,
    // XX, GT, LT), a NaN, or a member that could not be stored left the set
    // as it was.
    result status = result::ok;
    bool counted = false;  // counts toward ZADD's reply: added, changed under CH, or incremented
    bool changed = false;  // the member was added or given a new score
    double score = 0.0;    // the member's score now; with ZADD_INCR the sum, even a NaN one
};
// flags: ZADD_* bits.
zadd_result zset_add(dict *d, std::string_view key, int flags, std::string_view member, double score);
// zset_add with ZADD_INCR: the new score, or not_done (with the NaN sum).
outcome<double> zset_increment(dict *d, std::string_view key, std::string_view member, double increment);
counted zset_remove(dict *d, std::string_view key, member_list members);             // members removed
outcome<double> zset_score(dict *d, std::string_view key, std::string_view member);  // missing when absent
// The score of each member (nullopt when absent); scores has one slot per member.
void zset_scores(dict *d, std::string_view key, member_list members, std::span<std::optional<double>> scores);
counted zset_size(dict *d, std::string_view key);

struct zset_rank_of {
    int64_t rank = 0;  // from the lowest score, or from the highest when reversed
    double score = 0.0;
};
result zset_rank(dict *d, std::string_view key, std::string_view member, bool reverse, zset_rank_of &out);

// Items by rank (negative ranks count from the end; reversed, from the
// highest score), their scores beside them when scores is not null.
result zset_range(dict *d, std::string_view key, int64_t start, int64_t stop, bool reverse,
                  borrowed_blob_array &members, score_array *scores);
// Items whose score is in range, reversed on request, then offset
// (negative = 0) and limit (<= 0 = no limit).
result zset_range_by_score(dict *d, std::string_view key, const score_interval &range, bool reverse, int64_t offset,
                           int64_t limit, borrowed_blob_array &members, score_array *scores);
counted zset_count(dict *d, std::string_view key, const score_interval &range);
// A page of items from position cursor; cursor becomes the next page's (0 at the end).
result zset_scan(dict *d, std::string_view key, uint64_t &cursor, int count, borrowed_blob_array &members,
                 score_array &scores);
// Takes up to count items from the low end, or the high end (highest first).
result zset_pop(dict *d, std::string_view key, int64_t count, bool from_max, owned_blob_array &members,
                score_array &scores);
counted zset_remove_rank_range(dict *d, std::string_view key, int64_t start, int64_t stop);
counted zset_remove_score_range(dict *d, std::string_view key, const score_interval &range);

// What ZRANGESTORE copies: a rank range, or a score range with offset and limit.
struct zset_selection {
    bool by_score = false;
    int64_t start = 0, stop = -1;               // ranks, when !by_score
    score_interval scores{0, 0, false, false};  // when by_score
    bool reverse = false;
    int64_t offset = 0, limit = 0;  // by_score only
};
// Replaces dst by the selected items of src; the count stored.
counted zset_range_store(dict *d, std::string_view dst, std::string_view src, const zset_selection &sel);
// count > 0: up to count distinct members; count < 0: -count picks that may repeat.
result zset_random_members(dict *d, std::string_view key, int64_t count, owned_blob_array &out);

// Lexicographic ranges follow the member order, which is the item order
// when every member has the same score (otherwise they select some run of
// the items, but no particular one). One end of a range: the bottom or top
// of the order ("-" and "+"), or a member bound, inclusive ("[m") or
// exclusive ("(m"); the member bytes are borrowed from the caller.
struct lex_bound {
    enum class end { bottom, top, inclusive, exclusive };
    end kind = end::bottom;
    std::string_view member;
};
struct lex_range {
    lex_bound min{lex_bound::end::bottom, {}};
    lex_bound max{lex_bound::end::top, {}};
};
// Items whose member is in range, reversed on request, then offset and
// limit, as zset_range_by_score.
result zset_range_by_lex(dict *d, std::string_view key, const lex_range &range, bool reverse, int64_t offset,
                         int64_t limit, borrowed_blob_array &members, score_array *scores);
counted zset_lex_count(dict *d, std::string_view key, const lex_range &range);
counted zset_remove_lex_range(dict *d, std::string_view key, const lex_range &range);

// Replaces whatever dst holds by a sorted set of the given items (members
// and scores side by side; the members may point into dst itself, they are
// copied first). No items delete dst. The count stored; no_memory leaves
// dst as it was.
counted zset_store_items(dict *d, std::string_view dst, std::span<const dict_blob> members, const double *scores);

// Combinations of sorted sets and plain sets (a plain set's members count
// with score 1). Union and intersection multiply each input's scores by
// its weight and aggregate the scores a member gets from several inputs;
// the difference keeps the members of the first input that no other holds,
// with their scores. A product or sum that is not a number counts as 0.
enum class zset_combine_op { union_of, inter_of, diff_of };
enum class zset_aggregate { sum, min, max };
struct zset_combination {
    zset_combine_op op = zset_combine_op::union_of;
    key_list keys;
    std::span<const double> weights;  // one per key, or empty for all 1
    zset_aggregate aggregate = zset_aggregate::sum;
};
// The combined items in ascending (score, member) order, members borrowed
// from the inputs; wrong_kind (nothing handed out) when an input is neither
// a sorted set nor a set.
result zset_combine(dict *d, const zset_combination &c, borrowed_blob_array &members, score_array &scores);
// Size of the intersection of the inputs, counting stops at limit (> 0).
counted zset_intersection_size(dict *d, key_list keys, int64_t limit);

}  // namespace tolve

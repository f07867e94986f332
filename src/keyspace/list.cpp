// List values.
//
// A list is a ring buffer of dict_blob slots: element i lives in slot
// (head + i) mod cap. Pushes and pops at either end therefore touch one slot
// (O(1) amortised) and reading by position is O(1) + O(range). The ring's
// capacity is the very capacity that is accounted: it starts at 4 slots,
// doubles whenever an insertion finds it full (a copied list starts at its
// length), never shrinks while the record lives, and every growth charges the
// added slots at 16 bytes each. Insertions and removals in the middle shift
// the shorter side of the ring, so callers see the positions of one
// contiguous array, head first.
//
// Every element costs its length + 16 from the moment it is stored until it
// leaves the list (pop, removal, replacement or the freeing of the record),
// an empty element included, so used_memory returns exactly to its old value
// when a list is built and torn down again.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "keyspace/dict_state.h"
#include "keyspace/keyspace.h"

namespace tolve {

struct list_value {
    dict_blob *slots = nullptr;  // ring of `cap` slots; unused slots stay zeroed
    int64_t cap = 0;             // allocated (and accounted) slots
    int64_t count = 0;           // elements
    int64_t head = 0;            // slot of element 0
};

namespace {

constexpr uint64_t kListSlot = 16;
constexpr int64_t kFirstCapacity = kFirstSlots;
constexpr int64_t kMaxCapacity = int64_t{1} << 30;  // keeps counts within 32 bits
constexpr int kMaxPositions = 4096;                 // positions dict_lpos stores at most

uint64_t element_charge(const dict_blob &b) { return b.len + kBlobOverhead; }

bool same_bytes(const dict_blob &b, const char *data, uint64_t len) {
    return b.len == len && (len == 0 || std::memcmp(b.data, data, len) == 0);
}

int64_t length_of(const dict_entry *e) { return entry_list(e) ? entry_list(e)->count : 0; }

dict_blob &at(list_value &l, int64_t i) {
    int64_t s = l.head + i;
    if (s >= l.cap) s -= l.cap;
    return l.slots[s];
}

// Unwraps the ring into a larger array; false (nothing changed) when the
// array cannot be obtained.
bool grow(dict *d, dict_entry *e) {
    list_value &l = *entry_list(e);
    if (l.cap >= kMaxCapacity) return false;
    int64_t new_cap = l.cap ? l.cap * 2 : kFirstCapacity;
    auto *slots = static_cast<dict_blob *>(std::calloc(static_cast<size_t>(new_cap), sizeof(dict_blob)));
    if (!slots) return false;
    for (int64_t i = 0; i < l.count; ++i) slots[i] = at(l, i);
    std::free(l.slots);
    charge_entry(d, e, static_cast<uint64_t>(new_cap - l.cap) * kListSlot);
    l.slots = slots;
    l.cap = new_cap;
    l.head = 0;
    return true;
}

// Inserts a copy of the bytes so that it becomes element i (0 <= i <= count).
// When memory runs out (for the copy or a growth), nothing is inserted.
void insert_at(dict *d, dict_entry *e, int64_t i, const char *data, uint64_t len) {
    list_value &l = *entry_list(e);
    dict_blob element;
    if (!make_stored_blob(data, len, &element)) return;
    if (l.count >= l.cap && !grow(d, e)) {
        std::free(element.data);
        return;
    }
    if (i < l.count - i) {
        l.head = l.head ? l.head - 1 : l.cap - 1;
        for (int64_t k = 0; k < i; ++k) at(l, k) = at(l, k + 1);
    } else {
        for (int64_t k = l.count; k > i; --k) at(l, k) = at(l, k - 1);
    }
    at(l, i) = element;
    ++l.count;
    charge_entry(d, e, element_charge(element));
    entry_changed(d, e);
}

// Takes element i out of the list (the caller owns its bytes), releases its
// charge and closes the gap from the shorter side.
dict_blob remove_at(dict *d, dict_entry *e, int64_t i) {
    list_value &l = *entry_list(e);
    dict_blob out = at(l, i);
    release_entry(d, e, element_charge(out));
    entry_changed(d, e);
    if (i < l.count - 1 - i) {
        for (int64_t k = i; k > 0; --k) at(l, k) = at(l, k - 1);
        at(l, 0) = dict_blob{};
        l.head = l.head + 1 == l.cap ? 0 : l.head + 1;
    } else {
        for (int64_t k = i; k < l.count - 1; ++k) at(l, k) = at(l, k + 1);
        at(l, l.count - 1) = dict_blob{};
    }
    --l.count;
    return out;
}

void touch(dict *d, dict_entry *e) { entry_touch(d, e, current_time_ms()); }

// Unlinks and frees a list record that has lost its last element.
void drop_if_empty(dict *d, std::string_view key, dict_entry *e) {
    if (length_of(e) == 0) entry_unlink(d, key, e);
}

kind_lookup find_list(dict *d, std::string_view key) { return find_kind(d, key, TYPE_LIST); }

// Negative positions count from the tail; -1 when the position is outside.
int64_t resolve_index(int64_t index, int64_t n) {
    if (index < 0) index += n;
    return index >= 0 && index < n ? index : -1;
}

enum class end { head, tail };

// Pushes onto the list record e and runs the eviction pass; the new length.
int64_t push_onto(dict *d, dict_entry *e, const char *data, uint64_t len, end where) {
    if (!entry_list(e)) entry_list(e) = new (std::nothrow) list_value{};
    if (entry_list(e)) insert_at(d, e, where == end::head ? 0 : entry_list(e)->count, data, len);
    touch(d, e);
    int64_t length = length_of(e);
    dict_evict_lru(d);
    return length;
}

int64_t push(dict *d, std::string_view key, const char *data, uint64_t len, end where) {
    if (!d || !data) return -1;
    dict_entry *e = dict_find_entry(d, key);
    if (e && e->type != TYPE_LIST) return -1;
    if (!e && !(e = dict_create_entry(d, key, TYPE_LIST))) return -1;
    return push_onto(d, e, data, len, where);
}

int64_t push_existing(dict *d, std::string_view key, const char *data, uint64_t len, end where) {
    if (!data) return 0;
    dict_entry *e = find_list(d, key).entry;
    return e ? push_onto(d, e, data, len, where) : 0;
}

char *pop_one(dict *d, std::string_view key, uint64_t *out_len, end where) {
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return static_cast<char *>(DICT_WRONG_KIND);
    if (out_len) *out_len = 0;
    dict_entry *e = found.entry;
    if (!e || length_of(e) == 0) return nullptr;
    list_value &l = *entry_list(e);
    dict_blob b = remove_at(d, e, where == end::head ? 0 : l.count - 1);
    touch(d, e);
    drop_if_empty(d, key, e);
    // The removed buffer itself is handed out; an empty element gets a
    // one-byte allocation so that it is not mistaken for a missing key.
    char *out = b.data ? b.data : static_cast<char *>(std::malloc(1));
    if (out && out_len) *out_len = b.len;
    return out;
}

// Moves n elements (1 <= n <= length) out of the list into a new array, in
// pop order; -1 when the array cannot be allocated (nothing removed).
int move_out(dict *d, std::string_view key, dict_entry *e, int64_t n, end where, dict_blob **out, int *out_count) {
    auto *items = static_cast<dict_blob *>(std::malloc(static_cast<size_t>(n) * sizeof(dict_blob)));
    if (!items) return -1;
    list_value &l = *entry_list(e);
    for (int64_t k = 0; k < n; ++k) items[k] = remove_at(d, e, where == end::head ? 0 : l.count - 1);
    touch(d, e);
    drop_if_empty(d, key, e);
    *out = items;
    *out_count = static_cast<int>(n);
    return static_cast<int>(n);
}

int pop_many(dict *d, std::string_view key, int count, dict_blob **out, int *out_count, end where) {
    if (!out || !out_count) return -1;
    *out = nullptr;
    *out_count = 0;
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return -1;
    if (!found.entry || count <= 0) return 0;
    int64_t n = std::min<int64_t>(count, length_of(found.entry));
    if (n <= 0) return 0;
    return move_out(d, key, found.entry, n, where, out, out_count);
}

// Removes up to `limit` matches scanning from the head (from_tail false) or
// the tail, compacting the survivors in one pass; returns the number removed.
int64_t remove_matches(dict *d, dict_entry *e, const char *data, uint64_t len, int64_t limit, bool from_tail) {
    list_value &l = *entry_list(e);
    int64_t removed = 0;
    int64_t n = l.count;
    auto take = [&](dict_blob &b) {
        if (removed >= limit || !same_bytes(b, data, len)) return false;
        release_entry(d, e, element_charge(b));
        std::free(b.data);
        b = dict_blob{};
        ++removed;
        return true;
    };
    if (!from_tail) {
        int64_t w = 0;
        for (int64_t k = 0; k < n; ++k) {
            dict_blob b = at(l, k);
            if (take(b)) continue;
            at(l, w++) = b;
        }
        for (int64_t k = w; k < n; ++k) at(l, k) = dict_blob{};
    } else {
        int64_t w = n - 1;
        for (int64_t k = n - 1; k >= 0; --k) {
            dict_blob b = at(l, k);
            if (take(b)) continue;
            at(l, w--) = b;
        }
        for (int64_t k = 0; k <= w; ++k) at(l, k) = dict_blob{};
        if (removed) l.head = (l.head + removed) % l.cap;
    }
    l.count -= removed;
    if (removed > 0) entry_changed(d, e);
    return removed;
}

}  // namespace

// ---- per-kind hooks ---------------------------------------------------------

void list_free(dict *d, dict_entry *e) {
    list_value *l = entry_list(e);
    if (!l) return;
    for (int64_t i = 0; i < l->count; ++i) {
        dict_blob &b = at(*l, i);
        release_entry(d, e, element_charge(b));
        std::free(b.data);
    }
    release_entry(d, e, static_cast<uint64_t>(l->cap) * kListSlot);
    std::free(l->slots);
    delete l;
    entry_list(e) = nullptr;
}

bool list_copy(dict *d, const dict_entry *src, dict_entry *dst) {
    int64_t n = length_of(src);
    if (n == 0) return true;
    auto *l = new (std::nothrow) list_value{};
    if (!l) return false;
    l->slots = static_cast<dict_blob *>(std::calloc(static_cast<size_t>(n), sizeof(dict_blob)));
    if (!l->slots) {
        delete l;
        return false;
    }
    l->cap = n;
    for (int64_t i = 0; i < n; ++i) {
        const dict_blob &from = at(*entry_list(src), i);
        if (make_stored_blob(from.data, from.len, &l->slots[i])) continue;
        for (int64_t k = 0; k < i; ++k) std::free(l->slots[k].data);
        std::free(l->slots);
        delete l;
        return false;
    }
    l->count = n;
    charge_entry(d, dst, static_cast<uint64_t>(n) * kListSlot);
    for (int64_t i = 0; i < n; ++i) charge_entry(d, dst, element_charge(l->slots[i]));
    entry_list(dst) = l;
    return true;
}

int64_t list_length(const dict_entry *e) { return length_of(e); }

uint64_t list_slot_growth(const dict_entry *e, uint64_t more) {
    const list_value *l = e ? entry_list(e) : nullptr;
    return l ? slot_growth(l->cap, l->count, more, kListSlot) : slot_growth(0, 0, more, kListSlot);
}

// ---- operations -------------------------------------------------------------

int64_t dict_lpush(dict *d, std::string_view key, const char *data, uint64_t len) {
    return push(d, key, data, len, end::head);
}

int64_t dict_rpush(dict *d, std::string_view key, const char *data, uint64_t len) {
    return push(d, key, data, len, end::tail);
}

int64_t dict_lpushx(dict *d, std::string_view key, const char *data, uint64_t len) {
    return push_existing(d, key, data, len, end::head);
}

int64_t dict_rpushx(dict *d, std::string_view key, const char *data, uint64_t len) {
    return push_existing(d, key, data, len, end::tail);
}

int64_t dict_llen(dict *d, std::string_view key) {
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return -1;
    return found.entry ? length_of(found.entry) : 0;
}

char *dict_lpop(dict *d, std::string_view key, uint64_t *out_len) { return pop_one(d, key, out_len, end::head); }

char *dict_rpop(dict *d, std::string_view key, uint64_t *out_len) { return pop_one(d, key, out_len, end::tail); }

int dict_lpop_count(dict *d, std::string_view key, int count, dict_blob **out, int *out_count) {
    return pop_many(d, key, count, out, out_count, end::head);
}

int dict_rpop_count(dict *d, std::string_view key, int count, dict_blob **out, int *out_count) {
    return pop_many(d, key, count, out, out_count, end::tail);
}

int dict_lrange(dict *d, std::string_view key, int start, int stop, dict_blob **out, int *out_count) {
    if (!out || !out_count) return -1;
    *out = nullptr;
    *out_count = 0;
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return -1;
    if (!found.entry) return 0;
    int64_t n = length_of(found.entry);
    int64_t first = start < 0 ? int64_t{start} + n : start;
    int64_t last = stop < 0 ? int64_t{stop} + n : stop;
    if (first < 0) first = 0;
    if (last >= n) last = n - 1;
    if (first > last) return 0;
    int64_t k = last - first + 1;
    auto *items = static_cast<dict_blob *>(std::calloc(static_cast<size_t>(k), sizeof(dict_blob)));
    if (!items) return -1;
    list_value &l = *entry_list(found.entry);
    for (int64_t i = 0; i < k; ++i) {
        const dict_blob &from = at(l, first + i);
        items[i] = {caller_copy(from.data, from.len), from.len};
        if (!items[i].data) {
            free_owned_blobs(items, static_cast<uint64_t>(i));
            return -1;
        }
    }
    *out = items;
    *out_count = static_cast<int>(k);
    return static_cast<int>(k);
}

int dict_lindex(dict *d, std::string_view key, int index, char **out, uint64_t *out_len) {
    if (!out) return -1;
    *out = nullptr;
    if (out_len) *out_len = 0;
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return -1;
    if (!found.entry) return 0;
    int64_t i = resolve_index(index, length_of(found.entry));
    if (i < 0) return 0;
    const dict_blob &b = at(*entry_list(found.entry), i);
    char *copy = caller_copy(b.data, b.len);
    if (!copy) return -1;
    *out = copy;
    if (out_len) *out_len = b.len;
    return 1;
}

int dict_lset(dict *d, std::string_view key, int index, const char *data, uint64_t len) {
    if (!d || !data) return -2;
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return -2;
    if (!found.entry) return 0;
    int64_t i = resolve_index(index, length_of(found.entry));
    if (i < 0) return -1;
    dict_blob element;
    if (!make_stored_blob(data, len, &element)) return -2;  // out of memory: the old element stays
    dict_blob &slot = at(*entry_list(found.entry), i);
    release_entry(d, found.entry, slot.len);
    std::free(slot.data);
    slot = element;
    charge_entry(d, found.entry, slot.len);
    entry_changed(d, found.entry);
    touch(d, found.entry);
    return 1;
}

int dict_lrem(dict *d, std::string_view key, int count, const char *data, uint64_t len) {
    if (!d || !data) return 0;
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return -1;
    if (!found.entry || !entry_list(found.entry) || count == INT_MIN) return 0;
    int64_t limit = count == 0 ? INT64_MAX : (count < 0 ? -int64_t{count} : count);
    int64_t removed = remove_matches(d, found.entry, data, len, limit, count < 0);
    if (removed > 0) {
        touch(d, found.entry);
        drop_if_empty(d, key, found.entry);
    }
    return static_cast<int>(removed);
}

int dict_ltrim(dict *d, std::string_view key, int64_t start, int64_t stop) {
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return -1;
    if (!found.entry) return 0;
    const int64_t n = length_of(found.entry);
    if (start < 0) start = std::max<int64_t>(0, start + n);
    if (stop < 0) stop += n;
    if (stop >= n) stop = n - 1;
    // Both ends are cut where they are: O(1) per element removed.
    const int64_t drop_head = start > stop ? n : start;
    const int64_t drop_tail = start > stop ? 0 : n - 1 - stop;
    for (int64_t k = 0; k < drop_head; ++k) std::free(remove_at(d, found.entry, 0).data);
    for (int64_t k = 0; k < drop_tail; ++k) std::free(remove_at(d, found.entry, length_of(found.entry) - 1).data);
    touch(d, found.entry);
    drop_if_empty(d, key, found.entry);
    return 1;
}

int64_t dict_linsert(dict *d, std::string_view key, int before, const char *pivot, uint64_t pivot_len,
                     const char *element, uint64_t element_len) {
    if (!d || !pivot || !element) return -2;
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return -2;
    if (!found.entry) return 0;
    int64_t n = length_of(found.entry);
    for (int64_t i = 0; i < n; ++i) {
        list_value &l = *entry_list(found.entry);
        if (!same_bytes(at(l, i), pivot, pivot_len)) continue;
        insert_at(d, found.entry, before ? i : i + 1, element, element_len);
        return l.count;
    }
    return -1;
}

int64_t dict_lpos(dict *d, std::string_view key, const char *element, uint64_t element_len, int64_t rank, int64_t count,
                  int has_count, int64_t maxlen, int has_maxlen, int64_t *positions, int *out_npositions) {
    if (out_npositions) *out_npositions = 0;
    if (!d || !element) return -1;
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return -2;
    if (!found.entry) return -1;
    // Matches up to and including the skip-th are passed over.
    int64_t skip = rank > 0 ? rank - 1 : -(rank + 1);
    int64_t limit = has_maxlen && maxlen > 0 ? maxlen : INT64_MAX;
    int64_t n = length_of(found.entry);
    int64_t matches = 0;
    int stored = 0;
    for (int64_t j = 0; j < n && j < limit; ++j) {
        int64_t i = rank < 0 ? n - 1 - j : j;
        if (!same_bytes(at(*entry_list(found.entry), i), element, element_len)) continue;
        if (++matches <= skip) continue;
        if (!has_count) return i;
        if (count > 0 && stored >= count) break;
        if (stored < kMaxPositions) {
            if (positions) positions[stored] = i;
            ++stored;
            if (out_npositions) *out_npositions = stored;
        }
    }
    return has_count ? matches : -1;
}

int dict_lmpop(dict *d, key_list keys, int from_left, int64_t count, dict_blob **out, int *out_count) {
    if (!d || !out || !out_count || keys.empty()) return -1;
    *out = nullptr;
    *out_count = 0;
    for (size_t k = 0; k < keys.size(); ++k) {
        dict_entry *e = find_list(d, keys[k]).entry;
        if (!e || length_of(e) == 0) continue;
        int64_t n = std::max<int64_t>(1, std::min(count, length_of(e)));
        if (move_out(d, keys[k], e, n, from_left ? end::head : end::tail, out, out_count) < 0) return -1;
        return static_cast<int>(k);
    }
    return -1;
}

}  // namespace tolve

// ---- exported wrappers: NUL-terminated keys, each with its null-key result ---

extern "C" {

TOLVE_API int64_t dict_lpush(dict *d, const char *key, const char *data, uint64_t len) {
    return key ? tolve::dict_lpush(d, key, data, len) : -1;
}

TOLVE_API int64_t dict_rpush(dict *d, const char *key, const char *data, uint64_t len) {
    return key ? tolve::dict_rpush(d, key, data, len) : -1;
}

TOLVE_API int64_t dict_lpushx(dict *d, const char *key, const char *data, uint64_t len) {
    return key ? tolve::dict_lpushx(d, key, data, len) : 0;
}

TOLVE_API int64_t dict_rpushx(dict *d, const char *key, const char *data, uint64_t len) {
    return key ? tolve::dict_rpushx(d, key, data, len) : 0;
}

TOLVE_API int64_t dict_llen(dict *d, const char *key) { return key ? tolve::dict_llen(d, key) : 0; }

TOLVE_API char *dict_lpop(dict *d, const char *key, uint64_t *out_len) {
    if (key) return tolve::dict_lpop(d, key, out_len);
    if (out_len) *out_len = 0;
    return nullptr;
}

TOLVE_API char *dict_rpop(dict *d, const char *key, uint64_t *out_len) {
    if (key) return tolve::dict_rpop(d, key, out_len);
    if (out_len) *out_len = 0;
    return nullptr;
}

TOLVE_API int dict_lpop_count(dict *d, const char *key, int count, dict_blob **out, int *out_count) {
    return tolve::dict_lpop_count(key ? d : nullptr, key ? key : "", count, out, out_count);
}

TOLVE_API int dict_rpop_count(dict *d, const char *key, int count, dict_blob **out, int *out_count) {
    return tolve::dict_rpop_count(key ? d : nullptr, key ? key : "", count, out, out_count);
}

TOLVE_API int dict_lrange(dict *d, const char *key, int start, int stop, dict_blob **out, int *out_count) {
    return tolve::dict_lrange(key ? d : nullptr, key ? key : "", start, stop, out, out_count);
}

TOLVE_API int dict_lindex(dict *d, const char *key, int index, char **out, uint64_t *out_len) {
    return tolve::dict_lindex(key ? d : nullptr, key ? key : "", index, out, out_len);
}

TOLVE_API int dict_lset(dict *d, const char *key, int index, const char *data, uint64_t len) {
    return key ? tolve::dict_lset(d, key, index, data, len) : -2;
}

TOLVE_API int dict_lrem(dict *d, const char *key, int count, const char *data, uint64_t len) {
    return key ? tolve::dict_lrem(d, key, count, data, len) : 0;
}

TOLVE_API int dict_ltrim(dict *d, const char *key, int64_t start, int64_t stop) {
    return key ? tolve::dict_ltrim(d, key, start, stop) : 0;
}

TOLVE_API int64_t dict_linsert(dict *d, const char *key, int before, const char *pivot, uint64_t pivot_len,
                               const char *element, uint64_t element_len) {
    return key ? tolve::dict_linsert(d, key, before, pivot, pivot_len, element, element_len) : -2;
}

TOLVE_API int64_t dict_lpos(dict *d, const char *key, const char *element, uint64_t element_len, int64_t rank,
                            int64_t count, int has_count, int64_t maxlen, int has_maxlen, int64_t *positions,
                            int *out_npositions) {
    return tolve::dict_lpos(key ? d : nullptr, key ? key : "", element, element_len, rank, count, has_count, maxlen,
                            has_maxlen, positions, out_npositions);
}

TOLVE_API int dict_lmpop(dict *d, int nkeys, const char **keys, int from_left, int64_t count, dict_blob **out,
                         int *out_count) {
    return tolve::with_key_views(nkeys, keys, -1, [&](tolve::key_list k) {
        return tolve::dict_lmpop(d, k, from_left, count, out, out_count);
    });
}

}  // extern "C"

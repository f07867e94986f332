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

uint64_t element_charge(const dict_blob &b) { return b.len + kBlobOverhead; }

bool same_bytes(const dict_blob &b, std::string_view bytes) {
    return b.len == bytes.size() && (b.len == 0 || std::memcmp(b.data, bytes.data(), bytes.size()) == 0);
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
void insert_at(dict *d, dict_entry *e, int64_t i, std::string_view bytes) {
    list_value &l = *entry_list(e);
    dict_blob element;
    if (!make_stored_blob(bytes.data(), bytes.size(), &element)) return;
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

// Pushes onto the list record e and runs the eviction pass; the new length.
int64_t push_onto(dict *d, dict_entry *e, std::string_view element, list_end where) {
    if (!entry_list(e)) entry_list(e) = new (std::nothrow) list_value{};
    if (entry_list(e)) insert_at(d, e, where == list_end::head ? 0 : entry_list(e)->count, element);
    touch(d, e);
    int64_t length = length_of(e);
    evict_lru(d);
    return length;
}

// Moves n elements (1 <= n <= length) out of the list into `out`, in pop
// order; false when the array cannot be allocated (nothing removed).
bool move_out(dict *d, std::string_view key, dict_entry *e, int64_t n, list_end where, owned_blob_array &out) {
    auto *items = static_cast<dict_blob *>(std::malloc(static_cast<size_t>(n) * sizeof(dict_blob)));
    if (!items) return false;
    list_value &l = *entry_list(e);
    for (int64_t k = 0; k < n; ++k) items[k] = remove_at(d, e, where == list_end::head ? 0 : l.count - 1);
    touch(d, e);
    drop_if_empty(d, key, e);
    out.data = items;
    out.count = static_cast<int>(n);
    return true;
}

// Removes up to `limit` matches scanning from the head (from_tail false) or
// the tail, compacting the survivors in one pass; returns the number removed.
int64_t remove_matches(dict *d, dict_entry *e, std::string_view element, int64_t limit, bool from_tail) {
    list_value &l = *entry_list(e);
    int64_t removed = 0;
    int64_t n = l.count;
    auto take = [&](dict_blob &b) {
        if (removed >= limit || !same_bytes(b, element)) return false;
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

uint64_t list_visit(const dict_entry *e, uint64_t from, uint64_t most, const element_visitor &v) {
    const list_value *l = entry_list(e);
    const auto count = static_cast<uint64_t>(l ? l->count : 0);
    uint64_t i = from;
    for (uint64_t seen = 0; i < count && seen < most; ++i, ++seen)
        v.element(v.context, blob_view(at(*const_cast<list_value *>(l), static_cast<int64_t>(i))), {}, 0.0);
    return i < count ? i : kVisitEnd;
}

uint64_t list_slot_growth(const dict_entry *e, uint64_t more) {
    const list_value *l = e ? entry_list(e) : nullptr;
    return l ? slot_growth(l->cap, l->count, more, kListSlot) : slot_growth(0, 0, more, kListSlot);
}

// ---- operations -------------------------------------------------------------

counted list_push(dict *d, std::string_view key, list_end where, std::string_view element) {
    dict_entry *e = find_entry(d, key);
    if (e && e->type != TYPE_LIST) return {result::wrong_kind};
    if (!e && !(e = create_entry(d, key, TYPE_LIST))) return {result::no_memory};
    return {result::ok, push_onto(d, e, element, where)};
}

counted list_push_existing(dict *d, std::string_view key, list_end where, std::string_view element) {
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return {result::wrong_kind};
    if (!found.entry) return {result::ok, 0};
    return {result::ok, push_onto(d, found.entry, element, where)};
}

counted list_size(dict *d, std::string_view key) {
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return {result::wrong_kind};
    return {result::ok, found.entry ? length_of(found.entry) : 0};
}

result list_pop(dict *d, std::string_view key, list_end where, owned_bytes &out) {
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return result::wrong_kind;
    dict_entry *e = found.entry;
    if (!e || length_of(e) == 0) return result::missing;
    list_value &l = *entry_list(e);
    dict_blob b = remove_at(d, e, where == list_end::head ? 0 : l.count - 1);
    touch(d, e);
    drop_if_empty(d, key, e);
    // The removed buffer itself is handed out; an empty element gets a
    // one-byte allocation so that it is not mistaken for a missing key.
    std::free(out.data);
    out.data = b.data ? b.data : static_cast<char *>(std::malloc(1));
    out.len = out.data ? b.len : 0;
    return out.data ? result::ok : result::no_memory;
}

result list_pop_many(dict *d, std::string_view key, list_end where, int count, owned_blob_array &out) {
    out.reset();
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return result::wrong_kind;
    if (!found.entry || count <= 0) return result::ok;
    int64_t n = std::min<int64_t>(count, length_of(found.entry));
    if (n <= 0) return result::ok;
    return move_out(d, key, found.entry, n, where, out) ? result::ok : result::no_memory;
}

result list_range(dict *d, std::string_view key, int start, int stop, owned_blob_array &out) {
    out.reset();
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return result::wrong_kind;
    if (!found.entry) return result::ok;
    int64_t n = length_of(found.entry);
    int64_t first = start < 0 ? int64_t{start} + n : start;
    int64_t last = stop < 0 ? int64_t{stop} + n : stop;
    if (first < 0) first = 0;
    if (last >= n) last = n - 1;
    if (first > last) return result::ok;
    int64_t k = last - first + 1;
    auto *items = static_cast<dict_blob *>(std::calloc(static_cast<size_t>(k), sizeof(dict_blob)));
    if (!items) return result::no_memory;
    list_value &l = *entry_list(found.entry);
    for (int64_t i = 0; i < k; ++i) {
        const dict_blob &from = at(l, first + i);
        items[i] = {caller_copy(from.data, from.len), from.len};
        if (!items[i].data) {
            free_owned_blobs(items, static_cast<uint64_t>(i));
            return result::no_memory;
        }
    }
    out.data = items;
    out.count = static_cast<int>(k);
    return result::ok;
}

result list_index(dict *d, std::string_view key, int index, owned_bytes &out) {
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return result::wrong_kind;
    if (!found.entry) return result::missing;
    int64_t i = resolve_index(index, length_of(found.entry));
    if (i < 0) return result::missing;
    const dict_blob &b = at(*entry_list(found.entry), i);
    char *copy = caller_copy(b.data, b.len);
    if (!copy) return result::no_memory;
    std::free(out.data);
    out.data = copy;
    out.len = b.len;
    return result::ok;
}

result list_set(dict *d, std::string_view key, int index, std::string_view element) {
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return result::wrong_kind;
    if (!found.entry) return result::missing;
    int64_t i = resolve_index(index, length_of(found.entry));
    if (i < 0) return result::out_of_range;
    dict_blob stored;
    if (!make_stored_blob(element.data(), element.size(), &stored)) return result::no_memory;  // the old element stays
    dict_blob &slot = at(*entry_list(found.entry), i);
    release_entry(d, found.entry, slot.len);
    std::free(slot.data);
    slot = stored;
    charge_entry(d, found.entry, slot.len);
    entry_changed(d, found.entry);
    touch(d, found.entry);
    return result::ok;
}

counted list_remove(dict *d, std::string_view key, int count, std::string_view element) {
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return {result::wrong_kind};
    if (!found.entry || !entry_list(found.entry) || count == INT_MIN) return {result::ok, 0};
    int64_t limit = count == 0 ? INT64_MAX : (count < 0 ? -int64_t{count} : count);
    int64_t removed = remove_matches(d, found.entry, element, limit, count < 0);
    if (removed > 0) {
        touch(d, found.entry);
        drop_if_empty(d, key, found.entry);
    }
    return {result::ok, removed};
}

result list_trim(dict *d, std::string_view key, int64_t start, int64_t stop) {
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return result::wrong_kind;
    if (!found.entry) return result::missing;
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
    return result::ok;
}

counted list_insert(dict *d, std::string_view key, bool before, std::string_view pivot, std::string_view element) {
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return {result::wrong_kind};
    if (!found.entry) return {result::ok, 0};
    int64_t n = length_of(found.entry);
    for (int64_t i = 0; i < n; ++i) {
        list_value &l = *entry_list(found.entry);
        if (!same_bytes(at(l, i), pivot)) continue;
        insert_at(d, found.entry, before ? i : i + 1, element);
        return {result::ok, l.count};
    }
    return {result::missing};
}

counted list_position(dict *d, std::string_view key, std::string_view element, const list_search &search,
                      std::span<int64_t> positions, int &npositions) {
    npositions = 0;
    kind_lookup found = find_list(d, key);
    if (found.wrong_kind) return {result::wrong_kind};
    if (!found.entry) return {result::missing};
    const int64_t rank = search.rank;
    // Matches up to and including the skip-th are passed over.
    int64_t skip = rank > 0 ? rank - 1 : -(rank + 1);
    int64_t limit = search.has_maxlen && search.maxlen > 0 ? search.maxlen : INT64_MAX;
    int64_t n = length_of(found.entry);
    int64_t matches = 0;
    int stored = 0;
    for (int64_t j = 0; j < n && j < limit; ++j) {
        int64_t i = rank < 0 ? n - 1 - j : j;
        if (!same_bytes(at(*entry_list(found.entry), i), element)) continue;
        if (++matches <= skip) continue;
        if (!search.has_count) return {result::ok, i};
        if (search.count > 0 && stored >= search.count) break;
        if (stored < kListMaxPositions) {
            if (static_cast<size_t>(stored) < positions.size()) positions[static_cast<size_t>(stored)] = i;
            ++stored;
            npositions = stored;
        }
    }
    if (!search.has_count) return {result::missing};
    return {result::ok, matches};
}

outcome<size_t> list_multi_pop(dict *d, key_list keys, list_end where, int64_t count, owned_blob_array &out) {
    out.reset();
    for (size_t k = 0; k < keys.size(); ++k) {
        dict_entry *e = find_list(d, keys[k]).entry;
        if (!e || length_of(e) == 0) continue;
        int64_t n = std::max<int64_t>(1, std::min(count, length_of(e)));
        if (!move_out(d, keys[k], e, n, where, out)) return {result::no_memory};
        return {result::ok, k};
    }
    return {result::missing};
}

}  // namespace tolve

// Set values.
//
// Callers see one array of members in insertion order: an add appends, a
// removal closes its gap so the others keep their relative order, and SSCAN
// cursors, the random picks and every multi-member result use positions in
// that array. The payload keeps exactly that sequence while staying fast:
//  - every slot carries an insertion stamp that grows along the array, and a
//    hash index maps each member to its stamp, so membership and add are
//    O(1) on average and a member's slot is found by binary search on the
//    stamps, never by scanning the members;
//  - a removal only turns its slot into a hole; a Fenwick tree counts the
//    slots still holding members, so a caller-visible position maps to its
//    slot in O(log n) with holes in place. Holes are squeezed out in one
//    order-keeping pass once they outnumber the members, so removals cost
//    O(log n) amortised instead of one array shift per member removed.
// used_memory is charged as for a flat array of 16-byte slots growing 0, 4,
// 8, 16 ... and never shrinking, whatever the real containers hold.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "keyspace/dict_state.h"
#include "keyspace/keyspace.h"
#include "keyspace/member_util.h"

namespace tolve {

namespace {
constexpr uint64_t kSetSlot = 16;
}  // namespace

// One position of the member array.
struct set_slot {
    char *data;      // member bytes plus a trailing zero; null marks a hole
    uint64_t len;    // member length
    uint64_t stamp;  // insertion stamp, strictly increasing along the array

    std::string_view view() const { return {data, static_cast<size_t>(len)}; }
    dict_blob blob() const { return {data, len}; }
};

struct set_value {
    std::vector<set_slot> slots;             // insertion order, holes included
    members::member_index<uint64_t> stamps;  // member -> stamp
    std::vector<uint32_t> live;              // Fenwick tree (1-based) of the slots still holding a member
    uint64_t next_stamp = 0;
    uint64_t holes = 0;  // slots whose member was removed
    int64_t cap = 0;     // accounted slot capacity

    uint64_t size() const { return stamps.size(); }
    bool contains(std::string_view m) const { return stamps.contains(m); }

    // Appends a slot. Throws std::bad_alloc before changing anything.
    void append(const set_slot &slot) {
        if (live.empty()) live.push_back(0);
        members::reserve_one_more(live);
        slots.push_back(slot);
        // Node i covers the slots (i - lowbit(i), i].
        const size_t i = slots.size();
        live.push_back(static_cast<uint32_t>(1 + prefix(i - 1) - prefix(i - (i & (~i + 1)))));
    }

    // Turns a slot into a hole; its bytes now belong to the caller.
    void vacate(size_t index) {
        slots[index].data = nullptr;
        slots[index].len = 0;
        ++holes;
        for (size_t i = index + 1; i < live.size(); i += i & (~i + 1)) --live[i];
    }

    // Closes the holes in one order-keeping pass once they outnumber the
    // members, so they cost O(1) amortised per removal.
    void settle() {
        if (holes <= size()) return;
        std::erase_if(slots, [](const set_slot &s) { return s.data == nullptr; });
        holes = 0;
        live.assign(slots.size() + 1, 0);
        for (size_t i = 1; i < live.size(); ++i) {
            live[i] += 1;
            const size_t parent = i + (i & (~i + 1));
            if (parent < live.size()) live[parent] += live[i];
        }
    }

    // Index in `slots` of the member at a position of the caller-visible
    // array (0 .. size-1): a descent of the Fenwick tree.
    size_t index_at(uint64_t pos) const {
        size_t idx = 0;
        uint64_t rest = pos + 1;
        size_t step = 1;
        while (step * 2 < live.size()) step *= 2;
        for (; step > 0; step /= 2) {
            if (idx + step < live.size() && live[idx + step] < rest) {
                idx += step;
                rest -= live[idx];
            }
        }
        return idx;
    }
    const set_slot &at(uint64_t pos) const { return slots[index_at(pos)]; }

    // Index of the slot holding a stamp (binary search; holes keep theirs).
    size_t index_of_stamp(uint64_t stamp) const {
        auto it = std::lower_bound(slots.begin(), slots.end(), stamp,
                                   [](const set_slot &a, uint64_t st) { return a.stamp < st; });
        return static_cast<size_t>(it - slots.begin());
    }

    template <class F>
    void for_each(F &&f) const {
        for (const set_slot &s : slots)
            if (s.data != nullptr) f(s);
    }

  private:
    // Members held in the first n slots.
    uint64_t prefix(size_t n) const {
        uint64_t sum = 0;
        for (size_t i = n; i > 0; i -= i & (~i + 1)) sum += live[i];
        return sum;
    }
};

namespace {

int64_t now_ms() { return ::current_time_ms(); }

// Result of looking a key up for a set operation.
struct set_ref {
    dict_entry *entry = nullptr;
    bool wrong_kind = false;
    set_value *set() const { return entry ? entry_set(entry) : nullptr; }
};

set_ref find_set(dict *d, std::string_view key) {
    const kind_lookup found = find_kind(d, key, TYPE_SET);
    // A set record whose payload was never built answers as missing.
    if (found.entry != nullptr && entry_set(found.entry) == nullptr) return {};
    return {found.entry, found.wrong_kind};
}

dict_entry *create_set_record(dict *d, std::string_view key) {
    auto *s = new (std::nothrow) set_value;
    if (s == nullptr) return nullptr;
    dict_entry *e = create_entry(d, key, TYPE_SET);
    if (e == nullptr) {
        delete s;
        return nullptr;
    }
    entry_set(e) = s;
    return e;
}

// Appends a member that is not yet in the set. False when it already is,
// when the set is full or when memory runs out (nothing changes then).
bool set_insert(dict *d, dict_entry *e, std::string_view m) {
    set_value &s = *entry_set(e);
    if (s.contains(m) || s.size() >= members::kMaxMembers) return false;
    char *bytes = members::copy_bytes(m.data(), m.size());
    if (bytes == nullptr) return false;
    try {
        s.stamps.insert(std::string_view(bytes, m.size()), s.next_stamp);
        try {
            s.append({bytes, m.size(), s.next_stamp});
        } catch (...) {
            s.stamps.erase(std::string_view(bytes, m.size()));
            throw;
        }
    } catch (const std::bad_alloc &) {
        std::free(bytes);
        return false;
    }
    ++s.next_stamp;
    members::grow_accounted_capacity(d, e, s.cap, static_cast<int64_t>(s.size()) - 1, kSetSlot);
    charge_entry(d, e, members::member_charge(m.size()));
    entry_changed(d, e);
    return true;
}

// Takes the member's slot out of the set and returns its bytes (now owned by
// the caller); null when the member is absent.
char *set_extract(dict *d, dict_entry *e, std::string_view m) {
    set_value &s = *entry_set(e);
    const uint64_t *found = s.stamps.find(m);
    if (found == nullptr) return nullptr;
    const uint64_t stamp = *found;
    s.stamps.erase(m);
    const size_t index = s.index_of_stamp(stamp);
    char *bytes = s.slots[index].data;
    release_entry(d, e, members::member_charge(s.slots[index].len));
    entry_changed(d, e);
    s.vacate(index);
    s.settle();
    return bytes;
}

bool set_erase(dict *d, dict_entry *e, std::string_view m) {
    char *bytes = set_extract(d, e, m);
    std::free(bytes);
    return bytes != nullptr;
}

// set_add with the eviction pass optional, so a move can run it only once
// the source has been updated.
counted add_members(dict *d, std::string_view key, member_list members, bool evict) {
    dict_entry *e = find_entry(d, key);
    if (e == nullptr) {
        e = create_set_record(d, key);
        if (e == nullptr) return {result::no_memory};
    } else if (e->type != TYPE_SET) {
        return {result::wrong_kind};
    } else if (entry_set(e) == nullptr) {
        entry_set(e) = new (std::nothrow) set_value;
        if (entry_set(e) == nullptr) return {result::no_memory};
    }
    int64_t added = 0;
    for (std::string_view m : members) added += set_insert(d, e, m) ? 1 : 0;
    entry_touch(d, e, now_ms());
    if (evict) evict_lru(d);
    return {result::ok, added};
}

// Resolves each distinct key of a multi-key operation once, so a key named
// twice is one record even if it expires between two lookups.
class set_resolver {
  public:
    explicit set_resolver(dict *d) : d_(d) {}

    // The set under the key, or null when it is missing or of another kind.
    const set_value *get(std::string_view key) {
        auto it = seen_.find(key);
        if (it != seen_.end()) return it->second;
        const set_value *s = find_set(d_, key).set();
        seen_.emplace(key, s);
        return s;
    }
    void preset(std::string_view key, const set_value *s) { seen_.emplace(key, s); }

  private:
    dict *d_;
    std::unordered_map<std::string_view, const set_value *, members::view_hash> seen_;
};

// Difference or intersection: the members of the first set, in its order,
// that the other sets exclude or all contain. Results refer to the first
// set's bytes.
result set_filter_first(dict *d, key_list keys, bool intersect, borrowed_blob_array &out) {
    out.reset();
    if (keys.empty()) return result::ok;
    const set_value *first = find_set(d, keys[0]).set();
    if (first == nullptr) return result::ok;
    auto *res = members::alloc_results<dict_blob>(first->size());
    if (res == nullptr) return result::no_memory;
    int kept = 0;
    try {
        set_resolver others(d);
        others.preset(keys[0], first);
        first->for_each([&](const set_slot &slot) {
            // Difference skips sets that are missing; intersection needs
            // every other key to be a set holding the member.
            bool keep = true;
            for (size_t j = 1; j < keys.size() && keep; ++j) {
                const set_value *s = others.get(keys[j]);
                bool has = s != nullptr && s->contains(slot.view());
                keep = intersect ? has : !has;
            }
            if (keep) res[kept++] = slot.blob();
        });
    } catch (const std::bad_alloc &) {
        std::free(res);
        return result::no_memory;
    }
    out.data = res;
    out.count = kept;
    return result::ok;
}

// Appends one borrowed member to a growing result array (8 slots first, then
// doubling). False when the array cannot grow.
bool append_result(dict_blob *&res, uint64_t &count, uint64_t &cap, const set_slot &slot) {
    if (count == cap) {
        if (cap >= members::kMaxMembers) return false;
        uint64_t next = cap == 0 ? 8 : std::min<uint64_t>(cap * 2, members::kMaxMembers);
        auto *grown = static_cast<dict_blob *>(std::realloc(res, static_cast<size_t>(next) * sizeof(dict_blob)));
        if (grown == nullptr) return false;
        res = grown;
        cap = next;
    }
    res[count++] = slot.blob();
    return true;
}

}  // namespace

// ---- per-kind hooks --------------------------------------------------------

void set_free(dict *d, dict_entry *e) {
    set_value *s = entry_set(e);
    if (s == nullptr) return;
    s->for_each([d, e](const set_slot &slot) {
        release_entry(d, e, members::member_charge(slot.len));
        std::free(slot.data);
    });
    release_entry(d, e, static_cast<uint64_t>(s->cap) * kSetSlot);
    delete s;
    entry_set(e) = nullptr;
}

bool set_copy(dict *d, const dict_entry *src, dict_entry *dst) {
    auto *copy = new (std::nothrow) set_value;
    if (copy == nullptr) return false;
    const set_value *s = entry_set(src);
    bool ok = true;
    if (s != nullptr) {
        try {
            copy->slots.reserve(static_cast<size_t>(s->size()));
            copy->stamps.reserve(static_cast<size_t>(s->size()));
            s->for_each([&](const set_slot &slot) {
                if (!ok) return;
                char *bytes = members::copy_bytes(slot.data, slot.len);
                if (bytes == nullptr) {
                    ok = false;
                    return;
                }
                try {
                    copy->append({bytes, slot.len, copy->next_stamp});
                } catch (...) {
                    std::free(bytes);
                    throw;
                }
                copy->stamps.insert(std::string_view(bytes, slot.len), copy->next_stamp++);
            });
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    if (!ok) {
        for (const set_slot &slot : copy->slots) std::free(slot.data);
        delete copy;
        return false;
    }
    // A copy is sized exactly to its members.
    copy->cap = static_cast<int64_t>(copy->size());
    charge_entry(d, dst, static_cast<uint64_t>(copy->cap) * kSetSlot);
    copy->for_each([d, dst](const set_slot &slot) { charge_entry(d, dst, members::member_charge(slot.len)); });
    entry_set(dst) = copy;
    return true;
}

int64_t set_length(const dict_entry *e) { return entry_set(e) ? static_cast<int64_t>(entry_set(e)->size()) : 0; }

uint64_t set_visit(const dict_entry *e, uint64_t from, uint64_t most, const element_visitor &v) {
    const set_value *s = entry_set(e);
    const uint64_t slots = s ? s->slots.size() : 0;
    uint64_t i = from;
    for (uint64_t seen = 0; i < slots && seen < most; ++i) {
        const set_slot &slot = s->slots[i];
        if (!slot.data) continue;
        v.element(v.context, slot.view(), {}, 0.0);
        ++seen;
    }
    return i < slots ? i : kVisitEnd;
}

uint64_t set_slot_growth(const dict_entry *e, uint64_t more) {
    const set_value *s = e ? entry_set(e) : nullptr;
    return s ? slot_growth(s->cap, static_cast<int64_t>(s->size()), more, kSetSlot) : slot_growth(0, 0, more, kSetSlot);
}

// ---- operations ------------------------------------------------------------

counted set_add(dict *d, std::string_view key, member_list members) { return add_members(d, key, members, true); }

counted set_remove(dict *d, std::string_view key, member_list members) {
    set_ref ref = find_set(d, key);
    if (ref.wrong_kind) return {result::wrong_kind};
    if (ref.entry == nullptr) return {result::ok, 0};
    int64_t removed = 0;
    for (std::string_view m : members) removed += set_erase(d, ref.entry, m) ? 1 : 0;
    if (removed > 0) {
        entry_touch(d, ref.entry, now_ms());
        if (ref.set()->size() == 0) entry_unlink(d, key, ref.entry);
    }
    return {result::ok, removed};
}

counted set_size(dict *d, std::string_view key) {
    set_ref ref = find_set(d, key);
    if (ref.wrong_kind) return {result::wrong_kind};
    return {result::ok, ref.entry ? static_cast<int64_t>(ref.set()->size()) : 0};
}

result set_contains(dict *d, std::string_view key, std::string_view member) {
    set_ref ref = find_set(d, key);
    if (ref.wrong_kind) return result::wrong_kind;
    return ref.entry != nullptr && ref.set()->contains(member) ? result::ok : result::missing;
}

result set_move(dict *d, std::string_view src, std::string_view dst, std::string_view member) {
    set_ref source = find_set(d, src);
    if (source.wrong_kind) return result::wrong_kind;
    if (source.entry == nullptr || !source.set()->contains(member)) return result::missing;
    // The add may create the destination but must not evict yet: the pass
    // could free the source while the move still needs it.
    const counted added = add_members(d, dst, {&member, 1}, false);
    if (!added.ok()) return added.status;
    if (added.value > 0) {
        set_erase(d, source.entry, member);
        if (source.set()->size() == 0) entry_unlink(d, src, source.entry);
    }
    evict_lru(d);
    return added.value > 0 ? result::ok : result::not_done;
}

result set_random_members(dict *d, std::string_view key, int count, borrowed_blob_array &out) {
    out.reset();
    set_ref ref = find_set(d, key);
    if (ref.wrong_kind) return result::wrong_kind;
    if (ref.entry == nullptr || ref.set()->size() == 0) return result::ok;
    set_value &s = *ref.set();
    const uint64_t n = s.size();
    const bool repeats = count < 0;
    const uint64_t k = repeats ? static_cast<uint64_t>(-static_cast<int64_t>(count))
                               : std::min<uint64_t>(static_cast<uint64_t>(count), n);
    if (k > members::kMaxMembers) return result::no_memory;
    auto *res = members::alloc_results<dict_blob>(k);
    if (res == nullptr) return result::no_memory;
    if (count == 1 || repeats) {
        for (uint64_t i = 0; i < k; ++i) res[i] = s.at(members::draw_below(n)).blob();
    } else {
        try {
            std::vector<uint64_t> picks = members::choose_distinct_positions(n, k);
            for (uint64_t i = 0; i < k; ++i) res[i] = s.at(picks[i]).blob();
        } catch (const std::bad_alloc &) {
            std::free(res);
            return result::no_memory;
        }
    }
    out.data = res;
    out.count = static_cast<int>(k);
    return result::ok;
}

result set_pop(dict *d, std::string_view key, int64_t count, owned_blob_array &out) {
    out.reset();
    set_ref ref = find_set(d, key);
    if (ref.wrong_kind) return result::wrong_kind;
    if (ref.entry == nullptr) return result::ok;
    set_value &s = *ref.set();
    const uint64_t n = s.size();
    if (n == 0) {
        entry_unlink(d, key, ref.entry);
        return result::ok;
    }
    const uint64_t k = count <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(count), n);
    if (k == 0) return result::ok;
    auto *res = members::alloc_results<dict_blob>(k);
    if (res == nullptr) return result::no_memory;
    std::vector<uint64_t> picks;
    try {
        picks = members::choose_distinct_positions(n, k);
    } catch (const std::bad_alloc &) {
        std::free(res);
        return result::no_memory;
    }
    // Every pick names a position before any member leaves.
    for (uint64_t i = 0; i < k; ++i) picks[i] = s.index_at(picks[i]);
    entry_changed(d, ref.entry);
    for (uint64_t i = 0; i < k; ++i) {
        const set_slot &slot = s.slots[picks[i]];
        res[i] = slot.blob();
        s.stamps.erase(slot.view());
        release_entry(d, ref.entry, members::member_charge(slot.len));
        s.vacate(picks[i]);
    }
    s.settle();
    entry_touch(d, ref.entry, now_ms());
    if (s.size() == 0) entry_unlink(d, key, ref.entry);
    out.data = res;
    out.count = static_cast<int>(k);
    return result::ok;
}

result set_difference(dict *d, key_list keys, borrowed_blob_array &out) {
    return set_filter_first(d, keys, false, out);
}

result set_intersection(dict *d, key_list keys, borrowed_blob_array &out) {
    return set_filter_first(d, keys, true, out);
}

result set_union(dict *d, key_list keys, borrowed_blob_array &out) {
    out.reset();
    dict_blob *res = nullptr;
    uint64_t count = 0, cap = 0;
    try {
        std::unordered_set<std::string_view, members::view_hash> seen_keys;
        members::member_index<bool> seen_members;
        for (std::string_view key : keys) {
            // A key named again adds nothing new; not looking it up twice
            // also keeps the members gathered so far alive.
            if (!seen_keys.insert(key).second) continue;
            const set_value *s = find_set(d, key).set();
            if (s == nullptr) continue;
            seen_members.reserve(static_cast<size_t>(count + s->size()));
            bool full = false;
            s->for_each([&](const set_slot &slot) {
                if (full || seen_members.contains(slot.view())) return;
                if (!append_result(res, count, cap, slot)) {
                    full = true;
                    return;
                }
                seen_members.insert(slot.view(), true);
            });
        }
    } catch (const std::bad_alloc &) {
        std::free(res);
        return result::no_memory;
    }
    if (count == 0) {
        std::free(res);
        return result::ok;
    }
    out.data = res;
    out.count = static_cast<int>(count);
    return result::ok;
}

result set_combine(dict *d, int op, key_list keys, borrowed_blob_array &out) {
    return op == SSTORE_DIFF    ? set_difference(d, keys, out)
           : op == SSTORE_INTER ? set_intersection(d, keys, out)
                                : set_union(d, keys, out);
}

counted set_store(dict *d, std::string_view dst, int op, key_list keys) {
    std::vector<std::string> copies;
    {
        borrowed_blob_array combined;
        const result r = set_combine(d, op, keys, combined);
        if (r != result::ok) return {r};
        // The result may point into the destination itself: copy it before
        // the destination is deleted.
        try {
            copies.reserve(combined.items().size());
            for (const dict_blob &m : combined.items()) copies.emplace_back(blob_view(m));
        } catch (const std::bad_alloc &) {
            return {result::no_memory};
        }
    }
    key_delete(d, dst);
    int64_t stored = 0;
    for (const std::string &m : copies) {
        const std::string_view member = m;
        const counted added = set_add(d, dst, {&member, 1});
        if (added.ok()) stored += added.value;
    }
    return {result::ok, stored};
}

result set_scan(dict *d, std::string_view key, uint64_t &cursor, int count, borrowed_blob_array &out) {
    out.reset();
    set_ref ref = find_set(d, key);
    if (ref.entry == nullptr) {
        cursor = 0;
        return ref.wrong_kind ? result::wrong_kind : result::ok;
    }
    set_value &s = *ref.set();
    const uint64_t n = s.size();
    const uint64_t i = cursor;
    if (i >= n) {
        cursor = 0;
        return result::ok;
    }
    const uint64_t take = std::min<uint64_t>(count > 0 ? static_cast<uint64_t>(count) : kDefaultScanCount, n - i);
    auto *res = members::alloc_results<dict_blob>(take);
    if (res == nullptr) {
        cursor = 0;
        return result::no_memory;
    }
    // Walk on from the first member of the page, stepping over holes.
    for (size_t slot = s.index_at(i), j = 0; j < take; ++slot)
        if (s.slots[slot].data != nullptr) res[j++] = s.slots[slot].blob();
    cursor = i + take < n ? i + take : 0;
    out.data = res;
    out.count = static_cast<int>(take);
    return result::ok;
}

counted set_intersection_size(dict *d, key_list keys, int64_t limit) {
    if (keys.empty()) return {result::ok, 0};
    std::vector<const set_value *> sets;
    try {
        sets.reserve(keys.size());
        std::unordered_map<std::string_view, const set_value *, members::view_hash> seen;
        for (std::string_view key : keys) {
            auto it = seen.find(key);
            if (it != seen.end()) {
                sets.push_back(it->second);
                continue;
            }
            set_ref ref = find_set(d, key);
            if (ref.wrong_kind) return {result::wrong_kind};
            sets.push_back(ref.set());
            seen.emplace(key, ref.set());
        }
    } catch (const std::bad_alloc &) {
        return {result::no_memory};
    }
    const set_value *first = sets[0];
    if (first == nullptr || first->size() == 0) return {result::ok, 0};
    int64_t found = 0;
    bool done = false;
    first->for_each([&](const set_slot &slot) {
        if (done) return;
        for (size_t j = 1; j < sets.size(); ++j)
            if (sets[j] == nullptr || !sets[j]->contains(slot.view())) return;
        ++found;
        done = limit > 0 && found >= limit;
    });
    return {result::ok, found};
}

}  // namespace tolve

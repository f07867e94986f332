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
    std::vector<set_slot> slots;  // insertion order, holes included
    members::member_index<uint64_t> stamps;  // member -> stamp
    std::vector<uint32_t> live;   // Fenwick tree (1-based) of the slots still holding a member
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
    dict_entry *e = dict_create_entry(d, key, TYPE_SET);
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

// dict_sadd with the eviction pass optional, so a move can run it only once
// the source has been updated.
int set_add(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens, bool evict) {
    if (d == nullptr || members == nullptr || lens == nullptr) return -1;
    dict_entry *e = dict_find_entry(d, key);
    if (e == nullptr) {
        e = create_set_record(d, key);
        if (e == nullptr) return -1;
    } else if (e->type != TYPE_SET) {
        return -1;
    } else if (entry_set(e) == nullptr) {
        entry_set(e) = new (std::nothrow) set_value;
        if (entry_set(e) == nullptr) return -1;
    }
    int added = 0;
    for (int i = 0; i < n; ++i) added += set_insert(d, e, members::member_at(members, lens, i)) ? 1 : 0;
    entry_touch(d, e, now_ms());
    if (evict) dict_evict_lru(d);
    return added;
}

void clear_out(dict_blob **out, int *out_count) {
    *out = nullptr;
    *out_count = 0;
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
int set_filter_first(dict *d, key_list keys, bool intersect, dict_blob **out, int *out_count) {
    if (out == nullptr || out_count == nullptr) return -1;
    clear_out(out, out_count);
    if (d == nullptr || keys.empty()) return 0;
    const set_value *first = find_set(d, keys[0]).set();
    if (first == nullptr) return 0;
    auto *res = members::alloc_results<dict_blob>(first->size());
    if (res == nullptr) return -1;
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
        return -1;
    }
    *out = res;
    *out_count = kept;
    return kept;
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

uint64_t set_slot_growth(const dict_entry *e, uint64_t more) {
    const set_value *s = e ? entry_set(e) : nullptr;
    return s ? slot_growth(s->cap, static_cast<int64_t>(s->size()), more, kSetSlot) : slot_growth(0, 0, more, kSetSlot);
}

// ---- operations ------------------------------------------------------------

int dict_sadd(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens) {
    return set_add(d, key, n, members, lens, true);
}

int dict_srem(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens) {
    if (d == nullptr || members == nullptr || lens == nullptr) return 0;
    set_ref ref = find_set(d, key);
    if (ref.wrong_kind) return -1;
    if (ref.entry == nullptr) return 0;
    int removed = 0;
    for (int i = 0; i < n; ++i) removed += set_erase(d, ref.entry, members::member_at(members, lens, i)) ? 1 : 0;
    if (removed > 0) {
        entry_touch(d, ref.entry, now_ms());
        if (ref.set()->size() == 0) entry_unlink(d, key, ref.entry);
    }
    return removed;
}

int dict_scard(dict *d, std::string_view key) {
    if (d == nullptr) return 0;
    set_ref ref = find_set(d, key);
    if (ref.wrong_kind) return -1;
    return ref.entry ? static_cast<int>(ref.set()->size()) : 0;
}

int dict_sismember(dict *d, std::string_view key, const char *member, uint64_t len) {
    if (d == nullptr || member == nullptr) return 0;
    const set_value *s = find_set(d, key).set();
    return s != nullptr && s->contains({member, static_cast<size_t>(len)}) ? 1 : 0;
}

int dict_smove(dict *d, std::string_view src, std::string_view dst, const char *member, uint64_t len) {
    if (d == nullptr || member == nullptr) return 0;
    std::string_view m{member, static_cast<size_t>(len)};
    set_ref source = find_set(d, src);
    if (source.entry == nullptr || !source.set()->contains(m)) return 0;
    // The add may create the destination but must not evict yet: the pass
    // could free the source while the move still needs it.
    int added = set_add(d, dst, 1, &member, &len, false);
    if (added < 0) return 0;
    if (added > 0) {
        set_erase(d, source.entry, m);
        if (source.set()->size() == 0) entry_unlink(d, src, source.entry);
    }
    dict_evict_lru(d);
    return added > 0 ? 1 : 0;
}

int dict_srandmember(dict *d, std::string_view key, int count, dict_blob **out, int *out_count) {
    if (out == nullptr || out_count == nullptr) return -1;
    clear_out(out, out_count);
    if (d == nullptr) return 0;
    set_ref ref = find_set(d, key);
    if (ref.wrong_kind) return -1;
    if (ref.entry == nullptr || ref.set()->size() == 0) return 0;
    set_value &s = *ref.set();
    const uint64_t n = s.size();
    const bool repeats = count < 0;
    const uint64_t k = repeats ? static_cast<uint64_t>(-static_cast<int64_t>(count))
                               : std::min<uint64_t>(static_cast<uint64_t>(count), n);
    if (k > members::kMaxMembers) return -1;
    auto *res = members::alloc_results<dict_blob>(k);
    if (res == nullptr) return -1;
    if (count == 1 || repeats) {
        for (uint64_t i = 0; i < k; ++i) res[i] = s.at(members::draw_below(n)).blob();
    } else {
        try {
            std::vector<uint64_t> picks = members::choose_distinct_positions(n, k);
            for (uint64_t i = 0; i < k; ++i) res[i] = s.at(picks[i]).blob();
        } catch (const std::bad_alloc &) {
            std::free(res);
            return -1;
        }
    }
    *out = res;
    *out_count = static_cast<int>(k);
    return static_cast<int>(k);
}

int dict_spop(dict *d, std::string_view key, int64_t count, dict_blob **out, int *out_count) {
    if (out == nullptr || out_count == nullptr) return -1;
    clear_out(out, out_count);
    if (d == nullptr) return 0;
    set_ref ref = find_set(d, key);
    if (ref.wrong_kind) return -1;
    if (ref.entry == nullptr) return 0;
    set_value &s = *ref.set();
    const uint64_t n = s.size();
    if (n == 0) {
        entry_unlink(d, key, ref.entry);
        return 0;
    }
    const uint64_t k = count <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(count), n);
    if (k == 0) return 0;
    auto *res = members::alloc_results<dict_blob>(k);
    if (res == nullptr) return -1;
    std::vector<uint64_t> picks;
    try {
        picks = members::choose_distinct_positions(n, k);
    } catch (const std::bad_alloc &) {
        std::free(res);
        return -1;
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
    *out = res;
    *out_count = static_cast<int>(k);
    return static_cast<int>(k);
}

int dict_sdiff(dict *d, key_list keys, dict_blob **out, int *out_count) {
    return set_filter_first(d, keys, false, out, out_count);
}

int dict_sinter(dict *d, key_list keys, dict_blob **out, int *out_count) {
    return set_filter_first(d, keys, true, out, out_count);
}

int dict_sunion(dict *d, key_list keys, dict_blob **out, int *out_count) {
    if (out == nullptr || out_count == nullptr) return -1;
    clear_out(out, out_count);
    if (d == nullptr || keys.empty()) return 0;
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
        return -1;
    }
    if (count == 0) return 0;
    *out = res;
    *out_count = static_cast<int>(count);
    return static_cast<int>(count);
}

int dict_sstore(dict *d, std::string_view dst, int op, key_list keys) {
    if (d == nullptr) return -1;
    dict_blob *res = nullptr;
    int n = 0;
    int r = op == SSTORE_DIFF    ? dict_sdiff(d, keys, &res, &n)
            : op == SSTORE_INTER ? dict_sinter(d, keys, &res, &n)
                                 : dict_sunion(d, keys, &res, &n);
    if (r < 0) return -1;
    // The result may point into the destination itself: copy it before the
    // destination is deleted.
    std::vector<std::string> copies;
    try {
        copies.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) copies.emplace_back(res[i].data, static_cast<size_t>(res[i].len));
    } catch (const std::bad_alloc &) {
        std::free(res);
        return -1;
    }
    std::free(res);
    dict_del(d, dst);
    int stored = 0;
    for (const std::string &m : copies) {
        const char *p = m.data();
        uint64_t len = m.size();
        int added = dict_sadd(d, dst, 1, &p, &len);
        if (added > 0) stored += added;
    }
    return stored;
}

int dict_sscan(dict *d, std::string_view key, uint64_t *cursor, int count, dict_blob **out, int *out_count) {
    if (cursor == nullptr || out == nullptr || out_count == nullptr) return -1;
    clear_out(out, out_count);
    set_ref ref = d ? find_set(d, key) : set_ref{};
    if (ref.entry == nullptr) {
        *cursor = 0;
        return ref.wrong_kind ? -1 : 0;
    }
    set_value &s = *ref.set();
    const uint64_t n = s.size();
    const uint64_t i = *cursor;
    if (i >= n) {
        *cursor = 0;
        return 0;
    }
    const uint64_t take = std::min<uint64_t>(count > 0 ? static_cast<uint64_t>(count) : 10, n - i);
    auto *res = members::alloc_results<dict_blob>(take);
    if (res == nullptr) {
        *cursor = 0;
        return -1;
    }
    // Walk on from the first member of the page, stepping over holes.
    for (size_t slot = s.index_at(i), j = 0; j < take; ++slot)
        if (s.slots[slot].data != nullptr) res[j++] = s.slots[slot].blob();
    *cursor = i + take < n ? i + take : 0;
    *out = res;
    *out_count = static_cast<int>(take);
    return 0;
}

int64_t dict_sintercard(dict *d, key_list keys, int64_t limit, int *out_wrong_kind) {
    if (out_wrong_kind != nullptr) *out_wrong_kind = 0;
    if (d == nullptr || keys.empty()) return 0;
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
            if (ref.wrong_kind) {
                if (out_wrong_kind != nullptr) *out_wrong_kind = 1;
                return 0;
            }
            sets.push_back(ref.set());
            seen.emplace(key, ref.set());
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
    const set_value *first = sets[0];
    if (first == nullptr || first->size() == 0) return 0;
    int64_t found = 0;
    bool done = false;
    first->for_each([&](const set_slot &slot) {
        if (done) return;
        for (size_t j = 1; j < sets.size(); ++j)
            if (sets[j] == nullptr || !sets[j]->contains(slot.view())) return;
        ++found;
        done = limit > 0 && found >= limit;
    });
    return found;
}

}  // namespace tolve

// ---- exported wrappers -----------------------------------------------------

namespace {

int combine(dict *d, int nkeys, const char **keys, dict_blob **out, int *out_count,
            int (*op)(dict *, tolve::key_list, dict_blob **, int *)) {
    if (out != nullptr && out_count != nullptr) {
        *out = nullptr;
        *out_count = 0;
    }
    return tolve::with_key_views(nkeys, keys, -1, [&](tolve::key_list k) { return op(d, k, out, out_count); });
}

}  // namespace

// A null key answers as a null dict does: the operation's own
// invalid-argument result, with out parameters still cleared.
extern "C" {

TOLVE_API int dict_sadd(dict *d, const char *key, int n, const char **members, const uint64_t *lens) {
    return tolve::dict_sadd(key ? d : nullptr, key ? key : "", n, members, lens);
}
TOLVE_API int dict_srem(dict *d, const char *key, int n, const char **members, const uint64_t *lens) {
    return tolve::dict_srem(key ? d : nullptr, key ? key : "", n, members, lens);
}
TOLVE_API int dict_scard(dict *d, const char *key) { return tolve::dict_scard(key ? d : nullptr, key ? key : ""); }
TOLVE_API int dict_sismember(dict *d, const char *key, const char *member, uint64_t len) {
    return tolve::dict_sismember(key ? d : nullptr, key ? key : "", member, len);
}
TOLVE_API int dict_smove(dict *d, const char *src, const char *dst, const char *member, uint64_t len) {
    return src && dst ? tolve::dict_smove(d, src, dst, member, len) : 0;
}
TOLVE_API int dict_srandmember(dict *d, const char *key, int count, dict_blob **out, int *out_count) {
    return tolve::dict_srandmember(key ? d : nullptr, key ? key : "", count, out, out_count);
}
TOLVE_API int dict_spop(dict *d, const char *key, int64_t count, dict_blob **out, int *out_count) {
    return tolve::dict_spop(key ? d : nullptr, key ? key : "", count, out, out_count);
}
TOLVE_API int dict_sdiff(dict *d, int nkeys, const char **keys, dict_blob **out, int *out_count) {
    return combine(d, nkeys, keys, out, out_count, tolve::dict_sdiff);
}
TOLVE_API int dict_sinter(dict *d, int nkeys, const char **keys, dict_blob **out, int *out_count) {
    return combine(d, nkeys, keys, out, out_count, tolve::dict_sinter);
}
TOLVE_API int dict_sunion(dict *d, int nkeys, const char **keys, dict_blob **out, int *out_count) {
    return combine(d, nkeys, keys, out, out_count, tolve::dict_sunion);
}
TOLVE_API int dict_sstore(dict *d, const char *dst, int op, int nkeys, const char **keys) {
    if (dst == nullptr) return -1;
    return tolve::with_key_views(nkeys, keys, -1, [&](tolve::key_list k) { return tolve::dict_sstore(d, dst, op, k); });
}
TOLVE_API int dict_sscan(dict *d, const char *key, uint64_t *cursor, int count, dict_blob **out, int *out_count) {
    return tolve::dict_sscan(key ? d : nullptr, key ? key : "", cursor, count, out, out_count);
}
TOLVE_API int64_t dict_sintercard(dict *d, int nkeys, const char **keys, int64_t limit, int *out_wrong_kind) {
    if (out_wrong_kind != nullptr) *out_wrong_kind = 0;
    return tolve::with_key_views<int64_t>(nkeys, keys, 0,
                              [&](tolve::key_list k) { return tolve::dict_sintercard(d, k, limit, out_wrong_kind); });
}

}  // extern "C"

// Hash values.
//
// The pairs sit in a vector in insertion order, beside an index from field
// name to vector slot, so finding a field (get, exists, overwrite) is O(1) on
// average. A deletion leaves a tombstone instead of moving the later pairs,
// so it is O(1) too; walking the live slots in vector order still gives the
// order callers see (new fields at the end, overwrites in place, deletions
// closing up). The tombstones are squeezed out, and the index repointed,
// once they outnumber the live pairs, and before a scan, whose cursor is a
// position among the live pairs; each squeeze costs no more than the
// deletions that made it necessary.
//
// The accounted capacity follows 4, 8, 16 ... slots of 32 bytes (a copied
// hash starts at its length) and never shrinks while the record lives; each
// pair costs its name and value lengths + 32, the empty ones included.

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

#include "keyspace/dict_state.h"
#include "keyspace/keyspace.h"
#include "keyspace/member_util.h"

namespace tolve {

namespace {

struct hash_slot {
    dict_blob field{};  // name bytes; meaningless once dead
    dict_blob value{};
    uint32_t tag = 0;  // hash of the name, kept so the index never rereads names
    bool live = false;
};

// Names holding a zero byte carry this bit in their tag: only for them must
// the index look at the slot to compare lengths.
constexpr uint32_t kHasZeroByte = 0x80000000u;

uint32_t tag_of(std::string_view name) {
    uint64_t h = std::hash<std::string_view>{}(name);
    auto tag = static_cast<uint32_t>(h ^ (h >> 32)) & ~kHasZeroByte;
    return name.find('\0') == std::string_view::npos ? tag : tag | kHasZeroByte;
}

// Index from name to slot: open addressing with linear probing over a
// power-of-two table of (tag, slot, name bytes) entries kept at most half
// full. An entry lives in the run that starts at tag & mask; a removal shifts
// the rest of its run back, so no tombstones build up and lookups stay
// short. An entry points at the stored name (NUL-terminated), so a name
// without zero bytes is confirmed without touching the slot array.
class field_index {
  public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // The slot of `name` (whose tag is given) or kNone; slot_name(i) gives
    // the stored name of slot i for the names that hold zero bytes.
    template <class SlotName>
    uint32_t find(uint32_t tag, std::string_view name, SlotName &&slot_name) const {
        if (table_.empty()) return kNone;
        for (size_t i = tag & mask(); table_[i].slot != kNone; i = (i + 1) & mask()) {
            const entry &e = table_[i];
            if (e.tag != tag) continue;
            bool same = (tag & kHasZeroByte) ? slot_name(e.slot) == name : same_text(e.name, name);
            if (same) return e.slot;
        }
        return kNone;
    }

    // Adds an entry; throws std::bad_alloc (nothing changed) when the table
    // must grow and cannot. `name` must stay valid while the entry lives.
    void insert(uint32_t tag, uint32_t slot, const char *name) {
        if ((used_ + 1) * 2 > table_.size()) grow();
        size_t i = tag & mask();
        while (table_[i].slot != kNone) i = (i + 1) & mask();
        table_[i] = {tag, slot, name};
        ++used_;
    }

    // Makes the entry of `from` point at `to`.
    void repoint(uint32_t tag, uint32_t from, uint32_t to) { table_[position(tag, from)].slot = to; }

    void erase(uint32_t tag, uint32_t slot) {
        size_t hole = position(tag, slot);
        for (size_t j = (hole + 1) & mask(); table_[j].slot != kNone; j = (j + 1) & mask()) {
            // The entry at j may fill the hole unless its home lies
            // cyclically within (hole, j].
            size_t home = table_[j].tag & mask();
            bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
            if (stays) continue;
            table_[hole] = table_[j];
            hole = j;
        }
        table_[hole].slot = kNone;
        --used_;
    }

    void reserve(size_t n) {
        while (n * 2 > table_.size()) grow();
    }

  private:
    struct entry {
        uint32_t tag = 0;
        uint32_t slot = kNone;
        const char *name = nullptr;  // the stored name's NUL-terminated bytes
    };
    std::vector<entry> table_;
    size_t used_ = 0;

    size_t mask() const { return table_.size() - 1; }

    // Equality of a stored NUL-terminated name without zero bytes and a
    // probe without zero bytes; never reads past the stored terminator.
    static bool same_text(const char *stored, std::string_view name) {
        return std::strncmp(stored, name.data(), name.size()) == 0 && stored[name.size()] == '\0';
    }

    size_t position(uint32_t tag, uint32_t slot) const {
        size_t i = tag & mask();
        while (table_[i].slot != slot) i = (i + 1) & mask();
        return i;
    }

    void grow() {
        std::vector<entry> bigger(table_.empty() ? 8 : table_.size() * 2);
        size_t m = bigger.size() - 1;
        for (const entry &e : table_) {
            if (e.slot == kNone) continue;
            size_t i = e.tag & m;
            while (bigger[i].slot != kNone) i = (i + 1) & m;
            bigger[i] = e;
        }
        table_.swap(bigger);
    }
};

}  // namespace

struct hash_value {
    std::vector<hash_slot> slots;  // insertion order, with tombstones
    field_index index;             // live name -> slot
    int64_t count = 0;             // live pairs
    int64_t cap = 0;               // accounted pair slots
    size_t dead = 0;               // tombstones in slots
};

namespace {

constexpr uint64_t kPairSlot = 32;
constexpr int64_t kMaxPairs = INT32_MAX;

// A borrowed pointer for an empty value: callers must see "found", never null.
// It also stands for the bytes of the empty name in the field index.
char kEmptyValue[1] = {'\0'};

const char *name_bytes(const dict_blob &field) { return field.data ? field.data : kEmptyValue; }

uint64_t pair_charge(const hash_slot &s) { return s.field.len + s.value.len + 2 * kBlobOverhead; }

void free_blob(dict_blob &b) {
    std::free(b.data);
    b = dict_blob{};
}

int64_t length_of(const dict_entry *e) { return entry_hash(e) ? entry_hash(e)->count : 0; }

void touch(dict *d, dict_entry *e) { entry_touch(d, e, current_time_ms()); }

// Moves the live pairs to the front in order and repoints the index.
void squeeze(hash_value &h) {
    if (h.dead == 0) return;
    size_t w = 0;
    for (size_t r = 0; r < h.slots.size(); ++r) {
        if (!h.slots[r].live) continue;
        if (w != r) {
            h.slots[w] = h.slots[r];
            h.index.repoint(h.slots[w].tag, static_cast<uint32_t>(r), static_cast<uint32_t>(w));
        }
        ++w;
    }
    h.slots.resize(w);
    h.dead = 0;
}

hash_slot *find_slot(hash_value *h, std::string_view name) {
    if (!h) return nullptr;
    if (name.empty()) name = "";  // the index compares bytes: never through a null pointer
    uint32_t slot = h->index.find(tag_of(name), name, [&](uint32_t i) { return blob_view(h->slots[i].field); });
    return slot == field_index::kNone ? nullptr : &h->slots[slot];
}

kind_lookup find_hash(dict *d, std::string_view key) { return find_kind(d, key, TYPE_HASH); }

// Appends a new pair; false (nothing added or charged) when memory runs out.
bool append_pair(dict *d, dict_entry *e, std::string_view field, std::string_view value) {
    hash_value &h = *entry_hash(e);
    if (h.count >= kMaxPairs) return false;
    if (h.slots.size() >= field_index::kNone) squeeze(h);
    hash_slot s{{}, {}, tag_of(field), true};
    if (!make_stored_blob(field.data(), field.size(), &s.field)) return false;
    if (!make_stored_blob(value.data(), value.size(), &s.value)) {
        free_blob(s.field);
        return false;
    }
    try {
        h.slots.push_back(s);
        try {
            h.index.insert(s.tag, static_cast<uint32_t>(h.slots.size() - 1), name_bytes(s.field));
        } catch (...) {
            h.slots.pop_back();
            throw;
        }
    } catch (const std::bad_alloc &) {
        free_blob(s.field);
        free_blob(s.value);
        return false;
    }
    members::grow_accounted_capacity(d, e, h.cap, h.count, kPairSlot);
    ++h.count;
    charge_entry(d, e, pair_charge(s));
    entry_changed(d, e);
    return true;
}

void drop_pair(dict *d, dict_entry *e, hash_slot &s) {
    hash_value &h = *entry_hash(e);
    h.index.erase(s.tag, static_cast<uint32_t>(&s - h.slots.data()));
    release_entry(d, e, pair_charge(s));
    entry_changed(d, e);
    free_blob(s.field);
    free_blob(s.value);
    s.live = false;
    --h.count;
    ++h.dead;
}

enum class part { pairs, names, values };

// Lists the live pairs in order as borrowed blobs.
result list_pairs(dict *d, std::string_view key, borrowed_blob_array &out, part what) {
    out.reset();
    kind_lookup found = find_hash(d, key);
    if (found.wrong_kind) return result::wrong_kind;
    if (!found.entry || length_of(found.entry) == 0) return result::ok;
    const hash_value &h = *entry_hash(found.entry);
    size_t per_pair = what == part::pairs ? 2 : 1;
    size_t n = static_cast<size_t>(h.count) * per_pair;
    auto *items = static_cast<dict_blob *>(std::malloc(n * sizeof(dict_blob)));
    if (!items) return result::no_memory;
    size_t k = 0;
    for (const hash_slot &s : h.slots) {
        if (!s.live) continue;
        if (what != part::values) items[k++] = s.field;
        if (what != part::names) items[k++] = s.value;
    }
    out.data = items;
    out.count = static_cast<int>(n);
    return result::ok;
}

// Puts a copy of the bytes in place of a present field's value; false (the
// old value stays) when memory runs out.
bool overwrite_value(dict *d, dict_entry *e, hash_slot &s, std::string_view value) {
    dict_blob fresh;
    if (!make_stored_blob(value.data(), value.size(), &fresh)) return false;
    release_entry(d, e, s.value.len);
    free_blob(s.value);
    s.value = fresh;
    charge_entry(d, e, s.value.len);
    entry_changed(d, e);
    touch(d, e);
    return true;
}

// The field an increment reads and then rewrites, looked up once for both.
struct increment_target {
    dict_entry *entry = nullptr;  // null when the key is missing
    hash_slot *slot = nullptr;    // null when the key or the field is missing
    // The stored value (borrowed), null when there is none to parse.
    const char *text() const { return slot && slot->value.len ? slot->value.data : nullptr; }
};

// False when the key holds another kind.
bool find_for_increment(dict *d, std::string_view key, std::string_view field, increment_target *target) {
    kind_lookup found = find_hash(d, key);
    if (found.wrong_kind) return false;
    if (found.entry) *target = {found.entry, find_slot(entry_hash(found.entry), field)};
    return true;
}

// Stores an increment's result text: in place over a present field, else as
// a new field.
result store_increment(dict *d, std::string_view key, const increment_target &target, std::string_view field,
                       std::string_view text) {
    if (target.slot) return overwrite_value(d, target.entry, *target.slot, text) ? result::ok : result::no_memory;
    return hash_set(d, key, field, text).status;
}

}  // namespace

// ---- per-kind hooks ---------------------------------------------------------

void hash_free(dict *d, dict_entry *e) {
    hash_value *h = entry_hash(e);
    if (!h) return;
    for (hash_slot &s : h->slots) {
        if (!s.live) continue;
        release_entry(d, e, pair_charge(s));
        free_blob(s.field);
        free_blob(s.value);
    }
    release_entry(d, e, static_cast<uint64_t>(h->cap) * kPairSlot);
    delete h;
    entry_hash(e) = nullptr;
}

bool hash_copy(dict *d, const dict_entry *src, dict_entry *dst) {
    if (length_of(src) == 0) return true;
    auto *h = new (std::nothrow) hash_value{};
    if (!h) return false;
    try {
        h->slots.reserve(static_cast<size_t>(entry_hash(src)->count));
        h->index.reserve(static_cast<size_t>(entry_hash(src)->count));
        for (const hash_slot &from : entry_hash(src)->slots) {
            if (!from.live) continue;
            hash_slot s{{}, {}, from.tag, true};
            bool copied = make_stored_blob(from.field.data, from.field.len, &s.field) &&
                          make_stored_blob(from.value.data, from.value.len, &s.value);
            h->slots.push_back(s);  // reserved: does not throw, and the blobs are freed below on failure
            if (!copied) throw std::bad_alloc();
            h->index.insert(s.tag, static_cast<uint32_t>(h->slots.size() - 1), name_bytes(s.field));
        }
    } catch (const std::bad_alloc &) {
        for (hash_slot &s : h->slots) {
            free_blob(s.field);
            free_blob(s.value);
        }
        delete h;
        return false;
    }
    h->count = h->cap = static_cast<int64_t>(h->slots.size());
    charge_entry(d, dst, static_cast<uint64_t>(h->cap) * kPairSlot);
    for (const hash_slot &s : h->slots) charge_entry(d, dst, pair_charge(s));
    entry_hash(dst) = h;
    return true;
}

int64_t hash_length(const dict_entry *e) { return length_of(e); }

uint64_t hash_visit(const dict_entry *e, uint64_t from, uint64_t most, const element_visitor &v) {
    const hash_value *h = entry_hash(e);
    const uint64_t slots = h ? h->slots.size() : 0;
    uint64_t i = from;
    for (uint64_t seen = 0; i < slots && seen < most; ++i) {
        const hash_slot &s = h->slots[i];
        if (!s.live) continue;
        v.element(v.context, blob_view(s.field), blob_view(s.value), 0.0);
        ++seen;
    }
    return i < slots ? i : kVisitEnd;
}

uint64_t hash_slot_growth(const dict_entry *e, uint64_t more) {
    const hash_value *h = e ? entry_hash(e) : nullptr;
    return h ? slot_growth(h->cap, h->count, more, kPairSlot) : slot_growth(0, 0, more, kPairSlot);
}

// ---- operations -------------------------------------------------------------

counted hash_set(dict *d, std::string_view key, std::string_view field, std::string_view value) {
    dict_entry *e = find_entry(d, key);
    if (e && e->type != TYPE_HASH) return {result::wrong_kind};
    if (!e && !(e = create_entry(d, key, TYPE_HASH))) return {result::no_memory};
    if (!entry_hash(e) && !(entry_hash(e) = new (std::nothrow) hash_value{})) return {result::no_memory};
    hash_value &h = *entry_hash(e);
    if (hash_slot *s = find_slot(&h, field)) {
        if (!overwrite_value(d, e, *s, value)) return {result::no_memory};
        return {result::ok, 0};
    }
    if (!append_pair(d, e, field, value)) return {result::no_memory};
    touch(d, e);
    evict_lru(d);
    return {result::ok, 1};
}

result hash_get_copy(dict *d, std::string_view key, std::string_view field, owned_bytes &out) {
    std::string_view value;
    const result r = hash_get(d, key, field, value);
    if (r != result::ok) return r;
    out.data = caller_copy(value.data(), value.size());
    if (!out.data) return result::no_memory;
    out.len = value.size();
    return result::ok;
}

result hash_get(dict *d, std::string_view key, std::string_view field, std::string_view &out) {
    kind_lookup found = find_hash(d, key);
    if (found.wrong_kind) return result::wrong_kind;
    if (!found.entry) return result::missing;
    const hash_slot *s = find_slot(entry_hash(found.entry), field);
    if (!s) return result::missing;
    out = {s->value.len ? s->value.data : kEmptyValue, static_cast<size_t>(s->value.len)};
    return result::ok;
}

counted hash_delete(dict *d, std::string_view key, member_list fields) {
    kind_lookup found = find_hash(d, key);
    if (found.wrong_kind) return {result::wrong_kind};
    if (!found.entry || !entry_hash(found.entry)) return {result::ok, 0};
    hash_value &h = *entry_hash(found.entry);
    int64_t deleted = 0;
    for (std::string_view field : fields) {
        if (hash_slot *s = find_slot(&h, field)) {
            drop_pair(d, found.entry, *s);
            ++deleted;
        }
    }
    if (deleted == 0) return {result::ok, 0};
    touch(d, found.entry);
    if (h.count == 0) {
        entry_unlink(d, key, found.entry);
    } else if (h.dead > static_cast<size_t>(h.count)) {
        squeeze(h);
    }
    return {result::ok, deleted};
}

counted hash_size(dict *d, std::string_view key) {
    kind_lookup found = find_hash(d, key);
    if (found.wrong_kind) return {result::wrong_kind};
    return {result::ok, found.entry ? length_of(found.entry) : 0};
}

result hash_contains(dict *d, std::string_view key, std::string_view field) {
    std::string_view value;
    return hash_get(d, key, field, value);
}

result hash_pairs(dict *d, std::string_view key, borrowed_blob_array &out) {
    return list_pairs(d, key, out, part::pairs);
}

result hash_fields(dict *d, std::string_view key, borrowed_blob_array &out) {
    return list_pairs(d, key, out, part::names);
}

result hash_values(dict *d, std::string_view key, borrowed_blob_array &out) {
    return list_pairs(d, key, out, part::values);
}

counted hash_value_length(dict *d, std::string_view key, std::string_view field) {
    std::string_view value;
    const result r = hash_get(d, key, field, value);
    if (r == result::wrong_kind) return {r};
    return {result::ok, r == result::ok ? static_cast<int64_t>(value.size()) : 0};
}

outcome<int64_t> hash_increment(dict *d, std::string_view key, std::string_view field, int64_t increment) {
    increment_target target;
    if (!find_for_increment(d, key, field, &target)) return {result::wrong_kind};
    const char *text = target.text();
    int64_t current = text ? std::strtoll(text, nullptr, 10) : 0;
    // Two's-complement wrap on overflow, as the counters promise.
    auto sum = static_cast<int64_t>(static_cast<uint64_t>(current) + static_cast<uint64_t>(increment));
    char buf[32];
    int len = std::snprintf(buf, sizeof buf, "%" PRId64, sum);
    const result stored = store_increment(d, key, target, field, {buf, static_cast<size_t>(len)});
    if (stored != result::ok) return {stored};
    return {result::ok, sum};
}

outcome<double> hash_increment_float(dict *d, std::string_view key, std::string_view field, double increment) {
    increment_target target;
    if (!find_for_increment(d, key, field, &target)) return {result::wrong_kind};
    const char *text = target.text();
    double sum = increment + (text ? std::strtod(text, nullptr) : 0.0);
    if (!std::isfinite(sum)) return {result::nan_or_inf, sum};
    char buf[64];
    int len = std::snprintf(buf, sizeof buf, "%.17g", sum);
    const result stored = store_increment(d, key, target, field, {buf, static_cast<size_t>(len)});
    if (stored != result::ok) return {stored};
    return {result::ok, sum};
}

// The picks follow set_random_members and the sorted sets': distinct
// positions from the partial shuffle for a positive count, independent
// draws for a negative one. The live pairs are squeezed to the front first,
// so a position is a slot.
result hash_random_fields(dict *d, std::string_view key, int64_t count, bool with_values, borrowed_blob_array &out) {
    out.reset();
    kind_lookup found = find_hash(d, key);
    if (found.wrong_kind) return result::wrong_kind;
    const uint64_t n = found.entry ? static_cast<uint64_t>(length_of(found.entry)) : 0;
    if (n == 0 || count == 0) return result::ok;
    const bool repeats = count < 0;
    const uint64_t per_pick = with_values ? 2 : 1;
    const uint64_t k = repeats ? uint64_t{0} - static_cast<uint64_t>(count) : std::min<uint64_t>(uint64_t(count), n);
    if (k > static_cast<uint64_t>(INT32_MAX) / per_pick) return result::too_large;
    hash_value &h = *entry_hash(found.entry);
    squeeze(h);
    auto *items = members::alloc_results<dict_blob>(k * per_pick);
    if (!items) return result::no_memory;
    std::vector<uint64_t> picks;
    if (!repeats) {
        try {
            picks = members::choose_distinct_positions(n, k);
        } catch (const std::bad_alloc &) {
            std::free(items);
            return result::no_memory;
        }
    }
    for (uint64_t i = 0; i < k; ++i) {
        const hash_slot &s = h.slots[repeats ? members::draw_below(n) : picks[i]];
        items[i * per_pick] = s.field;
        if (with_values) items[i * per_pick + 1] = s.value;
    }
    out.data = items;
    out.count = static_cast<int>(k * per_pick);
    return result::ok;
}

result hash_scan(dict *d, std::string_view key, uint64_t &cursor, int count, borrowed_blob_array &out) {
    out.reset();
    if (count <= 0) count = kDefaultScanCount;
    kind_lookup found = find_hash(d, key);
    if (found.wrong_kind) {
        cursor = 0;
        return result::wrong_kind;
    }
    int64_t n = found.entry ? length_of(found.entry) : 0;
    if (cursor >= static_cast<uint64_t>(n)) {
        cursor = 0;
        return result::ok;
    }
    hash_value &h = *entry_hash(found.entry);
    squeeze(h);
    uint64_t first = cursor;
    uint64_t t = std::min<uint64_t>(static_cast<uint64_t>(count), static_cast<uint64_t>(n) - first);
    auto *items = static_cast<dict_blob *>(std::malloc(2 * t * sizeof(dict_blob)));
    if (!items) {
        cursor = 0;
        return result::no_memory;
    }
    for (uint64_t i = 0; i < t; ++i) {
        items[2 * i] = h.slots[first + i].field;
        items[2 * i + 1] = h.slots[first + i].value;
    }
    out.data = items;
    out.count = static_cast<int>(2 * t);
    cursor = first + t == static_cast<uint64_t>(n) ? 0 : first + t;
    return result::ok;
}

}  // namespace tolve

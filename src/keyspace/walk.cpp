// Walking the key space and whole-key operations: glob matching, KEYS, SCAN,
// RANDOMKEY, rename, copy, kind and size.
//
// Every walk visits buckets 0..size-1 and each chain head to tail; positions
// (scan cursors, the random pick) are ordinals in that order. The walk-order
// index (walk_index.h) counts the records of every block of buckets, so a
// walk starts at any position after O(log n) steps and one block's chains,
// and skips runs of empty blocks the same way: a SCAN call costs O(log n +
// keys examined), RANDOMKEY O(log n). A scan's cursor is the walk position
// of the next key to examine, for every pattern: with "*" that is the number
// of keys returned so far; with another pattern the keys in between that do
// not match are never looked at again, so a whole iteration examines each
// key once.
#include <cstdlib>
#include <cstring>

#include "keyspace/dict_state.h"
#include "keyspace/keyspace.h"

namespace tolve {
namespace {

constexpr int kFirstKeysCapacity = 16;
constexpr uint64_t kBlockBuckets = walk_index::kBlockBuckets;

std::string_view pattern_or_all(std::string_view pattern) { return pattern.empty() ? "*" : pattern; }

// A position in the walk: the record there and its bucket; entry is null
// past the last record.
class walker {
  public:
    walker(const dict *d, uint64_t pos) : d_(d), pos_(pos) { seek(); }

    dict_entry *entry() const { return entry_; }
    uint64_t position() const { return pos_; }

    void next() {
        ++pos_;
        entry_ = entry_->next;
        while (!entry_ && pos_ < d_->count) {
            if (++bucket_ % kBlockBuckets == 0) {  // leaving the block: let the index skip empty ones
                seek();
                return;
            }
            entry_ = d_->buckets[bucket_];
        }
    }

  private:
    // Finds the record at pos_ through the index: its block, then that
    // block's chains.
    void seek() {
        entry_ = nullptr;
        if (pos_ >= d_->count) return;
        const walk_index::place at = state_of(d_).walk.locate(pos_);
        uint64_t skip = at.before;
        const uint64_t end = std::min(d_->size, (at.block + 1) * kBlockBuckets);
        for (bucket_ = at.block * kBlockBuckets; bucket_ < end; ++bucket_) {
            for (dict_entry *e = d_->buckets[bucket_]; e; e = e->next) {
                if (skip-- == 0) {
                    entry_ = e;
                    return;
                }
            }
        }
    }

    const dict *d_;
    uint64_t pos_;
    uint64_t bucket_ = 0;
    dict_entry *entry_ = nullptr;
};

bool copy_payload(dict *d, const dict_entry *src, dict_entry *dst) {
    switch (src->type) {
        case TYPE_STRING: {
            const std::string_view value = entry_string(src);
            charge_entry(d, dst, kBlobOverhead);  // the empty value string_assign releases
            return string_assign(d, dst, value.data(), value.size());
        }
        case TYPE_LIST:
            return list_copy(d, src, dst);
        case TYPE_HASH:
            return hash_copy(d, src, dst);
        case TYPE_SET:
            return set_copy(d, src, dst);
        case TYPE_ZSET:
            return zset_copy(d, src, dst);
        default:
            return true;
    }
}

}  // namespace

uint64_t visit_elements(const dict_entry *e, uint64_t from, uint64_t most, const element_visitor &v) {
    switch (e->type) {
        case TYPE_LIST:
            return list_visit(e, from, most, v);
        case TYPE_HASH:
            return hash_visit(e, from, most, v);
        case TYPE_SET:
            return set_visit(e, from, most, v);
        case TYPE_ZSET:
            return zset_visit(e, from, most, v);
        default:
            return kVisitEnd;
    }
}

int64_t element_count(const dict_entry *e) {
    switch (e->type) {
        case TYPE_LIST:
            return list_length(e);
        case TYPE_HASH:
            return hash_length(e);
        case TYPE_SET:
            return set_length(e);
        case TYPE_ZSET:
            return zset_length(e);
        default:
            return 0;
    }
}

// Iterative two-pointer matcher: on a mismatch after a star, retry from the
// star with the text advanced by one. Only the latest star matters, so the
// work is O(pattern x text) and the stack stays flat.
bool glob_match(std::string_view pattern, std::string_view text) {
    constexpr size_t kNone = std::string_view::npos;
    size_t p = 0;
    size_t t = 0;
    size_t star = kNone;   // pattern position just after the latest star
    size_t star_text = 0;  // text position that star currently stops at
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = ++p;
            star_text = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star != kNone) {
            p = star;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

result keys_matching(dict *d, std::string_view pattern, borrowed_blob_array &out) {
    out.reset();
    pattern = pattern_or_all(pattern);
    dict_cleanup_expired(d);
    dict_blob *keys = nullptr;
    int count = 0;
    int capacity = 0;
    for (uint64_t b = 0; b < d->size; ++b) {
        for (dict_entry *e = d->buckets[b]; e; e = e->next) {
            if (!glob_match(pattern, entry_key(e))) continue;
            if (count == capacity) {
                const int grown = capacity ? capacity * 2 : kFirstKeysCapacity;
                auto *bigger = static_cast<dict_blob *>(std::realloc(keys, sizeof(dict_blob) * grown));
                if (!bigger) break;  // the rest of this chain is skipped; the result is partial
                keys = bigger;
                capacity = grown;
            }
            keys[count++] = entry_key_blob(e);
        }
    }
    out.data = keys;
    out.count = count;
    return result::ok;
}

result keys_scan(dict *d, uint64_t &cursor, std::string_view pattern, int count, borrowed_blob_array &out,
                 uint32_t type, uint64_t max_visited) {
    out.reset();
    if (count <= 0) count = kDefaultScanCount;
    pattern = pattern_or_all(pattern);
    dict_cleanup_expired(d);
    if (cursor >= d->count) {
        // A page, even an empty one, is always an array of its own.
        auto *empty = static_cast<dict_blob *>(std::malloc(sizeof(dict_blob)));
        if (!empty) return result::no_memory;
        cursor = 0;
        out.data = empty;
        return result::ok;
    }
    // Room for what can come back, not for an arbitrarily large count.
    const uint64_t room = std::min<uint64_t>(static_cast<uint64_t>(count), d->count - cursor);
    auto *keys = static_cast<dict_blob *>(std::malloc(sizeof(dict_blob) * room));
    if (!keys) return result::no_memory;
    const bool match_all = pattern == "*";
    uint64_t got = 0;
    uint64_t next = 0;  // stays 0 when no matching key follows the page
    uint64_t visited = 0;
    for (walker w(d, cursor); w.entry(); w.next()) {
        if (visited++ == max_visited) {
            next = w.position();
            break;
        }
        if (type != TYPE_NONE && w.entry()->type != type) continue;
        if (!match_all && !glob_match(pattern, entry_key(w.entry()))) continue;
        if (got == room) {
            next = w.position();
            break;
        }
        keys[got++] = entry_key_blob(w.entry());
    }
    cursor = next;
    out.data = keys;
    out.count = static_cast<int>(got);
    return result::ok;
}

result key_rename(dict *d, std::string_view src, std::string_view dst, bool only_if_absent) {
    dict_entry *e = find_entry(d, src);
    if (!e) return result::missing;
    if (src == dst)
        return only_if_absent ? result::not_done : result::ok;  // the lookup already refreshed the access time
    dict_entry *old = find_entry(d, dst);
    if (old && only_if_absent) return result::not_done;
    e = entry_rename(d, e, dst, old);
    if (!e) return result::no_memory;
    entry_touch(d, e, current_time_ms());
    return result::ok;
}

result key_copy(dict *d, std::string_view src, std::string_view dst, bool replace) {
    const dict_entry *from = find_entry(d, src);
    if (!from) return result::missing;
    if (src == dst) return result::not_done;  // never free the record being copied
    dict_entry *old = find_entry(d, dst);
    if (old && !replace) return result::not_done;
    if (old) entry_unlink(d, dst, old);
    const uint64_t value_len = from->type == TYPE_STRING ? entry_string(from).size() : 0;
    dict_entry *to = create_entry(d, dst, from->type, value_len);
    if (!to) return result::no_memory;
    entry_set_expire(d, to, from->expire_at_ms);
    if (!copy_payload(d, from, to)) {
        entry_unlink(d, dst, to);
        return result::no_memory;
    }
    evict_lru(d);
    return result::ok;
}

uint32_t key_type(dict *d, std::string_view key) {
    const dict_entry *e = find_entry(d, key);
    return e ? e->type : TYPE_NONE;
}

int64_t key_length(dict *d, std::string_view key) {
    const dict_entry *e = find_entry(d, key);
    if (!e) return 0;
    if (e->type == TYPE_STRING) return static_cast<int64_t>(entry_string(e).size());
    return element_count(e);
}

}  // namespace tolve

using namespace tolve;

extern "C" {

TOLVE_API int dict_randomkey(dict *d, char **out, uint64_t *out_len) {
    if (out_len) *out_len = 0;
    if (!out) return -1;
    *out = nullptr;
    if (!d || d->count == 0) return 0;
    dict_cleanup_expired(d);
    if (d->count == 0) return 0;
    const uint64_t pos = static_cast<uint64_t>(random()) % d->count;
    const dict_entry *pick = tolve::walker(d, pos).entry();
    if (!pick) return 0;
    char *copy = caller_copy(entry_key_bytes(pick), pick->key_len);
    if (!copy) return 0;
    *out = copy;
    if (out_len) *out_len = pick->key_len;
    return 1;
}

TOLVE_API void dict_free_keys(dict_blob *keys) { std::free(keys); }
TOLVE_API void dict_free_blob_array(void *array) { std::free(array); }

}  // extern "C"

// Sorted-set values.
//
// Callers see one array of (member, score) items in ascending score order,
// equal scores ordered by the member bytes (unsigned, shorter first on a
// common prefix); a rank is a position in that array and ZSCAN cursors are
// positions too. The payload holds exactly that sorted sequence, cut into
// chunks of at most a few hundred items, plus a hash index from member to
// score:
//  - zscore, zmscore and the update path of zadd find a member's score in
//    O(1) on average;
//  - since (score, member) orders the items totally, the position of a
//    known member, the place of a new item, zrank and the two ends of a
//    score range are binary searches, first over the chunks' last items and
//    then inside one chunk; a Fenwick tree over the chunk sizes turns a
//    chunk into its starting rank and a rank into its chunk in O(log n), so
//    zcount is the difference of two searches;
//  - inserting or removing one item shifts only the rest of its chunk, not
//    the whole array, and appends in ascending order stay O(1) amortised.
// used_memory is charged as for a flat array of 24-byte slots growing 0, 4,
// 8, 16 ... and never shrinking, whatever the real containers hold.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keyspace/dict_state.h"
#include "keyspace/keyspace.h"
#include "keyspace/member_util.h"

namespace tolve {

namespace {
constexpr uint64_t kZsetSlot = 24;
}  // namespace

// One item of the sorted array.
struct zset_item {
    char *data;    // member bytes plus a trailing zero (never null)
    uint64_t len;  // member length
    double score;

    std::string_view view() const { return {data, static_cast<size_t>(len)}; }
    dict_blob blob() const { return {data, len}; }
};

// The item order is by score, then by member bytes. Whether an item whose
// score is `score` sorts before the key (key_score, key); the item's bytes
// are read only when the scores tie, so callers can pass a score kept apart
// from the item.
inline bool item_before(double score, const zset_item &item, double key_score, std::string_view key) {
    return score < key_score || (score == key_score && item.view() < key);
}

// The sorted items as a list of sorted chunks. Positions are global ranks.
class zset_items {
public:
    uint64_t size() const { return size_; }

    const zset_item &operator[](uint64_t pos) const {
        auto [c, off] = locate(pos);
        return chunks_[c][off];
    }

    // First position whose item fails `pred(score, item)`, for a predicate
    // that holds on a prefix of the order. The chunk-level search hands the
    // predicate each chunk's last score from a compact array, so it touches
    // a chunk's items only where the predicate reads the item (ties).
    template <class Pred>
    uint64_t partition_point(Pred pred) const {
        const size_t c = first_chunk_failing(pred);
        if (c == chunks_.size()) return size_;
        const std::vector<zset_item> &chunk = chunks_[c];
        auto it = std::partition_point(chunk.begin(), chunk.end(),
                                       [&](const zset_item &o) { return pred(o.score, o); });
        return start_of(c) + static_cast<uint64_t>(it - chunk.begin());
    }

    // Places an item at its place in the order. Throws std::bad_alloc
    // before changing anything.
    void insert(const zset_item &item) {
        if (chunks_.empty()) {
            append_chunk(item);
            return;
        }
        auto before = [&](double score, const zset_item &o) { return item_before(score, o, item.score, item.view()); };
        // The chunk of the first item not before the new one; past the end,
        // the new item joins the last chunk.
        const size_t c = std::min(first_chunk_failing(before), chunks_.size() - 1);
        std::vector<zset_item> *chunk = &chunks_[c];
        auto at = std::partition_point(chunk->begin(), chunk->end(),
                                       [&](const zset_item &o) { return before(o.score, o); });
        if (chunk->size() < kChunkMax) {
            chunk->insert(at, item);
            ++size_;
            add_count(c, 1);
            last_scores_[c] = chunk->back().score;
            return;
        }
        // Past the end of a full last chunk (ascending fills): start a new
        // chunk rather than leaving two half-full ones behind.
        if (c + 1 == chunks_.size() && at == chunk->end()) {
            append_chunk(item);
            return;
        }
        // Split the full chunk in halves, then insert into the proper half.
        // Everything that may allocate runs first; growing the chunk list
        // moves the chunks, so the chunk is found again by index.
        const size_t off = static_cast<size_t>(at - chunk->begin());
        std::vector<zset_item> upper(chunk->begin() + kChunkMax / 2, chunk->end());
        upper.reserve(kChunkMax);
        reserve_chunk_slot();
        std::vector<zset_item> &lower = chunks_[c];
        lower.resize(kChunkMax / 2);
        if (off <= kChunkMax / 2)
            lower.insert(lower.begin() + static_cast<int64_t>(off), item);
        else
            upper.insert(upper.begin() + static_cast<int64_t>(off - kChunkMax / 2), item);
        chunks_.insert(chunks_.begin() + static_cast<int64_t>(c) + 1, std::move(upper));
        ++size_;
        reindex_chunks();
    }

    // Removes the n items from `first`, after showing each to `visit`.
    template <class Visit>
    void erase(uint64_t first, uint64_t n, Visit visit) {
        if (n == 0) return;
        auto [c, off] = locate(first);
        bool chunks_gone = false;
        while (n > 0) {
            std::vector<zset_item> &chunk = chunks_[c];
            const size_t take = static_cast<size_t>(std::min<uint64_t>(n, chunk.size() - off));
            for (size_t i = off; i < off + take; ++i) visit(chunk[i]);
            chunk.erase(chunk.begin() + static_cast<int64_t>(off), chunk.begin() + static_cast<int64_t>(off + take));
            n -= take;
            size_ -= take;
            if (chunk.empty()) {
                chunks_.erase(chunks_.begin() + static_cast<int64_t>(c));
                chunks_gone = true;
            } else {
                if (!chunks_gone) {
                    add_count(c, -static_cast<int64_t>(take));
                    last_scores_[c] = chunk.back().score;
                }
                ++c;
            }
            off = 0;
        }
        if (chunks_gone) reindex_chunks();
    }

    template <class F>
    void for_each(F &&f) const {
        for (const auto &chunk : chunks_)
            for (const zset_item &item : chunk) f(item);
    }

    // Shows `count` items to f, from position `first` upwards, or downwards
    // when `reverse`: one rank lookup, then a walk through the chunks.
    template <class F>
    void visit(uint64_t first, uint64_t count, bool reverse, F &&f) const {
        if (count == 0) return;
        auto [c, off] = locate(first);
        for (uint64_t done = 0;;) {
            f(chunks_[c][off]);
            if (++done == count) return;
            if (!reverse) {
                if (++off == chunks_[c].size()) ++c, off = 0;
            } else if (off-- == 0) {
                off = chunks_[--c].size() - 1;
            }
        }
    }

    // Appends an item that sorts after every other (copies, ordered fills).
    void push_back(const zset_item &item) {
        if (chunks_.empty() || chunks_.back().size() >= kChunkMax) {
            append_chunk(item);
            return;
        }
        chunks_.back().push_back(item);
        ++size_;
        add_count(chunks_.size() - 1, 1);
        last_scores_.back() = item.score;
    }

private:
    static constexpr size_t kChunkMax = 512;

    // Starts a new last chunk holding one item; all allocation happens
    // before anything changes.
    void append_chunk(const zset_item &item) {
        std::vector<zset_item> chunk;
        chunk.reserve(kChunkMax);
        chunk.push_back(item);
        reserve_chunk_slot();
        chunks_.push_back(std::move(chunk));
        ++size_;
        reindex_chunks();
    }

    // Room for one more chunk in every per-chunk array.
    void reserve_chunk_slot() {
        members::reserve_one_more(chunks_);
        counts_.reserve(chunks_.capacity() + 1);
        last_scores_.reserve(chunks_.capacity());
    }

    template <class Pred>
    size_t first_chunk_failing(Pred pred) const {
        size_t lo = 0, hi = chunks_.size();
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (pred(last_scores_[mid], chunks_[mid].back()))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    // Rebuilds the per-chunk arrays after chunks came or went: the last
    // scores and the Fenwick tree over the chunk sizes (1-based).
    void reindex_chunks() {
        last_scores_.resize(chunks_.size());
        for (size_t i = 0; i < chunks_.size(); ++i) last_scores_[i] = chunks_[i].back().score;
        counts_.assign(chunks_.size() + 1, 0);
        for (size_t i = 1; i <= chunks_.size(); ++i) {
            counts_[i] += static_cast<int64_t>(chunks_[i - 1].size());
            const size_t parent = i + (i & (~i + 1));
            if (parent <= chunks_.size()) counts_[parent] += counts_[i];
        }
    }
    void add_count(size_t chunk, int64_t delta) {
        for (size_t i = chunk + 1; i < counts_.size(); i += i & (~i + 1)) counts_[i] += delta;
    }
    // Items in the chunks before `chunk`.
    uint64_t start_of(size_t chunk) const {
        int64_t sum = 0;
        for (size_t i = chunk; i > 0; i -= i & (~i + 1)) sum += counts_[i];
        return static_cast<uint64_t>(sum);
    }
    // Chunk and offset of a global position (< size).
    std::pair<size_t, size_t> locate(uint64_t pos) const {
        size_t idx = 0;
        auto rest = static_cast<int64_t>(pos);
        size_t step = 1;
        while (step * 2 <= chunks_.size()) step *= 2;
        for (; step > 0; step /= 2) {
            if (idx + step <= chunks_.size() && counts_[idx + step] <= rest) {
                idx += step;
                rest -= counts_[idx];
            }
        }
        return {idx, static_cast<size_t>(rest)};
    }

    std::vector<std::vector<zset_item>> chunks_;  // each sorted; chunk i sorts before chunk i + 1
    std::vector<int64_t> counts_;                 // Fenwick tree of chunk sizes
    std::vector<double> last_scores_;             // score of each chunk's last item
    uint64_t size_ = 0;
};

struct zset_value {
    zset_items items;                      // ascending (score, member)
    members::member_index<double> scores;  // member -> score
    int64_t cap = 0;                       // accounted slot capacity

    uint64_t size() const { return items.size(); }
};

namespace {

int64_t now_ms() { return ::current_time_ms(); }

// Position of (member, score) if present, else where it would be inserted.
uint64_t position_of(const zset_value &z, std::string_view m, double score) {
    return z.items.partition_point(
        [&](double s, const zset_item &item) { return item_before(s, item, score, m); });
}

// A score range: min <= s <= max with either end optionally exclusive.
struct score_range {
    double min, max;
    bool min_exclusive, max_exclusive;
};

// [first, last) positions of the items whose score is inside the range. The
// items are sorted by score, so the range is one run found by two binary
// searches; NaN bounds or min above max give an empty run.
std::pair<uint64_t, uint64_t> score_run(const zset_value &z, const score_range &r) {
    auto below_min = [&](double s, const zset_item &) { return r.min_exclusive ? s <= r.min : s < r.min; };
    auto up_to_max = [&](double s, const zset_item &) { return r.max_exclusive ? s < r.max : s <= r.max; };
    const uint64_t f = z.items.partition_point(below_min);
    const uint64_t l = z.items.partition_point(up_to_max);
    if (std::isnan(r.min) || std::isnan(r.max) || l < f) return {f, f};
    return {f, l};
}

// Ranks normalised against n items: negative ranks count from the end,
// start is clamped to 0 and stop to n - 1; count is 0 for an empty range.
struct rank_range {
    uint64_t start = 0;
    uint64_t count = 0;
};

rank_range normalise_ranks(int64_t start, int64_t stop, uint64_t n) {
    const auto size = static_cast<int64_t>(n);
    if (start < 0) start = std::max<int64_t>(start + size, 0);
    if (stop < 0) stop += size;
    if (stop >= size) stop = size - 1;
    if (stop < start) return {};
    return {static_cast<uint64_t>(start), static_cast<uint64_t>(stop - start + 1)};
}

// A run of items handed out in order: `count` items from position `first`,
// walking down when `reverse`.
struct item_run {
    uint64_t first = 0, count = 0;
    bool reverse = false;
};

// The run of a rank range; reversed, ranks count from the highest item.
item_run rank_run(const rank_range &r, uint64_t n, bool reverse) {
    return {reverse ? n - 1 - r.start : r.start, r.count, reverse};
}

// The sorted set under the key, or null when the key is missing or holds
// another kind (every operation but zadd treats both alike).
dict_entry *zset_lookup(dict *d, std::string_view key) {
    dict_entry *e = find_kind(d, key, TYPE_ZSET).entry;
    return e && entry_zset(e) ? e : nullptr;
}

dict_entry *create_zset_record(dict *d, std::string_view key) {
    auto *z = new (std::nothrow) zset_value;
    if (z == nullptr) return nullptr;
    dict_entry *e = dict_create_entry(d, key, TYPE_ZSET);
    if (e == nullptr) {
        delete z;
        return nullptr;
    }
    entry_zset(e) = z;
    return e;
}

// Places a member that is not in the set. False when the set is full or
// memory runs out (nothing changes then).
bool zset_insert_sorted(dict *d, dict_entry *e, std::string_view m, double score) {
    zset_value &z = *entry_zset(e);
    if (z.size() >= members::kMaxMembers) return false;
    char *bytes = members::copy_bytes(m.data(), m.size());
    if (bytes == nullptr) return false;
    std::string_view stored{bytes, m.size()};
    try {
        z.scores.insert(stored, score);
    } catch (const std::bad_alloc &) {
        std::free(bytes);
        return false;
    }
    try {
        z.items.insert({bytes, m.size(), score});
    } catch (const std::bad_alloc &) {
        z.scores.erase(stored);
        std::free(bytes);
        return false;
    }
    members::grow_accounted_capacity(d, e, z.cap, static_cast<int64_t>(z.size()) - 1, kZsetSlot);
    charge_entry(d, e, members::member_charge(m.size()));
    entry_changed(d, e);
    return true;
}

// Gives a present member a new score and moves its item to its new place.
// The member keeps its bytes and its slot, so used_memory does not move.
// An update never needs more room than it frees, but
// the chunk split of the re-insertion may still run out of memory: then
// the item goes back under its old score.
void zset_rescore(zset_value &z, std::string_view m, double old_score, double new_score) {
    zset_item item{};
    z.items.erase(position_of(z, m, old_score), 1, [&item](const zset_item &it) { item = it; });
    item.score = new_score;
    try {
        z.items.insert(item);
    } catch (const std::bad_alloc &) {
        item.score = old_score;
        z.items.insert(item);
        return;
    }
    *z.scores.find(m) = new_score;
}

// Removes the n items from position start. Their bytes go to `taken` when
// given (ownership passes to the caller), else they are freed.
void zset_drop_items(dict *d, dict_entry *e, uint64_t start, uint64_t n, dict_blob *taken) {
    zset_value &z = *entry_zset(e);
    if (n > 0) entry_changed(d, e);
    uint64_t i = 0;
    z.items.erase(start, n, [&](const zset_item &item) {
        release_entry(d, e, members::member_charge(item.len));
        z.scores.erase(item.view());
        if (taken != nullptr)
            taken[i++] = item.blob();
        else
            std::free(item.data);
    });
}

// Range removal: drops the items, refreshes the access time and deletes a
// set left empty.
void zset_remove_range(dict *d, dict_entry *e, std::string_view key, uint64_t start, uint64_t n,
                       dict_blob *taken = nullptr) {
    zset_drop_items(d, e, start, n, taken);
    entry_touch(d, e, now_ms());
    if (entry_zset(e)->size() == 0) entry_unlink(d, key, e);
}

void clear_out(dict_blob **members, double **scores, int *count) {
    *members = nullptr;
    if (scores != nullptr) *scores = nullptr;
    *count = 0;
}

// Hands out a run of items: members borrowed, scores copied when asked
// for. False when memory runs out.
bool emit_items(const zset_value &z, const item_run &run, dict_blob **out_members, double **out_scores,
                int *out_count) {
    auto *ms = members::alloc_results<dict_blob>(run.count);
    double *ss = out_scores ? members::alloc_results<double>(run.count) : nullptr;
    if (ms == nullptr || (out_scores && ss == nullptr)) {
        std::free(ms);
        std::free(ss);
        return false;
    }
    uint64_t i = 0;
    z.items.visit(run.first, run.count, run.reverse, [&](const zset_item &item) {
        ms[i] = item.blob();
        if (ss) ss[i] = item.score;
        ++i;
    });
    *out_members = ms;
    if (out_scores) *out_scores = ss;
    *out_count = static_cast<int>(run.count);
    return true;
}

// The run a score query selects: the items inside the range, reversed on
// request, then offset (negative = 0) and limit (<= 0 = no limit).
item_run select_by_score(const zset_value &z, const score_range &r, bool reverse, int64_t offset, int64_t limit) {
    auto [first, last] = score_run(z, r);
    const uint64_t found = last - first;
    const uint64_t off = offset < 0 ? 0 : static_cast<uint64_t>(offset);
    if (off >= found) return {};
    const uint64_t rest = found - off;
    const uint64_t take = limit > 0 && static_cast<uint64_t>(limit) < rest ? static_cast<uint64_t>(limit) : rest;
    return {reverse ? last - 1 - off : first + off, take, reverse};
}

}  // namespace

// ---- per-kind hooks --------------------------------------------------------

void zset_free(dict *d, dict_entry *e) {
    zset_value *z = entry_zset(e);
    if (z == nullptr) return;
    z->items.for_each([d, e](const zset_item &item) {
        release_entry(d, e, members::member_charge(item.len));
        std::free(item.data);
    });
    release_entry(d, e, static_cast<uint64_t>(z->cap) * kZsetSlot);
    delete z;
    entry_zset(e) = nullptr;
}

bool zset_copy(dict *d, const dict_entry *src, dict_entry *dst) {
    auto *copy = new (std::nothrow) zset_value;
    if (copy == nullptr) return false;
    bool ok = true;
    if (entry_zset(src) != nullptr) {
        try {
            copy->scores.reserve(static_cast<size_t>(entry_zset(src)->size()));
            entry_zset(src)->items.for_each([&](const zset_item &item) {
                if (!ok) return;
                char *bytes = members::copy_bytes(item.data, item.len);
                if (bytes == nullptr) {
                    ok = false;
                    return;
                }
                try {
                    copy->items.push_back({bytes, item.len, item.score});
                } catch (...) {
                    std::free(bytes);
                    throw;
                }
                copy->scores.insert(std::string_view(bytes, item.len), item.score);
            });
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    if (!ok) {
        copy->items.for_each([](const zset_item &item) { std::free(item.data); });
        delete copy;
        return false;
    }
    // A copy is sized exactly to its items.
    copy->cap = static_cast<int64_t>(copy->size());
    charge_entry(d, dst, static_cast<uint64_t>(copy->cap) * kZsetSlot);
    copy->items.for_each([d, dst](const zset_item &item) { charge_entry(d, dst, members::member_charge(item.len)); });
    entry_zset(dst) = copy;
    return true;
}

int64_t zset_length(const dict_entry *e) { return entry_zset(e) ? static_cast<int64_t>(entry_zset(e)->size()) : 0; }

uint64_t zset_slot_growth(const dict_entry *e, uint64_t more) {
    const zset_value *z = e ? entry_zset(e) : nullptr;
    return z ? slot_growth(z->cap, static_cast<int64_t>(z->size()), more, kZsetSlot)
             : slot_growth(0, 0, more, kZsetSlot);
}

// ---- operations ------------------------------------------------------------

int dict_zadd(dict *d, std::string_view key, int flags, const char *member, uint64_t len, double *out_value,
              double score) {
    if (d == nullptr || member == nullptr) return -1;
    auto answer = [out_value](int result, double value) {
        if (out_value) *out_value = value;
        return result;
    };
    dict_entry *e = dict_find_entry(d, key);
    if (e != nullptr && e->type != TYPE_ZSET) return -1;
    // A NaN has no place in the order: it is refused before anything changes.
    if (std::isnan(score)) return answer(0, 0.0);
    if (e == nullptr) {
        e = create_zset_record(d, key);
        if (e == nullptr) return -1;
    } else if (entry_zset(e) == nullptr) {
        entry_zset(e) = new (std::nothrow) zset_value;
        if (entry_zset(e) == nullptr) return -1;
    }
    zset_value &z = *entry_zset(e);
    const std::string_view m{member, static_cast<size_t>(len)};
    if (const double *found = z.scores.find(m)) {
        const double old = *found;
        if (flags & ZADD_INCR) {
            const double next = old + score;
            if (std::isnan(next)) return answer(0, next);
            zset_rescore(z, m, old, next);
            entry_changed(d, e);
            entry_touch(d, e, now_ms());
            return answer(1, next);
        }
        if (flags & ZADD_NX) return answer(0, 0.0);
        if (((flags & ZADD_GT) && old >= score) || ((flags & ZADD_LT) && score >= old)) return answer(0, 0.0);
        if (score == old && !(flags & ZADD_CH)) {
            entry_touch(d, e, now_ms());
            return answer(0, 0.0);
        }
        zset_rescore(z, m, old, score);
        entry_changed(d, e);
        entry_touch(d, e, now_ms());
        return answer((flags & ZADD_CH) ? 1 : 0, 1.0);
    }
    if ((flags & ZADD_XX) && !(flags & ZADD_INCR)) return answer(0, 0.0);
    if (!zset_insert_sorted(d, e, m, score)) return answer(0, 0.0);
    entry_touch(d, e, now_ms());
    dict_evict_lru(d);
    return answer(1, (flags & ZADD_INCR) ? score : 1.0);
}

int dict_zincrby(dict *d, std::string_view key, const char *member, uint64_t len, double *out_score,
                 double increment) {
    double value = 0.0;
    int r = dict_zadd(d, key, ZADD_INCR, member, len, &value, increment);
    if (r >= 0 && out_score) *out_score = value;
    return r;
}

int dict_zrem(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens) {
    if (members == nullptr || lens == nullptr) return 0;
    dict_entry *e = zset_lookup(d, key);
    if (e == nullptr) return 0;
    zset_value &z = *entry_zset(e);
    int removed = 0;
    for (int i = 0; i < n; ++i) {
        const std::string_view m = members::member_at(members, lens, i);
        const double *found = z.scores.find(m);
        if (found == nullptr) continue;
        zset_drop_items(d, e, position_of(z, m, *found), 1, nullptr);
        ++removed;
    }
    if (removed > 0) entry_touch(d, e, now_ms());
    if (z.size() == 0) entry_unlink(d, key, e);
    return removed;
}

int dict_zscore(dict *d, std::string_view key, const char *member, uint64_t len, double *out_score) {
    if (out_score) *out_score = 0.0;
    dict_entry *e = member ? zset_lookup(d, key) : nullptr;
    if (e == nullptr) return 0;
    const double *found = entry_zset(e)->scores.find({member, static_cast<size_t>(len)});
    if (found == nullptr) return 0;
    if (out_score) *out_score = *found;
    return 1;
}

int dict_zmscore(dict *d, std::string_view key, int n, const char **members, const uint64_t *lens,
                 double *out_scores, int *out_found) {
    const dict_entry *e = zset_lookup(d, key);
    for (int i = 0; i < n; ++i) {
        double score = 0.0;
        bool found = false;
        if (e != nullptr && members != nullptr && lens != nullptr) {
            const std::string_view m = members::member_at(members, lens, i);
            if (const double *it = entry_zset(e)->scores.find(m)) {
                found = true;
                score = *it;
            }
        }
        if (out_scores) out_scores[i] = score;
        if (out_found) out_found[i] = found ? 1 : 0;
    }
    return 0;
}

int dict_zcard(dict *d, std::string_view key) {
    const dict_entry *e = zset_lookup(d, key);
    return e ? static_cast<int>(entry_zset(e)->size()) : 0;
}

int dict_zrank(dict *d, std::string_view key, const char *member, uint64_t len, int reverse, int64_t *out_rank,
               double *out_score) {
    if (out_rank) *out_rank = 0;
    if (out_score) *out_score = 0.0;
    dict_entry *e = member ? zset_lookup(d, key) : nullptr;
    if (e == nullptr) return 0;
    const zset_value &z = *entry_zset(e);
    const std::string_view m{member, static_cast<size_t>(len)};
    const double *found = z.scores.find(m);
    if (found == nullptr) return 0;
    const uint64_t pos = position_of(z, m, *found);
    if (out_rank) *out_rank = static_cast<int64_t>(reverse ? z.size() - 1 - pos : pos);
    if (out_score) *out_score = *found;
    return 1;
}

int dict_zrange(dict *d, std::string_view key, int64_t start, int64_t stop, int reverse, int with_scores,
                dict_blob **out_members, double **out_scores, int *out_count) {
    if (out_members == nullptr || out_count == nullptr) return -1;
    clear_out(out_members, out_scores, out_count);
    const dict_entry *e = zset_lookup(d, key);
    if (e == nullptr || entry_zset(e)->size() == 0) return 0;
    const zset_value &z = *entry_zset(e);
    const uint64_t n = z.size();
    const rank_range r = normalise_ranks(start, stop, n);
    if (r.count == 0) return 0;
    if (!emit_items(z, rank_run(r, n, reverse != 0), out_members, with_scores ? out_scores : nullptr, out_count))
        return -1;
    return *out_count;
}

int dict_zrangebyscore(dict *d, std::string_view key, int reverse, int min_exclusive, int max_exclusive,
                       int64_t offset, double min, double max, int64_t limit, dict_blob **out_members,
                       double **out_scores, int *out_count) {
    if (out_members == nullptr || out_count == nullptr) return -1;
    clear_out(out_members, out_scores, out_count);
    const dict_entry *e = zset_lookup(d, key);
    if (e == nullptr || entry_zset(e)->size() == 0) return 0;
    const zset_value &z = *entry_zset(e);
    const item_run run =
        select_by_score(z, {min, max, min_exclusive != 0, max_exclusive != 0}, reverse != 0, offset, limit);
    if (run.count == 0) return 0;
    if (!emit_items(z, run, out_members, out_scores, out_count)) return -1;
    return *out_count;
}

int dict_zcount(dict *d, std::string_view key, int min_exclusive, int max_exclusive, double min, double max) {
    const dict_entry *e = zset_lookup(d, key);
    if (e == nullptr) return 0;
    auto [first, last] = score_run(*entry_zset(e), {min, max, min_exclusive != 0, max_exclusive != 0});
    return static_cast<int>(last - first);
}

int dict_zscan(dict *d, std::string_view key, uint64_t *cursor, int count, dict_blob **out_members,
               double **out_scores, int *out_count) {
    if (cursor == nullptr || out_members == nullptr || out_scores == nullptr || out_count == nullptr) return -1;
    clear_out(out_members, out_scores, out_count);
    const dict_entry *e = zset_lookup(d, key);
    const uint64_t n = e ? entry_zset(e)->size() : 0;
    const uint64_t i = *cursor;
    if (i >= n) {
        *cursor = 0;
        return 0;
    }
    const uint64_t take = std::min<uint64_t>(count > 0 ? static_cast<uint64_t>(count) : 10, n - i);
    if (!emit_items(*entry_zset(e), {i, take, false}, out_members, out_scores, out_count)) {
        *cursor = 0;
        return -1;
    }
    *cursor = i + take < n ? i + take : 0;
    return 0;
}

int dict_zpop(dict *d, std::string_view key, int64_t count, int from_max, dict_blob **out_members,
              double **out_scores, int *out_count) {
    if (out_members == nullptr || out_scores == nullptr || out_count == nullptr) return -1;
    clear_out(out_members, out_scores, out_count);
    dict_entry *e = zset_lookup(d, key);
    if (e == nullptr) return 0;
    zset_value &z = *entry_zset(e);
    const uint64_t n = z.size();
    if (n == 0) {
        entry_unlink(d, key, e);
        return 0;
    }
    const uint64_t k = count <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(count), n);
    if (k == 0) return 0;
    auto *ms = members::alloc_results<dict_blob>(k);
    auto *ss = members::alloc_results<double>(k);
    if (ms == nullptr || ss == nullptr) {
        std::free(ms);
        std::free(ss);
        return -1;
    }
    // Highest first when popping from the top: the taken run is reversed.
    const uint64_t start = from_max ? n - k : 0;
    uint64_t i = 0;
    z.items.visit(from_max ? n - 1 : 0, k, from_max != 0, [&](const zset_item &item) { ss[i++] = item.score; });
    zset_remove_range(d, e, key, start, k, ms);
    if (from_max) std::reverse(ms, ms + k);
    *out_members = ms;
    *out_scores = ss;
    *out_count = static_cast<int>(k);
    return static_cast<int>(k);
}

int64_t dict_zremrangebyrank(dict *d, std::string_view key, int64_t start, int64_t stop) {
    dict_entry *e = zset_lookup(d, key);
    if (e == nullptr) return 0;
    const rank_range r = normalise_ranks(start, stop, entry_zset(e)->size());
    if (r.count == 0) return 0;
    zset_remove_range(d, e, key, r.start, r.count);
    return static_cast<int64_t>(r.count);
}

int dict_zremrangebyscore(dict *d, std::string_view key, int min_exclusive, int max_exclusive, double min,
                          double max) {
    dict_entry *e = zset_lookup(d, key);
    if (e == nullptr || entry_zset(e)->size() == 0) return 0;
    auto [first, last] = score_run(*entry_zset(e), {min, max, min_exclusive != 0, max_exclusive != 0});
    if (last == first) return 0;
    zset_remove_range(d, e, key, first, last - first);
    return static_cast<int>(last - first);
}

int64_t dict_zrangestore(dict *d, std::string_view dst, std::string_view src, int64_t start, int64_t stop,
                         int reverse, double min, double max, int by_score, int min_exclusive, int max_exclusive,
                         int64_t offset, int64_t limit) {
    if (d == nullptr) return -1;
    const dict_entry *e = zset_lookup(d, src);
    // Private copies of the selection: the source may be the destination.
    std::vector<std::pair<std::string, double>> picked;
    if (e != nullptr) {
        const zset_value &z = *entry_zset(e);
        const uint64_t n = z.size();
        try {
            const item_run run =
                by_score ? select_by_score(z, {min, max, min_exclusive != 0, max_exclusive != 0}, reverse != 0,
                                           offset, limit)
                         : rank_run(normalise_ranks(start, stop, n), n, reverse != 0);
            picked.reserve(static_cast<size_t>(run.count));
            z.items.visit(run.first, run.count, run.reverse, [&](const zset_item &item) {
                picked.emplace_back(std::string(item.view()), item.score);
            });
        } catch (const std::bad_alloc &) {
            return -1;
        }
    }
    dict_del(d, dst);
    int64_t stored = 0;
    for (const auto &[member, score] : picked)
        if (dict_zadd(d, dst, 0, member.data(), member.size(), nullptr, score) == 1) ++stored;
    return stored;
}

int dict_zrandmember(dict *d, std::string_view key, int64_t count, dict_blob **out_members, int *out_count) {
    if (out_members == nullptr || out_count == nullptr) return -1;
    clear_out(out_members, nullptr, out_count);
    const dict_entry *e = zset_lookup(d, key);
    if (e == nullptr || count == 0 || entry_zset(e)->size() == 0) return 0;
    const zset_value &z = *entry_zset(e);
    const uint64_t n = z.size();
    const bool repeats = count < 0;
    if (repeats && count < -static_cast<int64_t>(members::kMaxMembers)) return -1;
    const uint64_t k = repeats ? static_cast<uint64_t>(-count) : std::min<uint64_t>(static_cast<uint64_t>(count), n);
    auto *res = members::alloc_results<dict_blob>(k);
    if (res == nullptr) return -1;
    std::vector<uint64_t> picks;
    if (!repeats) {
        try {
            picks = members::choose_distinct_positions(n, k);
        } catch (const std::bad_alloc &) {
            std::free(res);
            return -1;
        }
    }
    for (uint64_t i = 0; i < k; ++i) {
        const zset_item &item = z.items[repeats ? members::draw_below(n) : picks[i]];
        char *copy = members::copy_bytes(item.data, item.len);
        if (copy == nullptr) {
            free_owned_blobs(res, i);
            return -1;
        }
        res[i] = {copy, item.len};
    }
    *out_members = res;
    *out_count = static_cast<int>(k);
    return static_cast<int>(k);
}

}  // namespace tolve

// ---- exported wrappers -----------------------------------------------------
// A null key answers as a null dict does: the operation's own
// invalid-argument result, with out parameters still cleared.

extern "C" {

TOLVE_API int dict_zadd(dict *d, const char *key, int flags, const char *member, uint64_t len, double *out_value,
                        double score) {
    return tolve::dict_zadd(key ? d : nullptr, key ? key : "", flags, member, len, out_value, score);
}
TOLVE_API int dict_zincrby(dict *d, const char *key, const char *member, uint64_t len, double *out_score,
                           double increment) {
    return tolve::dict_zincrby(key ? d : nullptr, key ? key : "", member, len, out_score, increment);
}
TOLVE_API int dict_zrem(dict *d, const char *key, int n, const char **members, const uint64_t *lens) {
    return tolve::dict_zrem(key ? d : nullptr, key ? key : "", n, members, lens);
}
TOLVE_API int dict_zscore(dict *d, const char *key, const char *member, uint64_t len, double *out_score) {
    return tolve::dict_zscore(key ? d : nullptr, key ? key : "", member, len, out_score);
}
TOLVE_API int dict_zmscore(dict *d, const char *key, int n, const char **members, const uint64_t *lens,
                           double *out_scores, int *out_found) {
    return tolve::dict_zmscore(key ? d : nullptr, key ? key : "", n, members, lens, out_scores, out_found);
}
TOLVE_API int dict_zcard(dict *d, const char *key) { return tolve::dict_zcard(key ? d : nullptr, key ? key : ""); }
TOLVE_API int dict_zrank(dict *d, const char *key, const char *member, uint64_t len, int reverse,
                         int64_t *out_rank, double *out_score) {
    return tolve::dict_zrank(key ? d : nullptr, key ? key : "", member, len, reverse, out_rank, out_score);
}
TOLVE_API int dict_zrange(dict *d, const char *key, int64_t start, int64_t stop, int reverse, int with_scores,
                          dict_blob **out_members, double **out_scores, int *out_count) {
    return tolve::dict_zrange(key ? d : nullptr, key ? key : "", start, stop, reverse, with_scores, out_members,
                              out_scores, out_count);
}
TOLVE_API int dict_zrangebyscore(dict *d, const char *key, int reverse, int min_exclusive, int max_exclusive,
                                 int64_t offset, double min, double max, int64_t limit, dict_blob **out_members,
                                 double **out_scores, int *out_count) {
    return tolve::dict_zrangebyscore(key ? d : nullptr, key ? key : "", reverse, min_exclusive, max_exclusive,
                                     offset, min, max, limit, out_members, out_scores, out_count);
}
TOLVE_API int dict_zcount(dict *d, const char *key, int min_exclusive, int max_exclusive, double min, double max) {
    return tolve::dict_zcount(key ? d : nullptr, key ? key : "", min_exclusive, max_exclusive, min, max);
}
TOLVE_API int dict_zscan(dict *d, const char *key, uint64_t *cursor, int count, dict_blob **out_members,
                         double **out_scores, int *out_count) {
    return tolve::dict_zscan(key ? d : nullptr, key ? key : "", cursor, count, out_members, out_scores, out_count);
}
TOLVE_API int dict_zpop(dict *d, const char *key, int64_t count, int from_max, dict_blob **out_members,
                        double **out_scores, int *out_count) {
    return tolve::dict_zpop(key ? d : nullptr, key ? key : "", count, from_max, out_members, out_scores, out_count);
}
TOLVE_API int64_t dict_zremrangebyrank(dict *d, const char *key, int64_t start, int64_t stop) {
    return tolve::dict_zremrangebyrank(key ? d : nullptr, key ? key : "", start, stop);
}
TOLVE_API int dict_zremrangebyscore(dict *d, const char *key, int min_exclusive, int max_exclusive, double min,
                                    double max) {
    return tolve::dict_zremrangebyscore(key ? d : nullptr, key ? key : "", min_exclusive, max_exclusive, min, max);
}
TOLVE_API int64_t dict_zrangestore(dict *d, const char *dst, const char *src, int64_t start, int64_t stop,
                                   int reverse, double min, double max, int by_score, int min_exclusive,
                                   int max_exclusive, int64_t offset, int64_t limit) {
    if (dst == nullptr || src == nullptr) return -1;
    return tolve::dict_zrangestore(d, dst, src, start, stop, reverse, min, max, by_score, min_exclusive,
                                   max_exclusive, offset, limit);
}
TOLVE_API int dict_zrandmember(dict *d, const char *key, int64_t count, dict_blob **out_members, int *out_count) {
    return tolve::dict_zrandmember(key ? d : nullptr, key ? key : "", count, out_members, out_count);
}

}  // extern "C"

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

#include "keyspace/clock.h"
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
        auto it =
            std::partition_point(chunk.begin(), chunk.end(), [&](const zset_item &o) { return pred(o.score, o); });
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
        auto at =
            std::partition_point(chunk->begin(), chunk->end(), [&](const zset_item &o) { return before(o.score, o); });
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
    static constexpr size_t kChunkFirst = 4;

    // Starts a new last chunk holding one item; all allocation happens
    // before anything changes. A chunk starts small and doubles up to
    // kChunkMax: most sorted sets hold a handful of members, and a full
    // chunk's worth of room per key would cost them kilobytes each.
    void append_chunk(const zset_item &item) {
        std::vector<zset_item> chunk;
        chunk.reserve(kChunkFirst);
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
    return z.items.partition_point([&](double s, const zset_item &item) { return item_before(s, item, score, m); });
}

// [first, last) positions of the items whose score is inside the range. The
// items are sorted by score, so the range is one run found by two binary
// searches; NaN bounds or min above max give an empty run.
std::pair<uint64_t, uint64_t> score_run(const zset_value &z, const score_interval &r) {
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
    dict_entry *e = create_entry(d, key, TYPE_ZSET);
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

// Hands out a run of items: members borrowed, scores copied when asked
// for. False when memory runs out.
bool emit_items(const zset_value &z, const item_run &run, borrowed_blob_array &members, score_array *scores) {
    auto *ms = members::alloc_results<dict_blob>(run.count);
    double *ss = scores ? members::alloc_results<double>(run.count) : nullptr;
    if (ms == nullptr || (scores && ss == nullptr)) {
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
    members.data = ms;
    members.count = static_cast<int>(run.count);
    if (scores) {
        std::free(scores->data);
        scores->data = ss;
    }
    return true;
}

// The run a range query selects from the positions [first, last): reversed
// on request, then offset (negative = 0) and limit (<= 0 = no limit).
item_run select_window(uint64_t first, uint64_t last, bool reverse, int64_t offset, int64_t limit) {
    const uint64_t found = last - first;
    const uint64_t off = offset < 0 ? 0 : static_cast<uint64_t>(offset);
    if (off >= found) return {};
    const uint64_t rest = found - off;
    const uint64_t take = limit > 0 && static_cast<uint64_t>(limit) < rest ? static_cast<uint64_t>(limit) : rest;
    return {reverse ? last - 1 - off : first + off, take, reverse};
}

item_run select_by_score(const zset_value &z, const score_interval &r, bool reverse, int64_t offset, int64_t limit) {
    auto [first, last] = score_run(z, r);
    return select_window(first, last, reverse, offset, limit);
}

// Whether a member sorts below the range's lower end, and whether it sorts
// at or below its upper end. Both hold on a prefix of the member order.
bool below_lex_min(std::string_view m, const lex_bound &b) {
    switch (b.kind) {
        case lex_bound::end::bottom:
            return false;
        case lex_bound::end::top:
            return true;
        case lex_bound::end::inclusive:
            return m < b.member;
        case lex_bound::end::exclusive:
            return m <= b.member;
    }
    return false;
}
bool within_lex_max(std::string_view m, const lex_bound &b) {
    switch (b.kind) {
        case lex_bound::end::bottom:
            return false;
        case lex_bound::end::top:
            return true;
        case lex_bound::end::inclusive:
            return m <= b.member;
        case lex_bound::end::exclusive:
            return m < b.member;
    }
    return false;
}

// [first, last) positions of the members inside a lexicographic range: two
// binary searches over the member order (the item order when all scores
// are equal). A lower end above the upper end gives an empty run.
std::pair<uint64_t, uint64_t> lex_run(const zset_value &z, const lex_range &r) {
    const uint64_t f =
        z.items.partition_point([&](double, const zset_item &item) { return below_lex_min(item.view(), r.min); });
    const uint64_t l =
        z.items.partition_point([&](double, const zset_item &item) { return within_lex_max(item.view(), r.max); });
    return {f, std::max(f, l)};
}

using item_copies = std::vector<std::pair<std::string, double>>;

// Replaces dst by a sorted set of the copied items (dst deleted when there
// are none); the number of members stored.
int64_t store_copies(dict *d, std::string_view dst, const item_copies &items) {
    key_delete(d, dst);
    int64_t stored = 0;
    for (const auto &[member, score] : items)
        if (zset_add(d, dst, 0, member, score).counted) ++stored;
    return stored;
}

// ---- combinations of sorted sets and plain sets ------------------------------

// One input of a combination: a sorted set, a plain set (scores 1) or
// nothing (a missing key), with its weight.
struct combine_input {
    const zset_value *zset = nullptr;
    std::string_view set_key;  // the key of a plain set
    bool is_set = false;
    double weight = 1.0;
};

// A weighted score; a product that is not a number (0 x infinity) is 0.
double weighted(double score, double weight) {
    const double v = score * weight;
    return std::isnan(v) ? 0.0 : v;
}

double aggregate(zset_aggregate how, double acc, double v) {
    switch (how) {
        case zset_aggregate::sum: {
            const double sum = acc + v;  // +inf and -inf give 0
            return std::isnan(sum) ? 0.0 : sum;
        }
        case zset_aggregate::min:
            return std::min(acc, v);
        case zset_aggregate::max:
            return std::max(acc, v);
    }
    return acc;
}

// Reads the inputs; false when a key holds another kind.
bool gather_inputs(dict *d, key_list keys, std::span<const double> weights, std::vector<combine_input> &out) {
    out.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        combine_input &in = out[i];
        if (i < weights.size()) in.weight = weights[i];
        const uint32_t type = key_type(d, keys[i]);
        if (type == TYPE_ZSET) {
            const dict_entry *e = zset_lookup(d, keys[i]);
            in.zset = e ? entry_zset(e) : nullptr;
        } else if (type == TYPE_SET) {
            in.is_set = true;
            in.set_key = keys[i];
        } else if (type != TYPE_NONE) {
            return false;
        }
    }
    return true;
}

uint64_t input_size(dict *d, const combine_input &in) {
    if (in.is_set) return static_cast<uint64_t>(set_size(d, in.set_key).value);
    return in.zset ? in.zset->size() : 0;
}

// Shows every (member, score) of an input to f; members stay valid while
// the keyspace is unchanged. Throws std::bad_alloc when memory runs out.
template <class F>
void for_each_input_item(dict *d, const combine_input &in, F &&f) {
    if (in.zset != nullptr) {
        in.zset->items.for_each([&](const zset_item &item) { f(item.view(), item.score); });
        return;
    }
    if (!in.is_set) return;
    borrowed_blob_array ms;
    const std::string_view key = in.set_key;
    if (set_union(d, key_list(&key, 1), ms) != result::ok) throw std::bad_alloc();
    for (const dict_blob &m : ms.items()) f(std::string_view(m.data, static_cast<size_t>(m.len)), 1.0);
}

// The score an input gives a member, or null when it lacks it.
const double *input_score(dict *d, const combine_input &in, std::string_view m, const double *one) {
    if (in.zset != nullptr) return in.zset->scores.find(m);
    if (in.is_set && set_contains(d, in.set_key, m) == result::ok) return one;
    return nullptr;
}

using combined_items = std::vector<std::pair<std::string_view, double>>;

// The intersection, visited member by member over the smallest input, each
// member's scores aggregated in key order. f returns false to stop.
template <class F>
void visit_intersection(dict *d, const std::vector<combine_input> &inputs, zset_aggregate how, F &&f) {
    if (inputs.empty()) return;
    size_t smallest = 0;
    for (size_t i = 1; i < inputs.size(); ++i)
        if (input_size(d, inputs[i]) < input_size(d, inputs[smallest])) smallest = i;
    if (input_size(d, inputs[smallest]) == 0) return;
    bool stopped = false;
    const double one = 1.0;
    for_each_input_item(d, inputs[smallest], [&](std::string_view m, double) {
        if (stopped) return;
        double acc = 0.0;
        for (size_t i = 0; i < inputs.size(); ++i) {
            const double *s = input_score(d, inputs[i], m, &one);
            if (s == nullptr) return;
            const double v = weighted(*s, inputs[i].weight);
            acc = i == 0 ? v : aggregate(how, acc, v);
        }
        if (!f(m, acc)) stopped = true;
    });
}

combined_items combine_union(dict *d, const std::vector<combine_input> &inputs, zset_aggregate how) {
    members::member_index<double> acc;
    combined_items out;
    for (const combine_input &in : inputs) {
        for_each_input_item(d, in, [&](std::string_view m, double s) {
            const double v = weighted(s, in.weight);
            if (double *have = acc.find(m)) {
                *have = aggregate(how, *have, v);
                return;
            }
            acc.insert(m, v);
            out.emplace_back(m, 0.0);
        });
    }
    for (auto &[m, score] : out) score = *acc.find(m);
    return out;
}

combined_items combine_diff(dict *d, const std::vector<combine_input> &inputs) {
    combined_items out;
    if (inputs.empty()) return out;
    const double one = 1.0;
    for_each_input_item(d, inputs[0], [&](std::string_view m, double s) {
        for (size_t i = 1; i < inputs.size(); ++i)
            if (input_score(d, inputs[i], m, &one) != nullptr) return;
        out.emplace_back(m, s);
    });
    return out;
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

uint64_t zset_visit(const dict_entry *e, uint64_t from, uint64_t most, const element_visitor &v) {
    const zset_value *z = entry_zset(e);
    const uint64_t size = z ? z->size() : 0;
    if (from >= size) return kVisitEnd;
    const uint64_t count = std::min(most, size - from);
    z->items.visit(from, count, false,
                   [&v](const zset_item &item) { v.element(v.context, item.view(), {}, item.score); });
    return from + count < size ? from + count : kVisitEnd;
}

uint64_t zset_slot_growth(const dict_entry *e, uint64_t more) {
    const zset_value *z = e ? entry_zset(e) : nullptr;
    return z ? slot_growth(z->cap, static_cast<int64_t>(z->size()), more, kZsetSlot)
             : slot_growth(0, 0, more, kZsetSlot);
}

// ---- operations ------------------------------------------------------------

zadd_result zset_add(dict *d, std::string_view key, int flags, std::string_view member, double score) {
    dict_entry *e = find_entry(d, key);
    if (e != nullptr && e->type != TYPE_ZSET) return {result::wrong_kind};
    // A NaN has no place in the order: it is refused before anything changes.
    if (std::isnan(score)) return {result::not_done};
    if (e == nullptr) {
        e = create_zset_record(d, key);
        if (e == nullptr) return {result::no_memory};
    } else if (entry_zset(e) == nullptr) {
        entry_zset(e) = new (std::nothrow) zset_value;
        if (entry_zset(e) == nullptr) return {result::no_memory};
    }
    zset_value &z = *entry_zset(e);
    if (const double *found = z.scores.find(member)) {
        const double old = *found;
        if (flags & ZADD_INCR) {
            const double next = old + score;
            if (std::isnan(next)) return {result::not_done, false, false, next};
            zset_rescore(z, member, old, next);
            entry_changed(d, e);
            entry_touch(d, e, now_ms());
            return {result::ok, true, true, next};
        }
        if (flags & ZADD_NX) return {result::not_done};
        if (((flags & ZADD_GT) && old >= score) || ((flags & ZADD_LT) && score >= old)) return {result::not_done};
        if (score == old && !(flags & ZADD_CH)) {
            entry_touch(d, e, now_ms());
            return {result::ok, false, false, old};
        }
        zset_rescore(z, member, old, score);
        entry_changed(d, e);
        entry_touch(d, e, now_ms());
        return {result::ok, (flags & ZADD_CH) != 0, true, score};
    }
    if ((flags & ZADD_XX) && !(flags & ZADD_INCR)) return {result::not_done};
    // A member that cannot be stored (memory, or the member cap) leaves the
    // set as it was.
    if (!zset_insert_sorted(d, e, member, score)) return {result::not_done};
    entry_touch(d, e, now_ms());
    evict_lru(d);
    return {result::ok, true, true, score};
}

outcome<double> zset_increment(dict *d, std::string_view key, std::string_view member, double increment) {
    const zadd_result r = zset_add(d, key, ZADD_INCR, member, increment);
    return {r.status, r.score};
}

counted zset_remove(dict *d, std::string_view key, member_list members) {
    dict_entry *e = zset_lookup(d, key);
    if (e == nullptr) return {result::ok, 0};
    zset_value &z = *entry_zset(e);
    int64_t removed = 0;
    for (std::string_view m : members) {
        const double *found = z.scores.find(m);
        if (found == nullptr) continue;
        zset_drop_items(d, e, position_of(z, m, *found), 1, nullptr);
        ++removed;
    }
    if (removed > 0) entry_touch(d, e, now_ms());
    if (z.size() == 0) entry_unlink(d, key, e);
    return {result::ok, removed};
}

outcome<double> zset_score(dict *d, std::string_view key, std::string_view member) {
    dict_entry *e = zset_lookup(d, key);
    if (e == nullptr) return {result::missing};
    const double *found = entry_zset(e)->scores.find(member);
    if (found == nullptr) return {result::missing};
    return {result::ok, *found};
}

void zset_scores(dict *d, std::string_view key, member_list members, std::span<std::optional<double>> scores) {
    const dict_entry *e = zset_lookup(d, key);
    for (size_t i = 0; i < members.size() && i < scores.size(); ++i) {
        const double *found = e ? entry_zset(e)->scores.find(members[i]) : nullptr;
        scores[i] = found ? std::optional<double>(*found) : std::nullopt;
    }
}

counted zset_size(dict *d, std::string_view key) {
    const dict_entry *e = zset_lookup(d, key);
    return {result::ok, e ? static_cast<int64_t>(entry_zset(e)->size()) : 0};
}

result zset_rank(dict *d, std::string_view key, std::string_view member, bool reverse, zset_rank_of &out) {
    dict_entry *e = zset_lookup(d, key);
    if (e == nullptr) return result::missing;
    const zset_value &z = *entry_zset(e);
    const double *found = z.scores.find(member);
    if (found == nullptr) return result::missing;
    const uint64_t pos = position_of(z, member, *found);
    out.rank = static_cast<int64_t>(reverse ? z.size() - 1 - pos : pos);
    out.score = *found;
    return result::ok;
}

result zset_range(dict *d, std::string_view key, int64_t start, int64_t stop, bool reverse,
                  borrowed_blob_array &members, score_array *scores) {
    members.reset();
    const dict_entry *e = zset_lookup(d, key);
    if (e == nullptr || entry_zset(e)->size() == 0) return result::ok;
    const zset_value &z = *entry_zset(e);
    const uint64_t n = z.size();
    const rank_range r = normalise_ranks(start, stop, n);
    if (r.count == 0) return result::ok;
    return emit_items(z, rank_run(r, n, reverse), members, scores) ? result::ok : result::no_memory;
}

result zset_range_by_score(dict *d, std::string_view key, const score_interval &range, bool reverse, int64_t offset,
                           int64_t limit, borrowed_blob_array &members, score_array *scores) {
    members.reset();
    const dict_entry *e = zset_lookup(d, key);
    if (e == nullptr || entry_zset(e)->size() == 0) return result::ok;
    const zset_value &z = *entry_zset(e);
    const item_run run = select_by_score(z, range, reverse, offset, limit);
    if (run.count == 0) return result::ok;
    return emit_items(z, run, members, scores) ? result::ok : result::no_memory;
}

counted zset_count(dict *d, std::string_view key, const score_interval &range) {
    const dict_entry *e = zset_lookup(d, key);
    if (e == nullptr) return {result::ok, 0};
    auto [first, last] = score_run(*entry_zset(e), range);
    return {result::ok, static_cast<int64_t>(last - first)};
}

result zset_scan(dict *d, std::string_view key, uint64_t &cursor, int count, borrowed_blob_array &members,
                 score_array &scores) {
    members.reset();
    const dict_entry *e = zset_lookup(d, key);
    const uint64_t n = e ? entry_zset(e)->size() : 0;
    const uint64_t i = cursor;
    if (i >= n) {
        cursor = 0;
        return result::ok;
    }
    const uint64_t take = std::min<uint64_t>(count > 0 ? static_cast<uint64_t>(count) : kDefaultScanCount, n - i);
    if (!emit_items(*entry_zset(e), {i, take, false}, members, &scores)) {
        cursor = 0;
        return result::no_memory;
    }
    cursor = i + take < n ? i + take : 0;
    return result::ok;
}

result zset_pop(dict *d, std::string_view key, int64_t count, bool from_max, owned_blob_array &members,
                score_array &scores) {
    members.reset();
    dict_entry *e = zset_lookup(d, key);
    if (e == nullptr) return result::ok;
    zset_value &z = *entry_zset(e);
    const uint64_t n = z.size();
    if (n == 0) {
        entry_unlink(d, key, e);
        return result::ok;
    }
    const uint64_t k = count <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(count), n);
    if (k == 0) return result::ok;
    auto *ms = members::alloc_results<dict_blob>(k);
    auto *ss = members::alloc_results<double>(k);
    if (ms == nullptr || ss == nullptr) {
        std::free(ms);
        std::free(ss);
        return result::no_memory;
    }
    // Highest first when popping from the top: the taken run is reversed.
    const uint64_t start = from_max ? n - k : 0;
    uint64_t i = 0;
    z.items.visit(from_max ? n - 1 : 0, k, from_max, [&](const zset_item &item) { ss[i++] = item.score; });
    zset_remove_range(d, e, key, start, k, ms);
    if (from_max) std::reverse(ms, ms + k);
    members.data = ms;
    members.count = static_cast<int>(k);
    std::free(scores.data);
    scores.data = ss;
    return result::ok;
}

counted zset_remove_rank_range(dict *d, std::string_view key, int64_t start, int64_t stop) {
    dict_entry *e = zset_lookup(d, key);
    if (e == nullptr) return {result::ok, 0};
    const rank_range r = normalise_ranks(start, stop, entry_zset(e)->size());
    if (r.count == 0) return {result::ok, 0};
    zset_remove_range(d, e, key, r.start, r.count);
    return {result::ok, static_cast<int64_t>(r.count)};
}

counted zset_remove_score_range(dict *d, std::string_view key, const score_interval &range) {
    dict_entry *e = zset_lookup(d, key);
    if (e == nullptr || entry_zset(e)->size() == 0) return {result::ok, 0};
    auto [first, last] = score_run(*entry_zset(e), range);
    if (last == first) return {result::ok, 0};
    zset_remove_range(d, e, key, first, last - first);
    return {result::ok, static_cast<int64_t>(last - first)};
}

counted zset_range_store(dict *d, std::string_view dst, std::string_view src, const zset_selection &sel) {
    const dict_entry *e = zset_lookup(d, src);
    // Private copies of the selection: the source may be the destination.
    item_copies picked;
    if (e != nullptr) {
        const zset_value &z = *entry_zset(e);
        const uint64_t n = z.size();
        try {
            const item_run run = sel.by_score ? select_by_score(z, sel.scores, sel.reverse, sel.offset, sel.limit)
                                              : rank_run(normalise_ranks(sel.start, sel.stop, n), n, sel.reverse);
            picked.reserve(static_cast<size_t>(run.count));
            z.items.visit(run.first, run.count, run.reverse,
                          [&](const zset_item &item) { picked.emplace_back(std::string(item.view()), item.score); });
        } catch (const std::bad_alloc &) {
            return {result::no_memory};
        }
    }
    return {result::ok, store_copies(d, dst, picked)};
}

result zset_range_by_lex(dict *d, std::string_view key, const lex_range &range, bool reverse, int64_t offset,
                         int64_t limit, borrowed_blob_array &members, score_array *scores) {
    members.reset();
    const dict_entry *e = zset_lookup(d, key);
    if (e == nullptr || entry_zset(e)->size() == 0) return result::ok;
    const zset_value &z = *entry_zset(e);
    auto [first, last] = lex_run(z, range);
    const item_run run = select_window(first, last, reverse, offset, limit);
    if (run.count == 0) return result::ok;
    return emit_items(z, run, members, scores) ? result::ok : result::no_memory;
}

counted zset_lex_count(dict *d, std::string_view key, const lex_range &range) {
    const dict_entry *e = zset_lookup(d, key);
    if (e == nullptr) return {result::ok, 0};
    auto [first, last] = lex_run(*entry_zset(e), range);
    return {result::ok, static_cast<int64_t>(last - first)};
}

counted zset_remove_lex_range(dict *d, std::string_view key, const lex_range &range) {
    dict_entry *e = zset_lookup(d, key);
    if (e == nullptr || entry_zset(e)->size() == 0) return {result::ok, 0};
    auto [first, last] = lex_run(*entry_zset(e), range);
    if (last == first) return {result::ok, 0};
    zset_remove_range(d, e, key, first, last - first);
    return {result::ok, static_cast<int64_t>(last - first)};
}

counted zset_store_items(dict *d, std::string_view dst, std::span<const dict_blob> members, const double *scores) {
    if (scores == nullptr && !members.empty()) return {result::no_memory};
    item_copies copies;
    try {
        copies.reserve(members.size());
        for (size_t i = 0; i < members.size(); ++i)
            copies.emplace_back(std::string(members[i].data, static_cast<size_t>(members[i].len)), scores[i]);
    } catch (const std::bad_alloc &) {
        return {result::no_memory};
    }
    return {result::ok, store_copies(d, dst, copies)};
}

result zset_combine(dict *d, const zset_combination &c, borrowed_blob_array &members, score_array &scores) {
    members.reset();
    // One reading of the clock for the whole combination: the inputs are
    // looked up again while members of another input are in use, and a key
    // that expired in between would free them.
    clock_pin pin;
    try {
        std::vector<combine_input> inputs;
        if (!gather_inputs(d, c.keys, c.weights, inputs)) return result::wrong_kind;
        combined_items items;
        switch (c.op) {
            case zset_combine_op::union_of:
                items = combine_union(d, inputs, c.aggregate);
                break;
            case zset_combine_op::diff_of:
                items = combine_diff(d, inputs);
                break;
            case zset_combine_op::inter_of:
                visit_intersection(d, inputs, c.aggregate, [&](std::string_view m, double s) {
                    items.emplace_back(m, s);
                    return true;
                });
                break;
        }
        if (items.empty()) return result::ok;
        if (items.size() > members::kMaxMembers) return result::no_memory;
        std::sort(items.begin(), items.end(), [](const auto &a, const auto &b) {
            return a.second < b.second || (a.second == b.second && a.first < b.first);
        });
        auto *ms = members::alloc_results<dict_blob>(items.size());
        auto *ss = members::alloc_results<double>(items.size());
        if (ms == nullptr || ss == nullptr) {
            std::free(ms);
            std::free(ss);
            return result::no_memory;
        }
        for (size_t i = 0; i < items.size(); ++i) {
            ms[i] = {const_cast<char *>(items[i].first.data()), items[i].first.size()};
            ss[i] = items[i].second;
        }
        members.data = ms;
        members.count = static_cast<int>(items.size());
        std::free(scores.data);
        scores.data = ss;
        return result::ok;
    } catch (const std::bad_alloc &) {
        return result::no_memory;
    }
}

counted zset_intersection_size(dict *d, key_list keys, int64_t limit) {
    clock_pin pin;  // as in zset_combine
    try {
        std::vector<combine_input> inputs;
        if (!gather_inputs(d, keys, {}, inputs)) return {result::wrong_kind};
        int64_t count = 0;
        visit_intersection(d, inputs, zset_aggregate::sum, [&](std::string_view, double) {
            ++count;
            return limit <= 0 || count < limit;
        });
        return {result::ok, count};
    } catch (const std::bad_alloc &) {
        return {result::no_memory};
    }
}

result zset_random_members(dict *d, std::string_view key, int64_t count, owned_blob_array &out) {
    out.reset();
    const dict_entry *e = zset_lookup(d, key);
    if (e == nullptr || count == 0 || entry_zset(e)->size() == 0) return result::ok;
    const zset_value &z = *entry_zset(e);
    const uint64_t n = z.size();
    const bool repeats = count < 0;
    if (repeats && count < -static_cast<int64_t>(members::kMaxMembers)) return result::no_memory;
    const uint64_t k = repeats ? static_cast<uint64_t>(-count) : std::min<uint64_t>(static_cast<uint64_t>(count), n);
    auto *res = members::alloc_results<dict_blob>(k);
    if (res == nullptr) return result::no_memory;
    std::vector<uint64_t> picks;
    if (!repeats) {
        try {
            picks = members::choose_distinct_positions(n, k);
        } catch (const std::bad_alloc &) {
            std::free(res);
            return result::no_memory;
        }
    }
    for (uint64_t i = 0; i < k; ++i) {
        const zset_item &item = z.items[repeats ? members::draw_below(n) : picks[i]];
        char *copy = members::copy_bytes(item.data, item.len);
        if (copy == nullptr) {
            free_owned_blobs(res, i);
            return result::no_memory;
        }
        res[i] = {copy, item.len};
    }
    out.data = res;
    out.count = static_cast<int>(k);
    return result::ok;
}

}  // namespace tolve

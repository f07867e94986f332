// Reference model of set and sorted-set values for differential tests.
//
// The operations work on the records of the store's reference model
// (keyspace_model.h), so lookups, whole-key commands and accounting follow
// the same rules there. A set keeps its members in one array in insertion
// order; a sorted set keeps its members and their scores in two parallel
// arrays in ascending (score, member) order, each insertion placed by a walk
// from the end. Every search and range is a linear scan, deletions shift the
// later entries, and capacities grow 0, 4, 8, 16 ... Random picks draw from
// random() exactly as the engine is meant to (reseed both sides alike). The
// tests run without a memory limit, so nothing here evicts. It is
// deliberately naive so it can be checked by reading; the engine's layouts
// are meant to be faster, never different.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keyspace/keyspace.h"
#include "keyspace_model.h"

namespace tolve::szmodel {

using kmodel::keyspace_model;
using kmodel::model_record;

// Plain results of a call: its code and what it handed out.
struct listing {
    // Usually the number of items or a reply code, with -1 for a key of another kind; scans leave
    // it 0 and report through the cursor instead.
    int64_t code = 0;
    std::vector<std::string> members;
    // Parallel to members when scores were asked for, otherwise left empty.
    std::vector<double> scores;
    uint64_t cursor = 0;
    // Compares every field and the order of the members too, so two results with the same members
    // in another order differ.
    bool operator==(const listing &) const = default;
};

inline listing code_only(int64_t code) {
    listing r;
    r.code = code;
    return r;
}

// Bytewise unsigned order, shorter first on a common prefix.
inline bool member_less(const std::string &a, const std::string &b) {
    // string_view compares chars as unsigned bytes, so the byte 0x80 sorts after 'z' even where
    // char is signed. "ab" sorts before "abc".
    return std::string_view(a) < std::string_view(b);
}

// Each call looks its record up in the shared store, works on the arrays in place and returns
// copies, so a listing stays valid after the record changes or goes. Record pointers are
// short-lived: creating or deleting a key may invalidate them, so look the record up again after
// that.
class set_zset_model {
  public:
    // Keeps a reference, so the store must outlive the model.
    explicit set_zset_model(keyspace_model &store) : m_(store) {}

    // ---- sets

    int sadd(const std::string &k, const std::vector<std::string> &ms) {
        bool wrong;
        model_record *r = set(k, &wrong);
        if (wrong) return -1;
        // The record is made before the members are looked at, so an empty list still leaves an
        // empty set under a new key.
        if (!r) r = &m_.create(k, TYPE_SET);
        int added = 0;
        for (const auto &m : ms) {
            // The search runs against the growing array, so a member given twice is added once:
            // adding {a, a} to a new set returns 1.
            if (position(*r, m) >= 0) continue;
            kmodel::grow_if_full(*r, r->elems.size());
            r->elems.push_back(m);
            ++added;
        }
        return added;
    }
    int srem(const std::string &k, const std::vector<std::string> &ms) {
        bool wrong;
        model_record *r = set(k, &wrong);
        if (wrong) return -1;
        if (!r) return 0;
        const int removed = remove_members(*r, ms);
        // A set that lost its last member must not stay in the store. After this line r may be
        // gone, which is why the count was taken before.
        if (removed) m_.remove_if_empty(k, *r);
        return removed;
    }
    int scard(const std::string &k) {
        bool wrong;
        model_record *r = set(k, &wrong);
        return wrong ? -1 : r ? static_cast<int>(r->elems.size()) : 0;
    }
    int sismember(const std::string &k, const std::string &m) {
        model_record *r = set(k);
        return r && position(*r, m) >= 0 ? 1 : 0;
    }
    int smove(const std::string &src, const std::string &dst, const std::string &m) {
        model_record *s = set(src);
        if (!s || position(*s, m) < 0) return 0;
        // Only an add that really inserted the member lets the move go on. If the destination
        // already holds it, which includes a move from a key to itself, the add returns 0 and the
        // source keeps its member.
        if (sadd(dst, {m}) <= 0) return 0;
        s = m_.find(src);  // the add may have moved records
        erase(*s, static_cast<size_t>(position(*s, m)), 1);
        m_.remove_if_empty(src, *s);
        return 1;
    }
    listing srandmember(const std::string &k, int count) {
        bool wrong;
        model_record *r = set(k, &wrong);
        if (wrong) return code_only(-1);
        if (!r || r->elems.empty()) return {};
        // One draw from random(), taken modulo the size, and so the same pick that a shuffle of
        // one step would make.
        if (count == 1) return picked(*r, {random_position(*r)});
        if (count >= 0) return picked(*r, shuffle(r->elems.size(), static_cast<size_t>(count)));
        // Widened to 64 bits before the sign is turned, because the smallest int has no positive
        // counterpart. A count of -3 gives three picks that may repeat.
        return picked(*r, random_positions(*r, -static_cast<int64_t>(count)));
    }
    listing spop(const std::string &k, int64_t count) {
        bool wrong;
        model_record *r = set(k, &wrong);
        if (wrong) return code_only(-1);
        if (!r) return {};
        if (m_.remove_if_empty(k, *r)) return {};  // an add of no members leaves an empty one
        const size_t n = r->elems.size();
        // Checked before the cast below, where a negative count would turn into a huge one and
        // empty the set.
        if (count <= 0) return {};
        const std::vector<size_t> picks = shuffle(n, static_cast<size_t>(count));
        // The members are copied out in the order they were drawn, before the array is rebuilt
        // without them.
        listing out = picked(*r, picks);
        std::vector<bool> taken(n, false);
        for (size_t p : picks) taken[p] = true;
        // The members that stay keep their insertion order, which later scans and random picks
        // depend on. Popping positions 3 and 0 of {a, b, c, d} returns d, a and leaves {b, c}.
        std::vector<std::string> rest;
        for (size_t i = 0; i < n; ++i)
            if (!taken[i]) rest.push_back(r->elems[i]);
        r->elems = rest;
        m_.remove_if_empty(k, *r);
        return out;
    }
    // Filters the first set by the others, so the result keeps the first set's insertion order.
    // Without a first set the result is empty with code 0.
    listing sdiff_or_inter(const std::vector<std::string> &ks, bool inter) {
        listing out;
        if (ks.empty()) return out;
        model_record *first = set(ks[0]);
        if (!first) return out;
        for (const auto &m : first->elems) {
            bool keep = true;
            // An intersection needs the member to be held by each further set, a difference needs
            // it to be absent, so one comparison with inter serves both. A null record holds
            // nothing: it empties an intersection and takes nothing from a difference.
            for (size_t j = 1; j < ks.size() && keep; ++j) keep = holds(set(ks[j]), m) == inter;
            if (keep) out.members.push_back(m);
        }
        out.code = static_cast<int64_t>(out.members.size());
        return out;
    }
    // Members come in the order of their first appearance over the keys as listed: {a, b} and {b,
    // c} give a, b, c.
    listing sunion(const std::vector<std::string> &ks) {
        listing out;
        for (const auto &k : ks) {
            model_record *r = set(k);
            if (!r) continue;
            for (const auto &m : r->elems)
                if (std::find(out.members.begin(), out.members.end(), m) == out.members.end()) out.members.push_back(m);
        }
        out.code = static_cast<int64_t>(out.members.size());
        return out;
    }
    // op: 0 difference, 1 intersection, 2 union.
    int sstore(const std::string &dst, int op, const std::vector<std::string> &ks) {
        // Worked out in full before the delete, as dst may be one of the inputs.
        const listing r = op == 2 ? sunion(ks) : sdiff_or_inter(ks, op == 1);
        m_.del(dst);
        int sum = 0;
        // Adding one by one makes the record grow step by step, as single adds would. An empty
        // result adds nothing, so dst just stays deleted.
        for (const auto &m : r.members) sum += std::max(0, sadd(dst, {m}));
        return sum;
    }
    listing sscan(const std::string &k, uint64_t cursor, int count) {
        bool wrong;
        model_record *r = set(k, &wrong);
        if (!r) return code_only(wrong ? -1 : 0);
        return scanned(*r, cursor, count, false);
    }
    // Returns the count and a flag that is 1 when a key is of another kind.
    std::pair<int64_t, int> sintercard(const std::vector<std::string> &ks, int64_t limit) {
        if (ks.empty()) return {0, 0};
        // All kinds are checked before anything is counted, so a wrong key late in the list is
        // reported even when an earlier set is empty.
        for (const auto &k : ks) {
            bool wrong;
            set(k, &wrong);
            if (wrong) return {0, 1};
        }
        model_record *first = set(ks[0]);
        if (!first || first->elems.empty()) return {0, 0};
        int64_t count = 0;
        for (const auto &m : first->elems) {
            bool all = true;
            for (size_t j = 1; j < ks.size() && all; ++j) all = holds(set(ks[j]), m);
            if (!all) continue;
            ++count;
            // Stops as soon as the limit is reached; a limit of 0 or less means none. With limit 2
            // and five common members the answer is 2.
            if (limit > 0 && count >= limit) break;
        }
        return {count, 0};
    }

    // ---- sorted sets

    // flags: 1 only new, 2 only existing, 4 only greater, 8 only less,
    // 16 count changes, 32 increment. Returns the reply code and the new
    // score (increments) or 1.0 (a change) or 0.0.
    std::pair<int, double> zadd(const std::string &k, int flags, const std::string &m, double score) {
        bool wrong;
        model_record *r = zset(k, &wrong);
        if (wrong) return {-1, 0.0};
        if (!r) r = &m_.create(k, TYPE_ZSET);
        const long i = position(*r, m);
        const bool incr = flags & 32, nx = flags & 1, xx = flags & 2, gt = flags & 4, lt = flags & 8, ch = flags & 16;
        if (i >= 0) {
            const double old = r->scores[static_cast<size_t>(i)];
            // An increment is settled before the other flags are looked at, so they have no effect
            // on an existing member here.
            if (incr) {
                const double next = old + score;
                rescore(*r, static_cast<size_t>(i), next);
                return {1, next};
            }
            if (nx) return {0, 0.0};
            // Equal scores are refused under both conditions, as neither greater nor less holds.
            // With old 5 and flag 4, a score of 5 or 4 changes nothing and 6 goes through.
            if ((gt && old >= score) || (lt && score >= old)) return {0, 0.0};
            if (score == old && !ch) return {0, 0.0};
            rescore(*r, static_cast<size_t>(i), score);
            // A changed score counts in the code only with flag 16; the 1.0 tells of the change
            // either way. A new member below gives code 1 without that flag.
            return {ch ? 1 : 0, 1.0};
        }
        if (incr) {
            insert_sorted(*r, m, score);
            return {1, score};
        }
        if (xx) return {0, 0.0};
        insert_sorted(*r, m, score);
        return {1, 1.0};
    }
    int zrem(const std::string &k, const std::vector<std::string> &ms) {
        model_record *r = zset(k);
        if (!r) return 0;
        const int removed = remove_members(*r, ms);
        m_.remove_if_empty(k, *r);
        return removed;
    }
    std::pair<int, double> zscore(const std::string &k, const std::string &m) {
        model_record *r = zset(k);
        const long i = r ? position(*r, m) : -1;
        // The code tells a missing member apart from one whose score is 0.0.
        return i < 0 ? std::pair{0, 0.0} : std::pair{1, r->scores[static_cast<size_t>(i)]};
    }
    int zcard(const std::string &k) {
        model_record *r = zset(k);
        return r ? static_cast<int>(r->elems.size()) : 0;
    }
    // Writes found on every call, so it must not be null. It is needed because a missing member
    // and the lowest one both have rank 0.
    std::pair<int64_t, double> zrank(const std::string &k, const std::string &m, bool reverse, int *found) {
        model_record *r = zset(k);
        const long i = r ? position(*r, m) : -1;
        *found = i >= 0;
        if (i < 0) return {0, 0.0};
        // The reverse rank counts from the highest item: in a set of 5, position 1 has reverse
        // rank 5 - 1 - 1 = 3.
        const int64_t rank = reverse ? static_cast<int64_t>(r->elems.size()) - 1 - i : i;
        return {rank, r->scores[static_cast<size_t>(i)]};
    }
    listing zrange(const std::string &k, int64_t start, int64_t stop, bool reverse, bool scores) {
        model_record *r = zset(k);
        if (!r || r->elems.empty()) return {};
        return picked(*r, rank_positions(*r, start, stop, reverse), scores);
    }
    listing zrangebyscore(const std::string &k, bool reverse, bool min_ex, bool max_ex, int64_t offset, double min,
                          double max, int64_t limit) {
        model_record *r = zset(k);
        if (!r || r->elems.empty()) return {};
        return picked(*r, score_positions(*r, reverse, min_ex, max_ex, offset, min, max, limit), true);
    }
    int zcount(const std::string &k, bool min_ex, bool max_ex, double min, double max) {
        model_record *r = zset(k);
        if (!r) return 0;
        int n = 0;
        for (double s : r->scores) n += inside(s, min, max, min_ex, max_ex);
        return n;
    }
    listing zscan(const std::string &k, uint64_t cursor, int count) {
        model_record *r = zset(k);
        if (!r) return {};
        return scanned(*r, cursor, count, true);
    }
    listing zpop(const std::string &k, int64_t count, bool from_max) {
        model_record *r = zset(k);
        if (!r) return {};
        if (m_.remove_if_empty(k, *r)) return {};  // an add of no members leaves an empty one
        const size_t n = r->elems.size();
        // Tested for sign before the cast, then cut to the size, so a count beyond the end pops
        // everything.
        const size_t take = count <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(count), n);
        if (take == 0) return {};
        std::vector<size_t> pos;
        // The picks run outwards from the chosen end, but they always form one block that can be
        // removed as a run. With 5 items and take 2 from the top, positions 4 and 3 are handed out
        // and the run of 2 from position 3 is removed.
        for (size_t i = 0; i < take; ++i) pos.push_back(from_max ? n - 1 - i : i);
        listing out = picked(*r, pos, true);
        remove_run(k, *r, from_max ? n - take : 0, take);
        return out;
    }
    int64_t zremrangebyrank(const std::string &k, int64_t start, int64_t stop) {
        model_record *r = zset(k);
        if (!r) return 0;
        auto [s, c] = normalise(start, stop, static_cast<int64_t>(r->elems.size()));
        if (c == 0) return 0;
        // May delete the whole record, so nothing reads r after it; the count returned was fixed
        // beforehand.
        remove_run(k, *r, static_cast<size_t>(s), static_cast<size_t>(c));
        return c;
    }
    int zremrangebyscore(const std::string &k, bool min_ex, bool max_ex, double min, double max) {
        model_record *r = zset(k);
        if (!r || r->elems.empty()) return 0;
        // Skips the items under the lower bound, with those equal to it when it is exclusive. As
        // scores ascend, what follows up to the first score outside is one block.
        auto below = [&](double s) { return s < min || (min_ex && s == min); };
        const size_t n = r->scores.size();
        size_t start = 0;
        while (start < n && below(r->scores[start])) ++start;
        size_t end = start;
        while (end < n && inside(r->scores[end], min, max, min_ex, max_ex)) ++end;
        if (end == start) return 0;
        remove_run(k, *r, start, end - start);
        return static_cast<int>(end - start);
    }
    int64_t zrangestore(const std::string &dst, const std::string &src, int64_t start, int64_t stop, bool reverse,
                        double min, double max, bool by_score, bool min_ex, bool max_ex, int64_t offset,
                        int64_t limit) {
        listing items;
        // The items are copied before dst is deleted, because dst and src may be the same key. An
        // empty range or a missing source still deletes dst.
        if (model_record *r = zset(src)) {
            const std::vector<size_t> pos = by_score
                                                ? score_positions(*r, reverse, min_ex, max_ex, offset, min, max, limit)
                                                : rank_positions(*r, start, stop, reverse);
            items = picked(*r, pos, true);
        }
        m_.del(dst);
        int64_t stored = 0;
        // Each item is a new member of the emptied dst, so each zadd gives code 1. The insertion
        // sorts again, so reverse affects which items offset and limit choose, not the stored
        // order.
        for (size_t i = 0; i < items.members.size(); ++i)
            stored += zadd(dst, 0, items.members[i], items.scores[i]).first == 1;
        return stored;
    }
    listing zrandmember(const std::string &k, int64_t count) {
        model_record *r = zset(k);
        // A count of 0 leaves here without a draw, so the random() sequence does not move on.
        if (!r || count == 0 || r->elems.empty()) return {};
        if (count < 0) return picked(*r, random_positions(*r, -count));
        return picked(*r, shuffle(r->elems.size(), static_cast<size_t>(count)));
    }

    // ---- lexicographic ranges and combinations

    // True when the lexicographic range is defined on k: no sorted set, or
    // one whose members all share one score.
    bool lex_defined(const std::string &k) {
        model_record *r = zset(k);
        if (!r) return true;
        for (double s : r->scores)
            if (s != r->scores.front()) return false;
        return true;
    }
    listing zrangebylex(const std::string &k, const lex_range &range, bool reverse, int64_t offset, int64_t limit,
                        bool scores) {
        model_record *r = zset(k);
        if (!r || r->elems.empty()) return {};
        std::vector<size_t> found;
        for (size_t i = 0; i < r->elems.size(); ++i)
            if (lex_inside(r->elems[i], range)) found.push_back(i);
        // The positions were gathered in ascending order, as window() expects; it reverses them
        // first, so an offset on a reversed range counts from the top end.
        return picked(*r, window(found, reverse, offset, limit), scores);
    }
    int64_t zlexcount(const std::string &k, const lex_range &range) {
        model_record *r = zset(k);
        if (!r) return 0;
        int64_t n = 0;
        for (const auto &m : r->elems) n += lex_inside(m, range);
        return n;
    }
    int64_t zremrangebylex(const std::string &k, const lex_range &range) {
        model_record *r = zset(k);
        if (!r || r->elems.empty()) return 0;
        // Removes the first unbroken run of matching members. That is the whole range where
        // lex_defined() holds, since with one shared score the items stand in member order.
        size_t start = 0;
        while (start < r->elems.size() && !lex_inside(r->elems[start], range)) ++start;
        size_t end = start;
        while (end < r->elems.size() && lex_inside(r->elems[end], range)) ++end;
        if (end == start) return 0;
        remove_run(k, *r, start, end - start);
        return static_cast<int64_t>(end - start);
    }

    // op 0 union, 1 intersection, 2 difference; aggregate 0 sum, 1 min,
    // 2 max; no weights means 1 for every key. Code -1 for a key of another
    // kind; else the items in (score, member) order.
    listing zcombine(int op, const std::vector<std::string> &ks, const std::vector<double> &weights, int how) {
        std::vector<const model_record *> in;
        for (const auto &k : ks) {
            const model_record *r = m_.find(k);
            // Plain sets are allowed next to sorted sets, and a missing key is kept as a null
            // entry so that the indexes still match the weights.
            if (r && r->type != TYPE_SET && r->type != TYPE_ZSET) return code_only(-1);
            in.push_back(r);
        }
        // A weight list shorter than the key list is filled up with 1.
        auto weight = [&](size_t i) { return i < weights.size() ? weights[i] : 1.0; };
        // Each input as a map from member to score, for the lookups.
        std::vector<std::map<std::string, double>> scores(in.size());
        for (size_t i = 0; i < in.size(); ++i)
            for (size_t j = 0; in[i] && j < in[i]->elems.size(); ++j) scores[i][in[i]->elems[j]] = score_at(*in[i], j);
        std::map<std::string, double> acc;
        if (op == 0) {
            // Folds the inputs in key order, which matters for sums of doubles, as their rounding
            // depends on the order. A member with score 2 and weight 3 in the first key and score
            // 5 in the second starts at 6, then gives 11 as sum, 5 as min and 6 as max.
            for (size_t i = 0; i < in.size(); ++i) {
                for (size_t j = 0; in[i] && j < in[i]->elems.size(); ++j) {
                    const double v = weighted(score_at(*in[i], j), weight(i));
                    auto [it, fresh] = acc.emplace(in[i]->elems[j], v);
                    if (!fresh) it->second = aggregated(how, it->second, v);
                }
            }
        } else if (!in.empty()) {
            for (const auto &[m, first] : scores[0]) {
                bool keep = true;
                // A difference keeps the first input's own score, with neither weight nor
                // aggregate applied.
                double v = op == 1 ? weighted(first, weight(0)) : first;
                for (size_t i = 1; i < in.size() && keep; ++i) {
                    auto it = scores[i].find(m);
                    // The search stops at the first input that decides against the member: one
                    // that holds it for a difference, one that lacks it for an intersection.
                    keep = op == 2 ? it == scores[i].end() : it != scores[i].end();
                    if (keep && op == 1) v = aggregated(how, v, weighted(it->second, weight(i)));
                }
                if (keep) acc.emplace(m, v);
            }
        }
        std::vector<std::pair<std::string, double>> items(acc.begin(), acc.end());
        // The map runs in member order, so the items must be sorted again by score, with the
        // member deciding between equal scores.
        std::sort(items.begin(), items.end(), [](const auto &a, const auto &b) {
            return a.second < b.second || (a.second == b.second && member_less(a.first, b.first));
        });
        listing out;
        for (const auto &[m, v] : items) {
            out.members.push_back(m);
            out.scores.push_back(v);
        }
        out.code = static_cast<int64_t>(items.size());
        return out;
    }
    // Replaces dst by the items; the number stored.
    int64_t zstore_items(const std::string &dst, const listing &items) {
        // The items are a separate copy, so deleting dst first does no harm even when it was an
        // input of the combination.
        m_.del(dst);
        int64_t stored = 0;
        for (size_t i = 0; i < items.members.size(); ++i)
            stored += zadd(dst, 0, items.members[i], items.scores[i]).first == 1;
        return stored;
    }
    int64_t zintercard(const std::vector<std::string> &ks, int64_t limit) {
        const listing all = zcombine(1, ks, {}, 0);
        if (all.code < 0) return -1;
        // The limit only cuts the finished count: 7 common members with limit 3 give 3, and with
        // limit 0 they give 7.
        return limit > 0 ? std::min<int64_t>(limit, all.code) : all.code;
    }

  private:
    // Borrowed, and shared with whatever else works on the same store.
    keyspace_model &m_;

    model_record *set(const std::string &k, bool *wrong = nullptr) { return m_.find_kind(k, TYPE_SET, wrong); }
    model_record *zset(const std::string &k, bool *wrong = nullptr) { return m_.find_kind(k, TYPE_ZSET, wrong); }

    // Where member m stands in a set or sorted set, or -1.
    static long position(const model_record &r, const std::string &m) {
        // Compares whole strings, so bytes of zero inside a member count like others.
        for (size_t i = 0; i < r.elems.size(); ++i)
            if (r.elems[i] == m) return static_cast<long>(i);
        return -1;
    }
    static bool holds(const model_record *r, const std::string &m) { return r && position(*r, m) >= 0; }
    // Removes those of ms that r holds; returns how many.
    static int remove_members(model_record &r, const std::vector<std::string> &ms) {
        int removed = 0;
        for (const auto &m : ms) {
            // Searched afresh for each member, since every removal shifts the later positions. A
            // member listed twice is found and counted once.
            const long i = position(r, m);
            if (i < 0) continue;
            erase(r, static_cast<size_t>(i), 1);
            ++removed;
        }
        return removed;
    }

    // Removes n entries from position start on, with their scores.
    static void erase(model_record &r, size_t start, size_t n) {
        const auto first = static_cast<std::ptrdiff_t>(start), last = static_cast<std::ptrdiff_t>(start + n);
        r.elems.erase(r.elems.begin() + first, r.elems.begin() + last);
        // Only a sorted set fills the score array; there both arrays must lose the same range, or
        // the scores would belong to the wrong members.
        if (r.type == TYPE_ZSET) r.scores.erase(r.scores.begin() + first, r.scores.begin() + last);
    }
    void remove_run(const std::string &k, model_record &r, size_t start, size_t n) {
        erase(r, start, n);
        m_.remove_if_empty(k, r);
    }

    // Ascending (score, member) order: the new item goes after every item
    // that does not sort above it.
    static void insert_sorted(model_record &r, const std::string &m, double score) {
        // Growth is settled on the size before the insertion, as in sadd().
        kmodel::grow_if_full(r, r.elems.size());
        long pos = static_cast<long>(r.elems.size()) - 1;
        // Walks down from the end past items that sort above the new one. Into (2, b), (2, d) the
        // item (2, c) passes d, stops at b and goes in at position 1. If nothing stops the walk,
        // pos ends at -1 and the item goes first.
        while (pos >= 0) {
            const auto at = static_cast<size_t>(pos);
            if (r.scores[at] < score || (r.scores[at] == score && !member_less(m, r.elems[at]))) break;
            --pos;
        }
        r.elems.insert(r.elems.begin() + (pos + 1), m);
        r.scores.insert(r.scores.begin() + (pos + 1), score);
    }
    static void rescore(model_record &r, size_t i, double score) {
        // A copy, because the erase below destroys the string in the array.
        const std::string m = r.elems[i];
        erase(r, i, 1);
        insert_sorted(r, m, score);
    }

    // The members (and scores) at the given positions, counted in the code.
    static listing picked(const model_record &r, const std::vector<size_t> &pos, bool scores = false) {
        listing out;
        for (size_t p : pos) {
            out.members.push_back(r.elems[p]);
            if (scores) out.scores.push_back(r.scores[p]);
        }
        out.code = static_cast<int64_t>(pos.size());
        return out;
    }
    // One page of a scan from cursor; the cursor after the last page is 0.
    static listing scanned(const model_record &r, uint64_t cursor, int count, bool scores) {
        const uint64_t n = r.elems.size();
        // A cursor at or past the end gives an empty page with cursor 0, which also covers an
        // empty record.
        if (cursor >= n) return {};
        // A count of 0 or less means pages of 10. With 25 items, cursor 20 and count 10, take is
        // 5; the next cursor would be 25, the end, so 0 is returned.
        const uint64_t take = std::min<uint64_t>(count > 0 ? static_cast<uint64_t>(count) : 10, n - cursor);
        std::vector<size_t> pos;
        for (uint64_t i = 0; i < take; ++i) pos.push_back(cursor + i);
        listing out = picked(r, pos, scores);
        // Replaces the item count that picked() stored, since a scan's code is 0 on success.
        out.code = 0;
        out.cursor = cursor + take < n ? cursor + take : 0;
        return out;
    }

    // Needs a non-empty record, as the size is the divisor. It takes exactly one draw, so the
    // number of draws equals the number of picks.
    static size_t random_position(const model_record &r) { return static_cast<uint64_t>(random()) % r.elems.size(); }
    // count independent picks, repeats allowed.
    static std::vector<size_t> random_positions(const model_record &r, int64_t count) {
        std::vector<size_t> pos;
        for (int64_t i = 0; i < count; ++i) pos.push_back(random_position(r));
        return pos;
    }
    // Distinct positions of 0 .. n-1 by a partial shuffle of min(k, n) steps.
    static std::vector<size_t> shuffle(size_t n, size_t k) {
        k = std::min(k, n);
        std::vector<size_t> index(n);
        for (size_t i = 0; i < n; ++i) index[i] = i;
        for (size_t i = 0; i < k; ++i) {
            // Step i chooses among the n - i positions not yet fixed. For n = 5 the first step
            // draws modulo 5 and the second modulo 4, shifted by 1. A full shuffle draws even for
            // its last step, modulo 1, and leaving that out would shift all later picks.
            const size_t j = i + static_cast<size_t>(static_cast<uint64_t>(random()) % (n - i));
            std::swap(index[i], index[j]);
        }
        index.resize(k);
        return index;
    }

    static bool lex_inside(const std::string &m, const lex_range &r) {
        using end = lex_bound::end;
        const std::string_view v(m);
        // A minimum of any other kind, such as top, matches no clause, so the range is empty; the
        // maximum works the same way with bottom.
        const bool above_min = r.min.kind == end::bottom || (r.min.kind == end::inclusive && v >= r.min.member) ||
                               (r.min.kind == end::exclusive && v > r.min.member);
        const bool below_max = r.max.kind == end::top || (r.max.kind == end::inclusive && v <= r.max.member) ||
                               (r.max.kind == end::exclusive && v < r.max.member);
        return above_min && below_max;
    }
    // Found positions, reversed on request, then offset and limit.
    static std::vector<size_t> window(std::vector<size_t> found, bool reverse, int64_t offset, int64_t limit) {
        if (reverse) std::reverse(found.begin(), found.end());
        const int64_t off = offset < 0 ? 0 : offset;
        const int64_t total = static_cast<int64_t>(found.size());
        if (off >= total) return {};
        // A limit of 0 or less, or one reaching the end, takes all that is left: of 6 positions,
        // offset 4 and limit 5 give the last 2.
        const int64_t take = limit > 0 && off + limit < total ? limit : total - off;
        return {found.begin() + off, found.begin() + off + take};
    }
    // A plain set has no scores to read, so each of its members counts as 1.
    static double score_at(const model_record &r, size_t i) { return r.type == TYPE_ZSET ? r.scores[i] : 1.0; }
    static double weighted(double s, double w) {
        const double v = s * w;
        // Only NaN differs from itself. It arises from infinity times 0 and becomes 0, so that the
        // result can still be ordered.
        return v != v ? 0.0 : v;
    }
    static double aggregated(int how, double acc, double v) {
        if (how == 1) return std::min(acc, v);
        if (how == 2) return std::max(acc, v);
        const double sum = acc + v;
        // Adding infinity and minus infinity gives NaN, which becomes 0 here as well.
        return sum != sum ? 0.0 : sum;
    }

    // Rank normalisation: empty when the returned count is 0.
    static std::pair<int64_t, int64_t> normalise(int64_t start, int64_t stop, int64_t n) {
        // Negative ranks count from the end. For n = 5, -2 and -1 become 3 and 4, and the result
        // is start 3, count 2. A start before the first item is moved to 0.
        if (start < 0) {
            start += n;
            if (start < 0) start = 0;
        }
        if (stop < 0) stop += n;
        if (stop >= n) stop = n - 1;
        // Also catches a start past the end, a stop still negative after the shift, and n = 0,
        // where stop is at most -1.
        if (stop < start) return {0, 0};
        return {start, stop - start + 1};
    }
    static bool inside(double s, double min, double max, bool min_ex, bool max_ex) {
        // Written so that a NaN on any side counts as outside; a minimum above the maximum lets
        // nothing in.
        if (!(min <= s && s <= max)) return false;
        if (min_ex && s == min) return false;
        if (max_ex && s == max) return false;
        return true;
    }
    static std::vector<size_t> rank_positions(const model_record &r, int64_t start, int64_t stop, bool reverse) {
        const int64_t n = static_cast<int64_t>(r.elems.size());
        auto [s, c] = normalise(start, stop, n);
        std::vector<size_t> pos;
        // In reverse, rank 0 is the highest item: for n = 5, ranks 0 to 1 give positions 4 and 3.
        for (int64_t i = 0; i < c; ++i) pos.push_back(static_cast<size_t>(reverse ? n - 1 - s - i : s + i));
        return pos;
    }
    static std::vector<size_t> score_positions(const model_record &r, bool reverse, bool min_ex, bool max_ex,
                                               int64_t offset, double min, double max, int64_t limit) {
        std::vector<size_t> found;
        for (size_t i = 0; i < r.scores.size(); ++i)
            if (inside(r.scores[i], min, max, min_ex, max_ex)) found.push_back(i);
        // Reversed before the offset is applied, so that offset and limit count from the highest
        // score.
        if (reverse) std::reverse(found.begin(), found.end());
        const int64_t off = offset < 0 ? 0 : offset;
        const int64_t total = static_cast<int64_t>(found.size());
        if (off >= total) return {};
        const int64_t take = limit > 0 && off + limit < total ? limit : total - off;
        return {found.begin() + off, found.begin() + off + take};
    }
};

}  // namespace tolve::szmodel

// Reference model of set and sorted-set values for differential tests.
//
// It keeps the plain layout of the behaviour the engine promises: one array
// of members per set in insertion order, one array of (member, score) items
// per sorted set kept sorted by a walk from the end, linear scans for every
// search and range, deletions that shift the later entries, capacities that
// grow 0, 4, 8, 16 ... and the accounting charges. Random picks draw from
// random() exactly as the engine is meant to (reseed both sides alike). It is
// deliberately naive so it can be checked by reading; the engine's layouts
// are meant to be faster, never different.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tolve::szmodel {

inline constexpr uint64_t kFreshStore = 8248;
inline constexpr uint64_t kRecord = 136;
inline constexpr uint64_t kBlob = 16;
inline constexpr uint64_t kSetSlot = 16;
inline constexpr uint64_t kZsetSlot = 24;

enum class kind { string, set, zset };

struct zitem {
    std::string member;
    double score;
    bool operator==(const zitem &) const = default;
};

struct value {
    kind type = kind::string;
    std::string str;
    std::vector<std::string> members;  // set, insertion order
    std::vector<zitem> items;          // sorted set, ascending
    int64_t cap = 0;                   // accounted slots
};

// Plain results of a call: its code and what it handed out.
struct listing {
    int64_t code = 0;
    std::vector<std::string> members;
    std::vector<double> scores;
    uint64_t cursor = 0;
    bool operator==(const listing &) const = default;
};

inline listing code_only(int64_t code) {
    listing r;
    r.code = code;
    return r;
}

// Bytewise unsigned order, shorter first on a common prefix.
inline bool member_less(const std::string &a, const std::string &b) {
    return std::string_view(a) < std::string_view(b);
}

// The store restricted to what the tests touch: fewer than 1025 keys (no
// bucket growth) and no memory limit.
struct store {
    std::map<std::string, value> keys;
    uint64_t used = kFreshStore;

    void charge(uint64_t n) { used += n; }
    void release(uint64_t n) { used = n > used ? 0 : used - n; }

    value *find(const std::string &k) {
        auto it = keys.find(k);
        return it == keys.end() ? nullptr : &it->second;
    }
    value *find_kind(const std::string &k, kind want, bool *wrong) {
        value *v = find(k);
        *wrong = v && v->type != want;
        return *wrong ? nullptr : v;
    }
    value &create(const std::string &k, kind type) {
        charge(k.size() + kBlob + kRecord);
        value &v = keys[k];
        v = value{};
        v.type = type;
        return v;
    }
    static uint64_t slot_size(const value &v) { return v.type == kind::set ? kSetSlot : kZsetSlot; }
    void grow_if_full(value &v, int64_t count) {
        if (count < v.cap) return;
        int64_t next = v.cap ? v.cap * 2 : 4;
        charge(static_cast<uint64_t>(next - v.cap) * slot_size(v));
        v.cap = next;
    }
    void drop_payload(value &v) {
        if (v.type == kind::string) release(v.str.size() + kBlob);
        for (auto &m : v.members) release(m.size() + kBlob);
        for (auto &it : v.items) release(it.member.size() + kBlob);
        if (v.type != kind::string) release(static_cast<uint64_t>(v.cap) * slot_size(v));
    }
    void free_key(const std::string &k) {
        drop_payload(keys.at(k));
        release(k.size() + kBlob + kRecord);
        keys.erase(k);
    }

    // ---- whole keys -------------------------------------------------------

    int del(const std::string &k) {
        if (!find(k)) return 0;
        free_key(k);
        return 1;
    }
    void set_string(const std::string &k, const std::string &val) {
        value *v = find(k);
        if (!v) {
            v = &create(k, kind::string);
        } else {
            drop_payload(*v);
            *v = value{};
        }
        v->str = val;
        charge(val.size() + kBlob);
    }
    int copy(const std::string &src, const std::string &dst, bool replace) {
        value *from = find(src);
        if (!from) return -1;
        if (src == dst) return 0;
        if (find(dst) && !replace) return 0;
        value snapshot = *from;
        if (find(dst)) free_key(dst);
        value &to = create(dst, snapshot.type);
        to = snapshot;
        if (to.type == kind::string) {
            charge(to.str.size() + kBlob);
            return 1;
        }
        to.cap = static_cast<int64_t>(to.type == kind::set ? to.members.size() : to.items.size());
        charge(static_cast<uint64_t>(to.cap) * slot_size(to));
        for (auto &m : to.members) charge(m.size() + kBlob);
        for (auto &it : to.items) charge(it.member.size() + kBlob);
        return 1;
    }

    // ---- sets -------------------------------------------------------------

    static long find_member(const value &v, const std::string &m) {
        for (size_t i = 0; i < v.members.size(); ++i)
            if (v.members[i] == m) return static_cast<long>(i);
        return -1;
    }
    void remove_member_at(value &v, size_t i) {
        release(v.members[i].size() + kBlob);
        v.members.erase(v.members.begin() + static_cast<long>(i));
    }
    // Partial shuffle of the positions 0 .. n-1, k steps.
    static std::vector<size_t> shuffle(size_t n, size_t k) {
        std::vector<size_t> index(n);
        for (size_t i = 0; i < n; ++i) index[i] = i;
        for (size_t i = 0; i < k; ++i) {
            size_t j = i + static_cast<size_t>(static_cast<uint64_t>(random()) % (n - i));
            std::swap(index[i], index[j]);
        }
        index.resize(k);
        return index;
    }

    int sadd(const std::string &k, const std::vector<std::string> &ms) {
        bool wrong;
        value *v = find_kind(k, kind::set, &wrong);
        if (wrong) return -1;
        if (!v) v = &create(k, kind::set);
        int added = 0;
        for (auto &m : ms) {
            if (find_member(*v, m) >= 0) continue;
            grow_if_full(*v, static_cast<int64_t>(v->members.size()));
            v->members.push_back(m);
            charge(m.size() + kBlob);
            ++added;
        }
        return added;
    }
    int srem(const std::string &k, const std::vector<std::string> &ms) {
        bool wrong;
        value *v = find_kind(k, kind::set, &wrong);
        if (wrong) return -1;
        if (!v) return 0;
        int removed = 0;
        for (auto &m : ms) {
            long i = find_member(*v, m);
            if (i < 0) continue;
            remove_member_at(*v, static_cast<size_t>(i));
            ++removed;
        }
        if (removed && v->members.empty()) free_key(k);
        return removed;
    }
    int scard(const std::string &k) {
        bool wrong;
        value *v = find_kind(k, kind::set, &wrong);
        return wrong ? -1 : v ? static_cast<int>(v->members.size()) : 0;
    }
    int sismember(const std::string &k, const std::string &m) {
        bool wrong;
        value *v = find_kind(k, kind::set, &wrong);
        return v && find_member(*v, m) >= 0 ? 1 : 0;
    }
    int smove(const std::string &src, const std::string &dst, const std::string &m) {
        bool wrong;
        value *s = find_kind(src, kind::set, &wrong);
        if (!s || find_member(*s, m) < 0) return 0;
        if (sadd(dst, {m}) <= 0) return 0;
        s = find(src);
        remove_member_at(*s, static_cast<size_t>(find_member(*s, m)));
        if (s->members.empty()) free_key(src);
        return 1;
    }
    listing srandmember(const std::string &k, int count) {
        listing r;
        bool wrong;
        value *v = find_kind(k, kind::set, &wrong);
        if (wrong) return code_only(-1);
        if (!v || v->members.empty()) return r;
        size_t n = v->members.size();
        if (count == 1) {
            r.members.push_back(v->members[static_cast<uint64_t>(random()) % n]);
        } else if (count >= 0) {
            for (size_t p : shuffle(n, std::min<size_t>(static_cast<size_t>(count), n)))
                r.members.push_back(v->members[p]);
        } else {
            for (int64_t i = 0; i < -static_cast<int64_t>(count); ++i)
                r.members.push_back(v->members[static_cast<uint64_t>(random()) % n]);
        }
        r.code = static_cast<int64_t>(r.members.size());
        return r;
    }
    listing spop(const std::string &k, int64_t count) {
        listing r;
        bool wrong;
        value *v = find_kind(k, kind::set, &wrong);
        if (wrong) return code_only(-1);
        if (!v) return r;
        size_t n = v->members.size();
        if (n == 0) {
            free_key(k);
            return r;
        }
        size_t kk = count <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(count), n);
        if (kk == 0) return r;
        std::vector<size_t> picks = shuffle(n, kk);
        std::vector<bool> taken(n, false);
        for (size_t p : picks) {
            r.members.push_back(v->members[p]);
            release(v->members[p].size() + kBlob);
            taken[p] = true;
        }
        std::vector<std::string> rest;
        for (size_t i = 0; i < n; ++i)
            if (!taken[i]) rest.push_back(v->members[i]);
        v->members = rest;
        if (v->members.empty()) free_key(k);
        r.code = static_cast<int64_t>(kk);
        return r;
    }
    listing sdiff_or_inter(const std::vector<std::string> &ks, bool inter) {
        listing r;
        if (ks.empty()) return r;
        bool wrong;
        value *first = find_kind(ks[0], kind::set, &wrong);
        if (!first) return r;
        for (auto &m : first->members) {
            bool keep = true;
            for (size_t j = 1; j < ks.size() && keep; ++j) {
                value *o = find_kind(ks[j], kind::set, &wrong);
                bool has = o && find_member(*o, m) >= 0;
                keep = inter ? has : !has;
            }
            if (keep) r.members.push_back(m);
        }
        r.code = static_cast<int64_t>(r.members.size());
        return r;
    }
    listing sunion(const std::vector<std::string> &ks) {
        listing r;
        for (auto &k : ks) {
            bool wrong;
            value *v = find_kind(k, kind::set, &wrong);
            if (!v) continue;
            for (auto &m : v->members)
                if (std::find(r.members.begin(), r.members.end(), m) == r.members.end()) r.members.push_back(m);
        }
        r.code = static_cast<int64_t>(r.members.size());
        return r;
    }
    int sstore(const std::string &dst, int op, const std::vector<std::string> &ks) {
        listing r = op == 0 ? sdiff_or_inter(ks, false) : op == 1 ? sdiff_or_inter(ks, true) : sunion(ks);
        del(dst);
        int sum = 0;
        for (auto &m : r.members) sum += std::max(0, sadd(dst, {m}));
        return sum;
    }
    listing sscan(const std::string &k, uint64_t cursor, int count) {
        listing r;
        bool wrong;
        value *v = find_kind(k, kind::set, &wrong);
        if (!v) return code_only(wrong ? -1 : 0);
        uint64_t n = v->members.size();
        if (cursor >= n) return r;
        uint64_t take = std::min<uint64_t>(count > 0 ? static_cast<uint64_t>(count) : 10, n - cursor);
        for (uint64_t i = 0; i < take; ++i) r.members.push_back(v->members[cursor + i]);
        r.cursor = cursor + take < n ? cursor + take : 0;
        return r;
    }
    std::pair<int64_t, int> sintercard(const std::vector<std::string> &ks, int64_t limit) {
        if (ks.empty()) return {0, 0};
        for (auto &k : ks) {
            value *v = find(k);
            if (v && v->type != kind::set) return {0, 1};
        }
        value *first = find(ks[0]);
        if (!first || first->members.empty()) return {0, 0};
        int64_t count = 0;
        for (auto &m : first->members) {
            bool all = true;
            for (size_t j = 1; j < ks.size() && all; ++j) {
                value *o = find(ks[j]);
                all = o && find_member(*o, m) >= 0;
            }
            if (!all) continue;
            ++count;
            if (limit > 0 && count >= limit) break;
        }
        return {count, 0};
    }

    // ---- sorted sets ------------------------------------------------------

    value *zset(const std::string &k) {
        bool wrong;
        return find_kind(k, kind::zset, &wrong);
    }
    static long find_item(const value &v, const std::string &m) {
        for (size_t i = 0; i < v.items.size(); ++i)
            if (v.items[i].member == m) return static_cast<long>(i);
        return -1;
    }
    void insert_sorted(value &v, const std::string &m, double score) {
        grow_if_full(v, static_cast<int64_t>(v.items.size()));
        long pos = static_cast<long>(v.items.size()) - 1;
        while (pos >= 0) {
            const zitem &it = v.items[static_cast<size_t>(pos)];
            if (it.score < score || (it.score == score && !member_less(m, it.member))) break;
            --pos;
        }
        v.items.insert(v.items.begin() + (pos + 1), zitem{m, score});
        charge(m.size() + kBlob);
    }
    void remove_item_at(value &v, size_t i) {
        release(v.items[i].member.size() + kBlob);
        v.items.erase(v.items.begin() + static_cast<long>(i));
    }
    void remove_range(const std::string &k, value &v, size_t start, size_t n) {
        for (size_t i = 0; i < n; ++i) release(v.items[start + i].member.size() + kBlob);
        v.items.erase(v.items.begin() + static_cast<long>(start), v.items.begin() + static_cast<long>(start + n));
        if (v.items.empty()) free_key(k);
    }

    std::pair<int, double> zadd(const std::string &k, int flags, const std::string &m, double score) {
        bool wrong;
        value *v = find_kind(k, kind::zset, &wrong);
        if (wrong) return {-1, 0.0};
        if (!v) v = &create(k, kind::zset);
        long i = find_item(*v, m);
        const bool incr = flags & 32, nx = flags & 1, xx = flags & 2, gt = flags & 4, lt = flags & 8, ch = flags & 16;
        if (i >= 0) {
            double old = v->items[static_cast<size_t>(i)].score;
            if (incr) {
                double next = old + score;
                remove_item_at(*v, static_cast<size_t>(i));
                insert_sorted(*v, m, next);
                return {1, next};
            }
            if (nx) return {0, 0.0};
            if ((gt && old >= score) || (lt && score >= old)) return {0, 0.0};
            if (score == old && !ch) return {0, 0.0};
            remove_item_at(*v, static_cast<size_t>(i));
            insert_sorted(*v, m, score);
            return {ch ? 1 : 0, 1.0};
        }
        if (incr) {
            insert_sorted(*v, m, score);
            return {1, score};
        }
        if (xx) return {0, 0.0};
        insert_sorted(*v, m, score);
        return {1, 1.0};
    }
    int zrem(const std::string &k, const std::vector<std::string> &ms) {
        value *v = zset(k);
        if (!v) return 0;
        int removed = 0;
        for (auto &m : ms) {
            long i = find_item(*v, m);
            if (i < 0) continue;
            remove_item_at(*v, static_cast<size_t>(i));
            ++removed;
        }
        if (v->items.empty()) free_key(k);
        return removed;
    }
    std::pair<int, double> zscore(const std::string &k, const std::string &m) {
        value *v = zset(k);
        long i = v ? find_item(*v, m) : -1;
        return i < 0 ? std::pair{0, 0.0} : std::pair{1, v->items[static_cast<size_t>(i)].score};
    }
    int zcard(const std::string &k) {
        value *v = zset(k);
        return v ? static_cast<int>(v->items.size()) : 0;
    }
    std::pair<int64_t, double> zrank(const std::string &k, const std::string &m, bool reverse, int *found) {
        value *v = zset(k);
        long i = v ? find_item(*v, m) : -1;
        *found = i >= 0;
        if (i < 0) return {0, 0.0};
        int64_t rank = reverse ? static_cast<int64_t>(v->items.size()) - 1 - i : i;
        return {rank, v->items[static_cast<size_t>(i)].score};
    }
    // Rank normalisation: empty when the returned count is 0.
    static std::pair<int64_t, int64_t> normalise(int64_t start, int64_t stop, int64_t n) {
        if (start < 0) {
            start += n;
            if (start < 0) start = 0;
        }
        if (stop < 0) stop += n;
        if (stop >= n) stop = n - 1;
        if (stop < start) return {0, 0};
        return {start, stop - start + 1};
    }
    static bool inside(double s, double min, double max, bool min_ex, bool max_ex) {
        if (!(min <= s && s <= max)) return false;
        if (min_ex && s == min) return false;
        if (max_ex && s == max) return false;
        return true;
    }
    std::vector<size_t> rank_positions(const value &v, int64_t start, int64_t stop, bool reverse) {
        const int64_t n = static_cast<int64_t>(v.items.size());
        auto [s, c] = normalise(start, stop, n);
        std::vector<size_t> pos;
        for (int64_t i = 0; i < c; ++i) pos.push_back(static_cast<size_t>(reverse ? n - 1 - s - i : s + i));
        return pos;
    }
    std::vector<size_t> score_positions(const value &v, bool reverse, bool min_ex, bool max_ex, int64_t offset,
                                        double min, double max, int64_t limit) {
        std::vector<size_t> found;
        for (size_t i = 0; i < v.items.size(); ++i)
            if (inside(v.items[i].score, min, max, min_ex, max_ex)) found.push_back(i);
        if (reverse) std::reverse(found.begin(), found.end());
        int64_t off = offset < 0 ? 0 : offset;
        int64_t total = static_cast<int64_t>(found.size());
        if (off >= total) return {};
        int64_t take = limit > 0 && off + limit < total ? limit : total - off;
        return {found.begin() + off, found.begin() + off + take};
    }
    listing emit(const value &v, const std::vector<size_t> &pos, bool scores) {
        listing r;
        for (size_t p : pos) {
            r.members.push_back(v.items[p].member);
            if (scores) r.scores.push_back(v.items[p].score);
        }
        r.code = static_cast<int64_t>(pos.size());
        return r;
    }
    listing zrange(const std::string &k, int64_t start, int64_t stop, bool reverse, bool scores) {
        value *v = zset(k);
        if (!v || v->items.empty()) return {};
        return emit(*v, rank_positions(*v, start, stop, reverse), scores);
    }
    listing zrangebyscore(const std::string &k, bool reverse, bool min_ex, bool max_ex, int64_t offset, double min,
                          double max, int64_t limit) {
        value *v = zset(k);
        if (!v || v->items.empty()) return {};
        return emit(*v, score_positions(*v, reverse, min_ex, max_ex, offset, min, max, limit), true);
    }
    int zcount(const std::string &k, bool min_ex, bool max_ex, double min, double max) {
        value *v = zset(k);
        if (!v) return 0;
        int n = 0;
        for (auto &it : v->items) n += inside(it.score, min, max, min_ex, max_ex);
        return n;
    }
    listing zscan(const std::string &k, uint64_t cursor, int count) {
        value *v = zset(k);
        uint64_t n = v ? v->items.size() : 0;
        if (cursor >= n) return {};
        uint64_t take = std::min<uint64_t>(count > 0 ? static_cast<uint64_t>(count) : 10, n - cursor);
        std::vector<size_t> pos;
        for (uint64_t i = 0; i < take; ++i) pos.push_back(cursor + i);
        listing r = emit(*v, pos, true);
        r.code = 0;
        r.cursor = cursor + take < n ? cursor + take : 0;
        return r;
    }
    listing zpop(const std::string &k, int64_t count, bool from_max) {
        value *v = zset(k);
        if (!v) return {};
        size_t n = v->items.size();
        if (n == 0) {
            free_key(k);
            return {};
        }
        size_t kk = count <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(count), n);
        if (kk == 0) return {};
        std::vector<size_t> pos;
        for (size_t i = 0; i < kk; ++i) pos.push_back(from_max ? n - 1 - i : i);
        listing r = emit(*v, pos, true);
        remove_range(k, *v, from_max ? n - kk : 0, kk);
        return r;
    }
    int64_t zremrangebyrank(const std::string &k, int64_t start, int64_t stop) {
        value *v = zset(k);
        if (!v) return 0;
        auto [s, c] = normalise(start, stop, static_cast<int64_t>(v->items.size()));
        if (c == 0) return 0;
        remove_range(k, *v, static_cast<size_t>(s), static_cast<size_t>(c));
        return c;
    }
    int zremrangebyscore(const std::string &k, bool min_ex, bool max_ex, double min, double max) {
        value *v = zset(k);
        if (!v || v->items.empty()) return 0;
        auto below = [&](double s) { return s < min || (min_ex && s == min); };
        size_t i = 0;
        while (i < v->items.size() && below(v->items[i].score)) ++i;
        size_t start = i, n = 0;
        while (i < v->items.size() && inside(v->items[i].score, min, max, min_ex, max_ex)) ++i, ++n;
        if (n == 0) return 0;
        remove_range(k, *v, start, n);
        return static_cast<int>(n);
    }
    int64_t zrangestore(const std::string &dst, const std::string &src, int64_t start, int64_t stop, bool reverse,
                        double min, double max, bool by_score, bool min_ex, bool max_ex, int64_t offset,
                        int64_t limit) {
        value *v = zset(src);
        std::vector<zitem> picked;
        if (v) {
            std::vector<size_t> pos = by_score ? score_positions(*v, reverse, min_ex, max_ex, offset, min, max, limit)
                                               : rank_positions(*v, start, stop, reverse);
            for (size_t p : pos) picked.push_back(v->items[p]);
        }
        del(dst);
        int64_t stored = 0;
        for (auto &it : picked) stored += zadd(dst, 0, it.member, it.score).first == 1;
        return stored;
    }
    listing zrandmember(const std::string &k, int64_t count) {
        value *v = zset(k);
        if (!v || count == 0 || v->items.empty()) return {};
        size_t n = v->items.size();
        listing r;
        if (count < 0) {
            for (int64_t i = 0; i < -count; ++i)
                r.members.push_back(v->items[static_cast<uint64_t>(random()) % n].member);
        } else {
            for (size_t p : shuffle(n, std::min<size_t>(static_cast<size_t>(count), n)))
                r.members.push_back(v->items[p].member);
        }
        r.code = static_cast<int64_t>(r.members.size());
        return r;
    }
};

}  // namespace tolve::szmodel

// Reference model of list and hash values for differential tests.
//
// It keeps the plain layout of the behaviour the engine promises: one array
// of elements per list (head first), one array of (name, value) pairs per
// hash in insertion order, linear scans for every search, deletions that
// shift the later entries, capacities that grow 0, 4, 8, 16 ... and the
// accounting charges. It is deliberately naive so that it can be checked by
// reading; the engine's layouts are meant to be faster, never different.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolve::model {

inline constexpr uint64_t kFreshStore = 8248;  // header + 1024 buckets
inline constexpr uint64_t kRecord = 136;
inline constexpr uint64_t kBlob = 16;
inline constexpr uint64_t kListSlot = 16;
inline constexpr uint64_t kPairSlot = 32;

enum class kind { string, list, hash };

struct value {
    kind type = kind::string;
    std::string str;
    std::vector<std::string> items;                          // list, head first
    std::vector<std::pair<std::string, std::string>> pairs;  // hash, insertion order
    int64_t cap = 0;                                         // accounted slots
};

// The store restricted to what these tests touch: fewer than 1025 keys (so
// the bucket array never grows) and no memory limit.
struct store {
    std::map<std::string, value> keys;
    uint64_t used = kFreshStore;

    void charge(uint64_t n) { used += n; }
    void release(uint64_t n) { used = n > used ? 0 : used - n; }

    value *find(const std::string &k) {
        auto it = keys.find(k);
        return it == keys.end() ? nullptr : &it->second;
    }
    value *find(const std::string &k, kind want, bool *wrong) {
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
    uint64_t slot_size(const value &v) const { return v.type == kind::list ? kListSlot : kPairSlot; }
    void grow_if_full(value &v, int64_t count) {
        if (count < v.cap) return;
        int64_t next = v.cap ? v.cap * 2 : 4;
        charge(static_cast<uint64_t>(next - v.cap) * slot_size(v));
        v.cap = next;
    }
    void free_key(const std::string &k) {
        value &v = keys.at(k);
        release(k.size() + kBlob + kRecord);
        if (v.type == kind::string) release(v.str.size() + kBlob);
        for (auto &e : v.items) release(e.size() + kBlob);
        for (auto &p : v.pairs) release(p.first.size() + p.second.size() + 2 * kBlob);
        release(static_cast<uint64_t>(v.cap) * slot_size(v));
        keys.erase(k);
    }

    // ---- whole keys

    void set_string(const std::string &k, const std::string &s) {
        if (find(k)) free_key(k);  // conversion and replacement both end at the same figure
        value &v = create(k, kind::string);
        v.str = s;
        charge(s.size() + kBlob);
    }
    int del(const std::string &k) {
        if (!find(k)) return 0;
        free_key(k);
        return 1;
    }
    int copy(const std::string &src, const std::string &dst, bool replace) {
        value *s = find(src);
        if (!s) return -1;
        if (src == dst) return 0;
        if (find(dst) && !replace) return 0;
        value from = *s;
        if (find(dst)) free_key(dst);
        value &v = create(dst, from.type);
        v.str = from.str;
        v.items = from.items;
        v.pairs = from.pairs;
        v.cap = static_cast<int64_t>(v.type == kind::list ? v.items.size() : v.pairs.size());
        if (v.type == kind::string) charge(v.str.size() + kBlob);
        charge(static_cast<uint64_t>(v.cap) * slot_size(v));
        for (auto &e : v.items) charge(e.size() + kBlob);
        for (auto &p : v.pairs) charge(p.first.size() + p.second.size() + 2 * kBlob);
        return 1;
    }

    // ---- lists

    int64_t push(const std::string &k, const std::string &e, bool head) {
        bool wrong;
        value *v = find(k, kind::list, &wrong);
        if (wrong) return -1;
        if (!v) v = &create(k, kind::list);
        grow_if_full(*v, static_cast<int64_t>(v->items.size()));
        v->items.insert(head ? v->items.begin() : v->items.end(), e);
        charge(e.size() + kBlob);
        return static_cast<int64_t>(v->items.size());
    }
    int64_t pushx(const std::string &k, const std::string &e, bool head) {
        bool wrong;
        if (!find(k, kind::list, &wrong)) return 0;
        return push(k, e, head);
    }
    int64_t llen(const std::string &k) {
        bool wrong;
        value *v = find(k, kind::list, &wrong);
        return wrong ? -1 : v ? static_cast<int64_t>(v->items.size()) : 0;
    }
    std::string take(value &v, size_t i) {
        std::string e = v.items[i];
        v.items.erase(v.items.begin() + static_cast<std::ptrdiff_t>(i));
        release(e.size() + kBlob);
        return e;
    }
    void drop_if_empty(const std::string &k) {
        value *v = find(k);
        if (!v) return;
        bool empty = v->type == kind::list ? v->items.empty() : v->type == kind::hash && v->pairs.empty();
        if (empty) free_key(k);
    }
    // nullopt: missing; "wrong" flagged separately.
    std::optional<std::string> pop(const std::string &k, bool head, bool *wrong) {
        value *v = find(k, kind::list, wrong);
        if (!v) return std::nullopt;
        std::string e = take(*v, head ? 0 : v->items.size() - 1);
        drop_if_empty(k);
        return e;
    }
    int pop_count(const std::string &k, int count, bool head, std::vector<std::string> *out) {
        out->clear();
        bool wrong;
        value *v = find(k, kind::list, &wrong);
        if (wrong) return -1;
        if (!v || count <= 0) return 0;
        int64_t n = std::min<int64_t>(count, static_cast<int64_t>(v->items.size()));
        for (int64_t i = 0; i < n; ++i) out->push_back(take(*v, head ? 0 : v->items.size() - 1));
        drop_if_empty(k);
        return static_cast<int>(n);
    }
    int lrange(const std::string &k, int start, int stop, std::vector<std::string> *out) {
        out->clear();
        bool wrong;
        value *v = find(k, kind::list, &wrong);
        if (wrong) return -1;
        if (!v) return 0;
        int64_t n = static_cast<int64_t>(v->items.size());
        int64_t a = start, b = stop;
        if (a < 0) a += n;
        if (b < 0) b += n;
        if (a < 0) a = 0;
        if (b >= n) b = n - 1;
        for (int64_t i = a; i <= b; ++i) out->push_back(v->items[static_cast<size_t>(i)]);
        return static_cast<int>(out->size());
    }
    static int64_t resolve(int64_t i, int64_t n) {
        if (i < 0) i += n;
        return i >= 0 && i < n ? i : -1;
    }
    int lindex(const std::string &k, int index, std::string *out) {
        bool wrong;
        value *v = find(k, kind::list, &wrong);
        if (wrong) return -1;
        if (!v) return 0;
        int64_t i = resolve(index, static_cast<int64_t>(v->items.size()));
        if (i < 0) return 0;
        *out = v->items[static_cast<size_t>(i)];
        return 1;
    }
    int lset(const std::string &k, int index, const std::string &e) {
        bool wrong;
        value *v = find(k, kind::list, &wrong);
        if (wrong) return -2;
        if (!v) return 0;
        int64_t i = resolve(index, static_cast<int64_t>(v->items.size()));
        if (i < 0) return -1;
        std::string &slot = v->items[static_cast<size_t>(i)];
        release(slot.size());
        slot = e;
        charge(e.size());
        return 1;
    }
    int lrem(const std::string &k, int count, const std::string &e) {
        bool wrong;
        value *v = find(k, kind::list, &wrong);
        if (wrong) return -1;
        if (!v || count == INT_MIN) return 0;
        int removed = 0;
        if (count >= 0) {
            for (size_t i = 0; i < v->items.size();) {
                if (v->items[i] == e && (count == 0 || removed < count)) {
                    take(*v, i);
                    ++removed;
                } else {
                    ++i;
                }
            }
        } else {
            for (int64_t i = static_cast<int64_t>(v->items.size()) - 1; i >= 0 && removed < -count; --i) {
                if (v->items[static_cast<size_t>(i)] != e) continue;
                take(*v, static_cast<size_t>(i));
                ++removed;
            }
        }
        if (removed) drop_if_empty(k);
        return removed;
    }
    int64_t linsert(const std::string &k, bool before, const std::string &pivot, const std::string &e) {
        bool wrong;
        value *v = find(k, kind::list, &wrong);
        if (wrong) return -2;
        if (!v) return 0;
        for (size_t i = 0; i < v->items.size(); ++i) {
            if (v->items[i] != pivot) continue;
            grow_if_full(*v, static_cast<int64_t>(v->items.size()));
            v->items.insert(v->items.begin() + static_cast<std::ptrdiff_t>(before ? i : i + 1), e);
            charge(e.size() + kBlob);
            return static_cast<int64_t>(v->items.size());
        }
        return -1;
    }
    int64_t lpos(const std::string &k, const std::string &e, int64_t rank, int64_t count, bool has_count,
                 int64_t maxlen, bool has_maxlen, std::vector<int64_t> *positions) {
        positions->clear();
        bool wrong;
        value *v = find(k, kind::list, &wrong);
        if (wrong) return -2;
        if (!v) return -1;
        int64_t skip = rank > 0 ? rank - 1 : -rank - 1;
        int64_t n = static_cast<int64_t>(v->items.size());
        int64_t matches = 0;
        for (int64_t j = 0; j < n; ++j) {
            if (has_maxlen && maxlen > 0 && j >= maxlen) break;
            int64_t i = rank < 0 ? n - 1 - j : j;
            if (v->items[static_cast<size_t>(i)] != e) continue;
            ++matches;
            if (matches <= skip) continue;
            if (!has_count) return i;
            if (count > 0 && static_cast<int64_t>(positions->size()) >= count) return matches;
            if (positions->size() < 4096) positions->push_back(i);
        }
        return has_count ? matches : -1;
    }
    int lmpop(const std::vector<std::string> &ks, bool left, int64_t count, std::vector<std::string> *out) {
        out->clear();
        for (size_t i = 0; i < ks.size(); ++i) {
            bool wrong;
            value *v = find(ks[i], kind::list, &wrong);
            if (!v || v->items.empty()) continue;
            int64_t n = std::max<int64_t>(1, std::min<int64_t>(count, static_cast<int64_t>(v->items.size())));
            for (int64_t j = 0; j < n; ++j) out->push_back(take(*v, left ? 0 : v->items.size() - 1));
            drop_if_empty(ks[i]);
            return static_cast<int>(i);
        }
        return -1;
    }

    // ---- hashes

    static int field_at(const value &v, const std::string &f) {
        for (size_t i = 0; i < v.pairs.size(); ++i)
            if (v.pairs[i].first == f) return static_cast<int>(i);
        return -1;
    }
    int hset(const std::string &k, const std::string &f, const std::string &val) {
        bool wrong;
        value *v = find(k, kind::hash, &wrong);
        if (wrong) return -1;
        if (!v) v = &create(k, kind::hash);
        int i = field_at(*v, f);
        if (i >= 0) {
            release(v->pairs[static_cast<size_t>(i)].second.size());
            v->pairs[static_cast<size_t>(i)].second = val;
            charge(val.size());
            return 0;
        }
        grow_if_full(*v, static_cast<int64_t>(v->pairs.size()));
        v->pairs.emplace_back(f, val);
        charge(f.size() + val.size() + 2 * kBlob);
        return 1;
    }
    int hget(const std::string &k, const std::string &f, std::string *out) {
        bool wrong;
        value *v = find(k, kind::hash, &wrong);
        if (wrong) return -1;
        if (!v) return 0;
        int i = field_at(*v, f);
        if (i < 0) return 0;
        *out = v->pairs[static_cast<size_t>(i)].second;
        return 1;
    }
    int hdel(const std::string &k, const std::vector<std::string> &fields) {
        bool wrong;
        value *v = find(k, kind::hash, &wrong);
        if (wrong) return -1;
        if (!v || fields.empty()) return 0;
        int deleted = 0;
        for (auto &f : fields) {
            int i = field_at(*v, f);
            if (i < 0) continue;
            auto &p = v->pairs[static_cast<size_t>(i)];
            release(p.first.size() + p.second.size() + 2 * kBlob);
            v->pairs.erase(v->pairs.begin() + i);
            ++deleted;
        }
        if (deleted) drop_if_empty(k);
        return deleted;
    }
    int hlen(const std::string &k) {
        bool wrong;
        value *v = find(k, kind::hash, &wrong);
        return wrong ? -1 : v ? static_cast<int>(v->pairs.size()) : 0;
    }
    int hexists(const std::string &k, const std::string &f) {
        bool wrong;
        value *v = find(k, kind::hash, &wrong);
        return v && field_at(*v, f) >= 0 ? 1 : 0;
    }
    // what: 0 pairs, 1 names, 2 values
    int hlist(const std::string &k, int what, std::vector<std::string> *out) {
        out->clear();
        bool wrong;
        value *v = find(k, kind::hash, &wrong);
        if (wrong) return -1;
        if (!v) return 0;
        for (auto &p : v->pairs) {
            if (what != 2) out->push_back(p.first);
            if (what != 1) out->push_back(p.second);
        }
        return static_cast<int>(out->size());
    }
    int hstrlen(const std::string &k, const std::string &f) {
        std::string s;
        int r = hget(k, f, &s);
        return r < 0 ? -1 : r == 0 ? 0 : static_cast<int>(s.size());
    }
    int hincrby(const std::string &k, const std::string &f, int64_t inc, int64_t *out) {
        std::string s;
        int r = hget(k, f, &s);
        if (r < 0) return -1;
        int64_t cur = r == 1 && !s.empty() ? std::strtoll(s.c_str(), nullptr, 10) : 0;
        int64_t sum = static_cast<int64_t>(static_cast<uint64_t>(cur) + static_cast<uint64_t>(inc));
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(sum));
        hset(k, f, buf);
        *out = sum;
        return 0;
    }
    int hincrbyfloat(const std::string &k, const std::string &f, double inc, double *out) {
        std::string s;
        int r = hget(k, f, &s);
        if (r < 0) return -1;
        double sum = inc + (r == 1 && !s.empty() ? std::strtod(s.c_str(), nullptr) : 0.0);
        *out = sum;
        if (std::isnan(sum) || std::fabs(sum) > 1.7976931348623157e308) return -2;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", sum);
        hset(k, f, buf);
        return 0;
    }
    int hscan(const std::string &k, uint64_t *cursor, int count, std::vector<std::string> *out) {
        out->clear();
        bool wrong;
        value *v = find(k, kind::hash, &wrong);
        if (wrong) {
            *cursor = 0;
            return -1;
        }
        if (count <= 0) count = 10;
        uint64_t n = v ? v->pairs.size() : 0;
        if (*cursor >= n) {
            *cursor = 0;
            return 0;
        }
        uint64_t t = std::min<uint64_t>(static_cast<uint64_t>(count), n - *cursor);
        for (uint64_t i = *cursor; i < *cursor + t; ++i) {
            out->push_back(v->pairs[i].first);
            out->push_back(v->pairs[i].second);
        }
        *cursor = *cursor + t == n ? 0 : *cursor + t;
        return 0;
    }
};

}  // namespace tolve::model

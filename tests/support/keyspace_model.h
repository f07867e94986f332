// Reference model of the keyspace store for differential tests.
//
// It follows the store's rules in the plainest form: a vector of buckets,
// each a vector of records with the chain head at index 0, djb2 hashing,
// doubling when a new key would push count above size (chains rebuilt in
// reverse visiting order), lookups that remove an expired record on contact,
// eviction by a full scan for the strictly smallest access time, sweeps
// over everything, and scans and random picks that walk from bucket 0. used_memory is derived from what the model holds
// (header, buckets, and per record 136 + key + 16 + payload as freeing releases it), which exact accounting must always
// equal.
//
// Collection kinds slot in through model_record::elems / scores / cap and
// payload_cost(); their tests add the operations on them.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolve.h"

namespace tolve::kmodel {

inline constexpr uint64_t kRecord = 136;
inline constexpr uint64_t kBlob = 16;
inline constexpr uint64_t kHeader = 56;
inline constexpr uint64_t kSlot = 8;

struct model_record {
    std::string key;
    uint32_t type = TYPE_STRING;
    std::string str;                 // string value
    std::vector<std::string> elems;  // list/set elements; hash: field, value, field, value ...; zset members
    std::vector<double> scores;      // zset scores, parallel to elems
    uint64_t cap = 0;                // accounted slots of a collection
    int64_t expire_at_ms = 0;
    int64_t last_access_ms = 0;
};

// What freeing the record releases (and what creating it all charged).
// Every list element, set or sorted-set member and hash name and value costs
// its length + 16, empty ones included.
inline uint64_t payload_cost(const model_record &r) {
    uint64_t elements = 0;
    for (const auto &e : r.elems) elements += e.size() + kBlob;
    switch (r.type) {
        case TYPE_STRING:
            return r.str.size() + kBlob;
        case TYPE_LIST:
        case TYPE_SET:
            return r.cap * 16 + elements;
        case TYPE_HASH:
            return r.cap * 32 + elements;
        case TYPE_ZSET:
            return r.cap * 24 + elements;
        default:
            return 0;
    }
}

// Accounted collection slots grow 0, 4, 8, 16 ... once count has reached them.
inline void grow_if_full(model_record &r, size_t count) {
    if (count < r.cap) return;
    r.cap = r.cap ? r.cap * 2 : 4;
}

inline uint32_t djb2(const std::string &k) {
    uint32_t h = 5381;
    for (unsigned char c : k) h = h * 33 + c;
    return h;
}

class keyspace_model {
  public:
    explicit keyspace_model(int32_t maxmemory_mb) : maxmemory_mb_(maxmemory_mb), buckets_(1024) {}

    // The clock the model reads; the test keeps it equal to the engine's.
    int64_t now = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;    // records removed by the memory limit
    uint64_t expirations = 0;  // records removed because they expired (lookup or sweep)

    void set_max_memory(int32_t mb) { maxmemory_mb_ = mb; }
    uint64_t size() const { return buckets_.size(); }
    uint64_t count() const {
        uint64_t n = 0;
        for (const auto &b : buckets_) n += b.size();
        return n;
    }
    // Records by kind code (index 0 unused), counted by a plain walk.
    std::array<uint64_t, TYPE_ZSET + 1> count_by_kind() const {
        std::array<uint64_t, TYPE_ZSET + 1> n{};
        for (const auto &b : buckets_)
            for (const auto &r : b) ++n[r.type];
        return n;
    }
    uint64_t used_memory() const {
        uint64_t used = kHeader + size() * kSlot;
        for (const auto &b : buckets_)
            for (const auto &r : b) used += kRecord + r.key.size() + kBlob + payload_cost(r);
        return used;
    }
    const std::vector<std::vector<model_record>> &buckets() const { return buckets_; }

    // Keys in walk order.
    std::vector<std::string> walk() const {
        std::vector<std::string> keys;
        for (const auto &b : buckets_)
            for (const auto &r : b) keys.push_back(r.key);
        return keys;
    }

    // ---- store rules ------------------------------------------------------------

    // Lookup with lazy expiry and access refresh; null when missing.
    model_record *find(const std::string &key) {
        auto &chain = buckets_[djb2(key) % size()];
        for (size_t i = 0; i < chain.size(); ++i) {
            if (chain[i].key != key) continue;
            if (chain[i].expire_at_ms > 0 && now >= chain[i].expire_at_ms) {
                chain.erase(chain.begin() + static_cast<long>(i));
                ++expirations;
                return nullptr;
            }
            chain[i].last_access_ms = now;
            return &chain[i];
        }
        return nullptr;
    }

    // The live record of key when it holds the wanted kind; *wrong (when
    // asked) tells that it holds another.
    model_record *find_kind(const std::string &key, uint32_t type, bool *wrong = nullptr) {
        model_record *r = find(key);
        const bool other = r && r->type != type;
        if (wrong) *wrong = other;
        return other ? nullptr : r;
    }

    // An empty collection goes with its key; true when it went.
    bool remove_if_empty(const std::string &key, const model_record &r) {
        if (!r.elems.empty()) return false;
        remove(key);
        return true;
    }

    model_record &create(const std::string &key, uint32_t type) {
        if (count() > size()) grow();
        auto &chain = buckets_[djb2(key) % size()];
        model_record r;
        r.key = key;
        r.type = type;
        r.last_access_ms = now;
        chain.insert(chain.begin(), std::move(r));
        return chain.front();
    }

    bool remove(const std::string &key) {
        auto &chain = buckets_[djb2(key) % size()];
        for (size_t i = 0; i < chain.size(); ++i) {
            if (chain[i].key == key) {
                chain.erase(chain.begin() + static_cast<long>(i));
                return true;
            }
        }
        return false;
    }

    void evict() {
        if (maxmemory_mb_ <= 0) return;
        const uint64_t limit = static_cast<uint64_t>(maxmemory_mb_) << 20;
        while (count() > 0 && used_memory() > limit) {
            int64_t oldest = INT64_MAX;
            const model_record *victim = nullptr;
            for (const auto &b : buckets_)
                for (const auto &r : b)
                    if (r.last_access_ms < oldest) {
                        oldest = r.last_access_ms;
                        victim = &r;
                    }
            if (!victim) return;
            remove(std::string(victim->key));
            ++evictions;
        }
    }

    void sweep() {
        for (auto &chain : buckets_)
            expirations += std::erase_if(
                chain, [&](const model_record &r) { return r.expire_at_ms > 0 && now >= r.expire_at_ms; });
    }
    // Every record goes; the counters stay.
    void flush() {
        for (auto &chain : buckets_) chain.clear();
    }

    static int64_t expiry_after_ms(int64_t now, int64_t ms) { return ms > 0 ? now + ms : 0; }

    // ---- strings ---------------------------------------------------------------------

    void set_string(const std::string &key, const std::string &value, int64_t expire_at) {
        model_record *r = find(key);
        if (!r) r = &create(key, TYPE_STRING);
        to_string(*r);
        r->str = value;
        r->expire_at_ms = expire_at;
        r->last_access_ms = now;
        evict();
    }
    int set_ifabsent(const std::string &key, const std::string &value, int64_t expire_at) {
        if (find(key)) return 0;
        set_string(key, value, expire_at);
        return 1;
    }
    int set_ifexists(const std::string &key, const std::string &value, int64_t expire_at) {
        model_record *r = find(key);
        if (!r) return 0;
        to_string(*r);
        r->str = value;
        r->expire_at_ms = expire_at;
        return 1;
    }
    int32_t append(const std::string &key, const std::string &bytes) {
        model_record *r = find(key);
        if (!r) {
            set_string(key, bytes, 0);
            return static_cast<int32_t>(bytes.size());
        }
        if (r->type != TYPE_STRING) return ++misses, -1;
        r->str += bytes;
        return static_cast<int32_t>(r->str.size());
    }
    int64_t setrange(const std::string &key, int64_t offset, const std::string &bytes) {
        if (offset < 0) return -3;
        if (offset + static_cast<int64_t>(bytes.size()) > (int64_t{1} << 29)) return -4;
        const size_t off = static_cast<size_t>(offset);
        model_record *r = find(key);
        if (!r) {
            if (bytes.empty()) return 0;
            std::string v(off + bytes.size(), '\0');
            v.replace(off, bytes.size(), bytes);
            set_string(key, v, 0);
            return static_cast<int64_t>(v.size());
        }
        if (r->type != TYPE_STRING) return ++misses, -1;
        if (r->str.size() < off + bytes.size()) r->str.resize(off + bytes.size(), '\0');
        r->str.replace(off, bytes.size(), bytes);
        return static_cast<int64_t>(r->str.size());
    }
    // The value of a string key (a hit), or nothing (a miss).
    std::optional<std::string> get(const std::string &key) {
        model_record *r = find(key);
        if (!r || r->type != TYPE_STRING) return ++misses, std::nullopt;
        ++hits;
        return r->str;
    }
    std::optional<std::string> getdel(const std::string &key) {
        model_record *r = find(key);
        if (!r || r->type != TYPE_STRING) {
            if (r) ++misses;
            return std::nullopt;
        }
        std::string v = r->str;
        remove(key);
        return v;
    }
    std::optional<std::string> replace(const std::string &key, const std::string &value) {
        auto old = get(key);
        if (old) find(key)->str = value;
        return old;
    }
    int32_t strlen(const std::string &key) {
        model_record *r = find(key);
        if (!r) return -1;
        if (r->type != TYPE_STRING) return ++misses, -2;
        ++hits;
        return static_cast<int32_t>(r->str.size());
    }
    // nullopt: the wrong-kind sentinel; empty string: null result.
    std::optional<std::string> getrange(const std::string &key, int64_t s, int64_t e) {
        model_record *r = find(key);
        if (!r || r->type != TYPE_STRING) {
            ++misses;
            if (r) return std::nullopt;
            return std::string();
        }
        ++hits;
        const int64_t n = static_cast<int64_t>(r->str.size());
        if (n == 0) return std::string();
        if (s < 0) s += n;
        if (e < 0) e += n;
        if (s < 0) s = 0;
        if (e >= n) e = n - 1;
        if (e < s || s >= n) return std::string();
        return r->str.substr(static_cast<size_t>(s), static_cast<size_t>(e - s + 1));
    }

    // ---- key-level -----------------------------------------------------------------------

    int del(const std::string &key) { return find(key) ? (remove(key), 1) : 0; }
    int expire_ms(const std::string &key, int64_t ms) {
        model_record *r = find(key);
        if (!r) return 0;
        r->expire_at_ms = expiry_after_ms(now, ms);
        return 1;
    }
    int persist(const std::string &key) {
        model_record *r = find(key);
        if (!r || r->expire_at_ms <= 0) return 0;
        r->expire_at_ms = 0;
        return 1;
    }
    int64_t pttl(const std::string &key) {
        model_record *r = find(key);
        if (!r) return -2;
        if (r->expire_at_ms <= 0) return -1;
        const int64_t left = r->expire_at_ms - now;
        return left <= 0 ? -2 : left;
    }
    int key_type(const std::string &key) {
        model_record *r = find(key);
        return r ? static_cast<int>(r->type) : 0;
    }
    int64_t last_accessed(const std::string &key) {
        auto &chain = buckets_[djb2(key) % size()];
        for (auto &r : chain) {
            if (r.key != key) continue;
            if (r.expire_at_ms > 0 && now >= r.expire_at_ms) break;
            const int64_t before = r.last_access_ms;
            r.last_access_ms = now;
            return before;
        }
        find(key);  // removes the expired record, if any
        return 0;
    }

    // ---- bits -------------------------------------------------------------------------------

    int setbit(const std::string &key, int64_t o, int v, int *old) {
        if (o < 0 || (o >> 32) != 0) return -2;
        const size_t b = static_cast<size_t>(o >> 3);
        model_record *r = find(key);
        if (!r) {
            set_string(key, std::string(b + 1, '\0'), 0);
            r = find(key);
            if (!r) return -2;
        }
        if (r->type != TYPE_STRING) return -1;
        if (r->str.size() < b + 1) r->str.resize(b + 1, '\0');
        const unsigned char mask = static_cast<unsigned char>(0x80u >> (o & 7));
        auto &c = reinterpret_cast<unsigned char &>(r->str[b]);
        *old = (c & mask) ? 1 : 0;
        c = v ? (c | mask) : (c & ~mask);
        r->last_access_ms = now;
        return 0;
    }
    static int bit(const std::string &s, int64_t i) {
        return (static_cast<unsigned char>(s[static_cast<size_t>(i >> 3)]) >> (7 - (i & 7))) & 1;
    }
    // The string record for a bit read (a hit), -1 wrong kind (a miss), null missing.
    model_record *bit_record(const std::string &key, bool *wrong) {
        model_record *r = find(key);
        *wrong = r && r->type != TYPE_STRING;
        if (*wrong) return ++misses, nullptr;
        if (r) ++hits;
        return r;
    }
    static bool norm(int64_t n, int64_t s, int64_t e, bool is_bit, int64_t *os, int64_t *oe) {
        const int64_t total = is_bit ? n * 8 : n;
        if (s < 0) s += total;
        if (e < 0) e += total;
        e = std::min(e, total - 1);
        s = std::max<int64_t>(s, 0);
        s = std::min(s, total - 1);
        if (s > e) return false;
        *os = s;
        *oe = e;
        return true;
    }
    int getbit(const std::string &key, int64_t o, int *out) {
        if (o < 0) return -2;
        bool wrong = false;
        model_record *r = bit_record(key, &wrong);
        if (wrong) return -1;
        *out = (r && static_cast<size_t>(o / 8) < r->str.size()) ? bit(r->str, o) : 0;
        return 0;
    }
    int64_t bitcount(const std::string &key, int64_t s, int64_t e, bool has_range, bool is_bit) {
        bool wrong = false;
        model_record *r = bit_record(key, &wrong);
        if (wrong) return -1;
        if (!r || r->str.empty()) return 0;
        const int64_t n = static_cast<int64_t>(r->str.size());
        int64_t lo = 0, hi = n * 8 - 1;
        if (has_range) {
            if (!norm(n, s, e, is_bit, &lo, &hi)) return 0;
            if (!is_bit) lo *= 8, hi = hi * 8 + 7;
        }
        int64_t c = 0;
        for (int64_t i = lo; i <= hi; ++i) c += bit(r->str, i);
        return c;
    }
    int64_t bitpos(const std::string &key, int want, int64_t s, int64_t e, bool has_range, bool is_bit) {
        bool wrong = false;
        model_record *r = bit_record(key, &wrong);
        if (wrong) return -2;
        if (!r || r->str.empty()) return -1;
        const int64_t n = static_cast<int64_t>(r->str.size());
        if (!has_range) s = 0, e = -1, is_bit = false;
        int64_t lo = 0, hi = 0;
        if (!norm(n, s, e, is_bit, &lo, &hi)) return -1;
        if (has_range && s >= 0 && s > (is_bit ? n * 8 : n) - 1) return -1;
        if (!is_bit) lo *= 8, hi = hi * 8 + 7;
        for (int64_t i = lo; i <= std::min(n * 8 - 1, hi); ++i)
            if (bit(r->str, i) == want) return i;
        return (want == 0 && !has_range) ? n * 8 : -1;
    }

    // ---- walking and whole keys ----------------------------------------------------------

    static bool glob(const std::string &p, size_t pi, const std::string &t, size_t ti) {
        // The plain recursive matcher: only '?' and '*' are special.
        while (pi < p.size() && ti < t.size()) {
            if (p[pi] == '*') {
                while (pi + 1 < p.size() && p[pi + 1] == '*') ++pi;
                if (pi + 1 == p.size()) return true;
                for (size_t j = ti; j <= t.size(); ++j)
                    if (glob(p, pi + 1, t, j)) return true;
                return false;
            }
            if (p[pi] != '?' && p[pi] != t[ti]) return false;
            ++pi, ++ti;
        }
        while (pi < p.size() && p[pi] == '*') ++pi;
        return pi == p.size() && ti == t.size();
    }
    std::vector<std::string> keys(const std::string &pattern) {
        sweep();
        std::vector<std::string> out;
        for (const auto &k : walk())
            if (glob(pattern.empty() ? "*" : pattern, 0, k, 0)) out.push_back(k);
        return out;
    }
    // One page: up to count matching keys from walk position *cursor on; the
    // new cursor is the walk position of the next matching key, or 0 when
    // none follows.
    std::vector<std::string> scan(uint64_t *cursor, const std::string &pattern, int count) {
        sweep();
        const auto all = walk();
        const std::string p = pattern.empty() ? "*" : pattern;
        if (count <= 0) count = 10;
        std::vector<std::string> out;
        uint64_t next = 0;
        for (uint64_t i = *cursor; i < all.size(); ++i) {
            if (!glob(p, 0, all[i], 0)) continue;
            if (out.size() == static_cast<size_t>(count)) {
                next = i;
                break;
            }
            out.push_back(all[i]);
        }
        *cursor = next;
        return out;
    }
    std::optional<std::string> randomkey(long r) {
        sweep();
        const auto all = walk();
        if (all.empty()) return std::nullopt;
        return all[static_cast<uint64_t>(r) % all.size()];
    }
    int rename(const std::string &src, const std::string &dst, bool nx) {
        model_record *s = find(src);
        if (!s) return -1;
        if (src == dst) return nx ? 0 : 1;
        if (find(dst)) {
            if (nx) return 0;
            remove(dst);
        }
        model_record moved = *find_quiet(src);
        remove(src);
        moved.key = dst;
        moved.last_access_ms = now;
        auto &chain = buckets_[djb2(dst) % size()];
        chain.insert(chain.begin(), std::move(moved));
        return 1;
    }
    int copy(const std::string &src, const std::string &dst, bool replace) {
        model_record *s = find(src);
        if (!s) return -1;
        if (src == dst) return 0;
        if (find(dst)) {
            if (!replace) return 0;
            remove(dst);
        }
        model_record value = *find_quiet(src);
        model_record &c = create(dst, value.type);
        c.str = value.str;
        c.elems = value.elems;
        c.scores = value.scores;
        c.cap = value.type == TYPE_STRING ? 0 : value.elems.size() / (value.type == TYPE_HASH ? 2 : 1);
        c.expire_at_ms = value.expire_at_ms;
        evict();
        return 1;
    }

  private:
    void to_string(model_record &r) {
        if (r.type == TYPE_STRING) return;
        r.type = TYPE_STRING;
        r.elems.clear();
        r.scores.clear();
        r.cap = 0;
        r.str.clear();
    }
    model_record *find_quiet(const std::string &key) {
        for (auto &r : buckets_[djb2(key) % size()])
            if (r.key == key) return &r;
        return nullptr;
    }
    void grow() {
        std::vector<std::vector<model_record>> fresh(size() * 2);
        for (auto &chain : buckets_)
            for (auto &r : chain) {
                auto &to = fresh[djb2(r.key) % fresh.size()];
                to.insert(to.begin(), std::move(r));
            }
        buckets_ = std::move(fresh);
    }

    int32_t maxmemory_mb_;
    std::vector<std::vector<model_record>> buckets_;
};

}  // namespace tolve::kmodel

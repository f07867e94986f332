// Test-side calls into the set and sorted-set engine with std::string
// arguments (binary-safe), turning every handed-out array into a plain
// szmodel::listing and freeing what the caller owns.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"
#include "set_zset_model.h"

namespace tolve::szcalls {

// The C codes, with keys that may hold any bytes.
using namespace tolve::c_api;

using szmodel::listing;
using strings = std::vector<std::string>;

// Pointer and length arrays over a list of members.
struct member_args {
    std::vector<const char *> ptrs;
    std::vector<uint64_t> lens;
    // Never null arrays, even for no members: a null array is a bad
    // argument of its own.
    explicit member_args(const strings &ms) {
        ptrs.reserve(ms.size() + 1);
        lens.reserve(ms.size() + 1);
        for (const auto &m : ms) {
            ptrs.push_back(m.data());
            lens.push_back(m.size());
        }
    }
    int n() const { return static_cast<int>(ptrs.size()); }
};

struct key_args {
    std::vector<std::string_view> views;
    explicit key_args(const strings &ks) : views(ks.begin(), ks.end()) {}
    key_list list() const { return key_list(views); }
};

enum class ownership { borrowed, members_owned };

// Copies a handed-out result and frees it as its ownership says.
inline listing collect(int64_t code, dict_blob *ms, double *ss, int n, ownership own) {
    listing r;
    r.code = code;
    for (int i = 0; i < n; ++i) {
        r.members.emplace_back(ms[i].data, ms[i].len);
        if (ss) r.scores.push_back(ss[i]);
        if (own == ownership::members_owned) std::free(ms[i].data);
    }
    std::free(ms);
    std::free(ss);
    return r;
}

// Runs an engine call that hands out members, and scores when it passes
// them, through its last out-parameters; copies and frees the result.
template <class Call>
listing handed_out(ownership own, Call call) {
    dict_blob *ms = nullptr;
    double *ss = nullptr;
    int n = -7;
    const int code = call(&ms, &ss, &n);
    return collect(code, ms, ss, n, own);
}

inline int sadd(dict *d, const std::string &k, const strings &ms) {
    member_args a(ms);
    return dict_sadd(d, k, a.n(), a.ptrs.data(), a.lens.data());
}
inline int srem(dict *d, const std::string &k, const strings &ms) {
    member_args a(ms);
    return dict_srem(d, k, a.n(), a.ptrs.data(), a.lens.data());
}
inline int sismember(dict *d, const std::string &k, const std::string &m) {
    return dict_sismember(d, k, m.data(), m.size());
}
inline int smove(dict *d, const std::string &s, const std::string &t, const std::string &m) {
    return dict_smove(d, s, t, m.data(), m.size());
}
inline listing srandmember(dict *d, const std::string &k, int count) {
    return handed_out(ownership::borrowed,
                      [&](dict_blob **ms, double **, int *n) { return dict_srandmember(d, k, count, ms, n); });
}
inline listing spop(dict *d, const std::string &k, int64_t count) {
    return handed_out(ownership::members_owned,
                      [&](dict_blob **ms, double **, int *n) { return dict_spop(d, k, count, ms, n); });
}
// op: 0 difference, 1 intersection, 2 union.
inline listing combine(dict *d, int op, const strings &ks) {
    key_args a(ks);
    auto *const engine_op = op == 0 ? dict_sdiff : op == 1 ? dict_sinter : dict_sunion;
    return handed_out(ownership::borrowed,
                      [&](dict_blob **ms, double **, int *n) { return engine_op(d, a.list(), ms, n); });
}
inline int sstore(dict *d, const std::string &dst, int op, const strings &ks) {
    key_args a(ks);
    return dict_sstore(d, dst, op, a.list());
}
inline listing sscan(dict *d, const std::string &k, uint64_t cursor, int count) {
    listing r = handed_out(ownership::borrowed,
                           [&](dict_blob **ms, double **, int *n) { return dict_sscan(d, k, &cursor, count, ms, n); });
    r.cursor = cursor;
    return r;
}
inline std::pair<int64_t, int> sintercard(dict *d, const strings &ks, int64_t limit) {
    key_args a(ks);
    int wrong = -7;
    int64_t r = dict_sintercard(d, a.list(), limit, &wrong);
    return {r, wrong};
}
// Every member of a set, in order.
inline strings set_members(dict *d, const std::string &k) { return sscan(d, k, 0, 1 << 30).members; }

inline std::pair<int, double> zadd(dict *d, const std::string &k, int flags, const std::string &m, double score) {
    double out = -7.0;
    int r = dict_zadd(d, k, flags, m.data(), m.size(), &out, score);
    return {r, out};
}
inline int zrem(dict *d, const std::string &k, const strings &ms) {
    member_args a(ms);
    return dict_zrem(d, k, a.n(), a.ptrs.data(), a.lens.data());
}
inline std::pair<int, double> zscore(dict *d, const std::string &k, const std::string &m) {
    double out = -7.0;
    int r = dict_zscore(d, k, m.data(), m.size(), &out);
    return {r, out};
}
inline listing zrange(dict *d, const std::string &k, int64_t start, int64_t stop, bool reverse, bool scores) {
    return handed_out(ownership::borrowed, [&](dict_blob **ms, double **ss, int *n) {
        return dict_zrange(d, k, start, stop, reverse, scores, ms, ss, n);
    });
}
inline listing zrangebyscore(dict *d, const std::string &k, bool reverse, bool min_ex, bool max_ex, int64_t offset,
                             double min, double max, int64_t limit) {
    return handed_out(ownership::borrowed, [&](dict_blob **ms, double **ss, int *n) {
        return dict_zrangebyscore(d, k, reverse, min_ex, max_ex, offset, min, max, limit, ms, ss, n);
    });
}
inline listing zscan(dict *d, const std::string &k, uint64_t cursor, int count) {
    listing r = handed_out(ownership::borrowed, [&](dict_blob **ms, double **ss, int *n) {
        return dict_zscan(d, k, &cursor, count, ms, ss, n);
    });
    r.cursor = cursor;
    return r;
}
inline listing zpop(dict *d, const std::string &k, int64_t count, bool from_max) {
    return handed_out(ownership::members_owned,
                      [&](dict_blob **ms, double **ss, int *n) { return dict_zpop(d, k, count, from_max, ms, ss, n); });
}
inline listing zrandmember(dict *d, const std::string &k, int64_t count) {
    return handed_out(ownership::members_owned,
                      [&](dict_blob **ms, double **, int *n) { return dict_zrandmember(d, k, count, ms, n); });
}
// A listing of what an internal range or combination handed out: the code
// is the number of items, -1 for a key of another kind, -2 for no memory.
inline listing listed(result r, const borrowed_blob_array &ms, const score_array *ss) {
    listing out;
    out.code = r == result::ok ? ms.count : r == result::wrong_kind ? -1 : -2;
    for (int i = 0; r == result::ok && i < ms.count; ++i) {
        out.members.emplace_back(ms.data[i].data, ms.data[i].len);
        if (ss) out.scores.push_back(ss->data[i]);
    }
    return out;
}
inline listing zrangebylex(dict *d, const std::string &k, const lex_range &range, bool reverse, int64_t offset,
                           int64_t limit, bool scores) {
    borrowed_blob_array ms;
    score_array ss;
    const result r = zset_range_by_lex(d, k, range, reverse, offset, limit, ms, scores ? &ss : nullptr);
    return listed(r, ms, scores ? &ss : nullptr);
}
// op 0 union, 1 intersection, 2 difference; how 0 sum, 1 min, 2 max.
inline zset_combination combination(int op, const key_args &keys, const std::vector<double> &weights, int how) {
    zset_combination c;
    c.op = op == 0 ? zset_combine_op::union_of : op == 1 ? zset_combine_op::inter_of : zset_combine_op::diff_of;
    c.keys = keys.list();
    c.weights = weights;
    c.aggregate = how == 0 ? zset_aggregate::sum : how == 1 ? zset_aggregate::min : zset_aggregate::max;
    return c;
}
inline listing zcombine(dict *d, int op, const strings &ks, const std::vector<double> &weights, int how) {
    key_args a(ks);
    borrowed_blob_array ms;
    score_array ss;
    const result r = zset_combine(d, combination(op, a, weights, how), ms, ss);
    return listed(r, ms, &ss);
}
// The store as the command does it: the combination's borrowed members go
// straight into the store, which may replace one of the inputs. The code
// of a failed combination, else the number stored.
inline int64_t zcombine_store(dict *d, const std::string &dst, int op, const strings &ks,
                              const std::vector<double> &weights, int how) {
    key_args a(ks);
    borrowed_blob_array ms;
    score_array ss;
    const result r = zset_combine(d, combination(op, a, weights, how), ms, ss);
    if (r != result::ok) return r == result::wrong_kind ? -1 : -2;
    const counted stored = zset_store_items(d, dst, ms.items(), ss.data);
    return stored.ok() ? stored.value : -2;
}
inline int64_t zintercard(dict *d, const strings &ks, int64_t limit) {
    key_args a(ks);
    const counted n = zset_intersection_size(d, a.list(), limit);
    return n.ok() ? n.value : n.status == result::wrong_kind ? -1 : -2;
}
// Every item of a sorted set, in order, with scores.
inline listing zitems(dict *d, const std::string &k) { return zrange(d, k, 0, -1, false, true); }

}  // namespace tolve::szcalls

// Seeded differential test of sets and sorted sets: the engine and the
// plain-array reference model, on the store model's records, run the same
// random operations (random picks reseeded alike on both sides) and must
// agree on every result, order, cursor, key count and used_memory after
// each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "differential_seeds.h"
#include "engine_store.h"
#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"
#include "set_zset_calls.h"
#include "set_zset_model.h"

// The C codes, with keys that may hold any bytes.
using namespace tolve::c_api;

namespace {

using namespace tolve;
using kmodel::keyspace_model;
using kmodel::model_record;
using szmodel::listing;
using szmodel::set_zset_model;
using strings = std::vector<std::string>;

// Drives the engine and the model through one random sequence. For each step, one_step picks an
// operation by weight, and that operation draws its arguments once from the seeded generator,
// hands them to both sides and compares the results. After each step run compares the counters,
// and at intervals the full contents, stopping at the first fatal failure. Arguments come from
// small fixed pools so that calls keep meeting the same keys, with different kinds of value under
// them. The order of draws is part of what a seed means, so adding or moving a draw changes every
// later step.
const strings kKeys = {"k0", "k1", "k2", "k3", "k4", "k5", "", std::string("k\0z", 3)};
// Keys that only ever hold sorted sets of score 0, where every
// lexicographic range is defined.
const strings kLexKeys = {"lex0", "lex1"};
// The sixteen members include the empty string, prefixes of one another, NUL bytes and a 0xff
// byte, which separate a full unsigned byte comparison from one that stops early or treats bytes
// as signed. Members with a NUL need an explicit length.
const strings kMembers = {
    "",   "a",  "b",  "ab", "abc", "b\x01", std::string("\0", 1), std::string("a\0", 2), "\xff", "m1",
    "m2", "m3", "m4", "m5", "m6",  "zz"};
// Adding 1e308 to itself overflows a double to infinity, so the two extremes reach the overflow
// cases of increments and weighted sums. Scores are later compared for exact equality, with no
// tolerance.
const std::vector<double> kScores = {-2, -1, -0.5, 0, 0.5, 1, 2, 3, 7, 1e308, -1e308};

// Wide runs draw from thousands of members and a few keys, so collections
// grow big enough to split their internal chunks and close many holes.
strings wide_members() {
    // The small pool stays in, so wide runs still meet the awkward members, though rarely: 16 out
    // of 4016.
    strings ms = kMembers;
    for (int i = 0; i < 4000; ++i) ms.push_back("w" + std::to_string(i));
    return ms;
}

// Owns one engine store and the model it is compared with. A driver serves a single run, since
// both sides and the generator carry their state from step to step.
class driver {
  public:
    // A narrow run uses 8 keys, 16 members and batches of 4, which makes collisions and emptied
    // collections frequent. A wide run uses 3 keys, 4016 members and batches of 12, so the same
    // number of steps builds far larger collections.
    driver(uint32_t seed, bool wide)
        : rng_(seed),
          d_(dict_create(0)),
          members_(wide ? wide_members() : kMembers),
          keys_in_use_(wide ? 3 : 8),
          batch_(wide ? 12 : 4),
          wide_(wide) {}
    ~driver() { dict_destroy(d_); }

    // The step number is a member so that context() can name it in messages. An ASSERT that fails
    // inside an operation leaves only the function it stands in, so run must test HasFatalFailure
    // itself to stop.
    void run(int steps) {
        for (step_ = 0; step_ < steps; ++step_) {
            one_step();
            ASSERT_EQ(d_->used_memory, ks_.used_memory()) << context();
            ASSERT_EQ(d_->count, ks_.count()) << context();
            ASSERT_TRUE(tolve::test::kind_counts_match(d_, ks_.count_by_kind())) << context();
            // Comparing all contents costs far more than comparing counters, so it runs on every
            // 64th step. With 25000 steps the last such check falls on step 24960, and the call
            // after the loop covers the 39 steps that follow it.
            if (step_ % 64 == 0) check_contents();
            if (::testing::Test::HasFatalFailure()) return;
        }
        check_contents();
    }

    // Largest set and sorted set met by the content checks.
    size_t largest_set = 0, largest_zset = 0;

  private:
    std::mt19937 rng_;
    dict *d_;
    keyspace_model ks_{0};
    // Built from ks_, so ks_ must stay declared before it. Set and sorted set calls go through m_,
    // whole-key calls such as del and copy go straight to ks_, and the counters are read from ks_
    // after either.
    set_zset_model m_{ks_};
    int step_ = 0;
    std::string op_;
    const strings members_;
    // Keys are taken from the front of kKeys, so with 3 in use only k0 to k2 occur.
    const int keys_in_use_;
    const int batch_;
    const bool wide_;

    // Operations that drop whole keys or long runs stay rare in wide runs,
    // so that collections get big.
    bool skip_sweeping_op() { return wide_ && pick(60) != 0; }

    std::string context() const { return "step " + std::to_string(step_) + " op " + op_; }
    // Returns 0 to n - 1. The argument must be positive, because 0 would divide by zero.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
    const std::string &key() { return kKeys[pick(keys_in_use_)]; }
    const std::string &member() { return members_[pick(static_cast<int>(members_.size()))]; }
    // One call in four gives a whole number from -10 * batch_ to 10 * batch_ - 1, so -40 to 39 in
    // a narrow run. The rest come from kScores, where repeats give many members equal scores.
    double score() {
        if (pick(4) == 0) return pick(20 * batch_) - 10 * batch_;
        return kScores[pick(static_cast<int>(kScores.size()))];
    }
    // Gives 0 to max members, possibly with duplicates, so empty argument lists are tried too.
    strings members(int max) {
        strings ms;
        for (int i = pick(max + 1); i > 0; --i) ms.push_back(member());
        return ms;
    }
    // Gives 1 to max keys, and the same key may appear more than once.
    strings keys(int max) {
        strings ks;
        for (int i = 1 + pick(max); i > 0; --i) ks.push_back(key());
        return ks;
    }
    // Spans both signs and reaches past the ends of small collections: -112 to 111 in a narrow
    // run, -1008 to 1007 in a wide one.
    int64_t rank() {
        const int span = 14 * batch_ * batch_;
        return pick(span) - span / 2;
    }
    // Ranges over 0 to 191 in a narrow run, where a collection has at most 16 members, so many
    // scans start past the end.
    uint64_t cursor() { return static_cast<uint64_t>(pick(12 * batch_ * batch_)); }

    // Runs a random pick on both sides from the same generator state.
    template <class E, class M>
    void same_draws(E &&engine, M &&model) {
        unsigned seed = rng_();
        srandom(seed);
        auto got = engine();
        // Both sides draw from the one process-wide generator. Without this second seeding the
        // model would continue where the engine stopped and pick other members.
        srandom(seed);
        auto want = model();
        ASSERT_EQ(got, want) << context();
    }

    template <class T>
    void agree(const T &got, const T &want) {
        // A failure here returns from agree alone, so the calling operation carries on until run
        // notices it. Both arguments deduce the same T, which is why some callers cast.
        ASSERT_EQ(got, want) << context();
    }

    // Walks the model's records and looks each one up in the engine. A key that only the engine
    // has would not be met here, but it would upset the key count compared in run. For strings
    // only the kind is checked.
    void check_contents() {
        for (const auto &chain : ks_.buckets()) {
            for (const model_record &r : chain) {
                const std::string &k = r.key;
                ASSERT_EQ(dict_key_type(d_, k), static_cast<int>(r.type)) << context() << " key " << k;
                if (r.type == TYPE_SET) {
                    // The maxima are noted during these checks only, so a larger size reached
                    // between two checks goes unrecorded.
                    largest_set = std::max(largest_set, r.elems.size());
                    ASSERT_EQ(szcalls::set_members(d_, k), r.elems) << context() << " key " << k;
                } else if (r.type == TYPE_ZSET) {
                    largest_zset = std::max(largest_zset, r.elems.size());
                    listing got = szcalls::zitems(d_, k);
                    ASSERT_EQ(got.members, r.elems) << context() << " key " << k;
                    ASSERT_EQ(got.scores, r.scores) << context() << " key " << k;
                }
            }
        }
    }

    // One key and a few members, the same call on both sides.
    template <class E, class M>
    void on_members(int max, E engine, M model) {
        auto k = key();
        auto ms = members(max);
        // The two calls may be evaluated in either order, so the key and members have to be drawn
        // beforehand. Drawing inside the argument list would make a seed depend on the compiler.
        agree(engine(d_, k, ms), (m_.*model)(k, ms));
    }
    // One page of a scan from a random cursor.
    template <class E, class M>
    void scan_page(E engine, M model) {
        auto k = key();
        uint64_t at = cursor();
        int count = pick(5);
        agree(engine(d_, k, at, count), (m_.*model)(k, at, count));
    }
    // Random members with a count from -4 to 4, drawn alike on both sides.
    template <class Count, class E, class M>
    void random_members(E engine, M model) {
        auto k = key();
        // Count is named by the caller because the two users take different integer types for it.
        Count count = pick(9) - 4;
        // The calls are wrapped in lambdas so that neither runs before same_draws has set the
        // seed.
        same_draws([&] { return engine(d_, k, count); }, [&] { return (m_.*model)(k, count); });
    }

    void sadd() { on_members(batch_, szcalls::sadd, &set_zset_model::sadd); }
    void srem() { on_members(3, szcalls::srem, &set_zset_model::srem); }
    void scard_sismember() {
        auto k = key();
        auto mem = member();
        agree(dict_scard(d_, k), m_.scard(k));
        agree(szcalls::sismember(d_, k, mem), m_.sismember(k, mem));
    }
    void smove() {
        // Source and destination come from the same pool, so moves onto the same key occur as
        // well.
        auto s = key(), t = key(), mem = member();
        agree(szcalls::smove(d_, s, t, mem), m_.smove(s, t, mem));
    }
    void srandmember() { random_members<int>(szcalls::srandmember, &set_zset_model::srandmember); }
    void spop() {
        auto k = key();
        // Runs from -1 to batch_, which covers negative and zero counts and pops larger than a
        // small set.
        int64_t count = pick(batch_ + 2) - 1;
        same_draws([&] { return szcalls::spop(d_, k, count); }, [&] { return m_.spop(k, count); });
    }
    void combine() {
        auto ks = keys(3);
        int op = pick(3);
        // The model has one function for difference and intersection, told apart by a flag, and
        // another for union. The numbers match the engine's: 0, 1 and 2 in that order.
        agree(szcalls::combine(d_, op, ks), op == 2 ? m_.sunion(ks) : m_.sdiff_or_inter(ks, op == 1));
    }
    void sstore() {
        if (skip_sweeping_op()) return;
        // The destination may also be among the sources, which tests that the result is finished
        // before the old value goes.
        auto dst = key();
        auto ks = keys(3);
        int op = pick(3);
        agree(szcalls::sstore(d_, dst, op, ks), m_.sstore(dst, op, ks));
    }
    void sscan() { scan_page(szcalls::sscan, &set_zset_model::sscan); }
    void sintercard() {
        auto ks = keys(3);
        // Limits run from -1 to 2, so negative and zero limits are compared along with small real
        // ones.
        int64_t limit = pick(4) - 1;
        agree(szcalls::sintercard(d_, ks, limit), m_.sintercard(ks, limit));
    }
    void zadd() {
        auto k = key();
        for (int r = 0; r < batch_ / 2; ++r) {
            auto mem = member();
            // One add in three uses a random mix of six flag bits, including combinations that may
            // be refused. The others are plain adds, which keeps collections growing.
            int flags = pick(3) == 0 ? pick(64) : 0;
            double s = score();
            auto got = szcalls::zadd(d_, k, flags, mem, s);
            auto want = m_.zadd(k, flags, mem, s);
            agree(got.first, want.first);
            // On a negative code the score is left out of the comparison, so only the refusal
            // itself has to match.
            if (got.first >= 0) agree(got.second, want.second);
        }
    }
    void zincrby() {
        auto k = key();
        auto mem = member();
        double inc = score();
        double got = -7.0;
        int r = dict_zincrby(d_, k, mem.data(), mem.size(), &got, inc);
        // The model has no separate increment, so it runs its add with ZADD_INCR. The score is
        // compared only when the engine reports 1.
        auto want = m_.zadd(k, ZADD_INCR, mem, inc);
        agree(r, want.first);
        if (r == 1) agree(got, want.second);
    }
    void zrem() { on_members(3, szcalls::zrem, &set_zset_model::zrem); }
    void zscore_zcard_zrank() {
        auto k = key();
        auto mem = member();
        agree(szcalls::zscore(d_, k, mem), m_.zscore(k, mem));
        agree(dict_zcard(d_, k), m_.zcard(k));
        bool reverse = pick(2);
        // The outputs start at -7 and are compared even when the member is not found, so what a
        // miss leaves in them must match the model too.
        int64_t got_rank = -7;
        double got_score = -7;
        int found = dict_zrank(d_, k, mem.data(), mem.size(), reverse, &got_rank, &got_score);
        int want_found;
        auto want = m_.zrank(k, mem, reverse, &want_found);
        agree(found, want_found);
        agree(std::pair{got_rank, got_score}, want);
    }
    void zmscore() {
        auto k = key();
        auto ms = members(3);
        szcalls::member_args a(ms);
        // One extra element keeps both arrays non-empty, and so their pointers non-null, when no
        // members were drawn.
        std::vector<double> scores(ms.size() + 1, -7);
        std::vector<int> found(ms.size() + 1, -7);
        agree(dict_zmscore(d_, k, a.n(), a.ptrs.data(), a.lens.data(), scores.data(), found.data()), 0);
        for (size_t i = 0; i < ms.size(); ++i) agree(std::pair{found[i], scores[i]}, m_.zscore(k, ms[i]));
    }
    void zrange() {
        auto k = key();
        // The two ends are drawn independently, so the start often lies after the stop and both
        // sides must agree on that case as well.
        int64_t a = rank(), b = rank();
        bool reverse = pick(2), with = pick(2);
        agree(szcalls::zrange(d_, k, a, b, reverse, with), m_.zrange(k, a, b, reverse, with));
    }
    void zrangebyscore_zcount() {
        auto k = key();
        double lo = score(), hi = score();
        bool reverse = pick(2), lo_ex = pick(2), hi_ex = pick(2);
        // Offset and limit each run from -1 to 3, taking in negative values and a limit of zero.
        int64_t offset = pick(5) - 1, limit = pick(5) - 1;
        agree(szcalls::zrangebyscore(d_, k, reverse, lo_ex, hi_ex, offset, lo, hi, limit),
              m_.zrangebyscore(k, reverse, lo_ex, hi_ex, offset, lo, hi, limit));
        // The count reuses the bounds of the range read, without offset or limit, so both calls
        // face the same edges.
        agree(dict_zcount(d_, k, lo_ex, hi_ex, lo, hi), m_.zcount(k, lo_ex, hi_ex, lo, hi));
    }
    void zscan() { scan_page(szcalls::zscan, &set_zset_model::zscan); }
    void zpop() {
        auto k = key();
        int64_t count = pick(5) - 1;
        bool from_max = pick(2);
        agree(szcalls::zpop(d_, k, count, from_max), m_.zpop(k, count, from_max));
    }
    void zremrangebyrank() {
        if (skip_sweeping_op()) return;
        auto k = key();
        int64_t a = rank(), b = rank();
        agree(dict_zremrangebyrank(d_, k, a, b), m_.zremrangebyrank(k, a, b));
    }
    void zremrangebyscore() {
        if (skip_sweeping_op()) return;
        auto k = key();
        double lo = score(), hi = score();
        bool lo_ex = pick(2), hi_ex = pick(2);
        agree(dict_zremrangebyscore(d_, k, lo_ex, hi_ex, lo, hi), m_.zremrangebyscore(k, lo_ex, hi_ex, lo, hi));
    }
    void zrangestore() {
        if (skip_sweeping_op()) return;
        auto dst = key(), src = key();
        // Rank and score bounds are both drawn each time, and by_score decides which pair applies.
        // Source and destination may be the same key.
        int64_t a = rank(), b = rank();
        double lo = score(), hi = score();
        bool reverse = pick(2), by_score = pick(2), lo_ex = pick(2), hi_ex = pick(2);
        int64_t offset = pick(4) - 1, limit = pick(4) - 1;
        agree(dict_zrangestore(d_, dst, src, a, b, reverse, lo, hi, by_score, lo_ex, hi_ex, offset, limit),
              m_.zrangestore(dst, src, a, b, reverse, lo, hi, by_score, lo_ex, hi_ex, offset, limit));
    }
    // A lexicographic bound: an end of the order or a member, either side.
    lex_bound lex_end() {
        // Kinds 0 and 1 are the open ends, 3 and 5 give an inclusive member, 2 and 4 an exclusive
        // one. Each open end therefore comes up once in six draws and each sort of member bound
        // once in three.
        const int kind = pick(6);
        if (kind == 0) return {lex_bound::end::bottom, {}};
        if (kind == 1) return {lex_bound::end::top, {}};
        return {kind % 2 ? lex_bound::end::inclusive : lex_bound::end::exclusive, member()};
    }
    // The lexicographic reads, where their order is defined (all scores
    // equal); on the lex keys, which only ever get score 0, that is always.
    const std::string &lex_key() { return pick(2) ? kLexKeys[pick(2)] : key(); }
    void zlex_reads() {
        const std::string &k = lex_key();
        // An ordinary key with mixed scores is passed over here, so the step compares only the
        // counters.
        if (!m_.lex_defined(k)) return;
        // Braced initializers run left to right, so the lower bound is drawn first with any
        // compiler. Nothing orders the two bounds, and the lower one may be the top of the order.
        const lex_range range{lex_end(), lex_end()};
        const bool reverse = pick(2), with = pick(2);
        const int64_t offset = pick(5) - 1, limit = pick(5) - 1;
        agree(szcalls::zrangebylex(d_, k, range, reverse, offset, limit, with),
              m_.zrangebylex(k, range, reverse, offset, limit, with));
        agree(zset_lex_count(d_, k, range).value, m_.zlexcount(k, range));
    }
    void zremrangebylex() {
        if (skip_sweeping_op()) return;
        const std::string &k = lex_key();
        if (!m_.lex_defined(k)) return;
        const lex_range range{lex_end(), lex_end()};
        agree(zset_remove_lex_range(d_, k, range).value, m_.zremrangebylex(k, range));
    }
    // Members added to a lex key, all with score 0.
    void zadd_flat() {
        // This is the only operation that adds to the lex keys. The others draw from kKeys, apart
        // from the lexicographic reads and removals, so a new operation that gave these keys
        // another score would break the rule the lex tests rely on.
        const std::string &k = kLexKeys[pick(2)];
        for (int r = 0; r < batch_ / 2; ++r) {
            const std::string &mem = member();
            agree(szcalls::zadd(d_, k, 0, mem, 0.0), m_.zadd(k, 0, mem, 0.0));
        }
    }
    std::vector<double> weights(size_t n) {
        std::vector<double> w;
        // Half the calls pass no weights at all. Otherwise there is one for each key, with 0 made
        // likelier, because 0 times an infinite score is NaN in floating point and both sides must
        // resolve it alike.
        if (pick(2)) return w;
        for (size_t i = 0; i < n; ++i) w.push_back(pick(4) == 0 ? 0.0 : score());
        return w;
    }
    void zcombine() {
        auto ks = keys(3);
        const int op = pick(3), how = pick(3);
        auto w = weights(ks.size());
        agree(szcalls::zcombine(d_, op, ks, w, how), m_.zcombine(op, ks, w, how));
    }
    void zcombine_store() {
        if (skip_sweeping_op()) return;
        auto dst = key();
        auto ks = keys(3);
        const int op = pick(3), how = pick(3);
        auto w = weights(ks.size());
        // The model computes the whole result before storing it, since the destination may be a
        // source. A negative code skips the store, so the model's destination stays as it was and
        // the engine's must too.
        const listing want = m_.zcombine(op, ks, w, how);
        const int64_t expected = want.code < 0 ? want.code : m_.zstore_items(dst, want);
        agree(szcalls::zcombine_store(d_, dst, op, ks, w, how), expected);
    }
    void zintercard() {
        auto ks = keys(3);
        const int64_t limit = pick(4) - 1;
        agree(szcalls::zintercard(d_, ks, limit), m_.zintercard(ks, limit));
    }
    void zrandmember() { random_members<int64_t>(szcalls::zrandmember, &set_zset_model::zrandmember); }
    void del() {
        if (skip_sweeping_op()) return;
        auto k = key();
        agree(dict_del(d_, k), ks_.del(k));
    }
    void copy() {
        if (skip_sweeping_op()) return;
        auto s = key(), t = key();
        // With replace at 0 or 1 and both keys from one pool, copies onto an existing key and onto
        // the key itself are covered.
        int replace = pick(2);
        agree(dict_copy(d_, s, t, replace), ks_.copy(s, t, replace));
    }
    void set_string() {
        // Runs one time in three when chosen, and in wide runs one in 180 after the second test.
        // Strings are needed so that set and sorted set calls meet keys of another kind, but each
        // one wipes out a collection.
        if (pick(3) != 0 || skip_sweeping_op()) return;
        auto k = key();
        std::string v = member();
        agree(dict_set_string(d_, k, v.data(), v.size(), 0), 0);
        ks_.set_string(k, v, 0);
    }
    // Members of a collection, bytes of a string.
    void key_count() {
        auto k = key();
        const model_record *r = ks_.find(k);
        const size_t want = !r ? 0 : r->type == TYPE_STRING ? r->str.size() : r->elems.size();
        // The cast gives both arguments one type, as agree requires.
        agree(dict_key_count(d_, k), static_cast<int32_t>(want));
    }

    void one_step() {
        struct step {
            int weight;
            const char *name;
            void (driver::*run)();
        };
        // The adding operations weigh more than the rest, so collections grow faster than single
        // removals shrink them.
        static constexpr step steps[] = {{4, "sadd", &driver::sadd},
                                         {1, "srem", &driver::srem},
                                         {1, "scard/sismember", &driver::scard_sismember},
                                         {1, "smove", &driver::smove},
                                         {1, "srandmember", &driver::srandmember},
                                         {1, "spop", &driver::spop},
                                         {1, "sdiff/sinter/sunion", &driver::combine},
                                         {1, "sstore", &driver::sstore},
                                         {1, "sscan", &driver::sscan},
                                         {1, "sintercard", &driver::sintercard},
                                         {5, "zadd", &driver::zadd},
                                         {1, "zincrby", &driver::zincrby},
                                         {1, "zrem", &driver::zrem},
                                         {1, "zscore/zcard/zrank", &driver::zscore_zcard_zrank},
                                         {1, "zmscore", &driver::zmscore},
                                         {1, "zrange", &driver::zrange},
                                         {2, "zrangebyscore/zcount", &driver::zrangebyscore_zcount},
                                         {1, "zscan", &driver::zscan},
                                         {1, "zpop", &driver::zpop},
                                         {1, "zremrangebyrank", &driver::zremrangebyrank},
                                         {1, "zremrangebyscore", &driver::zremrangebyscore},
                                         {1, "zrangestore", &driver::zrangestore},
                                         {1, "zrandmember", &driver::zrandmember},
                                         {1, "zadd_flat", &driver::zadd_flat},
                                         {1, "zrangebylex/zlexcount", &driver::zlex_reads},
                                         {1, "zremrangebylex", &driver::zremrangebylex},
                                         {1, "zcombine", &driver::zcombine},
                                         {1, "zcombine_store", &driver::zcombine_store},
                                         {1, "zintercard", &driver::zintercard},
                                         {1, "del", &driver::del},
                                         {1, "copy", &driver::copy},
                                         {1, "set_string", &driver::set_string},
                                         {2, "key_count", &driver::key_count}};
        // Summed at compile time from the table, so a new row needs no other change. The weights
        // now add up to 42.
        static constexpr int total_weight = [] {
            int sum = 0;
            for (const step &s : steps) sum += s.weight;
            return sum;
        }();
        // Each row takes as many values as its weight: 0 to 3 choose sadd, 4 chooses srem, 13 to
        // 17 zadd, 40 and 41 key_count. Since choice is below the total, some row always matches
        // before the loop ends.
        int choice = pick(total_weight);
        for (const step &s : steps) {
            if (choice < s.weight) {
                // Set before the call so that a failure inside the operation is reported under its
                // own name.
                op_ = s.name;
                (this->*s.run)();
                return;
            }
            choice -= s.weight;
        }
    }
};

// The parameter is the generator seed, and each test builds its own driver from it, so no state
// passes between tests.
class SetZsetDifferential : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SetZsetDifferential, EngineMatchesPlainArrayModel) {
    // With few members spread over more keys, this run leans towards duplicates, emptied keys and
    // kind mismatches rather than size.
    driver dr(GetParam(), false);
    dr.run(25000);
}

TEST_P(SetZsetDifferential, EngineMatchesPlainArrayModelOnBigCollections) {
    driver dr(GetParam(), true);
    dr.run(25000);
    // Big enough to split internal chunks and compact many holes.
    EXPECT_GT(dr.largest_set, 300u);
    // These floors guard the workload itself. If a change to weights or pools kept collections
    // small, the comparisons could all pass without reaching the large-collection paths, and this
    // would show it.
    EXPECT_GT(dr.largest_zset, 600u);
}

// Every seed in the list runs both tests. std::mt19937 yields the same sequence on every platform,
// so running a failing seed again repeats the same operations, and the step number in the message
// leads to the one that differed.
INSTANTIATE_TEST_SUITE_P(Seeds, SetZsetDifferential,
                         ::testing::ValuesIn(tolve::test::differential_seeds<unsigned>({1u, 7u, 42u, 1234u, 99991u,
                                                                                        31337u})));

}  // namespace

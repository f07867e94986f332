// Seeded randomized differential test: every list and hash operation is run
// on the engine and on the plain reference model, and every result, every
// returned element in order, every scan cursor and used_memory must agree
// after each step.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine_store.h"
#include "keyspace/keyspace.h"
#include "list_hash_model.h"

namespace {

using tolve::kmodel::keyspace_model;
using tolve::model::list_hash_model;
using tolve::test::blob_strings;
using tolve::test::free_owned_blobs;

// Drives the engine's dict and the reference model through one random sequence. Every choice comes
// from rng_, so a seed replays the same steps. List and hash operations go to m_, which works on
// the keyspace in ks_; whole-key operations, counts and memory are asked of ks_ directly. Each
// helper draws its arguments, calls both sides with them and compares the results.
class differential {
  public:
    // field_space 0 draws from a few fixed names (many overwrites and
    // repeats); a larger space makes wide hashes that grow, delete and
    // squeeze their field index.
    explicit differential(uint64_t seed, int field_space = 0)
        : rng_(seed), d_(dict_create(0)), field_space_(field_space) {}
    ~differential() { dict_destroy(d_); }

    // Memory and key counts are compared after every step because they are cheap. Full contents
    // are compared at steps 0, 64, 128 and so on, and once more at the end, so a content mismatch
    // that leaves the totals equal surfaces within 64 steps.
    void run(int steps) {
        for (int step = 0; step < steps; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            one_step();
            EXPECT_EQ(d_->used_memory, ks_.used_memory());
            EXPECT_EQ(d_->count, ks_.count());
            EXPECT_TRUE(tolve::test::kind_counts_match(d_, ks_.count_by_kind()));
            if (step % 64 == 0) compare_all();
            // HasFailure also reports non-fatal EXPECT failures, and the ASSERT in pop() leaves
            // that helper alone, not this loop. Without this return, two states that have already
            // diverged would bury the first mismatch under later ones.
            if (::testing::Test::HasFailure()) return;
        }
        compare_all();
    }

  private:
    std::mt19937_64 rng_;
    dict *d_;
    keyspace_model ks_{0};
    // Must stay declared below ks_: members are built in declaration order, and this one is
    // constructed from ks_.
    list_hash_model m_{ks_};
    int field_space_;

    // Gives 0 to n - 1. n must be positive, since zero would divide by zero. The remainder is
    // taken unsigned, so the result cannot be negative.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
    // Both ends are included: between(-1, 6) is -1 + pick(8), so -1 to 6.
    int between(int lo, int hi) { return lo + pick(hi - lo + 1); }

    // Seven names for lists, hashes and strings alike, so operations keep landing on keys that
    // hold another kind or nothing. The number given to pick must match the table's length, here
    // and in the tables below.
    std::string key() {
        static const char *const keys[] = {"", "k1", "k2", "k3", "k4", "k5", "list-with-a-longer-key"};
        return keys[pick(7)];
    }
    // Few values, so searches and removals by value often find several matches. The entry with a
    // zero byte needs its explicit length, because building it from the literal alone would stop
    // at "nu".
    std::string element() {
        static const std::string values[] = {"",
                                             "a",
                                             "b",
                                             "c",
                                             "10",
                                             "-3",
                                             "2.5",
                                             "x y",
                                             "abc",
                                             std::string("nu\0l", 4),
                                             "a-rather-longer-element-value"};
        return values[pick(11)];
    }
    // Mixes integers, decimal and exponent forms, and text that is no number. 9223372036854775807
    // is INT64_MAX, so adding even 1 to it leaves the int64 range.
    std::string number_text() {
        static const std::string values[] = {"7", "-12", "9223372036854775807", "1e3", "3.25", "abc", ""};
        return values[pick(7)];
    }

    void one_step() {
        // The limits below are cumulative, so an operation's share is the gap to the previous
        // limit: push takes 0 to 13, or 14 percent, and pushx 14 to 17, or 4 percent. A new entry
        // has to shift every limit after it.
        int op = pick(100);
        std::string k = key();
        if (op < 14) return push(k, pick(2) == 0, false);
        if (op < 18) return push(k, pick(2) == 0, true);
        if (op < 24) return pop(k, pick(2) == 0);
        if (op < 28) return pop_count(k, pick(2) == 0);
        if (op < 32) return range(k);
        if (op < 35) return index(k);
        if (op < 38) return set(k);
        if (op < 42) return rem(k);
        if (op < 45) return insert(k);
        if (op < 49) return pos(k);
        if (op < 50) return mpop();
        if (op < 51) return trim(k);
        // EXPECT_EQ is a statement and cannot be a return expression. The expect_eq wrapper
        // returns void, which lets this line keep the form of its neighbours.
        if (op < 52) return expect_eq(dict_llen(d_, k.c_str()), m_.llen(k));
        if (op < 64) return hset(k);
        if (op < 68) return hget(k, pick(2) == 0);
        if (op < 72) return hdel(k);
        if (op < 74) return hlist(k);
        if (op < 76) return hscan(k);
        if (op < 79) return hincr(k);
        if (op < 80) return hsmall(k);
        if (op < 83) return whole_key(k);
        // The remaining 17 percent adds data, one third through hset and two thirds through push,
        // to balance the operations that remove it.
        return pick(3) == 0 ? hset(k) : push(k, pick(2) == 0, false);
    }

    template <class A, class B>
    void expect_eq(const A &a, const B &b) {
        EXPECT_EQ(a, b);
    }

    // Large elements now and then push the list past several growths.
    void push(const std::string &k, bool head, bool only_existing) {
        // One call in eight pushes 5 to 40 elements to the same end of the same key. Return values
        // are checked per push, but run() sees memory only after the last one.
        int times = pick(8) == 0 ? between(5, 40) : 1;
        for (int i = 0; i < times; ++i) {
            std::string e = element();
            int64_t got = only_existing ? (head ? dict_lpushx : dict_rpushx)(d_, k.c_str(), e.data(), e.size())
                                        : (head ? dict_lpush : dict_rpush)(d_, k.c_str(), e.data(), e.size());
            int64_t want = only_existing ? m_.pushx(k, e, head) : m_.push(k, e, head);
            EXPECT_EQ(got, want);
        }
    }

    void pop(const std::string &k, bool head) {
        // The odd starting value shows whether the engine wrote the length: a wrong-kind key must
        // leave 12345 in place, while a pop that finds nothing must set 0.
        uint64_t len = 12345;
        char *got = (head ? dict_lpop : dict_rpop)(d_, k.c_str(), &len);
        bool wrong = false;
        auto want = m_.pop(k, head, &wrong);
        // This case has to come first. DICT_WRONG_KIND is a marker and not an element, so it must
        // never reach the string construction or the free below.
        if (wrong) {
            EXPECT_EQ(got, static_cast<char *>(DICT_WRONG_KIND));
            EXPECT_EQ(len, 12345u);
            return;
        }
        if (!want) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(len, 0u);
            return;
        }
        ASSERT_NE(got, nullptr);  // an empty element is still an element
        EXPECT_EQ(std::string(got, len), *want);
        std::free(got);
    }

    void pop_count(const std::string &k, bool head) {
        // Includes -1 and 0, so the return codes for a negative and a zero count are compared as
        // well as real pops.
        int count = between(-1, 6);
        dict_blob *out = nullptr;
        int n = -7;
        int got = (head ? dict_lpop_count : dict_rpop_count)(d_, k.c_str(), count, &out, &n);
        std::vector<std::string> want;
        EXPECT_EQ(got, m_.pop_count(k, count, head, &want));
        if (got > 0) {
            EXPECT_EQ(blob_strings(out, n), want);
        }
        // When got is not positive, n may still hold its starting -7, so a count of 0 is passed
        // instead.
        free_owned_blobs(out, got > 0 ? n : 0);
    }

    void range(const std::string &k) {
        // The two bounds are drawn independently, so start may lie past stop and either may lie
        // outside the list. Declarators are evaluated left to right, which keeps the order of
        // draws fixed for a seed.
        int start = between(-8, 8), stop = between(-8, 8);
        // One call in six asks for far more than most lists hold, so both ends have to be clamped.
        if (pick(6) == 0) start = -100, stop = 100;
        dict_blob *out = nullptr;
        int n = 0;
        int got = dict_lrange(d_, k.c_str(), start, stop, &out, &n);
        std::vector<std::string> want;
        EXPECT_EQ(got, m_.lrange(k, start, stop, &want));
        if (got > 0) {
            EXPECT_EQ(blob_strings(out, n), want);
        }
        free_owned_blobs(out, got > 0 ? n : 0);
    }

    void index(const std::string &k) {
        int i = between(-8, 8);
        char *out = nullptr;
        uint64_t len = 0;
        int got = dict_lindex(d_, k.c_str(), i, &out, &len);
        std::string want;
        EXPECT_EQ(got, m_.lindex(k, i, &want));
        if (got == 1) {
            EXPECT_NE(out, nullptr);
            EXPECT_EQ(std::string(out, len), want);
        }
        // out starts as null, and freeing null does nothing, so a lookup that stores no copy needs
        // no separate branch.
        std::free(out);
    }

    void set(const std::string &k) {
        int i = between(-6, 6);
        std::string e = element();
        EXPECT_EQ(dict_lset(d_, k.c_str(), i, e.data(), e.size()), m_.lset(k, i, e));
    }

    void rem(const std::string &k) {
        // Covers negative, zero and positive counts, so the direction and the limit of the removal
        // are both compared.
        int count = between(-3, 3);
        std::string e = element();
        EXPECT_EQ(dict_lrem(d_, k.c_str(), count, e.data(), e.size()), m_.lrem(k, count, e));
    }

    void trim(const std::string &k) {
        int64_t start = between(-8, 8), stop = between(-8, 8);
        EXPECT_EQ(dict_ltrim(d_, k.c_str(), start, stop), m_.ltrim(k, start, stop));
    }

    void insert(const std::string &k) {
        bool before = pick(2) == 0;
        // Pivot and new element come from the same small table, so they can be equal, and the
        // pivot may occur several times or be absent.
        std::string pivot = element(), e = element();
        EXPECT_EQ(dict_linsert(d_, k.c_str(), before ? 1 : 0, pivot.data(), pivot.size(), e.data(), e.size()),
                  m_.linsert(k, before, pivot, e));
    }

    void pos(const std::string &k) {
        std::string e = element();
        int64_t rank = between(-3, 3);
        // Rank 0 is replaced and so never tested; rank 1 therefore comes up in 2 of 7 draws.
        if (rank == 0) rank = 1;
        bool has_count = pick(2) == 0, has_maxlen = pick(3) == 0;
        int64_t count = between(0, 3), maxlen = between(0, 6);
        // dict_lpos is not told how large this buffer is, so it must have room for every position
        // one call can store. The -99 filler makes a slot that was counted but not written show up
        // in the comparison.
        std::vector<int64_t> positions(4096, -99);
        int stored = -1;
        int64_t got = dict_lpos(d_, k.c_str(), e.data(), e.size(), rank, count, has_count ? 1 : 0, maxlen,
                                has_maxlen ? 1 : 0, positions.data(), &stored);
        std::vector<int64_t> want_positions;
        EXPECT_EQ(got, m_.lpos(k, e, rank, count, has_count, maxlen, has_maxlen, &want_positions));
        if (has_count) {
            // Keeps just the stored positions. stored starts at -1, which would turn into a huge
            // size if it were cast without the clamp to 0.
            positions.resize(static_cast<size_t>(std::max(stored, 0)));
            EXPECT_EQ(positions, want_positions);
        }
    }

    void mpop() {
        std::vector<std::string> ks;
        for (int i = between(1, 3); i > 0; --i) ks.push_back(key());
        std::vector<const char *> ptrs;
        // Pointers are taken in a second loop, once ks has stopped growing. A push_back that
        // reallocates moves the strings and could leave earlier c_str() pointers dangling. hdel()
        // keeps the same order.
        for (auto &k : ks) ptrs.push_back(k.c_str());
        bool left = pick(2) == 0;
        int64_t count = between(0, 4);
        dict_blob *out = nullptr;
        int n = 0;
        int got = dict_lmpop(d_, static_cast<int>(ptrs.size()), ptrs.data(), left ? 1 : 0, count, &out, &n);
        std::vector<std::string> want;
        EXPECT_EQ(got, m_.lmpop(ks, left, count, &want));
        // Unlike pop_count(), a result of 0 is compared too, so n must then match the model's list
        // as well.
        if (got >= 0) {
            EXPECT_EQ(blob_strings(out, n), want);
        }
        free_owned_blobs(out, got >= 0 ? n : 0);
    }

    std::string field() {
        // A field space of 400 gives the names "w0" to "w399".
        if (field_space_ > 0) return "w" + std::to_string(pick(field_space_));
        static const std::string fields[] = {
            "", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "name", "count", std::string("bin\0f", 5)};
        return fields[pick(11)];
    }

    void hset(const std::string &k) {
        int times = pick(8) == 0 ? between(5, field_space_ > 0 ? 60 : 12) : 1;
        for (int i = 0; i < times; ++i) {
            std::string f = field(), v = element();
            EXPECT_EQ(dict_hset(d_, k.c_str(), f.data(), f.size(), v.data(), v.size()), m_.hset(k, f, v));
        }
    }

    void hget(const std::string &k, bool copy) {
        std::string f = field();
        char *out = nullptr;
        uint64_t len = 0;
        int got = (copy ? dict_hget : dict_hget_field)(d_, k.c_str(), f.data(), f.size(), &out, &len);
        std::string want;
        EXPECT_EQ(got, m_.hget(k, f, &want));
        if (got == 1) {
            EXPECT_NE(out, nullptr);
            EXPECT_EQ(std::string(out, len), want);
        }
        // The pointer from dict_hget_field is not the caller's to free, while dict_hget returns a
        // copy that is.
        if (copy) std::free(out);
    }

    void hdel(const std::string &k) {
        std::vector<std::string> fs;
        // Names may repeat within one call, so both sides must agree on how a field already
        // deleted by the same call is counted.
        for (int i = between(1, field_space_ > 0 ? 12 : 3); i > 0; --i) fs.push_back(field());
        std::vector<const char *> ptrs;
        std::vector<uint64_t> lens;
        for (auto &f : fs) ptrs.push_back(f.data()), lens.push_back(f.size());
        EXPECT_EQ(dict_hdel(d_, k.c_str(), static_cast<int>(fs.size()), ptrs.data(), lens.data()), m_.hdel(k, fs));
    }

    void hlist(const std::string &k) {
        int what = pick(3);
        // The order must match the model's numbering in m_.hlist: 0 for fields with values, 1 for
        // fields, 2 for values.
        auto fn = what == 0 ? dict_hgetall : what == 1 ? dict_hkeys : dict_hvals;
        dict_blob *out = nullptr;
        int n = 0;
        int got = fn(d_, k.c_str(), &out, &n);
        std::vector<std::string> want;
        EXPECT_EQ(got, m_.hlist(k, what, &want));
        if (got > 0) {
            EXPECT_EQ(blob_strings(out, n), want);
        }
        std::free(out);  // borrowed blobs: the array only
    }

    // A scan runs to its end, possibly with writes between the calls.
    void hscan(const std::string &k) {
        // One scan in four starts at an arbitrary cursor that no earlier call returned.
        uint64_t cursor = pick(4) == 0 ? static_cast<uint64_t>(between(0, 12)) : 0;
        uint64_t want_cursor = cursor;
        // The limit of 20 calls ends scans whose small counts, or the writes in between, keep the
        // cursor from coming back to 0.
        for (int call = 0; call < 20; ++call) {
            int count = between(-1, 4);
            dict_blob *out = nullptr;
            int n = 0;
            int got = dict_hscan(d_, k.c_str(), &cursor, count, &out, &n);
            std::vector<std::string> want;
            EXPECT_EQ(got, m_.hscan(k, &want_cursor, count, &want));
            EXPECT_EQ(cursor, want_cursor);
            EXPECT_EQ(blob_strings(out, n), want);
            std::free(out);
            if (cursor == 0 || got < 0) return;
            // hdel() and hset() change engine and model alike, so the two cursors must still agree
            // on the next call.
            if (pick(3) == 0) pick(2) == 0 ? hdel(k) : hset(k);
        }
    }

    void hincr(const std::string &k) {
        std::string f = field();
        if (pick(2) == 0) {  // seed the field with a numeric-looking text first
            std::string v = number_text();
            EXPECT_EQ(dict_hset(d_, k.c_str(), f.data(), f.size(), v.data(), v.size()), m_.hset(k, f, v));
        }
        if (pick(2) == 0) {
            // With INT64_MAX as the increment, a field holding "7" overflows, while one holding
            // "-12" does not.
            int64_t inc = pick(5) == 0 ? INT64_MAX : between(-50, 50);
            int64_t got_v = 0, want_v = 0;
            int got = dict_hincrby(d_, k.c_str(), f.data(), f.size(), inc, &got_v);
            EXPECT_EQ(got, m_.hincrby(k, f, inc, &want_v));
            if (got == 0) {
                EXPECT_EQ(got_v, want_v);
            }
        } else {
            // Eighths from -5 to 5 are exact in binary, which suits the exact comparison below.
            // Adding 1.7e308 twice to one field exceeds the largest double, about 1.8e308.
            double inc = pick(6) == 0 ? 1.7e308 : between(-40, 40) / 8.0;
            double got_v = 0, want_v = 0;
            int got = dict_hincrbyfloat(d_, k.c_str(), f.data(), f.size(), inc, &got_v);
            EXPECT_EQ(got, m_.hincrbyfloat(k, f, inc, &want_v));
            if (got != -1) {
                EXPECT_EQ(got_v, want_v);
            }
        }
    }

    void hsmall(const std::string &k) {
        std::string f = field();
        EXPECT_EQ(dict_hexists(d_, k.c_str(), f.data(), f.size()), m_.hexists(k, f));
        EXPECT_EQ(dict_hstrlen(d_, k.c_str(), f.data(), f.size()), m_.hstrlen(k, f));
        EXPECT_EQ(dict_hlen(d_, k.c_str()), m_.hlen(k));
    }

    void whole_key(const std::string &k) {
        // Half of the draws copy. Storing a string is what later gives list and hash operations a
        // key of the wrong kind.
        int op = pick(4);
        if (op == 0) {
            EXPECT_EQ(dict_del(d_, k.c_str()), ks_.del(k));
        } else if (op == 1) {
            std::string v = element();
            EXPECT_EQ(dict_set_string(d_, k.c_str(), v.data(), v.size(), 0), 0);
            ks_.set_string(k, v, 0);
        } else {
            std::string dst = key();
            bool replace = pick(2) == 0;
            EXPECT_EQ(dict_copy(d_, k.c_str(), dst.c_str(), replace ? 1 : 0), ks_.copy(k, dst, replace));
        }
    }

    // Walks the model's keys; a surplus key in the engine is caught by the count check in run().
    // For strings the kind is compared, not the bytes.
    void compare_all() {
        for (const std::string &k : ks_.walk()) {
            SCOPED_TRACE("key '" + k + "'");
            const int type = ks_.key_type(k);
            std::vector<std::string> want;
            dict_blob *out = nullptr;
            int n = 0;
            if (type == TYPE_LIST) {
                EXPECT_EQ(dict_key_type(d_, k.c_str()), TYPE_LIST);
                EXPECT_EQ(dict_lrange(d_, k.c_str(), 0, -1, &out, &n), m_.lrange(k, 0, -1, &want));
                EXPECT_EQ(blob_strings(out, n), want);
                free_owned_blobs(out, n);
            } else if (type == TYPE_HASH) {
                EXPECT_EQ(dict_key_type(d_, k.c_str()), TYPE_HASH);
                EXPECT_EQ(dict_hgetall(d_, k.c_str(), &out, &n), m_.hlist(k, 0, &want));
                EXPECT_EQ(blob_strings(out, n), want);
                // dict_hgetall lends its blobs, so just the array is freed, whereas dict_lrange
                // above hands over copies.
                std::free(out);
            } else {
                EXPECT_EQ(dict_key_type(d_, k.c_str()), TYPE_STRING);
            }
        }
    }
};

// Five seeds, run as separate cases so they run side by side; 190,000 steps
// in all, many of which perform several operations.
TEST(ListHashDifferential, Seed1) { differential(0x5eed0001).run(40000); }
TEST(ListHashDifferential, Seed2) { differential(0x5eed0002).run(40000); }
TEST(ListHashDifferential, Seed3) { differential(0x5eed0003).run(40000); }
TEST(ListHashDifferential, Seed4) { differential(0x5eed0004).run(40000); }
TEST(ListHashDifferential, WideHashes) { differential(0x5eed0005, 400).run(30000); }

}  // namespace

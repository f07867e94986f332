// Lists and hashes inside the whole store: the same seeded operations run on
// the engine and on the store's reference model, with a controlled clock, a
// memory limit that forces evictions, expiring keys and enough keys to grow
// the bucket array. Results, used_memory, the key count and the walk order
// must agree, so every access-time refresh and every eviction pass of the
// list and hash operations is checked against the store's rules.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine_store.h"
#include "keyspace/keyspace.h"
#include "keyspace_model.h"
#include "list_hash_model.h"

namespace {

using tolve::kmodel::keyspace_model;

// Global because the clock hook takes a plain function, which can carry no state of its own. It is
// not reset between tests; each constructor copies the current value into its model.
int64_t g_now = 1'000'000;
int64_t test_now() { return g_now; }

// Runs the engine and the model under the same limit and clock. List and hash operations go
// through c_, which works on m_, while expiry, deletion, copying and sweeping call m_ directly.
// Any change to g_now must be copied to m_.now before the next operation, or the two sides would
// expire and evict differently.
class store_differential {
  public:
    explicit store_differential(uint64_t seed) : rng_(seed), d_(dict_create(1)), m_(1), c_(m_) {
        tolve::set_test_clock(test_now);
        m_.now = g_now;
    }
    // The clock hook is global, so it is cleared for whatever test runs next, after the dict that
    // used it is gone.
    ~store_differential() {
        dict_destroy(d_);
        tolve::set_test_clock(nullptr);
    }

    void run(int steps) {
        // Enough small hashes first to grow the bucket array past 1024.
        for (int i = 0; i < 1100; ++i) {
            // key() never draws these names, so no later step refreshes them. All 1100 are written
            // at one clock reading, which makes evictions among them depend on tie-breaking.
            std::string k = "seed:" + std::to_string(i);
            EXPECT_EQ(dict_hset(d_, k.c_str(), "f", 1, "v", 1), c_.hset(k, "f", "v"));
        }
        EXPECT_EQ(d_->size, 2048u);
        for (int step = 0; step < steps; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            g_now += pick(3);  // equal times now and then: ties must break the same way
            m_.now = g_now;
            one_step();
            EXPECT_EQ(d_->used_memory, m_.used_memory());
            EXPECT_EQ(d_->count, m_.count());
            EXPECT_EQ(d_->size, m_.size());
            if (step % 256 == 0) compare_walk();
            if (::testing::Test::HasFailure()) return;
        }
        compare_walk();
        // Shows that the memory limit was really reached; otherwise the run could pass without
        // having compared a single eviction.
        EXPECT_GT(m_.evictions, 0u);
    }

  private:
    std::mt19937_64 rng_;
    dict *d_;
    keyspace_model m_;
    // Built from m_, so it must stay declared after it.
    tolve::model::list_hash_model c_;

    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

    std::string key() { return "key:" + std::to_string(pick(1600)); }
    // Non-empty elements, mostly short; the odd large one drives the store
    // over its limit.
    std::string element() {
        // One element in eight has 2000 to 5999 bytes and the rest 1 to 60, an average of about
        // 527.
        size_t len = static_cast<size_t>(pick(8) == 0 ? 2000 + pick(4000) : 1 + pick(60));
        return std::string(len, static_cast<char>('a' + pick(4)));
    }
    std::string field() { return "f" + std::to_string(pick(6)); }

    void one_step() {
        std::string k = key();
        // The limits are cumulative, as shares of 100: pushes take 30 and hset 26, so more than
        // half of the steps add or overwrite data and keep memory near its limit.
        int op = pick(100);
        if (op < 30) {
            std::string e = element();
            bool head = pick(2) == 0;
            EXPECT_EQ((head ? dict_lpush : dict_rpush)(d_, k.c_str(), e.data(), e.size()), c_.push(k, e, head));
        } else if (op < 38) {
            bool head = pick(2) == 0, wrong = false;
            uint64_t len = 0;
            char *got = (head ? dict_lpop : dict_rpop)(d_, k.c_str(), &len);
            auto want = c_.pop(k, head, &wrong);
            if (wrong) {
                EXPECT_EQ(got, static_cast<char *>(DICT_WRONG_KIND));
            } else if (!want) {
                EXPECT_EQ(got, nullptr);
            } else {
                EXPECT_EQ(std::string(got, len), *want);
                std::free(got);
            }
        } else if (op < 43) {
            dict_blob *out = nullptr;
            int n = 0;
            std::vector<std::string> want;
            int got = dict_lrange(d_, k.c_str(), 0, -1, &out, &n);
            EXPECT_EQ(got, c_.lrange(k, 0, -1, &want));
            std::vector<std::string> have;
            // The bytes are copied before the blob is freed. If the call yields nothing, n is
            // still 0 and the loop does not run.
            for (int i = 0; i < n; ++i) have.emplace_back(out[i].data, out[i].len), std::free(out[i].data);
            std::free(out);
            EXPECT_EQ(have, want);
        } else if (op < 46) {
            std::string e = element();
            int i = pick(7) - 3;
            EXPECT_EQ(dict_lset(d_, k.c_str(), i, e.data(), e.size()), c_.lset(k, i, e));
        } else if (op < 49) {
            std::string e = element();
            EXPECT_EQ(dict_lrem(d_, k.c_str(), 0, e.data(), e.size()), c_.lrem(k, 0, e));
        } else if (op < 75) {
            std::string f = field(), v = element();
            EXPECT_EQ(dict_hset(d_, k.c_str(), f.data(), f.size(), v.data(), v.size()), c_.hset(k, f, v));
        } else if (op < 82) {
            std::string f = field(), want;
            char *out = nullptr;
            uint64_t len = 0;
            int got = dict_hget(d_, k.c_str(), f.data(), f.size(), &out, &len);
            EXPECT_EQ(got, c_.hget(k, f, &want));
            if (got == 1) {
                EXPECT_EQ(std::string(out, len), want);
            }
            std::free(out);
        } else if (op < 88) {
            std::string f = field();
            const char *fields[] = {f.c_str()};
            const uint64_t lens[] = {f.size()};
            EXPECT_EQ(dict_hdel(d_, k.c_str(), 1, fields, lens), c_.hdel(k, {f}));
        } else if (op < 91) {
            // Lifetimes are 1 to 400 ms and the clock moves 0 to 2 ms a step, so a key given 400
            // ms lasts about 400 steps and many expire during the run.
            int64_t ms = 1 + pick(400);
            EXPECT_EQ(dict_expire_ms(d_, k.c_str(), ms), m_.expire_ms(k, ms));
        } else if (op < 95) {
            EXPECT_EQ(dict_del(d_, k.c_str()), m_.del(k));
        } else if (op < 98) {
            std::string dst = key();
            bool replace = pick(2) == 0;
            EXPECT_EQ(dict_copy(d_, k.c_str(), dst.c_str(), replace ? 1 : 0), m_.copy(k, dst, replace));
        } else {
            // Both sides sweep in the same step; sweeping one alone would leave expired keys
            // counted in the other's memory.
            dict_cleanup_expired(d_);
            m_.sweep();
        }
    }

    // Compares keys in walk order, so a different bucket layout fails even when the same keys
    // exist. The model is swept next to dict_keys so that expired keys are gone from its walk, and
    // memory is compared again because that removal changes it.
    void compare_walk() {
        dict_blob *keys = nullptr;
        int n = 0;
        dict_keys(d_, "*", &keys, &n);
        m_.sweep();
        std::vector<std::string> have;
        for (int i = 0; i < n; ++i) have.emplace_back(keys[i].data, keys[i].len);
        dict_free_keys(keys);
        EXPECT_EQ(have, m_.walk());
        EXPECT_EQ(d_->used_memory, m_.used_memory());
        EXPECT_TRUE(tolve::test::kind_counts_match(d_, m_.count_by_kind()));
    }
};

TEST(ListHashStoreDifferential, EvictionExpiryAndGrowth) { store_differential(0xc0ffee01).run(8000); }
TEST(ListHashStoreDifferential, AnotherSeed) { store_differential(0xc0ffee02).run(8000); }

}  // namespace

// Seeded differential test: the engine and the reference model of
// keyspace_model.h run the same random operations (strings, ranges, bits,
// deletes, expiries on a controlled clock that also steps back, renames,
// copies, walks, scans with and without patterns, random picks, eviction
// under a 1 MiB limit that is lifted and set again). After every step the
// results, the whole walk order with each record's kind, expiry and access
// time, count, size, hits, misses, used_memory and the eviction and expiry
// counters must agree. The model evicts by scanning the whole table, so
// every victim of the engine's index is checked against the plain rule,
// including ties of many keys in one millisecond and bucket growth while a
// limit is set.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "differential_seeds.h"
#include "engine_store.h"
#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"
#include "keyspace_model.h"
#include "test_clock.h"

namespace {

using tolve::kmodel::keyspace_model;
using tolve::test::test_clock;

using tolve::test::dict_ptr;
using tolve::test::take_owned;

// What a run exercises: its key pool and values, and when the limit comes.
struct profile {
    const char *name;
    int steps;
    uint64_t key_pool;
    bool short_values;  // values of up to 40 bytes, so thousands of keys fit under the limit
    int limit_from;     // first step under the 1 MiB limit
    int fill_steps;     // writes only, so the table grows
    uint64_t min_size;  // the bucket count the run must reach
    uint64_t min_expirations;
};

// Mixed values with the limit after the growth; and short values under the
// limit from the start, so the table grows while the eviction index lives.
constexpr profile kMixed{"mixed", 25'000, 2500, false, 10'000, 2000, 2048, 10};
constexpr profile kGrowUnderLimit{"grow_under_limit", 15'000, 12000, true, 0, 8000, 4096, 0};

class differential {
  public:
    differential(uint64_t seed, const profile &p) : rng_(seed), p_(p), d_(::dict_create(0)), model_(0) {}

    void run() {
        for (step_ = 0; step_ < p_.steps; ++step_) {
            schedule_limit();
            move_clock();
            model_.now = clock_.now();
            one_operation();
            if (::testing::Test::HasFatalFailure()) return;
            compare_state();
            if (::testing::Test::HasFatalFailure()) return;
        }
        // The run must have reached the paths it is meant to cover.
        EXPECT_GT(model_.evictions, 100u) << p_.name;
        EXPECT_GE(model_.expirations, p_.min_expirations) << p_.name;
        EXPECT_GE(model_.size(), p_.min_size) << p_.name;
    }

  private:
    uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
    int64_t between(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }

    void set_limit(int32_t mb) {
        ::dict_set_max_memory(d_.get(), mb);
        model_.set_max_memory(mb);
    }

    // The limit arrives at limit_from; every 5000 steps after that it is
    // lifted for 300 steps, so the index is dropped and rebuilt over a store
    // that grew past the limit in the meantime.
    void schedule_limit() {
        if (step_ < p_.limit_from) return;
        const int phase = (step_ - p_.limit_from) % 5000;
        if (phase == 0) set_limit(1);
        if (phase == 2500 && step_ > p_.limit_from) set_limit(0);
        if (phase == 2800) set_limit(1);
    }

    // Mostly still (ties: many writes in one millisecond), sometimes forward,
    // now and then backward, as a wall clock may step. Every third stretch of
    // 2000 steps it stands still, so thousands of keys share one time and
    // eviction must break ties by bucket and chain position.
    void move_clock() {
        if ((step_ / 2000) % 3 == 1) return;
        const uint64_t r = pick(100);
        if (r < 25) clock_.advance(static_cast<int64_t>(pick(3)));
        if (r == 99) clock_.advance(-between(1, 40));
    }

    std::string key() {
        const uint64_t r = pick(p_.key_pool + 2);
        if (r == p_.key_pool) return "";
        if (r == p_.key_pool + 1) return "star*?key";
        return "k" + std::to_string(r);
    }
    std::string value() {
        const uint64_t r = pick(100);
        const uint64_t len = p_.short_values ? pick(41) : r < 60 ? pick(33) : r < 92 ? pick(3000) : pick(30000);
        std::string v(len, '\0');
        for (auto &c : v) c = static_cast<char>('a' + pick(26));
        if (len > 0 && pick(4) == 0) v[pick(len)] = '\0';  // values are binary
        return v;
    }
    std::string pattern() {
        static const char *kPatterns[] = {"*", "k1*", "k?", "k1?3", "*9", "", "star*", "k*0*", "nothing"};
        return kPatterns[pick(std::size(kPatterns))];
    }

#define AT "step " << step_ << " op " << op_

    void one_operation() {
        dict *d = d_.get();
        const std::string k = key();
        op_ = step_ < p_.fill_steps ? 0 : pick(40);  // fill first, so the buckets grow
        switch (op_) {
            default:  // writes are the most common operation
            case 0:
            case 1:
            case 2: {
                const std::string v = value();
                const int32_t seconds = pick(10) == 0 ? 1 : 0;
                ASSERT_EQ(tolve::c_api::dict_set_string(d, k, v.data(), v.size(), seconds), 0) << AT;
                model_.set_string(k, v, seconds ? model_.now + 1000 : 0);
                break;
            }
            case 3: {
                const std::string v = value();
                ASSERT_EQ(tolve::c_api::dict_set_string_ifabsent(d, k, v.data(), v.size(), 0),
                          model_.set_ifabsent(k, v, 0))
                    << AT;
                break;
            }
            case 4: {
                const std::string v = value();
                ASSERT_EQ(tolve::c_api::dict_set_string_ifexists(d, k, v.data(), v.size(), 0),
                          model_.set_ifexists(k, v, 0))
                    << AT;
                break;
            }
            case 5: {
                const std::string v = value().substr(0, 40);
                ASSERT_EQ(tolve::c_api::dict_append_string(d, k, v.data(), v.size()), model_.append(k, v)) << AT;
                break;
            }
            case 6: {
                const std::string v = value().substr(0, pick(3) ? 8 : 0);
                const int64_t off = pick(20) == 0 ? -1 : between(0, 100);
                ASSERT_EQ(tolve::c_api::dict_setrange(d, k, off, v.data(), v.size()), model_.setrange(k, off, v)) << AT;
                break;
            }
            case 7: {
                uint64_t len = 0;
                const char *p = tolve::c_api::dict_get_string(d, k, &len);
                auto expected = model_.get(k);
                ASSERT_EQ(p != nullptr, expected.has_value()) << AT;
                if (p) {
                    ASSERT_EQ(std::string(p, len), *expected) << AT;
                }
                break;
            }
            case 8: {
                char *out = nullptr;
                uint64_t len = 0;
                const int r = tolve::c_api::dict_get_string_copy(d, k, &out, &len);
                auto expected = model_.get(k);
                ASSERT_EQ(r, expected ? 1 : 0) << AT;
                if (r == 1) {
                    ASSERT_EQ(take_owned(out, len), *expected) << AT;
                }
                break;
            }
            case 9: {
                const std::string v = value();
                uint64_t len = 0;
                char *old = tolve::c_api::dict_get_string_replace(d, k, v.data(), v.size(), &len);
                auto expected = model_.replace(k, v);
                ASSERT_EQ(old != nullptr, expected.has_value()) << AT;
                if (old) {
                    ASSERT_EQ(take_owned(old, len), *expected) << AT;
                }
                break;
            }
            case 10: {
                char *out = nullptr;
                uint64_t len = 0;
                const int r = tolve::c_api::dict_set_getdel(d, k, &out, &len);
                auto expected = model_.getdel(k);
                ASSERT_EQ(r, expected ? 1 : 0) << AT;
                if (r == 1) {
                    ASSERT_EQ(take_owned(out, len), *expected) << AT;
                }
                break;
            }
            case 11:
                ASSERT_EQ(tolve::c_api::dict_strlen(d, k), model_.strlen(k)) << AT;
                break;
            case 12: {
                const int64_t s = between(-40, 40), e = between(-40, 40);
                uint64_t len = 0;
                char *r = tolve::c_api::dict_getrange(d, k, s, e, &len);
                auto expected = model_.getrange(k, s, e);
                if (!expected) {
                    ASSERT_EQ(static_cast<void *>(r), DICT_WRONG_KIND) << AT;
                } else if (expected->empty()) {
                    ASSERT_EQ(r, nullptr) << AT;
                } else {
                    ASSERT_NE(r, nullptr) << AT;
                    ASSERT_EQ(take_owned(r, len), *expected) << AT;
                }
                break;
            }
            case 13:
                ASSERT_EQ(tolve::c_api::dict_del(d, k), model_.del(k)) << AT;
                break;
            case 14:
                ASSERT_EQ(tolve::c_api::dict_exists(d, k), model_.key_type(k) ? 1 : 0) << AT;
                break;
            case 15: {
                const int64_t ms = pick(8) == 0 ? -between(0, 5) : between(0, 40);
                ASSERT_EQ(tolve::c_api::dict_expire_ms(d, k, ms), model_.expire_ms(k, ms)) << AT;
                break;
            }
            case 16:
                ASSERT_EQ(tolve::c_api::dict_persist(d, k), model_.persist(k)) << AT;
                break;
            case 17: {
                if (pick(2)) {
                    ASSERT_EQ(tolve::c_api::dict_pttl(d, k), model_.pttl(k)) << AT;
                } else {
                    const int64_t left = model_.pttl(k);
                    ASSERT_EQ(tolve::c_api::dict_ttl(d, k), left < 0 ? left : (left + 999) / 1000) << AT;
                }
                break;
            }
            case 18: {
                const int64_t off = pick(30) == 0 ? -1 : between(0, 2000);
                const int v = static_cast<int>(pick(2));
                int old_engine = -1, old_model = -1;
                const int r = tolve::c_api::dict_setbit(d, k, off, v, &old_engine);
                ASSERT_EQ(r, model_.setbit(k, off, v, &old_model)) << AT;
                if (r == 0) {
                    ASSERT_EQ(old_engine, old_model) << AT;
                }
                break;
            }
            case 19: {
                const int64_t off = between(-1, 300);
                int bit_engine = -1, bit_model = -1;
                const int r = tolve::c_api::dict_getbit(d, k, off, &bit_engine);
                ASSERT_EQ(r, model_.getbit(k, off, &bit_model)) << AT;
                if (r == 0) {
                    ASSERT_EQ(bit_engine, bit_model) << AT;
                }
                break;
            }
            case 20: {
                const int64_t s = between(-50, 50), e = between(-50, 50);
                const bool has_range = pick(3) != 0, is_bit = pick(2) != 0;
                ASSERT_EQ(tolve::c_api::dict_bitcount(d, k, s, e, has_range, is_bit),
                          model_.bitcount(k, s, e, has_range, is_bit))
                    << AT;
                break;
            }
            case 21: {
                const int want = static_cast<int>(pick(2));
                const bool has_range = pick(2) != 0, is_bit = pick(2) != 0;
                const int64_t s = has_range ? between(-50, 50) : 0, e = has_range ? between(-50, 50) : -1;
                ASSERT_EQ(tolve::c_api::dict_bitpos(d, k, want, s, e, has_range, is_bit),
                          model_.bitpos(k, want, s, e, has_range, is_bit))
                    << AT;
                break;
            }
            case 22: {
                const std::string to = pick(20) == 0 ? k : key();
                const int nx = static_cast<int>(pick(2));
                ASSERT_EQ(tolve::c_api::dict_rename(d, k, to, nx), model_.rename(k, to, nx)) << AT;
                break;
            }
            case 23: {
                const std::string to = pick(20) == 0 ? k : key();
                const int replace = static_cast<int>(pick(2));
                ASSERT_EQ(tolve::c_api::dict_copy(d, k, to, replace), model_.copy(k, to, replace)) << AT;
                break;
            }
            case 24: {
                const std::string p = pattern();
                dict_blob *out = nullptr;
                int n = 0;
                ASSERT_EQ(tolve::c_api::dict_keys(d, p, &out, &n), n) << AT;
                const auto expected = model_.keys(p);
                ASSERT_EQ(static_cast<size_t>(n), expected.size()) << AT;
                for (int i = 0; i < n; ++i) ASSERT_EQ(tolve::blob_view(out[i]), expected[i]) << AT;
                ::dict_free_keys(out);
                break;
            }
            case 25: {
                if (pick(8) == 0) scan_cursor_ = pick(p_.key_pool + 500);
                uint64_t engine_cursor = scan_cursor_;
                const std::string p = scan_pattern_;
                const int count = static_cast<int>(between(-1, 40));
                dict_blob *out = nullptr;
                int n = 0;
                ASSERT_EQ(tolve::c_api::dict_scan(d, &engine_cursor, p, count, &out, &n), 0) << AT;
                const auto expected = model_.scan(&scan_cursor_, p, count);
                ASSERT_EQ(engine_cursor, scan_cursor_) << AT;
                ASSERT_EQ(static_cast<size_t>(n), expected.size()) << AT;
                for (int i = 0; i < n; ++i) ASSERT_EQ(tolve::blob_view(out[i]), expected[i]) << AT;
                ::dict_free_keys(out);
                if (scan_cursor_ == 0) scan_pattern_ = pattern();
                break;
            }
            case 26: {
                const unsigned seed = static_cast<unsigned>(pick(1u << 30));
                srandom(seed);
                char *out = nullptr;
                uint64_t len = 0;
                const int r = ::dict_randomkey(d, &out, &len);
                srandom(seed);
                auto expected = model_.randomkey(random());
                ASSERT_EQ(r, expected ? 1 : 0) << AT;
                if (r == 1) {
                    ASSERT_EQ(take_owned(out, len), *expected) << AT;
                }
                break;
            }
            case 27:
                ASSERT_EQ(tolve::c_api::dict_key_type(d, k), model_.key_type(k)) << AT;
                break;
            case 28: {
                static const char *kNames[] = {"none", "string", "list", "hash", "set", "zset"};
                ASSERT_STREQ(tolve::c_api::dict_type_name(d, k), kNames[model_.key_type(k)]) << AT;
                break;
            }
            case 29: {
                const int32_t n = tolve::c_api::dict_key_count(d, k);
                const auto *r = model_.find(k);
                ASSERT_EQ(n, r ? static_cast<int32_t>(r->str.size()) : 0) << AT;
                break;
            }
            case 30:
                ::dict_cleanup_expired(d);
                model_.sweep();
                break;
            case 31:
                ASSERT_EQ(tolve::c_api::dict_last_accessed_ms(d, k), model_.last_accessed(k)) << AT;
                break;
            case 32:
                if (pick(50) == 0) {
                    ::dict_flush(d);
                    model_.flush();
                }
                break;
        }
    }

    void compare_state() {
        const dict *d = d_.get();
        ASSERT_EQ(d->size, model_.size()) << AT;
        ASSERT_EQ(d->count, model_.count()) << AT;
        ASSERT_EQ(d->used_memory, model_.used_memory()) << AT;
        ASSERT_EQ(d->hits, model_.hits) << AT;
        ASSERT_EQ(d->misses, model_.misses) << AT;
        ASSERT_EQ(tolve::evicted_keys(d), model_.evictions) << AT;
        ASSERT_EQ(tolve::expired_keys(d), model_.expirations) << AT;
        // Plain comparisons first: assertion objects per record would cost
        // more than the operations under test.
        const auto &buckets = model_.buckets();
        std::array<uint64_t, TYPE_ZSET + 1> kinds{};  // the model's records by kind, counted on the way
        for (uint64_t b = 0; b < d->size; ++b) {
            const dict_entry *e = d->buckets[b];
            for (const auto &r : buckets[b]) {
                ++kinds[r.type];
                if (e && same_record(e, r)) {
                    e = e->next;
                    continue;
                }
                ASSERT_NE(e, nullptr) << AT << " bucket " << b;
                ASSERT_EQ(tolve::entry_key(e), r.key) << AT << " bucket " << b;
                ASSERT_EQ(e->type, r.type) << AT;
                ASSERT_EQ(tolve::entry_string(e), r.str) << AT << " key " << r.key;
                ASSERT_EQ(e->expire_at_ms, r.expire_at_ms) << AT << " key " << r.key;
                ASSERT_EQ(e->last_access_ms, r.last_access_ms) << AT << " key " << r.key;
            }
            ASSERT_EQ(e, nullptr) << AT << " bucket " << b;
        }
        ASSERT_TRUE(tolve::test::kind_counts_match(d, kinds)) << AT;
    }
    static bool same_record(const dict_entry *e, const tolve::kmodel::model_record &r) {
        return tolve::entry_key(e) == r.key && e->type == r.type && tolve::entry_string(e) == r.str &&
               e->expire_at_ms == r.expire_at_ms && e->last_access_ms == r.last_access_ms;
    }
#undef AT

    std::mt19937_64 rng_;
    const profile &p_;
    test_clock clock_;
    dict_ptr d_;
    keyspace_model model_;
    int step_ = 0;
    uint64_t op_ = 0;
    uint64_t scan_cursor_ = 0;
    std::string scan_pattern_ = "*";
};

class KeyspaceDifferential : public ::testing::TestWithParam<uint64_t> {};

TEST_P(KeyspaceDifferential, EngineMatchesModel) {
    differential run(GetParam(), kMixed);
    run.run();
}

// 100,000 mixed steps, the limit arriving after the growth.
INSTANTIATE_TEST_SUITE_P(Seeds, KeyspaceDifferential,
                         ::testing::ValuesIn(tolve::test::differential_seeds<uint64_t>({1, 2, 3, 20261222})));

class KeyspaceDifferentialUnderLimit : public ::testing::TestWithParam<uint64_t> {};

TEST_P(KeyspaceDifferentialUnderLimit, EngineMatchesModelGrowingUnderALimit) {
    differential run(GetParam(), kGrowUnderLimit);
    run.run();
}

// 30,000 steps with the eviction index alive while the table grows.
INSTANTIATE_TEST_SUITE_P(Seeds, KeyspaceDifferentialUnderLimit,
                         ::testing::ValuesIn(tolve::test::differential_seeds<uint64_t>({2, 20261222})));

}  // namespace

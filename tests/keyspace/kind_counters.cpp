// The keys-by-kind counters against a plain walk of the records: seeded
// random operations of every kind, and every path that creates, removes,
// renames, copies, converts, expires, evicts or flushes a key, run on one
// small key pool so that keys change kind all the time. After every step the
// counters must equal what a walk over every bucket counts.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "differential_seeds.h"
#include "engine_store.h"
#include "keyspace/keyspace.h"
#include "test_clock.h"

namespace {

using tolve::test::dict_ptr;
using tolve::test::test_clock;

std::array<uint64_t, TYPE_ZSET + 1> walk_counts(const dict *d) {
    std::array<uint64_t, TYPE_ZSET + 1> n{};
    for (uint64_t b = 0; b < d->size; ++b)
        for (const dict_entry *e = d->buckets[b]; e; e = e->next) ++n[e->type];
    return n;
}

class kind_run {
  public:
    explicit kind_run(uint64_t seed) : rng_(seed), d_(::dict_create(0)) {}

    void run(int steps) {
        for (int step = 0; step < steps; ++step) {
            const int op = one_step();
            ASSERT_TRUE(tolve::test::kind_counts_match(d_.get(), walk_counts(d_.get())))
                << "step " << step << ", operation " << op;
        }
        // The run took every removal path, eviction and expiry included.
        EXPECT_GT(tolve::evicted_keys(d_.get()), 0u);
        EXPECT_GT(tolve::expired_keys(d_.get()), 0u);
    }

  private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
    std::string key() { return "k" + std::to_string(pick(24)); }
    std::string member() { return "m" + std::to_string(pick(4)); }
    // Now and then a large value, so that a limit has something to evict.
    std::string value() { return pick(10) == 0 ? std::string(300000, 'v') : "v" + std::to_string(pick(3)); }

    int one_step() {
        dict *d = d_.get();
        const std::string k = key(), m = member();
        const std::string_view members[] = {m};
        const int op = pick(24);
        switch (op) {
            case 0:
            case 1:
                tolve::string_set(d, k, value(), pick(4) == 0 ? 1 : 0);
                break;
            case 2:
                tolve::list_push(d, k, tolve::list_end::tail, value());
                break;
            case 3: {
                tolve::owned_bytes out;
                tolve::list_pop(d, k, tolve::list_end::head, out);  // the last element takes the key with it
                break;
            }
            case 4:
                tolve::hash_set(d, k, m, value());
                break;
            case 5:
                tolve::hash_delete(d, k, members);
                break;
            case 6:
                tolve::set_add(d, k, members);
                break;
            case 7:
                tolve::set_remove(d, k, members);
                break;
            case 8:
                tolve::zset_add(d, k, 0, m, pick(5));
                break;
            case 9:
                tolve::zset_remove(d, k, members);
                break;
            case 10:
                tolve::key_delete(d, k);
                break;
            case 11:
                tolve::key_rename(d, k, key(), pick(2) == 0);
                break;
            case 12:
                tolve::key_copy(d, k, key(), pick(2) == 0);
                break;
            case 13:
                tolve::key_expire_ms(d, k, 1 + pick(3));
                break;
            case 14:
                clock_.advance(pick(3));
                if (pick(2) == 0) ::dict_cleanup_expired(d);
                break;
            case 15:
                tolve::key_exists(d, k);  // removes an expired key on contact
                break;
            case 16: {
                const std::string a = key(), b = key();
                const std::string_view sources[] = {a, b};
                tolve::set_store(d, k, pick(3), sources);
                break;
            }
            case 17:
                tolve::set_move(d, k, key(), m);
                break;
            case 18: {
                const dict_blob items[] = {{const_cast<char *>(m.data()), m.size()}};
                const double scores[] = {1.0};
                tolve::zset_store_items(d, k, pick(2) == 0 ? std::span<const dict_blob>{} : items, scores);
                break;
            }
            case 19:
                tolve::list_trim(d, k, 1, 0);  // keeps nothing: the key goes
                break;
            case 20: {
                tolve::owned_bytes out;
                tolve::string_take(d, k, out);
                break;
            }
            case 21:
                tolve::string_append(d, k, "x");
                break;
            case 22:
                // A limit the large values overrun, lifted again later.
                ::dict_set_max_memory(d, pick(3) == 0 ? 1 : 0);
                break;
            default:
                if (pick(20) == 0) ::dict_flush(d);
                break;
        }
        return op;
    }

    std::mt19937_64 rng_;
    test_clock clock_;
    dict_ptr d_;
};

class KindCounters : public ::testing::TestWithParam<uint64_t> {};

TEST_P(KindCounters, MatchAWalkAfterEveryOperation) { kind_run(GetParam()).run(20000); }

INSTANTIATE_TEST_SUITE_P(Seeds, KindCounters,
                         ::testing::ValuesIn(tolve::test::differential_seeds<uint64_t>({1, 2, 3})));

TEST(KindCounters, NullDictAndUnknownCodesCountNothing) {
    EXPECT_EQ(tolve::keys_of_kind(nullptr, TYPE_STRING), 0u);
    dict_ptr d(::dict_create(0));
    tolve::string_set(d.get(), "k", "v", 0);
    EXPECT_EQ(tolve::keys_of_kind(d.get(), TYPE_STRING), 1u);
    EXPECT_EQ(tolve::keys_of_kind(d.get(), TYPE_NONE), 0u);
    EXPECT_EQ(tolve::keys_of_kind(d.get(), TYPE_ZSET + 1), 0u);
}

}  // namespace

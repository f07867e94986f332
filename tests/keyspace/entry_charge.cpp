// Each record carries its own charge; together with the dict header and the
// bucket array the records' charges must add up to used_memory exactly,
// whatever sequence of writes, removals, copies, renames, expiries and
// evictions produced the store.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine_store.h"
#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"
#include "test_clock.h"

// The C codes, with keys that may hold any bytes.
using namespace tolve::c_api;

namespace tolve {
namespace {

using test::dict_ptr;
using test::free_owned_blobs;

// The sum of every linked record's charge plus the dict-level charges.
uint64_t accounted_total(const dict *d) {
    uint64_t total = kDictHeader + d->size * kBucketSlot;
    for (uint64_t b = 0; b < d->size; ++b) {
        for (const dict_entry *e = d->buckets[b]; e; e = e->next) total += entry_charge(e);
    }
    return total;
}

// Every linked, live record is found by the peek with its own charge.
void expect_peek_matches_records(const dict *d) {
    const int64_t now = current_time_ms();
    for (uint64_t b = 0; b < d->size; ++b) {
        for (const dict_entry *e = d->buckets[b]; e; e = e->next) {
            const bool expired = e->expire_at_ms > 0 && now >= e->expire_at_ms;
            EXPECT_EQ(key_charge(d, entry_key(e)), expired ? 0u : entry_charge(e));
        }
    }
}

// A random driver over a small pool of keys, so that the kinds collide
// (wrong-kind refusals, conversions) and collections grow and shrink.
class random_ops {
  public:
    random_ops(dict *d, uint32_t seed) : d_(d), rng_(seed) {}

    void run(int steps) {
        for (int i = 0; i < steps; ++i) {
            step();
            if (i % 64 == 0) {
                ASSERT_EQ(accounted_total(d_), d_->used_memory) << "after step " << i;
            }
        }
        ASSERT_EQ(accounted_total(d_), d_->used_memory);
        expect_peek_matches_records(d_);
    }

  private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    std::string key() { return "k" + std::to_string(pick(12)); }
    std::string bytes() { return std::string(static_cast<size_t>(pick(3) == 0 ? pick(300) : pick(12)), 'a' + pick(4)); }
    std::string member() { return "m" + std::to_string(pick(40)); }

    void step() {
        const std::string k = key();
        const std::string v = bytes();
        const std::string m = member();
        const char *mp = m.data();
        const uint64_t ml = m.size();
        dict_blob *out = nullptr;
        int n = 0;
        switch (pick(24)) {
            case 0:
                dict_set_string(d_, k, v.data(), v.size(), 0);
                break;
            case 1:
                dict_append_string(d_, k, v.data(), v.size());
                break;
            case 2:
                dict_setrange(d_, k, pick(40), v.data(), v.size());
                break;
            case 3: {
                int old = 0;
                dict_setbit(d_, k, pick(2000), pick(2), &old);
                break;
            }
            case 4:
                dict_rpush(d_, k, v.data(), v.size());
                break;
            case 5:
                dict_lpush(d_, k, v.data(), v.size());
                break;
            case 6: {
                char *popped = dict_lpop(d_, k, nullptr);
                if (popped != static_cast<char *>(DICT_WRONG_KIND)) std::free(popped);
                break;
            }
            case 7:
                if (dict_rpop_count(d_, k, pick(5) + 1, &out, &n) > 0) free_owned_blobs(out, n);
                break;
            case 8:
                dict_lset(d_, k, pick(6) - 3, v.data(), v.size());
                break;
            case 9:
                dict_lrem(d_, k, pick(5) - 2, v.data(), v.size());
                break;
            case 10:
                dict_linsert(d_, k, pick(2), v.data(), v.size(), m.data(), m.size());
                break;
            case 11:
                dict_hset(d_, k, mp, ml, v.data(), v.size());
                break;
            case 12:
                dict_hdel(d_, k, 1, &mp, &ml);
                break;
            case 13:
                dict_sadd(d_, k, 1, &mp, &ml);
                break;
            case 14:
                dict_srem(d_, k, 1, &mp, &ml);
                break;
            case 15:
                if (dict_spop(d_, k, pick(4) + 1, &out, &n) > 0) free_owned_blobs(out, n);
                break;
            case 16:
                dict_smove(d_, k, key(), mp, ml);
                break;
            case 17: {
                const std::string other = key();
                const std::string_view keys[] = {k, other};
                dict_sstore(d_, key(), pick(3), keys);
                break;
            }
            case 18:
                dict_zadd(d_, k, pick(2) ? 0 : ZADD_INCR, mp, ml, nullptr, pick(100));
                break;
            case 19:
                dict_zrem(d_, k, 1, &mp, &ml);
                break;
            case 20:
                dict_zremrangebyrank(d_, k, 0, pick(3));
                break;
            case 21:
                dict_copy(d_, k, key(), pick(2));
                break;
            case 22:
                dict_rename(d_, k, key(), 0);
                break;
            default:
                pick(2) ? dict_del(d_, k) : dict_expire_ms(d_, k, 1 + pick(5));
                break;
        }
    }

    dict *d_;
    std::mt19937 rng_;
};

TEST(EntryCharge, RecordsAddUpToUsedMemoryAfterRandomOperations) {
    // A pinned clock: the peek check reads the time once for every record,
    // and on the real clock a short expiry could pass between that read and
    // the engine's own (seen under the thread sanitizer's slowness).
    test::test_clock clock;
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        dict_ptr d(dict_create(0));
        random_ops(d.get(), seed).run(6000);
    }
}

TEST(EntryCharge, RecordsAddUpWhileEvictionAndExpiryRemoveKeys) {
    test::test_clock clock;
    dict_ptr d(dict_create(1));
    // Large fillers push the store over its limit, so eviction runs among
    // the random operations; the clock lets short expiries pass.
    const std::string filler(200000, 'x');
    for (int round = 0; round < 8; ++round) {
        dict_set_string(d.get(), "filler" + std::to_string(round), filler.data(), filler.size(), 0);
        random_ops(d.get(), 100 + round).run(800);
        clock.advance(3);
    }
    dict_cleanup_expired(d.get());
    EXPECT_EQ(accounted_total(d.get()), d->used_memory);
}

TEST(EntryCharge, PeekReportsEachKindsChargeAndZeroForMissingOrExpired) {
    test::test_clock clock;
    dict_ptr d(dict_create(0));
    EXPECT_EQ(key_charge(d.get(), "absent"), 0u);
    dict_set_string(d.get(), "s", "hello", 5, 0);
    EXPECT_EQ(key_charge(d.get(), "s"), kKeyRecordCharge + (1 + kBlobOverhead) + (5 + kBlobOverhead));

    // One list element: its bytes and overhead plus the first slot array.
    const uint64_t before = d->used_memory;
    dict_rpush(d.get(), "l", "abc", 3);
    EXPECT_EQ(key_charge(d.get(), "l"), d->used_memory - before);

    // The string was last touched when it was set; a peek leaves that alone.
    const int64_t set_at = clock.now();
    clock.advance(50);
    key_charge(d.get(), "s");
    EXPECT_EQ(dict_last_accessed_ms(d.get(), "s"), set_at);

    dict_expire_ms(d.get(), "s", 10);
    clock.advance(11);
    EXPECT_EQ(key_charge(d.get(), "s"), 0u);
}

// Adds `batch` new three-byte elements to key as the given kind.
void add_new_elements(dict *d, uint32_t type, std::string_view key, int first, int batch) {
    for (int i = first; i < first + batch; ++i) {
        const std::string text = std::to_string(1000 + i).substr(1);  // three digits below 1000
        const char *m = text.data();
        const char *p = m;
        const uint64_t len = 3;
        switch (type) {
            case TYPE_LIST:
                dict_rpush(d, key, m, len);
                break;
            case TYPE_HASH:
                dict_hset(d, key, m, len, "", 0);
                break;
            case TYPE_SET:
                dict_sadd(d, key, 1, &p, &len);
                break;
            default:
                dict_zadd(d, key, 0, m, len, nullptr, i);
                break;
        }
    }
}

TEST(EntryCharge, SlotGrowthPredictsWhatNewElementsAdd) {
    struct kind_case {
        uint32_t type;
        uint64_t bytes_per_element;
    };
    const kind_case kinds[] = {
        {TYPE_LIST, 3 + kBlobOverhead},
        {TYPE_HASH, 3 + 2 * kBlobOverhead},  // field and the empty value
        {TYPE_SET, 3 + kBlobOverhead},
        {TYPE_ZSET, 3 + kBlobOverhead},
    };
    for (const kind_case &k : kinds) {
        dict_ptr d(dict_create(0));
        int next = 0;
        // Batches of odd sizes cross the doublings at varying points.
        for (int batch : {1, 3, 1, 5, 9, 2, 17, 40, 1, 100}) {
            const uint64_t before = key_charge(d.get(), "c");
            const uint64_t base = before ? before : kKeyRecordCharge + 1 + kBlobOverhead;
            const uint64_t predicted = base + batch * k.bytes_per_element +
                                       key_slot_growth(d.get(), "c", k.type, static_cast<uint64_t>(batch));
            add_new_elements(d.get(), k.type, "c", next, batch);
            next += batch;
            EXPECT_EQ(key_charge(d.get(), "c"), predicted) << "kind " << k.type << " at " << next;
        }
        EXPECT_EQ(key_slot_growth(d.get(), "c", TYPE_STRING, 5), 0u);
    }
}

}  // namespace
}  // namespace tolve

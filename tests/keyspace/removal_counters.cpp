// The keyspace's removal counters: each path that evicts or expires a key
// counts it once, and deletions, overwrites and flushes count as neither.
#include <gtest/gtest.h>

#include <string>

#include "engine_store.h"
#include "keyspace/keyspace.h"
#include "test_clock.h"

namespace {

using tolve::test::dict_ptr;
using tolve::test::test_clock;

struct counts {
    uint64_t evicted, expired, expiring;
    bool operator==(const counts &) const = default;
};

counts counts_of(const dict *d) { return {tolve::evicted_keys(d), tolve::expired_keys(d), tolve::expiring_keys(d)}; }

TEST(RemovalCounters, EachPathCountsOnce) {
    test_clock clock;
    dict_ptr d(::dict_create(1));
    EXPECT_EQ(counts_of(d.get()), (counts{0, 0, 0}));
    EXPECT_EQ(counts_of(nullptr), (counts{0, 0, 0}));

    ::dict_set_string(d.get(), "lazy", "v", 1, 1);
    ::dict_set_string(d.get(), "swept", "v", 1, 1);
    ::dict_set_string(d.get(), "later", "v", 1, 60);
    ::dict_set_string(d.get(), "deleted", "v", 1, 1);
    ::dict_set_string(d.get(), "persisted", "v", 1, 1);
    ::dict_persist(d.get(), "persisted");
    EXPECT_EQ(counts_of(d.get()), (counts{0, 0, 4}));

    ::dict_del(d.get(), "deleted");  // a deletion, even of a timed key
    clock.advance(1000);
    EXPECT_EQ(::dict_exists(d.get(), "lazy"), 0);  // on contact
    ::dict_cleanup_expired(d.get());               // the sweep takes the other
    EXPECT_EQ(counts_of(d.get()), (counts{0, 2, 1}));

    // Three values of 400 KiB under a 1 MiB limit: the third pushes out the
    // least recently used keys, each counted once; an overwrite is not an
    // eviction.
    const std::string big(400 * 1024, 'b');
    ::dict_set_string(d.get(), "big", big.data(), big.size(), 0);
    ::dict_set_string(d.get(), "big", big.data(), big.size(), 0);
    EXPECT_EQ(tolve::evicted_keys(d.get()), 0u);
    clock.advance(1);
    ::dict_set_string(d.get(), "big2", big.data(), big.size(), 0);
    clock.advance(1);
    ::dict_set_string(d.get(), "big3", big.data(), big.size(), 0);
    EXPECT_EQ(d->count, 2u);                      // big2, big3
    EXPECT_EQ(tolve::evicted_keys(d.get()), 3u);  // later, persisted, big

    ::dict_flush(d.get());
    EXPECT_EQ(counts_of(d.get()), (counts{3, 2, 0}));
}

}  // namespace

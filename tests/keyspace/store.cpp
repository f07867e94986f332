// The keyspace store: creation, accounting to the byte, growth, lookup with
// lazy expiry, eviction order, the sweep, and the blob helpers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine_store.h"
#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"
#include "test_clock.h"

namespace {

using tolve::test::test_clock;

using tolve::test::dict_ptr;
using tolve::test::value_of;

// The argument is the memory limit in MiB, so 1 means 1 << 20 bytes. With the default of 0 nothing
// is evicted, however much a test writes.
dict_ptr make_dict(int32_t mb = 0) { return dict_ptr(::dict_create(mb)); }

// The 168 fixed bytes are 136 for the record, 16 on top of the key and 16 on top of the value. Key
// "abc" with a 5-byte value costs 3 + 5 + 168 = 176.
uint64_t string_record_cost(const std::string &key, uint64_t value_len) { return key.size() + value_len + 168; }

TEST(KeyspaceStore, FreshStoreAndFlushAccounting) {
    auto d = make_dict();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->used_memory, 8248u);
    EXPECT_EQ(d->size, 1024u);
    EXPECT_EQ(d->count, 0u);
    // 1100 keys are enough to force one doubling of the bucket array, so the flush below has a
    // grown table to deal with.
    for (int i = 0; i < 1100; ++i) ::dict_set_string(d.get(), ("k" + std::to_string(i)).c_str(), "v", 1, 0);
    EXPECT_EQ(d->size, 2048u);
    ::dict_flush(d.get());
    // A flush drops the records but keeps the grown bucket array and its charge: 8248 + 1024 new
    // buckets * 8 bytes = 16440. Code that compares a flushed store with a fresh one has to allow
    // for that.
    EXPECT_EQ(d->count, 0u);
    EXPECT_EQ(d->size, 2048u);
    EXPECT_EQ(d->used_memory, 16440u);
    EXPECT_EQ(::dict_exists(d.get(), "k1"), 0);
}

TEST(KeyspaceStore, GrowthHappensAtThe1026thKey) {
    auto d = make_dict();
    for (int i = 0; i < 1025; ++i) ::dict_set_string(d.get(), ("key:" + std::to_string(i)).c_str(), "", 0, 0);
    // The 1025th key already takes the count past the number of buckets, yet the table stays at
    // 1024. The next insert is the one that doubles it, which pins the growth check to an exact
    // count.
    EXPECT_EQ(d->size, 1024u);
    EXPECT_EQ(d->count, 1025u);
    const uint64_t before = d->used_memory;
    ::dict_set_string(d.get(), "one more", "x", 1, 0);
    EXPECT_EQ(d->size, 2048u);
    // The growing insert pays for two things at once: 8192 bytes for 1024 more buckets, and 8 + 1
    // + 168 = 177 for the record itself, 8369 in all.
    EXPECT_EQ(d->used_memory, before + 8192 + string_record_cost("one more", 1));
    // Doubling changes the bucket a hash maps to, so a record left in its old chain would no
    // longer be found. Looking up the earlier keys shows that they were all moved.
    for (int i = 0; i < 1025; ++i) EXPECT_EQ(::dict_exists(d.get(), ("key:" + std::to_string(i)).c_str()), 1);
}

TEST(KeyspaceStore, StringChargesAreExact) {
    auto d = make_dict();
    const uint64_t base = d->used_memory;
    ASSERT_EQ(::dict_set_string(d.get(), "abc", "12345", 5, 0), 0);
    // 3 + 5 + 168 = 176 bytes above the base. The replacements below move this by the difference
    // in value length alone, since the key and the fixed overhead are charged once.
    EXPECT_EQ(d->used_memory, base + 3 + 5 + 168);
    ASSERT_EQ(::dict_set_string(d.get(), "abc", "1234567890", 10, 0), 0);  // replace: -(5+16) +(10+16)
    EXPECT_EQ(d->used_memory, base + 3 + 10 + 168);
    ASSERT_EQ(::dict_set_string(d.get(), "abc", "", 0, 0), 0);
    EXPECT_EQ(d->used_memory, base + 3 + 0 + 168);
    EXPECT_EQ(::dict_del(d.get(), "abc"), 1);
    EXPECT_EQ(d->used_memory, base);  // an empty value's overhead leaves with it
}

TEST(KeyspaceStore, ReleasingMoreThanHeldStopsAtZero) {
    auto d = make_dict();
    // The counter is unsigned, so 10 - 11 would wrap to a huge number and make a limited store
    // look far over its limit. It is set by hand here because the point is the clamp in release,
    // not how the total came about.
    d->used_memory = 10;
    tolve::release(d.get(), 11);
    EXPECT_EQ(d->used_memory, 0u);
}

TEST(KeyspaceStore, EmptyKeyIsANormalKey) {
    auto d = make_dict();
    ASSERT_EQ(::dict_set_string(d.get(), "", "v", 1, 0), 0);
    EXPECT_EQ(::dict_exists(d.get(), ""), 1);
    EXPECT_EQ(d->count, 1u);
    ASSERT_EQ(::dict_set_string(d.get(), "", "w", 1, 0), 0);
    EXPECT_EQ(d->count, 1u);  // the second write found the first record
    EXPECT_EQ(::dict_del(d.get(), ""), 1);
    EXPECT_EQ(d->count, 0u);
    // The replacement and the delete balance out: the record was charged 0 + 1 + 168 bytes, and
    // all 169 are released although the key itself has no bytes.
    EXPECT_EQ(d->used_memory, 8248u);
}

TEST(KeyspaceStore, KeysAreBinarySafeInside) {
    auto d = make_dict();
    // The explicit length 3 keeps the bytes after the zero. The test goes through tolve::c_api,
    // which takes keys with their length; a plain char pointer would end at the zero, both writes
    // would hit "a", and the count would be 1.
    const std::string with_nul("a\0b", 3);
    ASSERT_EQ(tolve::c_api::dict_set_string(d.get(), with_nul, "1", 1, 0), 0);
    ASSERT_EQ(tolve::c_api::dict_set_string(d.get(), "a", "2", 1, 0), 0);
    EXPECT_EQ(d->count, 2u);
    EXPECT_EQ(value_of(d.get(), with_nul), "1");
    EXPECT_EQ(value_of(d.get(), "a"), "2");
}

TEST(KeyspaceStore, ExpiryAtTheExactMillisecond) {
    test_clock clock;
    auto d = make_dict();
    ASSERT_EQ(::dict_set_string(d.get(), "k", "v", 1, 0), 0);
    ASSERT_EQ(::dict_expire_ms(d.get(), "k", 100), 1);
    // A deadline counts as reached when the clock equals it: at 99 ms the key is still there, at
    // 100 ms it is gone.
    clock.advance(99);
    EXPECT_EQ(::dict_exists(d.get(), "k"), 1);
    clock.advance(1);
    EXPECT_EQ(d->count, 1u);  // still linked until something meets it
    // The lookup itself unlinks the expired record and gives back its charges, so the count and
    // the memory drop without a sweep having run.
    EXPECT_EQ(::dict_exists(d.get(), "k"), 0);
    EXPECT_EQ(d->count, 0u);
    EXPECT_EQ(d->used_memory, 8248u);
}

TEST(KeyspaceStore, LookupRefreshesAccessTime) {
    test_clock clock;
    auto d = make_dict();
    ::dict_set_string(d.get(), "k", "v", 1, 0);
    const int64_t created = clock.now();
    clock.advance(50);
    // The call returns the time stored before it and then refreshes that time. The first read
    // therefore still shows the creation time, although 50 ms have passed.
    EXPECT_EQ(::dict_last_accessed_ms(d.get(), "k"), created);
    EXPECT_EQ(::dict_last_accessed_ms(d.get(), "k"), created + 50);  // the previous call counted as an access
    EXPECT_EQ(::dict_last_accessed_ms(d.get(), "missing"), 0);
    EXPECT_EQ(::dict_last_accessed_ms(d.get(), nullptr), 0);
}

TEST(KeyspaceStore, SweepRemovesExactlyTheExpired) {
    test_clock clock;
    auto d = make_dict();
    for (int i = 0; i < 200; ++i) {
        const std::string k = "k" + std::to_string(i);
        ::dict_set_string(d.get(), k.c_str(), "value", 5, 0);
        // These deadlines run from 10 to 16 ms, so advancing by 16 reaches the latest of them
        // exactly. Keys with i % 3 == 1 get 1000 ms, and the rest have no expiry.
        if (i % 3 == 0) ::dict_expire_ms(d.get(), k.c_str(), 10 + i % 7);
        if (i % 3 == 1) ::dict_expire_ms(d.get(), k.c_str(), 1000);
    }
    ::dict_persist(d.get(), "k1");  // leaves the index too
    ::dict_expire_ms(d.get(), "k3", 0);
    clock.advance(16);
    ::dict_cleanup_expired(d.get());
    uint64_t expected_count = 0;
    for (int i = 0; i < 200; ++i) {
        // Of the 67 keys with i % 3 == 0, k3 lost its expiry again, so 66 go and 134 stay.
        const bool gone = i % 3 == 0 && i != 3;
        expected_count += gone ? 0 : 1;
    }
    // The count is read from the store and not worked out with dict_exists, because a lookup
    // removes expired keys by itself and would hide a record that the sweep missed.
    EXPECT_EQ(d->count, expected_count);
    uint64_t expected_memory = 8248;
    for (int i = 0; i < 200; ++i) {
        if (i % 3 == 0 && i != 3) continue;
        expected_memory += string_record_cost("k" + std::to_string(i), 5);
    }
    EXPECT_EQ(d->used_memory, expected_memory);
    clock.advance(1000);
    ::dict_cleanup_expired(d.get());
    // Of the 67 keys with i % 3 == 1, k1 was persisted, so 66 more go. 68 are left: the 66 keys
    // that had no expiry, plus k1 and k3.
    EXPECT_EQ(d->count, expected_count - 66);  // the i % 3 == 1 keys but k1
}

TEST(KeyspaceStore, WriteWithoutExpiryLeavesTheSweepIndex) {
    test_clock clock;
    auto d = make_dict();
    ::dict_set_string(d.get(), "k", "v", 1, 5);
    ::dict_set_string(d.get(), "k", "v", 1, 0);
    // The first write set a 5-second expiry, which is long past after 10 seconds. If the second
    // write left the old index entry behind, the sweep would remove a key that has no expiry any
    // more.
    clock.advance(10'000);
    ::dict_cleanup_expired(d.get());
    EXPECT_EQ(::dict_exists(d.get(), "k"), 1);
    EXPECT_EQ(::dict_ttl(d.get(), "k"), -1);
}

TEST(KeyspaceStore, EvictionWithOneHugeValueEmptiesTheStore) {
    auto d = make_dict(1);
    for (int i = 0; i < 10; ++i) ::dict_set_string(d.get(), ("small" + std::to_string(i)).c_str(), "x", 1, 0);
    // 2 MiB against a limit of 1 MiB: evicting the ten small keys cannot make room, so the new
    // record goes as well. The write still returns 0, which means a result of 0 does not promise
    // that the key is there afterwards.
    const std::string big(2 << 20, 'b');
    EXPECT_EQ(::dict_set_string(d.get(), "big", big.data(), big.size(), 0), 0);
    EXPECT_EQ(d->count, 0u);
    EXPECT_EQ(d->used_memory, 8248u);
}

TEST(KeyspaceStore, EvictionOrderAndTies) {
    test_clock clock;
    auto d = make_dict(1);
    // Equal access times: the record met first in walk order goes first.
    // "a" and "b" land in different buckets; find which one walks first.
    const uint64_t ba = tolve::djb2_hash("a") % 1024, bb = tolve::djb2_hash("b") % 1024;
    ::dict_set_string(d.get(), "a", "1", 1, 0);
    ::dict_set_string(d.get(), "b", "1", 1, 0);
    clock.advance(1);
    ::dict_set_string(d.get(), "c", "1", 1, 0);
    // Fill until exactly one eviction is needed by a write at a later time.
    const uint64_t limit = 1u << 20;
    clock.advance(1);
    // Three records of 1 + 1 + 168 = 170 bytes are held, so 1048576 - 8248 - 510 = 1039818 bytes
    // are free. The filler record costs its value + 6 + 168, which comes to 1039819, and dropping
    // one 170-byte record is enough.
    const uint64_t room = limit - d->used_memory;
    const std::string filler(room - 168 - 6 + 1, 'f');  // one byte over the limit
    ::dict_set_string(d.get(), "filler", filler.data(), filler.size(), 0);
    EXPECT_EQ(d->count, 3u);
    // The walk goes through the buckets in rising order, so of two equally old records the one in
    // the lower bucket goes first. "c" is 1 ms newer and is not a candidate.
    const char *first = ba < bb ? "a" : "b";
    const char *second = ba < bb ? "b" : "a";
    EXPECT_EQ(::dict_exists(d.get(), first), 0);
    EXPECT_EQ(::dict_exists(d.get(), second), 1);
    EXPECT_EQ(::dict_exists(d.get(), "c"), 1);
}

TEST(KeyspaceStore, EvictionTieInOneChainPrefersTheHead) {
    test_clock clock;
    auto d = make_dict(1);
    // Two keys in one bucket: find a partner for "x" by trying suffixes.
    std::string partner;
    // The "y" prefix keeps the partner different from "x" itself. The modulus is 1024 because a
    // fresh store has that many buckets and these few keys do not make it grow.
    for (int i = 0; partner.empty(); ++i) {
        std::string k = "y" + std::to_string(i);
        if (tolve::djb2_hash(k) % 1024 == tolve::djb2_hash("x") % 1024) partner = k;
    }
    ::dict_set_string(d.get(), "x", "1", 1, 0);
    ::dict_set_string(d.get(), partner.c_str(), "1", 1, 0);  // now the chain head
    clock.advance(1);
    // The room is measured from used_memory, so the length of the partner key, which depends on
    // the search, does not matter.
    const uint64_t room = (1u << 20) - d->used_memory;
    const std::string filler(room - 168 - 6 + 1, 'f');
    ::dict_set_string(d.get(), "filler", filler.data(), filler.size(), 0);
    EXPECT_EQ(::dict_exists(d.get(), partner.c_str()), 0);
    EXPECT_EQ(::dict_exists(d.get(), "x"), 1);
}

TEST(KeyspaceStore, NegativeLimitNeverEvicts) {
    auto d = make_dict(-5);
    // A negative limit is stored as 0, which means no limit, so the 3 MiB value below stays.
    EXPECT_EQ(::dict_maxmemory_mb(d.get()), 0);
    const std::string big(3 << 20, 'b');
    ::dict_set_string(d.get(), "a", "1", 1, 0);
    ::dict_set_string(d.get(), "big", big.data(), big.size(), 0);
    EXPECT_EQ(d->count, 2u);
    ::dict_set_max_memory(d.get(), 1);
    EXPECT_EQ(d->count, 2u);  // no eviction until the next evicting write
    EXPECT_EQ(::dict_maxmemory_mb(d.get()), 1);
    EXPECT_EQ(::dict_maxmemory_mb(nullptr), 0);
}

TEST(KeyspaceStore, ConvertingACollectionKeepsRecordAndExpiry) {
    test_clock clock;
    auto d = make_dict();
    dict_entry *e = tolve::create_entry(d.get(), "k", TYPE_LIST);
    ASSERT_NE(e, nullptr);
    // entry_set_expire takes an absolute time, unlike dict_expire_ms, which takes a distance from
    // now.
    tolve::entry_set_expire(d.get(), e, clock.now() + 500);
    tolve::entry_convert_type(d.get(), e);
    EXPECT_EQ(e->type, static_cast<uint32_t>(TYPE_STRING));
    EXPECT_EQ(e->expire_at_ms, clock.now() + 500);
    EXPECT_EQ(d->used_memory, 8248u + 1 + 168);  // a string record with the empty value
    ::dict_del(d.get(), "k");
    EXPECT_EQ(d->used_memory, 8248u);
}

TEST(KeyspaceStore, UnlinkIgnoresARecordOutsideItsChain) {
    auto d = make_dict();
    ::dict_set_string(d.get(), "k", "v", 1, 0);
    dict_entry *e = tolve::find_entry(d.get(), "k");
    // The key selects the chain to search and the record has to be found in it. A record that is
    // not there must leave the links and the count alone, or a wrong key would corrupt the
    // accounting.
    tolve::entry_unlink(d.get(), "other key", e);
    EXPECT_EQ(d->count, 1u);
    tolve::entry_unlink(d.get(), "k", e);
    EXPECT_EQ(d->count, 0u);
}

TEST(KeyspaceStore, NullArgumentsChangeNothing) {
    ::dict_flush(nullptr);
    ::dict_destroy(nullptr);
    ::dict_set_max_memory(nullptr, 3);
    ::dict_cleanup_expired(nullptr);
    ::dict_blob_set(nullptr, "x", 1);
    ::dict_blob_set_null(nullptr);
    EXPECT_EQ(::dict_blob_dup(nullptr), nullptr);
    EXPECT_EQ(::dict_blob_eq(nullptr, nullptr), 0);
}

TEST(KeyspaceStore, BlobHelpers) {
    dict_blob a{}, b{};
    ::dict_blob_set(&a, "hello", 5);
    ASSERT_NE(a.data, nullptr);
    EXPECT_EQ(a.len, 5u);
    // One byte more than len is stored, a closing zero, so the data can also be read as a C
    // string.
    EXPECT_EQ(a.data[5], '\0');
    ::dict_blob_set(&b, "hello", 5);
    EXPECT_EQ(::dict_blob_eq(&a, &b), 1);
    ::dict_blob_set(&b, a.data + 1, 3);  // from other stored bytes
    EXPECT_EQ(std::string(b.data, b.len), "ell");
    ::dict_blob_set(&a, a.data, 2);  // from its own bytes
    // The source lies inside the block being replaced, so the bytes have to be copied before that
    // block is freed or overwritten.
    EXPECT_EQ(std::string(a.data, a.len), "he");
    char *dup = ::dict_blob_dup(&a);
    EXPECT_EQ(std::string(dup, 2), "he");
    free(dup);
    ::dict_blob_set(&a, "x", 0);
    // A zero length drops the block even though the source pointer is not null. It also leaves
    // nothing in a to free, so b is the one blob released at the end.
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.len, 0u);
    dict_blob empty{};
    EXPECT_EQ(::dict_blob_eq(&a, &empty), 0);  // two empty blobs are unequal
    EXPECT_EQ(::dict_blob_dup(&empty), nullptr);
    ::dict_blob_free(&b);
    EXPECT_EQ(b.data, nullptr);
}

TEST(KeyspaceStore, WallClockIsMilliseconds) {
    const int64_t t = ::current_time_ms();
    EXPECT_GT(t, 1'600'000'000'000);  // after 2020, in milliseconds
    // The upper bound catches a finer unit: the present time in microseconds is above 10^15. A
    // clock in seconds would fail the lower bound.
    EXPECT_LT(t, 10'000'000'000'000);
}

}  // namespace

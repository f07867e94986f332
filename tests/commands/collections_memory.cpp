// Collections under a memory limit: a write is refused exactly when the
// key's own charge after it (record, key, elements and slot array), with the
// keyspace's header and bucket array beside it, would pass the limit. The
// refused key keeps its data, and a collection's size does not blur the line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "keyspace/keyspace.h"
#include "reply_table.h"
#include "test_client.h"
#include "test_server.h"

namespace {

using namespace tolve::test;
using tolve::kBlobOverhead;
using tolve::kBucketSlot;
using tolve::kDictHeader;
using tolve::kInitialBuckets;
using tolve::kKeyRecordCharge;

constexpr uint64_t kMiB = 1048576;
// What a keyspace with fewer keys than buckets charges besides its records.
constexpr uint64_t kBookkeeping = kDictHeader + kInitialBuckets * kBucketSlot;

// The accounted slot array of n elements: 4 slots, doubling.
uint64_t slots_for(uint64_t n) {
    uint64_t cap = 0;
    while (cap < n) cap = cap == 0 ? 4 : cap * 2;
    return cap;
}

// The used_memory figure of INFO.
uint64_t used_memory(TestClient &c) {
    const std::string info = c.cmd({"INFO"});
    const std::string name = "used_memory:";
    const size_t at = info.find(name);
    EXPECT_NE(at, std::string::npos);
    return at == std::string::npos ? 0 : std::stoull(info.substr(at + name.size()));
}

TEST(CollectionMemoryLimit, ListGrowingOneElementAtATimeIsRefusedWhenItNoLongerFits) {
    TestServer server({.maxmemory_mb = 1});
    TestClient c(server.port());
    const uint64_t element_len = 4000;
    // The list's own charge with n elements of element_len bytes (key "l").
    auto own = [&](uint64_t n) {
        return kKeyRecordCharge + 1 + kBlobOverhead + n * (element_len + kBlobOverhead) + slots_for(n) * 16;
    };
    uint64_t fits = 0;
    while (own(fits + 1) + kBookkeeping <= kMiB) ++fits;

    std::string last;
    uint64_t pushed = 0;
    for (uint64_t i = 0; i <= fits + 1; ++i) {  // bounded: one push past the last that fits
        std::string element(element_len, static_cast<char>('a' + i % 26));
        element.replace(0, std::to_string(i).size(), std::to_string(i));
        const std::string reply = c.cmd({"RPUSH", "l", element});
        if (reply == kOom) break;
        ASSERT_EQ(reply, integer(static_cast<long long>(i + 1)));
        last = element;
        ++pushed;
    }
    EXPECT_EQ(pushed, fits);
    EXPECT_EQ(c.cmd({"LLEN", "l"}), integer(static_cast<long long>(fits)));
    EXPECT_EQ(c.cmd({"LINDEX", "l", "-1"}), bulk(last));
    EXPECT_EQ(used_memory(c), own(fits) + kBookkeeping);
    // An element that changes nothing about the size is still welcome.
    EXPECT_EQ(c.cmd({"LSET", "l", "0", std::string(element_len, 'z')}), kOk);
    EXPECT_EQ(c.cmd({"LINSERT", "l", "AFTER", last, std::string(element_len, 'y')}), kOom);
    EXPECT_EQ(c.cmd({"LLEN", "l"}), integer(static_cast<long long>(fits)));
}

TEST(CollectionMemoryLimit, LargeSetNearTheLimitTakesWhatFitsAndRefusesTheRest) {
    TestServer server({.maxmemory_mb = 5});
    TestClient c(server.port());
    const int members = 100000;
    for (int at = 0; at < members;) {  // bounded: 100 requests of 1000 members
        std::vector<std::string> args = {"SADD", "s"};
        for (int i = 0; i < 1000; ++i, ++at) args.push_back("m" + std::to_string(at));
        ASSERT_EQ(c.cmd(args), integer(1000));
    }
    // 100000 members leave room in the 131072-slot array, so one more
    // member costs exactly its bytes and overhead.
    const uint64_t used = used_memory(c);
    ASSERT_LT(used, 5 * kMiB);
    const uint64_t headroom = 5 * kMiB - used;
    ASSERT_GT(headroom, kBlobOverhead + 1);
    const std::string exact_fit(headroom - kBlobOverhead, 'f');
    const std::string one_byte_over(headroom - kBlobOverhead + 1, 'o');

    run_table(c, {
                     {{"SADD", "s", one_byte_over}, kOom},
                     {{"SCARD", "s"}, integer(members)},
                     {{"SADD", "s", exact_fit}, integer(1)},
                     {{"SADD", "s", exact_fit}, integer(0)},  // already there: adds nothing
                     {{"SADD", "s", "z"}, kOom},
                     {{"SCARD", "s"}, integer(members + 1)},
                     {{"SISMEMBER", "s", exact_fit}, integer(1)},
                     {{"SISMEMBER", "s", "m99999"}, integer(1)},
                 });
    EXPECT_EQ(used_memory(c), 5 * kMiB);
}

TEST(CollectionMemoryLimit, HashFieldsAreWeighedByWhatTheyChange) {
    TestServer server({.maxmemory_mb = 1});
    TestClient c(server.port());
    ASSERT_EQ(c.cmd({"HSET", "h", "f1", std::string(900000, 'a')}), integer(1));
    // One pair leaves three of the first four slots free: a second pair
    // costs exactly its two blobs.
    const uint64_t headroom = kMiB - used_memory(c);
    const std::string fill(headroom - 2 * kBlobOverhead - 2, 'b');
    run_table(c, {
                     {{"HSET", "h", "f2", fill + "x"}, kOom},
                     {{"HSET", "h", "f2", fill}, integer(1)},
                     {{"HSET", "h", "f3", ""}, kOom},
                     // Same lengths, new bytes: the hash does not grow.
                     {{"HSET", "h", "f1", std::string(900000, 'c'), "f2", std::string(fill.size(), 'd')}, integer(0)},
                     {{"HSET", "h", "f1", std::string(900001, 'c')}, kOom},
                     {{"HSTRLEN", "h", "f1"}, integer(900000)},
                     {{"HLEN", "h"}, integer(2)},
                 });
    EXPECT_EQ(used_memory(c), kMiB);
}

TEST(CollectionMemoryLimit, StoreDestinationIsWeighedAsTheNewSetItBecomes) {
    TestServer server({.maxmemory_mb = 1});
    TestClient c(server.port());
    const std::string half(400 * 1024, 'h');
    ASSERT_EQ(c.cmd({"SADD", "a", half + "1", "x"}), integer(2));
    ASSERT_EQ(c.cmd({"SADD", "b", "x"}), integer(1));
    // A copy of a large set fits as a key of its own (eviction then makes
    // room as usual).
    EXPECT_EQ(c.cmd({"SUNIONSTORE", "u", "a", "b"}), integer(2));
    EXPECT_EQ(c.cmd({"SADD", "a", half + "2"}), integer(1));
    // Storing onto itself replaces the set: it weighs what it weighs now,
    // not twice that.
    EXPECT_EQ(c.cmd({"SUNIONSTORE", "a", "a"}), integer(3));
    EXPECT_EQ(c.cmd({"SADD", "a", half + "3"}), kOom);
    EXPECT_EQ(c.cmd({"SCARD", "a"}), integer(3));
    EXPECT_EQ(c.cmd({"SISMEMBER", "a", half + "2"}), integer(1));
}

}  // namespace

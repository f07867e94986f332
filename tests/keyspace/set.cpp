// Set values: order, accounting, random picks, combinations, scans, moves
// and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"
#include "set_zset_calls.h"

// The C codes, with keys that may hold any bytes.
using namespace tolve::c_api;

namespace {

using namespace tolve;
using strings = std::vector<std::string>;
namespace sz = tolve::szcalls;

// Exercises set values in a keyspace: each test fills its own store through the szcalls wrappers
// or the raw C calls, then compares return codes, member order, used_memory and key count with
// values worked out by hand. The fixture creates the dict before the test body and destroys it
// afterwards, so no test sees another's keys. The test clock is set without naming a dict, so
// TearDown clears it before the next test runs. Several memory checks take a reading first and
// compare differences, which keeps the store's own overhead out of the sums.
class SetValues : public ::testing::Test {
  protected:
    dict *d = dict_create(0);
    ~SetValues() override { dict_destroy(d); }
    void TearDown() override { set_test_clock(nullptr); }
};

// Charge for a new set key before its slots and members: the key length plus a fixed 152, so 153
// for "s". Callers add 16 for each slot and, for each member, its length plus 16, which makes 17
// for a one-byte member.
uint64_t fresh_set_charge(const std::string &key) { return key.size() + 152; }

TEST_F(SetValues, AddKeepsInsertionOrderAndChargesSlotsAndMembers) {
    const uint64_t before = d->used_memory;
    EXPECT_EQ(sz::sadd(d, "s", {"a", "b", "a"}), 2);
    EXPECT_EQ(sz::set_members(d, "s"), (strings{"a", "b"}));
    // The repeated "a" is neither counted nor charged. Two members still pay for four slots, so
    // the sum is 153 + 64 + 34 = 251 above the starting value.
    EXPECT_EQ(d->used_memory, before + fresh_set_charge("s") + 4 * 16 + 17 + 17);

    // These two fill the four slots already paid for, so the next add is the one that has to grow
    // the array.
    EXPECT_EQ(sz::sadd(d, "s", {"c", "d"}), 2);
    const uint64_t full = d->used_memory;
    EXPECT_EQ(sz::sadd(d, "s", {"e"}), 1);  // fifth member: 4 -> 8 slots
    EXPECT_EQ(d->used_memory, full + 4 * 16 + 17);
}

TEST_F(SetValues, RemoveClosesTheGapAndTheLastRemovalDeletesTheKey) {
    sz::sadd(d, "s", {"a", "b", "c"});
    const uint64_t before = d->used_memory;
    EXPECT_EQ(sz::srem(d, "s", {"a", "zz"}), 1);
    // Only the member's own 17 bytes come back. The slot it occupied stays charged, because
    // removal does not shrink the capacity.
    EXPECT_EQ(d->used_memory, before - 17);
    EXPECT_EQ(sz::set_members(d, "s"), (strings{"b", "c"}));
    const uint64_t keys = d->count;
    EXPECT_EQ(sz::srem(d, "s", {"b", "c"}), 2);
    EXPECT_EQ(d->count, keys - 1);
    EXPECT_EQ(dict_key_type(d, "s"), TYPE_NONE);
}

TEST_F(SetValues, DeletingASetReleasesEverythingItCharged) {
    // The reading is taken before the key exists, so the final comparison covers the record, its
    // key, the grown slot array and members of different lengths, including one removed earlier.
    const uint64_t before = d->used_memory;
    sz::sadd(d, "s", {"", "x", "yy", std::string("\0", 1), "e", "f"});
    sz::srem(d, "s", {"x"});
    EXPECT_EQ(dict_del(d, "s"), 1);
    EXPECT_EQ(d->used_memory, before);
}

TEST_F(SetValues, EmptyMemberIsARealValue) {
    EXPECT_EQ(sz::sadd(d, "s", {"", "", "a"}), 2);
    EXPECT_EQ(sz::sismember(d, "s", ""), 1);
    EXPECT_EQ(dict_scard(d, "s"), 2);
    dict_blob *out = nullptr;
    int n = 0;
    // Asking for exactly the set's size must return both members, so the empty one is certain to
    // be among them whatever the random order.
    ASSERT_EQ(dict_spop(d, "s", 2, &out, &n), 2);
    bool saw_empty = false;
    for (int i = 0; i < n; ++i) {
        // An empty member still comes back with a non-null pointer and length 0. The caller frees
        // each member's bytes and then the array that holds them.
        ASSERT_NE(out[i].data, nullptr);
        saw_empty |= out[i].len == 0;
        std::free(out[i].data);
    }
    std::free(out);
    EXPECT_TRUE(saw_empty);
}

TEST_F(SetValues, MembersAreBinarySafeAndKeysWithNulAreTheirOwn) {
    // The explicit length 3 keeps the bytes after the NUL. Without it the literal would end at "s"
    // and name the same key as the plain set below.
    const std::string nul_key("s\0x", 3);
    sz::sadd(d, nul_key, {std::string("a\0b", 3)});
    sz::sadd(d, "s", {"a"});
    EXPECT_EQ(sz::sismember(d, nul_key, std::string("a\0b", 3)), 1);
    EXPECT_EQ(sz::sismember(d, nul_key, "a"), 0);
    EXPECT_EQ(sz::set_members(d, "s"), (strings{"a"}));
}

TEST_F(SetValues, WrongKindAndBadArguments) {
    dict_set_string(d, "str", "v", 1, 0);
    const char *m[] = {"a"};
    uint64_t l[] = {1};
    // The rows call the engine while the array is being initialized, in order, so every call has
    // run before the first comparison. Note the precedence they fix: srem on a string key gives -1
    // with good arguments but 0 with null lengths, so the argument check comes before the kind
    // check.
    struct row {
        const char *what;
        int got, want;
    } rows[] = {
        {"sadd wrong kind", ::dict_sadd(d, "str", 1, m, l), -1},
        {"sadd null members", ::dict_sadd(d, "s", 1, nullptr, l), -1},
        {"sadd null key", ::dict_sadd(d, nullptr, 1, m, l), -1},
        {"sadd null dict", ::dict_sadd(nullptr, "s", 1, m, l), -1},
        {"srem wrong kind", ::dict_srem(d, "str", 1, m, l), -1},
        {"srem missing", ::dict_srem(d, "nope", 1, m, l), 0},
        {"srem null lens", ::dict_srem(d, "str", 1, m, nullptr), 0},
        {"scard wrong kind", ::dict_scard(d, "str"), -1},
        {"scard missing", ::dict_scard(d, "nope"), 0},
        {"sismember wrong kind", ::dict_sismember(d, "str", "a", 1), 0},
        {"sismember null member", ::dict_sismember(d, "str", nullptr, 0), 0},
        {"smove wrong kind source", ::dict_smove(d, "str", "t", "a", 1), 0},
        {"smove null destination", ::dict_smove(d, "str", nullptr, "a", 1), 0},
    };
    for (const row &r : rows) EXPECT_EQ(r.got, r.want) << r.what;
    EXPECT_EQ(dict_key_type(d, "s"), TYPE_NONE);  // nothing created by the refused calls

    // Starting from a non-null pointer and a non-zero count proves that a refused call resets both
    // outputs itself. With null and 0 as starting values the checks below would pass even if
    // nothing were written.
    dict_blob *out = reinterpret_cast<dict_blob *>(8);
    int n = 5;
    EXPECT_EQ(::dict_srandmember(d, "str", 1, &out, &n), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(::dict_srandmember(d, "str", 1, nullptr, &n), -1);
    EXPECT_EQ(::dict_spop(d, "str", 1, &out, &n), -1);
    // A null key counts as nothing to pop and gives 0, unlike a key of the wrong kind, which gives
    // -1.
    EXPECT_EQ(::dict_spop(d, nullptr, 1, &out, &n), 0);
    uint64_t cursor = 3;
    EXPECT_EQ(::dict_sscan(d, "str", &cursor, 10, &out, &n), -1);
    // A refused scan also resets the cursor from 3 to 0, so a caller looping until the cursor is 0
    // stops instead of retrying forever.
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(::dict_sscan(d, "str", nullptr, 10, &out, &n), -1);
    const char *with_null[] = {"a", nullptr};
    EXPECT_EQ(::dict_sunion(d, 2, with_null, &out, &n), -1);
    EXPECT_EQ(::dict_sstore(d, "str", 2, 2, with_null), -1);
    EXPECT_EQ(dict_key_type(d, "str"), TYPE_STRING);  // a refused store leaves its destination alone
    EXPECT_EQ(::dict_sdiff(d, 1, nullptr, nullptr, &n), -1);
}

TEST_F(SetValues, MoveBetweenSets) {
    sz::sadd(d, "src", {"a", "b"});
    sz::sadd(d, "dst", {"b"});
    EXPECT_EQ(sz::smove(d, "src", "dst", "b"), 0);  // destination already holds it
    // A move that returns 0 must change neither side: "b" stays in the source although the
    // destination has it too.
    EXPECT_EQ(sz::set_members(d, "src"), (strings{"a", "b"}));
    EXPECT_EQ(sz::smove(d, "src", "src", "a"), 0);  // onto itself
    EXPECT_EQ(sz::smove(d, "src", "new", "a"), 1);
    EXPECT_EQ(sz::set_members(d, "new"), (strings{"a"}));
    EXPECT_EQ(sz::smove(d, "dst", "new", "b"), 1);
    EXPECT_EQ(dict_key_type(d, "dst"), TYPE_NONE);  // its only member left
    EXPECT_EQ(sz::set_members(d, "new"), (strings{"a", "b"}));
    dict_set_string(d, "str", "v", 1, 0);
    // The destination's kind has to be checked before the member leaves the source, otherwise "b"
    // would be lost here.
    EXPECT_EQ(sz::smove(d, "src", "str", "b"), 0);
    EXPECT_EQ(sz::set_members(d, "src"), (strings{"b"}));
}

// A constant time gives every record the same age, so eviction cannot prefer one key over another
// by access time.
int64_t fixed_clock() { return 1000000; }

TEST_F(SetValues, MoveSurvivesAnEvictionThatEmptiesTheStore) {
    // Every record has the same access time, and each set alone is over the
    // 1 MiB limit: the pass after the add must evict everything, source
    // included, but only once the move is complete.
    set_test_clock(fixed_clock);
    const std::string big(1536 * 1024, 'x'), other(1536 * 1024, 'y');
    sz::sadd(d, "src", {big, other});
    // The limit is set only after the source is filled, so the adds above run without it and the
    // move is the first write under pressure.
    dict_set_max_memory(d, 1);
    EXPECT_EQ(sz::smove(d, "src", "dst", big), 1);
    EXPECT_EQ(d->count, 0u);
    // With no keys left, this is all the store may still charge. A member charged to both sets, or
    // released twice during the move, would change the figure.
    EXPECT_EQ(d->used_memory, 8248u);
}

TEST_F(SetValues, RandomMemberCounts) {
    sz::sadd(d, "s", {"a", "b", "c"});
    auto all = sz::srandmember(d, "s", 10);
    EXPECT_EQ(all.code, 3);
    // The picks come back in random order, so they are sorted before comparing with the full set.
    std::sort(all.members.begin(), all.members.end());
    EXPECT_EQ(all.members, (strings{"a", "b", "c"}));
    // A negative count asks for that many independent picks with repeats, so five come back from a
    // set of three.
    auto repeated = sz::srandmember(d, "s", -5);
    EXPECT_EQ(repeated.code, 5);
    EXPECT_EQ(repeated.members.size(), 5u);

    dict_blob *out = nullptr;
    int n = 7;
    EXPECT_EQ(dict_srandmember(d, "s", 0, &out, &n), 0);
    EXPECT_NE(out, nullptr);  // an empty but real result
    EXPECT_EQ(n, 0);
    std::free(out);
    EXPECT_EQ(sz::srandmember(d, "missing", 3).code, 0);
    // Reading random members must not reorder the set, so the shuffle has to work on something
    // other than the stored order.
    EXPECT_EQ(sz::set_members(d, "s"), (strings{"a", "b", "c"}));
}

TEST_F(SetValues, RandomPicksFollowTheGeneratorDrawForDraw) {
    const strings ms = {"a", "b", "c", "d", "e"};
    sz::sadd(d, "s", ms);
    // Partial shuffle for two distinct picks, drawn by hand.
    srandom(77);
    // Positions are shuffled, not members. The first pick draws from all five positions and the
    // second from the four not yet fixed, so two picks take exactly two draws, with moduli 5 and
    // 4.
    size_t idx[] = {0, 1, 2, 3, 4};
    strings want;
    for (size_t i = 0; i < 2; ++i) {
        size_t j = i + static_cast<size_t>(random()) % (5 - i);
        std::swap(idx[i], idx[j]);
        want.push_back(ms[idx[i]]);
    }
    srandom(77);
    EXPECT_EQ(sz::srandmember(d, "s", 2).members, want);
    // One draw per repeated pick, and a single pick is one draw too.
    srandom(5);
    strings repeats;
    for (int i = 0; i < 3; ++i) repeats.push_back(ms[static_cast<size_t>(random()) % 5]);
    srandom(5);
    EXPECT_EQ(sz::srandmember(d, "s", -3).members, repeats);
    srandom(5);
    // With the same seed, the first draw modulo 5 is the same whether it serves a single pick or
    // the first of several repeated ones.
    EXPECT_EQ(sz::srandmember(d, "s", 1).members, strings{repeats[0]});
}

TEST_F(SetValues, PopClosesGapsInOrderAndLaterAddsReadBackIntact) {
    sz::sadd(d, "s", {"a", "b", "c", "d", "e", "f"});
    auto popped = sz::spop(d, "s", 3);
    ASSERT_EQ(popped.code, 3);
    strings rest;
    // The expected remainder is built by filtering the original order, because which three members
    // were popped depends on the generator.
    for (std::string m : {"a", "b", "c", "d", "e", "f"})
        if (std::find(popped.members.begin(), popped.members.end(), m) == popped.members.end()) rest.push_back(m);
    EXPECT_EQ(sz::set_members(d, "s"), rest);
    sz::sadd(d, "s", {"g"});
    rest.push_back("g");
    EXPECT_EQ(sz::set_members(d, "s"), rest);
    for (const std::string &m : rest) EXPECT_EQ(sz::sismember(d, "s", m), 1) << m;
}

TEST_F(SetValues, PopCounts) {
    sz::sadd(d, "s", {"a", "b"});
    const uint64_t before = d->used_memory;
    EXPECT_EQ(sz::spop(d, "s", 0).code, 0);
    // A pop of zero members must leave the accounting untouched as well as the contents.
    EXPECT_EQ(d->used_memory, before);
    auto all = sz::spop(d, "s", 10);
    EXPECT_EQ(all.code, 2);
    EXPECT_EQ(dict_key_type(d, "s"), TYPE_NONE);
    // A record left empty by an add of nothing is removed by the next pop.
    const char *none[1] = {nullptr};
    uint64_t no_len[1] = {0};
    EXPECT_EQ(::dict_sadd(d, "e", 0, none, no_len), 0);
    EXPECT_EQ(dict_key_type(d, "e"), TYPE_SET);
    EXPECT_EQ(sz::spop(d, "e", 1).code, 0);
    EXPECT_EQ(dict_key_type(d, "e"), TYPE_NONE);
}

TEST_F(SetValues, DifferenceIntersectionUnion) {
    sz::sadd(d, "a", {"1", "2", "3", "4"});
    sz::sadd(d, "b", {"3", "1", "5"});
    dict_set_string(d, "str", "v", 1, 0);
    // Operation 0 is difference, 1 intersection and 2 union. Results follow the first key's order,
    // and a union appends unseen members as later keys supply them: {"3","1","5"} followed by "a"
    // adds only "2" and "4". A missing key or one of another kind acts as an empty set.
    struct row {
        int op;
        strings keys;
        strings want;
    } rows[] = {
        {0, {"a", "b"}, {"2", "4"}},
        {0, {"a", "missing", "str"}, {"1", "2", "3", "4"}},
        {0, {"missing", "a"}, {}},
        {1, {"a", "b"}, {"1", "3"}},
        {1, {"a", "missing"}, {}},
        {1, {"a", "str"}, {}},
        {2, {"a", "b"}, {"1", "2", "3", "4", "5"}},
        {2, {"b", "a", "b", "str"}, {"3", "1", "5", "2", "4"}},
        {2, {"missing", "nope"}, {}},
    };
    for (const row &r : rows) {
        auto got = sz::combine(d, r.op, r.keys);
        EXPECT_EQ(got.members, r.want) << r.op;
        EXPECT_EQ(got.code, static_cast<int64_t>(r.want.size()));
    }
    dict_blob *out = reinterpret_cast<dict_blob *>(8);
    int n = 3;
    const char *missing[] = {"missing"};
    EXPECT_EQ(::dict_sunion(d, 1, missing, &out, &n), 0);
    // An empty combination yields a null array, whereas a random pick of zero members from an
    // existing set yields a non-null one.
    EXPECT_EQ(out, nullptr);
    const char *pair[] = {"a", "zzz"};
    EXPECT_EQ(::dict_sdiff(d, 2, pair, &out, &n), 4);
    EXPECT_NE(out, nullptr);
    std::free(out);
}

TEST_F(SetValues, StoreReplacesTheDestinationEvenWhenItIsASource) {
    sz::sadd(d, "k", {"a", "b", "c"});
    sz::sadd(d, "o", {"c", "b", "d"});
    // The result must be complete before "k" is replaced, since "k" is also read. Its order comes
    // from the old "k", which gives b, c and not the c, b of "o".
    EXPECT_EQ(sz::sstore(d, "k", 1, {"k", "o"}), 2);
    EXPECT_EQ(sz::set_members(d, "k"), (strings{"b", "c"}));
    EXPECT_EQ(sz::sstore(d, "u", 2, {"o", "k"}), 3);
    EXPECT_EQ(sz::set_members(d, "u"), (strings{"c", "b", "d"}));

    dict_set_string(d, "str", "v", 1, 0);
    EXPECT_EQ(sz::sstore(d, "str", 1, {"k", "missing"}), 0);  // empty result deletes even another kind
    EXPECT_EQ(dict_key_type(d, "str"), TYPE_NONE);
}

TEST_F(SetValues, ScanPagesByPosition) {
    strings ms;
    for (int i = 0; i < 25; ++i) ms.push_back("m" + std::to_string(i));
    sz::sadd(d, "s", ms);
    // The cursor is a position: pages start at 0, 10 and 20, the last holds the remaining five,
    // and a returned 0 means the scan is finished.
    auto p1 = sz::sscan(d, "s", 0, 10);
    auto p2 = sz::sscan(d, "s", p1.cursor, 10);
    auto p3 = sz::sscan(d, "s", p2.cursor, 10);
    EXPECT_EQ(p1.members.size(), 10u);
    EXPECT_EQ(p1.cursor, 10u);
    EXPECT_EQ(p2.cursor, 20u);
    EXPECT_EQ(p3.members.size(), 5u);
    EXPECT_EQ(p3.cursor, 0u);
    EXPECT_EQ(p3.members.back(), "m24");
    // A count of 0 falls back to a page of ten.
    EXPECT_EQ(sz::sscan(d, "s", 0, 0).members.size(), 10u);
    auto past = sz::sscan(d, "s", 25, 10);
    EXPECT_TRUE(past.members.empty());
    EXPECT_EQ(past.cursor, 0u);
    // Removals shift later positions down, as in a flat array.
    sz::srem(d, "s", {"m0", "m1"});
    EXPECT_EQ(sz::sscan(d, "s", 10, 1).members, strings{"m12"});
}

TEST_F(SetValues, IntersectionSize) {
    sz::sadd(d, "a", {"1", "2", "3", "4", "5", "6"});
    sz::sadd(d, "b", {"5", "4", "3", "2", "1"});
    // Five members are common, but a limit of 1 stops the count at 1, while a limit of 0 counts
    // them all. The second value of the pair becomes 1 when a key holds another kind, even if an
    // earlier key is missing.
    EXPECT_EQ(sz::sintercard(d, {"a", "b"}, 1), (std::pair<int64_t, int>{1, 0}));
    EXPECT_EQ(sz::sintercard(d, {"a", "b"}, 0), (std::pair<int64_t, int>{5, 0}));
    EXPECT_EQ(sz::sintercard(d, {"a", "missing"}, 0), (std::pair<int64_t, int>{0, 0}));
    dict_set_string(d, "str", "v", 1, 0);
    EXPECT_EQ(sz::sintercard(d, {"missing", "str"}, 0), (std::pair<int64_t, int>{0, 1}));
}

TEST_F(SetValues, CopyIsIndependentAndChargedForExactCapacity) {
    sz::sadd(d, "s", {"a", "bb", "ccc"});
    const uint64_t before = d->used_memory;
    ASSERT_EQ(dict_copy(d, "s", "t", 0), 1);
    // The copy pays for three slots, not the four its source has, so the next add must grow it.
    EXPECT_EQ(d->used_memory, before + fresh_set_charge("t") + 3 * 16 + 17 + 18 + 19);
    sz::sadd(d, "t", {"d"});  // capacity 3 is full: 3 -> 6 slots
    EXPECT_EQ(sz::set_members(d, "s"), (strings{"a", "bb", "ccc"}));
    EXPECT_EQ(sz::set_members(d, "t"), (strings{"a", "bb", "ccc", "d"}));
    EXPECT_EQ(d->used_memory, before + fresh_set_charge("t") + 6 * 16 + 17 + 18 + 19 + 17);
    dict_del(d, "t");
    // Returning to the earlier reading shows that the copy owned all its members and that deleting
    // it took nothing from the source.
    EXPECT_EQ(d->used_memory, before);
}

TEST_F(SetValues, StringWriteOverASetReleasesTheSet) {
    const uint64_t before = d->used_memory;
    sz::sadd(d, "s", {"a", "b"});
    dict_set_string(d, "s", "v", 1, 0);
    EXPECT_EQ(dict_key_type(d, "s"), TYPE_STRING);
    dict_del(d, "s");
    EXPECT_EQ(d->used_memory, before);
}

TEST_F(SetValues, LargeSetKeepsOrderThroughManyRemovals) {
    constexpr int kN = 50000;
    strings ms;
    for (int i = 0; i < kN; ++i) ms.push_back(std::to_string(i));
    // At this size removal has to close 25000 gaps spread evenly through the set, and lookups and
    // scans must still agree on positions afterwards. The member at position i is then 2i + 1, so
    // the scan from 100 starts at "201".
    ASSERT_EQ(sz::sadd(d, "s", ms), kN);
    strings odd;
    strings even;
    for (int i = 0; i < kN; ++i) (i % 2 ? odd : even).push_back(ms[i]);
    ASSERT_EQ(sz::srem(d, "s", even), kN / 2);
    EXPECT_EQ(dict_scard(d, "s"), kN / 2);
    EXPECT_EQ(sz::set_members(d, "s"), odd);
    EXPECT_EQ(sz::sismember(d, "s", "0"), 0);
    EXPECT_EQ(sz::sismember(d, "s", "1"), 1);
    EXPECT_EQ(sz::sscan(d, "s", 100, 2).members, (strings{odd[100], odd[101]}));
}

}  // namespace

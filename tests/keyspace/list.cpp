// List values: orders, positions, result codes and accounting.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_store.h"
#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"

// The C codes, with keys that may hold any bytes.
using namespace tolve::c_api;

namespace {

using strings = std::vector<std::string>;

// Checks the order of list elements, the positions and result codes of the calls, and the bytes
// they charge to used_memory. Tests fill a list with rpush_all or single pushes, change it, and
// compare the whole content through range. Popped elements go through take, which copies them into
// strings and frees the blobs, so a result may be taken only once. Accounting tests compare
// used_memory with a reading made before the step, which must not have other store calls in
// between.
class ListTest : public tolve::test::StoreTest {
  protected:
    void rpush_all(const char *key, const strings &items) {
        // A failed ASSERT returns from this helper only: the remaining pushes are skipped but the
        // calling test goes on.
        for (auto &s : items) ASSERT_GT(dict_rpush(d, key, s.data(), s.size()), 0);
    }
    strings range(const char *key, int start = 0, int stop = -1) {
        dict_blob *out = nullptr;
        int n = 0;
        int r = dict_lrange(d, key, start, stop, &out, &n);
        strings got = tolve::test::blob_strings(out, n);
        // Here the elements belong to the caller as well as the array, so n must be the count the
        // call reported; the strings are copied out first.
        tolve::test::free_owned_blobs(out, n);
        EXPECT_EQ(r, n);
        return got;
    }
    strings take(dict_blob *out, int n) {
        strings got = tolve::test::blob_strings(out, n);
        tolve::test::free_owned_blobs(out, n);
        return got;
    }
};

TEST_F(ListTest, PushesBuildTheListFromEitherEnd) {
    for (const char *s : {"a", "b", "c"}) dict_lpush(d, "l", s, 1);
    for (const char *s : {"a", "b", "c"}) dict_rpush(d, "r", s, 1);
    EXPECT_EQ(range("l"), (strings{"c", "b", "a"}));
    EXPECT_EQ(range("r"), (strings{"a", "b", "c"}));
    EXPECT_EQ(dict_llen(d, "l"), 3);
    EXPECT_EQ(dict_key_type(d, "l"), TYPE_LIST);
    EXPECT_EQ(dict_key_count(d, "r"), 3);
}

TEST_F(ListTest, SlotCapacityGrowsFourEightSixteenThirtyTwo) {
    // Element "x" costs 1 + 16; the key "k" costs 1 + 152 once.
    struct step {
        int pushes;      // pushes made so far after this step
        uint64_t slots;  // slot charge added by this step
    };
    // A slot costs 16 bytes: 4 slots charge 64, growth to 8 adds 64, to 16 adds 128 and to 32 adds
    // 256. Pushes 1, 5, 9 and 17 are the first to need each capacity. After 17 pushes the total is
    // 153 + 512 + 17 * 17 = 954.
    const step steps[] = {{1, 64}, {5, 64}, {9, 128}, {17, 256}};
    uint64_t before = d->used_memory;
    int done = 0;
    uint64_t slot_total = 0;
    for (const step &s : steps) {
        for (; done < s.pushes; ++done) dict_lpush(d, "k", "x", 1);
        slot_total += s.slots;
        EXPECT_EQ(d->used_memory - before, 153 + slot_total + 17u * static_cast<uint64_t>(done)) << s.pushes;
    }
}

TEST_F(ListTest, HeadAndTailWorkTogetherAcrossGrowth) {
    // Mixed ends exercise the wrap-around of the slots.
    strings want;
    // want mirrors the list: one push in three goes to the head, the others to the tail, and every
    // fifth step pops the head. Pushes outrun pops, so the list reaches 33 elements just before
    // the last pop and has crossed 4, 8, 16 and 32 on the way, with the head moved in both
    // directions.
    for (int i = 0; i < 40; ++i) {
        std::string s = std::to_string(i);
        if (i % 3 == 0) {
            dict_lpush(d, "k", s.data(), s.size());
            want.insert(want.begin(), s);
        } else {
            dict_rpush(d, "k", s.data(), s.size());
            want.push_back(s);
        }
        if (i % 5 == 4) {
            uint64_t len = 0;
            char *p = dict_lpop(d, "k", &len);
            EXPECT_EQ(std::string(p, len), want.front());
            std::free(p);
            want.erase(want.begin());
        }
    }
    EXPECT_EQ(range("k"), want);
}

TEST_F(ListTest, RangeBounds) {
    rpush_all("k", {"0", "1", "2", "3", "4"});
    struct row {
        int start, stop;
        strings want;
    };
    // Both ends are inclusive, and a negative index counts from the end, so -2 in five elements is
    // index 3. Ends outside the list are clamped, down to INT_MIN and up to INT_MAX. A start
    // behind the stop, such as -1 to -2 (4 to 3), or past the last element gives an empty result.
    const row rows[] = {{-2, -1, {"3", "4"}}, {-100, 100, {"0", "1", "2", "3", "4"}},
                        {3, 1, {}},           {0, 0, {"0"}},
                        {4, 10, {"4"}},       {5, 10, {}},
                        {-1, -2, {}},         {INT_MIN, INT_MAX, {"0", "1", "2", "3", "4"}}};
    for (const row &r : rows) EXPECT_EQ(range("k", r.start, r.stop), r.want) << r.start << " " << r.stop;
}

TEST_F(ListTest, RemoveCountsAndDirections) {
    struct row {
        int count;
        strings before, after;
        int removed;
    };
    // A positive count removes from the head, a negative one from the tail, and 0 removes all
    // matches. With -2 on v v x v, indexes 3 and 1 go and v x stays. A count above the number of
    // matches removes them all, but INT_MIN, whose magnitude does not fit in an int, removes
    // nothing.
    const row rows[] = {{-1, {"v", "x", "v"}, {"v", "x"}, 1}, {0, {"v", "x", "v"}, {"x"}, 2},
                        {1, {"v", "x", "v"}, {"x", "v"}, 1},  {-2, {"v", "v", "x", "v"}, {"v", "x"}, 2},
                        {5, {"v", "x", "v"}, {"x"}, 2},       {INT_MIN, {"v", "x", "v"}, {"v", "x", "v"}, 0}};
    for (const row &r : rows) {
        dict_del(d, "k");
        rpush_all("k", r.before);
        EXPECT_EQ(dict_lrem(d, "k", r.count, "v", 1), r.removed) << r.count;
        EXPECT_EQ(range("k"), r.after) << r.count;
    }
}

TEST_F(ListTest, RemoveEmptyElementsFromTheTail) {
    rpush_all("k", {"a", "", "b", ""});
    // A length of 0 matches only the empty elements; it is no wildcard, so a and b stay.
    EXPECT_EQ(dict_lrem(d, "k", -2, "", 0), 2);
    EXPECT_EQ(range("k"), (strings{"a", "b"}));
}

TEST_F(ListTest, EveryRemovalFormRestoresTheAccounting) {
    // + key + 152, + 64 for four slots, + 26 for the element; all of it
    // comes back when the emptied record is freed.
    const uint64_t base = d->used_memory;
    const char *key = "key";
    const std::string ten = "0123456789";
    auto fill = [&] {
        // The result 1 also proves that the previous removal left no list behind, since a leftover
        // would make the length 2.
        ASSERT_EQ(dict_rpush(d, key, ten.data(), ten.size()), 1);
        ASSERT_EQ(d->used_memory, base + 3 + 152 + 64 + 26);
    };
    auto check_gone = [&](const char *how) {
        EXPECT_EQ(d->used_memory, base) << how;
        EXPECT_EQ(d->count, 0u) << how;
        EXPECT_EQ(dict_llen(d, key), 0) << how;
    };
    uint64_t len;
    dict_blob *out;
    int n;
    fill();
    std::free(dict_lpop(d, key, &len));
    check_gone("lpop");
    fill();
    std::free(dict_rpop(d, key, &len));
    check_gone("rpop");
    fill();
    EXPECT_EQ(dict_lpop_count(d, key, 10, &out, &n), 1);
    take(out, n);
    check_gone("lpop_count");
    fill();
    EXPECT_EQ(dict_rpop_count(d, key, 1, &out, &n), 1);
    take(out, n);
    check_gone("rpop_count");
    fill();
    const char *keys[] = {key};
    // dict_lmpop returns the index of the key it popped from, so 0 is success here and not an
    // empty result.
    EXPECT_EQ(dict_lmpop(d, 1, keys, 1, 1, &out, &n), 0);
    take(out, n);
    check_gone("lmpop");
    fill();
    EXPECT_EQ(dict_lrem(d, key, 0, ten.data(), ten.size()), 1);
    check_gone("lrem");
}

TEST_F(ListTest, PopWithCountTakesWhatThereIsInPopOrder) {
    rpush_all("k", {"a", "b", "c"});
    dict_blob *out = nullptr;
    int n = 0;
    EXPECT_EQ(dict_rpop_count(d, "k", 2, &out, &n), 2);
    EXPECT_EQ(take(out, n), (strings{"c", "b"}));
    // Only a is left after the two tail pops, so the list becomes a, d, e. Asking for 10 takes
    // those three and removes the key.
    rpush_all("k", {"d", "e"});
    EXPECT_EQ(dict_lpop_count(d, "k", 10, &out, &n), 3);
    EXPECT_EQ(take(out, n), (strings{"a", "d", "e"}));
    EXPECT_EQ(dict_key_type(d, "k"), TYPE_NONE);
    EXPECT_EQ(dict_lpop_count(d, "k", 3, &out, &n), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0);
    rpush_all("k", {"a"});
    // A count of 0 or less pops nothing and leaves the list in place; the length check below
    // confirms it.
    EXPECT_EQ(dict_lpop_count(d, "k", 0, &out, &n), 0);
    EXPECT_EQ(dict_lpop_count(d, "k", -3, &out, &n), 0);
    EXPECT_EQ(dict_llen(d, "k"), 1);
}

TEST_F(ListTest, EmptyElementIsAValueNotAbsence) {
    rpush_all("k", {"", "x"});
    // Preset so that the zero below must come from the call. The pointer tells an empty element
    // from a missing key, because the length is 0 in both cases.
    uint64_t len = 99;
    char *p = dict_lpop(d, "k", &len);
    ASSERT_NE(p, nullptr);  // an existing empty element, unlike a missing key
    EXPECT_EQ(len, 0u);
    std::free(p);
    char *idx = nullptr;
    EXPECT_EQ(dict_lindex(d, "k", 0, &idx, &len), 1);
    EXPECT_EQ(std::string(idx, len), "x");
    std::free(idx);
    dict_lpush(d, "k", "", 0);
    EXPECT_EQ(dict_lindex(d, "k", 0, &idx, &len), 1);
    EXPECT_NE(idx, nullptr);
    EXPECT_EQ(len, 0u);
    std::free(idx);
    len = 99;
    EXPECT_EQ(dict_lpop(d, "missing", &len), nullptr);
    EXPECT_EQ(len, 0u);
}

TEST_F(ListTest, IndexAndSet) {
    rpush_all("k", {"a", "b", "c"});
    struct row {
        int index;
        int found;
        std::string value;
    };
    const row rows[] = {{0, 1, "a"}, {2, 1, "c"}, {-1, 1, "c"}, {-3, 1, "a"}, {3, 0, ""}, {-4, 0, ""}};
    for (const row &r : rows) {
        char *out = nullptr;
        uint64_t len = 0;
        EXPECT_EQ(dict_lindex(d, "k", r.index, &out, &len), r.found) << r.index;
        EXPECT_EQ(std::string(out ? out : "", len), r.value) << r.index;
        std::free(out);
    }
    uint64_t before = d->used_memory;
    // Index -2 of three elements is b, and growing it from 1 to 4 bytes charges the 3 extra. The
    // codes differ by cause: 1 for done, -1 for an index out of range, 0 for a missing key.
    EXPECT_EQ(dict_lset(d, "k", -2, "BBBB", 4), 1);
    EXPECT_EQ(d->used_memory, before + 3);
    EXPECT_EQ(dict_lset(d, "k", 3, "z", 1), -1);
    EXPECT_EQ(dict_lset(d, "missing", 0, "z", 1), 0);
    EXPECT_EQ(range("k"), (strings{"a", "BBBB", "c"}));
}

TEST_F(ListTest, InsertBeforeAndAfterThePivot) {
    rpush_all("k", {"a", "p", "b", "p"});
    // The third argument picks the side, 1 for before and 0 for after, and only the first match
    // serves as pivot. The list goes from a p b p to a x p b p, then to a x p y b p. An absent
    // pivot gives -1, a missing key 0.
    EXPECT_EQ(dict_linsert(d, "k", 1, "p", 1, "x", 1), 5);
    EXPECT_EQ(dict_linsert(d, "k", 0, "p", 1, "y", 1), 6);
    EXPECT_EQ(range("k"), (strings{"a", "x", "p", "y", "b", "p"}));
    EXPECT_EQ(dict_linsert(d, "k", 1, "nope", 4, "x", 1), -1);
    EXPECT_EQ(dict_linsert(d, "missing", 1, "p", 1, "x", 1), 0);
    EXPECT_EQ(dict_linsert(d, "k", 0, "", 0, "x", 1), -1);
    // Growing past four slots through inserts charges the slots too.
    uint64_t before = d->used_memory;
    // The fifth element already brought growth to 8 slots, so the seventh fits and costs only its
    // own 1 + 16.
    EXPECT_EQ(dict_linsert(d, "k", 0, "b", 1, "z", 1), 7);
    EXPECT_EQ(d->used_memory, before + 17);
}

TEST_F(ListTest, PositionsByRankCountAndMaxlen) {
    rpush_all("k", {"x", "", "a", "x", "", "x"});
    // dict_lpos is given no buffer size, so the array has room for the 4096 positions it may
    // store.
    int64_t pos[4096];
    int npos = -1;
    auto lpos = [&](const char *e, uint64_t len, int64_t rank, int64_t count, int has_count, int64_t maxlen,
                    int has_maxlen) {
        return dict_lpos(d, "k", e, len, rank, count, has_count, maxlen, has_maxlen, pos, &npos);
    };
    // Without has_count the result is the position itself, or -1. A negative rank searches from
    // the tail, yet positions still count from the head, so rank -1 finds x at 5. Rank 2 skips one
    // match and gives 3; rank 4 fails with only three matches. A maxlen of 3 examines indexes 0 to
    // 2.
    EXPECT_EQ(lpos("", 0, 1, 0, 0, 0, 0), 1);
    EXPECT_EQ(lpos("x", 1, -1, 0, 0, 0, 0), 5);
    EXPECT_EQ(lpos("x", 1, 2, 0, 0, 0, 0), 3);
    EXPECT_EQ(lpos("x", 1, 4, 0, 0, 0, 0), -1);
    EXPECT_EQ(lpos("x", 1, 1, 0, 0, 3, 1), 0);
    EXPECT_EQ(lpos("a", 1, 1, 0, 0, 2, 1), -1);  // beyond maxlen
    EXPECT_EQ(lpos("x", 1, 1, 0, 1, 0, 0), 3);   // count 0: every match
    EXPECT_EQ(std::vector<int64_t>(pos, pos + npos), (std::vector<int64_t>{0, 3, 5}));
    lpos("x", 1, -1, 2, 1, 0, 0);  // the last two, last first
    EXPECT_EQ(std::vector<int64_t>(pos, pos + npos), (std::vector<int64_t>{5, 3}));
    // With has_count the result is the number of matches, so finding nothing gives 0 and not -1.
    EXPECT_EQ(lpos("zz", 2, 1, 5, 1, 0, 0), 0);
    EXPECT_EQ(npos, 0);
    EXPECT_EQ(dict_lpos(d, "missing", "x", 1, 1, 0, 0, 0, 0, pos, &npos), -1);
}

TEST_F(ListTest, PositionsStopStoringAt4096) {
    for (int i = 0; i < 5000; ++i) dict_rpush(d, "k", "m", 1);
    std::vector<int64_t> pos(4096);
    int npos = 0;
    // The result counts all 5000 matches while npos says how many were stored, so a caller must
    // read pos only up to npos.
    EXPECT_EQ(dict_lpos(d, "k", "m", 1, 1, 0, 1, 0, 0, pos.data(), &npos), 5000);
    EXPECT_EQ(npos, 4096);
    EXPECT_EQ(pos[4095], 4095);
}

TEST_F(ListTest, MultiPopTakesTheFirstNonEmptyList) {
    dict_set_string(d, "s", "v", 1, 0);
    rpush_all("b", {"1", "2", "3"});
    const char *keys[] = {"none", "s", "b"};
    dict_blob *out = nullptr;
    int n = 0;
    // The missing key and the string are passed over, so the result is index 2. The fourth
    // argument picks the end: 0 pops the tail, which yields 3, and 1 pops the head.
    EXPECT_EQ(dict_lmpop(d, 3, keys, 0, 0, &out, &n), 2);  // count 0 pops one
    EXPECT_EQ(take(out, n), (strings{"3"}));
    EXPECT_EQ(dict_lmpop(d, 3, keys, 1, 5, &out, &n), 2);
    EXPECT_EQ(take(out, n), (strings{"1", "2"}));
    EXPECT_EQ(dict_lmpop(d, 3, keys, 1, 5, &out, &n), -1);
    EXPECT_EQ(dict_lmpop(d, 0, keys, 1, 5, &out, &n), -1);
}

TEST_F(ListTest, PushToTheEmptyKeyMakesAReachableList) {
    EXPECT_EQ(dict_rpush(d, "", "a", 1), 1);
    // A length of 2 shows that the second push found the same record instead of making another.
    EXPECT_EQ(dict_rpush(d, "", "b", 1), 2);
    EXPECT_EQ(range(""), (strings{"a", "b"}));
    EXPECT_EQ(d->count, 1u);
}

TEST_F(ListTest, PushXOnlyTouchesExistingLists) {
    EXPECT_EQ(dict_lpushx(d, "k", "a", 1), 0);
    EXPECT_EQ(dict_key_type(d, "k"), TYPE_NONE);
    dict_rpush(d, "k", "a", 1);
    EXPECT_EQ(dict_lpushx(d, "k", "b", 1), 2);
    EXPECT_EQ(dict_rpushx(d, "k", "c", 1), 3);
    EXPECT_EQ(range("k"), (strings{"b", "a", "c"}));
}

TEST_F(ListTest, WrongKindAndNullArgumentsChangeNothing) {
    dict_set_string(d, "s", "v", 1, 0);
    const uint64_t mem = d->used_memory;
    dict_blob *out = nullptr;
    int n = 0;
    char *c = nullptr;
    uint64_t len = 7;
    int64_t pos[4];
    const char *keys[] = {"s"};
    EXPECT_EQ(dict_lpush(d, "s", "a", 1), -1);
    EXPECT_EQ(dict_rpush(d, "s", "a", 1), -1);
    EXPECT_EQ(dict_lpushx(d, "s", "a", 1), 0);
    EXPECT_EQ(dict_rpushx(d, "s", "a", 1), 0);
    EXPECT_EQ(dict_llen(d, "s"), -1);
    // The wrong-kind pointer is a marker to compare with, not memory to free, and len keeps its 7.
    // For a null key, further down, the result is null and len becomes 0.
    EXPECT_EQ(dict_lpop(d, "s", &len), DICT_WRONG_KIND);
    EXPECT_EQ(dict_rpop(d, "s", &len), DICT_WRONG_KIND);
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(dict_lpop_count(d, "s", 2, &out, &n), -1);
    EXPECT_EQ(dict_rpop_count(d, "s", 2, &out, &n), -1);
    EXPECT_EQ(dict_lrange(d, "s", 0, -1, &out, &n), -1);
    EXPECT_EQ(dict_lindex(d, "s", 0, &c, &len), -1);
    // -2 is needed here because -1 already means an index out of range and 0 a missing key;
    // dict_linsert and dict_lpos also keep -2 apart from their not-found codes.
    EXPECT_EQ(dict_lset(d, "s", 0, "a", 1), -2);
    EXPECT_EQ(dict_lrem(d, "s", 0, "a", 1), -1);
    EXPECT_EQ(dict_linsert(d, "s", 1, "v", 1, "a", 1), -2);
    EXPECT_EQ(dict_lpos(d, "s", "v", 1, 1, 0, 0, 0, 0, pos, &n), -2);
    EXPECT_EQ(dict_lmpop(d, 1, keys, 1, 1, &out, &n), -1);
    EXPECT_EQ(d->used_memory, mem);

    // Null pointers.
    EXPECT_EQ(dict_lpush(nullptr, "k", "a", 1), -1);
    EXPECT_EQ(dict_lpush(d, nullptr, "a", 1), -1);
    // A null element is refused even with length 0; an empty element needs a non-null pointer.
    EXPECT_EQ(dict_rpush(d, "k", nullptr, 0), -1);
    EXPECT_EQ(dict_lpushx(d, nullptr, "a", 1), 0);
    EXPECT_EQ(dict_llen(d, nullptr), 0);
    EXPECT_EQ(dict_llen(nullptr, "k"), 0);
    len = 5;
    EXPECT_EQ(dict_lpop(d, nullptr, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(dict_rpop(nullptr, "k", nullptr), nullptr);
    EXPECT_EQ(dict_lpop_count(d, "k", 1, nullptr, &n), -1);
    EXPECT_EQ(dict_lpop_count(d, nullptr, 1, &out, &n), 0);
    EXPECT_EQ(dict_lrange(d, "k", 0, 1, &out, nullptr), -1);
    EXPECT_EQ(dict_lrange(nullptr, "k", 0, 1, &out, &n), 0);
    EXPECT_EQ(dict_lindex(d, "k", 0, nullptr, &len), -1);
    EXPECT_EQ(dict_lindex(d, nullptr, 0, &c, &len), 0);
    EXPECT_EQ(dict_lset(d, nullptr, 0, "a", 1), -2);
    EXPECT_EQ(dict_lset(d, "k", 0, nullptr, 1), -2);
    EXPECT_EQ(dict_lrem(d, "k", 0, nullptr, 1), 0);
    EXPECT_EQ(dict_linsert(d, "k", 1, nullptr, 1, "a", 1), -2);
    EXPECT_EQ(dict_lpos(d, nullptr, "v", 1, 1, 0, 0, 0, 0, pos, &n), -1);
    EXPECT_EQ(dict_lmpop(d, 1, nullptr, 1, 1, &out, &n), -1);
    EXPECT_EQ(dict_lmpop(nullptr, 1, keys, 1, 1, &out, &n), -1);
    EXPECT_EQ(d->used_memory, mem);
    EXPECT_EQ(d->count, 1u);
}

TEST_F(ListTest, CopyIsIndependentWithCapacityOfItsLength) {
    rpush_all("src", {"a", "bb", "ccc"});
    uint64_t before = d->used_memory;
    ASSERT_EQ(dict_copy(d, "src", "dst", 0), 1);
    // key 3 + 152, three slots of 16, elements 17 + 18 + 19.
    EXPECT_EQ(d->used_memory - before, 3 + 152 + 48 + 54u);
    // The copy started with exactly as many slots as elements, so this push doubles them: 6 * 16 =
    // 96, plus 17 for d.
    dict_rpush(d, "dst", "d", 1);  // full: grows from 3 to 6 slots
    EXPECT_EQ(d->used_memory - before, 3 + 152 + 96 + 54 + 17u);
    EXPECT_EQ(range("src"), (strings{"a", "bb", "ccc"}));
    EXPECT_EQ(range("dst"), (strings{"a", "bb", "ccc", "d"}));
    dict_del(d, "dst");
    EXPECT_EQ(d->used_memory, before);
}

TEST_F(ListTest, PushEvictsAndStillReportsItsLength) {
    dict_set_max_memory(d, 1);
    dict_set_string(d, "old", "v", 1, 0);
    std::string big(2 << 20, 'x');
    // The result is the length the push reached, not proof that the key still exists: eviction has
    // removed the list by the time the call returns.
    EXPECT_EQ(dict_rpush(d, "k", big.data(), big.size()), 1);
    EXPECT_EQ(d->count, 0u);  // the list alone is over the limit, so it went too
}

}  // namespace

// Sorted-set values: order and ties, the ZADD flag rules, ranks and score
// ranges, pops, range removals and stores, random members, accounting and
// bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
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
using scores = std::vector<double>;
namespace sz = tolve::szcalls;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each test gets its own dict, created with the fixture and destroyed with it, so the same short
// key names can be reused and memory figures don't depend on other tests.
class ZsetValues : public ::testing::Test {
  protected:
    dict *d = dict_create(0);
    ~ZsetValues() override { dict_destroy(d); }

    // Inserts with no flags and expects the result 1, which only a new member gives, so it can't
    // be used to update one. The ASSERT leaves this helper alone on failure; the calling test
    // carries on.
    void add(const std::string &k, std::initializer_list<std::pair<std::string, double>> items) {
        for (auto &[m, s] : items) ASSERT_EQ(sz::zadd(d, k, 0, m, s).first, 1) << m;
    }
    // Members in stored order, lowest first, which makes it the usual check that an item sits at
    // the right place.
    strings members(const std::string &k) { return sz::zitems(d, k).members; }
};

TEST_F(ZsetValues, EqualScoresOrderByMemberBytes) {
    // "c" comes first by its score of 0, then the tie at 1 is settled by name, whatever the order
    // of insertion.
    add("z", {{"b", 1}, {"a", 1}, {"c", 0}});
    EXPECT_EQ(members("z"), (strings{"c", "a", "b"}));
    add("z", {{"ab", 1}});
    EXPECT_EQ(members("z"), (strings{"c", "a", "ab", "b"}));
    // Bytes compare unsigned, and a prefix sorts first.
    const std::string nul("\0", 1), nul_a("\0a", 2);
    // With equal scores the bytes alone decide. A signed comparison would read "\xff" as -1 and
    // put it before "\x01". The NUL strings are built with explicit lengths because a plain
    // literal would end at the first NUL.
    add("u", {{"\xff", 0}, {nul_a, 0}, {"\x01", 0}, {"", 0}, {nul, 0}});
    EXPECT_EQ(members("u"), (strings{"", nul, nul_a, "\x01", "\xff"}));
}

TEST_F(ZsetValues, AddChargesSlotsAndMembersAndUpdatesLeaveMemoryAlone) {
    const uint64_t before = d->used_memory;
    add("z", {{"a", 1}, {"b", 1}});
    // Two items already take 4 slots of 24 bytes, and a member costs 16 bytes plus its length, so
    // a one-byte member is 17. The total here is 1 + 152 + 96 + 34 = 283.
    EXPECT_EQ(d->used_memory, before + 1 + 152 + 4 * 24 + 17 + 17);
    const uint64_t two = d->used_memory;
    // The pair is the result and the out value: 0 because nothing was inserted, 1.0 because the
    // score changed. Going from 1 to 5 leaves "b" last, while the next update takes "a" from 1 to
    // 9 and past it.
    EXPECT_EQ(sz::zadd(d, "z", 0, "b", 5), (std::pair{0, 1.0}));
    EXPECT_EQ(members("z"), (strings{"a", "b"}));
    EXPECT_EQ(sz::zadd(d, "z", 0, "a", 9), (std::pair{0, 1.0}));
    EXPECT_EQ(members("z"), (strings{"b", "a"}));
    EXPECT_EQ(d->used_memory, two);
    add("z", {{"c", 0}, {"d", 0}, {"e", 0}});  // fifth item: 4 -> 8 slots
    // Growth adds 4 slots (96 bytes) and three one-byte members (51), so 147 in all. A change of
    // growth policy or item size shows up here.
    EXPECT_EQ(d->used_memory, two + 4 * 24 + 3 * 17);
    dict_del(d, "z");
    EXPECT_EQ(d->used_memory, before);
}

// One ZADD call and its outcome. Without INCR, out is 1.0 when the call took effect and 0.0 when
// it didn't; with INCR it is the new score. The result is 1 for an insert, and for an existing
// member only with CH or INCR.
struct flag_case {
    const char *what;
    int flags;
    double old_score;  // NAN: member absent
    double score;
    int result;
    double out;
    double stored;  // NAN: member absent afterwards
};

TEST_F(ZsetValues, FlagRules) {
    const double absent = std::nan("");
    // The INCR rows pin down that the conditions don't apply to increments: under GT, 5 + -2
    // stores 3 although that is lower. CH also makes an unchanged score count as 1, but not when
    // GT has refused it.
    const flag_case cases[] = {
        {"plain insert", 0, absent, 2, 1, 1.0, 2},
        {"plain update", 0, 5, 3, 0, 1.0, 3},
        {"plain same score", 0, 5, 5, 0, 0.0, 5},
        {"CH same score counts", ZADD_CH, 5, 5, 1, 1.0, 5},
        {"CH update", ZADD_CH, 5, 3, 1, 1.0, 3},
        {"NX existing", ZADD_NX, 5, 3, 0, 0.0, 5},
        {"NX absent", ZADD_NX, absent, 3, 1, 1.0, 3},
        {"XX absent", ZADD_XX, absent, 3, 0, 0.0, absent},
        {"XX existing", ZADD_XX, 5, 3, 0, 1.0, 3},
        {"GT lower refused", ZADD_GT, 5, 3, 0, 0.0, 5},
        {"GT equal refused", ZADD_GT | ZADD_CH, 5, 5, 0, 0.0, 5},
        {"GT higher", ZADD_GT, 5, 7, 0, 1.0, 7},
        {"GT higher CH", ZADD_GT | ZADD_CH, 5, 7, 1, 1.0, 7},
        {"GT absent inserts", ZADD_GT, absent, -1, 1, 1.0, -1},
        {"LT higher refused", ZADD_LT, 5, 7, 0, 0.0, 5},
        {"LT lower", ZADD_LT | ZADD_CH, 5, 3, 1, 1.0, 3},
        {"GT and LT never update", ZADD_GT | ZADD_LT, 5, 7, 0, 0.0, 5},
        {"INCR existing", ZADD_INCR, 5, 2, 1, 7.0, 7},
        {"INCR absent", ZADD_INCR, absent, 2, 1, 2.0, 2},
        {"NX INCR existing still increments", ZADD_NX | ZADD_INCR, 5, 2, 1, 7.0, 7},
        {"XX INCR absent still inserts", ZADD_XX | ZADD_INCR, absent, 2, 1, 2.0, 2},
        {"GT INCR lower still applies", ZADD_GT | ZADD_INCR, 5, -2, 1, 3.0, 3},
    };
    for (const flag_case &c : cases) {
        dict_del(d, "z");
        // The second member keeps the key alive, so rows with an absent member test a set that
        // lacks it and not a missing key. Its score of 4 also gives updates from 5 to 3 a
        // neighbour to move past.
        add("z", {{"other", 4}});
        if (!std::isnan(c.old_score)) add("z", {{"m", c.old_score}});
        EXPECT_EQ(sz::zadd(d, "z", c.flags, "m", c.score), (std::pair{c.result, c.out})) << c.what;
        auto [found, s] = sz::zscore(d, "z", "m");
        // NaN never equals itself, so absence has to be tested with isnan; an equality check would
        // take these rows for present members.
        EXPECT_EQ(found, std::isnan(c.stored) ? 0 : 1) << c.what;
        if (found) {
            EXPECT_EQ(s, c.stored) << c.what;
        }
    }
}

TEST_F(ZsetValues, XXOnAMissingKeyLeavesAnEmptySetThatZremDeletes) {
    // The key is created before XX turns the insert down, which is why a set with no members can
    // exist.
    EXPECT_EQ(sz::zadd(d, "z", ZADD_XX, "m", 1), (std::pair{0, 0.0}));
    EXPECT_EQ(dict_key_type(d, "z"), TYPE_ZSET);
    EXPECT_EQ(dict_zcard(d, "z"), 0);
    EXPECT_EQ(sz::zrange(d, "z", 0, -1, false, false).code, 0);
    // Nothing is removed and the count is 0, yet the key goes away because the set is empty after
    // the call.
    EXPECT_EQ(sz::zrem(d, "z", {"nothing"}), 0);
    EXPECT_EQ(dict_key_type(d, "z"), TYPE_NONE);
}

TEST_F(ZsetValues, IncrementsCanReachInfinityWhichSortsOutside) {
    add("z", {{"big", 1e308}, {"mid", 0}, {"low", -1e308}});
    double out = 0;
    // 1e308 + 1e308 is beyond the largest double, about 1.8e308, so the sum becomes infinity and
    // is stored as a valid score.
    EXPECT_EQ(dict_zincrby(d, "z", "big", 3, &out, 1e308), 1);
    EXPECT_EQ(out, kInf);
    EXPECT_EQ(dict_zincrby(d, "z", "low", 3, &out, -1e308), 1);
    EXPECT_EQ(out, -kInf);
    // A finite score close to the limit still sorts below "big", which now stands at infinity.
    add("z", {{"top", 1.7e308}});
    EXPECT_EQ(members("z"), (strings{"low", "mid", "top", "big"}));
    EXPECT_EQ(dict_zcount(d, "z", 0, 0, -kInf, kInf), 4);
    // The upper bound is exclusive, so "big" at infinity drops out and only "mid" and "top" count.
    // In the call before, both infinite bounds are inclusive and take in the whole set.
    EXPECT_EQ(dict_zcount(d, "z", 0, 1, 0, kInf), 2);
    EXPECT_EQ(sz::zrangebyscore(d, "z", false, 1, 0, 0, 1.7e308, kInf, 0).members, strings{"big"});
    int64_t rank = -1;
    EXPECT_EQ(dict_zrank(d, "z", "big", 3, 1, &rank, nullptr), 1);
    // Ranks are counted from the highest score here, so the infinite member is at 0.
    EXPECT_EQ(rank, 0);
}

TEST_F(ZsetValues, NaNScoresAreRefused) {
    const double nan = std::nan("");
    // The refusal comes before the key is created; otherwise an empty set would be left behind as
    // with XX.
    EXPECT_EQ(sz::zadd(d, "z", 0, "m", nan).first, 0);
    EXPECT_EQ(dict_key_type(d, "z"), TYPE_NONE);
    add("z", {{"m", kInf}});
    double out = 0;
    // Infinity plus minus infinity is NaN. The call reports that through out and returns 0, and
    // the stored score keeps its old value.
    EXPECT_EQ(dict_zincrby(d, "z", "m", 1, &out, -kInf), 0);
    EXPECT_TRUE(std::isnan(out));
    EXPECT_EQ(sz::zscore(d, "z", "m"), (std::pair{1, kInf}));
    // A NaN bound selects nothing, even though the member's infinite score equals the other bound.
    EXPECT_EQ(dict_zcount(d, "z", 0, 0, nan, kInf), 0);
    dict_set_string(d, "str", "v", 1, 0);
    EXPECT_EQ(sz::zadd(d, "str", 0, "m", nan).first, -1);  // the kind is still reported first
}

TEST_F(ZsetValues, RankRanges) {
    add("z", {{"a", 1}, {"b", 2}, {"c", 3}});
    struct row {
        int64_t start, stop;
        bool reverse;
        // Negative positions count from the end of the order asked for: reversed, the list is c,
        // b, a, so -2..-1 gives b, a. Positions outside the set are clamped, but a stop of -4 on
        // three items lies before the start and gives nothing.
        strings want;
    } rows[] = {
        {0, -1, false, {"a", "b", "c"}}, {5, 10, false, {}},      {1, 100, false, {"b", "c"}}, {0, 0, true, {"c"}},
        {-2, -1, true, {"b", "a"}},      {-100, 0, false, {"a"}}, {2, 1, false, {}},           {0, -4, false, {}},
    };
    for (const row &r : rows)
        EXPECT_EQ(sz::zrange(d, "z", r.start, r.stop, r.reverse, false).members, r.want)
            << r.start << ".." << r.stop << (r.reverse ? " rev" : "");
    auto with = sz::zrange(d, "z", 0, 1, true, true);
    EXPECT_EQ(with.scores, (scores{3, 2}));
    // Scores are filled in only on request, so the list stays empty although members were found.
    EXPECT_TRUE(sz::zrange(d, "z", 0, 1, false, false).scores.empty());
}

TEST_F(ZsetValues, ScoreRanges) {
    // "c" and "d" share the score 3, so an exclusive maximum of 3 must drop both of them.
    add("z", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 3}});
    struct row {
        bool reverse, min_ex, max_ex;
        int64_t offset;
        double min, max;
        int64_t limit;
        // A limit of 0 or -1 means no limit, and a negative offset acts as 0. The offset follows
        // the direction: in reverse, 2..3 gives d, c, b, so offset 1 with limit 1 leaves c.
        strings want;
    } rows[] = {
        {false, false, true, 0, 1, 3, 0, {"a", "b"}},   {false, true, false, 0, 1, 3, 0, {"b", "c", "d"}},
        {false, false, false, 0, 5, 1, 0, {}},          {false, false, false, 1, 1, 3, 0, {"b", "c", "d"}},
        {false, false, false, -3, 1, 3, 2, {"a", "b"}}, {false, false, false, 1, 1, 3, 2, {"b", "c"}},
        {false, false, false, 4, 1, 3, 0, {}},          {true, false, false, 0, 1, 3, 0, {"d", "c", "b", "a"}},
        {true, false, false, 1, 2, 3, 1, {"c"}},        {false, false, false, 0, -kInf, kInf, -1, {"a", "b", "c", "d"}},
    };
    for (const row &r : rows) {
        auto got = sz::zrangebyscore(d, "z", r.reverse, r.min_ex, r.max_ex, r.offset, r.min, r.max, r.limit);
        EXPECT_EQ(got.members, r.want) << r.min << ".." << r.max << " off " << r.offset << " lim " << r.limit;
        // The return code is the number of items handed back, after offset and limit.
        EXPECT_EQ(got.code, static_cast<int64_t>(r.want.size()));
    }
    EXPECT_EQ(dict_zcount(d, "z", 0, 1, 1, 3), 2);
    EXPECT_EQ(dict_zcount(d, "z", 1, 1, 1, 3), 1);
    EXPECT_EQ(dict_zcount(d, "z", 0, 0, 3, 3), 2);
    EXPECT_EQ(dict_zcount(d, "missing", 0, 0, 0, 9), 0);
}

TEST_F(ZsetValues, RanksAndScores) {
    add("z", {{"a", 1}, {"b", 2}, {"c", 3}});
    int64_t rank = -1;
    double score = -1;
    EXPECT_EQ(dict_zrank(d, "z", "b", 1, 0, &rank, &score), 1);
    EXPECT_EQ(rank, 1);
    EXPECT_EQ(score, 2);
    EXPECT_EQ(dict_zrank(d, "z", "a", 1, 1, &rank, &score), 1);
    // The reverse rank is the count minus one minus the forward rank: 3 - 1 - 0 = 2 for "a".
    EXPECT_EQ(rank, 2);
    EXPECT_EQ(dict_zrank(d, "z", "x", 1, 0, &rank, &score), 0);
    // A member that isn't found resets both outputs to 0, so only the return value tells it from a
    // real rank 0.
    EXPECT_EQ(rank, 0);
    EXPECT_EQ(score, 0.0);

    const char *ms[] = {"c", "x", "a"};
    uint64_t ls[] = {1, 1, 1};
    double ss[3] = {-1, -1, -1};
    int found[3] = {-1, -1, -1};
    // The return value 0 means success and not a number of hits. The found flags separate an
    // absent "x", whose score is given as 0, from a member that really scores 0.
    EXPECT_EQ(dict_zmscore(d, "z", 3, ms, ls, ss, found), 0);
    EXPECT_EQ((std::vector<int>(found, found + 3)), (std::vector<int>{1, 0, 1}));
    EXPECT_EQ((scores(ss, ss + 3)), (scores{3, 0, 1}));
    EXPECT_EQ(dict_zmscore(d, "z", 3, ms, ls, nullptr, nullptr), 0);
    EXPECT_EQ(dict_zmscore(d, "missing", 3, ms, ls, ss, found), 0);
    // The flags still hold 1, 0, 1 from the first call, so zeros here show that a missing key
    // overwrites them too.
    EXPECT_EQ((std::vector<int>(found, found + 3)), (std::vector<int>{0, 0, 0}));
}

TEST_F(ZsetValues, PopsTakeFromEitherEnd) {
    add("z", {{"a", 1}, {"b", 2}, {"c", 3}});
    // Popping from the top hands items out highest first, the reverse of the stored order.
    auto top = sz::zpop(d, "z", 2, true);
    EXPECT_EQ(top.members, (strings{"c", "b"}));
    EXPECT_EQ(top.scores, (scores{3, 2}));
    EXPECT_EQ(members("z"), strings{"a"});
    add("z", {{"b", 2}});
    // A count above the size takes what there is, and the key is deleted with its last member.
    auto low = sz::zpop(d, "z", 5, false);
    EXPECT_EQ(low.members, (strings{"a", "b"}));
    EXPECT_EQ(dict_key_type(d, "z"), TYPE_NONE);
    EXPECT_EQ(sz::zpop(d, "z", 1, false).code, 0);
}

TEST_F(ZsetValues, RangeRemovals) {
    add("z", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}});
    const uint64_t before = d->used_memory;
    EXPECT_EQ(dict_zremrangebyrank(d, "z", 1, 2), 2);
    // Ranks 1 and 2 are both included, so "b" and "c" go and give back 2 * 17 bytes. The slots
    // remain allocated, so no multiple of 24 is returned.
    EXPECT_EQ(d->used_memory, before - 34);
    EXPECT_EQ(members("z"), (strings{"a", "d", "e"}));
    // The minimum is exclusive and the maximum inclusive: "a" at 1 stays, "d" at 4 goes.
    EXPECT_EQ(dict_zremrangebyscore(d, "z", 1, 0, 1, 4), 1);
    EXPECT_EQ(members("z"), (strings{"a", "e"}));
    EXPECT_EQ(dict_zremrangebyscore(d, "z", 0, 0, 9, 1), 0);
    EXPECT_EQ(dict_zremrangebyrank(d, "z", 0, -1), 2);
    EXPECT_EQ(dict_key_type(d, "z"), TYPE_NONE);
}

TEST_F(ZsetValues, RangeStoreCopiesTheSelectionFirst) {
    add("z", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
    // Source and destination are the same key, so the selection has to be copied before the old
    // value is replaced.
    EXPECT_EQ(dict_zrangestore(d, "z", "z", 1, 2, 0, 0, 0, 0, 0, 0, 0, 0), 2);
    EXPECT_EQ(members("z"), (strings{"b", "c"}));
    EXPECT_EQ(dict_zrangestore(d, "t", "z", 0, 0, 1, 0, 9, 1, 0, 0, 0, 1), 1);  // by score, highest first, limit 1
    EXPECT_EQ(sz::zitems(d, "t").scores, scores{3});
    dict_set_string(d, "str", "v", 1, 0);
    // Ranks 5..9 are past the end, and an empty selection deletes the destination whatever kind it
    // held.
    EXPECT_EQ(dict_zrangestore(d, "str", "z", 5, 9, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(dict_key_type(d, "str"), TYPE_NONE);
    dict_set_string(d, "str", "v", 1, 0);
    // A source of the wrong kind counts as empty, so the earlier contents of "t" are deleted as
    // well.
    EXPECT_EQ(dict_zrangestore(d, "t", "str", 0, -1, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(dict_key_type(d, "t"), TYPE_NONE);
    EXPECT_EQ(::dict_zrangestore(d, nullptr, "z", 0, -1, 0, 0, 0, 0, 0, 0, 0, 0), -1);
}

TEST_F(ZsetValues, RandomMembers) {
    add("one", {{"m", 1}});
    // A negative count draws with repeats and gives exactly that many, even from a single member.
    EXPECT_EQ(sz::zrandmember(d, "one", -3).members, (strings{"m", "m", "m"}));
    add("z", {{"a", 1}, {"b", 2}, {"c", 3}});
    auto all = sz::zrandmember(d, "z", 5);
    // A count above the size returns each member once; sorting keeps the check independent of the
    // order they come in.
    std::sort(all.members.begin(), all.members.end());
    EXPECT_EQ(all.members, (strings{"a", "b", "c"}));
    EXPECT_EQ(sz::zrandmember(d, "z", 0).code, 0);
    // Distinct picks follow the partial shuffle, draw for draw.
    srandom(3);
    size_t idx[] = {0, 1, 2};
    const strings ms = {"a", "b", "c"};
    strings want;
    // Two picks use two draws, random() % 3 and then random() % 2, each swapping the chosen index
    // into place i.
    for (size_t i = 0; i < 2; ++i) {
        std::swap(idx[i], idx[i + static_cast<size_t>(random()) % (3 - i)]);
        want.push_back(ms[idx[i]]);
    }
    // The same seed again makes the call see the same random() sequence. One extra or missing draw
    // inside it would change the picks.
    srandom(3);
    EXPECT_EQ(sz::zrandmember(d, "z", 2).members, want);
    add("e", {{"", 1}});
    dict_blob *out = nullptr;
    int n = 0;
    ASSERT_EQ(dict_zrandmember(d, "e", 1, &out, &n), 1);
    EXPECT_NE(out[0].data, nullptr);  // a copy of the empty member is a real allocation
    EXPECT_EQ(out[0].len, 0u);
    // The caller owns both the bytes of each returned member and the array itself, and releases
    // them with free.
    std::free(out[0].data);
    std::free(out);
}

TEST_F(ZsetValues, ScanPagesByPosition) {
    // Member i has score i, so position and score agree and a page's first score shows where it
    // began.
    for (int i = 0; i < 25; ++i) sz::zadd(d, "z", 0, "m" + std::to_string(100 + i), i);
    auto p1 = sz::zscan(d, "z", 0, 10);
    auto p2 = sz::zscan(d, "z", p1.cursor, 10);
    auto p3 = sz::zscan(d, "z", p2.cursor, 10);
    // The cursor is the next position to read: 10, then 20. The last page holds the remaining 5
    // and returns 0 to mark the end.
    EXPECT_EQ(p1.cursor, 10u);
    EXPECT_EQ(p2.cursor, 20u);
    EXPECT_EQ(p3.cursor, 0u);
    EXPECT_EQ(p3.members.size(), 5u);
    EXPECT_EQ(p2.scores.front(), 10);
    auto none = sz::zscan(d, "missing", 4, 10);
    EXPECT_EQ(none.code, 0);
    // The cursor of 4 passed in isn't handed back: a scan of a missing key is finished at once.
    EXPECT_EQ(none.cursor, 0u);
}

TEST_F(ZsetValues, WrongKindAnswersAsMissingExceptForAdds) {
    dict_set_string(d, "str", "v", 1, 0);
    const char *m[] = {"a"};
    uint64_t l[] = {1};
    double out = -1;
    // The leading :: picks the raw C functions, which take pointers and lengths, so null arguments
    // can be passed. Adds answer -1 for a wrong kind, while the removals and reads below answer 0
    // as if the key were missing.
    EXPECT_EQ(::dict_zadd(d, "str", 0, "a", 1, &out, 1), -1);
    EXPECT_EQ(::dict_zincrby(d, "str", "a", 1, &out, 1), -1);
    EXPECT_EQ(::dict_zadd(d, "z", 0, nullptr, 0, &out, 1), -1);
    EXPECT_EQ(::dict_zadd(d, nullptr, 0, "a", 1, &out, 1), -1);
    EXPECT_EQ(::dict_zrem(d, "str", 1, m, l), 0);
    EXPECT_EQ(::dict_zcard(d, "str"), 0);
    EXPECT_EQ(::dict_zscore(d, "str", "a", 1, &out), 0);
    EXPECT_EQ(out, 0.0);
    EXPECT_EQ(::dict_zremrangebyrank(d, "str", 0, -1), 0);
    EXPECT_EQ(dict_key_type(d, "str"), TYPE_STRING);
    dict_blob *ms = nullptr;
    double *ss = nullptr;
    int n = 0;
    EXPECT_EQ(::dict_zrange(d, "str", 0, -1, 0, 1, nullptr, &ss, &n), -1);
    // A missing output pointer gives -1, whereas a valid call on a missing key would give 0.
    EXPECT_EQ(::dict_zpop(d, "z", 1, 0, &ms, nullptr, &n), -1);
    EXPECT_EQ(::dict_zrandmember(d, "z", 1, &ms, nullptr), -1);
    uint64_t cursor = 5;
    EXPECT_EQ(::dict_zscan(d, nullptr, &cursor, 1, &ms, &ss, &n), 0);
    EXPECT_EQ(cursor, 0u);
    // None of the refused calls above may have created "z".
    EXPECT_EQ(dict_key_type(d, "z"), TYPE_NONE);
}

TEST_F(ZsetValues, CopyIsIndependentAndChargedForExactCapacity) {
    add("z", {{"a", 1}, {"bb", 2}, {"ccc", 3}});
    const uint64_t before = d->used_memory;
    ASSERT_EQ(dict_copy(d, "z", "t", 0), 1);
    // The copy gets exactly 3 slots where growth by insertion would give 4, and 16 bytes plus
    // length per member: 1 + 152 + 72 + 54 = 279.
    EXPECT_EQ(d->used_memory, before + 1 + 152 + 3 * 24 + 17 + 18 + 19);
    sz::zadd(d, "t", 0, "a", 10);
    EXPECT_EQ(sz::zitems(d, "z").scores, (scores{1, 2, 3}));
    // In the copy "a" moves from 1 to 10 and to the end; the source's scores must not follow.
    EXPECT_EQ(members("t"), (strings{"bb", "ccc", "a"}));
    dict_del(d, "t");
    EXPECT_EQ(d->used_memory, before);
}

TEST_F(ZsetValues, LargeSetAgreesWithASortedCopy) {
    constexpr int kN = 20000;
    std::mt19937 rng(11);
    std::map<std::string, double> latest;
    for (int i = 0; i < kN; ++i) {
        // Only 500 different scores for thousands of members force many ties, and repeated names
        // turn some of the adds into updates that move an item.
        double s = static_cast<double>(rng() % 500);
        std::string m = "m" + std::to_string(rng() % 100000);
        sz::zadd(d, "z", 0, m, s);
        latest[m] = s;
    }
    std::vector<std::pair<double, std::string>> want;
    for (auto &[m, s] : latest) want.emplace_back(s, m);
    // Pairs sort by score and then by string, and std::string compares bytes as unsigned, so this
    // is the same order the set keeps.
    std::sort(want.begin(), want.end());
    auto got = sz::zitems(d, "z");
    ASSERT_EQ(got.members.size(), want.size());
    // Every 97th item is checked by position and by rank, which keeps the test short while
    // covering the whole length.
    for (size_t i = 0; i < want.size(); i += 97) {
        EXPECT_EQ(got.members[i], want[i].second);
        int64_t rank = -1;
        dict_zrank(d, "z", want[i].second.data(), want[i].second.size(), 0, &rank, nullptr);
        EXPECT_EQ(rank, static_cast<int64_t>(i));
    }
    auto in_range = std::count_if(want.begin(), want.end(), [](auto &w) { return w.first >= 100 && w.first < 200; });
    EXPECT_EQ(dict_zcount(d, "z", 0, 1, 100, 200), in_range);
}

}  // namespace

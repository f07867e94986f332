// Sorted-set commands over a real connection: exact reply bytes in both
// protocol versions, option forms, score bounds, argument errors, kinds,
// empty and binary members, requests with more than 256 arguments, and the
// memory-limit refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_table.h"
#include "test_client.h"
#include "test_server.h"

namespace tolve::test {
namespace {

using namespace std::string_literals;

// Answers a bad score or increment. A bad range bound gets kBadBound instead, so the two must not
// be swapped in the tables.
constexpr const char *kNotFloat = "-ERR value is not a valid float\r\n";
constexpr const char *kBadBound = "-ERR min or max is not a float\r\n";
// The form without a command name, expected from ZRANK, ZREVRANK and the range reads. The other
// commands here name themselves, see wrong_args.
constexpr const char *kWrongArgs = "-ERR wrong number of arguments\r\n";

// The name goes into the reply unchanged, so callers pass it in lower case even though the
// requests are written in upper case.
std::string wrong_args(const std::string &name) {
    return "-ERR wrong number of arguments for '" + name + "' command\r\n";
}

// Tests run their tables top to bottom against one server, so a row often depends on what earlier
// rows stored. Inserting or moving a row can change the replies expected further down.
class ZsetCommands : public ServerTest {
  protected:
    // Scores rise with the names, so the member at rank n has score n + 1. The key must not hold
    // these members yet, or the reply is not 3. A failed ASSERT_EQ leaves just this helper, and
    // the calling test goes on.
    void add_abc(const std::string &key) {
        ASSERT_EQ(client.cmd({"ZADD", key, "1", "a", "2", "b", "3", "c"}), ":3\r\n");
    }
};

TEST_F(ZsetCommands, AddOptions) {
    // Without CH the reply counts new members; with CH an existing member that passes the
    // conditions counts too, even at an unchanged score, as a does at 1. Member b shows the
    // comparisons: GT lets 2 become 7 but not 0, LT lets 7 become 3 but not 9, and GT with LT
    // together let nothing through.
    const exchange table[] = {
        {{"ZADD", "k", "1", "a", "2", "b"}, ":2\r\n"},
        {{"ZADD", "k", "1", "a"}, ":0\r\n"},
        {{"ZADD", "k", "CH", "1", "a"}, ":1\r\n"},
        {{"ZADD", "k", "XX", "5", "c"}, ":0\r\n"},
        {{"ZSCORE", "k", "c"}, "$-1\r\n"},
        {{"ZADD", "k", "NX", "XX"}, ":0\r\n"},
        {{"ZADD", "k", "NX", "100", "a"}, ":0\r\n"},
        {{"ZSCORE", "k", "a"}, "$1\r\n1\r\n"},
        {{"ZADD", "k", "GT", "0", "b"}, ":0\r\n"},
        {{"ZADD", "k", "gt", "ch", "7", "b"}, ":1\r\n"},
        {{"ZSCORE", "k", "b"}, "$1\r\n7\r\n"},
        {{"ZADD", "k", "LT", "9", "b"}, ":0\r\n"},
        {{"ZADD", "k", "LT", "3", "b"}, ":0\r\n"},
        {{"ZSCORE", "k", "b"}, "$1\r\n3\r\n"},
        {{"ZADD", "k", "GT", "LT", "CH", "1", "b"}, ":0\r\n"},
        {{"ZADD", "k", "INCR", "2", "z"}, "$1\r\n2\r\n"},
        {{"ZADD", "k", "INCR", "0.5", "z"}, "$3\r\n2.5\r\n"},
        {{"ZADD", "k", "NX", "INCR", "1", "a"}, "$1\r\n2\r\n"},
        {{"ZADD", "k", "0.1", "p"}, ":1\r\n"},
        {{"ZSCORE", "k", "p"}, "$19\r\n0.10000000000000001\r\n"},
        {{"ZADD", "k", "-4", "n"}, ":1\r\n"},
        {{"ZSCORE", "k", "n"}, "$2\r\n-4\r\n"},
        {{"ZCARD", "k"}, ":5\r\n"},
    };
    // With INCR the reply is the new score instead of a count, and NX does not hold it back for
    // the existing a. Scores are printed with 17 significant digits, so 0.1 takes 19 bytes, while
    // whole scores have no fraction. The final count of 5 is a, b, z, p and n; XX kept c out.
    run_table(client, table);
}

TEST_F(ZsetCommands, AddErrorsChangeNothing) {
    // All pairs are checked before one is stored: in "1 a x b" the second score is bad, and EXISTS
    // shows that a was not added either. INCR takes exactly one pair, so two pairs or none are an
    // argument-count error. Infinity is refused as a score, and so is 1e999, which is too large
    // for a double.
    const exchange table[] = {
        {{"ZADD", "k"}, wrong_args("zadd")},
        {{"ZADD", "k", "1"}, wrong_args("zadd")},
        {{"ZADD", "k", "1", "a", "2"}, wrong_args("zadd")},
        {{"ZADD", "k", "INCR", "1", "a", "2", "b"}, wrong_args("zadd")},
        {{"ZADD", "k", "INCR", "NX"}, wrong_args("zadd")},
        {{"ZADD", "k", "1", "a", "x", "b"}, kNotFloat},
        {{"ZADD", "k", "inf", "a"}, kNotFloat},
        {{"ZADD", "k", "nan", "a"}, kNotFloat},
        {{"ZADD", "k", "1e999", "a"}, kNotFloat},
        {{"EXISTS", "k"}, ":0\r\n"},
        {{"ZINCRBY", "k", "x", "m"}, kNotFloat},
        {{"ZINCRBY", "k", "1"}, wrong_args("zincrby")},
        {{"EXISTS", "k"}, ":0\r\n"},
    };
    run_table(client, table);
}

TEST_F(ZsetCommands, IncrementAndRemove) {
    // ZINCRBY creates the key and counts from 0, so 2.5 and then -0.5 give 2. In the ZREM of m, x
    // and m again, x is not there and the second m is already gone, hence 1. Removing the last
    // member removes the key itself.
    const exchange table[] = {
        {{"ZINCRBY", "i", "2.5", "m"}, "$3\r\n2.5\r\n"},
        {{"ZINCRBY", "i", "-0.5", "m"}, "$1\r\n2\r\n"},
        {{"ZADD", "i", "1", "n"}, ":1\r\n"},
        {{"ZREM", "i", "m", "x", "m"}, ":1\r\n"},
        {{"ZREM", "i"}, wrong_args("zrem")},
        {{"ZREM", "i", "n"}, ":1\r\n"},
        {{"EXISTS", "i"}, ":0\r\n"},
        {{"ZREM", "missing", "a"}, ":0\r\n"},
        {{"ZCARD", "missing"}, ":0\r\n"},
        {{"ZCARD"}, wrong_args("zcard")},
        {{"ZSCORE", "i"}, wrong_args("zscore")},
    };
    run_table(client, table);
}

TEST_F(ZsetCommands, RanksAndRankRanges) {
    add_abc("r");
    // Negative ranks count from the end, so -2 in three members is rank 1 and "-2 100" gives b and
    // c. Ranks outside the set are clamped, and the 64-bit limits must not wrap round: a smallest
    // start means rank 0, a smallest stop means an empty range.
    const exchange table[] = {
        {{"ZRANK", "r", "a"}, ":0\r\n"},
        {{"ZREVRANK", "r", "a"}, ":2\r\n"},
        {{"ZRANK", "r", "a", "WITHSCORE"}, "*2\r\n:0\r\n$1\r\n1\r\n"},
        {{"ZREVRANK", "r", "c", "other", "withscore"}, "*2\r\n:0\r\n$1\r\n3\r\n"},
        {{"ZRANK", "r", "nope"}, "$-1\r\n"},
        {{"ZRANK", "missing", "a"}, "$-1\r\n"},
        {{"ZRANK", "r"}, kWrongArgs},
        {{"ZREVRANK", "r"}, kWrongArgs},
        {{"ZRANGE", "r", "0", "-1", "WITHSCORES"},
         "*6\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$1\r\n2\r\n$1\r\nc\r\n$1\r\n3\r\n"},
        {{"ZRANGE", "r", "0", "-1", "other"}, "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {{"ZRANGE", "r", "0", "-1", "LIMIT"}, kSyntax},
        {{"ZRANGE", "r", "0", "0", "REV"}, "*1\r\n$1\r\nc\r\n"},
        {{"ZRANGE", "r", "x", "1"}, kNotInteger},
        {{"ZRANGE", "r", "0"}, kWrongArgs},
        {{"ZREVRANGE", "r", "0", "0"}, "*1\r\n$1\r\nc\r\n"},
        {{"ZREVRANGE", "r", "0", "-1"}, "*3\r\n$1\r\nc\r\n$1\r\nb\r\n$1\r\na\r\n"},
        {{"ZREVRANGE", "r", "1"}, kWrongArgs},
        {{"ZRANGE", "r", "5", "10"}, "*0\r\n"},
        {{"ZRANGE", "r", "-2", "100"}, "*2\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {{"ZRANGE", "r", kInt64Min, kInt64Max}, "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {{"ZRANGE", "r", kInt64Max, kInt64Min}, "*0\r\n"},
        {{"ZREVRANGE", "r", kInt64Min, kInt64Min}, "*0\r\n"},
        {{"ZREVRANGE", "r", kInt64Min, "0"}, "*1\r\n$1\r\nc\r\n"},
        {{"ZRANGE", "missing", "0", "-1"}, "*0\r\n"},
    };
    // Extra words are treated differently: the rank commands pass over "other" and still find
    // WITHSCORE behind it in either case, and ZRANGE ignores "other" too, but LIMIT without
    // BYSCORE or BYLEX is a syntax error there.
    run_table(client, table);
}

TEST_F(ZsetCommands, ScoreRanges) {
    add_abc("r");
    // A bound is inclusive when plain or after "[", and exclusive after "(". Infinity needs its
    // sign but may be in either case: "+Inf" is accepted, "inf" is not. A lower bound above the
    // upper one gives an empty reply, not an error. The REV form takes the higher bound first.
    const exchange table[] = {
        {{"ZRANGEBYSCORE", "r", "(1", "+inf"}, "*2\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {{"ZRANGEBYSCORE", "r", "-inf", "+inf", "LIMIT", "1", "1"}, "*1\r\n$1\r\nb\r\n"},
        {{"ZRANGEBYSCORE", "r", "-inf", "+inf", "LIMIT", "0", "0"}, "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {{"ZRANGEBYSCORE", "r", "-inf", "+inf", "LIMIT", "-5", "2"}, "*2\r\n$1\r\na\r\n$1\r\nb\r\n"},
        {{"ZRANGEBYSCORE", "r", "-inf", "+inf", "LIMIT", kInt64Min, "1"}, "*1\r\n$1\r\na\r\n"},
        {{"ZRANGEBYSCORE", "r", "-inf", "+inf", "LIMIT", kInt64Max, "1"}, "*0\r\n"},
        {{"ZRANGEBYSCORE", "r", "-inf", "+inf", "LIMIT", "1", kInt64Max}, "*2\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {{"ZREVRANGEBYSCORE", "r", "+inf", "-inf", "LIMIT", "1", kInt64Min}, "*2\r\n$1\r\nb\r\n$1\r\na\r\n"},
        {{"ZRANGEBYSCORE", "r", "-inf", "+inf", "LIMIT", "1"}, kSyntax},
        {{"ZRANGEBYSCORE", "r", "-inf", "+inf", "LIMIT", "x", "1"}, kNotInteger},
        {{"ZRANGEBYSCORE", "r", "-inf", "+inf", "other"}, kSyntax},
        {{"ZRANGEBYSCORE", "r", "1", "abc"}, kBadBound},
        {{"ZRANGEBYSCORE", "r", "1", "inf"}, kBadBound},
        {{"ZRANGEBYSCORE", "r", "(", "3"}, kBadBound},
        {{"ZRANGEBYSCORE", "r", "-INF", "+Inf"}, "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {{"ZRANGEBYSCORE", "r", "[1", "(3", "WITHSCORES"}, "*4\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$1\r\n2\r\n"},
        {{"ZRANGEBYSCORE", "r", "5", "1"}, "*0\r\n"},
        {{"ZRANGEBYSCORE", "r", "1"}, kWrongArgs},
        {{"ZREVRANGEBYSCORE", "r", "3", "1"}, "*3\r\n$1\r\nc\r\n$1\r\nb\r\n$1\r\na\r\n"},
        {{"ZREVRANGEBYSCORE", "r", "(3", "-inf", "LIMIT", "0", "1"}, "*1\r\n$1\r\nb\r\n"},
        {{"ZREVRANGEBYSCORE", "r", "+inf", "(2", "WITHSCORES"}, "*2\r\n$1\r\nc\r\n$1\r\n3\r\n"},
        {{"ZCOUNT", "r", "[1", "(3"}, ":2\r\n"},
        {{"ZCOUNT", "r", "-inf", "+inf"}, ":3\r\n"},
        {{"ZCOUNT", "r", "x", "1"}, kBadBound},
        {{"ZCOUNT", "r", "1"}, wrong_args("zcount")},
        {{"ZCOUNT", "missing", "-inf", "+inf"}, ":0\r\n"},
    };
    // LIMIT treats a negative offset as 0, and a count of 0 or below as no limit. Offset 1 with
    // the largest 64-bit count must still give b and c, though the sum of the two does not fit in
    // 64 bits.
    run_table(client, table);
}

TEST_F(ZsetCommands, PopsAndRangeRemovals) {
    add_abc("p");
    // A second set for the range removals, since the pops below empty p.
    ASSERT_EQ(client.cmd({"ZADD", "q", "1", "a", "2", "b", "3", "c", "4", "d"}), ":4\r\n");
    // A negative count is refused as not an integer, while 0 is valid and takes nothing. ZPOPMAX
    // takes c and b, highest first, then ZPOPMIN takes a, and with it the key goes. On the missing
    // key a pop answers an empty array, whatever the count.
    const exchange table[] = {
        {{"ZPOPMAX"}, wrong_args("zpopmax")},
        {{"ZPOPMIN"}, wrong_args("zpopmin")},
        {{"ZPOPMIN", "p", "-1"}, kNotInteger},
        {{"ZPOPMIN", "p", "x"}, kNotInteger},
        {{"ZPOPMIN", "p", kInt64Min}, kNotInteger},
        {{"ZPOPMAX", "p", kInt64Min}, kNotInteger},
        {{"ZPOPMIN", "p", "0"}, "*0\r\n"},
        {{"ZPOPMAX", "p", "2"}, "*4\r\n$1\r\nc\r\n$1\r\n3\r\n$1\r\nb\r\n$1\r\n2\r\n"},
        {{"ZPOPMIN", "p"}, "*2\r\n$1\r\na\r\n$1\r\n1\r\n"},
        {{"EXISTS", "p"}, ":0\r\n"},
        {{"ZPOPMIN", "p"}, "*0\r\n"},
        {{"ZPOPMAX", "p", "3", "ignored"}, "*0\r\n"},
        {{"ZPOPMAX", "p", kInt64Max}, "*0\r\n"},
        {{"ZREMRANGEBYSCORE", "q", "(1", "2"}, ":1\r\n"},
        {{"ZREMRANGEBYRANK", "q", "0", "0"}, ":1\r\n"},
        {{"ZRANGE", "q", "0", "-1"}, "*2\r\n$1\r\nc\r\n$1\r\nd\r\n"},
        {{"ZREMRANGEBYSCORE", "q", "10", "20"}, ":0\r\n"},
        {{"ZREMRANGEBYRANK", "q", "5", "9"}, ":0\r\n"},
        {{"ZREMRANGEBYRANK", "q", kInt64Max, kInt64Max}, ":0\r\n"},
        {{"ZREMRANGEBYRANK", "q", kInt64Min, kInt64Min}, ":0\r\n"},
        {{"ZREMRANGEBYRANK", "q", kInt64Min, kInt64Max}, ":2\r\n"},
        {{"EXISTS", "q"}, ":0\r\n"},
        {{"ZREMRANGEBYRANK", "q", "x", "1"}, kNotInteger},
        {{"ZREMRANGEBYSCORE", "q", "a", "1"}, kBadBound},
        {{"ZREMRANGEBYRANK", "q", "0"}, wrong_args("zremrangebyrank")},
        {{"ZREMRANGEBYSCORE", "q", "0"}, wrong_args("zremrangebyscore")},
    };
    // In q the score range (1 to 2 removes b, and rank 0 then removes a, which leaves c and d.
    // Out-of-range ranks remove nothing until the full 64-bit span takes both. The last four rows
    // run when q no longer exists, so bad arguments are reported for a missing key as well.
    run_table(client, table);
}

TEST_F(ZsetCommands, RangeStore) {
    add_abc("s");
    // Each successful store replaces d as a whole, and an empty result deletes it. REV affects
    // which items are chosen, not how they are kept: reading d back gives b before c. By score,
    // REV takes the higher bound first, so "+inf (2" selects c.
    const exchange table[] = {
        {{"ZRANGESTORE", "d", "s", "0", "-1"}, ":3\r\n"},
        {{"ZRANGE", "d", "0", "-1", "WITHSCORES"},
         "*6\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$1\r\n2\r\n$1\r\nc\r\n$1\r\n3\r\n"},
        {{"ZRANGESTORE", "d", "s", "-", "+", "BYLEX"}, ":3\r\n"},
        // Reversed, the first rank argument is the stop: 2 0 are the three
        // highest items, 0 2 is an empty range.
        {{"ZRANGESTORE", "d", "s", "2", "0", "REV"}, ":3\r\n"},
        {{"ZRANGE", "d", "0", "-1"}, "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {{"ZRANGESTORE", "d", "s", "1", "0", "rev"}, ":2\r\n"},
        {{"ZRANGE", "d", "0", "-1"}, "*2\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {{"ZRANGESTORE", "d", "s", "0", "2", "REV"}, ":0\r\n"},
        {{"EXISTS", "d"}, ":0\r\n"},
        {{"ZRANGESTORE", "d", "s", "(1", "+inf", "BYSCORE"}, ":2\r\n"},
        {{"ZRANGE", "d", "0", "-1"}, "*2\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {{"ZRANGESTORE", "d", "s", "+inf", "(2", "BYSCORE", "REV"}, ":1\r\n"},
        {{"ZRANGE", "d", "0", "-1"}, "*1\r\n$1\r\nc\r\n"},
        {{"ZRANGESTORE", "d", "s", "-inf", "+inf", "BYSCORE", "LIMIT", kInt64Max, "1"}, ":0\r\n"},
        {{"ZRANGESTORE", "d", "s", kInt64Max, kInt64Min}, ":0\r\n"},
        {{"ZRANGESTORE", "d", "s", "-inf", "+inf", "BYSCORE", "LIMIT", "1", "1"}, ":1\r\n"},
        {{"ZRANGE", "d", "0", "-1"}, "*1\r\n$1\r\nb\r\n"},
        {{"ZRANGESTORE", "s", "s", "0", "0"}, ":1\r\n"},
        {{"ZRANGE", "s", "0", "-1"}, "*1\r\n$1\r\na\r\n"},
        {{"ZRANGESTORE", "d", "s", "0", "-1", "LIMIT"}, kSyntax},
        {{"ZRANGESTORE", "d", "s", "0", "-1", "FOO"}, kSyntax},
        {{"ZRANGESTORE", "d", "s", "x", "1"}, kNotInteger},
        {{"ZRANGESTORE", "d", "s", "a", "b", "BYSCORE"}, kBadBound},
        {{"ZRANGESTORE", "d", "s", "0"}, wrong_args("zrangestore")},
        {{"ZRANGE", "d", "0", "-1"}, "*1\r\n$1\r\nb\r\n"},
        {{"ZRANGESTORE", "d", "missing", "0", "-1"}, ":0\r\n"},
        {{"EXISTS", "d"}, ":0\r\n"},
    };
    // Storing s onto itself cuts s down to a, so rows that need all three members must come before
    // that one. The five refused requests after it leave d as it was, still holding b from the
    // LIMIT row. A missing source is no error: it counts as empty and deletes d.
    run_table(client, table);
}

TEST_F(ZsetCommands, RangeStoreFromAnotherKindLeavesTheDestination) {
    // The source's kind must be checked before the destination is touched. If a source of the
    // wrong kind were handled like a missing one, d would be deleted and z lost.
    const exchange table[] = {
        {{"SET", "str", "x"}, "+OK\r\n"},
        {{"ZADD", "d", "1", "z"}, ":1\r\n"},
        {{"ZRANGESTORE", "d", "str", "0", "-1"}, kWrongType},
        {{"ZRANGESTORE", "d", "str", "-inf", "+inf", "BYSCORE"}, kWrongType},
        {{"ZRANGE", "d", "0", "-1", "WITHSCORES"}, "*2\r\n$1\r\nz\r\n$1\r\n1\r\n"},
    };
    run_table(client, table);
}

TEST_F(ZsetCommands, RandomMembersAndMultiScore) {
    ASSERT_EQ(client.cmd({"ZADD", "one", "5", "m"}), ":1\r\n");
    // A set of one member makes the random choice predictable. A negative count allows repeats, so
    // -3 gives m three times, but -1 answers a plain string like the form without a count. A
    // positive count stops at the set's size. A missing key answers null without a count and an
    // empty array with one.
    const exchange table[] = {
        {{"ZRANDMEMBER", "one"}, "$1\r\nm\r\n"},
        {{"ZRANDMEMBER", "one", "-1"}, "$1\r\nm\r\n"},
        {{"ZRANDMEMBER", "one", "-3"}, "*3\r\n$1\r\nm\r\n$1\r\nm\r\n$1\r\nm\r\n"},
        {{"ZRANDMEMBER", "one", "0"}, "*0\r\n"},
        {{"ZRANDMEMBER", "one", "1"}, "*1\r\n$1\r\nm\r\n"},
        {{"ZRANDMEMBER", "one", "2", "WITHSCORES"}, "*2\r\n$1\r\nm\r\n$1\r\n5\r\n"},
        {{"ZRANDMEMBER", "one", "-2", "WITHSCORES"}, kSyntax},
        {{"ZRANDMEMBER", "one", "2", "other"}, kSyntax},
        {{"ZRANDMEMBER", "one", "x"}, kNotInteger},
        {{"ZRANDMEMBER", "missing"}, "$-1\r\n"},
        {{"ZRANDMEMBER", "missing", "2"}, "*0\r\n"},
        {{"ZRANDMEMBER", "missing", "-2"}, "*0\r\n"},
        // A reply of that many repeated members is refused.
        {{"ZRANDMEMBER", "one", "-4294967295"}, kNotInteger},
        {{"ZRANDMEMBER", "one", "-922337203685477580"}, kNotInteger},
        {{"ZRANDMEMBER", "one", kInt64Min}, kNotInteger},
        {{"ZRANDMEMBER", "one", kInt64Max}, "*1\r\n$1\r\nm\r\n"},
        {{"ZRANDMEMBER", "one", kInt64Max, "WITHSCORES"}, "*2\r\n$1\r\nm\r\n$1\r\n5\r\n"},
        {{"ZRANDMEMBER", "one", kInt64Min, "WITHSCORES"}, kSyntax},
        {{"ZRANDMEMBER"}, wrong_args("zrandmember")},
        {{"ZMSCORE", "one", "m", "missing"}, "*2\r\n$1\r\n5\r\n$-1\r\n"},
        {{"ZMSCORE", "missing", "m"}, "*1\r\n$-1\r\n"},
        {{"ZMSCORE", "one"}, wrong_args("zmscore")},
    };
    // WITHSCORES goes with a positive count here. The smallest 64-bit count is refused as not an
    // integer when alone, but as a syntax error with WITHSCORES, so that rule is applied before
    // the size of the count.
    run_table(client, table);
}

TEST_F(ZsetCommands, ManyRepeatedMembersComeInOneReply) {
    ASSERT_EQ(client.cmd({"ZADD", "one", "5", "m"}), ":1\r\n");
    // One member takes 7 bytes on the wire, so with the 9-byte header the reply is 1050009 bytes,
    // and it must arrive whole under a single array header.
    std::string expected = "*150000\r\n";
    for (int i = 0; i < 150000; ++i) expected += "$1\r\nm\r\n";
    EXPECT_EQ(client.cmd({"ZRANDMEMBER", "one", "-150000"}), expected);
}

TEST_F(ZsetCommands, RandomMembersWithPositiveCountAreDistinct) {
    add_abc("r");
    // The choice is random, so one round could pass by luck; twenty make a repeated member likely
    // to show.
    for (int round = 0; round < 20; ++round) {
        const std::string reply = client.cmd({"ZRANDMEMBER", "r", "5"});
        // The header "*3" with its line end is 4 bytes and a one-letter member is 7, so 25 bytes
        // hold exactly three. Finding a, b and c in them then proves that none is repeated,
        // although five were asked for.
        ASSERT_EQ(reply.size(), 4u + 3 * 7) << reply;
        for (const char *m : {"$1\r\na\r\n", "$1\r\nb\r\n", "$1\r\nc\r\n"}) {
            EXPECT_NE(reply.find(m), std::string::npos) << reply;
        }
    }
}

TEST_F(ZsetCommands, Scan) {
    // The cursor acts as a position in score order: with COUNT 1, cursor 0 returns a and the next
    // cursor 1, and cursor 1 returns b and 0, which ends the scan. A negative cursor is accepted
    // and ends at once with no items, while one that is no number is an error.
    const exchange table[] = {
        {{"ZADD", "z", "1", "a", "2.5", "b"}, ":2\r\n"},
        {{"ZSCAN", "z", "0"}, "*2\r\n$1\r\n0\r\n*4\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$3\r\n2.5\r\n"},
        {{"ZSCAN", "z", "0", "COUNT", "1"}, "*2\r\n$1\r\n1\r\n*2\r\n$1\r\na\r\n$1\r\n1\r\n"},
        {{"ZSCAN", "z", "1", "COUNT", "1"}, "*2\r\n$1\r\n0\r\n*2\r\n$1\r\nb\r\n$3\r\n2.5\r\n"},
        {{"ZSCAN", "z", "-1"}, "*2\r\n$1\r\n0\r\n*0\r\n"},
        {{"ZSCAN", "z", kInt64Min}, "*2\r\n$1\r\n0\r\n*0\r\n"},
        {{"ZSCAN", "z", "0", "COUNT", kInt64Max},
         "*2\r\n$1\r\n0\r\n*4\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$3\r\n2.5\r\n"},
        {{"ZSCAN", "missing", "0"}, "*2\r\n$1\r\n0\r\n*0\r\n"},
        {{"ZSCAN", "z", "x"}, "-ERR invalid cursor\r\n"},
        {{"ZSCAN", "z", "0", "MATCH", "*"}, kSyntax},
        {{"ZSCAN", "z", "0", "COUNT"}, kSyntax},
        {{"ZSCAN", "z"}, wrong_args("zscan")},
    };
    run_table(client, table);
}

TEST_F(ZsetCommands, KeyOfAnotherKind) {
    // ZREM is the exception: on a string it answers 0 like a missing key, where the other
    // sorted-set commands report the wrong type. The last row shows that none of them, removals
    // included, changed the string.
    const exchange table[] = {
        {{"SET", "str", "x"}, "+OK\r\n"},
        {{"ZADD", "str", "1", "a"}, kWrongType},
        {{"ZADD", "str", "XX", "1", "a"}, kWrongType},
        {{"ZINCRBY", "str", "1", "a"}, kWrongType},
        {{"ZREM", "str", "a"}, ":0\r\n"},
        {{"ZSCORE", "str", "a"}, kWrongType},
        {{"ZCARD", "str"}, kWrongType},
        {{"ZRANK", "str", "a"}, kWrongType},
        {{"ZREVRANK", "str", "a"}, kWrongType},
        {{"ZRANGE", "str", "0", "-1"}, kWrongType},
        {{"ZREVRANGE", "str", "0", "-1"}, kWrongType},
        {{"ZRANGEBYSCORE", "str", "-inf", "+inf"}, kWrongType},
        {{"ZREVRANGEBYSCORE", "str", "+inf", "-inf"}, kWrongType},
        {{"ZCOUNT", "str", "-inf", "+inf"}, kWrongType},
        {{"ZSCAN", "str", "0"}, kWrongType},
        {{"ZPOPMIN", "str"}, kWrongType},
        {{"ZPOPMAX", "str", "2"}, kWrongType},
        {{"ZREMRANGEBYSCORE", "str", "-inf", "+inf"}, kWrongType},
        {{"ZREMRANGEBYRANK", "str", "0", "-1"}, kWrongType},
        {{"ZRANDMEMBER", "str"}, kWrongType},
        {{"ZMSCORE", "str", "a"}, kWrongType},
        {{"GET", "str"}, "$1\r\nx\r\n"},
    };
    run_table(client, table);
}

TEST_F(ZsetCommands, EmptyAndBinaryMembers) {
    // The s suffix takes the length from the literal. Without it the string would end at the zero
    // byte and the member would be just "a". Expected replies that contain the byte need the
    // suffix too.
    const std::string nul_member = "a\0b"s;
    // Names are compared over their full length: "a" does not find the member with the zero byte,
    // and key k is not the key that goes on after one. The empty string is an ordinary member,
    // with score 1 and rank 0.
    const exchange table[] = {
        {{"ZADD", "e", "1", "", "2", nul_member}, ":2\r\n"},
        {{"ZRANGE", "e", "0", "-1"}, "*2\r\n$0\r\n\r\n$3\r\na\0b\r\n"s},
        {{"ZSCORE", "e", ""}, "$1\r\n1\r\n"},
        {{"ZSCORE", "e", "a"}, "$-1\r\n"},
        {{"ZRANK", "e", nul_member}, ":1\r\n"},
        {{"ZMSCORE", "e", "", nul_member}, "*2\r\n$1\r\n1\r\n$1\r\n2\r\n"},
        {{"ZPOPMIN", "e"}, "*2\r\n$0\r\n\r\n$1\r\n1\r\n"},
        {{"ZRANDMEMBER", "e"}, "$3\r\na\0b\r\n"s},
        {{"ZADD", "k\0ey"s, "1", "m"}, ":1\r\n"},
        {{"ZCARD", "k"}, ":0\r\n"},
        {{"ZCARD", "k\0ey"s}, ":1\r\n"},
    };
    run_table(client, table);
}

TEST_F(ZsetCommands, MoreThan256Arguments) {
    std::vector<std::string> add = {"ZADD", "big"};
    std::vector<std::string> rem = {"ZREM", "big"};
    // ZADD ends up with 2 + 600 = 602 arguments and ZREM with 2 + 299 = 301, so both pass the 256
    // mark.
    for (int i = 0; i < 300; ++i) {
        add.push_back(std::to_string(i));
        add.push_back("m" + std::to_string(i));
        // The last member, m299, is left out of the removal, so the key survives and the final
        // ZRANGE can show that exactly the named 299 went.
        if (i < 299) rem.push_back("m" + std::to_string(i));
    }
    const exchange table[] = {
        {add, ":300\r\n"},
        {{"ZCARD", "big"}, ":300\r\n"},
        {{"ZSCORE", "big", "m299"}, "$3\r\n299\r\n"},
        {rem, ":299\r\n"},
        {{"ZRANGE", "big", "0", "-1"}, "*1\r\n$4\r\nm299\r\n"},
    };
    run_table(client, table);
}

TEST_F(ZsetCommands, Protocol3Forms) {
    // This must come before the table, because the reply forms depend on the protocol chosen on
    // this connection.
    use_protocol3(client);
    // Scores come as doubles with a leading comma and null is "_", but the whole scores from ZADD
    // INCR and ZMSCORE come as integers, such as ":2". The XX increment leaves zz at 1, as ZMSCORE
    // confirms. The order is therefore p at 0.1, zz at 1, a at 2.5, which gives a rank 2.
    const exchange table[] = {
        {{"ZADD", "k", "INCR", "2", "a"}, ":2\r\n"},
        {{"ZADD", "k", "XX", "INCR", "1", "zz"}, ":1\r\n"},
        {{"ZADD", "k", "0.1", "p"}, ":1\r\n"},
        {{"ZSCORE", "k", "p"}, ",0.10000000000000001\r\n"},
        {{"ZSCORE", "k", "missing"}, "_\r\n"},
        {{"ZINCRBY", "k", "0.5", "a"}, ",2.5\r\n"},
        {{"ZRANK", "k", "a", "WITHSCORE"}, "*2\r\n:2\r\n,2.5\r\n"},
        {{"ZRANK", "k", "missing"}, "_\r\n"},
        {{"ZRANGE", "k", "0", "0", "WITHSCORES"}, "*2\r\n$1\r\np\r\n,0.10000000000000001\r\n"},
        {{"ZRANGE", "missing", "0", "-1"}, "*0\r\n"},
        {{"ZREVRANGEBYSCORE", "k", "+inf", "2", "WITHSCORES"}, "*2\r\n$1\r\na\r\n,2.5\r\n"},
        {{"ZMSCORE", "k", "zz", "missing"}, "*2\r\n:1\r\n_\r\n"},
        {{"ZSCAN", "k", "0", "COUNT", "1"}, "*2\r\n$1\r\n1\r\n*2\r\n$1\r\np\r\n,0.10000000000000001\r\n"},
        {{"ZRANDMEMBER", "missing"}, "_\r\n"},
        {{"ZPOPMIN", "missing"}, "*0\r\n"},
        {{"ZPOPMAX", "k"}, "*2\r\n$1\r\na\r\n,2.5\r\n"},
    };
    run_table(client, table);
}

TEST(ZsetMemoryLimit, WriteThatCannotFitIsRefused) {
    TestServer server({.maxmemory_mb = 1});
    TestClient client(server.port());
    // Twice the 1 MiB limit, so it can never fit, whether it is used as a member or as a key.
    const std::string big(2 * 1024 * 1024, 'x');
    // Fits once, at 600000 bytes, but a second member of that size would bring the total to 1.2
    // million, over the limit of 1048576.
    const std::string part(600 * 1000, 'y');
    const exchange table[] = {
        {{"SET", "other", "v"}, "+OK\r\n"},
        {{"ZADD", "z", "1", big}, kOom},
        {{"EXISTS", "z"}, ":0\r\n"},
        {{"ZADD", "z", "1", part}, ":1\r\n"},
        {{"ZADD", "z", "2", part + "2"}, kOom},
        {{"ZINCRBY", "z", "1", part + "2"}, kOom},
        // Updates and XX add no member: they go ahead.
        {{"ZADD", "z", "5", part}, ":0\r\n"},
        {{"ZADD", "z", "XX", "1", part + "2"}, ":0\r\n"},
        {{"ZINCRBY", "z", "1", part}, "$1\r\n6\r\n"},
        {{"ZADD", big, "1", "m"}, kOom},
        {{"ZRANGESTORE", big, "z", "0", "-1"}, kOom},
        {{"ZRANGESTORE", big, "z", "-", "+", "BYLEX"}, kOom},
        {{"ZUNIONSTORE", big, "1", "z"}, kOom},
        {{"ZDIFFSTORE", big, "1", "z"}, kOom},
        {{"EXISTS", big}, ":0\r\n"},
        {{"ZCARD", "z"}, ":1\r\n"},
        {{"GET", "other"}, "$1\r\nv\r\n"},
    };
    // The score of part goes from 1 to 5 by the update and to 6 by the increment. The store
    // commands are refused for the size of the destination key alone, even though z itself fits.
    // The closing rows show that no refusal created a key, added a member or pushed out another
    // key.
    run_table(client, table);
}

}  // namespace
}  // namespace tolve::test

// Sorted-set commands of the wider client vocabulary, over a real
// connection with exact reply bytes in both protocol versions: the unified
// ZRANGE (BYSCORE, BYLEX, REV, LIMIT), the lexicographic ranges and their
// bound forms, ZUNION / ZINTER / ZDIFF with WEIGHTS and AGGREGATE and their
// stores (plain sets count with score 1), ZINTERCARD and ZMPOP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_table.h"
#include "test_client.h"
#include "test_server.h"

namespace tolve::test {
namespace {

// Expected for every malformed lexicographic bound, whichever command reads it: ZRANGE BYLEX,
// ZRANGEBYLEX, ZLEXCOUNT, ZREMRANGEBYLEX and ZRANGESTORE must all answer with the same text.
const std::string kBadLex = err("min or max not valid string range item");
const std::string kBadScore = err("min or max is not a float");
// A rank range refuses LIMIT even when REV is given, and ZRANGESTORE refuses it with the same
// words.
const std::string kLimitNeedsBy =
    err("syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX");
// ZMPOP gives this reply for COUNT 0 as well as for a bad key count, so a change to the text moves
// both cases.
const std::string kNumkeys = err("numkeys should be greater than 0");

// "*n" followed by the given frames.
std::string arr(const std::vector<std::string> &items) {
    // The header counts frames, not bytes, and an empty list gives "*0\r\n". Items must already be
    // encoded, which is what lets calls nest: arr({bulk("b"), arr({pair_a})}) is a key followed by
    // an array holding one pair.
    std::string out = "*" + std::to_string(items.size()) + "\r\n";
    for (const std::string &i : items) out += i;
    return out;
}
// An array of bulks.
std::string bulks(const std::vector<std::string> &items) {
    // Scores passed here become bulks like the members, so the result is the flat protocol 2 form:
    // bulks({"b", "2"}) is an array of two, not a nested pair. The protocol 3 test spells out its
    // frames for that reason.
    std::vector<std::string> frames;
    for (const std::string &i : items) frames.push_back(bulk(i));
    return arr(frames);
}

// Tests reuse key names such as x, y and s, and their first ZADD or SADD expects every member to
// be new, so each test has to start with those keys absent.
class ZsetLexCombine : public ServerTest {
  protected:
    // Members a..g, all with score 0, so member order is the item order.
    void add_letters(const std::string &key) {
        // Equal scores matter because a lexicographic range is only meaningful when the score does
        // not decide the order. The reply 7 shows that no member was there before. ASSERT_EQ needs
        // a function returning void, and a failure leaves this helper, not the test that called
        // it.
        ASSERT_EQ(client.cmd({"ZADD", key, "0", "a", "0", "b", "0", "c", "0", "d", "0", "e", "0", "f", "0", "g"}),
                  ":7\r\n");
    }
};

TEST_F(ZsetLexCombine, UnifiedRange) {
    // Scores rise with the letters, so rank, score and member order agree and one set can serve
    // all three forms of ZRANGE.
    ASSERT_EQ(client.cmd({"ZADD", "z", "1", "a", "2", "b", "3", "c", "4", "d"}), ":4\r\n");
    // With REV the higher bound comes first: "+inf" to "(2" gives d and c, and the open bound
    // leaves out b. LIMIT skips in the direction of the walk, so offset 1 drops a going up but d
    // going down. A count of 0 means no limit, and offset -3 starts at the first member. The
    // chosen form decides how a bound is parsed: "x" is a bad float with BYSCORE but a bad integer
    // as a rank.
    const exchange table[] = {
        {{"ZRANGE", "z", "0", "100", "BYSCORE"}, bulks({"a", "b", "c", "d"})},
        {{"ZRANGE", "z", "(1", "3", "BYSCORE", "WITHSCORES"}, bulks({"b", "2", "c", "3"})},
        {{"ZRANGE", "z", "+inf", "(2", "byscore", "rev"}, bulks({"d", "c"})},
        {{"ZRANGE", "z", "-inf", "+inf", "BYSCORE", "LIMIT", "1", "2"}, bulks({"b", "c"})},
        {{"ZRANGE", "z", "+inf", "-inf", "BYSCORE", "REV", "LIMIT", "1", "1"}, bulks({"c"})},
        {{"ZRANGE", "z", "-inf", "+inf", "BYSCORE", "LIMIT", "-3", "0"}, bulks({"a", "b", "c", "d"})},
        {{"ZRANGE", "z", "0", "1", "REV"}, bulks({"d", "c"})},
        {{"ZRANGE", "z", "0", "0", "REV", "WITHSCORES"}, bulks({"d", "4"})},
        {{"ZRANGE", "z", "0", "-1", "LIMIT", "0", "1"}, kLimitNeedsBy},
        {{"ZRANGE", "z", "0", "-1", "REV", "LIMIT", "0", "1"}, kLimitNeedsBy},
        {{"ZRANGE", "z", "0", "-1", "BYSCORE", "LIMIT", "0"}, kSyntax},
        {{"ZRANGE", "z", "0", "-1", "BYSCORE", "BYLEX"}, kSyntax},
        {{"ZRANGE", "z", "0", "x", "BYSCORE"}, kBadScore},
        {{"ZRANGE", "z", "0", "x"}, kNotInteger},
        {{"ZRANGE", "z", "-", "+", "BYLEX"}, bulks({"a", "b", "c", "d"})},
        {{"ZRANGE", "z", "a", "+", "BYLEX"}, kBadLex},
        {{"ZRANGE", "missing", "0", "1", "BYSCORE"}, "*0\r\n"},
        // The rank form is unchanged, words it does not know are ignored.
        {{"ZRANGE", "z", "1", "2", "other"}, bulks({"b", "c"})},
        {{"ZREVRANGE", "z", "0", "0", "BYSCORE"}, kSyntax},
    };
    run_table(client, table);
}

// Bounds are positions in the member order and need not be members themselves. The reading
// commands come first because the ZREMRANGEBYLEX rows near the end take the set apart.
TEST_F(ZsetLexCombine, LexicographicRanges) {
    add_letters("l");
    // "[bb" falls between b and c, so that range starts at c. Bounds in the wrong order give an
    // empty array, not an error. ZREVRANGEBYLEX and ZRANGE with REV take the upper bound first:
    // "[f" to "(c" walks f, e, d, and LIMIT 1 1 keeps e.
    const exchange table[] = {
        {{"ZRANGEBYLEX", "l", "-", "+"}, bulks({"a", "b", "c", "d", "e", "f", "g"})},
        {{"ZRANGEBYLEX", "l", "[b", "[d"}, bulks({"b", "c", "d"})},
        {{"ZRANGEBYLEX", "l", "(b", "(d"}, bulks({"c"})},
        {{"ZRANGEBYLEX", "l", "[bb", "+"}, bulks({"c", "d", "e", "f", "g"})},
        {{"ZRANGEBYLEX", "l", "-", "(c", "LIMIT", "1", "5"}, bulks({"b"})},
        {{"ZRANGEBYLEX", "l", "-", "+", "LIMIT", "5", "0"}, bulks({"f", "g"})},
        {{"ZRANGEBYLEX", "l", "[d", "[b"}, "*0\r\n"},
        {{"ZRANGEBYLEX", "l", "+", "-"}, "*0\r\n"},
        {{"ZRANGEBYLEX", "l", "[", "+"}, bulks({"a", "b", "c", "d", "e", "f", "g"})},
        {{"ZRANGEBYLEX", "l", "(", "(a"}, "*0\r\n"},
        {{"ZREVRANGEBYLEX", "l", "+", "-", "LIMIT", "0", "2"}, bulks({"g", "f"})},
        {{"ZREVRANGEBYLEX", "l", "(e", "[c"}, bulks({"d", "c"})},
        {{"ZRANGE", "l", "[c", "(f", "BYLEX"}, bulks({"c", "d", "e"})},
        {{"ZRANGE", "l", "[f", "(c", "BYLEX", "REV", "LIMIT", "1", "1"}, bulks({"e"})},
        {{"ZRANGE", "l", "[a", "[a", "BYLEX", "WITHSCORES"}, bulks({"a", "0"})},
        {{"ZLEXCOUNT", "l", "-", "+"}, ":7\r\n"},
        {{"ZLEXCOUNT", "l", "(a", "[c"}, ":2\r\n"},
        {{"ZLEXCOUNT", "missing", "-", "+"}, ":0\r\n"},
        // Every malformed bound: no leading [ or (, or a longer - / +.
        {{"ZRANGEBYLEX", "l", "a", "+"}, kBadLex},
        {{"ZRANGEBYLEX", "l", "-", "z"}, kBadLex},
        {{"ZRANGEBYLEX", "l", "", "+"}, kBadLex},
        {{"ZRANGEBYLEX", "l", "-a", "+"}, kBadLex},
        {{"ZRANGEBYLEX", "l", "-", "++"}, kBadLex},
        {{"ZLEXCOUNT", "l", "x", "+"}, kBadLex},
        {{"ZREMRANGEBYLEX", "l", "-", "b"}, kBadLex},
        {{"ZRANGEBYLEX", "l", "-", "+", "LIMIT", "1"}, kSyntax},
        {{"ZRANGEBYLEX", "l", "-", "+", "WITHSCORES"}, kSyntax},
        {{"ZRANGEBYLEX", "l", "-", "+", "LIMIT", "x", "1"}, kNotInteger},
        {{"ZRANGEBYLEX", "l", "-"}, wrong_args("zrangebylex")},
        {{"ZREVRANGEBYLEX", "l", "+"}, wrong_args("zrevrangebylex")},
        {{"ZLEXCOUNT", "l", "-"}, wrong_args("zlexcount")},
        {{"ZREMRANGEBYLEX", "l", "-"}, wrong_args("zremrangebylex")},
        {{"ZREMRANGEBYLEX", "l", "[b", "(e"}, ":3\r\n"},
        {{"ZRANGE", "l", "0", "-1"}, bulks({"a", "e", "f", "g"})},
        {{"ZREMRANGEBYLEX", "l", "(z", "+"}, ":0\r\n"},
        {{"ZREMRANGEBYLEX", "l", "-", "+"}, ":4\r\n"},
        {{"EXISTS", "l"}, ":0\r\n"},
        {{"SET", "str", "v"}, kOk},
        {{"ZRANGEBYLEX", "str", "-", "+"}, kWrongType},
        {{"ZLEXCOUNT", "str", "-", "+"}, kWrongType},
        {{"ZREMRANGEBYLEX", "str", "-", "+"}, kWrongType},
    };
    // The order of the rows matters. Removing "[b" to "(e" takes b, c and d, leaving four members,
    // so the last removal answers 4 and the emptied key no longer exists.
    run_table(client, table);
}

// Members compare as unsigned bytes, a prefix before its extensions, and
// keep every byte (NUL, 0xff) of members and bounds.
TEST_F(ZsetLexCombine, LexOrderIsUnsignedBytes) {
    // The explicit length keeps all three bytes; built from the literal alone, the string would
    // end at the NUL and be just "a".
    const std::string nul("a\0b", 3);
    // Members go in unsorted, so the order in the replies has to come from the server's
    // comparison.
    ASSERT_EQ(client.cmd({"ZADD", "b", "0", "\xff", "0", "a", "0", nul, "0", "ab", "0", "\x7f", "0", ""}), ":6\r\n");
    // The NUL in a\0b is less than the b of ab, so it sorts between a and ab. The bound 0x80 is no
    // member: 0x7f lies below it and 0xff above, so only 0xff is returned. With signed bytes 0xff
    // would be negative and sort before the letters.
    const exchange table[] = {
        {{"ZRANGEBYLEX", "b", "-", "+"}, bulks({"", "a", nul, "ab", "\x7f", "\xff"})},
        {{"ZRANGEBYLEX", "b", "(a", "[ab"}, bulks({nul, "ab"})},
        {{"ZRANGEBYLEX", "b", "(ab", "+"}, bulks({"\x7f", "\xff"})},
        {{"ZRANGEBYLEX", "b", "[\x80", "+"}, bulks({"\xff"})},
        {{"ZLEXCOUNT", "b", "-", "(a"}, ":1\r\n"},
        {{"ZLEXCOUNT", "b", "[", "[" + std::string("\0", 1)}, ":1\r\n"},
    };
    run_table(client, table);
}

// Replies are ordered by the combined score and then by member, so weights can change the order of
// the members as well as their scores.
TEST_F(ZsetLexCombine, UnionInterDiff) {
    ASSERT_EQ(client.cmd({"ZADD", "x", "1", "a", "2", "b", "3", "c"}), ":3\r\n");
    ASSERT_EQ(client.cmd({"ZADD", "y", "10", "b", "20", "c", "30", "d"}), ":3\r\n");
    // The plain set shares a with x and d with y, while e is in neither, so each combination with
    // it has both a match and a miss.
    ASSERT_EQ(client.cmd({"SADD", "s", "a", "d", "e"}), ":3\r\n");
    // Weights apply before aggregation. With 2 and 0.5, b is 2*2 + 10*0.5 = 9, c is 3*2 + 20*0.5 =
    // 16 and d is 15, which puts d before c. With MIN and weights 10 and 1, b is min(20, 10) = 10.
    // A key named twice counts twice. ZDIFF keeps the scores of its first input.
    const exchange table[] = {
        {{"ZUNION", "2", "x", "y"}, bulks({"a", "b", "c", "d"})},
        {{"ZUNION", "2", "x", "y", "WITHSCORES"}, bulks({"a", "1", "b", "12", "c", "23", "d", "30"})},
        {{"ZUNION", "2", "x", "y", "AGGREGATE", "MIN", "WITHSCORES"}, bulks({"a", "1", "b", "2", "c", "3", "d", "30"})},
        {{"ZUNION", "2", "x", "y", "aggregate", "max", "withscores"},
         bulks({"a", "1", "b", "10", "c", "20", "d", "30"})},
        {{"ZUNION", "2", "x", "y", "WEIGHTS", "2", "0.5", "WITHSCORES"},
         bulks({"a", "2", "b", "9", "d", "15", "c", "16"})},
        {{"ZUNION", "2", "x", "y", "WEIGHTS", "-1", "1", "AGGREGATE", "MAX", "WITHSCORES"},
         bulks({"a", "-1", "b", "10", "c", "20", "d", "30"})},
        // A plain set counts its members with score 1 (times its weight).
        {{"ZUNION", "2", "x", "s", "WITHSCORES"}, bulks({"d", "1", "e", "1", "a", "2", "b", "2", "c", "3"})},
        {{"ZUNION", "2", "x", "s", "WEIGHTS", "1", "5", "WITHSCORES"},
         bulks({"b", "2", "c", "3", "d", "5", "e", "5", "a", "6"})},
        {{"ZUNION", "2", "x", "missing", "WITHSCORES"}, bulks({"a", "1", "b", "2", "c", "3"})},
        {{"ZUNION", "1", "missing"}, "*0\r\n"},
        {{"ZUNION", "2", "x", "x", "WITHSCORES"}, bulks({"a", "2", "b", "4", "c", "6"})},
        {{"ZINTER", "2", "x", "y", "WITHSCORES"}, bulks({"b", "12", "c", "23"})},
        {{"ZINTER", "2", "x", "y", "AGGREGATE", "MIN", "WEIGHTS", "10", "1", "WITHSCORES"},
         bulks({"b", "10", "c", "20"})},
        {{"ZINTER", "2", "x", "s", "WITHSCORES"}, bulks({"a", "2"})},
        {{"ZINTER", "2", "x", "missing"}, "*0\r\n"},
        {{"ZINTER", "1", "x"}, bulks({"a", "b", "c"})},
        {{"ZDIFF", "2", "x", "y", "WITHSCORES"}, bulks({"a", "1"})},
        {{"ZDIFF", "2", "x", "s"}, bulks({"b", "c"})},
        {{"ZDIFF", "2", "s", "y", "WITHSCORES"}, bulks({"a", "1", "e", "1"})},
        {{"ZDIFF", "2", "missing", "x"}, "*0\r\n"},
        {{"ZDIFF", "1", "x"}, bulks({"a", "b", "c"})},
        // Errors, in the order the words are read.
        {{"ZDIFF", "2", "x", "y", "WEIGHTS", "1", "1"}, kSyntax},
        {{"ZDIFF", "2", "x", "y", "AGGREGATE", "SUM"}, kSyntax},
        {{"ZUNION", "2", "x", "y", "WEIGHTS", "1"}, kSyntax},
        {{"ZUNION", "2", "x", "y", "WEIGHTS", "1", "z"}, err("weight value is not a float")},
        {{"ZUNION", "2", "x", "y", "WEIGHTS", "1", "nan"}, err("weight value is not a float")},
        {{"ZUNION", "2", "x", "y", "AGGREGATE", "AVG"}, kSyntax},
        {{"ZUNION", "2", "x", "y", "AGGREGATE"}, kSyntax},
        {{"ZUNION", "2", "x", "y", "OTHER"}, kSyntax},
        {{"ZUNION", "0", "x"}, kNumkeys},
        {{"ZUNION", "-1", "x"}, kNumkeys},
        {{"ZUNION", "x", "x"}, kNotInteger},
        {{"ZUNION", "3", "x", "y"}, wrong_args("zunion")},
        {{"ZINTER", "2", "x"}, wrong_args("zinter")},
        {{"ZDIFF", kInt64Max, "x"}, wrong_args("zdiff")},
        {{"ZUNION", "1"}, wrong_args("zunion")},
        {{"SET", "str", "v"}, kOk},
        {{"ZUNION", "2", "x", "str"}, kWrongType},
        {{"ZINTER", "2", "missing", "str"}, kWrongType},
        {{"ZDIFF", "2", "x", "str"}, kWrongType},
    };
    // A key count larger than the words that follow is an argument-count error, and the largest
    // 64-bit count must end there too instead of overflowing the check. A missing input does not
    // hide a wrong type: ZINTER of missing and str still fails, although the intersection is
    // already empty.
    run_table(client, table);
}

// Infinite scores, weights of 0 and sums of opposite infinities stay
// numbers: what is not a number counts as 0.
TEST_F(ZsetLexCombine, InfiniteScoresAggregateToNumbers) {
    ASSERT_EQ(client.cmd({"ZADD", "p", "1e308", "m", "1", "n"}), ":2\r\n");
    ASSERT_EQ(client.cmd({"ZADD", "q", "-1e308", "m", "2", "n"}), ":2\r\n");
    // ZADD stored finite scores; adding 1e308 again passes the largest double, about 1.8e308, and
    // gives infinity. Member n stays finite for comparison.
    ASSERT_EQ(client.cmd({"ZINCRBY", "p", "1e308", "m"}), bulk("inf"));
    ASSERT_EQ(client.cmd({"ZINCRBY", "q", "-1e308", "m"}), bulk("-inf"));
    // In the first row inf + -inf is not a number, so m becomes 0. With weights 0 and 1 the
    // product inf * 0 is replaced by 0 before the sum, so m ends at -inf; replacing only the final
    // sum would give 0. In the third row both members score 0 and member order decides.
    const exchange table[] = {
        {{"ZUNION", "2", "p", "q", "WITHSCORES"}, bulks({"m", "0", "n", "3"})},
        {{"ZUNION", "2", "p", "q", "WEIGHTS", "0", "1", "WITHSCORES"}, bulks({"m", "-inf", "n", "2"})},
        {{"ZINTER", "2", "p", "p", "WEIGHTS", "1", "-1", "WITHSCORES"}, bulks({"m", "0", "n", "0"})},
        {{"ZINTER", "2", "p", "q", "AGGREGATE", "MAX", "WITHSCORES"}, bulks({"n", "2", "m", "inf"})},
    };
    run_table(client, table);
}

// A store answers with the size of its result and replaces the destination as a whole, so no
// member of an earlier result may survive.
TEST_F(ZsetLexCombine, StoresReplaceTheDestination) {
    ASSERT_EQ(client.cmd({"ZADD", "x", "1", "a", "2", "b", "3", "c"}), ":3\r\n");
    ASSERT_EQ(client.cmd({"ZADD", "y", "10", "b", "20", "c", "30", "d"}), ":3\r\n");
    ASSERT_EQ(client.cmd({"SADD", "s", "a", "d"}), ":2\r\n");
    // Each ZRANGE checks what the store before it left, so the rows depend on their order. The
    // intersection with weights 1 and 0 gives b = 2*1 + 10*0 = 2 and c = 3, and the a and d of the
    // earlier union are gone. When x is both input and destination, its old members must be read
    // before it is overwritten. A store that fails on a wrong type leaves d as it was, still b and
    // c.
    const exchange table[] = {
        {{"ZUNIONSTORE", "d", "2", "x", "y"}, ":4\r\n"},
        {{"ZRANGE", "d", "0", "-1", "WITHSCORES"}, bulks({"a", "1", "b", "12", "c", "23", "d", "30"})},
        {{"ZINTERSTORE", "d", "2", "x", "y", "WEIGHTS", "1", "0"}, ":2\r\n"},
        {{"ZRANGE", "d", "0", "-1", "WITHSCORES"}, bulks({"b", "2", "c", "3"})},
        {{"ZDIFFSTORE", "d", "2", "x", "s"}, ":2\r\n"},
        {{"ZRANGE", "d", "0", "-1", "WITHSCORES"}, bulks({"b", "2", "c", "3"})},
        // The destination may be one of the inputs.
        {{"ZUNIONSTORE", "x", "2", "x", "s", "AGGREGATE", "MAX"}, ":4\r\n"},
        {{"ZRANGE", "x", "0", "-1", "WITHSCORES"}, bulks({"a", "1", "d", "1", "b", "2", "c", "3"})},
        // Whatever the destination held, an empty result deletes it.
        {{"SET", "str", "v"}, kOk},
        {{"ZINTERSTORE", "str", "2", "x", "missing"}, ":0\r\n"},
        {{"EXISTS", "str"}, ":0\r\n"},
        {{"SET", "str", "v"}, kOk},
        {{"ZUNIONSTORE", "d", "2", "x", "str"}, kWrongType},
        {{"ZRANGE", "d", "0", "-1"}, bulks({"b", "c"})},
        {{"ZUNIONSTORE", "d", "1", "x", "WITHSCORES"}, kSyntax},
        {{"ZDIFFSTORE", "d", "1", "x", "AGGREGATE", "MIN"}, kSyntax},
        {{"ZUNIONSTORE", "d", "0", "x"}, kNumkeys},
        {{"ZUNIONSTORE", "d", "2", "x"}, wrong_args("zunionstore")},
        {{"ZINTERSTORE", "d", "1"}, wrong_args("zinterstore")},
        {{"ZDIFFSTORE", "d"}, wrong_args("zdiffstore")},
        // ZRANGESTORE takes the lexicographic form too.
        {{"ZADD", "l", "0", "p", "0", "q", "0", "r"}, ":3\r\n"},
        {{"ZRANGESTORE", "d", "l", "(p", "+", "BYLEX"}, ":2\r\n"},
        {{"ZRANGE", "d", "0", "-1"}, bulks({"q", "r"})},
        {{"ZRANGESTORE", "d", "l", "+", "-", "BYLEX", "REV", "LIMIT", "0", "1"}, ":1\r\n"},
        {{"ZRANGE", "d", "0", "-1"}, bulks({"r"})},
        {{"ZRANGESTORE", "d", "l", "0", "-1", "LIMIT", "0", "1"}, kLimitNeedsBy},
        {{"ZRANGESTORE", "d", "l", "p", "+", "BYLEX"}, kBadLex},
        {{"ZRANGESTORE", "d", "l", "-", "+", "BYLEX", "WITHSCORES"}, kSyntax},
    };
    // The ZRANGESTORE rows first replace b and c with q and r; the reversed form then walks down
    // from r, and LIMIT 0 1 stores r alone.
    run_table(client, table);
}

TEST_F(ZsetLexCombine, InterCard) {
    ASSERT_EQ(client.cmd({"ZADD", "x", "1", "a", "2", "b", "3", "c"}), ":3\r\n");
    // Only a and b are shared with x; z is in the plain set alone and must not be counted.
    ASSERT_EQ(client.cmd({"SADD", "s", "a", "b", "z"}), ":3\r\n");
    // LIMIT caps the count that is returned, so the two shared members are reported as 1 under
    // LIMIT 1. LIMIT 0 means no cap and gives 2 again, while a negative limit is an error of its
    // own.
    const exchange table[] = {
        {{"ZINTERCARD", "2", "x", "s"}, ":2\r\n"},
        {{"ZINTERCARD", "1", "x"}, ":3\r\n"},
        {{"ZINTERCARD", "2", "x", "s", "LIMIT", "1"}, ":1\r\n"},
        {{"ZINTERCARD", "2", "x", "s", "limit", "0"}, ":2\r\n"},
        {{"ZINTERCARD", "2", "x", "missing"}, ":0\r\n"},
        {{"ZINTERCARD", "2", "x", "s", "LIMIT", "-1"}, err("LIMIT can't be negative")},
        {{"ZINTERCARD", "2", "x", "s", "LIMIT"}, kSyntax},
        {{"ZINTERCARD", "2", "x", "s", "LIMIT", "x"}, kNotInteger},
        {{"ZINTERCARD", "2", "x", "s", "OTHER", "1"}, kSyntax},
        {{"ZINTERCARD", "0", "x"}, kNumkeys},
        {{"ZINTERCARD", "3", "x", "s"}, wrong_args("zintercard")},
        {{"SET", "str", "v"}, kOk},
        {{"ZINTERCARD", "2", "x", "str"}, kWrongType},
    };
    run_table(client, table);
}

TEST_F(ZsetLexCombine, MultiPop) {
    ASSERT_EQ(client.cmd({"ZADD", "b", "1", "a", "2", "b", "3", "c"}), ":3\r\n");
    // In the pop reply each member and its score form an array of their own, unlike the flat list
    // of WITHSCORES.
    const std::string pair_a = bulks({"a", "1"}), pair_b = bulks({"b", "2"}), pair_c = bulks({"c", "3"});
    // The pop skips missing keys and takes from the first that has members, one member unless
    // COUNT says otherwise, so the first row removes only a. COUNT 10 then takes the two that
    // remain, highest first for MAX. That deletes the key, and the next pop answers the null
    // array.
    const exchange table[] = {
        {{"ZMPOP", "2", "missing", "b", "MIN"}, arr({bulk("b"), arr({pair_a})})},
        {{"ZMPOP", "1", "b", "max", "COUNT", "10"}, arr({bulk("b"), arr({pair_c, pair_b})})},
        {{"EXISTS", "b"}, ":0\r\n"},
        {{"ZMPOP", "1", "b", "MIN"}, "*-1\r\n"},
        {{"ZMPOP", "1", "b"}, wrong_args("zmpop")},
        {{"ZMPOP", "1", "b", "MIN", "COUNT"}, kSyntax},
        {{"ZMPOP", "1", "b", "MIN", "COUNT", "0"}, kNumkeys},
        {{"ZMPOP", "1", "b", "MIN", "COUNT", "x"}, kNotInteger},
        {{"ZMPOP", "1", "b", "LEFT"}, kSyntax},
        {{"ZMPOP", "0", "b", "MIN"}, kNumkeys},
        {{"ZMPOP", "2", "b", "MIN"}, kSyntax},
        {{"ZMPOP", "3", "b", "MIN"}, wrong_args("zmpop")},
        {{"ZMPOP", "1", "b", "b"}, kSyntax},
        {{"SET", "str", "v"}, kOk},
        {{"ZMPOP", "2", "missing", "str", "MIN"}, kWrongType},
    };
    // The argument errors are tested while b is gone, so they must be found before the empty key
    // can answer with a null array. With a key count of 2, "MIN" is read as the second key and no
    // direction is left, which is a syntax error; a count of 3 exceeds the words given and is an
    // argument-count error.
    run_table(client, table);
}

// Protocol 3: scores as doubles, the null array as "_", the nested pop
// reply and the lexicographic and combined ranges.
TEST_F(ZsetLexCombine, Protocol3) {
    // If the switch fails the test stops here, since the frames below are only right for protocol
    // 3.
    ASSERT_NO_FATAL_FAILURE(use_protocol3(client));
    ASSERT_EQ(client.cmd({"ZADD", "x", "1.5", "a", "2", "b"}), ":2\r\n");
    ASSERT_EQ(client.cmd({"ZADD", "y", "0", "a"}), ":1\r\n");
    // The type byte of an array is taken from a real reply and reused for every array below,
    // nested ones included, so the rows fix the lengths and contents that follow it.
    const std::string header = client.cmd({"ZRANGE", "x", "0", "-1"}).substr(0, 1);
    // A fractional score is expected as a double, ",1.5", and a whole one as ":2". The union adds
    // y's 0 to a, so its score stays 1.5. The ZMPOP row removes a from x, so the rows that need a
    // there come before it.
    const exchange table[] = {
        {{"ZRANGE", "x", "(1.5", "+inf", "BYSCORE", "WITHSCORES"}, header + "2\r\n$1\r\nb\r\n:2\r\n"},
        {{"ZUNION", "2", "x", "y", "WITHSCORES"}, header + "4\r\n$1\r\na\r\n,1.5\r\n$1\r\nb\r\n:2\r\n"},
        {{"ZRANGEBYLEX", "y", "[a", "+"}, header + "1\r\n$1\r\na\r\n"},
        {{"ZINTERCARD", "2", "x", "y"}, ":1\r\n"},
        {{"ZMPOP", "1", "x", "MIN"},
         header + "2\r\n$1\r\nx\r\n" + header + "1\r\n" + header + "2\r\n$1\r\na\r\n,1.5\r\n"},
        {{"ZMPOP", "1", "missing", "MIN"}, "_\r\n"},
    };
    run_table(client, table);
}

}  // namespace
}  // namespace tolve::test

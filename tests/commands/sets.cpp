// Set commands over a real connection: exact reply bytes in both protocol
// versions, argument errors, kinds, empty and binary members, requests with
// more than 256 arguments.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "reply_table.h"
#include "test_client.h"
#include "test_server.h"

namespace tolve::test {
namespace {

using namespace std::string_literals;

// Drives the set commands through a client connection and compares replies byte for byte. Most
// tests list requests with their expected replies and hand the list to run_table. The rows of a
// list build on each other: an answer depends on the keys earlier rows left, so moving or
// inserting a row can change later answers. The tests reuse short key names such as s and a, and
// so count on starting from an empty keyspace. Where the outcome is random, a test uses a
// one-member set or checks a property of the reply. The memory limit test starts its own server
// because it needs its own configuration.
class SetCommands : public ServerTest {};

// Replies count real changes, not arguments: adding a, b, a gives 2, and the same request again
// gives 0. Removing a, z, a gives 1, because z was never there and a is gone by its second
// mention. Members are listed in the order they were added, also after a removal. Taking out the
// last member deletes the key, which the EXISTS row checks.
TEST_F(SetCommands, AddRemoveCountAndMembership) {
    const exchange table[] = {
        {{"SADD", "s", "a", "b", "a"}, ":2\r\n"},
        {{"SADD", "s", "a", "b", "a"}, ":0\r\n"},
        {{"sadd", "s", "c"}, ":1\r\n"},
        {{"SMEMBERS", "s"}, "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {{"SCARD", "s"}, ":3\r\n"},
        {{"SCARD", "s", "extra"}, ":3\r\n"},
        {{"SISMEMBER", "s", "b"}, ":1\r\n"},
        {{"SISMEMBER", "s", "z"}, ":0\r\n"},
        {{"SREM", "s", "a", "z", "a"}, ":1\r\n"},
        {{"SMEMBERS", "s"}, "*2\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {{"SREM", "s", "b", "c"}, ":2\r\n"},
        {{"EXISTS", "s"}, ":0\r\n"},
        {{"SREM", "missing", "a"}, ":0\r\n"},
        {{"SCARD", "missing"}, ":0\r\n"},
        {{"SMEMBERS", "missing"}, "*0\r\n"},
        {{"SISMEMBER", "missing", "a"}, ":0\r\n"},
    };
    run_table(client, table);
}

// The sizes tested lie just outside what each command takes. SPOP fails on both sides, with no key
// and with two counts. SINTERCARD with a key count but no key is a wrong argument count, not a
// syntax error.
TEST_F(SetCommands, ArgumentCountErrors) {
    // The last six rows expect a message without a command name: the commands that combine sets,
    // and their STORE forms, share one shorter text.
    const exchange table[] = {
        {{"SADD", "s"}, "-ERR wrong number of arguments for 'sadd' command\r\n"},
        {{"SREM", "s"}, "-ERR wrong number of arguments for 'srem' command\r\n"},
        {{"SCARD"}, "-ERR wrong number of arguments for 'scard' command\r\n"},
        {{"SISMEMBER", "s"}, "-ERR wrong number of arguments for 'sismember' command\r\n"},
        {{"SMEMBERS"}, "-ERR wrong number of arguments for 'smembers' command\r\n"},
        {{"SMOVE", "a", "b"}, "-ERR wrong number of arguments for 'smove' command\r\n"},
        {{"SRANDMEMBER"}, "-ERR wrong number of arguments for 'srandmember' command\r\n"},
        {{"SSCAN", "s"}, "-ERR wrong number of arguments for 'sscan' command\r\n"},
        {{"SPOP"}, "-ERR wrong number of arguments for 'spop' command\r\n"},
        {{"SPOP", "s", "1", "2"}, "-ERR wrong number of arguments for 'spop' command\r\n"},
        {{"SINTERCARD", "1"}, "-ERR wrong number of arguments for 'sintercard' command\r\n"},
        {{"SDIFF"}, "-ERR wrong number of arguments\r\n"},
        {{"SINTER"}, "-ERR wrong number of arguments\r\n"},
        {{"SUNION"}, "-ERR wrong number of arguments\r\n"},
        {{"SDIFFSTORE", "d"}, "-ERR wrong number of arguments\r\n"},
        {{"SINTERSTORE", "d"}, "-ERR wrong number of arguments\r\n"},
        {{"SUNIONSTORE", "d"}, "-ERR wrong number of arguments\r\n"},
    };
    run_table(client, table);
}

// The string str must exist before the other rows run, and the final GET shows that none of the
// refused writes touched it. The set s is created before SINTERCARD so that the error can only
// come from the second key: one key of another kind is enough to fail the whole request.
TEST_F(SetCommands, KeyOfAnotherKind) {
    const exchange table[] = {
        {{"SET", "str", "x"}, "+OK\r\n"},
        {{"SADD", "str", "a"}, kWrongType},
        {{"SREM", "str", "a"}, kWrongType},
        {{"SCARD", "str"}, kWrongType},
        {{"SISMEMBER", "str", "a"}, kWrongType},
        {{"SMEMBERS", "str"}, kWrongType},
        {{"SPOP", "str"}, kWrongType},
        {{"SPOP", "str", "2"}, kWrongType},
        {{"SRANDMEMBER", "str"}, kWrongType},
        {{"SRANDMEMBER", "str", "2"}, kWrongType},
        {{"SSCAN", "str", "0"}, kWrongType},
        {{"SADD", "s", "m"}, ":1\r\n"},
        {{"SINTERCARD", "2", "s", "str"}, kWrongType},
        // SMOVE has no kind test: another kind on either side moves nothing.
        {{"SMOVE", "s", "str", "m"}, ":0\r\n"},
        {{"SMOVE", "str", "s", "x"}, ":0\r\n"},
        {{"SMEMBERS", "s"}, "*1\r\n$1\r\nm\r\n"},
        {{"GET", "str"}, "$1\r\nx\r\n"},
    };
    run_table(client, table);
}

// A move answers 1 only if the member left the source and entered the destination. From src {a,
// b}, moving a leaves src {b} and creates dst {a}; a second try gives 0 since a is no longer in
// src. Once b is removed from dst, moving it succeeds and empties src, so that key disappears.
TEST_F(SetCommands, Move) {
    const exchange table[] = {
        {{"SADD", "src", "a", "b"}, ":2\r\n"},
        {{"SMOVE", "src", "dst", "a"}, ":1\r\n"},
        {{"SMOVE", "src", "dst", "a"}, ":0\r\n"},
        {{"SMOVE", "missing", "dst", "a"}, ":0\r\n"},
        {{"SADD", "dst", "b"}, ":1\r\n"},
        // Already in the destination: stays in the source.
        {{"SMOVE", "src", "dst", "b"}, ":0\r\n"},
        {{"SMEMBERS", "src"}, "*1\r\n$1\r\nb\r\n"},
        {{"SMOVE", "src", "src", "b"}, ":0\r\n"},
        {{"SREM", "dst", "b"}, ":1\r\n"},
        {{"SMOVE", "src", "dst", "b"}, ":1\r\n"},
        {{"EXISTS", "src"}, ":0\r\n"},
        {{"SMEMBERS", "dst"}, "*2\r\n$1\r\na\r\n$1\r\nb\r\n"},
    };
    run_table(client, table);
}

// Without a count the reply is one bulk string, or nil for a missing key; with a count it is an
// array, empty for a missing key. A positive count is capped at the set size, so 5 gives one
// member here, while a negative count repeats members, so -3 gives three. The one-member set makes
// each random draw predictable.
TEST_F(SetCommands, RandomMemberForms) {
    // The count is cut to a signed 32-bit number: 4294967297 is 2^32 + 1 and becomes 1.
    // 922337203685477580 is 0x0CCCCCCCCCCCCCCC, whose low half 0xCCCCCCCC reads as -858993460,
    // hence the huge number of repeats. The size check does not depend on the key: -2147483648 is
    // refused for a missing key too, while -5 gives an empty array there.
    const exchange table[] = {
        {{"SRANDMEMBER", "missing"}, "$-1\r\n"},
        {{"SRANDMEMBER", "missing", "3"}, "*0\r\n"},
        {{"SRANDMEMBER", "missing", "x"}, "-ERR value is not an integer or out of range\r\n"},
        {{"SADD", "one", "m"}, ":1\r\n"},
        {{"SRANDMEMBER", "one"}, "$1\r\nm\r\n"},
        {{"SRANDMEMBER", "one", "1"}, "*1\r\n$1\r\nm\r\n"},
        // Only the low 32 bits of the count matter: this is a count of 1.
        {{"SRANDMEMBER", "one", "4294967297"}, "*1\r\n$1\r\nm\r\n"},
        {{"SRANDMEMBER", "one", "0"}, "*0\r\n"},
        {{"SRANDMEMBER", "one", "-3"}, "*3\r\n$1\r\nm\r\n$1\r\nm\r\n$1\r\nm\r\n"},
        {{"SRANDMEMBER", "one", "5"}, "*1\r\n$1\r\nm\r\n"},
        // The low 32 bits of this count ask for 858993460 repeated members:
        // a reply that large is refused.
        {{"SRANDMEMBER", "one", "922337203685477580"}, "-ERR value is not an integer or out of range\r\n"},
        {{"SRANDMEMBER", "one", "-2147483648"}, "-ERR value is not an integer or out of range\r\n"},
        {{"SRANDMEMBER", "missing", "-2147483648"}, "-ERR value is not an integer or out of range\r\n"},
        {{"SRANDMEMBER", "missing", "-5"}, "*0\r\n"},
        // The low 32 bits of these are 0 and -1.
        {{"SRANDMEMBER", "one", kInt64Min}, "*0\r\n"},
        {{"SRANDMEMBER", "one", kInt64Max}, "*1\r\n$1\r\nm\r\n"},
    };
    run_table(client, table);
}

// With a single member every one of the 150000 draws must be m, so the whole reply is known in
// advance although the command is random.
TEST_F(SetCommands, ManyRepeatedMembersComeInOneReply) {
    ASSERT_EQ(client.cmd({"SADD", "one", "m"}), ":1\r\n");
    std::string expected = "*150000\r\n";
    // One element takes 7 bytes, so with the 9-byte header the reply is 1050009 bytes. Comparing
    // all of it would show a lost, doubled or misplaced piece anywhere in a large reply.
    for (int i = 0; i < 150000; ++i) expected += "$1\r\nm\r\n";
    EXPECT_EQ(client.cmd({"SRANDMEMBER", "one", "-150000"}), expected);
}

TEST_F(SetCommands, RandomMembersAreDistinctForPositiveCounts) {
    ASSERT_EQ(client.cmd({"SADD", "s", "a", "b", "c", "d", "e"}), ":5\r\n");
    // The draw is random, so a single round could miss a repeated member by luck; twenty rounds
    // make that unlikely.
    for (int round = 0; round < 20; ++round) {
        client.send({"SRANDMEMBER", "s", "3"});
        const std::string reply = client.read_frame();
        // The loop below starts right after this 4-byte header, so a different header must end the
        // test before the reply is cut up.
        ASSERT_EQ(reply.substr(0, 4), "*3\r\n");
        std::set<std::string> seen;
        // Each member is one byte long and so takes 7 bytes on the wire, which puts the elements
        // at offsets 4, 11 and 18. A longer member in the set would break this step. A repeated
        // member falls together in the set and leaves fewer than 3 entries.
        for (size_t at = 4; at < reply.size(); at += 7) seen.insert(reply.substr(at, 7));
        EXPECT_EQ(seen.size(), 3u) << reply;
    }
}

// A bad count is refused before the key matters: s does not exist yet in the three error rows. A
// count of 0 takes nothing and keeps the set. The largest 64-bit count is capped at the set size,
// not cut to 32 bits as for SRANDMEMBER, where it would mean -1.
TEST_F(SetCommands, Pop) {
    const exchange table[] = {
        {{"SPOP", "missing"}, "$-1\r\n"},
        {{"SPOP", "missing", "2"}, "*0\r\n"},
        {{"SPOP", "s", "-1"}, "-ERR value is out of range, must be positive\r\n"},
        {{"SPOP", "s", "x"}, "-ERR value is out of range, must be positive\r\n"},
        {{"SPOP", "s", kInt64Min}, "-ERR value is out of range, must be positive\r\n"},
        {{"SADD", "s", "only"}, ":1\r\n"},
        {{"SPOP", "s", "0"}, "*0\r\n"},
        {{"SCARD", "s"}, ":1\r\n"},
        {{"SPOP", "s"}, "$4\r\nonly\r\n"},
        {{"EXISTS", "s"}, ":0\r\n"},
        {{"SADD", "u", "a"}, ":1\r\n"},
        {{"SPOP", "u", kInt64Max}, "*1\r\n$1\r\na\r\n"},
        {{"SADD", "t", "a", "b"}, ":2\r\n"},
    };
    run_table(client, table);
    // A pop of more than the set holds takes every member, in random order.
    const std::string popped = client.cmd({"SPOP", "t", "5"});
    // Both orders are right, so either reply passes. The set t comes from the last row of the
    // table above, which therefore has to run first.
    EXPECT_TRUE(popped == "*2\r\n$1\r\na\r\n$1\r\nb\r\n" || popped == "*2\r\n$1\r\nb\r\n$1\r\na\r\n") << popped;
    EXPECT_EQ(client.cmd({"EXISTS", "t"}), ":0\r\n");
}

// Keys that are missing or hold another kind count as empty sets, so the hash h causes no error
// here, unlike in SINTERCARD. Difference and intersection keep the order of the first set: a and b
// share 1 and 3, listed as in a although b holds 3 first. A union lists members as they first turn
// up: 3, 5, 1 from b, then 2 and 4 from a.
TEST_F(SetCommands, Algebra) {
    const exchange table[] = {
        {{"SADD", "a", "1", "2", "3", "4"}, ":4\r\n"},
        {{"SADD", "b", "3", "5", "1"}, ":3\r\n"},
        {{"HSET", "h", "f", "v"}, ":1\r\n"},
        {{"SDIFF", "a", "b"}, "*2\r\n$1\r\n2\r\n$1\r\n4\r\n"},
        {{"SDIFF", "a", "h", "missing"}, "*4\r\n$1\r\n1\r\n$1\r\n2\r\n$1\r\n3\r\n$1\r\n4\r\n"},
        {{"SDIFF", "missing", "a"}, "*0\r\n"},
        {{"SDIFF", "h", "a"}, "*0\r\n"},
        {{"SINTER", "a", "b"}, "*2\r\n$1\r\n1\r\n$1\r\n3\r\n"},
        {{"SINTER", "a", "missing"}, "*0\r\n"},
        {{"SINTER", "a", "h"}, "*0\r\n"},
        {{"SUNION", "b", "a", "h", "missing"}, "*5\r\n$1\r\n3\r\n$1\r\n5\r\n$1\r\n1\r\n$1\r\n2\r\n$1\r\n4\r\n"},
        {{"SUNION", "missing"}, "*0\r\n"},
    };
    run_table(client, table);
}

// The reply is the size of the result, and the destination is replaced, not merged: d goes from
// {2, 3} to {1} to {1, 2, 3, 4}. With a as both source and destination, the result {2, 3} must be
// worked out from the old a before it is overwritten. That row changes a, so rows that need its
// member 1 must stay above it.
TEST_F(SetCommands, StoreForms) {
    const exchange table[] = {
        {{"SADD", "a", "1", "2", "3"}, ":3\r\n"},
        {{"SADD", "b", "2", "3", "4"}, ":3\r\n"},
        {{"SINTERSTORE", "d", "a", "b"}, ":2\r\n"},
        {{"SMEMBERS", "d"}, "*2\r\n$1\r\n2\r\n$1\r\n3\r\n"},
        {{"SDIFFSTORE", "d", "a", "b"}, ":1\r\n"},
        {{"SMEMBERS", "d"}, "*1\r\n$1\r\n1\r\n"},
        {{"SUNIONSTORE", "d", "a", "b"}, ":4\r\n"},
        {{"SMEMBERS", "d"}, "*4\r\n$1\r\n1\r\n$1\r\n2\r\n$1\r\n3\r\n$1\r\n4\r\n"},
        // The destination among the sources.
        {{"SINTERSTORE", "a", "a", "b"}, ":2\r\n"},
        {{"SMEMBERS", "a"}, "*2\r\n$1\r\n2\r\n$1\r\n3\r\n"},
        // An empty result deletes the destination, whatever it held.
        {{"SET", "str", "x"}, "+OK\r\n"},
        {{"SUNIONSTORE", "str", "m1", "m2"}, ":0\r\n"},
        {{"EXISTS", "str"}, ":0\r\n"},
        {{"SUNIONSTORE", "d", "m1", "m2"}, ":0\r\n"},
        {{"EXISTS", "d"}, ":0\r\n"},
    };
    run_table(client, table);
}

// LIMIT caps the answer, zero or a negative limit means no cap, and the last LIMIT wins: 2
// followed by 3 gives 3. Naming too few keys for the count is a wrong argument count, while one
// key too many is read as an option word and gives a syntax error.
TEST_F(SetCommands, IntersectionCardinality) {
    // The key count is tested twice: the whole 64-bit value must be above 0, then its low 32 bits
    // are used as a signed number. 4294967296 passes the first test but becomes 0, and 2147483648
    // becomes -2147483648, so neither can name a key. 4294967297 becomes 1 and counts a alone.
    const exchange table[] = {
        {{"SADD", "a", "1", "2", "3", "4", "5"}, ":5\r\n"},
        {{"SADD", "b", "1", "2", "3", "4", "5", "6"}, ":6\r\n"},
        {{"SINTERCARD", "2", "a", "b"}, ":5\r\n"},
        {{"SINTERCARD", "2", "a", "b", "LIMIT", "1"}, ":1\r\n"},
        {{"SINTERCARD", "2", "a", "b", "limit", "2", "LIMIT", "3"}, ":3\r\n"},
        {{"SINTERCARD", "1", "a", "LIMIT", "-5"}, ":5\r\n"},
        {{"SINTERCARD", "1", "a", "LIMIT", "0"}, ":5\r\n"},
        {{"SINTERCARD", "1", "a", "LIMIT", kInt64Min}, ":5\r\n"},
        {{"SINTERCARD", "1", "a", "LIMIT", kInt64Max}, ":5\r\n"},
        {{"SINTERCARD", "2", "a", "missing"}, ":0\r\n"},
        {{"SINTERCARD", "0", "a"}, "-ERR numkeys should be greater than 0\r\n"},
        {{"SINTERCARD", "-1", "a"}, "-ERR numkeys should be greater than 0\r\n"},
        {{"SINTERCARD", kInt64Min, "a"}, "-ERR numkeys should be greater than 0\r\n"},
        {{"SINTERCARD", "x", "a"}, "-ERR value is not an integer or out of range\r\n"},
        {{"SINTERCARD", "3", "a", "b"}, "-ERR wrong number of arguments for 'sintercard' command\r\n"},
        {{"SINTERCARD", "2", "a", "b"}, ":5\r\n"},
        {{"SINTERCARD", "2", "a", "b", "LIMIT"}, "-ERR syntax error\r\n"},
        {{"SINTERCARD", "1", "a", "b"}, "-ERR syntax error\r\n"},
        {{"SINTERCARD", "1", "a", "LIMIT", "x"}, "-ERR value is not an integer or out of range\r\n"},
        // A key count whose low 32 bits are not positive cannot name keys.
        {{"SINTERCARD", "4294967296", "a"}, "-ERR wrong number of arguments for 'sintercard' command\r\n"},
        {{"SINTERCARD", "2147483648", "a"}, "-ERR wrong number of arguments for 'sintercard' command\r\n"},
        // Its low 32 bits are what counts: this is one key.
        {{"SINTERCARD", "4294967297", "a"}, ":5\r\n"},
    };
    run_table(client, table);
}

// Builds long requests: head {SADD, s} with prefix m and n = 3 gives SADD s m0 m1 m2. The head is
// taken by value, so the caller's vector is not changed, and n of 0 returns it as it was.
std::vector<std::string> numbered(std::vector<std::string> head, const std::string &prefix, int n) {
    for (int i = 0; i < n; ++i) head.push_back(prefix + std::to_string(i));
    return head;
}

// The cursor is a position in the order of insertion, and the reply carries the position to go on
// from, or 0 once the end is reached. With 25 members and the default page of 10 the cursors run
// 0, 10, 20, 0.
TEST_F(SetCommands, ScanPages) {
    ASSERT_EQ(client.cmd(numbered({"SADD", "s"}, "m", 25)), ":25\r\n");
    // Builds the expected reply for members m<from> up to m<from + n - 1>. The next cursor is
    // passed in, not worked out, so each row states it openly. Lengths are taken per member
    // because m9 has two bytes and m10 has three.
    auto page = [](const std::string &cursor, int from, int n) {
        std::string out =
            "*2\r\n$" + std::to_string(cursor.size()) + "\r\n" + cursor + "\r\n*" + std::to_string(n) + "\r\n";
        for (int i = from; i < from + n; ++i) {
            const std::string m = "m" + std::to_string(i);
            out += "$" + std::to_string(m.size()) + "\r\n" + m + "\r\n";
        }
        return out;
    };
    // A COUNT of 0 or one that is no number falls back to 10 instead of failing, and the last
    // COUNT wins, so 3 followed by 20 gives 20 members. A negative cursor, or one at or past 25,
    // gives an empty page with cursor 0; only a cursor that is no number is an error.
    const exchange table[] = {
        {{"SSCAN", "s", "0"}, page("10", 0, 10)},
        {{"SSCAN", "s", "10", "COUNT", "0"}, page("20", 10, 10)},
        {{"SSCAN", "s", "20"}, page("0", 20, 5)},
        {{"SSCAN", "s", "0", "COUNT", "3", "count", "20"}, page("20", 0, 20)},
        {{"SSCAN", "s", "0", "COUNT", "x"}, page("10", 0, 10)},
        {{"SSCAN", "s", "24", "COUNT", "-2"}, page("0", 24, 1)},
        {{"SSCAN", "s", "-1"}, "*2\r\n$1\r\n0\r\n*0\r\n"},
        {{"SSCAN", "s", kInt64Min}, "*2\r\n$1\r\n0\r\n*0\r\n"},
        {{"SSCAN", "s", kInt64Max}, "*2\r\n$1\r\n0\r\n*0\r\n"},
        {{"SSCAN", "s", "20", "COUNT", kInt64Min}, page("0", 20, 5)},
        {{"SSCAN", "s", "25"}, "*2\r\n$1\r\n0\r\n*0\r\n"},
        {{"SSCAN", "missing", "0"}, "*2\r\n$1\r\n0\r\n*0\r\n"},
        {{"SSCAN", "s", "x"}, "-ERR invalid cursor\r\n"},
        {{"SSCAN", "s", "0", "MATCH", "x"}, "-ERR syntax error\r\n"},
        {{"SSCAN", "s", "0", "COUNT"}, "-ERR syntax error\r\n"},
    };
    run_table(client, table);
}

// The empty string is a member like any other: it is stored once, found by SISMEMBER, and drawn or
// popped as a zero-length bulk string, which must not be confused with nil. The rows with zero
// bytes show that members and keys are compared over their full length, so k and the key that goes
// on after a zero byte are different keys.
TEST_F(SetCommands, EmptyAndBinaryMembers) {
    // The s suffix keeps all three bytes; a plain literal would end at the zero byte and become
    // just a.
    const std::string nul_member = "a\0b"s;
    const exchange table[] = {
        {{"SADD", "s", "", "x", ""}, ":2\r\n"},
        {{"SMEMBERS", "s"}, "*2\r\n$0\r\n\r\n$1\r\nx\r\n"},
        {{"SISMEMBER", "s", ""}, ":1\r\n"},
        {{"SSCAN", "s", "0"}, "*2\r\n$1\r\n0\r\n*2\r\n$0\r\n\r\n$1\r\nx\r\n"},
        {{"SREM", "s", "x"}, ":1\r\n"},
        {{"SRANDMEMBER", "s"}, "$0\r\n\r\n"},
        {{"SRANDMEMBER", "s", "2"}, "*1\r\n$0\r\n\r\n"},
        {{"SPOP", "s"}, "$0\r\n\r\n"},
        {{"EXISTS", "s"}, ":0\r\n"},
        {{"SADD", "b", nul_member, "a"}, ":2\r\n"},
        {{"SISMEMBER", "b", nul_member}, ":1\r\n"},
        {{"SREM", "b", "a"}, ":1\r\n"},
        {{"SMEMBERS", "b"}, "*1\r\n$3\r\na\0b\r\n"s},
        {{"SADD", "k\0ey"s, "m"}, ":1\r\n"},
        {{"SCARD", "k"}, ":0\r\n"},
        {{"SMEMBERS", "k\0ey"s}, "*1\r\n$1\r\nm\r\n"},
    };
    run_table(client, table);
}

// The first request has 302 arguments and the removal 301, counting command and key. Removing m0
// to m298 leaves m299, so an argument lost or misread at the far end would show.
TEST_F(SetCommands, MoreThan256Arguments) {
    const exchange table[] = {
        {numbered({"SADD", "s"}, "m", 300), ":300\r\n"}, {{"SCARD", "s"}, ":300\r\n"},
        {{"SISMEMBER", "s", "m299"}, ":1\r\n"},          {numbered({"SREM", "s"}, "m", 299), ":299\r\n"},
        {{"SMEMBERS", "s"}, "*1\r\n$4\r\nm299\r\n"},
    };
    run_table(client, table);
}

TEST_F(SetCommands, Protocol3Forms) {
    // This must precede the table, because the protocol is chosen per connection and the same
    // client sends the rows.
    use_protocol3(client);
    // The nil and set replies change form here, while SSCAN keeps its nested arrays. The last row
    // meets a missing key, since the pop of 5 emptied s, and its negative count still selects an
    // array and not a set.
    const exchange table[] = {
        {{"SMEMBERS", "missing"}, "~0\r\n"},
        {{"SRANDMEMBER", "missing"}, "_\r\n"},
        {{"SPOP", "missing"}, "_\r\n"},
        {{"SADD", "s", "a", "b"}, ":2\r\n"},
        {{"SMEMBERS", "s"}, "~2\r\n$1\r\na\r\n$1\r\nb\r\n"},
        {{"SDIFF", "s", "missing"}, "~2\r\n$1\r\na\r\n$1\r\nb\r\n"},
        {{"SINTER", "s", "missing"}, "~0\r\n"},
        {{"SUNION", "s"}, "~2\r\n$1\r\na\r\n$1\r\nb\r\n"},
        {{"SSCAN", "s", "0"}, "*2\r\n$1\r\n0\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n"},
        {{"SRANDMEMBER", "s", "0"}, "~0\r\n"},
        {{"SPOP", "s", "0"}, "~0\r\n"},
        // Distinct draws are sets; draws that may repeat are arrays.
        {{"SREM", "s", "b"}, ":1\r\n"},
        {{"SRANDMEMBER", "s", "-3"}, "*3\r\n$1\r\na\r\n$1\r\na\r\n$1\r\na\r\n"},
        {{"SRANDMEMBER", "s", "5"}, "~1\r\n$1\r\na\r\n"},
        {{"SPOP", "s", "5"}, "~1\r\n$1\r\na\r\n"},
        {{"SRANDMEMBER", "s", "-2"}, "*0\r\n"},
    };
    run_table(client, table);
}

// There is one answer per member asked for, repeats included, so a, z, the empty string, b with a
// zero byte, and a again give 1, 0, 1, 1, 1. A missing key gives a 0 for each member, not an empty
// array.
TEST_F(SetCommands, MembershipOfManyMembers) {
    run_table(client, {
                          {{"SADD", "s", "a", "", std::string("b\0", 2)}, ":3\r\n"},
                          {{"SMISMEMBER", "s", "a", "z", "", std::string("b\0", 2), "a"},
                           "*5\r\n:1\r\n:0\r\n:1\r\n:1\r\n:1\r\n"},
                          {{"SMISMEMBER", "nokey", "a", "b"}, "*2\r\n:0\r\n:0\r\n"},
                          {{"SET", "str", "v"}, "+OK\r\n"},
                          {{"SMISMEMBER", "str", "a"}, kWrongType},
                          {{"SMISMEMBER", "s"}, wrong_args("smismember")},
                      });
    // The answers keep the order of the request: a plain array in
    // protocol 3 as well.
    ASSERT_NO_FATAL_FAILURE(use_protocol3(client));
    EXPECT_EQ(client.cmd({"SMISMEMBER", "s", "z", "a"}), "*2\r\n:0\r\n:1\r\n");
}

// A refused write must leave nothing half done: s does not appear after the first refusal, and m
// stays in t when SMOVE cannot create its destination. The last row shows that no other key was
// dropped to make room.
TEST(SetMemoryLimit, WriteThatCannotFitIsRefused) {
    TestServer server({.maxmemory_mb = 1});
    TestClient client(server.port());
    // Twice the limit on its own, and used both as a member and as a key name, because the key
    // counts towards the size as well.
    const std::string big(2 * 1024 * 1024, 'x');
    // One such member fits in 1 MB, but two come to 1200001 bytes and do not. A smaller size would
    // let the second SADD through.
    const std::string part(600 * 1000, 'y');
    const exchange table[] = {
        {{"SET", "other", "v"}, "+OK\r\n"},
        {{"SADD", "s", big}, kOom},
        {{"EXISTS", "s"}, ":0\r\n"},
        {{"SADD", "s", part}, ":1\r\n"},
        // Together the two members weigh more than the whole limit.
        {{"SADD", "s", part + "2"}, kOom},
        {{"SCARD", "s"}, ":1\r\n"},
        // A member the set already holds adds nothing.
        {{"SADD", "s", part}, ":0\r\n"},
        {{"SADD", big, "m"}, kOom},
        {{"SUNIONSTORE", big, "s"}, kOom},
        {{"SADD", "t", "m"}, ":1\r\n"},
        {{"SMOVE", "t", big, "m"}, kOom},
        {{"SCARD", "t"}, ":1\r\n"},
        {{"EXISTS", big}, ":0\r\n"},
        {{"SCARD", "s"}, ":1\r\n"},
        {{"GET", "other"}, "$1\r\nv\r\n"},
    };
    run_table(client, table);
}

}  // namespace
}  // namespace tolve::test

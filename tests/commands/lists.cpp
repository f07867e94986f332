// List commands over the wire: byte-exact replies in both protocol
// versions, argument errors, wrong kinds, empty and binary elements, and
// requests with more than 256 arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_table.h"
#include "test_client.h"
#include "test_server.h"

namespace tolve::test {
namespace {

using namespace std::string_literals;

// Rows and requests within one test share a keyspace and run in order, so each expected reply
// depends on the rows above it. Tests reuse names such as k and l and expect them to be absent at
// the start, so no list may carry over from one test to the next.
class ListCommands : public ServerTest {};

// LPUSH puts its arguments at the head one by one, so a, b, c ends up as c, b, a, and the later
// RPUSH makes it c, b, a, d. Ranges include both ends and negative indexes count from the tail: -2
// to -1 gives a, d. A range whose start lies past its end is an empty array, not an error.
TEST_F(ListCommands, PushesRangesAndPops) {
    // The requested count decides the reply form, not the number popped: no count or a count of 1
    // gives a bare bulk, while LPOP t 10 gives an array even though one element is left. A
    // negative count takes the whole list, so -1 empties b, a. Popping the last element removes
    // the key, hence TYPE none. On a missing key a count of 5 gives an empty array, but no count
    // gives null.
    run_table(client, {
                          {{"LPUSH", "k", "a", "b", "c"}, ":3\r\n"},
                          {{"LRANGE", "k", "0", "-1"}, "*3\r\n$1\r\nc\r\n$1\r\nb\r\n$1\r\na\r\n"},
                          {{"RPUSH", "k", "d"}, ":4\r\n"},
                          {{"LLEN", "k"}, ":4\r\n"},
                          {{"LRANGE", "k", "-2", "-1"}, "*2\r\n$1\r\na\r\n$1\r\nd\r\n"},
                          {{"LRANGE", "k", "-100", "100"}, "*4\r\n$1\r\nc\r\n$1\r\nb\r\n$1\r\na\r\n$1\r\nd\r\n"},
                          {{"LRANGE", "k", "3", "1"}, "*0\r\n"},
                          // Indexes beyond 32 bits are clamped, not cut to their low bits.
                          {{"LRANGE", "k", "0", "4294967296"}, "*4\r\n$1\r\nc\r\n$1\r\nb\r\n$1\r\na\r\n$1\r\nd\r\n"},
                          {{"LRANGE", "k", kInt64Min, kInt64Max}, "*4\r\n$1\r\nc\r\n$1\r\nb\r\n$1\r\na\r\n$1\r\nd\r\n"},
                          {{"LRANGE", "k", kInt64Max, kInt64Min}, "*0\r\n"},
                          {{"LRANGE", "k", kInt64Min, kInt64Min}, "*0\r\n"},
                          {{"LPOP", "k", "1"}, "$1\r\nc\r\n"},
                          {{"RPOP", "k"}, "$1\r\nd\r\n"},
                          {{"LPOP", "k", "0"}, "*0\r\n"},
                          {{"LLEN", "k"}, ":2\r\n"},
                          {{"LPOP", "k", "-1"}, "*2\r\n$1\r\nb\r\n$1\r\na\r\n"},
                          {{"LLEN", "k"}, ":0\r\n"},
                          {{"TYPE", "k"}, "+none\r\n"},
                          {{"LPOP", "nokey", "5"}, "*0\r\n"},
                          {{"LPOP", "nokey"}, "$-1\r\n"},
                          {{"RPUSH", "t", "a", "b", "c"}, ":3\r\n"},
                          {{"RPOP", "t", "2"}, "*2\r\n$1\r\nc\r\n$1\r\nb\r\n"},
                          {{"LPOP", "t", "10"}, "*1\r\n$1\r\na\r\n"},
                          {{"RPUSH", "u", "a", "b"}, ":2\r\n"},
                          {{"LPOP", "u", kInt64Min}, "*2\r\n$1\r\na\r\n$1\r\nb\r\n"},
                          {{"RPUSH", "u", "a", "b"}, ":2\r\n"},
                          {{"RPOP", "u", kInt64Max}, "*2\r\n$1\r\nb\r\n$1\r\na\r\n"},
                          {{"LRANGE", "nokey", "0", "-1"}, "*0\r\n"},
                      });
}

// LPUSHX and RPUSHX add to a list that exists and do not create one, which the LLEN of 0 after the
// first row confirms. A key holding a string answers 0 here rather than WRONGTYPE, unlike LPUSH
// and RPUSH, and GET shows that its value is untouched.
TEST_F(ListCommands, ConditionalPushes) {
    // Several values follow the same order as LPUSH: b then c onto a gives c, b, a, and RPUSHX
    // then appends z.
    run_table(client, {
                          {{"LPUSHX", "k", "a"}, ":0\r\n"},
                          {{"LLEN", "k"}, ":0\r\n"},
                          {{"RPUSH", "k", "a"}, ":1\r\n"},
                          {{"LPUSHX", "k", "b", "c"}, ":3\r\n"},
                          {{"RPUSHX", "k", "z"}, ":4\r\n"},
                          {{"LRANGE", "k", "0", "-1"}, "*4\r\n$1\r\nc\r\n$1\r\nb\r\n$1\r\na\r\n$1\r\nz\r\n"},
                          {{"SET", "s", "v"}, "+OK\r\n"},
                          {{"LPUSHX", "s", "x"}, ":0\r\n"},
                          {{"RPUSHX", "s", "x"}, ":0\r\n"},
                          {{"GET", "s"}, "$1\r\nv\r\n"},
                      });
}

// Index 4294967296 is 2 to the power 32, so cutting it to 32 bits would give 0 and wrongly return
// a. LINDEX answers null both for a bad index and for a missing key, while LSET tells them apart
// with two different errors.
TEST_F(ListCommands, IndexSetRemoveInsert) {
    // LINSERT accepts BEFORE and AFTER in any letter case and answers -1 when the pivot is absent
    // but 0 when the key is. From a, x, y, inserting v after a and then w before a gives w, a, v,
    // x, y. LREM with -1 searches from the tail, so v, x, v keeps its first v; a count of 0
    // removes every match. The smallest 64-bit count has no positive counterpart in 64 bits, so a
    // plain negation of it would overflow.
    run_table(client, {
                          {{"RPUSH", "l", "a", "b", "c"}, ":3\r\n"},
                          {{"LINDEX", "l", "0"}, "$1\r\na\r\n"},
                          {{"LINDEX", "l", "-1"}, "$1\r\nc\r\n"},
                          {{"LINDEX", "l", "3"}, "$-1\r\n"},
                          {{"LINDEX", "l", "4294967296"}, "$-1\r\n"},
                          {{"LINDEX", "l", kInt64Min}, "$-1\r\n"},
                          {{"LINDEX", "l", kInt64Max}, "$-1\r\n"},
                          {{"LINDEX", "nokey", "0"}, "$-1\r\n"},
                          {{"LSET", "l", "1", "x"}, "+OK\r\n"},
                          {{"LSET", "l", "-1", "y"}, "+OK\r\n"},
                          {{"LSET", "l", "9", "x"}, "-ERR index out of range\r\n"},
                          {{"LSET", "l", kInt64Min, "x"}, "-ERR index out of range\r\n"},
                          {{"LSET", "l", kInt64Max, "x"}, "-ERR index out of range\r\n"},
                          {{"LSET", "nokey", "0", "x"}, "-ERR no such key\r\n"},
                          {{"LRANGE", "l", "0", "-1"}, "*3\r\n$1\r\na\r\n$1\r\nx\r\n$1\r\ny\r\n"},
                          {{"LINSERT", "l", "MIDDLE", "a", "v"}, kSyntax},
                          {{"LINSERT", "l", "before", "zz", "v"}, ":-1\r\n"},
                          {{"LINSERT", "nokey", "AFTER", "a", "v"}, ":0\r\n"},
                          {{"LINSERT", "l", "After", "a", "v"}, ":4\r\n"},
                          {{"LINSERT", "l", "BEFORE", "a", "w"}, ":5\r\n"},
                          {{"LRANGE", "l", "0", "-1"}, "*5\r\n$1\r\nw\r\n$1\r\na\r\n$1\r\nv\r\n$1\r\nx\r\n$1\r\ny\r\n"},
                          {{"RPUSH", "r", "v", "x", "v"}, ":3\r\n"},
                          {{"LREM", "r", "-1", "v"}, ":1\r\n"},
                          {{"LRANGE", "r", "0", "-1"}, "*2\r\n$1\r\nv\r\n$1\r\nx\r\n"},
                          {{"LREM", "r", "0", "zz"}, ":0\r\n"},
                          {{"LREM", "r", "0", "v"}, ":1\r\n"},
                          {{"LREM", "r", kInt64Min, "x"}, ":1\r\n"},
                          {{"RPUSH", "r", "x"}, ":1\r\n"},
                          {{"LREM", "r", "-9999999999", "x"}, ":1\r\n"},
                          {{"LLEN", "r"}, ":0\r\n"},
                          {{"LREM", "nokey", "1", "v"}, ":0\r\n"},
                      });
}

// With a, b, a, c, a the matches sit at 0, 2 and 4. A negative RANK searches from the tail, but
// the positions reported still count from the head: COUNT 2 with RANK -1 gives 4, then 2. When an
// option is repeated the last one counts, so COUNT 1 followed by COUNT 0 returns all three
// matches.
TEST_F(ListCommands, Lpos) {
    // MAXLEN limits how many elements are compared: 3 stops after a, b, a and misses c at position
    // 3, while 4 reaches it. COUNT turns the reply into an array only if something matched; with
    // no match it is the plain null, not an empty array. RANK at either 64-bit limit asks for a
    // match that does not exist and must end in null without overflowing.
    run_table(
        client,
        {
            {{"RPUSH", "p", "a", "b", "a", "c", "a"}, ":5\r\n"},
            {{"LPOS", "p", "a"}, ":0\r\n"},
            {{"LPOS", "p", "a", "RANK", "2"}, ":2\r\n"},
            {{"LPOS", "p", "a", "rank", "-1"}, ":4\r\n"},
            {{"LPOS", "p", "a", "COUNT", "0"}, "*3\r\n:0\r\n:2\r\n:4\r\n"},
            {{"LPOS", "p", "a", "COUNT", "2", "RANK", "-1"}, "*2\r\n:4\r\n:2\r\n"},
            {{"LPOS", "p", "a", "COUNT", "1", "COUNT", "0"}, "*3\r\n:0\r\n:2\r\n:4\r\n"},
            {{"LPOS", "p", "c", "MAXLEN", "3"}, "$-1\r\n"},
            {{"LPOS", "p", "c", "MAXLEN", "4"}, ":3\r\n"},
            {{"LPOS", "p", "a", "RANK", kInt64Min}, "$-1\r\n"},
            {{"LPOS", "p", "a", "RANK", kInt64Max}, "$-1\r\n"},
            {{"LPOS", "p", "a", "RANK", kInt64Min, "COUNT", "0"}, "$-1\r\n"},
            {{"LPOS", "p", "a", "COUNT", kInt64Max}, "*3\r\n:0\r\n:2\r\n:4\r\n"},
            {{"LPOS", "p", "c", "MAXLEN", kInt64Max}, ":3\r\n"},
            {{"LPOS", "p", "zz"}, "$-1\r\n"},
            {{"LPOS", "p", "zz", "COUNT", "5"}, "$-1\r\n"},
            {{"LPOS", "nokey", "a"}, "$-1\r\n"},
            {{"LPOS", "p", "a", "RANK", "0"},
             "-ERR RANK can't be zero: use 1 to start from the first match, 2 from the second ... or use negative to "
             "start from the end of the list\r\n"},
            {{"LPOS", "p", "a", "COUNT", "-1"}, "-ERR COUNT can't be negative\r\n"},
            {{"LPOS", "p", "a", "MAXLEN", "-1"}, "-ERR MAXLEN can't be negative\r\n"},
            {{"LPOS", "p", "a", "COUNT", kInt64Min}, "-ERR COUNT can't be negative\r\n"},
            {{"LPOS", "p", "a", "MAXLEN", kInt64Min}, "-ERR MAXLEN can't be negative\r\n"},
            {{"LPOS", "p", "a", "RANK"}, kSyntax},
            {{"LPOS", "p", "a", "FOO", "1"}, kSyntax},
            {{"LPOS", "p", "a", "RANK", "x"}, kNotInteger},
            {{"LPOS", "p"}, "-ERR wrong number of arguments for 'lpos' command\r\n"},
        });
}

// LMPOP pops from the first named key that holds a list, so the missing a is passed over and b
// supplies the elements, tail first for RIGHT: z, y, x. The reply names the key because the caller
// cannot tell which one was used. If no key qualifies, the reply is a null array.
TEST_F(ListCommands, Lmpop) {
    // A key count larger than the arguments that follow is an argument-count error, and the
    // largest 64-bit value must reach that same error without overflowing when it is added to a
    // position. A missing side is a syntax error, yet a second side is accepted; c holds just the
    // 2 at that point, so either side gives the same reply. COUNT 0 and negative counts share the
    // numkeys message.
    run_table(client,
              {
                  {{"RPUSH", "b", "x", "y", "z"}, ":3\r\n"},
                  {{"LMPOP", "2", "a", "b", "RIGHT", "COUNT", "10"},
                   "*2\r\n$1\r\nb\r\n*3\r\n$1\r\nz\r\n$1\r\ny\r\n$1\r\nx\r\n"},
                  {{"RPUSH", "c", "1", "2"}, ":2\r\n"},
                  {{"LMPOP", "1", "c", "left"}, "*2\r\n$1\r\nc\r\n*1\r\n$1\r\n1\r\n"},
                  {{"LMPOP", "1", "a"}, kSyntax},
                  {{"LMPOP", "1", "c", "LEFT", "RIGHT"}, "*2\r\n$1\r\nc\r\n*1\r\n$1\r\n2\r\n"},
                  {{"LMPOP", "1", "nokey", "LEFT"}, "*-1\r\n"},
                  {{"LMPOP", "0", "a", "LEFT"}, "-ERR numkeys should be greater than 0\r\n"},
                  {{"LMPOP", "-1", "a", "LEFT"}, "-ERR numkeys should be greater than 0\r\n"},
                  {{"LMPOP", "x", "a", "LEFT"}, kNotInteger},
                  {{"LMPOP", "5", "a", "LEFT"}, "-ERR wrong number of arguments for 'lmpop' command\r\n"},
                  {{"LMPOP", "1", "a", "LEFT", "COUNT", "0"}, "-ERR numkeys should be greater than 0\r\n"},
                  {{"LMPOP", "1", "a", "LEFT", "COUNT", kInt64Min}, "-ERR numkeys should be greater than 0\r\n"},
                  {{"LMPOP", kInt64Min, "a", "LEFT"}, "-ERR numkeys should be greater than 0\r\n"},
                  {{"LMPOP", kInt64Max, "a", "LEFT"}, "-ERR wrong number of arguments for 'lmpop' command\r\n"},
                  {{"RPUSH", "c", "1", "2"}, ":2\r\n"},
                  {{"LMPOP", "1", "c", "LEFT", "COUNT", kInt64Max}, "*2\r\n$1\r\nc\r\n*2\r\n$1\r\n1\r\n$1\r\n2\r\n"},
                  {{"LMPOP", "1", "a", "LEFT", "COUNT"}, kSyntax},
                  {{"LMPOP", "1", "a", "LEFT", "COUNT", "z"}, kNotInteger},
                  {{"LMPOP", "1", "a", "UP"}, kSyntax},
                  {{"LMPOP", "1"}, "-ERR wrong number of arguments for 'lmpop' command\r\n"},
              });
}

// The four pushes answer with a message that leaves out the command name; the other commands here
// name themselves in lower case, whichever case the client sent.
TEST_F(ListCommands, ArgumentCountsAndNumbers) {
    // Numbers are parsed before the key is looked up: LSET with index x on the missing k reports a
    // bad integer, not a missing key. 9223372036854775808 is one more than the largest 64-bit
    // integer, so it is rejected rather than clamped. The final LLEN shows that no failed push
    // created the key.
    run_table(client, {
                          {{"LPUSH", "k"}, "-ERR wrong number of arguments\r\n"},
                          {{"RPUSH", "k"}, "-ERR wrong number of arguments\r\n"},
                          {{"LPUSHX", "k"}, "-ERR wrong number of arguments\r\n"},
                          {{"RPUSHX", "k"}, "-ERR wrong number of arguments\r\n"},
                          {{"LLEN"}, "-ERR wrong number of arguments for 'llen' command\r\n"},
                          {{"LPOP"}, "-ERR wrong number of arguments for 'lpop' command\r\n"},
                          {{"rpop"}, "-ERR wrong number of arguments for 'rpop' command\r\n"},
                          {{"LRANGE", "k", "0"}, "-ERR wrong number of arguments for 'lrange' command\r\n"},
                          {{"LINDEX", "k"}, "-ERR wrong number of arguments for 'lindex' command\r\n"},
                          {{"LSET", "k", "0"}, "-ERR wrong number of arguments for 'lset' command\r\n"},
                          {{"LREM", "k", "0"}, "-ERR wrong number of arguments for 'lrem' command\r\n"},
                          {{"LINSERT", "k", "BEFORE", "p"}, "-ERR wrong number of arguments for 'linsert' command\r\n"},
                          {{"LPOP", "k", "abc"}, kNotInteger},
                          {{"LPOP", "k", "1.5"}, kNotInteger},
                          {{"LRANGE", "k", "a", "1"}, kNotInteger},
                          {{"LRANGE", "k", "0", "9223372036854775808"}, kNotInteger},
                          {{"LINDEX", "k", "x"}, kNotInteger},
                          {{"LSET", "k", "x", "v"}, kNotInteger},
                          {{"LREM", "k", "x", "v"}, kNotInteger},
                          {{"LLEN", "k"}, ":0\r\n"},
                      });
}

// The setup is asserted because each later expectation depends on s holding a string.
TEST_F(ListCommands, WrongKindChangesNothing) {
    ASSERT_EQ(client.cmd({"SET", "s", "v"}), "+OK\r\n");
    // LPOP with a count of 0 is in the list because it would remove nothing anyway and still has
    // to check the kind first. LPUSHX and RPUSHX are left out, since they answer 0 on a string.
    const std::vector<std::vector<std::string>> requests = {
        {"LPUSH", "s", "x"},
        {"RPUSH", "s", "x"},
        {"LLEN", "s"},
        {"LPOP", "s"},
        {"RPOP", "s", "2"},
        {"LPOP", "s", "0"},
        {"LRANGE", "s", "0", "-1"},
        {"LINDEX", "s", "0"},
        {"LSET", "s", "0", "x"},
        {"LREM", "s", "0", "x"},
        {"LINSERT", "s", "BEFORE", "v", "x"},
        {"LPOS", "s", "v"},
    };
    // EXPECT lets the loop go on after a mismatch, and describe tells which request failed.
    for (const auto &request : requests) EXPECT_EQ(client.cmd(request), kWrongType) << describe(request);
    // LMPOP passes over keys that hold no list.
    EXPECT_EQ(client.cmd({"LMPOP", "1", "s", "LEFT"}), "*-1\r\n");
    // Reading the string back shows that no rejected request altered or replaced it.
    EXPECT_EQ(client.cmd({"GET", "s"}), "$1\r\nv\r\n");
}

// An empty element is sent as a bulk of length 0, which a client must be able to tell from the
// null reply. LPOS also treats it as an ordinary value: in a, empty, b, empty it is found at 1
// from the head and at 3 from the tail.
TEST_F(ListCommands, EmptyElementsAreEmptyBulks) {
    // After the pops l holds just b, so the first LMPOP empties l and the same request then falls
    // through to m. The sole element of m is empty, yet m still counts as a list with something to
    // pop. An empty key name is valid too.
    run_table(client, {
                          {{"RPUSH", "l", "a", "", "b", ""}, ":4\r\n"},
                          {{"LRANGE", "l", "0", "-1"}, "*4\r\n$1\r\na\r\n$0\r\n\r\n$1\r\nb\r\n$0\r\n\r\n"},
                          {{"LINDEX", "l", "1"}, "$0\r\n\r\n"},
                          {{"LPOS", "l", ""}, ":1\r\n"},
                          {{"LPOS", "l", "", "RANK", "-1"}, ":3\r\n"},
                          {{"RPOP", "l"}, "$0\r\n\r\n"},
                          {{"LPOP", "l", "2"}, "*2\r\n$1\r\na\r\n$0\r\n\r\n"},
                          {{"RPUSH", "m", ""}, ":1\r\n"},
                          {{"LMPOP", "2", "l", "m", "RIGHT"}, "*2\r\n$1\r\nl\r\n*1\r\n$1\r\nb\r\n"},
                          {{"LMPOP", "2", "l", "m", "RIGHT"}, "*2\r\n$1\r\nm\r\n*1\r\n$0\r\n\r\n"},
                          {{"LLEN", "m"}, ":0\r\n"},
                          {{"LPUSH", "", "x"}, ":1\r\n"},
                          {{"LPOP", ""}, "$1\r\nx\r\n"},
                      });
}

// The s suffix keeps the zero bytes, because a string built from a plain literal would end at the
// first one. When changing these literals, keep octal digits from directly following \0, or they
// become part of the escape.
TEST_F(ListCommands, KeysAndElementsAreBinarySafe) {
    const std::string key = "a\0b"s, element = "x\0y\r\nz"s;
    // The element is 6 bytes long: x, zero, y, CR, LF, z. Its CR LF must not end the bulk early,
    // so the length has to govern the reading. LLEN a and LPOS x both use the part before the zero
    // byte and must find nothing, which shows that keys and elements are compared over their full
    // length.
    run_table(client, {
                          {{"RPUSH", key, element}, ":1\r\n"},
                          {{"LLEN", "a"}, ":0\r\n"},
                          {{"LINDEX", key, "0"}, "$6\r\n" + element + "\r\n"},
                          {{"LPOS", key, element}, ":0\r\n"},
                          {{"LPOS", key, "x"}, "$-1\r\n"},
                          {{"LINSERT", key, "BEFORE", element, "\0"s}, ":2\r\n"},
                          {{"LREM", key, "0", "\0"s}, ":1\r\n"},
                          {{"LPOP", key}, "$6\r\n" + element + "\r\n"},
                      });
}

// The push carries 302 arguments: the command, the key and 300 elements.
TEST_F(ListCommands, MoreThan256Arguments) {
    std::vector<std::string> push = {"RPUSH", "big"};
    for (int i = 0; i < 300; ++i) push.push_back("e" + std::to_string(i));
    EXPECT_EQ(client.cmd(push), ":300\r\n");
    // The same arguments go in again at the head, in reverse order, so the list becomes e299 down
    // to e0 followed by e0 up to e299.
    push[0] = "LPUSH";
    EXPECT_EQ(client.cmd(push), ":600\r\n");
    // Both ends are therefore e299, and index 300 is the first element of the half that RPUSH
    // added, e0. A lost or reordered argument would shift these positions.
    EXPECT_EQ(client.cmd({"LINDEX", "big", "0"}), "$4\r\ne299\r\n");
    EXPECT_EQ(client.cmd({"LINDEX", "big", "-1"}), "$4\r\ne299\r\n");
    EXPECT_EQ(client.cmd({"LINDEX", "big", "300"}), "$2\r\ne0\r\n");
}

// In protocol 3 the null bulk and the null array become the same underscore form, so LINDEX, LPOS,
// LMPOP and LPOP without a count all answer alike. An LPOP with a count of 2 on a missing key
// remains an empty array, as in protocol 2.
TEST_F(ListCommands, Protocol3NullForms) {
    use_protocol3(client);
    run_table(client, {
                          {{"RPUSH", "k", "a", "b"}, ":2\r\n"},
                          // Protocol 3 writes every array header with the set marker.
                          {{"LRANGE", "k", "0", "-1"}, "*2\r\n$1\r\na\r\n$1\r\nb\r\n"},
                          {{"LPOP", "k", "1"}, "$1\r\na\r\n"},
                          {{"LINDEX", "k", "5"}, "_\r\n"},
                          {{"LPOS", "k", "zz"}, "_\r\n"},
                          {{"LPOS", "k", "zz", "COUNT", "0"}, "_\r\n"},
                          {{"LMPOP", "1", "nokey", "LEFT"}, "_\r\n"},
                          {{"LPOP", "nokey"}, "_\r\n"},
                          {{"LPOP", "nokey", "2"}, "*0\r\n"},
                          {{"LMPOP", "1", "k", "RIGHT"}, "*2\r\n$1\r\nk\r\n*1\r\n$1\r\nb\r\n"},
                      });
}

// A server of its own is needed here because the memory limit is set through its options before it
// starts.
TEST(ListMemoryLimit, WriteThatCanNeverFitIsRefused) {
    ServerOptions options;
    options.maxmemory_mb = 1;
    TestServer server(options);
    TestClient client(server.port());
    ASSERT_EQ(client.cmd({"SET", "other", "v"}), "+OK\r\n");
    // 1100 KiB is 1,126,400 bytes, more than the whole limit of 1 MB, so no amount of freed memory
    // could make room for it.
    const std::string huge(1100 * 1024, 'x');
    EXPECT_EQ(client.cmd({"RPUSH", "l", huge}), kOom);
    // A refused push must not leave an empty list behind.
    EXPECT_EQ(client.cmd({"LLEN", "l"}), ":0\r\n");
    EXPECT_EQ(client.cmd({"RPUSH", "l", "small"}), ":1\r\n");
    // Each value of 600 KiB would fit by itself, but together they come to 1200 KiB. The push is
    // refused as a whole, so the first value must not be added before the second fails.
    EXPECT_EQ(client.cmd({"LPUSH", "l", std::string(600 * 1024, 'a'), std::string(600 * 1024, 'b')}), kOom);
    // Replacing or inserting an element is held to the same limit as a push.
    EXPECT_EQ(client.cmd({"LSET", "l", "0", huge}), kOom);
    EXPECT_EQ(client.cmd({"LINSERT", "l", "BEFORE", "small", huge}), kOom);
    // The list still holds just small, and the unrelated key still has its value, so the refused
    // writes neither applied in part nor pushed out other data.
    EXPECT_EQ(client.cmd({"LRANGE", "l", "0", "-1"}), "*1\r\n$5\r\nsmall\r\n");
    EXPECT_EQ(client.cmd({"GET", "other"}), "$1\r\nv\r\n");
}

}  // namespace
}  // namespace tolve::test

// Hash commands over the wire: byte-exact replies in both protocol
// versions, strict counters, scans, empty and binary fields, wrong kinds,
// the memory-limit refusal and requests with more than 256 arguments.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "reply_table.h"
#include "test_client.h"
#include "test_server.h"

namespace tolve::test {
namespace {

using namespace std::string_literals;

// Sends hash commands to a test server and compares the raw reply bytes, so a wrong length prefix
// or line ending fails just as a wrong value does. Table tests give run_table pairs of request and
// expected reply, and later rows depend on what earlier rows stored, so rows can't be reordered
// freely. Tests with random or very long replies build the request or take the reply apart by
// hand. A switch to protocol 3 comes before the rows that need it. The memory-limit test starts
// its own server, because the limit is passed in when the server is constructed.
class HashCommands : public ServerTest {};

// HSET answers with the number of fields it created, not the number it wrote: the first row gives
// 2, and overwriting a gives 0. Listings follow insertion order, and an overwrite keeps the
// field's place. Deleting a and setting it again moves it to the end, so HKEYS goes from a, b, c
// to b, c, a. HDEL counts a repeated name once, since the second a is already gone. When the last
// field goes the key goes too, which is why TYPE then says none.
TEST_F(HashCommands, SetGetAndListings) {
    run_table(client,
              {
                  {{"HSET", "h", "a", "1", "b", "2"}, ":2\r\n"},
                  {{"HSET", "h", "a", "3"}, ":0\r\n"},
                  {{"HGET", "h", "a"}, "$1\r\n3\r\n"},
                  {{"HGET", "h", "nosuch"}, "$-1\r\n"},
                  {{"HGET", "nokey", "a"}, "$-1\r\n"},
                  {{"HMSET", "h", "c", "4"}, "+OK\r\n"},
                  {{"HGETALL", "h"}, "*6\r\n$1\r\na\r\n$1\r\n3\r\n$1\r\nb\r\n$1\r\n2\r\n$1\r\nc\r\n$1\r\n4\r\n"},
                  {{"HMGET", "h", "a", "nosuch", "b"}, "*3\r\n$1\r\n3\r\n$-1\r\n$1\r\n2\r\n"},
                  {{"HMGET", "nokey", "a"}, "*1\r\n$-1\r\n"},
                  {{"HKEYS", "h"}, "*3\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"},
                  {{"HVALS", "h"}, "*3\r\n$1\r\n3\r\n$1\r\n2\r\n$1\r\n4\r\n"},
                  {{"HLEN", "h"}, ":3\r\n"},
                  {{"HEXISTS", "h", "b"}, ":1\r\n"},
                  {{"HEXISTS", "h", "z"}, ":0\r\n"},
                  {{"HSTRLEN", "h", "a"}, ":1\r\n"},
                  {{"HSTRLEN", "h", "z"}, ":0\r\n"},
                  {{"HDEL", "h", "a", "a"}, ":1\r\n"},
                  {{"HDEL", "h", "zz"}, ":0\r\n"},
                  {{"HKEYS", "h"}, "*2\r\n$1\r\nb\r\n$1\r\nc\r\n"},
                  {{"HSET", "h", "a", "5"}, ":1\r\n"},
                  {{"HKEYS", "h"}, "*3\r\n$1\r\nb\r\n$1\r\nc\r\n$1\r\na\r\n"},
                  {{"HDEL", "h", "a", "b", "c"}, ":3\r\n"},
                  {{"HLEN", "h"}, ":0\r\n"},
                  {{"TYPE", "h"}, "+none\r\n"},
                  {{"HGETALL", "nokey"}, "*0\r\n"},
                  {{"HKEYS", "nokey"}, "*0\r\n"},
              });
}

// A field without a value is refused before anything is stored, and the closing HLEN of 0 shows
// that none of these requests created h. The error names the command in lower case however the
// client spelled it. HKEYS and HVALS are the exception: their message carries no command name, and
// clients see exactly that text.
TEST_F(HashCommands, ArgumentCounts) {
    run_table(client, {
                          {{"HSET", "h", "a"}, "-ERR wrong number of arguments for 'hset' command\r\n"},
                          {{"HSET", "h", "a", "1", "b"}, "-ERR wrong number of arguments for 'hset' command\r\n"},
                          {{"hmset", "h", "a"}, "-ERR wrong number of arguments for 'hmset' command\r\n"},
                          {{"HGET", "h"}, "-ERR wrong number of arguments for 'hget' command\r\n"},
                          {{"HMGET", "h"}, "-ERR wrong number of arguments for 'hmget' command\r\n"},
                          {{"HDEL", "h"}, "-ERR wrong number of arguments for 'hdel' command\r\n"},
                          {{"HLEN"}, "-ERR wrong number of arguments for 'hlen' command\r\n"},
                          {{"HEXISTS", "h"}, "-ERR wrong number of arguments for 'hexists' command\r\n"},
                          {{"HGETALL"}, "-ERR wrong number of arguments for 'hgetall' command\r\n"},
                          {{"HKEYS"}, "-ERR wrong number of arguments\r\n"},
                          {{"HVALS"}, "-ERR wrong number of arguments\r\n"},
                          {{"HSTRLEN", "h"}, "-ERR wrong number of arguments for 'hstrlen' command\r\n"},
                          {{"HINCRBY", "h", "f"}, "-ERR wrong number of arguments for 'hincrby' command\r\n"},
                          {{"HINCRBYFLOAT", "h", "f"}, "-ERR wrong number of arguments for 'hincrbyfloat' command\r\n"},
                          {{"HSCAN", "h"}, "-ERR wrong number of arguments for 'hscan' command\r\n"},
                          {{"HLEN", "h"}, ":0\r\n"},
                      });
}

// The rows form one running calculation. A missing field counts as 0, so n goes 5, then 5.5, then
// 6, then -4. The step from 5.5 to 6 matters: the sum is stored as "6" without a decimal part, so
// HINCRBY accepts it again. 0.1 comes back with 17 significant digits, which makes the 19-byte
// reply. Near the limits, small climbs from the lowest value to -1, and big falls to -1 and then
// rises to 9223372036854775806. Adding 1e308 twice passes the largest double, so the second call
// is refused.
TEST_F(HashCommands, Counters) {
    run_table(client, {
                          {{"HINCRBY", "h", "n", "5"}, ":5\r\n"},
                          {{"HINCRBYFLOAT", "h", "n", "0.5"}, "$3\r\n5.5\r\n"},
                          {{"HGET", "h", "n"}, "$3\r\n5.5\r\n"},
                          {{"HINCRBYFLOAT", "h", "n", "0.5"}, "$1\r\n6\r\n"},
                          {{"HINCRBY", "h", "n", "-10"}, ":-4\r\n"},
                          {{"HINCRBYFLOAT", "h", "f", "0.1"}, "$19\r\n0.10000000000000001\r\n"},
                          {{"HINCRBY", "h", "n", "x"}, kNotInteger},
                          {{"HINCRBY", "h", "n", "1.5"}, kNotInteger},
                          {{"HINCRBYFLOAT", "h", "n", "x"}, "-ERR value is not a valid float\r\n"},
                          {{"HGET", "h", "n"}, "$2\r\n-4\r\n"},
                          // A stored value that is not a number is an error and stays as it is.
                          {{"HSET", "h", "t", "abc", "e", ""}, ":2\r\n"},
                          {{"HINCRBY", "h", "t", "1"}, "-ERR hash value is not an integer\r\n"},
                          {{"HINCRBY", "h", "e", "1"}, "-ERR hash value is not an integer\r\n"},
                          {{"HINCRBYFLOAT", "h", "t", "1"}, "-ERR hash value is not a float\r\n"},
                          {{"HSET", "h", "r", "1.5"}, ":1\r\n"},
                          {{"HINCRBY", "h", "r", "1"}, "-ERR hash value is not an integer\r\n"},
                          {{"HGET", "h", "t"}, "$3\r\nabc\r\n"},
                          {{"HGET", "h", "r"}, "$3\r\n1.5\r\n"},
                          // No wrap-around: the result must stay within 64 bits.
                          {{"HSET", "h", "big", "9223372036854775807"}, ":1\r\n"},
                          {{"HINCRBY", "h", "big", "1"}, "-ERR increment or decrement would overflow\r\n"},
                          {{"HSET", "h", "small", "-9223372036854775808"}, ":1\r\n"},
                          {{"HINCRBY", "h", "small", "-1"}, "-ERR increment or decrement would overflow\r\n"},
                          {{"HINCRBY", "h", "small", "9223372036854775807"}, ":-1\r\n"},
                          {{"HGET", "h", "big"}, "$19\r\n9223372036854775807\r\n"},
                          {{"HINCRBY", "h", "big", kInt64Max}, "-ERR increment or decrement would overflow\r\n"},
                          {{"HINCRBY", "h", "small", kInt64Min}, "-ERR increment or decrement would overflow\r\n"},
                          {{"HINCRBY", "h", "big", kInt64Min}, ":-1\r\n"},
                          {{"HINCRBY", "h", "big", kInt64Max}, ":9223372036854775806\r\n"},
                          {{"HINCRBYFLOAT", "h", "x", "1e308"}, "$6\r\n1e+308\r\n"},
                          {{"HINCRBYFLOAT", "h", "x", "1e308"}, "-ERR increment would produce NaN or Infinity\r\n"},
                      });
}

// The reply type follows the result and not the command: 5.5 comes as a double with a comma
// prefix, while the sum 6 comes as an integer with a colon. The last row shows that the stored 6
// is still a valid operand for HINCRBY.
TEST_F(HashCommands, CountersInProtocol3) {
    use_protocol3(client);
    run_table(client, {
                          {{"HINCRBYFLOAT", "h", "n", "5.5"}, ",5.5\r\n"},
                          {{"HINCRBYFLOAT", "h", "n", "0.5"}, ":6\r\n"},
                          {{"HINCRBY", "h", "n", "1"}, ":7\r\n"},
                      });
}

TEST_F(HashCommands, Scan) {
    // The cursor is a position in the field order, and 0 in a reply means the walk is done. With
    // COUNT 1 the first page returns a and cursor 1, and the second returns b and cursor 0. The
    // inner array counts names and values separately, so two fields give a header of 4. A cursor
    // past the end or below zero gives an empty last page, as a missing key does, while one that
    // isn't a number is an error. MATCH is not accepted here.
    run_table(
        client,
        {
            {{"HSET", "h", "a", "1", "b", "2"}, ":2\r\n"},
            {{"HSCAN", "h", "0", "COUNT", "1"}, "*2\r\n$1\r\n1\r\n*2\r\n$1\r\na\r\n$1\r\n1\r\n"},
            {{"HSCAN", "h", "1", "count", "1"}, "*2\r\n$1\r\n0\r\n*2\r\n$1\r\nb\r\n$1\r\n2\r\n"},
            {{"HSCAN", "h", "0"}, "*2\r\n$1\r\n0\r\n*4\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$1\r\n2\r\n"},
            // A count that does not parse or is not positive is ignored.
            {{"HSCAN", "h", "0", "COUNT", "0"}, "*2\r\n$1\r\n0\r\n*4\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$1\r\n2\r\n"},
            {{"HSCAN", "h", "0", "COUNT", "x"}, "*2\r\n$1\r\n0\r\n*4\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$1\r\n2\r\n"},
            {{"HSCAN", "h", "9"}, "*2\r\n$1\r\n0\r\n*0\r\n"},
            {{"HSCAN", "h", "0", "COUNT", kInt64Min},
             "*2\r\n$1\r\n0\r\n*4\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$1\r\n2\r\n"},
            {{"HSCAN", "h", kInt64Min}, "*2\r\n$1\r\n0\r\n*0\r\n"},
            {{"HSCAN", "h", kInt64Max}, "*2\r\n$1\r\n0\r\n*0\r\n"},
            {{"HSCAN", "nokey", "0"}, "*2\r\n$1\r\n0\r\n*0\r\n"},
            {{"HSCAN", "h", "0", "MATCH", "x"}, "-ERR syntax error\r\n"},
            {{"HSCAN", "h", "0", "COUNT"}, "-ERR syntax error\r\n"},
            {{"HSCAN", "h", "abc"}, "-ERR invalid cursor\r\n"},
        });
}

// A map header counts pairs where the protocol 2 array counts items, so two fields give %2 and not
// *4. Missing values become the null type, also inside the HMGET array. HSCAN keeps its flat array
// of names and values in this protocol as well.
TEST_F(HashCommands, Protocol3) {
    use_protocol3(client);
    run_table(client, {
                          {{"HSET", "h", "a", "3", "b", "2"}, ":2\r\n"},
                          {{"HGETALL", "h"}, "%2\r\n$1\r\na\r\n$1\r\n3\r\n$1\r\nb\r\n$1\r\n2\r\n"},
                          {{"HGETALL", "nokey"}, "%0\r\n"},
                          {{"HGET", "h", "zz"}, "_\r\n"},
                          {{"HMGET", "h", "a", "zz"}, "*2\r\n$1\r\n3\r\n_\r\n"},
                          {{"HKEYS", "h"}, "*2\r\n$1\r\na\r\n$1\r\nb\r\n"},
                          {{"HSCAN", "h", "0"}, "*2\r\n$1\r\n0\r\n*4\r\n$1\r\na\r\n$1\r\n3\r\n$1\r\nb\r\n$1\r\n2\r\n"},
                      });
}

// The request sets two fields: f with an empty value, and a field with an empty name whose value
// is v. An empty value must come back as a bulk of length 0 and not as nil, because nil is how a
// client learns that the field doesn't exist. HSTRLEN gives 0 for f as it would for a missing
// field, so only HEXISTS tells the two apart.
TEST_F(HashCommands, EmptyValuesAndNamesAreEmptyBulks) {
    run_table(client, {
                          {{"HSET", "h", "f", "", "", "v"}, ":2\r\n"},
                          {{"HGET", "h", "f"}, "$0\r\n\r\n"},
                          {{"HGET", "h", ""}, "$1\r\nv\r\n"},
                          {{"HMGET", "h", "f", ""}, "*2\r\n$0\r\n\r\n$1\r\nv\r\n"},
                          {{"HGETALL", "h"}, "*4\r\n$1\r\nf\r\n$0\r\n\r\n$0\r\n\r\n$1\r\nv\r\n"},
                          {{"HKEYS", "h"}, "*2\r\n$1\r\nf\r\n$0\r\n\r\n"},
                          {{"HVALS", "h"}, "*2\r\n$0\r\n\r\n$1\r\nv\r\n"},
                          {{"HSCAN", "h", "0"}, "*2\r\n$1\r\n0\r\n*4\r\n$1\r\nf\r\n$0\r\n\r\n$0\r\n\r\n$1\r\nv\r\n"},
                          {{"HSTRLEN", "h", "f"}, ":0\r\n"},
                          {{"HEXISTS", "h", "f"}, ":1\r\n"},
                      });
}

TEST_F(HashCommands, KeysFieldsAndValuesAreBinarySafe) {
    // The s suffix keeps the zero bytes, which a plain C string conversion would cut off. The
    // value is 4 bytes long: the digit, CR, LF and zero. If the server stopped at a zero byte, the
    // lookups for "k" and for field "a" would find the longer names; if it looked for line ends
    // inside the value, the reply would break at the CR.
    const std::string key = "k\0x"s, field = "a\0b"s, value = "1\r\n\0"s;
    run_table(client, {
                          {{"HSET", key, field, value}, ":1\r\n"},
                          {{"HLEN", "k"}, ":0\r\n"},
                          {{"HGET", key, "a"}, "$-1\r\n"},
                          {{"HGET", key, field}, "$4\r\n" + value + "\r\n"},
                          {{"HSTRLEN", key, field}, ":4\r\n"},
                          {{"HGETALL", key}, "*2\r\n$3\r\n" + field + "\r\n$4\r\n" + value + "\r\n"},
                          {{"HDEL", key, "a"}, ":0\r\n"},
                          {{"HDEL", key, field}, ":1\r\n"},
                      });
}

TEST_F(HashCommands, WrongKindChangesNothing) {
    // The rest of the test means something only if l really is a list, so a failure here ends it.
    ASSERT_EQ(client.cmd({"RPUSH", "l", "x"}), ":1\r\n");
    const std::vector<std::vector<std::string>> requests = {
        {"HSET", "l", "f", "v"},
        {"HMSET", "l", "f", "v"},
        {"HGET", "l", "f"},
        {"HMGET", "l", "f"},
        {"HDEL", "l", "f"},
        {"HLEN", "l"},
        {"HGETALL", "l"},
        {"HKEYS", "l"},
        {"HVALS", "l"},
        {"HSTRLEN", "l", "f"},
        {"HINCRBY", "l", "f", "1"},
        {"HINCRBYFLOAT", "l", "f", "1"},
        {"HSCAN", "l", "0"},
    };
    // Reads and writes alike must answer with the wrong-type error. The request is printed on
    // failure, because the loop would otherwise not show which command differed.
    for (const auto &request : requests) EXPECT_EQ(client.cmd(request), kWrongType) << describe(request);
    // HEXISTS stands apart from the loop because it answers 0 for a key of another kind instead of
    // an error.
    EXPECT_EQ(client.cmd({"HEXISTS", "l", "f"}), ":0\r\n");
    // The list still holds its one item, so none of the refused writes replaced or changed the
    // key.
    EXPECT_EQ(client.cmd({"LRANGE", "l", "0", "-1"}), "*1\r\n$1\r\nx\r\n");
}

TEST_F(HashCommands, MoreThan256Arguments) {
    std::vector<std::string> set = {"HSET", "big"}, del = {"HDEL", "big"};
    // This gives HSET 602 arguments with the command name and key, and HDEL 302, so both pass 256
    // by a clear margin.
    for (int i = 0; i < 300; ++i) {
        set.push_back("f" + std::to_string(i));
        set.push_back("v" + std::to_string(i));
        del.push_back("f" + std::to_string(i));
    }
    EXPECT_EQ(client.cmd(set), ":300\r\n");
    // The last pair is read back on its own, since arguments lost or shifted beyond the first 256
    // would show up here.
    EXPECT_EQ(client.cmd({"HGET", "big", "f299"}), "$4\r\nv299\r\n");
    // HMGET takes the same key and fields as HDEL, so the list is copied and only the command name
    // is replaced. The extra unknown field makes 301 values and puts a nil at the very end.
    std::vector<std::string> get = del;
    get[0] = "HMGET";
    get.push_back("nosuch");
    std::string values = "*301\r\n";
    for (int i = 0; i < 300; ++i) {
        const std::string v = "v" + std::to_string(i);
        // The length prefix is computed for each value because it varies: v9 has 2 bytes, v10 has
        // 3 and v299 has 4.
        values += "$" + std::to_string(v.size()) + "\r\n" + v + "\r\n";
    }
    EXPECT_EQ(client.cmd(get), values + "$-1\r\n");
    EXPECT_EQ(client.cmd({"HLEN", "big"}), ":300\r\n");
    // A full count of 300 means each name was found. The HLEN of 0 after it confirms that the hash
    // is empty.
    EXPECT_EQ(client.cmd(del), ":300\r\n");
    EXPECT_EQ(client.cmd({"HLEN", "big"}), ":0\r\n");
}

// The reply is 1 when the field was created and 0 when it existed, and the following HGET shows
// that the refused write left v1 in place. Empty names and values count as real ones. The binary
// strings are built with explicit lengths, since a conversion from a plain literal would end at
// the zero byte.
TEST_F(HashCommands, SetIfAbsent) {
    run_table(client,
              {
                  {{"HSETNX", "h", "f", "v1"}, ":1\r\n"},
                  {{"HSETNX", "h", "f", "v2"}, ":0\r\n"},
                  {{"HGET", "h", "f"}, "$2\r\nv1\r\n"},
                  {{"HSETNX", "h", "", ""}, ":1\r\n"},
                  {{"HSETNX", "h", std::string("b\0n", 3), std::string("v\0", 2)}, ":1\r\n"},
                  {{"HGETALL", "h"}, "*6\r\n$1\r\nf\r\n$2\r\nv1\r\n$0\r\n\r\n$0\r\n\r\n$3\r\nb\0n\r\n$2\r\nv\0\r\n"s},
                  {{"SET", "s", "x"}, "+OK\r\n"},
                  {{"HSETNX", "s", "f", "v"}, kWrongType},
                  {{"HSETNX", "h", "f"}, wrong_args("hsetnx")},
                  {{"HSETNX", "h", "f", "v", "extra"}, wrong_args("hsetnx")},
              });
}

// HRANDFIELD draws as SRANDMEMBER does: distinct fields for a positive
// count (at most the hash's size), |count| fields that may repeat for a
// negative one. Single-field hashes make the drawn replies exact.
TEST_F(HashCommands, RandomFieldForms) {
    // Without a count the reply is a single bulk or nil; with a count it is an array, empty for a
    // missing key. WITHVALUES doubles the number of items, so -2 on the one-field hash gives 4.
    // Asking for 5 still gives one field, because a positive count doesn't repeat fields.
    run_table(client,
              {
                  {{"HRANDFIELD", "nokey"}, kNil2},
                  {{"HRANDFIELD", "nokey", "3"}, "*0\r\n"},
                  {{"HRANDFIELD", "nokey", "-3", "WITHVALUES"}, "*0\r\n"},
                  {{"HSET", "one", "f", "v"}, ":1\r\n"},
                  {{"HRANDFIELD", "one"}, "$1\r\nf\r\n"},
                  {{"HRANDFIELD", "one", "1"}, "*1\r\n$1\r\nf\r\n"},
                  {{"HRANDFIELD", "one", "5"}, "*1\r\n$1\r\nf\r\n"},
                  {{"HRANDFIELD", "one", "0"}, "*0\r\n"},
                  {{"HRANDFIELD", "one", "-3"}, "*3\r\n$1\r\nf\r\n$1\r\nf\r\n$1\r\nf\r\n"},
                  {{"HRANDFIELD", "one", "2", "WITHVALUES"}, "*2\r\n$1\r\nf\r\n$1\r\nv\r\n"},
                  {{"HRANDFIELD", "one", "-2", "withvalues"}, "*4\r\n$1\r\nf\r\n$1\r\nv\r\n$1\r\nf\r\n$1\r\nv\r\n"},
                  {{"HRANDFIELD", "one", "1", "WITHSCORES"}, kSyntax},
                  {{"HRANDFIELD", "one", "1", "WITHVALUES", "x"}, kSyntax},
                  {{"HRANDFIELD", "one", "x"}, kNotInteger},
                  {{"HRANDFIELD", "one", kInt64Min}, kNotInteger},  // a reply no client could hold
                  {{"SET", "s", "x"}, "+OK\r\n"},
                  {{"HRANDFIELD", "s"}, kWrongType},
                  {{"HRANDFIELD", "s", "-2"}, kWrongType},
                  {{"HRANDFIELD"}, wrong_args("hrandfield")},
              });
    // A fatal failure inside a helper returns only from that helper, so this wrapper is what stops
    // the test when the switch fails. The hash one is still stored from the table above.
    ASSERT_NO_FATAL_FAILURE(use_protocol3(client));
    run_table(client, {
                          {{"HRANDFIELD", "nokey"}, kNil3},
                          {{"HRANDFIELD", "one", "1", "WITHVALUES"}, "*2\r\n$1\r\nf\r\n$1\r\nv\r\n"},
                          {{"HRANDFIELD", "one", "-2"}, "*2\r\n$1\r\nf\r\n$1\r\nf\r\n"},
                      });
}

TEST_F(HashCommands, RandomFieldsAreDistinctForPositiveCountsAndPairedWithTheirValues) {
    ASSERT_EQ(client.cmd({"HSET", "h", "a", "1", "b", "2", "c", "3", "d", "4"}), ":4\r\n");
    ASSERT_EQ(client.cmd({"HDEL", "h", "b"}), ":1\r\n");  // leaves a hole the picks must skip
    // The deleted b is left out on purpose: at() throws for a name that isn't in the map, so
    // drawing b fails the test.
    const std::map<std::string, std::string> pairs = {{"a", "1"}, {"c", "3"}, {"d", "4"}};
    // The draw is random, so one round could pass by luck; twenty make a repeated or mismatched
    // pick likely to show.
    for (int round = 0; round < 20; ++round) {
        const std::string reply = client.cmd({"HRANDFIELD", "h", "2", "WITHVALUES"});
        ASSERT_EQ(reply.substr(0, 4), "*4\r\n") << reply;
        // Each item is "$1\r\nX\r\n" (7 bytes): field, value, field, value.
        const std::string f1 = reply.substr(8, 1), v1 = reply.substr(15, 1);
        // The header takes 4 bytes and each item 7, so items start at 4, 11, 18 and 25, and their
        // single content byte lies 4 further on, at 8, 15, 22 and 29. This holds only while names
        // and values are one byte long.
        const std::string f2 = reply.substr(22, 1), v2 = reply.substr(29, 1);
        EXPECT_NE(f1, f2) << reply;
        EXPECT_EQ(pairs.at(f1), v1);
        EXPECT_EQ(pairs.at(f2), v2);
        // A count above the size is cut to the three fields that are left, so the header must say
        // 3 and not 10 or 4.
        const std::string all = client.cmd({"HRANDFIELD", "h", "10"});
        EXPECT_EQ(all.substr(0, 4), "*3\r\n") << all;
    }
}

TEST(HashMemoryLimit, WriteThatCanNeverFitIsRefused) {
    ServerOptions options;
    options.maxmemory_mb = 1;
    TestServer server(options);
    TestClient client(server.port());
    ASSERT_EQ(client.cmd({"HSET", "h", "small", "1"}), ":1\r\n");
    // The value is 1126400 bytes, more than the whole limit of one megabyte, so making room could
    // not help. The small field a comes first in the same request to show that the command is
    // refused as a whole and not after a partial write.
    EXPECT_EQ(client.cmd({"HSET", "h", "a", "1", "huge", std::string(1100 * 1024, 'x')}), kOom);
    EXPECT_EQ(client.cmd({"HMSET", "n", "huge", std::string(1100 * 1024, 'x')}), kOom);
    // Only the earlier field is listed: a was not stored, and the refused write did not cost the
    // hash its old content.
    EXPECT_EQ(client.cmd({"HKEYS", "h"}), "*1\r\n$5\r\nsmall\r\n");
    // The refused HMSET named a new key, and no hash may be left behind under it.
    EXPECT_EQ(client.cmd({"HLEN", "n"}), ":0\r\n");
}

}  // namespace
}  // namespace tolve::test

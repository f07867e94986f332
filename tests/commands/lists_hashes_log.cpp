// The command-log records written by list and hash commands: which
// commands write one, and with which argument vector (pops of LMPOP, BLPOP
// and BRPOP, and pops handed to a parked client, are recorded as LPOP/RPOP
// of the key).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_client.h"
#include "test_server.h"

namespace tolve::test {
namespace {

// Joins the encoded form of each command in order, with nothing between them, so the result can be
// compared byte for byte with the log file. No commands give an empty string.
std::string records(const std::vector<std::vector<std::string>> &commands) {
    std::string out;
    for (const auto &c : commands) out += encode_request(c);
    return out;
}

// One row of the table. The records are listed apart from the request because the two can differ:
// an LMPOP from the left is recorded as an LPOP of the list that had elements, and a refused
// command has an empty list.
struct logged_step {
    std::vector<std::string> request;
    std::string reply;
    std::vector<std::vector<std::string>> written;  // records this request appends
};

TEST(ListHashLog, RecordsFollowTheChangesMade) {
    TempDir dir;
    const std::string log = dir.file("commands.log");
    ServerOptions options;
    options.log_path = log;
    TestServer server(options);
    TestClient client(server.port());
    // The steps share their keys, so their order matters. List l runs [a b c], empty, [x y z w],
    // then keeps only y. List m runs [1 2 3], [z 2 3], [2 3], [2 v 3], then keeps only v. The
    // HINCRBY error comes from field a holding 1: adding 9223372036854775807 passes the signed
    // 64-bit maximum.
    const std::vector<logged_step> steps = {
        {{"rpush", "l", "a", "b", "c"}, ":3\r\n", {{"rpush", "l", "a", "b", "c"}}},
        {{"LPUSHX", "nokey", "x"}, ":0\r\n", {{"LPUSHX", "nokey", "x"}}},
        {{"LPOP", "l"}, "$1\r\na\r\n", {{"LPOP", "l"}}},
        {{"LPOP", "nokey"}, "$-1\r\n", {}},
        {{"LPOP", "l", "0"}, "*0\r\n", {}},
        {{"RPOP", "l", "5"}, "*2\r\n$1\r\nc\r\n$1\r\nb\r\n", {{"RPOP", "l", "5"}}},
        {{"RPUSH", "l", "x", "y", "z", "w"}, ":4\r\n", {{"RPUSH", "l", "x", "y", "z", "w"}}},
        {{"LMPOP", "2", "none", "l", "LEFT"}, "*2\r\n$1\r\nl\r\n*1\r\n$1\r\nx\r\n", {{"LPOP", "l"}}},
        {{"lmpop", "1", "l", "right", "count", "2"},
         "*2\r\n$1\r\nl\r\n*2\r\n$1\r\nw\r\n$1\r\nz\r\n",
         {{"RPOP", "l", "2"}}},
        {{"LMPOP", "1", "none", "LEFT"}, "*-1\r\n", {}},
        {{"RPUSH", "m", "1", "2", "3"}, ":3\r\n", {{"RPUSH", "m", "1", "2", "3"}}},
        {{"LSET", "m", "0", "z"}, "+OK\r\n", {{"LSET", "m", "0", "z"}}},
        {{"LSET", "m", "9", "z"}, "-ERR index out of range\r\n", {}},
        {{"LREM", "m", "0", "nope"}, ":0\r\n", {}},
        {{"LREM", "m", "1", "z"}, ":1\r\n", {{"LREM", "m", "1", "z"}}},
        {{"LINSERT", "m", "BEFORE", "nope", "v"}, ":-1\r\n", {}},
        {{"LINSERT", "m", "AFTER", "2", "v"}, ":3\r\n", {{"LINSERT", "m", "AFTER", "2", "v"}}},
        {{"LTRIM", "m", "0", "-1"}, "+OK\r\n", {}},  // keeps everything: no record
        {{"LTRIM", "nokey", "0", "1"}, "+OK\r\n", {}},
        {{"LMOVE", "nokey", "m", "LEFT", "LEFT"}, "$-1\r\n", {}},
        {{"BLPOP", "none", "m", "0"}, "*2\r\n$1\r\nm\r\n$1\r\n2\r\n", {{"LPOP", "m"}}},
        {{"BRPOP", "m", "0"}, "*2\r\n$1\r\nm\r\n$1\r\n3\r\n", {{"RPOP", "m"}}},
        {{"LLEN", "l"}, ":1\r\n", {}},
        {{"HSET", "h", "a", "1"}, ":1\r\n", {{"HSET", "h", "a", "1"}}},
        {{"HSET", "h", "a"}, "-ERR wrong number of arguments for 'hset' command\r\n", {}},
        {{"HMSET", "h", "b", "2"}, "+OK\r\n", {{"HMSET", "h", "b", "2"}}},
        {{"HDEL", "h", "zz"}, ":0\r\n", {}},
        {{"HDEL", "h", "b"}, ":1\r\n", {{"HDEL", "h", "b"}}},
        {{"HINCRBY", "h", "n", "2"}, ":2\r\n", {{"HINCRBY", "h", "n", "2"}}},
        {{"HINCRBY", "h", "a", "9223372036854775807"}, "-ERR increment or decrement would overflow\r\n", {}},
        {{"HINCRBYFLOAT", "h", "f", "1.5"}, "$3\r\n1.5\r\n", {{"HINCRBYFLOAT", "h", "f", "1.5"}}},
        {{"HSETNX", "h", "a", "z"}, ":0\r\n", {}},
        {{"HGETALL", "h"}, "*6\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nn\r\n$1\r\n2\r\n$1\r\nf\r\n$3\r\n1.5\r\n", {}},
    };
    std::vector<std::vector<std::string>> expected;
    for (const logged_step &step : steps) {
        EXPECT_EQ(client.cmd(step.request), step.reply);
        // Appended in step order even after a reply mismatch, since EXPECT_EQ lets the loop go on.
        expected.insert(expected.end(), step.written.begin(), step.written.end());
    }

    // A push that serves a parked client: the push, then the pop handed over.
    TestClient waiter(server.port());
    // Sent without reading a reply, because a BLPOP with timeout 0 on an empty list has none until
    // something is pushed.
    ASSERT_TRUE(waiter.send({"BLPOP", "w", "0"}));
    ASSERT_EQ(waiter.cmd({"PING"}), "+PONG\r\n");  // answered after the BLPOP parked
    // The reply counts both pushed elements, although q goes straight to the waiter and only r
    // stays.
    EXPECT_EQ(client.cmd({"RPUSH", "w", "q", "r"}), ":2\r\n");
    EXPECT_EQ(waiter.read_frame(), "*2\r\n$1\r\nw\r\n$1\r\nq\r\n");
    // The push must come before the pop. Replayed the other way round, the LPOP would find no list
    // and w would come back as [q r].
    expected.push_back({"RPUSH", "w", "q", "r"});
    expected.push_back({"LPOP", "w"});

    // Compares the whole file, so an extra, absent or misplaced record fails here and not at its
    // step. There is no wait before the read: records must be in the file once the replies have
    // arrived.
    EXPECT_EQ(read_file(log), records(expected));

    // And the log brings back exactly what is there now.
    ASSERT_TRUE(server.restart());
    TestClient after(server.port());
    EXPECT_EQ(after.cmd({"LRANGE", "l", "0", "-1"}), "*1\r\n$1\r\ny\r\n");
    EXPECT_EQ(after.cmd({"LRANGE", "m", "0", "-1"}), "*1\r\n$1\r\nv\r\n");
    EXPECT_EQ(after.cmd({"LRANGE", "w", "0", "-1"}), "*1\r\n$1\r\nr\r\n");
    // Same field order as before the restart; b stays absent because its HDEL is replayed too.
    EXPECT_EQ(after.cmd({"HGETALL", "h"}),
              "*6\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nn\r\n$1\r\n2\r\n$1\r\nf\r\n$3\r\n1.5\r\n");
}

}  // namespace
}  // namespace tolve::test

// What the sorted-set commands write to the command log: exactly the
// records of the changes they made (as received), nothing for reads and
// errors, and a restart that brings back the same sorted sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_table.h"
#include "test_client.h"
#include "test_server.h"

namespace tolve::test {
namespace {

// The multi-bulk record of one argument vector.
std::string record(const std::vector<std::string> &args) { return encode_request(args); }

class ZsetLog : public LoggedServerTest {};

TEST_F(ZsetLog, RecordsFollowTheChanges) {
    struct step {
        std::vector<std::string> request;
        std::string reply;
        bool logged;
    };
    const step steps[] = {
        {{"zadd", "z", "1", "a", "2", "b", "3", "c"}, ":3\r\n", true},
        // ZADD is recorded after success also when it changed nothing.
        {{"ZADD", "z", "1", "a"}, ":0\r\n", true},
        {{"ZADD", "z", "NX", "XX"}, ":0\r\n", true},
        {{"ZADD", "z", "x", "a"}, "-ERR value is not a valid float\r\n", false},
        {{"SET", "str", "v"}, "+OK\r\n", true},
        {{"ZADD", "str", "1", "a"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n", false},
        {{"ZINCRBY", "str", "1", "a"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n", false},
        {{"ZINCRBY", "z", "1", "a"}, "$1\r\n2\r\n", true},
        {{"ZREM", "z", "nope"}, ":0\r\n", false},
        {{"ZREM", "z", "a"}, ":1\r\n", true},
        {{"ZSCORE", "z", "b"}, "$1\r\n2\r\n", false},
        {{"ZRANGE", "z", "0", "-1"}, "*2\r\n$1\r\nb\r\n$1\r\nc\r\n", false},
        {{"ZPOPMIN", "z", "0"}, "*0\r\n", false},
        {{"ZPOPMIN", "missing", "2"}, "*0\r\n", false},
        // Without a count the pop is recorded even when it took nothing.
        {{"ZPOPMIN", "missing"}, "*0\r\n", true},
        {{"ZPOPMAX", "z", "1", "extra"}, "*2\r\n$1\r\nc\r\n$1\r\n3\r\n", true},
        {{"ZREMRANGEBYSCORE", "z", "10", "20"}, ":0\r\n", false},
        {{"ZREMRANGEBYRANK", "z", "5", "9"}, ":0\r\n", false},
        {{"ZADD", "y", "1", "p", "2", "q", "3", "r"}, ":3\r\n", true},
        {{"ZREMRANGEBYSCORE", "y", "1", "1"}, ":1\r\n", true},
        {{"ZREMRANGEBYRANK", "y", "0", "0"}, ":1\r\n", true},
        {{"ZRANGESTORE", "d", "z", "0", "-1"}, ":1\r\n", true},
        // An empty selection deletes the destination, so it is recorded too.
        {{"ZRANGESTORE", "d", "missing", "0", "-1"}, ":0\r\n", true},
        {{"ZRANGESTORE", "d", "str", "0", "-1"},
         "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n",
         false},
        {{"ZRANDMEMBER", "y"}, "$1\r\nr\r\n", false},
        {{"ZREMRANGEBYLEX", "y", "(r", "+"}, ":0\r\n", false},
        {{"ZREMRANGEBYLEX", "y", "-", "+"}, ":1\r\n", true},
        {{"ZUNIONSTORE", "u", "1", "missing"}, ":0\r\n", true},
        {{"ZUNIONSTORE", "u", "2", "z", "str"},
         "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n",
         false},
        {{"ZINTERSTORE", "u", "2", "z", "z", "AGGREGATE", "MIN"}, ":1\r\n", true},
        {{"ZDIFFSTORE", "u", "1", "z"}, ":1\r\n", true},
        {{"ZUNION", "1", "z"}, "*1\r\n$1\r\nb\r\n", false},
        {{"ZINTERCARD", "1", "z"}, ":1\r\n", false},
        {{"ZMPOP", "1", "missing", "MIN"}, "*-1\r\n", false},
    };
    std::string expected;
    for (const step &s : steps) {
        EXPECT_EQ(client.cmd(s.request), s.reply) << describe(s.request);
        if (s.logged) expected += record(s.request);
    }
    EXPECT_EQ(log_bytes(), expected);
}

// The multi-key pops are logged as the single-key pop that has the same
// effect, with the count only when it is not 1.
TEST_F(ZsetLog, MultiKeyPopsAreRecordedAsSingleKeyPops) {
    ASSERT_EQ(client.cmd({"ZADD", "z", "1", "a", "2", "b", "3", "c"}), ":3\r\n");
    const std::string added = log_bytes();
    ASSERT_EQ(client.cmd({"ZMPOP", "2", "none", "z", "max"}), "*2\r\n$1\r\nz\r\n*1\r\n*2\r\n$1\r\nc\r\n$1\r\n3\r\n");
    ASSERT_EQ(client.cmd({"zmpop", "1", "z", "MIN", "COUNT", "5"}),
              "*2\r\n$1\r\nz\r\n*2\r\n*2\r\n$1\r\na\r\n$1\r\n1\r\n*2\r\n$1\r\nb\r\n$1\r\n2\r\n");
    EXPECT_EQ(log_bytes(), added + record({"ZPOPMAX", "z"}) + record({"ZPOPMIN", "z", "5"}));
}

TEST_F(ZsetLog, RestartBringsBackTheSameSortedSets) {
    const std::vector<std::vector<std::string>> history = {
        {"ZADD", "z", "1", "a", "2", "b", "3", "c", "4", "d", "5", "e"},
        {"ZADD", "z", "GT", "CH", "0.25", "a", "9", "b"},
        {"ZADD", "z", "INCR", "0.5", "c"},
        {"ZPOPMIN", "z"},
        {"ZPOPMAX", "z", "1"},
        {"ZRANGESTORE", "copy", "z", "0", "1"},
        {"ZADD", "gone", "1", "x"},
        {"ZRANGESTORE", "gone", "missing", "0", "-1"},
        {"ZREMRANGEBYRANK", "copy", "0", "0"},
    };
    for (const auto &request : history) {
        const std::string reply = client.cmd(request);
        ASSERT_FALSE(reply.empty() || reply[0] == '-') << describe(request) << " -> " << reply;
    }
    const std::vector<std::string> probe_z = {"ZRANGE", "z", "0", "-1", "WITHSCORES"};
    const std::vector<std::string> probe_copy = {"ZRANGE", "copy", "0", "-1", "WITHSCORES"};
    const std::string z = client.cmd(probe_z), copy = client.cmd(probe_copy);
    client.close();
    ASSERT_TRUE(server.restart());
    TestClient again(server.port());
    EXPECT_EQ(again.cmd(probe_z), z);
    EXPECT_EQ(again.cmd(probe_copy), copy);
    EXPECT_EQ(again.cmd({"EXISTS", "gone"}), ":0\r\n");
}

}  // namespace
}  // namespace tolve::test

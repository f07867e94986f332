// BZPOPMIN, BZPOPMAX and BZMPOP: immediate pops, parking and hand-over by
// another client's write, list and sorted-set waiters on one key, deadlines,
// transactions, argument errors, and what the command log keeps of the pops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_table.h"
#include "test_client.h"
#include "test_clock.h"
#include "test_server.h"

namespace tolve::test {
namespace {

// Sends a blocking pop that must park: once the PING behind it is answered
// the client is parked (an immediate reply would come before the PONG).
void park(TestClient &c, const std::vector<std::string> &request) {
    ASSERT_TRUE(c.send(request));
    ASSERT_EQ(c.cmd({"PING"}), "+PONG\r\n");
}

// Nothing reached c that it did not ask for: the answer to its next request
// is the next frame it gets (a hand-over would have come first).
void expect_nothing_handed(TestClient &c) { EXPECT_EQ(c.cmd({"PING"}), "+PONG\r\n"); }

// [key, member, score] with a protocol-2 score.
std::string key_member_score(const std::string &key, const std::string &member, const std::string &score) {
    return "*3\r\n" + bulk(key) + bulk(member) + bulk(score);
}

class BlockingZsetPops : public ::testing::Test {
  protected:
    TestServer server;
    TestClient writer{server.port()};
};

TEST_F(BlockingZsetPops, ImmediatePopsAndErrors) {
    run_table(writer, {
                          {{"ZADD", "z", "1", "a", "2", "b", "3", "c", "4", "d"}, ":4\r\n"},
                          {{"BZPOPMIN", "none", "z", "0"}, key_member_score("z", "a", "1")},
                          {{"BZPOPMAX", "z", "0"}, key_member_score("z", "d", "4")},
                          {{"BZMPOP", "0", "2", "none", "z", "MAX", "COUNT", "5"},
                           "*2\r\n$1\r\nz\r\n*2\r\n*2\r\n$1\r\nc\r\n$1\r\n3\r\n*2\r\n$1\r\nb\r\n$1\r\n2\r\n"},
                          {{"EXISTS", "z"}, ":0\r\n"},
                          {{"SET", "s", "v"}, kOk},
                          {{"BZPOPMIN", "s", "z", "0"}, kWrongType},
                          {{"BZMPOP", "0", "1", "s", "MIN"}, kWrongType},
                          {{"BZPOPMIN", "z", "-1"}, err("timeout is negative")},
                          {{"BZPOPMAX", "z", "x"}, err("timeout is not a float or out of range")},
                          {{"BZPOPMIN", "z", "1000000000.5"}, err("timeout is out of range")},
                          {{"BZMPOP", "x", "1", "z", "MIN"}, err("timeout is not a float or out of range")},
                          {{"BZMPOP", "0", "0", "z", "MIN"}, err("numkeys should be greater than 0")},
                          {{"BZMPOP", "0", "2", "z", "MIN"}, kSyntax},
                          {{"BZMPOP", "0", "3", "z", "MIN"}, wrong_args("bzmpop")},
                          {{"BZMPOP", "0", "1", "z", "MIN", "COUNT", "0"}, err("numkeys should be greater than 0")},
                          {{"BZMPOP", "0", "1", "z"}, wrong_args("bzmpop")},
                          {{"BZPOPMIN", "z"}, wrong_args("bzpopmin")},
                          {{"bzpopmax", "z"}, wrong_args("bzpopmax")},
                      });
}

TEST_F(BlockingZsetPops, ParkedClientsAreServedInTableOrderByTheNextWrite) {
    TestClient first(server.port()), second(server.port()), third(server.port());
    park(first, {"BZPOPMIN", "other", "z", "0"});
    park(second, {"BZMPOP", "0", "1", "z", "MAX", "COUNT", "2"});
    park(third, {"BZPOPMAX", "z", "0"});
    EXPECT_EQ(writer.cmd({"ZADD", "z", "1", "a", "2", "b", "3", "c"}), ":3\r\n");
    EXPECT_EQ(first.read_frame(), key_member_score("z", "a", "1"));
    EXPECT_EQ(second.read_frame(), "*2\r\n$1\r\nz\r\n*2\r\n*2\r\n$1\r\nc\r\n$1\r\n3\r\n*2\r\n$1\r\nb\r\n$1\r\n2\r\n");
    expect_nothing_handed(third);
    EXPECT_EQ(writer.cmd({"EXISTS", "z"}), ":0\r\n");
    // The third waits on; the next write serves it, and a store wakes too.
    EXPECT_EQ(writer.cmd({"ZADD", "src", "7", "x"}), ":1\r\n");
    EXPECT_EQ(writer.cmd({"ZUNIONSTORE", "z", "1", "src"}), ":1\r\n");
    EXPECT_EQ(third.read_frame(), key_member_score("z", "x", "7"));
    EXPECT_EQ(writer.cmd({"ZINCRBY", "z", "1.5", "m"}), bulk("1.5"));
    EXPECT_EQ(writer.cmd({"ZCARD", "z"}), ":1\r\n");
}

// A key is a list or a sorted set, never both: each write serves only the
// waiters of its own kind, whatever their place in the table.
TEST_F(BlockingZsetPops, ListAndSortedSetWaitersOnOneKey) {
    TestClient list_waiter(server.port()), zset_waiter(server.port());
    park(list_waiter, {"BLPOP", "k", "0"});
    park(zset_waiter, {"BZPOPMIN", "k", "0"});
    EXPECT_EQ(writer.cmd({"ZADD", "k", "5", "m"}), ":1\r\n");
    EXPECT_EQ(zset_waiter.read_frame(), key_member_score("k", "m", "5"));
    expect_nothing_handed(list_waiter);
    park(zset_waiter, {"BZPOPMAX", "k", "0"});
    EXPECT_EQ(writer.cmd({"RPUSH", "k", "e"}), ":1\r\n");
    EXPECT_EQ(list_waiter.read_frame(), "*2\r\n$1\r\nk\r\n$1\r\ne\r\n");
    expect_nothing_handed(zset_waiter);
}

TEST_F(BlockingZsetPops, DeadlineRepliesTheNullArrayInBothProtocols) {
    test_clock clock{tolve::current_time_ms()};
    TestClient waiter(server.port()), waiter3(server.port());
    ASSERT_NO_FATAL_FAILURE(use_protocol3(waiter3));
    park(waiter, {"BZPOPMIN", "z", "0.3"});
    park(waiter3, {"BZMPOP", "0.3", "1", "z", "MIN"});
    clock.advance(299);
    expect_nothing_handed(waiter);  // still waiting a millisecond before the deadline
    clock.advance(1);
    EXPECT_EQ(waiter.read_frame(), "*-1\r\n");
    EXPECT_EQ(waiter3.read_frame(), "_\r\n");
    // The wait is over: a later write stays in the set.
    EXPECT_EQ(writer.cmd({"ZADD", "z", "1", "a"}), ":1\r\n");
    expect_nothing_handed(waiter);
    EXPECT_EQ(writer.cmd({"ZCARD", "z"}), ":1\r\n");
}

TEST_F(BlockingZsetPops, HandOverInProtocol3CarriesDoubleScores) {
    TestClient waiter(server.port());
    ASSERT_NO_FATAL_FAILURE(use_protocol3(waiter));
    park(waiter, {"BZPOPMAX", "z", "0"});
    EXPECT_EQ(writer.cmd({"ZADD", "z", "0.5", "a"}), ":1\r\n");
    const std::string frame = waiter.read_frame();
    EXPECT_EQ(frame.substr(1), "3\r\n$1\r\nz\r\n$1\r\na\r\n,0.5\r\n");
}

TEST_F(BlockingZsetPops, InsideATransactionAnEmptyKeyAnswersAtOnce) {
    TestClient client(server.port());
    run_table(client, {
                          {{"MULTI"}, kOk},
                          {{"BZPOPMIN", "z", "0"}, "+QUEUED\r\n"},
                          {{"BZMPOP", "0", "1", "z", "MIN"}, "+QUEUED\r\n"},
                          {{"ZADD", "z", "1", "a"}, "+QUEUED\r\n"},
                          {{"BZPOPMAX", "z", "0"}, "+QUEUED\r\n"},
                          {{"EXEC"}, "*4\r\n*-1\r\n*-1\r\n:1\r\n" + key_member_score("z", "a", "1")},
                      });
    // Nothing was left parked behind.
    EXPECT_EQ(writer.cmd({"ZADD", "z", "2", "b"}), ":1\r\n");
    expect_nothing_handed(client);
    EXPECT_EQ(client.cmd({"ZCARD", "z"}), ":1\r\n");
}

TEST(BlockingZsetPopLog, PopsAreLoggedAsPlainPopsAndStayPopped) {
    TempDir dir;
    ServerOptions options;
    options.log_path = dir.file("commands.log");
    TestServer server(options);
    {
        TestClient writer(server.port()), waiter(server.port()), many(server.port());
        ASSERT_EQ(writer.cmd({"ZADD", "now", "1", "a", "2", "b"}), ":2\r\n");
        ASSERT_EQ(writer.cmd({"BZPOPMAX", "now", "0"}), key_member_score("now", "b", "2"));
        park(waiter, {"BZPOPMIN", "later", "0"});
        park(many, {"BZMPOP", "0", "1", "later", "MAX", "COUNT", "2"});
        ASSERT_EQ(writer.cmd({"ZADD", "later", "1", "x", "2", "y", "3", "z", "4", "w"}), ":4\r\n");
        ASSERT_EQ(waiter.read_frame(), key_member_score("later", "x", "1"));
        ASSERT_FALSE(many.read_frame().empty());
    }
    ASSERT_TRUE(server.restart());
    TestClient client(server.port());
    EXPECT_EQ(client.cmd({"ZRANGE", "now", "0", "-1"}), "*1\r\n$1\r\na\r\n");
    EXPECT_EQ(client.cmd({"ZRANGE", "later", "0", "-1"}), "*1\r\n$1\r\ny\r\n");
}

}  // namespace
}  // namespace tolve::test

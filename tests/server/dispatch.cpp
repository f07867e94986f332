// The dispatcher's frame around the handlers: gates, queueing, texts,
// statistics and per-client bookkeeping, run without sockets.
#include "server/dispatch.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "persistence/aof.h"
#include "server/client.h"
#include "server/registry.h"
#include "server/reply.h"
#include "server/state.h"
#include "server/stats.h"
#include "test_server.h"

using namespace tolve;
using tolve::test::LocalKeyspace;
using tolve::test::run_command;

namespace {

// Calls the dispatcher in the test process and checks both the reply and what it leaves behind in
// the client: queue, last command, subscriptions and login. The fixture holds one client for the
// whole test, so each request meets the state left by the one before. Where a test needs a certain
// state it often sets the client's fields or s_password directly, without the command that would
// normally do so. The password, the reply buffer and the command counter are global, so tests
// clear them or compare differences. The last test checks the lookup table behind the dispatcher.
class Dispatch : public ::testing::Test {
  protected:
    // Also cleared before each test, because other suites in the same process use this global
    // buffer.
    void SetUp() override { s_password[0] = '\0'; }
    void TearDown() override { s_password[0] = '\0'; }
    // snprintf limits the copy to the buffer and ends it with a zero byte, so an overlong password
    // would be cut rather than written past the end.
    void set_password(const char *pw) { std::snprintf(s_password, sizeof s_password, "%s", pw); }

    // Declared before the client and so destroyed after it: the keyspace is still there while c is
    // taken down.
    LocalKeyspace keyspace;
    client c;
};

}  // namespace

TEST_F(Dispatch, NamesMatchInAnyCase) {
    // The table itself is searched by exact upper-case name, so this works because the dispatcher
    // converts the name first.
    for (const char *name : {"ping", "Ping", "PING", "pInG"}) EXPECT_EQ(run_command(c, {name}), "+PONG\r\n");
}

TEST_F(Dispatch, UnknownCommandNamesTheUpperCasedName) {
    EXPECT_EQ(run_command(c, {"foo", "a"}), "-ERR unknown command 'FOO'\r\n");
    std::string long_name(100, 'x');
    // The name is cut to 63 bytes in the reply, which keeps the error line short whatever the
    // client sends.
    EXPECT_EQ(run_command(c, {long_name}), "-ERR unknown command '" + std::string(63, 'X') + "'\r\n");
    // The client's bytes stay on the one reply line.
    EXPECT_EQ(run_command(c, {"a\r\n+OK"}), "-ERR unknown command 'A  +OK'\r\n");
}

TEST_F(Dispatch, EmptyVectorProducesNothing) {
    std::vector<std::string_view> none;
    // The reply buffer is shared and may hold output from earlier calls, so it has to be empty for
    // the check below to mean anything.
    s_rb.data.clear();
    dispatch_command(&c, none, false);
    EXPECT_TRUE(s_rb.data.empty());
}

TEST_F(Dispatch, AuthenticationGateLetsOnlyAuthQuitHelloThrough) {
    set_password("s3cret");
    c.authenticated = 0;
    EXPECT_EQ(run_command(c, {"GET", "k"}), "-NOAUTH Authentication required.\r\n");
    EXPECT_EQ(run_command(c, {"PING"}), "-NOAUTH Authentication required.\r\n");
    // Just the start is compared, because HELLO passes the gate and writes its own longer text
    // with the same error code.
    EXPECT_EQ(run_command(c, {"HELLO", "2"}).substr(0, 7), "-NOAUTH");
    EXPECT_EQ(run_command(c, {"AUTH", "wrong"}), "-WRONGPASS invalid username-password pair or user is disabled.\r\n");
    // A successful AUTH marks this client as authenticated, which is why the same PING that was
    // refused above is answered next.
    EXPECT_EQ(run_command(c, {"AUTH", "s3cret"}), "+OK\r\n");
    EXPECT_EQ(run_command(c, {"PING"}), "+PONG\r\n");
}

TEST_F(Dispatch, GateRejectionLeavesLastCommandAlone) {
    set_password("pw");
    run_command(c, {"GET", "k"});
    // "connect" is the value a new client starts with. The gate has to refuse the request before
    // the command name is recorded.
    EXPECT_EQ(c.last_cmd, "connect");
}

TEST_F(Dispatch, SubscribedContextAllowsOnlyItsCommands) {
    c.channels.push_back("news");
    EXPECT_EQ(run_command(c, {"GET", "k"}),
              "-ERR only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT allowed in this context\r\n");
    EXPECT_EQ(run_command(c, {"PING"}), "+PONG\r\n");
    // RESET is allowed here although the error text does not list it. It empties the
    // subscriptions, so ECHO works again afterwards.
    EXPECT_EQ(run_command(c, {"RESET"}), "+OK\r\n");
    EXPECT_TRUE(c.channels.empty());
    EXPECT_EQ(run_command(c, {"ECHO", "x"}), "$1\r\nx\r\n");
}

TEST_F(Dispatch, PatternSubscriptionAlsoOpensTheContext) {
    c.patterns.push_back("n*");
    // Compares the first 10 bytes, enough to recognise the refusal whose full text is checked in
    // the test before.
    EXPECT_EQ(run_command(c, {"ECHO", "x"}).substr(0, 10), "-ERR only ");
}

TEST_F(Dispatch, MultiQueuesWithTwoQueueTimeChecks) {
    EXPECT_EQ(run_command(c, {"MULTI"}), "+OK\r\n");
    EXPECT_EQ(run_command(c, {"GET", "k"}), "+QUEUED\r\n");
    // A refusal at queue time does not end the transaction: later commands are still queued.
    EXPECT_EQ(run_command(c, {"CLIENT", "bogus"}), "-ERR unknown subcommand 'bogus'. Try CLIENT HELP.\r\n");
    // Queued although KILL lacks its argument, because the check covers the name of the subcommand
    // and not what follows it.
    EXPECT_EQ(run_command(c, {"CLIENT", "KILL"}), "+QUEUED\r\n");
    EXPECT_EQ(run_command(c, {"ZMSCORE", "k"}), "-ERR wrong number of arguments for 'zmscore' command\r\n");
    EXPECT_EQ(run_command(c, {"zmscore", "k", "m"}), "+QUEUED\r\n");
    EXPECT_EQ(run_command(c, {"FOO"}), "+QUEUED\r\n");
    EXPECT_EQ(run_command(c, {"PING"}), "+QUEUED\r\n");
    // Five of the seven requests after MULTI were queued: GET, CLIENT KILL, the complete ZMSCORE,
    // FOO and PING. The unknown FOO is among them and would fail at EXEC.
    EXPECT_EQ(c.queue.size(), 5u);
    EXPECT_EQ(run_command(c, {"DISCARD"}), "+OK\r\n");
    EXPECT_TRUE(c.queue.empty());
    EXPECT_EQ(c.in_multi, 0);
}

TEST_F(Dispatch, QueuedArgumentsKeepTheirBytes) {
    run_command(c, {"MULTI"});
    // The explicit length of 5 is needed because the text contains a zero byte, at which the plain
    // constructor would stop.
    std::string binary("a\0\r\nb", 5);
    run_command(c, {"ECHO", binary});
    ASSERT_EQ(c.queue.size(), 1u);
    // args[0] is the command word, so the payload is at 1. The queue outlives the request, so the
    // bytes must survive intact until EXEC.
    EXPECT_EQ(c.queue[0].args[1], binary);
    run_command(c, {"DISCARD"});
}

TEST_F(Dispatch, LastCommandAndActivity) {
    run_command(c, {"CLIENT", "SETNAME", "x"});
    EXPECT_EQ(c.last_cmd, "client|setname");
    run_command(c, {"get", "k"});
    EXPECT_EQ(c.last_cmd, "get");
    run_command(c, {"CLIENT", "AVeryLongSubcommandName"});
    // The subcommand is recorded even when it is unknown, in lower case and cut to 15 characters;
    // with "client|" that makes 22.
    EXPECT_EQ(c.last_cmd, "client|averylongsubcom");
    run_command(c, {std::string(40, 'Q')});
    // An unknown command is recorded too, cut to 31 characters.
    EXPECT_EQ(c.last_cmd, std::string(31, 'q'));
    EXPECT_GT(c.last_active_ms, 0);
}

TEST_F(Dispatch, StatisticsCountRejectedQueuedAndUnknownButNotExecuted) {
    set_password("pw");
    // The counter runs on across tests, so the checks use the difference from this starting value.
    uint64_t before = s_total_commands;
    run_command(c, {"GET", "k"});  // rejected by the gate
    // Set directly, because an AUTH request would itself be counted.
    c.authenticated = 1;
    run_command(c, {"NOPE"});  // unknown
    run_command(c, {"MULTI"});
    run_command(c, {"PING"});  // queued
    run_command(c, {"PING"});  // queued
    EXPECT_EQ(s_total_commands - before, 5u);
    EXPECT_EQ(run_command(c, {"EXEC"}), "*2\r\n+PONG\r\n+PONG\r\n");
    // EXEC adds one. The two PINGs were counted when they were queued and are not counted again
    // when they run, otherwise this would be 8.
    EXPECT_EQ(s_total_commands - before, 6u);
}

TEST_F(Dispatch, ExecAnswersOneElementPerQueuedCommand) {
    run_command(c, {"MULTI"});
    run_command(c, {"FOO"});
    run_command(c, {"ECHO"});
    run_command(c, {"PING", "x"});
    // A command that fails takes its place in the array as an error and the ones after it still
    // run, so the client can match replies to requests by position.
    EXPECT_EQ(run_command(c, {"EXEC"}),
              "*3\r\n-ERR unknown command 'FOO'\r\n-ERR wrong number of arguments for 'echo' command\r\n$1\r\nx\r\n");
    EXPECT_EQ(c.in_multi, 0);
    EXPECT_TRUE(c.queue.empty());
}

TEST_F(Dispatch, ExecDoesNotTouchLastCommand) {
    run_command(c, {"MULTI"});
    run_command(c, {"ECHO", "x"});
    run_command(c, {"EXEC"});
    // The queued ECHO ran after EXEC was recorded, but commands run from the queue do not
    // overwrite the name.
    EXPECT_EQ(c.last_cmd, "exec");
}

TEST_F(Dispatch, TransactionTextsInProtocolThree) {
    c.proto3 = 1;
    EXPECT_EQ(run_command(c, {"EXEC"}), "-ERR EXEC without MULTI\r\n");
    EXPECT_EQ(run_command(c, {"DISCARD"}), "-ERR DISCARD without MULTI\r\n");
    run_command(c, {"MULTI"});
    EXPECT_EQ(run_command(c, {"MULTI"}), "-ERR MULTI calls can not be nested\r\n");
    // The nested MULTI is refused without ending the open transaction, so the EXEC below succeeds
    // and returns an empty array for an empty queue.
    EXPECT_EQ(c.in_multi, 1);
    EXPECT_EQ(run_command(c, {"EXEC"}), "*0\r\n");
    run_command(c, {"MULTI"});
    run_command(c, {"PING"});
    EXPECT_EQ(run_command(c, {"EXEC"}), "*1\r\n+PONG\r\n");
}

TEST_F(Dispatch, FailedLogWriteReplacesTheReplyAndLaterWritesAreRefused) {
    // Writes to /dev/full always fail, as a full disk would.
    server_lock lock(s_mutex);
    // The device is not present on every system; without it the failure cannot be produced, so the
    // test is skipped.
    if (!aof_open("/dev/full")) GTEST_SKIP() << "/dev/full not available";
    const std::string first = run_command(c, {"SET", "k", "v"});
    const std::string second = run_command(c, {"SET", "k", "w"});
    const std::string read = run_command(c, {"GET", "k"});
    // The replies are collected first and the log is closed before they are compared, so the
    // failing log is gone whatever the checks find.
    aof_close();
    // The first write is carried out in memory before the log fails: the client gets an error, yet
    // the GET below finds "v".
    EXPECT_EQ(first, "-ERR failed to write the command log\r\n");
    // From the second write on, the command is refused before it runs, which is why the value read
    // is "v" and not "w".
    EXPECT_EQ(second, "-ERR command log is failing: data-changing commands are refused until it can be written\r\n");
    EXPECT_EQ(read, "$1\r\nv\r\n");
}

TEST(CommandTable, RoutesEveryNameOnce) {
    const char *kNames[] = {
        "PING",
        "ECHO",
        "AUTH",
        "SELECT",
        "RESET",
        "HELLO",
        "COMMAND",
        "CLIENT",
        "QUIT",
        "MULTI",
        "EXEC",
        "DISCARD",
        "SET",
        "GET",
        "MGET",
        "MSET",
        "MSETNX",
        "SETNX",
        "SETEX",
        "PSETEX",
        "APPEND",
        "STRLEN",
        "GETSET",
        "GETDEL",
        "GETEX",
        "INCR",
        "INCRBY",
        "DECR",
        "DECRBY",
        "INCRBYFLOAT",
        "GETRANGE",
        "SUBSTR",
        "SETRANGE",
        "SETBIT",
        "GETBIT",
        "BITCOUNT",
        "BITPOS",
        "DEL",
        "EXISTS",
        "TTL",
        "PTTL",
        "EXPIRE",
        "PEXPIRE",
        "EXPIREAT",
        "PEXPIREAT",
        "PERSIST",
        "TYPE",
        "KEYS",
        "SCAN",
        "RENAME",
        "RENAMENX",
        "COPY",
        "RANDOMKEY",
        "DBSIZE",
        "FLUSHDB",
        "FLUSHALL",
        "LPUSH",
        "RPUSH",
        "LPUSHX",
        "RPUSHX",
        "LLEN",
        "LPOP",
        "RPOP",
        "LRANGE",
        "LINDEX",
        "LSET",
        "LREM",
        "LPOS",
        "LMPOP",
        "BLPOP",
        "BRPOP",
        "LINSERT",
        "HSET",
        "HMSET",
        "HGET",
        "HMGET",
        "HDEL",
        "HLEN",
        "HEXISTS",
        "HGETALL",
        "HKEYS",
        "HVALS",
        "HSTRLEN",
        "HINCRBY",
        "HINCRBYFLOAT",
        "HSCAN",
        "SADD",
        "SREM",
        "SCARD",
        "SISMEMBER",
        "SMEMBERS",
        "SMOVE",
        "SRANDMEMBER",
        "SDIFF",
        "SINTER",
        "SUNION",
        "SDIFFSTORE",
        "SINTERSTORE",
        "SUNIONSTORE",
        "SSCAN",
        "SPOP",
        "SINTERCARD",
        "ZADD",
        "ZREM",
        "ZSCORE",
        "ZINCRBY",
        "ZCARD",
        "ZRANK",
        "ZREVRANK",
        "ZRANGE",
        "ZREVRANGE",
        "ZRANGEBYSCORE",
        "ZREVRANGEBYSCORE",
        "ZCOUNT",
        "ZSCAN",
        "ZPOPMIN",
        "ZPOPMAX",
        "ZREMRANGEBYSCORE",
        "ZREMRANGEBYRANK",
        "ZRANGESTORE",
        "ZRANDMEMBER",
        "ZMSCORE",
        "SUBSCRIBE",
        "UNSUBSCRIBE",
        "PSUBSCRIBE",
        "PUNSUBSCRIBE",
        "PUBLISH",
        "PUBSUB",
        "INFO",
        "CONFIG",
        "OBJECT",
        "LASTSAVE",
        "WAIT",
        "SAVE",
        "BGSAVE",
        "BGREWRITEAOF",
        "SHUTDOWN",
        // for the client libraries' everyday helpers
        "UNLINK",
        "TOUCH",
        "EXPIRETIME",
        "PEXPIRETIME",
        "MEMORY",
        "BITOP",
        "TIME",
        "SLOWLOG",
        "LTRIM",
        "LMOVE",
        "RPOPLPUSH",
        "BLMOVE",
        "BRPOPLPUSH",
        "BLMPOP",
        "HSETNX",
        "HRANDFIELD",
        "SMISMEMBER",
        "WATCH",
        "UNWATCH",
        "ZRANGEBYLEX",
        "ZREVRANGEBYLEX",
        "ZLEXCOUNT",
        "ZREMRANGEBYLEX",
        "ZUNION",
        "ZINTER",
        "ZDIFF",
        "ZUNIONSTORE",
        "ZINTERSTORE",
        "ZDIFFSTORE",
        "ZINTERCARD",
        "ZMPOP",
        "BZPOPMIN",
        "BZPOPMAX",
        "BZMPOP",
    };
    for (const char *name : kNames) EXPECT_NE(find_command(name), nullptr) << name;
    // With each listed name found above, equal counts mean that the table holds nothing beyond
    // this list. A new command therefore has to be added here.
    EXPECT_EQ(all_commands().size(), std::size(kNames)) << "a name is routed twice or an unknown name is routed";
    EXPECT_EQ(find_command("ping"), nullptr);  // the table holds upper-case names only
}

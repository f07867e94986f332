// Bad input to the set and sorted-set commands: a seeded, bounded stream of
// requests with random argument counts and hostile arguments (limits of the
// 64-bit range, counts whose low 32 bits differ from the whole, option words
// in wrong places, broken score bounds, binary bytes, keys of other kinds).
// Every request must get exactly one well-formed reply and the connection
// must stay usable; the sanitizers catch any memory fault.
//
// Negative counts ask for that many (repeated) members, so the arguments
// avoid large negative values whose low 32 bits are a large negative count:
// such a request is a legitimate giant reply, not bad input.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "test_client.h"
#include "test_server.h"

namespace tolve::test {
namespace {

const std::vector<std::string> kCommands = {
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
};

const std::vector<std::string> kKeys = {"s", "s2", "z", "z2", "str", "h", "missing", std::string("k\0y", 3)};

const std::vector<std::string> kArguments = {
    "",
    "a",
    "b",
    std::string("\0\xff", 2),
    "0",
    "1",
    "-1",
    "2",
    "-2",
    "3",
    "1.5",
    "0.1",
    "nan",
    "inf",
    "-inf",
    "+inf",
    "(1",
    "[2",
    "(",
    "[",
    "(-inf",
    "1e308",
    "-1e308",
    "4294967295",
    "4294967296",
    "4294967297",
    "-4294967295",
    "2147483648",
    "922337203685477580",
    "-922337203685477580",
    "9223372036854775807",
    "-9223372036854775808",  // its low 32 bits are 0; negated, it does not fit
    "99999999999999999999",
    "WITHSCORES",
    "WITHSCORE",
    "LIMIT",
    "COUNT",
    "MATCH",
    "BYSCORE",
    "BYLEX",
    "REV",
    "NX",
    "XX",
    "GT",
    "LT",
    "CH",
    "INCR",
    std::string(300, 'x'),
};

TEST(SetsZsetsBadInput, EveryRequestGetsOneWellFormedReply) {
    TestServer server({.maxmemory_mb = 8});
    TestClient c(server.port());
    ASSERT_EQ(c.cmd({"SADD", "s", "a", "b", "c"}), ":3\r\n");
    ASSERT_EQ(c.cmd({"ZADD", "z", "1", "a", "2", "b", "3", "c"}), ":3\r\n");
    ASSERT_EQ(c.cmd({"SET", "str", "v"}), "+OK\r\n");
    ASSERT_EQ(c.cmd({"HSET", "h", "f", "v"}), ":1\r\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    constexpr int kRequests = 12000;
    std::mt19937 rng(20261222);
    for (int n = 0; n < kRequests && std::chrono::steady_clock::now() < deadline; ++n) {
        std::vector<std::string> args{kCommands[rng() % kCommands.size()]};
        const size_t extra = rng() % 8;
        for (size_t i = 0; i < extra; ++i) {
            // Keys are likelier in the first places, where commands read them.
            const bool key = i < 2 && rng() % 3 != 0;
            args.push_back(key ? kKeys[rng() % kKeys.size()] : kArguments[rng() % kArguments.size()]);
        }
        ASSERT_TRUE(c.send(args));
        const std::optional<std::string> reply = c.try_read_frame(5000);
        ASSERT_TRUE(reply.has_value()) << "no reply to request " << n << " (" << args[0] << ")";
        ASSERT_FALSE(reply->empty());
        ASSERT_NE(std::string("+-:$*~_,").find((*reply)[0]), std::string::npos) << *reply;
        // Nothing is left over: exactly one frame per request.
        ASSERT_TRUE(c.received().empty()) << args[0];
    }
    EXPECT_EQ(c.cmd({"PING"}), "+PONG\r\n");
    EXPECT_EQ(c.cmd({"SADD", "after", "m"}), ":1\r\n");
    EXPECT_EQ(c.cmd({"ZADD", "after:z", "1", "m"}), ":1\r\n");
    EXPECT_EQ(c.cmd({"SMEMBERS", "after"}), "*1\r\n$1\r\nm\r\n");
}

}  // namespace
}  // namespace tolve::test

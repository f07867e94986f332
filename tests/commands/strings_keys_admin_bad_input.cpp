// Bad input to the string, key and administration commands: a seeded,
// bounded stream of requests with random argument counts and hostile
// arguments (limits of the 64-bit range, option words in wrong places,
// binary bytes, keys of the wrong kind). Every request must get exactly one
// well-formed reply and the connection must stay usable; the sanitizers
// catch any memory fault. A memory limit keeps huge offsets from turning
// into huge allocations.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "reply_table.h"
#include "test_client.h"
#include "test_server.h"

namespace {

using namespace tolve::test;

const std::vector<std::string> kCommands = {
    "SET",      "GET",    "MGET",     "MSET",     "MSETNX",    "SETNX",     "SETEX",   "PSETEX", "APPEND",
    "STRLEN",   "GETSET", "GETDEL",   "GETEX",    "INCR",      "INCRBY",    "DECR",    "DECRBY", "INCRBYFLOAT",
    "GETRANGE", "SUBSTR", "SETRANGE", "SETBIT",   "GETBIT",    "BITCOUNT",  "BITPOS",  "DEL",    "EXISTS",
    "TTL",      "PTTL",   "EXPIRE",   "PEXPIRE",  "EXPIREAT",  "PEXPIREAT", "PERSIST", "TYPE",   "KEYS",
    "SCAN",     "RENAME", "RENAMENX", "COPY",     "RANDOMKEY", "DBSIZE",    "INFO",    "OBJECT", "LASTSAVE",
    "WAIT",     "SAVE",   "BGSAVE",   "SHUTDOWN", "CONFIG",
};

const std::vector<std::string> kArguments = {
    "",
    "k",
    "k2",
    "list",
    std::string("\0\xff", 2),
    "*",
    "0",
    "1",
    "-1",
    "7",
    "1.5",
    "nan",
    "inf",
    "-inf",
    "1e308",
    "4294967295",
    "536870911",
    "9223372036854775807",
    "-9223372036854775808",
    "99999999999999999999",
    "EX",
    "PX",
    "EXAT",
    "PXAT",
    "NX",
    "XX",
    "GET",
    "KEEPTTL",
    "PERSIST",
    "BIT",
    "BYTE",
    "MATCH",
    "COUNT",
    "REPLACE",
    "DB",
    "ASYNC",
    "ENCODING",
    "IDLETIME",
    "REFCOUNT",
    "RESETSTAT",
    std::string(300, 'x'),
};

TEST(StringsKeysAdminBadInput, EveryRequestGetsOneWellFormedReply) {
    TestServer server(ServerOptions{"", 8, ""});
    TestClient c(server.port());
    ASSERT_EQ(c.cmd({"RPUSH", "list", "a", "b"}), integer(2));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    constexpr int kRequests = 12000;
    std::mt19937 rng(20261222);
    for (int n = 0; n < kRequests && std::chrono::steady_clock::now() < deadline; ++n) {
        std::vector<std::string> args{kCommands[rng() % kCommands.size()]};
        const size_t extra = rng() % 7;
        for (size_t i = 0; i < extra; ++i) args.push_back(kArguments[rng() % kArguments.size()]);
        if (args[0] == "CONFIG" && args.size() > 1 && args[1] == "SET") args[1] = "GET";  // keep the table intact
        ASSERT_TRUE(c.send(args));
        const std::optional<std::string> reply = c.try_read_frame(5000);
        ASSERT_TRUE(reply.has_value()) << "no reply to request " << n << " (" << args[0] << ")";
        ASSERT_FALSE(reply->empty());
        ASSERT_NE(std::string("+-:$*~%_,").find((*reply)[0]), std::string::npos) << *reply;
    }
    EXPECT_EQ(c.cmd({"PING"}), "+PONG\r\n");
    EXPECT_EQ(c.cmd({"CONFIG", "GET", "maxmemory"}), "*2\r\n" + bulk("maxmemory") + bulk("8388608"));
}

}  // namespace

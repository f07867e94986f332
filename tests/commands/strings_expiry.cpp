// Lifetimes set by the string commands are kept to the millisecond, and every
// write that sets one is followed in the command log by an absolute
// PEXPIREAT record with exactly the deadline the key got.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyspace/keyspace.h"
#include "log_records.h"
#include "reply_table.h"
#include "test_client.h"
#include "test_clock.h"
#include "test_server.h"

namespace {

using namespace tolve::test;

// The server reads the test clock, so a lifetime runs out when the test
// says so, not after a wall-clock wait.
class StringExpiry : public ::testing::Test {
  protected:
    // Construction follows declaration order and destruction runs backwards: the clock is in place
    // before the server starts and outlives it, and the client can ask a running server for its
    // port.
    test_clock clock;
    TestServer server;
    TestClient client{server.port()};
};

TEST_F(StringExpiry, SubSecondLifetimeExpires) {
    EXPECT_EQ(client.cmd({"SET", "k", "v", "PX", "500"}), kOk);
    // TTL does not cut the fraction off: 500 ms left is answered as 1, not as 0.
    EXPECT_EQ(client.cmd({"TTL", "k"}), integer(1));
    const long long pttl = int_of(client.cmd({"PTTL", "k"}));
    // A range, so that a few milliseconds used up before PTTL is answered do not fail the test.
    EXPECT_GT(pttl, 0);
    EXPECT_LE(pttl, 500);
    // 650 is 150 ms past the deadline. GET and EXISTS must both treat the key as gone.
    clock.advance(650);
    EXPECT_EQ(client.cmd({"GET", "k"}), kNil2);
    EXPECT_EQ(client.cmd({"EXISTS", "k"}), integer(0));
}

TEST_F(StringExpiry, MillisecondLifetimesAreExact) {
    EXPECT_EQ(client.cmd({"SET", "k", "v", "PX", "1500"}), kOk);
    EXPECT_EQ(client.cmd({"TTL", "k"}), integer(2));
    long long pttl = int_of(client.cmd({"PTTL", "k"}));
    // More than 1000 shows that the odd 500 ms were stored and not dropped to a whole second.
    EXPECT_GT(pttl, 1000);
    EXPECT_LE(pttl, 1500);

    EXPECT_EQ(client.cmd({"PSETEX", "p", "700", "v"}), kOk);
    pttl = int_of(client.cmd({"PTTL", "p"}));
    EXPECT_GT(pttl, 0);
    EXPECT_LE(pttl, 700);

    // EXAT takes whole seconds, so the division loses up to 999 ms. The two added seconds make up
    // for it: the deadline lies 1801 to 2800 ms after the time read here, well above the 1000
    // checked below.
    const long long at = tolve::current_time_ms() + 800;
    EXPECT_EQ(client.cmd({"SET", "x", "v", "EXAT", std::to_string(at / 1000 + 2)}), kOk);
    EXPECT_GT(int_of(client.cmd({"PTTL", "x"})), 1000);

    EXPECT_EQ(client.cmd({"SET", "g", "v"}), kOk);
    EXPECT_EQ(client.cmd({"GETEX", "g", "PX", "300"}), bulk("v"));
    pttl = int_of(client.cmd({"PTTL", "g"}));
    EXPECT_GT(pttl, 0);
    EXPECT_LE(pttl, 300);
    clock.advance(450);
    EXPECT_EQ(client.cmd({"EXISTS", "g"}), integer(0));
}

TEST_F(StringExpiry, SetexAndPsetexRules) {
    // The rows share one key. The largest 64-bit value parses as an integer, but as seconds it no
    // longer fits once turned into milliseconds, and as milliseconds it overflows when the current
    // time is added. The last row shows that the refused requests left the first lifetime alone.
    const exchange cases[] = {
        {{"SETEX", "k", "10", "v"}, kOk},
        {{"TTL", "k"}, integer(10)},
        {{"SETEX", "k", "0", "v"}, err("invalid expire time in 'setex' command")},
        {{"SETEX", "k", "ten", "v"}, err("invalid expire time in 'setex' command")},
        {{"SETEX", "k", "9223372036854775807", "v"}, err("invalid expire time in 'setex' command")},
        {{"PSETEX", "k", "-1", "v"}, err("invalid expire time in 'psetex' command")},
        {{"psetex", "k", "9223372036854775807", "v"}, err("invalid expire time in 'psetex' command")},
        {{"SETEX", "k", kInt64Min, "v"}, err("invalid expire time in 'setex' command")},
        {{"PSETEX", "k", kInt64Min, "v"}, err("invalid expire time in 'psetex' command")},
        {{"TTL", "k"}, integer(10)},
    };
    run_table(client, cases);
}

TEST_F(StringExpiry, KeepTtlKeepsTheRemainingLifetime) {
    EXPECT_EQ(client.cmd({"SET", "k", "v", "EX", "100"}), kOk);
    EXPECT_EQ(client.cmd({"SET", "k", "w", "KEEPTTL"}), kOk);
    // Of 100000 ms at most one second may be used up by the requests so far.
    EXPECT_GT(int_of(client.cmd({"PTTL", "k"})), 99000);
    EXPECT_EQ(client.cmd({"SET", "k", "x", "XX", "KEEPTTL"}), kOk);
    EXPECT_GT(int_of(client.cmd({"PTTL", "k"})), 99000);
    EXPECT_EQ(client.cmd({"SET", "k", "y", "KEEPTTL", "PX", "5000"}), kOk);  // a timed option wins
    EXPECT_LE(int_of(client.cmd({"PTTL", "k"})), 5000);
    EXPECT_EQ(client.cmd({"SET", "k", "z"}), kOk);
    EXPECT_EQ(client.cmd({"TTL", "k"}), integer(-1));
    // There is no earlier lifetime to keep, so the new key gets none and TTL answers -1.
    EXPECT_EQ(client.cmd({"SET", "n", "v", "KEEPTTL"}), kOk);
    EXPECT_EQ(client.cmd({"TTL", "n"}), integer(-1));
}

TEST_F(StringExpiry, OverwritesAndCountersClearTheLifetime) {
    // INCR and MSET drop the lifetime, while APPEND and GETSET leave it: key a still has its 100
    // seconds after both.
    const exchange cases[] = {
        {{"SET", "n", "1", "EX", "100"}, kOk}, {{"INCR", "n"}, integer(2)},        {{"TTL", "n"}, integer(-1)},
        {{"SET", "a", "x", "EX", "100"}, kOk}, {{"APPEND", "a", "y"}, integer(2)}, {{"TTL", "a"}, integer(100)},
        {{"GETSET", "a", "z"}, bulk("xy")},    {{"TTL", "a"}, integer(100)},       {{"MSET", "a", "q"}, kOk},
        {{"TTL", "a"}, integer(-1)},
    };
    run_table(client, cases);
}

class StringLog : public LoggedServerTest {};

TEST_F(StringLog, RecordsAndAbsoluteExpiries) {
    // The server computes the deadline somewhere between the two clock readings, so it must lie
    // between before + 5000 and after + 5000.
    const long long before = tolve::current_time_ms();
    ASSERT_EQ(client.cmd({"set", "k", "v", "PX", "5000"}), kOk);
    ASSERT_EQ(client.cmd({"SET", "n", "v", "NX"}), kOk);
    ASSERT_EQ(client.cmd({"SET", "n", "v", "NX"}), kNil2);    // not stored: no record
    ASSERT_EQ(client.cmd({"APPEND", "e", ""}), integer(0));   // creates an empty string
    ASSERT_EQ(client.cmd({"APPEND", "e", ""}), integer(0));   // no change: no record
    ASSERT_EQ(client.cmd({"GETSET", "e", "x"}), kEmptyBulk);  // replaces an empty value
    ASSERT_EQ(client.cmd({"GET", "k"}), bulk("v"));           // reads write nothing
    ASSERT_EQ(client.cmd({"SETEX", "s", "20", "v"}), kOk);
    ASSERT_EQ(client.cmd({"INCR", "big"}), integer(1));
    ASSERT_EQ(client.cmd({"SET", "big", "9223372036854775807"}), kOk);
    ASSERT_EQ(client.cmd({"INCR", "big"}), err("increment or decrement would overflow"));
    const long long after = tolve::current_time_ms();
    // Stopping first makes the number of records final before they are counted.
    server.stop();

    const auto r = read_log_records(log);
    // Eleven requests, of which four leave no record: the second NX, the second APPEND, the GET
    // and the overflowing INCR. The other seven give one record each, and the two with a lifetime
    // add a PEXPIREAT: 7 + 2 = 9.
    ASSERT_EQ(r.size(), 9u);
    // The request is logged as it was sent, with its lower-case name and relative PX; the absolute
    // deadline follows as a record of its own.
    EXPECT_EQ(r[0], (std::vector<std::string>{"set", "k", "v", "PX", "5000"}));
    ASSERT_EQ(r[1].size(), 3u);
    EXPECT_EQ(r[1][0], "PEXPIREAT");
    EXPECT_EQ(r[1][1], "k");
    const long long at = std::stoll(r[1][2]);
    EXPECT_GE(at, before + 5000);
    EXPECT_LE(at, after + 5000);
    EXPECT_EQ(r[2], (std::vector<std::string>{"SET", "n", "v", "NX"}));
    EXPECT_EQ(r[3], (std::vector<std::string>{"APPEND", "e", ""}));
    EXPECT_EQ(r[4], (std::vector<std::string>{"GETSET", "e", "x"}));
    EXPECT_EQ(r[5], (std::vector<std::string>{"SETEX", "s", "20", "v"}));
    EXPECT_EQ(r[6][0], "PEXPIREAT");
    EXPECT_EQ(r[7], (std::vector<std::string>{"INCR", "big"}));
    EXPECT_EQ(r[8], (std::vector<std::string>{"SET", "big", "9223372036854775807"}));
}

}  // namespace

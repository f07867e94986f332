// MULTI / EXEC / DISCARD over the wire.
#include <gtest/gtest.h>

#include "reply_table.h"
#include "test_client.h"
#include "test_server.h"

using namespace tolve::test;

namespace {

// Drives transactions through a live server and compares the raw reply bytes: commands sent after
// MULTI answer +QUEUED, and EXEC returns their results as one array in queue order. Most tests
// pass run_table a list of requests and replies for the fixture's client, so a row depends on the
// state left by the rows before it. The logged test also searches the log's bytes with count_of,
// which moves on one byte after a hit and so counts overlapping matches too.
size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

using Transactions = ServerTest;
using LoggedTransactions = LoggedServerTest;

}  // namespace

// INCR works on the 1 that SET stored earlier in the same queue, hence :2, and GET then reads back
// "2".
TEST_F(Transactions, QueuedCommandsRunInOrder) {
    run_table(client, {
                          {{"MULTI"}, "+OK\r\n"},
                          {{"SET", "a", "1"}, "+QUEUED\r\n"},
                          {{"INCR", "a"}, "+QUEUED\r\n"},
                          {{"GET", "a"}, "+QUEUED\r\n"},
                          {{"EXEC"}, "*3\r\n+OK\r\n:2\r\n$1\r\n2\r\n"},
                      });
}

// A failed command fills its own slot in the array and nothing is rolled back, so b is still set
// afterwards. Even the unknown FOO is queued and reports its error only when EXEC runs it.
TEST_F(Transactions, AFailingCommandDoesNotStopTheOthers) {
    run_table(
        client,
        {
            {{"SET", "a", "abc"}, "+OK\r\n"},
            {{"MULTI"}, "+OK\r\n"},
            {{"INCR", "a"}, "+QUEUED\r\n"},
            {{"SET", "b", "1"}, "+QUEUED\r\n"},
            {{"FOO"}, "+QUEUED\r\n"},
            {{"EXEC"}, "*3\r\n-ERR value is not an integer or out of range\r\n+OK\r\n-ERR unknown command 'FOO'\r\n"},
            {{"GET", "b"}, "$1\r\n1\r\n"},
        });
}

// A nested MULTI is refused but leaves the open transaction usable: the PING after it is queued
// and is the only entry EXEC returns. HELLO 3 then switches the connection to protocol 3, where
// the array framing must stay the same. Its reply is compared in full, version string included, so
// that row has to follow the server's version.
TEST_F(Transactions, EmptyNestedAndDiscarded) {
    run_table(client, {
                          {{"EXEC"}, "-ERR EXEC without MULTI\r\n"},
                          {{"DISCARD"}, "-ERR DISCARD without MULTI\r\n"},
                          {{"MULTI"}, "+OK\r\n"},
                          {{"EXEC"}, "*0\r\n"},
                          {{"MULTI"}, "+OK\r\n"},
                          {{"MULTI"}, "-ERR MULTI calls can not be nested\r\n"},
                          {{"PING"}, "+QUEUED\r\n"},
                          {{"EXEC"}, "*1\r\n+PONG\r\n"},
                          {{"HELLO", "3"},
                           "%4\r\n$6\r\nserver\r\n$5\r\ntolve\r\n$7\r\nversion\r\n$5\r\n1.3.2\r\n$4\r\nmode\r\n"
                           "$10\r\nstandalone\r\n$5\r\nproto\r\n:3\r\n"},
                          {{"MULTI"}, "+OK\r\n"},
                          {{"EXEC"}, "*0\r\n"},
                          {{"MULTI"}, "+OK\r\n"},
                          {{"ECHO", "x"}, "+QUEUED\r\n"},
                          {{"EXEC"}, "*1\r\n$1\r\nx\r\n"},
                      });
}

// The null reply shows two things: the queued SET never ran, and GET was executed at once instead
// of being queued.
TEST_F(Transactions, DiscardLeavesDataUnchanged) {
    run_table(client, {
                          {{"MULTI"}, "+OK\r\n"},
                          {{"SET", "a", "1"}, "+QUEUED\r\n"},
                          {{"DISCARD"}, "+OK\r\n"},
                          {{"GET", "a"}, "$-1\r\n"},
                      });
}

TEST_F(Transactions, QuitInsideExecClosesAfterTheWholeReply) {
    run_table(client, {
                          {{"MULTI"}, "+OK\r\n"},
                          {{"PING"}, "+QUEUED\r\n"},
                          {{"QUIT"}, "+QUEUED\r\n"},
                          {{"ECHO", "after"}, "+QUEUED\r\n"},
                      });
    // EXEC is sent without reading its reply, so that the close is awaited first and everything
    // received is compared at once. The ECHO queued behind QUIT must still be answered.
    ASSERT_TRUE(client.send({"EXEC"}));
    EXPECT_TRUE(client.closed_within(2000));
    EXPECT_EQ(client.received(), "*3\r\n+PONG\r\n+OK\r\n$5\r\nafter\r\n");
}

// A second INCR in the log would make a replay count to 2 instead of 1.
TEST_F(LoggedTransactions, ExecWritesEachCommandToTheLogOnce) {
    run_table(client, {
                          {{"MULTI"}, "+OK\r\n"},
                          {{"INCR", "counter"}, "+QUEUED\r\n"},
                          {{"EXEC"}, "*1\r\n:1\r\n"},
                      });
    // Stopping the server first means the log no longer changes while it is checked.
    server.stop();
    const std::string bytes = log_bytes();
    EXPECT_EQ(count_of(bytes, "$4\r\nINCR\r\n$7\r\ncounter\r\n"), 1u);
    EXPECT_EQ(count_of(bytes, "MULTI"), 0u);
    EXPECT_EQ(count_of(bytes, "EXEC"), 0u);
}

// Either client may be served first, so b may see no key or the final 100. A value in between,
// such as 37, would mean that GET ran in the middle of the transaction.
TEST_F(Transactions, OtherClientsWaitForTheWholeTransaction) {
    TestClient &a = client;
    TestClient b(server.port());
    a.cmd({"MULTI"});
    for (int i = 0; i < 100; ++i) a.cmd({"INCR", "n"});
    ASSERT_TRUE(a.send({"EXEC"}));
    ASSERT_TRUE(b.send({"GET", "n"}));
    std::string seen = b.read_frame();
    EXPECT_TRUE(seen == "$-1\r\n" || seen == "$3\r\n100\r\n") << seen;
    std::string exec = a.read_frame();
    EXPECT_TRUE(exec.starts_with("*100\r\n:1\r\n")) << exec.substr(0, 40);
}

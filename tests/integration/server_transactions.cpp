// MULTI / EXEC / DISCARD over the wire.
#include <gtest/gtest.h>

#include "reply_table.h"
#include "test_client.h"
#include "test_server.h"

using namespace tolve::test;

namespace {

// Stores the key probe as a side effect, so it has to run before MULTI: inside a transaction the
// same SET would answer +QUEUED and the test would be skipped.
bool strings_available(TestClient &c) { return c.cmd({"SET", "probe", "1"}) == "+OK\r\n"; }

// The search resumes one character after each hit, not past the whole match, so overlapping
// matches count too: "aa" occurs twice in "aaa".
size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

// The EXEC reply holds one element per queued command, in queue order. INCR answers 2 because it
// sees the 1 stored just before it, and GET then returns that 2.
TEST(Transactions, QueuedCommandsRunInOrder) {
    TestServer server;
    TestClient c(server.port());
    if (!strings_available(c)) GTEST_SKIP() << "string commands not built yet";
    run_table(c, {
                     {{"MULTI"}, "+OK\r\n"},
                     {{"SET", "a", "1"}, "+QUEUED\r\n"},
                     {{"INCR", "a"}, "+QUEUED\r\n"},
                     {{"GET", "a"}, "+QUEUED\r\n"},
                     {{"EXEC"}, "*3\r\n+OK\r\n:2\r\n$1\r\n2\r\n"},
                 });
}

// An error fills its own slot in the EXEC reply and the queue goes on. The unknown command FOO is
// also accepted with +QUEUED and fails only when EXEC runs it; the GET afterwards shows that b was
// stored between the two errors.
TEST(Transactions, AFailingCommandDoesNotStopTheOthers) {
    TestServer server;
    TestClient c(server.port());
    if (!strings_available(c)) GTEST_SKIP() << "string commands not built yet";
    run_table(c, {
                     {{"SET", "a", "abc"}, "+OK\r\n"},
                     {{"MULTI"}, "+OK\r\n"},
                     {{"INCR", "a"}, "+QUEUED\r\n"},
                     {{"SET", "b", "1"}, "+QUEUED\r\n"},
                     {{"FOO"}, "+QUEUED\r\n"},
                     {{"EXEC"},
                      "*3\r\n-ERR value is not an integer or out of range\r\n+OK\r\n-ERR unknown command 'FOO'\r\n"},
                     {{"GET", "b"}, "$1\r\n1\r\n"},
                 });
}

// A refused nested MULTI leaves the open transaction intact, so PING is still queued and EXEC
// answers one element. After HELLO 3 the connection speaks protocol 3, and the EXEC reply starts
// with ~ where it started with * before.
TEST(Transactions, EmptyNestedAndDiscarded) {
    TestServer server;
    TestClient c(server.port());
    run_table(c, {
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
                     {{"EXEC"}, "~0\r\n"},
                     {{"MULTI"}, "+OK\r\n"},
                     {{"ECHO", "x"}, "+QUEUED\r\n"},
                     {{"EXEC"}, "~1\r\n$1\r\nx\r\n"},
                 });
}

// The last GET checks two things: the queued SET never ran, and the connection has left queueing
// mode, since it answers directly and not with +QUEUED.
TEST(Transactions, DiscardLeavesDataUnchanged) {
    TestServer server;
    TestClient c(server.port());
    if (!strings_available(c)) GTEST_SKIP() << "string commands not built yet";
    run_table(c, {
                     {{"MULTI"}, "+OK\r\n"},
                     {{"SET", "a", "1"}, "+QUEUED\r\n"},
                     {{"DISCARD"}, "+OK\r\n"},
                     {{"GET", "a"}, "$-1\r\n"},
                 });
}

// QUIT takes its turn in the queue: its +OK fills slot two, and the ECHO queued behind it still
// runs before the connection closes.
TEST(Transactions, QuitInsideExecClosesAfterTheWholeReply) {
    TestServer server;
    TestClient c(server.port());
    run_table(c, {
                     {{"MULTI"}, "+OK\r\n"},
                     {{"PING"}, "+QUEUED\r\n"},
                     {{"QUIT"}, "+QUEUED\r\n"},
                     {{"ECHO", "after"}, "+QUEUED\r\n"},
                 });
    // The reply is left unread here, so that it can be compared as a whole once the connection has
    // closed.
    ASSERT_TRUE(c.send({"EXEC"}));
    EXPECT_TRUE(c.closed_within(2000));
    EXPECT_EQ(c.received(), "*3\r\n+PONG\r\n+OK\r\n$5\r\nafter\r\n");
}

TEST(Transactions, ExecWritesEachCommandToTheLogOnce) {
    TempDir dir;
    std::string log = dir.file("tx.aof");
    TestServer server(ServerOptions{.log_path = log});
    TestClient c(server.port());
    if (!strings_available(c)) GTEST_SKIP() << "string commands not built yet";
    run_table(c, {
                     {{"MULTI"}, "+OK\r\n"},
                     {{"INCR", "counter"}, "+QUEUED\r\n"},
                     {{"EXEC"}, "*1\r\n:1\r\n"},
                 });
    // The server is stopped first, so the log is read after its last write.
    server.stop();
    // The needle is INCR and its key with their length prefixes, so the SET from the probe cannot
    // match it.
    EXPECT_EQ(count_of(read_file(log), "$4\r\nINCR\r\n$7\r\ncounter\r\n"), 1u);
    EXPECT_EQ(count_of(read_file(log), "MULTI"), 0u);
    EXPECT_EQ(count_of(read_file(log), "EXEC"), 0u);
}

// Client b sends its GET without waiting for the reply to a's EXEC, so either request may be
// served first and both outcomes are accepted: no key before the transaction, or 100 after it. A
// value such as 57 would mean that b was served halfway through.
TEST(Transactions, OtherClientsWaitForTheWholeTransaction) {
    TestServer server;
    TestClient a(server.port());
    TestClient b(server.port());
    if (!strings_available(a)) GTEST_SKIP() << "string commands not built yet";
    a.cmd({"MULTI"});
    // cmd() collects each +QUEUED reply, so the next frame that a reads is the EXEC reply.
    for (int i = 0; i < 100; ++i) a.cmd({"INCR", "n"});
    ASSERT_TRUE(a.send({"EXEC"}));
    ASSERT_TRUE(b.send({"GET", "n"}));
    std::string seen = b.read_frame();
    EXPECT_TRUE(seen == "$-1\r\n" || seen == "$3\r\n100\r\n") << seen;
    std::string exec = a.read_frame();
    EXPECT_TRUE(exec.starts_with("*100\r\n:1\r\n")) << exec.substr(0, 40);
}

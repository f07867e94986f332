// What the loop does after every pass: expired keys vanish unasked, blocked
// clients time out, statistics count connections and commands.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "server/server.h"
#include "server_probe.h"
#include "test_client.h"
#include "test_clock.h"
#include "test_server.h"

using namespace tolve::test;

TEST(Housekeeping, ExpiredKeyIsSweptWithoutBeingRead) {
    test_clock clock;
    TestServer server;
    TestClient c(server.port());
    ASSERT_EQ(c.cmd({"SET", "short", "v", "PX", "30"}), "+OK\r\n");
    ASSERT_EQ(c.cmd({"SET", "long", "v"}), "+OK\r\n");
    clock.advance(30);
    EXPECT_TRUE(eventually([] { return key_count() == 1; }));
    EXPECT_EQ(key_count(), 1u);
}

TEST(Housekeeping, BlockedPopTimesOutWithinAPass) {
    test_clock clock;
    TestServer server;
    TestClient v2(server.port());
    TestClient v3(server.port());
    ASSERT_EQ(v3.cmd({"HELLO", "3"}).substr(0, 4), "%4\r\n");
    ASSERT_TRUE(v2.send({"BLPOP", "empty", "0.3"}));
    ASSERT_TRUE(v3.send({"BRPOP", "empty", "0.3"}));
    ASSERT_TRUE(eventually([] { return parked_clients() == 2; }));
    // A millisecond short of the deadline both still wait: a pass that
    // serves their own PINGs would have timed them out first.
    clock.advance(299);
    EXPECT_EQ(v2.cmd({"PING"}), "+PONG\r\n");
    EXPECT_EQ(v3.cmd({"PING"}), "+PONG\r\n");
    // At the deadline the next pass answers them, without any request.
    const auto start = std::chrono::steady_clock::now();
    clock.advance(1);
    EXPECT_EQ(v2.read_frame(), "*-1\r\n");
    EXPECT_EQ(v3.read_frame(), "_\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // Still usable afterwards.
    EXPECT_EQ(v2.cmd({"PING"}), "+PONG\r\n");
}

TEST(Housekeeping, BlockedClientKeepsBeingServedAndLeavesCleanly) {
    TestServer server;
    TestClient blocked(server.port());
    ASSERT_TRUE(blocked.send({"BLPOP", "q", "0"}));
    ASSERT_TRUE(eventually([] { return parked_clients() == 1; }));
    EXPECT_TRUE(blocked.nothing_within(0));
    EXPECT_EQ(blocked.cmd({"PING"}), "+PONG\r\n");  // its later requests run as usual
    TestClient pusher(server.port());
    EXPECT_EQ(pusher.cmd({"RPUSH", "q", "x"}), ":1\r\n");
    EXPECT_EQ(blocked.read_frame(), "*2\r\n$1\r\nq\r\n$1\r\nx\r\n");
    ASSERT_TRUE(blocked.send({"BLPOP", "q", "0"}));
    ASSERT_TRUE(eventually([] { return parked_clients() == 1; }));
    EXPECT_TRUE(blocked.nothing_within(0));
    blocked.close();  // the record, still parked, is freed by the next pass
    EXPECT_EQ(pusher.cmd({"RPUSH", "q", "y"}), ":1\r\n");
}

TEST(Housekeeping, BlockingPopInsideExecAnswersAtOnce) {
    TestServer server;
    TestClient c(server.port());
    ASSERT_EQ(c.cmd({"MULTI"}), "+OK\r\n");
    ASSERT_EQ(c.cmd({"BLPOP", "nothing", "0"}), "+QUEUED\r\n");
    ASSERT_EQ(c.cmd({"PING"}), "+QUEUED\r\n");
    EXPECT_EQ(c.cmd({"EXEC"}), "*2\r\n*-1\r\n+PONG\r\n");
    TestClient pusher(server.port());
    EXPECT_EQ(pusher.cmd({"RPUSH", "nothing", "x"}), ":1\r\n");
    EXPECT_EQ(parked_clients(), 0);
    EXPECT_EQ(c.cmd({"PING"}), "+PONG\r\n");  // it was not left waiting: nothing was handed to it first
}

TEST(Housekeeping, StatisticsCountConnectionsAndCommands) {
    TestServer server;
    {
        TestClient a(server.port());
        TestClient b(server.port());
        a.cmd({"PING"});
        b.cmd({"PING"});
        a.cmd({"NOPE"});
    }
    tolve::server_lock lock(tolve::s_mutex);
    EXPECT_EQ(tolve::s_total_connections, 2u);
    EXPECT_EQ(tolve::s_total_commands, 3u);
}

// A host that forks gives the child a copy of every socket until the child
// execs or exits. A client closed meanwhile must still leave the loop's
// watch: its record is freed at the end of the pass, and an event for the
// socket (which stays open in the child) must never reach it.
TEST(Housekeeping, ClosedClientIsForgottenWhileAForkedChildHoldsItsSocket) {
    TestServer server;
    TestClient other(server.port());
    int lifeline[2];  // the child lives until the test (or its process) closes the write end
    ASSERT_EQ(::pipe(lifeline), 0);
    pid_t child = -1;
    {
        TestClient leaving(server.port());
        ASSERT_EQ(leaving.cmd({"PING"}), "+PONG\r\n");
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(leaving.fd());  // the client end closes with the parent's copy
            ::close(lifeline[1]);
            char byte;
            while (::read(lifeline[0], &byte, 1) < 0) {
            }
            ::_exit(0);
        }
    }
    ::close(lifeline[0]);
    ASSERT_TRUE(eventually([] { return client_count() == 1; }));
    // Passes go on with the closed socket still open in the child.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(other.cmd({"PING"}), "+PONG\r\n");
    ::close(lifeline[1]);
    ::waitpid(child, nullptr, 0);
}

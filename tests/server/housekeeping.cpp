// What the loop does after every pass: expired keys vanish unasked, blocked
// clients time out, statistics count connections and commands.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "server/state.h"
#include "server/stats.h"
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

namespace {

long long info_figure(TestClient &c, const std::string &name) {
    std::istringstream report(c.cmd({"INFO"}));
    for (std::string line; std::getline(report, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
    }
    return -1;
}

}  // namespace

// The longest pass counts the whole pass, also the time its request waited
// for the lock another thread held (as behind a host call or a long
// housekeeping step), and CONFIG RESETSTAT starts it again.
TEST(Housekeeping, LongestLoopPassCountsTimeSpentWaitingInsideAPass) {
    TestServer server;
    TestClient c(server.port());
    ASSERT_GE(info_figure(c, "longest_loop_pass_usec"), 0);
    constexpr auto kHeld = std::chrono::milliseconds(200);
    {
        tolve::server_lock lock(tolve::s_mutex);
        ASSERT_TRUE(c.send({"PING"}));
        std::this_thread::sleep_for(kHeld);  // the length of the pass to be seen, not a wait for a state
    }
    ASSERT_EQ(c.read_frame(), "+PONG\r\n");
    // The pass began when the PING (or a housekeeping timeout) woke the
    // worker, which can be a little after the lock was taken.
    EXPECT_GE(info_figure(c, "longest_loop_pass_usec"), 100000);
    ASSERT_EQ(c.cmd({"CONFIG", "RESETSTAT"}), "+OK\r\n");
    EXPECT_LT(info_figure(c, "longest_loop_pass_usec"), 100000);
}

// A copy of a client's socket elsewhere in the process (a child the host
// forks holds one until it execs) keeps the socket alive after the server
// closed its own descriptor. The record the compaction freed must no longer
// hear of that socket: the peer's hang-up then reaches nobody.
TEST(Housekeeping, AClosedClientIsForgottenEvenWhileItsSocketLivesOn) {
    TestServer server;
    TestClient c(server.port());
    ASSERT_EQ(c.cmd({"PING"}), "+PONG\r\n");
    int copy = -1;
    {
        tolve::server_lock lock(tolve::s_mutex);
        ASSERT_EQ(tolve::s_client_count, 1);
        copy = ::dup(tolve::s_clients[0]->fd);
    }
    ASSERT_GE(copy, 0);
    ASSERT_EQ(c.cmd({"QUIT"}), "+OK\r\n");
    ASSERT_TRUE(eventually([] { return client_count() == 0; }));
    // The copy keeps the socket alive, so the hang-up is an event on it.
    ASSERT_EQ(::shutdown(c.fd(), SHUT_RDWR), 0);
    TestClient other(server.port());  // a pass or two later the server still serves
    EXPECT_EQ(other.cmd({"PING"}), "+PONG\r\n");
    EXPECT_EQ(other.cmd({"PING"}), "+PONG\r\n");
    ::close(copy);
}

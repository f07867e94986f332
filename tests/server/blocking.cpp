// The blocked-client unit on its own: park, first waiter, hand-over,
// timeout and unblock over a client table of socket-pair clients.
#include "server/blocking.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "keyspace/keyspace.h"
#include "server/client.h"
#include "server/state.h"

using namespace tolve;

namespace {

// Three clients in the table, each on a socket pair whose far end the test
// reads.
class Blocking : public ::testing::Test {
  protected:
    void SetUp() override {
        for (size_t i = 0; i < clients.size(); ++i) {
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            clients[i].fd = fds[0];
            peers[i] = fds[1];
            s_clients.push_back(&clients[i]);
        }
        s_client_count = int(clients.size());
    }
    void TearDown() override {
        for (size_t i = 0; i < clients.size(); ++i) {
            client_unblock(&clients[i]);
            if (clients[i].fd >= 0) ::close(clients[i].fd);
            ::close(peers[i]);
        }
        s_clients.clear();
        s_client_count = 0;
    }
    std::string received(size_t i) {
        std::string out;
        char buf[256];
        pollfd p{peers[i], POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
            const ssize_t n = ::recv(peers[i], buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
    bool park(size_t i, std::vector<std::string_view> keys, bool from_right = false, double timeout_s = 0) {
        return block_client_locked(&clients[i], keys, from_right, timeout_s);
    }

    std::array<client, 3> clients;
    std::array<int, 3> peers{};
};

}  // namespace

TEST_F(Blocking, ParkRecordsTheWaitAndReplacesAnEarlierOne) {
    ASSERT_TRUE(park(0, {"a", "b"}, false, 0));
    EXPECT_TRUE(clients[0].blocked);
    EXPECT_EQ(clients[0].block_deadline_ms, 0);
    const int64_t before = current_time_ms();
    ASSERT_TRUE(park(0, {"c"}, true, 1.5));
    EXPECT_EQ(clients[0].blocked_keys, std::vector<std::string>{"c"});
    EXPECT_TRUE(clients[0].block_from_right);
    EXPECT_GE(clients[0].block_deadline_ms, before + 1500);
    EXPECT_EQ(first_waiter_locked("a", TYPE_LIST), nullptr);
    client_unblock(&clients[0]);
    EXPECT_FALSE(clients[0].blocked);
    EXPECT_TRUE(clients[0].blocked_keys.empty());
    EXPECT_EQ(first_waiter_locked("c", TYPE_LIST), nullptr);
}

// The replay's record has no connection to answer later: it never waits.
TEST_F(Blocking, TheReplayRecordCannotWait) {
    client replay;
    replay.replay = true;
    EXPECT_FALSE(block_client_locked(&replay, std::vector<std::string_view>{"k"}, false, 0));
    EXPECT_FALSE(replay.blocked);
    EXPECT_TRUE(replay.blocked_keys.empty());
}

TEST_F(Blocking, WaitersAreServedInTableOrderWithThePlainPairInBothVersions) {
    clients[2].proto3 = 1;
    ASSERT_TRUE(park(1, {"other"}));
    ASSERT_TRUE(park(2, {"k"}));
    ASSERT_TRUE(park(0, {"x", "k"}));
    EXPECT_EQ(first_waiter_locked("k", TYPE_LIST), &clients[0]);
    hand_over_locked(&clients[0], "k", "v1");
    EXPECT_FALSE(clients[0].blocked);
    ASSERT_EQ(first_waiter_locked("k", TYPE_LIST), &clients[2]);
    hand_over_locked(&clients[2], "k", "v2");
    EXPECT_EQ(first_waiter_locked("k", TYPE_LIST), nullptr);
    EXPECT_EQ(received(0), "*2\r\n$1\r\nk\r\n$2\r\nv1\r\n");
    EXPECT_EQ(received(2), "*2\r\n$1\r\nk\r\n$2\r\nv2\r\n");
    EXPECT_TRUE(clients[1].blocked);  // waits on another key
}

// A key holds one kind at a time: a list write finds only list waiters, a
// sorted-set write only sorted-set waiters; a new wait starts as a list wait.
TEST_F(Blocking, WaitersAreFoundByTheKindTheyWaitFor) {
    const std::vector<std::string_view> k = {"k"};
    ASSERT_TRUE(block_client_locked(&clients[0], k, block_plan{kBlockPopMany, true, {}, false, 5, TYPE_ZSET}, 0));
    EXPECT_EQ(clients[0].block_type, uint32_t(TYPE_ZSET));
    EXPECT_EQ(clients[0].block_count, 5);
    ASSERT_TRUE(park(1, {"k"}));
    EXPECT_EQ(first_waiter_locked("k", TYPE_LIST), &clients[1]);
    EXPECT_EQ(first_waiter_locked("k", TYPE_ZSET), &clients[0]);
    // A new wait replaces the kind with the rest of the plan.
    ASSERT_TRUE(park(0, {"k"}));
    EXPECT_EQ(clients[0].block_type, uint32_t(TYPE_LIST));
    EXPECT_EQ(first_waiter_locked("k", TYPE_ZSET), nullptr);
}

TEST_F(Blocking, AClosedWaiterIsPassedOver) {
    ASSERT_TRUE(park(0, {"k"}));
    ASSERT_TRUE(park(1, {"k"}));
    clients[0].closing = true;
    EXPECT_EQ(first_waiter_locked("k", TYPE_LIST), &clients[1]);
}

TEST_F(Blocking, DeadlinesAnswerTheNullArrayOnlyOnceDue) {
    clients[1].proto3 = 1;
    ASSERT_TRUE(park(0, {"k"}, false, 1));
    ASSERT_TRUE(park(1, {"k"}, false, 2));
    ASSERT_TRUE(park(2, {"k"}));  // no deadline
    const int64_t first = clients[0].block_deadline_ms;
    serve_block_timeouts_locked(first - 1);
    EXPECT_EQ(received(0), "");
    serve_block_timeouts_locked(first);
    EXPECT_EQ(received(0), "*-1\r\n");
    EXPECT_FALSE(clients[0].blocked);
    EXPECT_TRUE(clients[1].blocked);
    serve_block_timeouts_locked(clients[1].block_deadline_ms + 1000000);
    EXPECT_EQ(received(1), "_\r\n");
    EXPECT_EQ(received(2), "");
    EXPECT_TRUE(clients[2].blocked);
}

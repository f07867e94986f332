// WATCH and UNWATCH: EXEC runs only when no watched key changed since WATCH,
// whoever changed it (another client, the connection itself, the host
// functions, expiry, eviction, a flush); EXEC, DISCARD, RESET and UNWATCH
// end the watch; a write that changes nothing breaks no watch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventually.h"
#include "reply_table.h"
#include "test_client.h"
#include "test_clock.h"
#include "test_server.h"

namespace tolve::test {
namespace {

const exchange kMultiSetExec[] = {
    {{"MULTI"}, kOk},
    {{"SET", "done", "1"}, "+QUEUED\r\n"},
};

class Watch : public ServerTest {
  protected:
    TestClient other{server.port()};

    // MULTI, SET done 1, EXEC: the EXEC reply, then whether done was set.
    std::string exec_transaction() {
        run_table(client, kMultiSetExec);
        return client.cmd({"EXEC"});
    }
    void expect_aborted() {
        EXPECT_EQ(exec_transaction(), "*-1\r\n");
        EXPECT_EQ(other.cmd({"EXISTS", "done"}), ":0\r\n");
    }
    void expect_ran() {
        EXPECT_EQ(exec_transaction(), "*1\r\n+OK\r\n");
        EXPECT_EQ(other.cmd({"EXISTS", "done"}), ":1\r\n");
        other.cmd({"DEL", "done"});
    }
};

TEST_F(Watch, UnchangedKeysLetExecRun) {
    ASSERT_EQ(client.cmd({"SET", "k", "v"}), kOk);
    ASSERT_EQ(client.cmd({"WATCH", "k", "missing", "k"}), kOk);
    EXPECT_EQ(other.cmd({"GET", "k"}), "$1\r\nv\r\n");  // reads change nothing
    EXPECT_EQ(other.cmd({"SET", "elsewhere", "v"}), kOk);
    expect_ran();
}

// One table row per way another client can change a watched key.
TEST_F(Watch, AChangeByAnotherClientAbortsExec) {
    struct change_case {
        std::vector<std::vector<std::string>> setup, change;
    };
    const std::vector<change_case> cases = {
        {{{"SET", "k", "v"}}, {{"SET", "k", "w"}}},
        {{{"SET", "k", "v"}}, {{"SET", "k", "v"}}},  // the same bytes still count as a write
        {{}, {{"SET", "k", "new"}}},                 // a missing key that appears
        {{{"SET", "k", "v"}}, {{"DEL", "k"}}},
        {{{"SET", "k", "v"}}, {{"EXPIRE", "k", "100"}}},
        {{{"SET", "k", "v", "EX", "100"}}, {{"PERSIST", "k"}}},
        {{{"SET", "k", "v"}}, {{"APPEND", "k", "x"}}},
        {{{"SET", "k", "1"}}, {{"INCR", "k"}}},
        {{{"SET", "k", "\x01"}}, {{"SETBIT", "k", "0", "1"}}},
        {{{"SET", "j", "v"}}, {{"RENAME", "j", "k"}}},
        {{{"SET", "k", "v"}}, {{"RENAME", "k", "j"}}},
        {{{"RPUSH", "k", "a"}}, {{"RPUSH", "k", "b"}}},
        {{{"RPUSH", "k", "a", "b"}}, {{"LMOVE", "k", "k", "LEFT", "RIGHT"}}},
        {{{"RPUSH", "k", "a", "b"}}, {{"LTRIM", "k", "0", "0"}}},
        {{{"RPUSH", "k", "a"}}, {{"LSET", "k", "0", "a"}}},
        {{{"HSET", "k", "f", "v"}}, {{"HSET", "k", "f", "w"}}},
        {{{"HSET", "k", "f", "v"}}, {{"HSETNX", "k", "g", "w"}}},
        {{{"SADD", "k", "a"}}, {{"SADD", "k", "b"}}},
        {{{"SADD", "j", "a"}}, {{"SMOVE", "j", "k", "a"}}},
        {{{"ZADD", "k", "1", "a"}}, {{"ZADD", "k", "2", "a"}}},
        {{{"ZADD", "k", "1", "a"}}, {{"ZINCRBY", "k", "1", "a"}}},
        {{{"SET", "k", "v"}}, {{"FLUSHALL"}}},
        {{{"SET", "k", "v"}}, {{"FLUSHDB"}}},
    };
    for (const change_case &c : cases) {
        SCOPED_TRACE(describe(c.change[0]));
        other.cmd({"FLUSHALL"});
        for (const auto &step : c.setup) other.cmd(step);
        ASSERT_EQ(client.cmd({"WATCH", "k"}), kOk);
        for (const auto &step : c.change) other.cmd(step);
        expect_aborted();
        // The aborted EXEC ended the watch: the next transaction runs.
        expect_ran();
    }
}

TEST_F(Watch, AWriteThatChangesNothingBreaksNoWatch) {
    const std::vector<std::vector<std::string>> no_ops = {
        {"SADD", "k", "a"},        {"SREM", "k", "zz"},       {"ZADD", "k2", "1", "m"}, {"HSETNX", "h", "f", "x"},
        {"SETBIT", "b", "7", "1"}, {"LTRIM", "l", "0", "-1"}, {"DEL", "nokey"},         {"LPUSHX", "nokey", "x"},
    };
    run_table(other, {
                         {{"SADD", "k", "a"}, ":1\r\n"},
                         {{"ZADD", "k2", "1", "m"}, ":1\r\n"},
                         {{"HSET", "h", "f", "v"}, ":1\r\n"},
                         {{"SET", "b", "\x01"}, kOk},
                         {{"RPUSH", "l", "a"}, ":1\r\n"},
                     });
    ASSERT_EQ(client.cmd({"WATCH", "k", "k2", "h", "b", "l", "nokey"}), kOk);
    for (const auto &op : no_ops) other.cmd(op);
    expect_ran();
}

TEST_F(Watch, TheWatchersOwnWriteBeforeMultiAbortsToo) {
    ASSERT_EQ(client.cmd({"WATCH", "k"}), kOk);
    ASSERT_EQ(client.cmd({"SET", "k", "mine"}), kOk);
    expect_aborted();
}

TEST_F(Watch, TheTransactionsOwnWritesDoNotMatter) {
    ASSERT_EQ(client.cmd({"WATCH", "k"}), kOk);
    run_table(client, {
                          {{"MULTI"}, kOk},
                          {{"SET", "k", "1"}, "+QUEUED\r\n"},
                          {{"INCR", "k"}, "+QUEUED\r\n"},
                          {{"EXEC"}, "*2\r\n+OK\r\n:2\r\n"},
                          // The watch ended with EXEC.
                          {{"MULTI"}, kOk},
                          {{"GET", "k"}, "+QUEUED\r\n"},
                          {{"EXEC"}, "*1\r\n$1\r\n2\r\n"},
                      });
}

TEST_F(Watch, UnwatchDiscardAndResetEndTheWatch) {
    const std::vector<std::vector<std::string>> enders = {{"UNWATCH"}, {"MULTI"}, {"RESET"}};
    for (const auto &ender : enders) {
        SCOPED_TRACE(ender[0]);
        ASSERT_EQ(client.cmd({"WATCH", "k"}), kOk);
        if (ender[0] == "MULTI") {
            ASSERT_EQ(client.cmd({"MULTI"}), kOk);
            ASSERT_EQ(client.cmd({"DISCARD"}), kOk);
        } else {
            ASSERT_EQ(client.cmd(ender), kOk);
        }
        other.cmd({"SET", "k", ender[0]});
        expect_ran();
    }
}

TEST_F(Watch, WatchInsideMultiIsRefusedAndTheTransactionGoesOn) {
    run_table(client, {
                          {{"MULTI"}, kOk},
                          {{"WATCH", "k"}, err("WATCH inside MULTI is not allowed")},
                          {{"UNWATCH"}, "+QUEUED\r\n"},
                          {{"SET", "a", "1"}, "+QUEUED\r\n"},
                          {{"EXEC"}, "*2\r\n+OK\r\n+OK\r\n"},
                          {{"WATCH"}, wrong_args("watch")},
                          {{"UNWATCH", "k"}, wrong_args("unwatch")},
                      });
    // The refused WATCH watches nothing.
    other.cmd({"SET", "k", "x"});
    expect_ran();
}

TEST_F(Watch, AbortedExecIsTheNullInProtocol3) {
    ASSERT_NO_FATAL_FAILURE(use_protocol3(client));
    ASSERT_EQ(client.cmd({"WATCH", "k"}), kOk);
    other.cmd({"SET", "k", "x"});
    run_table(client, kMultiSetExec);
    EXPECT_EQ(client.cmd({"EXEC"}), kNil3);
    // An empty transaction is answered the null too when its watch broke.
    ASSERT_EQ(client.cmd({"WATCH", "k"}), kOk);
    other.cmd({"DEL", "k"});
    ASSERT_EQ(client.cmd({"MULTI"}), kOk);
    EXPECT_EQ(client.cmd({"EXEC"}), kNil3);
}

TEST_F(Watch, TheHostFunctionsAndHttpBreakAWatch) {
    ASSERT_EQ(client.cmd({"WATCH", "k"}), kOk);
    ASSERT_EQ(tolve_set_value("k", "from-host", 0), 0);
    expect_aborted();
    ASSERT_EQ(client.cmd({"WATCH", "k"}), kOk);
    ASSERT_EQ(tolve_del_key("k"), 1);
    expect_aborted();
    ASSERT_EQ(client.cmd({"WATCH", "k"}), kOk);
    TestClient browser(server.port());
    ASSERT_TRUE(browser.send_raw("GET /set?key=k&val=web HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(browser.closed_within(5000));  // answered: the write is done
    expect_aborted();
}

TEST_F(Watch, AWatcherThatLeavesIsForgotten) {
    {
        TestClient gone(server.port());
        ASSERT_EQ(gone.cmd({"WATCH", "k"}), kOk);
    }
    // Once the server has dropped the connection, a change of the key must
    // not reach the freed record (the sanitizers would see it).
    ASSERT_TRUE(eventually([&] { return other.cmd({"CLIENT", "LIST"}).find("cmd=watch") == std::string::npos; }));
    EXPECT_EQ(other.cmd({"SET", "k", "v"}), kOk);
    expect_ran();
}

// Expiry breaks a watch whether or not anything touched the key after its
// time passed.
TEST(WatchExpiry, AKeyWhoseTimePassedAbortsExec) {
    test_clock clock;
    TestServer server;
    TestClient client(server.port());
    ASSERT_EQ(client.cmd({"SET", "k", "v", "PX", "1000"}), kOk);
    ASSERT_EQ(client.cmd({"WATCH", "k"}), kOk);
    ASSERT_EQ(client.cmd({"MULTI"}), kOk);
    ASSERT_EQ(client.cmd({"SET", "done", "1"}), "+QUEUED\r\n");
    clock.advance(2000);
    EXPECT_EQ(client.cmd({"EXEC"}), "*-1\r\n");
    EXPECT_EQ(client.cmd({"EXISTS", "done"}), ":0\r\n");
    // A key that had already expired when it was watched does not count.
    ASSERT_EQ(client.cmd({"SET", "k", "v", "PX", "1000"}), kOk);
    clock.advance(2000);
    ASSERT_EQ(client.cmd({"WATCH", "k"}), kOk);
    ASSERT_EQ(client.cmd({"MULTI"}), kOk);
    ASSERT_EQ(client.cmd({"SET", "done", "1"}), "+QUEUED\r\n");
    EXPECT_EQ(client.cmd({"EXEC"}), "*1\r\n+OK\r\n");
}

TEST(WatchEviction, AnEvictedKeyAbortsExec) {
    TestServer server({.maxmemory_mb = 1});
    TestClient client(server.port()), other(server.port());
    ASSERT_EQ(client.cmd({"SET", "k", "v"}), kOk);
    ASSERT_EQ(client.cmd({"WATCH", "k"}), kOk);
    const std::string filler(200 * 1024, 'x');
    for (int i = 0; i < 8; ++i) ASSERT_EQ(other.cmd({"SET", "fill" + std::to_string(i), filler}), kOk);
    ASSERT_EQ(other.cmd({"EXISTS", "k"}), ":0\r\n");  // the least recently used key went first
    ASSERT_EQ(client.cmd({"MULTI"}), kOk);
    ASSERT_EQ(client.cmd({"GET", "k"}), "+QUEUED\r\n");
    EXPECT_EQ(client.cmd({"EXEC"}), "*-1\r\n");
}

}  // namespace
}  // namespace tolve::test

// Crash safety of the command log: a child process runs the server with a
// log while this process writes acknowledged commands; the child is killed
// with SIGKILL at a random moment, and a fresh server started on the same log
// must hold every acknowledged write, and nothing that was never sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_test_client.h"
#include "server_child.h"
#include "test_files.h"

namespace {

using tolve::test::server_child;
using tolve::test::TempDir;
using tolve_test::client;
using tolve_test::reply;
using clock_type = std::chrono::steady_clock;

constexpr int kWrites = 10000;
constexpr int kRounds = 6;
constexpr int kKinds = 6;  // SET, INCR, LPUSH, HSET, SADD, ZADD in turn
constexpr auto kRoundTimeLimit = std::chrono::seconds(90);

std::string nth(const char *prefix, int i) { return prefix + std::to_string(i); }

std::vector<std::string> write_command(int i) {
    switch (i % kKinds) {
        case 0:
            return {"SET", nth("str:", i), nth("v", i)};
        case 1:
            return {"INCR", "counter"};
        case 2:
            return {"LPUSH", "list", nth("e", i)};
        case 3:
            return {"HSET", "hash", nth("f", i), nth("v", i)};
        case 4:
            return {"SADD", "set", nth("m", i)};
        default:
            return {"ZADD", "zset", std::to_string(i), nth("m", i)};
    }
}

struct round_result {
    int acked = 0;           // writes whose reply arrived
    bool in_flight = false;  // write `acked` was sent, its reply never came
};

// Writes up to kWrites commands, one reply awaited each, while another thread
// kills the server once the count passes kill_at (plus a short random delay,
// so the kill lands anywhere in the request cycle).
round_result write_until_killed(int port, server_child &child, int kill_at, int delay_us) {
    round_result res;
    std::atomic<int> progress{0};
    std::atomic<bool> writer_done{false};
    std::thread killer([&] {
        auto give_up = clock_type::now() + kRoundTimeLimit;
        while (progress.load() < kill_at && !writer_done.load() && clock_type::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(50));  // poll interval, a fraction of one write
        // The random delay is the point: it places the kill anywhere in a request.
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        child.kill_now();
    });
    client c(port);
    const auto deadline = clock_type::now() + kRoundTimeLimit;
    for (int i = 0; c.connected() && i < kWrites && clock_type::now() < deadline; ++i) {
        if (!c.send(write_command(i))) {
            res.in_flight = true;
            break;
        }
        reply r = c.read_reply();
        if (r.kind == '!') {
            res.in_flight = true;
            break;
        }
        EXPECT_NE(r.kind, '-') << "write " << i << ": " << r.str;
        res.acked = i + 1;
        progress.store(res.acked);
    }
    writer_done.store(true);
    killer.join();
    child.reap();
    return res;
}

// Checks the replayed keyspace against the writes: ops [0, acked) must be
// there, op `acked` may be there when it was in flight, later ops must not.
void verify(client &c, const round_result &res) {
    const int sent = res.acked + (res.in_flight ? 1 : 0);
    auto is_kind = [](int i, int kind) { return i % kKinds == kind; };
    auto count_below = [&](int limit, int kind) {
        int n = 0;
        for (int i = 0; i < limit; ++i) n += is_kind(i, kind);
        return n;
    };
    // Strings.
    for (int i = 0; i < res.acked; ++i) {
        if (is_kind(i, 0)) {
            ASSERT_EQ(c.cmd({"GET", nth("str:", i)}).text(), nth("v", i)) << "lost SET " << i;
        }
    }
    const auto str_keys = c.cmd({"KEYS", "str:*"}).elems.size();
    EXPECT_GE(str_keys, static_cast<size_t>(count_below(res.acked, 0)));
    EXPECT_LE(str_keys, static_cast<size_t>(count_below(sent, 0)));
    // Counter.
    const long long counter = std::atoll(c.cmd({"GET", "counter"}).str.c_str());
    EXPECT_GE(counter, count_below(res.acked, 1)) << "lost INCR";
    EXPECT_LE(counter, count_below(sent, 1));
    // List: newest first, exactly the pushes that were sent.
    std::vector<std::string> list = c.cmd({"LRANGE", "list", "0", "-1"}).strings();
    std::vector<std::string> want;
    for (int i = sent - 1; i >= 0; --i)
        if (is_kind(i, 2)) want.push_back(nth("e", i));
    if (res.in_flight && is_kind(res.acked, 2) && list.size() + 1 == want.size()) want.erase(want.begin());
    EXPECT_EQ(list, want) << "list differs";
    // Hash.
    std::map<std::string, std::string> hash;
    reply h = c.cmd({"HGETALL", "hash"});
    for (size_t j = 0; j + 1 < h.elems.size(); j += 2) hash[h.elems[j].str] = h.elems[j + 1].str;
    for (int i = 0; i < res.acked; ++i) {
        if (is_kind(i, 3)) {
            ASSERT_EQ(hash[nth("f", i)], nth("v", i)) << "lost HSET " << i;
        }
    }
    EXPECT_GE(hash.size(), static_cast<size_t>(count_below(res.acked, 3)));
    EXPECT_LE(hash.size(), static_cast<size_t>(count_below(sent, 3)));
    // Set.
    std::vector<std::string> members = c.cmd({"SMEMBERS", "set"}).strings();
    std::set<std::string> set(members.begin(), members.end());
    for (int i = 0; i < res.acked; ++i) {
        if (is_kind(i, 4)) {
            ASSERT_TRUE(set.count(nth("m", i))) << "lost SADD " << i;
        }
    }
    EXPECT_LE(set.size(), static_cast<size_t>(count_below(sent, 4)));
    // Sorted set: members with their scores.
    reply z = c.cmd({"ZRANGE", "zset", "0", "-1", "WITHSCORES"});
    std::map<std::string, std::string> zset;
    for (size_t j = 0; j + 1 < z.elems.size(); j += 2) zset[z.elems[j].str] = z.elems[j + 1].str;
    for (int i = 0; i < res.acked; ++i) {
        if (is_kind(i, 5)) {
            ASSERT_EQ(zset[nth("m", i)], std::to_string(i)) << "lost ZADD " << i;
        }
    }
    EXPECT_GE(zset.size(), static_cast<size_t>(count_below(res.acked, 5)));
    EXPECT_LE(zset.size(), static_cast<size_t>(count_below(sent, 5)));
    // Nothing else.
    const long long keys = std::atoll(c.cmd({"DBSIZE"}).str.c_str());
    EXPECT_LE(keys, static_cast<long long>(count_below(sent, 0)) + 5);
}

TEST(PersistenceCrash, KilledServerLosesNoAcknowledgedWrite) {
    const unsigned seed = std::random_device{}();
    std::printf("crash test seed %u\n", seed);
    std::mt19937 rng(seed);
    long long total_acked = 0;
    for (int round = 0; round < kRounds; ++round) {
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        const std::string log = dir.file("crash.log");
        // The last round lets every write finish before the kill.
        const int kill_at = round == kRounds - 1 ? kWrites : static_cast<int>(rng() % kWrites);
        const int delay_us = static_cast<int>(rng() % 3000);

        server_child child;
        const int port = child.spawn_on_free_port(log);
        ASSERT_GT(port, 0) << "server child did not start";
        round_result res = write_until_killed(port, child, kill_at, delay_us);
        ASSERT_GT(res.acked + (res.in_flight ? 1 : 0), 0);

        int fresh = tolve_test::start_server_with_log(log);
        ASSERT_GT(fresh, 0) << tolve_last_error();
        {
            client c(fresh);
            ASSERT_TRUE(c.connected());
            verify(c, res);
        }
        tolve_server_stop();
        total_acked += res.acked;
        std::printf("round %d: kill after %d (+%d us), acknowledged %d, in flight %d, %s\n", round, kill_at, delay_us,
                    res.acked, res.in_flight ? 1 : 0, ::testing::Test::HasFailure() ? "CHECK FAILED" : "lost 0");
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("crash test: %d rounds, %lld acknowledged writes, %s\n", kRounds, total_acked,
                ::testing::Test::HasFailure() ? "CHECK FAILED" : "lost 0");
}

}  // namespace

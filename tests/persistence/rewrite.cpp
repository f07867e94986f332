// The command-log rewrite: the rewritten log replays to exactly the keyspace
// the server held, for every kind of value, whatever the clients wrote while
// the walk ran and wherever the walk was when they wrote it; a rewrite that
// cannot be written leaves the old log in use; the automatic rewrite follows
// the two CONFIG rows.
//
// Most tests run the walk by hand, one bucket per slice, so that a write
// lands exactly where the test wants it: on keys the walk has passed, on keys
// it has not reached, or on both at once.
#include "persistence/rewrite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "differential_seeds.h"
#include "eventually.h"
#include "keyspace/dict_state.h"
#include "keyspace_dump.h"
#include "persistence/aof.h"
#include "persistence/aof_sync.h"
#include "test_clock.h"
#include "test_server.h"

namespace {

using namespace tolve;
using namespace tolve::test;
using cmd_list = std::vector<std::vector<std::string>>;

const std::string kOk = "+OK\r\n";

// The value of one INFO line ("" when the line is missing).
std::string info_field(TestClient &c, const std::string &name) {
    const std::string info = c.cmd({"INFO"});
    const size_t at = info.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 3;
    return info.substr(from, info.find('\r', from) - from);
}

// Every record of a log file, in order.
std::vector<std::vector<std::string>> log_records(const std::string &path) {
    std::vector<std::vector<std::string>> out;
    std::FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) return out;
    aof_reader reader(fp, static_cast<uint64_t>(file_size(path)));
    std::vector<std::string> args;
    while (reader.next(args) == aof_read_result::record) out.push_back(args);
    std::fclose(fp);
    return out;
}

keyspace_dump live_keyspace() {
    server_lock lock(s_mutex);
    return dump_keyspace(s_dict);
}

// A server with a command log in a private folder, on the test's clock.
class RewriteServer : public ::testing::Test {
  protected:
    test_clock clock{current_time_ms()};
    TempDir dir;
    std::string log = dir.file("commands.log");
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>(ServerOptions{.log_path = log});
    std::unique_ptr<TestClient> client = std::make_unique<TestClient>(server->port());

    // The CONFIG rows and the settings they steer outlive a stop; the next
    // test starts with the defaults.
    ~RewriteServer() override {
        client.reset();
        server.reset();
        server_lock lock(s_mutex);
        for (config_entry &row : s_config) {
            if (std::string_view(row.name) == "auto-aof-rewrite-percentage") config_store_locked(row, "100");
            if (std::string_view(row.name) == "auto-aof-rewrite-min-size") config_store_locked(row, "64mb");
        }
        rewrite_set_auto_percentage(kDefaultAutoRewritePercentage);
        rewrite_set_auto_min_size(kDefaultAutoRewriteMinSize);
    }

    TestClient &c() { return *client; }

    void run(const cmd_list &commands) {
        for (const auto &command : commands) c().cmd(command);
    }

    // Stops, starts again from the log and returns the keyspace its replay built.
    keyspace_dump restarted_keyspace() {
        client.reset();
        EXPECT_TRUE(server->restart());
        client = std::make_unique<TestClient>(server->port());
        return live_keyspace();
    }

    bool rewrite_done() {
        return eventually([&] { return info_field(c(), "aof_rewrite_in_progress") == "0"; });
    }
};

// The same, with the walk advanced only by the test: one bucket per slice.
class ManualRewrite : public RewriteServer {
  protected:
    ManualRewrite() {
        rewrite_set_manual_slices(true);
        rewrite_set_slice_limits({.entries = UINT64_MAX, .buckets = 1, .budget = std::chrono::hours(1)});
    }
    ~ManualRewrite() override {
        rewrite_set_manual_slices(false);
        rewrite_set_slice_limits({});
    }

    // Runs slices until every bucket below `bucket` is passed (or the
    // rewrite ended).
    void walk_to(uint64_t bucket) {
        server_lock lock(s_mutex);
        while (rewrite_in_progress() && rewrite_walk_position() < bucket) rewrite_run_slice_locked();
    }
    void walk_to_the_end() {
        server_lock lock(s_mutex);
        while (rewrite_run_slice_locked()) {
        }
    }
    static uint64_t bucket(const std::string &key) {
        server_lock lock(s_mutex);
        return bucket_of(s_dict, key);
    }
};

// ---- round trips ----------------------------------------------------------------

std::vector<std::string> numbered(const std::string &command, const std::string &key, int n, bool pairs) {
    std::vector<std::string> out{command, key};
    for (int i = 0; i < n; ++i) {
        if (command == "ZADD") out.push_back(std::to_string(i * 0.25 - 30));
        out.push_back("e" + std::to_string(i) + std::string(i % 7 == 0 ? "\r\n*1\r\n" : ""));
        if (pairs) out.push_back(i % 5 == 0 ? "" : "v" + std::to_string(i));
    }
    return out;
}

// One setup per kind and shape; every key also exists as "<key>:ttl" with an
// expiry, so that each shape is checked with and without one.
struct kind_case {
    const char *key;
    cmd_list setup;  // "$" stands for the key
};
const std::vector<kind_case> kKindCases = {
    {"string", {{"SET", "$", "plain"}}},
    {"empty-string", {{"SET", "$", ""}}},
    {"binary-string", {{"SET", "$", std::string("a\0b\r\n$3\r\n*2", 11)}}},
    {"long-string", {{"SET", "$", std::string(5000, 'x')}}},
    {"bitmap", {{"SETBIT", "$", "100000", "1"}, {"SETBIT", "$", "7", "1"}}},
    {"counter", {{"INCRBYFLOAT", "$", "1.5"}, {"INCRBY", "$", "0"}}},
    {"small-list", {{"RPUSH", "$", "a", "", "c"}}},
    {"long-list", {numbered("RPUSH", "$", 300, false), {"LPOP", "$"}, {"LPUSH", "$", "front"}}},
    {"hash", {numbered("HSET", "$", 300, true), {"HDEL", "$", "e3", "e100"}, {"HSET", "$", "e3", "back"}}},
    {"set", {numbered("SADD", "$", 300, false), {"SREM", "$", "e1", "e2"}, {"SADD", "$", ""}}},
    {"zset", {numbered("ZADD", "$", 300, false), {"ZADD", "$", "1e-300", "tiny", "-0", "zero"}}},
    {"zset-infinities",
     {{"ZADD", "$", "1", "m"},
      {"ZINCRBY", "$", "1e308", "up"},
      {"ZINCRBY", "$", "1e308", "up"},
      {"ZINCRBY", "$", "-1e308", "down"},
      {"ZINCRBY", "$", "-1e308", "down"}}},
};

cmd_list with_key(const cmd_list &setup, const std::string &key) {
    cmd_list out = setup;
    for (auto &command : out)
        for (auto &arg : command)
            if (arg == "$") arg = key;
    return out;
}

TEST_F(RewriteServer, EveryKindReplaysFromTheRewrittenLogWithAndWithoutExpiry) {
    for (const kind_case &k : kKindCases) {
        run(with_key(k.setup, k.key));
        run(with_key(k.setup, std::string(k.key) + ":ttl"));
        c().cmd({"PEXPIRE", std::string(k.key) + ":ttl", "100000"});
    }
    for (int i = 0; i < 50; ++i) c().cmd({"SET", "overwritten", std::to_string(i)});
    c().cmd({"SET", "expired", "v", "PX", "10"});
    clock.advance(20);

    ASSERT_EQ(c().cmd({"BGREWRITEAOF"}), kOk);
    ASSERT_TRUE(rewrite_done());
    EXPECT_EQ(info_field(c(), "aof_rewrites"), "1");
    EXPECT_EQ(info_field(c(), "aof_last_bgrewrite_status"), "ok");
    EXPECT_EQ(info_field(c(), "aof_base_size"), std::to_string(file_size(log)));
    EXPECT_FALSE(file_exists(log + ".rewrite"));

    // The shortest rebuild: one record per string, at most 128 elements per
    // record, expiries as absolute times, nothing of what is gone.
    const auto records = log_records(log);
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto &r) { return r[1] == "overwritten"; }), 1);
    for (const auto &record : records) {
        const std::string &name = record[0];
        EXPECT_TRUE(name == "SET" || name == "RPUSH" || name == "HSET" || name == "SADD" || name == "ZADD" ||
                    name == "ZINCRBY" || name == "PEXPIREAT")
            << name;
        const size_t per = name == "HSET" || name == "ZADD" ? 2 : 1;
        EXPECT_LE(record.size(), 2 + per * kRewriteBatch) << name << " " << record[1];
        EXPECT_NE(record[1], "expired");
        if (name == "PEXPIREAT") {
            EXPECT_EQ(record[2], std::to_string(clock.now() - 20 + 100000)) << record[1];
        }
    }

    c().cmd({"RPUSH", "long-list", "after the rewrite"});
    const keyspace_dump want = live_keyspace();
    EXPECT_EQ(want.size(), 2 * kKindCases.size() + 1);
    expect_same_keyspace(want, restarted_keyspace());
}

// ---- writes while the walk runs ---------------------------------------------------

// A write during the walk, with keys on both sides of the walk's position:
// A1 and A2 are in buckets the walk has passed, B1 and B2 in buckets it has
// not reached. "@advance" moves the clock (by its argument, ms) and waits
// until the sweep has removed the keys that expired.
struct interleaving_case {
    const char *name;
    cmd_list setup;
    cmd_list during;
};
const std::vector<interleaving_case> kInterleavings = {
    {"passed keys change", {{"SET", "A1", "a"}, {"RPUSH", "A2", "x"}}, {{"SET", "A1", "b"}, {"RPUSH", "A2", "y"}}},
    {"unpassed keys change",
     {{"SET", "B1", "a"}, {"RPUSH", "B2", "a"}},
     {{"APPEND", "B1", "b"}, {"RPUSH", "B2", "b"}, {"LPUSH", "B2", "c"}}},
    {"new keys on both sides", {}, {{"SET", "A1", "x"}, {"HSET", "B1", "f", "v"}, {"ZADD", "A2", "1", "m"}}},
    {"rename passed to unpassed", {{"SET", "A1", "v"}, {"SET", "B1", "old"}}, {{"RENAME", "A1", "B1"}}},
    {"rename unpassed to passed", {{"SET", "B1", "v"}, {"SET", "A1", "old"}}, {{"RENAME", "B1", "A1"}}},
    {"renamenx and copy across",
     {{"HSET", "A1", "f", "v"}, {"HSET", "B1", "g", "w"}},
     {{"RENAMENX", "B1", "A2"}, {"COPY", "A1", "B2"}, {"COPY", "A2", "A1", "REPLACE"}}},
    {"smove both ways",
     {{"SADD", "A1", "a", "b"}, {"SADD", "B1", "c", "d"}},
     {{"SMOVE", "A1", "B1", "a"}, {"SMOVE", "B1", "A1", "c"}, {"SMOVE", "B1", "A2", "d"}}},
    {"lmove both ways",
     {{"RPUSH", "A1", "1", "2", "3"}, {"RPUSH", "B1", "4", "5"}},
     {{"LMOVE", "A1", "B1", "LEFT", "RIGHT"}, {"LMOVE", "B1", "A1", "RIGHT", "LEFT"}, {"RPOPLPUSH", "B1", "A2"}}},
    {"set stores from unpassed into passed",
     {{"SADD", "B1", "x", "y"}, {"SADD", "B2", "y", "z"}},
     {{"SUNIONSTORE", "A1", "B1", "B2"}, {"SINTERSTORE", "A2", "B1", "A1"}}},
    {"set stores from passed into unpassed",
     {{"SADD", "A1", "x", "y"}, {"SADD", "A2", "y"}},
     {{"SDIFFSTORE", "B1", "A1", "A2"}, {"SUNIONSTORE", "A2", "A2", "B1"}}},
    {"sorted-set stores across",
     {{"ZADD", "A1", "1", "a", "2", "b"}, {"ZADD", "B1", "3", "b", "4", "c"}},
     {{"ZUNIONSTORE", "A2", "2", "A1", "B1"},
      {"ZINTERSTORE", "B2", "2", "A1", "B1", "WEIGHTS", "2", "3"},
      {"ZRANGESTORE", "A1", "B1", "0", "0"},
      {"ZDIFFSTORE", "B1", "2", "A2", "A1"}}},
    {"bitop across", {{"SET", "A1", "ab"}, {"SET", "B1", "cd"}}, {{"BITOP", "OR", "A2", "A1", "B1"}}},
    {"deletes across",
     {{"SET", "A1", "1"}, {"SET", "B1", "2"}, {"SET", "A2", "3"}, {"SET", "B2", "4"}},
     {{"DEL", "A1", "B1"}, {"UNLINK", "A2"}, {"GETDEL", "B2"}}},
    {"mset across",
     {{"SET", "B1", "old"}},
     {{"MSET", "A1", "x", "B1", "y", "A2", "z"}, {"MSETNX", "A1", "n", "B2", "n"}}},
    {"pops in their logged forms",
     {{"SADD", "A1", "a", "b", "c"}, {"RPUSH", "B1", "1", "2"}, {"ZADD", "A2", "1", "a", "2", "b"}},
     {{"SPOP", "A1", "2"},
      {"LMPOP", "2", "B1", "A1", "LEFT", "COUNT", "5"},
      {"ZPOPMIN", "A2"},
      {"ZMPOP", "1", "A2", "MAX"}}},
    {"counters across",
     {{"SET", "A1", "1"}},
     {{"INCR", "A1"}, {"INCRBYFLOAT", "B1", "2.5"}, {"HINCRBY", "A2", "f", "3"}}},
    {"expiry set and removed across",
     {{"SET", "A1", "v"}, {"SET", "B1", "v", "EX", "100"}, {"SET", "B2", "v"}},
     {{"PEXPIRE", "A1", "50000"},
      {"PERSIST", "B1"},
      {"EXPIREAT", "B2", "4000000000"},
      {"SET", "A2", "v", "PX", "7000"}}},
    {"keys expire during the walk",
     {{"SET", "A1", "v", "PX", "1000"}, {"SET", "B1", "v", "PX", "1000"}, {"SET", "A2", "v", "PX", "100000"}},
     {{"@advance", "2000"}, {"SET", "B1", "new"}, {"RPUSH", "A1", "again"}}},
    {"flushall mid-rewrite",
     {{"SET", "A1", "1"}, {"SET", "B1", "2"}, {"SADD", "A2", "m"}},
     {{"FLUSHALL"}, {"SET", "A2", "x"}, {"SET", "B2", "y"}}},
};

class WritesDuringTheWalk : public ManualRewrite, public ::testing::WithParamInterface<interleaving_case> {
  protected:
    // Two keys in the lowest buckets and two in the highest, among names
    // whose buckets differ.
    void pick_keys() {
        std::vector<std::pair<uint64_t, std::string>> by_bucket;
        for (int i = 0; i < 200; ++i) {
            const std::string key = "key:" + std::to_string(i);
            by_bucket.emplace_back(bucket(key), key);
        }
        std::sort(by_bucket.begin(), by_bucket.end());
        names = {{"A1", by_bucket[0].second},
                 {"A2", by_bucket[1].second},
                 {"B1", by_bucket[by_bucket.size() - 2].second},
                 {"B2", by_bucket.back().second}};
        passed_below = by_bucket[1].first + 1;
        ASSERT_LT(passed_below, by_bucket[by_bucket.size() - 2].first);
    }
    std::vector<std::string> named(std::vector<std::string> command) {
        for (auto &arg : command)
            for (const auto &[placeholder, key] : names)
                if (arg == placeholder) arg = key;
        return command;
    }
    std::vector<std::pair<std::string, std::string>> names;
    uint64_t passed_below = 0;
};

TEST_P(WritesDuringTheWalk, TheRewrittenLogReplaysToTheKeyspace) {
    const interleaving_case &t = GetParam();
    pick_keys();
    c().cmd({"SET", "bystander", "stays"});
    for (const auto &command : t.setup) c().cmd(named(command));
    ASSERT_EQ(c().cmd({"BGREWRITEAOF"}), kOk);
    walk_to(passed_below);
    ASSERT_TRUE(rewrite_in_progress());
    for (const auto &command : t.during) {
        if (command[0] == "@advance") {
            const size_t keys = live_keyspace().size();
            clock.advance(std::stoll(command[1]));
            ASSERT_TRUE(eventually([&] {
                server_lock lock(s_mutex);
                return s_dict->count < keys;
            }));
            continue;
        }
        c().cmd(named(command));
    }
    walk_to_the_end();
    ASSERT_FALSE(rewrite_in_progress());
    ASSERT_EQ(info_field(c(), "aof_rewrites"), "1");
    const keyspace_dump want = live_keyspace();
    expect_same_keyspace(want, restarted_keyspace());
}

INSTANTIATE_TEST_SUITE_P(Interleavings, WritesDuringTheWalk, ::testing::ValuesIn(kInterleavings), [](const auto &info) {
    std::string name = info.param.name;
    std::replace_if(
        name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
    return name;
});

// Random writes of every kind, interleaved with random numbers of slices,
// with keys expiring and whole flushes on the way, against the live
// keyspace: the rewritten log (and what is appended to it after the switch)
// must replay to it. The table holds more keys than buckets while the
// rewrite runs, so it would grow if it were not held.
class RandomWritesDuringTheWalk : public ManualRewrite, public ::testing::WithParamInterface<unsigned> {};

std::vector<std::string> random_command(std::mt19937 &rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto key = [&] { return "hot:" + std::to_string(pick(24)); };
    auto cold = [&] { return "cold:" + std::to_string(pick(1200)); };
    auto word = [&] { return "w" + std::to_string(pick(6)); };
    auto num = [&] { return std::to_string(pick(9) - 2); };
    switch (pick(34)) {
        case 0:
            return {"SET", key(), word()};
        case 1:
            return {"SET", cold(), word(), "PX", std::to_string(50 + pick(400))};
        case 2:
            return {"APPEND", key(), word()};
        case 3:
            return {"INCRBY", key(), num()};
        case 4:
            return {"DEL", key(), key()};
        case 5:
            return {"RENAME", key(), key()};
        case 6:
            return {"COPY", key(), key(), "REPLACE"};
        case 7:
            return {"PEXPIRE", key(), std::to_string(20 + pick(500))};
        case 8:
            return {"PERSIST", key()};
        case 9:
            return {"LPUSH", key(), word(), word()};
        case 10:
            return {"RPUSH", key(), word()};
        case 11:
            return {"LPOP", key()};
        case 12:
            return {"LMOVE", key(), key(), "LEFT", "RIGHT"};
        case 13:
            return {"LREM", key(), "0", word()};
        case 14:
            return {"HSET", key(), word(), word()};
        case 15:
            return {"HDEL", key(), word()};
        case 16:
            return {"HINCRBY", key(), word(), num()};
        case 17:
            return {"SADD", key(), word(), word()};
        case 18:
            return {"SREM", key(), word()};
        case 19:
            return {"SMOVE", key(), key(), word()};
        case 20:
            return {"SUNIONSTORE", key(), key(), key()};
        case 21:
            return {"SINTERSTORE", key(), key(), key()};
        case 22:
            return {"SPOP", key()};
        case 23:
            return {"ZADD", key(), num(), word()};
        case 24:
            return {"ZINCRBY", key(), num(), word()};
        case 25:
            return {"ZREM", key(), word()};
        case 26:
            return {"ZUNIONSTORE", key(), "2", key(), key()};
        case 27:
            return {"ZPOPMIN", key()};
        case 28:
            return {"SETRANGE", key(), std::to_string(pick(5)), word()};
        case 29:
            return {"GETDEL", cold()};
        case 30:
            return {"MSET", key(), word(), cold(), word()};
        case 31:
            return {"SET", cold(), word()};
        case 32:
            return pick(20) == 0 ? std::vector<std::string>{"FLUSHALL"} : std::vector<std::string>{"GET", key()};
        default:
            return {"@advance", std::to_string(pick(200))};
    }
}

TEST_P(RandomWritesDuringTheWalk, TheRewrittenLogReplaysToTheKeyspace) {
    std::mt19937 rng(GetParam());
    // Slices of at most three keys and elements: most collections are
    // written in pieces, with writes landing between them.
    rewrite_set_slice_limits({.entries = 3, .buckets = 1, .budget = std::chrono::hours(1)});
    std::vector<std::string> mset{"MSET"};
    // Just below the table's 1024 buckets: the hot keys then push it past them.
    for (int i = 0; i < 1020; ++i) {
        mset.push_back("cold:" + std::to_string(i));
        mset.push_back("v");
    }
    c().cmd(mset);
    const uint64_t buckets = [] {
        server_lock lock(s_mutex);
        return s_dict->size;
    }();
    ASSERT_EQ(c().cmd({"BGREWRITEAOF"}), kOk);
    int after_switch = 0;
    for (int step = 0; step < 20000 && after_switch < 100; ++step) {
        const std::vector<std::string> command = random_command(rng);
        if (command[0] == "@advance")
            clock.advance(std::stoll(command[1]));
        else
            c().cmd(command);
        server_lock lock(s_mutex);
        if (!rewrite_in_progress()) {
            ++after_switch;
            continue;
        }
        ASSERT_EQ(s_dict->size, buckets) << "the table grew while the walk ran";
        for (unsigned slices = rng() % 4; slices > 0; --slices) rewrite_run_slice_locked();
    }
    ASSERT_EQ(after_switch, 100) << "the rewrite never finished";
    ASSERT_EQ(info_field(c(), "aof_rewrites"), "1");
    const keyspace_dump want = live_keyspace();
    expect_same_keyspace(want, restarted_keyspace());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomWritesDuringTheWalk,
                         ::testing::ValuesIn(differential_seeds<unsigned>({1, 2, 3, 4, 5})));

// A collection larger than a slice is written in pieces; a write to it
// between two pieces replaces what the file holds of it by its whole state.
struct piecewise_case {
    const char *name;
    cmd_list setup;   // builds "big"
    cmd_list during;  // after the first pieces of "big" are in the file
};
const std::vector<piecewise_case> kPiecewise = {
    {"list untouched", {numbered("RPUSH", "big", 300, false)}, {{"SET", "other", "v"}}},
    {"list pushed and popped", {numbered("RPUSH", "big", 300, false)}, {{"LPUSH", "big", "new"}, {"RPOP", "big", "7"}}},
    {"hash changed",
     {numbered("HSET", "big", 300, true)},
     {{"HDEL", "big", "e0", "e1"}, {"HSET", "big", "e0", "again"}}},
    {"set changed", {numbered("SADD", "big", 300, false)}, {{"SREM", "big", "e5"}, {"SADD", "big", "new"}}},
    {"zset changed", {numbered("ZADD", "big", 300, false)}, {{"ZINCRBY", "big", "100", "e0"}, {"ZREM", "big", "e299"}}},
    {"renamed away", {numbered("RPUSH", "big", 300, false)}, {{"RENAME", "big", "moved"}}},
    {"deleted", {numbered("SADD", "big", 300, false)}, {{"DEL", "big"}}},
    {"expires", {numbered("RPUSH", "big", 300, false), {"PEXPIRE", "big", "1000"}}, {{"@advance", "2000"}}},
    {"given an expiry", {numbered("HSET", "big", 300, true)}, {{"PEXPIRE", "big", "90000"}}},
    {"flushed", {numbered("ZADD", "big", 300, false)}, {{"FLUSHALL"}, {"RPUSH", "big", "small"}}},
};

class BigKeyInPieces : public ManualRewrite, public ::testing::WithParamInterface<piecewise_case> {};

TEST_P(BigKeyInPieces, TheRewrittenLogReplaysToTheKeyspace) {
    const piecewise_case &t = GetParam();
    rewrite_set_slice_limits({.entries = 50, .buckets = 1, .budget = std::chrono::hours(1)});
    run(t.setup);
    ASSERT_EQ(c().cmd({"BGREWRITEAOF"}), kOk);
    walk_to(bucket("big"));
    for (int i = 0; i < 2; ++i) {
        server_lock lock(s_mutex);
        rewrite_run_slice_locked();
    }
    ASSERT_EQ(rewrite_walk_position(), bucket("big")) << "the walk should be inside the big key";
    for (const auto &command : t.during) {
        if (command[0] == "@advance") {
            clock.advance(std::stoll(command[1]));
            ASSERT_TRUE(eventually([&] {
                server_lock lock(s_mutex);
                return s_dict->count == 0;
            }));
            continue;
        }
        c().cmd(command);
    }
    walk_to_the_end();
    ASSERT_EQ(info_field(c(), "aof_rewrites"), "1");
    // No record holds more elements than a batch, pieces included.
    for (const auto &record : log_records(log)) EXPECT_LE(record.size(), 2 + 2 * kRewriteBatch) << record[0];
    const keyspace_dump want = live_keyspace();
    expect_same_keyspace(want, restarted_keyspace());
}

INSTANTIATE_TEST_SUITE_P(Kinds, BigKeyInPieces, ::testing::ValuesIn(kPiecewise), [](const auto &info) {
    std::string name = info.param.name;
    std::replace_if(
        name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
    return name;
});

// Under `always` an acknowledged write is on disk: the records that reached
// the new file after its big sync are synced before the switch, and the
// writes after it are synced by each pass's commit as before.
TEST_F(ManualRewrite, UnderAlwaysTheSwitchLeavesNothingUnsynced) {
    ASSERT_EQ(c().cmd({"CONFIG", "SET", "appendfsync", "always"}), kOk);
    for (int i = 0; i < 20; ++i) c().cmd({"RPUSH", "list", std::to_string(i)});
    ASSERT_EQ(c().cmd({"BGREWRITEAOF"}), kOk);
    {
        server_lock lock(s_mutex);
        while (rewrite_in_progress() && !rewrite_walk_done_for_test()) rewrite_run_slice_locked();
    }
    // Behind the walk, while the new file is being synced.
    c().cmd({"RPUSH", "list", "late"});
    c().cmd({"SET", "k", "v"});
    walk_to_the_end();
    {
        server_lock lock(s_mutex);
        EXPECT_FALSE(aof_sync_behind());
        EXPECT_EQ(aof_sync_synced_end(), aof_current_size());
    }
    EXPECT_EQ(c().cmd({"SET", "after", "switch"}), kOk);
    {
        server_lock lock(s_mutex);
        EXPECT_FALSE(aof_sync_behind());
    }
    ASSERT_EQ(c().cmd({"CONFIG", "SET", "appendfsync", "everysec"}), kOk);
    const keyspace_dump want = live_keyspace();
    expect_same_keyspace(want, restarted_keyspace());
}

// ---- failures -------------------------------------------------------------------

// A full device (a file-size limit for the whole process) while the new file
// is written: the rewrite fails and removes its file, the old log stays in
// use and writes go on; the next automatic rewrite waits a minute.
TEST_F(RewriteServer, AFullDeviceLeavesTheOldLogInUseAndWritesGoingOn) {
    // A small log that rebuilds a large value: the rewrite must write more
    // than the old log holds.
    c().cmd({"SETBIT", "big", "2000000", "1"});
    c().cmd({"SET", "small", "v"});
    FileSizeLimit limit(static_cast<unsigned long long>(file_size(log)) + 64 * 1024);
    ASSERT_TRUE(limit.ok());

    ASSERT_EQ(c().cmd({"BGREWRITEAOF"}), kOk);
    ASSERT_TRUE(rewrite_done());
    EXPECT_EQ(info_field(c(), "aof_last_bgrewrite_status"), "err");
    EXPECT_EQ(info_field(c(), "aof_rewrites"), "0");
    EXPECT_FALSE(file_exists(log + ".rewrite"));
    EXPECT_EQ(c().cmd({"SET", "after", "the failure"}), kOk);
    EXPECT_EQ(info_field(c(), "aof_last_write_status"), "ok");
    EXPECT_EQ(log_records(log).back(), (std::vector<std::string>{"SET", "after", "the failure"}));

    // The automatic rewrite is due at once, but waits out the minute.
    ASSERT_EQ(c().cmd({"CONFIG", "SET", "auto-aof-rewrite-min-size", "0", "auto-aof-rewrite-percentage", "1"}), kOk);
    c().cmd({"SET", "grow", std::string(100, 'g')});
    c().cmd({"PING"});
    EXPECT_EQ(info_field(c(), "aof_rewrite_in_progress"), "0");
    EXPECT_EQ(info_field(c(), "aof_rewrites"), "0");
    limit.lift();
    clock.advance(kRewriteRetryDelay.count());
    EXPECT_TRUE(eventually([&] { return info_field(c(), "aof_rewrites") == "1"; }));
    EXPECT_EQ(info_field(c(), "aof_last_bgrewrite_status"), "ok");

    const keyspace_dump want = live_keyspace();
    expect_same_keyspace(want, restarted_keyspace());
}

TEST(RewriteCommand, AnswersAndErrors) {
    {
        TestServer server;
        TestClient c(server.port());
        EXPECT_EQ(c.cmd({"BGREWRITEAOF"}),
                  "-ERR no command log is open: the server was started without a log path\r\n");
    }
    TempDir dir;
    rewrite_set_manual_slices(true);
    {
        TestServer server{{.log_path = dir.file("commands.log")}};
        TestClient c(server.port());
        c.cmd({"SET", "k", "v"});
        EXPECT_EQ(c.cmd({"BGREWRITEAOF"}), kOk);
        EXPECT_EQ(info_field(c, "aof_rewrite_in_progress"), "1");
        EXPECT_EQ(c.cmd({"BGREWRITEAOF"}), "-ERR a command log rewrite is already in progress\r\n");
        EXPECT_TRUE(file_exists(dir.file("commands.log.rewrite")));
    }
    rewrite_set_manual_slices(false);
    // The stop abandoned the rewrite: its file is gone, the log is whole.
    EXPECT_FALSE(file_exists(dir.file("commands.log.rewrite")));
    EXPECT_EQ(log_records(dir.file("commands.log")).size(), 1u);
}

// ---- the automatic rewrite ---------------------------------------------------------

TEST_F(RewriteServer, StartsWhenTheLogOutgrowsBothRows) {
    const struct {
        std::vector<std::string> set;
        std::string reply;
    } kRows[] = {
        {{"auto-aof-rewrite-percentage", "-1"},
         "-ERR invalid value for 'auto-aof-rewrite-percentage': give a whole number of percent (0 turns the automatic "
         "rewrite off)\r\n"},
        {{"auto-aof-rewrite-percentage", "ten"},
         "-ERR invalid value for 'auto-aof-rewrite-percentage': give a whole number of percent (0 turns the automatic "
         "rewrite off)\r\n"},
        {{"auto-aof-rewrite-min-size", "4k"},
         "-ERR invalid value for 'auto-aof-rewrite-min-size': give bytes, or a number followed by kb, mb or gb\r\n"},
        {{"auto-aof-rewrite-min-size", "4kb"}, kOk},
        {{"auto-aof-rewrite-percentage", "0"}, kOk},
    };
    for (const auto &row : kRows) {
        std::vector<std::string> command{"CONFIG", "SET"};
        command.insert(command.end(), row.set.begin(), row.set.end());
        EXPECT_EQ(c().cmd(command), row.reply) << row.set[0] << " " << row.set[1];
    }
    EXPECT_EQ(
        c().cmd({"CONFIG", "GET", "auto-aof-rewrite-*"}),
        "*4\r\n$27\r\nauto-aof-rewrite-percentage\r\n$1\r\n0\r\n$25\r\nauto-aof-rewrite-min-size\r\n$3\r\n4kb\r\n");

    // Off: the log grows past the minimum and nothing happens.
    for (int i = 0; i < 200; ++i) c().cmd({"SET", "k", std::to_string(i)});
    ASSERT_GT(file_size(log), 4096);
    c().cmd({"PING"});
    EXPECT_EQ(info_field(c(), "aof_rewrites"), "0");

    // On: the log is past the minimum and more than twice its size at the
    // start (0), so a rewrite runs; afterwards the base is the new size and
    // the log must double it again (and pass 4kb) before the next. The
    // check runs after every pass, so the rewrite may start right after the
    // CONFIG SET: nothing is written until it has ended, or a record could
    // land after the switch and the sizes below would differ by it.
    ASSERT_EQ(c().cmd({"CONFIG", "SET", "auto-aof-rewrite-percentage", "100"}), kOk);
    ASSERT_TRUE(eventually([&] { return info_field(c(), "aof_rewrites") == "1"; }));
    ASSERT_TRUE(rewrite_done());
    EXPECT_EQ(info_field(c(), "aof_current_size"), info_field(c(), "aof_base_size"));
    EXPECT_LT(file_size(log), 100);
    for (int i = 0; i < 200; ++i) c().cmd({"SET", "k", std::to_string(i)});
    ASSERT_TRUE(eventually([&] { return info_field(c(), "aof_rewrites") == "2"; }));
    const keyspace_dump want = live_keyspace();
    expect_same_keyspace(want, restarted_keyspace());
}

// ---- the engine's part ----------------------------------------------------------

TEST(HeldTable, KeepsItsBucketsUntilReleased) {
    dict *d = dict_create(0);
    hold_resize(d, true);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(string_set(d, "k" + std::to_string(i), "v", 0), result::ok);
    EXPECT_EQ(d->size, kInitialBuckets);
    for (int i = 0; i < 3000; ++i) ASSERT_NE(peek_live(d, "k" + std::to_string(i)), nullptr);
    hold_resize(d, false);
    ASSERT_EQ(string_set(d, "one more", "v", 0), result::ok);
    EXPECT_GT(d->size, kInitialBuckets);
    for (int i = 0; i < 3000; ++i) EXPECT_NE(peek_live(d, "k" + std::to_string(i)), nullptr);
    dict_destroy(d);
}

}  // namespace

// Restarts with the same command log: whatever the clients changed comes
// back exactly, whatever was removed, popped or expired stays gone, and a
// damaged log is cut back so later writes survive the next restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log_test_client.h"
#include "persistence/aof.h"
#include "server/client.h"
#include "server/registry.h"
#include "server/state.h"
#include "server/stats.h"
#include "server_probe.h"
#include "test_clock.h"
#include "test_files.h"

namespace {

using tolve::test::bytes;
using tolve::test::eventually;
using tolve::test::parked_clients;
using tolve::test::read_file;
using tolve::test::TempDir;
using tolve::test::test_clock;
using tolve::test::write_file;
using tolve_test::client;
using tolve_test::reply;
using cmd_list = std::vector<std::vector<std::string>>;

// One key as seen through the protocol: its kind, its content in a form that
// does not depend on the order of unordered kinds, and its remaining life.
struct key_state {
    // Text of the TYPE reply; dump() picks the command that fills content by it.
    std::string type;
    // Lists and sorted sets keep the server's order, since that order is part of their value;
    // hashes and sets are sorted first.
    std::string content;
    // Milliseconds left as PTTL reports them, where -1 means the key has no expiry.
    int64_t pttl = -1;
};
using keyspace_dump = std::map<std::string, key_state>;

// Takes the list by value, so sorting leaves the caller's copy alone. Each item is followed by
// \x1f, so the boundaries between items count: "ab","c" and "a","bc" give different texts. An
// empty list gives an empty string.
std::string sorted_text(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    std::string out;
    for (const std::string &s : items) out += s + '\x1f';
    return out;
}

// HGETALL answers with a flat list of field, value, field, value. Each field is joined to its
// value before sorting, so a value that moved to another field shows up as a difference:
// f1,v1,f3,v3 becomes the items f1=v1 and f3=v3. The i + 1 bound also makes an empty reply yield
// no pairs.
std::string hash_text(const reply &r) {
    std::vector<std::string> pairs;
    for (size_t i = 0; i + 1 < r.elems.size(); i += 2) pairs.push_back(r.elems[i].str + '=' + r.elems[i + 1].str);
    return sorted_text(pairs);
}

// Reads the keyspace with several commands per key, so it is no atomic snapshot: nothing else may
// write while it runs. The map sorts by key, which makes the result independent of the order KEYS
// answers in. A type other than the five below leaves content empty.
keyspace_dump dump(client &c) {
    keyspace_dump out;
    for (const std::string &key : c.cmd({"KEYS", "*"}).strings()) {
        key_state &k = out[key];
        k.type = c.cmd({"TYPE", key}).str;
        if (k.type == "string") k.content = c.cmd({"GET", key}).str;
        if (k.type == "list") k.content = c.cmd({"LRANGE", key, "0", "-1"}).text();
        if (k.type == "hash") k.content = hash_text(c.cmd({"HGETALL", key}));
        if (k.type == "set") k.content = sorted_text(c.cmd({"SMEMBERS", key}).strings());
        if (k.type == "zset") k.content = c.cmd({"ZRANGE", key, "0", "-1", "WITHSCORES"}).text();
        k.pttl = std::strtoll(c.cmd({"PTTL", key}).str.c_str(), nullptr, 10);
    }
    return out;
}

// Compares two dumps, the one from before the restart first, because the checks on remaining life
// are not symmetric.
void expect_same_keyspace(const keyspace_dump &before, const keyspace_dump &after) {
    std::vector<std::string> before_keys, after_keys;
    for (const auto &[k, v] : before) before_keys.push_back(k);
    for (const auto &[k, v] : after) after_keys.push_back(k);
    // Stops here when the key sets differ; otherwise after.at(key) below would throw on a key that
    // did not come back.
    ASSERT_EQ(before_keys, after_keys);
    for (const auto &[key, was] : before) {
        const key_state &now = after.at(key);
        EXPECT_EQ(now.type, was.type) << key;
        EXPECT_EQ(now.content, was.content) << key;
        // A key without expiry must not gain one in the replay, so the negative value has to match
        // exactly.
        if (was.pttl < 0) {
            EXPECT_EQ(now.pttl, was.pttl) << key;
        } else {
            // Absolute expiry: the restart only lets time pass.
            EXPECT_GT(now.pttl, 0) << key;
            // A longer life than before would mean that a relative expiry was counted again from
            // the replay. With 900000 ms before, the accepted range is 890000 to 900000; the 10
            // seconds of slack cover the time the restarts and dumps take.
            EXPECT_LE(now.pttl, was.pttl) << key;
            EXPECT_GE(now.pttl, was.pttl - 10000) << key;
        }
    }
}

// Adds one open client connection to the logged server fixture. The tests talk to the server
// through conn, and those that edit the log by hand drop conn and stop the server first, then call
// start() to replay the edited file and connect again.
class PersistenceRoundTrip : public tolve_test::logged_server_test {
  protected:
    // The base start has to run first, since it provides the port. A failed ASSERT only leaves the
    // function it is in, so the fatal failure state is checked by hand before connecting.
    void start() override {
        logged_server_test::start();
        if (HasFatalFailure()) return;
        conn = std::make_unique<client>(port);
        ASSERT_TRUE(conn->connected());
    }
    // The old connection is closed before its server goes away. Only start() sets conn, so the
    // tests can use it after a restart only because the base restart comes back through the
    // override above.
    void restart() {
        conn.reset();
        logged_server_test::restart();
    }
    // Runs every command and checks that none of them failed.
    void run(const cmd_list &cmds) {
        // A '!' reply ends the list at once, while an error reply ('-') is recorded and the next
        // command still runs. Nil and zero answers pass, so a refused SET with NX may stand in a
        // history. The ASSERT leaves only run(), not the calling test.
        for (const auto &args : cmds) {
            reply r = conn->cmd(args);
            ASSERT_NE(r.kind, '!') << args[0];
            EXPECT_NE(r.kind, '-') << args[0] << ": " << r.str;
        }
    }
    // Flattens any reply to text, so the tests can compare with literals: an array reads [a,b], a
    // nil reads (nil) and a connection that closed without an answer reads (no reply).
    std::string ask(const std::vector<std::string> &args) { return conn->cmd(args).text(); }

    // Null between a reset and the next successful start(), so no command may be sent in that
    // span.
    std::unique_ptr<client> conn;
};

// Absolute Unix times as command arguments, in seconds here and in milliseconds below. They are
// computed when called, so a static table that uses them keeps the deadline of its first use.
std::string in_seconds(int64_t s) { return std::to_string(std::time(nullptr) + s); }
std::string in_ms(int64_t ms) { return std::to_string(::current_time_ms() + ms); }

// Every command family that writes the log, in one mixed history.
const cmd_list &mixed_history() {
    // Built once per process, so the absolute deadlines stay fixed for every test that runs this
    // history. The order matters, as later commands work on what earlier ones left. The blocking
    // commands use timeout 0, which waits without limit, so one of their source lists must hold
    // elements when they run; otherwise the test would hang. Strings with embedded zero bytes go
    // through bytes() so that they are not cut at the first zero.
    static const cmd_list cmds = {
        {"SET", "gone", "1"},
        {"FLUSHALL", "ASYNC"},
        // strings and bits
        {"SET", "s:plain", "v"},
        {"set", "s:lower", "v"},
        {"SET", "s:ex", "v", "EX", "1000"},
        {"SET", "s:px", "v", "PX", "900000"},
        {"SET", "s:exat", "v", "EXAT", in_seconds(5000)},
        {"SET", "s:keep", "old", "EX", "700"},
        {"SET", "s:keep", "new", "KEEPTTL"},
        {"SET", "s:nx", "first", "NX"},
        {"SET", "s:nx", "second", "NX"},
        {"SETNX", "s:setnx", "1"},
        {"MSET", "s:m1", "1", "s:m2", "2"},
        {"MSETNX", "s:m3", "3", "s:m4", "4"},
        {"SETEX", "s:setex", "100", "v"},
        {"PSETEX", "s:psetex", "200000", "v"},
        {"APPEND", "s:plain", "-more"},
        {"GETSET", "s:m1", "replaced"},
        {"GETDEL", "s:m2"},
        {"GETEX", "s:plain", "EX", "3000"},
        {"GETEX", "s:ex", "PERSIST"},
        {"INCR", "n"},
        {"INCRBY", "n", "41"},
        {"DECR", "n"},
        {"DECRBY", "n", "10"},
        {"INCRBYFLOAT", "f", "2.5"},
        {"SETRANGE", "s:lower", "3", "xyz"},
        {"SETBIT", "bits", "13", "1"},
        {"SET", bytes("bin\0key"), bytes("val\0\r\nue")},
        // generic keys
        {"SET", "k:del", "x"},
        {"DEL", "k:del", "k:none"},
        {"SET", "k:exp", "x"},
        {"EXPIRE", "k:exp", "5000"},
        {"SET", "k:pexp", "x"},
        {"PEXPIRE", "k:pexp", "6000000"},
        {"SET", "k:expat", "x"},
        {"EXPIREAT", "k:expat", in_seconds(7000)},
        {"SET", "k:pexpat", "x"},
        {"PEXPIREAT", "k:pexpat", in_ms(8000000)},
        {"PERSIST", "s:setex"},
        {"SET", "k:old", "x"},
        {"RENAME", "k:old", "k:new"},
        {"SET", "k:old2", "y"},
        {"RENAMENX", "k:old2", "k:new2"},
        {"COPY", "k:new", "k:copy"},
        {"COPY", "s:m1", "k:copy", "REPLACE"},
        {"SET", "k:cond", "x"},
        {"EXPIRE", "k:cond", "5000", "NX"},
        {"PEXPIREAT", "k:cond", in_ms(9000000), "GT"},
        {"EXPIRE", "k:cond", "9999999", "LT"},
        {"SET", "k:unlink", "x"},
        {"UNLINK", "k:unlink", "k:none"},
        {"BITOP", "XOR", "k:bitop", "s:plain", "s:lower"},
        {"BITOP", "NOT", "k:bitop2", "bits"},
        // lists
        {"RPUSH", "l", "a", "b", "c", "d", "e", "f"},
        {"LPUSH", "l", "z"},
        {"LPUSHX", "l", "y"},
        {"RPUSHX", "l", "w"},
        {"LPUSHX", "l:none", "y"},
        {"LPOP", "l"},
        {"RPOP", "l", "2"},
        {"LSET", "l", "0", "q"},
        {"RPUSH", "l", "b"},
        {"LREM", "l", "-1", "b"},
        {"LINSERT", "l", "BEFORE", "c", "k"},
        {"LINSERT", "l", "after", "c", "j"},
        {"RPUSH", "l2", "1", "2", "3"},
        {"LMPOP", "2", "l:none", "l2", "RIGHT", "COUNT", "2"},
        {"RPUSH", "l3", "1", "2", "3", "4", "5", "6"},
        {"LTRIM", "l3", "1", "-2"},
        {"LMOVE", "l3", "l3", "LEFT", "RIGHT"},
        {"LMOVE", "l3", "l4", "RIGHT", "LEFT"},
        {"RPOPLPUSH", "l3", "l4"},
        {"BLMOVE", "l3", "l4", "LEFT", "LEFT", "0"},
        {"BRPOPLPUSH", "l4", "l3", "0"},
        {"BLMPOP", "0", "2", "l:none", "l4", "LEFT", "COUNT", "2"},
        // hashes
        {"HSET", "h", "f1", "v1", "f2", "v2", bytes("f\0"), "v"},
        {"HMSET", "h", "f3", "v3"},
        {"HDEL", "h", "f2"},
        {"HSETNX", "h", "f1", "ignored"},
        {"HSETNX", "h", "fnx", "set"},
        {"HINCRBY", "h", "cnt", "3"},
        {"HINCRBYFLOAT", "h", "fl", "0.25"},
        // sets
        {"SADD", "s", "a", "b", "c", "d"},
        {"SREM", "s", "d"},
        {"SMOVE", "s", "s2", "a"},
        {"SADD", "t", "b", "x"},
        {"SDIFFSTORE", "s:diff", "s", "t"},
        {"SINTERSTORE", "s:inter", "s", "t"},
        {"SUNIONSTORE", "s:union", "s", "t"},
        {"SADD", "pop", "1", "2", "3", "4", "5", "6", "7", "8"},
        {"SPOP", "pop", "3"},
        {"SPOP", "pop"},
        // sorted sets
        {"ZADD", "z", "1", "a", "2", "b", "3", "c", "4", "d", "5", "e", "6", "f", "7", "g"},
        {"ZADD", "z", "NX", "9", "a", "8", "h"},
        {"ZADD", "z", "XX", "CH", "1.5", "b"},
        {"ZREM", "z", "h"},
        {"ZINCRBY", "z", "10", "a"},
        {"ZPOPMIN", "z"},
        {"ZPOPMAX", "z", "1"},
        {"ZREMRANGEBYSCORE", "z", "3", "3"},
        {"ZADD", "z2", "1", "x", "2", "y", "3", "zz"},
        {"ZREMRANGEBYRANK", "z2", "0", "0"},
        {"ZRANGESTORE", "z:store", "z", "0", "1"},
        {"ZADD", "zl", "0", "p", "0", "q", "0", "r", "0", "s"},
        {"ZREMRANGEBYLEX", "zl", "[q", "(s"},
        {"ZRANGESTORE", "z:lex", "zl", "(p", "+", "BYLEX"},
        {"SADD", "zs", "a", "q"},
        {"ZUNIONSTORE", "z:union", "3", "z", "zl", "zs", "WEIGHTS", "2", "1", "0.5", "AGGREGATE", "MAX"},
        {"ZINTERSTORE", "z:inter", "2", "z", "zs"},
        {"ZDIFFSTORE", "z:diff", "2", "z", "zs"},
        {"ZMPOP", "2", "z:none", "z:union", "MAX", "COUNT", "2"},
        // a transaction
        {"MULTI"},
        {"SADD", "tx", "x"},
        {"INCR", "tx:n"},
        {"EXEC"},
    };
    // Some end states, for checking an edit: n goes 1, 42, 41, 31. List l ends as q,a,b,k,c,j,d,e.
    // List l4 is emptied by BLMPOP, so the key is gone, and l3 keeps 2,4. Key k:cond first gets
    // 5000 seconds, GT raises that to 9000, and the LT with 9999999 is refused because it is not
    // shorter.
    return cmds;
}

// Dumps the keyspace after the mixed history, then compares that one dump with the state after
// each of two restarts.
TEST_F(PersistenceRoundTrip, EveryLoggedFamilyComesBackExactly) {
    run(mixed_history());
    keyspace_dump before = dump(*conn);
    // Two empty dumps would compare equal, so a history that left little behind must fail here
    // instead of passing unnoticed.
    ASSERT_GT(before.size(), 30u);
    // Shows that the flush at the head of the history took effect, so the later comparison also
    // covers a flush being replayed.
    EXPECT_EQ(before.count("gone"), 0u);
    restart();
    expect_same_keyspace(before, dump(*conn));
    // A second restart replays the same file to the same keyspace.
    restart();
    expect_same_keyspace(before, dump(*conn));
}

// One write per command the table flags as logged: what prepares it, and the
// command itself, which must change the keyspace.
struct logged_case {
    // Runs on an empty keyspace; left empty when the command creates its own key.
    cmd_list setup;
    // Must alter the type, the content or the presence of an expiry of some key. Merely changing
    // the length of an existing expiry does not count as a change.
    std::vector<std::string> command;
};

const std::map<std::string, logged_case> &logged_cases() {
    // The key must equal the name in the command table exactly, since the lookup uses that name as
    // it stands. Blocking cases find elements prepared by their setup, and their timeout of 1
    // second bounds the wait should that go wrong. Two results worked out: BITOP XOR of 0f and f1
    // 01 pads the shorter operand with zero and stores fe 01; ZINTERSTORE gives b the score 2 * 3
    // + 1 * 1 = 7, as plain set members count as 1.
    static const std::map<std::string, logged_case> cases = {
        {"APPEND", {{{"SET", "a", "x"}}, {"APPEND", "a", "y"}}},
        {"BITOP", {{{"SET", "a", "\x0f"}, {"SET", "b", "\xf1\x01"}}, {"BITOP", "XOR", "d", "a", "b"}}},
        {"BLPOP", {{{"RPUSH", "l", "a", "b"}}, {"BLPOP", "l", "1"}}},
        {"BLMOVE", {{{"RPUSH", "l", "a", "b"}}, {"BLMOVE", "l", "m", "RIGHT", "LEFT", "1"}}},
        {"BLMPOP", {{{"RPUSH", "l", "a", "b", "c"}}, {"BLMPOP", "1", "1", "l", "RIGHT", "COUNT", "2"}}},
        {"BRPOP", {{{"RPUSH", "l", "a", "b"}}, {"BRPOP", "l", "1"}}},
        {"BRPOPLPUSH", {{{"RPUSH", "l", "a", "b"}}, {"BRPOPLPUSH", "l", "l", "1"}}},
        {"BZMPOP", {{{"ZADD", "z", "1", "a", "2", "b", "3", "c"}}, {"BZMPOP", "1", "1", "z", "MAX", "COUNT", "2"}}},
        {"BZPOPMAX", {{{"ZADD", "z", "1", "a", "2", "b"}}, {"BZPOPMAX", "z", "1"}}},
        {"BZPOPMIN", {{{"ZADD", "z", "1", "a", "2", "b"}}, {"BZPOPMIN", "z", "1"}}},
        {"COPY", {{{"SET", "a", "x"}}, {"COPY", "a", "b"}}},
        {"DECR", {{}, {"DECR", "n"}}},
        {"DECRBY", {{}, {"DECRBY", "n", "5"}}},
        {"DEL", {{{"SET", "a", "x"}}, {"DEL", "a"}}},
        {"EXPIRE", {{{"SET", "a", "x"}}, {"EXPIRE", "a", "1000"}}},
        {"EXPIREAT", {{{"SET", "a", "x"}}, {"EXPIREAT", "a", in_seconds(1000)}}},
        {"FLUSHALL", {{{"SET", "a", "x"}}, {"FLUSHALL"}}},
        {"FLUSHDB", {{{"SET", "a", "x"}}, {"FLUSHDB"}}},
        {"GETDEL", {{{"SET", "a", "x"}}, {"GETDEL", "a"}}},
        {"GETEX", {{{"SET", "a", "x"}}, {"GETEX", "a", "EX", "1000"}}},
        {"GETSET", {{{"SET", "a", "x"}}, {"GETSET", "a", "y"}}},
        {"HDEL", {{{"HSET", "h", "f", "v", "g", "w"}}, {"HDEL", "h", "f"}}},
        {"HINCRBY", {{}, {"HINCRBY", "h", "f", "3"}}},
        {"HINCRBYFLOAT", {{}, {"HINCRBYFLOAT", "h", "f", "1.5"}}},
        {"HMSET", {{}, {"HMSET", "h", "f", "v"}}},
        {"HSET", {{}, {"HSET", "h", "f", "v"}}},
        {"HSETNX", {{{"HSET", "h", "f", "v"}}, {"HSETNX", "h", "g", "w"}}},
        {"INCR", {{}, {"INCR", "n"}}},
        {"INCRBY", {{}, {"INCRBY", "n", "4"}}},
        {"INCRBYFLOAT", {{}, {"INCRBYFLOAT", "f", "2.5"}}},
        {"LINSERT", {{{"RPUSH", "l", "a", "b"}}, {"LINSERT", "l", "BEFORE", "b", "x"}}},
        {"LMPOP", {{{"RPUSH", "l", "a", "b"}}, {"LMPOP", "1", "l", "LEFT"}}},
        {"LMOVE", {{{"RPUSH", "l", "a", "b", "c"}}, {"LMOVE", "l", "l", "LEFT", "RIGHT"}}},
        {"LPOP", {{{"RPUSH", "l", "a", "b"}}, {"LPOP", "l"}}},
        {"LPUSH", {{}, {"LPUSH", "l", "a", "b"}}},
        {"LPUSHX", {{{"RPUSH", "l", "a"}}, {"LPUSHX", "l", "b"}}},
        {"LREM", {{{"RPUSH", "l", "a", "b", "a"}}, {"LREM", "l", "0", "a"}}},
        {"LSET", {{{"RPUSH", "l", "a"}}, {"LSET", "l", "0", "b"}}},
        {"LTRIM", {{{"RPUSH", "l", "a", "b", "c", "d"}}, {"LTRIM", "l", "1", "-2"}}},
        {"MSET", {{}, {"MSET", "a", "1", "b", "2"}}},
        {"MSETNX", {{}, {"MSETNX", "a", "1", "b", "2"}}},
        {"PERSIST", {{{"SET", "a", "x", "EX", "1000"}}, {"PERSIST", "a"}}},
        {"PEXPIRE", {{{"SET", "a", "x"}}, {"PEXPIRE", "a", "1000000"}}},
        {"PEXPIREAT", {{{"SET", "a", "x"}}, {"PEXPIREAT", "a", in_ms(1000000)}}},
        {"PSETEX", {{}, {"PSETEX", "a", "1000000", "v"}}},
        {"RENAME", {{{"SET", "a", "x"}}, {"RENAME", "a", "b"}}},
        {"RENAMENX", {{{"SET", "a", "x"}}, {"RENAMENX", "a", "b"}}},
        {"RPOP", {{{"RPUSH", "l", "a", "b"}}, {"RPOP", "l"}}},
        {"RPOPLPUSH", {{{"RPUSH", "l", "a", "b"}}, {"RPOPLPUSH", "l", "m"}}},
        {"RPUSH", {{}, {"RPUSH", "l", "a", "b"}}},
        {"RPUSHX", {{{"RPUSH", "l", "a"}}, {"RPUSHX", "l", "b"}}},
        {"SADD", {{}, {"SADD", "s", "a", "b"}}},
        {"SDIFFSTORE", {{{"SADD", "s", "a", "b"}, {"SADD", "t", "b"}}, {"SDIFFSTORE", "d", "s", "t"}}},
        {"SET", {{}, {"SET", "a", "x"}}},
        {"SETBIT", {{}, {"SETBIT", "a", "7", "1"}}},
        {"SETEX", {{}, {"SETEX", "a", "1000", "v"}}},
        {"SETNX", {{}, {"SETNX", "a", "v"}}},
        {"SETRANGE", {{{"SET", "a", "hello"}}, {"SETRANGE", "a", "1", "XY"}}},
        {"SINTERSTORE", {{{"SADD", "s", "a", "b"}, {"SADD", "t", "b"}}, {"SINTERSTORE", "d", "s", "t"}}},
        {"SMOVE", {{{"SADD", "s", "a", "b"}}, {"SMOVE", "s", "t", "a"}}},
        {"SPOP", {{{"SADD", "s", "a", "b", "c"}}, {"SPOP", "s"}}},
        {"SREM", {{{"SADD", "s", "a", "b"}}, {"SREM", "s", "a"}}},
        {"SUNIONSTORE", {{{"SADD", "s", "a"}, {"SADD", "t", "b"}}, {"SUNIONSTORE", "d", "s", "t"}}},
        {"UNLINK", {{{"SET", "a", "x"}, {"SET", "b", "y"}}, {"UNLINK", "a", "b", "c"}}},
        {"ZADD", {{}, {"ZADD", "z", "1", "a", "2", "b"}}},
        {"ZINCRBY", {{{"ZADD", "z", "1", "a"}}, {"ZINCRBY", "z", "2", "a"}}},
        {"ZPOPMAX", {{{"ZADD", "z", "1", "a", "2", "b"}}, {"ZPOPMAX", "z"}}},
        {"ZPOPMIN", {{{"ZADD", "z", "1", "a", "2", "b"}}, {"ZPOPMIN", "z"}}},
        {"ZRANGESTORE", {{{"ZADD", "z", "1", "a", "2", "b"}}, {"ZRANGESTORE", "d", "z", "0", "0"}}},
        {"ZREM", {{{"ZADD", "z", "1", "a", "2", "b"}}, {"ZREM", "z", "a"}}},
        {"ZREMRANGEBYRANK", {{{"ZADD", "z", "1", "a", "2", "b"}}, {"ZREMRANGEBYRANK", "z", "0", "0"}}},
        {"ZREMRANGEBYSCORE", {{{"ZADD", "z", "1", "a", "2", "b"}}, {"ZREMRANGEBYSCORE", "z", "1", "1"}}},
        {"ZREMRANGEBYLEX", {{{"ZADD", "z", "0", "a", "0", "b"}}, {"ZREMRANGEBYLEX", "z", "-", "[a"}}},
        {"ZUNIONSTORE", {{{"ZADD", "z", "1", "a"}, {"SADD", "s", "b"}}, {"ZUNIONSTORE", "d", "2", "z", "s"}}},
        {"ZINTERSTORE",
         {{{"ZADD", "z", "1", "a", "2", "b"}, {"SADD", "s", "b"}},
          {"ZINTERSTORE", "d", "2", "z", "s", "WEIGHTS", "3", "1"}}},
        {"ZDIFFSTORE", {{{"ZADD", "z", "1", "a", "2", "b"}, {"SADD", "s", "b"}}, {"ZDIFFSTORE", "d", "2", "z", "s"}}},
        {"ZMPOP", {{{"ZADD", "z", "1", "a", "2", "b", "3", "c"}}, {"ZMPOP", "1", "z", "MIN", "COUNT", "2"}}},
    };
    return cases;
}

// Every command the table flags as logged comes back after a restart: its
// write, run on its own, leaves the keyspace the replay rebuilds. A logged
// command without a case here fails, so a new one cannot skip this check.
TEST_F(PersistenceRoundTrip, EveryLoggedCommandReplays) {
    for (const tolve::command_def *def : tolve::all_commands()) {
        if (!(def->flags & tolve::kCmdLogged)) continue;
        // Puts the command name into each failure message of this round, which the shared helpers
        // could not supply themselves.
        SCOPED_TRACE(def->name);
        auto found = logged_cases().find(def->name);
        ASSERT_NE(found, logged_cases().end()) << "no round-trip case for a logged command";
        const logged_case &c = found->second;
        // Separates the cases without touching the file: the log keeps growing, so each restart
        // also replays the earlier cases, and this logged flush wipes them again before the
        // current setup is replayed.
        run({{"FLUSHALL"}});
        run(c.setup);
        // State before the command, kept to prove that the command did something; a command
        // without effect would pass the round trip whether it was logged or not.
        const keyspace_dump prepared = dump(*conn);
        run({c.command});
        const keyspace_dump before = dump(*conn);
        // Sizes are compared first because this form of std::equal reads as many elements from the
        // second range as the first one has, and would run past the end of a shorter one.
        EXPECT_FALSE(before.size() == prepared.size() &&
                     std::equal(before.begin(), before.end(), prepared.begin(),
                                [](const auto &x, const auto &y) {
                                    // Only the sign of pttl is compared. The exact value falls
                                    // between the two dumps, so comparing it would make an
                                    // untouched key look changed. PERSIST still counts, as it goes
                                    // from a positive value to -1.
                                    return x.first == y.first && x.second.content == y.second.content &&
                                           x.second.type == y.second.type && (x.second.pttl < 0) == (y.second.pttl < 0);
                                }))
            << "the case changes nothing";
        restart();
        // A failed restart leaves no usable connection for the dump below, and the ASSERT inside
        // it does not end this loop.
        if (HasFatalFailure()) return;
        expect_same_keyspace(before, dump(*conn));
    }
}

// Records of commands the table does not flag as replayed are skipped, even
// where running them would change data.
TEST_F(PersistenceRoundTrip, ReplayRefusesCommandsNotFlaggedReplayed) {
    // Both keys hold enough elements for each record added below to have a visible effect if it
    // were run.
    run({{"SADD", "s", "a", "b"}, {"RPUSH", "l", "x", "y", "z", "w"}});
    conn.reset();
    // The server is stopped before the log is read and rewritten, so it cannot append to the file
    // in between.
    tolve_server_stop();
    std::string records = read_file(log);
    for (const cmd_list::value_type &args : cmd_list{{"SPOP", "s"},
                                                     {"LMPOP", "1", "l", "LEFT"},
                                                     {"BLPOP", "l", "0"},
                                                     {"BRPOP", "l", "0"},
                                                     {"BLMOVE", "l", "m", "LEFT", "LEFT", "0"},
                                                     {"BRPOPLPUSH", "l", "m", "0"},
                                                     {"BLMPOP", "0", "1", "l", "LEFT"},
                                                     {"CONFIG", "SET", "maxmemory", "1048576"}}) {
        // Guards the premise of the test: if one of these commands gets the replayed flag, this
        // fails here by name and not later with a confusing data mismatch.
        ASSERT_FALSE(tolve::find_command(args[0])->flags & tolve::kCmdReplayed) << args[0];
        // Log records have the same form as requests on the wire, so the client's encoder can
        // forge them.
        records += client::encode(args);
    }
    write_file(log, records);
    start();
    ASSERT_FALSE(HasFatalFailure());
    // Unchanged sizes and order show that no pop or move ran; maxmemory still at 0 shows the same
    // for CONFIG SET.
    EXPECT_EQ(ask({"SCARD", "s"}), "2");
    EXPECT_EQ(ask({"LRANGE", "l", "0", "-1"}), "[x,y,z,w]");
    EXPECT_EQ(ask({"CONFIG", "GET", "maxmemory"}), "[maxmemory,0]");
}

TEST_F(PersistenceRoundTrip, ReplayIsNeitherLoggedNorCounted) {
    run(mixed_history());
    const std::string file_before = read_file(log);
    restart();
    // A replay that logged its own commands would append the history to itself, and the file would
    // grow with each restart.
    EXPECT_EQ(read_file(log), file_before);
    {
        // The test shares the process with the server and reads its state directly, so it takes
        // the server's mutex for these reads. After the restart conn has connected but sent
        // nothing; any command issued before this block would raise the counters and break the
        // zero checks.
        tolve::server_lock lock(tolve::s_mutex);
        EXPECT_EQ(tolve::s_total_commands, 0u);
        EXPECT_EQ(tolve::s_dict->hits, 0u);
        EXPECT_EQ(tolve::s_dict->misses, 0u);
    }
}

// Restart cases, each with the commands written before and the answers
// expected after the restart.
struct restart_case {
    // Shown when the case fails.
    const char *name;
    cmd_list before;
    // Sent after the restart; it should only read, as the cases run one after another on the same
    // server.
    std::vector<std::string> probe;
    // The answer in the text form that ask() produces.
    std::string expected;
};

TEST_F(PersistenceRoundTrip, SmallCasesAfterARestart) {
    // All cases share one server and one restart, so each needs keys of its own. Two of them
    // traced: LPUSH of a, b, c leaves c,b,a, and popping two from the left leaves a; SETRANGE at
    // offset 1 with EY turns hello into hEYlo.
    const restart_case cases[] = {
        {"set", {{"SET", "k", "v"}}, {"GET", "k"}, "v"},
        {"lower case", {{"set", "k2", "v"}}, {"GET", "k2"}, "v"},
        {"push then pop", {{"LPUSH", "l", "a", "b", "c"}, {"LPOP", "l", "2"}}, {"LRANGE", "l", "0", "-1"}, "[a]"},
        {"zadd nx",
         {{"ZADD", "z", "NX", "1", "m1", "2", "m2"}},
         {"ZRANGE", "z", "0", "-1", "WITHSCORES"},
         "[m1,1,m2,2]"},
        {"incr x3", {{"INCR", "n"}, {"INCR", "n"}, {"INCR", "n"}}, {"GET", "n"}, "3"},
        {"multi", {{"MULTI"}, {"SADD", "s", "x"}, {"EXEC"}}, {"SMEMBERS", "s"}, "[x]"},
        {"lmpop",
         {{"RPUSH", "ml", "a", "b", "c"}, {"LMPOP", "1", "ml", "LEFT", "COUNT", "2"}},
         {"LRANGE", "ml", "0", "-1"},
         "[c]"},
        {"binary key", {{"SET", bytes("a\0b"), "nul"}}, {"GET", bytes("a\0b")}, "nul"},
        {"setnx", {{"SETNX", "nx", "1"}, {"SETNX", "nx", "2"}}, {"GET", "nx"}, "1"},
        {"setrange", {{"SET", "sr", "hello"}, {"SETRANGE", "sr", "1", "EY"}}, {"GET", "sr"}, "hEYlo"},
        {"zpopmin", {{"ZADD", "zp", "1", "a", "2", "b"}, {"ZPOPMIN", "zp"}}, {"ZRANGE", "zp", "0", "-1"}, "[b]"},
        {"rpop count", {{"RPUSH", "rl", "a", "b", "c"}, {"RPOP", "rl", "2"}}, {"LRANGE", "rl", "0", "-1"}, "[a]"},
    };
    for (const restart_case &c : cases) run(c.before);
    restart();
    for (const restart_case &c : cases) EXPECT_EQ(ask(c.probe), c.expected) << c.name;
}

TEST_F(PersistenceRoundTrip, RecordsHaveTheWrittenForm) {
    // Fixes the exact bytes of the log. A plain write is stored as the client sent it, lower case
    // included, but FLUSHALL loses its ASYNC option.
    run({{"SET", "k", "v"}, {"set", "k", "v"}, {"FLUSHALL", "ASYNC"}});
    // Only the write inside the transaction is expected in the file, without MULTI and EXEC around
    // it.
    run({{"MULTI"}, {"SADD", "s", "x"}, {"EXEC"}});
    // LMPOP is expected as the pop it resulted in: two elements taken from the left of l become
    // LPOP l 2, so the replay need not choose a key again.
    run({{"RPUSH", "l", "a", "b", "c"}, {"LMPOP", "1", "l", "LEFT", "COUNT", "2"}});
    const std::string want =
        "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n"
        "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n"
        "*1\r\n$8\r\nFLUSHALL\r\n"
        "*3\r\n$4\r\nSADD\r\n$1\r\ns\r\n$1\r\nx\r\n"
        "*5\r\n$5\r\nRPUSH\r\n$1\r\nl\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"
        "*3\r\n$4\r\nLPOP\r\n$1\r\nl\r\n$1\r\n2\r\n";
    EXPECT_EQ(read_file(log), want);
}

TEST_F(PersistenceRoundTrip, LongTimeToLiveSurvives) {
    // 3000000 seconds are 3000000000 ms, more than a signed 32-bit integer holds (2147483647), so
    // a narrowed value anywhere on the way to the log and back would show here.
    run({{"SET", "k", "v", "EX", "3000000"}});
    restart();
    int64_t ttl = std::strtoll(ask({"TTL", "k"}).c_str(), nullptr, 10);
    EXPECT_GE(ttl, 2999990);
    EXPECT_LE(ttl, 3000000);
}

TEST_F(PersistenceRoundTrip, ExpiredKeysStayGone) {
    // Lets the test pass deadlines without sleeping. It has to stay alive across the restart, so
    // that the replay also sees the later time.
    test_clock clock{::current_time_ms()};
    run({{"SET", "short", "v", "PX", "300"},
         {"SET", "e1", "v"},
         {"EXPIRE", "e1", "1"},
         {"SET", "kept", "v", "EX", "100"}});
    // 1500 ms lie beyond the 300 ms of short and the 1 second of e1, but well within the 100
    // seconds of kept.
    clock.advance(1500);
    restart();
    EXPECT_EQ(ask({"EXISTS", "e1"}), "0");
    EXPECT_EQ(ask({"EXISTS", "short"}), "0");
    EXPECT_EQ(ask({"EXISTS", "kept"}), "1");
}

// The log has no clock: a replay at a later time must still end where the
// history did. An expiry extended before its first time came keeps the key;
// a key that expired and was written again comes back with the new write.
TEST_F(PersistenceRoundTrip, ExpiryHistoryReplaysAsItHappened) {
    // Timeline in seconds: extended is due at 10, and at 8 it is moved to 1008. The two keys set
    // at 8 with 100 ms are expired by 8.2, when they are written again. The restart comes at 20.2,
    // after the first deadline of extended.
    tolve::test::test_clock clock;
    run({{"SET", "extended", "v"}, {"EXPIRE", "extended", "10"}});
    clock.advance(8000);
    run({{"EXPIRE", "extended", "1000"}});
    run({{"SET", "renewed", "old", "PX", "100"}, {"SET", "appended", "old", "PX", "100"}});
    clock.advance(200);
    // The answer 1 shows that the expired key counted as absent; SETNX would have refused a live
    // one.
    EXPECT_EQ(ask({"SETNX", "renewed", "new"}), "1");
    // Length 3 and not 6: the append began from nothing, not from the expired old value.
    EXPECT_EQ(ask({"APPEND", "appended", "new"}), "3");
    run({{"SET", "lapsed", "v", "PX", "100"}});
    clock.advance(12000);
    restart();
    EXPECT_EQ(ask({"GET", "extended"}), "v");
    // Of the 1000 seconds granted, 0.2 and 12 have passed; the 987.8 left are reported as 988.
    EXPECT_EQ(ask({"TTL", "extended"}), "988");
    EXPECT_EQ(ask({"GET", "renewed"}), "new");
    // The new write carries no expiry, so the 100 ms of the old value must not stick to it after
    // the replay.
    EXPECT_EQ(ask({"PTTL", "renewed"}), "-1");
    EXPECT_EQ(ask({"GET", "appended"}), "new");
    EXPECT_EQ(ask({"EXISTS", "lapsed"}), "0");
    // The removals were logged where they happened, before the writes that followed them.
    const std::string text = read_file(log);
    // If the DEL record were absent, find would return npos, the largest value, and the comparison
    // would fail as well.
    EXPECT_LT(text.find("*2\r\n$3\r\nDEL\r\n$7\r\nrenewed\r\n"), text.find("SETNX"));
}

TEST_F(PersistenceRoundTrip, BlockingPopsDoNotComeBack) {
    // Two elements for two blocking pops, so neither has to wait in spite of timeout 0. The list
    // is empty afterwards, and only c, pushed later, may be there after the restart.
    run({{"RPUSH", "q", "a", "b"}});
    EXPECT_EQ(ask({"BLPOP", "q", "0"}), "[q,a]");
    EXPECT_EQ(ask({"BRPOP", "q", "0"}), "[q,b]");
    // A pop handed to a parked client.
    client waiter(port);
    ASSERT_TRUE(waiter.send({"BLPOP", "handed", "5"}));
    // Waits until the server has really parked the client. If the push came first, BLPOP would
    // find the element at once and the handover would not be tested.
    ASSERT_TRUE(eventually([] { return parked_clients() == 1; }));
    EXPECT_EQ(ask({"RPUSH", "handed", "x"}), "1");
    EXPECT_EQ(waiter.read_reply().text(), "[handed,x]");
    run({{"RPUSH", "q", "c"}});
    restart();
    EXPECT_EQ(ask({"LRANGE", "q", "0", "-1"}), "[c]");
    // The push and the pop it served must cancel out in the log; replaying the push alone would
    // bring the element back.
    EXPECT_EQ(ask({"EXISTS", "handed"}), "0");
}

TEST_F(PersistenceRoundTrip, PoppedSetMembersStayPopped) {
    // SPOP picks members at random, so replaying it could remove others than the client was told.
    // Five of the ten members stay here, and the log must describe the removal without the word
    // SPOP.
    run({{"SADD", "s", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, {"SPOP", "s", "4"}, {"SPOP", "s"}});
    const std::string members = sorted_text(conn->cmd({"SMEMBERS", "s"}).strings());
    EXPECT_EQ(read_file(log).find("SPOP"), std::string::npos);
    restart();
    EXPECT_EQ(sorted_text(conn->cmd({"SMEMBERS", "s"}).strings()), members);
}

TEST_F(PersistenceRoundTrip, CutLastRecordIsDroppedAndLaterWritesAreReachable) {
    run({{"SET", "a", "1"}, {"SET", "b", "2"}});
    conn.reset();
    tolve_server_stop();
    const std::string good = read_file(log);
    // The last value announces 5 bytes but only 2 follow, like a write that stopped halfway.
    const std::string cut = "*3\r\n$3\r\nSET\r\n$1\r\nc\r\n$5\r\n12";
    write_file(log, good + cut);
    start();
    EXPECT_EQ(ask({"GET", "a"}), "1");
    EXPECT_EQ(ask({"GET", "b"}), "2");
    EXPECT_EQ(ask({"EXISTS", "c"}), "0");
    // The cut-off bytes are kept in a file next to the log, and they must be exactly the damaged
    // part, with nothing of the good records.
    auto corrupt = dir.files_starting_with("data.log.corrupt-");
    ASSERT_EQ(corrupt.size(), 1u);
    EXPECT_EQ(read_file(corrupt[0]), cut);
    // Had the tail stayed in place, this record would have been read as the rest of the value of
    // c: its first bytes would complete the 5 announced ones as 12*3 and a carriage return, and d
    // would be lost.
    run({{"SET", "d", "4"}});
    restart();
    EXPECT_EQ(ask({"GET", "d"}), "4");
    EXPECT_EQ(ask({"GET", "a"}), "1");
}

TEST_F(PersistenceRoundTrip, GarbageInTheMiddleStopsTheReplayThere) {
    run({{"SET", "a", "1"}});
    // Taken while the server runs. This relies on the record being in the file once the reply has
    // arrived; the length then marks the border between the two records.
    const std::string first = read_file(log);
    run({{"SET", "b", "2"}});
    conn.reset();
    tolve_server_stop();
    const std::string second = read_file(log).substr(first.size());
    const std::string garbage = "#not a record\r\n";
    // Gives a good record, a line that starts no record, and another good record behind it.
    write_file(log, first + garbage + second);
    start();
    EXPECT_EQ(ask({"GET", "a"}), "1");
    // The record of b is intact but lies behind the damage, so it is not run. It is set aside
    // together with the garbage, and the log shrinks to the part before it.
    EXPECT_EQ(ask({"EXISTS", "b"}), "0");
    auto corrupt = dir.files_starting_with("data.log.corrupt-");
    ASSERT_EQ(corrupt.size(), 1u);
    EXPECT_EQ(read_file(corrupt[0]), garbage + second);
    EXPECT_EQ(read_file(log), first);
    run({{"SET", "c", "3"}});
    restart();
    EXPECT_EQ(ask({"GET", "c"}), "3");
}

TEST_F(PersistenceRoundTrip, RecordsOfOtherNamesAreNotRun) {
    conn.reset();
    tolve_server_stop();
    std::string file;
    // Each entry is a well-formed record, so none of them counts as damage. MULTI must not take
    // effect, or SET b would be queued instead of run; a replayed BLPOP on the missing list could
    // wait forever; and the last SET lacks its value.
    for (const cmd_list::value_type &args : cmd_list{{"SET", "a", "1"},
                                                     {"MULTI"},
                                                     {"BLPOP", "q", "0"},
                                                     {"SUBSCRIBE", "ch"},
                                                     {"CONFIG", "SET", "maxmemory", "1"},
                                                     {"SET", "b", "2"},
                                                     {"EXEC"},
                                                     {"GET", "a"},
                                                     {"SET", "c"}})
        file += client::encode(args);
    write_file(log, file);
    start();
    EXPECT_EQ(ask({"GET", "a"}), "1");
    EXPECT_EQ(ask({"GET", "b"}), "2");
    EXPECT_EQ(ask({"CONFIG", "GET", "maxmemory"}), "[maxmemory,0]");
    // Exactly a and b: the incomplete SET created no c.
    EXPECT_EQ(ask({"DBSIZE"}), "2");
}

TEST_F(PersistenceRoundTrip, OlderRelativeExpiryCountsFromTheReplay) {
    conn.reset();
    tolve_server_stop();
    // The expiry of k is relative and the log holds no time of writing, so its 100 seconds start
    // at the replay. The deadline of p is absolute, one second after the Unix epoch and long past,
    // so p must be gone.
    write_file(log, client::encode({"SET", "k", "v"}) + client::encode({"EXPIRE", "k", "100"}) +
                        client::encode({"SET", "p", "v"}) + client::encode({"PEXPIREAT", "p", "1000"}));
    start();
    int64_t ttl = std::strtoll(ask({"TTL", "k"}).c_str(), nullptr, 10);
    // Two seconds of slack for the start and the query.
    EXPECT_GE(ttl, 98);
    EXPECT_LE(ttl, 100);
    EXPECT_EQ(ask({"EXISTS", "p"}), "0");
}

TEST_F(PersistenceRoundTrip, LargeAndWideRecordsComeBack) {
    std::string big(3 << 20, '\0');
    // Multiplying by 131, an odd number, runs through all 256 byte values in every 256 steps, so
    // zero bytes and line ends occur inside the value. The shift adds one after each 512 bytes:
    // index 0 gives 0 and index 512 gives 1, so swapped or repeated blocks do not go unnoticed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
    std::vector<std::string> push{"RPUSH", "wide"};
    // Makes a single record with 2002 arguments, the command name and the key included.
    for (int i = 0; i < 2000; ++i) push.push_back("element-" + std::to_string(i));
    run({{"SET", "big", big}, push, {"SET", "", "empty key"}, {"SET", "empty value", ""}});
    const std::string wide = ask({"LRANGE", "wide", "0", "-1"});
    restart();
    // Compares inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MB.
    EXPECT_TRUE(conn->cmd({"GET", "big"}).str == big);
    EXPECT_EQ(ask({"LRANGE", "wide", "0", "-1"}), wide);
    EXPECT_EQ(ask({"GET", ""}), "empty key");
    EXPECT_EQ(ask({"EXISTS", "empty value"}), "1");
}

TEST(PersistencePassword, ReplayPassesThePasswordGate) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string log = dir.file("data.log");
    // The log is written before the server exists, so its records can only take effect through the
    // replay, which sends no AUTH.
    write_file(log, client::encode({"SET", "k", "v"}) + client::encode({"INCR", "n"}));
    int port = tolve_test::start_server_with_log(log, 0, "secret");
    ASSERT_GT(port, 0) << tolve_last_error();
    {
        client c(port);
        // Clients still have to authenticate; only the replay is exempt.
        EXPECT_EQ(c.cmd({"AUTH", "secret"}).text(), "OK");
        EXPECT_EQ(c.cmd({"GET", "k"}).text(), "v");
        // The value 1 shows that INCR was replayed exactly once.
        EXPECT_EQ(c.cmd({"GET", "n"}).text(), "1");
    }
    tolve_server_stop();
}

// ---- opening and writing failures --------------------------------------------

TEST(PersistenceStart, UnopenableLogFailsTheStart) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The parent directory does not exist, so the file cannot be created either, and the message
    // must carry the system's reason.
    const std::string log = dir.file("missing-dir/data.log");
    EXPECT_EQ(tolve_test::start_server_with_log(log), -1);
    EXPECT_EQ(std::string(tolve_last_error()), "Failed to open command log '" + log + "': No such file or directory");
    EXPECT_EQ(tolve_server_status(), 0);
}

// A damaged tail that cannot be kept aside (the sibling name would be too
// long) is not cut off either; appending behind it would put new writes
// where no replay reaches them, so the start refuses.
TEST(PersistenceStart, DamagedTailThatCannotBeKeptFailsTheStart) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // 245 characters are still a valid file name, but the suffix .corrupt- brings it to 254, which
    // leaves a single character below the usual limit of 255.
    const std::string log = dir.file(std::string(245, 'n'));
    // One whole record, then a DEL that ends before its line end and its key.
    const std::string bytes = client::encode({"SET", "a", "1"}) + "*2\r\n$3\r\nDEL";
    write_file(log, bytes);
    EXPECT_EQ(tolve_test::start_server_with_log(log), -1);
    EXPECT_EQ(std::string(tolve_last_error()),
              "Failed to open command log '" + log + "': its damaged tail could not be set aside");
    EXPECT_EQ(tolve_server_status(), 0);
    // The refused start must leave the file byte for byte as it was, so that nothing is lost while
    // someone repairs it.
    EXPECT_EQ(read_file(log), bytes);
}

TEST(PersistenceStart, FailedLogWriteIsReportedToTheClientAndInInfo) {
    // On Linux, this device can be opened but every write to it fails as if the disk were full, so
    // the start succeeds and the first record does not.
    if (!tolve::test::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    int port = tolve_test::start_server_with_log("/dev/full");
    ASSERT_GT(port, 0) << tolve_last_error();
    {
        client c(port);
        // Before any record is written, the status has to read ok; this makes the err below a
        // result of the failed SET.
        EXPECT_NE(c.cmd({"INFO", "persistence"}).str.find("aof_last_write_status:ok"), std::string::npos);
        // The reply waited for the record, which could not be written: the
        // connection closes unanswered.
        EXPECT_EQ(c.cmd({"SET", "k", "v"}).text(), "(no reply)");
    }
    {
        // A new connection, since the server closed the first one instead of answering it.
        client c(port);
        EXPECT_NE(c.cmd({"INFO", "persistence"}).str.find("aof_last_write_status:err"), std::string::npos);
        EXPECT_EQ(c.cmd({"GET", "missing"}).text(), "(nil)");  // reads are not affected
    }
    tolve_server_stop();
}

}  // namespace

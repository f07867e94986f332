// Generic key commands over the wire, byte for byte, protocol 2 and 3.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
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

// Drives the generic key commands through a client connection and checks replies, expiry, memory
// accounting and the log that the server writes. Fixed replies are listed in tables whose rows run
// in order and build on each other. Replies whose item order isn't asserted go through bulk_items
// and are compared sorted or as sets. Expiry tests move a test clock instead of sleeping. The log
// tests stop the server first and then compare the records with the commands that were sent.
class KeyCommands : public ServerTest {
  protected:
    void add_keys(const std::vector<std::string> &keys) {
        // An ASSERT in a helper leaves only the helper: the remaining keys are not added, the test
        // is marked failed, and the calling test goes on.
        for (const std::string &k : keys) ASSERT_EQ(client.cmd({"SET", k, "v"}), kOk);
    }
};

// Splits an array reply of bulk strings ("*n" or "~n" header) into its items.
std::vector<std::string> bulk_items(const std::string &reply) {
    std::vector<std::string> out;
    // The search skips the array header. For an empty array this position is the end of the reply,
    // so the loop doesn't run and the result is empty.
    size_t pos = reply.find("\r\n") + 2;
    while (pos < reply.size() && reply[pos] == '$') {
        const size_t eol = reply.find("\r\n", pos);
        // Items are cut by their announced length and not by searching for the next line end, so
        // keys with CR, LF or zero bytes stay whole. In "*1\r\n$5\r\nhello\r\n" the item header
        // starts at 4 and its line ends at 6, the text runs from 8 to 12, and the next position is
        // 6 + 2 + 5 + 2 = 15, the end.
        const size_t len = std::stoul(reply.substr(pos + 1, eol - pos - 1));
        out.push_back(reply.substr(eol + 2, len));
        pos = eol + 2 + len + 2;
    }
    return out;
}

TEST_F(KeyCommands, WrongArgumentCounts) {
    // The last three rows are not errors: KEYS, RANDOMKEY and DBSIZE ignore an extra argument and
    // answer as usual, which on an empty keyspace means an empty array, nil and 0.
    const exchange cases[] = {
        {{"DEL"}, wrong_args("del")},
        {{"EXISTS"}, wrong_args("exists")},
        {{"TTL"}, wrong_args("ttl")},
        {{"PTTL"}, wrong_args("pttl")},
        {{"EXPIRE", "k"}, wrong_args("expire")},
        {{"PEXPIRE", "k"}, wrong_args("pexpire")},
        {{"EXPIREAT", "k"}, wrong_args("expireat")},
        {{"PEXPIREAT", "k"}, wrong_args("pexpireat")},
        {{"PERSIST"}, wrong_args("persist")},
        {{"TYPE"}, wrong_args("type")},
        {{"SCAN"}, wrong_args("scan")},
        {{"RENAME", "a"}, wrong_args("rename")},
        {{"RENAMENX", "a"}, wrong_args("renamenx")},
        {{"COPY", "a"}, wrong_args("copy")},
        {{"KEYS", "*", "extra"}, "*0\r\n"},
        {{"RANDOMKEY", "extra"}, kNil2},
        {{"DBSIZE", "extra"}, integer(0)},
    };
    run_table(client, cases);
}

TEST_F(KeyCommands, DeleteExistsTypeTtl) {
    // DEL counts keys it removed, so naming a twice gives 1, while EXISTS counts arguments that
    // match, so naming it twice gives 2. TTL and PTTL separate a missing key, -2, from one without
    // an expiry, -1. Deleting the list, hash, set and sorted set in one call leaves just a, hence
    // the DBSIZE of 1.
    const exchange cases[] = {
        {{"SET", "a", "1"}, kOk},
        {{"DEL", "a", "a", "b"}, integer(1)},
        {{"SET", "a", "1"}, kOk},
        {{"EXISTS", "a", "a"}, integer(2)},
        {{"EXISTS", "a", "nope"}, integer(1)},
        {{"TTL", "nope"}, integer(-2)},
        {{"PTTL", "nope"}, integer(-2)},
        {{"TTL", "a"}, integer(-1)},
        {{"TYPE", "nope"}, "+none\r\n"},
        {{"TYPE", "a"}, "+string\r\n"},
        {{"RPUSH", "l", "x"}, integer(1)},
        {{"TYPE", "l"}, "+list\r\n"},
        {{"HSET", "h", "f", "v"}, integer(1)},
        {{"TYPE", "h"}, "+hash\r\n"},
        {{"SADD", "s", "m"}, integer(1)},
        {{"TYPE", "s"}, "+set\r\n"},
        {{"ZADD", "z", "1", "m"}, integer(1)},
        {{"TYPE", "z"}, "+zset\r\n"},
        {{"DEL", "l", "h", "s", "z"}, integer(4)},
        {{"DBSIZE"}, integer(1)},
    };
    run_table(client, cases);
}

TEST_F(KeyCommands, ExpiryCommands) {
    const long long now_s = tolve::current_time_ms() / 1000;
    // Each refused time must leave the key as it was: after the run of errors TTL still says 10,
    // and after the second run k still exists. The largest 64-bit number is refused by EXPIRE and
    // EXPIREAT because seconds times 1000 would overflow, and by PEXPIRE because the current time
    // is added to it. EXPIREAT and PEXPIREAT refuse 1 although it is positive, since that moment
    // is long past. A missing key answers 0 when the time itself is valid.
    const exchange cases[] = {
        {{"SET", "k", "v"}, kOk},
        {{"EXPIRE", "k", "10"}, integer(1)},
        {{"TTL", "k"}, integer(10)},
        {{"EXPIRE", "nope", "10"}, integer(0)},
        {{"EXPIRE", "k", "0"}, err("invalid expire time in 'expire' command")},
        {{"EXPIRE", "k", "-1"}, err("invalid expire time in 'expire' command")},
        {{"EXPIRE", "k", "ten"}, err("invalid expire time in 'expire' command")},
        {{"EXPIRE", "k", "9223372036854775807"}, err("invalid expire time in 'expire' command")},
        {{"PEXPIRE", "k", "0"}, err("invalid expire time in 'pexpire' command")},
        {{"PEXPIRE", "k", "9223372036854775807"}, err("invalid expire time in 'pexpire' command")},
        {{"EXPIRE", "k", kInt64Min}, err("invalid expire time in 'expire' command")},
        {{"PEXPIRE", "k", kInt64Min}, err("invalid expire time in 'pexpire' command")},
        {{"EXPIRE", "k", kInt64Max, "GT"}, err("invalid expire time in 'expire' command")},
        {{"TTL", "k"}, integer(10)},
        {{"PERSIST", "k"}, integer(1)},
        {{"TTL", "k"}, integer(-1)},
        {{"PERSIST", "k"}, integer(0)},
        {{"PERSIST", "nope"}, integer(0)},
        {{"EXPIREAT", "k", std::to_string(now_s + 100)}, integer(1)},
        {{"EXPIREAT", "k", "1"}, err("invalid expire time in 'expireat' command")},
        {{"EXPIREAT", "k", "x"}, err("invalid expire time in 'expireat' command")},
        {{"EXPIREAT", "k", "9223372036854775807"}, err("invalid expire time in 'expireat' command")},
        {{"PEXPIREAT", "k", "1"}, err("invalid expire time in 'pexpireat' command")},
        {{"EXPIREAT", "k", kInt64Min}, err("invalid expire time in 'expireat' command")},
        {{"PEXPIREAT", "k", kInt64Min}, err("invalid expire time in 'pexpireat' command")},
        {{"EXISTS", "k"}, integer(1)},
        {{"EXPIREAT", "nope", std::to_string(now_s + 100)}, integer(0)},
        {{"PEXPIREAT", "nope", std::to_string((now_s + 100) * 1000)}, integer(0)},
    };
    run_table(client, cases);
    // now_s dropped the fraction of the current second, so in a quick run between 99 and 100
    // seconds are left here. The band allows for rounding in either direction.
    const long long ttl = int_of(client.cmd({"TTL", "k"}));
    EXPECT_GE(ttl, 99);
    EXPECT_LE(ttl, 101);
}

TEST_F(KeyCommands, MillisecondExpiryTakesEffect) {
    // The clock starts at the present time and is moved by hand, so the test needs no sleep and
    // doesn't depend on how fast the machine is.
    test_clock clock{tolve::current_time_ms()};
    add_keys({"a", "b"});
    EXPECT_EQ(client.cmd({"PEXPIRE", "a", "200"}), integer(1));
    const long long pttl = int_of(client.cmd({"PTTL", "a"}));
    EXPECT_GT(pttl, 0);
    EXPECT_LE(pttl, 200);
    EXPECT_EQ(client.cmd({"PEXPIREAT", "b", std::to_string(tolve::current_time_ms() + 250)}), integer(1));
    // 400 ms lies past both deadlines, 200 for a and 250 for b, so one step covers the relative
    // and the absolute form.
    clock.advance(400);
    EXPECT_EQ(client.cmd({"EXISTS", "a", "b"}), integer(0));
}

TEST_F(KeyCommands, KeysPatterns) {
    EXPECT_EQ(client.cmd({"KEYS"}), "*0\r\n");
    add_keys({"user:1", "user:2", "admin", "u", "hello", "hallo", "hllo", "h[ae]llo"});
    // The order of a KEYS reply is not part of what is tested, so the names are sorted before they
    // are compared with the lists below, which are written in byte order.
    auto keys_for = [&](const std::string &pattern) {
        std::vector<std::string> items = bulk_items(client.cmd({"KEYS", pattern}));
        std::sort(items.begin(), items.end());
        return items;
    };
    using list = std::vector<std::string>;
    EXPECT_EQ(keys_for("user:*"), (list{"user:1", "user:2"}));
    // A question mark stands for exactly one character, so hllo is not in the result. The star in
    // the next pattern also matches nothing at all, so there hllo is.
    EXPECT_EQ(keys_for("h?llo"), (list{"hallo", "hello"}));
    EXPECT_EQ(keys_for("h*llo"), (list{"h[ae]llo", "hallo", "hello", "hllo"}));
    // Square brackets have no special meaning in patterns here: the only match is the key spelled
    // with the brackets, and neither hallo nor hello.
    EXPECT_EQ(keys_for("h[ae]llo"), (list{"h[ae]llo"}));
    EXPECT_EQ(keys_for("H*"), list{});
    EXPECT_EQ(keys_for("?"), (list{"u"}));
    EXPECT_EQ(keys_for("*").size(), 8u);
    // An empty pattern, like a missing one, selects every key instead of only a key with an empty
    // name.
    EXPECT_EQ(keys_for("").size(), 8u);
    EXPECT_EQ(bulk_items(client.cmd({"KEYS"})).size(), 8u);
}

TEST_F(KeyCommands, ScanOverFifteenKeys) {
    std::vector<std::string> keys;
    for (int i = 0; i < 15; ++i) keys.push_back("key" + std::to_string(i));
    add_keys(keys);
    const std::string first = client.cmd({"SCAN", "0"});
    // Without COUNT a page holds 10 keys, and the cursor 10 is the position where the next page
    // starts. The prefix is 17 bytes: 4 for the outer header, 4 for the cursor's length, 4 for the
    // cursor and 5 for the inner header.
    ASSERT_EQ(first.substr(0, 17), "*2\r\n$2\r\n10\r\n*10\r\n");
    const std::string second = client.cmd({"SCAN", "10"});
    ASSERT_EQ(second.substr(0, 15), "*2\r\n$1\r\n0\r\n*5\r\n");
    std::set<std::string> seen;
    // bulk_items expects to start at an array header, so the outer header and the cursor are cut
    // off first: 12 bytes with the two-digit cursor, 11 with the one-digit cursor on the next
    // line.
    for (const std::string &k : bulk_items(first.substr(12))) seen.insert(k);
    for (const std::string &k : bulk_items(second.substr(11))) seen.insert(k);
    // Together with the page sizes of 10 and 5, equal sets prove that no key was missed and none
    // came twice.
    EXPECT_EQ(seen, std::set<std::string>(keys.begin(), keys.end()));

    // A count of 0 falls back to the default page of 10. The large counts below simply return all
    // 15 keys with cursor 0.
    EXPECT_EQ(client.cmd({"SCAN", "0", "COUNT", "0"}).substr(0, 17), "*2\r\n$2\r\n10\r\n*10\r\n");
    EXPECT_EQ(client.cmd({"SCAN", "0", "count", "100"}).substr(0, 16), "*2\r\n$1\r\n0\r\n*15\r\n");
    EXPECT_EQ(client.cmd({"SCAN", "0", "COUNT", "2000000000"}).substr(0, 16), "*2\r\n$1\r\n0\r\n*15\r\n");
    // With a pattern the cursor is the walk position of the next matching
    // key: key10..key14 match, and the fourth of them sits at position 13.
    const std::string matched = client.cmd({"SCAN", "0", "MATCH", "key1?", "COUNT", "3"});
    ASSERT_EQ(matched.substr(0, 16), "*2\r\n$2\r\n13\r\n*3\r\n");
    const std::string rest = client.cmd({"SCAN", "13", "MATCH", "key1?", "COUNT", "3"});
    ASSERT_EQ(rest.substr(0, 15), "*2\r\n$1\r\n0\r\n*2\r\n");
    std::set<std::string> matching;
    for (const std::string &k : bulk_items(matched.substr(12))) matching.insert(k);
    for (const std::string &k : bulk_items(rest.substr(11))) matching.insert(k);
    EXPECT_EQ(matching, (std::set<std::string>{"key10", "key11", "key12", "key13", "key14"}));
    // Position 15 is one past the last key, so the walk is over. A negative cursor also gives an
    // empty final page, whereas text that isn't a number is an error.
    EXPECT_EQ(client.cmd({"SCAN", "15"}), "*2\r\n$1\r\n0\r\n*0\r\n");
    EXPECT_EQ(client.cmd({"SCAN", "-1"}), "*2\r\n$1\r\n0\r\n*0\r\n");
    EXPECT_EQ(client.cmd({"SCAN", "abc"}), err("invalid cursor"));
    EXPECT_EQ(client.cmd({"SCAN", "0", "MATCH"}), err("syntax error"));
    EXPECT_EQ(client.cmd({"SCAN", "0", "TYPE"}), err("syntax error"));

    use_protocol3(client);
    EXPECT_EQ(client.cmd({"SCAN", "10"}).substr(0, 15), "*2\r\n$1\r\n0\r\n*5\r\n");
}

TEST_F(KeyCommands, RenameAndCopyForms) {
    // RENAME replaces an existing target, while RENAMENX and COPY without REPLACE answer 0 and
    // leave both keys alone. COPY answers -1 for a missing source and accepts no database but 0;
    // the EXISTS after the four failed calls shows that x was not created by any of them. A copied
    // list is independent: a push to l2 makes it 3 long while l stays at 2. The expiry travels
    // with both commands, so t2 and t3 keep the 100 seconds given to t.
    const exchange cases[] = {
        {{"SET", "a", "1"}, kOk},
        {{"SET", "b", "2"}, kOk},
        {{"RENAME", "a", "b"}, kOk},
        {{"GET", "b"}, bulk("1")},
        {{"EXISTS", "a"}, integer(0)},
        {{"RENAME", "missing", "b"}, err("no such key")},
        {{"RENAMENX", "missing", "b"}, err("no such key")},
        {{"SET", "a", "3"}, kOk},
        {{"RENAMENX", "a", "b"}, integer(0)},
        {{"GET", "a"}, bulk("3")},
        {{"RENAMENX", "a", "c"}, integer(1)},
        {{"RENAME", "c", "c"}, kOk},  // onto itself: nothing changes
        {{"GET", "c"}, bulk("3")},
        {{"RENAMENX", "c", "c"}, integer(0)},
        {{"COPY", "c", "b"}, integer(0)},
        {{"COPY", "c", "b", "REPLACE"}, integer(1)},
        {{"GET", "b"}, bulk("3")},
        {{"COPY", "missing", "x"}, integer(-1)},
        {{"COPY", "c", "x", "DB", "1"}, err("DB index is out of range")},
        {{"COPY", "c", "x", "DB", "zero"}, err("DB index is out of range")},
        {{"COPY", "c", "x", "DB"}, err("syntax error")},
        {{"COPY", "c", "x", "FOO"}, err("syntax error")},
        {{"EXISTS", "x"}, integer(0)},
        {{"COPY", "c", "x", "db", "0"}, integer(1)},
        {{"COPY", "c", "c", "REPLACE"}, integer(0)},  // onto itself
        {{"GET", "c"}, bulk("3")},
        {{"RPUSH", "l", "p", "q"}, integer(2)},
        {{"COPY", "l", "l2"}, integer(1)},
        {{"RPUSH", "l2", "r"}, integer(3)},
        {{"LLEN", "l"}, integer(2)},
        {{"SET", "t", "v", "EX", "100"}, kOk},
        {{"RENAME", "t", "t2"}, kOk},
        {{"TTL", "t2"}, integer(100)},
        {{"COPY", "t2", "t3"}, integer(1)},
        {{"TTL", "t3"}, integer(100)},
    };
    run_table(client, cases);
}

TEST_F(KeyCommands, RandomkeyDbsizeFlush) {
    // RANDOMKEY is asked only while there is no key or a single one, since only then is its reply
    // fixed. A word other than SYNC or ASYNC is refused before anything is removed, so DBSIZE
    // stays at 3. The accepted words work in either case, and more than one may be given.
    const exchange cases[] = {
        {{"RANDOMKEY"}, kNil2},
        {{"SET", "only", "v"}, kOk},
        {{"RANDOMKEY"}, bulk("only")},
        {{"SET", "b", "v"}, kOk},
        {{"SET", "c", "v"}, kOk},
        {{"DBSIZE"}, integer(3)},
        {{"FLUSHDB", "now"}, err("syntax error")},
        {{"DBSIZE"}, integer(3)},
        {{"FLUSHALL", "ASYNC"}, kOk},
        {{"DBSIZE"}, integer(0)},
        {{"SET", "a", "v"}, kOk},
        {{"FLUSHDB", "sync", "async"}, kOk},
        {{"DBSIZE"}, integer(0)},
        {{"FLUSHALL"}, kOk},
    };
    run_table(client, cases);
}

TEST_F(KeyCommands, Protocol3Forms) {
    use_protocol3(client);
    // Only the nil of RANDOMKEY looks different in protocol 3. KEYS and SCAN still answer with
    // plain arrays, and a whole number such as the SCAN cursor stays a bulk string.
    const exchange cases[] = {
        {{"KEYS", "*"}, "*0\r\n"},
        {{"RANDOMKEY"}, kNil3},
        {{"SET", "a", "v"}, kOk},
        {{"KEYS", "*"}, "*1\r\n" + bulk("a")},
        {{"SCAN", "0"}, "*2\r\n$1\r\n0\r\n*1\r\n" + bulk("a")},
        {{"TYPE", "a"}, "+string\r\n"},
    };
    run_table(client, cases);
}

TEST_F(KeyCommands, BinaryKeys) {
    // The explicit length of 3 keeps the zero byte and the x after it. The key "k" is set beside
    // it and deleted again: if names ended at the zero byte, both would be one key and the
    // following EXISTS would give 0. The last row also needs the star to match a zero byte.
    const std::string key("k\0x", 3);
    const exchange cases[] = {
        {{"SET", key, "v"}, kOk},
        {{"SET", "k", "w"}, kOk},
        {{"DEL", "k"}, integer(1)},
        {{"EXISTS", key}, integer(1)},
        {{"RANDOMKEY"}, bulk(key)},
        {{"SCAN", "0"}, "*2\r\n$1\r\n0\r\n*1\r\n" + bulk(key)},
        {{"RENAME", key, std::string("r\0", 2)}, kOk},
        {{"KEYS", "r*"}, "*1\r\n" + bulk(std::string("r\0", 2))},
    };
    run_table(client, cases);
}

TEST_F(KeyCommands, UnlinkTouchAndExpiryTimes) {
    // One fixed time an hour ahead is used in both protocol runs, so the replies can be compared
    // exactly however long the runs take.
    const std::string at = std::to_string(tolve::current_time_ms() + 3600 * 1000);
    // UNLINK counts removed keys, so a given twice adds 1, but TOUCH counts matching arguments, so
    // there it adds 2 and the total with l is 3. Times given in seconds are stored in
    // milliseconds: 4000000000 is read back as 4000000000000. PEXPIREAT accepts the largest 64-bit
    // number, because it neither multiplies nor adds. The push to l answers 1 in both runs only if
    // l is absent when each begins.
    const exchange cases[] = {
        {{"UNLINK"}, wrong_args("unlink")},
        {{"TOUCH"}, wrong_args("touch")},
        {{"EXPIRETIME"}, wrong_args("expiretime")},
        {{"PEXPIRETIME", "a", "b"}, wrong_args("pexpiretime")},
        {{"SET", "a", "1"}, kOk},
        {{"SET", "b", "2"}, kOk},
        {{"UNLINK", "a", "a", "b", "nope"}, integer(2)},
        {{"EXISTS", "a", "b"}, integer(0)},
        {{"UNLINK", "a"}, integer(0)},
        {{"SET", "a", "1"}, kOk},
        {{"RPUSH", "l", "x"}, integer(1)},
        {{"TOUCH", "a", "a", "l", "nope"}, integer(3)},
        {{"EXPIRETIME", "nope"}, integer(-2)},
        {{"PEXPIRETIME", "nope"}, integer(-2)},
        {{"EXPIRETIME", "a"}, integer(-1)},
        {{"PEXPIRETIME", "l"}, integer(-1)},
        {{"PEXPIREAT", "l", at}, integer(1)},
        {{"PEXPIRETIME", "l"}, ":" + at + "\r\n"},
        {{"EXPIRETIME", "l"}, integer(std::stoll(at) / 1000)},  // truncated, as EXPIREAT takes it
        {{"EXPIREAT", "a", "4000000000"}, integer(1)},
        {{"EXPIRETIME", "a"}, integer(4000000000)},
        {{"PEXPIRETIME", "a"}, integer(4000000000000)},
        {{"PEXPIREAT", "a", kInt64Max}, integer(1)},
        {{"PEXPIRETIME", "a"}, ":" + kInt64Max + "\r\n"},
    };
    run_table_in_both_protocols(client, cases);
}

// NX, XX, GT and LT in every combination that matters, against a key without
// an expiry (which counts as never expiring) and one with an expiry.
TEST_F(KeyCommands, ExpiryConditions) {
    const long long now = tolve::current_time_ms();
    // Absolute times counted from one fixed moment make "equal" testable: at(100) is the same
    // number in each row, while a relative EXPIRE would shift with the clock between two requests.
    const auto at = [now](long long s) { return std::to_string(now + s * 1000); };
    // Without an expiry GT fails and LT succeeds, because never expiring counts as later than any
    // time; XX fails there, even together with LT. From then on the deadline goes 100, 200, 150,
    // 250, and each refused row in between leaves it alone. After PERSIST, NX succeeds and sets
    // 400. The final row still reads the largest value, so none of the rejected requests changed
    // it.
    const exchange cases[] = {
        {{"SET", "k", "v"}, kOk},
        {{"EXPIRE", "k", "100", "XX"}, integer(0)},
        {{"EXPIRE", "k", "100", "GT"}, integer(0)},
        {{"EXPIRE", "k", "100", "XX", "LT"}, integer(0)},
        {{"PEXPIRETIME", "k"}, integer(-1)},
        {{"PEXPIREAT", "k", at(100), "lt"}, integer(1)},
        {{"PEXPIRETIME", "k"}, ":" + at(100) + "\r\n"},
        {{"PEXPIREAT", "k", at(200), "NX"}, integer(0)},
        {{"PEXPIREAT", "k", at(100), "GT"}, integer(0)},  // equal is not greater
        {{"PEXPIREAT", "k", at(50), "GT"}, integer(0)},
        {{"PEXPIREAT", "k", at(200), "XX", "GT"}, integer(1)},
        {{"PEXPIREAT", "k", at(300), "LT"}, integer(0)},
        {{"PEXPIREAT", "k", at(150), "Lt"}, integer(1)},
        {{"PEXPIREAT", "k", at(250), "XX"}, integer(1)},
        {{"PEXPIRETIME", "k"}, ":" + at(250) + "\r\n"},
        {{"PERSIST", "k"}, integer(1)},
        {{"PEXPIREAT", "k", at(400), "NX"}, integer(1)},
        {{"PEXPIRETIME", "k"}, ":" + at(400) + "\r\n"},
        {{"EXPIRE", "nope", "10", "NX"}, integer(0)},
        {{"PEXPIREAT", "k", kInt64Max, "GT"}, integer(1)},
        {{"PEXPIREAT", "k", kInt64Max, "GT"}, integer(0)},
        // Errors: the option words are judged before the time.
        {{"EXPIRE", "k", "10", "NX", "XX"}, err("NX and XX, GT or LT options at the same time are not compatible")},
        {{"PEXPIRE", "k", "10", "GT", "nx"}, err("NX and XX, GT or LT options at the same time are not compatible")},
        {{"EXPIREAT", "k", "10", "NX", "LT"}, err("NX and XX, GT or LT options at the same time are not compatible")},
        {{"EXPIRE", "k", "10", "GT", "LT"}, err("GT and LT options at the same time are not compatible")},
        {{"EXPIRE", "k", "ten", "GT", "LT"}, err("GT and LT options at the same time are not compatible")},
        {{"EXPIRE", "k", "10", "XX", "FOO"}, kSyntax},
        {{"EXPIRE", "k", "ten", "XX"}, err("invalid expire time in 'expire' command")},
        {{"EXPIRE", "k", kInt64Max, "XX"}, err("invalid expire time in 'expire' command")},
        {{"PEXPIRE", "k", kInt64Max}, err("invalid expire time in 'pexpire' command")},
        {{"EXPIREAT", "k", kInt64Min, "LT"}, err("invalid expire time in 'expireat' command")},
        {{"PEXPIREAT", "k", "9223372036854775808"}, err("invalid expire time in 'pexpireat' command")},
        {{"PEXPIRETIME", "k"}, ":" + kInt64Max + "\r\n"},
    };
    run_table_in_both_protocols(client, cases);
}

// Every key that a whole SCAN iteration with these options returns.
std::set<std::string> scan_all(TestClient &c, const std::vector<std::string> &options) {
    std::set<std::string> found;
    std::string cursor = "0";
    // The limit on pages makes the loop end even if the cursor never comes back to 0, so such an
    // error shows up as a wrong result and not as a hanging test.
    for (int pages = 0; pages < 100; ++pages) {
        std::vector<std::string> request{"SCAN", cursor};
        request.insert(request.end(), options.begin(), options.end());
        const std::string reply = c.cmd(request);
        // The search starts at 4, behind the outer "*2" header, so it finds the end of the
        // cursor's length line. In "*2\r\n$1\r\n3\r\n*1\r\n" that is position 6; the cursor runs
        // from 8 to the next line end, and the key array starts at 11. The cursor may have any
        // number of digits.
        const size_t eol = reply.find("\r\n", 4);
        cursor = reply.substr(eol + 2, reply.find("\r\n", eol + 2) - eol - 2);
        for (const std::string &k : bulk_items(reply.substr(reply.find("\r\n", eol + 2) + 2))) found.insert(k);
        // 0 is both the first cursor sent and the one that ends the walk, so it can be tested only
        // after a reply has been read.
        if (cursor == "0") break;
    }
    return found;
}

TEST_F(KeyCommands, ScanByKind) {
    // Two kinds have a key with the prefix user: and one without it, so a test that combines MATCH
    // and TYPE can tell whether both filters were applied.
    const exchange setup[] = {
        {{"SET", "s1", "v"}, kOk},
        {{"SET", "user:s", "v"}, kOk},
        {{"RPUSH", "l", "x"}, integer(1)},
        {{"HSET", "h", "f", "v"}, integer(1)},
        {{"HSET", "user:h", "f", "v"}, integer(1)},
        {{"SADD", "st", "m"}, integer(1)},
        {{"ZADD", "z", "1", "m"}, integer(1)},
    };
    run_table(client, setup);
    using keys = std::set<std::string>;
    EXPECT_EQ(scan_all(client, {"TYPE", "string"}), (keys{"s1", "user:s"}));
    // The type name is accepted in capitals, and COUNT 1 spreads the two hashes over several
    // pages, so the cursor has to carry on correctly between keys of other kinds.
    EXPECT_EQ(scan_all(client, {"TYPE", "HASH", "COUNT", "1"}), (keys{"h", "user:h"}));
    EXPECT_EQ(scan_all(client, {"MATCH", "user:*", "TYPE", "hash"}), (keys{"user:h"}));
    // The filters are joined, not alternatives: the only list is l, which lacks the prefix, so
    // nothing is left.
    EXPECT_EQ(scan_all(client, {"TYPE", "list", "MATCH", "user:*"}), keys{});
    EXPECT_EQ(scan_all(client, {"COUNT", "2", "TYPE", "set"}), (keys{"st"}));
    EXPECT_EQ(scan_all(client, {"TYPE", "zset"}), (keys{"z"}));
    // The last TYPE wins, as the last MATCH does.
    EXPECT_EQ(scan_all(client, {"TYPE", "zset", "TYPE", "list"}), (keys{"l"}));
    // A page holds COUNT keys of the kind asked for, however many others lie between.
    const std::string page = client.cmd({"SCAN", "0", "TYPE", "string", "COUNT", "1"});
    // The outer header is "*2", so the first "*1" header is that of the key array. Cutting there
    // avoids any assumption about the cursor's length.
    EXPECT_EQ(bulk_items(page.substr(page.find("*1\r\n"))).size(), 1u) << page;
    const exchange errors[] = {
        {{"SCAN", "0", "TYPE", "strings"}, err("unknown type name")},
        {{"SCAN", "0", "TYPE", "none"}, err("unknown type name")},
        {{"SCAN", "0", "TYPE"}, kSyntax},
        {{"SCAN", "0", "COUNT", "5", "TYPE"}, kSyntax},
    };
    run_table(client, errors);
}

// MEMORY USAGE answers exactly what the key adds to used_memory, for every kind.
TEST_F(KeyCommands, MemoryUsageIsTheKeysCharge) {
    const std::vector<std::vector<std::string>> writes = {
        {"SET", "s", "hello"},
        {"SET", "big", std::string(1000, 'x')},
        {"RPUSH", "l", "a", "bb", "ccc"},
        {"HSET", "h", "f1", "v1", "f2", "v2"},
        {"SADD", "st", "a", "b", "c", "d", "e"},
        {"ZADD", "z", "1", "a", "2", "b"},
        {"SET", std::string("bin\0key", 7), std::string("v\0v", 3)},
    };
    // The server changes this counter while it handles requests, so it is read under the server's
    // lock. The lock is released on return, before the next request is sent; holding it longer
    // could block that request.
    const auto used = [this] {
        tolve::server_lock lock(tolve::s_mutex);
        return static_cast<long long>(tolve::s_dict->used_memory);
    };
    for (const auto &w : writes) {
        // Each write creates a new key, so the growth since this reading is the whole charge of
        // that key. Writing to an existing key would show only the difference.
        const long long before = used();
        // An error reply starts with a minus sign. A refused write would add nothing and make the
        // comparison below meaningless.
        ASSERT_NE(client.cmd(w)[0], '-') << w[0];
        EXPECT_EQ(client.cmd({"MEMORY", "USAGE", w[1]}), integer(used() - before)) << w[0];
        EXPECT_EQ(client.cmd({"memory", "usage", w[1], "SAMPLES", "0"}), integer(used() - before)) << w[0];
    }
    // The sum is 136 + 17 + 21 = 174: a fixed part, then the 1-byte key and the 5-byte value, each
    // with 16 added to its length. A change in how strings or entries are charged has to be
    // followed here.
    EXPECT_EQ(client.cmd({"MEMORY", "USAGE", "s"}), integer(136 + (1 + 16) + (5 + 16)));
    // SAMPLES must be followed by a number, although the loop above shows that the count doesn't
    // change the result. The unknown subcommand is repeated in the error as the client wrote it.
    const exchange cases[] = {
        {{"MEMORY", "USAGE", "nope"}, kNil2},
        {{"MEMORY", "USAGE", "s", "SAMPLES", "x"}, kNotInteger},
        {{"MEMORY", "USAGE", "s", "SAMPLES"}, kSyntax},
        {{"MEMORY", "USAGE", "s", "FOO", "1"}, kSyntax},
        {{"MEMORY", "USAGE"}, wrong_args("memory|usage")},
        {{"MEMORY"}, wrong_args("memory")},
        {{"MEMORY", "DOCTOR"}, err("unknown subcommand 'DOCTOR'. Try MEMORY HELP.")},
        {{"MEMORY", "HELP"}, "*2\r\n" + bulk("MEMORY USAGE <key> [SAMPLES <count>]") + bulk("MEMORY HELP")},
        {{"SET", "short", "v", "PX", "1"}, kOk},
    };
    // The clock must exist before the table runs, because the last row gives short a lifetime of 1
    // ms. With time under the test's control, the single step below is enough to reach that
    // deadline.
    test_clock clock{tolve::current_time_ms()};
    run_table(client, cases);
    // An expired key has no size, even before the sweep removed it.
    clock.advance(1);
    EXPECT_EQ(client.cmd({"MEMORY", "USAGE", "short"}), kNil2);
    use_protocol3(client);
    EXPECT_EQ(client.cmd({"MEMORY", "USAGE", "nope"}), kNil3);
    EXPECT_EQ(client.cmd({"MEMORY", "USAGE", "s"}), integer(136 + (1 + 16) + (5 + 16)));
}

// Fixture for the tests that read back what the server logged: they send commands, stop the server
// and then parse the file named by log.
class KeyLog : public LoggedServerTest {};

TEST_F(KeyLog, RecordsWrittenByKeyCommands) {
    // The server turns relative times into absolute ones at a moment the test can't see, so the
    // time is taken before and after the table to bracket it.
    const long long before = tolve::current_time_ms();
    const exchange cases[] = {
        {{"SET", "a", "1"}, kOk},
        {{"DEL", "nope"}, integer(0)},                       // nothing deleted: no record
        {{"EXPIRE", "nope", "5"}, integer(0)},               // no key: no record
        {{"EXPIRE", "a", "5"}, integer(1)},                  // EXPIRE + PEXPIREAT
        {{"PEXPIREAT", "a", "99999999999999"}, integer(1)},  // already absolute: one record
        {{"PERSIST", "a"}, integer(1)},
        {{"PERSIST", "a"}, integer(0)},
        {{"RENAME", "a", "a"}, kOk},  // no change: no record
        {{"RENAME", "a", "b"}, kOk},
        {{"COPY", "b", "c"}, integer(1)},
        {{"EXISTS", "b"}, integer(1)},
        {{"flushall", "ASYNC"}, kOk},
        {{"SET", std::string("k\0z", 3), "v"}, kOk},
        {{"PEXPIRE", std::string("k\0z", 3), "60000"}, integer(1)},
    };
    run_table(client, cases);
    const long long after = tolve::current_time_ms();
    // The server is stopped before the log is read, so no record can still be on its way.
    server.stop();
    const auto r = read_log_records(log);
    using rec = std::vector<std::string>;
    // Two expiries with relative times give two records each; SET twice, PEXPIREAT, PERSIST,
    // RENAME, COPY and flushall give one each, which makes 4 + 7 = 11. Calls that changed nothing
    // or only read add none. The count is asserted because the indexes below would otherwise run
    // past the end.
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r[0], (rec{"SET", "a", "1"}));
    EXPECT_EQ(r[1], (rec{"EXPIRE", "a", "5"}));
    ASSERT_EQ(r[2].size(), 3u);
    EXPECT_EQ(r[2][0], "PEXPIREAT");
    // The deadline is 5 seconds after the moment the command ran, and that moment lies between the
    // two readings.
    EXPECT_GE(std::stoll(r[2][2]), before + 5000);
    EXPECT_LE(std::stoll(r[2][2]), after + 5000);
    EXPECT_EQ(r[3], (rec{"PEXPIREAT", "a", "99999999999999"}));
    EXPECT_EQ(r[4], (rec{"PERSIST", "a"}));
    EXPECT_EQ(r[5], (rec{"RENAME", "a", "b"}));
    EXPECT_EQ(r[6], (rec{"COPY", "b", "c"}));
    // The record keeps the client's lower-case spelling but drops the ASYNC option.
    EXPECT_EQ(r[7], (rec{"flushall"}));
    // Binary keys reach the log whole, in the data record and the expiry record.
    EXPECT_EQ(r[8], (rec{"SET", std::string("k\0z", 3), "v"}));
    EXPECT_EQ(r[9], (rec{"PEXPIRE", std::string("k\0z", 3), "60000"}));
    ASSERT_EQ(r[10].size(), 3u);
    EXPECT_EQ(r[10][1], std::string("k\0z", 3));
}

// A conditional expiry is recorded as the absolute time it left, never as
// the condition, and UNLINK as itself; a condition that fails writes nothing.
TEST_F(KeyLog, ConditionalExpiryIsRecordedAsItsOutcome) {
    const exchange cases[] = {
        {{"SET", "a", "1"}, kOk},
        {{"EXPIRE", "a", "100", "XX"}, integer(0)},
        {{"EXPIRE", "a", "100", "NX"}, integer(1)},
        {{"PEXPIREAT", "a", "99999999999999", "GT"}, integer(1)},
        {{"UNLINK", "a"}, integer(1)},
    };
    run_table(client, cases);
    server.stop();
    const auto r = read_log_records(log);
    // The four are SET, one record for the NX expiry, one for the GT expiry, and UNLINK. The
    // refused XX adds nothing.
    ASSERT_EQ(r.size(), 4u);
    ASSERT_EQ(r[1].size(), 3u);
    // Unlike a plain EXPIRE, which is logged as sent and then as PEXPIREAT, the conditional form
    // leaves only the absolute record. Replaying it therefore doesn't depend on whether the
    // condition would hold at that time.
    EXPECT_EQ(r[1][0], "PEXPIREAT");
    EXPECT_EQ(r[1][1], "a");
    EXPECT_EQ(r[2], (std::vector<std::string>{"PEXPIREAT", "a", "99999999999999"}));
    EXPECT_EQ(r[3], (std::vector<std::string>{"UNLINK", "a"}));
}

}  // namespace

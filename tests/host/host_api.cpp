// The host inspection functions on the server's keyspace without the
// network: JSON texts and their limits, the "nothing" answers without a
// keyspace, null arguments, log records and per-thread results.
#include "host/host_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"
#include "log_records.h"
#include "persistence/aof.h"
#include "server/state.h"
#include "server/stats.h"
#include "test_clock.h"
#include "test_server.h"

// The C codes, with keys that may hold any bytes.
using namespace tolve::c_api;

namespace tolve {
namespace {

using namespace std::string_literals;
using test::LocalKeyspace;
using test::log_record;
using test::read_log_records;
using test::TempDir;

// Takes s_mutex itself, so call it only where the test does not hold that lock. It writes straight
// to the dictionary and leaves no log record. A failed ASSERT here ends only this helper; the
// calling test runs on.
void put(std::string_view key, std::string_view value) {
    server_lock lock(s_mutex);
    ASSERT_EQ(dict_set_string(s_dict, key, value.data(), value.size(), 0), 0);
}

// Splits a JSON array of strings at its top-level separators (the tests'
// keys hold no commas).
std::vector<std::string> entries(std::string_view json) {
    std::vector<std::string> out;
    // Text that is no array comes back as one marker entry, so the caller's comparison fails and
    // shows it. "[]" gives an empty vector.
    if (json.size() < 2 || json.front() != '[' || json.back() != ']') return {"<not an array>"};
    json = json.substr(1, json.size() - 2);
    while (!json.empty()) {
        const size_t comma = json.find(',');
        out.emplace_back(json.substr(0, comma));
        // The last entry has no comma after it. Without this break, npos + 1 would wrap to 0,
        // nothing would be removed and the loop would never end.
        if (comma == std::string_view::npos) break;
        json.remove_prefix(comma + 1);
    }
    // Sorted, so the tests do not depend on the order in which the keyspace lists its keys;
    // expected lists must be written in byte order.
    std::sort(out.begin(), out.end());
    return out;
}

// Log records written while a log at a fresh path is open.
class LoggedKeyspace {
  public:
    // path_ is built from dir_, so dir_ must stay declared before it: members are initialized in
    // declaration order.
    LoggedKeyspace() : path_(dir_.file("log")) {
        server_lock lock(s_mutex);
        EXPECT_TRUE(aof_open(path_.c_str()));
    }
    // The log is closed in the body, before the members go: path_, then dir_, then keyspace_. The
    // lock is also released before that.
    ~LoggedKeyspace() {
        server_lock lock(s_mutex);
        aof_close();
    }
    // Reads the file while the log is still open, so a test can check the records between two
    // calls.
    std::vector<log_record> records() const { return read_log_records(path_); }

  private:
    LocalKeyspace keyspace_;
    TempDir dir_;
    std::string path_;
};

TEST(HostKeysJson, EscapesQuotesBackslashesAndControlBytes) {
    LocalKeyspace ks;
    put("a", "1");
    put("q\"q", "1");
    put("t\tt", "1");
    put("n\nr\rb\\", "1");
    // Of these bytes only \x01 and \x1f, below 0x20, are escaped; \x7f, \x80 and \xff pass through
    // unchanged.
    put("\x01\x1f\x7f\x80\xff", "1");
    put("z\0z"s, "1");
    EXPECT_EQ(entries(tolve_get_keys_json(nullptr)),
              (std::vector<std::string>{"\"\\u0001\\u001f\x7f\x80\xff\"", "\"a\"", "\"n\\nr\\rb\\\\\"", "\"q\\\"q\"",
                                        "\"t\\tt\"", "\"z\\u0000z\""}));
}

TEST(HostKeysJson, PatternSelectsAndNothingGivesAnEmptyArray) {
    LocalKeyspace ks;
    put("user:1", "a");
    put("user:2", "b");
    put("other", "c");
    EXPECT_EQ(entries(tolve_get_keys_json("user*")), (std::vector<std::string>{"\"user:1\"", "\"user:2\""}));
    EXPECT_EQ(std::string(tolve_get_keys_json("nomatch*")), "[]");
    EXPECT_EQ(entries(tolve_get_keys_json(nullptr)).size(), 3u);
}

TEST(HostKeysJson, KeysThatDoNotFitAreLeftOut) {
    LocalKeyspace ks;
    // "[" + quote + key + quote + "]" must leave room for a separator too.
    const size_t largest = kKeysJsonSize - 1 - 1 - 4;
    // The result is the key plus two quotes and two brackets, which is kKeysJsonSize - 2. The two
    // bytes left over are for the separator and the terminating zero.
    put(std::string(largest, 'x'), "1");
    EXPECT_EQ(std::strlen(tolve_get_keys_json(nullptr)), largest + 4);

    // This second keyspace is made while ks is still alive. The "[]" below also shows that the
    // calls now see only the newer one, not the key that fitted.
    LocalKeyspace only_too_large;
    put(std::string(largest + 1, 'x'), "1");
    EXPECT_EQ(std::string(tolve_get_keys_json(nullptr)), "[]");
    // An escaped key counts with its escapes.
    LocalKeyspace escaped;
    // Each quote takes two bytes once escaped, so largest / 2 + 1 of them need at least largest +
    // 1 bytes, although the raw key is only about half the limit.
    put(std::string(largest / 2 + 1, '"'), "1");
    EXPECT_EQ(std::string(tolve_get_keys_json(nullptr)), "[]");

    LocalKeyspace first_too_large;
    // A key that is too large is skipped and does not end the listing: both short keys must appear
    // whatever the order.
    put(std::string(largest + 1, 'x'), "1");
    put("b", "1");
    put("c", "1");
    EXPECT_EQ(entries(tolve_get_keys_json(nullptr)), (std::vector<std::string>{"\"b\"", "\"c\""}));
    EXPECT_EQ(tolve_get_keys_json(nullptr)[1], '"');  // no separator before the first entry written
}

TEST(HostKeyInfo, NamesTheKindAndCountsItsElements) {
    LocalKeyspace ks;
    put("s", "hello");
    {
        // The lock covers only the direct dictionary calls; the block ends before the host
        // functions are called.
        server_lock lock(s_mutex);
        for (const char *e : {"a", "b", "c"}) dict_rpush(s_dict, "l", e, 1);
        dict_hset(s_dict, "h", "f", 1, "v", 1);
        const char *members[] = {"x", "y"};
        const uint64_t lens[] = {1, 1};
        dict_sadd(s_dict, "set", 2, members, lens);
        double out = 0;
        dict_zadd(s_dict, "z", 0, "m", 1, &out, 1.5);
    }
    // For a string the number is its length in bytes; for the other kinds it counts elements. A
    // missing key gives "none 0", while a null key gives an empty text.
    EXPECT_STREQ(tolve_key_info("s"), "string 5");
    EXPECT_STREQ(tolve_key_info("l"), "list 3");
    EXPECT_STREQ(tolve_key_info("h"), "hash 1");
    EXPECT_STREQ(tolve_key_info("set"), "set 2");
    EXPECT_STREQ(tolve_key_info("z"), "zset 1");
    EXPECT_STREQ(tolve_key_info("missing"), "none 0");
    EXPECT_STREQ(tolve_key_info(nullptr), "");
}

TEST(HostGetValue, CopiesTextValuesOnly) {
    LocalKeyspace ks;
    put("s", "hello");
    // An empty value reads back as nullptr, just like a missing key or a list, so this call alone
    // cannot tell them apart.
    put("empty", "");
    // All five bytes are stored, but the result is a C string, so the caller sees only "ab".
    put("nul", "ab\0cd"s);
    // Must stay longer than kValueSize - 1, or the check below would no longer show the cut. One
    // byte of the buffer goes to the terminating zero.
    put("big", std::string(70000, 'v'));
    {
        server_lock lock(s_mutex);
        dict_rpush(s_dict, "l", "a", 1);
    }
    EXPECT_STREQ(tolve_get_value("s"), "hello");
    EXPECT_EQ(tolve_get_value("empty"), nullptr);
    EXPECT_STREQ(tolve_get_value("nul"), "ab");
    EXPECT_EQ(std::string(tolve_get_value("big")), std::string(kValueSize - 1, 'v'));
    EXPECT_EQ(tolve_get_value("l"), nullptr);
    EXPECT_EQ(tolve_get_value("missing"), nullptr);
    EXPECT_EQ(tolve_get_value(nullptr), nullptr);
}

TEST(HostWithoutKeyspace, ReportsNothingUntilASetCreatesOne) {
    {
        server_lock lock(s_mutex);
        // Relies on earlier tests in the same process having left no keyspace behind.
        ASSERT_EQ(s_dict, nullptr);
    }
    EXPECT_STREQ(tolve_get_keys_json(nullptr), "[]");
    EXPECT_STREQ(tolve_key_info("k"), "none 0");
    EXPECT_EQ(tolve_get_value("k"), nullptr);
    EXPECT_EQ(tolve_del_key("k"), 0);

    EXPECT_EQ(tolve_set_value("k", "v", 0), 0);
    EXPECT_STREQ(tolve_get_value("k"), "v");
    EXPECT_STREQ(tolve_get_keys_json(nullptr), "[\"k\"]");
    server_lock lock(s_mutex);
    ASSERT_NE(s_dict, nullptr);
    EXPECT_EQ(s_dict->maxmemory_mb, 0);
    // No LocalKeyspace owns the keyspace that the set created, so the test destroys it and clears
    // the pointer for the tests that follow.
    dict_destroy(s_dict);
    s_dict = nullptr;
}

TEST(HostSetValue, StoresLogsAndReportsNullArguments) {
    LoggedKeyspace ks;
    EXPECT_EQ(tolve_set_value("k", "v", 10), 0);
    EXPECT_EQ(tolve_set_value("p", "plain", 0), 0);
    // A negative lifetime acts like 0: the key is stored without expiry and its record carries no
    // EX.
    EXPECT_EQ(tolve_set_value("n", "negative", -5), 0);
    int64_t at_ms = 0;
    {
        server_lock lock(s_mutex);
        EXPECT_EQ(dict_ttl(s_dict, "k"), 10);
        EXPECT_EQ(dict_ttl(s_dict, "p"), -1);
        EXPECT_EQ(dict_ttl(s_dict, "n"), -1);
        // The exact expiry depends on the clock, so it is read from the entry. The PEXPIREAT
        // record must carry this same absolute time, because EX 10 alone would count from whenever
        // it is replayed.
        at_ms = find_entry(s_dict, "k")->expire_at_ms;
    }
    EXPECT_EQ(ks.records(), (std::vector<log_record>{{"SET", "k", "v", "EX", "10"},
                                                     {"PEXPIREAT", "k", std::to_string(at_ms)},
                                                     {"SET", "p", "plain"},
                                                     {"SET", "n", "negative"}}));

    // Cleared before each call, so that a message left by an earlier one cannot satisfy the check.
    set_last_error("");
    EXPECT_EQ(tolve_set_value(nullptr, "v", 0), -1);
    EXPECT_STREQ(tolve_last_error(), "Invalid key or value parameter");
    set_last_error("");
    EXPECT_EQ(tolve_set_value("k", nullptr, 0), -1);
    EXPECT_STREQ(tolve_last_error(), "Invalid key or value parameter");
    EXPECT_EQ(ks.records().size(), 4u);
}

TEST(HostSetValue, AValueThatCanNeverFitTheLimitChangesNothing) {
    LocalKeyspace ks(1);
    put("other", "kept");
    // At 2 MiB the value alone exceeds the 1 MiB limit, so evicting other keys could not make room
    // and "other" must survive.
    const std::string huge(2 * 1048576, 'h');
    set_last_error("");
    EXPECT_EQ(tolve_set_value("huge", huge.c_str(), 0), -1);
    EXPECT_STREQ(tolve_last_error(), "OOM command not allowed when used memory > 'maxmemory'.");
    EXPECT_STREQ(tolve_get_value("other"), "kept");
    EXPECT_EQ(tolve_get_value("huge"), nullptr);
    EXPECT_EQ(tolve_set_value("small", "fits", 0), 0);
}

TEST(HostDelKey, DeletesAndLogsOnlyRealDeletions) {
    LoggedKeyspace ks;
    put("k", "v");
    EXPECT_EQ(tolve_del_key("missing"), 0);
    EXPECT_EQ(tolve_del_key(nullptr), 0);
    // Still empty although "k" exists, because put bypasses the log.
    EXPECT_TRUE(ks.records().empty());
    EXPECT_EQ(tolve_del_key("k"), 1);
    EXPECT_EQ(tolve_del_key("k"), 0);
    EXPECT_EQ(ks.records(), (std::vector<log_record>{{"DEL", "k"}}));
}

TEST(HostWrites, AFailedLogWriteIsReportedNotAcknowledged) {
    LocalKeyspace ks;
    {
        server_lock lock(s_mutex);
        // On Linux /dev/full opens normally but every write to it fails with "no space left", so
        // the error appears at the first record and not at the open.
        ASSERT_TRUE(aof_open("/dev/full"));
    }
    set_last_error("");
    // Here -1 does not mean that nothing changed: the value is already in the keyspace, as the
    // read further down shows.
    EXPECT_EQ(tolve_set_value("k", "v", 0), -1);
    EXPECT_STREQ(tolve_last_error(), "Failed to write the command log");
    // From then on the log is failing: changes are refused before they run.
    set_last_error("");
    EXPECT_EQ(tolve_del_key("k"), -1);
    EXPECT_STREQ(tolve_last_error(),
                 "command log is failing: data-changing commands are refused until it can be written");
    // Reads still work while the log is failing, and the refused delete left the key in place.
    EXPECT_STREQ(tolve_get_value("k"), "v");
    server_lock lock(s_mutex);
    // The failure was taken: the next command is not blamed for it.
    EXPECT_FALSE(aof_take_write_failure());
    aof_close();
}

TEST(HostStatsJson, ReportsCountersAndNoUptimeBeforeAStart) {
    {
        server_lock lock(s_mutex);
        // These counters are shared by the whole process, so they are set to known values. A start
        // time of 0 must give uptime 0, not the time since the epoch.
        s_start_time_ms = 0;
        s_ops_last_sec = 3;
        s_client_count = 0;
        s_total_commands = 7;
    }
    EXPECT_STREQ(tolve_get_stats_json(),
                 "{\"ops_per_sec\":3,\"total_keys\":0,\"memory_used_bytes\":0,\"hits\":0,\"misses\":0,"
                 "\"uptime\":0,\"connected_clients\":0,\"total_commands\":7,\"maxmemory\":0,\"evicted_keys\":0,"
                 "\"version\":\"1.3.2\",\"status\":\"running\"}");

    LocalKeyspace ks(1);
    put("k", "v");
    uint64_t memory = 0;
    {
        server_lock lock(s_mutex);
        uint64_t len = 0;
        // One lookup that finds its key and one that does not give the single hit and single miss
        // expected below.
        dict_get_string(s_dict, "k", &len);
        dict_get_string(s_dict, "missing", &len);
        memory = s_dict->used_memory;
        // 5500 ms is reported as 5 whole seconds, and the half second leaves slack before the text
        // would say 6.
        s_start_time_ms = current_time_ms() - 5500;
        s_client_count = 2;
    }
    EXPECT_EQ(std::string(tolve_get_stats_json()),
              "{\"ops_per_sec\":3,\"total_keys\":1,\"memory_used_bytes\":" + std::to_string(memory) +
                  ",\"hits\":1,\"misses\":1,\"uptime\":5,\"connected_clients\":2,\"total_commands\":7,"
                  "\"maxmemory\":1048576,\"evicted_keys\":0,\"version\":\"1.3.2\",\"status\":\"running\"}");

    // Two values that do not fit the limit together: the older keys go,
    // least recently used first.
    test::test_clock clock(current_time_ms());
    // One value of 716800 bytes fits under 1048576, two do not. Storing "a" therefore keeps "k";
    // storing "b" evicts "k", which frees too little, and then "a". That leaves one key and two
    // evictions.
    const std::string big(700 * 1024, 'b');
    // The clock moves before each put so that the keys have distinct ages to be ordered by.
    clock.advance(1);
    put("a", big);
    clock.advance(1);
    put("b", big);
    EXPECT_NE(std::string(tolve_get_stats_json()).find(",\"total_keys\":1,"), std::string::npos);
    EXPECT_NE(std::string(tolve_get_stats_json()).find(",\"evicted_keys\":2,"), std::string::npos);
}

TEST(HostResults, EachThreadKeepsItsOwnText) {
    LocalKeyspace ks;
    put("a", "first");
    put("b", "second");
    const char *mine = tolve_get_value("a");
    const char *theirs = nullptr;
    std::string seen;
    std::thread other([&] {
        theirs = tolve_get_value("b");
        // Copied inside the thread, because its result buffer may not outlive it.
        seen = theirs;
    });
    other.join();
    EXPECT_NE(mine, theirs);
    EXPECT_STREQ(mine, "first");
    EXPECT_EQ(seen, "second");
    // The same thread's next call reuses its buffer.
    EXPECT_EQ(tolve_get_value("b"), mine);
    // The earlier pointer now shows the new text, so a caller that needs a result after its next
    // call must copy it first.
    EXPECT_STREQ(mine, "second");
}

}  // namespace
}  // namespace tolve

// The shared argument helpers: expiry arithmetic at the edges of the 64-bit
// range, expiry option scanning, and the memory-limit refusal.
#include "commands/args.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "test_server.h"

namespace {

using namespace tolve;

// Takes whatever a helper wrote into the shared reply buffer.
std::string take_reply() {
    std::string out = std::move(s_rb.data);
    // A moved-from string is valid but has no promised content, so clear() makes the buffer surely
    // empty. Otherwise one check could see the reply of an earlier one.
    s_rb.data.clear();
    return out;
}

TEST(ExpireAtFrom, EdgesOfTheRange) {
    struct row {
        int64_t value, unit_ms;
        bool absolute;
        int64_t now;
        bool ok;
        int64_t at;
    };
    // Relative rows expect now + value * unit_ms: 10 * 1000 + 1000 = 11000. Absolute rows leave
    // now out of the sum but must still end up later than it, so 1 * 1000 against now = 1000 is
    // refused. INT64_MAX - 1000 with now = 1000 lands exactly on INT64_MAX, the largest time
    // accepted.
    const row rows[] = {
        {1, 1, false, 1000, true, 1001},
        {500, 1, false, 1000, true, 1500},
        {10, 1000, false, 1000, true, 11000},
        {0, 1000, false, 1000, false, 0},
        {-1, 1, false, 1000, false, 0},
        {INT64_MAX / 1000, 1000, false, 0, true, INT64_MAX / 1000 * 1000},
        {INT64_MAX / 1000 + 1, 1000, false, 0, false, 0},  // seconds to ms overflows
        {INT64_MAX - 999, 1, false, 1000, false, 0},       // now + ms overflows
        {INT64_MAX - 1000, 1, false, 1000, true, INT64_MAX},
        {1001, 1, true, 1000, true, 1001},
        {1000, 1, true, 1000, false, 0},  // now is not the future
        {2, 1000, true, 1000, true, 2000},
        {1, 1000, true, 1000, false, 0},
        {INT64_MIN, 1000, true, 1000, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.value) + " x " + std::to_string(r.unit_ms));
        int64_t at = 0;
        EXPECT_EQ(expire_at_from(r.value, r.unit_ms, r.absolute, r.now, &at), r.ok);
        // The time is compared only for accepted rows; nothing is fixed about it after a refusal.
        if (r.ok) {
            EXPECT_EQ(at, r.at);
        }
    }
}

struct scan_result {
    std::string reply;
    expiry_request req;
    size_t last_index = 0;
};

// Feeds one request through all the words, so a later word acts on what earlier ones left in it.
scan_result scan_all(const std::vector<std::string_view> &args, unsigned accepted) {
    scan_result out;
    const argv_t argv(args);
    for (size_t i = 0; i < argv.size(); ++i) {
        // The scan itself moves i from a timed word to its value. In {"ex", "10", "KeepTtl"} it
        // takes i from 0 to 1, and ++i then reaches KeepTtl.
        const option_scan s = scan_expiry_option(argv, i, accepted, out.req);
        out.last_index = i;
        // Both an error and a word that is not accepted stop the loop; only the error leaves text
        // in the reply.
        if (s != option_scan::consumed) break;
    }
    out.reply = take_reply();
    return out;
}

TEST(ScanExpiryOption, WordsValuesAndErrors) {
    constexpr unsigned kAll = kExpiryEx | kExpiryPx | kExpiryExat | kExpiryPxat | kExpiryKeepTtl | kExpiryPersist;
    scan_result r = scan_all({"ex", "10", "KeepTtl"}, kAll);
    EXPECT_EQ(r.reply, "");
    EXPECT_EQ(r.req.mode, expiry_request::kind::timed);
    // KEEPTTL sets its own flag and leaves the timed mode standing.
    EXPECT_TRUE(r.req.keep_ttl);
    EXPECT_EQ(r.req.value, 10);
    EXPECT_EQ(r.req.unit_ms, 1000);
    EXPECT_FALSE(r.req.absolute);

    r = scan_all({"PX", "10", "PXAT", "123"}, kAll);  // the later timed word wins
    EXPECT_EQ(r.req.value, 123);
    EXPECT_EQ(r.req.unit_ms, 1);
    EXPECT_TRUE(r.req.absolute);

    r = scan_all({"EX", "5", "PERSIST"}, kAll);
    EXPECT_EQ(r.req.mode, expiry_request::kind::persist);

    r = scan_all({"EX"}, kAll);
    EXPECT_EQ(r.reply, "-ERR syntax error\r\n");
    r = scan_all({"EX", "1.5"}, kAll);
    EXPECT_EQ(r.reply, "-ERR value is not an integer or out of range\r\n");
    // A value that fails to parse must not leave the request marked as timed.
    EXPECT_EQ(r.req.mode, expiry_request::kind::none);

    r = scan_all({"PXAT", "1"}, kExpiryEx | kExpiryPx);  // not accepted: left to the caller
    EXPECT_EQ(r.reply, "");
    EXPECT_EQ(r.last_index, 0u);
    EXPECT_EQ(r.req.mode, expiry_request::kind::none);
}

TEST(ResolveExpiry, InvalidTimeNamesTheCommand) {
    expiry_request req;
    req.mode = expiry_request::kind::timed;
    req.value = 0;
    req.unit_ms = 1000;
    int64_t at = 0;
    // 0 * 1000 + 1000 equals now, which is not in the future.
    EXPECT_FALSE(resolve_expiry(req, "getex", 1000, &at));
    EXPECT_EQ(take_reply(), "-ERR invalid expire time in 'getex' command\r\n");
    req.value = 3;
    EXPECT_TRUE(resolve_expiry(req, "getex", 1000, &at));
    EXPECT_EQ(at, 4000);
    EXPECT_EQ(take_reply(), "");
}

TEST(OomRefused, OnlyWhenTheKeyAloneExceedsTheLimit) {
    test::LocalKeyspace keyspace(1);  // 1 MiB
    // Declared after the keyspace, the lock is destroyed first, so the mutex is free again when
    // the keyspace is torn down.
    server_lock lock(s_mutex);
    const uint64_t limit = 1048576;
    // Beside the key the keyspace always charges its header and bucket array.
    const uint64_t beside = kDictHeader + kInitialBuckets * kBucketSlot;
    // The 3 is the length of the key "abc".
    const uint64_t fits = limit - beside - kKeyRecordCharge - blob_charge(3);  // everything == limit
    EXPECT_FALSE(oom_refused_locked("abc", {TYPE_STRING, fits, 0, true}));
    EXPECT_EQ(take_reply(), "");
    EXPECT_TRUE(oom_refused_locked("abc", {TYPE_STRING, fits + 1, 0, true}));
    EXPECT_EQ(take_reply(), "-OOM command not allowed when used memory > 'maxmemory'.\r\n");
    tolve::dict_set_max_memory(s_dict, 0);  // no limit: nothing is refused
    // Half the 64-bit range leaves room to add the other charges without wrapping.
    EXPECT_FALSE(oom_refused_locked("abc", {TYPE_STRING, UINT64_MAX / 2, 0, true}));
}

TEST(ArgIs, IgnoresAsciiCaseOnly) {
    EXPECT_TRUE(arg_is("keepttl", "KEEPTTL"));
    EXPECT_TRUE(arg_is("NX", "nx"));
    EXPECT_FALSE(arg_is("NXX", "NX"));
    EXPECT_FALSE(arg_is(std::string_view("N\0", 2), "NX"));
    // Byte 0xCE is 'N' (0x4E) with the top bit set, so a comparison that dropped that bit would
    // wrongly match.
    EXPECT_FALSE(arg_is("\xcex", "NX"));
}

}  // namespace

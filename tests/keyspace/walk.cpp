// Glob matching, KEYS, SCAN cursors, RANDOMKEY, rename, copy, kind and size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine_store.h"
#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"
#include "keyspace_model.h"
#include "test_clock.h"

namespace {

using tolve::test::blob_strings;
using tolve::test::dict_ptr;
using tolve::test::test_clock;
using tolve::test::value_of;

class KeyspaceWalk : public ::testing::Test {
  protected:
    dict_ptr d{::dict_create(0)};
    // Writing through tolve::c_api passes the key with its length, and expiry 0 means that a
    // repeated set also clears an earlier expiry.
    void set(const std::string &k, const std::string &v = "v") {
        ASSERT_EQ(tolve::c_api::dict_set_string(d.get(), k, v.data(), v.size(), 0), 0);
    }
    std::vector<std::string> keys(const char *pattern) {
        dict_blob *out = nullptr;
        int n = 0;
        EXPECT_EQ(::dict_keys(d.get(), pattern, &out, &n), n);
        auto v = blob_strings(out, n);
        ::dict_free_keys(out);
        return v;
    }
    // Buckets in rising order, and each chain from its head. KEYS, SCAN and RANDOMKEY are compared
    // with this order, so a change to the walk in the store has to be made here too.
    std::vector<std::string> walk_order() {
        std::vector<std::string> order;
        for (uint64_t b = 0; b < d->size; ++b)
            for (auto *e = d->buckets[b]; e; e = e->next) order.emplace_back(tolve::entry_key(e));
        return order;
    }
};

struct glob_case {
    const char *pattern;
    const char *text;
    int expected;
};

TEST(KeyspaceGlob, Table) {
    // A pattern has to cover the whole text, and '*' and '?' are its sole special characters:
    // brackets and the backslash stand for themselves, and case matters. For "a*b" against "aXbXb"
    // the star must give up the first b and stretch to the last one.
    const glob_case cases[] = {
        {"h?llo", "hello", 1},
        {"h?llo", "hallo", 1},
        {"h?llo", "hllo", 0},
        {"h*llo", "hllo", 1},
        {"h*llo", "heeeello", 1},
        {"h[ae]llo", "hello", 0},
        {"h[ae]llo", "h[ae]llo", 1},
        {"H*", "hello", 0},
        {"**a", "ba", 1},
        {"**a", "b", 0},
        {"a*", "a", 1},
        {"", "", 1},
        {"", "a", 0},
        {"*", "", 1},
        {"*", "anything", 1},
        {"?", "", 0},
        {"?", "x", 1},
        {"?", "xy", 0},
        {"a\\*", "a\\bc", 1},
        {"a\\*", "a*", 0},
        {"*a*b*c*", "xaybzc", 1},
        {"*a*b*c*", "xaybz", 0},
        {"a*b", "aXbXb", 1},
        {"a*b", "aXbXc", 0},
        {"*?", "", 0},
        {"*?*", "q", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(::dict_glob_match(c.pattern, c.text), c.expected) << c.pattern << " ~ " << c.text;
    }
    // A null text is treated as empty, so "" and "*" match it, while a null pattern matches
    // nothing.
    EXPECT_EQ(::dict_glob_match("", nullptr), 1);
    EXPECT_EQ(::dict_glob_match("*", nullptr), 1);
    EXPECT_EQ(::dict_glob_match(nullptr, "x"), 0);
    // The string_view carries its length, so the zero byte is an ordinary character that '?' can
    // take.
    EXPECT_EQ(tolve::glob_match("a?c", std::string_view("a\0c", 3)), 1);
}

TEST(KeyspaceGlob, AgreesWithThePlainRecursiveMatcher) {
    // Small alphabets make stars, '?' and literal runs collide often.
    std::mt19937 rng(4242);
    // Picks a length from 0 to max_len and then each character from the alphabet. All draws share
    // one generator with a fixed seed, so a failing pair comes up again on the next run.
    auto draw = [&](const char *alphabet, size_t max_len) {
        std::string s(std::uniform_int_distribution<size_t>(0, max_len)(rng), ' ');
        for (auto &c : s) c = alphabet[std::uniform_int_distribution<size_t>(0, std::strlen(alphabet) - 1)(rng)];
        return s;
    };
    for (int i = 0; i < 20000; ++i) {
        // The text alphabet has a 'c' that patterns lack, so a 'c' can be matched by a star or '?'
        // alone, which produces plenty of mismatches as well as matches.
        const std::string pattern = draw("ab*?", 8);
        const std::string text = draw("abc", 10);
        ASSERT_EQ(tolve::glob_match(pattern, text), tolve::kmodel::keyspace_model::glob(pattern, 0, text, 0) ? 1 : 0)
            << pattern << " ~ " << text;
    }
}

TEST(KeyspaceGlob, HugePatternIsFastAndFlat) {
    // 100000 bytes of alternating stars and letters against a long text that
    // almost matches: a per-star recursion would overflow the stack, a naive
    // backtracker would never finish (the test's timeout would end it). How
    // fast it is belongs to the benchmarks.
    std::string pattern;
    // Even steps add a star and odd ones an "a", one byte per step, which gives 25000 stars with a
    // letter after each.
    for (int i = 0; i < 50000; ++i) pattern += i % 2 ? "a" : "*";
    std::string text(200000, 'a');
    // The text has no "b", so the match fails at the very last pattern character, after every star
    // has had a chance to stretch. That is the costliest outcome for a matcher that retries
    // earlier stars.
    EXPECT_EQ(tolve::glob_match(pattern + "b", text), 0);
    EXPECT_EQ(tolve::glob_match(pattern, text), 1);
}

TEST_F(KeyspaceWalk, KeysFollowWalkOrderAndPattern) {
    for (int i = 0; i < 40; ++i) set("user:" + std::to_string(i));
    set("other");
    auto all = keys(nullptr);
    EXPECT_EQ(all, walk_order());
    // A null pattern and an empty one both list everything here, although dict_glob_match itself
    // matches "" with nothing but empty text.
    EXPECT_EQ(keys(""), all);
    auto users = keys("user:*");
    EXPECT_EQ(users.size(), 40u);
    for (const auto &k : users) EXPECT_EQ(k.rfind("user:", 0), 0u);
    EXPECT_TRUE(keys("nothing*").empty());
    // The out values start as an invalid pointer and 7, so the checks below prove that a search
    // without results resets both. The pointer must not be read or freed.
    dict_blob *out = reinterpret_cast<dict_blob *>(1);
    int n = 7;
    EXPECT_EQ(::dict_keys(d.get(), "nothing*", &out, &n), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(::dict_keys(nullptr, "*", &out, &n), 0);
}

TEST_F(KeyspaceWalk, WalksNeverReportExpiredKeys) {
    test_clock clock;
    set("live");
    set("dying");
    ::dict_expire_ms(d.get(), "dying", 5);
    clock.advance(5);
    EXPECT_EQ(keys("*"), std::vector<std::string>{"live"});
    set("dying");
    ::dict_expire_ms(d.get(), "dying", 5);
    clock.advance(5);
    uint64_t cursor = 0;
    dict_blob *out = nullptr;
    int n = 0;
    ASSERT_EQ(::dict_scan(d.get(), &cursor, nullptr, 10, &out, &n), 0);
    // The key was written again with a new deadline, so the scan meets an expired record of its
    // own and does not depend on what dict_keys did with the first one.
    EXPECT_EQ(blob_strings(out, n), std::vector<std::string>{"live"});
    ::dict_free_keys(out);
}

TEST_F(KeyspaceWalk, ScanCursors) {
    for (int i = 0; i < 25; ++i) set("k" + std::to_string(i));
    const auto order = walk_order();
    uint64_t cursor = 0;
    std::vector<std::string> seen;
    const int expected_sizes[] = {10, 10, 5};
    // A cursor is the position in the walk where the next call resumes: 10, then 20, then 0 once
    // the 25 keys are used up. Starting again at 0 would begin a new walk.
    const uint64_t expected_cursors[] = {10, 20, 0};
    for (int call = 0; call < 3; ++call) {
        dict_blob *out = nullptr;
        int n = 0;
        ASSERT_EQ(::dict_scan(d.get(), &cursor, "k*", 10, &out, &n), 0);
        EXPECT_EQ(n, expected_sizes[call]);
        EXPECT_EQ(cursor, expected_cursors[call]);
        for (auto &k : blob_strings(out, n)) seen.push_back(k);
        ::dict_free_keys(out);
    }
    // The batches join up to exactly the walk order, with no key repeated or left out. That holds
    // because nothing is written between the calls; positions shift when records come or go.
    EXPECT_EQ(seen, order);
    for (uint64_t past : {uint64_t{25}, uint64_t{1000}}) {
        cursor = past;
        dict_blob *out = nullptr;
        int n = -1;
        ASSERT_EQ(::dict_scan(d.get(), &cursor, nullptr, 10, &out, &n), 0);
        // A scan past the end still hands out an array, which has to be freed though it holds no
        // keys. dict_keys gives null in the same situation.
        EXPECT_NE(out, nullptr);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(cursor, 0u);
        ::dict_free_keys(out);
    }
}

TEST_F(KeyspaceWalk, ScanDefaultsAndArguments) {
    for (int i = 0; i < 25; ++i) set("k" + std::to_string(i));
    uint64_t cursor = 0;
    dict_blob *out = nullptr;
    int n = 0;
    // A count of 0 falls back to batches of 10, and the empty pattern filters nothing.
    ASSERT_EQ(::dict_scan(d.get(), &cursor, "", 0, &out, &n), 0);
    EXPECT_EQ(n, 10);
    ::dict_free_keys(out);
    cursor = 0;
    // The count is an upper bound on the batch. Using it directly as a size to allocate, or adding
    // it to the cursor in 32 bits, would go wrong with this value.
    ASSERT_EQ(::dict_scan(d.get(), &cursor, "*", INT32_MAX, &out, &n), 0);  // a huge count is fine
    EXPECT_EQ(n, 25);
    EXPECT_EQ(cursor, 0u);
    ::dict_free_keys(out);
    EXPECT_EQ(::dict_scan(nullptr, &cursor, "*", 1, &out, &n), -1);
    EXPECT_EQ(::dict_scan(d.get(), nullptr, "*", 1, &out, &n), -1);
    EXPECT_EQ(::dict_scan(d.get(), &cursor, "*", 1, nullptr, &n), -1);
    EXPECT_EQ(::dict_scan(d.get(), &cursor, "*", 1, &out, nullptr), -1);
}

TEST_F(KeyspaceWalk, RandomKey) {
    char *out = nullptr;
    uint64_t len = 9;
    EXPECT_EQ(::dict_randomkey(d.get(), &out, &len), 0);
    // The 9 from above is overwritten, so an empty store leaves no stale length behind.
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(::dict_randomkey(d.get(), nullptr, &len), -1);
    EXPECT_EQ(::dict_randomkey(nullptr, &out, &len), 0);
    set("only");
    EXPECT_EQ(::dict_randomkey(d.get(), &out, &len), 1);
    EXPECT_EQ(std::string(out, len), "only");
    std::free(out);
    for (int i = 0; i < 30; ++i) set("k" + std::to_string(i));
    const auto order = walk_order();
    // Seeding twice with the same number makes the store draw the same r. The expected key is then
    // the one at r % 31 in walk order, which also fixes that the store uses the first random()
    // value it draws.
    srandom(77);
    const long r = random();
    srandom(77);
    ASSERT_EQ(::dict_randomkey(d.get(), &out, &len), 1);
    EXPECT_EQ(std::string(out, len), order[static_cast<uint64_t>(r) % order.size()]);
    std::free(out);
    set("");
    ::dict_del(d.get(), "only");
    // With "only" and the numbered keys gone, the empty key is the last one left, so the draw has
    // a single possible answer.
    for (int i = 0; i < 30; ++i) ::dict_del(d.get(), ("k" + std::to_string(i)).c_str());
    ASSERT_EQ(::dict_randomkey(d.get(), &out, &len), 1);  // the empty key is a key
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(len, 0u);
    std::free(out);
}

TEST_F(KeyspaceWalk, RenameMovesTheRecord) {
    test_clock clock;
    set("src", "value");
    ::dict_expire_ms(d.get(), "src", 1000);
    set("dst", "old");
    const uint64_t before = d->used_memory;
    EXPECT_EQ(::dict_rename(d.get(), "src", "dst", 1), 0);
    // A refused rename changes no charges: 8248 + (3 + 5 + 168) + (3 + 3 + 168) = 8598 before and
    // after.
    EXPECT_EQ(d->used_memory, before);
    EXPECT_EQ(::dict_rename(d.get(), "src", "dst", 0), 1);
    EXPECT_EQ(d->count, 1u);
    // The old "dst" leaves with its 174 bytes, while the moved record keeps its own charge since
    // both names have three characters: 8598 - 174 = 8424.
    EXPECT_EQ(d->used_memory, before - (3 + 3 + 168));
    EXPECT_EQ(::dict_exists(d.get(), "src"), 0);
    EXPECT_EQ(::dict_pttl(d.get(), "dst"), 1000);
    EXPECT_EQ(::dict_rename(d.get(), "dst", "a-longer-name", 0), 1);
    // "a-longer-name" has 13 characters against 3, so 10 bytes are added and nothing else changes.
    EXPECT_EQ(d->used_memory, before - (3 + 3 + 168) + 10);
    EXPECT_EQ(::dict_rename(d.get(), "missing", "x", 0), -1);
    EXPECT_EQ(::dict_rename(d.get(), nullptr, "x", 0), -1);
    EXPECT_EQ(::dict_rename(nullptr, "a", "x", 0), -1);
    clock.advance(1000);
    ::dict_cleanup_expired(d.get());  // the moved record's expiry still sweeps
    // The sweep finds the record under its second new name, so the expiry index has to follow a
    // rename.
    EXPECT_EQ(d->count, 0u);
    EXPECT_EQ(d->used_memory, 8248u);
}

TEST_F(KeyspaceWalk, RenameOntoItself) {
    test_clock clock;
    set("k", "v");
    clock.advance(10);
    const uint64_t before = d->used_memory;
    EXPECT_EQ(::dict_rename(d.get(), "k", "k", 0), 1);
    // With the last argument set, an existing destination blocks the rename, and here the source
    // is that destination.
    EXPECT_EQ(::dict_rename(d.get(), "k", "k", 1), 0);
    EXPECT_EQ(d->used_memory, before);
    // The call reports the access time from before itself, so seeing the current time shows that
    // the renames refreshed it.
    EXPECT_EQ(::dict_last_accessed_ms(d.get(), "k"), clock.now());
    EXPECT_EQ(value_of(d.get(), "k"), "v");
}

TEST_F(KeyspaceWalk, RenameWithDestinationBeforeItInTheSameChain) {
    // dst must sit directly before src in one chain: link src first, then dst
    // (the newer record becomes the head).
    std::string dst;
    // Searches for a name that shares a bucket with "src". The two keys stay far below the growth
    // point, so 1024 is still the right modulus when they are written.
    for (int i = 0; dst.empty(); ++i) {
        std::string k = "d" + std::to_string(i);
        if (tolve::djb2_hash(k) % 1024 == tolve::djb2_hash("src") % 1024) dst = k;
    }
    set("src", "S");
    set(dst, "D");
    const uint64_t bucket = tolve::djb2_hash("src") % 1024;
    ASSERT_EQ(tolve::entry_key(d->buckets[bucket]), dst);
    // Removing the destination changes the very link that leads to the source. A predecessor
    // remembered from before that step would point at a freed record.
    EXPECT_EQ(tolve::c_api::dict_rename(d.get(), "src", dst, 0), 1);
    ASSERT_NE(d->buckets[bucket], nullptr);
    // Exactly one record may remain in the chain. A source that was linked twice or lost would
    // show up here or in the count.
    EXPECT_EQ(d->buckets[bucket]->next, nullptr);
    EXPECT_EQ(d->count, 1u);
    EXPECT_EQ(value_of(d.get(), dst), "S");
}

TEST_F(KeyspaceWalk, CopyString) {
    test_clock clock;
    set("src", "value");
    ::dict_expire_ms(d.get(), "src", 700);
    const uint64_t before = d->used_memory;
    EXPECT_EQ(::dict_copy(d.get(), "src", "dst", 0), 1);
    EXPECT_EQ(d->used_memory, before + 3 + 5 + 168);
    // The copy takes over the remaining time as well as the value.
    EXPECT_EQ(::dict_pttl(d.get(), "dst"), 700);
    EXPECT_EQ(::dict_copy(d.get(), "src", "dst", 0), 0);
    set("src", "changed");
    // The source was overwritten after the copy, so an unchanged "dst" shows that the two do not
    // share their bytes.
    EXPECT_EQ(value_of(d.get(), "dst"), "value");
    EXPECT_EQ(::dict_copy(d.get(), "src", "dst", 1), 1);
    EXPECT_EQ(value_of(d.get(), "dst"), "changed");
    EXPECT_EQ(::dict_copy(d.get(), "src", "src", 0), 0);
    // Copying a key onto itself is refused even when replacing is allowed, since replacing would
    // first remove the very record to be copied.
    EXPECT_EQ(::dict_copy(d.get(), "src", "src", 1), 0);
    EXPECT_EQ(::dict_copy(d.get(), "missing", "x", 1), -1);
    EXPECT_EQ(::dict_copy(d.get(), "src", nullptr, 1), -1);
    set("empty", "");
    const uint64_t with_empty = d->used_memory;
    EXPECT_EQ(::dict_copy(d.get(), "empty", "empty2", 0), 1);
    EXPECT_EQ(d->used_memory, with_empty + 6 + 0 + 168);
    ::dict_del(d.get(), "empty2");
    EXPECT_EQ(d->used_memory, with_empty);
}

TEST_F(KeyspaceWalk, KindAndCount) {
    set("s", "12345");
    EXPECT_EQ(::dict_key_type(d.get(), "s"), TYPE_STRING);
    // For a string the count is its length in bytes; for a list it is the number of elements.
    EXPECT_EQ(::dict_key_count(d.get(), "s"), 5);
    EXPECT_EQ(::dict_key_type(d.get(), "missing"), 0);
    EXPECT_EQ(::dict_key_count(d.get(), "missing"), 0);
    EXPECT_EQ(::dict_key_type(nullptr, "s"), 0);
    EXPECT_EQ(::dict_key_count(d.get(), nullptr), 0);
    ::dict_free_keys(nullptr);
    ::dict_free_blob_array(nullptr);
}

}  // namespace

namespace {

// The whole-key operations reach collection kinds through their hooks: a
// copy is independent and charged exactly what deleting it releases, a
// count reports elements, and a string write over a collection leaves only
// the string's charges.
TEST(KeyspaceWalkKinds, WholeKeyOperationsOnAList) {
    dict_ptr owner(::dict_create(0));
    dict *d = owner.get();
    for (const char *v : {"a", "bb", "ccc"}) ASSERT_GT(::dict_rpush(d, "list", v, std::strlen(v)), 0);
    EXPECT_EQ(::dict_key_type(d, "list"), TYPE_LIST);
    EXPECT_EQ(::dict_key_count(d, "list"), 3);
    const uint64_t before = d->used_memory;
    ASSERT_EQ(::dict_copy(d, "list", "copy", 0), 1);
    const uint64_t with_copy = d->used_memory;
    EXPECT_EQ(::dict_key_count(d, "copy"), 3);
    ASSERT_GT(::dict_rpush(d, "copy", "d", 1), 0);
    EXPECT_EQ(::dict_key_count(d, "list"), 3);
    EXPECT_EQ(::dict_key_count(d, "copy"), 4);
    ::dict_del(d, "copy");
    // Deleting the copy also releases the element pushed onto it afterwards, and the source is
    // unaffected. A total above or below the earlier one would mean that copying and deleting
    // disagree about the charges.
    EXPECT_EQ(d->used_memory, before);
    ASSERT_EQ(::dict_copy(d, "list", "copy", 0), 1);
    // A second copy of the same list costs exactly as much as the first, so charges do not depend
    // on what was stored and deleted in between.
    EXPECT_EQ(d->used_memory, with_copy);
    ASSERT_EQ(::dict_rename(d, "copy", "moved", 0), 1);
    EXPECT_EQ(::dict_key_count(d, "moved"), 3);
    ASSERT_EQ(::dict_set_string(d, "moved", "xy", 2, 0), 0);
    EXPECT_STREQ(::dict_type_name(d, "moved"), "string");
    // The string record costs 5 + 2 + 168 = 175 bytes on top of the original list. Whatever the
    // copied elements were charged must be gone by now.
    EXPECT_EQ(d->used_memory, before + 5 + 2 + 168);
    ::dict_flush(d);
    // The flush has to release the list's element charges as well as those of its record, or the
    // total would stay above 8248.
    EXPECT_EQ(d->used_memory, 8248u);
}

}  // namespace

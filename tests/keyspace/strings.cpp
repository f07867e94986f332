// String values and key-level operations: result codes, limits, empty
// values, expiry arithmetic and hit/miss counting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine_store.h"
#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"
#include "test_clock.h"

namespace {

using tolve::test::test_clock;

using tolve::test::dict_ptr;
using tolve::test::take_owned;

class KeyspaceStrings : public ::testing::Test {
  protected:
    dict_ptr d{::dict_create(0)};
    // ASSERT_EQ in a helper returns from the helper alone. After a failed write the test body goes
    // on, and later checks may fail as a consequence.
    void set(const char *k, const std::string &v, int32_t seconds = 0) {
        ASSERT_EQ(::dict_set_string(d.get(), k, v.data(), v.size(), seconds), 0);
    }
    // A list record made through the creation path, as the list code does.
    void make_list(const char *k) { ASSERT_NE(tolve::create_entry(d.get(), k, TYPE_LIST), nullptr); }
    // A missing key reads as "<nil>" and an empty value as "", so the two cannot be confused. It
    // goes through dict_get_string, so a call also changes the hit and miss counters.
    std::string get(const char *k) {
        uint64_t len = 0;
        const char *p = ::dict_get_string(d.get(), k, &len);
        return p ? std::string(p, len) : "<nil>";
    }
};

TEST_F(KeyspaceStrings, SetReplacesAnotherKindAndItsCharges) {
    make_list("k");
    const uint64_t before = d->used_memory;
    set("k", "abc");
    EXPECT_STREQ(::dict_type_name(d.get(), "k"), "string");
    // The list record was already charged for its key and the 136 fixed bytes. Turning it into a
    // string adds the value's 3 + 16 and nothing else.
    EXPECT_EQ(d->used_memory, before + 3 + 16);
    EXPECT_EQ(get("k"), "abc");
}

TEST_F(KeyspaceStrings, NullArgumentCodes) {
    EXPECT_EQ(::dict_set_string(nullptr, "k", "v", 1, 0), -1);
    EXPECT_EQ(::dict_set_string(d.get(), nullptr, "v", 1, 0), -1);
    // A null value is refused even with length 0; an empty value has to be passed as a non-null
    // pointer with length 0.
    EXPECT_EQ(::dict_set_string(d.get(), "k", nullptr, 0, 0), -1);
    EXPECT_EQ(::dict_set_string_ifabsent(d.get(), nullptr, "v", 1, 0), -1);
    EXPECT_EQ(::dict_set_string_ifexists(d.get(), "k", nullptr, 1, 0), -1);
    EXPECT_EQ(::dict_append_string(d.get(), "k", nullptr, 1), -1);
    // dict_setrange reports null arguments as -2, because its -1 already means a key of another
    // kind.
    EXPECT_EQ(::dict_setrange(nullptr, "k", 0, "v", 1), -2);
    EXPECT_EQ(::dict_setrange(d.get(), nullptr, 0, "v", 1), -2);
    EXPECT_EQ(::dict_get_string_copy(d.get(), "k", nullptr, nullptr), -1);
    EXPECT_EQ(::dict_set_getdel(d.get(), "k", nullptr, nullptr), -1);
    EXPECT_EQ(::dict_strlen(d.get(), nullptr), -1);
    EXPECT_EQ(::dict_getrange(d.get(), nullptr, 0, 1, nullptr), nullptr);
    EXPECT_STREQ(::dict_type_name(nullptr, "k"), "none");
    EXPECT_EQ(::dict_del(d.get(), nullptr), 0);
    EXPECT_EQ(::dict_ttl(d.get(), nullptr), -2);
    EXPECT_EQ(::dict_pttl(nullptr, "k"), -2);
    EXPECT_EQ(::dict_expire(nullptr, "k", 5), 0);
    EXPECT_EQ(d->count, 0u);
    EXPECT_EQ(d->used_memory, 8248u);
    // Refused calls return before they look anything up, so they leave the counters as they were.
    EXPECT_EQ(d->hits + d->misses, 0u);
}

TEST_F(KeyspaceStrings, ConditionalSets) {
    make_list("list");
    // Any kind of record makes the key present, so the list blocks the write and is left as it is.
    EXPECT_EQ(::dict_set_string_ifabsent(d.get(), "list", "v", 1, 0), 0);
    EXPECT_STREQ(::dict_type_name(d.get(), "list"), "list");
    EXPECT_EQ(::dict_set_string_ifabsent(d.get(), "new", "v", 1, 0), 1);
    EXPECT_EQ(::dict_set_string_ifexists(d.get(), "missing", "v", 1, 0), 0);
    EXPECT_EQ(::dict_exists(d.get(), "missing"), 0);
    // The condition is about the key and not about its kind: the list is replaced by a string, and
    // the result 1 says that something was written.
    EXPECT_EQ(::dict_set_string_ifexists(d.get(), "list", "xy", 2, 0), 1);
    EXPECT_EQ(get("list"), "xy");
}

TEST_F(KeyspaceStrings, SetWithoutExpiryClearsIt) {
    test_clock clock;
    set("k", "v", 10);
    EXPECT_EQ(::dict_ttl(d.get(), "k"), 10);
    set("k", "w");
    EXPECT_EQ(::dict_ttl(d.get(), "k"), -1);
}

TEST_F(KeyspaceStrings, TtlRounding) {
    test_clock clock;
    set("k", "v");
    ::dict_expire_ms(d.get(), "k", 1500);
    // The remaining 1500 ms are reported as 2 seconds and not cut down to 1. dict_pttl gives the
    // exact figure.
    EXPECT_EQ(::dict_ttl(d.get(), "k"), 2);
    EXPECT_EQ(::dict_pttl(d.get(), "k"), 1500);
    clock.advance(500);
    EXPECT_EQ(::dict_ttl(d.get(), "k"), 1);
    EXPECT_EQ(::dict_pttl(d.get(), "missing"), -2);
    EXPECT_EQ(::dict_ttl(d.get(), "missing"), -2);
    set("plain", "v");
    EXPECT_EQ(::dict_pttl(d.get(), "plain"), -1);
    // The deadline is now plus the distance, so INT64_MAX would overflow. A wrapped sum would be
    // negative and the key would count as expired at once.
    EXPECT_EQ(::dict_expire_ms(d.get(), "k", INT64_MAX), 1);  // saturates, never wraps into the past
    EXPECT_GT(::dict_ttl(d.get(), "k"), 0);
}

TEST_F(KeyspaceStrings, ExpireZeroOrNegativeRemovesTheExpiry) {
    test_clock clock;
    for (int64_t ms : {int64_t{0}, int64_t{-5}}) {
        set("k", "v", 10);
        // A distance of zero or less takes the expiry away and keeps the key; it does not delete
        // it. The result 1 says that the key was found.
        EXPECT_EQ(::dict_expire_ms(d.get(), "k", ms), 1);
        EXPECT_EQ(::dict_ttl(d.get(), "k"), -1);
    }
    EXPECT_EQ(::dict_expire(d.get(), "missing", 5), 0);
    set("k", "v", 10);
    EXPECT_EQ(::dict_persist(d.get(), "k"), 1);
    // The second call finds a key without an expiry and returns 0, so 1 means that an expiry was
    // really removed.
    EXPECT_EQ(::dict_persist(d.get(), "k"), 0);
}

TEST_F(KeyspaceStrings, EmptyValueIsFoundNotMissing) {
    set("e", "");
    // The starting value 99 shows that the call writes the length, even when that length is 0.
    uint64_t len = 99;
    const char *p = ::dict_get_string(d.get(), "e", &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(::dict_get_string(d.get(), "missing", &len), nullptr);

    char *copy = nullptr;
    EXPECT_EQ(::dict_get_string_copy(d.get(), "e", &copy, &len), 1);
    // An empty value is still handed out as a block of its own, so a null pointer can stand for a
    // missing key and the caller frees the result as usual.
    EXPECT_NE(copy, nullptr);
    EXPECT_EQ(len, 0u);
    std::free(copy);

    char *old = ::dict_get_string_replace(d.get(), "e", "new", 3, &len);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(len, 0u);
    std::free(old);
    EXPECT_EQ(get("e"), "new");

    // Replacing with the empty value is a replacement too.
    old = ::dict_get_string_replace(d.get(), "e", "", 0, &len);
    EXPECT_EQ(take_owned(old, len), "new");
    EXPECT_EQ(get("e"), "");

    EXPECT_EQ(::dict_set_getdel(d.get(), "e", &copy, &len), 1);
    EXPECT_NE(copy, nullptr);
    std::free(copy);
    EXPECT_EQ(::dict_exists(d.get(), "e"), 0);
    EXPECT_EQ(d->used_memory, 8248u);
}

TEST_F(KeyspaceStrings, GetDelReleasesEverything) {
    set("key", "value");
    const uint64_t before = d->used_memory;
    char *out = nullptr;
    uint64_t len = 0;
    EXPECT_EQ(::dict_set_getdel(d.get(), "key", &out, &len), 1);
    EXPECT_EQ(take_owned(out, len), "value");
    // The 176 bytes split into 19 for the key, 21 for the value and 136 for the record, which
    // brings the store back to 8248.
    EXPECT_EQ(d->used_memory, before - (3 + 16) - (5 + 16) - 136);
    EXPECT_EQ(::dict_set_getdel(d.get(), "key", &out, &len), 0);
    // On a miss the out pointer is reset to null. Without that, out would still hold the block
    // that take_owned has already consumed.
    EXPECT_EQ(out, nullptr);
}

TEST_F(KeyspaceStrings, Append) {
    // Appending to a missing key creates it; the result is the length of the whole value, not the
    // number of bytes added.
    EXPECT_EQ(::dict_append_string(d.get(), "k", "abc", 3), 3);
    EXPECT_EQ(::dict_append_string(d.get(), "k", "de", 2), 5);
    EXPECT_EQ(get("k"), "abcde");
    EXPECT_EQ(d->used_memory, 8248u + 1 + 5 + 168);
    make_list("l");
    EXPECT_EQ(::dict_append_string(d.get(), "l", "x", 1), -1);
    EXPECT_EQ(d->misses, 1u);
}

TEST_F(KeyspaceStrings, AppendFromItsOwnValue) {
    set("k", "abc");
    uint64_t len = 0;
    // This pointer refers to the store's own bytes. Growing the value can move or free them, so
    // the append has to keep the source readable until it has been copied.
    const char *own = ::dict_get_string(d.get(), "k", &len);
    EXPECT_EQ(::dict_append_string(d.get(), "k", own, len), 6);
    EXPECT_EQ(get("k"), "abcabc");
}

struct range_case {
    int64_t start, end;
    const char *expected;  // null: no result
};

TEST_F(KeyspaceStrings, GetRangeTable) {
    set("k", "hello");
    // Both ends are inclusive, and negative ones count from the end: for "hello", -3..-1 becomes
    // 2..4 and gives "llo". Ends outside the value are clamped, so -100..1 gives "he", while a
    // range that starts past the end or is reversed has no result.
    const range_case cases[] = {
        {0, -1, "hello"}, {-3, -1, "llo"}, {10, 20, nullptr}, {3, 1, nullptr}, {0, 0, "h"},
        {-100, 1, "he"},  {4, 100, "o"},   {-1, -1, "o"},     {5, 5, nullptr}, {INT64_MIN, INT64_MAX, "hello"},
    };
    for (const auto &c : cases) {
        uint64_t len = 0;
        char *r = ::dict_getrange(d.get(), "k", c.start, c.end, &len);
        if (!c.expected) {
            EXPECT_EQ(r, nullptr) << c.start << ".." << c.end;
        } else {
            ASSERT_NE(r, nullptr) << c.start << ".." << c.end;
            EXPECT_EQ(take_owned(r, len), c.expected);
        }
    }
    ASSERT_NE(tolve::create_entry(d.get(), "h", TYPE_HASH), nullptr);
    // A key of another kind gives a marker pointer, not null and not a block. Callers have to
    // compare against it before they read or free the result.
    EXPECT_EQ(static_cast<void *>(::dict_getrange(d.get(), "h", 0, -1, nullptr)), DICT_WRONG_KIND);
    set("empty", "");
    EXPECT_EQ(::dict_getrange(d.get(), "empty", 0, -1, nullptr), nullptr);
}

TEST_F(KeyspaceStrings, SetRange) {
    // The key is new, so the five bytes before the offset are filled with zeros and the length is
    // 5 + 2 = 7.
    EXPECT_EQ(::dict_setrange(d.get(), "k", 5, "ab", 2), 7);
    EXPECT_EQ(get("k"), std::string("\0\0\0\0\0ab", 7));
    EXPECT_EQ(::dict_setrange(d.get(), "none", 5, "", 0), 0);
    EXPECT_EQ(::dict_exists(d.get(), "none"), 0);
    set("three", "xyz");
    // With an existing key an empty write still stretches the value to the offset, while for the
    // missing key above it created nothing.
    EXPECT_EQ(::dict_setrange(d.get(), "three", 10, "", 0), 10);
    EXPECT_EQ(get("three"), std::string("xyz\0\0\0\0\0\0\0", 10));
    EXPECT_EQ(::dict_setrange(d.get(), "three", 1, "AB", 2), 10);
    EXPECT_EQ(get("three").substr(0, 4), std::string("xAB\0", 4));
    EXPECT_EQ(::dict_setrange(d.get(), "k", -1, "a", 1), -3);
    make_list("l");
    EXPECT_EQ(::dict_setrange(d.get(), "l", 0, "a", 1), -1);
}

TEST_F(KeyspaceStrings, SetRangeLimit) {
    const int64_t limit = int64_t{1} << 29;
    EXPECT_EQ(::dict_setrange(d.get(), "k", limit, "", 0), 0);  // accepted, creates nothing
    EXPECT_EQ(::dict_setrange(d.get(), "k", limit, "a", 1), -4);
    // The limit applies to offset plus length: (limit - 1) + 2 is one byte too many. Line by line,
    // the cases here approach that sum from both sides.
    EXPECT_EQ(::dict_setrange(d.get(), "k", limit - 1, "ab", 2), -4);
    // The source has a single byte, so the call must refuse the length before it reads or copies
    // anything. An unsigned sum could also wrap to a small number and slip through.
    EXPECT_EQ(::dict_setrange(d.get(), "k", 0, "a", UINT64_MAX), -4);  // no overflow in the check
    EXPECT_EQ(::dict_setrange(d.get(), "k", INT64_MAX, "a", 1), -4);
    // A value that ends exactly at the limit is accepted. This really builds a value of 2^29
    // bytes, so the test needs that much memory.
    EXPECT_EQ(::dict_setrange(d.get(), "k", limit - 1, "a", 1), limit);
    EXPECT_EQ(::dict_strlen(d.get(), "k"), limit);
}

TEST_F(KeyspaceStrings, StrlenAndCounting) {
    set("s", "12345");
    make_list("l");
    EXPECT_EQ(::dict_strlen(d.get(), "s"), 5);
    EXPECT_EQ(::dict_strlen(d.get(), "missing"), -1);
    EXPECT_EQ(::dict_strlen(d.get(), "l"), -2);
    EXPECT_EQ(d->hits, 1u);
    EXPECT_EQ(d->misses, 1u);  // a missing key counts nothing here
    ::dict_get_string(d.get(), "missing", nullptr);
    ::dict_get_string(d.get(), "l", nullptr);
    ::dict_get_string(d.get(), "s", nullptr);
    EXPECT_EQ(d->hits, 2u);
    // Reading the missing key and reading the list each add a miss, so here, unlike in
    // dict_strlen, a missing key counts too.
    EXPECT_EQ(d->misses, 3u);
    ::dict_exists(d.get(), "s");
    ::dict_set_getdel(d.get(), "missing", nullptr, nullptr);
    // Neither dict_exists nor a dict_set_getdel on a missing key touches the counters: the total
    // is still 2 + 3.
    EXPECT_EQ(d->hits + d->misses, 5u);
}

TEST_F(KeyspaceStrings, DeleteAndExistsAcrossKinds) {
    make_list("l");
    set("s", "v");
    EXPECT_EQ(::dict_exists(d.get(), "l"), 1);
    EXPECT_EQ(::dict_del(d.get(), "l"), 1);
    EXPECT_EQ(::dict_del(d.get(), "l"), 0);
    EXPECT_STREQ(::dict_type_name(d.get(), "l"), "none");
    EXPECT_EQ(::dict_del(d.get(), "s"), 1);
    EXPECT_EQ(d->used_memory, 8248u);
}

}  // namespace

// Values move between the record's own area and a block of their own as
// they change size (the inline limit is 64 bytes, and the area of a record
// made for a short value is smaller). Every path must keep the bytes, the
// trailing zero byte and the charges exact.
TEST(KeyspaceStringLayout, ValuesCrossingTheInlineLimitKeepBytesAndCharges) {
    // The values around 64 sit on both sides of the inline limit, and the shorter ones probe the
    // smaller area of a record made for a short value. Each length is tried before and after each
    // other, 121 pairs in all.
    const size_t lengths[] = {0, 1, 15, 16, 23, 24, 40, 63, 64, 65, 200};
    auto bytes = [](size_t n, char c) {
        std::string v(n, c);
        if (n > 2) v[n / 2] = '\0';  // binary values
        return v;
    };
    for (size_t first : lengths) {
        for (size_t second : lengths) {
            // A new store for each pair lets the charges be checked as absolute numbers, with
            // nothing carried over from the pair before.
            dict_ptr d{::dict_create(0)};
            const std::string a = bytes(first, 'a'), b = bytes(second, 'b');
            ASSERT_EQ(tolve::c_api::dict_set_string(d.get(), "key", a.data(), a.size(), 0), 0);
            ASSERT_EQ(tolve::c_api::dict_set_string(d.get(), "key", b.data(), b.size(), 0), 0);
            ASSERT_EQ(tolve::test::value_of(d.get(), "key"), b) << first << " then " << second;
            ASSERT_EQ(tolve::c_api::dict_append_string(d.get(), "key", a.data(), a.size()),
                      static_cast<int32_t>(a.size() + b.size()));
            ASSERT_EQ(tolve::c_api::dict_setrange(d.get(), "key", 0, "xy", 2),
                      static_cast<int64_t>(std::max<size_t>(2, a.size() + b.size())));
            std::string want = b + a;
            // Two bytes written at offset 0 lengthen a value that had none or one, so the expected
            // string is stretched first. With lengths 0 and 1, "b" becomes "xy".
            if (want.size() < 2) want.resize(2);
            want.replace(0, 2, "xy");
            ASSERT_EQ(tolve::c_api::dict_rename(d.get(), "key", "a-longer-key-than-before", 0), 1);
            ASSERT_EQ(tolve::c_api::dict_copy(d.get(), "a-longer-key-than-before", "k", 0), 1);
            for (const char *k : {"a-longer-key-than-before", "k"}) {
                uint64_t len = 0;
                const char *p = tolve::c_api::dict_get_string(d.get(), k, &len);
                ASSERT_NE(p, nullptr);
                ASSERT_EQ(std::string(p, len), want) << first << " then " << second << " at " << k;
                ASSERT_EQ(p[len], '\0');
            }
            // Two records hold the same value, and their keys have 24 and 1 bytes. For lengths 15
            // and 1 the value has 16 bytes, which gives 8248 + 2 * 184 + 25 = 8641.
            const uint64_t charged = 8248 + 2 * (168 + want.size()) + 24 + 1;
            ASSERT_EQ(d->used_memory, charged) << first << " then " << second;
            ::dict_del(d.get(), "k");
            ::dict_del(d.get(), "a-longer-key-than-before");
            ASSERT_EQ(d->used_memory, 8248u);
        }
    }
}

// A collection record's area turns into a string value of any length.
TEST_F(KeyspaceStrings, CollectionRecordsTakeStringsOfEveryLength) {
    for (size_t n : {0, 15, 16, 64, 65, 1000}) {
        make_list("k");
        const std::string v(n, 'v');
        ASSERT_EQ(::dict_set_string_ifexists(d.get(), "k", v.data(), v.size(), 0), 1);
        EXPECT_EQ(get("k"), v);
        // The total is that of a plain string record with a one-byte key. Anything still charged
        // for the list would show up here.
        EXPECT_EQ(d->used_memory, 8248u + 1 + 168 + n);
        ::dict_del(d.get(), "k");
    }
}

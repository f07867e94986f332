// Hash values: field order, increments, scan cursors, codes and accounting.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_store.h"
#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"

// The C codes, with keys that may hold any bytes.
using namespace tolve::c_api;

namespace {

using strings = std::vector<std::string>;

// Checks what the hash calls return, the order in which they list fields, and the bytes they
// charge to used_memory. The helpers pass strings as pointer and length, so fields and values may
// be empty or hold zero bytes, and they free what the calls hand back. A test builds a hash with
// hset, reads it through get or listing, and takes the cost of a step as the difference between
// two readings of used_memory, so nothing else may touch the store between them.
class HashTest : public tolve::test::StoreTest {
  protected:
    int hset(const char *key, const std::string &f, const std::string &v) {
        return dict_hset(d, key, f.data(), f.size(), v.data(), v.size());
    }
    // p and l are parallel arrays that point into fields, so the strings must outlive the call. A
    // braced list at the call site does, as it lives to the end of the full expression.
    int hdel(const char *key, const strings &fields) {
        std::vector<const char *> p;
        std::vector<uint64_t> l;
        for (auto &f : fields) p.push_back(f.data()), l.push_back(f.size());
        return dict_hdel(d, key, static_cast<int>(fields.size()), p.data(), l.data());
    }
    // hgetall, hkeys or hvals as strings (the blobs are borrowed).
    strings listing(int (*fn)(dict *, const char *, dict_blob **, int *), const char *key) {
        dict_blob *out = nullptr;
        int n = 0;
        int r = fn(d, key, &out, &n);
        // The return value counts blobs, not pairs: three fields give 6 from dict_hgetall but 3
        // from dict_hkeys.
        EXPECT_EQ(r, n);
        strings got = tolve::test::blob_strings(out, n);
        std::free(out);
        return got;
    }
    std::string get(const char *key, const std::string &f) {
        char *out = nullptr;
        uint64_t len = 0;
        EXPECT_EQ(dict_hget(d, key, f.data(), f.size(), &out, &len), 1) << f;
        // A failed lookup can leave out null with len 0; the empty literal lets the helper finish,
        // so the expectation above reports the failure.
        std::string s(out ? out : "", len);
        std::free(out);
        return s;
    }
};

TEST_F(HashTest, AddThenOverwrite) {
    EXPECT_EQ(hset("h", "f", "1"), 1);
    EXPECT_EQ(hset("h", "f", "2"), 0);
    EXPECT_EQ(dict_hlen(d, "h"), 1);
    EXPECT_EQ(get("h", "f"), "2");
    EXPECT_EQ(dict_key_type(d, "h"), TYPE_HASH);
    EXPECT_EQ(dict_key_count(d, "h"), 1);
}

TEST_F(HashTest, DeletionClosesUpAndNewFieldsGoLast) {
    for (const char *f : {"a", "b", "c"}) hset("h", f, "v");
    EXPECT_EQ(hdel("h", {"b"}), 1);
    EXPECT_EQ(listing(dict_hkeys, "h"), (strings{"a", "c"}));
    hset("h", "b", "w");
    hset("h", "a", "x");  // an overwrite keeps its place
    EXPECT_EQ(listing(dict_hkeys, "h"), (strings{"a", "c", "b"}));
    EXPECT_EQ(listing(dict_hvals, "h"), (strings{"x", "v", "w"}));
    EXPECT_EQ(listing(dict_hgetall, "h"), (strings{"a", "x", "c", "v", "b", "w"}));
}

TEST_F(HashTest, OrderSurvivesManyDeletions) {
    strings want;
    for (int i = 0; i < 200; ++i) hset("h", "f" + std::to_string(i), std::to_string(i));
    // Two of every three fields go, 133 of 200, which leaves f0, f3 and so on up to f198. Lookup
    // by name must still work afterwards: 99 divides by 3 and stays, 98 does not and is gone.
    for (int i = 0; i < 200; ++i) {
        if (i % 3 != 0) {
            EXPECT_EQ(hdel("h", {"f" + std::to_string(i)}), 1);
        } else {
            want.push_back("f" + std::to_string(i));
        }
    }
    hset("h", "late", "x");
    want.push_back("late");
    EXPECT_EQ(listing(dict_hkeys, "h"), want);
    EXPECT_EQ(get("h", "f99"), "99");
    EXPECT_EQ(dict_hexists(d, "h", "f98", 3), 0);
}

TEST_F(HashTest, PairSlotsGrowFourEightSixteen) {
    // Field "fN" (2 bytes) with value "v": 2 + 1 + 32 per pair, key 1 + 152.
    const uint64_t base = d->used_memory;
    struct step {
        int fields;
        uint64_t slots;
    };
    // slots is what a step adds, not the total. A slot costs 32 bytes, so the first 4 charge 128,
    // growth to 8 adds 128 and growth to 16 adds 256. Fields 1, 5 and 9 are the first to need each
    // capacity.
    const step steps[] = {{1, 128}, {5, 128}, {9, 256}};
    int done = 0;
    uint64_t slot_total = 0;
    for (const step &s : steps) {
        for (; done < s.fields; ++done) hset("h", "f" + std::to_string(done), "v");
        slot_total += s.slots;
        // At nine fields this is 153 + 512 + 35 * 9 = 980.
        EXPECT_EQ(d->used_memory - base, 153 + slot_total + 35u * static_cast<uint64_t>(done)) << s.fields;
    }
}

TEST_F(HashTest, OverwriteAndDeleteCharges) {
    hset("h", "other", "x");
    hset("h", "f", std::string(10, 'a'));
    uint64_t before = d->used_memory;
    hset("h", "f", std::string(1000, 'b'));
    // An overwrite charges only the change in value length, 1000 - 10; the name, the pair and the
    // slots are already paid for.
    EXPECT_EQ(d->used_memory - before, 990u);
    hset("h", "abc", "12345");
    // Read again after abc is added, so that only the deletion is measured. It gives back 3 + 5 +
    // 32 = 40 and nothing for slots, which stay allocated while other fields remain.
    before = d->used_memory;
    EXPECT_EQ(hdel("h", {"abc"}), 1);
    EXPECT_EQ(before - d->used_memory, 40u);
}

TEST_F(HashTest, EmptyFieldsAndValuesAreReal) {
    EXPECT_EQ(hset("h", "", "v"), 1);
    EXPECT_EQ(hset("h", "", "w"), 0);
    EXPECT_EQ(dict_hlen(d, "h"), 1);
    EXPECT_EQ(hset("h", "e", ""), 1);
    char *out = nullptr;
    uint64_t len = 9;
    EXPECT_EQ(dict_hget(d, "h", "e", 1, &out, &len), 1);
    EXPECT_NE(out, nullptr);  // found, and empty
    EXPECT_EQ(len, 0u);
    std::free(out);
    // This result is not freed, unlike the one from dict_hget, which hands the caller a copy.
    EXPECT_EQ(dict_hget_field(d, "h", "e", 1, &out, &len), 1);
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(dict_hget_field(d, "h", "", 0, &out, &len), 1);
    EXPECT_EQ(std::string(out, len), "w");
    EXPECT_EQ(dict_hget(d, "h", "nope", 4, &out, &len), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(dict_hexists(d, "h", "", 0), 1);
    EXPECT_EQ(dict_hstrlen(d, "h", "", 0), 1);
    EXPECT_EQ(dict_hstrlen(d, "h", "e", 1), 0);
}

TEST_F(HashTest, BinaryFieldNamesAreDistinct) {
    // The explicit length keeps the bytes after the zero; built from the literals alone, both
    // strings would stop at x and name the same field.
    const std::string a("x\0a", 3), b("x\0b", 3);
    hset("h", a, "1");
    hset("h", b, "2");
    EXPECT_EQ(dict_hlen(d, "h"), 2);
    EXPECT_EQ(get("h", a), "1");
    EXPECT_EQ(get("h", b), "2");
}

TEST_F(HashTest, DeletingTheLastFieldRemovesTheKey) {
    const uint64_t base = d->used_memory;
    hset("h", "a", "1");
    hset("h", "b", "2");
    EXPECT_EQ(hdel("h", {"a", "a", "zz", "b"}), 2);  // a name given twice counts once
    EXPECT_EQ(dict_key_type(d, "h"), TYPE_NONE);
    EXPECT_EQ(d->count, 0u);
    // Removing the record also returns the charge for the key and the slots, which a partial
    // deletion does not.
    EXPECT_EQ(d->used_memory, base);
    EXPECT_EQ(hdel("h", {"a"}), 0);
    EXPECT_EQ(dict_hdel(d, "h", 0, nullptr, nullptr), 0);
}

TEST_F(HashTest, IncrementByInteger) {
    struct row {
        std::string start;  // "-" = no field yet
        int64_t increment;
        int64_t result;
        std::string stored;
    };
    // Only the leading integer is read, so 12abc counts as 12 and abc or an empty value as 0. A
    // number too large for 64 bits is clamped to INT64_MAX, but a sum past the end wraps:
    // INT64_MAX + 1 gives INT64_MIN, still with code 0.
    const row rows[] = {{"-", 5, 5, "5"},
                        {"abc", 1, 1, "1"},
                        {"", 3, 3, "3"},
                        {"12abc", 1, 13, "13"},
                        {"-7", -3, -10, "-10"},
                        {"9223372036854775807", 1, INT64_MIN, "-9223372036854775808"},
                        {"99999999999999999999", 0, INT64_MAX, "9223372036854775807"}};
    for (const row &r : rows) {
        dict_del(d, "h");
        if (r.start != "-") hset("h", "f", r.start);
        int64_t out = 0;
        EXPECT_EQ(dict_hincrby(d, "h", "f", 1, r.increment, &out), 0) << r.start;
        EXPECT_EQ(out, r.result) << r.start;
        EXPECT_EQ(get("h", "f"), r.stored) << r.start;
    }
}

TEST_F(HashTest, IncrementByFloat) {
    struct row {
        std::string start;
        double increment;
        int code;
        std::string stored;  // what the field holds afterwards
    };
    // 1e308 + 1e308 is beyond the range of a double, so the call returns -2 and the field keeps
    // its old text. The sum of 0.1 and 0.2 is stored with the 17 digits needed to read the same
    // double back.
    const row rows[] = {{"10.5", 0.1, 0, "10.6"},      {"-", 2.5, 0, "2.5"}, {"3", 1.5, 0, "4.5"},
                        {"1e308", 1e308, -2, "1e308"}, {"abc", 1, 0, "1"},   {"0.1", 0.2, 0, "0.30000000000000004"}};
    for (const row &r : rows) {
        dict_del(d, "h");
        if (r.start != "-") hset("h", "f", r.start);
        double out = 0;
        EXPECT_EQ(dict_hincrbyfloat(d, "h", "f", 1, r.increment, &out), r.code) << r.start;
        EXPECT_EQ(get("h", "f"), r.stored) << r.start;
    }
    double out = 0;
    EXPECT_EQ(dict_hincrbyfloat(d, "h2", "f", 1, 1e308, &out), 0);
    // The first call created the field, so this one overflows. out still receives the infinity, so
    // the code has to be checked before out is used.
    EXPECT_EQ(dict_hincrbyfloat(d, "h2", "f", 1, 1e308, &out), -2);
    EXPECT_TRUE(std::isinf(out));
}

TEST_F(HashTest, ScanWalksPairIndexes) {
    for (int i = 0; i < 5; ++i) hset("h", "f" + std::to_string(i), std::to_string(i));
    struct call {
        uint64_t cursor_in;
        int count;
        strings pairs;
        uint64_t cursor_out;
    };
    // The cursor is the index of the next pair, and 0 both starts a scan and reports its end. From
    // 0 with count 2, pairs 0 and 1 come back and the cursor becomes 2. A count of 0 still yields
    // all five pairs here; a cursor at or past the end yields none.
    const call calls[] = {{0, 2, {"f0", "0", "f1", "1"}, 2},
                          {2, 2, {"f2", "2", "f3", "3"}, 4},
                          {4, 2, {"f4", "4"}, 0},
                          {0, 0, {"f0", "0", "f1", "1", "f2", "2", "f3", "3", "f4", "4"}, 0},
                          {5, 2, {}, 0},
                          {UINT64_MAX, 2, {}, 0}};
    for (const call &c : calls) {
        uint64_t cursor = c.cursor_in;
        dict_blob *out = nullptr;
        int n = -1;
        EXPECT_EQ(dict_hscan(d, "h", &cursor, c.count, &out, &n), 0);
        strings got;
        for (int i = 0; i < n; ++i) got.emplace_back(out[i].data, out[i].len);
        std::free(out);
        EXPECT_EQ(got, c.pairs) << c.cursor_in;
        EXPECT_EQ(cursor, c.cursor_out) << c.cursor_in;
    }
    // A deletion moves later pairs forward: the cursor is a position.
    hdel("h", {"f0"});
    // With f0 gone, f1 is at 0, f2 at 1 and f3 at 2. A scan that had stopped at 2 therefore
    // resumes at f3 and misses f2.
    uint64_t cursor = 2;
    dict_blob *out = nullptr;
    int n = 0;
    EXPECT_EQ(dict_hscan(d, "h", &cursor, 1, &out, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::string(out[0].data, out[0].len), "f3");
    std::free(out);
    cursor = 0;
    EXPECT_EQ(dict_hscan(d, "missing", &cursor, 1, &out, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(out, nullptr);
}

TEST_F(HashTest, CopyIsIndependentWithCapacityOfItsLength) {
    hset("src", "a", "1");
    hset("src", "bb", "22");
    uint64_t before = d->used_memory;
    ASSERT_EQ(dict_copy(d, "src", "dst", 0), 1);
    // The copy has two slots, 2 * 32 = 64, not the usual four. Its pairs cost 1 + 1 + 32 = 34 and
    // 2 + 2 + 32 = 36.
    EXPECT_EQ(d->used_memory - before, 3 + 152 + 64 + 34 + 36u);
    hset("dst", "c", "3");  // full: grows from 2 to 4 slots
    EXPECT_EQ(d->used_memory - before, 3 + 152 + 128 + 34 + 36 + 34u);
    EXPECT_EQ(listing(dict_hkeys, "src"), (strings{"a", "bb"}));
    EXPECT_EQ(listing(dict_hkeys, "dst"), (strings{"a", "bb", "c"}));
    dict_del(d, "dst");
    EXPECT_EQ(d->used_memory, before);
}

TEST_F(HashTest, WrongKindAndNullArgumentsChangeNothing) {
    dict_set_string(d, "s", "v", 1, 0);
    const uint64_t mem = d->used_memory;
    char *c = nullptr;
    uint64_t len = 0;
    dict_blob *out = nullptr;
    int n = 0;
    int64_t i64 = 0;
    double dbl = 0;
    uint64_t cursor = 3;
    const char *f[] = {"f"};
    const uint64_t fl[] = {1};
    EXPECT_EQ(hset("s", "f", "v"), -1);
    EXPECT_EQ(dict_hget(d, "s", "f", 1, &c, &len), -1);
    EXPECT_EQ(dict_hget_field(d, "s", "f", 1, &c, &len), -1);
    EXPECT_EQ(dict_hdel(d, "s", 1, f, fl), -1);
    EXPECT_EQ(dict_hlen(d, "s"), -1);
    EXPECT_EQ(dict_hexists(d, "s", "f", 1), 0);
    EXPECT_EQ(dict_hgetall(d, "s", &out, &n), -1);
    EXPECT_EQ(dict_hkeys(d, "s", &out, &n), -1);
    EXPECT_EQ(dict_hvals(d, "s", &out, &n), -1);
    EXPECT_EQ(dict_hstrlen(d, "s", "f", 1), -1);
    EXPECT_EQ(dict_hincrby(d, "s", "f", 1, 1, &i64), -1);
    EXPECT_EQ(dict_hincrbyfloat(d, "s", "f", 1, 1, &dbl), -1);
    EXPECT_EQ(dict_hscan(d, "s", &cursor, 1, &out, &n), -1);
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(d->used_memory, mem);

    // With a null store, key or field, writes that could add a field return -1, while reads and
    // deletions answer 0 as if nothing were there. A null result pointer gives -1.
    EXPECT_EQ(dict_hset(nullptr, "h", "f", 1, "v", 1), -1);
    EXPECT_EQ(dict_hset(d, nullptr, "f", 1, "v", 1), -1);
    EXPECT_EQ(dict_hset(d, "h", nullptr, 1, "v", 1), -1);
    EXPECT_EQ(dict_hset(d, "h", "f", 1, nullptr, 1), -1);
    EXPECT_EQ(dict_hget(d, "h", "f", 1, nullptr, &len), -1);
    EXPECT_EQ(dict_hget(d, nullptr, "f", 1, &c, &len), 0);
    EXPECT_EQ(dict_hget(nullptr, "h", "f", 1, &c, &len), 0);
    EXPECT_EQ(dict_hget(d, "h", nullptr, 1, &c, &len), 0);
    EXPECT_EQ(dict_hdel(d, nullptr, 1, f, fl), 0);
    EXPECT_EQ(dict_hdel(d, "h", 1, nullptr, fl), 0);
    EXPECT_EQ(dict_hlen(nullptr, "h"), 0);
    EXPECT_EQ(dict_hexists(d, nullptr, "f", 1), 0);
    EXPECT_EQ(dict_hgetall(d, "h", nullptr, &n), -1);
    EXPECT_EQ(dict_hgetall(d, nullptr, &out, &n), 0);
    EXPECT_EQ(dict_hstrlen(d, "h", nullptr, 1), 0);
    EXPECT_EQ(dict_hincrby(d, nullptr, "f", 1, 1, &i64), -1);
    EXPECT_EQ(dict_hincrbyfloat(nullptr, "h", "f", 1, 1, &dbl), -1);
    EXPECT_EQ(dict_hscan(d, "h", nullptr, 1, &out, &n), -1);
    EXPECT_EQ(dict_hscan(d, "h", &cursor, 1, nullptr, &n), -1);
    EXPECT_EQ(d->used_memory, mem);
    EXPECT_EQ(d->count, 1u);
}

TEST_F(HashTest, MissingKeyListsNothing) {
    // The junk pointer and the count of 5 show that both outputs are overwritten even when the key
    // is missing.
    dict_blob *out = reinterpret_cast<dict_blob *>(8);
    int n = 5;
    EXPECT_EQ(dict_hgetall(d, "missing", &out, &n), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(dict_hlen(d, "missing"), 0);
    EXPECT_EQ(dict_hstrlen(d, "missing", "f", 1), 0);
}

int64_t g_now = 1000;
int64_t test_now() { return g_now; }

TEST_F(HashTest, NewFieldEvictsOverwriteDoesNot) {
    tolve::set_test_clock(test_now);
    hset("old", "f", "v");
    g_now += 10;
    // The store is over this limit from here on, so whether a key goes depends only on whether a
    // call runs the eviction pass.
    dict_set_max_memory(d, 1);
    std::string big(2 << 20, 'x');
    EXPECT_EQ(hset("old", "f", big), 0);  // overwrite: no eviction pass
    EXPECT_EQ(d->count, 1u);
    g_now += 10;
    EXPECT_EQ(hset("h", "g", "v"), 1);  // new field: the pass runs, oldest first
    EXPECT_EQ(dict_key_type(d, "old"), TYPE_NONE);
    EXPECT_EQ(dict_key_type(d, "h"), TYPE_HASH);
    // The clock is not tied to one store, so leaving it set would hold time still for later tests.
    tolve::set_test_clock(nullptr);
}

}  // namespace

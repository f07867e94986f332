// Bit operations: numbering, limits, range normalisation and the corner
// cases of counting and position search.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine_store.h"
#include "keyspace/keyspace.h"

namespace {

using tolve::test::dict_ptr;

// Each test gets a fixture of its own and so starts with an empty store. The store is created with
// a limit of 0; the eviction test sets its own limit later.
class KeyspaceBitmaps : public ::testing::Test {
  protected:
    dict_ptr d{::dict_create(0)};
    // A failed ASSERT leaves only this helper, not the calling test. The size is passed on, so
    // values with zero bytes are stored whole.
    void set(const char *k, const std::string &v) {
        ASSERT_EQ(::dict_set_string(d.get(), k, v.data(), v.size(), 0), 0);
    }
    // Reads through dict_get_string, so each call moves the hit or miss counter, which
    // SetBitNumberingAndGrowth relies on. "<nil>" tells a missing key from an empty string.
    std::string get(const char *k) {
        uint64_t len = 0;
        const char *p = ::dict_get_string(d.get(), k, &len);
        return p ? std::string(p, len) : "<nil>";
    }
};

TEST(KeyspaceBitTable, PopcountTable) {
    EXPECT_EQ(tolve::popcount8[0], 0);
    EXPECT_EQ(tolve::popcount8[1], 1);
    EXPECT_EQ(tolve::popcount8[7], 3);
    EXPECT_EQ(tolve::popcount8[0xF0], 4);
    EXPECT_EQ(tolve::popcount8[255], 8);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(tolve::popcount8[i], __builtin_popcount(i));
}

TEST(KeyspaceBitTable, NormaliseRange) {
    int64_t s = 0, e = 0;
    // The first argument is the length in bytes, and the fourth selects the unit: 0 for bytes, 1
    // for bits.
    EXPECT_TRUE(tolve::bitnorm_range(4, 0, -1, 0, &s, &e));
    EXPECT_EQ(s, 0);
    EXPECT_EQ(e, 3);
    // Four bytes are 32 bits, so -2 becomes 30 and the end of 100 is cut to 31.
    EXPECT_TRUE(tolve::bitnorm_range(4, -2, 100, 1, &s, &e));
    EXPECT_EQ(s, 30);
    EXPECT_EQ(e, 31);
    EXPECT_TRUE(tolve::bitnorm_range(4, 10, 20, 0, &s, &e));  // start clamped back to the last unit
    EXPECT_EQ(s, 3);
    EXPECT_EQ(e, 3);
    EXPECT_FALSE(tolve::bitnorm_range(4, 3, 1, 0, &s, &e));
    // An end still negative after adding the length is not raised to 0; otherwise this would be
    // the valid range 0..0.
    EXPECT_FALSE(tolve::bitnorm_range(4, 0, -100, 0, &s, &e));
}

// Bit 0 is the highest bit of the first byte: setting bit 7 gives 0x01, and setting bit 0 as well
// gives 0x81.
TEST_F(KeyspaceBitmaps, SetBitNumberingAndGrowth) {
    int old = -1;
    EXPECT_EQ(::dict_setbit(d.get(), "k", 7, 1, &old), 0);
    EXPECT_EQ(old, 0);
    EXPECT_EQ(get("k"), "\x01");
    EXPECT_EQ(::dict_setbit(d.get(), "k", 0, 1, &old), 0);
    EXPECT_EQ(get("k"), "\x81");
    EXPECT_EQ(::dict_setbit(d.get(), "k", 0, 0, &old), 0);
    EXPECT_EQ(old, 1);
    const uint64_t before = d->used_memory;
    // Bit 25 lies in byte 3 under mask 0x40, so the string grows from one byte to four with zeros
    // between, and used_memory rises by exactly 3. A null pointer for the old bit is accepted.
    EXPECT_EQ(::dict_setbit(d.get(), "k", 8 * 3 + 1, 1, nullptr), 0);
    EXPECT_EQ(get("k"), std::string("\x01\0\0\x40", 4));
    EXPECT_EQ(d->used_memory, before + 3);
    EXPECT_EQ(d->hits + d->misses, 3u);  // only the three reads above counted
}

// Valid offsets run from 0 to 2^32 - 1. Offsets outside that range and null arguments give -2, and
// the count shows that no key is left behind.
TEST_F(KeyspaceBitmaps, SetBitLimits) {
    EXPECT_EQ(::dict_setbit(d.get(), "k", int64_t{1} << 32, 1, nullptr), -2);
    EXPECT_EQ(::dict_setbit(d.get(), "k", -1, 1, nullptr), -2);
    EXPECT_EQ(::dict_setbit(nullptr, "k", 0, 1, nullptr), -2);
    EXPECT_EQ(::dict_setbit(d.get(), nullptr, 0, 1, nullptr), -2);
    EXPECT_EQ(d->count, 0u);
    // The highest offset falls in byte 536870911, so this one call creates a string of 512 MiB.
    EXPECT_EQ(::dict_setbit(d.get(), "k", (int64_t{1} << 32) - 1, 1, nullptr), 0);
    EXPECT_EQ(::dict_strlen(d.get(), "k"), 536870912);
    int bit = 0;
    EXPECT_EQ(::dict_getbit(d.get(), "k", (int64_t{1} << 32) - 1, &bit), 0);
    EXPECT_EQ(bit, 1);
}

TEST_F(KeyspaceBitmaps, GetBit) {
    set("k", "\x80");
    int bit = -1;
    EXPECT_EQ(::dict_getbit(d.get(), "k", 0, &bit), 0);
    EXPECT_EQ(bit, 1);
    EXPECT_EQ(::dict_getbit(d.get(), "k", 100, &bit), 0);
    EXPECT_EQ(bit, 0);
    // Reset so that the 0 expected below must have been written by the call for the missing key.
    bit = -1;
    EXPECT_EQ(::dict_getbit(d.get(), "missing", 3, &bit), 0);
    EXPECT_EQ(bit, 0);
    EXPECT_EQ(::dict_getbit(d.get(), "k", -1, &bit), -2);
}

TEST_F(KeyspaceBitmaps, BitCount) {
    set("k", "foobar");
    // With has_range 0 the range 0..0 is ignored: the result is 26 for the whole string, where the
    // first byte alone would give 4.
    const int64_t all = ::dict_bitcount(d.get(), "k", 0, 0, 0, 0);
    EXPECT_EQ(all, 26);
    EXPECT_EQ(::dict_bitcount(d.get(), "k", 0, -1, 1, 0), all);
    EXPECT_EQ(::dict_bitcount(d.get(), "k", 1, 1, 1, 0), 6);
    // Bits 0 to 31 cover "foob" with 4 + 6 + 6 + 3 = 19 ones. Leaving out bits 0 to 4, which hold
    // two, and bit 31, which is zero, gives 17.
    EXPECT_EQ(::dict_bitcount(d.get(), "k", 5, 30, 1, 1), 17);
    EXPECT_EQ(::dict_bitcount(d.get(), "k", 5, 2, 1, 0), 0);
    set("e", "");
    EXPECT_EQ(::dict_bitcount(d.get(), "e", 0, 0, 0, 0), 0);
    EXPECT_EQ(::dict_bitcount(d.get(), "e", 0, -1, 1, 0), 0);
    EXPECT_EQ(::dict_bitcount(d.get(), "missing", 0, -1, 1, 0), 0);
    set("f0", "\xF0");
    EXPECT_EQ(::dict_bitcount(d.get(), "f0", 0, 3, 1, 1), 4);
    EXPECT_EQ(::dict_bitcount(d.get(), "f0", 4, 7, 1, 1), 0);
}

// The length is stored separately because some values contain zero bytes. The expected position
// counts from the start of the string, not of the range.
struct bitpos_case {
    const char *value;
    size_t len;
    int bit;
    int64_t start, end;
    int has_range, is_bit;
    int64_t expected;
};

TEST_F(KeyspaceBitmaps, BitPosTable) {
    // Without a range, a search for 0 in a string of ones answers the first bit past its end, 16
    // for two bytes. With a range the same search gives -1.
    const bitpos_case cases[] = {
        {"\xF0", 1, 0, 0, -1, 0, 0, 4},          {"\xF0", 1, 1, 0, -1, 0, 0, 0},
        {"\xFF\xFF", 2, 0, 0, -1, 0, 0, 16},     {"\xFF\xFF", 2, 0, 0, -1, 1, 0, -1},
        {"\xFF\xFF", 2, 1, 2, -1, 1, 0, -1},   // start beyond the last byte
        {"\xFF\xFF", 2, 1, 16, -1, 1, 1, -1},  // start beyond the last bit
        {"\x00\x00\x01", 3, 1, 0, -1, 0, 0, 23}, {"\x00\x00\x01", 3, 1, 1, 1, 1, 0, -1},
        {"\x00\xFF", 2, 1, 3, 9, 1, 1, 8},       {"\x00\xFF", 2, 0, -4, -1, 1, 1, -1},
        {"\x00\xFF", 2, 0, -100, 0, 1, 0, 0},  // a negative start is clamped
        {"\x00\x00", 2, 1, 0, -1, 0, 0, -1},
    };
    for (const auto &c : cases) {
        set("k", std::string(c.value, c.len));
        EXPECT_EQ(::dict_bitpos(d.get(), "k", c.bit, c.start, c.end, c.has_range, c.is_bit), c.expected)
            << "bit " << c.bit << " range " << c.start << ".." << c.end << " has " << c.has_range << " bits "
            << c.is_bit << " len " << c.len;
    }
    // A missing key gives -1 even when a 0 is sought, and so does the empty string below.
    EXPECT_EQ(::dict_bitpos(d.get(), "missing", 0, 0, -1, 0, 0), -1);
    EXPECT_EQ(::dict_bitpos(d.get(), "missing", 1, 0, -1, 0, 0), -1);
    set("e", "");
    EXPECT_EQ(::dict_bitpos(d.get(), "e", 0, 0, -1, 0, 0), -1);
}

// A key of another kind gives -1, except from dict_bitpos, where -1 already means that no such bit
// was found and -2 is used.
TEST_F(KeyspaceBitmaps, AnotherKindChangesNothing) {
    ASSERT_NE(tolve::create_entry(d.get(), "l", TYPE_LIST), nullptr);
    const uint64_t before = d->used_memory;
    int bit = 0;
    EXPECT_EQ(::dict_setbit(d.get(), "l", 1, 1, &bit), -1);
    EXPECT_EQ(::dict_getbit(d.get(), "l", 1, &bit), -1);
    EXPECT_EQ(::dict_bitcount(d.get(), "l", 0, -1, 0, 0), -1);
    EXPECT_EQ(::dict_bitpos(d.get(), "l", 1, 0, -1, 0, 0), -2);
    EXPECT_EQ(d->used_memory, before);
    EXPECT_EQ(d->misses, 3u);  // setbit counts nothing
    EXPECT_STREQ(::dict_type_name(d.get(), "l"), "list");
}

TEST_F(KeyspaceBitmaps, SetBitEvictingItsOwnKeyReportsFailure) {
    ::dict_set_max_memory(d.get(), 1);
    // Offset 8388608 needs byte 1048576, so the string alone exceeds the 1 MiB limit.
    EXPECT_EQ(::dict_setbit(d.get(), "huge", int64_t{8} << 20, 1, nullptr), -2);  // a 1 MiB + 1 byte string
    EXPECT_EQ(d->count, 0u);
}

}  // namespace

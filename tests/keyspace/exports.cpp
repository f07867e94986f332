// The C face of the engine: for each exported family, the code each
// engine result turns into (exports.cpp is the only place that maps them).
// Every case starts from the same small keyspace, so each row shows one
// result of one operation and the C code a host program receives for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include "engine_store.h"
#include "tolve.h"

namespace {

using tolve::test::dict_ptr;

// "s" a string, "l" a list, "h" a hash with a number and a text, "st" a
// set, "z" a sorted set.
dict_ptr sample_keyspace() {
    // The contents fix the numbers in the rows below: "hello" has five bytes, "l" has two
    // elements, field "n" holds "1" and "t" three bytes. No key named "k" is made, so the rows use
    // "k" both as the missing key and as a free destination. Adding "k" here, or changing a value,
    // would change expected codes in several tests.
    dict_ptr d(::dict_create(0));
    ::dict_set_string(d.get(), "s", "hello", 5, 0);
    ::dict_rpush(d.get(), "l", "a", 1);
    ::dict_rpush(d.get(), "l", "b", 1);
    ::dict_hset(d.get(), "h", "n", 1, "1", 1);
    ::dict_hset(d.get(), "h", "t", 1, "abc", 3);
    // The set call takes an array of member pointers and a matching array of lengths. With a count
    // of 1, the addresses of these two locals serve as one-element arrays.
    const char *member = "a";
    const uint64_t len = 1;
    ::dict_sadd(d.get(), "st", 1, &member, &len);
    ::dict_zadd(d.get(), "z", 0, "m", 1, nullptr, 1.0);
    return d;
}

// One row of a code table. An engine result has no single C code across the exports, so each row
// pairs one call with its own expected number.
struct code_case {
    const char *what;  // the operation and the engine result it meets
    // A std::function lets rows with and without captures sit in one list, and widens whatever
    // integer type an export returns to int64_t, so that all codes are compared the same way.
    std::function<int64_t(dict *)> call;
    int64_t code;
};

// Runs each row against its own store and compares the returned code. A mismatch is reported with
// the row's text and the loop goes on, so one wrong code doesn't hide the rows after it.
void expect_codes(std::initializer_list<code_case> cases) {
    for (const code_case &c : cases) {
        // Built inside the loop because many rows change the store: "del: ok" removes "s", and
        // "set if exists: ok" turns "l" into a string. With one shared store the result of a row
        // would depend on the rows before it. Locals that a test captures by reference are not
        // reset between rows.
        dict_ptr d = sample_keyspace();
        EXPECT_EQ(c.call(d.get()), c.code) << c.what;
    }
}

// Runs a call that hands out a copy through its char ** argument; frees
// the copy and keeps the code.
template <class Call>
int64_t freeing_copy(Call call) {
    // Starts as null so that the free below does nothing when the call hands out no copy.
    char *copy = nullptr;
    // The code is kept in a local because the copy has to be freed after the call but before
    // returning.
    const int64_t code = call(&copy);
    std::free(copy);
    return code;
}

// The same engine result gets different codes here: wrong kind is -1 from append and setrange, -2
// from strlen, where -1 already means missing, and 0 from get copy and getdel, where it looks the
// same as a missing key.
TEST(ExportCodes, Strings) {
    // Passed directly only in rows that expect 0, which free nothing. The rows that do receive a
    // copy go through freeing_copy, which has its own pointer.
    char *out = nullptr;
    uint64_t len = 0;
    // The positive codes for append and setrange are the new length: "hello" plus one byte is 6,
    // and one byte written at offset 7 ends the string at 7 + 1 = 8. Offset -1 is out of range,
    // while 1 << 29 has a code of its own, too large.
    expect_codes({
        {"set: ok", [](dict *d) { return ::dict_set_string(d, "k", "v", 1, 0); }, 0},
        {"set: null value", [](dict *d) { return ::dict_set_string(d, "k", nullptr, 0, 0); }, -1},
        {"set if absent: ok", [](dict *d) { return ::dict_set_string_ifabsent(d, "k", "v", 1, 0); }, 1},
        {"set if absent: not done", [](dict *d) { return ::dict_set_string_ifabsent(d, "s", "v", 1, 0); }, 0},
        {"set if exists: ok", [](dict *d) { return ::dict_set_string_ifexists(d, "l", "v", 1, 0); }, 1},
        {"set if exists: missing", [](dict *d) { return ::dict_set_string_ifexists(d, "k", "v", 1, 0); }, 0},
        {"append: ok", [](dict *d) { return ::dict_append_string(d, "s", "!", 1); }, 6},
        {"append: wrong kind", [](dict *d) { return ::dict_append_string(d, "l", "!", 1); }, -1},
        {"setrange: ok", [](dict *d) { return ::dict_setrange(d, "s", 7, "x", 1); }, 8},
        {"setrange: wrong kind", [](dict *d) { return ::dict_setrange(d, "l", 0, "x", 1); }, -1},
        {"setrange: null data", [](dict *d) { return ::dict_setrange(d, "s", 0, nullptr, 1); }, -2},
        {"setrange: out of range", [](dict *d) { return ::dict_setrange(d, "s", -1, "x", 1); }, -3},
        {"setrange: too large", [](dict *d) { return ::dict_setrange(d, "s", int64_t{1} << 29, "x", 1); }, -4},
        {"strlen: ok", [](dict *d) { return ::dict_strlen(d, "s"); }, 5},
        {"strlen: missing", [](dict *d) { return ::dict_strlen(d, "k"); }, -1},
        {"strlen: wrong kind", [](dict *d) { return ::dict_strlen(d, "l"); }, -2},
        {"get copy: ok",
         [&](dict *d) { return freeing_copy([&](char **o) { return ::dict_get_string_copy(d, "s", o, &len); }); }, 1},
        {"get copy: missing", [&](dict *d) { return ::dict_get_string_copy(d, "k", &out, &len); }, 0},
        {"get copy: wrong kind", [&](dict *d) { return ::dict_get_string_copy(d, "l", &out, &len); }, 0},
        {"get copy: null out", [&](dict *d) { return ::dict_get_string_copy(d, "s", nullptr, &len); }, -1},
        {"getdel: ok",
         [&](dict *d) { return freeing_copy([&](char **o) { return ::dict_set_getdel(d, "s", o, &len); }); }, 1},
        {"getdel: wrong kind", [&](dict *d) { return ::dict_set_getdel(d, "l", &out, &len); }, 0},
    });
    // These exports return pointers, so they can't be rows of the integer table. DICT_WRONG_KIND
    // is a marker to compare by address, not a buffer to read or free.
    dict_ptr d = sample_keyspace();
    EXPECT_EQ(::dict_getrange(d.get(), "l", 0, -1, &len), static_cast<char *>(DICT_WRONG_KIND));
    EXPECT_EQ(::dict_getrange(d.get(), "k", 0, -1, &len), nullptr);
    // Start 3 lies after end 1, so no bytes are selected. The null is the same answer as for the
    // missing key above.
    EXPECT_EQ(::dict_getrange(d.get(), "s", 3, 1, &len), nullptr) << "an empty range";
    // Unlike getrange, this call answers a wrong kind with null and not with the marker.
    EXPECT_EQ(::dict_get_string_replace(d.get(), "l", "v", 1, &len), nullptr) << "wrong kind";
}

// The bit rows follow from the bytes of "hello". Its letters have 3, 4, 4, 4 and 6 bits set, which
// makes the bitcount 21. The first byte, 'h', is 01101000, and bits are numbered from the high
// end, so the first set bit is at position 1. In the rename and copy rows, the last argument
// decides whether an existing destination is refused: 1 refuses for rename, 0 refuses for copy.
TEST(ExportCodes, KeysAndBits) {
    // Receives the bit from setbit and getbit, whose return value is only a status. Bit 1 of 'h'
    // is set, yet "getbit: ok" expects 0. The rows don't check the bit itself.
    int bit = -1;
    expect_codes({
        {"del: ok", [](dict *d) { return ::dict_del(d, "s"); }, 1},
        {"del: missing", [](dict *d) { return ::dict_del(d, "k"); }, 0},
        {"persist: no expiry", [](dict *d) { return ::dict_persist(d, "s"); }, 0},
        {"pttl: no expiry", [](dict *d) { return ::dict_pttl(d, "s"); }, -1},
        {"pttl: missing", [](dict *d) { return ::dict_pttl(d, "k"); }, -2},
        {"rename: ok", [](dict *d) { return ::dict_rename(d, "s", "k", 0); }, 1},
        {"rename: not done", [](dict *d) { return ::dict_rename(d, "s", "l", 1); }, 0},
        {"rename: missing", [](dict *d) { return ::dict_rename(d, "k", "s", 0); }, -1},
        {"copy: ok", [](dict *d) { return ::dict_copy(d, "l", "k", 0); }, 1},
        {"copy: not done", [](dict *d) { return ::dict_copy(d, "l", "s", 0); }, 0},
        {"copy: missing", [](dict *d) { return ::dict_copy(d, "k", "s", 1); }, -1},
        {"setbit: ok", [&](dict *d) { return ::dict_setbit(d, "s", 0, 1, &bit); }, 0},
        {"setbit: wrong kind", [&](dict *d) { return ::dict_setbit(d, "l", 0, 1, &bit); }, -1},
        {"setbit: out of range", [&](dict *d) { return ::dict_setbit(d, "s", int64_t{1} << 32, 1, &bit); }, -2},
        {"getbit: ok", [&](dict *d) { return ::dict_getbit(d, "s", 1, &bit); }, 0},
        {"getbit: wrong kind", [&](dict *d) { return ::dict_getbit(d, "l", 1, &bit); }, -1},
        {"getbit: out of range", [&](dict *d) { return ::dict_getbit(d, "s", -1, &bit); }, -2},
        {"bitcount: ok", [](dict *d) { return ::dict_bitcount(d, "s", 0, -1, 0, 0); }, 21},
        {"bitcount: wrong kind", [](dict *d) { return ::dict_bitcount(d, "l", 0, -1, 0, 0); }, -1},
        {"bitpos: ok", [](dict *d) { return ::dict_bitpos(d, "s", 1, 0, -1, 0, 0); }, 1},
        {"bitpos: missing", [](dict *d) { return ::dict_bitpos(d, "k", 1, 0, -1, 0, 0); }, -1},
        {"bitpos: wrong kind", [](dict *d) { return ::dict_bitpos(d, "l", 1, 0, -1, 0, 0); }, -2},
    });
}

// The list is "a", "b". A push or an insert returns the new length, 3. Index -1 is the last
// element, and index 2 is the first one past the end, so lset refuses it. The pushx calls fold a
// wrong kind into 0, the code for a missing key, while a plain push reports -1.
TEST(ExportCodes, Lists) {
    char *out = nullptr;
    uint64_t len = 0;
    // Filled only by the lpos row that asks for a count. The sample list has two elements, so four
    // slots can't overflow. In that row "a" sits at position 0, so the expected 1 is not a
    // position, unlike the 1 for "b" in the first lpos row.
    int64_t positions[4] = {};
    int npositions = 0;
    expect_codes({
        {"push: ok", [](dict *d) { return ::dict_rpush(d, "l", "c", 1); }, 3},
        {"push: wrong kind", [](dict *d) { return ::dict_rpush(d, "s", "c", 1); }, -1},
        {"pushx: missing", [](dict *d) { return ::dict_rpushx(d, "k", "c", 1); }, 0},
        {"pushx: wrong kind", [](dict *d) { return ::dict_rpushx(d, "s", "c", 1); }, 0},
        {"llen: wrong kind", [](dict *d) { return ::dict_llen(d, "s"); }, -1},
        {"lindex: ok",
         [&](dict *d) { return freeing_copy([&](char **o) { return ::dict_lindex(d, "l", -1, o, &len); }); }, 1},
        {"lindex: missing position", [&](dict *d) { return ::dict_lindex(d, "l", 5, &out, &len); }, 0},
        {"lindex: wrong kind", [&](dict *d) { return ::dict_lindex(d, "s", 0, &out, &len); }, -1},
        {"lset: ok", [](dict *d) { return ::dict_lset(d, "l", 0, "x", 1); }, 1},
        {"lset: missing", [](dict *d) { return ::dict_lset(d, "k", 0, "x", 1); }, 0},
        {"lset: out of range", [](dict *d) { return ::dict_lset(d, "l", 2, "x", 1); }, -1},
        {"lset: wrong kind", [](dict *d) { return ::dict_lset(d, "s", 0, "x", 1); }, -2},
        {"lrem: wrong kind", [](dict *d) { return ::dict_lrem(d, "s", 0, "a", 1); }, -1},
        {"linsert: ok", [](dict *d) { return ::dict_linsert(d, "l", 1, "b", 1, "x", 1); }, 3},
        {"linsert: missing key", [](dict *d) { return ::dict_linsert(d, "k", 1, "b", 1, "x", 1); }, 0},
        {"linsert: missing pivot", [](dict *d) { return ::dict_linsert(d, "l", 1, "q", 1, "x", 1); }, -1},
        {"linsert: wrong kind", [](dict *d) { return ::dict_linsert(d, "s", 1, "b", 1, "x", 1); }, -2},
        {"lpos: ok", [&](dict *d) { return ::dict_lpos(d, "l", "b", 1, 1, 0, 0, 0, 0, nullptr, nullptr); }, 1},
        {"lpos: missing", [&](dict *d) { return ::dict_lpos(d, "l", "q", 1, 1, 0, 0, 0, 0, nullptr, nullptr); }, -1},
        {"lpos: count", [&](dict *d) { return ::dict_lpos(d, "l", "a", 1, 1, 0, 1, 0, 0, positions, &npositions); }, 1},
        {"lpos: wrong kind", [&](dict *d) { return ::dict_lpos(d, "s", "a", 1, 1, 0, 0, 0, 0, nullptr, nullptr); }, -2},
    });
    // A pop also returns a pointer, so a caller must compare it with the marker before freeing it,
    // as a wrong kind gives the marker and a missing key gives null.
    dict_ptr d = sample_keyspace();
    EXPECT_EQ(::dict_lpop(d.get(), "s", &len), static_cast<char *>(DICT_WRONG_KIND));
    EXPECT_EQ(::dict_lpop(d.get(), "k", &len), nullptr);
}

// hset returns 1 for a new field and 0 for a replaced one, so 0 is a success here, while for hget
// it means the field is missing. A wrong kind is -1 except from hexists, which answers 0 as if the
// field weren't there.
TEST(ExportCodes, Hashes) {
    char *out = nullptr;
    uint64_t len = 0;
    // Takes the new number from hincrby, as fsum does for the float form. The returned code is
    // only a status, so adding 2 to "1" still expects 0.
    int64_t sum = 0;
    double fsum = 0;
    expect_codes({
        {"hset: added", [](dict *d) { return ::dict_hset(d, "h", "x", 1, "", 0); }, 1},
        {"hset: replaced", [](dict *d) { return ::dict_hset(d, "h", "n", 1, "2", 1); }, 0},
        {"hset: wrong kind", [](dict *d) { return ::dict_hset(d, "s", "x", 1, "", 0); }, -1},
        {"hget: ok",
         [&](dict *d) { return freeing_copy([&](char **o) { return ::dict_hget(d, "h", "t", 1, o, &len); }); }, 1},
        {"hget: missing", [&](dict *d) { return ::dict_hget(d, "h", "q", 1, &out, &len); }, 0},
        {"hget: wrong kind", [&](dict *d) { return ::dict_hget(d, "s", "t", 1, &out, &len); }, -1},
        {"hexists: wrong kind", [](dict *d) { return ::dict_hexists(d, "s", "t", 1); }, 0},
        {"hlen: wrong kind", [](dict *d) { return ::dict_hlen(d, "s"); }, -1},
        {"hstrlen: ok", [](dict *d) { return ::dict_hstrlen(d, "h", "t", 1); }, 3},
        {"hstrlen: wrong kind", [](dict *d) { return ::dict_hstrlen(d, "s", "t", 1); }, -1},
        {"hincrby: ok", [&](dict *d) { return ::dict_hincrby(d, "h", "n", 1, 2, &sum); }, 0},
        {"hincrby: wrong kind", [&](dict *d) { return ::dict_hincrby(d, "s", "n", 1, 2, &sum); }, -1},
        {"hincrbyfloat: nan or inf",
         [&](dict *d) { return ::dict_hincrbyfloat(d, "h", "n", 1, std::numeric_limits<double>::infinity(), &fsum); },
         -2},
        {"hincrbyfloat: wrong kind", [&](dict *d) { return ::dict_hincrbyfloat(d, "s", "n", 1, 1, &fsum); }, -1},
    });
}

// Zero has several meanings in these rows. sadd returns how many members were new, and "a" is
// already in "st". smove gives 0 for an absent member and also when source and destination are the
// same set. zadd with ZADD_NX gives 0 because "m" already exists. sismember and zscore give 0 for
// a wrong kind too, so a caller can't tell it from an absent member, whereas sadd, srem, scard and
// zadd return -1.
TEST(ExportCodes, SetsAndSortedSets) {
    const char *member = "a";
    const uint64_t len = 1;
    double value = -1;
    expect_codes({
        {"sadd: ok", [&](dict *d) { return ::dict_sadd(d, "st", 1, &member, &len); }, 0},
        {"sadd: wrong kind", [&](dict *d) { return ::dict_sadd(d, "s", 1, &member, &len); }, -1},
        {"srem: wrong kind", [&](dict *d) { return ::dict_srem(d, "s", 1, &member, &len); }, -1},
        {"scard: wrong kind", [](dict *d) { return ::dict_scard(d, "s"); }, -1},
        {"sismember: wrong kind", [](dict *d) { return ::dict_sismember(d, "s", "a", 1); }, 0},
        {"smove: ok", [](dict *d) { return ::dict_smove(d, "st", "k", "a", 1); }, 1},
        {"smove: missing", [](dict *d) { return ::dict_smove(d, "st", "k", "q", 1); }, 0},
        {"smove: destination had it", [](dict *d) { return ::dict_smove(d, "st", "st", "a", 1); }, 0},
        {"zadd: added", [](dict *d) { return ::dict_zadd(d, "z", 0, "n", 1, nullptr, 2.0); }, 1},
        {"zadd: not done (NX)", [](dict *d) { return ::dict_zadd(d, "z", ZADD_NX, "m", 1, nullptr, 2.0); }, 0},
        {"zadd: wrong kind", [](dict *d) { return ::dict_zadd(d, "s", 0, "n", 1, nullptr, 2.0); }, -1},
        {"zadd: changed out value",
         [&](dict *d) { return ::dict_zadd(d, "z", 0, "m", 1, &value, 5.0) * 10 + static_cast<int>(value); }, 1},
        {"zincrby: score", [&](dict *d) { return ::dict_zincrby(d, "z", "m", 1, &value, 2.0) * 10 + int(value); }, 13},
        {"zscore: missing", [&](dict *d) { return ::dict_zscore(d, "z", "q", 1, &value); }, 0},
        {"zscore: wrong kind reads as missing", [&](dict *d) { return ::dict_zscore(d, "s", "m", 1, &value); }, 0},
    });
}

}  // namespace

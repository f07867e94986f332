// String and bitmap commands over the wire: every reply byte for byte, in
// protocol 2 and, where the bytes differ, protocol 3.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_records.h"
#include "reply_table.h"
#include "test_client.h"
#include "test_clock.h"
#include "test_server.h"

namespace {

using namespace tolve::test;
using namespace std::string_literals;

// Checks string and bitmap commands by sending tables of requests and comparing each reply with
// bytes put together by helpers such as bulk, integer and err. Rows share keys and run in order,
// so a row often sets up the next ones, and a refused write is often followed by a read that shows
// the old value still there. Most tests use the plain fixture server. The last ones differ: one
// starts a server with a small memory limit, the other uses a logged server, a test clock and a
// restart to check what BITOP leaves behind.
class StringCommands : public ServerTest {};

// The name in the error is fixed per command and does not copy what was typed. The counter
// commands INCR and DECRBY report it in upper case even when sent as incr or DecrBy, the others in
// lower case. MSET and MSETNX need whole pairs, so a, 1, b fails for want of a value for b. INCR
// takes an optional amount, so only a second amount is too many.
TEST_F(StringCommands, WrongArgumentCounts) {
    const exchange cases[] = {
        {{"SET", "k"}, wrong_args("set")},
        {{"GET"}, wrong_args("get")},
        {{"MGET"}, wrong_args("mget")},
        {{"MSET", "a"}, wrong_args("mset")},
        {{"MSET", "a", "1", "b"}, wrong_args("mset")},
        {{"MSETNX", "a", "1", "b"}, wrong_args("msetnx")},
        {{"SETNX", "k"}, wrong_args("setnx")},
        {{"SETEX", "k", "10"}, wrong_args("setex")},
        {{"PSETEX", "k", "10"}, wrong_args("psetex")},
        {{"APPEND", "k"}, wrong_args("append")},
        {{"STRLEN"}, wrong_args("strlen")},
        {{"GETSET", "k"}, wrong_args("getset")},
        {{"GETDEL"}, wrong_args("getdel")},
        {{"GETEX"}, wrong_args("getex")},
        {{"INCR"}, wrong_args("INCR")},
        {{"incr", "n", "1", "2"}, wrong_args("INCR")},
        {{"DecrBy"}, wrong_args("DECRBY")},
        {{"INCRBYFLOAT", "k"}, wrong_args("incrbyfloat")},
        {{"GETRANGE", "k", "0"}, wrong_args("getrange")},
        {{"SUBSTR", "k", "0"}, wrong_args("substr")},
        {{"SETRANGE", "k", "0"}, wrong_args("setrange")},
        {{"SETBIT", "k", "0"}, wrong_args("setbit")},
        {{"GETBIT", "k"}, wrong_args("getbit")},
        {{"BITCOUNT"}, wrong_args("bitcount")},
        {{"BITPOS", "k"}, wrong_args("bitpos")},
        {{"DBSIZE"}, integer(0)},  // none of the above changed anything
    };
    run_table(client, cases);
}

// An expiry must lie in the future and fit the clock. EXAT 1 is long past; 9223372036854775807
// seconds no longer fit in 64 bits as milliseconds, and the same number of milliseconds overflows
// once the current time is added. A value that is no number gets a different error from one that
// is out of range, and neither creates the key bad.
TEST_F(StringCommands, SetOptions) {
    // With GET the reply is the old value whether or not the write happened: SET g x NX GET
    // answers w and leaves w in place, because g exists. Nil is therefore ambiguous: it means a
    // refused write for plain NX or XX, but only a missing or non-string old value with GET. An
    // empty old value comes back as an empty string, not as nil.
    const exchange cases[] = {
        {{"SET", "k", "v"}, kOk},
        {{"GET", "k"}, bulk("v")},
        {{"SET", "k", "v", "EX", "0"}, err("invalid expire time in 'set' command")},
        {{"SET", "k", "v", "EX", "-5"}, err("invalid expire time in 'set' command")},
        {{"SET", "k", "v", "EXAT", "1"}, err("invalid expire time in 'set' command")},
        {{"SET", "k", "v", "EX", "9223372036854775807"}, err("invalid expire time in 'set' command")},
        {{"SET", "k", "v", "PX", "9223372036854775807"}, err("invalid expire time in 'set' command")},
        {{"SET", "k", "v", "EX", kInt64Min}, err("invalid expire time in 'set' command")},
        {{"SET", "k", "v", "PX", kInt64Min}, err("invalid expire time in 'set' command")},
        {{"SET", "k", "v", "EXAT", kInt64Max}, err("invalid expire time in 'set' command")},
        {{"SET", "k", "v", "EXAT", kInt64Min}, err("invalid expire time in 'set' command")},
        {{"SET", "k", "v", "EX"}, err("syntax error")},
        {{"SET", "k", "v", "PXAT", "1"}, err("syntax error")},
        {{"SET", "k", "v", "NX", "XX"}, err("syntax error")},
        {{"SET", "k", "v", "BOGUS"}, err("syntax error")},
        {{"SET", "bad", "v", "EX", "ten"}, err("value is not an integer or out of range")},
        {{"SET", "bad", "v", "px", "1.5"}, err("value is not an integer or out of range")},
        {{"EXISTS", "bad"}, integer(0)},
        {{"SET", "k", "w", "PXTL"}, kOk},
        {{"TTL", "k"}, integer(-1)},
        {{"SET", "k", "x", "nx"}, kNil2},
        {{"GET", "k"}, bulk("w")},
        {{"SET", "missing", "v", "XX"}, kNil2},
        {{"EXISTS", "missing"}, integer(0)},
        {{"SET", "g", "v", "GET"}, kNil2},
        {{"GET", "g"}, bulk("v")},
        {{"SET", "g", "w", "get"}, bulk("v")},
        {{"SET", "g", "x", "NX", "GET"}, bulk("w")},
        {{"GET", "g"}, bulk("w")},
        {{"SET", "g", "y", "XX", "GET"}, bulk("w")},
        {{"SET", "e", ""}, kOk},
        {{"GET", "e"}, kEmptyBulk},
        {{"SET", "e", "z", "GET"}, kEmptyBulk},
        {{"RPUSH", "l", "a"}, integer(1)},
        {{"SET", "l", "s", "GET"}, kNil2},  // another kind has no old value; the write happens
        {{"TYPE", "l"}, "+string\r\n"},
    };
    run_table(client, cases);
}

// MSETNX writes all of its keys or none: a exists, so c is not created either and a keeps 1. A key
// of any kind counts as existing, so SETNX refuses the list l too. MGET gives nil for a missing
// key but fails as a whole when one key holds a list.
TEST_F(StringCommands, MultiKeyWrites) {
    const exchange cases[] = {
        {{"MSET", "a", "1", "b", "2"}, kOk},
        {{"MGET", "a", "nope", "b"}, "*3\r\n" + bulk("1") + kNil2 + bulk("2")},
        {{"RPUSH", "l", "x"}, integer(1)},
        {{"MGET", "a", "l"}, kWrongType},
        {{"MSETNX", "a", "9", "c", "3"}, integer(0)},
        {{"EXISTS", "c"}, integer(0)},
        {{"GET", "a"}, bulk("1")},
        {{"MSETNX", "c", "3", "d", "4"}, integer(1)},
        {{"MGET", "c", "d"}, "*2\r\n" + bulk("3") + bulk("4")},
        {{"SETNX", "a", "z"}, integer(0)},
        {{"SETNX", "l", "z"}, integer(0)},
        {{"SETNX", "n", "z"}, integer(1)},
        {{"GET", "n"}, bulk("z")},
        {{"MSET", "e", "", "f", "x"}, kOk},
        {{"MGET", "e", "f"}, "*2\r\n" + kEmptyBulk + bulk("x")},
    };
    run_table(client, cases);
}

// The amount is optional in these commands and defaults to 1, so n goes 1, 6, 4, 5, -5 over the
// first rows. A stored value may start with a space or a plus sign, but a trailing space or an
// empty string is no number. Every refused step leaves the stored value as it was.
TEST_F(StringCommands, Counters) {
    // The limits are met exactly: -5 plus the largest value is 9223372036854775802, and adding the
    // smallest value to that gives -6. DECRBY by -9223372036854775808 is refused although -5 plus
    // 2^63 would still fit, as that amount has no positive counterpart in 64 bits. The smallest
    // value is spelled as a subtraction in the expected reply because its digits without the sign
    // do not fit a long long.
    const exchange cases[] = {
        {{"INCR", "n"}, integer(1)},
        {{"INCR", "n", "5"}, integer(6)},
        {{"DECR", "n", "2"}, integer(4)},
        {{"INCRBY", "n"}, integer(5)},
        {{"DECRBY", "n", "10"}, integer(-5)},
        {{"INCRBY", "n", "x"}, err("value is not an integer or out of range")},
        {{"GET", "n"}, bulk("-5")},
        {{"SET", "s", "abc"}, kOk},
        {{"INCR", "s"}, err("value is not an integer or out of range")},
        {{"SET", "s", "12 "}, kOk},
        {{"INCR", "s"}, err("value is not an integer or out of range")},
        {{"SET", "s", " 12"}, kOk},
        {{"INCR", "s"}, integer(13)},
        {{"SET", "s", "+7"}, kOk},
        {{"DECR", "s"}, integer(6)},
        {{"SET", "s", ""}, kOk},
        {{"INCR", "s"}, err("value is not an integer or out of range")},
        {{"GET", "s"}, kEmptyBulk},
        // Counters never wrap: the key keeps its value.
        {{"SET", "big", "9223372036854775807"}, kOk},
        {{"INCR", "big"}, err("increment or decrement would overflow")},
        {{"GET", "big"}, bulk("9223372036854775807")},
        {{"SET", "small", "-9223372036854775808"}, kOk},
        {{"DECR", "small"}, err("increment or decrement would overflow")},
        {{"INCRBY", "small", "-1"}, err("increment or decrement would overflow")},
        {{"DECRBY", "n", "-9223372036854775808"}, err("increment or decrement would overflow")},
        {{"INCRBY", "n", kInt64Max}, integer(9223372036854775802)},
        {{"INCRBY", "n", kInt64Max}, err("increment or decrement would overflow")},
        {{"INCRBY", "n", kInt64Min}, integer(-6)},
        {{"INCRBY", "n", "1"}, integer(-5)},
        {{"INCRBY", "big", kInt64Min}, integer(-1)},
        {{"DECRBY", "big", kInt64Max}, integer(-9223372036854775807LL - 1)},
        {{"DECRBY", "small", kInt64Max}, err("increment or decrement would overflow")},
        {{"INCRBY", "small", kInt64Max}, integer(-1)},
        {{"GET", "n"}, bulk("-5")},
        // A stored number outside the 64-bit range is not a counter.
        {{"SET", "huge", "99999999999999999999"}, kOk},
        {{"DECR", "huge"}, err("value is not an integer or out of range")},
        {{"HSET", "h", "f", "v"}, integer(1)},
        {{"INCR", "h"}, kWrongType},
        {{"HGET", "h", "f"}, bulk("v")},
    };
    run_table(client, cases);
}

// Results are printed with up to 17 significant digits, enough to give back the same double, which
// is why 0.1 reads 0.10000000000000001 while 3 and 1.5 stay short. Doubling the largest double
// would give infinity and is refused.
TEST_F(StringCommands, FloatCounter) {
    // After each refusal the stored text is read back unchanged, so 3abc is not cut to 3 and the
    // large number is not written anew in another form.
    const exchange cases[] = {
        {{"INCRBYFLOAT", "f", "0.1"}, bulk("0.10000000000000001")},
        {{"GET", "f"}, bulk("0.10000000000000001")},
        {{"INCRBYFLOAT", "f", "abc"}, err("value is not a valid float")},
        {{"INCRBYFLOAT", "i", "3"}, bulk("3")},
        {{"INCRBYFLOAT", "i", "-1.5"}, bulk("1.5")},
        // The stored value must be a float as a whole; it is not destroyed.
        {{"SET", "t", "3abc"}, kOk},
        {{"INCRBYFLOAT", "t", "1"}, err("value is not a valid float")},
        {{"GET", "t"}, bulk("3abc")},
        {{"SET", "m", "1.7976931348623157e308"}, kOk},
        {{"INCRBYFLOAT", "m", "1.7976931348623157e308"}, err("increment would produce NaN or Infinity")},
        {{"GET", "m"}, bulk("1.7976931348623157e308")},
        {{"RPUSH", "l", "x"}, integer(1)},
        {{"INCRBYFLOAT", "l", "1"}, kWrongType},
    };
    run_table(client, cases);
}

// GETSET writes only over an existing string: a missing key stays missing and a list stays a list,
// both answered with nil. This differs from SET with GET, which replaces the list. GETDEL likewise
// leaves a list alone.
TEST_F(StringCommands, AppendStrlenGetsetGetdel) {
    // Empty strings are values here: appending nothing to a missing key creates it with length 0,
    // and GETSET and GETDEL return an empty old value as an empty string, so that it can be told
    // apart from a missing key.
    const exchange cases[] = {
        {{"APPEND", "a", "abc"}, integer(3)},
        {{"APPEND", "a", "de"}, integer(5)},
        {{"GET", "a"}, bulk("abcde")},
        {{"APPEND", "empty", ""}, integer(0)},
        {{"EXISTS", "empty"}, integer(1)},
        {{"GET", "empty"}, kEmptyBulk},
        {{"STRLEN", "a"}, integer(5)},
        {{"STRLEN", "nope"}, integer(0)},
        {{"RPUSH", "l", "x"}, integer(1)},
        {{"STRLEN", "l"}, kWrongType},
        {{"APPEND", "l", "x"}, kWrongType},
        {{"GETSET", "gs", "v"}, kNil2},
        {{"EXISTS", "gs"}, integer(0)},
        {{"SET", "gs", ""}, kOk},
        {{"GETSET", "gs", "new"}, kEmptyBulk},
        {{"GET", "gs"}, bulk("new")},
        {{"GETSET", "gs", ""}, bulk("new")},
        {{"GET", "gs"}, kEmptyBulk},
        {{"GETSET", "l", "v"}, kNil2},
        {{"TYPE", "l"}, "+list\r\n"},
        {{"SET", "gd", "x"}, kOk},
        {{"GETDEL", "gd"}, bulk("x")},
        {{"EXISTS", "gd"}, integer(0)},
        {{"GETDEL", "gd"}, kNil2},
        {{"SET", "gd", ""}, kOk},
        {{"GETDEL", "gd"}, kEmptyBulk},
        {{"EXISTS", "gd"}, integer(0)},
        {{"GETDEL", "l"}, kNil2},
        {{"EXISTS", "l"}, integer(1)},
    };
    run_table(client, cases);
}

// The failed requests come first, and the TTL of -1 after them shows that none of them set an
// expiry. EX 100 then sets one and persist removes it again, while GETEX without an option only
// reads. A missing key is not created, and a list is answered with nil instead of a type error.
TEST_F(StringCommands, GetexOptions) {
    const exchange cases[] = {
        {{"SET", "k", "v"}, kOk},
        {{"GETEX", "k", "FOO"}, err("syntax error")},
        {{"GETEX", "k", "EX"}, err("syntax error")},
        {{"GETEX", "k", "EX", "0"}, err("invalid expire time in 'getex' command")},
        {{"GETEX", "k", "PX", "-1"}, err("invalid expire time in 'getex' command")},
        {{"GETEX", "k", "EX", "9223372036854775807"}, err("invalid expire time in 'getex' command")},
        {{"GETEX", "k", "EX", kInt64Min}, err("invalid expire time in 'getex' command")},
        {{"GETEX", "k", "PX", kInt64Max}, err("invalid expire time in 'getex' command")},
        {{"GETEX", "k", "PX", kInt64Min}, err("invalid expire time in 'getex' command")},
        {{"GETEX", "k", "EX", "abc"}, err("value is not an integer or out of range")},
        {{"TTL", "k"}, integer(-1)},
        {{"GETEX", "k", "EX", "100"}, bulk("v")},
        {{"TTL", "k"}, integer(100)},
        {{"GETEX", "k", "persist"}, bulk("v")},
        {{"TTL", "k"}, integer(-1)},
        {{"GETEX", "k"}, bulk("v")},
        {{"GETEX", "nope", "EX", "10"}, kNil2},
        {{"EXISTS", "nope"}, integer(0)},
        {{"RPUSH", "l", "x"}, integer(1)},
        {{"GETEX", "l"}, kNil2},
        {{"SET", "e", ""}, kOk},
        {{"GETEX", "e", "EX", "50"}, kEmptyBulk},
        {{"TTL", "e"}, integer(50)},
    };
    run_table(client, cases);
}

// Negative positions count from the end, so -3 to -1 of hello is llo. A start before the string
// moves up to 0, but an end before it leaves the range empty, as the rows with two smallest values
// show. SETRANGE fills a gap with zero bytes: two bytes at offset 5 give a length of 7. Writing
// nothing to a missing key does not create it. Offset 536870912 is 2^29, where a string would pass
// 512 MB.
TEST_F(StringCommands, RangesAndBits) {
    // Bits are numbered from the highest bit of the first byte: setting bit 7 gives 0x01, then
    // setting bit 0 gives 0x81. SETBIT answers the old bit, so clearing bit 0 gives 1. Offsets end
    // below 2^32, the bits in 512 MB. GETBIT refuses only the negative offsets here and reads 0
    // past the end. In ff f0 there are 8 + 4 = 12 set bits, 4 of them in byte 1 and none at bits
    // 12 to 15.
    const exchange cases[] = {
        {{"GETRANGE", "nope", "0", "-1"}, kEmptyBulk},
        {{"GETRANGE", "k", "a", "1"}, err("value is not an integer or out of range")},
        {{"SET", "r", "hello"}, kOk},
        {{"GETRANGE", "r", "0", "-1"}, bulk("hello")},
        {{"GETRANGE", "r", "-3", "-1"}, bulk("llo")},
        {{"SUBSTR", "r", "10", "20"}, kEmptyBulk},
        {{"GETRANGE", "r", "3", "1"}, kEmptyBulk},
        {{"GETRANGE", "r", kInt64Min, kInt64Max}, bulk("hello")},
        {{"GETRANGE", "r", kInt64Max, kInt64Min}, kEmptyBulk},
        {{"SUBSTR", "r", kInt64Min, kInt64Min}, kEmptyBulk},
        {{"GETRANGE", "r", kInt64Min, "0"}, bulk("h")},
        {{"RPUSH", "l", "x"}, integer(1)},
        {{"GETRANGE", "l", "0", "1"}, kWrongType},
        {{"SETRANGE", "k", "-1", "x"}, err("offset is out of range")},
        {{"SETRANGE", "k", "x", "x"}, err("offset is out of range")},
        {{"SETRANGE", "k", "536870912", "x"}, err("string exceeds maximum allowed size (proto-max-bulk-len)")},
        {{"SETRANGE", "k", kInt64Min, "x"}, err("offset is out of range")},
        {{"SETRANGE", "k", kInt64Max, "x"}, err("string exceeds maximum allowed size (proto-max-bulk-len)")},
        {{"SETRANGE", "sr", "5", "ab"}, integer(7)},
        {{"GET", "sr"}, bulk("\0\0\0\0\0ab"s)},
        {{"SETRANGE", "sr", "0", "xy"}, integer(7)},
        {{"GET", "sr"}, bulk("xy\0\0\0ab"s)},
        {{"SETRANGE", "none", "0", ""}, integer(0)},
        {{"EXISTS", "none"}, integer(0)},
        {{"SETRANGE", "l", "0", "x"}, kWrongType},
        {{"SETBIT", "b", "7", "1"}, integer(0)},
        {{"GET", "b"}, bulk("\x01")},
        {{"SETBIT", "b", "0", "1"}, integer(0)},
        {{"GET", "b"}, bulk("\x81")},
        {{"SETBIT", "b", "0", "0"}, integer(1)},
        {{"SETBIT", "b", "7", "2"}, err("bit is not an integer or out of range")},
        {{"SETBIT", "b", "-1", "1"}, err("bit offset is not an integer or out of range")},
        {{"SETBIT", "b", "4294967296", "1"}, err("bit offset is not an integer or out of range")},
        {{"SETBIT", "b", kInt64Min, "1"}, err("bit offset is not an integer or out of range")},
        {{"SETBIT", "b", kInt64Max, "1"}, err("bit offset is not an integer or out of range")},
        {{"SETBIT", "b", "x", "1"}, err("bit offset is not an integer or out of range")},
        {{"SETBIT", "l", "0", "1"}, kWrongType},
        {{"GETBIT", "b", "7"}, integer(1)},
        {{"GETBIT", "b", "100"}, integer(0)},
        {{"GETBIT", "nope", "3"}, integer(0)},
        {{"GETBIT", "b", "-1"}, err("bit offset is not an integer or out of range")},
        {{"GETBIT", "b", kInt64Min}, err("bit offset is not an integer or out of range")},
        {{"GETBIT", "b", kInt64Max}, integer(0)},
        {{"GETBIT", "l", "0"}, kWrongType},
        {{"SET", "bc", "\xff\xf0"}, kOk},
        {{"BITCOUNT", "bc"}, integer(12)},
        {{"BITCOUNT", "bc", "0"}, integer(12)},
        {{"BITCOUNT", "bc", "0", "-1", "BIT"}, integer(12)},
        {{"BITCOUNT", "bc", "1", "1"}, integer(4)},
        {{"BITCOUNT", "bc", "12", "15", "bit"}, integer(0)},
        {{"BITCOUNT", "bc", "1", "1", "BYTE"}, integer(4)},
        {{"BITCOUNT", "bc", kInt64Min, kInt64Max}, integer(12)},
        {{"BITCOUNT", "bc", kInt64Min, kInt64Max, "BIT"}, integer(12)},
        {{"BITCOUNT", "bc", kInt64Max, kInt64Min}, integer(0)},
        {{"BITCOUNT", "bc", kInt64Min, kInt64Min, "BIT"}, integer(0)},
        {{"BITCOUNT", "bc", "0", "-1", "FOO"}, err("syntax error")},
        {{"BITCOUNT", "bc", "a", "1"}, err("value is not an integer or out of range")},
        {{"BITCOUNT", "nope"}, integer(0)},
        {{"BITCOUNT", "l"}, kWrongType},
        {{"SET", "ff", "\xff\xff"}, kOk},
        {{"BITPOS", "ff", "0"}, integer(16)},
        {{"BITPOS", "ff", "0", "0"}, integer(-1)},
        {{"BITPOS", "ff", "1", "1"}, integer(8)},
        {{"BITPOS", "ff", "1", "0", "-1", "BIT"}, integer(0)},
        {{"BITPOS", "ff", "1", kInt64Min, kInt64Max}, integer(0)},
        {{"BITPOS", "ff", "1", kInt64Min, kInt64Max, "BIT"}, integer(0)},
        {{"BITPOS", "ff", "0", kInt64Max}, integer(-1)},
        {{"BITPOS", "ff", "1", kInt64Min, kInt64Min, "BIT"}, integer(-1)},
        {{"BITPOS", "ff", "1", "0", "-1", "NOPE"}, err("syntax error")},
        {{"BITPOS", "ff", "1", "x"}, err("value is not an integer or out of range")},
        {{"BITPOS", "ff", "2"}, err("bit is not an integer or out of range")},
        {{"BITPOS", "nope", "1"}, integer(-1)},
        {{"BITPOS", "nope", "0"}, integer(-1)},
        {{"BITPOS", "l", "1"}, kWrongType},
    };
    // For the BITPOS rows, ff holds 16 set bits. Looking for a 0 without a range gives 16, the
    // first position after the string, but -1 once a start is given. Plain positions are bytes, so
    // a start of 1 finds its first set bit at 8, and the answer still counts from the start of the
    // string. A missing key gives -1 for either bit.
    run_table(client, cases);
}

// A key cut at its zero byte would make GET a find the value, and INCR would create n. The KEYS
// row expects a single key, so it has to stay above the INCR that adds a second one.
TEST_F(StringCommands, KeysAreBinarySafe) {
    // The length must be given, since the constructor would otherwise stop at the zero byte and
    // make the key a.
    const std::string key("a\0b", 3);
    const exchange cases[] = {
        {{"SET", key, "v"}, kOk},
        {{"GET", "a"}, kNil2},
        {{"GET", key}, bulk("v")},
        {{"APPEND", key, "w"}, integer(2)},
        {{"STRLEN", key}, integer(2)},
        {{"KEYS", "*"}, "*1\r\n" + bulk(key)},
        {{"INCR", std::string("n\0", 2)}, integer(1)},
        {{"EXISTS", "n"}, integer(0)},
    };
    run_table(client, cases);
}

TEST_F(StringCommands, Protocol3Forms) {
    // The switch applies to this connection and has to come before the rows are sent.
    use_protocol3(client);
    // INCRBYFLOAT picks its reply type by the result: a whole number such as 3 comes as an
    // integer, while 3 - 7.5 = -4.5 comes as a double with a leading comma. Nil takes its protocol
    // 3 form, but an empty string, or a range of a missing key, remains an empty bulk string.
    const exchange cases[] = {
        {{"GET", "nope"}, kNil3},
        {{"SET", "k", "v", "NX"}, kOk},
        {{"SET", "k", "v", "NX"}, kNil3},
        {{"SET", "k", "w", "GET"}, bulk("v")},
        {{"SET", "new", "w", "GET"}, kNil3},
        {{"MGET", "k", "nope"}, "*2\r\n" + bulk("w") + kNil3},
        {{"GETSET", "nope", "v"}, kNil3},
        {{"GETDEL", "nope"}, kNil3},
        {{"GETEX", "nope"}, kNil3},
        {{"INCRBYFLOAT", "f", "0.1"}, ",0.10000000000000001\r\n"},
        {{"INCRBYFLOAT", "g", "3"}, ":3\r\n"},
        {{"INCRBYFLOAT", "g", "-7.5"}, ",-4.5\r\n"},
        {{"SET", "e", ""}, kOk},
        {{"GET", "e"}, kEmptyBulk},
        {{"GETRANGE", "nope", "0", "-1"}, kEmptyBulk},
    };
    run_table(client, cases);
}

// BITOP over bytes of every value: the result is as long as the longest
// source, a missing source reads as zero bytes, an empty result removes the
// destination, and the destination is replaced whatever it held.
TEST_F(StringCommands, Bitop) {
    // The two values differ in length so that padding is tested: b is read as 0f f0 00 next to ff
    // 0f 00. AND then gives 0f 00 00 and OR gives ff ff 00. The s suffix keeps the final zero byte
    // of a.
    const std::string a = "\xff\x0f\x00"s, b = "\x0f\xf0"s;
    // XOR with b twice cancels out and gives a back. Late in the table the key a is inverted in
    // place to 00 f0 ff, while d still holds the earlier bytes. The check of d after the refused
    // rows therefore compares with the C++ string a, not with what the key a holds by then.
    const exchange cases[] = {
        {{"BITOP", "AND", "d"}, wrong_args("bitop")},
        {{"BITOP", "NAND", "d", "a"}, kSyntax},
        {{"BITOP", "NOT", "d", "a", "b"}, err("BITOP NOT must be called with a single source key.")},
        {{"SET", "a", a}, kOk},
        {{"SET", "b", b}, kOk},
        {{"BITOP", "AND", "d", "a", "b"}, integer(3)},
        {{"GET", "d"}, bulk("\x0f\x00\x00"s)},
        {{"BITOP", "or", "d", "a", "b"}, integer(3)},
        {{"GET", "d"}, bulk("\xff\xff\x00"s)},
        {{"BITOP", "XOR", "d", "a", "b", "b"}, integer(3)},
        {{"GET", "d"}, bulk(a)},
        {{"BITOP", "NOT", "d", "b"}, integer(2)},
        {{"GET", "d"}, bulk("\xf0\x0f"s)},
        {{"BITOP", "AND", "d", "a", "missing"}, integer(3)},
        {{"GET", "d"}, bulk("\x00\x00\x00"s)},
        {{"BITOP", "OR", "d", "missing", "b"}, integer(2)},
        {{"GET", "d"}, bulk(b)},
        {{"BITOP", "AND", "d", "a"}, integer(3)},
        {{"GET", "d"}, bulk(a)},
        // Nothing to combine: the destination goes.
        {{"BITOP", "OR", "d", "missing", "gone"}, integer(0)},
        {{"EXISTS", "d"}, integer(0)},
        {{"SET", "empty", ""}, kOk},
        {{"BITOP", "NOT", "d", "empty"}, integer(0)},
        {{"EXISTS", "d"}, integer(0)},
        // A destination of another kind or with an expiry is replaced whole.
        {{"RPUSH", "l", "x"}, integer(1)},
        {{"BITOP", "NOT", "l", "b"}, integer(2)},
        {{"TYPE", "l"}, "+string\r\n"},
        {{"SET", "d", "x", "EX", "100"}, kOk},
        {{"BITOP", "OR", "d", "a"}, integer(3)},
        {{"TTL", "d"}, integer(-1)},
        // The destination may be a source.
        {{"BITOP", "NOT", "a", "a"}, integer(3)},
        {{"GET", "a"}, bulk("\x00\xf0\xff"s)},
        // A source of another kind changes nothing.
        {{"RPUSH", "list", "x"}, integer(1)},
        {{"BITOP", "OR", "d", "a", "list"}, kWrongType},
        {{"BITOP", "NOT", "d", "list"}, kWrongType},
        {{"GET", "d"}, bulk(a)},
        // Keys and values are binary-safe.
        {{"SET", "k\0a"s, "\x01\x00"s}, kOk},
        {{"BITOP", "XOR", "k\0d"s, "k\0a"s, "b"}, integer(2)},
        {{"GET", "k\0d"s}, bulk("\x0e\xf0"s)},
    };
    // None of these rows is answered with nil, which is written differently in the two protocols,
    // so one set of expected replies serves both.
    run_table_in_both_protocols(client, cases);
}

// The result is never longer than its longest source, so only a destination
// whose own key makes the record too large for the limit is refused.
TEST(StringMemoryLimit, BitopThatCannotFitIsRefused) {
    TestServer server{{.maxmemory_mb = 1}};
    TestClient client(server.port());
    // Chosen to lie close under the limit of 1 MB: the value fits under the one-letter key a, but
    // no longer with a key 199 bytes longer. Changing the value, the key length or the limit can
    // make the refusal or the first SET fail.
    const std::string value(1040000, '\x55');
    const std::string long_key(200, 'k');
    // The refused BITOP leaves no destination behind. Inverting a in place then works at the same
    // value size, since its key is short, and turns each 0x55 into 0xaa.
    const exchange cases[] = {
        {{"SET", "a", value}, kOk},
        {{"BITOP", "NOT", long_key, "a"}, kOom},
        {{"EXISTS", long_key}, integer(0)},
        {{"BITOP", "NOT", "a", "a"}, integer(1040000)},
        {{"GETRANGE", "a", "0", "1"}, bulk("\xaa\xaa"s)},
    };
    run_table(client, cases);
}

class StringLog : public LoggedServerTest {};

// BITOP is recorded as its outcome, so a restart after a source expired
// still finds the destination as BITOP left it.
TEST_F(StringLog, BitopIsRecordedAsItsOutcome) {
    // The expiry of src is driven by this clock, so the test moves time forward itself instead of
    // waiting.
    test_clock clock{tolve::current_time_ms()};
    const exchange cases[] = {
        {{"SET", "src", "\x0f\x01"s, "PX", "200"}, kOk},
        {{"BITOP", "NOT", "d", "src"}, integer(2)},
        {{"BITOP", "AND", "none", "missing"}, integer(0)},  // nothing changed: no record
        {{"SET", "e", "x"}, kOk},
        {{"BITOP", "OR", "e", "missing"}, integer(0)},
    };
    run_table(client, cases);
    // Exactly the lifetime given to src, so it is due from here on. BITOP has already run by then
    // and d holds its result.
    clock.advance(200);
    // The source must be gone before the restart; otherwise d could be worked out again from src
    // and the test would prove nothing.
    ASSERT_EQ(client.cmd({"EXISTS", "src"}), integer(0));
    client.close();
    ASSERT_TRUE(server.restart());
    TestClient after(server.port());
    // The inverse of 0f 01 is f0 fe. If the log held the BITOP itself, replaying it without src
    // could not give these bytes.
    EXPECT_EQ(after.cmd({"GET", "d"}), bulk("\xf0\xfe"s));
    EXPECT_EQ(after.cmd({"EXISTS", "e", "src"}), integer(0));
    // Stopped first, so that the log file is no longer being written when it is read.
    server.stop();
    const auto records = read_log_records(log);
    // Guards the step back of four from the end below, which would be invalid on a shorter list.
    ASSERT_GE(records.size(), 4u);
    // The source's expiry is logged as its removal, where it happened.
    const std::vector<log_record> last(records.end() - 4, records.end());
    // Each change appears as a plain SET or DEL: the inverted bytes for d, and a DEL for e because
    // its OR had an empty result. The AND into none left no record. Only the last four records are
    // compared; the one that stored src comes before them.
    EXPECT_EQ(last,
              (std::vector<log_record>{{"SET", "d", "\xf0\xfe"s}, {"SET", "e", "x"}, {"DEL", "e"}, {"DEL", "src"}}));
    // Looks at all the records, also those before the last four, so a BITOP logged next to its
    // outcome would be noticed.
    for (const log_record &r : records) EXPECT_NE(r[0], "BITOP");
}

}  // namespace

// LTRIM, LMOVE and RPOPLPUSH over the wire: byte-exact replies in both
// protocol versions, index forms, moves within one list and between two,
// kinds checked before anything moves, the memory-limit refusal, and the
// waiters a move onto a list serves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_table.h"
#include "test_client.h"
#include "test_server.h"

namespace tolve::test {
namespace {

using namespace std::string_literals;

// Gives these tests their own suite name; the server and client they use come from ServerTest.
class ListMoves : public ServerTest {};

// LTRIM answers OK whether it keeps everything or nothing, so each row is judged by what LRANGE
// and EXISTS say afterwards.
TEST_F(ListMoves, LtrimKeepsTheRangeByTheLrangeRules) {
    struct trim_case {
        std::string start, stop, kept;  // kept: LRANGE reply after trimming [a b c d e]
    };
    // Indexes run from 0 to 4, and negative ones count from the end: -2 is d, while -6 lands
    // before the first element, so 0 to -6 is empty. Ends outside the list are clamped, so -100 to
    // 100 keeps all five. 4294967296 is 2^32: cut to 32 bits, that row would become 0 to 1 and
    // wrongly keep a and b.
    const std::vector<trim_case> cases = {
        {"1", "3", "*3\r\n$1\r\nb\r\n$1\r\nc\r\n$1\r\nd\r\n"},
        {"-2", "-1", "*2\r\n$1\r\nd\r\n$1\r\ne\r\n"},
        {"-100", "100", "*5\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n$1\r\nd\r\n$1\r\ne\r\n"},
        {"0", "0", "*1\r\n$1\r\na\r\n"},
        {"4", "4", "*1\r\n$1\r\ne\r\n"},
        {kInt64Min, kInt64Max, "*5\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n$1\r\nd\r\n$1\r\ne\r\n"},
        {"4294967296", "4294967297", "*0\r\n"},
        // An empty range removes the key.
        {"3", "1", "*0\r\n"},
        {"5", "10", "*0\r\n"},
        {"0", "-6", "*0\r\n"},
    };
    for (const trim_case &c : cases) {
        SCOPED_TRACE(c.start + " " + c.stop);
        // Starts each row from a clean list. The reply goes unchecked because it depends on
        // whether the previous row left the key behind.
        client.cmd({"DEL", "l"});
        ASSERT_EQ(client.cmd({"RPUSH", "l", "a", "b", "c", "d", "e"}), ":5\r\n");
        EXPECT_EQ(client.cmd({"LTRIM", "l", c.start, c.stop}), kOk);
        EXPECT_EQ(client.cmd({"LRANGE", "l", "0", "-1"}), c.kept);
        // A list with no elements must not linger as a key, so the expected answer follows from
        // whether the row keeps anything.
        EXPECT_EQ(client.cmd({"EXISTS", "l"}), c.kept == "*0\r\n" ? ":0\r\n" : ":1\r\n");
    }
    // The last case above emptied l, so the key is missing here. The not-an-integer error for
    // index x therefore shows that indexes are parsed even when there is no list to trim.
    run_table(client, {
                          {{"LTRIM", "nokey", "0", "1"}, kOk},
                          {{"EXISTS", "nokey"}, ":0\r\n"},
                          {{"SET", "s", "v"}, kOk},
                          {{"LTRIM", "s", "0", "1"}, kWrongType},
                          {{"LTRIM", "l", "x", "1"}, kNotInteger},
                          {{"LTRIM", "l", "0"}, wrong_args("ltrim")},
                          {{"LTRIM", "l", "0", "1", "2"}, wrong_args("ltrim")},
                      });
}

TEST_F(ListMoves, LmoveBetweenListsAndWithinOne) {
    // The first word picks the end to take from, the second the end to add to, in either letter
    // case; RPOPLPUSH acts as RIGHT LEFT. So dst grows as [a], [c a], [b c a]. With the
    // single-element list, the key must survive although its only element is taken out and put
    // back. The binary rows need an explicit length or the s suffix, since a plain literal would
    // be cut at the zero byte.
    run_table(client, {
                          {{"RPUSH", "src", "a", "b", "c"}, ":3\r\n"},
                          {{"LMOVE", "src", "dst", "LEFT", "RIGHT"}, "$1\r\na\r\n"},
                          {{"LMOVE", "src", "dst", "right", "left"}, "$1\r\nc\r\n"},
                          {{"LRANGE", "dst", "0", "-1"}, "*2\r\n$1\r\nc\r\n$1\r\na\r\n"},
                          {{"RPOPLPUSH", "src", "dst"}, "$1\r\nb\r\n"},
                          {{"EXISTS", "src"}, ":0\r\n"},  // the last element took the key with it
                          {{"LRANGE", "dst", "0", "-1"}, "*3\r\n$1\r\nb\r\n$1\r\nc\r\n$1\r\na\r\n"},
                          // A move onto the same list rotates it.
                          {{"LMOVE", "dst", "dst", "LEFT", "RIGHT"}, "$1\r\nb\r\n"},
                          {{"LRANGE", "dst", "0", "-1"}, "*3\r\n$1\r\nc\r\n$1\r\na\r\n$1\r\nb\r\n"},
                          {{"RPOPLPUSH", "dst", "dst"}, "$1\r\nb\r\n"},
                          {{"LRANGE", "dst", "0", "-1"}, "*3\r\n$1\r\nb\r\n$1\r\nc\r\n$1\r\na\r\n"},
                          {{"LMOVE", "dst", "dst", "LEFT", "LEFT"}, "$1\r\nb\r\n"},
                          {{"LRANGE", "dst", "0", "-1"}, "*3\r\n$1\r\nb\r\n$1\r\nc\r\n$1\r\na\r\n"},
                          {{"RPUSH", "one", "x"}, ":1\r\n"},
                          {{"RPOPLPUSH", "one", "one"}, "$1\r\nx\r\n"},
                          {{"LRANGE", "one", "0", "-1"}, "*1\r\n$1\r\nx\r\n"},
                          // Empty and binary elements move whole.
                          {{"RPUSH", "bin", "", std::string("a\0b", 3)}, ":2\r\n"},
                          {{"LMOVE", "bin", "bin2", "LEFT", "LEFT"}, kEmptyBulk},
                          {{"RPOPLPUSH", "bin", "bin2"}, "$3\r\na\0b\r\n"s},
                          {{"LRANGE", "bin2", "0", "-1"}, "*2\r\n$3\r\na\0b\r\n$0\r\n\r\n"s},
                      });
}

TEST_F(ListMoves, KindsAreCheckedBeforeAnythingMoves) {
    // The source is looked up first: a missing one answers nil even when the destination is a
    // string. With a source present, a destination of the wrong kind is refused before the pop,
    // which the LRANGE rows confirm by finding a still in l. The final EXISTS shows that refused
    // moves did not create d.
    run_table(client, {
                          {{"RPUSH", "l", "a"}, ":1\r\n"},
                          {{"SET", "s", "v"}, kOk},
                          {{"LMOVE", "l", "s", "LEFT", "LEFT"}, kWrongType},
                          {{"RPOPLPUSH", "l", "s"}, kWrongType},
                          {{"LRANGE", "l", "0", "-1"}, "*1\r\n$1\r\na\r\n"},
                          {{"LMOVE", "s", "l", "LEFT", "LEFT"}, kWrongType},
                          // A missing source moves nothing, whatever the destination holds.
                          {{"LMOVE", "nokey", "s", "LEFT", "LEFT"}, kNil2},
                          {{"RPOPLPUSH", "nokey", "l"}, kNil2},
                          {{"LMOVE", "l", "d", "UP", "LEFT"}, kSyntax},
                          {{"LMOVE", "l", "d", "LEFT", "DOWN"}, kSyntax},
                          {{"LMOVE", "l", "d", "LEFT"}, wrong_args("lmove")},
                          {{"RPOPLPUSH", "l"}, wrong_args("rpoplpush")},
                          {{"LRANGE", "l", "0", "-1"}, "*1\r\n$1\r\na\r\n"},
                          {{"EXISTS", "d"}, ":0\r\n"},
                      });
}

TEST_F(ListMoves, Protocol3Forms) {
    // The wrapper is needed because a fatal assertion inside a helper ends only that helper;
    // without it the rows would run on a connection still using the old protocol.
    ASSERT_NO_FATAL_FAILURE(use_protocol3(client));
    // Only the nil reply has another form here; bulk strings, integers and OK look the same in
    // both protocols.
    run_table(client, {
                          {{"RPUSH", "l", "a", "b"}, ":2\r\n"},
                          {{"LMOVE", "l", "m", "RIGHT", "LEFT"}, "$1\r\nb\r\n"},
                          {{"RPOPLPUSH", "nokey", "m"}, kNil3},
                          {{"LMOVE", "nokey", "m", "LEFT", "LEFT"}, kNil3},
                          {{"LTRIM", "l", "1", "0"}, kOk},
                          {{"EXISTS", "l"}, ":0\r\n"},
                      });
}

TEST_F(ListMoves, MoveOntoAListServesItsWaiters) {
    TestClient waiter(server.port());
    ASSERT_TRUE(waiter.send({"BLPOP", "dst", "0"}));
    // Reading this reply first ensures the server has handled the BLPOP before the other
    // connection moves anything. Otherwise the move could come first, and the BLPOP would simply
    // pop from a list that already exists, without a waiter being served.
    ASSERT_EQ(waiter.cmd({"PING"}), "+PONG\r\n");
    // The mover still gets a as its own reply, even though the element passes on to the waiter.
    run_table(client, {
                          {{"RPUSH", "src", "a", "b"}, ":2\r\n"},
                          {{"LMOVE", "src", "dst", "LEFT", "RIGHT"}, "$1\r\na\r\n"},
                      });
    EXPECT_EQ(waiter.read_frame(), "*2\r\n$3\r\ndst\r\n$1\r\na\r\n");
    // The waiter took the only element, so dst must not remain as an empty key.
    EXPECT_EQ(client.cmd({"EXISTS", "dst"}), ":0\r\n");
}

// A move onto another list is refused when the destination alone could
// never fit the limit (here lowered after both lists were made).
TEST_F(ListMoves, MoveThatCanNeverFitIsRefused) {
    // 600 KiB is 614400 bytes and the other element 512000, so dst would need at least 1126400
    // bytes after the move, over the 1048576 limit set below. Each list alone has a payload under
    // that limit.
    const std::string big(600 * 1024, 'x');
    ASSERT_EQ(client.cmd({"RPUSH", "src", big}), ":1\r\n");
    ASSERT_EQ(client.cmd({"RPUSH", "dst", std::string(500 * 1024, 'y')}), ":1\r\n");
    ASSERT_EQ(client.cmd({"CONFIG", "SET", "maxmemory", "1048576"}), kOk);
    EXPECT_EQ(client.cmd({"LMOVE", "src", "dst", "LEFT", "LEFT"}), kOom);
    // The refusal has to come before the pop, or the element would be lost: both lists must still
    // hold their one element.
    EXPECT_EQ(client.cmd({"LLEN", "src"}), ":1\r\n");
    EXPECT_EQ(client.cmd({"LLEN", "dst"}), ":1\r\n");
}

}  // namespace
}  // namespace tolve::test

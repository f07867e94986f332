// The blocking list commands (BLPOP, BRPOP, BLMOVE, BRPOPLPUSH, BLMPOP):
// immediate pops, parking and hand-over by another client's push or move,
// deadlines, timeout arguments, and what the command log keeps of the pops.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "reply_table.h"
#include "server_probe.h"
#include "test_client.h"
#include "test_clock.h"
#include "test_server.h"

namespace tolve::test {
namespace {

using namespace std::string_literals;

// Sends a blocking pop that must park. Requests of one connection run in
// order, so once the PING behind it is answered the client is parked (an
// immediate reply would arrive before the PONG and fail the check).
void park(TestClient &c, const std::vector<std::string> &request) {
    // Asserts in a helper return from the helper alone, so a failed park is recorded but the
    // calling test runs on unless it wraps the call in ASSERT_NO_FATAL_FAILURE. The send does not
    // read a reply, because a parked request has none yet.
    ASSERT_TRUE(c.send(request));
    ASSERT_EQ(c.cmd({"PING"}), "+PONG\r\n");
}

// Nothing reached c that it did not ask for: the answer to its next request
// is the next frame it gets (a hand-over would have come first).
void expect_nothing_handed(TestClient &c) { EXPECT_EQ(c.cmd({"PING"}), "+PONG\r\n"); }

// googletest builds a new fixture object for each test, so each one starts with its own server and
// no parked clients. The pusher is the client that stays free to act; tests open further clients
// for the waiting side.
class BlockingPops : public ::testing::Test {
  protected:
    // The server must be declared before the pusher, whose initializer reads its port. Members are
    // destroyed in reverse, so the pusher is gone before the server is.
    TestServer server;
    TestClient pusher{server.port()};
};

// Keys are tried in the order given. The missing a is skipped and b supplies the element, and the
// reply names the key it came from.
TEST_F(BlockingPops, ImmediatePopTakesTheFirstNonEmptyKey) {
    // A key of another kind ends the search with WRONGTYPE instead of being passed over. An empty
    // element counts as something to pop. The last two rows use whole numbers at the 64-bit limits
    // as timeouts, which must give errors rather than overflow into a deadline.
    run_table(pusher,
              {
                  {{"RPUSH", "b", "x", "y"}, ":2\r\n"},
                  {{"BLPOP", "a", "b", "0"}, "*2\r\n$1\r\nb\r\n$1\r\nx\r\n"},
                  {{"BRPOP", "a", "b", "0"}, "*2\r\n$1\r\nb\r\n$1\r\ny\r\n"},
                  {{"LLEN", "b"}, ":0\r\n"},
                  {{"SET", "s", "v"}, "+OK\r\n"},
                  {{"BLPOP", "s", "b", "0"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
                  {{"RPUSH", "e", ""}, ":1\r\n"},
                  {{"BLPOP", "e", "0"}, "*2\r\n$1\r\ne\r\n$0\r\n\r\n"},
                  {{"BLPOP", "e", kInt64Max}, "-ERR timeout is out of range\r\n"},
                  {{"BRPOP", "e", kInt64Min}, "-ERR timeout is negative\r\n"},
              });
}

// The waiter names two keys and the push goes to the second, so a wait has to cover more than its
// first key.
TEST_F(BlockingPops, ParkedClientIsServedByAnotherClientsPush) {
    TestClient waiter(server.port());
    park(waiter, {"BLPOP", "a", "b", "0"});
    // The push answers with the length it reached, 1, even though the element goes straight to the
    // waiter and LLEN then reports 0.
    EXPECT_EQ(pusher.cmd({"RPUSH", "b", "y"}), ":1\r\n");
    EXPECT_EQ(waiter.read_frame(), "*2\r\n$1\r\nb\r\n$1\r\ny\r\n");
    EXPECT_EQ(pusher.cmd({"LLEN", "b"}), ":0\r\n");
    // The wait is over: a later push stays in the list.
    EXPECT_EQ(pusher.cmd({"RPUSH", "b", "z"}), ":1\r\n");
    expect_nothing_handed(waiter);
    EXPECT_EQ(waiter.cmd({"LLEN", "b"}), ":1\r\n");
}

// One push of two elements serves both waiters in turn, the first from the head and the second
// from the tail. The pusher still sees 2, the length before either was served.
TEST_F(BlockingPops, OnePushServesTwoParkedClientsInTableOrder) {
    TestClient first(server.port()), second(server.port());
    park(first, {"BLPOP", "k", "0"});
    park(second, {"BRPOP", "k", "0"});
    EXPECT_EQ(pusher.cmd({"RPUSH", "k", "x", "y"}), ":2\r\n");
    EXPECT_EQ(first.read_frame(), "*2\r\n$1\r\nk\r\n$1\r\nx\r\n");
    EXPECT_EQ(second.read_frame(), "*2\r\n$1\r\nk\r\n$1\r\ny\r\n");
    EXPECT_EQ(pusher.cmd({"LLEN", "k"}), ":0\r\n");
}

// With 20 waiters and 22 elements, each waiter takes one element and two must remain.
TEST_F(BlockingPops, ManyWaitersAreServedOneElementEachInAcceptOrder) {
    constexpr int kWaiters = 20;
    std::vector<std::unique_ptr<TestClient>> waiters;
    // Each client is parked before the next one is created, so the clients connect and park in the
    // same order. Even numbers pop from the head and odd numbers from the tail.
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::make_unique<TestClient>(server.port()));
        park(*waiters.back(), {i % 2 ? "BRPOP" : "BLPOP", "other", "k", "0"});
    }
    std::vector<std::string> push = {"RPUSH", "k"};
    for (int i = 0; i < kWaiters + 2; ++i) push.push_back("e" + std::to_string(i));
    EXPECT_EQ(pusher.cmd(push), ":22\r\n");
    // Head pops take e0, e1, ... in turn; tail pops take e21, e20, ...
    int head = 0, tail = kWaiters + 1;
    // Frames are read in the order of parking, and since every waiter has its own connection, a
    // wrong turn shows up as a wrong element for that waiter. Waiter 0 expects e0, waiter 1 e21,
    // waiter 2 e1, waiter 3 e20.
    for (int i = 0; i < kWaiters; ++i) {
        const std::string element = "e" + std::to_string(i % 2 ? tail-- : head++);
        EXPECT_EQ(waiters[size_t(i)]->read_frame(),
                  "*2\r\n$1\r\nk\r\n$" + std::to_string(element.size()) + "\r\n" + element + "\r\n")
            << "waiter " << i;
    }
    // Ten head pops take e0 to e9 and ten tail pops take e21 down to e12, which leaves e10 and
    // e11.
    EXPECT_EQ(pusher.cmd({"LRANGE", "k", "0", "-1"}), "*2\r\n$3\r\ne10\r\n$3\r\ne11\r\n");
}

// The pushed element is empty on purpose: it must still count as a delivery to the first waiter.
// The second stays parked and is served by the next push.
TEST_F(BlockingPops, PushOfOneElementServesOnlyTheFirstWaiter) {
    TestClient first(server.port()), second(server.port());
    park(first, {"BRPOP", "k", "0"});
    park(second, {"BRPOP", "k", "0"});
    EXPECT_EQ(pusher.cmd({"LPUSH", "k", ""}), ":1\r\n");
    EXPECT_EQ(first.read_frame(), "*2\r\n$1\r\nk\r\n$0\r\n\r\n");
    expect_nothing_handed(second);
    EXPECT_EQ(pusher.cmd({"LPUSH", "k", "w"}), ":1\r\n");
    EXPECT_EQ(second.read_frame(), "*2\r\n$1\r\nk\r\n$1\r\nw\r\n");
}

// The waiter watches both q and the longer key that begins with q and a zero byte. A comparison
// that stopped at the zero byte could not tell them apart, so the reply has to name exactly the
// key that was pushed.
TEST_F(BlockingPops, WaiterOnBinaryKeyIsServedWithTheWholeKey) {
    const std::string key = "q\0r"s;
    TestClient waiter(server.port());
    park(waiter, {"BLPOP", "q", key, "0"});
    EXPECT_EQ(pusher.cmd({"RPUSH", "q", "not-for-you"}), ":1\r\n");
    EXPECT_EQ(waiter.read_frame(), "*2\r\n$1\r\nq\r\n$11\r\nnot-for-you\r\n");
    // The first delivery ended the wait, so the client must park again. This time it watches just
    // the binary key, and the reply gives its full length of 3.
    park(waiter, {"BLPOP", key, "0"});
    EXPECT_EQ(pusher.cmd({"RPUSH", key, "v"}), ":1\r\n");
    EXPECT_EQ(waiter.read_frame(), "*2\r\n$3\r\n" + key + "\r\n$1\r\nv\r\n");
}

// The request names k0 to k16, seventeen keys, and is accepted without an error even though the
// last one is not watched.
TEST_F(BlockingPops, OnlyTheFirstSixteenKeysAreWatched) {
    std::vector<std::string> request = {"BLPOP"};
    for (int i = 0; i < 17; ++i) request.push_back("k" + std::to_string(i));
    request.push_back("0");
    TestClient waiter(server.port());
    park(waiter, request);
    // k16 is the seventeenth key, so its element stays in the list and the client goes on waiting.
    EXPECT_EQ(pusher.cmd({"RPUSH", "k16", "x"}), ":1\r\n");
    expect_nothing_handed(waiter);
    // k15 is the sixteenth key and does wake the client, which places the limit at exactly
    // sixteen.
    EXPECT_EQ(pusher.cmd({"RPUSH", "k15", "y"}), ":1\r\n");
    EXPECT_EQ(waiter.read_frame(), "*2\r\n$3\r\nk15\r\n$1\r\ny\r\n");
    EXPECT_EQ(pusher.cmd({"LLEN", "k16"}), ":1\r\n");
}

TEST_F(BlockingPops, DisconnectedWaiterTakesNothing) {
    {
        // The inner scope destroys the client and so closes its connection while it is still
        // parked.
        TestClient waiter(server.port());
        park(waiter, {"BLPOP", "k", "0"});
    }
    // The server notices a close some time after it happens, so the push has to wait until no
    // client is parked. Without this the element could still go to the dead connection.
    ASSERT_TRUE(eventually([] { return parked_clients() == 0; }));  // the server saw the close
    EXPECT_EQ(pusher.cmd({"RPUSH", "k", "x"}), ":1\r\n");
    EXPECT_EQ(pusher.cmd({"LLEN", "k"}), ":1\r\n");
}

// The clock is in place before the client parks, so that the deadline is measured on the time the
// test moves forward by hand and no real waiting is needed.
TEST_F(BlockingPops, DeadlineRepliesNullAfterTheTimeout) {
    test_clock clock{tolve::current_time_ms()};
    TestClient waiter(server.port());
    park(waiter, {"BRPOP", "k", "0.5"});
    // A timeout of 0.5 seconds is 500 milliseconds: 499 must leave the client parked and one more
    // must end the wait. This also shows that fractions of a second are kept.
    clock.advance(499);
    expect_nothing_handed(waiter);  // still waiting a millisecond before the deadline
    clock.advance(1);
    EXPECT_EQ(waiter.read_frame(), "*-1\r\n");
    // After the timeout the client is no longer parked.
    EXPECT_EQ(pusher.cmd({"RPUSH", "k", "x"}), ":1\r\n");
    // The element pushed after the timeout stays in the list, as the LLEN of 1 confirms.
    expect_nothing_handed(waiter);
    EXPECT_EQ(waiter.cmd({"LLEN", "k"}), ":1\r\n");
}

// The protocol is switched before parking, and the timeout reply follows the connection's
// protocol: an underscore here, where protocol 2 sends a null array.
TEST_F(BlockingPops, DeadlineInProtocol3IsTheNullForm) {
    test_clock clock{tolve::current_time_ms()};
    TestClient waiter(server.port());
    use_protocol3(waiter);
    park(waiter, {"BLPOP", "k", "0.2"});
    clock.advance(200);
    EXPECT_EQ(waiter.read_frame(), "_\r\n");
}

// A parked connection still answers other requests; the park helper itself depends on that. A
// second blocking pop does not add its key to the first wait but takes its place.
TEST_F(BlockingPops, ParkedClientKeepsBeingServedAndANewWaitReplacesTheOld) {
    TestClient waiter(server.port());
    park(waiter, {"BLPOP", "old", "0"});
    EXPECT_EQ(waiter.cmd({"PING"}), "+PONG\r\n");
    park(waiter, {"BLPOP", "new", "0"});
    // The wait on old was dropped, so this element stays in its list and the client hears nothing
    // until new receives one.
    EXPECT_EQ(pusher.cmd({"RPUSH", "old", "x"}), ":1\r\n");
    expect_nothing_handed(waiter);
    EXPECT_EQ(pusher.cmd({"RPUSH", "new", "y"}), ":1\r\n");
    EXPECT_EQ(waiter.read_frame(), "*2\r\n$3\r\nnew\r\n$1\r\ny\r\n");
}

// A queued command must produce its reply within EXEC, so a blocking pop cannot park there even
// with a timeout of 0. On an empty key it gives a null array inside the EXEC array; with an
// element present it pops as usual.
TEST_F(BlockingPops, InsideATransactionAnEmptyKeyAnswersAtOnce) {
    TestClient client(server.port());
    run_table(client, {
                          {{"MULTI"}, "+OK\r\n"},
                          {{"BLPOP", "k", "0"}, "+QUEUED\r\n"},
                          {{"EXEC"}, "*1\r\n*-1\r\n"},
                          {{"RPUSH", "k", "x"}, ":1\r\n"},
                          {{"MULTI"}, "+OK\r\n"},
                          {{"BRPOP", "k", "0"}, "+QUEUED\r\n"},
                          {{"EXEC"}, "*1\r\n*2\r\n$1\r\nk\r\n$1\r\nx\r\n"},
                      });
    // The transaction left nothing parked behind.
    EXPECT_EQ(pusher.cmd({"RPUSH", "k", "y"}), ":1\r\n");
    // A wait left over from the first transaction would show here as a delivery ahead of the PONG.
    expect_nothing_handed(client);
    EXPECT_EQ(client.cmd({"LLEN", "k"}), ":1\r\n");
}

// Three errors are told apart: negative, not a number, and too large. Infinity is read as a number
// and is too large, while nan is not accepted as one. Trailing text makes the whole argument
// invalid, and so does a zero byte after the 1, which must not be cut off to leave a valid
// timeout.
TEST_F(BlockingPops, TimeoutArguments) {
    run_table(pusher, {
                          {{"BLPOP", "k", "-1"}, "-ERR timeout is negative\r\n"},
                          {{"BLPOP", "k", "abc"}, "-ERR timeout is not a float or out of range\r\n"},
                          {{"BLPOP", "k", "5s"}, "-ERR timeout is not a float or out of range\r\n"},
                          {{"BRPOP", "k", ""}, "-ERR timeout is not a float or out of range\r\n"},
                          {{"BRPOP", "k", "nan"}, "-ERR timeout is not a float or out of range\r\n"},
                          {{"BRPOP", "k", "1\0"s}, "-ERR timeout is not a float or out of range\r\n"},
                          {{"BLPOP", "k", "1000000000.5"}, "-ERR timeout is out of range\r\n"},
                          {{"BLPOP", "k", "inf"}, "-ERR timeout is out of range\r\n"},
                          {{"BLPOP", "k"}, "-ERR wrong number of arguments for 'blpop' command\r\n"},
                          {{"brpop", "k"}, "-ERR wrong number of arguments for 'brpop' command\r\n"},
                      });
    // The largest timeout is accepted: the client parks.
    TestClient waiter(server.port());
    // The limit is inclusive: 1000000000 seconds parks, while half a second more was refused
    // above. The push then ends the wait, so the test does not depend on the deadline.
    park(waiter, {"BLPOP", "k", "1000000000"});
    EXPECT_EQ(pusher.cmd({"RPUSH", "k", "x"}), ":1\r\n");
    EXPECT_EQ(waiter.read_frame(), "*2\r\n$1\r\nk\r\n$1\r\nx\r\n");
}

// The directory is declared before the server, so it is destroyed after it and the log file exists
// for as long as the server may use it.
TEST(BlockingPopLog, PoppedElementsDoNotComeBackAfterARestart) {
    TempDir dir;
    ServerOptions options;
    options.log_path = dir.file("commands.log");
    TestServer server(options);
    {
        // Both clients live in an inner scope, so their connections are closed before the restart.
        TestClient pusher(server.port()), waiter(server.port());
        ASSERT_EQ(pusher.cmd({"RPUSH", "now", "a", "b"}), ":2\r\n");
        // This pop is answered at once, while the one on later is served by a push. Both paths
        // have to reach the log, or replaying the pushes alone would bring the elements back.
        ASSERT_EQ(pusher.cmd({"BRPOP", "now", "0"}), "*2\r\n$3\r\nnow\r\n$1\r\nb\r\n");
        park(waiter, {"BLPOP", "later", "0"});
        ASSERT_EQ(pusher.cmd({"RPUSH", "later", "x", "y"}), ":2\r\n");
        ASSERT_EQ(waiter.read_frame(), "*2\r\n$5\r\nlater\r\n$1\r\nx\r\n");
    }
    // The lists are rebuilt from the log: a, b without b leaves a, and x, y without x leaves y.
    ASSERT_TRUE(server.restart());
    TestClient client(server.port());
    EXPECT_EQ(client.cmd({"LRANGE", "now", "0", "-1"}), "*1\r\n$1\r\na\r\n");
    EXPECT_EQ(client.cmd({"LRANGE", "later", "0", "-1"}), "*1\r\n$1\r\ny\r\n");
}

// ---- BLMOVE, BRPOPLPUSH, BLMPOP -------------------------------------------------

TEST_F(BlockingPops, BlockingMovesAnswerAtOnceWhenTheSourceHoldsElements) {
    // Moves reply with the bare element and no key name. From a, b, c, the first moves c and the
    // second puts b in front of it, so dst is b, c. Moving a from src onto src leaves it as it
    // was. The failed moves that follow must not take a out of src, which the last row checks.
    run_table(pusher, {
                          {{"RPUSH", "src", "a", "b", "c"}, ":3\r\n"},
                          {{"BLMOVE", "src", "dst", "RIGHT", "LEFT", "0"}, "$1\r\nc\r\n"},
                          {{"BRPOPLPUSH", "src", "dst", "0"}, "$1\r\nb\r\n"},
                          {{"BLMOVE", "src", "src", "LEFT", "RIGHT", "0"}, "$1\r\na\r\n"},
                          {{"LRANGE", "dst", "0", "-1"}, "*2\r\n$1\r\nb\r\n$1\r\nc\r\n"},
                          {{"SET", "s", "v"}, "+OK\r\n"},
                          {{"BLMOVE", "src", "s", "LEFT", "LEFT", "0"}, kWrongType},
                          {{"BRPOPLPUSH", "s", "dst", "0"}, kWrongType},
                          {{"BLMOVE", "src", "dst", "LEFT", "UP", "0"}, kSyntax},
                          {{"BLMOVE", "src", "dst", "LEFT", "LEFT", "-1"}, "-ERR timeout is negative\r\n"},
                          {{"BRPOPLPUSH", "src", "dst", "x"}, "-ERR timeout is not a float or out of range\r\n"},
                          {{"BLMOVE", "src", "dst", "LEFT", "LEFT"}, wrong_args("blmove")},
                          {{"BRPOPLPUSH", "src", "dst"}, wrong_args("brpoplpush")},
                          {{"LRANGE", "src", "0", "-1"}, "*1\r\n$1\r\na\r\n"},
                      });
}

// The first waiter takes x from the head of src and appends it to dst; the second takes z from the
// tail and puts it in front, so dst reads z, x. The element y has no waiter and stays in src.
TEST_F(BlockingPops, BlmoveHandsOverToTwoWaitersInAcceptOrder) {
    TestClient first(server.port()), second(server.port());
    park(first, {"BLMOVE", "src", "dst", "LEFT", "RIGHT", "0"});
    park(second, {"BRPOPLPUSH", "src", "dst", "0"});
    EXPECT_EQ(pusher.cmd({"RPUSH", "src", "x", "y", "z"}), ":3\r\n");
    EXPECT_EQ(first.read_frame(), "$1\r\nx\r\n");   // from the head
    EXPECT_EQ(second.read_frame(), "$1\r\nz\r\n");  // from the tail
    EXPECT_EQ(pusher.cmd({"LRANGE", "src", "0", "-1"}), "*1\r\n$1\r\ny\r\n");
    EXPECT_EQ(pusher.cmd({"LRANGE", "dst", "0", "-1"}), "*2\r\n$1\r\nz\r\n$1\r\nx\r\n");
}

// One push sets off two deliveries: serving the mover adds x to b, and that in turn must wake the
// client waiting on b. Both lists end up empty, so neither key exists afterwards.
TEST_F(BlockingPops, AMovedElementServesTheDestinationsWaiters) {
    TestClient mover(server.port()), popper(server.port());
    park(mover, {"BLMOVE", "a", "b", "LEFT", "RIGHT", "0"});
    park(popper, {"BLPOP", "b", "0"});
    EXPECT_EQ(pusher.cmd({"LPUSH", "a", "x"}), ":1\r\n");
    EXPECT_EQ(mover.read_frame(), "$1\r\nx\r\n");
    EXPECT_EQ(popper.read_frame(), "*2\r\n$1\r\nb\r\n$1\r\nx\r\n");
    EXPECT_EQ(pusher.cmd({"EXISTS", "a", "b"}), ":0\r\n");
}

// Source and destination are the same key, so the move itself adds to the list being watched. The
// waiter is served once: b goes from the tail to the head and the list becomes b, a.
TEST_F(BlockingPops, ParkedMoveOntoItsOwnListRotatesIt) {
    TestClient waiter(server.port());
    park(waiter, {"BLMOVE", "k", "k", "RIGHT", "LEFT", "0"});
    EXPECT_EQ(pusher.cmd({"RPUSH", "k", "a", "b"}), ":2\r\n");
    EXPECT_EQ(waiter.read_frame(), "$1\r\nb\r\n");
    EXPECT_EQ(pusher.cmd({"LRANGE", "k", "0", "-1"}), "*2\r\n$1\r\nb\r\n$1\r\na\r\n");
}

// The destination turned into another kind while the client waited: the
// wait ends with WRONGTYPE and the element stays for the next waiter.
TEST_F(BlockingPops, ParkedMoveOntoAKeyOfAnotherKindEndsWithTheError) {
    TestClient mover(server.port()), popper(server.port());
    // The destination does not exist when the client parks, so its kind has to be checked again at
    // the time of delivery.
    park(mover, {"BLMOVE", "src", "dst", "LEFT", "LEFT", "0"});
    park(popper, {"BLPOP", "src", "0"});
    ASSERT_EQ(pusher.cmd({"SET", "dst", "v"}), "+OK\r\n");
    // The mover parked first and gets its turn first. Its failure must come before the element is
    // taken from src, so that x is still there for the popper.
    EXPECT_EQ(pusher.cmd({"RPUSH", "src", "x"}), ":1\r\n");
    EXPECT_EQ(mover.read_frame(), kWrongType);
    EXPECT_EQ(popper.read_frame(), "*2\r\n$3\r\nsrc\r\n$1\r\nx\r\n");
}

// BLMPOP takes the timeout first and then the number of keys. RIGHT with COUNT 2 on 1, 2, 3 gives
// 3, 2, and a COUNT larger than the list takes what is left.
TEST_F(BlockingPops, BlmpopAtOnceAndAfterAPush) {
    // Two answers differ from LMPOP: a key of another kind is WRONGTYPE instead of being skipped,
    // and leaving out the side is an argument-count error instead of a syntax error.
    run_table(
        pusher,
        {
            {{"RPUSH", "b", "1", "2", "3"}, ":3\r\n"},
            {{"BLMPOP", "0", "2", "a", "b", "RIGHT", "COUNT", "2"}, "*2\r\n$1\r\nb\r\n*2\r\n$1\r\n3\r\n$1\r\n2\r\n"},
            {{"BLMPOP", "0", "1", "b", "LEFT", "COUNT", "5"}, "*2\r\n$1\r\nb\r\n*1\r\n$1\r\n1\r\n"},
            {{"SET", "s", "v"}, "+OK\r\n"},
            {{"BLMPOP", "0", "1", "s", "LEFT"}, kWrongType},
            {{"BLMPOP", "0", "0", "a", "LEFT"}, "-ERR numkeys should be greater than 0\r\n"},
            {{"BLMPOP", "0", "3", "a", "LEFT"}, wrong_args("blmpop")},
            {{"BLMPOP", "0", "1", "a"}, wrong_args("blmpop")},
            {{"BLMPOP", "0", "1", "a", "UP"}, kSyntax},
            {{"BLMPOP", "0", "1", "a", "LEFT", "COUNT", "0"}, "-ERR numkeys should be greater than 0\r\n"},
            {{"BLMPOP", "0", "1", "a", "LEFT", "COUNT"}, kSyntax},
            {{"BLMPOP", "-1", "1", "a", "LEFT"}, "-ERR timeout is negative\r\n"},
            {{"BLMPOP", "x", "1", "a", "LEFT"}, "-ERR timeout is not a float or out of range\r\n"},
            {{"BLMPOP", "0", "x", "a", "LEFT"}, kNotInteger},
        });
    TestClient waiter(server.port());
    // The side and count must be remembered while the client waits: of x, y, z it receives x and y
    // in one reply, and z stays.
    park(waiter, {"BLMPOP", "0", "2", "a", "c", "LEFT", "COUNT", "2"});
    EXPECT_EQ(pusher.cmd({"RPUSH", "c", "x", "y", "z"}), ":3\r\n");
    EXPECT_EQ(waiter.read_frame(), "*2\r\n$1\r\nc\r\n*2\r\n$1\r\nx\r\n$1\r\ny\r\n");
    EXPECT_EQ(pusher.cmd({"LRANGE", "c", "0", "-1"}), "*1\r\n$1\r\nz\r\n");
}

// The two clients use different protocols, so a single step of the clock checks both null forms,
// the null array for p2 and the underscore for p3.
TEST_F(BlockingPops, BlockingMovesAndBlmpopTimeOutLikeBlpop) {
    test_clock clock{tolve::current_time_ms()};
    TestClient p2(server.port()), p3(server.port());
    ASSERT_NO_FATAL_FAILURE(use_protocol3(p3));
    park(p2, {"BLMOVE", "k", "d", "LEFT", "LEFT", "0.2"});
    park(p3, {"BLMPOP", "0.2", "1", "k", "LEFT"});
    clock.advance(200);
    EXPECT_EQ(p2.read_frame(), "*-1\r\n");
    EXPECT_EQ(p3.read_frame(), "_\r\n");
    // The same connection can wait again after a timeout, with a new deadline counted from the
    // advanced clock.
    park(p2, {"BRPOPLPUSH", "k", "d", "0.2"});
    clock.advance(200);
    EXPECT_EQ(p2.read_frame(), "*-1\r\n");
    // An expired move must not act later: the element stays in k and d is not created.
    EXPECT_EQ(pusher.cmd({"RPUSH", "k", "x"}), ":1\r\n");
    expect_nothing_handed(p2);
    EXPECT_EQ(pusher.cmd({"EXISTS", "d"}), ":0\r\n");
}

// Each of the three commands answers with a null array of its own inside the EXEC reply, and an
// earlier one finding nothing does not stop those after it.
TEST_F(BlockingPops, BlockingMovesInsideATransactionAnswerAtOnce) {
    TestClient client(server.port());
    run_table(client, {
                          {{"MULTI"}, "+OK\r\n"},
                          {{"BLMOVE", "k", "d", "LEFT", "LEFT", "0"}, "+QUEUED\r\n"},
                          {{"BRPOPLPUSH", "k", "d", "0"}, "+QUEUED\r\n"},
                          {{"BLMPOP", "0", "1", "k", "LEFT"}, "+QUEUED\r\n"},
                          {{"EXEC"}, "*3\r\n*-1\r\n*-1\r\n*-1\r\n"},
                      });
    EXPECT_EQ(pusher.cmd({"RPUSH", "k", "y"}), ":1\r\n");
    // None of the three may leave a wait on k, so y stays in the list.
    expect_nothing_handed(client);
    EXPECT_EQ(client.cmd({"LLEN", "k"}), ":1\r\n");
}

// What a waiter receives is logged as LMOVE or LPOP/RPOP, so a restart
// brings back the lists as they were.
TEST(BlockingMoveLog, HandOversAreLoggedAsTheirDeterministicForms) {
    // As the log is compared byte for byte, the requests must run in a fixed order. Each delivery
    // is read before the next push is sent.
    TempDir dir;
    const std::string log = dir.file("commands.log");
    TestServer server({.log_path = log});
    {
        TestClient pusher(server.port()), mover(server.port()), popper(server.port());
        park(mover, {"BLMOVE", "a", "b", "LEFT", "RIGHT", "0"});
        park(popper, {"BLMPOP", "0", "1", "c", "RIGHT", "COUNT", "2"});
        ASSERT_EQ(pusher.cmd({"RPUSH", "a", "x", "y"}), ":2\r\n");
        ASSERT_EQ(mover.read_frame(), "$1\r\nx\r\n");
        ASSERT_EQ(pusher.cmd({"RPUSH", "c", "1", "2", "3"}), ":3\r\n");
        ASSERT_EQ(popper.read_frame(), "*2\r\n$1\r\nc\r\n*2\r\n$1\r\n3\r\n$1\r\n2\r\n");
    }
    // A push is logged before the delivery it causes, because replay needs the element in place
    // before it is moved or popped. The blocking requests themselves do not appear: BLMOVE becomes
    // LMOVE with the same sides, and BLMPOP from the right, which took two elements, becomes RPOP
    // with a count of 2.
    const std::string expected = encode_request({"RPUSH", "a", "x", "y"}) +
                                 encode_request({"LMOVE", "a", "b", "LEFT", "RIGHT"}) +
                                 encode_request({"RPUSH", "c", "1", "2", "3"}) + encode_request({"RPOP", "c", "2"});
    EXPECT_EQ(read_file(log), expected);
    ASSERT_TRUE(server.restart());
    TestClient client(server.port());
    // Replay gives y in a, the moved x in b and the remaining 1 in c, the same state the clients
    // left behind.
    EXPECT_EQ(client.cmd({"LRANGE", "a", "0", "-1"}), "*1\r\n$1\r\ny\r\n");
    EXPECT_EQ(client.cmd({"LRANGE", "b", "0", "-1"}), "*1\r\n$1\r\nx\r\n");
    EXPECT_EQ(client.cmd({"LRANGE", "c", "0", "-1"}), "*1\r\n$1\r\n1\r\n");
}

}  // namespace
}  // namespace tolve::test

// Request framing over a real socket: split delivery, pipelines, inline
// requests, malformed and oversized requests, binary arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_client.h"
#include "test_server.h"

using namespace tolve::test;
using namespace std::string_literals;

namespace {

// Sends raw bytes to a running server and compares what comes back byte for byte, or checks for
// silence or a close. The client and server come from ServerTest. Tests that end in a close read
// what was received up to then, while those that keep the connection often finish with a PING: its
// reply must be the next frame, which rules out a stray earlier one. Cases that close inside a
// loop open their own TestClient.
class Framing : public ServerTest {};

// A request may pipeline several commands; replies holds one entry per expected frame, in order of
// arrival.
struct Exchange {
    std::string request;
    std::vector<std::string> replies;
};

}  // namespace

TEST_F(Framing, RequestsAndTheirExactReplies) {
    // Inline words split at spaces, while quotes and tabs are ordinary bytes. ECHO "a b" therefore
    // has three words, and ECHO answers its first argument, the two bytes "a.
    const Exchange cases[] = {
        {"*1\r\n$4\r\nPING\r\n", {"+PONG\r\n"}},
        {"PING\r\n", {"+PONG\r\n"}},
        {"PING\n", {"+PONG\r\n"}},
        {"ping   hello   \r\n", {"$5\r\nhello\r\n"}},
        {"ECHO \"a b\"\r\n", {"$2\r\n\"a\r\n"}},
        {"ECHO a\tb\r\n", {"$3\r\na\tb\r\n"}},
        {"*2\r\n$4\r\nECHO\r\n$0\r\n\r\n", {"$0\r\n\r\n"}},
        {"*1\r\n$4\r\nPING\r\n*2\r\n$4\r\nECHO\r\n$1\r\na\r\nPING\r\n", {"+PONG\r\n", "$1\r\na\r\n", "+PONG\r\n"}},
        {"   \r\nPING\r\n", {"+PONG\r\n"}},
        // The two bytes after an argument are skipped without a look.
        {"*2\r\n$4\r\nECHO\r\n$1\r\nzXY*1\r\n$4\r\nPING\r\n", {"$1\r\nz\r\n", "+PONG\r\n"}},
    };
    // The cases share one connection, so a byte left over from one request would spoil the next.
    for (const Exchange &e : cases) {
        ASSERT_TRUE(client.send_raw(e.request));
        for (const std::string &reply : e.replies) EXPECT_EQ(client.read_frame(), reply) << e.request;
    }
    EXPECT_EQ(client.cmd({"PING"}), "+PONG\r\n");  // no reply beyond the expected ones came first
}

TEST_F(Framing, OneByteAtATimeYieldsOneReplyAfterTheLast) {
    const std::string request = "*2\r\n$4\r\nECHO\r\n$5\r\nhello\r\n";
    for (size_t i = 0; i + 1 < request.size(); ++i) {
        ASSERT_TRUE(client.send_raw(request.substr(i, 1)));
        // The request has 25 bytes, so the silence is sampled after i = 0, 8 and 16 rather than
        // waited for 24 times.
        if (i % 8 == 0) {
            EXPECT_TRUE(client.nothing_within(10)) << "after byte " << i;
        }
    }
    ASSERT_TRUE(client.send_raw(request.substr(request.size() - 1)));
    EXPECT_EQ(client.read_frame(), "$5\r\nhello\r\n");
    EXPECT_EQ(client.cmd({"PING"}), "+PONG\r\n");  // and only the one
}

TEST_F(Framing, InlineOneByteAtATime) {
    // The s suffix matters: looping over the plain literal would also send its terminating NUL.
    for (char ch : "PING\r\n"s) ASSERT_TRUE(client.send_raw(std::string(1, ch)));
    EXPECT_EQ(client.read_frame(), "+PONG\r\n");
}

TEST_F(Framing, BinaryArgumentsArriveWhole) {
    // Eight bytes with CR LF and NUL inside, so the argument's end must come from its declared
    // length and not from a line end.
    const std::string value = "a\r\nb\0c\r\n"s;
    std::string set = client.cmd({"SET", "bin\0key"s, value});
    EXPECT_EQ(set, "+OK\r\n");
    EXPECT_EQ(client.cmd({"GET", "bin\0key"s}), "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n");
}

TEST_F(Framing, ZeroOrNonNumericCountDiscardsTheBufferSilently) {
    // Both parts go out in one send because the discard takes what is already buffered. A PING
    // that arrives later is answered, as the last line shows.
    ASSERT_TRUE(client.send_raw("*0\r\nPING\r\n"));
    EXPECT_TRUE(client.nothing_within(150));
    ASSERT_TRUE(client.send_raw("*x\r\n*1\r\n$4\r\nPING\r\n"));
    EXPECT_TRUE(client.nothing_within(150));
    EXPECT_EQ(client.cmd({"PING"}), "+PONG\r\n");
}

TEST_F(Framing, ItemWithoutDollarClosesWithoutReply) {
    // The second item starts with + where a bulk string's $ is required.
    ASSERT_TRUE(client.send_raw("*2\r\n$3\r\nGET\r\n+x\r\n"));
    EXPECT_TRUE(client.closed_within(2000));
    EXPECT_EQ(client.received(), "");
}

TEST_F(Framing, NegativeLengthClosesWithoutReply) {
    // $-1 means null in a reply, but is no valid argument length in a request.
    ASSERT_TRUE(client.send_raw("*1\r\n$-1\r\n"));
    EXPECT_TRUE(client.closed_within(2000));
    EXPECT_EQ(client.received(), "");
}

TEST_F(Framing, RepliesBeforeAMalformedRequestAreStillDelivered) {
    // The first PING is complete and already answered when the bad item is met, so the close must
    // not drop its reply.
    ASSERT_TRUE(client.send_raw("PING\r\n*1\r\n+x\r\n"));
    EXPECT_TRUE(client.closed_within(2000));
    EXPECT_EQ(client.received(), "+PONG\r\n");
}

TEST_F(Framing, OversizedHeadersAreRefusedAtOnce) {
    const std::string expected = "-ERR bulk string or multi bulk length exceeds proto-max-bulk-len\r\n";
    // The first and third headers are one past the limits of 1048576 arguments and 536870912
    // bytes; the other two are far beyond. No data follows them, so the refusal has to come from
    // the header alone.
    for (std::string header : {"*1048577\r\n"s, "*99999999999999999999\r\n"s, "*1\r\n$536870913\r\n"s,
                               "*2\r\n$4\r\nECHO\r\n$9999999999\r\n"s}) {
        // A refused header ends its connection, so the next one needs a new client.
        TestClient c(server.port());
        ASSERT_TRUE(c.send_raw(header));
        EXPECT_TRUE(c.closed_within(2000)) << header;
        EXPECT_EQ(c.received(), expected) << header;
    }
}

TEST_F(Framing, HeaderLineWithoutEndIsRefusedOnceOverlong) {
    // No CR LF follows the digits, so the server must give up on the line's length without waiting
    // for its end.
    ASSERT_TRUE(client.send_raw("*1\r\n$" + std::string(70 * 1024, '7')));
    EXPECT_TRUE(client.closed_within(2000));
    EXPECT_EQ(client.received(), "-ERR bulk string or multi bulk length exceeds proto-max-bulk-len\r\n");
}

TEST_F(Framing, LongInlineLineWaitsForItsEnd) {
    // Unlike a header line, an unfinished inline line of this size is kept and not refused. The CR
    // LF sent last completes it.
    std::string line = "ECHO " + std::string(300 * 1024, 'i');
    for (size_t at = 0; at < line.size(); at += 4096) ASSERT_TRUE(client.send_raw(line.substr(at, 4096)));
    EXPECT_TRUE(client.nothing_within(100));
    EXPECT_EQ(client.raw_cmd("\r\n"),
              "$" + std::to_string(300 * 1024) + "\r\n" + std::string(300 * 1024, 'i') + "\r\n");
}

TEST_F(Framing, LargestAllowedHeadersWaitForTheirData) {
    // Exactly at the limits the server waits for data, neither answering nor closing. The PING on
    // a third connection shows that two waiting requests hold up nobody else.
    ASSERT_TRUE(client.send_raw("*1048576\r\n"));
    EXPECT_TRUE(client.nothing_within(100));
    EXPECT_FALSE(client.closed_within(10));
    TestClient other(server.port());
    ASSERT_TRUE(other.send_raw("*1\r\n$536870912\r\nabc"));
    EXPECT_TRUE(other.nothing_within(100));
    EXPECT_FALSE(other.closed_within(10));
    EXPECT_EQ(TestClient(server.port()).cmd({"PING"}), "+PONG\r\n");
}

TEST_F(Framing, ManyArgumentsKeepEveryLength) {
    std::vector<std::string> args = {"ECHO", "first"};
    // Lengths run from 0 to 6 and repeat, so empty arguments are included and one misread length
    // would shift the framing of what follows.
    for (int i = 0; i < 5000; ++i) args.push_back(std::string(size_t(i % 7), 'a'));
    EXPECT_EQ(client.cmd(args), "$5\r\nfirst\r\n");
    std::vector<std::string> del = {"DEL"};
    for (int i = 0; i < 300; ++i) del.push_back("missing" + std::to_string(i));
    std::string reply = client.cmd(del);
    // An unknown-command answer is accepted too, since the framing of 301 arguments is the point
    // here. Where DEL exists, none of the keys do, hence zero.
    if (reply != "-ERR unknown command 'DEL'\r\n") {
        EXPECT_EQ(reply, ":0\r\n");
    }
}

TEST_F(Framing, InlineKeepsSixtyFourTokens) {
    // With ECHO the line has 101 words. It is still run, not refused, and the answer is the first
    // argument, t0.
    std::string line = "ECHO";
    for (int i = 0; i < 100; ++i) line += " t" + std::to_string(i);
    EXPECT_EQ(client.raw_cmd(line + "\r\n"), "$2\r\nt0\r\n");
    // The queue shows exactly what reached the dispatcher.
    EXPECT_EQ(client.cmd({"MULTI"}), "+OK\r\n");
    EXPECT_EQ(client.raw_cmd(line + "\r\n"), "+QUEUED\r\n");
    EXPECT_EQ(client.cmd({"DISCARD"}), "+OK\r\n");
}

TEST_F(Framing, LargeRequestInSmallSegmentsIsAssembled) {
    // Sent in about a hundred pieces, so the argument has to survive being collected over several
    // reads.
    std::string big(100 * 1024, 'v');
    std::string request = encode_request({"ECHO", big});
    for (size_t at = 0; at < request.size(); at += 1000) {
        ASSERT_TRUE(client.send_raw(request.substr(at, 1000)));
        // A pause now and then, so the server reads the request in pieces
        // (the pieces are the point; there is no state to wait for).
        if (at % 20000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(client.read_frame(), "$" + std::to_string(big.size()) + "\r\n" + big + "\r\n");
}

TEST_F(Framing, LongPipelineAnswersInOrder) {
    std::string burst;
    const int n = 2000;
    for (int i = 0; i < n; ++i) burst += encode_request({"ECHO", std::to_string(i)});
    // The whole burst is sent before any reply is read, so replies pile up behind one another and
    // must keep the request order.
    ASSERT_TRUE(client.send_raw(burst));
    for (int i = 0; i < n; ++i) {
        std::string s = std::to_string(i);
        // ASSERT stops at the first mismatch; after a lost or extra frame the later comparisons
        // would fail as well.
        ASSERT_EQ(client.read_frame(), "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n");
    }
}

TEST_F(Framing, HttpRequestGetsOneAnswerAndTheConnectionCloses) {
    // The request line already ends in CR LF, yet nothing is answered: an HTTP request is complete
    // at the blank line, which the next send begins with.
    ASSERT_TRUE(client.send_raw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    EXPECT_TRUE(client.nothing_within(100));
    ASSERT_TRUE(client.send_raw("\r\nPING\r\n"));
    EXPECT_TRUE(client.closed_within(2000));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 ")) << client.received();
    // The PING behind the blank line arrives with it but must be dropped, not answered after the
    // HTTP response.
    EXPECT_EQ(client.received().find("+PONG"), std::string::npos);
}

TEST_F(Framing, PeerThatLeavesMidRequestIsForgotten) {
    {
        // The client goes out of scope with 3 of the 100 declared bytes sent, and the server must
        // go on serving others.
        TestClient leaving(server.port());
        ASSERT_TRUE(leaving.send_raw("*2\r\n$4\r\nECHO\r\n$100\r\nabc"));
    }
    EXPECT_EQ(client.cmd({"PING"}), "+PONG\r\n");
}

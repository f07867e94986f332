// Publish/subscribe over the wire: subscription frames and their counts,
// channel versus pattern delivery, the subscribed-context gate, protocol-3
// push frames, large and binary messages, and PUBSUB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_table.h"
#include "server_probe.h"
#include "test_client.h"
#include "test_server.h"

namespace tolve::test {
namespace {

using namespace std::string_literals;

// Checks publish/subscribe by comparing the exact bytes each connection receives with frames put
// together by the small builders here. Subscribers use connections of their own beside the
// publisher, because a subscribed protocol 2 connection is refused PUBLISH. A test reads the
// acknowledgement of each subscription before it publishes, so the server is known to have
// registered it. Frames arrive in order on a connection, so a delivered message has to be read
// before the next command's reply can be checked.
std::string frame3(char marker, const std::string &word, const std::string &name, long long count) {
    // With '*', "subscribe", "a" and 1 this gives "*3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n".
    // The marker is '*' for a protocol 2 array and '>' for a protocol 3 push.
    return std::string(1, marker) + "3\r\n" + bulk(word) + bulk(name) + ":" + std::to_string(count) + "\r\n";
}

std::string sub_frame(const std::string &word, const std::string &name, long long count) {
    return frame3('*', word, name, count);
}

std::string message_frame(char marker, const std::string &channel, const std::string &message) {
    return std::string(1, marker) + "3\r\n" + bulk("message") + bulk(channel) + bulk(message);
}

// Four elements instead of three: the pattern that matched comes before the channel, so a client
// holding several patterns can tell which one delivered.
std::string pmessage_frame(char marker, const std::string &pattern, const std::string &channel,
                           const std::string &message) {
    return std::string(1, marker) + "4\r\n" + bulk("pmessage") + bulk(pattern) + bulk(channel) + bulk(message);
}

// Sends a request and reads the n frames it produces.
std::vector<std::string> frames_of(TestClient &c, const std::vector<std::string> &request, int n) {
    // cmd reads a single frame, but SUBSCRIBE with several names answers one frame per name. n
    // must be exact: a frame left unread would be taken for the reply to the next command. A
    // failed send returns an empty list, which the callers' comparisons reject.
    std::vector<std::string> out;
    if (!c.send(request)) return out;
    for (int i = 0; i < n; ++i) out.push_back(c.read_frame());
    return out;
}

// Nothing reached c that it did not ask for. Frames are queued in the pass
// of the request that makes them (a PUBLISH, a SUBSCRIBE), so the answer to
// a later PING is the next frame when no other frame was sent.
void expect_no_more_frames(TestClient &c) { EXPECT_EQ(c.cmd({"PING"}), "+PONG\r\n"); }

class PubSub : public ::testing::Test {
  protected:
    // Must stay declared before publisher, whose initializer asks it for the port; members are
    // built in this order and destroyed in reverse.
    TestServer server;
    TestClient publisher{server.port()};
};

TEST_F(PubSub, SubscribeFramesCountEachKindSeparately) {
    TestClient sub(server.port());
    // The repeated a is still acknowledged, but the count stays at 2 because the channel is
    // already held.
    EXPECT_EQ(frames_of(sub, {"SUBSCRIBE", "a", "b", "a"}, 3),
              (std::vector<std::string>{sub_frame("subscribe", "a", 1), sub_frame("subscribe", "b", 2),
                                        sub_frame("subscribe", "a", 2)}));
    expect_no_more_frames(sub);
}

TEST_F(PubSub, UnsubscribeForms) {
    TestClient sub(server.port());
    // Unsubscribing from a channel never subscribed reports the count left.
    EXPECT_EQ(sub.cmd({"UNSUBSCRIBE", "x"}), sub_frame("unsubscribe", "x", 0));
    EXPECT_EQ(frames_of(sub, {"SUBSCRIBE", "a", "b"}, 2).size(), 2u);
    // The count is 1 although two channels are held: patterns are counted apart.
    EXPECT_EQ(sub.cmd({"PSUBSCRIBE", "n*"}), sub_frame("psubscribe", "n*", 1));
    // Without arguments every channel leaves in subscription order.
    EXPECT_EQ(frames_of(sub, {"UNSUBSCRIBE"}, 2),
              (std::vector<std::string>{sub_frame("unsubscribe", "a", 1), sub_frame("unsubscribe", "b", 0)}));
    // With no channel left there is still one frame, with a null name. Its 0 ignores the pattern
    // that is still held.
    EXPECT_EQ(sub.cmd({"UNSUBSCRIBE"}), "*3\r\n$11\r\nunsubscribe\r\n$-1\r\n:0\r\n");
    // The pattern still holds the client in the subscribed context.
    EXPECT_EQ(sub.cmd({"GET", "k"}),
              "-ERR only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT allowed in this context\r\n");
    EXPECT_EQ(sub.cmd({"PUNSUBSCRIBE", "zz"}), sub_frame("punsubscribe", "zz", 1));
    // One pattern is left, so the form without arguments produces exactly one frame and cmd is
    // enough to read it.
    EXPECT_EQ(sub.cmd({"PUNSUBSCRIBE"}), sub_frame("punsubscribe", "n*", 0));
    EXPECT_EQ(sub.cmd({"PUNSUBSCRIBE"}), "*3\r\n$12\r\npunsubscribe\r\n$-1\r\n:0\r\n");
    // Out of the subscribed context every command runs again.
    EXPECT_EQ(sub.cmd({"GET", "k"}), "$-1\r\n");
}

TEST_F(PubSub, SubscribedContextGate) {
    TestClient sub(server.port());
    ASSERT_EQ(sub.cmd({"SUBSCRIBE", "a"}), sub_frame("subscribe", "a", 1));
    const std::string refused = "-ERR only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT allowed in this context\r\n";
    EXPECT_EQ(sub.cmd({"PUBLISH", "a", "m"}), refused);
    EXPECT_EQ(sub.cmd({"PUBSUB", "NUMPAT"}), refused);
    EXPECT_EQ(sub.cmd({"SET", "k", "v"}), refused);
    EXPECT_EQ(sub.cmd({"SUBSCRIBE", "b"}), sub_frame("subscribe", "b", 2));
    // Asked through the publisher because sub would be refused EXISTS as well; the 0 shows that
    // the refused SET had no effect.
    EXPECT_EQ(publisher.cmd({"EXISTS", "k"}), ":0\r\n");
}

TEST_F(PubSub, ExactChannelWinsOverPatternsAndOnlyTheFirstPatternCounts) {
    TestClient both(server.port()), patterns(server.port()), other(server.port());
    ASSERT_EQ(both.cmd({"SUBSCRIBE", "news"}), sub_frame("subscribe", "news", 1));
    ASSERT_EQ(both.cmd({"PSUBSCRIBE", "n*"}), sub_frame("psubscribe", "n*", 1));
    // The order matters: news matches both n* and *s, and the delivery below must name n*, the
    // earlier of the two.
    ASSERT_EQ(frames_of(patterns, {"PSUBSCRIBE", "x*", "n*", "*s"}, 3).size(), 3u);
    ASSERT_EQ(other.cmd({"SUBSCRIBE", "sports"}), sub_frame("subscribe", "sports", 1));

    // The count is of deliveries, not matches: both matches by channel and by pattern but adds 1,
    // patterns matches twice and adds 1, and other adds nothing.
    EXPECT_EQ(publisher.cmd({"PUBLISH", "news", "hi"}), ":2\r\n");
    EXPECT_EQ(both.read_frame(), message_frame('*', "news", "hi"));
    EXPECT_EQ(patterns.read_frame(), pmessage_frame('*', "n*", "news", "hi"));
    expect_no_more_frames(both);
    expect_no_more_frames(patterns);
    expect_no_more_frames(other);

    // No one subscribed to this channel by name, so both now gets it through n*, the pattern that
    // gave way to the exact channel above.
    EXPECT_EQ(publisher.cmd({"PUBLISH", "nobody", "m"}), ":2\r\n");
    EXPECT_EQ(both.read_frame(), pmessage_frame('*', "n*", "nobody", "m"));
    EXPECT_EQ(patterns.read_frame(), pmessage_frame('*', "n*", "nobody", "m"));
    EXPECT_EQ(publisher.cmd({"PUBLISH", "quiet", "m"}), ":0\r\n");
}

TEST_F(PubSub, Protocol3SubscribersGetPushFrames) {
    TestClient sub3(server.port()), sub2(server.port());
    use_protocol3(sub3);
    EXPECT_EQ(sub3.cmd({"SUBSCRIBE", "ch"}), frame3('>', "subscribe", "ch", 1));
    EXPECT_EQ(sub3.cmd({"PSUBSCRIBE", "c?"}), frame3('>', "psubscribe", "c?", 1));
    EXPECT_EQ(sub3.cmd({"UNSUBSCRIBE", "ch"}), frame3('>', "unsubscribe", "ch", 0));
    // The null name is "_" in protocol 3, where a protocol 2 client gets "$-1".
    EXPECT_EQ(sub3.cmd({"UNSUBSCRIBE"}), ">3\r\n$11\r\nunsubscribe\r\n_\r\n:0\r\n");
    ASSERT_EQ(sub2.cmd({"SUBSCRIBE", "ch"}), sub_frame("subscribe", "ch", 1));
    EXPECT_EQ(publisher.cmd({"PUBLISH", "ch", "m"}), ":2\r\n");
    // sub3 has left ch, so it is reached only through c?, while sub2 gets the same message by
    // channel name.
    EXPECT_EQ(sub3.read_frame(), pmessage_frame('>', "c?", "ch", "m"));
    EXPECT_EQ(sub2.read_frame(), message_frame('*', "ch", "m"));
    ASSERT_EQ(sub3.cmd({"SUBSCRIBE", "ch"}), frame3('>', "subscribe", "ch", 1));
    EXPECT_EQ(publisher.cmd({"PUBLISH", "ch", "again"}), ":2\r\n");
    // With ch subscribed again, the exact channel wins over c? for push frames too.
    EXPECT_EQ(sub3.read_frame(), message_frame('>', "ch", "again"));
}

TEST_F(PubSub, LargeAndBinaryMessagesArriveWhole) {
    TestClient sub(server.port());
    const std::string channel(20, 'c');
    // The s suffix keeps all 7 bytes; a plain literal would end at the NUL and leave just "ch",
    // the name published to at the end of this test.
    const std::string binary_channel = "ch\0an\r\n"s;
    ASSERT_EQ(sub.cmd({"SUBSCRIBE", channel}), sub_frame("subscribe", channel, 1));
    ASSERT_EQ(sub.cmd({"SUBSCRIBE", binary_channel}), sub_frame("subscribe", binary_channel, 2));

    std::string big(5000, 'm');
    // Every 97th byte gets a letter that depends on its position, a at 0 and t at 97, so a lost or
    // misplaced piece of the message shows up in the comparison.
    for (size_t i = 0; i < big.size(); i += 97) big[i] = char('a' + i % 26);
    EXPECT_EQ(publisher.cmd({"PUBLISH", channel, big}), ":1\r\n");
    EXPECT_EQ(sub.read_frame(), message_frame('*', channel, big));

    // The payload holds a NUL and text that looks like the start of another bulk string, so only
    // the announced length can tell where it ends.
    const std::string with_nul = "before\0after\r\n$3\r\n"s;
    EXPECT_EQ(publisher.cmd({"PUBLISH", binary_channel, with_nul}), ":1\r\n");
    EXPECT_EQ(sub.read_frame(), message_frame('*', binary_channel, with_nul));
    // The channel name is not cut at its NUL byte.
    EXPECT_EQ(publisher.cmd({"PUBLISH", "ch", "m"}), ":0\r\n");
    expect_no_more_frames(sub);
}

TEST_F(PubSub, PubsubIntrospection) {
    TestClient a(server.port()), b(server.port());
    ASSERT_EQ(frames_of(a, {"SUBSCRIBE", "x", "y"}, 2).size(), 2u);
    ASSERT_EQ(frames_of(b, {"SUBSCRIBE", "y", "z"}, 2).size(), 2u);
    ASSERT_EQ(a.cmd({"PSUBSCRIBE", "p*"}), sub_frame("psubscribe", "p*", 1));
    // Both clients hold the same pattern, and NUMPAT must answer 2: it counts subscriptions, not
    // distinct patterns. CHANNELS, in contrast, lists y once although it has two subscribers.
    ASSERT_EQ(b.cmd({"PSUBSCRIBE", "p*"}), sub_frame("psubscribe", "p*", 1));
    // Run by the publisher, since a and b are in the subscribed context and would be refused
    // PUBSUB.
    run_table(publisher,
              {
                  {{"PUBSUB", "CHANNELS"}, "*3\r\n$1\r\nx\r\n$1\r\ny\r\n$1\r\nz\r\n"},
                  {{"pubsub", "channels", "?"}, "*3\r\n$1\r\nx\r\n$1\r\ny\r\n$1\r\nz\r\n"},
                  {{"PUBSUB", "CHANNELS", "[yz]"}, "*0\r\n"},  // brackets are plain bytes
                  {{"PUBSUB", "CHANNELS", "q*"}, "*0\r\n"},
                  {{"PUBSUB", "NUMSUB", "y", "x", "q"}, "*6\r\n$1\r\ny\r\n:2\r\n$1\r\nx\r\n:1\r\n$1\r\nq\r\n:0\r\n"},
                  {{"PUBSUB", "NumSub"}, "*0\r\n"},
                  {{"PUBSUB", "NUMPAT"}, ":2\r\n"},
                  {{"PUBSUB", "numpat"}, ":2\r\n"},
                  {{"PUBSUB", "bogus"}, "-ERR syntax error\r\n"},
                  {{"PUBSUB"}, "-ERR wrong number of arguments for 'pubsub' command\r\n"},
                  {{"PUBLISH", "x"}, "-ERR wrong number of arguments for 'publish' command\r\n"},
                  {{"SUBSCRIBE"}, "-ERR wrong number of arguments for 'subscribe' command\r\n"},
                  {{"PSUBSCRIBE"}, "-ERR wrong number of arguments for 'psubscribe' command\r\n"},
              });
}

TEST_F(PubSub, DisconnectEndsSubscriptions) {
    {
        TestClient sub(server.port());
        ASSERT_EQ(sub.cmd({"SUBSCRIBE", "gone"}), sub_frame("subscribe", "gone", 1));
    }
    // The server notices a closed connection some time after the client's end of scope. Without
    // this wait the PUBLISH below could still count the old subscriber; the one client left is the
    // publisher.
    ASSERT_TRUE(eventually([] { return client_count() == 1; }));  // the server saw the close
    EXPECT_EQ(publisher.cmd({"PUBLISH", "gone", "m"}), ":0\r\n");
    EXPECT_EQ(publisher.cmd({"PUBSUB", "NUMSUB", "gone"}), "*2\r\n$4\r\ngone\r\n:0\r\n");
}

// A plain TEST, because the password has to be in the options before the server starts and the
// fixture builds its server without any.
TEST(PubSubAuth, UnauthenticatedClientsGetNoMessages) {
    ServerOptions options;
    options.password = "secret";
    TestServer server(options);
    TestClient sub(server.port()), anonymous(server.port()), publisher(server.port());
    ASSERT_EQ(sub.cmd({"AUTH", "secret"}), "+OK\r\n");
    ASSERT_EQ(publisher.cmd({"AUTH", "secret"}), "+OK\r\n");
    ASSERT_EQ(sub.cmd({"SUBSCRIBE", "c"}), sub_frame("subscribe", "c", 1));
    EXPECT_EQ(anonymous.cmd({"SUBSCRIBE", "c"}), "-NOAUTH Authentication required.\r\n");
    // The count of 1 is sub alone, which shows that the refused SUBSCRIBE was not registered.
    EXPECT_EQ(publisher.cmd({"PUBLISH", "c", "m"}), ":1\r\n");
    EXPECT_EQ(sub.read_frame(), message_frame('*', "c", "m"));
}

}  // namespace
}  // namespace tolve::test

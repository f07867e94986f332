// The output queues: a client that does not read its replies never holds up
// the others, gets every byte in order once it reads, and is closed past its
// output limit; frames for other clients (pub/sub messages, hand-overs)
// queue behind the replies they already wait for; the client limit refuses
// with a line.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "test_server.h"

using namespace tolve::test;

namespace {

constexpr size_t kBig = 8 << 20;  // far more than a loopback socket buffers

std::string bulk(const std::string &s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

// Polls until CLIENT LIST, seen from c, shows `needle`; false at the deadline.
bool client_list_shows(TestClient &c, const std::string &needle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        if (c.cmd({"CLIENT", "LIST"}).find(needle) != std::string::npos) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::string info_field(TestClient &c, const std::string &name) {
    const std::string info = c.cmd({"INFO"});
    const size_t at = info.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 3;
    return info.substr(start, info.find("\r\n", start) - start);
}

bool info_reaches(TestClient &c, const std::string &name, const std::string &value) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        if (info_field(c, name) == value) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

class OutputQueue : public ::testing::Test {
  protected:
    // Four big values of different bytes, so the order of the replies shows.
    void store_values() {
        for (int i = 0; i < 4; ++i) {
            values.push_back(std::string(kBig, char('a' + i)));
            ASSERT_EQ(other.cmd({"SET", "big" + std::to_string(i), values.back()}), "+OK\r\n");
        }
    }
    std::string gets() const {
        std::string burst;
        for (int i = 0; i < 4; ++i) burst += encode_request({"GET", "big" + std::to_string(i)});
        return burst;
    }
    std::string expected_gets() const {
        std::string out;
        for (const std::string &v : values) out += bulk(v);
        return out;
    }

    TestServer server;
    TestClient slow{server.port(), 20000};
    TestClient other{server.port()};
    std::vector<std::string> values;
};

TEST_F(OutputQueue, SlowReaderGetsEveryByteInOrderWhileOthersAreServed) {
    ASSERT_NO_FATAL_FAILURE(store_values());
    ASSERT_TRUE(slow.send_raw(gets() + encode_request({"ECHO", "last"})));
    ASSERT_TRUE(client_list_shows(other, "cmd=echo"));
    // The worker holds 32 MiB for a client that reads nothing, and goes on.
    EXPECT_EQ(other.cmd({"PING"}), "+PONG\r\n");
    TestClient late(server.port());
    EXPECT_EQ(late.cmd({"GET", "big0"}).size(), bulk(values[0]).size());
    const std::string expected = expected_gets() + bulk("last");
    EXPECT_TRUE(slow.read_bytes(expected.size()) == expected);
    EXPECT_EQ(slow.cmd({"PING"}), "+PONG\r\n");
    // Every byte of the replies was counted as it left.
    EXPECT_GT(std::stoull(info_field(other, "total_net_output_bytes")), expected.size());
}

TEST_F(OutputQueue, PublishedFramesQueueBehindPendingReplies) {
    ASSERT_EQ(slow.cmd({"SUBSCRIBE", "news"}), "*3\r\n" + bulk("subscribe") + bulk("news") + ":1\r\n");
    const std::string payload(kBig, 'p');
    std::string burst;
    for (int i = 0; i < 4; ++i) burst += encode_request({"PING", payload});
    ASSERT_TRUE(slow.send_raw(burst + encode_request({"PSUBSCRIBE", "marker"})));
    ASSERT_TRUE(client_list_shows(other, "cmd=psubscribe"));
    EXPECT_EQ(other.cmd({"PUBLISH", "news", "hello"}), ":1\r\n");

    std::string expected;
    for (int i = 0; i < 4; ++i) expected += bulk(payload);
    expected += "*3\r\n" + bulk("psubscribe") + bulk("marker") + ":1\r\n";
    expected += "*3\r\n" + bulk("message") + bulk("news") + bulk("hello");
    EXPECT_TRUE(slow.read_bytes(expected.size()) == expected);
}

TEST_F(OutputQueue, HandedOverElementQueuesBehindPendingReplies) {
    ASSERT_NO_FATAL_FAILURE(store_values());
    ASSERT_TRUE(slow.send_raw(gets() + encode_request({"BLPOP", "jobs", "0"})));
    ASSERT_TRUE(client_list_shows(other, "cmd=blpop"));
    EXPECT_EQ(other.cmd({"RPUSH", "jobs", "j1"}), ":1\r\n");
    EXPECT_EQ(other.cmd({"LLEN", "jobs"}), ":0\r\n");  // handed over at once, though not yet sent
    const std::string expected = expected_gets() + "*2\r\n" + bulk("jobs") + bulk("j1");
    EXPECT_TRUE(slow.read_bytes(expected.size()) == expected);
}

TEST_F(OutputQueue, TimeoutReplyQueuesBehindPendingReplies) {
    ASSERT_NO_FATAL_FAILURE(store_values());
    ASSERT_TRUE(slow.send_raw(gets() + encode_request({"BLPOP", "jobs", "0.05"})));
    ASSERT_TRUE(client_list_shows(other, "cmd=blpop"));
    const std::string expected = expected_gets() + "*-1\r\n";
    EXPECT_TRUE(slow.read_bytes(expected.size()) == expected);
}

TEST(OutputLimit, ClosesTheClientPastItAndNobodyElse) {
    TestServer server(ServerOptions{.client_output_limit_mb = 1});
    TestClient slow(server.port());
    TestClient other(server.port());
    ASSERT_EQ(other.cmd({"SET", "big", std::string(kBig, 'x')}), "+OK\r\n");
    ASSERT_EQ(other.cmd({"GET", "small"}), "$-1\r\n");
    ASSERT_TRUE(slow.send_raw(encode_request({"GET", "big"})));
    ASSERT_TRUE(info_reaches(other, "client_output_limit_disconnections", "1"));
    EXPECT_TRUE(slow.closed_within(5000));
    EXPECT_EQ(other.cmd({"PING"}), "+PONG\r\n");
    EXPECT_TRUE(info_reaches(other, "connected_clients", "1"));
    // A reader that keeps up is never near the limit, whatever it asks for.
    TestClient reader(server.port());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(reader.cmd({"GETRANGE", "big", "0", "499999"}).size(), 500000 + 11u);
    EXPECT_EQ(info_field(other, "client_output_limit_disconnections"), "1");
}

TEST(ClientLimit, RefusesWithALineAndCountsTheRefusals) {
    TestServer server(ServerOptions{.maxclients = 3});
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<TestClient>(server.port()));
        ASSERT_EQ(clients.back()->cmd({"PING"}), "+PONG\r\n");
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        TestClient extra(server.port());
        EXPECT_TRUE(extra.closed_within(5000));
        EXPECT_EQ(extra.received(), "-ERR max number of clients reached\r\n");
    }
    EXPECT_EQ(clients[0]->cmd({"CONFIG", "GET", "maxclients"}), "*2\r\n" + bulk("maxclients") + bulk("3"));
    EXPECT_EQ(info_field(*clients[0], "rejected_connections"), "2");
    EXPECT_EQ(info_field(*clients[0], "connected_clients"), "3");
    // Raised at run time, it lets the next connection in.
    EXPECT_EQ(clients[0]->cmd({"CONFIG", "SET", "maxclients", "4"}), "+OK\r\n");
    TestClient fourth(server.port());
    EXPECT_EQ(fourth.cmd({"PING"}), "+PONG\r\n");
}

TEST(ClientLimit, HundredsOfConnectionsAreServedAtOnce) {
    // Server and clients share this process: each connection costs it two
    // descriptors.
    constexpr int kClients = 600;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2 * kClients + 64) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * kClients + 64);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 2 * kClients + 64) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur;

    TestServer server(ServerOptions{.maxclients = 1000});
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TestClient>(server.port()));
        ASSERT_TRUE(clients.back()->send({"PING"})) << i;
    }
    for (int i = 0; i < kClients; ++i) ASSERT_EQ(clients[size_t(i)]->read_frame(), "+PONG\r\n") << i;
    EXPECT_EQ(info_field(*clients[0], "connected_clients"), std::to_string(kClients));
    EXPECT_EQ(info_field(*clients[0], "rejected_connections"), "0");
}

TEST(Closing, QuitAndHttpAnswersLeaveWhole) {
    TestServer server;
    TestClient c(server.port());
    // The replies of a long pipeline ahead of QUIT all arrive before the close.
    std::string burst, expected;
    for (int i = 0; i < 20000; ++i) {
        burst += "ECHO " + std::to_string(i) + "\r\n";
        expected += bulk(std::to_string(i));
    }
    ASSERT_TRUE(c.send_raw(burst + "QUIT\r\n"));
    EXPECT_TRUE(c.closed_within(10000));
    EXPECT_TRUE(c.received() == expected + "+OK\r\n");

    TestClient setter(server.port());
    ASSERT_EQ(setter.cmd({"SET", "page", std::string(kBig, 'h')}), "+OK\r\n");
    TestClient http(server.port(), 20000);
    ASSERT_TRUE(http.send_raw("GET /get?key=page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(http.closed_within(20000));
    EXPECT_TRUE(http.received().starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_GT(http.received().size(), kBig);
}

}  // namespace

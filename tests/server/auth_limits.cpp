// Input limits over a real socket: a connection of a password-protected
// server that has not authenticated cannot make the server buffer a large
// request (it is refused at its header), authenticated connections keep the
// protocol's limits, and the host bounds one client's input buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_client.h"
#include "test_server.h"
#include "tolve.h"

using namespace tolve::test;

namespace {

const std::string kNoAuth = "-NOAUTH Authentication required.\r\n";
const std::string kTooLarge = "-ERR bulk string or multi bulk length exceeds proto-max-bulk-len\r\n";

class AuthLimits : public ::testing::Test {
  protected:
    TestServer server{{.password = "secret"}};
};

// The answer and the close come after the header alone: none of the
// announced bytes is ever awaited, so the input buffer never grows for them.
TEST_F(AuthLimits, OversizedRequestsAreRefusedAtTheirHeader) {
    const std::string headers[] = {
        "*2\r\n$3\r\nGET\r\n$314572800\r\n",   // a 300 MB argument announced
        "*2\r\n$4\r\nECHO\r\n$16385\r\n",      // one byte over 16 KiB
        "*17\r\n",                             // 17 arguments announced
        "GET " + std::string(17 * 1024, 'k'),  // an inline line past 16 KiB, no end yet
    };
    for (const std::string &header : headers) {
        TestClient c(server.port());
        ASSERT_TRUE(c.send_raw(header));
        EXPECT_TRUE(c.closed_within(5000)) << header.substr(0, 30);
        EXPECT_EQ(c.received(), kNoAuth) << header.substr(0, 30);
    }
    TestClient c(server.port());
    EXPECT_EQ(c.cmd({"GET", "k"}), kNoAuth);  // small requests: the usual answer, the connection stays
    EXPECT_EQ(c.cmd({"AUTH", "secret"}), "+OK\r\n");
}

// HTTP the same way: without credentials, a body over 16 KiB is refused at
// the head (no 100 Continue, no waiting for the body); with them, it is read.
TEST_F(AuthLimits, HttpBodiesWaitOnlyForRequestsWithCredentials) {
    const std::string head = "POST /set HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n";
    {
        TestClient c(server.port());
        ASSERT_TRUE(c.send_raw(head + "Content-Length: 314572800\r\n\r\n"));
        EXPECT_TRUE(c.closed_within(5000));
        EXPECT_TRUE(c.received().starts_with("HTTP/1.1 401 Unauthorized\r\n")) << c.received();
    }
    const std::string body = "key=big&val=" + std::string(20000, 'v');
    {
        // "default:secret" in base64.
        TestClient c(server.port());
        ASSERT_TRUE(c.send_raw(head + "Authorization: Basic ZGVmYXVsdDpzZWNyZXQ=\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n"));
        EXPECT_EQ(c.read_bytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(c.send_raw(body));
        EXPECT_TRUE(c.closed_within(5000));
        EXPECT_TRUE(c.received().starts_with("HTTP/1.1 200 OK\r\n")) << c.received();
    }
}

// Tiny requests whose NOAUTH replies are never read: the replies left
// waiting stay small too, and the connection is closed past them.
TEST_F(AuthLimits, UnreadRepliesBeforeAuthenticationAreBounded) {
    std::string burst;
    while (burst.size() < 64 * 1024) burst += "x\n";
    {
        TestClient c(server.port());
        // 8 MiB of requests ask for 136 MiB of replies: far more than a
        // stranger may leave unread, far less than the output limit.
        for (int i = 0; i < 128 && c.send_raw(burst); ++i) {
        }
        EXPECT_TRUE(c.closed_within(10000));
    }
    TestClient admin(server.port());
    ASSERT_EQ(admin.cmd({"AUTH", "secret"}), "+OK\r\n");
    EXPECT_NE(admin.cmd({"INFO", "clients"}).find("client_output_limit_disconnections:1\r\n"), std::string::npos);
}

TEST_F(AuthLimits, AuthenticatedConnectionsKeepTheProtocolLimits) {
    TestClient c(server.port());
    ASSERT_EQ(c.cmd({"AUTH", "secret"}), "+OK\r\n");
    std::vector<std::string> wide = {"ECHO", std::string(1 << 20, 'v')};
    for (int i = 0; i < 40; ++i) wide.push_back("x");
    EXPECT_EQ(c.cmd(wide), "$1048576\r\n" + wide[1] + "\r\n");
    const std::string line(64 * 1024, 'l');
    EXPECT_EQ(c.raw_cmd("ECHO " + line + "\r\n"), "$65536\r\n" + line + "\r\n");
}

TEST(ClientInputLimit, BoundsOneClientsBufferAndIsSetBeforeStart) {
    EXPECT_EQ(tolve_set_client_input_limit_mb(0), -1);
    ASSERT_EQ(tolve_set_client_input_limit_mb(1), 0);
    {
        TestServer server;
        EXPECT_EQ(tolve_set_client_input_limit_mb(2), -1);  // not while it runs
        EXPECT_STREQ(tolve_last_error(), "Server is already running");
        TestClient c(server.port());
        EXPECT_EQ(c.cmd({"ECHO", std::string(512 * 1024, 'a')}), "$524288\r\n" + std::string(512 * 1024, 'a') + "\r\n");
        c.send({"ECHO", std::string(2 << 20, 'a')});
        EXPECT_TRUE(c.closed_within(5000));
        EXPECT_EQ(c.received(), kTooLarge);
    }
    EXPECT_EQ(tolve_set_client_input_limit_mb(512), 0);
}

}  // namespace

// The host-facing writers and the command log: tolve_set_value,
// tolve_del_key and the HTTP "/set" route record their changes so that a
// restart brings them back, expiry included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "log_test_client.h"
#include "test_files.h"

namespace {

using tolve::test::read_file;
using tolve::test::TempDir;
using tolve_test::client;

// Sends one HTTP request and reads the answer until the server closes.
std::string http_exchange(int port, const std::string &request) {
    client c(port);
    if (!c.connected() || !c.send_raw(request)) return "";
    return c.read_until_close();
}

class PersistenceHost : public tolve_test::logged_server_test {
  protected:
    std::string ask(const std::vector<std::string> &args) { return client(port).cmd(args).text(); }
};

TEST_F(PersistenceHost, HostWritesComeBackAfterARestart) {
    ASSERT_EQ(tolve_set_value("host:ttl", "v", 4000), 0);
    ASSERT_EQ(tolve_set_value("host:plain", "p", 0), 0);
    ASSERT_EQ(tolve_set_value("host:del", "d", 0), 0);
    ASSERT_EQ(tolve_del_key("host:del"), 1);
    restart();
    EXPECT_EQ(ask({"GET", "host:ttl"}), "v");
    const long long ttl = std::atoll(ask({"TTL", "host:ttl"}).c_str());
    EXPECT_GE(ttl, 3990);
    EXPECT_LE(ttl, 4000);
    EXPECT_EQ(ask({"GET", "host:plain"}), "p");
    EXPECT_EQ(ask({"TTL", "host:plain"}), "-1");
    EXPECT_EQ(ask({"EXISTS", "host:del"}), "0");
}

TEST_F(PersistenceHost, HttpSetComesBackAfterARestart) {
    const std::string answer =
        http_exchange(port, "GET /set?key=a&val=hello%20world&ttl=60 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(ask({"GET", "a"}), "hello world") << answer;
    EXPECT_NE(read_file(log).find("*5\r\n$3\r\nSET\r\n$1\r\na\r\n$11\r\nhello world\r\n$2\r\nEX\r\n$2\r\n60\r\n"),
              std::string::npos);
    restart();
    EXPECT_EQ(ask({"GET", "a"}), "hello world");
    const long long ttl = std::atoll(ask({"TTL", "a"}).c_str());
    EXPECT_GE(ttl, 50);
    EXPECT_LE(ttl, 60);
}

// A failed log write by the host thread is the host call's failure; it must
// not be charged to the next network command.
TEST(PersistenceHostFailure, FailedHostWriteIsNotReportedToAClient) {
    if (!tolve::test::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    int port = tolve_test::start_server_with_log("/dev/full");
    ASSERT_GT(port, 0) << tolve_last_error();
    EXPECT_EQ(tolve_set_value("k", "v", 0), -1);
    {
        client c(port);
        EXPECT_EQ(c.cmd({"PING"}).text(), "PONG");
    }
    tolve_server_stop();
}

}  // namespace

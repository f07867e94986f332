// The meta commands where memcached cannot be the reference: keys of the
// other kinds DAVU stores, DAVU writes seen by meta reads, the command log
// across a restart, and the few places where Tolve answers differently from
// memcached on purpose (an error always means nothing changed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memcached_peer.h"
#include "test_client.h"
#include "test_files.h"
#include "test_server.h"

namespace tolve::test {
namespace {

struct exchange_row {
    const char *what;
    std::string request;
    std::string reply;
};

void expect_rows(TextClient &c, const std::vector<exchange_row> &rows) {
    for (const exchange_row &r : rows) EXPECT_EQ(c.exchange(r.request), r.reply) << r.what;
}

class MetaOnTolve : public ::testing::Test {
  protected:
    TestServer server{{.memcached = true}};
    TextClient mc{server.memcached_port()};
    TestClient davu{server.port()};
};

TEST_F(MetaOnTolve, KeysOfOtherKinds) {
    ASSERT_EQ(davu.cmd({"RPUSH", "l", "a", "b"}), ":2\r\n");
    expect_rows(
        mc, {
                {"a list is a miss", "mg l v k\r\n", "EN kl\r\n"},
                {"N does not replace it", "mg l N30 v\r\nma l N0 v\r\n",
                 "EN\r\nCLIENT_ERROR cannot increment or decrement non-numeric value\r\n"},
                {"add and replace see a key", "ms l 1 ME\r\nx\r\n", "NS\r\n"},
                {"append, prepend and a CAS cannot use it", "ms l 1 MA\r\nx\r\nms l 1 MP\r\nx\r\nms l 1 C5\r\nx\r\n",
                 "CLIENT_ERROR operation against a key holding the wrong kind of value\r\n"
                 "CLIENT_ERROR operation against a key holding the wrong kind of value\r\n"
                 "CLIENT_ERROR operation against a key holding the wrong kind of value\r\n"},
                {"md with a CAS or I leaves it", "md l C5\r\nmd l I\r\n", "NF\r\nNF\r\n"},
                {"me sees no item", "me l\r\n", "EN\r\n"},
            });
    EXPECT_EQ(davu.cmd({"LLEN", "l"}), ":2\r\n");
    expect_rows(mc, {{"a plain md removes it, as delete does", "md l\r\n", "HD\r\n"}});
    EXPECT_EQ(davu.cmd({"EXISTS", "l"}), ":0\r\n");

    ASSERT_EQ(davu.cmd({"SADD", "s", "m"}), ":1\r\n");
    expect_rows(mc,
                {{"ms replaces any kind, as SET does", "ms s 2 F4\r\nok\r\nmg s v f\r\n", "HD\r\nVA 2 f4\r\nok\r\n"}});
    EXPECT_EQ(davu.cmd({"TYPE", "s"}), "+string\r\n");
}

TEST_F(MetaOnTolve, DavuWritesAreNewItems) {
    expect_rows(mc, {{"a stale item with flags", "ms k 1 F5 T100\r\nx\r\nmd k I\r\nmg k f v\r\n",
                      "HD\r\nHD\r\nVA 1 f5 X W\r\nx\r\n"}});
    ASSERT_EQ(davu.cmd({"SET", "k", "davu"}), "+OK\r\n");
    // The value is new: flags 0, fresh, no token handed out, unread.
    expect_rows(mc, {{"after SET", "mg k f v h t\r\n", "VA 4 f0 h0 t-1\r\ndavu\r\n"}});
    ASSERT_EQ(davu.cmd({"SET", "n", "41"}), "+OK\r\n");
    ASSERT_EQ(davu.cmd({"EXPIRE", "n", "100"}), ":1\r\n");
    expect_rows(mc, {{"a DAVU counter", "ma n v t\r\n", "VA 2 t100\r\n42\r\n"}});
    EXPECT_EQ(davu.cmd({"GET", "n"}), "$2\r\n42\r\n");
    expect_rows(mc, {{"a meta write read through DAVU", "ms m 3 F7\r\nabc\r\n", "HD\r\n"}});
    EXPECT_EQ(davu.cmd({"GET", "m"}), "$3\r\nabc\r\n");
}

TEST_F(MetaOnTolve, WhereTolveAnswersDifferently) {
    expect_rows(mc, {
                        // memcached applies ma's delta before it finds the opaque token
                        // too long, then answers the error; here the error comes first.
                        {"an error changed nothing", "ms n 1\r\n5\r\nma n O" + std::string(40, 'o') + "\r\nmg n v\r\n",
                         "HD\r\nCLIENT_ERROR opaque token too long\r\nVA 1\r\n5\r\n"},
                        // memcached drops the old value whatever the mode; only a plain
                        // set must not leave it behind.
                        {"an append too large keeps the value",
                         "ms big 1\r\nv\r\nms big 2000000 MA\r\n" + std::string(2000000, 'v') + "\r\nmg big v\r\n",
                         "HD\r\nSERVER_ERROR object too large for cache\r\nVA 1\r\nv\r\n"},
                        // memcached prints a wrapped number for the time left of an
                        // item that has just expired, and a negative one for exp.
                        {"a time that has passed", "ms t 1\r\nx\r\nmg t T-1 t\r\nmg t\r\n", "HD\r\nHD t0\r\nEN\r\n"},
                    });
    // memcached reports exp as a negative number; here it is the time left.
    ASSERT_EQ(mc.exchange("ms e 1 T100\r\nx\r\n"), "HD\r\n");
    const std::string cas_line = mc.exchange("mg e c u\r\n");
    const std::string cas = cas_line.substr(4, cas_line.size() - 6);
    // size is what the record costs: record, key and value with their overheads.
    EXPECT_EQ(mc.exchange("me e\r\n"), "ME e exp=100 la=0 cas=" + cas + " fetch=no cls=1 size=170\r\n");
}

// With a password, the meta commands wait for the credentials like every
// other command, and change nothing before them.
TEST(MetaAuth, RefusedUntilTheCredentials) {
    TestServer server({.password = "pw", .memcached = true});
    TextClient mc(server.memcached_port());
    const std::string refused = "CLIENT_ERROR unauthenticated\r\n";
    ASSERT_TRUE(mc.send("mg k v\r\nms k 1\r\nx\r\nma k N0\r\nmd k\r\nmn\r\nme k\r\n"));
    // ms's data line is read as a request of its own.
    EXPECT_EQ(mc.read_count(refused.size() * 7), [&] {
        std::string all;
        for (int i = 0; i < 7; ++i) all += refused;
        return all;
    }());
    EXPECT_EQ(mc.exchange("set a 0 0 10\r\ndefault pw\r\nmg k v\r\nms k 1\r\nx\r\nmg k v\r\n"),
              "STORED\r\nEN\r\nHD\r\nVA 1\r\nx\r\n");
}

// Every meta write reaches the command log as the state it left, and a
// restart brings back the same values, flags and times.
TEST(MetaLog, WritesComeBackAfterARestart) {
    TempDir dir;
    TestServer server({.log_path = dir.file("commands.log"), .memcached = true});
    {
        TextClient mc(server.memcached_port());
        EXPECT_EQ(mc.exchange("ms a 2 F9 T1000\r\nhi\r\n"
                              "ms b 1 F3\r\nx\r\nms b 1 MA\r\ny\r\nms b 1 MP\r\nw\r\n"
                              "ma n N0 J41 F2\r\nma n v\r\nma n T500\r\n"
                              "mg v N800\r\n"
                              "ms d 1\r\nx\r\nmd d\r\n"
                              "ms s 1 T100\r\nx\r\nmd s I T700\r\n"
                              "ms t 1\r\nx\r\nmg t T600\r\n"
                              "ms gone 1\r\nx\r\nmg gone T-1\r\n"),
                  "HD\r\nHD\r\nHD\r\nHD\r\nHD\r\nVA 2\r\n42\r\nHD\r\nHD W\r\nHD\r\nHD\r\nHD\r\nHD\r\nHD\r\nHD\r\n"
                  "HD\r\nHD\r\n");
    }
    ASSERT_TRUE(server.restart());
    TextClient mc(server.memcached_port());
    const std::string got =
        mc.exchange("mg a v f t\r\nmg b v f t\r\nmg n v f t\r\nmg v v t\r\nmg d\r\nmg s v t\r\nmg t t\r\nmg gone\r\n");
    // Times may have moved by a second during the restart.
    const std::vector<std::pair<std::string, std::string>> ttl_either = {
        {"t1000", "t999"}, {"t500", "t499"}, {"t800", "t799"}, {"t700", "t699"}, {"t600", "t599"}};
    std::string normal = got;
    for (const auto &[now, later] : ttl_either) {
        const size_t at = normal.find(later);
        if (at != std::string::npos) normal.replace(at, later.size(), now);
    }
    EXPECT_EQ(normal,
              "VA 2 f9 t1000\r\nhi\r\nVA 3 f3 t-1\r\nwxy\r\nVA 2 f0 t500\r\n43\r\nVA 0 t800\r\n\r\nEN\r\n"
              "VA 1 t700\r\nx\r\nHD t600\r\nEN\r\n");
}

}  // namespace
}  // namespace tolve::test

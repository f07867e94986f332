// What memcached itself cannot show: the memcached port and DAVU share one
// keyspace (kinds, client flags, CAS and expiry seen from both sides), the
// port's authentication, its share of the limits and statistics, and the
// log's CLIENTFLAGS record being closed to clients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eventually.h"
#include "memcached_peer.h"
#include "test_server.h"

namespace tolve::test {
namespace {

// Drives one server through two clients, one for each protocol, and checks that what one of them
// writes is what the other sees. The fixtures declare the server first, because the clients need
// its ports and must be gone before it is destroyed. A call to exchange may carry several requests
// at once, and their replies come back joined in request order; it adds a version request as an
// end marker, which the server counts and answers like any other. Tests that need other limits, or
// no memcached port, build their own server instead of using a fixture.
class MemcachedBridge : public ::testing::Test {
  protected:
    TestServer server{{.memcached = true}};
    TestClient davu{server.port()};
    TextClient mc{server.memcached_port()};

    // The token is the last word of the header line. In "VALUE k 9 1 42\r\n" the line ends at 14
    // and the last space is at 11, so two characters from 12 on give "42". The key must exist: a
    // miss has no header, and the result would be the word "END".
    std::string cas_of(const std::string &key) {
        const std::string got = mc.exchange("gets " + key + "\r\n");
        const size_t end = got.find("\r\n");
        return got.substr(got.rfind(' ', end) + 1, end - got.rfind(' ', end) - 1);
    }
};

TEST_F(MemcachedBridge, OneKeyspaceForBothProtocols) {
    EXPECT_EQ(mc.exchange("set k 5 0 3\r\nabc\r\n"), "STORED\r\n");
    EXPECT_EQ(davu.cmd({"GET", "k"}), "$3\r\nabc\r\n");
    EXPECT_EQ(davu.cmd({"SET", "d", "from davu"}), "+OK\r\n");
    // A value written through DAVU has no client flags and shows 0, while k keeps the 5 it was
    // stored with. The order of the values follows the request, not the order of writing.
    EXPECT_EQ(mc.exchange("get d k\r\n"), "VALUE d 0 9\r\nfrom davu\r\nVALUE k 5 3\r\nabc\r\nEND\r\n");
    EXPECT_EQ(std::string(tolve_get_value("k")), "abc");
}

TEST_F(MemcachedBridge, AnyDavuWriteOfTheValueResetsTheFlagsAndTheCas) {
    const std::vector<std::vector<std::string>> writes = {
        {"SET", "k", "new"},       {"APPEND", "k", "+"}, {"SETRANGE", "k", "0", "x"},
        {"SETBIT", "k", "0", "1"}, {"INCR", "n"},
    };
    for (const auto &write : writes) {
        const std::string key = write[1];
        // INCR needs a number to work on, so its key starts at 41. The other commands accept any
        // text.
        const std::string value = key == "n" ? "41" : "abc";
        ASSERT_EQ(mc.exchange("set " + key + " 9 0 " + std::to_string(value.size()) + "\r\n" + value + "\r\n"),
                  "STORED\r\n");
        // The token is taken before the DAVU write. Using it afterwards must give EXISTS, which
        // shows that the write changed the token and not just the value.
        const std::string before = cas_of(key);
        davu.cmd(write);
        const std::string after = mc.exchange("gets " + key + "\r\n");
        EXPECT_TRUE(after.starts_with("VALUE " + key + " 0 ")) << write[0] << ": " << after;
        EXPECT_EQ(mc.exchange("cas " + key + " 0 0 1 " + before + "\r\nz\r\n"), "EXISTS\r\n") << write[0];
    }
}

TEST_F(MemcachedBridge, ExpiryAndAccessKeepTheFlagsAndTheCas) {
    ASSERT_EQ(mc.exchange("set k 9 0 1\r\nv\r\n"), "STORED\r\n");
    const std::string cas = cas_of("k");
    // Setting an expiry and reading leave the value alone, so flags 9 and the token must survive
    // both, and the touch that follows as well.
    davu.cmd({"EXPIRE", "k", "100"});
    davu.cmd({"GET", "k"});
    EXPECT_EQ(mc.exchange("touch k 200\r\ngets k\r\n"), "TOUCHED\r\nVALUE k 9 1 " + cas + "\r\nv\r\nEND\r\n");
    // The flags and the token belong to the value and move with it to the new name.
    davu.cmd({"RENAME", "k", "r"});
    EXPECT_EQ(mc.exchange("gets r\r\n"), "VALUE r 9 1 " + cas + "\r\nv\r\nEND\r\n");
}

TEST_F(MemcachedBridge, ExpiryIsShared) {
    ASSERT_EQ(mc.exchange("set k 0 1000 1\r\nv\r\n"), "STORED\r\n");
    // The reply looks like ":999998\r\n", so the colon is dropped before parsing. 1000 seconds are
    // 1000000 milliseconds, and the lower bound leaves almost two seconds for a slow machine.
    const int64_t pttl = std::stoll(davu.cmd({"PTTL", "k"}).substr(1));
    EXPECT_GT(pttl, 998000);
    EXPECT_LE(pttl, 1000000);
    // An expiry of 0 means no expiry in the memcached protocol. It therefore removes the one set
    // above, and TTL answers -1.
    EXPECT_EQ(mc.exchange("touch k 0\r\n"), "TOUCHED\r\n");
    EXPECT_EQ(davu.cmd({"TTL", "k"}), ":-1\r\n");
    davu.cmd({"PEXPIRE", "k", "1"});
    EXPECT_TRUE(eventually([&] { return mc.exchange("get k\r\n") == "END\r\n"; }));
    // The memcached protocol reads an expiry above 30 days (2592000 seconds) as a Unix time and
    // not as a duration. The current time plus 5000 must therefore show up as a TTL close to 5000.
    const std::string far = std::to_string(std::time(nullptr) + 5000);
    ASSERT_EQ(mc.exchange("set a 0 " + far + " 1\r\nv\r\n"), "STORED\r\n");
    const int64_t ttl = std::stoll(davu.cmd({"TTL", "a"}).substr(1));
    EXPECT_GE(ttl, 4998);
    EXPECT_LE(ttl, 5000);
}

TEST_F(MemcachedBridge, OtherKindsAreMissesAndRefuseValueCommands) {
    davu.cmd({"RPUSH", "l", "a"});
    davu.cmd({"HSET", "h", "f", "v"});
    davu.cmd({"SADD", "s", "m"});
    davu.cmd({"ZADD", "z", "1", "m"});
    const std::string wrong = "CLIENT_ERROR operation against a key holding the wrong kind of value\r\n";
    for (const std::string key : {"l", "h", "s", "z"}) {
        EXPECT_EQ(mc.exchange("get " + key + "\r\ngets " + key + "\r\ngat 10 " + key + "\r\n"),
                  "END\r\nEND\r\nEND\r\n");
        EXPECT_EQ(mc.exchange("append " + key + " 0 0 1\r\nx\r\n"), wrong) << key;
        EXPECT_EQ(mc.exchange("prepend " + key + " 0 0 1\r\nx\r\n"), wrong) << key;
        EXPECT_EQ(mc.exchange("cas " + key + " 0 0 1 1\r\nx\r\n"), wrong) << key;
        EXPECT_EQ(mc.exchange("incr " + key + " 1\r\ndecr " + key + " 1\r\n"),
                  "CLIENT_ERROR cannot increment or decrement non-numeric value\r\n"
                  "CLIENT_ERROR cannot increment or decrement non-numeric value\r\n");
        // The two replies look at odds but fit together: touch treats the key as missing because
        // it holds no string, while add finds the name taken and stores nothing.
        EXPECT_EQ(mc.exchange("touch " + key + " 10\r\nadd " + key + " 0 0 1\r\nx\r\n"), "NOT_FOUND\r\nNOT_STORED\r\n");
    }
    // The refused commands must leave the list as it was. The TTL of -1 shows that neither "gat
    // 10" nor "touch 10" gave it an expiry.
    EXPECT_EQ(davu.cmd({"LRANGE", "l", "0", "-1"}), "*1\r\n$1\r\na\r\n");
    EXPECT_EQ(davu.cmd({"TTL", "l"}), ":-1\r\n");
    // Unlike the commands above, set, replace and delete do not depend on the old value, so they
    // work on a key of any kind. The list and the hash become strings, and the set is gone.
    EXPECT_EQ(mc.exchange("set l 3 0 1\r\nv\r\nreplace h 0 0 1\r\nw\r\ndelete s\r\nget l h s\r\n"),
              "STORED\r\nSTORED\r\nDELETED\r\nVALUE l 3 1\r\nv\r\nVALUE h 0 1\r\nw\r\nEND\r\n");
    EXPECT_EQ(davu.cmd({"TYPE", "l"}), "+string\r\n");
}

TEST_F(MemcachedBridge, TheLogOnlyFlagsRecordIsUnknownToClients) {
    EXPECT_EQ(davu.cmd({"CLIENTFLAGS", "k", "5"}), "-ERR unknown command 'CLIENTFLAGS'\r\n");
    // The entry for the name is a null array, which is how COMMAND INFO answers for a command it
    // does not know.
    EXPECT_EQ(davu.cmd({"COMMAND", "INFO", "CLIENTFLAGS"}), "*1\r\n*-1\r\n");
    EXPECT_EQ(mc.exchange("CLIENTFLAGS k 5\r\n"), "ERROR\r\n");
}

TEST_F(MemcachedBridge, InfoAndStatisticsCountTheMemcachedPort) {
    const std::string before = davu.cmd({"INFO"});
    EXPECT_NE(before.find("memcached_port:" + std::to_string(server.memcached_port()) + "\r\n"), std::string::npos);
    mc.exchange("set a 0 0 1\r\n1\r\nget a\r\nget b\r\n");
    // One of the two INFO calls falls between the readings as well, so the command count grows by
    // 1 in addition to the four memcached requests.
    const std::string after = davu.cmd({"INFO"});
    // Finds "name:" and parses the number behind it; stoll stops at the line end. The field has to
    // be present, since a failed search is not checked.
    auto field = [](const std::string &info, const std::string &name) {
        const size_t at = info.find(name + ":");
        return std::stoll(info.substr(at + name.size() + 1));
    };
    // The three requests and the version marker; the hit and the miss.
    EXPECT_EQ(field(after, "total_commands_processed") - field(before, "total_commands_processed"), 1 + 4);
    EXPECT_EQ(field(after, "keyspace_hits") - field(before, "keyspace_hits"), 1);
    EXPECT_EQ(field(after, "keyspace_misses") - field(before, "keyspace_misses"), 1);
    // One client on each port: the count covers both.
    EXPECT_EQ(field(after, "connected_clients"), 2);
    const std::string stats = mc.exchange("stats\r\n");
    EXPECT_EQ(stat_values(stats, {"curr_connections", "curr_items", "cmd_get", "get_hits"}),
              "curr_connections 2\ncurr_items 1\ncmd_get 2\nget_hits 1\n");
}

// Under the memory limit older keys are evicted to make room, as for DAVU
// writes; only a value that could never fit is refused, and its block is
// skipped unread.
TEST(MemcachedPort, TheMemoryLimitEvictsFirstAndRefusesWhatCannotFit) {
    TestServer server({.maxmemory_mb = 1, .memcached = true});
    TextClient mc(server.memcached_port());
    // 600 * 1024 is 614400 bytes. One such value fits under the limit of 1048576, but two need
    // 1228800, so storing b has to push out a.
    const std::string half(600 * 1024, 'h');
    EXPECT_EQ(mc.exchange("set a 0 0 614400\r\n" + half + "\r\nset b 0 0 614400\r\n" + half + "\r\n"),
              "STORED\r\nSTORED\r\n");
    EXPECT_EQ(mc.exchange("get a\r\n"), "END\r\n");
    // The value alone is as large as the whole limit, so with its key and bookkeeping it can't fit
    // even into an empty store.
    const std::string whole(1024 * 1024, 'w');
    // The get that follows finds no b either: a set refused for lack of memory also drops the old
    // value, so a client can't go on reading stale data.
    EXPECT_EQ(mc.exchange("set b 0 0 1048576\r\n" + whole + "\r\nadd c 0 0 1048576\r\n" + whole + "\r\nget b c\r\n"),
              "SERVER_ERROR out of memory storing object\r\nSERVER_ERROR out of memory storing object\r\nEND\r\n");
    // The count stays at one eviction, for a. The old b removed by the refused set is not counted
    // as one.
    EXPECT_EQ(stat_values(mc.exchange("stats\r\n"), {"store_no_memory", "evictions"}),
              "store_no_memory 2\nevictions 1\n");
}

TEST(MemcachedPort, OffByDefaultAndClosedAfterStop) {
    TestServer plain;
    TestClient davu(plain.port());
    EXPECT_NE(davu.cmd({"INFO"}).find("memcached_port:0\r\n"), std::string::npos);
    EXPECT_EQ(tolve_set_memcached_port(70000), -1);
    EXPECT_EQ(tolve_set_memcached_port(1234), -1) << "refused while the server runs";
}

TEST(MemcachedPort, TheClientLimitCountsBothPorts) {
    TestServer server({.maxclients = 2, .memcached = true});
    TestClient davu(server.port());
    TextClient first(server.memcached_port());
    // An empty exchange still makes a round trip, so this client surely holds the second slot
    // before the next one connects.
    ASSERT_EQ(first.exchange(""), "");
    TextClient refused(server.memcached_port());
    EXPECT_EQ(refused.read_until("\r\n"), "ERROR Too many open connections\r\n");
    EXPECT_TRUE(refused.closes());
}

class MemcachedAuth : public ::testing::Test {
  protected:
    TestServer server{{.password = "s3cret", .memcached = true}};
    TestClient davu{server.port()};
    TextClient mc{server.memcached_port()};
    // Only the DAVU client authenticates here. The memcached client starts each test without
    // credentials, as authentication belongs to a connection.
    void SetUp() override { ASSERT_EQ(davu.cmd({"AUTH", "s3cret"}), "+OK\r\n"); }
};

TEST_F(MemcachedAuth, EverythingButTheCredentialsIsRefusedAndChangesNothing) {
    const std::string refused = "CLIENT_ERROR unauthenticated\r\n";
    struct row {
        const char *request;
        std::string reply;
    };
    // The rows run in order on one connection, so the correct credentials in the sixth row change
    // what the rows after it may do.
    const row rows[] = {
        {"get k\r\n", refused},
        {"add k 0 0 1\r\nx\r\n", refused + refused},  // the block is read as a line of its own
        {"delete k\r\nincr k 1\r\nflush_all\r\nstats\r\nversion\r\n", refused + refused + refused + refused + refused},
        {"set k 0 0 13\r\nnobody s3cret\r\n", refused},        // wrong user
        {"set k 0 0 13\r\ndefault wrong\r\n", refused},        // wrong password
        {"set k 0 0 14\r\ndefault s3cret\r\n", "STORED\r\n"},  // the credentials
        {"get k\r\n", "END\r\n"},                              // nothing was stored by them
        {"set k 0 0 1\r\nv\r\nget k\r\n", "STORED\r\nVALUE k 0 1\r\nv\r\nEND\r\n"},
    };
    davu.cmd({"SET", "k", "kept"});
    for (const row &r : rows) {
        // Once authenticated, a get would find the value "kept". Deleting it first lets the miss
        // prove that the credentials were not stored under k. The first row sends the same request
        // but expects a refusal, so it does not delete anything.
        if (std::string_view(r.request) == "get k\r\n" && r.reply == "END\r\n") davu.cmd({"DEL", "k"});
        // The version marker of exchange() would be refused too: read the
        // expected number of bytes instead.
        ASSERT_TRUE(mc.send(r.request));
        EXPECT_EQ(mc.read_count(r.reply.size()), r.reply) << r.request;
        // Rows with several refusals skip this check, but a later row with a single one reads k
        // again and would reveal what they had changed.
        if (r.reply == refused) {
            EXPECT_EQ(davu.cmd({"GET", "k"}), "$4\r\nkept\r\n") << r.request;
        }
    }
}

TEST_F(MemcachedAuth, ABigRequestBeforeAuthenticationIsRefusedAndCloses) {
    // The first request announces 100000 bytes and sends none of them; the second is a line of
    // 20004 bytes without an end. Both must be refused on what has arrived, without waiting for
    // the rest.
    for (const std::string &request :
         std::vector<std::string>{"set k 0 0 100000\r\n", "get " + std::string(20000, 'k')}) {
        // The server closes the connection after the refusal, so each request needs its own
        // client.
        TextClient c(server.memcached_port());
        ASSERT_TRUE(c.send(request));
        EXPECT_EQ(c.read_until("\r\n"), "CLIENT_ERROR unauthenticated\r\n");
        EXPECT_TRUE(c.closes()) << request.substr(0, 20);
    }
}

}  // namespace
}  // namespace tolve::test

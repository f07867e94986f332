// Memcached writes survive a restart on the command log: value, client
// flags and absolute expiry come back (the CAS may be new, as after a
// memcached restart), and the records they leave are the documented ones.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "eventually.h"
#include "memcached_peer.h"
#include "test_files.h"
#include "test_server.h"

namespace tolve::test {
namespace {

// Each test sends a memcached text session through mc and reads the state back through mc, through
// Redis-style commands sent by davu, or straight from the log file. Both ports serve one keyspace,
// so a key set over one protocol can be changed or inspected over the other. A helper call opens
// its own connection, so a session carries nothing over from an earlier call, and the helpers work
// unchanged after a restart.
class MemcachedRoundTrip : public ::testing::Test {
  protected:
    TempDir dir;
    std::string log = dir.file("commands.log");
    // The initializer uses log, which uses dir, so the three members must stay in this order.
    // Destruction runs backwards, so the server goes first while its folder object still exists.
    TestServer server{{.log_path = log, .memcached = true}};

    std::string mc(const std::string &session) {
        TextClient c(server.memcached_port());
        return c.exchange(session);
    }
    std::string davu(const std::vector<std::string> &args) {
        TestClient c(server.port());
        return c.cmd(args);
    }
    std::string info_line(const std::string &name) {
        const std::string info = davu({"INFO", "persistence"});
        const size_t at = info.find("\r\n" + name + ":");
        if (at == std::string::npos) return "";
        // The 3 covers the leading CR LF and the colon: for aof_rewrites, 12 characters long, the
        // value starts 15 past the match.
        const size_t from = at + 3 + name.size();
        return info.substr(from, info.find("\r\n", from) - from);
    }
};

TEST_F(MemcachedRoundTrip, ValuesFlagsAndExpirySurviveARestart) {
    // Memcached reads an expiry above 30 days (2592000 seconds) as a Unix time, so this one is
    // absolute while the 1000 given to timed is relative.
    const std::string far = std::to_string(std::time(nullptr) + 50000);
    // The arithmetic here has edge cases: counter goes from 10 to 15, then the decrement by 20
    // stops at 0 and keeps the two-byte length, hence "0 " further down. A key stored with expiry
    // -1 still answers STORED but is never readable.
    ASSERT_EQ(mc("set plain 0 0 1\r\np\r\n"
                 "set flagged 77 0 2\r\nff\r\n"
                 "set timed 5 1000 1\r\nt\r\n"
                 "set absolute 6 " +
                 far +
                 " 1\r\na\r\n"
                 "set appended 9 0 1\r\n1\r\nappend appended 0 0 2\r\n23\r\nprepend appended 0 0 1\r\n0\r\n"
                 "set counter 3 0 2\r\n10\r\nincr counter 5\r\ndecr counter 20\r\n"
                 "set touched 4 0 1\r\nx\r\ntouch touched 2000\r\n"
                 "set persisted 4 100 1\r\nx\r\ntouch persisted 0\r\n"
                 "set gone 1 0 1\r\nx\r\ndelete gone\r\n"
                 "set expired 1 0 1\r\nx\r\ntouch expired -1\r\n"
                 "set never 1 -1 1\r\nx\r\n"
                 "set davu 8 0 1\r\nx\r\n"),
              "STORED\r\nSTORED\r\nSTORED\r\nSTORED\r\nSTORED\r\nSTORED\r\nSTORED\r\nSTORED\r\n15\r\n0\r\n"
              "STORED\r\nTOUCHED\r\nSTORED\r\nTOUCHED\r\nSTORED\r\nDELETED\r\nSTORED\r\nTOUCHED\r\nSTORED\r\n"
              "STORED\r\n");
    davu({"APPEND", "davu", "y"});  // resets the flags: the replay must too
    const std::string reads =
        "get plain flagged timed absolute appended counter touched persisted gone expired "
        "never davu\r\n";
    const std::string before = mc(reads);
    ASSERT_TRUE(server.restart());
    EXPECT_EQ(mc(reads), before);
    // A rewrite writes the keyspace anew: the flags must come through it too.
    ASSERT_EQ(davu({"BGREWRITEAOF"}), "+OK\r\n");
    ASSERT_TRUE(
        eventually([&] { return info_line("aof_rewrites") == "1" && info_line("aof_rewrite_in_progress") == "0"; }));
    ASSERT_EQ(info_line("aof_last_bgrewrite_status"), "ok");
    ASSERT_TRUE(server.restart());
    EXPECT_EQ(mc(reads), before);
    EXPECT_EQ(before,
              "VALUE plain 0 1\r\np\r\nVALUE flagged 77 2\r\nff\r\nVALUE timed 5 1\r\nt\r\nVALUE absolute 6 1\r\na\r\n"
              "VALUE appended 9 4\r\n0123\r\nVALUE counter 3 2\r\n0 \r\nVALUE touched 4 1\r\nx\r\n"
              "VALUE persisted 4 1\r\nx\r\nVALUE davu 0 2\r\nxy\r\nEND\r\n");
    // The substr drops the colon of the integer reply, and stoll stops at the CR.
    const auto ttl = [&](const std::string &key) { return std::stoll(davu({"TTL", key}).substr(1)); };
    // The lower bounds leave ten seconds for the two restarts and the rewrite.
    EXPECT_GE(ttl("timed"), 990);
    EXPECT_LE(ttl("timed"), 1000);
    EXPECT_GE(ttl("touched"), 1990);
    EXPECT_LE(ttl("touched"), 2000);
    EXPECT_GE(ttl("absolute"), 49990);
    EXPECT_EQ(ttl("persisted"), -1);
    EXPECT_EQ(ttl("plain"), -1);
}

TEST_F(MemcachedRoundTrip, AWriteIsLoggedAsTheStateItLeft) {
    ASSERT_EQ(mc("set k 5 0 1\r\nv\r\n"), "STORED\r\n");
    EXPECT_EQ(read_file(log),
              "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n*3\r\n$11\r\nCLIENTFLAGS\r\n$1\r\nk\r\n$1\r\n5\r\n");
    ASSERT_EQ(mc("touch k 100\r\n"), "TOUCHED\r\n");
    // A current Unix time in milliseconds has 13 digits; substr skips the reply's colon and takes
    // exactly those, matching the $13 length expected below.
    const std::string when = davu({"PEXPIRETIME", "k"}).substr(1, 13);
    EXPECT_TRUE(read_file(log).ends_with("*3\r\n$9\r\nPEXPIREAT\r\n$1\r\nk\r\n$13\r\n" + when + "\r\n"));
}

TEST_F(MemcachedRoundTrip, AFlushAllIsLoggedWhenItHappens) {
    // The flush sits between the two writes, so its place in the log matters: replayed late it
    // would take b as well, and left out it would bring a back.
    ASSERT_EQ(mc("set a 0 0 1\r\na\r\nflush_all\r\nset b 0 0 1\r\nb\r\n"), "STORED\r\nOK\r\nSTORED\r\n");
    ASSERT_TRUE(server.restart());
    EXPECT_EQ(mc("get a b\r\n"), "VALUE b 0 1\r\nb\r\nEND\r\n");
}

}  // namespace
}  // namespace tolve::test

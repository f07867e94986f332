// The replay into the server keyspace, without a running server: records go
// through the dispatcher, nothing is written to an open log meanwhile, and
// records with arbitrary arguments never bring the replay down.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"
#include "log_test_client.h"
#include "persistence/aof.h"
#include "server/restore.h"
#include "server/state.h"
#include "server/stats.h"
#include "test_files.h"

namespace {

using tolve::test::read_file;
using tolve::test::TempDir;
using tolve::test::write_file;
using tolve_test::client;

// Each test writes a log by hand, replays it with restore_from_command_log and inspects the
// resulting keyspace directly through value_of and the dictionary calls. The replay works on the
// global s_dict, so SetUp must install a fresh dictionary before a test runs and TearDown destroys
// it afterwards. The records are built with client::encode, which lets a test put down names and
// arguments that no well-behaved client would send.
class AofReplay : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        tolve::server_lock lock(tolve::s_mutex);
        tolve::s_dict = dict_create(0);
    }
    void TearDown() override {
        tolve::aof_close();
        tolve::server_lock lock(tolve::s_mutex);
        dict_destroy(tolve::s_dict);
        // The pointer is global and outlives the fixture, so it must not be left pointing at the
        // destroyed dictionary.
        tolve::s_dict = nullptr;
    }
    // A null result becomes "(nil)", so a missing key stays distinct from an empty string. The
    // copy goes by length, which keeps values holding NUL bytes whole.
    std::string value_of(std::string_view key) {
        uint64_t len = 0;
        const char *p = tolve::c_api::dict_get_string(tolve::s_dict, key, &len);
        return p ? std::string(p, len) : "(nil)";
    }

    TempDir dir;
    std::string log = dir.file("data.log");
};

TEST_F(AofReplay, AppliesRecordsWithoutLoggingOrCountingThem) {
    // The records build on each other: k becomes "v" and then "vw", and n starts from nothing and
    // reaches 5. The lower-case incrby also checks that names match in either case.
    write_file(log, client::encode({"SET", "k", "v"}) + client::encode({"incrby", "n", "5"}) +
                        client::encode({"APPEND", "k", "w"}));
    // This second log is open during the replay and is not the file being replayed, so a record
    // logged by mistake would show up in it.
    const std::string other = dir.file("open.log");
    ASSERT_TRUE(tolve::aof_open(other.c_str()));
    // The counter is a process-wide global, so it is zeroed here to make the check below
    // independent of earlier tests.
    tolve::s_total_commands = 0;
    tolve::restore_from_command_log(log.c_str());
    EXPECT_EQ(value_of("k"), "vw");
    EXPECT_EQ(value_of("n"), "5");
    EXPECT_EQ(read_file(other), "");
    EXPECT_EQ(tolve::s_total_commands, 0u);
    EXPECT_FALSE(tolve::aof_replaying());
}

TEST_F(AofReplay, PassedAbsoluteExpiryRemovesTheKey) {
    const std::string future = std::to_string(current_time_ms() + 100000);
    // The two past times are the same instant in different units: 1000 milliseconds and 1 second
    // after the epoch. Reading either in the wrong unit would still give a past time, so the kept
    // key, 100 seconds ahead, is what shows that milliseconds are honoured.
    write_file(log, client::encode({"SET", "gone", "v"}) + client::encode({"PEXPIREAT", "gone", "1000"}) +
                        client::encode({"SET", "gone2", "v"}) + client::encode({"EXPIREAT", "gone2", "1"}) +
                        client::encode({"SET", "kept", "v"}) + client::encode({"PEXPIREAT", "kept", future}) +
                        client::encode({"SET", "bad", "v"}) + client::encode({"PEXPIREAT", "bad", "soon"}));
    tolve::restore_from_command_log(log.c_str());
    EXPECT_EQ(value_of("gone"), "(nil)");
    EXPECT_EQ(value_of("gone2"), "(nil)");
    EXPECT_EQ(value_of("kept"), "v");
    // About 100000 ms should remain; the bound allows ten seconds for a slow run.
    EXPECT_GT(tolve::c_api::dict_pttl(tolve::s_dict, "kept"), 90000);
    EXPECT_EQ(value_of("bad"), "v");  // a time that does not parse changes nothing
    // A result of -1 means the key exists without an expiry.
    EXPECT_EQ(tolve::c_api::dict_pttl(tolve::s_dict, "bad"), -1);
}

// A name is matched the way the dispatcher matched it when the command ran
// and was logged: a NUL byte ends it, so the record must be replayed too.
TEST_F(AofReplay, NameEndingAtANulByteIsReplayedLikeTheCommandThatRan) {
    // The explicit length 5 keeps the NUL and the x in the name. Without it the string would end
    // at the NUL and the record would hold a plain "set", which tests nothing.
    write_file(log, client::encode({std::string("set\0x", 5), "k", "v"}));
    tolve::restore_from_command_log(log.c_str());
    EXPECT_EQ(value_of("k"), "v");
}

// Well-framed records of every replayed name with arbitrary arguments: the
// replay must run through all of them (each answered like a bad request
// would be) and leave the keyspace usable.
TEST_F(AofReplay, ArbitraryArgumentsNeverStopTheReplay) {
    const char *names[] = {"SET",
                           "SETEX",
                           "PSETEX",
                           "SETRANGE",
                           "SETBIT",
                           "GETEX",
                           "INCRBYFLOAT",
                           "EXPIRE",
                           "PEXPIREAT",
                           "EXPIREAT",
                           "RPUSH",
                           "LPOP",
                           "RPOP",
                           "LSET",
                           "LREM",
                           "LINSERT",
                           "HSET",
                           "HINCRBY",
                           "HINCRBYFLOAT",
                           "SADD",
                           "SMOVE",
                           "SUNIONSTORE",
                           "ZADD",
                           "ZINCRBY",
                           "ZPOPMIN",
                           "ZREMRANGEBYSCORE",
                           "ZREMRANGEBYRANK",
                           "ZRANGESTORE",
                           "RENAME",
                           "COPY",
                           "DEL",
                           "MSET",
                           "MSETNX",
                           "GETDEL",
                           "FLUSHDB"};
    // The few key names are shared by commands for different types, so records often meet a key of
    // the wrong kind. The numbers include both ends of the signed 64-bit range and a double near
    // its maximum, where sums overflow, and the option words turn up in places where they do not
    // belong.
    const char *words[] = {"k",
                           "l",
                           "z",
                           "h",
                           "s",
                           "0",
                           "-1",
                           "1",
                           "100000000000",
                           "-9223372036854775808",
                           "9223372036854775807",
                           "1e308",
                           "nan",
                           "inf",
                           "-inf",
                           "",
                           "NX",
                           "XX",
                           "GT",
                           "CH",
                           "INCR",
                           "EX",
                           "PX",
                           "KEEPTTL",
                           "BEFORE",
                           "REPLACE",
                           "BYSCORE",
                           "REV",
                           "LIMIT",
                           "(1",
                           "+inf"};
    // The seed is fixed and the generator's sequence is set by the C++ standard, so each run
    // replays the same records and a failure can be reproduced.
    std::mt19937 rng(7);
    std::string file;
    constexpr int kRecords = 3000;
    for (int i = 0; i < kRecords; ++i) {
        std::vector<std::string> args{names[rng() % std::size(names)]};
        // Zero to six arguments follow the name, so bare names and records with too few or too
        // many arguments occur too.
        for (int n = static_cast<int>(rng() % 7); n > 0; --n) args.push_back(words[rng() % std::size(words)]);
        file += client::encode(args);
    }
    // This record shows that the replay reached the end. It must come last, since a FLUSHDB among
    // the random records would erase it, and its key is not among the words, so no random record
    // can set it.
    file += client::encode({"SET", "last", "done"});
    write_file(log, file);
    tolve::restore_from_command_log(log.c_str());
    EXPECT_EQ(value_of("last"), "done");
}

}  // namespace

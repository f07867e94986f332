// What the set commands write to the command log: exactly the records of
// the changes they made, nothing for reads, no-ops and errors, and SPOP as
// the SREM of the members it took.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_table.h"
#include "test_client.h"
#include "test_server.h"

namespace tolve::test {
namespace {

// Runs set commands on a server that keeps a command log and compares the bytes of that log with
// the records expected. Depending on the test, the log is compared whole, against an earlier copy,
// or from a remembered offset that leaves out the setup. The pop test also restarts the server and
// checks that the same member is still there.
class SetLog : public LoggedServerTest {};

TEST_F(SetLog, ChangesAreRecordedAsReceived) {
    const exchange table[] = {
        {{"sadd", "s", "a", "b", "a"}, ":2\r\n"},
        {{"SADD", "s", "a", "b"}, ":0\r\n"},
        {{"SREM", "s", "zz"}, ":0\r\n"},
        {{"SREM", "s", "b"}, ":1\r\n"},
        {{"SMOVE", "s", "t", "zz"}, ":0\r\n"},
        {{"SMOVE", "s", "t", "a"}, ":1\r\n"},
        {{"SUNIONSTORE", "d", "m1", "m2"}, ":0\r\n"},
    };
    run_table(client, table);
    // The sadd record keeps its lower-case name and the repeated a, although only two members were
    // added. SUNIONSTORE is logged even though its result was empty and d never existed.
    EXPECT_EQ(log_bytes(),
              "*5\r\n$4\r\nsadd\r\n$1\r\ns\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\na\r\n"
              "*3\r\n$4\r\nSREM\r\n$1\r\ns\r\n$1\r\nb\r\n"
              "*4\r\n$5\r\nSMOVE\r\n$1\r\ns\r\n$1\r\nt\r\n$1\r\na\r\n"
              "*4\r\n$11\r\nSUNIONSTORE\r\n$1\r\nd\r\n$2\r\nm1\r\n$2\r\nm2\r\n");
}

TEST_F(SetLog, ReadsErrorsAndEmptyPopsWriteNothing) {
    ASSERT_EQ(client.cmd({"SADD", "s", "a", "b", "c"}), ":3\r\n");
    ASSERT_EQ(client.cmd({"SET", "str", "x"}), "+OK\r\n");
    // Taken after the setup writes, so that only the rows below could make a difference.
    const std::string before = log_bytes();
    const exchange table[] = {
        {{"SCARD", "s"}, ":3\r\n"},
        {{"SISMEMBER", "s", "a"}, ":1\r\n"},
        {{"SRANDMEMBER", "s", "0"}, "*0\r\n"},
        {{"SPOP", "s", "0"}, "*0\r\n"},
        {{"SPOP", "missing"}, "$-1\r\n"},
        {{"SPOP", "s", "-1"}, "-ERR value is out of range, must be positive\r\n"},
        {{"SADD", "str", "a"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
        {{"SINTERCARD", "1", "s"}, ":3\r\n"},
    };
    run_table(client, table);
    EXPECT_EQ(log_bytes(), before);
}

TEST_F(SetLog, PopIsRecordedAsRemovalOfThePoppedMembers) {
    ASSERT_EQ(client.cmd({"SADD", "s", "a", "b", "c", "d"}), ":4\r\n");
    const size_t start = log_bytes().size();
    const std::string one = client.cmd({"SPOP", "s"});
    ASSERT_EQ(one.substr(0, 4), "$1\r\n");
    const std::string member = one.substr(4, 1);
    const std::string two = client.cmd({"SPOP", "s", "2"});
    // Two one-byte members make 4 + 2 * 7 = 18 bytes. With that size certain, the members sit at
    // offsets 8 and 15, where the next line reads them.
    ASSERT_EQ(two.size(), 4u + 2 * 7) << two;
    const std::string m1 = two.substr(8, 1), m2 = two.substr(15, 1);
    EXPECT_EQ(log_bytes().substr(start), "*3\r\n$4\r\nSREM\r\n$1\r\ns\r\n$1\r\n" + member + "\r\n" +
                                             "*4\r\n$4\r\nSREM\r\n$1\r\ns\r\n$1\r\n" + m1 + "\r\n$1\r\n" + m2 + "\r\n");
    // After a restart exactly the member left unpopped is there.
    const std::string left = client.cmd({"SMEMBERS", "s"});
    client.close();
    ASSERT_TRUE(server.restart());
    TestClient again(server.port());
    EXPECT_EQ(again.cmd({"SMEMBERS", "s"}), left);
}

}  // namespace
}  // namespace tolve::test

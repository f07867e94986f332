// A write whose own key can never fit under the memory limit is refused with
// the OOM error and changes nothing; the other keys stay.
#include <gtest/gtest.h>

#include <string>

#include "reply_table.h"
#include "test_client.h"
#include "test_server.h"

namespace {

using namespace tolve::test;

class StringMemoryLimit : public ::testing::Test {
  protected:
    TestServer server{ServerOptions{"", 1, ""}};  // 1 MiB
    TestClient c{server.port()};
    const std::string too_big = std::string(1100000, 'x');
};

TEST_F(StringMemoryLimit, OversizedWritesAreRefused) {
    const exchange cases[] = {
        {{"SET", "a", "1"}, kOk},
        {{"SET", "b", "2", "EX", "100"}, kOk},
        {{"SET", "big", too_big}, kOom},
        {{"SET", "a", too_big}, kOom},
        {{"SET", "a", too_big, "GET"}, kOom},
        {{"SETEX", "c", "10", too_big}, kOom},
        {{"MSET", "c", "1", "d", too_big}, kOom},
        {{"MSETNX", "c", "1", "d", too_big}, kOom},
        {{"SETNX", "d", too_big}, kOom},
        {{"APPEND", "a", too_big}, kOom},
        {{"GETSET", "a", too_big}, kOom},
        {{"SETRANGE", "a", "1048576", "x"}, kOom},
        {{"SETBIT", "a", "8388608", "1"}, kOom},
        {{"GET", "a"}, bulk("1")},
        {{"GET", "b"}, bulk("2")},
        {{"TTL", "b"}, integer(100)},
        {{"EXISTS", "big", "c", "d"}, integer(0)},
        {{"DBSIZE"}, integer(2)},
    };
    run_table(c, cases);
}

TEST_F(StringMemoryLimit, WritesThatFitStillSucceed) {
    const std::string large(600000, 'y');
    EXPECT_EQ(c.cmd({"SET", "a", "1"}), kOk);
    EXPECT_EQ(c.cmd({"SET", "large", large}), kOk);
    EXPECT_EQ(c.cmd({"STRLEN", "large"}), integer(600000));
    // A conditional write that does not happen is not refused for its size.
    EXPECT_EQ(c.cmd({"SET", "a", too_big, "NX"}), kNil2);
}

}  // namespace

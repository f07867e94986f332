// The command-log writer: exact record bytes, file mode and append
// behaviour, and what a write that cannot complete leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "persistence/aof.h"
#include "test_files.h"

namespace {

using tolve::test::bytes;
using tolve::test::read_file;
using tolve::test::TempDir;
using tolve::test::write_file;

void write_record(std::initializer_list<std::string_view> args) {
    tolve::aof_write_cmd(tolve::argv_t(args.begin(), args.size()));
}

class AofWriter : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    void TearDown() override { tolve::aof_close(); }

    TempDir dir;
    std::string log = dir.file("data.log");
};

TEST_F(AofWriter, RecordsAreMultiBulkWithTheNameAsSpelled) {
    struct row {
        std::vector<std::string> args;
        std::string bytes;
    };
    const row rows[] = {
        {{"SET", "k", "v"}, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n"},
        {{"set", "k", "v"}, "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n"},
        {{"FLUSHALL"}, "*1\r\n$8\r\nFLUSHALL\r\n"},
        {{"SET", bytes("a\0b"), "x\r\ny"}, bytes("*3\r\n$3\r\nSET\r\n$3\r\na\0b\r\n$4\r\nx\r\ny\r\n")},
        {{"APPEND", "k", ""}, "*3\r\n$6\r\nAPPEND\r\n$1\r\nk\r\n$0\r\n\r\n"},
    };
    std::string want;
    ASSERT_TRUE(tolve::aof_open(log.c_str()));
    for (const row &r : rows) {
        std::vector<std::string_view> views(r.args.begin(), r.args.end());
        EXPECT_EQ(tolve::aof_encode(views), r.bytes);
        tolve::aof_write_cmd(views);
        want += r.bytes;
        EXPECT_EQ(read_file(log), want);  // on disk as soon as the call returns
    }
    EXPECT_FALSE(tolve::aof_take_write_failure());
    EXPECT_TRUE(tolve::aof_last_write_ok());
}

TEST_F(AofWriter, ExpiryRecordCarriesTheAbsoluteTime) {
    ASSERT_TRUE(tolve::aof_open(log.c_str()));
    tolve::aof_write_pexpireat(std::string_view("k\0z", 3), 1766400000123);
    EXPECT_EQ(read_file(log), bytes("*3\r\n$9\r\nPEXPIREAT\r\n$3\r\nk\0z\r\n$13\r\n1766400000123\r\n"));
}

TEST_F(AofWriter, RecordWithMoreArgumentsThanOneWritevTakes) {
    std::vector<std::string> args{"RPUSH", "l"};
    for (int i = 0; i < 5000; ++i) args.push_back(std::to_string(i));
    std::vector<std::string_view> views(args.begin(), args.end());
    ASSERT_TRUE(tolve::aof_open(log.c_str()));
    tolve::aof_write_cmd(views);
    EXPECT_EQ(read_file(log), tolve::aof_encode(views));
}

TEST_F(AofWriter, NewFileIsPrivateAndExistingContentIsKept) {
    ASSERT_TRUE(tolve::aof_open(log.c_str()));
    write_record({"SET", "a", "1"});
    tolve::aof_close();
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(tolve::aof_open(log.c_str()));
    write_record({"SET", "b", "2"});
    const std::string_view a[] = {"SET", "a", "1"}, b[] = {"SET", "b", "2"};
    EXPECT_EQ(read_file(log), tolve::aof_encode(a) + tolve::aof_encode(b));
}

TEST_F(AofWriter, NothingIsWrittenWhenClosed) {
    write_record({"SET", "a", "1"});
    EXPECT_FALSE(tolve::aof_is_open());
    EXPECT_FALSE(tolve::aof_take_write_failure());
    EXPECT_FALSE(tolve::test::file_exists(log));
}

TEST_F(AofWriter, WriteTimeIsRemembered) {
    tolve::s_last_save = 0;
    ASSERT_TRUE(tolve::aof_open(log.c_str()));
    write_record({"DEL", "k"});
    EXPECT_GE(tolve::s_last_save, std::time(nullptr) - 5);
}

TEST_F(AofWriter, UnopenablePathFails) {
    EXPECT_FALSE(tolve::aof_open(dir.file("missing/data.log").c_str()));
    EXPECT_FALSE(tolve::aof_open(""));
    EXPECT_FALSE(tolve::aof_is_open());
}

TEST_F(AofWriter, FifoWithoutReaderFailsInsteadOfBlocking) {
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    EXPECT_FALSE(tolve::aof_open(log.c_str()));
}

TEST_F(AofWriter, LogWhoseDamagedTailWasNotSetAsideIsRefused) {
    tolve::aof_note_unsaved_tail(log.c_str(), true);
    EXPECT_FALSE(tolve::aof_open(log.c_str()));
    tolve::aof_note_unsaved_tail(log.c_str(), false);
    EXPECT_TRUE(tolve::aof_open(log.c_str()));
}

TEST_F(AofWriter, FullDeviceReportsEachFailedRecordOnce) {
    if (!tolve::test::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(tolve::aof_open("/dev/full"));
    write_record({"SET", "k", "v"});
    EXPECT_TRUE(tolve::aof_take_write_failure());
    EXPECT_FALSE(tolve::aof_take_write_failure());
    EXPECT_FALSE(tolve::aof_last_write_ok());
    write_record({"SET", "k", "w"});
    EXPECT_TRUE(tolve::aof_take_write_failure());
    ASSERT_TRUE(tolve::aof_open(log.c_str()));
    EXPECT_TRUE(tolve::aof_last_write_ok());
}

TEST_F(AofWriter, FailureIsReportedOnTheWritingThreadOnly) {
    if (!tolve::test::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(tolve::aof_open("/dev/full"));
    bool taken_by_writer = false;
    std::thread writer([&] {
        write_record({"SET", "k", "v"});
        taken_by_writer = tolve::aof_take_write_failure();
    });
    writer.join();
    EXPECT_TRUE(taken_by_writer);
    EXPECT_FALSE(tolve::aof_take_write_failure());
    EXPECT_FALSE(tolve::aof_last_write_ok());
}

// A file-size limit makes a record fail half-way; the writer cuts it off, so
// the file ends with the last complete record and later records stay
// reachable once writing works again.
TEST_F(AofWriter, HalfWrittenRecordIsCutOff) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const std::string_view first[] = {"SET", "a", "1"};
    const std::string value(200, 'x');
    const std::string_view second[] = {"SET", "b", value};
    const std::string_view third[] = {"SET", "c", "3"};

    ASSERT_TRUE(tolve::aof_open(log.c_str()));
    rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    tolve::aof_write_cmd(first);
    EXPECT_FALSE(tolve::aof_take_write_failure());
    tolve::aof_write_cmd(second);  // crosses the limit
    EXPECT_TRUE(tolve::aof_take_write_failure());
    EXPECT_FALSE(tolve::aof_last_write_ok());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(read_file(log), tolve::aof_encode(first));

    tolve::aof_write_cmd(third);
    EXPECT_FALSE(tolve::aof_take_write_failure());
    EXPECT_TRUE(tolve::aof_last_write_ok());
    EXPECT_EQ(read_file(log), tolve::aof_encode(first) + tolve::aof_encode(third));
}

}  // namespace

// The command-log writer: exact record bytes, file mode and append
// behaviour, and what a write that cannot complete leaves behind.
#include <gtest/gtest.h>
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

// The list's backing array lives until the call ends, so the span may point straight into it.
void write_record(std::initializer_list<std::string_view> args) {
    tolve::aof_write_cmd(tolve::aof_args(args.begin(), args.size()));
}

// The log sits behind free functions with no handle, so its state outlives a test. TearDown closes
// it, before the temporary directory is destroyed, and the next test starts without an open log.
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
    // Lengths count bytes, so NUL and line ends inside a value need no escaping: "a\0b" is 3 and
    // "x\r\ny" is 4.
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
        // Comparing the whole file after each record catches both late writes and damage to
        // earlier ones.
        EXPECT_EQ(read_file(log), want);  // on disk as soon as the call returns
    }
    EXPECT_FALSE(tolve::aof_take_write_failure());
    EXPECT_TRUE(tolve::aof_last_write_ok());
}

TEST_F(AofWriter, ExpiryRecordCarriesTheAbsoluteTime) {
    ASSERT_TRUE(tolve::aof_open(log.c_str()));
    const std::string key = bytes("k\0z");
    const std::string_view command[] = {"EXPIRE", key, "100"};
    // PEXPIREAT takes milliseconds since the epoch. Replaying EXPIRE alone would start its 100
    // seconds again at replay time; the absolute record behind it puts the real deadline back.
    tolve::aof_write_with_expiry(command, key, 1766400000123);
    EXPECT_EQ(read_file(log), bytes("*3\r\n$6\r\nEXPIRE\r\n$3\r\nk\0z\r\n$3\r\n100\r\n"
                                    "*3\r\n$9\r\nPEXPIREAT\r\n$3\r\nk\0z\r\n$13\r\n1766400000123\r\n"));
    tolve::aof_write_with_expiry(command, key, 0);  // no expiry left: the command alone
    EXPECT_TRUE(read_file(log).ends_with(bytes("*3\r\n$6\r\nEXPIRE\r\n$3\r\nk\0z\r\n$3\r\n100\r\n")));
}

TEST_F(AofWriter, RecordWithMoreArgumentsThanOneWritevTakes) {
    std::vector<std::string> args{"RPUSH", "l"};
    // 5002 arguments are more pieces than one writev accepts (1024 on Linux), so the record has to
    // go out in several calls without a gap or a repeat.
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

    // Reopening must append. Truncating or starting at offset 0 would lose the first record.
    ASSERT_TRUE(tolve::aof_open(log.c_str()));
    write_record({"SET", "b", "2"});
    const std::string_view a[] = {"SET", "a", "1"}, b[] = {"SET", "b", "2"};
    EXPECT_EQ(read_file(log), tolve::aof_encode(a) + tolve::aof_encode(b));
}

TEST_F(AofWriter, NothingIsWrittenWhenClosed) {
    write_record({"SET", "a", "1"});
    EXPECT_FALSE(tolve::aof_is_open());
    // A record written while no log is open is dropped without counting as a failure, so running
    // without a log raises no errors.
    EXPECT_FALSE(tolve::aof_take_write_failure());
    EXPECT_FALSE(tolve::test::file_exists(log));
}

TEST_F(AofWriter, WriteTimeIsRemembered) {
    ASSERT_TRUE(tolve::aof_open(log.c_str()));
    write_record({"DEL", "k"});
    // The margin of 5 seconds allows for coarse clocks and a second passing between the two
    // readings.
    EXPECT_GE(tolve::aof_last_write_time(), std::time(nullptr) - 5);
}

TEST_F(AofWriter, UnopenablePathFails) {
    // The parent directory doesn't exist, and opening the log doesn't create it.
    EXPECT_FALSE(tolve::aof_open(dir.file("missing/data.log").c_str()));
    EXPECT_FALSE(tolve::aof_open(""));
    EXPECT_FALSE(tolve::aof_is_open());
}

TEST_F(AofWriter, FifoWithoutReaderFailsInsteadOfBlocking) {
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    // Opening a FIFO for writing normally waits for a reader, so a plain open would hang here.
    EXPECT_FALSE(tolve::aof_open(log.c_str()));
}

TEST_F(AofWriter, LogWhoseDamagedTailWasNotSetAsideIsRefused) {
    // While the mark is set, appending would put new records behind bytes that the replay stops
    // at, and they would never be read back. Clearing the mark lets the same path open again.
    tolve::aof_note_unsaved_tail(log.c_str(), true);
    EXPECT_FALSE(tolve::aof_open(log.c_str()));
    tolve::aof_note_unsaved_tail(log.c_str(), false);
    EXPECT_TRUE(tolve::aof_open(log.c_str()));
}

TEST_F(AofWriter, FullDeviceReportsEachFailedRecordOnce) {
    if (!tolve::test::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Writes to /dev/full fail with "no space left", so the open succeeds and the record doesn't.
    ASSERT_TRUE(tolve::aof_open("/dev/full"));
    write_record({"SET", "k", "v"});
    EXPECT_TRUE(tolve::aof_take_write_failure());
    // Taking the failure clears it, so one failed record is reported once. The last-write status
    // is separate and stays bad after it has been read.
    EXPECT_FALSE(tolve::aof_take_write_failure());
    EXPECT_FALSE(tolve::aof_last_write_ok());
    write_record({"SET", "k", "w"});
    EXPECT_TRUE(tolve::aof_take_write_failure());
    // Opening another log while one is open replaces it and starts with a good write status.
    ASSERT_TRUE(tolve::aof_open(log.c_str()));
    EXPECT_TRUE(tolve::aof_last_write_ok());
}

TEST_F(AofWriter, FailureIsReportedOnTheWritingThreadOnly) {
    if (!tolve::test::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(tolve::aof_open("/dev/full"));
    bool taken_by_writer = false;
    std::thread writer([&] {
        write_record({"SET", "k", "v"});
        // The failure flag belongs to the thread that wrote, so a caller learns only of its own
        // lost record, while the last-write status is visible to both threads.
        taken_by_writer = tolve::aof_take_write_failure();
    });
    // The join has to come before taken_by_writer is read, or the two threads would race on it.
    writer.join();
    EXPECT_TRUE(taken_by_writer);
    EXPECT_FALSE(tolve::aof_take_write_failure());
    EXPECT_FALSE(tolve::aof_last_write_ok());
}

// A file-size limit makes a record fail half-way. The writer cuts it off and
// keeps it, so the file ends with the last complete record; records written
// while it is kept queue behind it, and all of them reach the file in order
// once it can grow again.
TEST_F(AofWriter, HalfWrittenRecordIsCutOffKeptAndWrittenOnRetry) {
    const std::string_view first[] = {"SET", "a", "1"};
    const std::string value(200, 'x');
    const std::string_view second[] = {"SET", "b", value};
    const std::string_view third[] = {"SET", "c", "3"};

    ASSERT_TRUE(tolve::aof_open(log.c_str()));
    // The first record is 27 bytes and fits. The second is 228, so only 73 bytes of it get in
    // before the limit of 100, which makes a partial write and not a clean refusal.
    tolve::test::FileSizeLimit limit(100);
    ASSERT_TRUE(limit.ok());
    tolve::aof_write_cmd(first);
    EXPECT_FALSE(tolve::aof_take_write_failure());
    tolve::aof_write_cmd(second);  // crosses the limit
    EXPECT_TRUE(tolve::aof_take_write_failure());
    EXPECT_FALSE(tolve::aof_last_write_ok());
    EXPECT_FALSE(tolve::aof_accepts_writes());  // the retry fails too
    // This record of 27 bytes would fit under the limit, but writing it now would put it ahead of
    // the second. It queues instead and is still reported as failed.
    tolve::aof_write_cmd(third);
    EXPECT_TRUE(tolve::aof_take_write_failure());
    EXPECT_EQ(read_file(log), tolve::aof_encode(first));

    limit.lift();
    // The check itself retries the kept records, so asking whether writes are accepted is what
    // brings the log up to date here.
    EXPECT_TRUE(tolve::aof_accepts_writes());
    EXPECT_TRUE(tolve::aof_last_write_ok());
    EXPECT_FALSE(tolve::aof_take_write_failure());
    EXPECT_EQ(read_file(log), tolve::aof_encode(first) + tolve::aof_encode(second) + tolve::aof_encode(third));
}

// The relative record of EXPIRE fits under the limit, its absolute record
// does not: the batch is cut back whole, so a replay never sees the relative
// time alone (it would count from the replay).
TEST_F(AofWriter, BatchIsCutBackWhole) {
    const std::string_view before[] = {"SET", "k", "v"};
    const std::string_view expire[] = {"EXPIRE", "k", "100"};
    ASSERT_TRUE(tolve::aof_open(log.c_str()));
    tolve::aof_write_cmd(before);
    const auto size_before = static_cast<unsigned long long>(tolve::test::file_size(log));
    {
        // Room for the 32 bytes of EXPIRE and 10 more, while the PEXPIREAT record needs 46, so the
        // write stops inside the second record.
        tolve::test::FileSizeLimit limit(size_before + tolve::aof_encode(expire).size() + 10);
        ASSERT_TRUE(limit.ok());
        tolve::aof_write_with_expiry(expire, "k", 1766400000123);
        EXPECT_TRUE(tolve::aof_take_write_failure());
        EXPECT_EQ(read_file(log), tolve::aof_encode(before));
        // A failed retry has to cut back as well, or each attempt would leave another partial
        // batch in the file.
        EXPECT_FALSE(tolve::aof_retry_locked());
        EXPECT_EQ(read_file(log), tolve::aof_encode(before));
    }
    // Leaving the block has lifted the limit, so the kept batch now goes out whole and in order.
    EXPECT_TRUE(tolve::aof_retry_locked());
    const std::string_view absolute[] = {"PEXPIREAT", "k", "1766400000123"};
    EXPECT_EQ(read_file(log), tolve::aof_encode(before) + tolve::aof_encode(expire) + tolve::aof_encode(absolute));
}

// The housekeeping tries a kept record at most once a second.
TEST_F(AofWriter, HousekeepingRetriesOnceASecond) {
    const std::string value(64, 'v');
    const std::string_view record[] = {"SET", "k", value};
    ASSERT_TRUE(tolve::aof_open(log.c_str()));
    tolve::test::FileSizeLimit limit(10);
    ASSERT_TRUE(limit.ok());
    tolve::aof_write_cmd(record);
    ASSERT_TRUE(tolve::aof_take_write_failure());
    // The time is passed in as milliseconds, so the one-second spacing can be tested without
    // waiting.
    const int64_t t0 = 1'000'000;
    tolve::aof_retry_due_locked(t0);  // tried, still failing
    limit.lift();
    // The write would succeed by now, but only 999 ms have passed since the last try, so the file
    // must still be empty. At exactly 1000 ms the retry is due.
    tolve::aof_retry_due_locked(t0 + 999);
    EXPECT_FALSE(tolve::aof_last_write_ok());
    EXPECT_EQ(tolve::test::file_size(log), 0);
    tolve::aof_retry_due_locked(t0 + 1000);
    EXPECT_TRUE(tolve::aof_last_write_ok());
    EXPECT_EQ(read_file(log), tolve::aof_encode(record));
}

}  // namespace

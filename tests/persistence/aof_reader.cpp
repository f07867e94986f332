// The command-log reader and the replay of a file: framing limits, where a
// damaged record stops the replay, and what happens to the damaged tail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "persistence/aof.h"
#include "test_files.h"

namespace {

using tolve::aof_read_result;
using tolve::test::bytes;
using tolve::test::read_file;
using tolve::test::TempDir;
using tolve::test::write_file;

using records = std::vector<std::vector<std::string>>;

// The whole records read, the result that ended the reading, and the offset just after the last
// whole record.
struct read_outcome {
    records got;
    aof_read_result last = aof_read_result::end;
    uint64_t good_end = 0;
};

read_outcome read_all(const std::string &bytes) {
    read_outcome out;
    // The cast only satisfies fmemopen's signature; the stream is opened for reading and doesn't
    // change the string.
    std::FILE *fp = ::fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb");
    // fmemopen may refuse a buffer of size zero, so empty input is read from an empty temporary
    // file instead.
    if (bytes.empty()) fp = std::tmpfile();
    EXPECT_NE(fp, nullptr);
    tolve::aof_reader reader(fp, bytes.size());
    std::vector<std::string> args;
    while ((out.last = reader.next(args)) == aof_read_result::record) out.got.push_back(args);
    out.good_end = reader.good_end();
    std::fclose(fp);
    return out;
}

// The views point into args, so they are valid only during this call; the encoded string that
// comes back owns its bytes.
std::string encode(const std::vector<std::string> &args) {
    std::vector<std::string_view> views(args.begin(), args.end());
    return tolve::aof_encode(views);
}

TEST(AofReader, AcceptsTheFramingVariants) {
    struct row {
        std::string bytes;
        records want;
    };
    // The declared length alone decides where an argument ends: the four bytes a, NUL, CR, LF are
    // data, and the line end after them is the trailer. bytes() keeps the NUL in the input as well
    // as in the expected value.
    const row rows[] = {
        {"", {}},
        {"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n", {{"SET", "k", "v"}}},
        {"*1\n$4\nPING\n", {{"PING"}}},                      // bare line feeds
        {"*2\r\n$3\r\nDEL\r\r$1\r\nk\r\n", {{"DEL", "k"}}},  // "\r\r" after the bytes
        {"*2\r\n$3\r\nGET\r\n$0\r\n\r\n", {{"GET", ""}}},    // empty argument
        {bytes("*2\r\n$3\r\nSET\r\n$4\r\na\0\r\n\r\n"), {{"SET", bytes("a\0\r\n")}}},
        {"*1\r\n$1\r\na\r\n*1\r\n$1\r\nb\r\n", {{"a"}, {"b"}}},
        {"*01\r\n$01\r\nx\r\n", {{"x"}}},  // leading zeros
    };
    for (const row &r : rows) {
        read_outcome out = read_all(r.bytes);
        EXPECT_EQ(out.last, aof_read_result::end) << r.bytes;
        EXPECT_EQ(out.got, r.want) << r.bytes;
        // With no damage the good end must reach the last byte, so nothing is left over to be cut
        // off.
        EXPECT_EQ(out.good_end, r.bytes.size());
    }
}

TEST(AofReader, StopsAtTheFirstDamagedRecord) {
    const std::string good = "*1\r\n$1\r\na\r\n";
    // These go between two good records, so a cut one runs into the next: "$3" with "ab" takes
    // "ab*" as its three bytes and then finds "1" where the line end belongs.
    const std::string damaged[] = {
        "*0\r\n",            // a record needs at least one argument
        "*\r\n$1\r\na\r\n",  // no digits
        "*100001\r\n",       // too many arguments
        "*99999999999999999999999999\r\n",
        "*1\r\n$536870913\r\n",  // argument too long
        "*1\r\n$-1\r\n",
        "*1x\r\n",
        "*1\r$1\r\na\r\n",      // '\r' not followed by '\n'
        "*1\r\n#1\r\na\r\n",    // not '$'
        "*1\r\n$3\r\nab",       // cut in the bytes
        "*1\r\n$1\r\nabc\r\n",  // bytes longer than declared
        "*1\r\n$1\r\na\r",      // cut in the trailer
        "*2\r\n$1\r\na\r\n",    // cut before the second argument
        "*1\r\n$1",             // cut in the length
        "*",
        "\r\n",
        "garbage",
        "*1\r\n$536870912\r\nshort",  // declared length beyond the file
    };
    for (const std::string &bad : damaged) {
        read_outcome out = read_all(good + bad + good);
        EXPECT_EQ(out.last, aof_read_result::damaged) << bad;
        // The good record after the damage must not appear. The reader doesn't look for a new
        // start, since bytes after a damaged spot can't be told from argument data.
        EXPECT_EQ(out.got, (records{{"a"}})) << bad;
        // The offset stays at 11, the length of the first record, even where part of the damaged
        // one was readable.
        EXPECT_EQ(out.good_end, good.size()) << bad;
    }
}

TEST(AofReader, AcceptsTheLargestArgumentCount) {
    // Exactly at the limit; the damaged "*100001" above covers a count that is too high.
    std::vector<std::string> args(tolve::kAofMaxArgs, "x");
    read_outcome out = read_all(encode(args));
    ASSERT_EQ(out.last, aof_read_result::end);
    ASSERT_EQ(out.got.size(), 1u);
    EXPECT_EQ(out.got[0].size(), tolve::kAofMaxArgs);
}

// ---- replay of a file ----------------------------------------------------------

class AofReplayFile : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // directory.
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    // Collects the replayed records as owned strings, so they can be compared once the replay is
    // over. The summary is copied out only for callers that ask for it.
    records replay(tolve::aof_replay_summary *summary = nullptr) {
        records got;
        auto s = tolve::aof_replay_file(log.c_str(), [&](tolve::aof_args argv) {
            got.emplace_back(argv.begin(), argv.end());
            return true;
        });
        if (summary) *summary = s;
        return got;
    }

    // Must be declared before log, whose initializer calls dir.file().
    TempDir dir;
    std::string log = dir.file("data.log");
};

TEST_F(AofReplayFile, MissingFileReplaysNothingAndCreatesNothing) {
    tolve::aof_replay_summary s;
    EXPECT_TRUE(replay(&s).empty());
    EXPECT_FALSE(s.damaged);
    // Opening the log for replay must not create it.
    EXPECT_FALSE(tolve::test::file_exists(log));
}

TEST_F(AofReplayFile, CleanFileIsLeftAsItIs) {
    const std::string bytes = encode({"SET", "k", "v"}) + encode({"DEL", "k"});
    write_file(log, bytes);
    tolve::aof_replay_summary s;
    EXPECT_EQ(replay(&s), (records{{"SET", "k", "v"}, {"DEL", "k"}}));
    EXPECT_FALSE(s.damaged);
    EXPECT_EQ(s.good_end, bytes.size());
    EXPECT_EQ(read_file(log), bytes);
    // A side file appears only when there is a tail to keep.
    EXPECT_TRUE(dir.files_starting_with("data.log.corrupt-").empty());
}

TEST_F(AofReplayFile, CutLastRecordIsSetAsideAndTheLogCutBack) {
    const std::string good = encode({"SET", "a", "1"}) + encode({"SET", "b", "2"});
    // The first 13 bytes cover "*3" and the whole "SET" argument, so a cut at 15 ends right after
    // "$1", inside the length line of the second argument.
    const std::string cut = encode({"SET", "c", "3"}).substr(0, 15);
    write_file(log, good + cut);
    tolve::aof_replay_summary s;
    EXPECT_EQ(replay(&s), (records{{"SET", "a", "1"}, {"SET", "b", "2"}}));
    EXPECT_TRUE(s.damaged);
    EXPECT_TRUE(s.tail_saved);
    // After the replay the log ends at a record boundary, so later appends don't land behind half
    // a record.
    EXPECT_EQ(read_file(log), good);
    auto corrupt = dir.files_starting_with("data.log.corrupt-");
    ASSERT_EQ(corrupt.size(), 1u);
    EXPECT_EQ(corrupt[0], s.corrupt_path);
    EXPECT_EQ(read_file(corrupt[0]), cut);
    struct stat st {};
    ASSERT_EQ(::stat(corrupt[0].c_str(), &st), 0);
    // The tail holds user data, so the side file is readable by its owner only, as the log is.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AofReplayFile, GarbageInTheMiddleKeepsEverythingFromItOn) {
    const std::string before = encode({"SADD", "s", "x"});
    // The record after the junk is well formed but is neither replayed nor dropped: everything
    // from the first bad byte goes to the side file together.
    const std::string rest = bytes("\x01\x02junk\r\n") + encode({"SADD", "s", "y"});
    write_file(log, before + rest);
    tolve::aof_replay_summary s;
    EXPECT_EQ(replay(&s), (records{{"SADD", "s", "x"}}));
    EXPECT_EQ(read_file(log), before);
    auto corrupt = dir.files_starting_with("data.log.corrupt-");
    ASSERT_EQ(corrupt.size(), 1u);
    EXPECT_EQ(read_file(corrupt[0]), rest);
}

TEST_F(AofReplayFile, FifoAtTheLogPathDoesNotBlock) {
    // Opening a FIFO for reading normally waits for a writer, which would hang the replay. It has
    // to return with no records and no damage.
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    tolve::aof_replay_summary s;
    EXPECT_TRUE(replay(&s).empty());
    EXPECT_FALSE(s.damaged);
}

// When the damaged tail cannot be kept elsewhere (here: the sibling name is
// longer than a file name may be), the log is not cut either.
TEST_F(AofReplayFile, TailThatCannotBeKeptLeavesTheLogUntouched) {
    // 245 characters are a valid name, but ".corrupt-" adds 9 and leaves a single byte below the
    // usual limit of 255, too little for the rest of the suffix.
    log = dir.file(std::string(245, 'n'));
    const std::string bytes = encode({"SET", "a", "1"}) + "junk";
    write_file(log, bytes);
    tolve::aof_replay_summary s;
    EXPECT_EQ(replay(&s).size(), 1u);
    EXPECT_TRUE(s.damaged);
    EXPECT_FALSE(s.tail_saved);
    // Cutting the log now would destroy the only copy of the tail.
    EXPECT_EQ(read_file(log), bytes);
}

// Arbitrary bytes and damaged copies of a valid log: the replay ends, hands on
// only whole records, and after it the log replays cleanly to the same records.
TEST_F(AofReplayFile, ArbitraryBytesAlwaysLeaveAReplayableLog) {
    // A fixed seed repeats the same inputs on each run, so a failing round can be reproduced.
    std::mt19937 rng(20261222);
    std::string valid;
    // The values grow from 0 to 19 bytes, so the empty argument is among the records being
    // damaged.
    for (int i = 0; i < 20; ++i) valid += encode({"RPUSH", "l" + std::to_string(i), std::string(i, 'v')});
    for (int round = 0; round < 300; ++round) {
        std::string bytes;
        if (round % 2 == 0) {
            bytes.resize(rng() % 200);
            // Drawing only from framing characters, digits and two letters gets further into the
            // parser than uniform random bytes, which would nearly always fail at the first one.
            for (char &c : bytes) c = "*$\r\n0123456789ab"[rng() % 16];
        } else {
            bytes = valid;
            // Overwrites one to three positions, then the next line cuts the log at a random
            // length that may be 0 or the full size.
            for (int flips = 1 + rng() % 3; flips > 0; --flips) bytes[rng() % bytes.size()] = static_cast<char>(rng());
            bytes.resize(rng() % (bytes.size() + 1));
        }
        write_file(log, bytes);
        tolve::aof_replay_summary first;
        records got = replay(&first);
        ASSERT_LE(first.good_end, bytes.size());
        tolve::aof_replay_summary second;
        // The second replay reads what the first left behind. The same records without damage
        // prove that the cut fell exactly after the last one handed on.
        EXPECT_EQ(replay(&second), got);
        EXPECT_FALSE(second.damaged);
        // Side files are removed each round so they don't pile up over the 300 rounds.
        for (const std::string &f : dir.files_starting_with("data.log.corrupt-")) ::unlink(f.c_str());
    }
}

}  // namespace

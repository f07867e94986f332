// The library's log messages as a host's handler receives them: start and
// stop, the command-log replay (progress, summary, a damaged tail set
// aside), log writes failing and recovering, and handler replacement while
// messages flow.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "persistence/aof.h"
#include "reply_table.h"
#include "server/log.h"
#include "test_client.h"
#include "test_files.h"
#include "test_server.h"

namespace {

using namespace tolve::test;

using message = std::pair<tolve_log_level, std::string>;

// Installs a handler that keeps every message (from any thread) for the
// life of the object.
class LogCollector {
  public:
    LogCollector() { tolve_set_log_handler(&LogCollector::keep, this); }
    ~LogCollector() { tolve_set_log_handler(nullptr, nullptr); }
    LogCollector(const LogCollector &) = delete;
    LogCollector &operator=(const LogCollector &) = delete;

    std::vector<message> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(messages_, {});
    }

  private:
    static void keep(tolve_log_level level, const char *text, void *user) {
        auto *self = static_cast<LogCollector *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->messages_.emplace_back(level, text);
    }
    std::mutex mutex_;
    std::vector<message> messages_;
};

std::string port_text(const TestServer &server) { return std::to_string(server.port()); }

TEST(LogMessages, StartAndStopNameWhatTheOperatorNeeds) {
    LogCollector log;
    TempDir dir;
    const std::string path = dir.file("commands.log");
    {
        TestServer server(ServerOptions{.maxmemory_mb = 64, .log_path = path});
        TestClient client(server.port());
        ASSERT_EQ(client.cmd({"PING"}), "+PONG\r\n");
        EXPECT_EQ(log.take(), (std::vector<message>{
                                  {TOLVE_LOG_NOTICE, "Command log " + path + ": no file yet, nothing to replay"},
                                  {TOLVE_LOG_DEBUG, "Command log " + path + ": open for appending at byte 0"},
                                  {TOLVE_LOG_NOTICE, "tolve 1.3.2 started: listening on 0.0.0.0:" + port_text(server) +
                                                         ", memory limit 64 MiB, command log " + path},
                              }));
        const std::string port = port_text(server);
        server.stop();
        EXPECT_EQ(log.take(), (std::vector<message>{{TOLVE_LOG_NOTICE, "tolve stopped: port " + port +
                                                                           " closed, 1 client disconnected"}}));
    }
    TestServer plain;
    EXPECT_EQ(log.take(),
              (std::vector<message>{{TOLVE_LOG_NOTICE, "tolve 1.3.2 started: listening on 0.0.0.0:" + port_text(plain) +
                                                           ", memory limit none, command log none"}}));
    // A start that fails says nothing: its caller has the reason.
    EXPECT_NE(tolve_server_start(plain.port(), nullptr, 0, nullptr), 0);
    EXPECT_TRUE(log.take().empty());
}

// Records applied and skipped (a name no writer records, a command that
// fails), then the damaged tail: its offset, its size and where it is kept.
TEST(LogMessages, ReplaySummaryAndTheKeptDamagedTail) {
    TempDir dir;
    const std::string path = dir.file("commands.log");
    const std::string good = encode_request({"SET", "a", "1"}) + encode_request({"PING"}) +
                             encode_request({"SET", "c", "x"}) + encode_request({"INCR", "c"}) +
                             encode_request({"INCR", "a"});
    const std::string tail = "*3\r\n$3\r\nSET\r\n$1";
    write_file(path, good + tail);
    LogCollector log;
    TestServer server(ServerOptions{.log_path = path});
    const std::vector<message> got = log.take();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].first, TOLVE_LOG_NOTICE);
    EXPECT_TRUE(std::regex_match(got[0].second, std::regex("Command log " + path +
                                                           ": replayed 5 records in [0-9]+\\.[0-9]{2} s: "
                                                           "3 applied, 2 skipped")))
        << got[0].second;
    const std::vector<std::string> kept = dir.files_starting_with("commands.log.corrupt-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), tail);
    EXPECT_EQ(got[1],
              (message{TOLVE_LOG_WARNING, "Command log " + path + ": damaged record at byte " +
                                              std::to_string(good.size()) + "; the " + std::to_string(tail.size()) +
                                              " bytes from there were cut off and kept in " + kept[0]}));
    EXPECT_EQ(got[2].first, TOLVE_LOG_DEBUG);
    EXPECT_EQ(got[3].first, TOLVE_LOG_NOTICE);
    TestClient client(server.port());
    EXPECT_EQ(client.cmd({"GET", "a"}), bulk("2"));
}

// Progress comes at the interval while the replay runs (one second unless
// a test shortens it): records and bytes so far, of the file's size.
TEST(LogMessages, ReplayProgressCountsRecordsAndBytes) {
    TempDir dir;
    const std::string path = dir.file("commands.log");
    const std::string one = encode_request({"SET", "k", "1"});
    write_file(path, one + one);
    LogCollector log;
    tolve::aof_set_progress_interval(std::chrono::milliseconds(0));
    TestServer server(ServerOptions{.log_path = path});
    tolve::aof_set_progress_interval(tolve::kAofProgressEvery);
    const std::vector<message> got = log.take();
    ASSERT_GE(got.size(), 2u);
    const std::string size = std::to_string(2 * one.size());
    EXPECT_EQ(got[0], (message{TOLVE_LOG_NOTICE, "Command log " + path + ": replaying, " + std::to_string(one.size()) +
                                                     " of " + size + " bytes read, 1 record so far"}));
    EXPECT_EQ(got[1], (message{TOLVE_LOG_NOTICE, "Command log " + path + ": replaying, " + size + " of " + size +
                                                     " bytes read, 2 records so far"}));
    // At the usual interval a short replay reports only its outcome.
    server.stop();
    log.take();
    ASSERT_TRUE(server.restart());
    for (const message &m : log.take()) EXPECT_EQ(m.second.find("replaying,"), std::string::npos) << m.second;
}

// The write that fails is reported once, with its cause, and so is the
// client closed unanswered because its reply waited for that record, while
// the refusals behind it stay quiet; the retry that writes the kept record
// ends the run.
TEST(LogMessages, LogWriteFailureAndRecovery) {
    TempDir dir;
    const std::string path = dir.file("commands.log");
    TestServer server(ServerOptions{.log_path = path});
    TestClient client(server.port());
    ASSERT_EQ(client.cmd({"SET", "a", "1"}), kOk);
    LogCollector log;
    std::optional<FileSizeLimit> limit(std::in_place, read_file(path).size() + 10);
    ASSERT_TRUE(limit->ok());
    const std::string value(100, 'v');
    ASSERT_TRUE(client.send({"SET", "b", value}));
    EXPECT_TRUE(client.closed_within(5000));
    TestClient next(server.port());
    EXPECT_EQ(next.cmd({"SET", "c", value}),
              err("command log is failing: data-changing commands are refused until it can be written"));
    limit.reset();
    EXPECT_EQ(next.cmd({"SET", "d", "1"}), kOk);
    EXPECT_EQ(log.take(), (std::vector<message>{
                              {TOLVE_LOG_ERROR, "Command log " + path +
                                                    ": write failed (File too large); the record is kept and "
                                                    "data-changing commands are refused until it can be written"},
                              {TOLVE_LOG_WARNING,
                               "closed 1 client(s) unanswered: their replies waited for "
                               "command-log records that could not be written or synced"},
                              {TOLVE_LOG_NOTICE, "Command log " + path + ": writes succeed again"},
                          }));
}

// A refusal at the client limit and a close at the output limit each tell
// the operator what happened; refusals come at most once a second, counted.
TEST(LogMessages, ClientLimitRefusalsAndOutputLimitCloses) {
    TestServer server(ServerOptions{.maxclients = 2, .client_output_limit_mb = 1});
    TestClient slow(server.port());
    TestClient other(server.port());
    // Far more than a loopback socket buffers, so the reply must queue.
    ASSERT_EQ(other.cmd({"SET", "big", std::string(8 << 20, 'x')}), kOk);
    LogCollector log;
    for (int attempt = 0; attempt < 2; ++attempt) {
        TestClient extra(server.port());
        EXPECT_TRUE(extra.closed_within(5000));
    }
    const std::string get_big = encode_request({"GET", "big"});
    ASSERT_TRUE(slow.send_raw(get_big + get_big + get_big + get_big));
    EXPECT_TRUE(slow.closed_within(5000));
    EXPECT_EQ(other.cmd({"PING"}), "+PONG\r\n");
    const std::vector<message> got = log.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (message{TOLVE_LOG_WARNING, "refused 1 connection(s): the client limit of 2 is reached"}));
    EXPECT_EQ(got[1].first, TOLVE_LOG_WARNING);
    EXPECT_TRUE(std::regex_match(
        got[1].second, std::regex("closed client id=[0-9]+ addr=127\\.0\\.0\\.1:[0-9]+: [0-9]+ bytes of replies "
                                  "unread, over its output limit of 1048576")))
        << got[1].second;
}

// Handlers come and go while another thread logs: every message reaches the
// handler installed at the time, and none arrives after removal.
TEST(LogMessages, HandlerReplacementWhileMessagesFlow) {
    std::atomic<int> first{0}, second{0};
    auto count = [](tolve_log_level, const char *, void *user) { static_cast<std::atomic<int> *>(user)->fetch_add(1); };
    std::atomic<bool> started{false}, done{false};
    std::thread logger([&] {
        for (int i = 0; i < 1000000 && !done; ++i) {
            tolve::log_message(TOLVE_LOG_DEBUG, "message %d", i);
            started = true;
        }
    });
    while (!started) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
        tolve_set_log_handler(count, i % 2 == 0 ? &first : &second);
        if (i % 3 == 0) tolve_set_log_handler(nullptr, nullptr);
    }
    tolve_set_log_handler(nullptr, nullptr);
    const int seen = first + second;
    done = true;
    logger.join();
    EXPECT_EQ(first + second, seen);
    tolve::log_message(TOLVE_LOG_ERROR, "nobody hears this");
    EXPECT_EQ(first + second, seen);
}

}  // namespace

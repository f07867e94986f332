// A command log that cannot grow: the client whose write fails is closed
// unanswered (its reply waited for the pass's records, which could not be
// written; a record written early, past the gathering bound, is answered
// with an error instead), every later change is refused on every way in (wire, EXEC, HTTP,
// host functions) while reads go on, and once the file can grow the kept
// record is written and writes resume, so that a restart replays exactly the
// keyspace the server held. The file-size limit (RLIMIT_FSIZE) stands in for
// a full disk: it holds for this whole process, the server included.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "reply_table.h"
#include "test_clock.h"
#include "test_server.h"
#include "tolve.h"

namespace {

using namespace tolve::test;

const std::string kWriteFailed = err("failed to write the command log");
const std::string kRefused = err("command log is failing: data-changing commands are refused until it can be written");
const std::string kRefusedText = "command log is failing: data-changing commands are refused until it can be written";

// Sends one HTTP request on a fresh connection and returns the whole answer.
std::string http(int port, const std::string &target) {
    TestClient c(port);
    if (!c.send_raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return "";
    c.closed_within(5000);
    return c.received();
}

std::string persistence_status(TestClient &c) {
    const std::string info = c.cmd({"INFO", "persistence"});
    const size_t at = info.find("aof_last_write_status:");
    return at == std::string::npos ? "" : info.substr(at, info.find('\r', at) - at);
}

// The change is in memory, its outcome unknown to the client: its reply
// waited for the pass's records, and the connection closes without it.
void expect_closed_unanswered(TestClient &c, const std::vector<std::string> &request) {
    ASSERT_TRUE(c.send(request));
    EXPECT_TRUE(c.closed_within(5000));
    EXPECT_EQ(c.received(), "");
}

class LogFailure : public LoggedServerTest {
  protected:
    // Moves the clock past the housekeeping's retry interval (a second) and
    // polls INFO until the status line reads `want`.
    bool status_becomes(TestClient &c, const std::string &want) {
        clock.advance(1000);
        return eventually([&] { return persistence_status(c) == want; });
    }
    // The log can no longer grow beyond `extra` bytes past its current size.
    void limit_growth(unsigned long long extra = 0) {
        limit.emplace(static_cast<unsigned long long>(file_size(log)) + extra);
        ASSERT_TRUE(limit->ok());
    }
    std::optional<FileSizeLimit> limit;
    test_clock clock{tolve::current_time_ms()};
};

TEST_F(LogFailure, WritesAreRefusedWhileTheLogFailsAndResumeAfterIt) {
    run_table(client, {
                          {{"SET", "a", "1"}, kOk},
                          {{"SET", "counter", "10"}, kOk},
                      });
    ASSERT_NO_FATAL_FAILURE(limit_growth());
    const std::string log_before = log_bytes();

    expect_closed_unanswered(client, {"SET", "newkey", "v"});
    TestClient next(server.port());
    run_table(next, {
                        {{"SET", "other", "v"}, kRefused},
                        {{"INCR", "counter"}, kRefused},
                        {{"DEL", "a"}, kRefused},
                        {{"FLUSHALL"}, kRefused},
                        {{"EXPIRE", "a", "100"}, kRefused},
                        {{"RPUSH", "l", "x"}, kRefused},
                        // Reads are served, and see the failed write's change.
                        {{"GET", "newkey"}, bulk("v")},
                        {{"GET", "counter"}, bulk("10")},
                        {{"DBSIZE"}, integer(3)},
                        {{"TTL", "a"}, integer(-1)},
                        // Refused when EXEC runs it, each command on its own.
                        {{"MULTI"}, kOk},
                        {{"SET", "x", "1"}, "+QUEUED\r\n"},
                        {{"GET", "a"}, "+QUEUED\r\n"},
                        {{"DEL", "counter"}, "+QUEUED\r\n"},
                        {{"EXEC"}, "*3\r\n" + kRefused + bulk("1") + kRefused},
                    });
    EXPECT_EQ(persistence_status(next), "aof_last_write_status:err");

    const std::string refused_http = http(server.port(), "/set?key=h&val=1");
    EXPECT_EQ(refused_http.substr(0, refused_http.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
    EXPECT_TRUE(refused_http.ends_with("\r\n\r\n" + kRefusedText)) << refused_http;
    EXPECT_TRUE(http(server.port(), "/get?key=a").ends_with("\r\n\r\n1"));
    EXPECT_TRUE(http(server.port(), "/health").starts_with("HTTP/1.1 503 Service Unavailable\r\n"));

    EXPECT_EQ(tolve_set_value("h", "1", 0), -1);
    EXPECT_STREQ(tolve_last_error(), kRefusedText.c_str());
    EXPECT_EQ(tolve_del_key("a"), -1);
    EXPECT_STREQ(tolve_last_error(), kRefusedText.c_str());
    EXPECT_STREQ(tolve_get_value("a"), "1");
    EXPECT_EQ(log_bytes(), log_before);  // nothing reached the file

    limit.reset();
    EXPECT_TRUE(status_becomes(next, "aof_last_write_status:ok"));
    EXPECT_TRUE(http(server.port(), "/health").starts_with("HTTP/1.1 200 OK\r\n"));
    run_table(next, {
                        {{"SET", "other", "v"}, kOk},
                        {{"INCR", "counter"}, integer(11)},
                    });
    EXPECT_EQ(tolve_set_value("h", "2", 0), 0);

    ASSERT_TRUE(server.restart());
    TestClient after(server.port());
    run_table(after, {
                         {{"DBSIZE"}, integer(5)},
                         {{"GET", "a"}, bulk("1")},
                         {{"GET", "counter"}, bulk("11")},
                         {{"GET", "newkey"}, bulk("v")},
                         {{"GET", "other"}, bulk("v")},
                         {{"GET", "h"}, bulk("2")},
                         {{"EXISTS", "x", "l"}, integer(0)},
                     });
}

// A refused command retries the kept record first: once the file can grow
// the very next write succeeds, without waiting for the housekeeping.
TEST_F(LogFailure, NextWriteAfterTheLimitIsLiftedSucceeds) {
    ASSERT_NO_FATAL_FAILURE(limit_growth());
    expect_closed_unanswered(client, {"SET", "k", "1"});
    limit.reset();
    TestClient next(server.port());
    EXPECT_EQ(next.cmd({"SET", "k", "2"}), kOk);
    EXPECT_EQ(persistence_status(next), "aof_last_write_status:ok");
    ASSERT_TRUE(server.restart());
    TestClient after(server.port());
    EXPECT_EQ(after.cmd({"GET", "k"}), bulk("2"));
}

// EXPIRE writes its own record and the absolute time it set as one write:
// when the second does not fit, the first is cut back with it.
TEST_F(LogFailure, ExpiryRecordsAreCutBackWhole) {
    EXPECT_EQ(client.cmd({"SET", "k", "v"}), kOk);
    const std::string log_before = log_bytes();
    const std::string expire_record = encode_request({"EXPIRE", "k", "100"});
    ASSERT_NO_FATAL_FAILURE(limit_growth(expire_record.size() + 10));
    expect_closed_unanswered(client, {"EXPIRE", "k", "100"});
    EXPECT_EQ(log_bytes(), log_before);

    limit.reset();
    TestClient next(server.port());
    EXPECT_TRUE(status_becomes(next, "aof_last_write_status:ok"));
    const std::string written = log_bytes().substr(log_before.size());
    EXPECT_TRUE(written.starts_with(expire_record + "*3\r\n$9\r\nPEXPIREAT\r\n$1\r\nk\r\n")) << written;

    ASSERT_TRUE(server.restart());
    TestClient after(server.port());
    const long long ttl = int_of(after.cmd({"TTL", "k"}));
    EXPECT_GT(ttl, 80);
    EXPECT_LE(ttl, 100);
}

// A write whose records pass the gathering bound hands them to the kernel
// inside its command, so its failure is its own error reply.
TEST_F(LogFailure, LargeWriteLearnsItsFailureInItsReply) {
    ASSERT_NO_FATAL_FAILURE(limit_growth());
    const std::string big(size_t{1} << 20, 'b');
    run_table(client, {
                          {{"SET", "big", big}, kWriteFailed},
                          {{"SET", "small", "1"}, kRefused},
                          {{"STRLEN", "big"}, integer(1 << 20)},
                      });
    limit.reset();
    EXPECT_TRUE(status_becomes(client, "aof_last_write_status:ok"));
    ASSERT_TRUE(server.restart());
    TestClient after(server.port());
    EXPECT_EQ(after.cmd({"STRLEN", "big"}), integer(1 << 20));
}

// A host thread and a network client write side by side while the log
// fails for a while and recovers. Each write is acknowledged, refused
// (nothing changed) or failed (changed in memory, record kept: an error, or
// the connection closed unanswered, after which the client reconnects); after the
// recovery and a restart the keyspace is exactly the one the server held,
// with every acknowledged key and none of the refused ones.
TEST_F(LogFailure, ConcurrentWritersAcrossAFailureReplayToTheKeyspaceHeld) {
    constexpr int kWireWrites = 300;
    constexpr int kMaxHostWrites = 20000;
    enum outcome { acked, refused, failed };
    std::vector<outcome> host, wire;
    std::atomic<bool> wire_done{false};
    std::thread host_writer([&] {
        // Writes until the client is done, so that both sides meet the failure.
        while (!wire_done && host.size() < kMaxHostWrites) {
            const std::string key = "h" + std::to_string(host.size());
            if (tolve_set_value(key.c_str(), "v", 0) == 0) {
                host.push_back(acked);
            } else {
                host.push_back(tolve_last_error() == kRefusedText ? refused : failed);
            }
        }
    });
    std::optional<TestClient> wire_client(std::in_place, server.port());
    for (int i = 0; i < kWireWrites; ++i) {
        if (i == kWireWrites / 3) limit_growth();
        if (i == 2 * kWireWrites / 3) limit.reset();
        ASSERT_TRUE(wire_client->send({"SET", "w" + std::to_string(i), "v"}));
        const std::optional<std::string> reply = wire_client->try_read_frame(5000);
        if (!reply) {
            wire.push_back(failed);
            wire_client.emplace(server.port());
            continue;
        }
        wire.push_back(*reply == kOk ? acked : *reply == kRefused ? refused : failed);
        EXPECT_TRUE(*reply == kOk || *reply == kRefused || *reply == kWriteFailed) << *reply;
    }
    wire_done = true;
    host_writer.join();
    limit.reset();
    EXPECT_NE(std::find(wire.begin(), wire.end(), refused), wire.end());
    ASSERT_TRUE(status_becomes(client, "aof_last_write_status:ok"));
    EXPECT_EQ(client.cmd({"SET", "last", "v"}), kOk);

    const std::string held = client.cmd({"KEYS", "*"});
    ASSERT_EQ(held[0], '*');
    ASSERT_TRUE(server.restart());
    TestClient after(server.port());
    EXPECT_EQ(after.cmd({"DBSIZE"}), integer(std::stoll(held.substr(1))));
    for (const auto &[name, outcomes] : {std::pair{"h", &host}, std::pair{"w", &wire}}) {
        for (size_t i = 0; i < outcomes->size(); ++i) {
            const std::string key = name + std::to_string(i);
            const bool was_held = held.find(bulk(key)) != std::string::npos;
            EXPECT_EQ(after.cmd({"EXISTS", key}), integer(was_held ? 1 : 0)) << key;
            if ((*outcomes)[i] != failed) {
                EXPECT_EQ(was_held, (*outcomes)[i] == acked) << key;
            }
        }
    }
}

}  // namespace

// When the command log reaches the disk, seen through the writer's sync hook:
// under `always` no reply leaves before the sync that covers it and a
// pipelined pass costs one sync; `everysec` syncs in the background only
// when something was written; `no` never syncs. A sync that fails leaves
// nothing unsynced acknowledged, and the log recovers once syncs succeed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "persistence/aof.h"
#include "persistence/aof_sync.h"
#include "reply_table.h"
#include "server/state.h"
#include "test_clock.h"
#include "test_server.h"
#include "tolve.h"

namespace {

using namespace tolve::test;
using namespace std::chrono_literals;

const std::string kRefused = err("command log is failing: data-changing commands are refused until it can be written");

// Counts the log's syncs through the writer's hook. At each sync it looks at
// the watched client's socket: a reply already waiting there was sent before
// the sync that should have covered it. It can also make syncs slow or fail.
class SyncProbe {
  public:
    SyncProbe() { tolve::aof_set_sync_hook(&SyncProbe::on_sync, this); }
    ~SyncProbe() { tolve::aof_set_sync_hook(nullptr, nullptr); }
    SyncProbe(const SyncProbe &) = delete;
    SyncProbe &operator=(const SyncProbe &) = delete;

    int syncs() const { return syncs_.load(); }
    int replies_before_sync() const { return early_.load(); }
    ino_t last_inode() const { return inode_.load(); }
    void watch(int client_fd) { watched_.store(client_fd); }
    void fail_with(int err) { fail_with_.store(err); }
    void delay(std::chrono::milliseconds d) { delay_ms_.store(int(d.count())); }

  private:
    static int on_sync(int fd, void *user) {
        auto *self = static_cast<SyncProbe *>(user);
        char byte;
        const int watched = self->watched_.load();
        if (watched >= 0 && ::recv(watched, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) self->early_.fetch_add(1);
        struct stat st {};
        if (::fstat(fd, &st) == 0) self->inode_.store(st.st_ino);
        // A slow disk, played by the hook itself.
        if (const int ms = self->delay_ms_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        self->syncs_.fetch_add(1);
        return self->fail_with_.load();
    }
    std::atomic<int> syncs_{0};
    std::atomic<int> early_{0};
    std::atomic<int> watched_{-1};
    std::atomic<int> fail_with_{0};
    std::atomic<int> delay_ms_{0};
    std::atomic<ino_t> inode_{0};
};

std::map<std::string, std::string> info_fields(TestClient &c) {
    std::map<std::string, std::string> out;
    std::istringstream in(c.cmd({"INFO"}));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return out;
}

// A server with a command log under the policy given, the probe installed
// first so that it outlives the server's background thread.
class FsyncPolicy : public ::testing::Test {
  protected:
    void TearDown() override {
        server.reset();
        tolve_set_log_fsync("everysec");
        tolve::aof_set_sync_timing(tolve::kSyncInterval, tolve::kSlowSync);
    }
    void start(const char *policy, std::chrono::milliseconds interval = 1h,
               std::chrono::milliseconds slow_after = tolve::kSlowSync) {
        ASSERT_EQ(tolve_set_log_fsync(policy), 0);
        tolve::aof_set_sync_timing(interval, slow_after);
        server.emplace(ServerOptions{.log_path = log});
        client.emplace(server->port());
    }
    std::string status() { return info_fields(*client)["aof_last_write_status"]; }
    // Moves the clock past the retry interval until the status reads `want`.
    bool status_becomes(const std::string &want) {
        clock.advance(1000);
        return eventually([&] { return status() == want; });
    }

    SyncProbe probe;
    TempDir dir;
    std::string log = dir.file("commands.log");
    std::optional<TestServer> server;
    std::optional<TestClient> client;
    test_clock clock{tolve::current_time_ms()};
};

std::vector<std::vector<std::string>> repeated(const std::vector<std::string> &request, int n) {
    return std::vector<std::vector<std::string>>(size_t(n), request);
}

TEST_F(FsyncPolicy, SyncsOnTheRequestPathFollowThePolicy) {
    struct row {
        const char *policy;
        std::vector<std::vector<std::string>> requests;
        bool pipelined;  // sent in one write, so one pass serves them all
        int syncs;
    };
    const std::vector<std::string> multi_set[] = {{"MULTI"}, {"SET", "m", "1"}, {"SET", "n", "2"}, {"EXEC"}};
    const row rows[] = {
        {"always", repeated({"SET", "k", "v"}, 5), false, 5},
        {"always", repeated({"SET", "k", "v"}, 100), true, 1},
        {"always", {std::begin(multi_set), std::end(multi_set)}, true, 1},
        {"always", repeated({"GET", "k"}, 5), false, 0},
        // The background thread's period is an hour here: the request path alone.
        {"everysec", repeated({"SET", "k", "v"}, 5), false, 0},
        {"no", repeated({"SET", "k", "v"}, 5), false, 0},
        {"no", repeated({"SET", "k", "v"}, 100), true, 0},
    };
    start("everysec");
    // Watched until the server stops in TearDown, before the client closes.
    probe.watch(client->fd());
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.policy) + (r.pipelined ? " pipelined " : " one by one ") +
                     describe(r.requests.front()));
        ASSERT_EQ(client->cmd({"CONFIG", "SET", "appendfsync", r.policy}), kOk);
        const int before = probe.syncs();
        if (r.pipelined) {
            std::string burst;
            for (const auto &request : r.requests) burst += encode_request(request);
            ASSERT_TRUE(client->send_raw(burst));
            for (size_t i = 0; i < r.requests.size(); ++i) EXPECT_NE(client->read_frame(), "");
        } else {
            for (const auto &request : r.requests) EXPECT_NE(client->cmd(request), "");
        }
        EXPECT_EQ(probe.syncs() - before, r.syncs);
        EXPECT_EQ(probe.replies_before_sync(), 0);
    }
}

// Replies held for the sync must not pile up: a pipeline of large reads
// behind a write gets them all, within an output limit it never comes near
// without the hold.
TEST_F(FsyncPolicy, LargeHeldOutputIsSyncedAndSentEarly) {
    ASSERT_EQ(tolve_set_log_fsync("always"), 0);
    server.emplace(ServerOptions{.log_path = log, .client_output_limit_mb = 1});
    client.emplace(server->port());
    const std::string value(300 * 1024, 'v');
    ASSERT_EQ(client->cmd({"SET", "big", value}), kOk);
    std::string burst = encode_request({"SET", "x", "1"});
    for (int i = 0; i < 8; ++i) burst += encode_request({"GET", "big"});
    ASSERT_TRUE(client->send_raw(burst));
    EXPECT_EQ(client->read_frame(), kOk);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(client->read_frame(), bulk(value)) << "reply " << i + 2;
}

TEST_F(FsyncPolicy, EverysecSyncsInTheBackgroundOnlyAfterWrites) {
    start("everysec", 20ms);
    const long long before = static_cast<long long>(std::time(nullptr));
    const auto counted = [&] { return std::stoll(info_fields(*client)["aof_fsyncs"]); };
    const long long counted_before = counted();
    ASSERT_EQ(client->cmd({"SET", "k", "v"}), kOk);
    // The hook runs before the sync, INFO counts it once it is done.
    EXPECT_TRUE(eventually([&] { return counted() > counted_before; }));
    const int synced = probe.syncs();
    EXPECT_GE(synced, 1);
    auto info = info_fields(*client);
    EXPECT_EQ(info["aof_fsync"], "everysec");
    EXPECT_GE(std::stoll(info["aof_last_fsync_time"]), before);

    // Idle, and reads only: the thread wakes up and finds nothing to sync.
    const uint64_t rounds = tolve::aof_sync_rounds();
    EXPECT_EQ(client->cmd({"GET", "k"}), bulk("v"));
    EXPECT_TRUE(eventually([&] { return tolve::aof_sync_rounds() >= rounds + 5; }));
    EXPECT_EQ(probe.syncs(), synced);
}

TEST_F(FsyncPolicy, SlowSyncsAreCountedAndLogged) {
    struct row {
        const char *policy;
    };
    const row rows[] = {{"always"}, {"everysec"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.policy);
        std::mutex mutex;
        std::vector<std::string> warnings;
        auto keep = [](tolve_log_level level, const char *text, void *user) {
            auto *self = static_cast<std::pair<std::mutex *, std::vector<std::string> *> *>(user);
            std::lock_guard<std::mutex> lock(*self->first);
            if (level == TOLVE_LOG_WARNING) self->second->push_back(text);
        };
        std::pair<std::mutex *, std::vector<std::string> *> sink{&mutex, &warnings};
        tolve_set_log_handler(keep, &sink);
        probe.delay(5ms);
        start(r.policy, 20ms, 1ms);
        ASSERT_EQ(client->cmd({"SET", "k", "v"}), kOk);
        EXPECT_TRUE(eventually([&] { return info_fields(*client)["aof_delayed_fsync"] != "0"; }));
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            for (const std::string &w : warnings)
                if (w.find("a sync to disk took") != std::string::npos) return true;
            return false;
        }));
        tolve_set_log_handler(nullptr, nullptr);
        probe.delay(0ms);
        server.reset();
    }
}

// The failed sync's records are cut off the file and kept; the client whose
// reply waited for it is closed unanswered; writes are refused, reads go
// on; once syncs succeed the kept records reach the disk.
TEST_F(FsyncPolicy, FailedSyncUnderAlwaysAcknowledgesNothing) {
    start("always");
    ASSERT_EQ(client->cmd({"SET", "before", "1"}), kOk);
    const std::string log_before = read_file(log);
    TestClient other(server->port());

    probe.fail_with(EIO);
    ASSERT_TRUE(client->send({"SET", "k", "v"}));
    EXPECT_TRUE(client->closed_within(5000));
    EXPECT_EQ(client->received(), "");
    EXPECT_EQ(read_file(log), log_before);

    run_table(other, {
                         {{"SET", "x", "1"}, kRefused},
                         {{"GET", "k"}, bulk("v")},
                     });
    EXPECT_EQ(tolve_set_value("h", "1", 0), -1);
    EXPECT_EQ(info_fields(other)["aof_last_write_status"], "err");

    probe.fail_with(0);
    clock.advance(1000);
    EXPECT_TRUE(eventually([&] { return info_fields(other)["aof_last_write_status"] == "ok"; }));
    EXPECT_EQ(read_file(log), log_before + encode_request({"SET", "k", "v"}));
    EXPECT_EQ(other.cmd({"SET", "after", "2"}), kOk);

    client.reset();
    ASSERT_TRUE(server->restart());
    TestClient restarted(server->port());
    run_table(restarted,
              {
                  {{"MGET", "before", "k", "after", "x"}, "*4\r\n" + bulk("1") + bulk("v") + bulk("2") + "$-1\r\n"},
              });
}

TEST_F(FsyncPolicy, FailedBackgroundSyncRefusesWritesUntilASyncSucceeds) {
    start("everysec", 20ms);
    probe.fail_with(EIO);
    // Acknowledged at once, as everysec does; its sync then fails.
    ASSERT_EQ(client->cmd({"SET", "k", "v"}), kOk);
    EXPECT_TRUE(eventually([&] { return status() == "err"; }));
    run_table(*client, {
                           {{"SET", "x", "1"}, kRefused},
                           {{"GET", "k"}, bulk("v")},
                       });
    probe.fail_with(0);
    EXPECT_TRUE(status_becomes("ok"));
    EXPECT_EQ(client->cmd({"SET", "x", "2"}), kOk);
}

TEST_F(FsyncPolicy, HostWritersSyncBeforeTheyReturnUnderAlways) {
    start("always");
    int before = probe.syncs();
    EXPECT_EQ(tolve_set_value("h", "1", 0), 0);
    EXPECT_EQ(probe.syncs() - before, 1);
    before = probe.syncs();
    EXPECT_EQ(tolve_del_key("h"), 1);
    EXPECT_EQ(probe.syncs() - before, 1);

    probe.fail_with(EIO);
    EXPECT_EQ(tolve_set_value("g", "1", 0), -1);
    EXPECT_STREQ(tolve_last_error(), "Failed to write the command log");
    EXPECT_EQ(status(), "err");
}

TEST_F(FsyncPolicy, ConfigRowAndLibrarySetterShowThePolicyInForce) {
    start("no");
    // Switching to always first syncs what the earlier policy left.
    ASSERT_EQ(client->cmd({"SET", "k", "v"}), kOk);
    const int before = probe.syncs();
    ASSERT_EQ(client->cmd({"CONFIG", "SET", "appendfsync", "always"}), kOk);
    EXPECT_EQ(probe.syncs() - before, 1);
    ASSERT_EQ(client->cmd({"CONFIG", "SET", "appendfsync", "no"}), kOk);

    const std::string kBadValue = err("invalid value for 'appendfsync': give always, everysec or no");
    const auto row = [](const char *value) { return "*2\r\n" + bulk("appendfsync") + bulk(value); };
    run_table(*client, {
                           {{"CONFIG", "GET", "appendfsync"}, row("no")},
                           {{"CONFIG", "SET", "appendfsync", "always"}, kOk},
                           {{"CONFIG", "GET", "appendfsync"}, row("always")},
                           {{"CONFIG", "SET", "appendfsync", "EverySec"}, kOk},
                           {{"CONFIG", "GET", "appendfsync"}, row("everysec")},
                           {{"CONFIG", "SET", "appendfsync", "sometimes"}, kBadValue},
                           {{"CONFIG", "SET", "appendfsync", ""}, kBadValue},
                           {{"CONFIG", "GET", "appendfsync"}, row("everysec")},
                       });
    EXPECT_EQ(info_fields(*client)["aof_fsync"], "everysec");

    EXPECT_EQ(tolve_set_log_fsync("never"), -1);
    EXPECT_STREQ(tolve_last_error(), "Unknown command-log fsync policy: expected always, everysec or no");
    EXPECT_EQ(tolve_set_log_fsync(nullptr), -1);
    EXPECT_EQ(tolve_set_log_fsync("always"), 0);
    EXPECT_EQ(client->cmd({"CONFIG", "GET", "appendfsync"}), row("always"));
    EXPECT_EQ(info_fields(*client)["aof_fsync"], "always");
}

// A rewrite renames a fresh file over the log: from then on the background
// thread syncs the new file, and a log that was failing is healthy again.
TEST_F(FsyncPolicy, ReplacedFileIsTheOneSynced) {
    start("everysec", 20ms);
    const std::string fresh = dir.file("fresh.log");
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    {
        tolve::server_lock lock(tolve::s_mutex);
        const int old = tolve::aof_replace_file_locked(fd, 0, 0);
        if (old >= 0) ::close(old);
    }
    ASSERT_EQ(client->cmd({"SET", "k", "v"}), kOk);
    EXPECT_TRUE(eventually([&] { return probe.last_inode() == st.st_ino; }));
    EXPECT_EQ(read_file(fresh), encode_request({"SET", "k", "v"}));

    // A failing log is healed by a replacement that holds the whole keyspace.
    probe.fail_with(EIO);
    ASSERT_EQ(client->cmd({"SET", "x", "1"}), kOk);  // acknowledged before its sync failed
    EXPECT_TRUE(eventually([&] { return status() == "err"; }));
    probe.fail_with(0);
    const std::string healed = dir.file("healed.log");
    write_file(healed, encode_request({"SET", "k", "v"}) + encode_request({"SET", "x", "1"}));
    const int healed_fd = ::open(healed.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(healed_fd, 0);
    {
        tolve::server_lock lock(tolve::s_mutex);
        const uint64_t size = static_cast<uint64_t>(file_size(healed));
        const int old = tolve::aof_replace_file_locked(healed_fd, size, size);
        if (old >= 0) ::close(old);
    }
    EXPECT_EQ(status(), "ok");
    EXPECT_EQ(client->cmd({"SET", "y", "2"}), kOk);
    EXPECT_TRUE(read_file(healed).ends_with(encode_request({"SET", "y", "2"})));
}

// The background thread starts and stops with the server; the sanitizer
// builds check that nothing races or leaks across the cycles.
TEST_F(FsyncPolicy, StartStopCyclesWithTheThreadSyncing) {
    for (int round = 0; round < 10; ++round) {
        start("everysec", 1ms);
        ASSERT_EQ(client->cmd({"INCR", "n"}), integer(round + 1));
        EXPECT_TRUE(eventually([&] { return tolve::aof_sync_rounds() >= 1; }));
        client.reset();
        server.reset();
    }
    EXPECT_GE(probe.syncs(), 10);  // a clean stop syncs what the thread had not
}

}  // namespace

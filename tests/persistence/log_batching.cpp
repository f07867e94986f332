// How the command log's records reach the kernel, seen through the writer's
// write hook: the records of one loop pass go in one write under every
// fsync policy, no reply leaves before the write that holds its record,
// and records written outside the pass's requests (host threads) keep the
// order in which the changes were made.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "persistence/aof.h"
#include "reply_table.h"
#include "test_server.h"
#include "tolve.h"

namespace {

using namespace tolve::test;

// Counts the log's writes through the writer's hook. At each write it looks
// at the watched client's socket: a reply already waiting there was sent
// before the write that holds its record.
class WriteProbe {
  public:
    WriteProbe() { tolve::aof_set_write_hook(&WriteProbe::on_write, this); }
    ~WriteProbe() { tolve::aof_set_write_hook(nullptr, nullptr); }
    WriteProbe(const WriteProbe &) = delete;
    WriteProbe &operator=(const WriteProbe &) = delete;

    int writes() const { return writes_.load(); }
    int replies_before_write() const { return early_.load(); }
    void watch(int client_fd) { watched_.store(client_fd); }

  private:
    static void on_write(int, void *user) {
        auto *self = static_cast<WriteProbe *>(user);
        char byte;
        const int watched = self->watched_.load();
        if (watched >= 0 && ::recv(watched, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) self->early_.fetch_add(1);
        self->writes_.fetch_add(1);
    }
    std::atomic<int> writes_{0};
    std::atomic<int> early_{0};
    std::atomic<int> watched_{-1};
};

std::vector<std::vector<std::string>> repeated(const std::vector<std::string> &request, int n) {
    return std::vector<std::vector<std::string>>(size_t(n), request);
}

class LogBatching : public ::testing::Test {
  protected:
    void TearDown() override { tolve_set_log_fsync("everysec"); }

    WriteProbe probe;  // installed before the server starts, removed after it stopped
    TempDir dir;
    std::string log = dir.file("commands.log");
    TestServer server{{.log_path = log}};
};

TEST_F(LogBatching, RecordsOfOnePassGoInOneWrite) {
    struct row {
        const char *policy;
        std::vector<std::vector<std::string>> requests;
        bool pipelined;  // sent in one write, so one pass serves them all
        int writes;
    };
    const std::vector<std::string> multi_set[] = {{"MULTI"}, {"SET", "m", "1"}, {"SET", "n", "2"}, {"EXEC"}};
    const std::vector<std::string> mixed[] = {
        {"SET", "k", "v"}, {"EXPIRE", "k", "100"}, {"RPUSH", "l", "a", "b"}, {"GET", "k"}, {"DEL", "l"}};
    const row rows[] = {
        {"everysec", repeated({"SET", "k", "v"}, 100), true, 1},
        {"always", repeated({"SET", "k", "v"}, 100), true, 1},
        {"no", repeated({"SET", "k", "v"}, 100), true, 1},
        {"everysec", {std::begin(multi_set), std::end(multi_set)}, true, 1},
        {"everysec", {std::begin(mixed), std::end(mixed)}, true, 1},
        {"everysec", repeated({"SET", "k", "v"}, 5), false, 5},
        {"always", repeated({"SET", "k", "v"}, 5), false, 5},
        {"everysec", repeated({"GET", "k"}, 5), true, 0},
    };
    TestClient client(server.port());
    probe.watch(client.fd());
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.policy) + (r.pipelined ? " pipelined " : " one by one ") +
                     describe(r.requests.front()));
        ASSERT_EQ(client.cmd({"CONFIG", "SET", "appendfsync", r.policy}), kOk);
        const std::string log_before = read_file(log);
        const int before = probe.writes();
        if (r.pipelined) {
            std::string burst;
            for (const auto &request : r.requests) burst += encode_request(request);
            ASSERT_TRUE(client.send_raw(burst));
            for (size_t i = 0; i < r.requests.size(); ++i) EXPECT_NE(client.read_frame(), "");
        } else {
            for (const auto &request : r.requests) EXPECT_NE(client.cmd(request), "");
        }
        EXPECT_EQ(probe.writes() - before, r.writes);
        EXPECT_EQ(probe.replies_before_write(), 0);
        // Whatever the batching, every change is in the file once the replies are in.
        if (r.writes > 0) {
            EXPECT_GT(read_file(log).size(), log_before.size());
        }
    }
    probe.watch(-1);
}

// A host thread overwrites each key right after the client's pipelined
// write of it, which may still wait among the pass's gathered records: the
// host's record goes out at once, behind those, so the file replays to the
// keyspace the server held, with no record lost, doubled or out of order.
TEST_F(LogBatching, HostWritesBehindGatheredRecordsKeepTheirOrder) {
    constexpr int kKeys = 2000;
    constexpr int kBurst = 10;
    std::atomic<bool> stop{false};
    std::thread host([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int i = 0; i < kKeys; ++i) {
            const std::string key = "k" + std::to_string(i);
            for (;;) {
                const char *value = tolve_get_value(key.c_str());
                if (value != nullptr && std::string_view(value) == "wire") break;
                if (stop || std::chrono::steady_clock::now() > deadline) return;
            }
            EXPECT_EQ(tolve_set_value(key.c_str(), "host", 0), 0);
        }
    });
    TestClient client(server.port());
    bool answered = true;
    for (int first = 0; first < kKeys && answered; first += kBurst) {
        std::string burst;
        for (int i = first; i < first + kBurst; ++i) {
            burst += encode_request({"SET", "k" + std::to_string(i), "wire"});
            burst += encode_request({"INCR", "counter"});
            burst += encode_request({"APPEND", "trail", "x"});
        }
        answered = client.send_raw(burst);
        for (int i = 0; i < 3 * kBurst && answered; ++i) answered = !client.read_frame().empty();
    }
    stop = !answered;  // the host would wait for keys never written
    host.join();
    ASSERT_TRUE(answered);

    ASSERT_TRUE(server.restart());
    TestClient after(server.port());
    run_table(after, {
                         {{"DBSIZE"}, integer(kKeys + 2)},
                         {{"GET", "counter"}, bulk(std::to_string(kKeys))},
                         {{"STRLEN", "trail"}, integer(kKeys)},
                     });
    int overtaken = 0;
    for (int i = 0; i < kKeys; ++i) overtaken += after.cmd({"GET", "k" + std::to_string(i)}) != bulk("host");
    EXPECT_EQ(overtaken, 0);
}

}  // namespace

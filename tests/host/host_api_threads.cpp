// Eight host threads call every inspection function while network clients
// write: no call may see a half-done command, and every thread's result text
// stays its own. The ThreadSanitizer build (make tsan) checks it for races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/state.h"
#include "test_client.h"
#include "test_server.h"

namespace tolve {
namespace {

using test::TestClient;
using test::TestServer;

constexpr int kHostThreads = 8;
constexpr int kClientThreads = 3;
constexpr int kHostRounds = 150;
constexpr int kClientRounds = 150;
constexpr auto kTimeBudget = std::chrono::seconds(60);

bool well_formed_array(const char *json) {
    const size_t n = std::strlen(json);
    return n >= 2 && json[0] == '[' && json[n - 1] == ']';
}

// Every value the writers store under "shared" has this shape: a letter
// repeated as many times as its position in the alphabet plus one.
bool whole_shared_value(const char *value) {
    if (value == nullptr) return true;  // deleted at that moment
    const size_t n = std::strlen(value);
    if (n == 0 || value[0] < 'a' || value[0] > 'z' || n != size_t(value[0] - 'a' + 1)) return false;
    for (size_t i = 0; i < n; ++i)
        if (value[i] != value[0]) return false;
    return true;
}

void client_writer(int port, int id, std::atomic<int> &failures, std::chrono::steady_clock::time_point deadline) {
    TestClient c(port);
    if (!c.connected()) {
        ++failures;
        return;
    }
    for (int i = 0; i < kClientRounds && std::chrono::steady_clock::now() < deadline; ++i) {
        const char letter = char('a' + (i + id) % 26);
        const std::string value(size_t(letter - 'a' + 1), letter);
        if (c.cmd({"SET", "shared", value}) != "+OK\r\n") ++failures;
        c.cmd({"RPUSH", "list:" + std::to_string(id), value});
        if (i % 10 == 0) c.cmd({"DEL", "shared"});
    }
}

void host_caller(int id, std::atomic<int> &failures, std::chrono::steady_clock::time_point deadline) {
    const std::string own_key = "host:" + std::to_string(id);
    for (int i = 0; i < kHostRounds && std::chrono::steady_clock::now() < deadline; ++i) {
        const std::string own_value = "v" + std::to_string(id) + "-" + std::to_string(i);
        if (tolve_set_value(own_key.c_str(), own_value.c_str(), i % 2 ? 100 : 0) != 0) ++failures;
        const char *read_back = tolve_get_value(own_key.c_str());
        // Only this thread writes its key, and only this thread writes its buffer.
        if (read_back == nullptr || own_value != read_back) ++failures;
        if (!whole_shared_value(tolve_get_value("shared"))) ++failures;
        const std::string info = tolve_key_info(own_key.c_str());
        if (info != "string " + std::to_string(own_value.size())) ++failures;
        if (!well_formed_array(tolve_get_keys_json(i % 3 ? "host:*" : nullptr))) ++failures;
        if (std::strstr(tolve_get_stats_json(), "\"status\":\"running\"}") == nullptr) ++failures;
        if (i % 7 == 0 && tolve_del_key(own_key.c_str()) != 1) ++failures;
    }
}

TEST(HostApiThreads, HostCallsAndClientWritesInterleaveSafely) {
    TestServer server;
    ASSERT_TRUE(server.running());
    const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClientThreads; ++i)
        threads.emplace_back(client_writer, server.port(), i, std::ref(failures), deadline);
    for (int i = 0; i < kHostThreads; ++i) threads.emplace_back(host_caller, i, std::ref(failures), deadline);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run did not finish within its time budget";

    // Each host thread's last write stands.
    for (int id = 0; id < kHostThreads; ++id) {
        const std::string key = "host:" + std::to_string(id);
        const std::string last = "v" + std::to_string(id) + "-" + std::to_string(kHostRounds - 1);
        const char *value = tolve_get_value(key.c_str());
        ASSERT_NE(value, nullptr) << key;
        EXPECT_EQ(std::string(value), last);
    }
    for (int id = 0; id < kClientThreads; ++id)
        EXPECT_EQ(std::string(tolve_key_info(("list:" + std::to_string(id)).c_str())),
                  "list " + std::to_string(kClientRounds));
}

TEST(HostApiThreads, CallsBeforeDuringAndAfterARun) {
    // Before a start there may be no keyspace; a set creates one.
    EXPECT_EQ(tolve_set_value("early", "1", 0), 0);
    {
        TestServer server;
        ASSERT_TRUE(server.running());
        std::vector<std::thread> threads;
        for (int i = 0; i < kHostThreads; ++i)
            threads.emplace_back([i] {
                const std::string key = "k" + std::to_string(i);
                for (int round = 0; round < 50; ++round) {
                    tolve_set_value(key.c_str(), "x", 0);
                    tolve_get_keys_json(nullptr);
                    tolve_get_stats_json();
                }
            });
        for (std::thread &t : threads) t.join();
        EXPECT_STREQ(tolve_key_info("k0"), "string 1");
    }
    // The stop destroyed the keyspace: the functions report nothing again.
    EXPECT_STREQ(tolve_key_info("k0"), "none 0");
    EXPECT_STREQ(tolve_get_keys_json(nullptr), "[]");
    EXPECT_EQ(tolve_get_value("k0"), nullptr);
    EXPECT_EQ(tolve_del_key("k0"), 0);
    EXPECT_NE(std::strstr(tolve_get_stats_json(), "\"connected_clients\":0,"), nullptr);
    EXPECT_EQ(tolve_set_value("late", "1", 0), 0);
    EXPECT_STREQ(tolve_get_value("late"), "1");
    server_lock lock(s_mutex);
    dict_destroy(s_dict);
    s_dict = nullptr;
}

}  // namespace
}  // namespace tolve

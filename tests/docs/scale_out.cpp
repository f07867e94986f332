// docs/scale-out.md, run as it says: three tolve-server nodes, each with a
// command log, behind nutcracker with the document's own pool file (its
// example ports swapped for free ones). Keys written through the proxy read
// back, spread over the nodes, sit where a client hashing with the ring the
// document describes expects them, vanish as misses while their node is
// down and come back when it restarts on its log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "eventually.h"
#include "ketama.h"
#include "test_client.h"
#include "test_files.h"
#include "test_process.h"
#include "test_server.h"

using namespace tolve::test;
using namespace std::chrono_literals;

namespace {

constexpr int kKeys = 30000;
constexpr size_t kBatch = 500;  // requests in flight at once on one connection
const std::string kPoolBlock = "```yaml tolve-pool.yml\n";

std::string nutcracker_path() {
    std::string found = find_on_path("nutcracker");
    if (found.empty() && ::access("/usr/sbin/nutcracker", X_OK) == 0) found = "/usr/sbin/nutcracker";
    return found;
}

std::string document() { return read_file(TOLVE_DOCS_DIR "/scale-out.md"); }

// The document's pool file, with its example ports replaced: listen_port for
// 22121, the nodes' memcached ports for 11311, 11312 and 11313. Empty (with a
// test failure) when the document no longer holds the pool this test runs.
std::string pool_file(int listen_port, const std::vector<int> &node_ports) {
    const std::string doc = document();
    const size_t start = doc.find(kPoolBlock);
    if (start == std::string::npos) {
        ADD_FAILURE() << "docs/scale-out.md holds no " << kPoolBlock << " block";
        return {};
    }
    const size_t body = start + kPoolBlock.size();
    std::string pool = doc.substr(body, doc.find("```", body) - body);
    const auto swap = [&](const std::string &from, int to) {
        const size_t at = pool.find(from);
        if (at == std::string::npos) return ADD_FAILURE() << "the pool file lacks " << from, void();
        pool.replace(at, from.size(), "127.0.0.1:" + std::to_string(to));
    };
    swap("127.0.0.1:22121", listen_port);
    for (size_t i = 0; i < node_ports.size(); ++i) swap("127.0.0.1:" + std::to_string(11311 + i), node_ports[i]);
    return pool;
}

bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A blocking memcached text-protocol client that pipelines a batch of
// requests and reads one reply for each: a get's reply runs to its "END"
// line (or is one error line), any other reply is one line.
class TextClient {
  public:
    explicit TextClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port));
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) close();
    }
    ~TextClient() { close(); }
    TextClient(const TextClient &) = delete;
    TextClient &operator=(const TextClient &) = delete;

    // The replies, in order; fewer than requests when the peer closed or
    // stopped answering.
    std::vector<std::string> exchange(const std::vector<std::string> &requests) {
        std::vector<std::string> replies;
        std::string out;
        for (const std::string &r : requests) out += r;
        if (fd_ < 0 || !send_all(out)) return replies;
        for (const std::string &r : requests) {
            std::string reply;
            if (!read_reply(r.starts_with("get "), reply)) break;
            replies.push_back(reply);
        }
        return replies;
    }

  private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send_all(const std::string &bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }
    // Reads until `buf_` holds n bytes past `used_`.
    bool want(size_t n) {
        while (buf_.size() - used_ < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
            char chunk[65536];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return false;
            buf_.append(chunk, size_t(got));
        }
        return true;
    }
    bool line(std::string &out) {
        size_t end;
        while ((end = buf_.find("\r\n", used_)) == std::string::npos)
            if (!want(buf_.size() - used_ + 1)) return false;
        out.append(buf_, used_, end + 2 - used_);
        used_ = end + 2;
        if (used_ > (1u << 20)) buf_.erase(0, used_), used_ = 0;
        return true;
    }
    bool read_reply(bool is_get, std::string &reply) {
        for (;;) {
            const size_t start = reply.size();
            if (!line(reply)) return false;
            const std::string last = reply.substr(start);
            if (!is_get || !last.starts_with("VALUE ")) return true;  // END, an error, or a one-line reply
            // "VALUE <key> <flags> <bytes>": the data block and its line end follow.
            const size_t bytes = std::stoul(last.substr(last.find_last_of(' ') + 1));
            if (!want(bytes + 2)) return false;
            reply.append(buf_, used_, bytes + 2);
            used_ += bytes + 2;
        }
    }

    int fd_ = -1;
    std::string buf_;
    size_t used_ = 0;
};

std::string key_name(int i) { return "user:" + std::to_string(i); }
std::string value_of(const std::string &key) { return "profile of " + key; }

std::string set_request(const std::string &key, const std::string &value) {
    return "set " + key + " 0 0 " + std::to_string(value.size()) + "\r\n" + value + "\r\n";
}
std::string get_request(const std::string &key) { return "get " + key + "\r\n"; }
std::string hit(const std::string &key, const std::string &value) {
    return "VALUE " + key + " 0 " + std::to_string(value.size()) + "\r\n" + value + "\r\nEND\r\n";
}

// Sends the requests in batches over one connection; all replies in order.
std::vector<std::string> exchange_all(int port, const std::vector<std::string> &requests) {
    TextClient client(port);
    std::vector<std::string> replies;
    for (size_t at = 0; at < requests.size(); at += kBatch) {
        std::vector<std::string> batch(requests.begin() + long(at),
                                       requests.begin() + long(std::min(at + kBatch, requests.size())));
        std::vector<std::string> got = client.exchange(batch);
        replies.insert(replies.end(), got.begin(), got.end());
        if (got.size() < batch.size()) break;
    }
    return replies;
}

// How many of the keys read back through `port` with the value written.
size_t keys_reading_back(int port, const std::vector<std::string> &keys) {
    std::vector<std::string> requests;
    for (const std::string &k : keys) requests.push_back(get_request(k));
    std::vector<std::string> replies = exchange_all(port, requests);
    size_t good = 0;
    for (size_t i = 0; i < replies.size(); ++i) good += replies[i] == hit(keys[i], value_of(keys[i]));
    return good;
}

// Writes every key with its value through `port`. A write the proxy answers
// with an error (a node it is just trying again) is sent again, within a
// deadline. False when some key could not be stored.
bool write_all(int port, const std::vector<std::string> &keys, const std::string &value_override = "") {
    std::vector<std::string> left = keys;
    const auto stored_rest = [&] {
        std::vector<std::string> requests;
        for (const std::string &k : left)
            requests.push_back(set_request(k, value_override.empty() ? value_of(k) : value_override));
        std::vector<std::string> replies = exchange_all(port, requests);
        std::vector<std::string> failed;
        for (size_t i = 0; i < left.size(); ++i)
            if (i >= replies.size() || replies[i] != "STORED\r\n") failed.push_back(left[i]);
        left = failed;
        return left.empty();
    };
    return eventually(stored_rest, 10s, 50ms);
}

// One tolve-server node: its DAVU port, its memcached port (the one the pool
// names) and its command log, all kept across a restart.
struct Node {
    int port = pick_free_port();
    int memcached_port = pick_free_port();
    std::string log, output;
    std::unique_ptr<ChildProcess> process;

    // Starts the node (again) and waits until both ports accept; false,
    // with the node's output in the failure, when they do not.
    bool start() {
        process = std::make_unique<ChildProcess>(
            std::vector<std::string>{TOLVE_SERVER_PATH, "--port", std::to_string(port), "--memcached-port",
                                     std::to_string(memcached_port), "--log", log},
            output);
        if (eventually([&] { return accepts_connections(port) && accepts_connections(memcached_port); }, 20s, 10ms))
            return true;
        ADD_FAILURE() << "node on ports " << port << "/" << memcached_port << " did not start: " << read_file(output);
        return false;
    }
    long long dbsize() const {
        TestClient c(port);
        const std::string reply = c.cmd({"DBSIZE"});
        return reply.starts_with(":") ? std::stoll(reply.substr(1)) : -1;
    }
};

// The node and proxy command lines the document shows use only flags the
// programs have.
TEST(ScaleOutDocument, CommandLinesUseFlagsTheProgramsHave) {
    const std::string doc = document();
    const std::string server_help = run_process({TOLVE_SERVER_PATH, "--help"}).out;
    ASSERT_NE(server_help.find("--port"), std::string::npos);
    const std::string proxy = nutcracker_path();
    const std::string proxy_help = proxy.empty() ? "" : run_process({proxy, "--help"}).out;
    int lines = 0;
    std::istringstream in(doc);
    for (std::string line; std::getline(in, line);) {
        const bool node = line.starts_with("tolve-server "), pool = line.starts_with("nutcracker ");
        if (!node && !pool) continue;
        ++lines;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            if (!word.starts_with("-")) continue;
            if (node) {
                EXPECT_TRUE(server_help.find("  " + word + " ") != std::string::npos)
                    << "tolve-server has no " << word << ": " << line;
            } else if (!proxy_help.empty()) {
                EXPECT_TRUE(proxy_help.find(word + ",") != std::string::npos)
                    << "nutcracker has no " << word << ": " << line;
            }
        }
    }
    EXPECT_EQ(lines, 4) << "the document shows three nodes and one proxy";
}

class ScaleOutPool : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string proxy = nutcracker_path();
        if (proxy.empty()) GTEST_SKIP() << "nutcracker is not installed (Debian package nutcracker)";
        std::vector<int> node_ports;
        for (size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].log = dir.file("node" + std::to_string(i + 1) + ".log");
            nodes[i].output = dir.file("node" + std::to_string(i + 1) + ".out");
            ASSERT_TRUE(nodes[i].start());
            node_ports.push_back(nodes[i].memcached_port);
            names.push_back("127.0.0.1:" + std::to_string(nodes[i].memcached_port));
        }
        const std::string pool = pool_file(listen_port, node_ports);
        ASSERT_FALSE(pool.empty());
        write_file(dir.file("tolve-pool.yml"), pool);
        proxy_process = std::make_unique<ChildProcess>(
            std::vector<std::string>{proxy, "-c", dir.file("tolve-pool.yml"), "-s", std::to_string(stats_port), "-a",
                                     "127.0.0.1", "-o", dir.file("nutcracker.log"), "-p", dir.file("nutcracker.pid")});
        ASSERT_TRUE(eventually([&] { return accepts_connections(listen_port); }, 20s, 10ms))
            << "nutcracker did not listen: " << read_file(dir.file("nutcracker.log"));

        const KetamaRing ring(names);
        for (int i = 0; i < kKeys; ++i) {
            keys.push_back(key_name(i));
            keys_of[ring.node_of(keys.back())].push_back(keys.back());
        }
        ASSERT_TRUE(write_all(listen_port, keys)) << "writes through the proxy failed";
    }

    // Each node ends as an operator would end it; a clean exit also means a
    // sanitized build found nothing to report in it.
    void TearDown() override {
        for (Node &node : nodes) {
            if (!node.process || !node.process->running()) continue;
            EXPECT_EQ(node.process->terminate(20000), 0) << read_file(node.output);
            EXPECT_EQ(read_file(node.output).find("Sanitizer"), std::string::npos) << read_file(node.output);
        }
    }

    TempDir dir;
    std::array<Node, 3> nodes;
    int listen_port = pick_free_port(), stats_port = pick_free_port();
    std::unique_ptr<ChildProcess> proxy_process;
    std::vector<std::string> names;  // the nodes as the pool lists them
    std::vector<std::string> keys;
    std::array<std::vector<std::string>, 3> keys_of;  // by the node the client-side ring names
};

TEST_F(ScaleOutPool, KeysSpreadOverTheNodesWhereAClientHashingTheSameRingFindsThem) {
    EXPECT_EQ(keys_reading_back(listen_port, keys), size_t(kKeys));
    long long total = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const long long held = nodes[i].dbsize();
        total += held;
        std::printf("node %zu holds %lld of %d keys (%.1f%%)\n", i + 1, held, kKeys, 100.0 * double(held) / kKeys);
        EXPECT_GE(held, kKeys * 15 / 100) << "node " << i + 1;
        EXPECT_LE(held, kKeys * 50 / 100) << "node " << i + 1;
        // The application's own ring agrees with the proxy's key by key:
        // each node holds exactly the keys the ring gives it.
        EXPECT_EQ(held, (long long)keys_of[i].size()) << "node " << i + 1;
        EXPECT_EQ(keys_reading_back(nodes[i].memcached_port, keys_of[i]), keys_of[i].size()) << "node " << i + 1;
    }
    EXPECT_EQ(total, kKeys);
}

TEST_F(ScaleOutPool, AKilledNodesKeysAreMissesUntilItRestartsOnItsLog) {
    Node &victim = nodes[1];
    const std::vector<std::string> &lost = keys_of[1];
    ASSERT_GT(lost.size(), 2u);
    const long long held = victim.dbsize();
    victim.process->kill();

    // Until the proxy has ejected the node (at once when it sees the
    // connection close, else at the first request that fails), requests for
    // the victim's keys fail; then they are misses. None reads a value.
    std::vector<std::string> failures;
    ASSERT_TRUE(eventually(
        [&] {
            std::vector<std::string> reply = exchange_all(listen_port, {get_request(lost[0])});
            if (!reply.empty() && reply[0] != "END\r\n") failures.push_back(reply[0]);
            return !reply.empty() && reply[0] == "END\r\n";
        },
        10s, 20ms));
    for (const std::string &f : failures) EXPECT_TRUE(f.starts_with("SERVER_ERROR ")) << f;
    std::printf("the proxy answered %zu failed request(s) before the miss%s%s", failures.size(),
                failures.empty() ? "\n" : ", the first: ", failures.empty() ? "" : failures[0].c_str());

    std::vector<std::string> others = keys_of[0];
    others.insert(others.end(), keys_of[2].begin(), keys_of[2].end());
    EXPECT_EQ(keys_reading_back(listen_port, others), others.size());
    EXPECT_EQ(keys_reading_back(listen_port, lost), 0u);

    std::vector<std::string> fresh;
    for (int i = 0; i < 3000; ++i) fresh.push_back("fresh:" + std::to_string(i));
    EXPECT_TRUE(write_all(listen_port, fresh)) << "new writes through the proxy failed while a node was down";
    // A key of the victim written during the outage lands on another node.
    EXPECT_TRUE(write_all(listen_port, {lost[0]}, "written during the outage"));

    ASSERT_TRUE(victim.start());
    EXPECT_EQ(victim.dbsize(), held) << "the restarted node did not replay its log";
    // Once the proxy tries the node again it rejoins the ring, and its keys
    // read as they were before the outage; the write made meanwhile is not
    // seen.
    EXPECT_TRUE(eventually([&] { return keys_reading_back(listen_port, {lost[1]}) == 1; }, 20s, 100ms))
        << "the restarted node's keys did not come back through the proxy";
    EXPECT_EQ(keys_reading_back(listen_port, lost), lost.size());
    EXPECT_EQ(keys_reading_back(listen_port, others), others.size());
}

}  // namespace

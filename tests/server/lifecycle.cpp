// Start, stop and the host control functions; the client table across
// connections and restarts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "eventually.h"
#include "server/state.h"
#include "test_client.h"
#include "test_server.h"

using namespace tolve::test;

namespace {

// Holds a port taken by another socket for the test's duration.
struct PortHolder {
    int fd = -1;
    int port = 0;
    PortHolder() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Value-initialization leaves sin_port at 0, so bind takes a port the kernel finds unused.
        // getsockname then reads the number back, and ntohs turns it into host order.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(fd, 1);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~PortHolder() { ::close(fd); }
};

// Counts the entries of /proc/self/fd. The walk holds a descriptor of its own, which is counted
// too, so a single result is one too high and only a comparison of two calls says something. An
// error ends the walk with the count reached so far.
size_t open_descriptors() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
         it.increment(ec))
        ++n;
    return n;
}

// Bytes written to fd that the peer's socket has not taken yet; -1 when unknown.
int unsent_bytes(int fd) {
    int n = 0;
    // For TCP, SIOCOUTQ counts bytes the peer has not acknowledged, including those already sent.
    // Zero therefore means the peer's kernel has taken everything, not that the peer's program has
    // read it.
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// True when a TCP connection to address:port is accepted.
bool accepts_on(const char *address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The reply has the form ":7\r\n": substr(1) drops the colon and stoull stops at the carriage
// return, giving 7. An error reply leaves text without leading digits, so stoull throws and the
// test fails.
uint64_t client_id(TestClient &c) {
    std::string reply = c.cmd({"CLIENT", "ID"});
    return std::stoull(reply.substr(1));
}

}  // namespace

TEST(Lifecycle, VersionAndStatus) {
    EXPECT_STREQ(tolve_version(), "1.3.2");
    EXPECT_EQ(tolve_server_status(), 0);
    EXPECT_EQ(tolve_server_stop(), 0);  // nothing runs: a no-op
    TestServer server;
    EXPECT_EQ(tolve_server_status(), 1);
    EXPECT_STREQ(tolve_last_error(), "");
    server.stop();
    EXPECT_EQ(tolve_server_status(), 0);
    EXPECT_STREQ(tolve_last_error(), "");
}

TEST(Lifecycle, SecondStartFailsAndLeavesTheServerUntouched) {
    TestServer server;
    // The second start gets a free port, so its failure can only come from the running server and
    // not from a bind conflict.
    EXPECT_EQ(tolve_server_start(pick_free_port(), nullptr, 0, nullptr), -1);
    EXPECT_STREQ(tolve_last_error(), "Server is already running");
    EXPECT_EQ(tolve_server_status(), 1);
    TestClient c(server.port());
    EXPECT_EQ(c.cmd({"PING"}), "+PONG\r\n");
}

TEST(Lifecycle, TakenPortFailsWithItsNumberThenAFreePortWorks) {
    PortHolder held;
    ASSERT_EQ(tolve_server_start(held.port, nullptr, 0, nullptr), -1);
    EXPECT_EQ(std::string(tolve_last_error()),
              "Failed to bind to port " + std::to_string(held.port) + ": Address already in use");
    EXPECT_EQ(tolve_server_status(), 0);
    // Stopping when nothing runs succeeds and leaves the last error alone: the bind message is
    // still there afterwards. The successful start further down is what empties it.
    EXPECT_EQ(tolve_server_stop(), 0);
    EXPECT_EQ(std::string(tolve_last_error()),
              "Failed to bind to port " + std::to_string(held.port) + ": Address already in use");
    TestServer server;
    EXPECT_TRUE(server.running());
    EXPECT_STREQ(tolve_last_error(), "");
}

TEST(Lifecycle, TheBindAddressIsTheHostsChoiceForTheNextStart) {
    // A host name, an address with three parts, an IPv6 address and a trailing space: the address
    // must be four complete decimal parts and nothing else.
    for (const char *bad : {"localhost", "127.0.0", "::1", "127.0.0.1 "}) {
        EXPECT_EQ(tolve_set_bind_address(bad), -1) << bad;
        EXPECT_STREQ(tolve_last_error(), "Invalid bind address: expected an IPv4 address such as 127.0.0.1");
    }
    // Every 127.x address reaches this machine, so two of them tell a socket
    // bound to one address from one bound to all.
    ASSERT_EQ(tolve_set_bind_address("127.0.0.2"), 0);
    {
        // The inner scope ends this server before the next one is built, because a second start is
        // refused while one runs.
        TestServer server;
        ASSERT_TRUE(server.running());
        EXPECT_TRUE(accepts_on("127.0.0.2", server.port()));
        EXPECT_FALSE(accepts_on("127.0.0.1", server.port()));
    }
    // A null address brings back listening on all addresses, which the two checks below confirm by
    // reaching the server through both loopback addresses.
    ASSERT_EQ(tolve_set_bind_address(nullptr), 0);
    TestServer server;
    EXPECT_TRUE(accepts_on("127.0.0.2", server.port()));
    EXPECT_TRUE(accepts_on("127.0.0.1", server.port()));
}

TEST(Lifecycle, PortsAboveSixteenBitsAreRefused) {
    // 65536 + 80 is 65616, which cut down to 16 bits would be port 80. The message must show the
    // full number, so the range check has to come before any narrowing.
    EXPECT_EQ(tolve_server_start(65536 + 80, nullptr, 0, nullptr), -1);
    EXPECT_STREQ(tolve_last_error(), "Failed to bind to port 65616: port out of range");
    EXPECT_EQ(tolve_server_status(), 0);
}

TEST(Lifecycle, PortZeroMeansTheDefaultPort) {
    // Zero must not reach bind as it is, since the kernel would then pick a random port. Whether
    // the start succeeds depends on the machine, so both outcomes are accepted and each shows 6379
    // in its own way.
    int rc = tolve_server_start(0, nullptr, 0, nullptr);
    if (rc != 0) {
        // Something else holds the default port; the text still shows it was chosen.
        EXPECT_STREQ(tolve_last_error(), "Failed to bind to port 6379: Address already in use");
        return;
    }
    EXPECT_EQ(tolve::s_port, 6379);
    tolve_server_stop();
}

TEST(Lifecycle, UnopenableLogFailsTheStartWithPathAndCauseAndNothingListens) {
    TempDir dir;
    int port = pick_free_port();
    // The first path fails because its parent directory does not exist. The second is the
    // temporary directory itself, which can't be opened as a file for writing.
    const struct {
        std::string path;
        const char *cause;
    } cases[] = {
        {dir.file("missing-dir/log.aof"), "No such file or directory"},
        {dir.file(""), "Is a directory"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tolve_server_start(port, nullptr, 0, c.path.c_str()), -1);
        EXPECT_EQ(std::string(tolve_last_error()), "Failed to open command log '" + c.path + "': " + c.cause);
        EXPECT_EQ(tolve_server_status(), 0);
        // Status 0 alone would not show a leftover socket. The descriptor must be back at -1, so
        // that a failed start keeps no port.
        EXPECT_EQ(tolve::s_listen_fd, -1);
    }
}

TEST(Lifecycle, RestartWithTheSameLogRestoresTheData) {
    TempDir dir;
    TestServer server(ServerOptions{.password = "pw", .log_path = dir.file("data.aof")});
    {
        // The inner scope disconnects this client before the restart. The data can then reach the
        // second client only through the log.
        TestClient c(server.port());
        ASSERT_EQ(c.cmd({"AUTH", "pw"}), "+OK\r\n");
        ASSERT_EQ(c.cmd({"SET", "kept", "value"}), "+OK\r\n");
    }
    // The restart uses the same options again: the new client has to authenticate with the same
    // password, and the log at the same path is replayed.
    ASSERT_TRUE(server.restart());
    TestClient c(server.port());
    ASSERT_EQ(c.cmd({"AUTH", "pw"}), "+OK\r\n");
    EXPECT_EQ(c.cmd({"GET", "kept"}), "$5\r\nvalue\r\n");
    // The configuration table is shared with the server's threads, so the lock is held while the
    // returned pointer is compared.
    tolve::server_lock lock(tolve::s_mutex);
    EXPECT_STREQ(tolve::config_get_locked("appendonly"), "yes");
}

TEST(Lifecycle, ConfigRowsWrittenAtStart) {
    TestServer server(ServerOptions{.password = "pw", .maxmemory_mb = 100});
    tolve::server_lock lock(tolve::s_mutex);
    // 100 MiB is 100 * 1024 * 1024 = 104857600 bytes.
    EXPECT_STREQ(tolve::config_get_locked("maxmemory"), "104857600");  // bytes, as CONFIG SET takes them
    // A password is set here, yet the row reads as an empty string, so the configuration table
    // does not give it away.
    EXPECT_STREQ(tolve::config_get_locked("requirepass"), "");
    EXPECT_STREQ(tolve::config_get_locked("lazyfree-lazy-eviction"), "no");
    EXPECT_STREQ(tolve::config_get_locked("maxmemory-policy"), "allkeys-lru");
    // An unknown name yields a null pointer, which keeps it apart from a known row with an empty
    // value.
    EXPECT_EQ(tolve::config_get_locked("nope"), nullptr);
}

TEST(Lifecycle, ClientIdsGrowInAcceptOrderAndAcrossRestarts) {
    TestServer server;
    TestClient a(server.port());
    // Earlier tests in the same process may have used up ids, so later ones are compared with this
    // one and not with fixed numbers. If it is 10, the next client gets 11 and the first one after
    // the restart gets 12.
    uint64_t first = client_id(a);
    TestClient b(server.port());
    EXPECT_EQ(client_id(b), first + 1);
    server.stop();
    EXPECT_TRUE(a.closed_within(2000));
    ASSERT_TRUE(server.restart());
    TestClient c(server.port());
    EXPECT_EQ(client_id(c), first + 2);
}

TEST(Lifecycle, DisconnectedClientsLeaveAndSurvivorsKeepTheirOrder) {
    TestServer server;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<TestClient>(server.port()));
        // Waiting for the reply means the server has taken this client in before the next one
        // connects, which fixes the order c0 to c4.
        clients.back()->cmd({"CLIENT", "SETNAME", "c" + std::to_string(i)});
    }
    clients[1].reset();
    clients[3].reset();
    TestClient late(server.port());
    late.cmd({"CLIENT", "SETNAME", "late"});
    std::string list;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The server notices closed sockets in its own time, so the list is asked for again until c1
    // is gone or three seconds have passed.
    do {
        list = late.cmd({"CLIENT", "LIST"});
    } while (list.find("name=c1 ") != std::string::npos && std::chrono::steady_clock::now() < deadline);
    std::vector<std::string> names;
    // " name=" is six characters long and the value ends at the next space. With a match at 10 and
    // the next space at 18, the value starts at 16 and is 18 - 10 - 6 = 2 long, such as "c0". The
    // leading space keeps out longer field names that merely end in "name=".
    for (size_t at = list.find(" name="); at != std::string::npos; at = list.find(" name=", at + 1))
        names.push_back(list.substr(at + 6, list.find(' ', at + 1) - at - 6));
    EXPECT_EQ(names, (std::vector<std::string>{"c0", "c2", "c4", "late"}));
    tolve::server_lock lock(tolve::s_mutex);
    // Five clients and the late one, less the two that left: 5 + 1 - 2 = 4.
    EXPECT_EQ(tolve::s_client_count, 4);
}

TEST(Lifecycle, TheHundredTwentyNinthConnectionIsRefused) {
    TestServer server;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < tolve::kDefaultMaxClients; ++i) {
        clients.push_back(std::make_unique<TestClient>(server.port()));
        // The round trip proves that this connection holds a slot before the next one is opened,
        // so the limit is exactly full when the extra client arrives.
        ASSERT_EQ(clients.back()->cmd({"PING"}), "+PONG\r\n") << i;
    }
    TestClient extra(server.port());
    extra.send_raw("PING\r\n");
    EXPECT_TRUE(extra.closed_within(2000));
    // The refusal is the whole output: the PING sent by the extra client gets no answer.
    EXPECT_EQ(extra.received(), "-ERR max number of clients reached\r\n");
    for (auto &c : clients) EXPECT_EQ(c->cmd({"ECHO", "still"}), "$5\r\nstill\r\n");
    clients.front().reset();
    // The freed slot is taken by the next connection.
    std::string reply;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        // A refused connection is closed by the server, so each attempt needs a new one.
        TestClient next(server.port(), 500);
        if (next.send_raw("PING\r\n")) {
            auto frame = next.try_read_frame(500);
            // Refused while the freed slot is not compacted yet: try again.
            if (frame && *frame != "-ERR max number of clients reached\r\n") {
                reply = *frame;
                break;
            }
        }
    }
    EXPECT_EQ(reply, "+PONG\r\n");
}

TEST(Lifecycle, MegabyteReplyReachesASlowReader) {
    TestServer server;
    TestClient slow(server.port());
    TestClient other(server.port());
    std::string big(1 << 20, 'm');
    // With identical bytes throughout, a shifted or repeated piece of the reply would go unseen.
    // The one different byte gives the content a fixed position to check.
    big[12345] = 'X';
    ASSERT_TRUE(slow.send({"ECHO", big}));
    std::string expected = "$" + std::to_string(big.size()) + "\r\n" + big + "\r\n";
    std::string got;
    for (int i = 0; i < 400 && got.size() < expected.size(); ++i) {
        // The request is capped at what is still missing, so the read never waits for bytes beyond
        // the reply. The full reply is 10 + 1048576 + 2 = 1048588 bytes, which takes 129 reads if
        // each returns its 8192.
        got += slow.read_bytes(std::min<size_t>(8192, expected.size() - got.size()), 2000);
        // The reader is slow on purpose: its pauses are what the server must ride out.
        if (i % 40 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Collects the rest if short reads used up the 400 rounds.
    got += slow.read_bytes(expected.size() - got.size(), 5000);
    EXPECT_TRUE(got == expected) << "received " << got.size() << " of " << expected.size() << " bytes";
    EXPECT_EQ(other.cmd({"PING"}), "+PONG\r\n");
}

TEST(Lifecycle, StopClosesConnectedClients) {
    TestServer server;
    TestClient a(server.port());
    TestClient b(server.port());
    ASSERT_TRUE(b.send_raw("*2\r\n$4\r\nECHO\r\n$10\r\nabc"));  // half a request
    EXPECT_EQ(a.cmd({"PING"}), "+PONG\r\n");
    server.stop();
    EXPECT_TRUE(a.closed_within(2000));
    EXPECT_TRUE(b.closed_within(2000));
}

TEST(Lifecycle, StopDoesNotHangOnAReaderThatNeverReads) {
    TestServer server;
    TestClient stuck(server.port());
    std::string big(1 << 20, 's');
    std::string burst;
    // Sixteen replies of 1 MiB each are far more than the socket buffers usually hold, so a part
    // of them stays queued in the server.
    for (int i = 0; i < 16; ++i) burst += encode_request({"ECHO", big});
    std::atomic<bool> sent{false};
    // Sending the burst can block until the server has read enough of it, so it runs on a thread
    // of its own while the test watches its progress.
    std::thread writer([&] {
        stuck.send_raw(burst);
        sent = true;
    });
    // The server has taken the whole burst and holds replies nobody reads.
    EXPECT_TRUE(eventually([&] { return sent && unsent_bytes(stuck.fd()) == 0; }));
    auto before = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    // The writer uses the stuck client, so it must be finished before that client is closed.
    writer.join();
    stuck.close();
}

TEST(Lifecycle, FiftyCyclesWithClientsConnected) {
    // Taken before the first server exists. With the same measurement at the end, a descriptor
    // leaked in any cycle shows up as a difference.
    size_t descriptors_before = open_descriptors();
    for (int cycle = 0; cycle < 50; ++cycle) {
        TestServer server;
        ASSERT_TRUE(server.running()) << cycle;
        TestClient a(server.port());
        TestClient b(server.port());
        ASSERT_EQ(a.cmd({"PING"}), "+PONG\r\n") << cycle;
        // At the end of a cycle one client has half a request pending and the other an open
        // transaction with a queued command. The clients are destroyed before the server, being
        // declared after it, so the server has to clean up both states while it is going down.
        ASSERT_TRUE(b.send_raw("*1\r\n$4\r\nPI"));
        ASSERT_EQ(a.cmd({"MULTI"}), "+OK\r\n");
        ASSERT_EQ(a.cmd({"PING"}), "+QUEUED\r\n");
    }
    EXPECT_EQ(tolve_server_status(), 0);
    EXPECT_EQ(open_descriptors(), descriptors_before);
}

// Request throughput of the server over loopback: one request at a time
// (round trips) and pipelined bursts (framing, dispatch and coalesced sends).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tolve.h"

namespace {

// Binds to port 0 so that the kernel picks an unused loopback port, then reads the choice back
// with getsockname. Closing the socket gives the port up again, so another process may take it
// before the server binds; the retry loop in Server covers that case.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct Connection {
    int fd = -1;
    explicit Connection(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port));
        ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        // Turns off Nagle's algorithm, which could hold back a small request while earlier data is
        // unacknowledged and add that wait to the timings.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() { ::close(fd); }
    // Loops because send may accept only part of the bytes. MSG_NOSIGNAL makes a closed peer show
    // up as a false return instead of a SIGPIPE that ends the process.
    bool send_all(const std::string &bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += size_t(n);
        }
        return true;
    }
    // Reads until `total` bytes arrived (the replies' sizes are known).
    bool read_exactly(size_t total) {
        char buf[65536];
        while (total > 0) {
            // The cap leaves bytes beyond total in the socket and keeps the unsigned total from
            // wrapping below zero.
            ssize_t n = ::recv(fd, buf, std::min(sizeof buf, total), 0);
            if (n <= 0) return false;
            total -= size_t(n);
        }
        return true;
    }
};

class Server {
  public:
    Server() {
        // Each try stores its port in port_ before the start call, so a successful start leaves
        // the port in use there.
        for (int i = 0; i < 20 && tolve_server_start(port_ = free_port(), nullptr, 0, nullptr) != 0; ++i) {
        }
    }
    ~Server() { tolve_server_stop(); }
    int port() const { return port_; }

  private:
    int port_ = 0;
};

const std::string kPing = "*1\r\n$4\r\nPING\r\n";
const std::string kPong = "+PONG\r\n";

void BM_PingRoundTrip(benchmark::State &state) {
    // Declared before the connection, so it is destroyed after it: the client socket closes before
    // the server stops.
    Server server;
    Connection c(server.port());
    for (auto _ : state) {
        if (!c.send_all(kPing) || !c.read_exactly(kPong.size())) state.SkipWithError("connection lost");
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall time is needed because this thread's CPU time would leave out the wait in recv.
BENCHMARK(BM_PingRoundTrip)->MinTime(0.5)->UseRealTime();

void BM_PingPipelined(benchmark::State &state) {
    Server server;
    Connection c(server.port());
    const int depth = int(state.range(0));
    std::string burst;
    for (int i = 0; i < depth; ++i) burst += kPing;
    for (auto _ : state) {
        // The whole burst goes out before any reply is read: at depth 1024 that is 14336 bytes of
        // requests and 7168 of replies.
        if (!c.send_all(burst) || !c.read_exactly(kPong.size() * size_t(depth))) state.SkipWithError("connection lost");
    }
    state.SetItemsProcessed(state.iterations() * depth);
}
BENCHMARK(BM_PingPipelined)->Arg(16)->Arg(256)->Arg(1024)->MinTime(0.5)->UseRealTime();

void BM_EchoLargeReply(benchmark::State &state) {
    Server server;
    Connection c(server.port());
    const size_t size = size_t(state.range(0));
    std::string payload(size, 'x');
    std::string request = "*2\r\n$4\r\nECHO\r\n$" + std::to_string(size) + "\r\n" + payload + "\r\n";
    // Counts "$", the length digits, CRLF, the payload and CRLF: for 1024 bytes, 1 + 4 + 2 + 1024
    // + 2 = 1033.
    size_t reply = 1 + std::to_string(size).size() + 2 + size + 2;
    for (auto _ : state) {
        if (!c.send_all(request) || !c.read_exactly(reply)) state.SkipWithError("connection lost");
    }
    // Counts the payload once per round trip, though it travels both ways.
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}
BENCHMARK(BM_EchoLargeReply)->Arg(1 << 10)->Arg(1 << 20)->MinTime(0.5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

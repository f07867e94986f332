/*
 * Drives a server over one loopback socket and hands replies back as raw bytes. Requests leave
 * through send_raw, while the readers share one buffer that fill alone appends to and that frames
 * or byte counts are cut from. A wait made of several polls works against one fixed deadline, so
 * slow trickles of data cannot stretch it. Setup and reply errors are recorded as non-fatal test
 * failures, and the test runs on.
 */
#include "test_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace tolve::test {

namespace {

using clock_type = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever"; a deadline already passed
// turns into a single check without waiting.
int remaining_ms(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? int(left) : 0;
}

}  // namespace

// {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Lengths count bytes, so arguments may
// hold NUL or line breaks.
std::string encode_request(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) {
        out += "$" + std::to_string(a.size()) + "\r\n";
        out += a;
        out += "\r\n";
    }
    return out;
}

TestClient::TestClient(int port, int timeout_ms) : timeout_ms_(timeout_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        ADD_FAILURE() << "socket failed";
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "connect to 127.0.0.1:" << port << " failed";
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Turns off Nagle's algorithm, so a small request is not held back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TestClient::~TestClient() { close(); }

void TestClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TestClient::send_raw(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error return here instead of a SIGPIPE that ends the test program.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

bool TestClient::fill(int timeout_ms) {
    if (fd_ < 0 || peer_closed_) return false;
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, timeout_ms);
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // End of stream and a receive error both count as closed, and the flag stays set, so later
    // calls return at once.
    if (n <= 0) {
        peer_closed_ = true;
        return false;
    }
    buf_.append(chunk, size_t(n));
    return true;
}

std::optional<std::string> TestClient::try_read_frame(int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The buffer is checked before any wait, so a frame left over from a pipelined reply is
        // returned even with a timeout of 0. A length of 0 means more bytes are needed.
        long long n = frame_length(buf_);
        if (n < 0) {
            ADD_FAILURE() << "invalid reply bytes: " << buf_;
            return std::nullopt;
        }
        if (n > 0) {
            std::string frame = buf_.substr(0, size_t(n));
            buf_.erase(0, size_t(n));
            return frame;
        }
        if (!fill(remaining_ms(deadline))) return std::nullopt;
    }
}

std::string TestClient::read_frame() {
    std::optional<std::string> frame = try_read_frame(timeout_ms_);
    if (!frame) {
        ADD_FAILURE() << "no reply within " << timeout_ms_ << " ms; pending bytes: " << buf_;
        return "";
    }
    return *frame;
}

std::string TestClient::read_bytes(size_t n, int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms < 0 ? timeout_ms_ : timeout_ms);
    while (buf_.size() < n && fill(remaining_ms(deadline))) {
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
}

std::string TestClient::cmd(const std::vector<std::string> &args) {
    if (!send(args)) ADD_FAILURE() << "send failed";
    return read_frame();
}

std::string TestClient::raw_cmd(std::string_view bytes) {
    if (!send_raw(bytes)) ADD_FAILURE() << "send failed";
    return read_frame();
}

bool TestClient::nothing_within(int timeout_ms) {
    // Bytes buffered earlier do not count, only growth. A close by the peer ends the wait early
    // and still gives true.
    size_t before = buf_.size();
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (remaining_ms(deadline) > 0 && fill(remaining_ms(deadline))) {
    }
    return buf_.size() == before;
}

// The close shows up only once recv has drained the data ahead of it, so this keeps filling the
// buffer until then.
bool TestClient::closed_within(int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (!peer_closed_ && remaining_ms(deadline) > 0) fill(remaining_ms(deadline));
    return peer_closed_;
}

}  // namespace tolve::test

// A minimal blocking client for the command-log tests: sends one request in
// multi-bulk form and reads exactly one reply frame, with a receive timeout
// so that a server that does not answer fails the test instead of hanging
// it. Loopback only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_files.h"
#include "test_server.h"
#include "tolve.h"

namespace tolve_test {

// One reply frame. kind is the type byte: '+', '-', ':', '$', '*', or '!'
// when the connection failed or timed out. A null bulk or array has
// is_null set.
struct reply {
    char kind = '!';
    bool is_null = false;
    std::string str;           // simple text, error text, bulk bytes, integer digits
    std::vector<reply> elems;  // array elements

    // Compact text for assertions: bulks and simple strings as their bytes,
    // integers as digits, "(nil)", "(error) <text>", arrays as "[a,b,...]".
    std::string text() const {
        if (is_null) return "(nil)";
        switch (kind) {
            case '-':
                return "(error) " + str;
            case '*': {
                std::string out = "[";
                for (size_t i = 0; i < elems.size(); ++i) out += (i ? "," : "") + elems[i].text();
                return out + "]";
            }
            case '!':
                return "(no reply)";
            default:
                return str;
        }
    }
    std::vector<std::string> strings() const {
        std::vector<std::string> out;
        for (const reply &e : elems) out.push_back(e.str);
        return out;
    }
};

class client {
  public:
    explicit client(int port, int timeout_ms = 10000) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return;
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~client() {
        if (fd_ >= 0) ::close(fd_);
    }
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    bool connected() const { return fd_ >= 0; }

    static std::string encode(const std::vector<std::string> &args) {
        std::string out = "*" + std::to_string(args.size()) + "\r\n";
        for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
        return out;
    }

    bool send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    bool send(const std::vector<std::string> &args) { return fd_ >= 0 && send_raw(encode(args)); }

    reply read_reply() {
        reply r;
        std::string line;
        if (!read_line(&line) || line.empty()) return r;
        r.kind = line[0];
        r.str = line.substr(1);
        if (r.kind == '$' || r.kind == '*') {
            long long n = std::stoll(r.str);
            r.str.clear();
            if (n < 0) {
                r.is_null = true;
            } else if (r.kind == '$') {
                if (!read_exact(static_cast<size_t>(n) + 2, &r.str)) return reply{};
                r.str.resize(static_cast<size_t>(n));
            } else {
                for (long long i = 0; i < n; ++i) {
                    r.elems.push_back(read_reply());
                    if (r.elems.back().kind == '!') return reply{};
                }
            }
        }
        return r;
    }

    // Every byte until the server closes the connection (or the timeout).
    std::string read_until_close() {
        while (fd_ >= 0 && fill()) {
        }
        return std::exchange(in_, std::string());
    }

    reply cmd(const std::vector<std::string> &args) {
        if (!send(args)) return reply{};
        return read_reply();
    }

  private:
    bool fill() {
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in_.append(buf, static_cast<size_t>(n));
        return true;
    }
    bool read_line(std::string *out) {
        for (;;) {
            size_t at = in_.find("\r\n");
            if (at != std::string::npos) {
                *out = in_.substr(0, at);
                in_.erase(0, at + 2);
                return true;
            }
            if (fd_ < 0 || !fill()) return false;
        }
    }
    bool read_exact(size_t n, std::string *out) {
        while (in_.size() < n)
            if (fd_ < 0 || !fill()) return false;
        *out = in_.substr(0, n);
        in_.erase(0, n);
        return true;
    }

    int fd_ = -1;
    std::string in_;
};

// Starts the library's server on a free port with the given log; retries a
// few ports when another process took the chosen one first. Returns the
// port, or -1 (tolve_last_error() tells why).
inline int start_server_with_log(const std::string &log_path, int maxmemory_mb = 0, const char *password = nullptr) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int port = tolve::test::pick_free_port();
        if (port <= 0) continue;
        if (tolve_server_start(port, password, maxmemory_mb, log_path.c_str()) == 0) return port;
        if (std::string_view(tolve_last_error()).rfind("Failed to bind", 0) != 0) return -1;
    }
    return -1;
}

// Fixture: the server started in this process on a free port with its
// command log in a private directory. restart() stops it and starts it again
// on the same log, as a process restart would.
class logged_server_test : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        start();
    }
    void TearDown() override { tolve_server_stop(); }
    virtual void start() {
        port = start_server_with_log(log);
        ASSERT_GT(port, 0) << tolve_last_error();
    }
    void restart() {
        tolve_server_stop();
        start();
    }

    tolve::test::TempDir dir;
    std::string log = dir.file("data.log");
    int port = -1;
};

}  // namespace tolve_test

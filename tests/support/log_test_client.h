// Helpers for the command-log tests: a client that hands back parsed reply
// frames, the server started in this process on a free port with a given log,
// and a fixture around it. Loopback only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_client.h"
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

// A client that hands back parsed replies, over TestClient's connection and
// framing. A reply that does not arrive in time (or a closed connection)
// comes back as kind '!' without failing the test, so that tests which kill
// the server can tell an unanswered request from a wrong answer.
class client {
  public:
    explicit client(int port, int timeout_ms = 10000) : conn_(port, timeout_ms), timeout_ms_(timeout_ms) {}

    bool connected() const { return conn_.connected(); }

    static std::string encode(const std::vector<std::string> &args) { return tolve::test::encode_request(args); }

    bool send_raw(std::string_view bytes) { return conn_.send_raw(bytes); }
    bool send(const std::vector<std::string> &args) { return conn_.send(args); }

    reply read_reply() {
        const std::optional<std::string> frame = conn_.try_read_frame(timeout_ms_);
        if (!frame) return reply{};
        std::string_view bytes = *frame;
        return parse(bytes);
    }

    // Every byte until the server closes the connection (or the timeout).
    std::string read_until_close() {
        conn_.closed_within(timeout_ms_);
        return conn_.received();
    }

    reply cmd(const std::vector<std::string> &args) {
        if (!send(args)) return reply{};
        return read_reply();
    }

  private:
    // Parses the complete frame at the front of bytes and consumes it.
    static reply parse(std::string_view &bytes) {
        reply r;
        const size_t eol = bytes.find("\r\n");
        if (bytes.empty() || eol == std::string_view::npos) return r;
        r.kind = bytes[0];
        r.str = std::string(bytes.substr(1, eol - 1));
        bytes.remove_prefix(eol + 2);
        if (r.kind != '$' && r.kind != '*') return r;
        const long long n = std::stoll(r.str);
        r.str.clear();
        if (n < 0) {
            r.is_null = true;
        } else if (r.kind == '$') {
            r.str = std::string(bytes.substr(0, static_cast<size_t>(n)));
            bytes.remove_prefix(std::min(bytes.size(), static_cast<size_t>(n) + 2));
        } else {
            for (long long i = 0; i < n; ++i) r.elems.push_back(parse(bytes));
        }
        return r;
    }

    tolve::test::TestClient conn_;
    int timeout_ms_;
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

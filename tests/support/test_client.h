// A blocking test client over 127.0.0.1 that reads exactly one reply frame at
// a time, in either protocol version, and returns its raw bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reply_frames.h"

namespace tolve::test {

// Encodes a multi-bulk request.
std::string encode_request(const std::vector<std::string> &args);

class TestClient {
  public:
    explicit TestClient(int port, int timeout_ms = 5000);
    ~TestClient();
    TestClient(const TestClient &) = delete;
    TestClient &operator=(const TestClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send_raw(std::string_view bytes);
    bool send(const std::vector<std::string> &args) { return send_raw(encode_request(args)); }

    // One frame, or nothing when none arrived in time or the peer closed.
    std::optional<std::string> try_read_frame(int timeout_ms);
    // One frame; a test failure (and "") when none arrived in time.
    std::string read_frame();
    // Exactly n bytes (whatever they are), or fewer when time ran out.
    std::string read_bytes(size_t n, int timeout_ms = -1);

    // send + read_frame.
    std::string cmd(const std::vector<std::string> &args);
    std::string raw_cmd(std::string_view bytes);

    // True when no byte arrives within the time given (the connection may
    // stay open).
    bool nothing_within(int timeout_ms);
    // True when the server closes the connection within the time given
    // (bytes that arrive before the close are kept in received()).
    bool closed_within(int timeout_ms);

    // Bytes received but not consumed by a read yet.
    const std::string &received() const { return buf_; }
    void close();

  private:
    // Receives once, waiting at most timeout_ms; false on timeout or close.
    bool fill(int timeout_ms);
    int fd_ = -1;
    int timeout_ms_;
    bool peer_closed_ = false;
    std::string buf_;
};

}  // namespace tolve::test

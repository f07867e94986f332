// One client connection to a server: connect, send commands in the
// multi-bulk form, read replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reply.h"

namespace tolve::cli {

// A command in the multi-bulk request form, which carries any bytes.
std::string encode_command(const std::vector<std::string> &args);

class connection {
  public:
    connection() = default;
    ~connection();
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    // Connects to host:port (a name or a numeric address). On failure
    // returns false with a text naming the address and the cause.
    bool open(const std::string &host, int port, std::string &error);
    void close();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send_all(std::string_view bytes);
    // Blocks until one complete reply arrived. Nothing when the server
    // closed the connection or sent bytes that are not a reply (the
    // connection is closed then).
    std::optional<reply> read_reply();
    // Takes one reply already held in the buffer, without reading.
    std::optional<reply> take_buffered_reply();
    // Reads what the socket holds now into the buffer; false at end of
    // stream or on an error.
    bool read_available();
    // True once the server sent bytes that are not a reply.
    bool broken() const { return broken_; }

  private:
    bool more_waiting() const;

    int fd_ = -1;
    std::string in_;
    bool broken_ = false;
};

}  // namespace tolve::cli

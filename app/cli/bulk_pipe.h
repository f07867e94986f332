// --pipe: streams standard input to the server as it is (commands in the
// multi-bulk form, or inline lines) while reading the replies, so that
// neither side ever waits for the other to drain. A final ECHO of a random
// marker tells when the last reply of the input has arrived.
#pragma once

#include <cstdint>
#include <string>

#include "connection.h"

namespace tolve::cli {

struct pipe_counts {
    uint64_t replies = 0;
    uint64_t errors = 0;
    bool finished = false;  // the marker came back: every reply was counted
    std::string failure;    // why it did not finish
};

// Sends everything read from input_fd, then the marker, and counts the
// replies before the marker; error replies are also printed to stderr.
pipe_counts run_pipe(connection &conn, int input_fd, const std::string &marker);

// A marker that the input is unlikely to echo by chance.
std::string make_pipe_marker();

}  // namespace tolve::cli

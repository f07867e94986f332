#include "bulk_pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace tolve::cli {
namespace {

// Input is read ahead only this far beyond what the socket has taken, so a
// large file never sits in memory whole.
constexpr size_t kReadAhead = 1 << 20;

struct pipe_state {
    std::string pending;  // input read but not yet sent
    bool input_done = false;
};

// Reads one block of input; at its end queues the marker. An empty line
// first ends an unterminated inline command the input may have left.
bool read_input(int input_fd, pipe_state &state, const std::string &marker, std::string &failure) {
    char buf[65536];
    ssize_t n = ::read(input_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n < 0) {
        failure = std::string("Error reading standard input: ") + std::strerror(errno);
        return false;
    }
    if (n == 0) {
        state.pending += "\r\n" + encode_command({"ECHO", marker});
        state.input_done = true;
    } else {
        state.pending.append(buf, size_t(n));
    }
    return true;
}

bool send_some(connection &conn, pipe_state &state, std::string &failure) {
    ssize_t n = ::send(conn.fd(), state.pending.data(), state.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n < 0) {
        failure = std::string("Error writing to the server: ") + std::strerror(errno);
        return false;
    }
    state.pending.erase(0, size_t(n));
    return true;
}

// Counts every complete reply held; true once the marker has come back.
bool count_replies(connection &conn, const pipe_state &state, const std::string &marker, pipe_counts &counts) {
    while (std::optional<reply> r = conn.take_buffered_reply()) {
        if (state.input_done && r->kind == reply_kind::bulk && r->text == marker) return true;
        ++counts.replies;
        if (is_error(*r)) {
            ++counts.errors;
            std::fprintf(stderr, "%s\n", r->text.c_str());
        }
    }
    return false;
}

}  // namespace

std::string make_pipe_marker() {
    std::random_device rd;
    std::string marker = "tolve-cli-pipe-end-";
    for (int i = 0; i < 4; ++i) marker += std::to_string(rd());
    return marker;
}

pipe_counts run_pipe(connection &conn, int input_fd, const std::string &marker) {
    pipe_counts counts;
    pipe_state state;
    while (!counts.finished) {
        bool want_input = !state.input_done && state.pending.size() < kReadAhead;
        pollfd fds[2] = {{conn.fd(), short(POLLIN | (state.pending.empty() ? 0 : POLLOUT)), 0},
                         {want_input ? input_fd : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            counts.failure = std::string("poll: ") + std::strerror(errno);
            return counts;
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            !read_input(input_fd, state, marker, counts.failure))
            return counts;
        if ((fds[0].revents & POLLOUT) != 0 && !send_some(conn, state, counts.failure)) return counts;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            if (!conn.read_available()) {
                counts.failure = "The server closed the connection";
                return counts;
            }
            counts.finished = count_replies(conn, state, marker, counts);
            if (conn.broken()) {
                counts.failure = "The server sent bytes that are not a reply";
                return counts;
            }
        }
    }
    return counts;
}

}  // namespace tolve::cli

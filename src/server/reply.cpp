// Reply encoding and sending.
//
// Every handler writes its reply into the shared buffer s_rb; flush_reply
// moves those bytes to the client's pending output instead of sending them at
// once, so a pipelined burst leaves in a few large sends. The order on the
// wire is still exactly the order of the requests, because every other path
// that writes to a client (direct sends to subscribers and blocked clients,
// closing) sends the pending bytes first.
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/server.h"

namespace tolve {

reply_buf s_rb;

namespace {

// Pending output above this size is sent at once rather than coalesced
// further, which bounds the memory a long pipeline of large replies holds.
constexpr size_t kPendingFlushBytes = 64 * 1024;
// s_rb keeps its allocation between requests unless a reply made it larger
// than this; then it is released so one huge reply does not pin memory.
constexpr size_t kReplyKeepBytes = 1024 * 1024;
// How long a send waits for a full socket buffer before checking whether the
// server is stopping.
constexpr int kSendWaitMs = 50;

// A tag, a decimal number and "\r\n": the head line of most replies.
struct number_line {
    char bytes[32];
    size_t size;
};

template <typename Int>
number_line make_line(char tag, Int n) {
    number_line line;
    line.bytes[0] = tag;
    char *end = std::to_chars(line.bytes + 1, line.bytes + sizeof line.bytes - 2, n).ptr;
    end[0] = '\r';
    end[1] = '\n';
    line.size = size_t(end + 2 - line.bytes);
    return line;
}

// Status and error replies are single lines: a CR or LF inside one (an
// unknown command name, say, carries the client's bytes) would end it early
// and the rest would be read as another reply. They become spaces.
void append_line_text(std::string_view text) {
    const size_t start = s_rb.data.size();
    s_rb.data.append(text);
    for (size_t i = start; i < s_rb.data.size(); ++i)
        if (s_rb.data[i] == '\r' || s_rb.data[i] == '\n') s_rb.data[i] = ' ';
}

void append_line(char tag, int64_t n) {
    const number_line line = make_line(tag, n);
    s_rb.data.append(line.bytes, line.size);
}

void close_socket(client *c) {
    if (c->fd >= 0) {
        ::close(c->fd);
        c->fd = -1;
    }
    c->pending_out.clear();
    c->pending_out.shrink_to_fit();
}

}  // namespace

bool client_proto3() { return s_rb.current != nullptr && s_rb.current->proto3 != 0; }

void rb_write(reply_buf &buf, const void *bytes, size_t n) {
    if (n == 0) return;
    try {
        buf.data.append(static_cast<const char *>(bytes), n);
    } catch (const std::bad_alloc &) {
        // Out of memory: the reply is cut short rather than crashing the server.
    }
}

void rb_write(std::string_view bytes) { rb_write(s_rb, bytes.data(), bytes.size()); }

void rb_int(int64_t v) { append_line(':', v); }

void rb_simple(std::string_view text) {
    s_rb.data += '+';
    append_line_text(text);
    s_rb.data.append("\r\n");
}

void rb_error(std::string_view message) {
    static constexpr std::string_view kOwnPrefixes[] = {"ERR ", "WRONGTYPE ", "OOM ", "NOAUTH ", "WRONGPASS "};
    bool has_prefix = false;
    for (std::string_view p : kOwnPrefixes) has_prefix = has_prefix || message.starts_with(p);
    s_rb.data.append(has_prefix ? "-" : "-ERR ");
    append_line_text(message);
    s_rb.data.append("\r\n");
}

void rb_null() { rb_write(client_proto3() ? "_\r\n" : "$-1\r\n"); }

void rb_null_array() { rb_write(client_proto3() ? "_\r\n" : "*-1\r\n"); }

void rb_bulk_len(const char *p, size_t n, bool is_null) {
    if (p == nullptr || is_null) {
        rb_null();
        return;
    }
    const number_line header = make_line('$', n);
    s_rb.data.reserve(s_rb.data.size() + header.size + n + 2);
    s_rb.data.append(header.bytes, header.size);
    rb_write(s_rb, p, n);
    s_rb.data.append("\r\n");
}

void rb_bulk(std::string_view s) { rb_bulk_len(s.data() ? s.data() : "", s.size()); }

void rb_bulk(const char *s) {
    if (s == nullptr) {
        rb_null();
        return;
    }
    rb_bulk(std::string_view(s));
}

void rb_arr_hdr(int64_t n) { append_line(client_proto3() ? '~' : '*', n); }

void rb_plain_arr_hdr(int64_t n) { append_line('*', n); }

void rb_map_hdr(int64_t pairs) {
    if (client_proto3())
        append_line('%', pairs);
    else
        append_line('*', pairs * 2);
}

void rb_push_hdr() { rb_write(client_proto3() ? ">3\r\n" : "*3\r\n"); }

void rb_ok() { rb_write("+OK\r\n"); }

void rb_wrong_args(std::string_view lower_name) {
    std::string text = "wrong number of arguments for '";
    text.append(lower_name);
    text.append("' command");
    rb_error(text);
}

void send_float_reply(double x) {
    // The cast is only defined for values in range; those outside are not
    // integral by the bound below anyway.
    bool integral = std::fabs(x) < 1e15 && x == double(int64_t(x));
    char text[64];
    if (integral) {
        int64_t i = int64_t(x);
        if (client_proto3()) {
            rb_int(i);
            return;
        }
        std::snprintf(text, sizeof text, "%" PRId64, i);
    } else {
        if (client_proto3()) {
            int len = std::snprintf(text, sizeof text, ",%.*g\r\n", 17, x);
            rb_write(s_rb, text, size_t(len));
            return;
        }
        std::snprintf(text, sizeof text, "%.*g", 17, x);
    }
    rb_bulk(std::string_view(text));
}

int send_all(int fd, const void *bytes, size_t n) {
    const char *p = static_cast<const char *>(bytes);
    while (n > 0) {
        ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            p += sent;
            n -= size_t(sent);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // A slow reader holds the worker until it takes its data, but never
        // past a stop: the server gives the client up then.
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, kSendWaitMs);
        if (!s_running && (pfd.revents & POLLOUT) == 0) return -1;
    }
    return 0;
}

bool client_flush_pending(client *c) {
    if (c->fd < 0) {
        c->pending_out.clear();
        return false;
    }
    if (c->pending_out.empty()) return true;
    if (send_all(c->fd, c->pending_out.data(), c->pending_out.size()) != 0) {
        close_socket(c);
        return false;
    }
    c->pending_out.clear();
    if (c->pending_out.capacity() > kReplyKeepBytes) c->pending_out.shrink_to_fit();
    return true;
}

void client_send_direct(client *c, std::string_view bytes) {
    if (c->fd < 0) return;
    try {
        c->pending_out.append(bytes);
    } catch (const std::bad_alloc &) {
        if (client_flush_pending(c) && send_all(c->fd, bytes.data(), bytes.size()) != 0) close_socket(c);
        return;
    }
    client_flush_pending(c);
}

void client_close(client *c) {
    client_flush_pending(c);
    close_socket(c);
}

void flush_reply(client *c) {
    if (c->fd >= 0 && c->pending_out.empty() && s_rb.data.size() >= kPendingFlushBytes) {
        // A large reply with nothing before it goes out as it is, uncopied.
        if (send_all(c->fd, s_rb.data.data(), s_rb.data.size()) != 0) close_socket(c);
    } else if (c->fd >= 0 && !s_rb.data.empty()) {
        try {
            c->pending_out.append(s_rb.data);
        } catch (const std::bad_alloc &) {
            if (client_flush_pending(c) && send_all(c->fd, s_rb.data.data(), s_rb.data.size()) != 0)
                close_socket(c);
        }
        if (c->pending_out.size() >= kPendingFlushBytes) client_flush_pending(c);
    }
    s_rb.data.clear();
    if (s_rb.data.capacity() > kReplyKeepBytes) s_rb.data.shrink_to_fit();
    s_rb.current = nullptr;
    if (c->close_after_reply) client_close(c);
}

}  // namespace tolve

// Reply encoding and the output queues.
//
// Every writer appends to an explicit target (a byte string and a protocol
// version). A handler's reply collects in s_rb; flush_reply moves it to the
// client's output queue, so a pipelined burst leaves in one send. Frames for
// other clients (pub/sub messages, blocked-pop hand-overs, timeouts) are
// written into those clients' queues behind what they already hold, so the
// order on the wire is always the order in which the bytes were produced.
// Sends never wait: what a socket does not take stays queued until the loop
// sees the socket writable.
#include "server/reply.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "server/log.h"
#include "server/loop.h"
#include "server/state.h"
#include "server/stats.h"

namespace tolve {

reply_buf s_rb;

namespace {

// Queued output of at least this size is sent at once rather than after the
// rest of the client's input, which bounds the memory a long pipeline of
// large replies holds while the socket keeps up.
constexpr size_t kPendingFlushBytes = 64 * 1024;
// Buffers keep their allocation between requests unless a reply made them
// larger than this; then it is released so one huge reply does not pin memory.
constexpr size_t kReplyKeepBytes = 1024 * 1024;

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
void append_line_text(std::string &out, std::string_view text) {
    const size_t start = out.size();
    out.append(text);
    for (size_t i = start; i < out.size(); ++i)
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

void append_line(reply_to to, char tag, int64_t n) {
    const number_line line = make_line(tag, n);
    to.out.append(line.bytes, line.size);
}

size_t unsent_bytes(const client *c) { return c->pending_out.size() - c->pending_sent; }

void release_if_large(std::string &s) {
    if (s.capacity() > kReplyKeepBytes) std::string().swap(s);
}

void clear_output(client *c) {
    c->pending_out.clear();
    c->pending_sent = 0;
    release_if_large(c->pending_out);
}

// Drops the bytes already sent from the front of the queue once they are
// most of it, so a queue drained slowly does not keep growing at its back
// while its front is dead weight.
void trim_sent(client *c) {
    if (c->pending_sent < kReplyKeepBytes || c->pending_sent < c->pending_out.size() / 2) return;
    c->pending_out.erase(0, c->pending_sent);
    c->pending_sent = 0;
}

// A client that does not read while its replies pile up is closed once the
// unsent bytes pass the limit, before it can exhaust the server's memory.
// Checked after the socket took what it could, so the limit counts only what
// is really left waiting. False when c is (or has just been) closed.
bool within_output_limit(client *c) {
    if (c->fd < 0) return false;
    const size_t limit = client_must_authenticate(c) ? kPreAuthOutputLimit : s_client_output_limit;
    if (limit == 0 || unsent_bytes(c) <= limit) return true;
    stats_count_output_limit_close();
    if (log_enabled()) {
        char addr[64];
        client_peer_addr(c, addr);
        log_message(TOLVE_LOG_WARNING,
                    "closed client id=%llu addr=%s: %zu bytes of replies unread, over its output limit of %zu",
                    static_cast<unsigned long long>(c->id), addr, unsent_bytes(c), limit);
    }
    client_drop(c);
    return false;
}

}  // namespace

void reply_begin(client *c) { s_rb.current = c; }

size_t reply_size() { return s_rb.data.size(); }

void reply_cut(size_t mark) { s_rb.data.resize(std::min(mark, s_rb.data.size())); }

bool reply_is_error() { return !s_rb.data.empty() && s_rb.data[0] == '-'; }

void reply_discard() {
    s_rb.data.clear();
    release_if_large(s_rb.data);
    s_rb.current = nullptr;
}

bool client_proto3() { return s_rb.current != nullptr && s_rb.current->proto3 != 0; }

reply_to current_reply() { return reply_to{s_rb.data, client_proto3()}; }

void rb_write(reply_buf &buf, const void *bytes, size_t n) {
    if (n == 0) return;
    try {
        buf.data.append(static_cast<const char *>(bytes), n);
    } catch (const std::bad_alloc &) {
        // Out of memory: the reply is cut short rather than crashing the server.
    }
}

void rb_write(reply_to to, std::string_view bytes) {
    if (bytes.empty()) return;
    try {
        to.out.append(bytes);
    } catch (const std::bad_alloc &) {
        // Out of memory: the reply is cut short rather than crashing the server.
    }
}

void rb_int(reply_to to, int64_t v) { append_line(to, ':', v); }

void rb_simple(reply_to to, std::string_view text) {
    to.out += '+';
    append_line_text(to.out, text);
    to.out.append("\r\n");
}

void rb_error(reply_to to, std::string_view message) {
    static constexpr std::string_view kOwnPrefixes[] = {"ERR ", "WRONGTYPE ", "OOM ", "NOAUTH ", "WRONGPASS "};
    bool has_prefix = false;
    for (std::string_view p : kOwnPrefixes) has_prefix = has_prefix || message.starts_with(p);
    to.out.append(has_prefix ? "-" : "-ERR ");
    append_line_text(to.out, message);
    to.out.append("\r\n");
}

void rb_null(reply_to to) { rb_write(to, to.proto3 ? "_\r\n" : "$-1\r\n"); }

void rb_null_array(reply_to to) { rb_write(to, to.proto3 ? "_\r\n" : "*-1\r\n"); }

void rb_bulk_len(reply_to to, const char *p, size_t n, bool is_null) {
    if (p == nullptr || is_null) {
        rb_null(to);
        return;
    }
    const number_line header = make_line('$', n);
    to.out.reserve(to.out.size() + header.size + n + 2);
    to.out.append(header.bytes, header.size);
    rb_write(to, std::string_view(p, n));
    to.out.append("\r\n");
}

void rb_bulk(reply_to to, std::string_view s) { rb_bulk_len(to, s.data() ? s.data() : "", s.size()); }

void rb_bulk(const char *s) {
    if (s == nullptr) {
        rb_null();
        return;
    }
    rb_bulk(std::string_view(s));
}

void rb_arr_hdr(reply_to to, int64_t n) { append_line(to, '*', n); }

void rb_set_hdr(reply_to to, int64_t n) { append_line(to, to.proto3 ? '~' : '*', n); }

void rb_map_hdr(reply_to to, int64_t pairs) {
    if (to.proto3)
        append_line(to, '%', pairs);
    else
        append_line(to, '*', pairs * 2);
}

void rb_push_hdr(reply_to to, int64_t n) { append_line(to, to.proto3 ? '>' : '*', n); }

void rb_wrong_args(std::string_view lower_name) {
    std::string text = "wrong number of arguments for '";
    text.append(lower_name);
    text.append("' command");
    rb_error(text);
}

namespace {

// The cast is only defined for values in range; those outside are not
// integral by the bound below anyway.
bool is_small_integral(double x) { return std::fabs(x) < 1e15 && x == double(int64_t(x)); }

}  // namespace

std::string_view float_text(double x, float_text_buf &buf) {
    const int n = is_small_integral(x) ? std::snprintf(buf.data(), buf.size(), "%" PRId64, int64_t(x))
                                       : std::snprintf(buf.data(), buf.size(), "%.*g", 17, x);
    return {buf.data(), std::min(size_t(std::max(n, 0)), buf.size() - 1)};
}

void send_float_reply(reply_to to, double x) {
    if (to.proto3 && is_small_integral(x)) return rb_int(to, int64_t(x));
    float_text_buf buf;
    const std::string_view text = float_text(x, buf);
    if (!to.proto3) return rb_bulk(to, text);
    rb_write(to, ",");
    rb_write(to, text);
    rb_write(to, "\r\n");
}

// ---- output queues -------------------------------------------------------------

bool client_accepts_output(const client *c) { return c->fd >= 0 && !c->closing; }

bool client_flush_pending(client *c) {
    if (c->fd < 0) {
        clear_output(c);
        return false;
    }
    if (unsent_bytes(c) > 0 && loop_hold_output(c)) return true;
    if (c->fd < 0) return false;  // an early sync that failed closed it
    while (unsent_bytes(c) > 0) {
        const ssize_t sent =
            ::send(c->fd, c->pending_out.data() + c->pending_sent, unsent_bytes(c), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            c->pending_sent += size_t(sent);
            stats_count_output_bytes(uint64_t(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            trim_sent(c);
            loop_watch_output(c, true);
            return true;
        }
        client_drop(c);
        return false;
    }
    clear_output(c);
    loop_watch_output(c, false);
    if (c->closing) {
        client_drop(c);
        return false;
    }
    return true;
}

void client_output_added(client *c) {
    if (client_flush_pending(c)) within_output_limit(c);
}

void client_send_direct(client *c, std::string_view bytes) {
    client_push(c, [bytes](reply_to to) { to.out.append(bytes); });
}

void client_close(client *c) {
    if (c->fd < 0) return;
    c->closing = true;
    client_flush_pending(c);  // closes at once when nothing is left to send
}

void flush_reply(client *c) {
    if (client_accepts_output(c) && !s_rb.data.empty()) {
        if (c->pending_out.empty()) {
            // The reply becomes the queue as it is, uncopied.
            c->pending_out.swap(s_rb.data);
        } else {
            try {
                c->pending_out.append(s_rb.data);
            } catch (const std::bad_alloc &) {
                client_drop(c);  // a lost reply would shift every later one
            }
        }
        if (c->fd >= 0 && unsent_bytes(c) >= kPendingFlushBytes) client_flush_pending(c);
        within_output_limit(c);
    }
    reply_discard();
    if (c->close_after_reply) client_close(c);
}

}  // namespace tolve

// Request framing: cuts complete requests off the front of a client's input
// buffer, runs each through the dispatcher and drops the consumed bytes.
//
// Three forms share the port: multi-bulk requests ("*<n>" then n "$<len>"
// items), inline text lines, and HTTP requests, which are handed over to the
// HTTP interface. Parsing a multi-bulk request either finds it complete,
// finds it incomplete (wait for more bytes, the buffer stays untouched), or
// finds it malformed (the connection is closed without a reply).
//
// Before a connection of a password-protected server has authenticated, its
// requests must stay small (request_limits): a stranger cannot make the
// server hold more than a few hundred KiB for it, because a request beyond
// the limits is refused as soon as its header line shows it, before any of
// its data is awaited.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keyspace/prefetch.h"
#include "server/server.h"

namespace tolve {

namespace {

constexpr long long kMaxArgs = 1048576;
constexpr long long kMaxBulkLen = 536870912;
constexpr size_t kMaxInlineTokens = 64;
// A count or length header needs a few bytes; one that runs this long
// without its line end is refused instead of being searched again on every
// arrival.
constexpr size_t kMaxHeaderLine = 64 * 1024;

// What one request may hold; beyond it the refusal line is queued and the
// connection closed. Authenticated connections get the protocol's own
// limits (an inline line is bounded only by the input buffer's cap).
struct request_limits {
    long long max_args;        // arguments, either form
    long long max_arg_len;     // bytes of one multi-bulk argument
    size_t max_header_line;    // a count or length line, its "\r\n" not counted
    size_t max_inline_line;    // an inline line, its terminator not counted
    std::string_view refusal;  // the reply line sent before the close
};

constexpr request_limits kAuthenticatedLimits{kMaxArgs, kMaxBulkLen, kMaxHeaderLine, SIZE_MAX, kReplyRequestTooLarge};
constexpr size_t kPreAuthMaxLine = 16 * 1024;
constexpr request_limits kPreAuthLimits{16, 16 * 1024, kPreAuthMaxLine, kPreAuthMaxLine, kReplyNoAuth};

const request_limits &limits_for(const client *c) {
    return client_must_authenticate(c) ? kPreAuthLimits : kAuthenticatedLimits;
}

// True when a line that has not ended holds more than max bytes: its end,
// one or two bytes, can no longer come in time.
bool line_overlong(size_t held, size_t max) { return held > max && held - max > 2; }

enum class frame_status { complete, incomplete, malformed, too_long, discard };

struct frame {
    frame_status status = frame_status::incomplete;
    size_t size = 0;  // bytes of the whole request when complete
    size_t need = 0;  // when incomplete: bytes the buffer must hold at least
};

// The argument views of the request being cut, kept for the whole of one
// process_client_data call so a pipeline does not allocate a vector per
// request.
using arg_views = std::vector<std::string_view>;

// Complete multi-bulk requests cut from the buffer before any of them runs,
// so the keys they name can be prefetched together.
constexpr size_t kMaxBatch = 32;

struct request_batch {
    struct request {
        size_t first_arg;  // index in args
        size_t arg_count;
        size_t end;        // offset in the input buffer just past the request
    };
    std::vector<request> requests;
    arg_views args;

    void clear() {
        requests.clear();
        args.clear();
    }
    argv_t argv(const request &r) const { return argv_t(args).subspan(r.first_arg, r.arg_count); }
};

// Reads the decimal number of a header line the way strtol does (leading
// blanks, optional sign, digits up to the first non-digit), saturating; the
// input buffer's trailing NUL bounds it. Headers almost always start with a
// digit: those are read here, everything else by strtoll itself.
long long header_number(const char *p) {
    if (*p < '0' || *p > '9') return std::strtoll(p, nullptr, 10);
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        if (v > (LLONG_MAX - digit) / 10) return LLONG_MAX;  // strtoll saturates, and so do we
        v = v * 10 + digit;
    }
    return v;
}

// The header line starting at pos: returns the offset after its "\r\n", or 0
// when the line is not complete yet (no '\r', or '\r' not followed by '\n').
size_t header_end(std::string_view buf, size_t pos) {
    size_t cr = buf.find('\r', pos);
    if (cr == std::string_view::npos || cr + 1 >= buf.size() || buf[cr + 1] != '\n') return 0;
    return cr + 2;
}

// True when the header line at pos, which has no end yet, is already too
// long. Its end is the first '\r' with a '\n' behind it, so a '\r' followed
// by anything else means it never ends: it only waits for the cap.
bool header_too_long(std::string_view buf, size_t pos, size_t max_line) {
    return line_overlong(buf.size() - pos, max_line);
}

// Parses the multi-bulk request at the front of buf into args (views into
// buf). Each argument's view ends where its two trailing bytes begin; the
// caller writes a NUL there before dispatching, so every argument is
// NUL-terminated in place.
frame parse_multibulk(std::string_view buf, arg_views &args, const request_limits &limits) {
    frame f;
    args.clear();
    size_t pos = header_end(buf, 0);
    if (pos == 0) {
        if (header_too_long(buf, 0, limits.max_header_line)) f.status = frame_status::too_long;
        return f;
    }
    long long count = header_number(buf.data() + 1);
    if (count <= 0) {
        f.status = frame_status::discard;
        return f;
    }
    if (count > limits.max_args) {
        f.status = frame_status::too_long;
        return f;
    }
    args.reserve(size_t(std::min<long long>(count, 1024)));
    for (long long i = 0; i < count; ++i) {
        if (pos >= buf.size()) return f;
        if (buf[pos] != '$') {
            f.status = frame_status::malformed;
            return f;
        }
        size_t data = header_end(buf, pos);
        if (data == 0) {
            if (header_too_long(buf, pos, limits.max_header_line)) f.status = frame_status::too_long;
            return f;
        }
        long long len = header_number(buf.data() + pos + 1);
        // Refused at its header, before any of its data is awaited.
        if (len > limits.max_arg_len) {
            f.status = frame_status::too_long;
            return f;
        }
        if (len < 0) {
            f.status = frame_status::malformed;
            return f;
        }
        size_t next = data + size_t(len) + 2;
        if (next > buf.size()) {
            f.need = next;
            return f;
        }
        args.emplace_back(buf.data() + data, size_t(len));
        pos = next;
    }
    f.status = frame_status::complete;
    f.size = pos;
    return f;
}

void run_request(client *c, argv_t argv) {
    dispatch_command(c, argv, false);
    flush_reply(c);
}

void refuse_request(client *c, const request_limits &limits) {
    client_send_direct(c, limits.refusal);
    client_close(c);
}

// Handles the multi-bulk request at offset `at`; returns the bytes consumed,
// or 0 when nothing was consumed (incomplete, or the client was closed).
size_t handle_multibulk(client *c, size_t at, arg_views &args) {
    char *base = c->inbuf.data() + at;
    std::string_view buf(base, c->inbuf_len - at);
    const request_limits &limits = limits_for(c);
    frame f = parse_multibulk(buf, args, limits);
    switch (f.status) {
    case frame_status::incomplete:
        c->frame_need = at + f.need;
        return 0;
    case frame_status::discard:
        return buf.size();
    case frame_status::malformed:
        client_close(c);
        return 0;
    case frame_status::too_long:
        refuse_request(c, limits);
        return 0;
    case frame_status::complete:
        break;
    }
    for (std::string_view a : args) base[a.data() + a.size() - base] = '\0';
    run_request(c, args);
    return client_accepts_output(c) ? f.size : 0;
}

// Offset in the input buffer from which it is known to hold no "\r\n"
// pair, for the duration of one process_client_data call; lets a pipeline of
// lines ended by a bare '\n' be cut without searching the rest each time.
struct crlf_hint {
    size_t none_from = SIZE_MAX;
};

size_t handle_inline(client *c, size_t at, crlf_hint &hint, arg_views &tokens) {
    char *base = c->inbuf.data() + at;
    std::string_view buf(base, c->inbuf_len - at);
    const request_limits &limits = limits_for(c);
    // A line still waiting for its end is not searched again from its start
    // on every arrival: without a '\n' there is no line end of either kind.
    size_t known_clear = std::max(at, c->no_newline_until) - at;
    if (buf.find('\n', known_clear) == std::string_view::npos) {
        if (line_overlong(buf.size(), limits.max_inline_line)) {
            refuse_request(c, limits);
            return 0;
        }
        c->no_newline_until = c->inbuf_len;
        return 0;
    }
    size_t end = hint.none_from <= at ? std::string_view::npos : buf.find("\r\n");
    if (end == std::string_view::npos) hint.none_from = std::min(hint.none_from, at);
    size_t terminator = 2;
    if (end == std::string_view::npos) {
        end = buf.find('\n');
        terminator = 1;
        if (end == std::string_view::npos) return 0;
    }
    if (end > limits.max_inline_line) {
        refuse_request(c, limits);
        return 0;
    }
    // The line reads as a C text: a NUL byte ends it. The tokens are cut in
    // place, a NUL written behind each (the line is consumed either way).
    std::string_view line = buf.substr(0, std::min(end, buf.substr(0, end).find('\0')));
    tokens.clear();
    size_t pos = 0;
    while (tokens.size() < kMaxInlineTokens) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos) break;
        size_t stop = line.find(' ', pos);
        if (stop == std::string_view::npos) stop = line.size();
        tokens.emplace_back(line.data() + pos, stop - pos);
        base[stop] = '\0';
        pos = stop + 1;
    }
    if (tokens.size() > size_t(limits.max_args)) {
        refuse_request(c, limits);
        return 0;
    }
    if (!tokens.empty()) run_request(c, tokens);
    return client_accepts_output(c) ? end + terminator : 0;
}

// Cuts up to kMaxBatch complete multi-bulk requests from offset `at`; stops
// at the first that is not complete (or not multi-bulk), which the caller
// then handles on its own. Returns the offset after the last one cut.
size_t cut_batch(const client *c, size_t at, request_batch &batch, arg_views &scratch) {
    batch.clear();
    // The limits as they stand before any request of the batch runs: one that
    // is refused under them is handled on its own, after the requests before
    // it (an AUTH among them) have run.
    const request_limits &limits = limits_for(c);
    while (batch.requests.size() < kMaxBatch && at < c->inbuf_len && c->inbuf[at] == '*') {
        const std::string_view buf(c->inbuf.data() + at, c->inbuf_len - at);
        const frame f = parse_multibulk(buf, scratch, limits);
        if (f.status != frame_status::complete) break;
        batch.requests.push_back({batch.args.size(), scratch.size(), at + f.size});
        batch.args.insert(batch.args.end(), scratch.begin(), scratch.end());
        at += f.size;
    }
    return at;
}

// Runs the batch in order; returns the offset after the last request run,
// or `at` unchanged when the client closed before the first finished.
size_t run_batch(client *c, size_t at, const request_batch &batch) {
    if (batch.requests.size() > 1) {
        for (const request_batch::request &r : batch.requests)
            if (r.arg_count >= 2) prefetch_key(s_dict, batch.args[r.first_arg + 1]);
    }
    char *base = c->inbuf.data();
    for (const request_batch::request &r : batch.requests) {
        const argv_t argv = batch.argv(r);
        for (std::string_view a : argv) base[a.data() + a.size() - base] = '\0';
        run_request(c, argv);
        if (!client_accepts_output(c)) return at;
        at = r.end;
    }
    return at;
}

void consume_front(client *c, size_t n) {
    if (n == 0) return;
    size_t rest = c->inbuf_len - n;
    if (rest > 0) std::memmove(c->inbuf.data(), c->inbuf.data() + n, rest);
    c->inbuf_len = rest;
    c->inbuf[rest] = '\0';
    c->frame_need = c->frame_need > n ? c->frame_need - n : 0;
    c->no_newline_until = c->no_newline_until > n ? c->no_newline_until - n : 0;
}

}  // namespace

void process_client_data(client *c) {
    // A request known to be incomplete is not parsed again until enough
    // bytes have arrived to possibly finish it.
    if (c->inbuf_len < c->frame_need) return;
    c->frame_need = 0;
    size_t at = 0;  // consumed bytes; moved out of the buffer once, at the end
    crlf_hint hint;
    // Only the worker frames requests: the storage is reused from call to call.
    static arg_views args;
    static request_batch batch;
    // One lock for the whole burst instead of one per request: the handlers'
    // own guards then only count up a lock this thread already holds.
    server_lock lock(s_mutex);
    while (client_accepts_output(c) && at < c->inbuf_len) {
        std::string_view rest(c->inbuf.data() + at, c->inbuf_len - at);
        if (looks_like_http(rest)) {
            // The HTTP answer ends the connection; the buffer must start at
            // the request for the interface to read it. Its answer queues
            // behind the replies of the requests before it.
            consume_front(c, at);
            http_handle(c);
            return;
        }
        if (rest[0] == '*' && cut_batch(c, at, batch, args) > at) {
            const size_t next = run_batch(c, at, batch);
            if (next == at) break;
            at = next;
            continue;
        }
        size_t used = rest[0] == '*' ? handle_multibulk(c, at, args) : handle_inline(c, at, hint, args);
        if (used == 0) break;
        at += used;
    }
    if (c->fd >= 0) consume_front(c, at);
}

bool parse_strict_ll(std::string_view s, int64_t *out) {
    if (s.empty()) return false;
    bool negative = s[0] == '-';
    if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
    if (s.empty()) return false;
    // Accumulate the magnitude as unsigned so the most negative value fits.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        unsigned digit = unsigned(ch - '0');
        if (v > (limit - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = negative ? int64_t(0 - v) : int64_t(v);
    return true;
}

bool parse_strict_float(std::string_view s, double *out) {
    if (s.empty()) return false;
    std::string text(s);  // strtod needs a terminated text; s may hold a NUL
    if (text.size() != std::strlen(text.c_str())) return false;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') return false;
    if (std::isnan(v) || std::isinf(v)) return false;
    *out = v;
    return true;
}

}  // namespace tolve

// Request framing: cuts complete requests off the front of a client's input
// buffer, runs each through the dispatcher and drops the consumed bytes.
//
// Three forms share the port: multi-bulk requests ("*<n>" then n "$<len>"
// items), inline text lines, and HTTP requests, which are handed over to the
// HTTP interface through the hook it registered. The parser (parser.h) tells
// what the bytes hold; this file acts on it: a complete request runs, an
// incomplete one waits for more bytes with the buffer untouched, a malformed
// one closes the connection without a reply.
//
// Before a connection of a password-protected server has authenticated, its
// requests must stay small (request_limits): a stranger cannot make the
// server hold more than a few hundred KiB for it, because a request beyond
// the limits is refused as soon as its header line shows it, before any of
// its data is awaited.
#include "server/framing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "keyspace/prefetch.h"
#include "server/client.h"
#include "server/dispatch.h"
#include "server/mc_protocol.h"
#include "server/parser.h"
#include "server/reply.h"
#include "server/slowlog.h"
#include "server/state.h"

namespace tolve {

namespace {

// The registered HTTP interface, if any.
http_hook s_http_hook = {nullptr, nullptr};

bool is_http(std::string_view buf) { return s_http_hook.claims != nullptr && s_http_hook.claims(buf); }

// What one request may hold, and the line a request beyond it gets before
// the connection closes. Authenticated connections get the protocol's own
// limits.
struct request_limits {
    parse_limits parse;
    std::string_view refusal;
};

constexpr size_t kPreAuthMaxLine = 16 * 1024;
constexpr request_limits kAuthenticatedLimits{{}, kReplyRequestTooLarge};
constexpr request_limits kPreAuthLimits{{16, 16 * 1024, kPreAuthMaxLine, kPreAuthMaxLine}, kReplyNoAuth};

const request_limits &limits_for(const client *c) {
    return client_must_authenticate(c) ? kPreAuthLimits : kAuthenticatedLimits;
}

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
        size_t end;  // offset in the input buffer just past the request
    };
    std::vector<request> requests;
    arg_views args;

    void clear() {
        requests.clear();
        args.clear();
    }
    argv_t argv(const request &r) const { return argv_t(args).subspan(r.first_arg, r.arg_count); }
};

void run_request(client *c, argv_t argv) {
    dispatch_command(c, argv, false);
    flush_reply(c);
}

void refuse_request(client *c, const request_limits &limits) {
    client_send_direct(c, limits.refusal);
    client_close(c);
}

// Writes a NUL behind every argument, in the input buffer itself: the
// handlers may read each one as a C text. The byte behind an argument is
// never part of another one.
void terminate_in_place(client *c, argv_t argv) {
    char *base = c->inbuf.data();
    for (std::string_view a : argv) base[a.data() + a.size() - base] = '\0';
}

// Handles the multi-bulk request at offset `at`; returns the bytes consumed,
// or 0 when nothing was consumed (incomplete, or the client was closed).
size_t handle_multibulk(client *c, size_t at, arg_views &args) {
    const std::string_view buf(c->inbuf.data() + at, c->inbuf_len - at);
    const request_limits &limits = limits_for(c);
    const parse_result r = parse_multibulk(buf, args, limits.parse);
    switch (r.status) {
        case parse_status::need_more:
            c->frame_need = at + r.need;
            return 0;
        case parse_status::discard:
            return buf.size();
        case parse_status::malformed:
            client_close(c);
            return 0;
        case parse_status::too_large:
            refuse_request(c, limits);
            return 0;
        case parse_status::complete:
            break;
    }
    terminate_in_place(c, args);
    run_request(c, args);
    return client_accepts_output(c) ? r.consumed : 0;
}

// Offset in the input buffer from which it is known to hold no "\r\n"
// pair, for the duration of one process_client_data call; lets a pipeline of
// lines ended by a bare '\n' be cut without searching the rest each time.
struct crlf_hint {
    size_t none_from = SIZE_MAX;
};

size_t handle_inline(client *c, size_t at, crlf_hint &hint, arg_views &tokens) {
    const std::string_view buf(c->inbuf.data() + at, c->inbuf_len - at);
    // A line still waiting for its end is not searched again from its start
    // on every arrival.
    inline_scan scan;
    scan.newline_free = std::max(at, c->no_newline_until) - at;
    scan.crlf_free = hint.none_from <= at;
    const request_limits &limits = limits_for(c);
    const parse_result r = parse_inline(buf, tokens, scan, limits.parse);
    if (scan.crlf_free) hint.none_from = std::min(hint.none_from, at);
    if (r.status == parse_status::too_large) {
        refuse_request(c, limits);
        return 0;
    }
    if (r.status != parse_status::complete) {
        c->no_newline_until = at + scan.newline_free;
        return 0;
    }
    // The line is consumed either way; a blank one gets no reply.
    if (!tokens.empty()) {
        terminate_in_place(c, tokens);
        run_request(c, tokens);
    }
    return client_accepts_output(c) ? r.consumed : 0;
}

// Cuts up to kMaxBatch complete multi-bulk requests from offset `at`; stops
// at the first that is not complete (or not multi-bulk), which the caller
// then handles on its own. Returns the offset after the last one cut.
size_t cut_batch(const client *c, size_t at, request_batch &batch, arg_views &scratch) {
    batch.clear();
    // The limits as they stand before any request of the batch runs: one that
    // is refused under them is handled on its own, after the requests before
    // it (an AUTH among them) have run.
    const parse_limits &limits = limits_for(c).parse;
    while (batch.requests.size() < kMaxBatch && at < c->inbuf_len && c->inbuf[at] == '*') {
        const std::string_view buf(c->inbuf.data() + at, c->inbuf_len - at);
        const parse_result r = parse_multibulk(buf, scratch, limits);
        if (r.status != parse_status::complete) break;
        batch.requests.push_back({batch.args.size(), scratch.size(), at + r.consumed});
        batch.args.insert(batch.args.end(), scratch.begin(), scratch.end());
        at += r.consumed;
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
    for (const request_batch::request &r : batch.requests) {
        const argv_t argv = batch.argv(r);
        terminate_in_place(c, argv);
        run_request(c, argv);
        if (!client_accepts_output(c)) return at;
        at = r.end;
    }
    return at;
}

}  // namespace

void framing_consume_front(client *c, size_t n) {
    if (n == 0) return;
    size_t rest = c->inbuf_len - n;
    if (rest > 0) std::memmove(c->inbuf.data(), c->inbuf.data() + n, rest);
    c->inbuf_len = rest;
    c->inbuf[rest] = '\0';
    c->frame_need = c->frame_need > n ? c->frame_need - n : 0;
    c->no_newline_until = c->no_newline_until > n ? c->no_newline_until - n : 0;
}

void process_client_data(client *c) {
    if (c->memcached) return mc_process_client_data(c);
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
    slowlog_burst timing;
    while (client_accepts_output(c) && at < c->inbuf_len) {
        std::string_view rest(c->inbuf.data() + at, c->inbuf_len - at);
        if (is_http(rest)) {
            // The HTTP answer ends the connection; the buffer must start at
            // the request for the interface to read it. Its answer queues
            // behind the replies of the requests before it.
            framing_consume_front(c, at);
            s_http_hook.handle(c);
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
    if (c->fd >= 0) framing_consume_front(c, at);
}

http_hook_registration::http_hook_registration(const http_hook &hook) { s_http_hook = hook; }

}  // namespace tolve

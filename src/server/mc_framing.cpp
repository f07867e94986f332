// Framing of the memcached text protocol: cuts request lines (and the data
// blocks of storage commands) off a memcached connection's input, runs each
// through the memcached command table and drops the consumed bytes.
//
// Nothing is copied: tokens are views into the input buffer, replies go into
// s_rb and from there into the client's output queue, and a data block
// still arriving is waited for with frame_need, so the line is not cut
// again until its block can be complete.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "keyspace/clock.h"
#include "persistence/aof.h"
#include "server/client.h"
#include "server/framing.h"
#include "server/mc_protocol.h"
#include "server/reply.h"
#include "server/state.h"
#include "server/stats.h"

namespace tolve {

namespace {

// Before a connection of a password-protected server has authenticated, a
// line or data block may not hold more than this (the DAVU port's limit).
constexpr size_t kPreAuthMaxBytes = 16 * 1024;

std::vector<std::span<const mc_command_def>> &registered_families() {
    static std::vector<std::span<const mc_command_def>> families;
    return families;
}

// Built at the first lookup, after every family registered.
const std::unordered_map<std::string_view, const mc_command_def *> &command_index() {
    static const auto built = [] {
        std::unordered_map<std::string_view, const mc_command_def *> idx;
        for (std::span<const mc_command_def> family : registered_families())
            for (const mc_command_def &def : family) idx.emplace(def.name, &def);
        return idx;
    }();
    return built;
}

// Splits a line at spaces, as memcached does: runs of spaces separate, and
// every other byte (tabs too) belongs to a token.
void tokenize(std::string_view line, std::vector<std::string_view> &tokens) {
    tokens.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
}

// A line still without its end that may grow past kMcMaxLine: a get whose
// key list is long (memcached allows up to 100 leading spaces).
bool may_run_long(std::string_view buf) {
    size_t i = 0;
    while (i < buf.size() && i <= 100 && buf[i] == ' ') ++i;
    if (i > 100) return false;
    const std::string_view rest = buf.substr(i);
    return rest.starts_with("get ") || rest.starts_with("gets ");
}

void refuse_before_auth(client *c) {
    client_send_direct(c, kMcUnauthenticated);
    client_close(c);
}

void finish_request(client *c) {
    flush_reply(c);
    stats_count_command(current_time_ms());
}

// Handles the request at offset `at`; returns the bytes consumed, or 0 when
// it is not complete (or the client was closed).
size_t handle_request(client *c, size_t at, std::vector<std::string_view> &tokens) {
    const std::string_view buf(c->inbuf.data() + at, c->inbuf_len - at);
    const bool must_auth = client_must_authenticate(c);
    const size_t nl = buf.find('\n');
    if (nl == std::string_view::npos) {
        if (must_auth && buf.size() > kPreAuthMaxBytes) {
            refuse_before_auth(c);
        } else if (buf.size() > kMcMaxLine && !may_run_long(buf)) {
            client_close(c);  // as memcached: the connection ends without a reply
        } else {
            c->frame_need = c->inbuf_len + 1;
        }
        return 0;
    }
    std::string_view line = buf.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t consumed = nl + 1;
    tokenize(line, tokens);
    reply_begin(c);
    mc_request req{tokens, {}, false};
    const mc_command_def *def = tokens.empty() ? nullptr : mc_find_command(tokens[0]);
    if (must_auth && (def == nullptr || !(def->flags & kMcBeforeAuth))) {
        rb_write(kMcUnauthenticated);
        finish_request(c);
        return consumed;
    }
    if (def == nullptr) {
        rb_write(kMcError);
        finish_request(c);
        return consumed;
    }
    if (def->prepare != nullptr) {
        const mc_data_plan plan = def->prepare(c, req);
        if (plan.what == mc_data_plan::kind::swallow) c->mc_swallow = plan.length + 2;
        if (plan.what != mc_data_plan::kind::read) {
            finish_request(c);
            return consumed;
        }
        if (must_auth && plan.length > kPreAuthMaxBytes) {
            refuse_before_auth(c);
            return 0;
        }
        const size_t total = consumed + plan.length + 2;
        if (buf.size() < total) {
            reply_discard();
            c->frame_need = at + total;
            return 0;
        }
        req.data = buf.substr(consumed, plan.length);
        const bool chunk_ok = buf.substr(consumed + plan.length, 2) == "\r\n";
        consumed = total;
        if (!chunk_ok) {
            mc_reply(req, kMcBadChunk);
            finish_request(c);
            return consumed;
        }
    }
    const size_t mark = reply_size();
    def->handler(c, req);
    // A record the log could not take: memory and log disagree until the
    // log recovers, so the change is not acknowledged as done.
    if (aof_take_write_failure()) {
        reply_cut(mark);
        rb_write(kMcLogWriteFailed);
    }
    finish_request(c);
    return consumed;
}

}  // namespace

mc_command_family::mc_command_family(std::span<const mc_command_def> table) { registered_families().push_back(table); }

const mc_command_def *mc_find_command(std::string_view name) {
    const auto &idx = command_index();
    const auto it = idx.find(name);
    return it == idx.end() ? nullptr : it->second;
}

void mc_process_client_data(client *c) {
    if (c->inbuf_len < c->frame_need) return;
    c->frame_need = 0;
    // Only the worker frames requests: the storage is reused from call to call.
    static std::vector<std::string_view> tokens;
    server_lock lock(s_mutex);
    size_t at = 0;
    while (client_accepts_output(c) && at < c->inbuf_len) {
        if (c->mc_swallow > 0) {
            const size_t skip = std::min(c->mc_swallow, c->inbuf_len - at);
            c->mc_swallow -= skip;
            at += skip;
            continue;
        }
        const size_t used = handle_request(c, at, tokens);
        if (used == 0) break;
        at += used;
    }
    if (c->fd >= 0) framing_consume_front(c, at);
}

void mc_reply(const mc_request &req, std::string_view line) {
    if (!req.noreply) rb_write(line);
}

bool mc_take_noreply(mc_request &req) {
    if (req.tokens.size() < 2 || req.tokens.back() != "noreply") return false;
    req.noreply = true;
    return true;
}

bool mc_log_accepts_writes(const mc_request &req) {
    if (aof_accepts_writes()) return true;
    mc_reply(req, kMcLogFailing);
    return false;
}

namespace {

// The token as a C text for the libc parsers; false when it cannot be a
// number of any width memcached reads.
bool as_text(std::string_view token, char (&text)[32]) {
    if (token.empty() || token.size() >= sizeof text) return false;
    std::memcpy(text, token.data(), token.size());
    text[token.size()] = '\0';
    return true;
}

// The common case on every request line (flags, expiry, length): up to 18
// plain digits, which no libc parser could read differently and which fit
// every width below. Anything else takes the libc path, whose corners
// memcached shares.
bool plain_digits(std::string_view token, uint64_t *out) {
    if (token.empty() || token.size() > 18) return false;
    uint64_t v = 0;
    for (const char ch : token) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    *out = v;
    return true;
}

// memcached reads unsigned numbers with strtoul/strtoull, which take "-1"
// as the largest value; a minus sign before a value with the top bit set is
// refused, any other is let through as strtoull reads it.
bool parse_unsigned(std::string_view token, uint64_t *out) {
    if (plain_digits(token, out)) return true;
    char text[32];
    if (!as_text(token, text)) return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno == ERANGE || end == text || *end != '\0') return false;
    if (static_cast<long long>(v) < 0 && std::strchr(text, '-') != nullptr) return false;
    *out = v;
    return true;
}

}  // namespace

bool mc_parse_u32(std::string_view token, uint32_t *out) {
    uint64_t v = 0;
    if (!parse_unsigned(token, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool mc_parse_u64(std::string_view token, uint64_t *out) { return parse_unsigned(token, out); }

bool mc_parse_i32(std::string_view token, int32_t *out) {
    uint64_t plain = 0;
    if (plain_digits(token, &plain)) {
        *out = static_cast<int32_t>(static_cast<uint32_t>(plain));
        return true;
    }
    char text[32];
    if (!as_text(token, text)) return false;
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno == ERANGE || end == text || *end != '\0') return false;
    // memcached keeps the low 32 bits of a larger number, as a signed value.
    *out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
    return true;
}

bool mc_key_ok(std::string_view key) {
    if (key.empty() || key.size() > kMcMaxKey) return false;
    for (unsigned char ch : key)
        if (ch < 0x20 || ch == 0x7f) return false;
    return true;
}

}  // namespace tolve

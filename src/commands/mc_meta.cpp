// The memcached meta commands: mg (get), ms (set), md (delete), ma
// (arithmetic), mn (no-op) and me (debug), on the same records as the
// classic commands (memcached.cpp) and through the same shared steps
// (memcached.h), so a key reads, logs and replays the same whichever
// command wrote it.
//
// A meta reply is a two-letter code and the flags the request asked to see,
// in the order the request gave them: each handler walks the flag tokens
// once, in order, and a flag that changes the item (T, N) takes effect where
// it stands, so a t before a T reports the old time, as memcached does.
//
// memcached's per-item marks live in the record (keyspace.h): read since
// written (h), stale (X, set by md with I or an ms with I and an older CAS)
// and a recache token handed out (W to the one winner, Z to everyone after
// it, until the value changes). They are not logged: after a restart every
// item is fresh, as after a memcached restart.
//
// Where memcached changes an item and then answers an error (ma with an
// opaque token that is too long), every flag is checked before anything
// changes instead, so an error always means nothing was done.
#include <charconv>
#include <climits>
#include <cstdio>
#include <string>

#include "commands/mc_meta_flags.h"
#include "commands/memcached.h"
#include "keyspace/keyspace.h"
#include "server/base64.h"
#include "server/client.h"
#include "server/mc_protocol.h"
#include "server/reply.h"
#include "server/state.h"
#include "server/stats.h"

namespace tolve {

namespace {

constexpr std::string_view kGetTooManyFlags = "CLIENT_ERROR options flags are too long\r\n";
constexpr std::string_view kTooManyFlags = "CLIENT_ERROR options flags too long\r\n";
constexpr std::string_view kInvalidOrDuplicate = "CLIENT_ERROR invalid or duplicate flag\r\n";
constexpr std::string_view kBadSetMode = "CLIENT_ERROR invalid mode for ms M token\r\n";
constexpr std::string_view kBadArithMode = "CLIENT_ERROR invalid mode for ma M token\r\n";
constexpr std::string_view kNoMemoryForItem = "SERVER_ERROR Out of memory allocating new item\r\n";
constexpr std::string_view kDeltaNoMemory = "SERVER_ERROR out of memory\r\n";

// The meta commands differ in where their flags start and in how they word
// a flag that does not parse.
enum class meta_form { get, set, remove, arith };

// What reading a request line led to.
enum class line_read {
    ok,
    refused,  // answered; a data block (ms) is not expected
    swallow,  // answered (ms): its data block is skipped unread
};

void write_error(std::string_view message) {
    rb_write(message);
    rb_write("\r\n");
}

// An opaque token longer than memcached echoes: refused before anything
// changes.
bool opaque_too_long(const meta_flags &f) {
    for (std::string_view t : f.tokens)
        if (t[0] == 'O' && t.size() > kMetaMaxOpaqueToken) return true;
    return false;
}

// Reads "<cm> <key> [<datalen>] <flag>*" into f (and *datalen for ms),
// answering every refusal.
line_read read_meta_line(const mc_request &req, meta_form form, meta_flags &f, size_t *datalen = nullptr) {
    const mc_tokens t = req.tokens;
    if (t.size() < 2) {
        rb_write(kMcError);
        return line_read::refused;
    }
    if (!mc_key_ok(t[1]) || (form == meta_form::set && t.size() < 3)) {
        rb_write(kMcBadFormat);
        return line_read::refused;
    }
    if (t.size() > kMetaMaxTokens) {
        rb_write(form == meta_form::get ? kGetTooManyFlags : kTooManyFlags);
        return line_read::refused;
    }
    size_t first_flag = 2;
    if (form == meta_form::set) {
        int32_t length = 0;
        // The announced length must leave room for its "\r\n" in an int.
        if (!mc_parse_i32(t[2], &length) || length < 0 || length > INT32_MAX - 2) {
            rb_write(kMcBadFormat);
            return line_read::refused;
        }
        *datalen = size_t(length);
        first_flag = 3;
    }
    // From here on a refused ms still sends its block: it is swallowed.
    const line_read refused = form == meta_form::set ? line_read::swallow : line_read::refused;
    const std::string_view error = parse_meta_flags(t[1], t.subspan(first_flag), f);
    if (!error.empty()) {
        // md and ma word every flag fault alike.
        if (form == meta_form::remove || form == meta_form::arith) {
            rb_write(kInvalidOrDuplicate);
        } else {
            write_error(error);
        }
        return refused;
    }
    const bool mode_ok = form == meta_form::set ? std::string_view("\0EAPRS", 6).find(f.mode) != std::string_view::npos
                         : form == meta_form::arith
                             ? std::string_view("\0I+D-", 5).find(f.mode) != std::string_view::npos
                             : true;
    if (!mode_ok) {
        rb_write(form == meta_form::set ? kBadSetMode : kBadArithMode);
        return refused;
    }
    if (opaque_too_long(f)) {
        write_error(kErrMetaOpaqueTooLong);
        return refused;
    }
    return line_read::ok;
}

// ---- the reply line --------------------------------------------------------------

// One reply line under construction: the code, then " <flag><value>" for
// each flag reported.
class meta_line {
  public:
    explicit meta_line(std::string_view code) : text_(code) {}

    void number(char flag, uint64_t n) {
        mark(flag);
        append_number(n);
    }
    // " <n>": the size after "VA".
    void size(uint64_t n) {
        text_ += ' ';
        append_number(n);
    }
    void put(char flag, std::string_view value) {
        text_ += ' ';
        text_ += flag;
        text_ += value;
    }
    void mark(char flag) { put(flag, {}); }
    // The key, in base64 and then followed by the b flag when it is binary.
    void key(std::string_view bytes, bool binary) {
        if (!binary) return put('k', bytes);
        put('k', base64_encode(bytes));
        mark('b');
    }
    // The flags every reply echoes, hit or miss: the opaque token and the
    // key, binary as the request sent it unless the caller knows better.
    bool echo(const meta_flags &f, std::string_view token, bool binary_key) {
        if (token[0] == 'O') {
            text_ += ' ';
            text_ += token;
        } else if (token[0] == 'k') {
            key(f.key, binary_key);
        } else {
            return false;
        }
        return true;
    }
    bool echo(const meta_flags &f, std::string_view token) { return echo(f, token, f.base64_key); }
    void echo_all(const meta_flags &f) {
        for (std::string_view t : f.tokens) echo(f, t);
    }
    // Sends the line unless `quiet`; a value block follows when one is given.
    void send(bool quiet = false, const std::string_view *value = nullptr) {
        if (quiet) return;
        text_ += "\r\n";
        rb_write(text_);
        if (value) {
            rb_write(*value);
            rb_write("\r\n");
        }
    }

  private:
    void append_number(uint64_t n) {
        char digits[24];
        const char *end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        text_.append(digits, size_t(end - digits));
    }
    std::string text_;
};

// "VA <size>" when the value is asked for, else "HD".
meta_line hit_line(const meta_flags &f, size_t value_size) {
    if (!f.value) return meta_line("HD");
    meta_line line("VA");
    line.size(value_size);
    return line;
}

// Seconds of life left, -1 for none, as t reports it (rounded up, so a
// fresh T30 reads 30).
void put_ttl(meta_line &line, const dict_entry *e, int64_t now_ms) {
    if (e->expire_at_ms <= 0) return line.put('t', "-1");
    const int64_t left = e->expire_at_ms - now_ms;
    line.number('t', left <= 0 ? 0 : uint64_t(left + 999) / 1000);
}

// The expiry a T or N token asks for, applied to e where it stands in the
// request; one that has passed already is remembered and carried out (the
// key deleted) once the reply is built.
struct expiry_change {
    bool changed = false;
    bool expired = false;

    void apply(dict_entry *e, int32_t exptime, int64_t now_ms) {
        const int64_t at = mc_expiry_at(exptime, now_ms);
        changed = true;
        expired = at == kMcExpiredNow;
        entry_set_expire(s_dict, e, expired ? now_ms : at);
    }
    // Logs the expiry left on key (or deletes it).
    void finish_locked(std::string_view key, dict_entry *e) const {
        if (expired) return mc_delete_logged_locked(key);
        if (changed) mc_touch_locked(key, e, e->expire_at_ms);
    }
};

// A key of another kind is no item to memcached: the lookup misses it, and
// other_kind tells it apart. No access is recorded.
dict_entry *peek_value_locked(std::string_view key, bool *other_kind) {
    dict_entry *e = find_entry_untouched(s_dict, key);
    *other_kind = e != nullptr && e->type != TYPE_STRING;
    return *other_kind ? nullptr : e;
}

// The record's CAS for a comparison. A record whose CAS was never handed
// out gets one now, so that no number a client sends can match it.
uint64_t current_cas(dict_entry *&e) { return entry_cas(s_dict, e); }

// ---- mg ------------------------------------------------------------------------------

void cmd_mg(client *, mc_request &req) {
    meta_flags f;
    if (read_meta_line(req, meta_form::get, f) != line_read::ok) return;
    if ((f.vivify || f.has_ttl) && !mc_log_accepts_writes(req)) return;
    server_lock lock(s_mutex);
    const int64_t now = current_time_ms();
    const uint64_t expired_before = expired_keys(s_dict);
    bool other_kind = false;
    dict_entry *e = peek_value_locked(f.key, &other_kind);
    ++(e ? s_dict->hits : s_dict->misses);

    // N makes an empty item of a missing key, for the winner to fill; it
    // never replaces a value of another kind.
    bool created = false;
    if (e == nullptr && f.vivify && !other_kind) {
        if (!mc_store_value_locked(f.key, {}, 0, 0)) return rb_write(kNoMemoryForItem);
        e = find_entry_untouched(s_dict, f.key);
        created = e != nullptr;
    }
    // As memcached counts: a hit that sets a time is a touch, anything
    // else a get, where an item N just made counts as a hit.
    memcached_counters &counts = s_mc_counts;
    if (e != nullptr && !created && f.has_ttl) {
        ++counts.cmd_touch;
        ++counts.touch_hits;
    } else {
        ++counts.cmd_get;
        ++(e ? counts.get_hits : counts.get_misses);
        if (!e && expired_keys(s_dict) != expired_before) ++counts.get_expired;
    }
    if (e == nullptr) {
        meta_line miss("EN");
        miss.echo_all(f);
        return miss.send(f.quiet);
    }

    const int64_t previous_access = e->last_access_ms;
    const bool fetched_before = e->item_fetched;
    meta_line line = hit_line(f, entry_string(e).size());
    expiry_change expiry;
    bool won = false;
    for (std::string_view t : f.tokens) {
        // mg names the key as it was stored, as memcached remembers it.
        if (line.echo(f, t, e->item_key_binary)) continue;
        switch (t[0]) {
            case 'T':
                expiry.apply(e, f.ttl, now);
                break;
            case 'N':
                if (created) {
                    expiry.apply(e, f.vivify_ttl, now);
                    won = true;
                }
                break;
            case 'R': {
                // Less life left than the token says: this reader recaches.
                const int64_t limit = mc_expiry_at(f.recache_ttl, now);
                if (!e->item_token_sent && !created && e->expire_at_ms > 0 && e->expire_at_ms < limit) won = true;
                break;
            }
            case 's':
                line.number('s', entry_string(e).size());
                break;
            case 't':
                put_ttl(line, e, now);
                break;
            case 'c':
                line.number('c', current_cas(e));
                break;
            case 'f':
                line.number('f', entry_client_flags(e));
                break;
            case 'l':
                line.number('l', uint64_t(now > previous_access ? (now - previous_access) / 1000 : 0));
                break;
            case 'h':
                line.number('h', fetched_before ? 1 : 0);
                break;
            default:
                break;
        }
    }
    // Z before W, so that one reply never carries both.
    if (e->item_token_sent) line.mark('Z');
    if (e->item_stale) {
        line.mark('X');
        if (!e->item_token_sent) won = true;
    }
    if (won) {
        line.mark('W');
        e->item_token_sent = 1;
    }
    if (!f.no_bump) {
        entry_touch(s_dict, e, now);
        e->item_fetched = 1;
    }
    const std::string_view value = entry_string(e);
    line.send(false, f.value ? &value : nullptr);
    // An item N made was logged when it was stored; its time follows.
    expiry.finish_locked(f.key, e);
}

// ---- ms ------------------------------------------------------------------------------

enum class store_mode { set, add, append, prepend, replace, cas };

store_mode mode_of(const meta_flags &f) {
    store_mode m = store_mode::set;
    switch (f.mode) {
        case 'E':
            m = store_mode::add;
            break;
        case 'A':
            m = store_mode::append;
            break;
        case 'P':
            m = store_mode::prepend;
            break;
        case 'R':
            m = store_mode::replace;
            break;
        default:
            break;
    }
    // A CAS turns set and replace into a compare-and-swap; add ignores it,
    // and append and prepend check it themselves.
    if (f.has_cas && (m == store_mode::set || m == store_mode::replace)) m = store_mode::cas;
    return m;
}

mc_data_plan prepare_ms(client *, mc_request &req) {
    meta_flags f;
    size_t length = 0;
    const line_read read = read_meta_line(req, meta_form::set, f, &length);
    if (read == line_read::refused) return {};
    const mc_data_plan swallow{mc_data_plan::kind::swallow, length};
    if (read == line_read::swallow || !mc_log_accepts_writes(req)) return swallow;
    server_lock lock(s_mutex);
    const store_mode mode = mode_of(f);
    const bool concat = mode == store_mode::append || mode == store_mode::prepend;
    if (length > s_memcached_max_item_bytes) {
        ++s_mc_counts.store_too_large;
        rb_write(kTooLarge);
        // As the classic set: a value that cannot be stored leaves no stale
        // one behind. The other modes keep what is there.
        if (mode == store_mode::set) mc_delete_logged_locked(f.key);
        return swallow;
    }
    const key_write w = concat ? key_write{TYPE_STRING, length, 0, false} : string_write(length);
    if (!would_fit(s_dict, f.key, w)) {
        ++s_mc_counts.store_no_memory;
        rb_write(kOutOfMemory);
        if (mode == store_mode::set) mc_delete_logged_locked(f.key);
        return swallow;
    }
    return {mc_data_plan::kind::read, length};
}

// How a supplied CAS compares with the item's.
enum class cas_check { none, match, stale, mismatch };

cas_check compare_cas(const meta_flags &f, dict_entry *&e) {
    // C0 is no comparison, as memcached reads it.
    if (!f.has_cas || f.cas == 0) return cas_check::none;
    const uint64_t current = current_cas(e);
    if (current == f.cas) return cas_check::match;
    return f.invalidate && f.cas < current ? cas_check::stale : cas_check::mismatch;
}

// The outcome of one ms, as its two-letter code or an error line.
struct store_outcome {
    std::string_view code;   // "HD", "NS", "EX", "NF"; empty with `error`
    std::string_view error;  // a whole error line
};

store_outcome store_meta_locked(const mc_request &req, const meta_flags &f) {
    bool other_kind = false;
    dict_entry *e = mc_find_value_locked(f.key, &other_kind);
    const store_mode mode = mode_of(f);
    int64_t at = f.has_ttl ? mc_expiry_at(f.ttl, current_time_ms()) : 0;
    bool mark_stale = false;
    bool token_sent = false;
    switch (mode) {
        case store_mode::set:
            break;
        case store_mode::add:
            if (e || other_kind) return {"NS", {}};
            break;
        case store_mode::replace:
            if (!e && !other_kind) return {"NS", {}};
            break;
        case store_mode::append:
        case store_mode::prepend: {
            if (other_kind) return {{}, kWrongKind};
            if (!e) return {"NS", {}};
            const cas_check cas = compare_cas(f, e);
            if (cas != cas_check::none && cas != cas_check::match) return {"EX", {}};
            const std::string_view line = mc_concat_locked(req, f.key, mode == store_mode::append);
            if (line == "STORED\r\n") return {"HD", {}};
            if (line == "NOT_STORED\r\n") return {"NS", {}};
            return {{}, line};
        }
        case store_mode::cas:
            if (other_kind) return {{}, kWrongKind};
            if (!e) {
                ++s_mc_counts.cas_misses;
                return {"NF", {}};
            }
            switch (compare_cas(f, e)) {
                case cas_check::match:
                    break;
                case cas_check::stale:
                    // An older CAS with I: the value goes in, marked stale,
                    // with the item's time to live and its recache token.
                    at = e->expire_at_ms;
                    mark_stale = true;
                    token_sent = e->item_token_sent;
                    break;
                default:
                    ++s_mc_counts.cas_badval;
                    return {"EX", {}};
            }
            ++s_mc_counts.cas_hits;
            break;
    }
    if (!mc_store_value_locked(f.key, req.data, f.client_flags, at)) return {{}, kOutOfMemory};
    if (dict_entry *stored = find_entry_untouched(s_dict, f.key)) {
        stored->item_key_binary = f.base64_key;
        if (mark_stale) {
            stored->item_stale = 1;
            stored->item_token_sent = token_sent;
        }
    }
    return {"HD", {}};
}

void cmd_ms(client *, mc_request &req) {
    meta_flags f;
    size_t length = 0;
    if (read_meta_line(req, meta_form::set, f, &length) != line_read::ok) return;
    server_lock lock(s_mutex);
    ++s_mc_counts.cmd_set;
    const store_outcome out = store_meta_locked(req, f);
    if (!out.error.empty()) return rb_write(out.error);
    const bool stored = out.code == "HD";
    meta_line line(out.code);
    for (std::string_view t : f.tokens) {
        if (line.echo(f, t) || t[0] != 'c') continue;
        dict_entry *e = stored ? mc_find_value_locked(f.key) : nullptr;
        line.number('c', e ? current_cas(e) : 0);
    }
    line.send(f.quiet && stored);
}

// ---- md ------------------------------------------------------------------------------

void cmd_md(client *, mc_request &req) {
    meta_flags f;
    if (read_meta_line(req, meta_form::remove, f) != line_read::ok) return;
    if (!mc_log_accepts_writes(req)) return;
    server_lock lock(s_mutex);
    bool other_kind = false;
    dict_entry *e = mc_find_value_locked(f.key, &other_kind);
    std::string_view code = "HD";
    if (e == nullptr && (!other_kind || f.has_cas || f.invalidate)) {
        // A value of another kind has no CAS to compare and cannot be
        // marked stale; a plain md removes it, as delete does.
        ++s_mc_counts.delete_misses;
        code = "NF";
    } else if (e != nullptr && f.has_cas && current_cas(e) != f.cas) {
        code = "EX";
    } else if (e != nullptr && f.invalidate) {
        // The item stays, stale, with a new CAS; the next reader wins the
        // recache.
        expiry_change expiry;
        if (f.has_ttl) expiry.apply(e, f.ttl, current_time_ms());
        e->item_stale = 1;
        e->item_token_sent = 0;
        if (!entry_renew_cas(s_dict, e)) return rb_write(kOutOfMemory);
        expiry.finish_locked(f.key, e);
    } else {
        mc_delete_logged_locked(f.key);
        ++s_mc_counts.delete_hits;
    }
    meta_line line(code);
    line.echo_all(f);
    line.send(f.quiet && code == "HD");
}

// ---- ma ------------------------------------------------------------------------------

void cmd_ma(client *, mc_request &req) {
    meta_flags f;
    if (read_meta_line(req, meta_form::arith, f) != line_read::ok) return;
    if (!mc_log_accepts_writes(req)) return;
    const bool incr = f.mode != 'D' && f.mode != '-';
    server_lock lock(s_mutex);
    memcached_counters &counts = s_mc_counts;
    bool other_kind = false;
    dict_entry *e = mc_find_value_locked(f.key, &other_kind);
    if (other_kind) return rb_write(kNonNumeric);
    bool created = false;
    uint64_t value = 0;
    if (e == nullptr && f.vivify) {
        // Created holding the initial value; the delta is not applied.
        char digits[24];
        const char *end = std::to_chars(digits, digits + sizeof digits, f.initial).ptr;
        if (!mc_store_value_locked(f.key, std::string_view(digits, size_t(end - digits)), 0, 0))
            return rb_write(kNoMemoryForItem);
        e = mc_find_value_locked(f.key);
        created = true;
        value = f.initial;
    } else if (e == nullptr) {
        ++(incr ? counts.incr_misses : counts.decr_misses);
        meta_line miss("NF");
        miss.echo_all(f);
        return miss.send();
    } else {
        if (entry_string(e).empty()) return rb_write(kNonNumeric);
        // C0 is no comparison, as memcached reads it.
        if (f.has_cas && f.cas != 0 && current_cas(e) != f.cas) {
            meta_line exists("EX");
            exists.echo_all(f);
            return exists.send();
        }
        const mc_delta_result done = mc_apply_delta_locked(e, incr, f.delta, &value);
        if (done == mc_delta_result::non_numeric) return rb_write(kNonNumeric);
        ++(incr ? counts.incr_hits : counts.decr_hits);
        if (done == mc_delta_result::no_memory) return rb_write(kDeltaNoMemory);
    }
    char digits[24];
    const std::string_view number(digits, size_t(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
    meta_line line = hit_line(f, number.size());
    if (e == nullptr) {  // evicted by its own store: nothing left to report on
        line.echo_all(f);
        return line.send(f.quiet && !created, f.value ? &number : nullptr);
    }
    const int64_t now = current_time_ms();
    expiry_change expiry;
    for (std::string_view t : f.tokens) {
        if (line.echo(f, t)) continue;
        switch (t[0]) {
            case 'c':
                line.number('c', current_cas(e));
                break;
            case 't':
                put_ttl(line, e, now);
                break;
            case 'T':
                expiry.apply(e, f.ttl, now);
                break;
            case 'N':
                if (created) expiry.apply(e, f.vivify_ttl, now);
                break;
            default:
                break;
        }
    }
    // q hides the answer of a delta applied, not of an item just made.
    line.send(f.quiet && !created, f.value ? &number : nullptr);
    if (expiry.expired) return mc_delete_logged_locked(f.key);
    mc_log_value_locked(f.key, e);
}

// ---- mn, me ----------------------------------------------------------------------------

void cmd_mn(client *, mc_request &) { rb_write("MN\r\n"); }

// "me <key> [b]": what the server knows of one item, as key=value pairs,
// the key named as it was stored. Tolve keeps every item in one class
// (cls=1); size is what the record costs in used_memory.
void cmd_me(client *, mc_request &req) {
    const mc_tokens t = req.tokens;
    if (t.size() < 2 || !mc_key_ok(t[1])) return rb_write(kMcBadFormat);
    const bool base64 = t.size() >= 3 && t[2] == "b";
    std::string key(t[1]);
    if (base64) {
        auto decoded = base64_decode_lenient(t[1]);
        if (!decoded) return rb_write(kMcBadFormat);
        key = std::move(*decoded);
    }
    server_lock lock(s_mutex);
    bool other_kind = false;
    dict_entry *e = peek_value_locked(key, &other_kind);
    if (e == nullptr) return rb_write("EN\r\n");
    const int64_t now = current_time_ms();
    const int64_t exp = e->expire_at_ms <= 0 ? -1 : (e->expire_at_ms - now + 999) / 1000;
    const uint64_t cas = current_cas(e);
    char tail[192];
    const int n = std::snprintf(tail, sizeof tail, " exp=%lld la=%lld cas=%llu fetch=%s cls=1 size=%llu\r\n",
                                static_cast<long long>(exp),
                                static_cast<long long>(now > e->last_access_ms ? (now - e->last_access_ms) / 1000 : 0),
                                static_cast<unsigned long long>(cas), e->item_fetched ? "yes" : "no",
                                static_cast<unsigned long long>(entry_charge(e)));
    rb_write("ME ");
    rb_write(e->item_key_binary ? base64_encode(key) : key);
    rb_write(std::string_view(tail, size_t(n)));
}

constexpr mc_command_def kMetaCommands[] = {
    {"mg", cmd_mg}, {"ms", cmd_ms, prepare_ms}, {"md", cmd_md}, {"ma", cmd_ma}, {"mn", cmd_mn}, {"me", cmd_me},
};

const mc_command_family kRegistered{kMetaCommands};

}  // namespace

}  // namespace tolve

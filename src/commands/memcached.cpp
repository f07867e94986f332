// The classic memcached text commands (get ... quit) on the keyspace DAVU
// serves: a key set here is a string there, and the other way round.
//
// Memcached sees only strings: a key of another kind reads as a miss, set
// replaces it as DAVU SET would, and the commands that would read it as a
// value (append, prepend, incr, decr, cas) answer a CLIENT_ERROR line and
// leave it alone. The client flags and the CAS live in the string's record
// (keyspace.h, string_meta); any change of the value resets the flags to 0
// and gives a fresh CAS, so a DAVU write is seen by the next cas.
//
// Every change is logged as the state it left: "SET key value", then
// "CLIENTFLAGS key flags" when the flags are not 0 and "PEXPIREAT key ms"
// when the key expires, as one batch (an append as APPEND, so a long value
// is not written again). CLIENTFLAGS is a record only the replay runs.
#include "commands/memcached.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/args.h"
#include "keyspace/keyspace.h"
#include "persistence/aof.h"
#include "server/client.h"
#include "server/loop.h"
#include "server/mc_protocol.h"
#include "server/stats.h"

namespace tolve {

namespace {

constexpr std::string_view kBadDelete = "CLIENT_ERROR bad command line format.  Usage: delete <key> [noreply]\r\n";
constexpr std::string_view kAuthUser = "default";

memcached_counters &s_counts = s_mc_counts;

}  // namespace

// ---- shared steps --------------------------------------------------------------

int64_t mc_expiry_at(int32_t exptime, int64_t now_ms) {
    if (exptime == 0) return 0;
    if (exptime < 0) return kMcExpiredNow;
    if (exptime <= kMaxRelativeExpiry) return now_ms + int64_t{exptime} * 1000;
    const int64_t at = int64_t{exptime} * 1000;
    return at <= now_ms ? kMcExpiredNow : at;
}

dict_entry *mc_find_value_locked(std::string_view key, bool *other_kind) {
    dict_entry *e = find_entry(s_dict, key);
    const bool other = e != nullptr && e->type != TYPE_STRING;
    if (other_kind) *other_kind = other;
    return other ? nullptr : e;
}

// Logs the state a write left key in: its value, its flags, its expiry.
void mc_log_value_locked(std::string_view key, const dict_entry *e) {
    if (!aof_is_open()) return;
    const std::string_view value = entry_string(e);
    const std::string flags = std::to_string(entry_client_flags(e));
    const std::string at = std::to_string(e->expire_at_ms);
    const std::string_view set[] = {"SET", key, value};
    const std::string_view flag_record[] = {"CLIENTFLAGS", key, flags};
    const std::string_view expiry[] = {"PEXPIREAT", key, at};
    aof_args records[3] = {set};
    size_t n = 1;
    if (entry_client_flags(e) != 0) records[n++] = flag_record;
    if (e->expire_at_ms > 0) records[n++] = expiry;
    aof_write_records(std::span<const aof_args>(records, n));
}

void mc_delete_logged_locked(std::string_view key) {
    if (key_delete(s_dict, key)) log_command_locked({"DEL", key});
}

// Stores value under key with flags and an absolute expiry, replacing any
// kind, and logs it; an expiry that has passed deletes the key instead.
// False when memory is short.
bool mc_store_value_locked(std::string_view key, std::string_view value, uint32_t flags, int64_t at_ms) {
    if (at_ms == kMcExpiredNow) {
        mc_delete_logged_locked(key);
        return true;
    }
    const dict_entry *e = store_string_flagged(s_dict, key, value, at_ms, flags);
    // Null: memory was short (the key is as it was), or the store's own
    // eviction pass removed it, which counts as stored, as for DAVU writes.
    if (e == nullptr) return !key_exists(s_dict, key);
    ++s_counts.total_items;
    mc_log_value_locked(key, e);
    return true;
}

namespace {

// A space and a number in decimal.
struct spaced_number {
    char text[24];
    size_t size;
    explicit spaced_number(uint64_t n) {
        text[0] = ' ';
        size = size_t(std::to_chars(text + 1, text + sizeof text, n).ptr - text);
    }
    std::string_view view() const { return {text, size}; }
};

// The "VALUE" lines of one hit. Asking for the CAS may move the record.
void reply_value_locked(std::string_view key, dict_entry *&e, bool with_cas) {
    const uint64_t cas = with_cas ? entry_cas(s_dict, e) : 0;
    const std::string_view value = entry_string(e);
    rb_write("VALUE ");
    rb_write(key);
    rb_write(spaced_number(entry_client_flags(e)).view());
    rb_write(spaced_number(value.size()).view());
    if (with_cas) rb_write(spaced_number(cas).view());
    rb_write("\r\n");
    rb_write(value);
    rb_write("\r\n");
}

// A lookup for a read, counted as memcached counts it: as a get, or (gat,
// gats) as a touch only.
dict_entry *read_counted_locked(std::string_view key, bool touch) {
    const uint64_t expired_before = expired_keys(s_dict);
    dict_entry *e = mc_find_value_locked(key);
    ++(e ? s_dict->hits : s_dict->misses);
    if (e != nullptr) e->item_fetched = 1;
    if (touch) {
        ++s_counts.cmd_touch;
        ++(e ? s_counts.touch_hits : s_counts.touch_misses);
        return e;
    }
    ++s_counts.cmd_get;
    ++(e ? s_counts.get_hits : s_counts.get_misses);
    if (!e && expired_keys(s_dict) != expired_before) ++s_counts.get_expired;
    return e;
}

// ---- retrieval -----------------------------------------------------------------

// What gat and gats do to each key they find: give it the expiry `at`
// (0: none, kMcExpiredNow: gone after this read).
struct touch_plan {
    bool touch = false;
    int64_t at = 0;
};

}  // namespace

void mc_touch_locked(std::string_view key, dict_entry *e, int64_t at) {
    if (at == kMcExpiredNow) {
        mc_delete_logged_locked(key);
    } else if (at == 0) {
        if (e->expire_at_ms > 0) log_command_locked({"PERSIST", key});
        entry_set_expire(s_dict, e, 0);
    } else {
        entry_set_expire(s_dict, e, at);
        log_command_locked({"PEXPIREAT", key, std::to_string(at)});
    }
}

namespace {

// get/gets/gat/gats: keys from `first`, each hit as VALUE lines, then END.
// A key memcached refuses replaces the whole reply by the error line.
// (memcached also drops the replies of earlier pipelined requests it has
// not sent yet; here they stay, so a client never loses count.)
void reply_values(mc_request &req, size_t first, bool with_cas, touch_plan touch = {}) {
    if (req.tokens.size() <= first && !touch.touch) return rb_write(kMcError);
    server_lock lock(s_mutex);
    const size_t mark = reply_size();
    for (size_t i = first; i < req.tokens.size(); ++i) {
        const std::string_view key = req.tokens[i];
        if (!mc_key_ok(key)) {
            reply_cut(mark);
            return rb_write(kMcBadFormat);
        }
        dict_entry *e = read_counted_locked(key, touch.touch);
        if (e == nullptr) continue;
        reply_value_locked(key, e, with_cas);
        if (touch.touch) mc_touch_locked(key, e, touch.at);
    }
    rb_write(kEnd);
}

void cmd_get(client *, mc_request &req) { reply_values(req, 1, false); }
void cmd_gets(client *, mc_request &req) { reply_values(req, 1, true); }

// gat/gats <exptime> <key>*
void reply_touched_values(mc_request &req, bool with_cas) {
    if (req.tokens.size() < 2) return rb_write(kMcError);
    int32_t exptime = 0;
    if (!mc_parse_i32(req.tokens[1], &exptime)) return rb_write(kBadExptime);
    if (!mc_log_accepts_writes(req)) return;
    reply_values(req, 2, with_cas, {true, mc_expiry_at(exptime, current_time_ms())});
}

void cmd_gat(client *, mc_request &req) { reply_touched_values(req, false); }
void cmd_gats(client *, mc_request &req) { reply_touched_values(req, true); }

// ---- storage -------------------------------------------------------------------

enum class store_mode { set, add, replace, append, prepend, cas };

// The line of a storage command, read once by prepare and again by the handler.
struct store_line {
    std::string_view key;
    uint32_t flags = 0;
    int32_t exptime = 0;
    int32_t length = 0;
    uint64_t cas = 0;
};

// Reads "<cmd> <key> <flags> <exptime> <bytes> [<cas>] [noreply]"; false
// after the refusal was answered (tokens beyond the form: ERROR).
bool read_store_line(mc_request &req, store_mode mode, store_line &line) {
    const size_t need = mode == store_mode::cas ? 6 : 5;
    const size_t n = req.tokens.size();
    if (n != need && n != need + 1) {
        rb_write(kMcError);
        return false;
    }
    mc_take_noreply(req);
    line.key = req.tokens[1];
    const bool ok = mc_key_ok(line.key) && mc_parse_u32(req.tokens[2], &line.flags) &&
                    mc_parse_i32(req.tokens[3], &line.exptime) && mc_parse_i32(req.tokens[4], &line.length) &&
                    (mode != store_mode::cas || mc_parse_u64(req.tokens[5], &line.cas)) && line.length >= 0;
    if (!ok) mc_reply(req, kMcBadFormat);
    return ok;
}

mc_data_plan prepare_store(mc_request &req, store_mode mode) {
    store_line line;
    if (!read_store_line(req, mode, line)) return {};
    const size_t length = size_t(line.length);
    const mc_data_plan swallow{mc_data_plan::kind::swallow, length};
    if (!mc_log_accepts_writes(req)) return swallow;
    server_lock lock(s_mutex);
    if (length > s_memcached_max_item_bytes) {
        ++s_counts.store_too_large;
        mc_reply(req, kTooLarge);
        // As memcached: a set that cannot be stored leaves no stale value behind.
        if (mode == store_mode::set) mc_delete_logged_locked(line.key);
        return swallow;
    }
    const key_write w = mode == store_mode::append || mode == store_mode::prepend
                            ? key_write{TYPE_STRING, length, 0, false}
                            : string_write(length);
    if (!would_fit(s_dict, line.key, w)) {
        ++s_counts.store_no_memory;
        mc_reply(req, kOutOfMemory);
        if (mode == store_mode::set) mc_delete_logged_locked(line.key);
        return swallow;
    }
    return {mc_data_plan::kind::read, length};
}

// append/prepend: the old value keeps its flags and expiry.
std::string_view concat_locked(const mc_request &req, std::string_view key, bool at_end) {
    bool other_kind = false;
    dict_entry *e = mc_find_value_locked(key, &other_kind);
    if (other_kind) return kWrongKind;
    if (e == nullptr) return kNotStored;
    const uint32_t flags = entry_client_flags(e);
    if (at_end) {
        if (!string_append(s_dict, key, req.data).ok()) return kOutOfMemory;
    } else {
        std::string joined;
        joined.reserve(req.data.size() + entry_string(e).size());
        joined.append(req.data).append(entry_string(e));
        if (!string_assign(s_dict, e, joined.data(), joined.size())) return kOutOfMemory;
    }
    e = mc_find_value_locked(key);
    if (e == nullptr) return kStored;  // evicted
    if (!entry_set_client_flags(s_dict, e, flags)) return kOutOfMemory;
    if (at_end && aof_is_open()) {
        const std::string flag_text = std::to_string(flags);
        const std::string_view append[] = {"APPEND", key, req.data};
        const std::string_view flag_record[] = {"CLIENTFLAGS", key, flag_text};
        const aof_args records[] = {append, flag_record};
        aof_write_records(std::span<const aof_args>(records, flags != 0 ? 2 : 1));
    } else if (!at_end) {
        mc_log_value_locked(key, e);
    }
    return kStored;
}

std::string_view store_locked(const mc_request &req, store_mode mode, const store_line &line) {
    if (mode == store_mode::append || mode == store_mode::prepend)
        return concat_locked(req, line.key, mode == store_mode::append);
    bool other_kind = false;
    dict_entry *e = mode == store_mode::set ? nullptr : mc_find_value_locked(line.key, &other_kind);
    switch (mode) {
        case store_mode::add:
            if (e || other_kind) return kNotStored;
            break;
        case store_mode::replace:
            if (!e && !other_kind) return kNotStored;
            break;
        case store_mode::cas:
            if (other_kind) return kWrongKind;
            if (!e) {
                ++s_counts.cas_misses;
                return kNotFound;
            }
            if (entry_cas(s_dict, e) != line.cas) {
                ++s_counts.cas_badval;
                return kExists;
            }
            ++s_counts.cas_hits;
            break;
        default:
            break;
    }
    const int64_t at = mc_expiry_at(line.exptime, current_time_ms());
    return mc_store_value_locked(line.key, req.data, line.flags, at) ? kStored : kOutOfMemory;
}

void run_store(mc_request &req, store_mode mode) {
    store_line line;
    if (!read_store_line(req, mode, line)) return;
    server_lock lock(s_mutex);
    ++s_counts.cmd_set;
    mc_reply(req, store_locked(req, mode, line));
}

// One prepare step and one handler per mode, for the table.
template <store_mode M>
mc_data_plan prepare_mode(client *, mc_request &req) {
    return prepare_store(req, M);
}
template <store_mode M>
void run_mode(client *, mc_request &req) {
    run_store(req, M);
}

// ---- authentication ----------------------------------------------------------------

// Before a password-protected connection has authenticated, a set is the
// credentials: its data block "<user> <password>", with the user "default".
mc_data_plan prepare_auth(client *c, mc_request &req) {
    if (!client_must_authenticate(c)) return prepare_store(req, store_mode::set);
    store_line line;
    if (!read_store_line(req, store_mode::set, line)) return {};
    return {mc_data_plan::kind::read, size_t(line.length)};
}

void cmd_set_or_auth(client *c, mc_request &req) {
    if (!client_must_authenticate(c)) return run_store(req, store_mode::set);
    server_lock lock(s_mutex);
    ++s_counts.auth_cmds;
    const size_t space = req.data.find(' ');
    const bool ok = space != std::string_view::npos && req.data.substr(0, space) == kAuthUser &&
                    password_matches(req.data.substr(space + 1));
    if (!ok) {
        ++s_counts.auth_errors;
        rb_write(kMcUnauthenticated);
        return;
    }
    c->authenticated = 1;
    rb_write(kStored);
}

// ---- changes in place -------------------------------------------------------------

void cmd_delete(client *, mc_request &req) {
    const size_t n = req.tokens.size();
    mc_take_noreply(req);
    // "delete <key> [0] [noreply]": a time other than 0 is refused.
    const bool shape_ok =
        n == 2 || (n == 3 && (req.noreply || req.tokens[2] == "0")) || (n == 4 && req.noreply && req.tokens[2] == "0");
    if (n > 4 || n < 2) return rb_write(kMcError);
    if (!shape_ok) return mc_reply(req, kBadDelete);
    if (!mc_key_ok(req.tokens[1])) return mc_reply(req, kMcBadFormat);
    if (!mc_log_accepts_writes(req)) return;
    server_lock lock(s_mutex);
    const bool deleted = key_delete(s_dict, req.tokens[1]);
    ++(deleted ? s_counts.delete_hits : s_counts.delete_misses);
    if (deleted) log_command_locked({"DEL", req.tokens[1]});
    mc_reply(req, deleted ? kDeleted : kNotFound);
}

}  // namespace

// The unsigned number a value holds, read as memcached reads it: strtoull
// from the start (leading white space and a '+' allowed), and the byte
// after the digits must end the value or be white space; what follows that
// is not looked at. A '-' before a number that wraps is refused.
bool mc_read_counter(std::string_view value, uint64_t *out) {
    const std::string text(value);  // the value's own zero byte may be past a short view
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno == ERANGE || end == text.c_str()) return false;
    if (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end))) return false;
    if (static_cast<long long>(v) < 0 && text.find('-') < size_t(end - text.c_str())) return false;
    *out = v;
    return true;
}

namespace {

void run_delta(mc_request &req, bool incr) {
    const size_t n = req.tokens.size();
    if (n != 3 && n != 4) return rb_write(kMcError);
    mc_take_noreply(req);
    const std::string_view key = req.tokens[1];
    if (!mc_key_ok(key)) return mc_reply(req, kMcBadFormat);
    uint64_t delta = 0;
    if (!mc_parse_u64(req.tokens[2], &delta)) return mc_reply(req, kBadDelta);
    if (!mc_log_accepts_writes(req)) return;
    server_lock lock(s_mutex);
    bool other_kind = false;
    dict_entry *e = mc_find_value_locked(key, &other_kind);
    if (other_kind) return mc_reply(req, kNonNumeric);
    if (e == nullptr) {
        ++(incr ? s_counts.incr_misses : s_counts.decr_misses);
        return mc_reply(req, kNotFound);
    }
    uint64_t value = 0;
    const mc_delta_result done = mc_apply_delta_locked(e, incr, delta, &value);
    if (done == mc_delta_result::non_numeric) return mc_reply(req, kNonNumeric);
    ++(incr ? s_counts.incr_hits : s_counts.decr_hits);
    if (done == mc_delta_result::no_memory) return mc_reply(req, kOutOfMemory);
    char text[32];
    const size_t len = size_t(std::to_chars(text, text + sizeof text, value).ptr - text);
    mc_log_value_locked(key, e);
    mc_reply(req, std::string_view(text, len));
    mc_reply(req, "\r\n");
}

void cmd_incr(client *, mc_request &req) { run_delta(req, true); }
void cmd_decr(client *, mc_request &req) { run_delta(req, false); }

void cmd_touch(client *, mc_request &req) {
    const size_t n = req.tokens.size();
    if (n != 3 && n != 4) return rb_write(kMcError);
    mc_take_noreply(req);
    const std::string_view key = req.tokens[1];
    if (!mc_key_ok(key)) return mc_reply(req, kMcBadFormat);
    int32_t exptime = 0;
    if (!mc_parse_i32(req.tokens[2], &exptime)) return mc_reply(req, kBadExptime);
    if (!mc_log_accepts_writes(req)) return;
    server_lock lock(s_mutex);
    ++s_counts.cmd_touch;
    dict_entry *e = mc_find_value_locked(key);
    ++(e ? s_counts.touch_hits : s_counts.touch_misses);
    if (e == nullptr) return mc_reply(req, kNotFound);
    e->item_fetched = 1;  // as memcached counts a touch as a fetch (mg's h)
    mc_touch_locked(key, e, mc_expiry_at(exptime, current_time_ms()));
    mc_reply(req, kTouched);
}

void cmd_flush_all(client *, mc_request &req) {
    const size_t n = req.tokens.size();
    if (n > 3) return rb_write(kMcError);
    mc_take_noreply(req);
    int32_t delay = 0;
    const bool has_delay = n == 3 || (n == 2 && !req.noreply);
    if (has_delay && !mc_parse_i32(req.tokens[1], &delay)) return mc_reply(req, kBadExptime);
    if (!mc_log_accepts_writes(req)) return;
    server_lock lock(s_mutex);
    ++s_counts.cmd_flush;
    // As memcached: what is stored up to the last second before the
    // deadline goes too, so a delay of 1 flushes at once.
    const int64_t at = delay > 1 ? mc_expiry_at(delay - 1, current_time_ms()) : kMcExpiredNow;
    if (at == kMcExpiredNow) {
        flush_keyspace_locked();
    } else {
        schedule_keyspace_flush_locked(at);
    }
    mc_reply(req, kOk);
}

// ---- the connection and the server ------------------------------------------------------

void cmd_version(client *, mc_request &req) {
    if (req.tokens.size() != 1) return rb_write(kMcError);
    rb_write("VERSION ");
    rb_write(kProtocolVersion);
    rb_write("\r\n");
}

void cmd_verbosity(client *, mc_request &req) {
    const size_t n = req.tokens.size();
    if (n != 2 && n != 3) return rb_write(kMcError);
    mc_take_noreply(req);
    uint32_t level = 0;
    if (!mc_parse_u32(req.tokens[1], &level)) return mc_reply(req, kMcBadFormat);
    mc_reply(req, kOk);  // there are no levels to set: the library's log filters itself
}

void cmd_quit(client *c, mc_request &) { client_close(c); }

void stat_line(std::string_view name, uint64_t value) {
    rb_write("STAT ");
    rb_write(name);
    rb_write(spaced_number(value).view());
    rb_write("\r\n");
}

void stat_text(std::string_view name, std::string_view value) {
    rb_write("STAT ");
    rb_write(name);
    rb_write(" ");
    rb_write(value);
    rb_write("\r\n");
}

void general_stats_locked() {
    const server_stats st = read_server_stats_locked();
    const memcached_counters &k = s_counts;
    stat_line("pid", uint64_t(::getpid()));
    stat_line("uptime", uint64_t(st.uptime_ms / 1000));
    stat_line("time", uint64_t(current_time_ms() / 1000));
    stat_text("version", kProtocolVersion);
    stat_line("pointer_size", sizeof(void *) * 8);
    stat_line("max_connections", uint64_t(s_max_clients));
    stat_line("curr_connections", uint64_t(st.connected_clients));
    stat_line("total_connections", st.total_connections);
    stat_line("rejected_connections", s_rejected_connections);
    stat_line("cmd_get", k.cmd_get);
    stat_line("cmd_set", k.cmd_set);
    stat_line("cmd_flush", k.cmd_flush);
    stat_line("cmd_touch", k.cmd_touch);
    stat_line("get_hits", k.get_hits);
    stat_line("get_misses", k.get_misses);
    stat_line("get_expired", k.get_expired);
    stat_line("delete_misses", k.delete_misses);
    stat_line("delete_hits", k.delete_hits);
    stat_line("incr_misses", k.incr_misses);
    stat_line("incr_hits", k.incr_hits);
    stat_line("decr_misses", k.decr_misses);
    stat_line("decr_hits", k.decr_hits);
    stat_line("cas_misses", k.cas_misses);
    stat_line("cas_hits", k.cas_hits);
    stat_line("cas_badval", k.cas_badval);
    stat_line("touch_hits", k.touch_hits);
    stat_line("touch_misses", k.touch_misses);
    stat_line("store_too_large", k.store_too_large);
    stat_line("store_no_memory", k.store_no_memory);
    stat_line("auth_cmds", k.auth_cmds);
    stat_line("auth_errors", k.auth_errors);
    stat_line("bytes_read", s_net_input_bytes);
    stat_line("bytes_written", s_net_output_bytes);
    stat_line("limit_maxbytes", st.maxmemory_bytes);
    stat_line("threads", 1);
    stat_line("bytes", st.used_memory);
    stat_line("curr_items", st.keys);
    stat_line("total_items", k.total_items);
    stat_line("expired_unfetched", 0);
    stat_line("evictions", st.evicted_keys);
}

void settings_stats_locked() {
    const server_stats st = read_server_stats_locked();
    stat_line("maxbytes", st.maxmemory_bytes);
    stat_line("maxconns", uint64_t(s_max_clients));
    stat_line("tcpport", uint64_t(memcached_port()));
    stat_text("evictions", "on");
    stat_line("num_threads", 1);
    stat_text("cas_enabled", "yes");
    stat_line("item_size_max", s_memcached_max_item_bytes);
    stat_line("key_max_length", kMcMaxKey);
}

void cmd_stats(client *, mc_request &req) {
    server_lock lock(s_mutex);
    if (req.tokens.size() == 1) {
        general_stats_locked();
    } else if (req.tokens.size() == 2 && req.tokens[1] == "settings") {
        settings_stats_locked();
    } else if (req.tokens.size() == 2 && req.tokens[1] == "items") {
        // One class holds every item: Tolve sizes records, not slabs.
        const server_stats st = read_server_stats_locked();
        if (st.keys > 0) {
            stat_line("items:1:number", st.keys);
            stat_line("items:1:evicted", st.evicted_keys);
        }
    } else if (req.tokens.size() == 2 && req.tokens[1] == "reset") {
        s_counts = memcached_counters{};
        return rb_write("RESET\r\n");
    } else {
        return rb_write(kMcError);
    }
    rb_write(kEnd);
}

// The table: names as memcached spells them, matched exactly.
constexpr mc_command_def kMemcachedCommands[] = {
    {"get", cmd_get},
    {"gets", cmd_gets},
    {"gat", cmd_gat},
    {"gats", cmd_gats},
    {"set", cmd_set_or_auth, prepare_auth, kMcBeforeAuth},
    {"add", run_mode<store_mode::add>, prepare_mode<store_mode::add>},
    {"replace", run_mode<store_mode::replace>, prepare_mode<store_mode::replace>},
    {"append", run_mode<store_mode::append>, prepare_mode<store_mode::append>},
    {"prepend", run_mode<store_mode::prepend>, prepare_mode<store_mode::prepend>},
    {"cas", run_mode<store_mode::cas>, prepare_mode<store_mode::cas>},
    {"incr", cmd_incr},
    {"decr", cmd_decr},
    {"touch", cmd_touch},
    {"delete", cmd_delete},
    {"flush_all", cmd_flush_all},
    {"version", cmd_version},
    {"verbosity", cmd_verbosity},
    {"stats", cmd_stats},
    {"quit", cmd_quit, nullptr, kMcBeforeAuth},
};

const mc_command_family kRegistered{kMemcachedCommands};

// ---- the log's record of client flags -------------------------------------------------

// CLIENTFLAGS key flags: the flags a memcached write left on a string,
// logged behind the record that wrote the value (which reset them).
void cmd_clientflags(client *, argv_t argv) {
    uint32_t flags = 0;
    if (!mc_parse_u32(argv[2], &flags)) return rb_error(kErrNotInteger);
    server_lock lock(s_mutex);
    dict_entry *e = mc_find_value_locked(argv[1]);
    if (e == nullptr) return rb_null();
    if (!entry_set_client_flags(s_dict, e, flags)) return rb_error(kErrNoMemory);
    rb_ok();
}

constexpr command_def kLogOnlyCommands[] = {
    {"CLIENTFLAGS", cmd_clientflags, 3, kCmdReplayedWrite | kCmdReplayOnly, {1, 1, 1}},
};

const command_family kLogOnlyRegistered{kLogOnlyCommands};

}  // namespace

// ---- the steps only the meta commands take (memcached.h) ------------------------------

std::string_view mc_concat_locked(const mc_request &req, std::string_view key, bool at_end) {
    return concat_locked(req, key, at_end);
}

mc_delta_result mc_apply_delta_locked(dict_entry *&e, bool incr, uint64_t delta, uint64_t *value) {
    uint64_t n = 0;
    if (!mc_read_counter(entry_string(e), &n)) return mc_delta_result::non_numeric;
    n = incr ? n + delta : (delta > n ? 0 : n - delta);
    *value = n;
    char text[32];
    const size_t len = size_t(std::to_chars(text, text + sizeof text, n).ptr - text);
    // A shorter number keeps the value's length, padded with spaces, as
    // memcached rewrites it in place.
    std::string stored(text, len);
    if (len < entry_string(e).size()) stored.resize(entry_string(e).size(), ' ');
    // The flags stay, and so do the marks of the meta commands: a counter
    // that moves is still stale, its recache token still handed out, its key
    // still binary.
    const uint32_t flags = entry_client_flags(e);
    const bool stale = e->item_stale, token_sent = e->item_token_sent, key_binary = e->item_key_binary;
    if (!string_assign(s_dict, e, stored.data(), stored.size()) || !entry_set_client_flags(s_dict, e, flags))
        return mc_delta_result::no_memory;
    e->item_stale = stale;
    e->item_token_sent = token_sent;
    e->item_key_binary = key_binary;
    return mc_delta_result::done;
}

}  // namespace tolve

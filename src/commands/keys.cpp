// Generic key commands: DEL ... FLUSHALL, UNLINK, TOUCH, EXPIRETIME,
// PEXPIRETIME, MEMORY.
//
// They act on keys of any kind. Expiry times are turned into one absolute
// millisecond time under the lock; the record gets exactly that time and the
// log a PEXPIREAT record with it, so a restart keeps the same deadline.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "commands/args.h"
#include "commands/collections.h"
#include "keyspace/keyspace.h"

namespace tolve {
namespace {

void cmd_del(client *, argv_t argv) {
    server_lock lock(s_mutex);
    int64_t deleted = 0;
    for (std::string_view key : argv.subspan(1)) deleted += key_delete(s_dict, key) ? 1 : 0;
    if (deleted > 0) log_command_locked(argv);
    rb_int(deleted);
}

// TOUCH counts like EXISTS: each lookup refreshes the key's access time,
// which is all TOUCH is for.
void cmd_exists(client *, argv_t argv) {
    server_lock lock(s_mutex);
    int64_t found = 0;
    for (std::string_view key : argv.subspan(1)) found += key_exists(s_dict, key) ? 1 : 0;
    rb_int(found);
}

void cmd_ttl(client *, argv_t argv) {
    server_lock lock(s_mutex);
    rb_int(key_ttl(s_dict, argv[1]));
}

void cmd_pttl(client *, argv_t argv) {
    server_lock lock(s_mutex);
    rb_int(key_pttl(s_dict, argv[1]));
}

// The NX | XX | GT | LT words after the time of the EXPIRE family: when the
// new time may replace the key's current one. A key without an expiry
// counts as living forever, so GT never replaces "no expiry" and LT always
// does.
struct expire_condition {
    bool nx = false;  // only a key without an expiry
    bool xx = false;  // only a key with one
    bool gt = false;  // only a later time than the current one
    bool lt = false;  // only an earlier time than the current one

    bool any() const { return nx || xx || gt || lt; }
    // current_ms <= 0: the key has no expiry.
    bool allows(int64_t current_ms, int64_t new_ms) const {
        const bool has = current_ms > 0;
        if (nx && has) return false;
        if (xx && !has) return false;
        if (gt && (!has || new_ms <= current_ms)) return false;
        if (lt && has && new_ms >= current_ms) return false;
        return true;
    }
};

bool parse_expire_condition(argv_t argv, expire_condition &c) {
    for (std::string_view word : argv.subspan(3)) {
        if (arg_is(word, "NX")) {
            c.nx = true;
        } else if (arg_is(word, "XX")) {
            c.xx = true;
        } else if (arg_is(word, "GT")) {
            c.gt = true;
        } else if (arg_is(word, "LT")) {
            c.lt = true;
        } else {
            rb_error(kErrSyntax);
            return false;
        }
    }
    if (c.nx && (c.xx || c.gt || c.lt)) {
        rb_error("NX and XX, GT or LT options at the same time are not compatible");
        return false;
    }
    if (c.gt && c.lt) {
        rb_error("GT and LT options at the same time are not compatible");
        return false;
    }
    return true;
}

// EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT: the time in units of unit_ms,
// relative to now or absolute, then the condition words.
void set_expiry(argv_t argv, int64_t unit_ms, bool absolute) {
    expire_condition condition;
    if (!parse_expire_condition(argv, condition)) return;
    int64_t amount = 0;
    if (!parse_strict_ll(argv[2], &amount)) {
        rb_invalid_expire(lower(argv[0]));
        return;
    }
    const std::string_view key = argv[1];
    server_lock lock(s_mutex);
    int64_t at_ms = 0;
    if (!expire_at_from(amount, unit_ms, absolute, current_time_ms(), &at_ms)) {
        rb_invalid_expire(lower(argv[0]));
        return;
    }
    dict_entry *e = find_entry(s_dict, key);
    if (e == nullptr || !condition.allows(e->expire_at_ms, at_ms)) {
        rb_int(0);
        return;
    }
    entry_set_expire(s_dict, e, at_ms);
    if (condition.any()) {
        // The condition held against the key's expiry of this moment; the
        // record keeps only its outcome, which replays the same at any time.
        log_command_locked({"PEXPIREAT", key, std::to_string(at_ms)});
    } else {
        // A PEXPIREAT record already carries the absolute time itself.
        log_command_with_expiry_locked(argv, key, absolute && unit_ms == 1 ? 0 : at_ms);
    }
    rb_int(1);
}

void cmd_expire(client *, argv_t argv) { set_expiry(argv, 1000, false); }
void cmd_pexpire(client *, argv_t argv) { set_expiry(argv, 1, false); }
void cmd_expireat(client *, argv_t argv) { set_expiry(argv, 1000, true); }
void cmd_pexpireat(client *, argv_t argv) { set_expiry(argv, 1, true); }

// EXPIRETIME and PEXPIRETIME: the absolute expiry in units of unit_ms
// (seconds truncated, so EXPIREAT's time reads back as given); -1 for a key
// without one, -2 for a missing key.
void reply_expire_time(argv_t argv, int64_t unit_ms) {
    server_lock lock(s_mutex);
    const dict_entry *e = find_entry(s_dict, argv[1]);
    if (e == nullptr) return rb_int(-2);
    if (e->expire_at_ms <= 0) return rb_int(-1);
    rb_int(e->expire_at_ms / unit_ms);
}

void cmd_expiretime(client *, argv_t argv) { reply_expire_time(argv, 1000); }
void cmd_pexpiretime(client *, argv_t argv) { reply_expire_time(argv, 1); }

void cmd_persist(client *, argv_t argv) {
    server_lock lock(s_mutex);
    const bool cleared = key_persist(s_dict, argv[1]);
    if (cleared) log_command_locked(argv);
    rb_int(cleared ? 1 : 0);
}

void cmd_type(client *, argv_t argv) {
    server_lock lock(s_mutex);
    rb_simple(key_type_name(s_dict, argv[1]));
}

void cmd_keys(client *, argv_t argv) {
    const std::string_view pattern = argv.size() >= 2 ? argv[1] : std::string_view("*");
    server_lock lock(s_mutex);
    borrowed_blob_array keys;
    keys_matching(s_dict, pattern, keys);
    reply_blob_list(keys.items());  // the key bytes are borrowed: reply under the lock
}

struct scan_options {
    std::string_view pattern = "*";
    int64_t count = kDefaultScanCount;
    uint32_t type = TYPE_NONE;  // every kind
};

// The kind code of a name TYPE replies ("string", "list" ...), any case.
bool parse_kind_name(std::string_view name, uint32_t *type) {
    for (uint32_t t : {TYPE_STRING, TYPE_LIST, TYPE_HASH, TYPE_SET, TYPE_ZSET}) {
        if (arg_is(name, kind_name(t))) {
            *type = t;
            return true;
        }
    }
    return false;
}

bool parse_scan_options(argv_t argv, scan_options &o) {
    for (size_t i = 2; i < argv.size(); i += 2) {
        const std::string_view word = argv[i];
        if (i + 1 >= argv.size()) {
            rb_error(kErrSyntax);
            return false;
        }
        int64_t count = 0;
        if (arg_is(word, "MATCH")) {
            o.pattern = argv[i + 1];
        } else if (arg_is(word, "COUNT")) {
            if (parse_strict_ll(argv[i + 1], &count) && count > 0) o.count = count;
        } else if (arg_is(word, "TYPE")) {
            // A misspelt kind would otherwise make every page silently empty.
            if (!parse_kind_name(argv[i + 1], &o.type)) {
                rb_error("unknown type name");
                return false;
            }
        } else {
            rb_error(kErrSyntax);
            return false;
        }
    }
    return true;
}

void cmd_scan(client *, argv_t argv) {
    uint64_t cursor = 0;
    if (!parse_scan_cursor(argv[1], &cursor)) return;
    scan_options o;
    if (!parse_scan_options(argv, o)) return;
    server_lock lock(s_mutex);
    // The engine sizes its result by the count, but never returns more keys
    // than the keyspace holds: a huge COUNT must not become a huge allocation.
    const int64_t most = std::max<int64_t>(1, static_cast<int64_t>(std::min<uint64_t>(s_dict->count, INT_MAX)));
    const int count = static_cast<int>(std::min(o.count, most));
    borrowed_blob_array keys;
    if (keys_scan(s_dict, cursor, o.pattern, count, keys, o.type) != result::ok) {
        rb_error(kErrNoMemory);
        return;
    }
    rb_arr_hdr(2);
    rb_cursor(cursor);
    reply_blob_list(keys.items());
}

// RENAME and RENAMENX (only_if_absent).
void rename_key(argv_t argv, bool only_if_absent) {
    const std::string_view src = argv[1], dst = argv[2];
    server_lock lock(s_mutex);
    const result r = key_rename(s_dict, src, dst, only_if_absent);
    if (r != result::ok && r != result::not_done) {
        rb_error(kErrNoSuchKey);
        return;
    }
    if (r == result::ok && src != dst) log_command_locked(argv);  // onto itself nothing changes
    if (only_if_absent) {
        rb_int(r == result::ok ? 1 : 0);
    } else {
        rb_ok();
    }
}

void cmd_rename(client *, argv_t argv) { rename_key(argv, false); }
void cmd_renamenx(client *, argv_t argv) { rename_key(argv, true); }

bool parse_copy_options(argv_t argv, bool *replace) {
    for (size_t i = 3; i < argv.size(); ++i) {
        if (arg_is(argv[i], "REPLACE")) {
            *replace = true;
        } else if (arg_is(argv[i], "DB") && i + 1 < argv.size()) {
            int64_t db = 0;
            if (!parse_strict_ll(argv[++i], &db) || db != 0) {
                rb_error(kErrDbIndex);
                return false;
            }
        } else {
            rb_error(kErrSyntax);
            return false;
        }
    }
    return true;
}

void cmd_copy(client *, argv_t argv) {
    bool replace = false;
    if (!parse_copy_options(argv, &replace)) return;
    server_lock lock(s_mutex);
    const result r = key_copy(s_dict, argv[1], argv[2], replace);
    if (r == result::ok) log_command_locked(argv);
    // 1 copied, 0 when the destination stays; a missing source answers -1.
    rb_int(r == result::ok ? 1 : r == result::not_done ? 0 : -1);
}

void cmd_randomkey(client *, argv_t) {
    server_lock lock(s_mutex);
    owned_bytes key;
    if (tolve::dict_randomkey(s_dict, &key.data, &key.len) != 1) {
        rb_null();
        return;
    }
    rb_bulk_len(key.data ? key.data : "", static_cast<size_t>(key.len));
}

// MEMORY USAGE key [SAMPLES n]: the key's charge in the memory accounting,
// exact for every kind, so SAMPLES (how much of a collection to sample) is
// read and needs no use.
void memory_usage(client *, argv_t argv) {
    if (!require_args(argv, 3, "memory|usage")) return;
    for (size_t i = 3; i < argv.size(); i += 2) {
        int64_t samples = 0;
        if (!arg_is(argv[i], "SAMPLES") || i + 1 >= argv.size()) return rb_error(kErrSyntax);
        if (!parse_int_arg(argv[i + 1], &samples)) return;
    }
    server_lock lock(s_mutex);
    // A peek: asking for the size is no access, and an expired key is gone.
    const uint64_t charge = key_charge(s_dict, argv[2]);
    if (charge == 0) return rb_null();
    rb_int(static_cast<int64_t>(std::min<uint64_t>(charge, INT64_MAX)));
}

void memory_help(client *, argv_t);

constexpr subcommand_def kMemorySubcommands[] = {
    {"usage", memory_usage, {"MEMORY USAGE <key> [SAMPLES <count>]"}},
    {"help", memory_help, {"MEMORY HELP"}},
};

void memory_help(client *, argv_t) { reply_subcommand_help(kMemorySubcommands); }

void cmd_memory(client *c, argv_t argv) {
    const subcommand_def *sub = find_subcommand(kMemorySubcommands, argv[1]);
    if (sub == nullptr) return rb_unknown_subcommand("MEMORY", argv[1]);
    sub->handler(c, argv);
}

void cmd_dbsize(client *, argv_t) {
    server_lock lock(s_mutex);
    rb_int(s_dict ? static_cast<int64_t>(s_dict->count) : 0);
}

// FLUSHDB and FLUSHALL: always synchronous; ASYNC and SYNC are accepted.
void cmd_flush(client *, argv_t argv) {
    for (std::string_view word : argv.subspan(1)) {
        if (!arg_is(word, "ASYNC") && !arg_is(word, "SYNC")) {
            rb_error(kErrSyntax);
            return;
        }
    }
    server_lock lock(s_mutex);
    tolve::dict_flush(s_dict);
    log_command_locked({argv[0]});
    rb_ok();
}

// Generic key commands. A relative expiry is logged with an absolute
// PEXPIREAT beside it, a conditional one as that PEXPIREAT alone; both names
// replay. UNLINK is DEL (every removal here is immediate) and TOUCH counts
// as EXISTS does.
constexpr command_def kKeyCommands[] = {
    {"DEL", cmd_del, -2, kCmdReplayedWrite, {1, -1, 1}},
    {"UNLINK", cmd_del, -2, kCmdReplayedWrite, {1, -1, 1}},
    {"EXISTS", cmd_exists, -2, kCmdReadonly, {1, -1, 1}},
    {"TOUCH", cmd_exists, -2, kCmdReadonly, {1, -1, 1}},
    {"TTL", cmd_ttl, -2, kCmdReadonly, {1, 1, 1}},
    {"PTTL", cmd_pttl, -2, kCmdReadonly, {1, 1, 1}},
    {"EXPIRE", cmd_expire, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"PEXPIRE", cmd_pexpire, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"EXPIREAT", cmd_expireat, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"PEXPIREAT", cmd_pexpireat, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"EXPIRETIME", cmd_expiretime, 2, kCmdReadonly, {1, 1, 1}},
    {"PEXPIRETIME", cmd_pexpiretime, 2, kCmdReadonly, {1, 1, 1}},
    {"PERSIST", cmd_persist, -2, kCmdReplayedWrite, {1, 1, 1}},
    {"TYPE", cmd_type, -2, kCmdReadonly, {1, 1, 1}},
    {"KEYS", cmd_keys, -1, kCmdReadonly},
    {"SCAN", cmd_scan, -2, kCmdReadonly},
    {"RENAME", cmd_rename, -3, kCmdReplayedWrite, {1, 2, 1}},
    {"RENAMENX", cmd_renamenx, -3, kCmdReplayedWrite, {1, 2, 1}},
    {"COPY", cmd_copy, -3, kCmdReplayedWrite, {1, 2, 1}},
    {"RANDOMKEY", cmd_randomkey, -1, kCmdReadonly},
    {"MEMORY", cmd_memory, -2, kCmdReadonly, {2, 2, 1}, kMemorySubcommands},
    {"DBSIZE", cmd_dbsize, -1, kCmdReadonly},
    {"FLUSHDB", cmd_flush, -1, kCmdReplayedWrite},
    {"FLUSHALL", cmd_flush, -1, kCmdReplayedWrite},
};

const command_family kRegistered{kKeyCommands};

}  // namespace

}  // namespace tolve

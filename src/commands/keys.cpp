// Generic key commands: DEL ... FLUSHALL.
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
#include "commands/engine_results.h"
#include "keyspace/keyspace.h"

namespace tolve {
namespace {

void cmd_del(client *, argv_t argv) {
    server_lock lock(s_mutex);
    int64_t deleted = 0;
    for (std::string_view key : argv.subspan(1)) deleted += dict_del(s_dict, key);
    if (deleted > 0) log_command_locked(argv);
    rb_int(deleted);
}

void cmd_exists(client *, argv_t argv) {
    server_lock lock(s_mutex);
    int64_t found = 0;
    for (std::string_view key : argv.subspan(1)) found += dict_exists(s_dict, key);
    rb_int(found);
}

void cmd_ttl(client *, argv_t argv) {
    server_lock lock(s_mutex);
    rb_int(dict_ttl(s_dict, argv[1]));
}

void cmd_pttl(client *, argv_t argv) {
    server_lock lock(s_mutex);
    rb_int(dict_pttl(s_dict, argv[1]));
}

// EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT: the time in units of unit_ms,
// relative to now or absolute.
void set_expiry(argv_t argv, int64_t unit_ms, bool absolute) {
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
    dict_entry *e = dict_find_entry(s_dict, key);
    if (e == nullptr) {
        rb_int(0);
        return;
    }
    entry_set_expire(s_dict, e, at_ms);
    // A PEXPIREAT record already carries the absolute time itself.
    log_command_with_expiry_locked(argv, key, absolute && unit_ms == 1 ? 0 : at_ms);
    rb_int(1);
}

void cmd_expire(client *, argv_t argv) { set_expiry(argv, 1000, false); }
void cmd_pexpire(client *, argv_t argv) { set_expiry(argv, 1, false); }
void cmd_expireat(client *, argv_t argv) { set_expiry(argv, 1000, true); }
void cmd_pexpireat(client *, argv_t argv) { set_expiry(argv, 1, true); }

void cmd_persist(client *, argv_t argv) {
    server_lock lock(s_mutex);
    const int r = dict_persist(s_dict, argv[1]);
    if (r == 1) log_command_locked(argv);
    rb_int(r);
}

void cmd_type(client *, argv_t argv) {
    server_lock lock(s_mutex);
    rb_simple(dict_type_name(s_dict, argv[1]));
}

void cmd_keys(client *, argv_t argv) {
    const std::string_view pattern = argv.size() >= 2 ? argv[1] : std::string_view("*");
    server_lock lock(s_mutex);
    borrowed_blob_array keys;
    dict_keys(s_dict, pattern, &keys.data, &keys.count);
    reply_blob_list(keys.items(), list_form::set);  // the key bytes are borrowed: reply under the lock
}

struct scan_options {
    std::string_view pattern = "*";
    int64_t count = kDefaultScanCount;
};

bool parse_scan_options(argv_t argv, scan_options &o) {
    for (size_t i = 2; i < argv.size(); i += 2) {
        const bool is_match = arg_is(argv[i], "MATCH");
        if ((!is_match && !arg_is(argv[i], "COUNT")) || i + 1 >= argv.size()) {
            rb_error(kErrSyntax);
            return false;
        }
        int64_t count = 0;
        if (is_match) {
            o.pattern = argv[i + 1];
        } else if (parse_strict_ll(argv[i + 1], &count) && count > 0) {
            o.count = count;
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
    if (dict_scan(s_dict, &cursor, o.pattern, count, &keys.data, &keys.count) != 0) {
        rb_error(kErrNoMemory);
        return;
    }
    rb_arr_hdr(2);
    rb_cursor(cursor);
    reply_blob_list(keys.items(), list_form::set);
}

// RENAME (only_if_absent 0) and RENAMENX (1).
void rename_key(argv_t argv, int only_if_absent) {
    const std::string_view src = argv[1], dst = argv[2];
    server_lock lock(s_mutex);
    const int r = dict_rename(s_dict, src, dst, only_if_absent);
    if (r < 0) {
        rb_error(kErrNoSuchKey);
        return;
    }
    if (r == 1 && src != dst) log_command_locked(argv);  // onto itself nothing changes
    if (only_if_absent) {
        rb_int(r);
    } else {
        rb_ok();
    }
}

void cmd_rename(client *, argv_t argv) { rename_key(argv, 0); }
void cmd_renamenx(client *, argv_t argv) { rename_key(argv, 1); }

bool parse_copy_options(argv_t argv, int *replace) {
    for (size_t i = 3; i < argv.size(); ++i) {
        if (arg_is(argv[i], "REPLACE")) {
            *replace = 1;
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
    int replace = 0;
    if (!parse_copy_options(argv, &replace)) return;
    server_lock lock(s_mutex);
    const int r = dict_copy(s_dict, argv[1], argv[2], replace);
    if (r == 1) log_command_locked(argv);
    rb_int(r);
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
// PEXPIREAT beside it; both names replay.
constexpr command_def kKeyCommands[] = {
    {"DEL", cmd_del, -2, kCmdReplayedWrite, {1, -1, 1}},
    {"EXISTS", cmd_exists, -2, kCmdReadonly, {1, -1, 1}},
    {"TTL", cmd_ttl, -2, kCmdReadonly, {1, 1, 1}},
    {"PTTL", cmd_pttl, -2, kCmdReadonly, {1, 1, 1}},
    {"EXPIRE", cmd_expire, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"PEXPIRE", cmd_pexpire, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"EXPIREAT", cmd_expireat, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"PEXPIREAT", cmd_pexpireat, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"PERSIST", cmd_persist, -2, kCmdReplayedWrite, {1, 1, 1}},
    {"TYPE", cmd_type, -2, kCmdReadonly, {1, 1, 1}},
    {"KEYS", cmd_keys, -1, kCmdReadonly},
    {"SCAN", cmd_scan, -2, kCmdReadonly},
    {"RENAME", cmd_rename, -3, kCmdReplayedWrite, {1, 2, 1}},
    {"RENAMENX", cmd_renamenx, -3, kCmdReplayedWrite, {1, 2, 1}},
    {"COPY", cmd_copy, -3, kCmdReplayedWrite, {1, 2, 1}},
    {"RANDOMKEY", cmd_randomkey, -1, kCmdReadonly},
    {"DBSIZE", cmd_dbsize, -1, kCmdReadonly},
    {"FLUSHDB", cmd_flush, -1, kCmdReplayedWrite},
    {"FLUSHALL", cmd_flush, -1, kCmdReplayedWrite},
};

const command_family kRegistered{kKeyCommands};

}  // namespace

}  // namespace tolve

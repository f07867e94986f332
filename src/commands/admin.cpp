// Server administration commands: INFO, CONFIG, OBJECT, TIME, SLOWLOG,
// LASTSAVE, WAIT, SAVE, BGSAVE, BGREWRITEAOF, SHUTDOWN.
//
// The server is embedded: it has no replicas, no snapshot files and cannot
// stop itself, so the answers about those are fixed, and SHUTDOWN says so
// instead of pretending. None of these commands changes data, so none is
// logged.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "commands/args.h"
#include "keyspace/keyspace.h"
#include "persistence/aof.h"
#include "persistence/aof_sync.h"
#include "persistence/rewrite.h"
#include "server/slowlog.h"
#include "server/stats.h"

namespace tolve {
namespace {

constexpr uint64_t kMiB = 1048576;

unsigned long long ull(uint64_t n) { return static_cast<unsigned long long>(n); }

// ---- INFO --------------------------------------------------------------------

// Appends one printf-formatted report line and its "\r\n".
[[gnu::format(printf, 2, 3)]] void add_line(std::string &out, const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0) out.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
    out.append("\r\n");
}

const char *memory_policy_locked() {
    const char *policy = config_get_locked("maxmemory-policy");
    return policy != nullptr && policy[0] != '\0' ? policy : "allkeys-lru";
}

std::string info_report_locked() {
    const server_stats k = read_server_stats_locked();
    const long long up = k.uptime_ms;
    std::string r;
    r.reserve(1024);
    add_line(r, "# Server");
    add_line(r, "tolve_version:%s", kReportVersion);
    add_line(r, "tolve_mode:standalone");
    add_line(r, "os:Windows_x64_Linux");
    add_line(r, "arch_bits:64");
    add_line(r, "multiplexing_api:epoll");
    add_line(r, "tcp_port:%d", s_port);
    add_line(r, "memcached_port:%d", memcached_port());
    add_line(r, "uptime_in_seconds:%lld", up / 1000);
    add_line(r, "uptime_in_days:%lld", up / 86400000);
    add_line(r, "process_id:%d", static_cast<int>(getpid()));
    add_line(r, "run_id:tamberlotolve000000000000000000000000000");
    add_line(r, "role:master");
    add_line(r, "connected_slaves:0");
    add_line(r, "repl_backlog_active:0");
    add_line(r, "keyspace_hits:%llu", ull(k.hits));
    add_line(r, "keyspace_misses:%llu", ull(k.misses));
    add_line(r, "expired_keys:%llu", ull(k.expired_keys));
    add_line(r, "evicted_keys:%llu", ull(k.evicted_keys));
    add_line(r, "keys_by_kind:string=%llu,list=%llu,hash=%llu,set=%llu,zset=%llu", ull(k.keys_by_kind[TYPE_STRING]),
             ull(k.keys_by_kind[TYPE_LIST]), ull(k.keys_by_kind[TYPE_HASH]), ull(k.keys_by_kind[TYPE_SET]),
             ull(k.keys_by_kind[TYPE_ZSET]));
    add_line(r, "total_connections_received:%llu", ull(k.total_connections));
    add_line(r, "total_commands_processed:%llu", ull(k.total_commands));
    add_line(r, "instantaneous_ops_per_sec:%llu", ull(k.ops_per_sec));
    add_line(r, "longest_loop_pass_usec:%llu", ull(k.longest_loop_pass_us));
    add_line(r, "total_net_input_bytes:%llu", ull(s_net_input_bytes));
    add_line(r, "total_net_output_bytes:%llu", ull(s_net_output_bytes));
    add_line(r, "used_memory:%llu", ull(k.used_memory));
    add_line(r, "used_memory_human:%.2fM", static_cast<double>(k.used_memory) / kMiB);
    add_line(r, "used_memory_rss:%llu", ull(k.rss_bytes));
    add_line(r, "maxmemory:%llu", ull(k.maxmemory_bytes));
    add_line(r, "maxmemory_human:%.2fM", static_cast<double>(k.maxmemory_bytes) / kMiB);
    add_line(r, "maxmemory_policy:%s", memory_policy_locked());
    add_line(r, "mem_fragmentation_ratio:%.2f", fragmentation_ratio(k));
    add_line(r, "aof_enabled:%d", k.log_open ? 1 : 0);
    add_line(r, "loading:0");
    add_line(r, "aof_last_write_status:%s", aof_last_write_ok() ? "ok" : "err");
    const rewrite_report rw = rewrite_status();
    add_line(r, "aof_rewrite_in_progress:%d", rw.in_progress ? 1 : 0);
    add_line(r, "aof_rewrites:%llu", ull(rw.rewrites));
    add_line(r, "aof_last_rewrite_time_sec:%lld", static_cast<long long>(rw.last_duration_sec));
    add_line(r, "aof_last_bgrewrite_status:%s", rw.last_ok ? "ok" : "err");
    add_line(r, "aof_current_size:%llu", ull(aof_current_size()));
    add_line(r, "aof_base_size:%llu", ull(aof_base_size()));
    const aof_sync_stats sync = aof_read_sync_stats();
    add_line(r, "aof_fsync:%s", aof_fsync_policy_name(sync.policy));
    add_line(r, "aof_last_fsync_time:%lld", static_cast<long long>(sync.last_sync_time));
    add_line(r, "aof_delayed_fsync:%llu", ull(sync.delayed));
    add_line(r, "aof_fsyncs:%llu", ull(sync.syncs));
    add_line(r, "connected_clients:%d", k.connected_clients);
    add_line(r, "blocked_clients:%d", k.blocked_clients);
    add_line(r, "tracking_clients:0");
    add_line(r, "clients_in_timeout_table:0");
    add_line(r, "current_client:%d", k.connected_clients);
    add_line(r, "client_recent_max_input_buffer:0");
    add_line(r, "client_recent_max_output_buffer:0");
    add_line(r, "rejected_connections:%llu", static_cast<unsigned long long>(s_rejected_connections));
    add_line(r, "client_output_limit_disconnections:%llu",
             static_cast<unsigned long long>(s_output_limit_disconnections));
    add_line(r, "executable:.");
    add_line(r, "config_file:");
    add_line(r, "%s", "");
    add_line(r, "# Keyspace");
    add_line(r, "db0:keys=%llu,expires=%llu,avg_ttl=0", ull(k.keys), ull(k.expiring_keys));
    return r;
}

void cmd_info(client *, argv_t) {
    std::string report;
    {
        server_lock lock(s_mutex);
        report = info_report_locked();
    }
    rb_bulk(report);
}

// ---- CONFIG ------------------------------------------------------------------

// Parameter names compare in lower case over a bounded prefix, so an
// overlong name simply matches nothing.
std::string lower_prefix(std::string_view word, size_t most) { return lower(word.substr(0, most)); }

config_entry *config_row(std::string_view name) {
    const std::string wanted = lower_prefix(name, 63);
    for (config_entry &row : s_config) {
        if (wanted == row.name) return &row;
    }
    return nullptr;
}

// Each name is a glob pattern over the row names (a plain name matches
// itself) and answers every row it matches, in table order; a name that
// matches no row answers itself and an empty value.
void config_get(client *, argv_t argv) {
    if (!require_args(argv, 3, "config|get")) return;
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (std::string_view name : argv.subspan(2)) {
        const std::string pattern = lower(name);
        const size_t before = pairs.size();
        for (const config_entry &row : s_config)
            if (glob_match(pattern, row.name)) pairs.emplace_back(row.name, row.value);
        if (pairs.size() == before) pairs.emplace_back(name, "");
    }
    rb_arr_hdr(2 * static_cast<int64_t>(pairs.size()));
    for (const auto &[row_name, value] : pairs) {
        rb_bulk(row_name);
        rb_bulk(value);
    }
}

// Rows whose value is fixed by the host's start arguments: storing a text
// would tell the operator that a password or a log is in force when it is
// not, so CONFIG SET refuses them.
bool fixed_at_start(std::string_view row_name) { return row_name == "requirepass" || row_name == "appendonly"; }

// A memory value: a plain number of bytes, or a number followed by kb, mb or
// gb in any case. Nothing else; no sign. Values beyond 64 bits saturate.
bool parse_memory_bytes(std::string_view text, uint64_t *out) {
    static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {{"kb", 1024}, {"mb", kMiB}, {"gb", kMiB * 1024}};
    uint64_t unit = 1;
    for (const auto &[suffix, size] : kUnits) {
        if (text.size() > suffix.size() && arg_is(text.substr(text.size() - suffix.size()), suffix)) {
            text.remove_suffix(suffix.size());
            unit = size;
            break;
        }
    }
    int64_t count = 0;
    if (text.empty() || text[0] == '-' || text[0] == '+' || !parse_strict_ll(text, &count)) return false;
    const auto n = static_cast<uint64_t>(count);
    *out = n > UINT64_MAX / unit ? UINT64_MAX : n * unit;
    return true;
}

// The memory limit: 0 removes it; otherwise at least 1 MiB, kept in whole
// MiB. A smaller value is refused rather than read as "no limit". Writes the
// error reply and returns false when the value is not taken.
bool apply_memory_limit_locked(std::string_view value) {
    uint64_t bytes = 0;
    if (!parse_memory_bytes(value, &bytes)) {
        rb_error("invalid memory limit for 'maxmemory': give bytes, or a number followed by kb, mb or gb");
        return false;
    }
    if (bytes > 0 && bytes < kMiB) {
        rb_error("memory limit below 1mb for 'maxmemory': use 0 for no limit");
        return false;
    }
    const uint64_t mb = std::min<uint64_t>(bytes / kMiB, INT32_MAX);
    if (s_dict != nullptr) tolve::dict_set_max_memory(s_dict, static_cast<int32_t>(mb));
    config_show_memory_limit_locked();
    return true;
}

// A new client limit applies to the next connections; those already served
// stay. A value that is not a positive number leaves the limit as it was.
bool apply_client_limit_locked(config_entry &row, std::string_view value) {
    config_store_locked(row, value);
    int64_t n = 0;
    if (parse_strict_ll(value, &n) && n >= 1) set_max_clients_locked(int(std::min<int64_t>(n, INT32_MAX)));
    return true;
}

bool apply_memory_row_locked(config_entry &, std::string_view value) { return apply_memory_limit_locked(value); }

// The slow-command log's settings: whole numbers only, since a text the log
// could not follow would show a setting that is not in force.
bool apply_slowlog_row_locked(config_entry &row, std::string_view value) {
    const bool threshold = std::strcmp(row.name, "slowlog-log-slower-than") == 0;
    int64_t n = 0;
    if (!parse_strict_ll(value, &n) || (!threshold && n < 0)) {
        rb_error(std::string("invalid value for '") + row.name + "': give a whole number" +
                 (threshold ? " of microseconds (negative: log nothing)" : " of at least 0"));
        return false;
    }
    if (threshold)
        slowlog_set_slower_than(n);
    else
        slowlog_set_max_len_locked(n);
    config_show_slowlog_settings_locked();
    return true;
}

// The automatic log rewrite's growth threshold: a whole number of percent,
// 0 turning the automatic rewrite off.
bool apply_rewrite_percentage_row_locked(config_entry &row, std::string_view value) {
    int64_t n = 0;
    if (!parse_strict_ll(value, &n) || n < 0) {
        rb_error(
            "invalid value for 'auto-aof-rewrite-percentage': give a whole number of percent (0 turns the "
            "automatic rewrite off)");
        return false;
    }
    rewrite_set_auto_percentage(n);
    config_store_locked(row, value);
    return true;
}

// The size below which the log is never rewritten by itself: a memory value.
bool apply_rewrite_min_size_row_locked(config_entry &row, std::string_view value) {
    uint64_t bytes = 0;
    if (!parse_memory_bytes(value, &bytes)) {
        rb_error("invalid value for 'auto-aof-rewrite-min-size': give bytes, or a number followed by kb, mb or gb");
        return false;
    }
    rewrite_set_auto_min_size(bytes);
    config_store_locked(row, value);
    return true;
}

// The command log's fsync policy, switched at once.
bool apply_fsync_row_locked(config_entry &, std::string_view value) {
    aof_fsync_policy policy{};
    if (!aof_parse_fsync_policy(value, &policy)) {
        rb_error("invalid value for 'appendfsync': give always, everysec or no");
        return false;
    }
    aof_set_fsync_policy_locked(policy);
    config_show_fsync_policy_locked();
    return true;
}

// Rows whose value acts on the server. Each applies a value (writing its
// error and returning false when it refuses it) and shows what is in force;
// every other row only stores its text.
struct row_effect {
    const char *name;
    bool (*apply)(config_entry &row, std::string_view value);
};
constexpr row_effect kRowEffects[] = {
    {"maxmemory", apply_memory_row_locked},
    {"maxclients", apply_client_limit_locked},
    {"slowlog-log-slower-than", apply_slowlog_row_locked},
    {"slowlog-max-len", apply_slowlog_row_locked},
    {"auto-aof-rewrite-percentage", apply_rewrite_percentage_row_locked},
    {"auto-aof-rewrite-min-size", apply_rewrite_min_size_row_locked},
    {"appendfsync", apply_fsync_row_locked},
};

// False after the error reply when the value is refused.
bool set_row_locked(config_entry &row, std::string_view value) {
    for (const row_effect &effect : kRowEffects)
        if (std::strcmp(effect.name, row.name) == 0) return effect.apply(row, value);
    config_store_locked(row, value);
    return true;
}

// The pairs are applied in order; the first refused pair stops the command
// and leaves the pairs before it in force.
void config_set(client *, argv_t argv) {
    if (!require_args(argv, 3, "config|set")) return;
    for (size_t i = 2; i + 1 < argv.size(); i += 2) {
        config_entry *row = config_row(argv[i]);
        if (row == nullptr) {
            rb_error("Invalid parameter or number of arguments for CONFIG SET");
            return;
        }
        if (fixed_at_start(row->name)) {
            rb_error("Unsupported CONFIG parameter: " + std::string(row->name));
            return;
        }
        if (!set_row_locked(*row, argv[i + 1])) return;
    }
    rb_ok();
}

void config_resetstat(client *, argv_t) {
    reset_server_stats_locked();
    rb_ok();
}

constexpr subcommand_def kConfigSubcommands[] = {
    {"get", config_get},
    {"set", config_set},
    {"resetstat", config_resetstat},
};

void cmd_config(client *c, argv_t argv) {
    server_lock lock(s_mutex);
    const subcommand_def *sub = find_subcommand(kConfigSubcommands, argv[1]);
    if (sub == nullptr) return rb_error(kErrSyntax);
    sub->handler(c, argv);
}

// ---- OBJECT ------------------------------------------------------------------

// Every kind has one representation; these are the names reported for them.
const char *encoding_name(std::string_view type_name) {
    if (type_name == "string") return "embstr";
    if (type_name == "list") return "quicklist";
    if (type_name == "none") return nullptr;
    return "listpack";
}

void object_encoding(client *, argv_t argv) {
    const char *name = encoding_name(key_type_name(s_dict, argv[2]));
    if (name != nullptr)
        rb_simple(name);
    else
        rb_null();
}

void object_refcount(client *, argv_t argv) {
    if (key_exists(s_dict, argv[2]))
        rb_int(1);
    else
        rb_null();
}

void object_idletime(client *, argv_t argv) {
    // The access time from before this lookup; the lookup itself then
    // counts as an access, as any other would.
    const int64_t last = key_last_accessed_ms(s_dict, argv[2]);
    if (last != 0)
        rb_int((current_time_ms() - last) / 1000);
    else
        rb_null();
}

constexpr subcommand_def kObjectSubcommands[] = {
    {"encoding", object_encoding},
    {"refcount", object_refcount},
    {"idletime", object_idletime},
};

void cmd_object(client *c, argv_t argv) {
    server_lock lock(s_mutex);
    const subcommand_def *sub = find_subcommand(kObjectSubcommands, argv[1]);
    if (sub == nullptr) return rb_error(kErrSyntax);
    sub->handler(c, argv);
}

// ---- TIME and SLOWLOG ----------------------------------------------------------

// The server's clock as Unix seconds and the microseconds within the second,
// both as bulk strings.
void cmd_time(client *, argv_t) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    rb_arr_hdr(2);
    rb_bulk(std::to_string(now.tv_sec));
    rb_bulk(std::to_string(now.tv_nsec / 1000));
}

constexpr int64_t kSlowlogDefaultGet = 10;

// One entry: id, Unix time, duration in microseconds, the arguments, the
// client's address and name.
void reply_slowlog_entry(const slowlog_entry &e) {
    rb_arr_hdr(6);
    rb_int(static_cast<int64_t>(e.id));
    rb_int(e.unix_seconds);
    rb_int(e.duration_us);
    rb_arr_hdr(static_cast<int64_t>(e.args.size()));
    for (const std::string &arg : e.args) rb_bulk(arg);
    rb_bulk(e.client_addr);
    rb_bulk(e.client_name);
}

// SLOWLOG GET [count]: the newest entries first; -1 gives them all.
void slowlog_get(client *, argv_t argv) {
    int64_t count = kSlowlogDefaultGet;
    if (argv.size() > 3) return rb_wrong_args("slowlog|get");
    if (argv.size() == 3) {
        if (!parse_int_arg(argv[2], &count)) return;
        if (count < -1) return rb_error("count should be greater than or equal to -1");
    }
    server_lock lock(s_mutex);
    const auto &entries = slowlog_entries_locked();
    const size_t shown = count == -1 ? entries.size() : std::min(entries.size(), static_cast<size_t>(count));
    rb_arr_hdr(static_cast<int64_t>(shown));
    for (size_t i = 0; i < shown; ++i) reply_slowlog_entry(entries[i]);
}

void slowlog_len(client *, argv_t) {
    server_lock lock(s_mutex);
    rb_int(static_cast<int64_t>(slowlog_entries_locked().size()));
}

void slowlog_reset(client *, argv_t) {
    server_lock lock(s_mutex);
    slowlog_reset_locked();
    rb_ok();
}

void slowlog_help(client *, argv_t);

constexpr subcommand_def kSlowlogSubcommands[] = {
    {"get", slowlog_get, {"SLOWLOG GET [<count>]"}},
    {"len", slowlog_len, {"SLOWLOG LEN"}},
    {"reset", slowlog_reset, {"SLOWLOG RESET"}},
    {"help", slowlog_help, {"SLOWLOG HELP"}},
};

void slowlog_help(client *, argv_t) { reply_subcommand_help(kSlowlogSubcommands); }

void cmd_slowlog(client *c, argv_t argv) {
    const subcommand_def *sub = find_subcommand(kSlowlogSubcommands, argv[1]);
    if (sub == nullptr) return rb_unknown_subcommand("SLOWLOG", argv[1]);
    sub->handler(c, argv);
}

// ---- persistence and shutdown ------------------------------------------------

void cmd_lastsave(client *, argv_t) {
    server_lock lock(s_mutex);
    rb_int(aof_is_open() ? static_cast<int64_t>(last_save_time()) : static_cast<int64_t>(std::time(nullptr)));
}

// There are no replicas to wait for; the arguments are read and ignored.
void cmd_wait(client *, argv_t argv) {
    int64_t ignored = 0;
    if (argv.size() > 2) parse_strict_ll(argv[1], &ignored);
    if (argv.size() > 3) parse_strict_ll(argv[2], &ignored);
    rb_int(0);
}

// Every log record is handed to the kernel when it is written, so there is
// nothing left to flush; the save time is still recorded.
void cmd_save(client *, argv_t) {
    server_lock lock(s_mutex);
    stats_note_save();
    rb_ok();
}

// Starts a rewrite of the command log; the loop carries it out a slice at a
// time, and INFO's aof_rewrite_in_progress tells when it is done.
void cmd_bgrewriteaof(client *, argv_t) {
    server_lock lock(s_mutex);
    switch (rewrite_begin_locked(s_dict)) {
        case rewrite_start::started:
            return rb_ok();
        case rewrite_start::already_running:
            return rb_error("a command log rewrite is already in progress");
        case rewrite_start::no_log:
            return rb_error("no command log is open: the server was started without a log path");
        case rewrite_start::not_regular:
            return rb_error("the command log is not a regular file and cannot be rewritten");
        case rewrite_start::failed:
            return rb_error("the command log rewrite could not start: its temporary file cannot be created");
    }
}

void cmd_shutdown(client *, argv_t) { rb_error("SHUTDOWN is not available: the host program controls the server"); }

// None of these changes data, so none is logged.
constexpr command_def kAdminCommands[] = {
    {"INFO", cmd_info, -1, 0},
    {"CONFIG", cmd_config, -2, kCmdAdmin, {}, kConfigSubcommands},
    {"OBJECT", cmd_object, -3, kCmdReadonly, {2, 2, 1}, kObjectSubcommands},
    {"TIME", cmd_time, 1, 0},
    {"SLOWLOG", cmd_slowlog, -2, kCmdAdmin, {}, kSlowlogSubcommands},
    {"LASTSAVE", cmd_lastsave, -1, 0},
    {"WAIT", cmd_wait, -1, 0},
    {"SAVE", cmd_save, -1, kCmdAdmin},
    {"BGSAVE", cmd_save, -1, kCmdAdmin},
    {"BGREWRITEAOF", cmd_bgrewriteaof, -1, kCmdAdmin},
    {"SHUTDOWN", cmd_shutdown, -1, kCmdAdmin},
};

const command_family kRegistered{kAdminCommands};

}  // namespace

}  // namespace tolve

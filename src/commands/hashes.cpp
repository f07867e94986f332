// Hash commands: HSET, HMSET, HGET, HMGET, HDEL, HLEN, HEXISTS, HGETALL,
// HKEYS, HVALS, HSTRLEN, HINCRBY, HINCRBYFLOAT and HSCAN.
//
// The hash itself is the engine's (hash.cpp: pairs in insertion order with
// an index from field to slot). Listings borrow the stored bytes, so their
// replies are written while s_mutex is still held. Field names and values
// are binary-safe; an empty value is a real value and replies as "$0".
#include <string_view>
#include <unordered_map>

#include "commands/args.h"
#include "commands/collections.h"
#include "commands/engine_results.h"
#include "keyspace/keyspace.h"
#include "server/reply.h"
#include "server/state.h"

namespace tolve {
namespace {

constexpr std::string_view kErrHashNotInteger = "hash value is not an integer";
constexpr std::string_view kErrHashNotFloat = "hash value is not a float";
// A borrowed field value: 1 found, 0 missing, -1 another kind.
int peek_field_locked(std::string_view key, std::string_view field, std::string_view *value) {
    char *data = nullptr;
    uint64_t len = 0;
    const int rc = dict_hget_field(s_dict, key, field.data(), field.size(), &data, &len);
    if (rc == 1) *value = std::string_view(data ? data : "", size_t(len));
    return rc;
}

// The memory-limit refusal of HSET's pairs argv[2..]: a new field adds its
// pair and a slot, an existing one only the change in its value's length;
// a field named twice ends with its last value. True after the OOM reply.
bool pairs_refused_locked(std::string_view key, argv_t argv) {
    if (!memory_limit_set_locked()) return false;
    std::unordered_map<std::string_view, std::string_view> last_value;
    for (size_t i = 2; i + 1 < argv.size(); i += 2) last_value[argv[i]] = argv[i + 1];
    int64_t bytes = 0;
    uint64_t new_fields = 0;
    for (const auto &[field, value] : last_value) {
        std::string_view current;
        if (peek_field_locked(key, field, &current) == 1) {
            bytes += static_cast<int64_t>(value.size()) - static_cast<int64_t>(current.size());
        } else {
            bytes += static_cast<int64_t>(blob_charge(field.size()) + blob_charge(value.size()));
            ++new_fields;
        }
    }
    const uint64_t grows = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    return collection_write_refused_locked(key, {TYPE_HASH, grows, new_fields});
}

void reply_borrowed(std::string_view bytes) { rb_bulk_len(bytes.data(), bytes.size()); }

// ---- writes ------------------------------------------------------------------

// HSET and HMSET: pairs from argv[2]; returns false after an error reply,
// else the number of fields added through *added.
bool set_pairs(argv_t argv, int64_t *added) {
    if (argv.size() < 4 || argv.size() % 2 != 0) {
        rb_wrong_args(lower(argv[0]));
        return false;
    }
    const std::string_view key = argv[1];
    server_lock lock(s_mutex);
    if (!kind_ok_locked(key, TYPE_HASH)) return false;
    if (pairs_refused_locked(key, argv)) return false;
    size_t stored_args = 2;
    for (size_t i = 2; i + 1 < argv.size(); i += 2) {
        const int rc = dict_hset(s_dict, key, argv[i].data(), argv[i].size(), argv[i + 1].data(), argv[i + 1].size());
        if (rc < 0) {
            // Memory ran out part-way: log the pairs that did go in, so the
            // log never lags the keyspace.
            if (stored_args > 2) log_command_locked(argv.first(stored_args));
            rb_error(kErrWrongType);
            return false;
        }
        *added += rc;
        stored_args += 2;
    }
    log_command_locked(argv);
    return true;
}

void cmd_hset(client *, argv_t argv) {
    int64_t added = 0;
    if (set_pairs(argv, &added)) rb_int(added);
}

void cmd_hmset(client *, argv_t argv) {
    int64_t added = 0;
    if (set_pairs(argv, &added)) rb_ok();
}

void cmd_hdel(client *, argv_t argv) {
    member_args fields(argv, 2);
    server_lock lock(s_mutex);
    reply_logged_count_locked(argv, dict_hdel(s_dict, argv[1], fields.count(), fields.ptrs.data(), fields.lens.data()));
}

// Reads the number a counter field holds (0 when the field is missing). The
// stored value must itself be a number: a value that is not is an error and
// nothing changes (reading "abc" as 0 would destroy it). A missing field is
// created, so it must pass the memory-limit refusal with new_value_bytes for
// its value. False after the error reply.
template <class Number>
bool read_field_counter_locked(std::string_view key, std::string_view field, Number *base,
                               bool (*parse)(std::string_view, Number *), std::string_view not_a_number,
                               uint64_t new_value_bytes) {
    std::string_view current;
    const int found = peek_field_locked(key, field, &current);
    if (found < 0) {
        rb_error(kErrWrongType);
        return false;
    }
    *base = 0;
    if (found == 1 && !parse(current, base)) {
        rb_error(not_a_number);
        return false;
    }
    return found == 1 ||
           !collection_write_refused_locked(key, {TYPE_HASH, blob_charge(field.size()) + blob_charge(new_value_bytes), 1});
}

void cmd_hincrby(client *, argv_t argv) {
    int64_t increment = 0;
    if (!parse_int_arg(argv[3], &increment)) return;
    const std::string_view key = argv[1], field = argv[2];
    int64_t result = 0;
    {
        server_lock lock(s_mutex);
        int64_t base = 0;
        if (!read_field_counter_locked(key, field, &base, parse_strict_ll, kErrHashNotInteger, 20)) return;
        if (__builtin_add_overflow(base, increment, &result)) return rb_error(kErrOverflow);
        if (dict_hincrby(s_dict, key, field.data(), field.size(), increment, &result) < 0)
            return rb_error(kErrWrongType);
        log_command_locked(argv);
    }
    rb_int(result);
}

void cmd_hincrbyfloat(client *, argv_t argv) {
    double increment = 0;
    if (!parse_float_arg(argv[3], &increment)) return;
    const std::string_view key = argv[1], field = argv[2];
    double result = 0;
    {
        server_lock lock(s_mutex);
        double base = 0;
        if (!read_field_counter_locked(key, field, &base, parse_strict_float, kErrHashNotFloat, 32)) return;
        const int rc = dict_hincrbyfloat(s_dict, key, field.data(), field.size(), increment, &result);
        if (rc == -2) return rb_error(kErrNanOrInf);
        if (rc < 0) return rb_error(kErrWrongType);
        log_command_locked(argv);
    }
    send_float_reply(result);
}

// ---- reads -------------------------------------------------------------------

void cmd_hget(client *, argv_t argv) {
    server_lock lock(s_mutex);
    std::string_view value;
    const int rc = peek_field_locked(argv[1], argv[2], &value);
    if (rc < 0) return rb_error(kErrWrongType);
    if (rc == 0) return rb_null();
    reply_borrowed(value);
}

void cmd_hmget(client *, argv_t argv) {
    const std::string_view key = argv[1];
    server_lock lock(s_mutex);
    if (!kind_ok_locked(key, TYPE_HASH)) return;
    const argv_t fields = argv.subspan(2);
    rb_arr_hdr(int64_t(fields.size()));
    for (std::string_view field : fields) {
        std::string_view value;
        if (peek_field_locked(key, field, &value) == 1)
            reply_borrowed(value);
        else
            rb_null();
    }
}

// Commands answering one integer from one engine call; -1 is the other kind.
void reply_count(int64_t n) {
    if (n < 0) return rb_error(kErrWrongType);
    rb_int(n);
}

void cmd_hlen(client *, argv_t argv) {
    int n = 0;
    {
        server_lock lock(s_mutex);
        n = dict_hlen(s_dict, argv[1]);
    }
    reply_count(n);
}

void cmd_hexists(client *, argv_t argv) {
    int n = 0;
    {
        server_lock lock(s_mutex);
        n = dict_hexists(s_dict, argv[1], argv[2].data(), argv[2].size());
    }
    rb_int(n > 0 ? 1 : 0);
}

void cmd_hstrlen(client *, argv_t argv) {
    int n = 0;
    {
        server_lock lock(s_mutex);
        n = dict_hstrlen(s_dict, argv[1], argv[2].data(), argv[2].size());
    }
    reply_count(n);
}

void cmd_hgetall(client *, argv_t argv) {
    server_lock lock(s_mutex);
    borrowed_blob_array pairs;
    if (dict_hgetall(s_dict, argv[1], &pairs.data, &pairs.count) < 0) return rb_error(kErrWrongType);
    rb_map_hdr(int64_t(pairs.items().size() / 2));
    for (const dict_blob &b : pairs.items()) rb_blob(b);
}

using listing_fn = int (*)(dict *, std::string_view, dict_blob **, int *);

void reply_listing(argv_t argv, listing_fn list) {
    if (!require_args_unnamed(argv, 2)) return;
    server_lock lock(s_mutex);
    borrowed_blob_array items;
    if (list(s_dict, argv[1], &items.data, &items.count) < 0) return rb_error(kErrWrongType);
    reply_blob_list(items.items(), list_form::set);
}

void cmd_hkeys(client *, argv_t argv) { reply_listing(argv, dict_hkeys); }
void cmd_hvals(client *, argv_t argv) { reply_listing(argv, dict_hvals); }

void cmd_hscan(client *, argv_t argv) {
    uint64_t cursor = 0;
    int count = 0;
    if (!parse_collection_scan(argv, &cursor, &count)) return;
    server_lock lock(s_mutex);
    borrowed_blob_array pairs;
    if (dict_hscan(s_dict, argv[1], &cursor, count, &pairs.data, &pairs.count) < 0) return rb_error(kErrWrongType);
    rb_arr_hdr(2);
    rb_cursor(cursor);
    reply_blob_list(pairs.items(), list_form::set);
}

// Hash commands: every write is logged in its own name and replayed.
constexpr command_def kHashCommands[] = {
    {"HSET", cmd_hset, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"HMSET", cmd_hmset, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"HGET", cmd_hget, -3, kCmdReadonly, {1, 1, 1}},
    {"HMGET", cmd_hmget, -3, kCmdReadonly, {1, 1, 1}},
    {"HDEL", cmd_hdel, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"HLEN", cmd_hlen, -2, kCmdReadonly, {1, 1, 1}},
    {"HEXISTS", cmd_hexists, -3, kCmdReadonly, {1, 1, 1}},
    {"HGETALL", cmd_hgetall, -2, kCmdReadonly, {1, 1, 1}},
    {"HKEYS", cmd_hkeys, -2, kCmdReadonly | kCmdOwnArityReply, {1, 1, 1}},
    {"HVALS", cmd_hvals, -2, kCmdReadonly | kCmdOwnArityReply, {1, 1, 1}},
    {"HSTRLEN", cmd_hstrlen, -3, kCmdReadonly, {1, 1, 1}},
    {"HINCRBY", cmd_hincrby, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"HINCRBYFLOAT", cmd_hincrbyfloat, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"HSCAN", cmd_hscan, -3, kCmdReadonly, {1, 1, 1}},
};

const command_family kRegistered{kHashCommands};

}  // namespace

}  // namespace tolve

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
#include "keyspace/keyspace.h"
#include "server/reply.h"
#include "server/state.h"

namespace tolve {
namespace {

constexpr std::string_view kErrHashNotInteger = "hash value is not an integer";
constexpr std::string_view kErrHashNotFloat = "hash value is not a float";
// The memory-limit refusal of HSET's pairs argv[2..]: a new field adds its
// pair and a slot, an existing one only the change in its value's length;
// a field named twice ends with its last value. True after the OOM reply.
bool pairs_refused_locked(std::string_view key, argv_t argv) {
    if (!memory_limited(s_dict)) return false;
    std::unordered_map<std::string_view, std::string_view> last_value;
    for (size_t i = 2; i + 1 < argv.size(); i += 2) last_value[argv[i]] = argv[i + 1];
    int64_t bytes = 0;
    uint64_t new_fields = 0;
    for (const auto &[field, value] : last_value) {
        std::string_view current;
        if (hash_get(s_dict, key, field, current) == result::ok) {
            bytes += static_cast<int64_t>(value.size()) - static_cast<int64_t>(current.size());
        } else {
            bytes += static_cast<int64_t>(blob_charge(field.size()) + blob_charge(value.size()));
            ++new_fields;
        }
    }
    const uint64_t grows = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    return oom_refused_locked(key, {TYPE_HASH, grows, new_fields});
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
        const counted stored = hash_set(s_dict, key, argv[i], argv[i + 1]);
        if (!stored.ok()) {
            // Memory ran out part-way: log the pairs that did go in, so the
            // log never lags the keyspace.
            if (stored_args > 2) log_command_locked(argv.first(stored_args));
            rb_error(kErrWrongType);
            return false;
        }
        *added += stored.value;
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

// Sets the field only when the hash lacks it: 1 when it was set, 0 when it
// was there already (nothing changes or is logged then).
void cmd_hsetnx(client *, argv_t argv) {
    const std::string_view key = argv[1], field = argv[2], value = argv[3];
    server_lock lock(s_mutex);
    const result found = hash_contains(s_dict, key, field);
    if (found == result::wrong_kind) return rb_error(kErrWrongType);
    if (found == result::ok) return rb_int(0);
    if (oom_refused_locked(key, {TYPE_HASH, blob_charge(field.size()) + blob_charge(value.size()), 1})) return;
    if (!hash_set(s_dict, key, field, value).ok()) return rb_error(kErrWrongType);
    log_command_locked(argv);
    rb_int(1);
}

void cmd_hdel(client *, argv_t argv) {
    server_lock lock(s_mutex);
    reply_logged_count_locked(argv, hash_delete(s_dict, argv[1], argv.subspan(2)));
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
    const result found = hash_get(s_dict, key, field, current);
    if (found == result::wrong_kind) {
        rb_error(kErrWrongType);
        return false;
    }
    *base = 0;
    if (found == result::ok && !parse(current, base)) {
        rb_error(not_a_number);
        return false;
    }
    return found == result::ok ||
           !oom_refused_locked(key, {TYPE_HASH, blob_charge(field.size()) + blob_charge(new_value_bytes), 1});
}

void cmd_hincrby(client *, argv_t argv) {
    int64_t increment = 0;
    if (!parse_int_arg(argv[3], &increment)) return;
    const std::string_view key = argv[1], field = argv[2];
    int64_t total = 0;
    {
        server_lock lock(s_mutex);
        int64_t base = 0;
        if (!read_field_counter_locked(key, field, &base, parse_strict_ll, kErrHashNotInteger, 20)) return;
        if (__builtin_add_overflow(base, increment, &total)) return rb_error(kErrOverflow);
        const outcome<int64_t> sum = hash_increment(s_dict, key, field, increment);
        if (!sum.ok()) return rb_error(kErrWrongType);
        total = sum.value;
        log_command_locked(argv);
    }
    rb_int(total);
}

void cmd_hincrbyfloat(client *, argv_t argv) {
    double increment = 0;
    if (!parse_float_arg(argv[3], &increment)) return;
    const std::string_view key = argv[1], field = argv[2];
    double total = 0;
    {
        server_lock lock(s_mutex);
        double base = 0;
        if (!read_field_counter_locked(key, field, &base, parse_strict_float, kErrHashNotFloat, 32)) return;
        const outcome<double> sum = hash_increment_float(s_dict, key, field, increment);
        if (sum.status == result::nan_or_inf) return rb_error(kErrNanOrInf);
        if (!sum.ok()) return rb_error(kErrWrongType);
        total = sum.value;
        log_command_locked(argv);
    }
    send_float_reply(total);
}

// ---- reads -------------------------------------------------------------------

void cmd_hget(client *, argv_t argv) {
    server_lock lock(s_mutex);
    std::string_view value;
    const result found = hash_get(s_dict, argv[1], argv[2], value);
    if (found == result::wrong_kind) return rb_error(kErrWrongType);
    if (found != result::ok) return rb_null();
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
        if (hash_get(s_dict, key, field, value) == result::ok)
            reply_borrowed(value);
        else
            rb_null();
    }
}

// Commands answering one integer from one engine call.
void reply_count(const counted &n) {
    if (!n.ok()) return rb_error(kErrWrongType);
    rb_int(n.value);
}

void cmd_hlen(client *, argv_t argv) {
    counted n;
    {
        server_lock lock(s_mutex);
        n = hash_size(s_dict, argv[1]);
    }
    reply_count(n);
}

void cmd_hexists(client *, argv_t argv) {
    bool present = false;
    {
        server_lock lock(s_mutex);
        present = hash_contains(s_dict, argv[1], argv[2]) == result::ok;
    }
    rb_int(present ? 1 : 0);
}

void cmd_hstrlen(client *, argv_t argv) {
    counted n;
    {
        server_lock lock(s_mutex);
        n = hash_value_length(s_dict, argv[1], argv[2]);
    }
    reply_count(n);
}

void cmd_hgetall(client *, argv_t argv) {
    server_lock lock(s_mutex);
    borrowed_blob_array pairs;
    if (hash_pairs(s_dict, argv[1], pairs) != result::ok) return rb_error(kErrWrongType);
    rb_map_hdr(int64_t(pairs.items().size() / 2));
    for (const dict_blob &b : pairs.items()) rb_blob(b);
}

using listing_fn = result (*)(dict *, std::string_view, borrowed_blob_array &);

void reply_listing(argv_t argv, listing_fn list) {
    if (!require_args_unnamed(argv, 2)) return;
    server_lock lock(s_mutex);
    borrowed_blob_array items;
    if (list(s_dict, argv[1], items) != result::ok) return rb_error(kErrWrongType);
    reply_blob_list(items.items());
}

void cmd_hkeys(client *, argv_t argv) { reply_listing(argv, hash_fields); }
void cmd_hvals(client *, argv_t argv) { reply_listing(argv, hash_values); }

void cmd_hscan(client *, argv_t argv) {
    uint64_t cursor = 0;
    int count = 0;
    if (!parse_collection_scan(argv, &cursor, &count)) return;
    server_lock lock(s_mutex);
    borrowed_blob_array pairs;
    if (hash_scan(s_dict, argv[1], cursor, count, pairs) != result::ok) return rb_error(kErrWrongType);
    rb_arr_hdr(2);
    rb_cursor(cursor);
    reply_blob_list(pairs.items());
}

// HRANDFIELD key [count [WITHVALUES]]: without a count one field (null for
// a missing key); with one, the drawing rules of SRANDMEMBER: a positive
// count gives distinct fields, a negative one |count| fields that may
// repeat. The reply is a plain array in both protocol versions (its order
// is the draw), field and value side by side with WITHVALUES.
void cmd_hrandfield(client *, argv_t argv) {
    if (argv.size() > 4 || (argv.size() == 4 && !arg_is(argv[3], "WITHVALUES"))) return rb_error(kErrSyntax);
    const bool with_count = argv.size() >= 3;
    const bool with_values = argv.size() == 4;
    int64_t count = 1;
    if (with_count && !parse_int_arg(argv[2], &count)) return;
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_HASH)) return;
    if (count < 0) {
        const auto pick = [&](int slice, borrowed_blob_array &picked) {
            return hash_random_fields(s_dict, argv[1], -int64_t{slice}, with_values, picked);
        };
        if (reply_repeated_picks<borrowed_blob_array>(int64_magnitude(count), pick, with_values ? 2 : 1) ==
            picks_result::engine_failed)
            rb_error(kErrNoMemory);
        return;
    }
    borrowed_blob_array picked;
    if (hash_random_fields(s_dict, argv[1], count, with_values, picked) != result::ok) return rb_error(kErrNoMemory);
    if (!with_count) return picked.count == 0 ? rb_null() : rb_blob(picked.data[0]);
    reply_blob_list(picked.items(), list_form::array);
}

// Hash commands: every write is logged in its own name and replayed.
constexpr command_def kHashCommands[] = {
    {"HSET", cmd_hset, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"HMSET", cmd_hmset, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"HGET", cmd_hget, -3, kCmdReadonly, {1, 1, 1}},
    {"HMGET", cmd_hmget, -3, kCmdReadonly, {1, 1, 1}},
    {"HSETNX", cmd_hsetnx, 4, kCmdReplayedWrite, {1, 1, 1}},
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
    {"HRANDFIELD", cmd_hrandfield, -2, kCmdReadonly, {1, 1, 1}},
};

const command_family kRegistered{kHashCommands};

}  // namespace

}  // namespace tolve

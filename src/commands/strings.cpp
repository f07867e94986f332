// String and bitmap commands: SET ... BITPOS, BITOP.
//
// Every handler checks its arguments first, then does its keyspace work, its
// log write and its reply under s_mutex (replies may borrow stored bytes).
// Lifetimes are kept to the millisecond: a string with an expiry is stored
// with its absolute expiry time in one step, and the log gets a PEXPIREAT
// record with that same time, so a restart neither extends nor revives it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "commands/args.h"
#include "keyspace/keyspace.h"

namespace tolve {
namespace {

constexpr std::string_view kErrBitOffset = "bit offset is not an integer or out of range";
constexpr std::string_view kErrBitValue = "bit is not an integer or out of range";
constexpr std::string_view kErrOffset = "offset is out of range";
constexpr std::string_view kErrTooLong = "string exceeds maximum allowed size (proto-max-bulk-len)";

// The record of key when it is a live string, null when missing; *wrong_kind
// tells a key of another kind apart.
dict_entry *find_string_locked(std::string_view key, bool *wrong_kind) {
    dict_entry *e = find_entry(s_dict, key);
    *wrong_kind = e != nullptr && e->type != TYPE_STRING;
    return *wrong_kind ? nullptr : e;
}

// True for a missing key or a string: a write may go ahead (or be refused
// for its size); another kind is left to the engine's wrong-kind answer.
bool writable_string(const dict_entry *e) { return e == nullptr || e->type == TYPE_STRING; }
uint64_t stored_length(const dict_entry *e) {
    return e != nullptr && e->type == TYPE_STRING ? entry_string(e).size() : 0;
}

// Stores value under key with an absolute expiry (<= 0: none), replacing
// whatever the key held. False when memory is short.
bool put_string_locked(std::string_view key, std::string_view value, int64_t expire_at_ms) {
    return store_string_copy(s_dict, key, value, expire_at_ms);
}

// Logs a write that left key with the absolute expiry at_ms (<= 0: none).
void log_write_locked(argv_t argv, std::string_view key, int64_t at_ms) {
    log_command_with_expiry_locked(argv, key, at_ms);
}

void reply_bytes(const char *p, uint64_t len) { rb_bulk_len(p ? p : "", static_cast<size_t>(len), p == nullptr); }

// The string value of key as bulk (borrowed bytes, so under the lock); nil
// for a missing key or another kind.
void reply_string_locked(std::string_view key) {
    const outcome<std::string_view> value = string_get(s_dict, key);
    reply_bytes(value.ok() ? value.value.data() : nullptr, value.value.size());
}

// A bit argument: exactly "0" or "1".
bool parse_bit(std::string_view arg, int *out) {
    if (arg != "0" && arg != "1") {
        rb_error(kErrBitValue);
        return false;
    }
    *out = arg[0] - '0';
    return true;
}

// BYTE or BIT unit word; false after "syntax error".
bool parse_bit_unit(std::string_view arg, bool *is_bit) {
    if (arg_is(arg, "BIT")) {
        *is_bit = true;
    } else if (arg_is(arg, "BYTE")) {
        *is_bit = false;
    } else {
        rb_error(kErrSyntax);
        return false;
    }
    return true;
}

// ---- SET ---------------------------------------------------------------------

struct set_options {
    bool get = false;
    bool nx = false;
    bool xx = false;
    expiry_request expiry;
};

bool parse_set_options(argv_t argv, set_options &o) {
    constexpr unsigned kWords = kExpiryEx | kExpiryPx | kExpiryExat | kExpiryKeepTtl;
    for (size_t i = 3; i < argv.size(); ++i) {
        const option_scan scanned = scan_expiry_option(argv, i, kWords, o.expiry);
        if (scanned == option_scan::failed) return false;
        if (scanned == option_scan::consumed) continue;
        if (arg_is(argv[i], "NX")) {
            o.nx = true;
        } else if (arg_is(argv[i], "XX")) {
            o.xx = true;
        } else if (arg_is(argv[i], "GET")) {
            o.get = true;
        } else if (!arg_is(argv[i], "PXTL")) {  // PXTL is accepted and means nothing
            rb_error(kErrSyntax);
            return false;
        }
    }
    return true;
}

void cmd_set(client *, argv_t argv) {
    set_options o;
    if (!parse_set_options(argv, o)) return;
    const std::string_view key = argv[1], value = argv[2];
    server_lock lock(s_mutex);
    const int64_t now = current_time_ms();
    int64_t at_ms = 0;
    if (o.expiry.mode == expiry_request::kind::timed && !resolve_expiry(o.expiry, "set", now, &at_ms)) return;
    if (o.nx && o.xx) {
        rb_error(kErrSyntax);
        return;
    }
    const dict_entry *existing = find_entry(s_dict, key);
    const bool condition_met = !(o.nx && existing != nullptr) && !(o.xx && existing == nullptr);
    if (condition_met && oom_refused_locked(key, string_write(value.size()))) return;
    if (o.expiry.mode != expiry_request::kind::timed && o.expiry.keep_ttl && existing != nullptr) {
        at_ms = existing->expire_at_ms;
    }
    std::optional<std::string> old;
    if (o.get) {
        const outcome<std::string_view> current = string_get(s_dict, key);
        if (current.ok()) old.emplace(current.value);
    }
    const bool stored = condition_met && put_string_locked(key, value, at_ms);
    if (stored) log_write_locked(argv, key, at_ms);

    if (o.get) {
        if (old)
            rb_bulk(*old);
        else
            rb_null();
    } else if (stored) {
        rb_ok();
    } else {
        rb_null();
    }
}

// ---- plain reads and writes ----------------------------------------------------

void cmd_get(client *, argv_t argv) {
    server_lock lock(s_mutex);
    reply_string_locked(argv[1]);
}

void cmd_mget(client *, argv_t argv) {
    const argv_t keys = argv.subspan(1);
    server_lock lock(s_mutex);
    for (std::string_view key : keys) {
        if (key_type(s_dict, key) > TYPE_STRING) {
            rb_error(kErrWrongType);
            return;
        }
    }
    rb_arr_hdr(static_cast<int64_t>(keys.size()));
    for (std::string_view key : keys) reply_string_locked(key);
}

// True when every key/value pair of argv[1..] could fit (else OOM written).
bool pairs_fit_locked(argv_t argv) {
    for (size_t i = 1; i + 1 < argv.size(); i += 2) {
        if (oom_refused_locked(argv[i], string_write(argv[i + 1].size()))) return false;
    }
    return true;
}

void store_pairs_locked(argv_t argv) {
    for (size_t i = 1; i + 1 < argv.size(); i += 2) put_string_locked(argv[i], argv[i + 1], 0);
}

bool require_pairs(argv_t argv) {
    if (argv.size() >= 3 && argv.size() % 2 == 1) return true;
    rb_wrong_args(lower(argv[0]));
    return false;
}

void cmd_mset(client *, argv_t argv) {
    if (!require_pairs(argv)) return;
    server_lock lock(s_mutex);
    if (!pairs_fit_locked(argv)) return;
    store_pairs_locked(argv);
    log_command_locked(argv);
    rb_ok();
}

void cmd_msetnx(client *, argv_t argv) {
    if (!require_pairs(argv)) return;
    server_lock lock(s_mutex);
    for (size_t i = 1; i + 1 < argv.size(); i += 2) {
        if (key_exists(s_dict, argv[i])) {
            rb_int(0);
            return;
        }
    }
    if (!pairs_fit_locked(argv)) return;
    store_pairs_locked(argv);
    log_command_locked(argv);
    rb_int(1);
}

void cmd_setnx(client *, argv_t argv) {
    const std::string_view key = argv[1], value = argv[2];
    server_lock lock(s_mutex);
    if (find_entry(s_dict, key) != nullptr) {
        rb_int(0);
        return;
    }
    if (oom_refused_locked(key, string_write(value.size()))) return;
    const bool stored = put_string_locked(key, value, 0);
    if (stored) log_command_locked(argv);
    rb_int(stored ? 1 : 0);
}

// SETEX key seconds value / PSETEX key milliseconds value.
void set_with_lifetime(argv_t argv, int64_t unit_ms) {
    const std::string_view key = argv[1], value = argv[3];
    int64_t amount = 0;
    if (!parse_strict_ll(argv[2], &amount)) {
        rb_invalid_expire(lower(argv[0]));
        return;
    }
    server_lock lock(s_mutex);
    int64_t at_ms = 0;
    if (!expire_at_from(amount, unit_ms, false, current_time_ms(), &at_ms)) {
        rb_invalid_expire(lower(argv[0]));
        return;
    }
    if (oom_refused_locked(key, string_write(value.size()))) return;
    if (!put_string_locked(key, value, at_ms)) {
        rb_error(kErrNoMemory);
        return;
    }
    log_write_locked(argv, key, at_ms);
    rb_ok();
}

void cmd_setex(client *, argv_t argv) { set_with_lifetime(argv, 1000); }
void cmd_psetex(client *, argv_t argv) { set_with_lifetime(argv, 1); }

void cmd_append(client *, argv_t argv) {
    const std::string_view key = argv[1], value = argv[2];
    server_lock lock(s_mutex);
    const dict_entry *e = find_entry(s_dict, key);
    const bool missing = e == nullptr;
    // Another kind is refused by the engine below, which counts the miss.
    if (writable_string(e) && oom_refused_locked(key, string_write(stored_length(e) + value.size()))) return;
    const counted length = string_append(s_dict, key, value);
    if (!length.ok()) {
        rb_error(length.status == result::wrong_kind ? kErrWrongType : kErrNoMemory);
        return;
    }
    // A missing key is created even by an empty append, so that is a change.
    if (missing || !value.empty()) log_command_locked(argv);
    rb_int(length.value);
}

void cmd_strlen(client *, argv_t argv) {
    server_lock lock(s_mutex);
    const counted length = string_length(s_dict, argv[1]);
    if (length.status == result::wrong_kind) {
        rb_error(kErrWrongType);
        return;
    }
    rb_int(length.ok() ? length.value : 0);
}

void cmd_getset(client *, argv_t argv) {
    const std::string_view key = argv[1], value = argv[2];
    server_lock lock(s_mutex);
    bool wrong_kind = false;
    if (find_string_locked(key, &wrong_kind) != nullptr && oom_refused_locked(key, string_write(value.size()))) {
        return;
    }
    owned_bytes old;
    if (string_swap(s_dict, key, value, old) != result::ok) {  // missing key or another kind: nothing changed
        rb_null();
        return;
    }
    log_command_locked(argv);
    rb_bulk_len(old.data, static_cast<size_t>(old.len));
}

void cmd_getdel(client *, argv_t argv) {
    server_lock lock(s_mutex);
    owned_bytes copy;
    const result taken = string_take(s_dict, argv[1], copy);
    if (taken == result::ok) {
        log_command_locked(argv);
        reply_bytes(copy.data ? copy.data : "", copy.len);
    } else if (taken == result::no_memory) {
        rb_error(kErrNoMemory);
    } else {
        rb_null();
    }
}

void cmd_getex(client *, argv_t argv) {
    expiry_request req;
    for (size_t i = 2; i < argv.size(); ++i) {
        const option_scan scanned = scan_expiry_option(argv, i, kExpiryEx | kExpiryPx | kExpiryPersist, req);
        if (scanned == option_scan::failed) return;
        if (scanned == option_scan::no_match) {
            rb_error(kErrSyntax);
            return;
        }
    }
    const std::string_view key = argv[1];
    server_lock lock(s_mutex);
    int64_t at_ms = 0;
    if (req.mode == expiry_request::kind::timed && !resolve_expiry(req, "getex", current_time_ms(), &at_ms)) return;
    owned_bytes copy;
    const result found = string_get_copy(s_dict, key, copy);
    if (found == result::no_memory) {
        rb_error(kErrNoMemory);
        return;
    }
    if (found != result::ok) {
        rb_null();
        return;
    }
    // The key was live a moment ago; it may only just have expired since.
    if (dict_entry *e = find_entry(s_dict, key)) {
        if (req.mode == expiry_request::kind::timed) entry_set_expire(s_dict, e, at_ms);
        if (req.mode == expiry_request::kind::persist) entry_set_expire(s_dict, e, 0);
        log_write_locked(argv, key, at_ms);
    }
    rb_bulk_len(copy.data, static_cast<size_t>(copy.len));
}

// ---- counters ------------------------------------------------------------------

// A stored counter: optional leading white space, an optional sign, decimal
// digits, nothing after them, and a value inside the signed 64-bit range.
bool parse_stored_integer(std::string_view s, int64_t *out) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    if (i < s.size() && s[i] == '+') ++i;
    const char *first = s.data() + i;
    const char *last = s.data() + s.size();
    if (first == last || *first == '+') return false;
    const auto [end, ec] = std::from_chars(first, last, *out);
    return ec == std::errc() && end == last;
}

// Reads the number stored at key (missing = 0) with `parse`, which must
// accept the whole stored value; a value it refuses is answered with
// `not_a_number` and nothing changes. False after the error reply.
template <class Number>
bool read_counter_locked(std::string_view key, Number *value, bool (*parse)(std::string_view, Number *),
                         std::string_view not_a_number) {
    bool wrong_kind = false;
    const dict_entry *e = find_string_locked(key, &wrong_kind);
    if (wrong_kind) {
        rb_error(kErrWrongType);
        return false;
    }
    *value = 0;
    if (e != nullptr && !parse(entry_string(e), value)) {
        rb_error(not_a_number);
        return false;
    }
    return true;
}

// Stores a counter's new text (without expiry, as every counter write does)
// and logs the command. False after the error reply when the memory limit
// refuses it or memory runs out.
bool store_counter_locked(argv_t argv, std::string_view key, std::string_view text) {
    if (oom_refused_locked(key, string_write(text.size()))) return false;
    if (!put_string_locked(key, text, 0)) {
        rb_error(kErrNoMemory);
        return false;
    }
    log_command_locked(argv);
    return true;
}

// INCR, DECR, INCRBY, DECRBY: one handler; a name starting with D subtracts.
void cmd_counter(client *, argv_t argv) {
    if (argv.size() != 2 && argv.size() != 3) {
        rb_wrong_args(upper(argv[0]));
        return;
    }
    int64_t step = 1;
    if (argv.size() == 3 && !parse_int_arg(argv[2], &step)) return;
    const bool decrement = argv[0][0] == 'd' || argv[0][0] == 'D';
    if (decrement && __builtin_sub_overflow(int64_t{0}, step, &step)) {
        rb_error(kErrOverflow);
        return;
    }
    const std::string_view key = argv[1];
    server_lock lock(s_mutex);
    int64_t value = 0;
    if (!read_counter_locked(key, &value, parse_stored_integer, kErrNotInteger)) return;
    if (__builtin_add_overflow(value, step, &value)) {
        rb_error(kErrOverflow);
        return;
    }
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    if (!store_counter_locked(argv, key, std::string_view(text, static_cast<size_t>(n)))) return;
    rb_int(value);
}

void cmd_incrbyfloat(client *, argv_t argv) {
    double increment = 0;
    if (!parse_float_arg(argv[2], &increment)) return;
    const std::string_view key = argv[1];
    server_lock lock(s_mutex);
    double value = 0;
    if (!read_counter_locked(key, &value, parse_strict_float, kErrNotFloat)) return;
    value += increment;
    if (!std::isfinite(value)) {
        rb_error(kErrNanOrInf);
        return;
    }
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%.17g", value);
    if (!store_counter_locked(argv, key, std::string_view(text, static_cast<size_t>(n)))) return;
    send_float_reply(value);
}

// ---- ranges --------------------------------------------------------------------

void cmd_getrange(client *, argv_t argv) {
    int64_t start = 0, end = 0;
    if (!parse_int_arg(argv[2], &start) || !parse_int_arg(argv[3], &end)) return;
    server_lock lock(s_mutex);
    owned_bytes copy;
    if (string_range(s_dict, argv[1], start, end, copy) == result::wrong_kind) {
        rb_error(kErrWrongType);
        return;
    }
    rb_bulk_len(copy.data ? copy.data : "", copy.data ? static_cast<size_t>(copy.len) : 0);
}

void cmd_setrange(client *, argv_t argv) {
    int64_t offset = 0;
    if (!parse_int_arg(argv[2], &offset, kErrOffset)) return;
    const std::string_view key = argv[1], value = argv[3];
    if (offset < 0) {
        rb_error(kErrOffset);
        return;
    }
    if (value.size() > kMaxStringLength || static_cast<uint64_t>(offset) > kMaxStringLength - value.size()) {
        rb_error(kErrTooLong);
        return;
    }
    server_lock lock(s_mutex);
    const dict_entry *e = find_entry(s_dict, key);
    const bool missing = e == nullptr;
    const uint64_t new_len = std::max<uint64_t>(stored_length(e), static_cast<uint64_t>(offset) + value.size());
    const bool creates_or_changes = !missing || !value.empty();
    if (writable_string(e) && creates_or_changes && oom_refused_locked(key, string_write(new_len))) return;
    const counted length = string_set_range(s_dict, key, offset, value);
    if (length.ok()) {
        if (creates_or_changes) log_command_locked(argv);
        rb_int(length.value);
    } else if (length.status == result::wrong_kind) {
        rb_error(kErrWrongType);
    } else if (length.status == result::out_of_range) {
        rb_error(kErrOffset);
    } else {
        rb_error(kErrTooLong);
    }
}

// ---- bits ----------------------------------------------------------------------

void cmd_setbit(client *, argv_t argv) {
    int64_t offset = 0;
    int bit = 0;
    if (!parse_int_arg_in(argv[2], 0, kMaxBitOffset, &offset, kErrBitOffset) || !parse_bit(argv[3], &bit)) return;
    const std::string_view key = argv[1];
    server_lock lock(s_mutex);
    const dict_entry *e = find_entry(s_dict, key);
    const uint64_t needed = static_cast<uint64_t>(offset >> 3) + 1;
    if (writable_string(e) && oom_refused_locked(key, string_write(std::max(stored_length(e), needed)))) return;
    const outcome<int> old_bit = bits_set(s_dict, key, offset, bit != 0);
    if (old_bit.ok()) {
        log_command_locked(argv);
        rb_int(old_bit.value);
    } else {
        rb_error(old_bit.status == result::wrong_kind ? kErrWrongType : kErrBitOffset);
    }
}

void cmd_getbit(client *, argv_t argv) {
    int64_t offset = 0;
    if (!parse_int_arg_in(argv[2], 0, INT64_MAX, &offset, kErrBitOffset)) return;
    server_lock lock(s_mutex);
    const outcome<int> bit = bits_get(s_dict, argv[1], offset);
    if (bit.ok()) {
        rb_int(bit.value);
    } else {
        rb_error(bit.status == result::wrong_kind ? kErrWrongType : kErrBitOffset);
    }
}

void cmd_bitcount(client *, argv_t argv) {
    bit_range range;
    if (argv.size() >= 4) {  // a lone start (argc 3) is ignored: the whole string counts
        if (!parse_int_arg(argv[2], &range.start) || !parse_int_arg(argv[3], &range.end)) return;
        range.given = true;
        if (argv.size() >= 5 && !parse_bit_unit(argv[4], &range.in_bits)) return;
    }
    server_lock lock(s_mutex);
    const counted n = bits_count(s_dict, argv[1], range);
    if (!n.ok()) {
        rb_error(kErrWrongType);
        return;
    }
    rb_int(n.value);
}

void cmd_bitpos(client *, argv_t argv) {
    int bit = 0;
    if (!parse_bit(argv[2], &bit)) return;
    bit_range range;
    if (argv.size() >= 4) {
        if (!parse_int_arg(argv[3], &range.start)) return;
        range.given = true;
    }
    if (argv.size() >= 5 && !parse_int_arg(argv[4], &range.end)) return;
    if (argv.size() >= 6 && !parse_bit_unit(argv[5], &range.in_bits)) return;
    server_lock lock(s_mutex);
    const counted at = bits_position(s_dict, argv[1], bit, range);
    if (!at.ok()) {
        rb_error(kErrWrongType);
        return;
    }
    rb_int(at.value);
}

// ---- BITOP ---------------------------------------------------------------------

enum class bit_op { op_and, op_or, op_xor, op_not };

bool parse_bit_op(std::string_view word, bit_op *op) {
    static constexpr std::pair<std::string_view, bit_op> kOps[] = {
        {"AND", bit_op::op_and}, {"OR", bit_op::op_or}, {"XOR", bit_op::op_xor}, {"NOT", bit_op::op_not}};
    for (const auto &[name, value] : kOps) {
        if (arg_is(word, name)) {
            *op = value;
            return true;
        }
    }
    return false;
}

// Folds one more source into the result. The result is as long as the
// longest source; a shorter source reads as zero bytes beyond its end.
void fold_bits(bit_op op, std::string &result, std::string_view source) {
    if (source.size() > result.size()) result.resize(source.size(), '\0');
    for (size_t i = 0; i < result.size(); ++i) {
        const unsigned char b = i < source.size() ? static_cast<unsigned char>(source[i]) : 0;
        unsigned char &r = reinterpret_cast<unsigned char &>(result[i]);
        if (op == bit_op::op_and) r &= b;
        if (op == bit_op::op_or) r |= b;
        if (op == bit_op::op_xor) r ^= b;
    }
}

// The combination of the string values of keys; false after WRONGTYPE when
// one holds another kind. A missing key is an empty string. Each value is
// folded in as it is found, so no stored bytes are held across lookups.
bool combine_bits_locked(bit_op op, argv_t keys, std::string &result) {
    for (size_t k = 0; k < keys.size(); ++k) {
        bool wrong_kind = false;
        const dict_entry *e = find_string_locked(keys[k], &wrong_kind);
        if (wrong_kind) {
            rb_error(kErrWrongType);
            return false;
        }
        const std::string_view value = e != nullptr ? entry_string(e) : std::string_view();
        if (op == bit_op::op_not) {
            result.assign(value);
            for (char &ch : result) ch = static_cast<char>(~static_cast<unsigned char>(ch));
        } else if (k == 0) {
            result.assign(value);
        } else {
            fold_bits(op, result, value);
        }
    }
    return true;
}

// BITOP AND|OR|XOR|NOT dest key...: stores the combination under dest
// (replacing any value and expiry it had) and replies its length; an empty
// result removes dest. The log gets the outcome, "SET dest <result>" or
// "DEL dest": replayed as BITOP it would read its sources as they are at
// the restart, when some may have expired.
void cmd_bitop(client *, argv_t argv) {
    bit_op op{};
    if (!parse_bit_op(argv[1], &op)) return rb_error(kErrSyntax);
    const std::string_view dst = argv[2];
    const argv_t keys = argv.subspan(3);
    if (op == bit_op::op_not && keys.size() != 1) return rb_error("BITOP NOT must be called with a single source key.");
    server_lock lock(s_mutex);
    std::string result;
    if (!combine_bits_locked(op, keys, result)) return;
    if (result.empty()) {
        if (key_delete(s_dict, dst)) log_command_locked({"DEL", dst});
        return rb_int(0);
    }
    if (oom_refused_locked(dst, string_write(result.size()))) return;
    if (!put_string_locked(dst, result, 0)) return rb_error(kErrNoMemory);
    log_command_locked({"SET", dst, result});
    rb_int(static_cast<int64_t>(result.size()));
}

// String and bitmap commands: every write but BITOP (logged as the SET or
// DEL of its outcome) is logged in its own name and replayed. The counters
// answer their own arity errors (upper-case name) and take at most one
// increment.
constexpr command_def kStringCommands[] = {
    {"SET", cmd_set, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"GET", cmd_get, -2, kCmdReadonly, {1, 1, 1}},
    {"MGET", cmd_mget, -2, kCmdReadonly, {1, -1, 1}},
    {"MSET", cmd_mset, -3, kCmdReplayedWrite, {1, -1, 2}},
    {"MSETNX", cmd_msetnx, -3, kCmdReplayedWrite, {1, -1, 2}},
    {"SETNX", cmd_setnx, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"SETEX", cmd_setex, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"PSETEX", cmd_psetex, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"APPEND", cmd_append, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"STRLEN", cmd_strlen, -2, kCmdReadonly, {1, 1, 1}},
    {"GETSET", cmd_getset, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"GETDEL", cmd_getdel, -2, kCmdReplayedWrite, {1, 1, 1}},
    {"GETEX", cmd_getex, -2, kCmdReplayedWrite, {1, 1, 1}},
    {"INCR", cmd_counter, -2, kCmdReplayedWrite | kCmdOwnArityReply, {1, 1, 1}},
    {"INCRBY", cmd_counter, -2, kCmdReplayedWrite | kCmdOwnArityReply, {1, 1, 1}},
    {"DECR", cmd_counter, -2, kCmdReplayedWrite | kCmdOwnArityReply, {1, 1, 1}},
    {"DECRBY", cmd_counter, -2, kCmdReplayedWrite | kCmdOwnArityReply, {1, 1, 1}},
    {"INCRBYFLOAT", cmd_incrbyfloat, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"GETRANGE", cmd_getrange, -4, kCmdReadonly, {1, 1, 1}},
    {"SUBSTR", cmd_getrange, -4, kCmdReadonly, {1, 1, 1}},
    {"SETRANGE", cmd_setrange, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"SETBIT", cmd_setbit, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"GETBIT", cmd_getbit, -3, kCmdReadonly, {1, 1, 1}},
    {"BITCOUNT", cmd_bitcount, -2, kCmdReadonly, {1, 1, 1}},
    {"BITPOS", cmd_bitpos, -3, kCmdReadonly, {1, 1, 1}},
    {"BITOP", cmd_bitop, -4, kCmdRecordedWrite, {2, -1, 1}},
};

const command_family kRegistered{kStringCommands};

}  // namespace

}  // namespace tolve

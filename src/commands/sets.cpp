// Set commands: SADD ... SINTERCARD.
//
// Every handler checks its argument count and parses its numbers before it
// takes the lock; then one server_lock covers the kind test, the engine
// call, the log record and the writing of every member borrowed from the
// keyspace, so a host thread never sees a half-done command and never frees
// members while a reply still reads them.
#include <strings.h>

#include <array>
#include <unordered_set>

#include "commands/collections.h"
#include "keyspace/keyspace.h"

namespace tolve {

namespace {

constexpr std::string_view kErrNotPositive = "value is out of range, must be positive";
constexpr std::string_view kErrNumkeys = "numkeys should be greater than 0";
constexpr std::string_view kErrWrongArgsPlain = "wrong number of arguments";

bool word_is(std::string_view word, std::string_view upper_name) {
    return word.size() == upper_name.size() && strncasecmp(word.data(), upper_name.data(), word.size()) == 0;
}

// The members a SADD of argv[first..] would newly store, counted once each.
uint64_t added_member_charge_locked(std::string_view key, argv_t argv, size_t first) {
    std::unordered_set<std::string_view> fresh;
    uint64_t charge = 0;
    for (size_t i = first; i < argv.size(); ++i) {
        const std::string_view m = argv[i];
        if (fresh.contains(m) || dict_sismember(s_dict, key, m.data(), m.size()) == 1) continue;
        fresh.insert(m);
        charge += member_charge(m.size());
    }
    return charge;
}

// True (after writing the OOM error) when adding argv[first..] to the set
// under key would leave that one key over the memory limit.
bool sadd_refused_locked(std::string_view key, argv_t argv, size_t first) {
    uint64_t upper = new_record_charge(key);
    for (size_t i = first; i < argv.size(); ++i) upper += member_charge(argv[i].size());
    if (surely_fits_locked(upper)) return false;
    const uint64_t now = set_charge_locked(key);
    const uint64_t base = now ? now : new_record_charge(key);
    return refuse_over_limit_locked(base + added_member_charge_locked(key, argv, first));
}

// ---- membership --------------------------------------------------------------

void cmd_sadd(client *, argv_t argv) {
    if (argv.size() < 3) return rb_wrong_args("sadd");
    const std::string_view key = argv[1];
    server_lock lock(s_mutex);
    if (!kind_ok_locked(key, TYPE_SET) || sadd_refused_locked(key, argv, 2)) return;
    member_args members(argv, 2);
    const int added = dict_sadd(s_dict, key, members.count(), members.ptrs.data(), members.lens.data());
    if (added < 0) return rb_error(kErrWrongType);
    if (added > 0 && !log_locked(argv)) return;
    rb_int(added);
}

void cmd_srem(client *, argv_t argv) {
    if (argv.size() < 3) return rb_wrong_args("srem");
    server_lock lock(s_mutex);
    member_args members(argv, 2);
    const int removed = dict_srem(s_dict, argv[1], members.count(), members.ptrs.data(), members.lens.data());
    if (removed < 0) return rb_error(kErrWrongType);
    if (removed > 0 && !log_locked(argv)) return;
    rb_int(removed);
}

void cmd_scard(client *, argv_t argv) {
    if (argv.size() < 2) return rb_wrong_args("scard");
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_SET)) return;
    rb_int(dict_scard(s_dict, argv[1]));
}

void cmd_sismember(client *, argv_t argv) {
    if (argv.size() < 3) return rb_wrong_args("sismember");
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_SET)) return;
    rb_int(dict_sismember(s_dict, argv[1], argv[2].data(), argv[2].size()));
}

void cmd_smembers(client *, argv_t argv) {
    if (argv.size() < 2) return rb_wrong_args("smembers");
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_SET)) return;
    blob_array members(blob_array::bytes::borrowed);
    if (dict_sunion(s_dict, argv.subspan(1, 1), members.out(), members.out_count()) < 0) {
        return rb_error(kErrWrongType);
    }
    rb_members(members);
}

void cmd_smove(client *, argv_t argv) {
    if (argv.size() < 4) return rb_wrong_args("smove");
    const std::string_view src = argv[1], dst = argv[2], member = argv[3];
    server_lock lock(s_mutex);
    const int dst_kind = dict_key_type(s_dict, dst);
    const bool would_move = dict_key_type(s_dict, src) == TYPE_SET && (dst_kind == TYPE_NONE || dst_kind == TYPE_SET) &&
                            dict_sismember(s_dict, src, member.data(), member.size()) == 1 &&
                            dict_sismember(s_dict, dst, member.data(), member.size()) == 0;
    if (would_move && !surely_fits_locked(new_record_charge(dst) + member_charge(member.size()))) {
        const uint64_t now = set_charge_locked(dst);
        if (refuse_over_limit_locked((now ? now : new_record_charge(dst)) + member_charge(member.size()))) return;
    }
    const int moved = dict_smove(s_dict, src, dst, member.data(), member.size());
    if (moved == 1 && !log_locked(argv)) return;
    rb_int(moved == 1 ? 1 : 0);
}

// ---- random picks and pops ---------------------------------------------------

void cmd_srandmember(client *, argv_t argv) {
    if (argv.size() < 2) return rb_wrong_args("srandmember");
    const bool with_count = argv.size() >= 3;
    int64_t count = 1;
    if (with_count && !parse_strict_ll(argv[2], &count)) return rb_error(kErrNotInteger);
    server_lock lock(s_mutex);
    blob_array picked(blob_array::bytes::borrowed);
    // The count is a 32-bit quantity: its low 32 bits are what counts.
    const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(count));
    if (dict_srandmember(s_dict, argv[1], with_count ? n : 1, picked.out(), picked.out_count()) < 0) {
        return rb_error(kErrWrongType);
    }
    if (with_count) return rb_members(picked);
    if (picked.count() == 0) return rb_null();
    rb_member(picked.view(0));
}

// SPOP is logged as SREM of the members it actually took: a replayed SPOP
// would draw other members.
bool log_spop_locked(std::string_view key, const blob_array &popped) {
    std::vector<std::string_view> record;
    record.reserve(static_cast<size_t>(popped.count()) + 2);
    record.push_back("SREM");
    record.push_back(key);
    for (int i = 0; i < popped.count(); ++i) record.push_back(popped.view(i));
    return log_locked(record);
}

void cmd_spop(client *, argv_t argv) {
    if (argv.size() != 2 && argv.size() != 3) return rb_wrong_args("spop");
    const bool with_count = argv.size() == 3;
    int64_t count = 1;
    if (with_count && (!parse_strict_ll(argv[2], &count) || count < 0)) return rb_error(kErrNotPositive);
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_SET)) return;
    blob_array popped(blob_array::bytes::owned);
    if (dict_spop(s_dict, argv[1], count, popped.out(), popped.out_count()) < 0) return rb_error(kErrWrongType);
    if (popped.count() > 0 && !log_spop_locked(argv[1], popped)) return;
    if (with_count) return rb_members(popped);
    if (popped.count() == 0) return rb_null();
    rb_member(popped.view(0));
}

// ---- set algebra -------------------------------------------------------------

using set_read = int (*)(dict *, key_list, dict_blob **, int *);

void reply_set_read(argv_t argv, set_read read) {
    if (argv.size() < 2) return rb_error(kErrWrongArgsPlain);
    server_lock lock(s_mutex);
    blob_array result(blob_array::bytes::borrowed);
    if (read(s_dict, argv.subspan(1), result.out(), result.out_count()) < 0) return rb_error(kErrWrongType);
    rb_members(result);
}

void cmd_sdiff(client *, argv_t argv) { reply_set_read(argv, dict_sdiff); }
void cmd_sinter(client *, argv_t argv) { reply_set_read(argv, dict_sinter); }
void cmd_sunion(client *, argv_t argv) { reply_set_read(argv, dict_sunion); }

enum store_op { kStoreDiff = 0, kStoreInter = 1, kStoreUnion = 2 };

constexpr std::array<set_read, 3> kStoreReads = {dict_sdiff, dict_sinter, dict_sunion};

// The destination of a store holds only members already in memory, so it can
// overrun the limit by itself only when the keyspace is close to it; then
// the result is computed once more to weigh it.
bool store_refused_locked(std::string_view dst, store_op op, key_list sources) {
    if (surely_fits_locked(new_record_charge(dst))) return false;
    blob_array result(blob_array::bytes::borrowed);
    if (kStoreReads[op](s_dict, sources, result.out(), result.out_count()) < 0) return false;
    if (result.count() == 0) return false;
    uint64_t charge = new_record_charge(dst);
    for (int i = 0; i < result.count(); ++i) charge += member_charge(result[i].len);
    return refuse_over_limit_locked(charge);
}

void store_set_op(argv_t argv, store_op op) {
    if (argv.size() < 3) return rb_error(kErrWrongArgsPlain);
    const std::string_view dst = argv[1];
    const key_list sources = argv.subspan(2);
    server_lock lock(s_mutex);
    if (store_refused_locked(dst, op, sources)) return;
    const int stored = dict_sstore(s_dict, dst, op, sources);
    if (stored < 0) return rb_error(kErrWrongType);
    if (!log_locked(argv)) return;
    rb_int(stored);
}

void cmd_sdiffstore(client *, argv_t argv) { store_set_op(argv, kStoreDiff); }
void cmd_sinterstore(client *, argv_t argv) { store_set_op(argv, kStoreInter); }
void cmd_sunionstore(client *, argv_t argv) { store_set_op(argv, kStoreUnion); }

void cmd_sintercard(client *, argv_t argv) {
    if (argv.size() < 3) return rb_wrong_args("sintercard");
    int64_t numkeys = 0;
    if (!parse_strict_ll(argv[1], &numkeys)) return rb_error(kErrNotInteger);
    if (numkeys <= 0) return rb_error(kErrNumkeys);
    // The key count is a 32-bit quantity; a value whose low 32 bits are not a
    // positive count that the request can satisfy is a wrong argument count.
    const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(numkeys));
    if (n <= 0 || static_cast<int64_t>(n) + 1 >= static_cast<int64_t>(argv.size())) {
        return rb_wrong_args("sintercard");
    }
    const size_t first_option = static_cast<size_t>(n) + 2;
    int64_t limit = 0;
    for (size_t i = first_option; i < argv.size(); i += 2) {
        if (!word_is(argv[i], "LIMIT") || i + 1 >= argv.size()) return rb_error(kErrSyntax);
        if (!parse_strict_ll(argv[i + 1], &limit)) return rb_error(kErrNotInteger);
    }
    server_lock lock(s_mutex);
    int wrong_kind = 0;
    const int64_t size = dict_sintercard(s_dict, argv.subspan(2, static_cast<size_t>(n)), limit, &wrong_kind);
    if (wrong_kind) return rb_error(kErrWrongType);
    rb_int(size);
}

// ---- scanning ----------------------------------------------------------------

void cmd_sscan(client *, argv_t argv) {
    if (argv.size() < 3) return rb_wrong_args("sscan");
    uint64_t cursor = 0;
    int page = 10;
    if (!parse_scan_cursor(argv[2], &cursor) || !parse_scan_count(argv, 3, &page)) return;
    server_lock lock(s_mutex);
    blob_array members(blob_array::bytes::borrowed);
    if (dict_sscan(s_dict, argv[1], &cursor, page, members.out(), members.out_count()) < 0) {
        return rb_error(kErrWrongType);
    }
    rb_arr_hdr(2);
    rb_bulk(std::to_string(cursor));
    rb_members(members);
}

constexpr command_def kSetCommands[] = {
    {"SADD", cmd_sadd},
    {"SREM", cmd_srem},
    {"SCARD", cmd_scard},
    {"SISMEMBER", cmd_sismember},
    {"SMEMBERS", cmd_smembers},
    {"SMOVE", cmd_smove},
    {"SRANDMEMBER", cmd_srandmember},
    {"SDIFF", cmd_sdiff},
    {"SINTER", cmd_sinter},
    {"SUNION", cmd_sunion},
    {"SDIFFSTORE", cmd_sdiffstore},
    {"SINTERSTORE", cmd_sinterstore},
    {"SUNIONSTORE", cmd_sunionstore},
    {"SSCAN", cmd_sscan},
    {"SPOP", cmd_spop},
    {"SINTERCARD", cmd_sintercard},
};

}  // namespace

std::span<const command_def> set_commands() { return kSetCommands; }

}  // namespace tolve

// Set commands: SADD ... SINTERCARD.
//
// Every handler checks its argument count and parses its numbers before it
// takes the lock; then one server_lock covers the kind test, the engine
// call, the log record and the writing of every member borrowed from the
// keyspace, so a host thread never sees a half-done command and never frees
// members while a reply still reads them.
#include <vector>

#include "commands/args.h"
#include "commands/collections.h"
#include "keyspace/keyspace.h"

namespace tolve {

namespace {

constexpr std::string_view kErrNotPositive = "value is out of range, must be positive";

// Members of a set read, a union, intersection or difference, or distinct
// random members: a set by nature, which protocol-3 clients may decode as one.
void reply_members(const auto &members) { reply_blob_list(members.items(), list_form::set); }

// ---- memory-limit refusal ----------------------------------------------------

bool set_has_member_locked(std::string_view key, std::string_view member) {
    return set_contains(s_dict, key, member) == result::ok;
}

// True (after the OOM error) when adding `candidates` to the set under key
// would leave that one key over the memory limit by itself.
bool set_add_refused_locked(std::string_view key, std::span<const std::string_view> candidates) {
    return new_members_refused_locked(key, TYPE_SET, candidates, set_has_member_locked);
}

// ---- membership --------------------------------------------------------------

void cmd_sadd(client *, argv_t argv) {
    const std::string_view key = argv[1];
    server_lock lock(s_mutex);
    if (!kind_ok_locked(key, TYPE_SET) || set_add_refused_locked(key, argv.subspan(2))) return;
    reply_logged_count_locked(argv, set_add(s_dict, key, argv.subspan(2)));
}

void cmd_srem(client *, argv_t argv) {
    server_lock lock(s_mutex);
    reply_logged_count_locked(argv, set_remove(s_dict, argv[1], argv.subspan(2)));
}

void cmd_scard(client *, argv_t argv) {
    server_lock lock(s_mutex);
    const counted size = set_size(s_dict, argv[1]);
    if (!size.ok()) return rb_error(kErrWrongType);
    rb_int(size.value);
}

void cmd_sismember(client *, argv_t argv) {
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_SET)) return;
    rb_int(set_contains(s_dict, argv[1], argv[2]) == result::ok ? 1 : 0);
}

// One 0/1 per member in request order; a missing key holds none of them.
void cmd_smismember(client *, argv_t argv) {
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_SET)) return;
    const argv_t members = argv.subspan(2);
    rb_arr_hdr(int64_t(members.size()));
    for (std::string_view m : members) rb_int(set_contains(s_dict, argv[1], m) == result::ok ? 1 : 0);
}

void cmd_smembers(client *, argv_t argv) {
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_SET)) return;
    borrowed_blob_array members;
    if (set_union(s_dict, argv.subspan(1, 1), members) != result::ok) return rb_error(kErrWrongType);
    reply_members(members);
}

void cmd_smove(client *, argv_t argv) {
    const std::string_view src = argv[1], dst = argv[2], member = argv[3];
    server_lock lock(s_mutex);
    // The destination gains the member only when the source holds it and
    // the destination does not yet.
    const bool dst_grows = memory_limited(s_dict) && set_contains(s_dict, src, member) == result::ok &&
                           set_contains(s_dict, dst, member) != result::ok;
    if (dst_grows && oom_refused_locked(dst, {TYPE_SET, blob_charge(member.size()), 1})) return;
    const bool moved = set_move(s_dict, src, dst, member) == result::ok;
    if (moved) log_command_locked(argv);
    rb_int(moved ? 1 : 0);
}

// ---- random picks and pops ---------------------------------------------------

void cmd_srandmember(client *, argv_t argv) {
    const bool with_count = argv.size() >= 3;
    int64_t count = 1;
    if (with_count && !parse_int_arg(argv[2], &count)) return;
    // The count is a 32-bit quantity: its low 32 bits are what counts.
    const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(count));
    server_lock lock(s_mutex);
    if (n < 0) {
        const auto pick = [&](int slice, borrowed_blob_array &picked) {
            return set_random_members(s_dict, argv[1], -slice, picked);
        };
        const uint64_t total = int64_magnitude(n);
        if (reply_repeated_picks<borrowed_blob_array>(total, pick) == picks_result::engine_failed) {
            rb_error(kErrWrongType);
        }
        return;
    }
    borrowed_blob_array picked;
    if (set_random_members(s_dict, argv[1], with_count ? n : 1, picked) != result::ok) return rb_error(kErrWrongType);
    if (with_count) return reply_members(picked);
    if (picked.count == 0) return rb_null();
    rb_blob(picked.data[0]);
}

// SPOP is logged as SREM of the members it actually took: a replayed SPOP
// would draw other members.
void log_spop_locked(std::string_view key, const owned_blob_array &popped) {
    std::vector<std::string_view> record;
    record.reserve(popped.items().size() + 2);
    record.push_back("SREM");
    record.push_back(key);
    for (const dict_blob &m : popped.items()) record.push_back(blob_view(m));
    log_command_locked(record);
}

void cmd_spop(client *, argv_t argv) {
    if (argv.size() != 2 && argv.size() != 3) return rb_wrong_args("spop");
    const bool with_count = argv.size() == 3;
    int64_t count = 1;
    if (with_count && !parse_int_arg_in(argv[2], 0, INT64_MAX, &count, kErrNotPositive)) return;
    server_lock lock(s_mutex);
    owned_blob_array popped;
    if (set_pop(s_dict, argv[1], count, popped) != result::ok) return rb_error(kErrWrongType);
    if (popped.count > 0) log_spop_locked(argv[1], popped);
    if (with_count) return reply_members(popped);
    if (popped.count == 0) return rb_null();
    rb_blob(popped.data[0]);
}

// ---- set algebra -------------------------------------------------------------

// SDIFF, SINTER and SUNION by their SSTORE_* op.
void reply_set_read(argv_t argv, int op) {
    if (!require_args_unnamed(argv, 2)) return;
    server_lock lock(s_mutex);
    borrowed_blob_array combined;
    if (set_combine(s_dict, op, argv.subspan(1), combined) != result::ok) return rb_error(kErrWrongType);
    reply_members(combined);
}

void cmd_sdiff(client *, argv_t argv) { reply_set_read(argv, SSTORE_DIFF); }
void cmd_sinter(client *, argv_t argv) { reply_set_read(argv, SSTORE_INTER); }
void cmd_sunion(client *, argv_t argv) { reply_set_read(argv, SSTORE_UNION); }

// The destination of a store is replaced by the result, so it weighs what a
// new set of the result's members weighs; the result is computed once more
// to learn that (the store itself costs as much).
bool store_refused_locked(std::string_view dst, int op, key_list sources) {
    if (!memory_limited(s_dict)) return false;
    borrowed_blob_array combined;
    if (set_combine(s_dict, op, sources, combined) != result::ok || combined.items().empty()) return false;
    return replacement_refused_locked(dst, TYPE_SET, combined.items());
}

void store_set_op(argv_t argv, int op) {
    if (!require_args_unnamed(argv, 3)) return;
    const std::string_view dst = argv[1];
    const key_list sources = argv.subspan(2);
    server_lock lock(s_mutex);
    if (store_refused_locked(dst, op, sources)) return;
    const counted stored = set_store(s_dict, dst, op, sources);
    if (!stored.ok()) return rb_error(kErrWrongType);
    log_command_locked(argv);
    rb_int(stored.value);
}

void cmd_sdiffstore(client *, argv_t argv) { store_set_op(argv, SSTORE_DIFF); }
void cmd_sinterstore(client *, argv_t argv) { store_set_op(argv, SSTORE_INTER); }
void cmd_sunionstore(client *, argv_t argv) { store_set_op(argv, SSTORE_UNION); }

void cmd_sintercard(client *, argv_t argv) {
    int64_t numkeys = 0;
    if (!parse_int_arg(argv[1], &numkeys)) return;
    if (numkeys <= 0) return rb_error(kErrNumkeys);
    // The key count is a 32-bit quantity; when its low 32 bits do not name
    // a positive count of keys present in the request, the count is wrong.
    const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(numkeys));
    if (n <= 0 || static_cast<size_t>(n) + 1 >= argv.size()) return rb_wrong_args("sintercard");
    int64_t limit = 0;
    for (size_t i = static_cast<size_t>(n) + 2; i < argv.size(); i += 2) {
        if (!arg_is(argv[i], "LIMIT") || i + 1 >= argv.size()) return rb_error(kErrSyntax);
        if (!parse_int_arg(argv[i + 1], &limit)) return;
    }
    server_lock lock(s_mutex);
    const counted shared = set_intersection_size(s_dict, argv.subspan(2, static_cast<size_t>(n)), limit);
    if (shared.status == result::wrong_kind) return rb_error(kErrWrongType);
    rb_int(shared.ok() ? shared.value : 0);
}

// ---- scanning ----------------------------------------------------------------

void cmd_sscan(client *, argv_t argv) {
    uint64_t cursor = 0;
    int page = 0;
    if (!parse_collection_scan(argv, &cursor, &page)) return;
    server_lock lock(s_mutex);
    borrowed_blob_array members;
    if (set_scan(s_dict, argv[1], cursor, page, members) != result::ok) return rb_error(kErrWrongType);
    rb_arr_hdr(2);
    rb_cursor(cursor);
    reply_blob_list(members.items());  // a page of a walk, like every scan's
}

// Set commands. SPOP logs the members it took as an SREM record, so the
// replay never meets its own name.
constexpr command_def kSetCommands[] = {
    {"SADD", cmd_sadd, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"SREM", cmd_srem, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"SCARD", cmd_scard, -2, kCmdReadonly, {1, 1, 1}},
    {"SISMEMBER", cmd_sismember, -3, kCmdReadonly, {1, 1, 1}},
    {"SMISMEMBER", cmd_smismember, -3, kCmdReadonly, {1, 1, 1}},
    {"SMEMBERS", cmd_smembers, -2, kCmdReadonly, {1, 1, 1}},
    {"SMOVE", cmd_smove, -4, kCmdReplayedWrite, {1, 2, 1}},
    {"SRANDMEMBER", cmd_srandmember, -2, kCmdReadonly, {1, 1, 1}},
    {"SDIFF", cmd_sdiff, -2, kCmdReadonly | kCmdOwnArityReply, {1, -1, 1}},
    {"SINTER", cmd_sinter, -2, kCmdReadonly | kCmdOwnArityReply, {1, -1, 1}},
    {"SUNION", cmd_sunion, -2, kCmdReadonly | kCmdOwnArityReply, {1, -1, 1}},
    {"SDIFFSTORE", cmd_sdiffstore, -3, kCmdReplayedWrite | kCmdOwnArityReply, {1, -1, 1}},
    {"SINTERSTORE", cmd_sinterstore, -3, kCmdReplayedWrite | kCmdOwnArityReply, {1, -1, 1}},
    {"SUNIONSTORE", cmd_sunionstore, -3, kCmdReplayedWrite | kCmdOwnArityReply, {1, -1, 1}},
    {"SSCAN", cmd_sscan, -3, kCmdReadonly, {1, 1, 1}},
    {"SPOP", cmd_spop, -2, kCmdRecordedWrite | kCmdOwnArityReply, {1, 1, 1}},
    {"SINTERCARD", cmd_sintercard, -3, kCmdReadonly | kCmdMovableKeys},
};

const command_family kRegistered{kSetCommands};

}  // namespace

}  // namespace tolve

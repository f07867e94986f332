// Helpers shared by the set and sorted-set command handlers (see
// collections.h).
#include "commands/collections.h"

#include "commands/args.h"
#include "commands/engine_results.h"

namespace tolve {

namespace {


}  // namespace

uint64_t members_charge(std::span<const dict_blob> members) {
    uint64_t charge = 0;
    for (const dict_blob &m : members) charge += blob_charge(m.len);
    return charge;
}

member_args::member_args(argv_t argv, size_t first) {
    const size_t n = argv.size() > first ? argv.size() - first : 0;
    ptrs.reserve(n);
    lens.reserve(n);
    for (size_t i = first; i < argv.size(); ++i) {
        ptrs.push_back(argv[i].data());
        lens.push_back(argv[i].size());
    }
}

bool parse_scan_cursor(std::string_view text, uint64_t *cursor) {
    int64_t value = 0;
    if (!parse_int_arg(text, &value, kErrInvalidCursor)) return false;
    *cursor = static_cast<uint64_t>(value);
    return true;
}

bool parse_scan_count(argv_t argv, size_t first, int *page) {
    for (size_t i = first; i < argv.size(); i += 2) {
        if (!arg_is(argv[i], "COUNT") || i + 1 >= argv.size()) {
            rb_error(kErrSyntax);
            return false;
        }
        int64_t value = 0;
        // The page size is a 32-bit quantity: its low 32 bits are what counts.
        if (parse_strict_ll(argv[i + 1], &value) && value > 0) *page = static_cast<int32_t>(value);
    }
    return true;
}

bool parse_collection_scan(argv_t argv, uint64_t *cursor, int *page) {
    *page = kDefaultScanCount;
    return require_args(argv, 3) && parse_scan_cursor(argv[2], cursor) && parse_scan_count(argv, 3, page);
}

void rb_cursor(uint64_t cursor) { rb_bulk(std::to_string(cursor)); }

bool kind_ok_locked(std::string_view key, int type) {
    const int kind = dict_key_type(s_dict, key);
    if (kind == TYPE_NONE || kind == type) return true;
    rb_error(kErrWrongType);
    return false;
}

bool surely_fits_locked(uint64_t added) {
    if (s_dict->maxmemory_mb <= 0) return true;
    const uint64_t limit = static_cast<uint64_t>(s_dict->maxmemory_mb) * 1048576u;
    // Whatever one key weighs, the keyspace's own bookkeeping and every other
    // record (at least its record and key overhead) weigh besides it.
    const uint64_t others = s_dict->count > 0 ? s_dict->count - 1 : 0;
    const uint64_t beside = kDictHeader + s_dict->size * kBucketSlot + others * (kKeyRecordCharge + kBlobOverhead);
    const uint64_t key_now = s_dict->used_memory > beside ? s_dict->used_memory - beside : 0;
    return added <= limit && key_now <= limit - added;
}

uint64_t set_members_charge_locked(std::string_view key) {
    const int n = dict_scard(s_dict, key);
    if (n <= 0) return 0;
    uint64_t cursor = 0;
    borrowed_blob_array members;
    if (dict_sscan(s_dict, key, &cursor, n, &members.data, &members.count) < 0) return 0;
    return members_charge(members.items());
}

uint64_t zset_members_charge_locked(std::string_view key) {
    borrowed_blob_array members;
    if (dict_zrange(s_dict, key, 0, -1, 0, 0, &members.data, nullptr, &members.count) < 0) return 0;
    return members_charge(members.items());
}

}  // namespace tolve

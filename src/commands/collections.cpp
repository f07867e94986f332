// Helpers shared by the set and sorted-set command handlers (see
// collections.h).
#include "commands/collections.h"

#include <unordered_set>

#include "commands/args.h"

namespace tolve {

// A negative number passes the parse and wraps in the cast: -1 becomes 18446744073709551615, a
// position beyond any collection.
bool parse_scan_cursor(std::string_view text, uint64_t *cursor) {
    int64_t value = 0;
    if (!parse_int_arg(text, &value, kErrInvalidCursor)) return false;
    *cursor = static_cast<uint64_t>(value);
    return true;
}

// *page must hold a default on entry, as it is left alone when no valid COUNT appears. It may
// already have changed when a later pair fails, so it is meaningful only after a true result.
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
    // argv[2] is read unchecked, so the caller needs at least three arguments. The && stops at a
    // bad cursor, which keeps the reply to a single error.
    return parse_scan_cursor(argv[2], cursor) && parse_scan_count(argv, 3, page);
}

void rb_cursor(uint64_t cursor) { rb_bulk(std::to_string(cursor)); }

bool kind_ok_locked(std::string_view key, int type) {
    const uint32_t kind = key_type(s_dict, key);
    if (kind == TYPE_NONE || kind == static_cast<uint32_t>(type)) return true;
    rb_error(kErrWrongType);
    return false;
}

// Builds the size of the write from the members that would really be added. If a is new and b is
// already held, the candidates a, a, b count as one element with the charge of a.
bool new_members_refused_locked(std::string_view key, uint32_t type, std::span<const std::string_view> candidates,
                                member_test has_member) {
    if (!memory_limited(s_dict)) return false;
    // The set holds views, not copies, which is enough because the candidates outlive this call.
    std::unordered_set<std::string_view> fresh;
    key_write w{type};
    for (const std::string_view m : candidates) {
        if (fresh.contains(m) || has_member(key, m)) continue;
        fresh.insert(m);
        w.bytes += blob_charge(m.size());
        ++w.elements;
    }
    return oom_refused_locked(key, w);
}

// Each entry of members is charged, with no check for repeats, so a list with duplicates would be
// counted too high.
bool replacement_refused_locked(std::string_view dst, uint32_t type, std::span<const dict_blob> members) {
    key_write w{type};
    // Marks the write as taking the place of the old value under dst, unlike the additions above,
    // which leave this flag at its default.
    w.replaces = true;
    for (const dict_blob &m : members) w.bytes += blob_charge(m.len);
    w.elements = members.size();
    return oom_refused_locked(dst, w);
}

}  // namespace tolve

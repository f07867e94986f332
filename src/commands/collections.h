// Helpers shared by the collection command handlers (hashes, sets, sorted
// sets; the scan arguments also serve SCAN): the scan arguments, repeated
// random picks, the kind test and the memory-limit refusals.
//
// Functions whose name ends in _locked expect s_mutex held.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "commands/args.h"
#include "keyspace/keyspace.h"
#include "server/reply.h"
#include "server/state.h"

namespace tolve {

// Scan arguments of SSCAN and ZSCAN. The cursor must be an integer, else
// "invalid cursor" is written and false returned; a negative cursor is taken
// as a position past the end. The options from argv[first] on come in pairs
// of COUNT and a value: a value that parses and is above 0 becomes the page
// size (the last one wins), other values are ignored; any other word, or a
// COUNT without a value, writes "syntax error" and returns false.
bool parse_scan_cursor(std::string_view text, uint64_t *cursor);
bool parse_scan_count(argv_t argv, size_t first, int *page);
// HSCAN, SSCAN and ZSCAN (name key cursor [COUNT n ...]): the cursor and
// the page size (kDefaultScanCount unless a valid COUNT says otherwise) by
// the rules above. False after the error reply.
bool parse_collection_scan(argv_t argv, uint64_t *cursor, int *page);
// The next cursor as the bulk string of its decimal digits.
void rb_cursor(uint64_t cursor);

// Repeated random picks (SRANDMEMBER and ZRANDMEMBER with a negative count)
// are the one reply whose size the client chooses freely: a count of
// -800000000 asks for that many members. They are drawn in slices, so they
// cost no more memory than the reply itself, and a reply that would pass
// kMaxRepeatReplyBytes is refused with "value is not an integer or out of
// range" instead of exhausting the host's memory.
inline constexpr uint64_t kMaxRepeatReplyBytes = uint64_t{128} << 20;
inline constexpr int kRepeatSlice = 65536;
// The smallest reply of one member (the empty bulk "$0\r\n\r\n").
inline constexpr uint64_t kMinMemberReplyBytes = 6;

enum class picks_result { written, engine_failed };

// Writes rb_arr_hdr(total x per_pick) and `total` repeated picks of
// per_pick blobs each (a member, or a field and its value), drawn by
// pick(slice, array) (an engine call for `slice` picks into the array; its
// result is returned). When the key yields nothing the
// reply is the empty array. An engine result other than ok writes nothing
// and gives engine_failed; a reply too large is replaced by the error and
// counts as written.
template <class Array, class Pick>
picks_result reply_repeated_picks(uint64_t total, Pick &&pick, uint64_t per_pick = 1) {
    if (total > kMaxRepeatReplyBytes / kMinMemberReplyBytes / per_pick) {
        rb_error(kErrNotInteger);
        return picks_result::written;
    }
    const size_t start = reply_size();
    for (uint64_t done = 0; done < total;) {
        const int slice = static_cast<int>(std::min<uint64_t>(total - done, kRepeatSlice));
        Array picked;
        if (pick(slice, picked) != result::ok) {
            reply_cut(start);
            return picks_result::engine_failed;
        }
        const bool none = picked.items().empty();
        if (done == 0) {
            rb_arr_hdr(none ? 0 : static_cast<int64_t>(total * per_pick));
            if (none) return picks_result::written;
        }
        for (const dict_blob &b : picked.items()) rb_blob(b);
        done += static_cast<uint64_t>(slice);
        if (reply_size() - start > kMaxRepeatReplyBytes) {
            reply_cut(start);
            rb_error(kErrNotInteger);
            return picks_result::written;
        }
    }
    return picks_result::written;
}

// True when the key holds no value or a value of the given kind; otherwise
// writes the WRONGTYPE error and returns false.
bool kind_ok_locked(std::string_view key, int type);

// Memory-limit refusals of set and sorted-set writes (see
// oom_refused_locked and would_fit); each is true after the OOM reply.
//
// Adding `candidates` to the collection of `type` under key: only the
// members it lacks count, each once; has_member tells which it holds.
using member_test = bool (*)(std::string_view key, std::string_view member);
bool new_members_refused_locked(std::string_view key, uint32_t type, std::span<const std::string_view> candidates,
                                member_test has_member);
// Replacing the value under dst by a new collection of `type` holding
// `members` (the destination of a store).
bool replacement_refused_locked(std::string_view dst, uint32_t type, std::span<const dict_blob> members);

}  // namespace tolve

// Helpers shared by the set and sorted-set command handlers: members of a
// request in the engine's (pointer, length) form, owners for the arrays the
// engine hands out, member and scan replies, and the memory-limit refusal
// of collection writes.
//
// Functions whose name ends in _locked expect s_mutex held.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "keyspace/keyspace.h"
#include "server/server.h"

namespace tolve {

// The request arguments argv[first..] as the engine's member arrays. The
// pointers borrow the argument bytes, so the request must outlive this.
struct member_args {
    std::vector<const char *> ptrs;
    std::vector<uint64_t> lens;

    member_args(argv_t argv, size_t first);
    int count() const { return static_cast<int>(ptrs.size()); }
};

// Owner of a dict_blob array returned by the engine. A borrowed array points
// into the keyspace (only the array is freed; read it under the lock); an
// owned one carries bytes that belong to the caller (freed with the array).
class blob_array {
public:
    enum class bytes { borrowed, owned };
    explicit blob_array(bytes kind) : kind_(kind) {}
    ~blob_array();
    blob_array(const blob_array &) = delete;
    blob_array &operator=(const blob_array &) = delete;

    dict_blob **out() { return &items_; }
    int *out_count() { return &count_; }
    int count() const { return count_; }
    const dict_blob &operator[](int i) const { return items_[i]; }
    std::string_view view(int i) const { return blob_view(items_[i]); }

private:
    bytes kind_;
    dict_blob *items_ = nullptr;
    int count_ = 0;
};

// Owner of a double array returned by the engine.
class score_array {
public:
    score_array() = default;
    ~score_array() { std::free(items_); }
    score_array(const score_array &) = delete;
    score_array &operator=(const score_array &) = delete;

    double **out() { return &items_; }
    double operator[](int i) const { return items_[i]; }

private:
    double *items_ = nullptr;
};

// One member as a bulk string; an empty member is the empty bulk, never nil.
void rb_member(std::string_view member);
// rb_arr_hdr(n) followed by the n members.
void rb_members(const blob_array &members);

// Reads the options of SSCAN/ZSCAN from argv[first..]: pairs of COUNT and a
// value. A value that parses and is above 0 becomes the page size (the last
// one wins); others are ignored. Writes "syntax error" and returns false for
// any other word or a COUNT without a value.
bool parse_scan_count(argv_t argv, size_t first, int *page);
// Parses a scan cursor; writes "invalid cursor" and returns false when it is
// not an integer. A negative cursor is taken as a position past the end.
bool parse_scan_cursor(std::string_view text, uint64_t *cursor);

// True when the key holds no value or a value of the given kind; otherwise
// writes the WRONGTYPE error and returns false.
bool kind_ok_locked(std::string_view key, int type);

// Appends argv to the command log. When the record could not be written the
// error reply is written and false returned: the caller then writes nothing
// more.
bool log_locked(argv_t argv);

// Memory-limit refusal of collection writes: a write whose key would, after
// the write, be charged more than the whole limit by itself is refused with
// the OOM error before anything changes (evicting every other key could not
// make room for it).

// Limit in bytes; 0 when no limit is set.
uint64_t memory_limit_bytes_locked();
// True when adding `added` bytes to the keyspace cannot make one key exceed
// the limit by itself (the key is at most the whole keyspace): no closer
// look needed.
bool surely_fits_locked(uint64_t added);
// A lower bound of what the set or sorted set under key is charged now (0
// for a missing key or another kind): record, key and members.
uint64_t set_charge_locked(std::string_view key);
uint64_t zset_charge_locked(std::string_view key);
// What a new collection record under key costs before any member.
inline uint64_t new_record_charge(std::string_view key) { return kKeyRecordCharge + kBlobOverhead + key.size(); }
inline uint64_t member_charge(uint64_t len) { return len + kBlobOverhead; }
// Writes the OOM error and returns true when charge exceeds the limit.
bool refuse_over_limit_locked(uint64_t charge);

}  // namespace tolve

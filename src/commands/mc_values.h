// The steps that every family of memcached commands shares (memcached.cpp):
// expiry times in memcached's forms, the lookup that sees strings only, and
// the writes that log the state they leave. The classic commands and the
// meta commands both go through them, so a key written by one reads the
// same through the other and replays the same after a restart.
//
// Every function expects s_mutex held.
#pragma once

#include <cstdint>
#include <string_view>

#include "keyspace/keyspace.h"
#include "server/mc_protocol.h"

namespace tolve {

inline constexpr std::string_view kMcTooLarge = "SERVER_ERROR object too large for cache\r\n";
inline constexpr std::string_view kMcOutOfMemory = "SERVER_ERROR out of memory storing object\r\n";
inline constexpr std::string_view kMcNonNumeric = "CLIENT_ERROR cannot increment or decrement non-numeric value\r\n";
inline constexpr std::string_view kMcWrongKind =
    "CLIENT_ERROR operation against a key holding the wrong kind of value\r\n";

// An absolute expiry that has passed already: the write takes place and the
// key is gone at once.
inline constexpr int64_t kMcExpiredNow = -1;

// The absolute expiry (ms) of a memcached exptime: 0 for none,
// kMcExpiredNow for one that has passed (negative, or a Unix time not after
// now), relative seconds up to 30 days, a Unix time beyond.
int64_t mc_expiry_at(int32_t exptime, int64_t now_ms);

// The live string record of key, or null: a missing key and a key of
// another kind are both misses for memcached. *other_kind tells them apart.
dict_entry *mc_find_value_locked(std::string_view key, bool *other_kind = nullptr);

// Logs the state a write left key in: its value, its flags, its expiry.
void mc_log_value_locked(std::string_view key, const dict_entry *e);

// Deletes key (any kind) and logs it when it was there.
void mc_delete_logged_locked(std::string_view key);

// Stores value under key with flags and an absolute expiry, replacing any
// kind, and logs it; kMcExpiredNow deletes the key instead. False when
// memory is short.
bool mc_store_value_locked(std::string_view key, std::string_view value, uint32_t flags, int64_t at_ms);

// Gives a live string record the absolute expiry at_ms (0: none,
// kMcExpiredNow: the key is deleted) and logs the change.
void mc_touch_locked(std::string_view key, dict_entry *e, int64_t at_ms);

// append (at_end) or prepend req.data to key's string, keeping its flags and
// expiry, logged. Answers the classic reply line: "STORED", "NOT_STORED"
// for a missing key, or an error line (another kind, memory short).
std::string_view mc_concat_locked(const mc_request &req, std::string_view key, bool at_end);

enum class mc_delta_result { done, non_numeric, no_memory };
// Adds delta to (incr) or takes it from (stopping at 0) the unsigned number
// the string e holds, as memcached's incr and decr do, and stores the new
// number in place of the old, padded with spaces to the old length when it
// is shorter; the flags stay, and so do the meta commands' stale mark,
// recache token and binary key. *value receives the new number. Logs nothing:
// the caller logs the record once every change to it is made. e may move.
mc_delta_result mc_apply_delta_locked(dict_entry *&e, bool incr, uint64_t delta, uint64_t *value);

}  // namespace tolve

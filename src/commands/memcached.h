// What the memcached command families share (memcached.cpp): the reply
// lines, the expiry rule, and the steps every change takes on a string
// record so that its flags, CAS, expiry and log records stay right.
//
// Every function whose name ends in _locked expects s_mutex held.
#pragma once

#include <cstdint>
#include <string_view>

#include "keyspace/keyspace.h"
#include "server/mc_protocol.h"

namespace tolve {

// The release whose text protocol the port speaks; client libraries read
// the version to decide which commands the server has (touch, gat, meta).
inline constexpr std::string_view kProtocolVersion = "1.6.18";

inline constexpr std::string_view kStored = "STORED\r\n";
inline constexpr std::string_view kNotStored = "NOT_STORED\r\n";
inline constexpr std::string_view kExists = "EXISTS\r\n";
inline constexpr std::string_view kNotFound = "NOT_FOUND\r\n";
inline constexpr std::string_view kDeleted = "DELETED\r\n";
inline constexpr std::string_view kTouched = "TOUCHED\r\n";
inline constexpr std::string_view kEnd = "END\r\n";
inline constexpr std::string_view kOk = "OK\r\n";
inline constexpr std::string_view kTooLarge = "SERVER_ERROR object too large for cache\r\n";
inline constexpr std::string_view kOutOfMemory = "SERVER_ERROR out of memory storing object\r\n";
inline constexpr std::string_view kBadExptime = "CLIENT_ERROR invalid exptime argument\r\n";
inline constexpr std::string_view kBadDelta = "CLIENT_ERROR invalid numeric delta argument\r\n";
inline constexpr std::string_view kNonNumeric = "CLIENT_ERROR cannot increment or decrement non-numeric value\r\n";
// A list, hash, set or sorted set under a key a value command names.
inline constexpr std::string_view kWrongKind =
    "CLIENT_ERROR operation against a key holding the wrong kind of value\r\n";

// Up to this many seconds an expiry is relative; beyond it, a Unix time.
inline constexpr int32_t kMaxRelativeExpiry = 60 * 60 * 24 * 30;
// An expiry that has passed already: the write takes place and the key is
// gone at once.
inline constexpr int64_t kMcExpiredNow = -1;

// The absolute expiry (ms) of an exptime: 0 for none, kMcExpiredNow for one
// that has passed (a negative exptime, or a Unix time not after now).
int64_t mc_expiry_at(int32_t exptime, int64_t now_ms);

// The live string record of key, or null: a missing key and a key of
// another kind are both misses. *other_kind (when given) tells them apart.
dict_entry *mc_find_value_locked(std::string_view key, bool *other_kind = nullptr);

// Stores value under key with flags and an absolute expiry (as from
// mc_expiry_at), replacing any kind, and logs it; an expiry that has
// passed deletes the key instead. False when memory is short.
bool mc_store_value_locked(std::string_view key, std::string_view value, uint32_t flags, int64_t at_ms);
// Logs the state a write left key's record e in: "SET key value", then
// CLIENTFLAGS when the flags are not 0 and PEXPIREAT when it expires, as
// one batch.
void mc_log_value_locked(std::string_view key, const dict_entry *e);
// Deletes key (any kind) and logs the DEL when it was there.
void mc_delete_logged_locked(std::string_view key);
// Gives the live record e of key the expiry at (0: none, kMcExpiredNow:
// deleted) and logs it.
void mc_touch_locked(std::string_view key, dict_entry *e, int64_t at);

// The unsigned number a value holds, read as memcached's incr reads it.
bool mc_read_counter(std::string_view value, uint64_t *out);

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

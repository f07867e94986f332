// Internals of the host inspection functions, shared with the HTTP routes.
//
// The exported tolve_* inspection functions copy these texts into buffers of
// their calling thread; the HTTP routes send them as they are. Functions
// whose name ends in _locked expect s_mutex held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolve {

// Result buffer sizes of the inspection functions (terminating zero included).
inline constexpr size_t kKeysJsonSize = 524288;
inline constexpr size_t kKeyInfoSize = 256;
inline constexpr size_t kValueSize = 65536;
inline constexpr size_t kStatsJsonSize = 2048;

// Appends key as the inside of a JSON string: quote and backslash escaped,
// line feed, carriage return and tab as \n \r \t, other bytes below 0x20 as
// \u00XX; every other byte unchanged.
void append_json_escaped(std::string &out, std::string_view key);

// The JSON array of the keys matching pattern, in the keyspace's order,
// leaving out every key whose entry would not fit kKeysJsonSize - 1 bytes.
// "[]" when there is no keyspace.
std::string keys_json_locked(std::string_view pattern);

// The statistics object of the running (or stopped) server.
std::string stats_json_locked();

enum class host_write { stored, too_large, store_failed, log_failed, log_refused };

// Stores value under key (ttl_seconds <= 0: no expiry), creating the
// keyspace when there is none, and logs "SET key value [EX ttl]" followed,
// for a timed value, by the absolute expiry. too_large: the key and value
// alone exceed the memory limit, so nothing was changed (storing it would
// evict every other key and then the value itself). log_failed: the value is
// in memory but its log record could not be written. log_refused: the
// command log is failing, so nothing was changed (aof_accepts_writes).
host_write host_store_locked(std::string_view key, std::string_view value, int32_t ttl_seconds);

enum class host_removal { removed, missing, log_failed, log_refused };

// Deletes key and logs "DEL key" as the DEL command does. missing: there
// was no such key (or no keyspace), nothing is logged. log_failed: the key
// is gone but its log record could not be written. log_refused: the
// command log is failing, so nothing was changed.
host_removal host_delete_locked(std::string_view key);

}  // namespace tolve

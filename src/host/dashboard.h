// The dashboard's JSON texts, served by the HTTP routes under /dashboard/:
// the figures the page polls (every one read from counters the server keeps
// as it goes, so a refresh never walks the keyspace), a page of keys for the
// key browser, and one key's content by kind. docs/http.md describes every
// member.
//
// Keys, values and arguments are bytes. In these texts a byte string is a
// JSON string when it is valid UTF-8 and an object {"hex":"..."} (two
// lower-case digits a byte) when it is not, so that every text is valid
// JSON and no byte is lost or changed.
//
// Functions whose name ends in _locked expect s_mutex held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolve {

// Keys a scan page returns at most, and records it looks at at most (a
// pattern that matches little ends its page early instead of walking the
// keyspace under the lock).
inline constexpr int kDashboardScanPage = 100;
inline constexpr uint64_t kDashboardScanVisits = 10000;
// Elements of a collection one key answer carries, and bytes of a string.
inline constexpr int64_t kDashboardElements = 1000;
inline constexpr size_t kDashboardStringBytes = 65536;
// Newest slow-log entries the figures carry.
inline constexpr size_t kDashboardSlowlogEntries = 128;

// True when bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool is_utf8(std::string_view bytes);

// Appends bytes in the form described above.
void append_json_bytes(std::string &out, std::string_view bytes);

// The figures of GET /dashboard/data. With slowlog_after_id, only the
// slow-log entries logged after that one: a page that keeps the entries it
// has seen asks for the new ones only, so a full slow log is not sent (and
// formatted under the lock) on every refresh.
std::string dashboard_data_json_locked(std::optional<uint64_t> slowlog_after_id = std::nullopt);

// One page of keys matching pattern from cursor (0 starts a walk); the
// answer's cursor is 0 when the walk is done.
std::string dashboard_scan_json_locked(std::string_view pattern, uint64_t cursor);

// The key's kind, expiry, charge, length and its elements (or string bytes)
// from offset; nullopt when the key does not exist.
std::optional<std::string> dashboard_key_json_locked(std::string_view key, uint64_t offset);

}  // namespace tolve

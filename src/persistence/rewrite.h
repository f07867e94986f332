// The command-log rewrite: replaces the log by the shortest records that
// rebuild the keyspace, without stopping the server.
//
// A rewrite writes into a temporary file beside the log ("<log>.rewrite")
// while the server goes on: the loop's housekeeping walks the key table a
// slice of buckets at a time, bounded by entries and by time, and writes the
// keys of each slice as rebuild records. The table keeps its size while the
// walk runs (hold_resize), so a key's bucket never changes and a key counts
// as passed exactly when its bucket is below the walk's. Every record the
// server logs meanwhile is classified by the keys it names:
//
//   - no key, or every key passed: appended to the new file as it is, since
//     the new file already holds the state the record starts from;
//   - every key unpassed: left out, the walk writes those keys later;
//   - both: for each passed key its current state (DEL, then the rebuild
//     records); the unpassed keys are left to the walk.
//
// So when the walk ends the new file replays to the keyspace. It is then
// synced, renamed over the log and the folder synced; only then does the
// writer switch to it (aof_replace_file_locked). Until the rename the old
// log is complete and in use, so a crash at any moment leaves a log that
// replays to every acknowledged write.
//
// Every function here expects the server's lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "keyspace/keyspace.h"
#include "persistence/aof.h"

namespace tolve {

// Fills keys with the keys a record names (views into the record). The
// server installs the command table's answer; a record of a name it does
// not know must report every argument after the name, which is always safe
// (a non-key argument taken for a key costs only a few extra records).
using record_keys_fn = void (*)(aof_args record, std::vector<std::string_view> &keys);
void rewrite_set_record_keys(record_keys_fn fn);

enum class rewrite_start {
    started,
    already_running,
    no_log,       // no log is open
    not_regular,  // the log is a pipe or device: nothing to rename over
    failed,       // the temporary file could not be created (logged)
};
// Starts a rewrite of d into the open log.
rewrite_start rewrite_begin_locked(dict *d);
bool rewrite_in_progress();
// True while the housekeeping has slices to run: the loop then does not
// wait for events between passes. Any thread, without the lock.
bool rewrite_slices_due();

// The loop's housekeeping: starts an automatic rewrite when it is due and
// runs one slice of the running one.
void rewrite_housekeeping_locked(dict *d, int64_t now_ms);
// Runs one slice now (and the finish once the walk is done); false when no
// rewrite runs. Tests drive the interleaving with it.
bool rewrite_run_slice_locked();

// The writer hands over every record it writes while a rewrite runs.
void rewrite_note_records_locked(std::span<const aof_args> records);
// Ends a running rewrite without using it (the log closes); the temporary
// file goes.
void rewrite_cancel_locked(const char *why);

// The automatic rewrite: when the log holds more than min_size bytes and
// has grown by percentage percent over its size after the last rewrite (or
// at open). 0 percent turns it off.
inline constexpr int64_t kDefaultAutoRewritePercentage = 100;
inline constexpr uint64_t kDefaultAutoRewriteMinSize = uint64_t{64} << 20;
// After a failed rewrite the automatic one waits at least this long.
inline constexpr std::chrono::milliseconds kRewriteRetryDelay{60000};
void rewrite_set_auto_percentage(int64_t percentage);
void rewrite_set_auto_min_size(uint64_t bytes);

// At most this many keys and elements, and this much time, per slice.
inline constexpr uint64_t kSliceEntries = 20000;
inline constexpr std::chrono::microseconds kSliceBudget{2000};
// Collections are written in records of at most this many elements.
inline constexpr size_t kRewriteBatch = 128;

struct rewrite_report {
    bool in_progress = false;
    uint64_t rewrites = 0;           // completed since the log was opened
    int64_t last_duration_sec = -1;  // of the last completed rewrite; -1 before one
    bool last_ok = true;             // the last rewrite did not fail
    time_t last_done = 0;            // when the last rewrite completed; 0 before one
    uint64_t longest_slice_us = 0;   // longest slice of any rewrite since open
};
rewrite_report rewrite_status();
// Counters back to "no rewrite yet" (the log opens).
void rewrite_reset_status();

// Test seams: while manual, the housekeeping neither starts rewrites nor
// runs slices (tests call rewrite_run_slice_locked); the bounds of a slice
// (keys and elements, buckets, time); and the walk's position, the first
// bucket it has not passed.
struct rewrite_slice_limits {
    uint64_t entries = kSliceEntries;
    uint64_t buckets = UINT64_MAX;
    std::chrono::microseconds budget = kSliceBudget;
};
void rewrite_set_manual_slices(bool manual);
void rewrite_set_slice_limits(const rewrite_slice_limits &limits);
uint64_t rewrite_walk_position();
// True once the walk is done and the new file is being synced.
bool rewrite_walk_done_for_test();

// Appends to out the records that rebuild e's key (nothing for a record
// whose expiry has passed by now_ms): one SET for a string, batches of
// kRewriteBatch elements for a collection, then a PEXPIREAT with its
// absolute expiry when it has one.
void append_rebuild_records(std::string &out, const dict_entry *e, int64_t now_ms);

}  // namespace tolve

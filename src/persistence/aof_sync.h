// When the command log's records reach the disk: the fsync policy, the one
// place that syncs the log, and the background thread of `everysec`.
//
// Every record is handed to the kernel before its command is answered
// (aof.h), which a crash of the process cannot undo; a crash of the machine
// can, for whatever the kernel had not written back yet. The policy chooses
// how much that may be:
//   always   - the records of one loop pass are synced with one fdatasync
//              before any reply of that pass leaves (group commit): an
//              acknowledged write is on disk;
//   everysec - a background thread syncs what was written once a second;
//              about the last second of writes may be lost;
//   no       - the kernel writes back when it likes (typically within 30 s).
//
// Threads: the worker and host threads write records under the server's
// lock. The background thread never takes that lock: it borrows the log's
// descriptor under the writer's own small lock (a dup, so the writer may
// switch or close the file meanwhile) and waits on the disk with no lock
// held.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace tolve {

enum class aof_fsync_policy { always, everysec, no };
inline constexpr aof_fsync_policy kDefaultFsyncPolicy = aof_fsync_policy::everysec;

// "always", "everysec" or "no" in any case; false for anything else.
bool aof_parse_fsync_policy(std::string_view text, aof_fsync_policy *out);
const char *aof_fsync_policy_name(aof_fsync_policy policy);
aof_fsync_policy aof_fsync_policy_in_force();
// Takes effect with the next record. A switch to `always` first syncs what
// the earlier policy left unsynced, so that every later acknowledgement
// covers all records before it. Expects the server's lock held.
void aof_set_fsync_policy_locked(aof_fsync_policy policy);

// True under `always` while records written since the last sync wait for
// one. Any reply produced meanwhile may reveal them (the write's own
// acknowledgement, or another client reading the new value), so the loop
// holds its output until aof_commit_locked. False again once a failed sync
// has put the log into its failing state: the replies it held are dropped,
// writes are refused, and reads go on as they do while the log fails.
// Cheap (atomic loads); any thread.
bool aof_sync_owed();
// The group commit: syncs every record written so far with one fdatasync.
// True when they are on disk, or when nothing was owed (never anything
// under `everysec` and `no`). A failed sync puts the log into its failing
// state (aof.h) with the records it did not cover kept for the retry, and
// counts in aof_sync_failures. Expects the server's lock held.
bool aof_commit_locked();
// Failed syncs since the library was loaded. Whoever holds replies back for
// a commit compares the count from when it began holding: a failure in
// between (a host thread's commit, say) means the held replies are not
// covered either.
uint64_t aof_sync_failures();

// A sync that takes longer than this counts as delayed and is logged.
inline constexpr std::chrono::milliseconds kSlowSync{2000};
// The background thread's period under `everysec`.
inline constexpr std::chrono::milliseconds kSyncInterval{1000};

struct aof_sync_stats {
    aof_fsync_policy policy = kDefaultFsyncPolicy;
    uint64_t syncs = 0;         // fdatasync calls on the log since it was opened (the start)
    uint64_t delayed = 0;       // of them, those that took longer than kSlowSync
    time_t last_sync_time = 0;  // seconds since the epoch of the last successful sync; 0 before the first
};
aof_sync_stats aof_read_sync_stats();

// The log's file was replaced while the server runs (a rewrite renamed a
// fresh file over it): records go to fd from now on (opened for appending),
// which holds `size` bytes, the first `synced` of them on disk already (the
// rest is synced as records are, by the policy in force), and rebuilds the
// whole keyspace as it is now. So records a failing log still kept are in
// it already: they are dropped and the log is healthy again. The writer and
// the background thread switch under the writer's small lock. The old
// descriptor is returned (-1 when there was none) for the caller to close:
// its last close frees the old file's blocks, which for a large log takes
// long enough that the rewrite does it off the loop. Expects the server's
// lock held.
int aof_replace_file_locked(int fd, uint64_t size, uint64_t synced);

// ---- test seams ------------------------------------------------------------

// Called in the syncing thread just before each fdatasync of the log, with
// the descriptor about to be synced (a duplicate of the log's). A nonzero
// result stands in for the errno of a failed fdatasync, which is then not
// called. Null removes it.
using aof_sync_hook = int (*)(int fd, void *user);
void aof_set_sync_hook(aof_sync_hook hook, void *user);
// The background thread's period and the duration above which a sync counts
// as delayed (kSyncInterval and kSlowSync unless a test sets others).
void aof_set_sync_timing(std::chrono::milliseconds interval, std::chrono::milliseconds slow_after);
// Rounds the background thread has woken up for since it started: a test
// waits for rounds rather than for time.
uint64_t aof_sync_rounds();

// ---- internal to the writer (aof.cpp) ----------------------------------------

// Makes policy the one in force (aof_set_fsync_policy_locked does the rest).
void aof_sync_store_policy(aof_fsync_policy policy);
// True while bytes written to the file are not known to be on disk.
bool aof_sync_behind();

// The file syncs go to: fd (regular files only; -1 for none, which also
// stops the background thread) holding `end` bytes, the first `synced` of
// them counted as synced. Starts the background thread when a file is
// attached and it does not run.
void aof_sync_attach(int fd, uint64_t end, uint64_t synced, const std::string &path);
// The log was opened at start: the figures of aof_read_sync_stats count
// from 0 again.
void aof_sync_reset_stats();
// The log now ends at `end` after a write.
void aof_sync_note_written(uint64_t end);
// The file was cut back to `end` (a failed batch or sync dropped its tail):
// what was synced beyond it no longer counts, nor does a sync in flight.
void aof_sync_cut_back(uint64_t end);
// File bytes known to be on disk.
uint64_t aof_sync_synced_end();
// Syncs what was written so far, on the calling thread; 0 or the errno.
// The log's path goes to *path when given (for messages).
int aof_sync_now(std::string *path = nullptr);
// The background thread's sync of the log at path failed with err: the
// writer enters its failing state and retries the sync (defined in aof.cpp;
// no lock needed).
void aof_note_background_sync_failure(const std::string &path, int err);

}  // namespace tolve

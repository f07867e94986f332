// The server's figures as INFO, the HTTP /stats and /metrics routes report
// them: one snapshot taken under s_mutex, so every surface shows the same
// numbers, read from the same sources.
#pragma once

#include <cstdint>
#include <ctime>

#include "tolve.h"

namespace tolve {

// ---- counters (written by stats.cpp) -------------------------------------------
//
// Read freely; every change goes through the functions below.

extern uint64_t s_total_connections;            // accepted since start
extern uint64_t s_total_commands;               // commands and HTTP requests since start or RESETSTAT
extern uint64_t s_rejected_connections;         // refused at the client limit
extern uint64_t s_output_limit_disconnections;  // closed past the output limit
extern uint64_t s_net_input_bytes;              // received from clients
extern uint64_t s_net_output_bytes;             // sent to clients
extern uint64_t s_ops_current_sec;              // commands in the current one-second window
extern uint64_t s_ops_last_sec;                 // commands in the previous window
extern int64_t s_last_sec_timestamp_ms;         // start of the current window
extern int64_t s_start_time_ms;                 // the last successful start (uptime base)
extern time_t s_last_save;                      // start, or the last SAVE / BGSAVE

// The memcached port's own counts, as its "stats" command reports them;
// counted by its commands, from 0 at every start and at "stats reset".
struct memcached_counters {
    uint64_t cmd_get, cmd_set, cmd_flush, cmd_touch;
    uint64_t get_hits, get_misses, get_expired;
    uint64_t delete_hits, delete_misses, incr_hits, incr_misses, decr_hits, decr_misses;
    uint64_t cas_hits, cas_misses, cas_badval, touch_hits, touch_misses;
    uint64_t store_too_large, store_no_memory, auth_cmds, auth_errors, total_items;
};
extern memcached_counters s_mc_counts;

// Counts one command or HTTP request at now_ms (takes s_mutex).
void stats_count_command(int64_t now_ms);
// The worker's counts of connections and bytes, made on the worker thread
// only (INFO reads them there too).
void stats_count_connection();
void stats_count_rejected_connection();
void stats_count_output_limit_close();
void stats_count_input_bytes(uint64_t n);
void stats_count_output_bytes(uint64_t n);
// One pass of the worker's loop took `us` microseconds of work (waiting for
// events excluded). Worker thread only; any thread may read the longest.
void stats_note_loop_pass(uint64_t us);
// Start: every count from 0, the uptime and the save time from now.
// Expects s_mutex.
void stats_reset_for_start_locked();
// SAVE and BGSAVE: the save time becomes now.
void stats_note_save();
// The last save, start or command-log write, in seconds since the epoch.
time_t last_save_time();

struct server_stats {
    uint64_t total_commands = 0;     // commands and HTTP requests since start or CONFIG RESETSTAT
    uint64_t ops_per_sec = 0;        // commands counted in the previous one-second window
    uint64_t total_connections = 0;  // connections accepted since start
    int connected_clients = 0;
    int blocked_clients = 0;     // clients waiting in a blocking pop
    int64_t uptime_ms = 0;       // 0 before the first start
    uint64_t keys = 0;           // records, expired ones not yet removed included
    uint64_t expiring_keys = 0;  // records carrying an expiry
    // records by kind code (index 0 unused): keys_by_kind[TYPE_HASH] hashes
    uint64_t keys_by_kind[TYPE_ZSET + 1] = {};
    uint64_t hits = 0;  // keyspace hits and misses since start or CONFIG RESETSTAT
    uint64_t misses = 0;
    uint64_t evicted_keys = 0;          // removals by the memory limit since start or CONFIG RESETSTAT
    uint64_t expired_keys = 0;          // removals by expiry, likewise
    uint64_t used_memory = 0;           // accounted keyspace bytes
    uint64_t maxmemory_bytes = 0;       // the keyspace limit; 0 = none
    uint64_t rss_bytes = 0;             // resident size of the whole process; 0 when unknown
    bool log_open = false;              // a command log is being written
    bool log_failing = false;           // the last command-log write failed
    uint64_t longest_loop_pass_us = 0;  // the worker's longest pass since start or CONFIG RESETSTAT
};

// Expects s_mutex held.
server_stats read_server_stats_locked();

// CONFIG RESETSTAT: the command, hit, miss, eviction and expiry counts and
// the longest loop pass start again from 0 (connections received and the
// uptime do not). Expects s_mutex.
void reset_server_stats_locked();

// Start and stop: a new keyspace counts from 0. Expects s_mutex.
void forget_stats_baseline_locked();

// True while command-log writes fail: a log is open and its last write did
// not go through. Expects s_mutex held.
bool command_log_failing_locked();

// The resident size of the process (/proc/self/statm), 0 when unreadable.
uint64_t process_rss_bytes();

// rss over used memory: the share of the process's memory that the keyspace
// accounting does not see; 0 without used memory.
double fragmentation_ratio(const server_stats &s);

}  // namespace tolve

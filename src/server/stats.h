// The server's figures as INFO, the HTTP /stats and /metrics routes report
// them: one snapshot taken under s_mutex, so every surface shows the same
// numbers, read from the same sources.
#pragma once

#include <cstdint>

namespace tolve {

struct server_stats {
    uint64_t total_commands = 0;     // commands and HTTP requests since start or CONFIG RESETSTAT
    uint64_t ops_per_sec = 0;        // commands counted in the previous one-second window
    uint64_t total_connections = 0;  // connections accepted since start
    int connected_clients = 0;
    int64_t uptime_ms = 0;       // 0 before the first start
    uint64_t keys = 0;           // records, expired ones not yet removed included
    uint64_t expiring_keys = 0;  // records carrying an expiry
    uint64_t hits = 0;           // keyspace hits and misses since start or CONFIG RESETSTAT
    uint64_t misses = 0;
    uint64_t evicted_keys = 0;     // removals by the memory limit since start or CONFIG RESETSTAT
    uint64_t expired_keys = 0;     // removals by expiry, likewise
    uint64_t used_memory = 0;      // accounted keyspace bytes
    uint64_t maxmemory_bytes = 0;  // the keyspace limit; 0 = none
    uint64_t rss_bytes = 0;        // resident size of the whole process; 0 when unknown
    bool log_open = false;         // a command log is being written
    bool log_failing = false;      // the last command-log write failed
};

// Expects s_mutex held.
server_stats read_server_stats_locked();

// CONFIG RESETSTAT: the command, hit, miss, eviction and expiry counts start
// again from 0 (connections received and the uptime do not). Expects s_mutex.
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

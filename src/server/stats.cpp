// The statistics snapshot shared by INFO, /stats and /metrics.
//
// The keyspace engine counts evictions and expirations over its whole life
// and is never asked to reset them: CONFIG RESETSTAT records the counts it
// saw, and the snapshot reports what happened since. The record names the
// keyspace it was taken from, so a keyspace built by a later start (or by a
// host write after a stop) never inherits it.
#include "server/stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "keyspace/keyspace.h"
#include "persistence/aof.h"
#include "server/blocking.h"
#include "server/state.h"

namespace tolve {

uint64_t s_total_connections = 0;
uint64_t s_total_commands = 0;
uint64_t s_rejected_connections = 0;
uint64_t s_output_limit_disconnections = 0;
uint64_t s_net_input_bytes = 0;
uint64_t s_net_output_bytes = 0;
uint64_t s_ops_current_sec = 0;
uint64_t s_ops_last_sec = 0;
int64_t s_last_sec_timestamp_ms = 0;
int64_t s_start_time_ms = 0;
time_t s_last_save = 0;

namespace {

struct removal_baseline {
    const dict *keyspace = nullptr;
    uint64_t evicted = 0;
    uint64_t expired = 0;
};

removal_baseline s_baseline;  // guarded by s_mutex

// Written by the worker outside the lock at the end of each pass, read and
// reset by INFO, /metrics and the host under it: an atomic, so neither side
// waits for the other.
std::atomic<uint64_t> s_longest_loop_pass_us{0};

uint64_t since_baseline(uint64_t now, uint64_t base) { return now >= base ? now - base : 0; }

}  // namespace

void stats_count_command(int64_t now_ms) {
    server_lock lock(s_mutex);
    ++s_total_commands;
    if (now_ms - s_last_sec_timestamp_ms < 1000) {
        ++s_ops_current_sec;
    } else {
        s_ops_last_sec = s_ops_current_sec;
        s_ops_current_sec = 1;
        s_last_sec_timestamp_ms = now_ms;
    }
}

void stats_count_connection() { ++s_total_connections; }
void stats_count_rejected_connection() { ++s_rejected_connections; }
void stats_count_output_limit_close() { ++s_output_limit_disconnections; }
void stats_count_input_bytes(uint64_t n) { s_net_input_bytes += n; }
void stats_count_output_bytes(uint64_t n) { s_net_output_bytes += n; }

void stats_note_loop_pass(uint64_t us) {
    // Only the worker raises the figure, so a plain load and store cannot
    // lose a longer pass to another writer. A reset that lands between the
    // two may count the pass running at that moment in the new window.
    if (us > s_longest_loop_pass_us.load(std::memory_order_relaxed))
        s_longest_loop_pass_us.store(us, std::memory_order_relaxed);
}

memcached_counters s_mc_counts{};

void stats_reset_for_start_locked() {
    s_mc_counts = memcached_counters{};
    s_total_commands = 0;
    s_total_connections = 0;
    s_rejected_connections = 0;
    s_output_limit_disconnections = 0;
    s_net_input_bytes = 0;
    s_net_output_bytes = 0;
    s_ops_last_sec = 0;
    s_ops_current_sec = 0;
    s_start_time_ms = current_time_ms();
    s_last_sec_timestamp_ms = s_start_time_ms;
    s_last_save = std::time(nullptr);
    s_longest_loop_pass_us.store(0, std::memory_order_relaxed);
    forget_stats_baseline_locked();
}

void stats_note_save() { s_last_save = std::time(nullptr); }

// The command log keeps the time of its own last write; whichever happened
// last counts.
time_t last_save_time() { return std::max(s_last_save, aof_last_write_time()); }

server_stats read_server_stats_locked() {
    server_stats s;
    s.total_commands = s_total_commands;
    s.ops_per_sec = s_ops_last_sec;
    s.total_connections = s_total_connections;
    s.connected_clients = s_client_count;
    s.blocked_clients = waiting_clients_locked();
    s.uptime_ms = s_start_time_ms > 0 ? current_time_ms() - s_start_time_ms : 0;
    s.rss_bytes = process_rss_bytes();
    s.log_open = aof_is_open();
    s.log_failing = command_log_failing_locked();
    s.longest_loop_pass_us = s_longest_loop_pass_us.load(std::memory_order_relaxed);
    if (s_dict == nullptr) return s;
    const bool same_keyspace = s_baseline.keyspace == s_dict;
    s.keys = s_dict->count;
    s.expiring_keys = expiring_keys(s_dict);
    for (uint32_t kind = TYPE_STRING; kind <= TYPE_ZSET; ++kind) s.keys_by_kind[kind] = keys_of_kind(s_dict, kind);
    s.hits = s_dict->hits;
    s.misses = s_dict->misses;
    s.evicted_keys = since_baseline(evicted_keys(s_dict), same_keyspace ? s_baseline.evicted : 0);
    s.expired_keys = since_baseline(expired_keys(s_dict), same_keyspace ? s_baseline.expired : 0);
    s.used_memory = s_dict->used_memory;
    s.maxmemory_bytes = static_cast<uint64_t>(dict_maxmemory_mb(s_dict)) << 20;
    return s;
}

void reset_server_stats_locked() {
    s_total_commands = 0;
    s_ops_last_sec = 0;
    s_ops_current_sec = 0;
    s_longest_loop_pass_us.store(0, std::memory_order_relaxed);
    s_baseline = {};
    if (s_dict == nullptr) return;
    s_dict->hits = 0;
    s_dict->misses = 0;
    s_baseline = {s_dict, evicted_keys(s_dict), expired_keys(s_dict)};
}

void forget_stats_baseline_locked() { s_baseline = {}; }

bool command_log_failing_locked() { return aof_is_open() && !aof_last_write_ok(); }

uint64_t process_rss_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    // "size resident shared text lib data dt", in pages.
    unsigned long long size_pages = 0, resident_pages = 0;
    if (std::sscanf(text, "%llu %llu", &size_pages, &resident_pages) != 2) return 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? resident_pages * static_cast<uint64_t>(page) : 0;
}

double fragmentation_ratio(const server_stats &s) {
    return s.used_memory > 0 ? static_cast<double>(s.rss_bytes) / static_cast<double>(s.used_memory) : 0.0;
}

}  // namespace tolve

// The slow-command log: the most recent commands whose handler ran at least
// a threshold of time, for SLOWLOG. The dispatcher times every command a
// client sent (not those EXEC or the replay run) and hands the slow ones
// here; the CONFIG rows "slowlog-log-slower-than" and "slowlog-max-len" set
// the threshold and the length.
//
// The entries and the length expect s_mutex held (the _locked suffix says
// so); the threshold is read on every command without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "server/client.h"
#include "server/registry.h"

namespace tolve {

inline constexpr int64_t kSlowlogDefaultSlowerThanUs = 10000;
inline constexpr int64_t kSlowlogDefaultMaxLen = 128;
// A logged command keeps at most this many arguments; the last one kept
// then says how many more there were.
inline constexpr size_t kSlowlogMaxArgs = 32;
// An argument longer than this keeps its first bytes and says how many more.
inline constexpr size_t kSlowlogMaxArgBytes = 128;

struct slowlog_entry {
    uint64_t id = 0;           // 0, 1, 2 ... in logging order; a reset does not restart it
    int64_t unix_seconds = 0;  // when the command ended
    int64_t duration_us = 0;   // how long its handler ran
    std::vector<std::string> args;
    std::string client_addr;  // "ip:port"
    std::string client_name;
};

// A negative threshold logs nothing, 0 every command.
void slowlog_set_slower_than(int64_t us);
int64_t slowlog_slower_than();
// True when a command of this duration is to be logged.
bool slowlog_wants(int64_t duration_us);
// True when the log is off (negative threshold): commands need no timing.
bool slowlog_disabled();
// The length is at least 0; older entries beyond it are dropped at once.
void slowlog_set_max_len_locked(int64_t len);
int64_t slowlog_max_len_locked();
void slowlog_add_locked(const client *c, argv_t argv, int64_t duration_us);
// Newest first.
const std::deque<slowlog_entry> &slowlog_entries_locked();
void slowlog_reset_locked();

// Timing of the commands clients send, on the worker thread. Inside a
// burst (the requests framed from one read, run back to back) each
// command's end is the next one's start, so a command costs one clock
// reading instead of two; the microseconds of framing between two
// commands count to the second. Outside a burst a command reads the clock
// at both ends. Nothing is read while the log is off.
class slowlog_burst {
  public:
    slowlog_burst();
    ~slowlog_burst();
    slowlog_burst(const slowlog_burst &) = delete;
    slowlog_burst &operator=(const slowlog_burst &) = delete;
};
// The start of the command about to run, in microseconds of a steady clock.
int64_t slowlog_command_start_us();
// How long the command that started at start_us ran; its end becomes the
// start of the next command of the burst.
int64_t slowlog_command_end_us(int64_t start_us);

}  // namespace tolve

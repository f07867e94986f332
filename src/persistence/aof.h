// The append-only command log: writer and replay.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/server.h"

namespace tolve {

// Opens the log for appending (created with mode 0600); false on failure.
bool aof_open(const char *path);
void aof_close();
bool aof_is_open();
// Writes one record (multi-bulk form, name as given) and flushes it. Expects
// s_mutex held. Does nothing when no log is open. A record that cannot be
// written in full is remembered: aof_take_write_failure() reports it once
// and INFO shows aof_last_write_status:err.
void aof_write_cmd(argv_t argv);
// Records an absolute expiry for key (a "PEXPIREAT key <unix-ms>" record).
void aof_write_pexpireat(std::string_view key, int64_t at_ms);
bool aof_take_write_failure();
bool aof_last_write_ok();
// Replays the log at path into s_dict (s_mutex held, before the worker runs).
void aof_replay(const char *path);

}  // namespace tolve

// Rebuilding the keyspace from the command log at start (restore.cpp).
#pragma once

#include "server/registry.h"

namespace tolve {

// Replays the log at path into s_dict, under s_mutex, at start before the
// worker runs: every record of a name the command table flags as replayed goes
// through the dispatcher as the replay client, without statistics and
// without being written to the log again. The keyspace's hit and miss
// counts stay as they were: the replay is no traffic.
void restore_from_command_log(const char *path);

// Applies one record the way the replay does (s_mutex held, s_dict set):
// false when it had no effect, a name no writer records or a command that
// answered an error.
bool restore_apply_record(argv_t argv);

}  // namespace tolve

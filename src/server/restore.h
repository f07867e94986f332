// Rebuilding the keyspace from the command log at start (restore.cpp).
#pragma once

namespace tolve {

// Replays the log at path into s_dict (s_mutex held, before the worker
// runs): every record of a name the command table flags as replayed goes
// through the dispatcher as the replay client, without statistics and
// without being written to the log again. The keyspace's hit and miss
// counts stay as they were: the replay is no traffic.
void restore_from_command_log(const char *path);

}  // namespace tolve

// The command dispatcher (dispatch.cpp): the gates every command passes and
// the run of the handler the command table names.
#pragma once

#include <string>
#include <string_view>

#include "server/registry.h"

namespace tolve {

// Runs one request for c and leaves its reply in s_rb (or none, for a
// blocking pop that parked c). replaying: EXEC running its queue, or the
// command-log replay; such runs are not counted again and leave the
// client's last command as it was.
void dispatch_command(client *c, argv_t argv, bool replaying);
// The command name as the dispatcher matches it: upper case, at most 63
// characters, ending at a NUL byte as its C text would.
std::string command_name(std::string_view raw);
// Counts one command (or HTTP request) in the statistics.
void update_ops_stats();

}  // namespace tolve

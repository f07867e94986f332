// PLACEHOLDER: replaced by the family's real handlers.
#include "server/server.h"

namespace tolve {
std::span<const command_def> zset_commands() { return {}; }
}  // namespace tolve

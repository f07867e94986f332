// PLACEHOLDER: replaced by the family's real handlers.
#include "server/server.h"

namespace tolve {
std::span<const command_def> hash_commands() { return {}; }
}  // namespace tolve

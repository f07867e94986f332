// PLACEHOLDER: replaced by the family's real handlers.
#include "server/server.h"

namespace tolve {
std::span<const command_def> list_commands() { return {}; }
}  // namespace tolve
namespace tolve {
void client_unblock(client *c) { c->blocked = 0; c->blocked_keys.clear(); }
void serve_block_timeouts_locked(int64_t) {}
}  // namespace tolve

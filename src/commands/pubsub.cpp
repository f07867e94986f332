// PLACEHOLDER: replaced by the family's real handlers.
#include "server/server.h"

namespace tolve {
std::span<const command_def> pubsub_commands() { return {}; }
}  // namespace tolve
namespace tolve {
int64_t pubsub_subscription_count(const client *c) { return int64_t(c->channels.size() + c->patterns.size()); }
}  // namespace tolve

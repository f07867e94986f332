// A hint for a lookup that follows soon: a caller holding a batch of keys
// (the server's framing with a pipeline of requests) names them all first,
// so the memory they lead to is on its way while the earlier ones are served.
#pragma once

#include <string_view>

#include "tolve.h"

namespace tolve {

// Starts loading the chain head of key's bucket and the record it points
// to. Changes nothing and reads nothing the lookup would not; a null or
// empty keyspace is fine.
void prefetch_key(const dict *d, std::string_view key);

}  // namespace tolve

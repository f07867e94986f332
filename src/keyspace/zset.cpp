// PLACEHOLDER: replaced by the real zset payload.
#include "keyspace/keyspace.h"

namespace tolve {
void zset_free(dict *, dict_entry *) {}
bool zset_copy(dict *, const dict_entry *, dict_entry *) { return false; }
int64_t zset_length(const dict_entry *) { return 0; }
}  // namespace tolve

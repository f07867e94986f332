// PLACEHOLDER: replaced by the real hash payload.
#include "keyspace/keyspace.h"

namespace tolve {
void hash_free(dict *, dict_entry *) {}
bool hash_copy(dict *, const dict_entry *, dict_entry *) { return false; }
int64_t hash_length(const dict_entry *) { return 0; }
}  // namespace tolve

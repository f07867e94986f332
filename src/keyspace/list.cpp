// PLACEHOLDER: replaced by the real list payload.
#include "keyspace/keyspace.h"

namespace tolve {
void list_free(dict *, dict_entry *) {}
bool list_copy(dict *, const dict_entry *, dict_entry *) { return false; }
int64_t list_length(const dict_entry *) { return 0; }
}  // namespace tolve

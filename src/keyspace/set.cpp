// PLACEHOLDER: replaced by the real set payload.
#include "keyspace/keyspace.h"

namespace tolve {
void set_free(dict *, dict_entry *) {}
bool set_copy(dict *, const dict_entry *, dict_entry *) { return false; }
int64_t set_length(const dict_entry *) { return 0; }
}  // namespace tolve

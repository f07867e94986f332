// Lookup prefetch (see prefetch.h). The lookup of a key costs a chain of
// dependent loads (bucket slot, record, key bytes); a hint issued for every
// key of a batch lets those of different keys overlap instead of running
// one after another.
#include "keyspace/prefetch.h"

#include "keyspace/keyspace.h"

namespace tolve {

void prefetch_key(const dict *d, std::string_view key) {
    if (d == nullptr || d->buckets == nullptr || d->size == 0) return;
    const dict_entry *head = d->buckets[bucket_of(d, key)];
    if (head == nullptr) return;
    // The lookup reads the record's first 64 bytes (header, then the key
    // bytes of a short key); a block need not start on a cache line, so
    // both lines those bytes may touch are asked for.
    __builtin_prefetch(head);
    __builtin_prefetch(reinterpret_cast<const char *>(head) + 63);
}

}  // namespace tolve

// The keyspace engine on its own, without a server: a private keyspace
// owned and locked (if ever shared between threads) by the caller.
#include <tolve.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
    dict *d = dict_create(0);  // 0 = no memory limit
    if (d == nullptr) return 1;

    dict_set_string(d, "greeting", "hi", 2, 0);
    uint64_t len = 0;
    const char *v = dict_get_string(d, "greeting", &len);  // borrowed: valid until the next change
    std::printf("greeting = %.*s\n", int(len), v);

    const char *queue[] = {"one", "two", "three"};
    for (const char *item : queue) dict_rpush(d, "queue", item, std::strlen(item));
    dict_blob *items = nullptr;
    int count = 0;
    if (dict_lrange(d, "queue", 0, -1, &items, &count) > 0) {
        // Caller-owned: every element's bytes, then the array.
        for (int i = 0; i < count; ++i) {
            std::printf("queue[%d] = %.*s\n", i, int(items[i].len), items[i].data);
            std::free(items[i].data);
        }
        dict_free_blob_array(items);
    }

    int ok = count == 3 && len == 2;
    dict_destroy(d);
    return ok ? 0 : 1;
}

/* Compiles the public header as C11 and drives a few engine calls through the
 * shared library, so the header stays valid C and the exports link. */
#include <stdlib.h>
#include <string.h>

#include "tolve.h"

int main(void) {
    dict *d = dict_create(0);
    if (!d) return 1;
    int failures = 0;
    if (d->used_memory != 8248) failures++;
    if (dict_set_string(d, "greeting", "hello", 5, 0) != 0) failures++;
    uint64_t len = 0;
    const char *value = dict_get_string(d, "greeting", &len);
    if (!value || len != 5 || memcmp(value, "hello", 5) != 0) failures++;
    if (strcmp(dict_type_name(d, "greeting"), "string") != 0) failures++;
    if (dict_key_type(d, "greeting") != TYPE_STRING) failures++;
    dict_blob *keys = NULL;
    int count = 0;
    if (dict_keys(d, "g*", &keys, &count) != 1 || count != 1) failures++;
    dict_free_keys(keys);
    if (!dict_glob_match("h?llo", "hello")) failures++;
    if (dict_del(d, "greeting") != 1 || dict_exists(d, "greeting") != 0) failures++;
    if (current_time_ms() <= 0) failures++;
    dict_destroy(d);
    return failures == 0 ? 0 : 1;
}

// The exported C face of the keyspace operations that take keys (store,
// strings, bitmaps, walking). Keyless exports (dict_create, dict_blob_*,
// current_time_ms, dict_randomkey, ...) are defined where they live.
//
// Each function here is a thin translation: a null key pointer gets the
// operation's own invalid-argument code, a NUL-terminated key becomes a
// string_view (strlen), and the binary-safe internals do the work. Nothing
// here throws; the internals allocate with nothrow/malloc.
#include "keyspace/keyspace.h"

namespace {

// Calls fn with the key as a view, or yields `null_code` for a null key.
template <typename R, typename Fn>
R with_key(const char *key, R null_code, Fn &&fn) {
    return key ? fn(std::string_view(key)) : null_code;
}

}  // namespace

extern "C" {

// ---- keyspace and memory --------------------------------------------------------

TOLVE_API int64_t dict_last_accessed_ms(dict *d, const char *key) {
    return with_key(key, int64_t{0}, [&](std::string_view k) { return tolve::dict_last_accessed_ms(d, k); });
}

// ---- strings ---------------------------------------------------------------------

TOLVE_API int dict_set_string(dict *d, const char *key, const char *value, uint64_t len, int32_t seconds) {
    return with_key(key, -1, [&](std::string_view k) { return tolve::dict_set_string(d, k, value, len, seconds); });
}
TOLVE_API int dict_set_string_ifabsent(dict *d, const char *key, const char *value, uint64_t len, int32_t seconds) {
    return with_key(key, -1,
                    [&](std::string_view k) { return tolve::dict_set_string_ifabsent(d, k, value, len, seconds); });
}
TOLVE_API int dict_set_string_ifexists(dict *d, const char *key, const char *value, uint64_t len, int32_t seconds) {
    return with_key(key, -1,
                    [&](std::string_view k) { return tolve::dict_set_string_ifexists(d, k, value, len, seconds); });
}
TOLVE_API int32_t dict_append_string(dict *d, const char *key, const char *data, uint64_t len) {
    return with_key(key, int32_t{-1}, [&](std::string_view k) { return tolve::dict_append_string(d, k, data, len); });
}
TOLVE_API int64_t dict_setrange(dict *d, const char *key, int64_t offset, const char *data, uint64_t len) {
    return with_key(key, int64_t{-2},
                    [&](std::string_view k) { return tolve::dict_setrange(d, k, offset, data, len); });
}
TOLVE_API const char *dict_get_string(dict *d, const char *key, uint64_t *out_len) {
    if (!key && out_len) *out_len = 0;
    return with_key(key, static_cast<const char *>(nullptr),
                    [&](std::string_view k) { return tolve::dict_get_string(d, k, out_len); });
}
TOLVE_API int dict_get_string_copy(dict *d, const char *key, char **out, uint64_t *out_len) {
    // A null key is answered like a null dict: out is still cleared and checked.
    return tolve::dict_get_string_copy(key ? d : nullptr, key ? key : "", out, out_len);
}
TOLVE_API char *dict_get_string_replace(dict *d, const char *key, const char *value, uint64_t len,
                                        uint64_t *out_old_len) {
    if (!key && out_old_len) *out_old_len = 0;
    return with_key(key, static_cast<char *>(nullptr),
                    [&](std::string_view k) { return tolve::dict_get_string_replace(d, k, value, len, out_old_len); });
}
TOLVE_API int dict_set_getdel(dict *d, const char *key, char **out, uint64_t *out_len) {
    return tolve::dict_set_getdel(key ? d : nullptr, key ? key : "", out, out_len);
}
TOLVE_API int32_t dict_strlen(dict *d, const char *key) {
    return with_key(key, int32_t{-1}, [&](std::string_view k) { return tolve::dict_strlen(d, k); });
}
TOLVE_API char *dict_getrange(dict *d, const char *key, int64_t start, int64_t end, uint64_t *out_len) {
    if (!key && out_len) *out_len = 0;
    return with_key(key, static_cast<char *>(nullptr),
                    [&](std::string_view k) { return tolve::dict_getrange(d, k, start, end, out_len); });
}

TOLVE_API const char *dict_type_name(dict *d, const char *key) {
    return with_key(key, static_cast<const char *>("none"),
                    [&](std::string_view k) { return tolve::dict_type_name(d, k); });
}
TOLVE_API int dict_del(dict *d, const char *key) {
    return with_key(key, 0, [&](std::string_view k) { return tolve::dict_del(d, k); });
}
TOLVE_API int dict_exists(dict *d, const char *key) {
    return with_key(key, 0, [&](std::string_view k) { return tolve::dict_exists(d, k); });
}
TOLVE_API int dict_expire_ms(dict *d, const char *key, int64_t ms) {
    return with_key(key, 0, [&](std::string_view k) { return tolve::dict_expire_ms(d, k, ms); });
}
TOLVE_API int dict_expire(dict *d, const char *key, int32_t seconds) {
    return with_key(key, 0, [&](std::string_view k) { return tolve::dict_expire(d, k, seconds); });
}
TOLVE_API int dict_persist(dict *d, const char *key) {
    return with_key(key, 0, [&](std::string_view k) { return tolve::dict_persist(d, k); });
}
TOLVE_API int64_t dict_ttl(dict *d, const char *key) {
    return with_key(key, int64_t{-2}, [&](std::string_view k) { return tolve::dict_ttl(d, k); });
}
TOLVE_API int64_t dict_pttl(dict *d, const char *key) {
    return with_key(key, int64_t{-2}, [&](std::string_view k) { return tolve::dict_pttl(d, k); });
}

// ---- bitmaps ------------------------------------------------------------------------

TOLVE_API int dict_setbit(dict *d, const char *key, int64_t offset, int value, int *out_old) {
    return with_key(key, -2, [&](std::string_view k) { return tolve::dict_setbit(d, k, offset, value, out_old); });
}
TOLVE_API int dict_getbit(dict *d, const char *key, int64_t offset, int *out_bit) {
    return with_key(key, -2, [&](std::string_view k) { return tolve::dict_getbit(d, k, offset, out_bit); });
}
TOLVE_API int64_t dict_bitcount(dict *d, const char *key, int64_t start, int64_t end, int has_range, int is_bit) {
    return with_key(key, int64_t{0},
                    [&](std::string_view k) { return tolve::dict_bitcount(d, k, start, end, has_range, is_bit); });
}
TOLVE_API int64_t dict_bitpos(dict *d, const char *key, int bit, int64_t start, int64_t end, int has_range,
                              int is_bit) {
    return with_key(key, int64_t{-1},
                    [&](std::string_view k) { return tolve::dict_bitpos(d, k, bit, start, end, has_range, is_bit); });
}

// ---- walking and whole keys ----------------------------------------------------------

TOLVE_API int dict_glob_match(const char *pattern, const char *text) {
    if (!pattern) return 0;
    return tolve::glob_match(pattern, text ? std::string_view(text) : std::string_view());
}
TOLVE_API int dict_keys(dict *d, const char *pattern, dict_blob **out, int *out_count) {
    return tolve::dict_keys(d, pattern ? std::string_view(pattern) : std::string_view(), out, out_count);
}
TOLVE_API int dict_scan(dict *d, uint64_t *cursor, const char *pattern, int count, dict_blob **out, int *out_count) {
    return tolve::dict_scan(d, cursor, pattern ? std::string_view(pattern) : std::string_view(), count, out, out_count);
}
TOLVE_API int dict_rename(dict *d, const char *src, const char *dst, int only_if_absent) {
    if (!src || !dst) return -1;
    return tolve::dict_rename(d, src, dst, only_if_absent);
}
TOLVE_API int dict_copy(dict *d, const char *src, const char *dst, int replace) {
    if (!src || !dst) return -1;
    return tolve::dict_copy(d, src, dst, replace);
}
TOLVE_API int dict_key_type(dict *d, const char *key) {
    return with_key(key, 0, [&](std::string_view k) { return tolve::dict_key_type(d, k); });
}
TOLVE_API int32_t dict_key_count(dict *d, const char *key) {
    return with_key(key, int32_t{0}, [&](std::string_view k) { return tolve::dict_key_count(d, k); });
}

}  // extern "C"

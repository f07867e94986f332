// String values and the key-level operations every kind shares.
//
// A string value lives in its record (entry_string): inline when short,
// else in a block of its own. An existing empty value reads back as a
// non-null pointer to zero bytes (and copies of it as valid zero-length
// allocations), so callers can tell it from a missing key.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "keyspace/keyspace.h"

namespace tolve {
namespace {

constexpr uint64_t kMaxStringLength = uint64_t{1} << 29;  // 536870912 bytes

// Absolute expiry for a relative amount of milliseconds; <= 0 means none.
// Saturates instead of wrapping for absurd amounts.
int64_t expiry_after_ms(int64_t ms) {
    if (ms <= 0) return 0;
    const int64_t now = current_time_ms();
    return ms > INT64_MAX - now ? INT64_MAX : now + ms;
}

int64_t expiry_after_seconds(int32_t seconds) { return expiry_after_ms(static_cast<int64_t>(seconds) * 1000); }

bool is_string(const dict_entry *e) { return e && e->type == TYPE_STRING; }

// Counts the outcome of a read: a hit for a string, a miss otherwise.
void count_read(dict *d, const dict_entry *e) {
    if (is_string(e)) {
        ++d->hits;
    } else {
        ++d->misses;
    }
}

void count_wrong_kind(dict *d, const dict_entry *e) {
    if (e && !is_string(e)) ++d->misses;
}


}  // namespace

// ---- writes -----------------------------------------------------------------------

int dict_set_string(dict *d, std::string_view key, const char *value, uint64_t len, int32_t seconds) {
    if (!d || !value) return -1;
    return store_string_copy(d, key, {value, static_cast<size_t>(len)}, expiry_after_seconds(seconds)) ? 0 : -1;
}

int dict_set_string_ifabsent(dict *d, std::string_view key, const char *value, uint64_t len, int32_t seconds) {
    if (!d || !value) return -1;
    if (dict_find_entry(d, key)) return 0;
    return dict_set_string(d, key, value, len, seconds) == 0 ? 1 : -1;
}

int dict_set_string_ifexists(dict *d, std::string_view key, const char *value, uint64_t len, int32_t seconds) {
    if (!d || !value) return -1;
    dict_entry *e = dict_find_entry(d, key);
    if (!e) return 0;
    char *copy = stored_copy(value, len);
    if (len > 0 && !copy) return -1;
    entry_convert_type(d, e);
    string_install(d, e, copy, len);
    entry_touch(d, e, current_time_ms());
    entry_set_expire(d, e, expiry_after_seconds(seconds));
    return 1;
}

int32_t dict_append_string(dict *d, std::string_view key, const char *data, uint64_t len) {
    if (!d || !data) return -1;
    dict_entry *e = dict_find_entry(d, key);
    if (!e) return dict_set_string(d, key, data, len, 0) == 0 ? static_cast<int32_t>(len) : -2;
    if (!is_string(e)) {
        ++d->misses;
        return -1;
    }
    const std::string_view old = entry_string(e);
    const uint64_t old_len = old.size();
    if (len >= SIZE_MAX - old_len) return -2;  // no length that wraps around
    const uint64_t new_len = old_len + len;
    auto *buf = static_cast<char *>(std::malloc(new_len + 1));
    if (!buf) return -2;
    if (old_len) std::memcpy(buf, old.data(), old_len);
    if (len) std::memcpy(buf + old_len, data, len);
    buf[new_len] = '\0';
    if (new_len == 0) {  // an empty value is held without storage
        std::free(buf);
        buf = nullptr;
    }
    string_install(d, e, buf, new_len);
    return static_cast<int32_t>(new_len);
}

int64_t dict_setrange(dict *d, std::string_view key, int64_t offset, const char *data, uint64_t len) {
    if (!d || (!data && len > 0)) return -2;
    if (offset < 0) return -3;
    if (len > kMaxStringLength || static_cast<uint64_t>(offset) > kMaxStringLength - len) return -4;
    const uint64_t off = static_cast<uint64_t>(offset);
    dict_entry *e = dict_find_entry(d, key);
    if (!e) {
        if (len == 0) return 0;
        auto *buf = static_cast<char *>(std::calloc(off + len + 1, 1));
        if (!buf) return -2;
        std::memcpy(buf + off, data, len);
        return store_string(d, key, buf, off + len, 0) ? static_cast<int64_t>(off + len) : -2;
    }
    if (!is_string(e)) {
        ++d->misses;
        return -1;
    }
    const std::string_view old = entry_string(e);
    const uint64_t old_len = old.size();
    const uint64_t new_len = std::max(old_len, off + len);
    if (new_len == 0) {  // nothing to write into an empty value
        entry_touch(d, e, current_time_ms());
        return 0;
    }
    auto *buf = static_cast<char *>(std::calloc(new_len + 1, 1));
    if (!buf) return -2;
    if (old_len) std::memcpy(buf, old.data(), old_len);
    if (len) std::memcpy(buf + off, data, len);
    string_install(d, e, buf, new_len);
    entry_touch(d, e, current_time_ms());
    return static_cast<int64_t>(new_len);
}

// ---- reads -------------------------------------------------------------------------

const char *dict_get_string(dict *d, std::string_view key, uint64_t *out_len) {
    if (out_len) *out_len = 0;
    if (!d) return nullptr;
    dict_entry *e = dict_find_entry(d, key);
    count_read(d, e);
    if (!is_string(e)) return nullptr;
    const std::string_view value = entry_string(e);
    if (out_len) *out_len = value.size();
    return value.data();
}

int dict_get_string_copy(dict *d, std::string_view key, char **out, uint64_t *out_len) {
    if (out_len) *out_len = 0;
    if (!out) return -1;
    *out = nullptr;
    if (!d) return 0;
    dict_entry *e = dict_find_entry(d, key);
    count_read(d, e);
    if (!is_string(e)) return 0;
    const std::string_view value = entry_string(e);
    char *copy = caller_copy(value.data(), value.size());
    if (!copy) return -1;
    *out = copy;
    if (out_len) *out_len = value.size();
    return 1;
}

char *dict_get_string_replace(dict *d, std::string_view key, const char *value, uint64_t len, uint64_t *out_old_len) {
    if (out_old_len) *out_old_len = 0;
    if (!d || !value) return nullptr;
    dict_entry *e = dict_find_entry(d, key);
    count_read(d, e);
    if (!is_string(e)) return nullptr;
    const std::string_view old = entry_string(e);
    char *old_copy = caller_copy(old.data(), old.size());
    if (!old_copy) return nullptr;
    const uint64_t old_len = old.size();
    if (!string_assign(d, e, value, len)) {
        std::free(old_copy);
        return nullptr;
    }
    if (out_old_len) *out_old_len = old_len;
    return old_copy;
}

int dict_set_getdel(dict *d, std::string_view key, char **out, uint64_t *out_len) {
    if (out_len) *out_len = 0;
    if (!out) return -1;
    *out = nullptr;
    if (!d) return 0;
    uint64_t bucket = 0;
    dict_entry *prev = nullptr;
    dict_entry *e = dict_find_entry(d, key, &bucket, &prev);
    if (!is_string(e)) {
        count_wrong_kind(d, e);
        return 0;
    }
    const std::string_view value = entry_string(e);
    char *copy = caller_copy(value.data(), value.size());
    if (!copy) return -1;  // keep the key rather than lose its value
    *out = copy;
    if (out_len) *out_len = value.size();
    entry_unlink_at(d, bucket, prev, e);
    return 1;
}

int32_t dict_strlen(dict *d, std::string_view key) {
    if (!d) return -1;
    dict_entry *e = dict_find_entry(d, key);
    if (!e) return -1;
    if (!is_string(e)) {
        ++d->misses;
        return -2;
    }
    ++d->hits;
    return static_cast<int32_t>(entry_string(e).size());
}

char *dict_getrange(dict *d, std::string_view key, int64_t start, int64_t end, uint64_t *out_len) {
    if (out_len) *out_len = 0;
    if (!d) return nullptr;
    dict_entry *e = dict_find_entry(d, key);
    count_read(d, e);
    if (!e) return nullptr;
    if (!is_string(e)) return static_cast<char *>(DICT_WRONG_KIND);
    const std::string_view value = entry_string(e);
    const int64_t n = static_cast<int64_t>(value.size());
    if (n == 0) return nullptr;
    if (start < 0) start += n;
    if (end < 0) end += n;
    if (start < 0) start = 0;
    if (end >= n) end = n - 1;
    if (end < start || start >= n) return nullptr;
    const uint64_t count = static_cast<uint64_t>(end - start + 1);
    char *copy = caller_copy(value.data() + start, count);
    if (copy && out_len) *out_len = count;
    return copy;
}

// ---- key-level operations, any kind --------------------------------------------------------

const char *kind_name(uint32_t type) {
    static constexpr const char *kNames[] = {"none", "string", "list", "hash", "set", "zset"};
    return type <= TYPE_ZSET ? kNames[type] : kNames[TYPE_NONE];
}

const char *dict_type_name(dict *d, std::string_view key) {
    const dict_entry *e = d ? dict_find_entry(d, key) : nullptr;
    return kind_name(e ? e->type : TYPE_NONE);
}

int dict_del(dict *d, std::string_view key) {
    if (!d) return 0;
    uint64_t bucket = 0;
    dict_entry *prev = nullptr;
    dict_entry *e = dict_find_entry(d, key, &bucket, &prev);
    if (!e) return 0;
    entry_unlink_at(d, bucket, prev, e);
    return 1;
}

int dict_exists(dict *d, std::string_view key) { return d && dict_find_entry(d, key) ? 1 : 0; }

int dict_expire_ms(dict *d, std::string_view key, int64_t ms) {
    if (!d) return 0;
    dict_entry *e = dict_find_entry(d, key);
    if (!e) return 0;
    entry_set_expire(d, e, expiry_after_ms(ms));
    return 1;
}

int dict_expire(dict *d, std::string_view key, int32_t seconds) {
    return dict_expire_ms(d, key, static_cast<int64_t>(seconds) * 1000);
}

int dict_persist(dict *d, std::string_view key) {
    if (!d) return 0;
    dict_entry *e = dict_find_entry(d, key);
    if (!e || e->expire_at_ms <= 0) return 0;
    entry_set_expire(d, e, 0);
    return 1;
}

int64_t dict_pttl(dict *d, std::string_view key) {
    if (!d) return -2;
    const dict_entry *e = dict_find_entry(d, key);
    if (!e) return -2;
    if (e->expire_at_ms <= 0) return -1;
    const int64_t left = e->expire_at_ms - current_time_ms();
    return left <= 0 ? -2 : left;
}

int64_t dict_ttl(dict *d, std::string_view key) {
    const int64_t left = dict_pttl(d, key);
    return left < 0 ? left : left / 1000 + (left % 1000 != 0);  // rounded up, without overflow
}

}  // namespace tolve

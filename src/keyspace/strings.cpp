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

// Absolute expiry for a relative amount of milliseconds; <= 0 means none.
// Saturates instead of wrapping for absurd amounts.
int64_t expiry_after_ms(int64_t ms) {
    // With zero or less mapped to 0, callers can pass "no expiry" straight through, and 0 is what
    // key_persist and key_pttl read as unlimited.
    if (ms <= 0) return 0;
    const int64_t now = current_time_ms();
    // Comparing against INT64_MAX - now keeps the test itself from overflowing, which now + ms
    // could do.
    return ms > INT64_MAX - now ? INT64_MAX : now + ms;
}

// The cast widens before multiplying: 3,000,000 seconds is 3,000,000,000 ms, already past the
// int32_t range.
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

// Unlike count_read, this leaves a missing key uncounted, and a string too; only a record of
// another kind adds a miss.
void count_wrong_kind(dict *d, const dict_entry *e) {
    if (e && !is_string(e)) ++d->misses;
}

// A caller-owned copy of the bytes into out (a valid allocation even when
// empty, so that it reads as found).
result copy_out(std::string_view bytes, owned_bytes &out) {
    // The new copy is made before the old buffer is freed, so on no_memory out still holds what it
    // had. Because the old buffer goes to std::free, out.data must be null or a malloc-family
    // allocation on entry.
    char *copy = caller_copy(bytes.data(), bytes.size());
    if (!copy) return result::no_memory;
    std::free(out.data);
    out.data = copy;
    out.len = bytes.size();
    return result::ok;
}

}  // namespace

// ---- writes -----------------------------------------------------------------------

result string_set(dict *d, std::string_view key, std::string_view value, int32_t seconds) {
    return store_string_copy(d, key, value, expiry_after_seconds(seconds)) ? result::ok : result::no_memory;
}

// A key of any kind blocks the write, not only a string.
result string_set_if_absent(dict *d, std::string_view key, std::string_view value, int32_t seconds) {
    if (find_entry(d, key)) return result::not_done;
    return string_set(d, key, value, seconds);
}

result string_set_if_exists(dict *d, std::string_view key, std::string_view value, int32_t seconds) {
    dict_entry *e = find_entry(d, key);
    if (!e) return result::missing;
    // Copying comes first, so running out of memory returns before the kind, value or expiry of
    // the existing entry is changed.
    char *copy = stored_copy(value.data(), value.size());
    // An empty value is held without storage, so a null copy means failure only when there were
    // bytes to copy.
    if (!value.empty() && !copy) return result::no_memory;
    entry_convert_type(d, e);
    string_install(d, e, copy, value.size());
    entry_touch(d, e, current_time_ms());
    entry_set_expire(d, e, expiry_after_seconds(seconds));
    return result::ok;
}

// Returns the length after the append. A missing key is created with the data as its whole value
// and no expiry.
counted string_append(dict *d, std::string_view key, std::string_view data) {
    const uint64_t len = data.size();
    dict_entry *e = find_entry(d, key);
    if (!e) {
        const result stored = string_set(d, key, data, 0);
        return {stored, static_cast<int64_t>(len)};
    }
    if (!is_string(e)) {
        ++d->misses;
        return {result::wrong_kind};
    }
    const std::string_view old = entry_string(e);
    const uint64_t old_len = old.size();
    // The bound is >= rather than > because the allocation below needs one byte more than new_len
    // for the terminator.
    if (len >= SIZE_MAX - old_len) return {result::no_memory};  // no length that wraps around
    const uint64_t new_len = old_len + len;
    auto *buf = static_cast<char *>(std::malloc(new_len + 1));
    if (!buf) return {result::no_memory};
    // Both parts are copied before string_install replaces the old value, so data may even be a
    // view of this key's own bytes. The length tests keep memcpy away from the possibly null
    // pointer of an empty view.
    if (old_len) std::memcpy(buf, old.data(), old_len);
    if (len) std::memcpy(buf + old_len, data.data(), len);
    buf[new_len] = '\0';
    if (new_len == 0) {  // an empty value is held without storage
        std::free(buf);
        buf = nullptr;
    }
    string_install(d, e, buf, new_len);
    return {result::ok, static_cast<int64_t>(new_len)};
}

// Overwrites bytes from offset on, zero-filling any gap, and returns the resulting length. With
// "abc", writing "xy" at 5 gives max(3, 7) = 7 bytes, of which bytes 3 and 4 are zero; writing "X"
// at 1 gives max(3, 2) = 3, so the tail survives as "aXc".
counted string_set_range(dict *d, std::string_view key, int64_t offset, std::string_view data) {
    const uint64_t len = data.size();
    if (offset < 0) return {result::out_of_range};
    // Testing len first keeps the unsigned subtraction from wrapping. With a limit of 10 and 4
    // bytes of data, offset 6 passes and 7 is too large. The check runs before the lookup, so it
    // applies whatever the key holds.
    if (len > kMaxStringLength || static_cast<uint64_t>(offset) > kMaxStringLength - len) return {result::too_large};
    const uint64_t off = static_cast<uint64_t>(offset);
    dict_entry *e = find_entry(d, key);
    if (!e) {
        // Writing nothing to a missing key must not create it, whatever the offset.
        if (len == 0) return {result::ok, 0};
        auto *buf = static_cast<char *>(std::calloc(off + len + 1, 1));
        if (!buf) return {result::no_memory};
        std::memcpy(buf + off, data.data(), len);
        if (!store_string(d, key, buf, off + len, 0)) return {result::no_memory};
        return {result::ok, static_cast<int64_t>(off + len)};
    }
    if (!is_string(e)) {
        ++d->misses;
        return {result::wrong_kind};
    }
    const std::string_view old = entry_string(e);
    const uint64_t old_len = old.size();
    const uint64_t new_len = std::max(old_len, off + len);
    if (new_len == 0) {  // nothing to write into an empty value
        entry_touch(d, e, current_time_ms());
        return {result::ok, 0};
    }
    // calloc supplies both the zeros of a gap between the old end and off and the terminator after
    // the last byte.
    auto *buf = static_cast<char *>(std::calloc(new_len + 1, 1));
    if (!buf) return {result::no_memory};
    if (old_len) std::memcpy(buf, old.data(), old_len);
    if (len) std::memcpy(buf + off, data.data(), len);
    string_install(d, e, buf, new_len);
    entry_touch(d, e, current_time_ms());
    return {result::ok, static_cast<int64_t>(new_len)};
}

// ---- reads -------------------------------------------------------------------------

outcome<std::string_view> string_get(dict *d, std::string_view key) {
    dict_entry *e = find_entry(d, key);
    count_read(d, e);
    if (!is_string(e)) return {e ? result::wrong_kind : result::missing};
    return {result::ok, entry_string(e)};
}

result string_get_copy(dict *d, std::string_view key, owned_bytes &out) {
    const outcome<std::string_view> value = string_get(d, key);
    if (!value.ok()) return value.status;
    return copy_out(value.value, out);
}

result string_swap(dict *d, std::string_view key, std::string_view value, owned_bytes &old) {
    dict_entry *e = find_entry(d, key);
    count_read(d, e);
    if (!is_string(e)) return e ? result::wrong_kind : result::missing;
    // The old value is copied into a local first and handed over only once the assignment has
    // succeeded, so on either failure the caller's old stays as it was.
    owned_bytes copy;
    if (copy_out(entry_string(e), copy) != result::ok) return result::no_memory;
    if (!string_assign(d, e, value.data(), value.size())) return result::no_memory;
    std::swap(old.data, copy.data);
    std::swap(old.len, copy.len);
    return result::ok;
}

result string_take(dict *d, std::string_view key, owned_bytes &out) {
    // The lookup also reports the bucket and the preceding record, which entry_unlink_at needs to
    // take the entry out of its singly linked chain without searching again.
    uint64_t bucket = 0;
    dict_entry *prev = nullptr;
    dict_entry *e = find_entry(d, key, &bucket, &prev);
    if (!is_string(e)) {
        count_wrong_kind(d, e);
        return e ? result::wrong_kind : result::missing;
    }
    // No copy, no deletion: the key is kept rather than its value lost.
    if (copy_out(entry_string(e), out) != result::ok) return result::no_memory;
    entry_unlink_at(d, bucket, prev, e);
    return result::ok;
}

counted string_length(dict *d, std::string_view key) {
    dict_entry *e = find_entry(d, key);
    if (!e) return {result::missing};
    if (!is_string(e)) {
        ++d->misses;
        return {result::wrong_kind};
    }
    ++d->hits;
    return {result::ok, static_cast<int64_t>(entry_string(e).size())};
}

// Both ends are inclusive, and negative ones count from the end of the value. For "hello", -3 to
// -1 becomes 2 to 4 and yields "llo"; -10 to 99 becomes -5 to 99, is clamped to 0 to 4, and yields
// everything.
result string_range(dict *d, std::string_view key, int64_t start, int64_t end, owned_bytes &out) {
    dict_entry *e = find_entry(d, key);
    count_read(d, e);
    if (!e) return result::missing;
    if (!is_string(e)) return result::wrong_kind;
    const std::string_view value = entry_string(e);
    const int64_t n = static_cast<int64_t>(value.size());
    if (n == 0) return result::ok;
    if (start < 0) start += n;
    if (end < 0) end += n;
    if (start < 0) start = 0;
    if (end >= n) end = n - 1;
    // Once past this test, 0 <= start <= end < n holds, so the length end - start + 1 lies between
    // 1 and n.
    if (end < start || start >= n) return result::ok;
    return copy_out(value.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1)), out);
}

// ---- key-level operations, any kind --------------------------------------------------------

const char *kind_name(uint32_t type) {
    static constexpr const char *kNames[] = {"none", "string", "list", "hash", "set", "zset"};
    // The type value indexes the table directly, so the names must stay in the order of the TYPE_
    // constants. Anything above TYPE_ZSET falls back to "none" instead of reading past the end.
    return type <= TYPE_ZSET ? kNames[type] : kNames[TYPE_NONE];
}

const char *key_type_name(dict *d, std::string_view key) {
    const dict_entry *e = find_entry(d, key);
    return kind_name(e ? e->type : TYPE_NONE);
}

bool key_delete(dict *d, std::string_view key) {
    uint64_t bucket = 0;
    dict_entry *prev = nullptr;
    dict_entry *e = find_entry(d, key, &bucket, &prev);
    if (!e) return false;
    entry_unlink_at(d, bucket, prev, e);
    return true;
}

bool key_exists(dict *d, std::string_view key) { return find_entry(d, key) != nullptr; }

// An amount of zero or less clears the expiry rather than deleting the key, and still returns
// true.
bool key_expire_ms(dict *d, std::string_view key, int64_t ms) {
    dict_entry *e = find_entry(d, key);
    if (!e) return false;
    entry_set_expire(d, e, expiry_after_ms(ms));
    return true;
}

bool key_persist(dict *d, std::string_view key) {
    dict_entry *e = find_entry(d, key);
    // True is returned only when there was an expiry to remove, so a key that never had one gives
    // the same answer as a missing key.
    if (!e || e->expire_at_ms <= 0) return false;
    entry_set_expire(d, e, 0);
    return true;
}

// Gives the milliseconds left, -1 for a key without expiry and -2 for a missing one.
int64_t key_pttl(dict *d, std::string_view key) {
    const dict_entry *e = find_entry(d, key);
    if (!e) return -2;
    if (e->expire_at_ms <= 0) return -1;
    const int64_t left = e->expire_at_ms - current_time_ms();
    // The clock is read after the lookup, so the key can run out in between; it is then reported
    // as missing, never as 0 ms left.
    return left <= 0 ? -2 : left;
}

int64_t key_ttl(dict *d, std::string_view key) {
    const int64_t left = key_pttl(d, key);
    // Negative codes pass through unchanged. 1500 ms gives 1 + 1 = 2 and 1 ms gives 1, so a key
    // that is still alive never shows 0 seconds.
    return left < 0 ? left : left / 1000 + (left % 1000 != 0);  // rounded up, without overflow
}

}  // namespace tolve

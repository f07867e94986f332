// Bit operations on string values. Bit o lives in byte o >> 3 under the mask
// 0x80 >> (o & 7): bit 0 is the most significant bit of the first byte.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "keyspace/dict_state.h"
#include "keyspace/keyspace.h"

namespace tolve {
namespace {

unsigned char byte_at(std::string_view v, uint64_t i) { return static_cast<unsigned char>(v[i]); }

int bit_at(std::string_view v, uint64_t bit) { return (byte_at(v, bit >> 3) & (0x80u >> (bit & 7))) ? 1 : 0; }

// One bits at bit positions lo..hi inclusive: partial edge bytes bit by bit,
// whole bytes through the table.
int64_t count_bits(std::string_view v, uint64_t lo, uint64_t hi) {
    int64_t total = 0;
    while (lo <= hi && (lo & 7) != 0) total += bit_at(v, lo++);
    while (lo + 7 <= hi) {
        total += popcount8[byte_at(v, lo >> 3)];
        lo += 8;
    }
    while (lo <= hi) total += bit_at(v, lo++);
    return total;
}

// First position in lo..hi whose bit equals `bit`, or -1. Whole bytes that
// cannot hold it are skipped.
int64_t find_bit(std::string_view v, int bit, uint64_t lo, uint64_t hi) {
    const unsigned char hopeless = bit ? 0x00 : 0xFF;
    while (lo <= hi) {
        if ((lo & 7) == 0 && lo + 7 <= hi && byte_at(v, lo >> 3) == hopeless) {
            lo += 8;
            continue;
        }
        if (bit_at(v, lo) == bit) return static_cast<int64_t>(lo);
        ++lo;
    }
    return -1;
}

// Grows a string record to at least `bytes` bytes, zero-filled; false (and no
// change) when memory is short.
bool grow_string(dict *d, dict_entry *e, uint64_t bytes) {
    const std::string_view old = entry_string(e);
    if (old.size() >= bytes) return true;
    auto *buf = static_cast<char *>(std::calloc(bytes + 1, 1));
    if (!buf) return false;
    if (!old.empty()) std::memcpy(buf, old.data(), old.size());
    string_install(d, e, buf, bytes);
    return true;
}

}  // namespace

namespace {

// The string record of a bit read, counted as a hit; another kind is a miss.
struct bit_lookup {
    const dict_entry *entry = nullptr;  // null when missing or another kind
    bool wrong_kind = false;
};

bit_lookup find_bits(dict *d, std::string_view key) {
    const dict_entry *e = find_entry(d, key);
    if (!e) return {};
    if (e->type != TYPE_STRING) {
        ++d->misses;
        return {nullptr, true};
    }
    ++d->hits;
    return {e, false};
}

}  // namespace

bool bitnorm_range(uint64_t n, int64_t start, int64_t end, int is_bit, int64_t *out_start, int64_t *out_end) {
    const int64_t total = static_cast<int64_t>(is_bit ? n * 8 : n);
    const int64_t last = total - 1;
    if (start < 0) start += total;
    if (end < 0) end += total;
    end = std::min(end, last);
    start = std::min(std::max(start, int64_t{0}), last);
    if (start > end) return false;
    *out_start = start;
    *out_end = end;
    return true;
}

outcome<int> bits_set(dict *d, std::string_view key, int64_t offset, bool value) {
    if (offset < 0 || offset > kMaxBitOffset) return {result::out_of_range};
    const uint64_t byte = static_cast<uint64_t>(offset) >> 3;
    dict_entry *e = find_entry(d, key);
    if (!e) {
        auto *buf = static_cast<char *>(std::calloc(byte + 2, 1));
        if (!buf || !store_string(d, key, buf, byte + 1, 0)) return {result::no_memory};
        e = find_entry(d, key);
        if (!e) return {result::no_memory};  // evicted by its own creation
    }
    if (e->type != TYPE_STRING) return {result::wrong_kind};
    if (!grow_string(d, e, byte + 1)) return {result::no_memory};
    const unsigned char mask = 0x80u >> (offset & 7);
    auto &cell = reinterpret_cast<unsigned char &>(entry_string_bytes(e)[byte]);
    const int old = (cell & mask) ? 1 : 0;
    cell = value ? (cell | mask) : (cell & ~mask);
    if (old != (value ? 1 : 0)) {
        entry_changed(d, e);
        string_value_changed(d, e);
    }
    entry_touch(d, e, current_time_ms());
    return {result::ok, old};
}

outcome<int> bits_get(dict *d, std::string_view key, int64_t offset) {
    if (offset < 0) return {result::out_of_range};
    const bit_lookup found = find_bits(d, key);
    if (found.wrong_kind) return {result::wrong_kind};
    const dict_entry *e = found.entry;
    const uint64_t o = static_cast<uint64_t>(offset);
    return {result::ok, (e && (o >> 3) < entry_string(e).size()) ? bit_at(entry_string(e), o) : 0};
}

counted bits_count(dict *d, std::string_view key, const bit_range &range) {
    const bit_lookup found = find_bits(d, key);
    if (found.wrong_kind) return {result::wrong_kind};
    const dict_entry *e = found.entry;
    if (!e) return {result::ok, 0};
    const uint64_t n = entry_string(e).size();
    if (n == 0) return {result::ok, 0};
    if (!range.given) return {result::ok, count_bits(entry_string(e), 0, n * 8 - 1)};
    int64_t lo = 0;
    int64_t hi = 0;
    if (!bitnorm_range(n, range.start, range.end, range.in_bits, &lo, &hi)) return {result::ok, 0};
    if (!range.in_bits) {
        lo *= 8;
        hi = hi * 8 + 7;
    }
    return {result::ok, count_bits(entry_string(e), static_cast<uint64_t>(lo), static_cast<uint64_t>(hi))};
}

counted bits_position(dict *d, std::string_view key, int bit, const bit_range &range) {
    const bit_lookup found = find_bits(d, key);
    if (found.wrong_kind) return {result::wrong_kind};
    const dict_entry *e = found.entry;
    if (!e) return {result::ok, -1};
    const uint64_t n = entry_string(e).size();
    if (n == 0) return {result::ok, -1};
    const bool has_range = range.given;
    const int64_t start = has_range ? range.start : 0;
    const int64_t end = has_range ? range.end : -1;
    const int is_bit = has_range && range.in_bits ? 1 : 0;
    int64_t lo = 0;
    int64_t hi = 0;
    if (!bitnorm_range(n, start, end, is_bit, &lo, &hi)) return {result::ok, -1};
    const int64_t last_unit = static_cast<int64_t>(is_bit ? n * 8 : n) - 1;
    if (has_range && start >= 0 && start > last_unit)
        return {result::ok, -1};  // a start past the end is not clamped back
    if (!is_bit) {
        lo *= 8;
        hi = hi * 8 + 7;
    }
    const int64_t last = std::min(static_cast<int64_t>(n * 8 - 1), hi);
    const int64_t at = find_bit(entry_string(e), bit ? 1 : 0, static_cast<uint64_t>(lo), static_cast<uint64_t>(last));
    if (at >= 0) return {result::ok, at};
    return {result::ok, (!bit && !has_range) ? static_cast<int64_t>(n * 8) : -1};
}

}  // namespace tolve

// Bit operations on string values. Bit o lives in byte o >> 3 under the mask
// 0x80 >> (o & 7): bit 0 is the most significant bit of the first byte.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "keyspace/dict_state.h"
#include "keyspace/keyspace.h"

namespace tolve {
namespace {

constexpr int64_t kMaxBitOffset = (int64_t{1} << 32) - 1;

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

dict_entry *bit_entry(dict *d, std::string_view key) {
    dict_entry *e = dict_find_entry(d, key);
    if (!e) return nullptr;
    if (e->type != TYPE_STRING) {
        ++d->misses;
        return wrong_kind_entry();
    }
    ++d->hits;
    return e;
}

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

int dict_setbit(dict *d, std::string_view key, int64_t offset, int value, int *out_old) {
    if (!d || offset < 0 || offset > kMaxBitOffset) return -2;
    const uint64_t byte = static_cast<uint64_t>(offset) >> 3;
    dict_entry *e = dict_find_entry(d, key);
    if (!e) {
        auto *buf = static_cast<char *>(std::calloc(byte + 2, 1));
        if (!buf || !store_string(d, key, buf, byte + 1, 0)) return -2;
        e = dict_find_entry(d, key);
        if (!e) return -2;  // evicted by its own creation
    }
    if (e->type != TYPE_STRING) return -1;
    if (!grow_string(d, e, byte + 1)) return -2;
    const unsigned char mask = 0x80u >> (offset & 7);
    auto &cell = reinterpret_cast<unsigned char &>(entry_string_bytes(e)[byte]);
    const int old = (cell & mask) ? 1 : 0;
    cell = value ? (cell | mask) : (cell & ~mask);
    if (old != (value ? 1 : 0)) entry_changed(d, e);
    entry_touch(d, e, current_time_ms());
    if (out_old) *out_old = old;
    return 0;
}

int dict_getbit(dict *d, std::string_view key, int64_t offset, int *out_bit) {
    if (!d || offset < 0) return -2;
    const dict_entry *e = bit_entry(d, key);
    if (e == wrong_kind_entry()) return -1;
    const uint64_t o = static_cast<uint64_t>(offset);
    const int bit = (e && (o >> 3) < entry_string(e).size()) ? bit_at(entry_string(e), o) : 0;
    if (out_bit) *out_bit = bit;
    return 0;
}

int64_t dict_bitcount(dict *d, std::string_view key, int64_t start, int64_t end, int has_range, int is_bit) {
    if (!d) return 0;
    const dict_entry *e = bit_entry(d, key);
    if (!e) return 0;
    if (e == wrong_kind_entry()) return -1;
    const uint64_t n = entry_string(e).size();
    if (n == 0) return 0;
    if (!has_range) return count_bits(entry_string(e), 0, n * 8 - 1);
    int64_t lo = 0;
    int64_t hi = 0;
    if (!bitnorm_range(n, start, end, is_bit, &lo, &hi)) return 0;
    if (!is_bit) {
        lo *= 8;
        hi = hi * 8 + 7;
    }
    return count_bits(entry_string(e), static_cast<uint64_t>(lo), static_cast<uint64_t>(hi));
}

int64_t dict_bitpos(dict *d, std::string_view key, int bit, int64_t start, int64_t end, int has_range, int is_bit) {
    if (!d) return -1;
    const dict_entry *e = bit_entry(d, key);
    if (!e) return -1;
    if (e == wrong_kind_entry()) return -2;
    const uint64_t n = entry_string(e).size();
    if (n == 0) return -1;
    if (!has_range) {
        start = 0;
        end = -1;
        is_bit = 0;
    }
    int64_t lo = 0;
    int64_t hi = 0;
    if (!bitnorm_range(n, start, end, is_bit, &lo, &hi)) return -1;
    const int64_t last_unit = static_cast<int64_t>(is_bit ? n * 8 : n) - 1;
    if (has_range && start >= 0 && start > last_unit) return -1;  // a start past the end is not clamped back
    if (!is_bit) {
        lo *= 8;
        hi = hi * 8 + 7;
    }
    const int64_t last = std::min(static_cast<int64_t>(n * 8 - 1), hi);
    const int64_t found = find_bit(entry_string(e), bit ? 1 : 0, static_cast<uint64_t>(lo), static_cast<uint64_t>(last));
    if (found >= 0) return found;
    return (!bit && !has_range) ? static_cast<int64_t>(n * 8) : -1;
}

}  // namespace tolve

// Helpers shared by the set and sorted-set command handlers (see
// collections.h).
#include "commands/collections.h"

#include <cstdio>
#include <strings.h>

#include "keyspace/keyspace.h"
#include "persistence/aof.h"

namespace tolve {

namespace {

constexpr std::string_view kErrInvalidCursor = "invalid cursor";
constexpr std::string_view kErrLogWrite = "failed to write the command log";

bool word_is(std::string_view word, std::string_view upper_name) {
    return word.size() == upper_name.size() && strncasecmp(word.data(), upper_name.data(), word.size()) == 0;
}

}  // namespace

member_args::member_args(argv_t argv, size_t first) {
    const size_t n = argv.size() > first ? argv.size() - first : 0;
    ptrs.reserve(n);
    lens.reserve(n);
    for (size_t i = first; i < argv.size(); ++i) {
        ptrs.push_back(argv[i].data());
        lens.push_back(argv[i].size());
    }
}

blob_array::~blob_array() {
    if (kind_ == bytes::owned) {
        for (int i = 0; i < count_; ++i) std::free(items_[i].data);
    }
    std::free(items_);
}

void rb_member(std::string_view member) { rb_bulk_len(member.data() ? member.data() : "", member.size()); }

void rb_members(const blob_array &members) {
    rb_arr_hdr(members.count());
    for (int i = 0; i < members.count(); ++i) rb_member(members.view(i));
}

bool parse_scan_count(argv_t argv, size_t first, int *page) {
    for (size_t i = first; i < argv.size(); i += 2) {
        if (!word_is(argv[i], "COUNT") || i + 1 >= argv.size()) {
            rb_error(kErrSyntax);
            return false;
        }
        int64_t value = 0;
        if (parse_strict_ll(argv[i + 1], &value) && value > 0) *page = static_cast<int32_t>(value);
    }
    return true;
}

bool parse_scan_cursor(std::string_view text, uint64_t *cursor) {
    int64_t value = 0;
    if (!parse_strict_ll(text, &value)) {
        rb_error(kErrInvalidCursor);
        return false;
    }
    *cursor = static_cast<uint64_t>(value);
    return true;
}

bool kind_ok_locked(std::string_view key, int type) {
    const int kind = dict_key_type(s_dict, key);
    if (kind == TYPE_NONE || kind == type) return true;
    rb_error(kErrWrongType);
    return false;
}

bool log_locked(argv_t argv) {
    aof_write_cmd(argv);
    if (!aof_take_write_failure()) return true;
    rb_error(kErrLogWrite);
    return false;
}

uint64_t memory_limit_bytes_locked() {
    const int32_t mb = tolve::dict_maxmemory_mb(s_dict);
    return mb > 0 ? static_cast<uint64_t>(mb) * 1024 * 1024 : 0;
}

bool surely_fits_locked(uint64_t added) {
    const uint64_t limit = memory_limit_bytes_locked();
    return limit == 0 || (added <= limit && s_dict->used_memory <= limit - added);
}

uint64_t set_charge_locked(std::string_view key) {
    if (dict_key_type(s_dict, key) != TYPE_SET) return 0;
    const int n = dict_scard(s_dict, key);
    uint64_t cursor = 0;
    blob_array members(blob_array::bytes::borrowed);
    if (n <= 0 || dict_sscan(s_dict, key, &cursor, n, members.out(), members.out_count()) < 0) {
        return new_record_charge(key);
    }
    uint64_t charge = new_record_charge(key);
    for (int i = 0; i < members.count(); ++i) charge += member_charge(members[i].len);
    return charge;
}

uint64_t zset_charge_locked(std::string_view key) {
    if (dict_key_type(s_dict, key) != TYPE_ZSET) return 0;
    blob_array members(blob_array::bytes::borrowed);
    if (dict_zrange(s_dict, key, 0, -1, 0, 0, members.out(), nullptr, members.out_count()) < 0) {
        return new_record_charge(key);
    }
    uint64_t charge = new_record_charge(key);
    for (int i = 0; i < members.count(); ++i) charge += member_charge(members[i].len);
    return charge;
}

bool refuse_over_limit_locked(uint64_t charge) {
    const uint64_t limit = memory_limit_bytes_locked();
    if (limit == 0 || charge <= limit) return false;
    rb_error(kErrOom);
    return true;
}

}  // namespace tolve

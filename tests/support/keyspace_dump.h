// A full dump of a keyspace read through the engine: every live key with its
// kind, its elements in the order the kind keeps them (a sorted set's
// scores beside its members) and its absolute expiry. Two keyspaces that
// dump equal answer every read alike, so tests compare a keyspace with the
// one a command log rebuilds by comparing dumps.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "keyspace/keyspace.h"

namespace tolve::test {

struct key_dump {
    uint32_t type = TYPE_NONE;
    std::vector<std::string> content;  // a string's value; a collection's elements (hash: field, value, ...)
    int64_t expire_at_ms = 0;          // 0: none

    bool operator==(const key_dump &) const = default;
};
using keyspace_dump = std::map<std::string, key_dump>;

inline std::ostream &operator<<(std::ostream &os, const key_dump &k) {
    os << kind_name(k.type) << " expire_at=" << k.expire_at_ms << " [";
    for (size_t i = 0; i < k.content.size() && i < 8; ++i) os << (i ? ", " : "") << k.content[i];
    if (k.content.size() > 8) os << ", ... (" << k.content.size() << " items)";
    return os << "]";
}

// Every key of d whose expiry has not passed. A peek: access times, counters
// and expired records stay as they are.
inline keyspace_dump dump_keyspace(const dict *d) {
    keyspace_dump out;
    if (d == nullptr) return out;
    const int64_t now = current_time_ms();
    for (uint64_t b = 0; b < d->size; ++b) {
        for (const dict_entry *e = d->buckets[b]; e != nullptr; e = e->next) {
            if (e->expire_at_ms > 0 && e->expire_at_ms <= now) continue;
            key_dump &k = out[std::string(entry_key(e))];
            k.type = e->type;
            k.expire_at_ms = e->expire_at_ms > 0 ? e->expire_at_ms : 0;
            if (e->type == TYPE_STRING) {
                k.content.emplace_back(entry_string(e));
                continue;
            }
            auto scored = [](void *context, std::string_view member, std::string_view, double score) {
                auto &items = *static_cast<std::vector<std::string> *>(context);
                char text[32];
                auto [end, ec] = std::to_chars(text, text + sizeof text, score);
                (void)ec;
                items.emplace_back(member);
                items.emplace_back(text, end);
            };
            if (e->type == TYPE_HASH) {
                hash_visit(e, 0, UINT64_MAX,
                           {[](void *context, std::string_view field, std::string_view value, double) {
                                auto &items = *static_cast<std::vector<std::string> *>(context);
                                items.emplace_back(field);
                                items.emplace_back(value);
                            },
                            &k.content});
            } else if (e->type == TYPE_ZSET) {
                zset_visit(e, 0, UINT64_MAX, {scored, &k.content});
            } else {
                visit_elements(e, 0, UINT64_MAX,
                               {[](void *context, std::string_view item, std::string_view, double) {
                                    static_cast<std::vector<std::string> *>(context)->emplace_back(item);
                                },
                                &k.content});
            }
        }
    }
    return out;
}

// Compares key by key, so a failure names the keys that differ.
inline void expect_same_keyspace(const keyspace_dump &want, const keyspace_dump &got) {
    for (const auto &[key, k] : want) {
        auto it = got.find(key);
        if (it == got.end()) {
            ADD_FAILURE() << "key '" << key << "' is missing: " << k;
            continue;
        }
        EXPECT_EQ(it->second, k) << "key '" << key << "'";
    }
    for (const auto &[key, k] : got)
        if (!want.count(key)) ADD_FAILURE() << "key '" << key << "' should not be there: " << k;
}

}  // namespace tolve::test

// Helpers for tests that drive the engine directly: a store owned by a
// smart pointer, and reading values back as std::string.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"

namespace tolve::test {

struct dict_deleter {
    void operator()(dict *d) const { ::dict_destroy(d); }
};
// A store destroyed with its records at the end of the scope.
using dict_ptr = std::unique_ptr<dict, dict_deleter>;

// The string value of key, or "<nil>" (reads the length after the call).
inline std::string value_of(dict *d, std::string_view key) {
    uint64_t len = 0;
    const char *p = tolve::c_api::dict_get_string(d, key, &len);
    return p ? std::string(p, len) : "<nil>";
}

// Fixture: an empty store without a memory limit, destroyed after the test.
class StoreTest : public ::testing::Test {
  protected:
    dict *d = dict_create(0);
    ~StoreTest() override { dict_destroy(d); }
};

// Copies n handed-out blobs into strings (a null data pointer reads as empty).
inline std::vector<std::string> blob_strings(const dict_blob *b, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.emplace_back(b[i].data ? b[i].data : "", b[i].len);
    return out;
}

// Frees an array of caller-owned element copies and the array itself.
inline void free_owned_blobs(dict_blob *b, int n) {
    for (int i = 0; i < n; ++i) std::free(b[i].data);
    std::free(b);
}

// Copies a caller-owned result of len bytes and frees it.
inline std::string take_owned(char *p, uint64_t len) {
    std::string s(p, len);
    std::free(p);
    return s;
}

// The engine's counts of keys by kind against counts made by walking a
// reference (expected[kind] for every TYPE_* code).
inline ::testing::AssertionResult kind_counts_match(const dict *d,
                                                    const std::array<uint64_t, TYPE_ZSET + 1> &expected) {
    for (uint32_t kind = TYPE_STRING; kind <= TYPE_ZSET; ++kind) {
        if (tolve::keys_of_kind(d, kind) != expected[kind])
            return ::testing::AssertionFailure() << tolve::kind_name(kind) << " keys: engine "
                                                 << tolve::keys_of_kind(d, kind) << ", walk " << expected[kind];
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tolve::test

// Helpers for tests that drive the engine directly: a store owned by a
// smart pointer, and reading values back as std::string.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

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
    const char *p = tolve::dict_get_string(d, key, &len);
    return p ? std::string(p, len) : "<nil>";
}

// Copies a caller-owned result of len bytes and frees it.
inline std::string take_owned(char *p, uint64_t len) {
    std::string s(p, len);
    std::free(p);
    return s;
}

}  // namespace tolve::test

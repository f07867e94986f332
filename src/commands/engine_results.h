// Owners for the arrays and copies the keyspace engine hands to command
// handlers, so every exit path of a handler releases them exactly once.
//
// - owned_bytes: one malloc'ed copy (dict_lpop, dict_lindex ...). The value
//   DICT_WRONG_KIND is a sentinel, never freed.
// - owned_blob_array: an array whose blobs own their bytes (pops with a
//   count, dict_lrange): frees every blob, then the array.
// - borrowed_blob_array: an array whose blobs point into the keyspace
//   (dict_hgetall, dict_hscan ...): frees the array only; use the blobs
//   before s_mutex is released.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tolve.h"

namespace tolve {

class owned_bytes {
public:
    owned_bytes() = default;
    owned_bytes(const owned_bytes &) = delete;
    owned_bytes &operator=(const owned_bytes &) = delete;
    ~owned_bytes() {
        if (data != nullptr && !wrong_kind()) std::free(data);
    }
    bool wrong_kind() const { return data == static_cast<char *>(DICT_WRONG_KIND); }
    // A pop of an empty element hands out a non-null zero-length copy, so
    // "present" is simply a non-null, non-sentinel pointer.
    bool present() const { return data != nullptr && !wrong_kind(); }
    std::string_view view() const { return {data, static_cast<size_t>(len)}; }

    char *data = nullptr;
    uint64_t len = 0;
};

template <bool Owning>
class blob_array {
public:
    blob_array() = default;
    blob_array(const blob_array &) = delete;
    blob_array &operator=(const blob_array &) = delete;
    ~blob_array() {
        if (data == nullptr) return;
        if constexpr (Owning)
            for (int i = 0; i < count; ++i) std::free(data[i].data);
        std::free(data);
    }
    std::span<const dict_blob> items() const {
        return {data, data ? static_cast<size_t>(count > 0 ? count : 0) : 0};
    }

    dict_blob *data = nullptr;
    int count = 0;
};

using owned_blob_array = blob_array<true>;
using borrowed_blob_array = blob_array<false>;

}  // namespace tolve

// What the engine's operations report, and owners for what they hand out.
//
// Every binary-safe operation (keyspace.h) answers with a `result`, alone or
// beside the value it computed (`outcome`). Only the exported C face
// (exports.cpp) turns results into the small integer codes of tolve.h;
// handlers test the names.
//
// Handed-out copies and arrays come in owners, so every exit path frees them
// exactly once:
// - owned_bytes: one malloc'ed copy (a popped element, a range of a string).
// - owned_blob_array: an array whose blobs own their bytes (pops, ranges of a
//   list): frees every blob, then the array.
// - borrowed_blob_array: an array whose blobs point into the keyspace (hash
//   pairs, set members, key listings): frees the array only; use the blobs
//   before the keyspace next changes.
// - score_array: a double array beside a member array.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tolve.h"

namespace tolve {

enum class result : uint8_t {
    ok,            // done; what was asked for is there
    missing,       // the key, field, member or position is not there; nothing changed
    wrong_kind,    // the key holds another kind of value; nothing changed
    no_memory,     // an allocation failed; nothing changed
    out_of_range,  // an offset or index the operation cannot use; nothing changed
    not_a_number,  // the stored value is not a number the operation can use
    overflow,      // the result would not fit its type
    too_large,     // the value would pass its size limit; nothing changed
    nan_or_inf,    // the float result would be NaN or infinite
    not_done,      // a condition of the call (NX, XX, GT, LT ...) was not met
};

// A result and the value the operation computed; the value is meaningful
// only as each operation documents (usually: when status is ok).
template <class T>
struct outcome {
    result status = result::ok;
    T value{};

    bool ok() const { return status == result::ok; }
};

// A count (elements added, removed, stored ...) or a length.
using counted = outcome<int64_t>;

// Members, fields or elements named by a request; views borrow the caller's
// bytes for the duration of the call.
using member_list = std::span<const std::string_view>;
// Keys of a multi-key operation.
using key_list = std::span<const std::string_view>;

class owned_bytes {
  public:
    owned_bytes() = default;
    owned_bytes(const owned_bytes &) = delete;
    owned_bytes &operator=(const owned_bytes &) = delete;
    ~owned_bytes() { std::free(data); }

    std::string_view view() const { return {data, static_cast<size_t>(len)}; }
    // Hands the copy to a C caller, who frees it with free().
    char *release() {
        char *p = data;
        data = nullptr;
        len = 0;
        return p;
    }

    char *data = nullptr;  // a present value is never null, even when empty
    uint64_t len = 0;
};

template <bool Owning>
class blob_array {
  public:
    blob_array() = default;
    blob_array(const blob_array &) = delete;
    blob_array &operator=(const blob_array &) = delete;
    ~blob_array() { reset(); }

    std::span<const dict_blob> items() const { return {data, data ? static_cast<size_t>(count > 0 ? count : 0) : 0}; }
    // Frees what the array holds and leaves it empty.
    void reset() {
        if (data != nullptr) {
            if constexpr (Owning)
                for (int i = 0; i < count; ++i) std::free(data[i].data);
            std::free(data);
        }
        data = nullptr;
        count = 0;
    }
    // Hands the array to a C caller (free / dict_free_blob_array, and free
    // for each owned blob).
    dict_blob *release(int *out_count) {
        dict_blob *p = data;
        *out_count = count;
        data = nullptr;
        count = 0;
        return p;
    }

    dict_blob *data = nullptr;
    int count = 0;
};

using owned_blob_array = blob_array<true>;
using borrowed_blob_array = blob_array<false>;

class score_array {
  public:
    score_array() = default;
    ~score_array() { std::free(data); }
    score_array(const score_array &) = delete;
    score_array &operator=(const score_array &) = delete;

    double *release() {
        double *p = data;
        data = nullptr;
        return p;
    }

    double *data = nullptr;
};

}  // namespace tolve

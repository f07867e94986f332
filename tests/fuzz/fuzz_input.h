// A small reader over a fuzz input: takes flag bytes and length-prefixed
// pieces off the front, so one input can carry several parameters and the
// fuzzer's mutations stay local to one of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolve::fuzz {

class input {
  public:
    input(const uint8_t *data, size_t size) : rest_(reinterpret_cast<const char *>(data), size) {}

    // One byte, 0 once the input is used up.
    uint8_t byte() {
        if (rest_.empty()) return 0;
        const uint8_t b = uint8_t(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    // A piece whose length is the next byte (cut to what is left).
    std::string_view piece() {
        const size_t n = std::min<size_t>(byte(), rest_.size());
        const std::string_view p = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return p;
    }
    // Everything not taken yet.
    std::string_view rest() const { return rest_; }

  private:
    std::string_view rest_;
};

}  // namespace tolve::fuzz

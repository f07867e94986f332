// A controllable clock for engine tests: while a test_clock lives, the
// engine's current_time_ms reads it instead of the wall clock.
#pragma once

#include <atomic>
#include <cstdint>

#include "keyspace/keyspace.h"

namespace tolve::test {

class test_clock {
  public:
    explicit test_clock(int64_t start_ms = 1'700'000'000'000) {
        value().store(start_ms);
        set_test_clock([] { return value().load(); });
    }
    ~test_clock() { set_test_clock(nullptr); }
    test_clock(const test_clock &) = delete;
    test_clock &operator=(const test_clock &) = delete;

    int64_t now() const { return value().load(); }
    void set(int64_t ms) { value().store(ms); }
    void advance(int64_t ms) { value().fetch_add(ms); }

  private:
    static std::atomic<int64_t> &value() {
        static std::atomic<int64_t> v{0};
        return v;
    }
};

}  // namespace tolve::test

// A controllable clock: while a test_clock lives, current_time_ms reads it
// instead of the wall clock, in the engine and in a running server alike
// (the loop pins its reading once per pass, so a step takes effect at the
// next pass). Expiries, idle times, blocked-pop deadlines and the log retry
// then happen when the test advances it, not after a wall-clock wait.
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

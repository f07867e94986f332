// The clock of the keyspace: current_time_ms (exported) reads the wall
// clock, or the test clock when one is set, or the reading pinned on the
// calling thread.
#pragma once

#include <cstdint>

namespace tolve {

// While one lives on a thread, current_time_ms on that thread returns the
// reading taken when it was made (from the test clock when one is set).
// The server's worker pins one per pass of its loop, so a pass of many
// requests reads the clock once and every request in it sees the same
// time; other threads are unaffected. Pins nest: the inner one wins while
// it lives.
class clock_pin {
  public:
    clock_pin();
    ~clock_pin();
    clock_pin(const clock_pin &) = delete;
    clock_pin &operator=(const clock_pin &) = delete;

  private:
    int64_t previous_;
    bool previous_set_;
};

}  // namespace tolve

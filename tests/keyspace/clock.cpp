// The pinned clock: while a clock_pin lives, current_time_ms on its thread
// returns the reading taken when it was made (from the test clock when one
// is set); other threads, and the same thread after the pin, read afresh.
#include "keyspace/clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "test_clock.h"

using tolve::clock_pin;
using tolve::test::test_clock;

TEST(ClockPin, HoldsThePassReadingOnItsThreadOnly) {
    test_clock clock(1000);
    {
        const clock_pin pin;
        clock.advance(5);
        EXPECT_EQ(current_time_ms(), 1000);
        int64_t other_thread = 0;
        std::thread([&] { other_thread = current_time_ms(); }).join();
        EXPECT_EQ(other_thread, 1005);
        {
            const clock_pin inner;  // a nested pin reads the clock again
            EXPECT_EQ(current_time_ms(), 1005);
            clock.advance(5);
            EXPECT_EQ(current_time_ms(), 1005);
        }
        EXPECT_EQ(current_time_ms(), 1000);
    }
    EXPECT_EQ(current_time_ms(), 1010);
}

TEST(ClockPin, ExpiryInsideAPassSeesThePassTime) {
    test_clock clock(50'000);
    const std::unique_ptr<dict, void (*)(dict *)> owner(dict_create(0), dict_destroy);
    dict *d = owner.get();
    dict_set_string(d, "k", "v", 1, 1);  // expires in 1 s
    {
        const clock_pin pin;
        clock.advance(2000);
        uint64_t len = 0;
        EXPECT_NE(dict_get_string(d, "k", &len), nullptr);  // the pass began before the key expired
    }
    uint64_t len = 0;
    EXPECT_EQ(dict_get_string(d, "k", &len), nullptr);
}

/*
 * Polls a caller's condition against a steady-clock deadline.
 */
#include "eventually.h"

#include <thread>

namespace tolve::test {

bool eventually(const std::function<bool()> &holds, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        // Asks once more, since the state may have come true after the failed check.
        if (std::chrono::steady_clock::now() >= deadline) return holds();
        std::this_thread::sleep_for(interval);  // the poll interval
    }
    return true;
}

}  // namespace tolve::test

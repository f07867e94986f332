#include "eventually.h"

#include <thread>

namespace tolve::test {

bool eventually(const std::function<bool()> &holds, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return holds();
        // The poll interval: short against a pass of the server's loop, long
        // enough not to compete with it for its lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tolve::test

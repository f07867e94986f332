// Waiting for a state instead of a fixed time.
//
// A test that needs something to have happened (a client parked in a
// blocking pop, a key swept, a child program listening) polls for it with a
// deadline: it goes on as soon as the state holds, however slow the
// machine, and fails plainly when it never does.
#pragma once

#include <chrono>
#include <functional>

namespace tolve::test {

// Polls `holds` until it returns true or `limit` has passed; the last
// answer of `holds`.
bool eventually(const std::function<bool()> &holds, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tolve::test

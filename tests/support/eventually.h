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

// Polls `holds` every `interval` until it returns true or `limit` has
// passed; the last answer of `holds`. The default interval is short against
// a pass of the server's loop; a costly check (one that runs a program)
// takes a longer one.
bool eventually(const std::function<bool()> &holds, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds interval = std::chrono::milliseconds(1));

}  // namespace tolve::test

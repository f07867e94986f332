// Waiting for a state of the in-process server instead of a fixed time.
//
// A test that needs the server to have reached some state (a client parked
// in a blocking pop, a key swept, a reply queued) polls for that state with
// a deadline: it goes on as soon as the state holds, however slow the
// machine, and fails plainly when it never does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tolve::test {

// Polls `holds` until it returns true or `limit` has passed; the last
// answer of `holds`.
bool eventually(const std::function<bool()> &holds, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The server's state, each read under its lock (only what the worker also
// writes under it, so a probe never races with the loop).
int parked_clients();  // clients waiting in a blocking pop
int client_count();    // client records; a closed one goes at the end of the pass that saw the close
uint64_t key_count();  // records in the keyspace, expired ones not yet removed included

}  // namespace tolve::test

// Probes of the in-process server's state, for tests that wait for a state
// with eventually() instead of sleeping.
#pragma once

#include <cstdint>

#include "eventually.h"

namespace tolve::test {

// Each is read under the server's lock, and only from what the worker also
// writes under it, so a probe never races with the loop.
int parked_clients();  // clients waiting in a blocking pop
int client_count();    // client records; a closed one goes at the end of the pass that saw the close
uint64_t key_count();  // records in the keyspace, expired ones not yet removed included

}  // namespace tolve::test

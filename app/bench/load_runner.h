// The load loop of tolve-bench.
//
// run_load opens every connection (with AUTH and HELLO first when asked),
// spreads them over the client threads and lets each thread drive its
// connections through one epoll set: it keeps up to --pipeline requests in
// flight per connection, sends what it queued once per readiness, and
// judges every reply in order against the request it answers. The run ends
// when the count bound is used up and every reply is in, or at the time
// bound, whichever comes first; replies still in flight then are not
// counted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "latency_histogram.h"
#include "workload.h"

namespace tolve::bench {

struct run_limits {
    int64_t requests = 0;  // 0: no count bound
    double seconds = 60;
};

struct run_stats {
    int64_t completed = 0;           // replies judged (ok, miss or error)
    int64_t errors = 0;              // error replies and replies of the wrong form
    int64_t misses = 0;              // GETs that found no key
    int64_t failed_connections = 0;  // closed by the server or cut off for a protocol fault
    double elapsed_s = 0;
    bool timed_out = false;   // the time bound ended the run
    std::string first_error;  // what went wrong first, if anything did
    latency_histogram latency;
};

// Called about once a second from the calling thread while the load runs.
using progress_fn = std::function<void(double elapsed_s, int64_t completed, int64_t errors)>;

// Runs the workload. False with a message in setup_error when a connection
// or its handshake failed before the run began.
bool run_load(workload &w, const run_limits &limits, const progress_fn &progress, run_stats &stats,
              std::string &setup_error);

}  // namespace tolve::bench

// The keyspace clock: wall-clock milliseconds, a test clock seam and the
// per-thread pinned reading (see clock.h).
#include "keyspace/clock.h"

#include <sys/time.h>

#include <atomic>

#include "keyspace/keyspace.h"

namespace tolve {
namespace {

std::atomic<clock_fn> g_test_clock{nullptr};

// The pinned reading of this thread. Initial-exec TLS: a plain load, no call
// into the dynamic linker on the request path.
struct pinned_reading {
    int64_t ms = 0;
    bool set = false;
};
__attribute__((tls_model("initial-exec"))) thread_local pinned_reading t_pinned;

int64_t read_clock() {
    if (clock_fn fn = g_test_clock.load(std::memory_order_relaxed)) return fn();
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

}  // namespace

void set_test_clock(clock_fn fn) { g_test_clock.store(fn, std::memory_order_relaxed); }

clock_pin::clock_pin() : previous_(t_pinned.ms), previous_set_(t_pinned.set) {
    const int64_t now = read_clock();
    t_pinned.ms = now;
    t_pinned.set = true;
}

clock_pin::~clock_pin() {
    t_pinned.ms = previous_;
    t_pinned.set = previous_set_;
}

}  // namespace tolve

extern "C" TOLVE_API int64_t current_time_ms(void) {
    if (tolve::t_pinned.set) return tolve::t_pinned.ms;
    return tolve::read_clock();
}

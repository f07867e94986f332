// The log handler and the one path every message takes to it.
//
// The handler and its user pointer are swapped together under s_log_mutex,
// and every call into the handler holds that mutex too: once
// tolve_set_log_handler returns, the old handler is neither running nor
// called again, so the host may free what its user pointer points to. The
// mutex is recursive so that a handler may replace or remove itself.
#include "server/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace tolve {

namespace {

struct log_sink {
    tolve_log_handler handler = nullptr;
    void *user = nullptr;
};

std::recursive_mutex s_log_mutex;
log_sink s_sink;                         // guarded by s_log_mutex
std::atomic<bool> s_has_handler{false};  // read without the mutex, to stay silent cheaply

bool known_level(tolve_log_level level) { return level >= TOLVE_LOG_ERROR && level <= TOLVE_LOG_DEBUG; }

}  // namespace

bool log_enabled() { return s_has_handler.load(std::memory_order_acquire); }

void log_message(tolve_log_level level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vmessage(level, fmt, ap);
    va_end(ap);
}

void log_vmessage(tolve_log_level level, const char *fmt, va_list args) {
    if (!log_enabled() || !known_level(level)) return;
    char text[kLogMessageMax + 1];
    const int n = std::vsnprintf(text, sizeof text, fmt, args);
    if (n < 0) return;
    std::lock_guard<std::recursive_mutex> lock(s_log_mutex);
    if (s_sink.handler != nullptr) s_sink.handler(level, text, s_sink.user);
}

}  // namespace tolve

extern "C" {

TOLVE_API void tolve_set_log_handler(tolve_log_handler handler, void *user) {
    std::lock_guard<std::recursive_mutex> lock(tolve::s_log_mutex);
    tolve::s_sink.handler = handler;
    tolve::s_sink.user = handler != nullptr ? user : nullptr;
    tolve::s_has_handler.store(handler != nullptr, std::memory_order_release);
}

}  // extern "C"

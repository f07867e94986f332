// The library's log messages: one function that every module calls, and the
// host's handler that receives them (tolve_set_log_handler in tolve.h).
//
// Without a handler nothing is formatted and nothing is written: the library
// stays silent. Messages may come from any thread (the host thread during
// start, stop and the log replay; the worker while it serves clients); the
// calls into the handler are serialised, so a handler never runs twice at
// once.
#pragma once

#include <cstdarg>

#include "tolve.h"

namespace tolve {

// Longest message handed to the handler; longer texts are cut.
inline constexpr size_t kLogMessageMax = 1023;

// Formats one message and hands it to the installed handler, if any.
[[gnu::format(printf, 2, 3)]] void log_message(tolve_log_level level, const char *fmt, ...);
// The same with the arguments already gathered.
[[gnu::format(printf, 2, 0)]] void log_vmessage(tolve_log_level level, const char *fmt, va_list args);

// True while a handler is installed: lets a caller skip preparing a message
// no one will read.
bool log_enabled();

}  // namespace tolve

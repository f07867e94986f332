// The server's statistics for a monitoring system: the Prometheus text
// exposition format (version 0.0.4) served by GET /metrics.
#pragma once

#include <string>
#include <string_view>

#include "server/stats.h"

namespace tolve {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every metric with its # HELP and # TYPE lines, one sample each, in a fixed
// order; counters carry the _total suffix.
std::string metrics_text(const server_stats &s);

}  // namespace tolve

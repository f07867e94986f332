// The files of the /dashboard page, carried inside the library. Their bytes
// are written into a generated source at build time (cmake/dashboard.cmake),
// so serving the page reads nothing from disk and needs no network.
#pragma once

#include <string_view>

namespace tolve {

struct embedded_file {
    std::string_view bytes;
    std::string_view tag;  // changes whenever the bytes do (part of their SHA-256)
};

extern const embedded_file kDashboardPage;    // src/host/dashboard/dashboard.html
extern const embedded_file kDashboardScript;  // src/host/dashboard/dashboard.js
extern const embedded_file kDashboardStyle;   // src/host/dashboard/dashboard.css
extern const embedded_file kDashboardChart;   // Chart.js, from Debian's libjs-chart.js

}  // namespace tolve

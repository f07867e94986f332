// Serves the dashboard's embedded files.
//
// The page names its script, style and chart code with their content tags
// (/dashboard/chart.js?v=<tag>), so those can be cached for a year: a new
// build changes the tag and with it the address. The page itself is always
// revalidated, so a browser picks up a new build's addresses at once.
#include "host/dashboard_page.h"

#include "host/dashboard_files.h"

namespace tolve {

namespace {

// default-src 'none' denies anything not listed: no other host, no inline
// script or style, no plugins. connect-src 'self' lets the page fetch its
// JSON from the origin that served it and nowhere else.
// frame-ancestors and X-Frame-Options keep other sites from framing the page
// to trick a click on its delete button.
constexpr std::string_view kSecurityHeaders =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n";
constexpr std::string_view kRevalidate = "Cache-Control: no-cache\r\n";
constexpr std::string_view kCacheForAYear = "Cache-Control: public, max-age=31536000, immutable\r\n";

http_answer file_answer(const embedded_file &file, std::string_view content_type, std::string_view cache) {
    http_answer a;
    a.content_type = content_type;
    a.body.assign(file.bytes);
    a.extra_headers.reserve(kSecurityHeaders.size() + cache.size());
    a.extra_headers += kSecurityHeaders;
    a.extra_headers += cache;
    return a;
}

}  // namespace

http_answer route_dashboard_page(const http_request &) {
    return file_answer(kDashboardPage, "text/html; charset=utf-8", kRevalidate);
}

http_answer route_dashboard_script(const http_request &) {
    return file_answer(kDashboardScript, "text/javascript; charset=utf-8", kCacheForAYear);
}

http_answer route_dashboard_style(const http_request &) {
    return file_answer(kDashboardStyle, "text/css; charset=utf-8", kCacheForAYear);
}

http_answer route_dashboard_chart(const http_request &) {
    return file_answer(kDashboardChart, "text/javascript; charset=utf-8", kCacheForAYear);
}

}  // namespace tolve

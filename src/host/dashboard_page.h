// The /dashboard page and the files it loads. They carry no data (the page
// fetches that from the JSON routes with the password), so they are served
// without authentication, under the same access rules as every route. Each
// answer carries a Content-Security-Policy that lets the page load only this
// server's own scripts, styles and JSON, and forbids framing it.
#pragma once

#include "host/http.h"

namespace tolve {

http_answer route_dashboard_page(const http_request &req);
http_answer route_dashboard_script(const http_request &req);
http_answer route_dashboard_style(const http_request &req);
http_answer route_dashboard_chart(const http_request &req);

}  // namespace tolve

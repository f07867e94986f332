// PLACEHOLDER: replaced by the real HTTP interface.
#include "server/server.h"

namespace tolve {
bool looks_like_http(std::string_view buf) { return buf.starts_with("GET /") || buf.starts_with("POST /"); }
bool http_handle(client *c) {
    std::string_view buf(c->inbuf.data(), c->inbuf_len);
    if (buf.find("\r\n\r\n") == std::string_view::npos) return false;
    static constexpr std::string_view kNotFound =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found";
    client_send_direct(c, kNotFound);
    client_close(c);
    return true;
}
}  // namespace tolve

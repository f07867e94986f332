// Request framing (framing.cpp): cuts complete requests off the front of a
// client's input buffer, runs each through the dispatcher and drops the
// consumed bytes. The bytes are read by the parser (server/parser.h).
#pragma once

#include <cstddef>
#include <string_view>

namespace tolve {

struct client;

// Consumes every complete request in c's input buffer. On return the buffer
// holds only an incomplete request (possibly nothing), or c is closing.
void process_client_data(client *c);

// Drops the first n bytes of c's input buffer (the requests consumed).
void framing_consume_front(client *c, size_t n);

// The HTTP interface shares the port but lives above the server: it tells
// the framing which bytes are its requests and answers them. It registers
// itself by defining one of these at namespace scope; without one, every
// request is read as a protocol request.
struct http_hook {
    // True when the buffered bytes begin an HTTP request.
    bool (*claims)(std::string_view buf);
    // Answers the HTTP request at the front of c's input buffer and ends the
    // connection (true); false while the request is not complete.
    bool (*handle)(client *c);
};
struct http_hook_registration {
    explicit http_hook_registration(const http_hook &hook);
};

}  // namespace tolve

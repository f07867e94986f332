// Fuzz target: the HTTP request scanner and parser, then the routes. The
// input is the bytes a client sent; a flag byte in front sets whether the
// server has a password. The parts the parser hands out must lie inside the
// buffer, and a complete request gets one answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "host/http.h"
#include "keyspace/keyspace.h"
#include "server/state.h"

namespace {

bool inside(std::string_view part, std::string_view buf) {
    return part.empty() || (part.data() >= buf.data() && part.data() + part.size() <= buf.data() + buf.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tolve::fuzz::input in(data, size);
    const uint8_t flags = in.byte();
    const std::string_view buf = in.rest();
    std::strcpy(tolve::s_password, (flags & 1) != 0 ? "secret" : "");

    const tolve::http_scan_result scan = tolve::http_scan(buf);
    if (scan.head_len > buf.size()) std::abort();
    if (scan.state != tolve::http_scan_state::complete) return 0;
    if (scan.head_len + scan.body_len > buf.size()) std::abort();

    const tolve::http_request req = tolve::http_parse(buf, scan);
    for (std::string_view part : {req.method, req.path, req.query, req.headers, req.body})
        if (!inside(part, buf)) std::abort();
    if (req.method.size() > tolve::kHttpMethodMax) std::abort();
    for (std::string_view name : {"Host", "Origin", "Authorization", "Content-Length", "Sec-Fetch-Site"}) {
        const auto value = tolve::http_header(req.headers, name);
        if (value && !inside(*value, buf)) std::abort();
    }

    if (tolve::s_dict == nullptr) tolve::s_dict = dict_create(64);
    if (tolve::s_dict->count > 64) dict_flush(tolve::s_dict);
    const tolve::http_answer answer = tolve::http_respond(req);
    if (answer.status < 100 || answer.status > 599) std::abort();
    const std::string head = tolve::http_response_head(answer.status, answer.reason, answer.content_type,
                                                       answer.body.size(), answer.extra_headers);
    if (!head.ends_with("\r\n\r\n")) std::abort();
    return 0;
}

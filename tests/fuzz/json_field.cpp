// Fuzz target: the JSON body member reader of the HTTP interface (string
// members and the numeric ttl member). The input is a member-name piece, an
// output-size byte, then the body.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "host/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tolve::fuzz::input in(data, size);
    const std::string_view name = in.piece();
    const uint8_t room = in.byte();
    const size_t out_size = room == 0 ? tolve::kHttpJsonValueSize : room;
    const std::string_view body = in.rest();

    std::string out = "stale";
    const bool found = tolve::json_body_field(body, name, out, out_size);
    if (!found && !out.empty()) std::abort();
    // Every escape decodes to one byte at most, so the value is never longer
    // than the body, and it is cut to its room.
    if (out.size() > body.size() || out.size() > out_size - 1) std::abort();

    const int32_t ttl = tolve::json_ttl_field(body);
    if (ttl < 0 || ttl > 2147483646) std::abort();
    return 0;
}

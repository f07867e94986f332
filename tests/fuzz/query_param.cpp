// Fuzz target: the query and form parameter decoder, the ttl text reader and
// the base64 decoder of the HTTP interface. The input is a name piece, an
// output-size byte, then the query text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "host/http.h"
#include "server/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tolve::fuzz::input in(data, size);
    const std::string_view name = in.piece();
    const size_t out_size = in.byte() % 2 == 0 ? tolve::kHttpFormValueSize : in.byte();
    const std::string_view text = in.rest();

    std::string out = "stale";
    const bool found = tolve::get_query_param(text, name, out, out_size);
    // Decoding never grows a value, the raw value is cut, and the output is
    // cut to its room; a miss leaves nothing behind.
    if (!found && !out.empty()) std::abort();
    if (out.size() > tolve::kHttpRawParamMax || (out_size > 0 && out.size() > out_size - 1)) std::abort();
    if (out_size == 0 && !out.empty()) std::abort();

    (void)tolve::ttl_from_text(text);
    if (const auto decoded = tolve::base64_decode(text)) {
        if (decoded->size() > text.size() * 3 / 4 + 1) std::abort();
    }
    return 0;
}

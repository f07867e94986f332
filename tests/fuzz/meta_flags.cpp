// Fuzz target: the meta commands' flag parser and the base64 codec. The
// input is a key piece, then the flag tokens (the rest, split at spaces as
// the framing splits a line). Checks: the parse answers nothing or one of
// memcached's error lines; a good parse keeps every token in order, and a
// key sent with b decodes to bytes that survive encoding and decoding
// again; every byte string round trips through the encoder and both
// decoders.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/mc_meta_flags.h"
#include "fuzz_input.h"
#include "server/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace tolve;
    fuzz::input in(data, size);
    const std::string_view key = in.piece();
    std::vector<std::string_view> tokens;
    const std::string_view rest = in.rest();
    for (size_t i = 0; i < rest.size() && tokens.size() < 64;) {
        const size_t end = std::min(rest.find(' ', i), rest.size());
        if (end > i) tokens.push_back(rest.substr(i, end - i));
        i = end + 1;
    }

    meta_flags f;
    const std::string_view error = parse_meta_flags(key, tokens, f);
    const std::string_view known[] = {kErrMetaBadLine, kErrMetaBadToken,   kErrMetaInvalidFlag, kErrMetaDuplicateFlag,
                                      kErrMetaBadKey,  kErrMetaModeLength, kErrMetaBadInitial,  kErrMetaBadDelta};
    if (!error.empty() && std::find(std::begin(known), std::end(known), error) == std::end(known)) std::abort();
    if (error.empty()) {
        if (!std::equal(f.tokens.begin(), f.tokens.end(), tokens.begin(), tokens.end())) std::abort();
        if (f.base64_key ? base64_decode_lenient(base64_encode(f.key)) != f.key : f.key != key) std::abort();
    }

    const std::string encoded = base64_encode(key);
    if (base64_decode(encoded) != key) std::abort();
    if (!key.empty() && base64_decode_lenient(encoded) != key) std::abort();
    return 0;
}

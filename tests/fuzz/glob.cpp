// Fuzz target: the key and channel pattern matcher, checked against a plain
// recursive matcher written from the pattern rules ('*' any run of bytes,
// '?' one byte, every other byte itself). The input is the pattern piece
// followed by the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "keyspace/keyspace.h"

namespace {

// Memoised so that inputs with many stars stay fast: memo[p * (n+1) + t]
// holds 0 unknown, 1 no, 2 yes.
bool reference_match(std::string_view pat, std::string_view text, size_t p, size_t t, std::vector<uint8_t> &memo) {
    uint8_t &known = memo[p * (text.size() + 1) + t];
    if (known != 0) return known == 2;
    bool result;
    if (p == pat.size())
        result = t == text.size();
    else if (pat[p] == '*')
        result = reference_match(pat, text, p + 1, t, memo) ||
                 (t < text.size() && reference_match(pat, text, p, t + 1, memo));
    else
        result =
            t < text.size() && (pat[p] == '?' || pat[p] == text[t]) && reference_match(pat, text, p + 1, t + 1, memo);
    known = result ? 2 : 1;
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tolve::fuzz::input in(data, size);
    const std::string_view pattern = in.piece();
    const std::string_view text = in.rest().substr(0, 4096);
    std::vector<uint8_t> memo((pattern.size() + 1) * (text.size() + 1), 0);
    const bool expected = reference_match(pattern, text, 0, 0, memo);
    if ((tolve::glob_match(pattern, text) == 1) != expected) std::abort();
    return 0;
}

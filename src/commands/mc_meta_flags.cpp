/*
 * Turns the flag tokens of one meta request into a meta_flags record in a single pass. Each
 * token's first byte is checked for repetition, then against the known letters, and then selects
 * the field that the rest of the token fills. Failures of those two checks return at once and drop
 * any earlier token error, while a bad argument is only remembered, so a later one can replace it.
 * On an error the record may be partly filled.
 */
#include "commands/mc_meta_flags.h"

#include <array>

#include "server/base64.h"
#include "server/mc_protocol.h"

namespace tolve {

namespace {

// A letter must be listed here to reach the switch; one listed without a case there is accepted by
// the default branch.
constexpr std::string_view kMetaFlagChars = "bNTRlOPLkstcfvhuqFCMJDI";

}  // namespace

std::string_view parse_meta_flags(std::string_view key, std::span<const std::string_view> tokens, meta_flags &out) {
    out = meta_flags{};
    out.tokens = tokens;
    out.key.assign(key);
    std::array<bool, 128> seen{};
    std::string_view error;
    for (std::string_view t : tokens) {
        const auto code = static_cast<unsigned char>(t.empty() ? 0 : t[0]);
        // The range test comes first because code indexes seen; bytes from 127 up get the
        // duplicate answer too.
        if (code >= 127 || seen[code]) return kErrMetaDuplicateFlag;
        seen[code] = true;
        if (code == 0 || kMetaFlagChars.find(static_cast<char>(code)) == std::string_view::npos) {
            return kErrMetaInvalidFlag;
        }
        // An empty token became code 0 and has returned by now, so substr(1) cannot throw; "v"
        // gives an empty arg.
        const std::string_view arg = t.substr(1);
        switch (code) {
            case 'b':
                if (auto decoded = base64_decode_lenient(key)) {
                    out.key = std::move(*decoded);
                } else {
                    // out.key still holds the undecoded key here.
                    error = kErrMetaBadKey;
                }
                out.base64_key = true;
                break;
            case 'N':
                out.vivify = true;
                // vivify stays set even when the number is bad, unlike has_ttl and recache, which
                // need a successful parse.
                if (!mc_parse_i32(arg, &out.vivify_ttl)) error = kErrMetaBadToken;
                break;
            case 'T':
                if (mc_parse_i32(arg, &out.ttl)) {
                    out.has_ttl = true;
                } else {
                    error = kErrMetaBadToken;
                }
                break;
            case 'R':
                if (mc_parse_i32(arg, &out.recache_ttl)) {
                    out.recache = true;
                } else {
                    error = kErrMetaBadToken;
                }
                break;
            case 'v':
                out.value = true;
                break;
            case 'u':
                out.no_bump = true;
                break;
            case 'q':
                out.quiet = true;
                break;
            case 'I':
                out.invalidate = true;
                break;
            case 'F':
                // memcached keeps whichever message an earlier flag left.
                if (!mc_parse_u32(arg, &out.client_flags) && error.empty()) error = kErrMetaBadLine;
                break;
            case 'C':
                if (mc_parse_u64(arg, &out.cas)) {
                    out.has_cas = true;
                } else {
                    error = kErrMetaBadToken;
                }
                break;
            case 'M':
                // Only the length is checked, so any single character passes as a mode.
                if (arg.size() == 1) {
                    out.mode = arg[0];
                } else {
                    error = kErrMetaModeLength;
                }
                break;
            case 'J':
                if (!mc_parse_u64(arg, &out.initial)) error = kErrMetaBadInitial;
                break;
            case 'D':
                if (!mc_parse_u64(arg, &out.delta)) error = kErrMetaBadDelta;
                break;
            // Their arguments are not examined here; they remain readable through out.tokens.
            default:  // O, P, L and the flags that only ask for a part of the reply
                break;
        }
    }
    return error;
}

}  // namespace tolve

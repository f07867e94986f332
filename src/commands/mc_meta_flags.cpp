#include "commands/mc_meta_flags.h"

#include <array>
#include <optional>

#include "server/base64.h"

namespace tolve {

namespace {

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// What the C library's strto* family reads from text in base 10: leading
// white space, a sign, digits (at least one); a white-space character may
// end the number, anything else after the digits makes it no number.
// `magnitude` is exact, `overflow` tells it did not fit 64 bits.
struct c_number {
    bool negative = false;
    bool overflow = false;
    uint64_t magnitude = 0;
};

std::optional<c_number> read_c_number(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    c_number n;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) n.negative = text[i++] == '-';
    const size_t digits_from = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (n.magnitude > (UINT64_MAX - digit) / 10) n.overflow = true;
        n.magnitude = n.magnitude * 10 + digit;
    }
    if (i == digits_from) return std::nullopt;
    if (i < text.size() && !is_c_space(text[i])) return std::nullopt;
    return n;
}

// strtoull's value, with memcached's refusal of a sign that made it negative.
bool read_unsigned(std::string_view text, uint64_t *out) {
    const auto n = read_c_number(text);
    if (!n || n->overflow) return false;
    const uint64_t v = n->negative ? uint64_t{0} - n->magnitude : n->magnitude;
    if (n->negative && static_cast<int64_t>(v) < 0) return false;
    *out = v;
    return true;
}

constexpr std::string_view kMetaFlagChars = "bNTRlOPLkstcfvhuqFCMJDI";

}  // namespace

bool parse_meta_u64(std::string_view text, uint64_t *out) { return read_unsigned(text, out); }

bool parse_meta_client_flags(std::string_view text, uint32_t *out) {
    uint64_t v = 0;
    if (!read_unsigned(text, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool parse_meta_expiry(std::string_view text, int32_t *out) {
    const auto n = read_c_number(text);
    if (!n || n->overflow) return false;
    const uint64_t limit = n->negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (n->magnitude > limit) return false;
    const uint64_t v = n->negative ? uint64_t{0} - n->magnitude : n->magnitude;
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

std::string_view parse_meta_flags(std::string_view key, std::span<const std::string_view> tokens, meta_flags &out) {
    out = meta_flags{};
    out.tokens = tokens;
    out.key.assign(key);
    std::array<bool, 128> seen{};
    std::string_view error;
    for (std::string_view t : tokens) {
        const auto code = static_cast<unsigned char>(t.empty() ? 0 : t[0]);
        if (code >= 127 || seen[code]) return kErrMetaDuplicateFlag;
        seen[code] = true;
        if (code == 0 || kMetaFlagChars.find(static_cast<char>(code)) == std::string_view::npos) {
            return kErrMetaInvalidFlag;
        }
        const std::string_view arg = t.substr(1);
        switch (code) {
            case 'b':
                if (auto decoded = base64_decode_lenient(key)) {
                    out.key = std::move(*decoded);
                } else {
                    error = kErrMetaBadKey;
                }
                out.base64_key = true;
                break;
            case 'N':
                out.vivify = true;
                if (!parse_meta_expiry(arg, &out.vivify_ttl)) error = kErrMetaBadToken;
                break;
            case 'T':
                if (parse_meta_expiry(arg, &out.ttl)) {
                    out.has_ttl = true;
                } else {
                    error = kErrMetaBadToken;
                }
                break;
            case 'R':
                if (parse_meta_expiry(arg, &out.recache_ttl)) {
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
                if (!parse_meta_client_flags(arg, &out.client_flags) && error.empty()) error = kErrMetaBadLine;
                break;
            case 'C':
                if (parse_meta_u64(arg, &out.cas)) {
                    out.has_cas = true;
                } else {
                    error = kErrMetaBadToken;
                }
                break;
            case 'M':
                if (arg.size() == 1) {
                    out.mode = arg[0];
                } else {
                    error = kErrMetaModeLength;
                }
                break;
            case 'J':
                if (!parse_meta_u64(arg, &out.initial)) error = kErrMetaBadInitial;
                break;
            case 'D':
                if (!parse_meta_u64(arg, &out.delta)) error = kErrMetaBadDelta;
                break;
            default:  // O, P, L and the flags that only ask for a part of the reply
                break;
        }
    }
    return error;
}

}  // namespace tolve

/*
 * Converts bytes to base64 text and back, with one encoder and two decoders of different
 * strictness. Both decoders read a 256-entry table built at compile time from the same alphabet
 * string that the encoder indexes, so the two directions agree. The strict decoder streams bits
 * and gives up at the first foreign byte, while the lenient one counts symbols first and then
 * works in groups of four.
 */
#include "server/base64.h"

#include <array>
#include <cstdint>

namespace tolve {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kSkip = 0x80;  // not a base64 character: ignored

constexpr std::array<uint8_t, 256> make_decode_table() {
    std::array<uint8_t, 256> t{};
    for (auto &v : t) v = kSkip;
    for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
    // Padding counts as a symbol of value zero, so the lenient decoder can fill a group with it;
    // the strict one has to refuse '=' by name.
    t['='] = 0;
    return t;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    unsigned bits = 0;
    int pending = 0;
    for (char ch : text) {
        const uint8_t v = kDecode[static_cast<unsigned char>(ch)];
        if (v == kSkip || ch == '=') return std::nullopt;
        // Old bits shift off the top and the mask below keeps the newest byte. "QQ" gives 16, 16:
        // twelve bits, of which 1040 >> 4 = 65 is output and four bits stay unused.
        bits = (bits << 6) | v;
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out += static_cast<char>((bits >> pending) & 0xffu);
        }
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero bits: a lone byte 65 yields symbols 16 and 16, hence "QQ==".
        const uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode_lenient(std::string_view text) {
    size_t symbols = 0;
    // Counts '=' too, and symbols after a padded group, although those are never decoded.
    for (unsigned char c : text) symbols += kDecode[c] != kSkip;
    if (symbols == 0 || symbols % 4 != 0) return std::nullopt;

    std::string out;
    out.reserve(symbols / 4 * 3);
    std::array<uint8_t, 4> group{};
    size_t filled = 0;
    int pad = 0;
    for (unsigned char c : text) {
        const uint8_t v = kDecode[c];
        if (v == kSkip) continue;
        if (c == '=') ++pad;
        group[filled++] = v;
        if (filled < 4) continue;
        filled = 0;
        out += static_cast<char>(group[0] << 2 | group[1] >> 4);
        out += static_cast<char>(group[1] << 4 | group[2] >> 2);
        out += static_cast<char>(group[2] << 6 | group[3]);
        if (pad == 0) continue;
        // A padded group ends the text; three or four '=' cannot pad anything.
        if (pad > 2) return std::nullopt;
        // Each '=' stood for one surplus byte: "QQ==" appended three, and one remains.
        out.resize(out.size() - static_cast<size_t>(pad));
        break;
    }
    return out;
}

}  // namespace tolve

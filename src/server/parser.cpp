// Request parsing (see parser.h). A partially received multi-bulk request is
// parsed from its start again when more bytes come; `need` lets the framing
// skip that until the bytes that could finish it have arrived.
#include "server/parser.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tolve {

namespace {

bool is_c_space(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

// Reads the decimal number of a header line (its bytes after the '*' or
// '$', up to its "\r\n") the way strtoll does: leading white space, an
// optional sign, digits up to the first non-digit, saturating at the 64-bit
// bounds. Only the line itself is read: a header without digits reads as 0
// rather than taking its number from the lines after it, so a request means
// the same however its bytes were split in arrival.
long long header_number(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_c_space(s[i])) ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const unsigned long long limit = negative ? 0ULL - static_cast<unsigned long long>(LLONG_MIN) : LLONG_MAX;
    unsigned long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const unsigned digit = unsigned(s[i] - '0');
        v = v > (limit - digit) / 10 ? limit : v * 10 + digit;
    }
    return negative ? static_cast<long long>(0ULL - v) : static_cast<long long>(v);
}

// The header line starting at pos: returns the offset after its "\r\n", or 0
// when the line is not complete yet (no '\r', or '\r' not followed by '\n').
size_t header_end(std::string_view buf, size_t pos) {
    size_t cr = buf.find('\r', pos);
    if (cr == std::string_view::npos || cr + 1 >= buf.size() || buf[cr + 1] != '\n') return 0;
    return cr + 2;
}

// True when a line that has not ended holds more than max bytes: its end,
// one or two bytes, can no longer come in time.
bool line_overlong(size_t held, size_t max) { return held > max && held - max > 2; }

// True when the header line at pos, which has no end yet, is already too
// long. Its end is the first '\r' with a '\n' behind it, so a '\r' followed
// by anything else means it never ends: it only waits for the cap.
bool header_too_long(std::string_view buf, size_t pos, size_t max_line) {
    return line_overlong(buf.size() - pos, max_line);
}

parse_result with_status(parse_status status) {
    parse_result r;
    r.status = status;
    return r;
}

// A header line that has not ended: wait for it, unless it is too long.
parse_result unended_header(std::string_view buf, size_t pos, const parse_limits &limits) {
    return with_status(header_too_long(buf, pos, limits.max_header_line) ? parse_status::too_large
                                                                         : parse_status::need_more);
}

}  // namespace

parse_result parse_multibulk(std::string_view buf, std::vector<std::string_view> &args, const parse_limits &limits) {
    args.clear();
    size_t pos = header_end(buf, 0);
    if (pos == 0) return unended_header(buf, 0, limits);
    const long long count = header_number(buf.substr(1, pos - 3));
    if (count <= 0) return with_status(parse_status::discard);
    if (count > limits.max_args) return with_status(parse_status::too_large);
    args.reserve(size_t(std::min<long long>(count, 1024)));
    for (long long i = 0; i < count; ++i) {
        if (pos >= buf.size()) return with_status(parse_status::need_more);
        if (buf[pos] != '$') return with_status(parse_status::malformed);
        const size_t data = header_end(buf, pos);
        if (data == 0) return unended_header(buf, pos, limits);
        const long long len = header_number(buf.substr(pos + 1, data - pos - 3));
        // Refused at its header, before any of its data is awaited.
        if (len > limits.max_arg_len) return with_status(parse_status::too_large);
        if (len < 0) return with_status(parse_status::malformed);
        // The two bytes after the data are skipped without being looked at.
        const size_t next = data + size_t(len) + 2;
        if (next > buf.size()) {
            parse_result r;
            r.need = next;
            return r;
        }
        args.emplace_back(buf.data() + data, size_t(len));
        pos = next;
    }
    parse_result r;
    r.status = parse_status::complete;
    r.consumed = pos;
    return r;
}

parse_result parse_inline(std::string_view buf, std::vector<std::string_view> &tokens, inline_scan &scan,
                          const parse_limits &limits) {
    tokens.clear();
    // Without a '\n' there is no line end of either kind.
    if (buf.find('\n', std::min(scan.newline_free, buf.size())) == std::string_view::npos) {
        if (line_overlong(buf.size(), limits.max_inline_line)) return with_status(parse_status::too_large);
        scan.newline_free = buf.size();
        return {};
    }
    size_t end = scan.crlf_free ? std::string_view::npos : buf.find("\r\n");
    size_t terminator = 2;
    if (end == std::string_view::npos) {
        scan.crlf_free = true;
        end = buf.find('\n');
        terminator = 1;
    }
    if (end > limits.max_inline_line) return with_status(parse_status::too_large);
    const std::string_view line = buf.substr(0, std::min(end, buf.substr(0, end).find('\0')));
    size_t pos = 0;
    while (tokens.size() < kMaxInlineTokens) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos) break;
        size_t stop = line.find(' ', pos);
        if (stop == std::string_view::npos) stop = line.size();
        tokens.emplace_back(line.data() + pos, stop - pos);
        pos = stop + 1;
    }
    if (tokens.size() > size_t(limits.max_args)) return with_status(parse_status::too_large);
    parse_result r;
    r.status = parse_status::complete;
    r.consumed = end + terminator;
    return r;
}

bool parse_strict_ll(std::string_view s, int64_t *out) {
    if (s.empty()) return false;
    bool negative = s[0] == '-';
    if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
    if (s.empty()) return false;
    // Accumulate the magnitude as unsigned so the most negative value fits.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        unsigned digit = unsigned(ch - '0');
        if (v > (limit - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = negative ? int64_t(0 - v) : int64_t(v);
    return true;
}

bool parse_strict_float(std::string_view s, double *out) {
    if (s.empty()) return false;
    std::string text(s);  // strtod needs a terminated text; s may hold a NUL
    if (text.size() != std::strlen(text.c_str())) return false;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') return false;
    if (std::isnan(v) || std::isinf(v)) return false;
    *out = v;
    return true;
}

}  // namespace tolve

// Reply frames of both protocol versions, parsed without a test framework
// so the fuzz targets can check what the server sends too.
#include "reply_frames.h"

#include <cstdlib>
#include <string>

namespace tolve::test {

namespace {

// Offset after the "\r\n" that ends the line at pos, or 0 when incomplete.
size_t line_end(std::string_view buf, size_t pos) {
    size_t cr = buf.find("\r\n", pos);
    return cr == std::string_view::npos ? 0 : cr + 2;
}

// Parses one frame at pos; returns the offset after it, 0 when incomplete,
// npos when invalid.
size_t parse_frame(std::string_view buf, size_t pos, int depth) {
    constexpr size_t kInvalid = std::string_view::npos;
    if (depth > 64) return kInvalid;
    if (pos >= buf.size()) return 0;
    size_t end = line_end(buf, pos);
    if (end == 0) return 0;
    std::string header(buf.substr(pos + 1, end - pos - 3));
    char type = buf[pos];
    switch (type) {
        case '+':
        case '-':
        case ':':
        case ',':
        case '#':
        case '(':
        case '_':
            return end;
        case '$':
        case '=':
        case '!': {
            long long n = std::strtoll(header.c_str(), nullptr, 10);
            if (n < 0) return type == '$' ? end : kInvalid;
            size_t stop = end + size_t(n) + 2;
            if (stop > buf.size()) return 0;
            if (buf.substr(end + size_t(n), 2) != "\r\n") return kInvalid;
            return stop;
        }
        case '*':
        case '~':
        case '%':
        case '>':
        case '|': {
            long long n = std::strtoll(header.c_str(), nullptr, 10);
            if (n < 0) return type == '*' ? end : kInvalid;
            if (type == '%' || type == '|') n *= 2;
            size_t at = end;
            for (long long i = 0; i < n; ++i) {
                at = parse_frame(buf, at, depth + 1);
                if (at == 0 || at == kInvalid) return at;
            }
            return at;
        }
        default:
            return kInvalid;
    }
}

}  // namespace

long long frame_length(std::string_view buf) {
    size_t n = parse_frame(buf, 0, 0);
    return n == std::string_view::npos ? -1 : (long long)n;
}

}  // namespace tolve::test

// Request parsing: pure functions over the bytes buffered for a connection.
// They read the buffer and never change it, own nothing, and know nothing of
// sockets or clients, so every partial, complete and malformed input can be
// tested as a byte table. The framing (framing.cpp) runs what they find.
//
// Two request forms: multi-bulk ("*<n>\r\n" then n items "$<len>\r\n<bytes>\r\n")
// and inline (one text line, split at spaces). The argument views point into
// the buffer; a multi-bulk argument's view ends where its two trailing bytes
// begin, and an inline token's where a space or the line end follows, so the
// framing can write a NUL behind each one in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tolve {

inline constexpr size_t kMaxInlineTokens = 64;

// What one request may hold; beyond it the request is too_large. The
// defaults are the protocol's own limits (an inline line is bounded only by
// the input buffer's cap).
struct parse_limits {
    long long max_args = 1048576;       // arguments, either form
    long long max_arg_len = 536870912;  // bytes of one multi-bulk argument
    // A count or length line, its "\r\n" not counted. It needs a few bytes;
    // one that runs longer without its end is refused instead of being
    // searched again on every arrival.
    size_t max_header_line = 64 * 1024;
    size_t max_inline_line = SIZE_MAX;  // an inline line, its terminator not counted
};

enum class parse_status {
    need_more,  // not complete yet: wait for more bytes, nothing is consumed
    complete,   // one whole request of `consumed` bytes; the arguments are in args
    malformed,  // an item without '$', or a negative length: the connection closes without a reply
    too_large,  // a count, length or header line past the limits: refused with an error line, then closed
    discard,    // a multi-bulk count that is not positive: everything buffered is dropped, no reply
};

struct parse_result {
    parse_status status = parse_status::need_more;
    size_t consumed = 0;  // complete: bytes of the request, its line end included
    // need_more: the buffer must hold at least this many bytes before the
    // request can be complete; 0 when that is not known yet.
    size_t need = 0;
};

// Parses the multi-bulk request at the front of buf (whose first byte is
// '*'). args receives the argument views (cleared first).
parse_result parse_multibulk(std::string_view buf, std::vector<std::string_view> &args,
                             const parse_limits &limits = {});

// What earlier searches of the same bytes found, so that a line that is
// still arriving, or a pipeline of lines ended by a bare '\n', is not
// searched again from its start. Both are updated by parse_inline.
struct inline_scan {
    size_t newline_free = 0;  // buf holds no '\n' before this offset
    bool crlf_free = false;   // buf holds no "\r\n" at all
};

// Parses the inline request at the front of buf: the line ends at the first
// "\r\n" in the buffer, or, without one, at the first '\n'. The line reads as
// a C text (a NUL byte ends it) and splits at spaces into at most
// kMaxInlineTokens tokens (further ones are dropped). A blank line is
// complete with no tokens. Never malformed; too_large when the line, ended
// or not, runs past the limit or holds more than max_args tokens.
parse_result parse_inline(std::string_view buf, std::vector<std::string_view> &tokens, inline_scan &scan,
                          const parse_limits &limits = {});
inline parse_result parse_inline(std::string_view buf, std::vector<std::string_view> &tokens,
                                 const parse_limits &limits = {}) {
    inline_scan scan;
    return parse_inline(buf, tokens, scan, limits);
}

// The strict number parsers of every command: the whole text must be the
// number. Integers: optional sign and decimal digits, within the signed
// 64-bit range. Floats: what strtod reads, finite and not NaN, with nothing
// left over.
bool parse_strict_ll(std::string_view s, int64_t *out);
bool parse_strict_float(std::string_view s, double *out);

}  // namespace tolve

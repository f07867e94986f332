/*
 * Parses replies by moving a cursor over the caller's buffer and handing back views into it, so a
 * result lasts no longer than those bytes. Each entry point starts again from the first byte of
 * the buffer and keeps no state between calls; after an incomplete result the caller passes the
 * same bytes again with more appended. The DAVU side recurses through nested values but reports
 * just the outermost one, while the memcached side reads one line and, for a value, the data block
 * and closing line after it. Both share the line, integer and payload helpers, which advance the
 * cursor only when they succeed.
 */
#include "reply_parser.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace tolve::bench {
namespace {

// Nesting deeper than this is treated as garbage rather than recursed into.
constexpr int kMaxDepth = 64;
// Lengths and counts beyond this cannot come from a sane server.
constexpr int64_t kMaxLength = int64_t(1) << 40;

// A cursor over the bytes not yet parsed.
struct reader {
    const char *p;
    const char *end;
};

// Cuts the line at the reader (without its "\r\n") and moves past it.
parse_status take_line(reader &r, std::string_view &line) {
    // The search stops at the first '\r'. If that is the last byte held, its '\n' may still be on
    // the way, so the line is incomplete; any other byte after it can never become a line end and
    // makes the reply invalid.
    const void *cr = std::memchr(r.p, '\r', size_t(r.end - r.p));
    if (!cr) return parse_status::incomplete;
    const char *at = static_cast<const char *>(cr);
    if (at + 1 >= r.end) return parse_status::incomplete;
    if (at[1] != '\n') return parse_status::invalid;
    line = std::string_view(r.p, size_t(at - r.p));
    r.p = at + 2;
    return parse_status::complete;
}

// Optional '-' then one or more digits, nothing else.
bool parse_integer(std::string_view text, int64_t &value) {
    size_t i = 0;
    bool negative = !text.empty() && text[0] == '-';
    // One leading sign is skipped. Text with no digits after that point, such as "" or "-", fails
    // the next test.
    if (negative || (!text.empty() && text[0] == '+')) i = 1;
    if (i == text.size()) return false;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        char ch = text[i];
        if (ch < '0' || ch > '9') return false;
        // Tests before multiplying, so v never passes INT64_MAX and the casts below cannot
        // overflow. With v at 922337203685477580 another digit 7 still fits and gives exactly
        // INT64_MAX, while an 8 is refused.
        if (v > (uint64_t(INT64_MAX) - uint64_t(ch - '0')) / 10) return false;
        v = v * 10 + uint64_t(ch - '0');
    }
    value = negative ? -int64_t(v) : int64_t(v);
    return true;
}

// Checks the form alone, an optional sign and at least one digit. Nothing is converted, so the
// number may have any length.
bool is_big_number(std::string_view text) {
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

bool is_double(std::string_view text) {
    if (text == "inf" || text == "-inf" || text == "nan") return true;
    // Without this test an empty text would pass, because strtod would stop at the start, which is
    // also the end.
    if (text.empty()) return false;
    // strtod needs a terminating zero, which a view into the buffer does not have. Requiring it to
    // stop at the very end refuses trailing bytes, as in "1.5x".
    std::string copy(text);
    char *stop = nullptr;
    std::strtod(copy.c_str(), &stop);
    return stop == copy.c_str() + copy.size();
}

// A length-prefixed payload ('$', '!', '='): the length line is already
// read; takes the payload and its "\r\n".
parse_status take_payload(reader &r, int64_t length, std::string_view &payload) {
    // The bound comes first so that length + 2 below cannot overflow.
    if (length < 0 || length > kMaxLength) return parse_status::invalid;
    // The length alone decides where the payload ends, so it may itself contain "\r\n". For
    // "$5\r\nhello\r\n" the cursor stands at 'h' and 7 bytes are needed: 5 of payload and 2 of
    // line end.
    if (r.end - r.p < length + 2) return parse_status::incomplete;
    if (r.p[length] != '\r' || r.p[length + 1] != '\n') return parse_status::invalid;
    payload = std::string_view(r.p, size_t(length));
    r.p += length + 2;
    return parse_status::complete;
}

// Declared ahead because parse_elements and parse_value call each other.
parse_status parse_value(reader &r, int depth, davu_reply *top);

// Reserves nothing for count, so a huge one costs no memory: the loop ends with incomplete as soon
// as the buffer runs out. Elements are checked but not reported, hence the null top.
parse_status parse_elements(reader &r, int64_t count, int depth) {
    for (int64_t i = 0; i < count; ++i) {
        parse_status s = parse_value(r, depth + 1, nullptr);
        if (s != parse_status::complete) return s;
    }
    return parse_status::complete;
}

// Parses one value; fills *top (when given) with what the caller sees of it.
parse_status parse_value(reader &r, int depth, davu_reply *top) {
    // The outermost value has depth 0, so elements at depth 64 are still read and those at 65 are
    // refused.
    if (depth > kMaxDepth) return parse_status::invalid;
    if (r.p >= r.end) return parse_status::incomplete;
    char type = *r.p++;
    std::string_view line;
    if (parse_status s = take_line(r, line); s != parse_status::complete) return s;
    davu_reply scratch;
    // Nested values write to a scratch reply that is dropped. An error inside an array therefore
    // does not set is_error on the array.
    davu_reply &out = top ? *top : scratch;
    out.type = type;
    out.text = line;
    int64_t n = 0;
    switch (type) {
        case '+':
            return parse_status::complete;
        case '-':
            out.is_error = true;
            return parse_status::complete;
        case ':':
            return parse_integer(line, n) ? parse_status::complete : parse_status::invalid;
        case '(':
            return is_big_number(line) ? parse_status::complete : parse_status::invalid;
        case ',':
            return is_double(line) ? parse_status::complete : parse_status::invalid;
        case '#':
            return line == "t" || line == "f" ? parse_status::complete : parse_status::invalid;
        case '_':
            out.is_null = true;
            return line.empty() ? parse_status::complete : parse_status::invalid;
        case '$':
        case '!':
        case '=': {
            if (!parse_integer(line, n)) return parse_status::invalid;
            if (type == '$' && n == -1) {
                out.is_null = true;
                out.text = {};
                return parse_status::complete;
            }
            out.is_error = type == '!';
            // Replaces the length line in out.text with the payload once all of it is there.
            parse_status s = take_payload(r, n, out.text);
            // A '=' payload opens with three bytes and a colon, as in "txt:hello". The prefix is
            // checked here but stays in out.text.
            if (s == parse_status::complete && type == '=' && (out.text.size() < 4 || out.text[3] != ':'))
                return parse_status::invalid;
            return s;
        }
        case '*':
        case '~':
        case '>':
        case '%':
        case '|': {
            if (!parse_integer(line, n)) return parse_status::invalid;
            if (type == '*' && n == -1) {
                out.is_null = true;
                out.text = {};
                return parse_status::complete;
            }
            if (n < 0 || n > kMaxLength) return parse_status::invalid;
            out.count = n;
            out.is_push = type == '>';
            bool pairs = type == '%' || type == '|';
            // A map or attribute holds a key and a value per pair, so "%2" is followed by 4
            // values. The limit on n keeps the doubling far from overflow.
            if (parse_status s = parse_elements(r, pairs ? 2 * n : n, depth); s != parse_status::complete) return s;
            // An attribute annotates the value that follows it; that value is
            // the reply.
            if (type == '|') return parse_value(r, depth, top);
            return parse_status::complete;
        }
        default:
            return parse_status::invalid;
    }
}

}  // namespace

// Bytes after the first reply are left alone; out.size tells the caller where the next one starts.
parse_status parse_davu_reply(std::string_view buf, davu_reply &out) {
    reader r{buf.data(), buf.data() + buf.size()};
    out = davu_reply{};
    parse_status s = parse_value(r, 0, &out);
    if (s == parse_status::complete) out.size = size_t(r.p - buf.data());
    return s;
}

namespace {

// Requires a space or the line end after the word, so "VALUES" does not count as "VALUE".
bool starts_with_word(std::string_view line, std::string_view word) {
    return line.starts_with(word) && (line.size() == word.size() || line[word.size()] == ' ');
}

// "VALUE <key> <flags> <bytes> [<cas>]": takes the key and the data length.
bool parse_value_line(std::string_view line, std::string_view &key, int64_t &length) {
    std::string_view rest = line.substr(6);
    size_t sp = rest.find(' ');
    if (sp == 0 || sp == std::string_view::npos) return false;
    key = rest.substr(0, sp);
    rest.remove_prefix(sp + 1);
    sp = rest.find(' ');
    int64_t flags = 0;
    if (sp == std::string_view::npos || !parse_integer(rest.substr(0, sp), flags) || flags < 0) return false;
    rest.remove_prefix(sp + 1);
    sp = rest.find(' ');
    // Without a cas field sp is npos and substr takes the whole rest. "VALUE k1 0 3" gives the key
    // "k1" and length 3.
    if (!parse_integer(rest.substr(0, sp), length) || length < 0) return false;
    if (sp != std::string_view::npos) {
        int64_t cas = 0;
        if (!parse_integer(rest.substr(sp + 1), cas)) return false;
    }
    return true;
}

}  // namespace

parse_status parse_memcached_reply(std::string_view buf, memcached_reply &out) {
    reader r{buf.data(), buf.data() + buf.size()};
    out = memcached_reply{};
    std::string_view line;
    if (parse_status s = take_line(r, line); s != parse_status::complete) return s;
    if (line == "ERROR" || starts_with_word(line, "CLIENT_ERROR") || starts_with_word(line, "SERVER_ERROR")) {
        out.kind = memcached_reply::error;
    } else if (line == "END") {
        out.kind = memcached_reply::miss;
    } else if (starts_with_word(line, "VALUE")) {
        // One key was asked for, so exactly one value block and then END.
        int64_t length = 0;
        if (!parse_value_line(line, out.key, length)) return parse_status::invalid;
        // The data is taken by length, so a line reading END inside it does not end the reply.
        // "VALUE k 0 2\r\nab\r\nEND\r\n" takes 13 + 4 + 5 = 22 bytes.
        if (parse_status s = take_payload(r, length, out.data); s != parse_status::complete) return s;
        std::string_view end;
        if (parse_status s = take_line(r, end); s != parse_status::complete) return s;
        if (end != "END") return parse_status::invalid;
        out.kind = memcached_reply::value;
    } else if (line.empty()) {
        return parse_status::invalid;
    } else {
        // Any other non-empty line passes as a status; judge_memcached_reply decides whether it
        // was the expected one.
        out.kind = memcached_reply::status;
    }
    out.line = line;
    out.size = size_t(r.p - buf.data());
    return parse_status::complete;
}

}  // namespace tolve::bench

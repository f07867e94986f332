/*
 * Turns the bytes of a RESP reply into a tree of reply nodes, and such a tree into printable text.
 * parse_reply() starts at the front of its input each time and keeps nothing between calls, so
 * after an incomplete result the caller tries again with more bytes. Scalars land in text or
 * truth, aggregates in items, where a map alternates keys and values. The three format functions
 * walk that finished tree: for people, as plain text, or as bare values.
 */
#include "reply.h"

#include <charconv>
#include <cstdint>

namespace tolve::cli {
namespace {

// Aggregates nest; a hostile or broken server must not be able to exhaust
// the stack with "*1\r\n*1\r\n...".
constexpr int kMaxDepth = 64;

// Recursive descent over one view, with pos_ as the cursor shared by all levels. A step that does
// not complete can leave pos_ and the output half way, so the parser is used for one attempt and
// then dropped. Text is copied into the reply, which lets the caller erase its buffer afterwards.
class reply_parser {
  public:
    explicit reply_parser(std::string_view in) : in_(in) {}

    parse_status parse(reply &out, int depth) {
        // The outermost reply has depth 0, so elements at depth 64 are still accepted and those at
        // 65 are invalid.
        if (depth > kMaxDepth) return parse_status::invalid;
        std::string_view line;
        if (parse_status s = read_line(line); s != parse_status::complete) return s;
        if (line.empty()) return parse_status::invalid;
        char type = line[0];
        std::string_view body = line.substr(1);
        switch (type) {
            case '+':
                return simple(out, reply_kind::status, body);
            case '-':
                return simple(out, reply_kind::error, body);
            case ',':
                return simple(out, reply_kind::double_, body);
            case '(':
                return simple(out, reply_kind::big_number, body);
            case ':':
                return integer(out, body);
            case '_':
                return simple(out, reply_kind::null, {});
            case '#':
                if (body != "t" && body != "f") return parse_status::invalid;
                out = reply{.kind = reply_kind::boolean, .truth = body == "t"};
                return parse_status::complete;
            case '$':
                return blob(out, reply_kind::bulk, body);
            case '!':
                return blob(out, reply_kind::error, body);
            case '=':
                return verbatim(out, body);
            case '*':
                return aggregate(out, reply_kind::array, body, 1, depth);
            case '~':
                return aggregate(out, reply_kind::set, body, 1, depth);
            case '>':
                return aggregate(out, reply_kind::push, body, 1, depth);
            case '%':
                return aggregate(out, reply_kind::map, body, 2, depth);
            case '|': {
                // An attribute map precedes the real reply. It is parsed only to move the cursor
                // past it: "|1\r\n+k\r\n+v\r\n:5\r\n" yields the integer 5.
                reply ignored;
                if (parse_status s = aggregate(ignored, reply_kind::map, body, 2, depth); s != parse_status::complete)
                    return s;
                return parse(out, depth);
            }
            default:
                return parse_status::invalid;
        }
    }

    size_t consumed() const { return pos_; }

  private:
    parse_status read_line(std::string_view &line) {
        // Without a line end pos_ stays put. Otherwise it moves past the "\r\n", which is left out
        // of line.
        size_t end = in_.find("\r\n", pos_);
        if (end == std::string_view::npos) return parse_status::incomplete;
        line = in_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return parse_status::complete;
    }

    static bool to_number(std::string_view text, int64_t &value) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be one number: "12x" stops early, and a value beyond 64 bits sets
        // ec. Both fail, as does empty text.
        return ec == std::errc() && end == text.data() + text.size() && !text.empty();
    }

    static parse_status simple(reply &out, reply_kind kind, std::string_view body) {
        out = reply{.kind = kind, .text = std::string(body)};
        return parse_status::complete;
    }

    static parse_status integer(reply &out, std::string_view body) {
        int64_t value = 0;
        // The value is only checked; the reply keeps the digits as they were sent.
        if (!to_number(body, value)) return parse_status::invalid;
        return simple(out, reply_kind::integer, body);
    }

    parse_status blob(reply &out, reply_kind kind, std::string_view body) {
        int64_t len = 0;
        if (!to_number(body, len) || len < -1) return parse_status::invalid;
        // Length -1 is the older form of null, unlike length 0, which is an empty string.
        if (len == -1) return simple(out, reply_kind::null, {});
        // For "$3\r\nabc\r\n" pos_ is 4 of 9 bytes, and the 5 left just cover 3 + 2. Comparing
        // with the bytes left, in unsigned 64 bits, keeps a huge length from overflowing.
        if (in_.size() - pos_ < uint64_t(len) + 2) return parse_status::incomplete;
        // A wrong length shows up here, before it could shift the start of the replies that
        // follow.
        if (in_.substr(pos_ + size_t(len), 2) != "\r\n") return parse_status::invalid;
        out = reply{.kind = kind, .text = std::string(in_.substr(pos_, size_t(len)))};
        pos_ += size_t(len) + 2;
        return parse_status::complete;
    }

    parse_status verbatim(reply &out, std::string_view body) {
        if (parse_status s = blob(out, reply_kind::verbatim, body); s != parse_status::complete) return s;
        // blob() turns length -1 into a null, which the kind test rejects. "=7\r\ntxt:abc\r\n"
        // passes and splits into format "txt" and text "abc".
        if (out.kind != reply_kind::verbatim || out.text.size() < 4 || out.text[3] != ':') return parse_status::invalid;
        out.format = out.text.substr(0, 3);
        out.text.erase(0, 4);
        return parse_status::complete;
    }

    parse_status aggregate(reply &out, reply_kind kind, std::string_view body, int64_t per_entry, int depth) {
        int64_t count = 0;
        if (!to_number(body, count) || count < -1) return parse_status::invalid;
        if (count == -1) return simple(out, reply_kind::null, {});
        // Each element takes at least three bytes, so a count beyond what is
        // held cannot be complete yet; this also bounds the reservation.
        if (count > int64_t(in_.size() - pos_) / 3 + 1) return parse_status::incomplete;
        // Cannot overflow, since count was just bounded by the bytes held. A map of 2 entries
        // gives 4 items: key, value, key, value.
        int64_t elements = count * per_entry;
        out = reply{.kind = kind};
        out.items.resize(size_t(elements));
        for (reply &item : out.items)
            if (parse_status s = parse(item, depth + 1); s != parse_status::complete) return s;
        return parse_status::complete;
    }

    std::string_view in_;
    size_t pos_ = 0;
};

// Writes bytes in double quotes with the escapes that typed command lines understand. Bytes
// outside printable ASCII become \xHH, so 0x1b gives \x1b.
void append_quoted(std::string &out, std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    // Unsigned, because a negative char would make c >> 4 a negative index into kHex.
    for (unsigned char c : bytes) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            default:
                if (c >= 0x20 && c < 0x7f) {
                    out += char(c);
                } else {
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                }
        }
    }
    out += '"';
}

// Each text carries its own line end, as write_for_people() returns right after adding it.
const char *empty_text(reply_kind kind) {
    switch (kind) {
        case reply_kind::map:
            return "(empty map)\n";
        case reply_kind::set:
            return "(empty set)\n";
        default:
            return "(empty array)\n";
    }
}

// The column where text written at `column` ends, for text that may span
// lines (later lines carry their own indentation).
size_t last_line_column(std::string_view text, size_t column) {
    // With a line break only the part after the last one counts: "a\nbcd" ends at column 3
    // whatever the starting column.
    size_t line_start = text.rfind('\n');
    return line_start == std::string_view::npos ? column + text.size() : text.size() - line_start - 1;
}

// Writes r whose first line already has `indent` columns before it (taken
// by the numbering of enclosing aggregates); later lines are indented by
// the same amount.
void write_for_people(std::string &out, const reply &r, size_t indent) {
    // Each kind must leave the output ending in a line end. The map branch relies on this when it
    // removes the last character of a written key.
    switch (r.kind) {
        case reply_kind::status:
            out += r.text;
            break;
        case reply_kind::error:
            out += "(error) " + r.text;
            break;
        case reply_kind::integer:
            out += "(integer) " + r.text;
            break;
        case reply_kind::bulk:
            append_quoted(out, r.text);
            break;
        case reply_kind::null:
            out += "(nil)";
            break;
        case reply_kind::double_:
            out += "(double) " + r.text;
            break;
        case reply_kind::boolean:
            out += r.truth ? "(true)" : "(false)";
            break;
        case reply_kind::big_number:
            out += "(big number) " + r.text;
            break;
        case reply_kind::verbatim:
            out += r.text;
            // Text that brings its own line end gets no second one, which would show as a blank
            // line.
            if (!r.text.empty() && r.text.back() == '\n') return;
            break;
        case reply_kind::array:
        case reply_kind::set:
        case reply_kind::push:
        case reply_kind::map: {
            if (r.items.empty()) {
                out += empty_text(r.kind);
                return;
            }
            bool is_map = r.kind == reply_kind::map;
            size_t entries = is_map ? r.items.size() / 2 : r.items.size();
            const std::string mark = is_map ? "# " : r.kind == reply_kind::set ? "~ " : ") ";
            // Numbers are right-aligned to the widest: with 10 entries the width is 2, so the
            // first is written as " 1) ".
            size_t width = std::to_string(entries).size();
            for (size_t i = 0; i < entries; ++i) {
                // The first entry continues the line the caller has begun, so only later ones need
                // the indentation.
                if (i > 0) out.append(indent, ' ');
                std::string number = std::to_string(i + 1);
                out.append(width - number.size(), ' ');
                out += number + mark;
                // In an outer array of up to 9 entries this is 0 + 1 + 2 = 3, so the second line
                // of a nested array starts under its first.
                size_t inner = indent + width + mark.size();
                if (!is_map) {
                    write_for_people(out, r.items[i], inner);
                    continue;
                }
                // The key is written to its own string because the value's indentation depends on
                // the column where the key ends.
                std::string key;
                write_for_people(key, r.items[2 * i], inner);
                key.pop_back();  // the key's line end: its value follows on the same line
                out += key + " => ";
                // The 4 is the width of " => ". For key "a" in a top-level map of one entry, inner
                // is 3 and the quoted key takes 3, so the value starts at column 10.
                write_for_people(out, r.items[2 * i + 1], last_line_column(key, inner) + 4);
            }
            return;
        }
    }
    out += '\n';
}

// Flattens nested aggregates to one value after another, without quoting or numbering. A null
// gives an empty line, while an empty aggregate gives no output at all.
void write_raw(std::string &out, const reply &r) {
    switch (r.kind) {
        case reply_kind::boolean:
            out += r.truth ? "1" : "0";
            break;
        case reply_kind::null:
            break;
        case reply_kind::array:
        case reply_kind::set:
        case reply_kind::push:
        case reply_kind::map:
            for (const reply &item : r.items) write_raw(out, item);
            return;
        default:
            out += r.text;
            break;
    }
    out += '\n';
}

}  // namespace

parse_status parse_reply(std::string_view input, reply &out, size_t &consumed) {
    reply_parser parser(input);
    parse_status s = parser.parse(out, 0);
    // consumed is set only for a complete reply and includes any attributes skipped before it. On
    // other results it keeps the caller's value, and out may be partly filled.
    if (s == parse_status::complete) consumed = parser.consumed();
    return s;
}

std::string format_for_people(const reply &r) {
    std::string out;
    write_for_people(out, r, 0);
    return out;
}

std::string format_text(const reply &r) {
    // Other kinds, such as an error in place of the expected report, get the normal display form.
    if (r.kind != reply_kind::bulk && r.kind != reply_kind::verbatim) return format_for_people(r);
    std::string out;
    // Drops each carriage return, so "a:1\r\n" prints as "a:1\n". A missing final line end is
    // added below, also for empty text.
    for (char c : r.text)
        if (c != '\r') out += c;
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

std::string format_raw(const reply &r) {
    std::string out;
    write_raw(out, r);
    return out;
}

}  // namespace tolve::cli

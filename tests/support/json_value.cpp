/*
 * Parses one JSON text into a tree of json_value nodes by recursive descent, and quotes text as a
 * JSON string. parse_json makes a reader for one text, whose document method calls value; that
 * picks a method by the next character, and objects and arrays call value again for what they
 * hold. They share one cursor, at_, which moves only forward. A false from any of them ends the
 * whole parse, and the partly filled tree is dropped.
 */
#include "json_value.h"

#include <cstdio>
#include <cstdlib>

namespace tolve::test {

namespace {

// One reader serves one text: the cursor is never reset, and text_ is a view, so the characters
// must outlive the reader.
class json_reader {
  public:
    explicit json_reader(std::string_view text) : text_(text) {}

    std::optional<json_value> document() {
        json_value v;
        if (!value(v, 0)) return std::nullopt;
        skip_space();
        // Anything but white space after the first value is refused, so "1 2" gives nullopt.
        if (at_ != text_.size()) return std::nullopt;
        return v;
    }

  private:
    // Bounds the recursion: the document is at depth 0 and each container adds one, so a value
    // inside 256 containers still parses and one level more fails.
    static constexpr int kMaxDepth = 256;

    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    bool literal(std::string_view word) {
        // substr clamps at the end of the text, so a cut-off "tru" compares unequal and leaves the
        // cursor where it was.
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    bool value(json_value &v, int depth) {
        if (depth > kMaxDepth) return false;
        skip_space();
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
            case '{':
                return object(v, depth);
            case '[':
                return array(v, depth);
            case '"':
                v.type = json_value::kind::string;
                return string(v.text);
            case 't':
                v.type = json_value::kind::boolean;
                v.flag = true;
                return literal("true");
            case 'f':
                v.type = json_value::kind::boolean;
                return literal("false");
            case 'n':
                // Sets no type, so callers must pass a fresh node, whose type starts as null.
                return literal("null");
            default:
                return number(v);
        }
    }

    bool object(json_value &v, int depth) {
        v.type = json_value::kind::object;
        ++at_;
        skip_space();
        // The empty object ends here because the loop insists on a member; a comma before the
        // closing brace therefore fails.
        if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
        for (;;) {
            skip_space();
            std::string name;
            if (at_ >= text_.size() || text_[at_] != '"' || !string(name)) return false;
            skip_space();
            if (at_ >= text_.size() || text_[at_++] != ':') return false;
            json_value member;
            if (!value(member, depth + 1)) return false;
            v.members.emplace_back(std::move(name), std::move(member));
            skip_space();
            if (at_ >= text_.size()) return false;
            if (text_[at_] == '}') return ++at_, true;
            if (text_[at_++] != ',') return false;
        }
    }

    bool array(json_value &v, int depth) {
        v.type = json_value::kind::array;
        ++at_;
        skip_space();
        if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
        for (;;) {
            json_value item;
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            skip_space();
            if (at_ >= text_.size()) return false;
            if (text_[at_] == ']') return ++at_, true;
            if (text_[at_++] != ',') return false;
        }
    }

    // Takes the longest run of characters a number may contain and requires strtod to consume it
    // whole: "1-2" fails because strtod stops at the minus sign.
    bool number(json_value &v) {
        const size_t start = at_;
        while (at_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[at_]) != std::string_view::npos)
            ++at_;
        if (at_ == start) return false;
        // strtod reads up to a terminating zero, which a view need not have, hence the copy.
        const std::string digits(text_.substr(start, at_ - start));
        char *end = nullptr;
        v.type = json_value::kind::number;
        v.number = std::strtod(digits.c_str(), &end);
        return end == digits.c_str() + digits.size();
    }

    bool hex4(unsigned &out) {
        // Checked once here, so the loop can read four characters without a test of its own.
        if (at_ + 4 > text_.size()) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char ch = text_[at_++];
            out <<= 4;
            if (ch >= '0' && ch <= '9')
                out |= unsigned(ch - '0');
            else if (ch >= 'a' && ch <= 'f')
                out |= unsigned(ch - 'a' + 10);
            else if (ch >= 'A' && ch <= 'F')
                out |= unsigned(ch - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // Puts the high bits in the lead byte and six bits in each byte after it: 0xE9 becomes C3 A9.
    static void append_utf8(std::string &out, unsigned cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    bool string(std::string &out) {
        ++at_;  // the opening quote
        while (at_ < text_.size()) {
            const char ch = text_[at_++];
            if (ch == '"') return true;
            if (ch != '\\') {
                out += ch;
                continue;
            }
            if (at_ >= text_.size()) return false;
            const char esc = text_[at_++];
            switch (esc) {
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    // A code point above U+FFFF is written as two escapes, each half carrying ten
                    // bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(at_, 2) == "\\u") {
                        at_ += 2;
                        unsigned low = 0;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    // An escaped quote, backslash or slash stands for itself.
                    out += esc;
            }
        }
        return false;
    }

    std::string_view text_;
    size_t at_ = 0;
};

}  // namespace

const json_value *json_value::find(std::string_view name) const {
    for (const auto &[member, value] : members)
        if (member == name) return &value;
    return nullptr;
}

// An empty path gives this value itself. A step into a value without members finds nothing, so the
// walk ends with null there too.
const json_value *json_value::at(std::initializer_list<std::string_view> path) const {
    const json_value *v = this;
    for (std::string_view name : path) {
        v = v->find(name);
        if (v == nullptr) return nullptr;
    }
    return v;
}

std::optional<json_value> parse_json(std::string_view text) { return json_reader(text).document(); }

std::string json_quote(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would compare as negative and be escaped as
        // control characters.
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

}  // namespace tolve::test

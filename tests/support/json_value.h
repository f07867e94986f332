// A strict JSON reader for tests that check what the server writes: the
// whole grammar of RFC 8259 (no trailing commas, no leading zeros, escapes
// and UTF-8 checked), so a text it accepts is one any browser accepts too.
// Strings come back as their UTF-8 bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolve::test {

// Holds a JSON value as a tree and reads one from text, refusing input outside the grammar.
// json_reader::parse is the way in: it makes a private reader whose methods choose by the next
// character, call each other for nested values and share the cursor at_, and a false from any of
// them becomes nullopt. One struct serves every kind, with type telling which field carries the
// content. Numbers are kept both as a double and as their literal, so the integer accessors can
// return digits a double would round.
struct json_value {
    enum class kind { null, boolean, number, string, array, object };
    kind type = kind::null;
    bool b = false;
    double number = 0;
    std::string text;  // string: its bytes; number: its literal
    std::vector<json_value> items;
    std::map<std::string, json_value> members;

    bool is(kind k) const { return type == k; }
    // The member name, or a null value when there is none (or this is no object).
    const json_value &operator[](const std::string &name) const {
        // One shared null outlives the call, so the returned reference stays valid and lookups can
        // be chained: a missing member yields a null whose own members are empty.
        static const json_value kNull;
        const auto it = members.find(name);
        return it == members.end() ? kNull : it->second;
    }
    // Unlike the lookup by name, an index past the end throws std::out_of_range.
    const json_value &operator[](size_t i) const { return items.at(i); }
    // Converts the literal, not the double, so 9007199254740993 comes back exactly. stoll stops at
    // the first character that is no digit, so 1.5 gives 1, and it throws when there are no digits
    // or the value does not fit.
    int64_t integer() const { return static_cast<int64_t>(std::stoll(text)); }
    uint64_t unsigned_integer() const { return static_cast<uint64_t>(std::stoull(text)); }
};

// Works on a view of the text, which must stay alive during parse; the resulting tree owns copies
// of its strings and does not need the text afterwards.
class json_reader {
  public:
    // nullopt when text is not exactly one JSON value (white space around it allowed).
    static std::optional<json_value> parse(std::string_view text) {
        json_reader r(text);
        json_value v;
        r.space();
        if (!r.value(v, 0)) return std::nullopt;
        r.space();
        if (r.at_ != text.size()) return std::nullopt;
        return v;
    }

  private:
    explicit json_reader(std::string_view s) : s_(s) {}

    // A value inside 64 nested containers still parses and one level deeper fails, which bounds
    // the recursion.
    static constexpr int kMaxDepth = 64;

    bool more() const { return at_ < s_.size(); }
    // Gives a zero byte at the end, so callers can test the next character without a bounds check.
    // No JSON token starts with that byte, so a text that ends early fails like one with a wrong
    // character.
    char peek() const { return more() ? s_[at_] : '\0'; }
    void space() {
        while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
    }
    bool literal(std::string_view word) {
        if (s_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // Skips no white space itself: callers must have moved the cursor to the first character of
    // the value.
    bool value(json_value &v, int depth) {
        if (depth > kMaxDepth) return false;
        switch (peek()) {
            case '{':
                return object(v, depth);
            case '[':
                return array(v, depth);
            case '"':
                v.type = json_value::kind::string;
                return string(v.text);
            case 't':
                v.type = json_value::kind::boolean;
                v.b = true;
                return literal("true");
            case 'f':
                v.type = json_value::kind::boolean;
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number(v);
        }
    }

    bool object(json_value &v, int depth) {
        v.type = json_value::kind::object;
        ++at_;
        space();
        // Only here may the brace follow directly; after a comma the loop demands another name,
        // which rules out trailing commas.
        if (peek() == '}') return ++at_, true;
        while (true) {
            std::string name;
            space();
            if (peek() != '"' || !string(name)) return false;
            space();
            if (peek() != ':') return false;
            ++at_;
            space();
            json_value member;
            if (!value(member, depth + 1)) return false;
            if (!v.members.emplace(std::move(name), std::move(member)).second) return false;  // no repeats
            space();
            if (peek() == '}') return ++at_, true;
            if (peek() != ',') return false;
            ++at_;
        }
    }

    bool array(json_value &v, int depth) {
        v.type = json_value::kind::array;
        ++at_;
        space();
        if (peek() == ']') return ++at_, true;
        while (true) {
            space();
            json_value item;
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            space();
            if (peek() == ']') return ++at_, true;
            if (peek() != ',') return false;
            ++at_;
        }
    }

    // Asks for at least one digit, which is what makes "-", "1." and "1e" fail in number.
    bool digits() {
        const size_t start = at_;
        while (more() && peek() >= '0' && peek() <= '9') ++at_;
        return at_ > start;
    }

    bool number(json_value &v) {
        const size_t start = at_;
        if (peek() == '-') ++at_;
        // A leading zero stands alone. For "01" the number ends after the 0, and the 1 left over
        // then fails the check for a comma, a closing bracket or the end of the text.
        if (peek() == '0') {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        if (peek() == '.') {
            ++at_;
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            if (!digits()) return false;
        }
        v.type = json_value::kind::number;
        // Keeps the exact spelling, sign and exponent included, for the integer accessors.
        v.text = std::string(s_.substr(start, at_ - start));
        v.number = std::stod(v.text);
        return true;
    }

    // Splits the code point into six-bit groups from the low end, the rest going into the lead
    // byte: 0x20AC becomes E2 82 AC.
    static void put_utf8(std::string &out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Needs no length check: at the end of the text peek gives a zero byte, which is no hex digit.
    bool hex4(uint32_t &out) {
        out = 0;
        for (int i = 0; i < 4; ++i, ++at_) {
            const char ch = peek();
            int d = -1;
            if (ch >= '0' && ch <= '9') d = ch - '0';
            if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
            if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
            if (d < 0) return false;
            out = out * 16 + static_cast<uint32_t>(d);
        }
        return true;
    }

    // Expects the cursor just past the backslash. If the text ends there, kind is zero and the
    // default case refuses it.
    bool escape(std::string &out) {
        const char kind = peek();
        ++at_;
        switch (kind) {
            case '"':
            case '\\':
            case '/':
                out += kind;
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4(cp)) return false;
                // A low surrogate is valid only as the second half of a pair, which the next
                // branch reads itself.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low = 0;
                    if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    // Each half carries ten bits: D834 and DD1E give 0x10000 + 0xD000 + 0x11E =
                    // 0x1D11E.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                put_utf8(out, cp);
                return true;
            }
            default:
                return false;
        }
    }

    // One UTF-8 character starting at a byte >= 0x80, checked as a browser's
    // decoder checks it.
    bool utf8_char(std::string &out) {
        const auto lead = static_cast<unsigned char>(peek());
        size_t len = 0;
        // The usual range of a second byte; some lead bytes narrow it. C0 and C1 could only start
        // overlong forms, and leads above F4 would pass U+10FFFF, so neither is accepted.
        unsigned char lo = 0x80, hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            len = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            len = 3;
            // After E0, a second byte below A0 would spell a character that fits in two bytes;
            // after ED, one above 9F would spell a surrogate.
            lo = lead == 0xE0 ? 0xA0 : 0x80;
            hi = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            len = 4;
            // After F0, a second byte below 90 would spell a character that fits in three bytes;
            // after F4, one above 8F would pass U+10FFFF.
            lo = lead == 0xF0 ? 0x90 : 0x80;
            hi = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // Must come before the reads below, which index past the lead byte.
        if (s_.size() - at_ < len) return false;
        const auto second = static_cast<unsigned char>(s_[at_ + 1]);
        if (second < lo || second > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if ((static_cast<unsigned char>(s_[at_ + k]) & 0xC0) != 0x80) return false;
        out.append(s_.substr(at_, len));
        at_ += len;
        return true;
    }

    bool string(std::string &out) {
        ++at_;  // the opening quote
        // Tests more() rather than peek(), so a zero byte inside the text is told apart from its
        // end and refused as a raw control character.
        while (more()) {
            const auto byte = static_cast<unsigned char>(peek());
            if (byte == '"') return ++at_, true;
            if (byte < 0x20) return false;
            if (byte == '\\') {
                ++at_;
                if (!escape(out)) return false;
            } else if (byte >= 0x80) {
                if (!utf8_char(out)) return false;
            } else {
                out += static_cast<char>(byte);
                ++at_;
            }
        }
        return false;
    }

    std::string_view s_;
    size_t at_ = 0;
};

}  // namespace tolve::test

/*
 * Splits a typed line into words, with quoting and escapes. The splitter looks at the first
 * character of each word and hands quoted ones to a reader for that quote kind, which moves the
 * shared position past the closing quote. A missing closing quote makes the whole line fail, so no
 * partial list of words is returned.
 */
#include "command_line.h"

namespace tolve::cli {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char control_escape(char c) {
    switch (c) {
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        case 'a':
            return '\a';
        case 'b':
            return '\b';
        default:
            return c;  // \\, \" and any other character stand for themselves
    }
}

// Reads a double-quoted word body starting after the opening quote; on
// success leaves pos just after the closing quote.
bool read_double_quoted(std::string_view line, size_t &pos, std::string &word) {
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '"') return true;
        // A backslash that ends the line has nothing to escape and is kept, but the word is still
        // unterminated and the read fails.
        if (c != '\\' || pos == line.size()) {
            word += c;
            continue;
        }
        char e = line[pos++];
        // Needs two hex digits: \x41 gives 4 * 16 + 1 = 65, the letter A. Otherwise the x stands
        // for itself and the following characters are read as usual.
        if (e == 'x' && pos + 1 < line.size() && hex_value(line[pos]) >= 0 && hex_value(line[pos + 1]) >= 0) {
            word += char(hex_value(line[pos]) * 16 + hex_value(line[pos + 1]));
            pos += 2;
        } else {
            word += control_escape(e);
        }
    }
    return false;
}

bool read_single_quoted(std::string_view line, size_t &pos, std::string &word) {
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '\'') return true;
        if (c == '\\' && pos < line.size() && (line[pos] == '\'' || line[pos] == '\\')) c = line[pos++];
        word += c;
    }
    return false;
}

}  // namespace

// An empty or blank line gives an empty list, not nullopt.
std::optional<std::vector<std::string>> split_command_line(std::string_view line) {
    std::vector<std::string> words;
    size_t pos = 0;
    for (;;) {
        while (pos < line.size() && is_blank(line[pos])) ++pos;
        if (pos == line.size()) return words;
        std::string word;
        char quote = line[pos];
        if (quote == '"' || quote == '\'') {
            ++pos;
            bool closed = quote == '"' ? read_double_quoted(line, pos, word) : read_single_quoted(line, pos, word);
            // A closing quote must end the word, so "a"b is refused. A quote inside a bare word is
            // plain text: a"b stays as typed.
            if (!closed || (pos < line.size() && !is_blank(line[pos]))) return std::nullopt;
        } else {
            while (pos < line.size() && !is_blank(line[pos])) word += line[pos++];
        }
        // Runs for an empty word too, so "" passes an empty argument.
        words.push_back(std::move(word));
    }
}

}  // namespace tolve::cli

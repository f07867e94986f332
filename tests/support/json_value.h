// A small JSON reader for tests that look at what a browser or a JSON route
// answered: the whole grammar, strings decoded to UTF-8 (\u escapes and
// surrogate pairs included), numbers as double.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolve::test {

struct json_value {
    enum class kind { null, boolean, number, string, array, object };
    kind type = kind::null;
    bool flag = false;
    double number = 0;
    std::string text;
    std::vector<json_value> items;                            // an array's values
    std::vector<std::pair<std::string, json_value>> members;  // an object's, in order

    // The member called name, or null when there is none (or this is no object).
    const json_value *find(std::string_view name) const;
    // Follows member names: at({"result", "value"}).
    const json_value *at(std::initializer_list<std::string_view> path) const;
    bool is(kind k) const { return type == k; }
};

// The value the whole text holds, or nullopt when it is not JSON (trailing
// bytes included).
std::optional<json_value> parse_json(std::string_view text);

// A JSON string literal for any text (quotes included).
std::string json_quote(std::string_view text);

}  // namespace tolve::test

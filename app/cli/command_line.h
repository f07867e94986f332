// Splitting a typed command line into arguments, the way a shell would.
//
// Words are separated by blanks. "double quotes" keep blanks and understand
// the escapes \n \r \t \a \b \\ \" and \xHH (two hex digits); 'single
// quotes' keep everything literally except \' and \\. A closing quote must
// end the word. Unquoted text is taken as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolve::cli {

// The arguments of one line, or nothing when a quote is left open or a
// closing quote is followed directly by more text ("a"b).
std::optional<std::vector<std::string>> split_command_line(std::string_view line);

}  // namespace tolve::cli

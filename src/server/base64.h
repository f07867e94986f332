// Base64 (RFC 4648 alphabet, '=' padding): the credentials of HTTP Basic
// authentication, and the keys of the memcached meta commands, where a client
// that needs binary keys sends them encoded and gets them back the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolve {

// The padded encoding of bytes.
std::string base64_encode(std::string_view bytes);

// Strict decoding (padding optional): nothing on any byte outside the
// alphabet, as HTTP credentials must be.
std::optional<std::string> base64_decode(std::string_view text);

// Decodes text the way memcached's clients expect their keys to be read:
// characters outside the alphabet are skipped, the remaining characters
// (padding included) must come in groups of four, a group may end in one or
// two '=', and decoding stops after the first padded group. Nothing (no
// value) when that does not hold. A decoded key is never empty.
std::optional<std::string> base64_decode_lenient(std::string_view text);

}  // namespace tolve

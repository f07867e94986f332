// Internals of the HTTP interface, split so that each step can be tested
// without a socket: scanning the buffered bytes (is the request complete?),
// parsing it into views, answering it (the routes), and composing the
// answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The codec of Basic credentials; the HTTP layer's users decode with it too.
#include "server/base64.h"

namespace tolve {

// Work limits (terminating zero included where a size is given): a decoded
// key, a form or query value, a JSON value, the ttl text, a keys pattern, one
// raw parameter value before decoding, and the buffer that carries an
// answer's header (and its body too when both fit).
inline constexpr size_t kHttpKeySize = 1024;
inline constexpr size_t kHttpFormValueSize = 1048576;
inline constexpr size_t kHttpJsonValueSize = 1048576;
inline constexpr size_t kHttpTtlSize = 32;
inline constexpr size_t kHttpPatternSize = 1024;
inline constexpr size_t kHttpRawParamMax = 4095;
inline constexpr size_t kHttpHeaderBufSize = 8192;
// Request line tokens are cut to these lengths.
inline constexpr size_t kHttpMethodMax = 15;
inline constexpr size_t kHttpTargetMax = 2047;
// A request head (request line and headers, blank line included) longer
// than this is refused instead of buffered on and on.
inline constexpr size_t kHttpMaxHead = 65536;

// ---- parameters --------------------------------------------------------------

// Finds name=value in a text of the form name=value&name=value... The raw
// value ends at the next '&', space or the end of the text and is cut to
// kHttpRawParamMax bytes; "+" decodes to a space and "%XX" to its byte (a '%'
// without two hex digits stays as it is). The decoded bytes are cut to
// out_size - 1. True when found (also for an empty value); out is cleared
// otherwise. The first match wins.
bool get_query_param(std::string_view text, std::string_view name, std::string &out, size_t out_size);

// Reads the string member name of a JSON text without a full parser: the
// first "name" in quotes, white space, ':', white space, then a string whose
// escapes are decoded (\b \f \n \r \t; \u with up to four hex digits gives
// the low byte of their value, a non-hex digit among them resets it to 95;
// any other escaped byte stands for itself). An unterminated string runs to
// the end of the body. At most out_size - 1 bytes are kept.
bool json_body_field(std::string_view body, std::string_view name, std::string &out, size_t out_size);

// The JSON member "ttl" as a plain run of up to 23 decimal digits; 0 unless
// it lies within 1..2147483646 (a string, a sign or nothing gives 0).
int32_t json_ttl_field(std::string_view body);

// A ttl parameter's text read as a signed decimal (leading white space and
// sign allowed, reading stops at the first non-digit), held within the
// 32-bit range.
int32_t ttl_from_text(std::string_view text);

// ---- requests ----------------------------------------------------------------

// The one rule for what the port takes as HTTP: a buffer beginning with
// "GET /" or "POST /", or with a whole "METHOD /target HTTP/1.x" line. The
// framing asks it through the hook this interface registers.
bool looks_like_http(std::string_view buf);

enum class http_scan_state {
    incomplete,       // no blank line yet, or the announced body has not fully arrived
    complete,         // head and body are in the buffer
    head_too_large,   // no blank line within kHttpMaxHead bytes
    bad_length,       // Content-Length is not a plain decimal number
    body_too_large,   // the announced body cannot fit the input buffer
    length_required,  // a body sent in chunks (Transfer-Encoding), which is not read
};

struct http_scan_result {
    http_scan_state state = http_scan_state::incomplete;
    size_t head_len = 0;           // bytes up to and including the blank line (0 while unknown)
    size_t body_len = 0;           // the announced length, or the bytes after the head
    bool has_length = false;       // a Content-Length header was given
    bool expect_continue = false;  // "Expect: 100-continue"
};

// Looks at the bytes of a request buffered so far.
http_scan_result http_scan(std::string_view buf);

struct http_request {
    std::string_view method;   // first request-line token, cut to kHttpMethodMax
    std::string_view path;     // target up to the first '?'
    std::string_view query;    // target after the first '?' (empty when none)
    std::string_view headers;  // header lines after the request line, up to the blank line
    std::string_view body;
};

// Splits a complete request (scan state complete) into its parts.
http_request http_parse(std::string_view buf, const http_scan_result &scan);

// The value of the first header called name (any case), without the white
// space around it; nullopt when there is none.
std::optional<std::string_view> http_header(std::string_view headers, std::string_view name);

// ---- answers -----------------------------------------------------------------

struct http_answer {
    int status = 200;
    std::string_view reason = "OK";
    std::string_view content_type = "text/plain";
    std::string body;
    std::string extra_headers;  // whole lines, each ending in "\r\n"
};

// ---- access rules --------------------------------------------------------------

// Who may use the interface besides programs that send no browser headers:
// the one origin whose pages may read answers (its requests are answered
// with "Access-Control-Allow-Origin"; empty = none), and the host names
// besides IP literals and "localhost" a request may be addressed to when no
// password is set. Guarded by s_mutex.
struct http_access_settings {
    std::string cors_origin;
    std::vector<std::string> host_names;
};

// Replaces the settings. cors_origin may be empty; host_names is a comma
// separated list (empty = none). False, with the reason in *error, when the
// origin is not of the form scheme://host[:port] or a name holds anything
// but letters, digits, '-', '_' and '.'; nothing changes then.
bool http_set_access(std::string_view cors_origin, std::string_view host_names, const char **error);

enum class http_verdict {
    allowed,
    method_not_allowed,  // a method other than GET or POST
    forbidden,           // sent by a page of another site, or addressed to a name this server was not given
};

// Checks a parsed request against the method rule, the browser's own
// cross-site markers (Sec-Fetch-Site, Origin) and, without a password, the
// Host header, with settings as they are under s_mutex.
http_verdict http_check_access(const http_request &req, const http_access_settings &settings, bool has_password);

// True when a Host header value (host, host:port or [v6]:port) names an IP
// literal, "localhost" or one of names (letters in any case).
bool http_host_allowed(std::string_view host, const std::vector<std::string> &names);

// Answers a parsed request: the access rules, then routing, authentication
// and the keyspace work (the routes take s_mutex themselves and copy what
// they send).
http_answer http_respond(const http_request &req);

// The status line and headers of an answer.
std::string http_response_head(int status, std::string_view reason, std::string_view content_type, size_t body_length,
                               std::string_view extra_headers = {});

// The whole answer: status line, headers and body.
std::string http_response_bytes(int status, std::string_view reason, std::string_view content_type,
                                std::string_view body, std::string_view extra_headers = {});

}  // namespace tolve

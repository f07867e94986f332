// The HTTP interface on the server port: one request, one answer, then the
// connection ends.
//
// The framing hands over a buffer that starts with an HTTP request line (see
// looks_like_http). The request is answered once its blank line has arrived
// and, when it announces a Content-Length, once its whole body is there too;
// until then the bytes stay buffered. Everything the routes send is copied
// out of the keyspace under s_mutex and queued after the lock is released.
#include "host/http.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "commands/args.h"
#include "host/dashboard.h"
#include "host/dashboard_page.h"
#include "host/host_api.h"
#include "host/metrics.h"
#include "keyspace/keyspace.h"
#include "persistence/aof.h"
#include "server/base64.h"
#include "server/client.h"
#include "server/dispatch.h"
#include "server/framing.h"
#include "server/parser.h"
#include "server/reply.h"
#include "server/state.h"
#include "server/stats.h"

namespace tolve {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kHealthBody = "{\"status\":\"ok\"}";
constexpr std::string_view kHealthLogFailingBody =
    "{\"status\":\"failing\",\"reason\":\"command log writes are failing\"}";
constexpr std::string_view kAuthChallenge = "WWW-Authenticate: Basic realm=\"tolve\"\r\n";
constexpr std::string_view kBasicUser = "default";
constexpr std::string_view kAllowMethods = "Allow: GET, POST\r\n";
constexpr std::string_view kVaryOrigin = "Vary: Origin\r\n";
constexpr size_t kMaxOriginLen = 255;
constexpr size_t kJsonTtlDigitsMax = 23;
constexpr int64_t kJsonTtlMax = 2147483646;

// Joins C texts at compile time into one NUL-terminated array.
template <size_t... N>
constexpr auto join_texts(const char (&...parts)[N]) {
    std::array<char, (N + ...) - sizeof...(N) + 1> out{};
    size_t at = 0;
    auto append = [&](const char *text, size_t size) {
        for (size_t i = 0; i + 1 < size; ++i) out[at++] = text[i];
    };
    (append(parts, N), ...);
    return out;
}

// The page names the release the INFO report names, from the same constant.
constexpr auto kStatusPageText = join_texts(
    "<!DOCTYPE html><html><head><title>tamberlo-tolve</title></head>"
    "<body style='font-family:monospace;background:#111;color:#0f0'><h1>tamberlo-tolve ",
    kReportVersion,
    "</h1><p>Tolve-compatible cache server (DAVU + HTTP REST)</p>"
    "<p><a href='/health' style='color:#0ff'>/health</a> <a href='/stats' style='color:#0ff'>/stats</a> "
    "<a href='/keys' style='color:#0ff'>/keys</a></p></body></html>");
constexpr std::string_view kStatusPage(kStatusPageText.data(), kStatusPageText.size() - 1);
static_assert(kStatusPage.size() == 371);

// ---- bytes -----------------------------------------------------------------------

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

bool is_json_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// White space as the request-line reader sees it (the C locale's).
bool is_line_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Position just after `"name"` followed by white space and ':' and white
// space, or npos.
size_t json_member_value(std::string_view body, std::string_view name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted += '"';
    quoted += name;
    quoted += '"';
    size_t at = body.find(quoted);
    if (at == std::string_view::npos) return at;
    at += quoted.size();
    while (at < body.size() && is_json_space(body[at])) ++at;
    if (at >= body.size() || body[at] != ':') return std::string_view::npos;
    ++at;
    while (at < body.size() && is_json_space(body[at])) ++at;
    return at;
}

// Decodes the JSON escape that starts at body[at] (a backslash) into out and
// returns the position after it.
size_t decode_json_escape(std::string_view body, size_t at, char *out) {
    if (at + 1 >= body.size()) {  // a backslash at the very end stays itself
        *out = '\\';
        return at + 1;
    }
    const char kind = body[at + 1];
    at += 2;
    switch (kind) {
        case 'b':
            *out = '\b';
            return at;
        case 'f':
            *out = '\f';
            return at;
        case 'n':
            *out = '\n';
            return at;
        case 'r':
            *out = '\r';
            return at;
        case 't':
            *out = '\t';
            return at;
        case 'u': {
            unsigned value = 0;
            for (int i = 0; i < 4 && at < body.size(); ++i, ++at) {
                const int digit = hex_value(body[at]);
                value = digit < 0 ? 95u : value * 16u + unsigned(digit);
            }
            *out = static_cast<char>(value & 0xffu);
            return at;
        }
        default:
            *out = kind;
            return at;
    }
}

// ---- routes ----------------------------------------------------------------------

http_answer text_answer(int status, std::string_view reason, std::string_view body) {
    http_answer a;
    a.status = status;
    a.reason = reason;
    a.body = body;
    return a;
}

http_answer json_answer(std::string body) {
    http_answer a;
    a.content_type = "application/json";
    a.body = std::move(body);
    return a;
}

http_answer not_found() { return text_answer(404, "Not Found", "Not Found"); }
http_answer missing_key_or_val() { return text_answer(400, "Bad Request", "Missing key or val"); }

http_answer unauthorized() {
    http_answer a = text_answer(401, "Unauthorized", "Unauthorized");
    a.extra_headers = kAuthChallenge;
    return a;
}

// True when no password is set, or the request carries it as a bearer token
// or as basic credentials of the default user.
bool request_authorized(const http_request &req) {
    if (s_password[0] == '\0') return true;
    const std::optional<std::string_view> header = http_header(req.headers, "Authorization");
    if (!header) return false;
    const size_t space = header->find(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view scheme = header->substr(0, space);
    const std::string_view credentials = trim(header->substr(space + 1));
    if (arg_is(scheme, "Bearer")) return password_matches(credentials);
    if (!arg_is(scheme, "Basic")) return false;
    const std::optional<std::string> decoded = base64_decode(credentials);
    if (!decoded) return false;
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    const bool password_ok = password_matches(std::string_view(*decoded).substr(colon + 1));
    return password_ok && std::string_view(*decoded).substr(0, colon) == kBasicUser;
}

http_answer route_get(const http_request &req) {
    std::string key;
    if (!get_query_param(req.query, "key", key, kHttpKeySize)) return text_answer(400, "Bad Request", "Missing key");
    http_answer a;
    {
        server_lock lock(s_mutex);
        if (s_dict == nullptr || !key_exists(s_dict, key)) return not_found();
        // Another kind or an empty string: an empty body.
        const outcome<std::string_view> value = string_get(s_dict, key);
        if (value.ok()) a.body.assign(value.value);
    }
    return a;
}

// The parameter from the first text that has it.
bool param_from(std::string_view first, std::string_view second, std::string_view name, std::string &out,
                size_t out_size) {
    return get_query_param(first, name, out, out_size) || get_query_param(second, name, out, out_size);
}

int32_t set_ttl(const http_request &req, std::string_view source) {
    std::string text;
    int32_t ttl = get_query_param(source, "ttl", text, kHttpTtlSize) ? ttl_from_text(text) : 0;
    if (ttl == 0 && !req.body.empty()) ttl = json_ttl_field(req.body);
    return ttl;
}

http_answer route_set(const http_request &req) {
    const bool has_body = !req.body.empty();
    const std::string_view source = has_body ? req.body : req.query;

    std::string key;
    param_from(source, req.query, "key", key, kHttpKeySize);
    if (key.empty() && has_body) json_body_field(req.body, "key", key, kHttpKeySize);

    std::string value;
    bool has_value = has_body && json_body_field(req.body, "value", value, kHttpJsonValueSize);
    if (!has_value) has_value = param_from(source, req.query, "val", value, kHttpFormValueSize);
    if (!has_value || key.empty()) return missing_key_or_val();

    const int32_t ttl = set_ttl(req, source);
    host_write result;
    {
        server_lock lock(s_mutex);
        result = host_store_locked(key, value, ttl);
    }
    switch (result) {
        case host_write::stored:
            return text_answer(200, "OK", "OK");
        case host_write::too_large:
            return text_answer(507, "Insufficient Storage", kErrOom);
        case host_write::log_failed:
            return text_answer(500, "Internal Server Error", "Failed to write the command log");
        case host_write::log_refused:
            return text_answer(503, "Service Unavailable", kErrLogFailing);
        case host_write::store_failed:
            break;
    }
    return text_answer(500, "Internal Server Error", "Failed to store the value");
}

http_answer route_keys(const http_request &req) {
    std::string given;
    const bool has_pattern = get_query_param(req.query, "pattern", given, kHttpPatternSize);
    server_lock lock(s_mutex);
    return json_answer(keys_json_locked(has_pattern ? std::string_view(given) : "*"));
}

http_answer route_stats(const http_request &) {
    server_lock lock(s_mutex);
    return json_answer(stats_json_locked());
}

http_answer route_metrics(const http_request &) {
    http_answer a;
    a.content_type = kMetricsContentType;
    server_lock lock(s_mutex);
    a.body = metrics_text(read_server_stats_locked());
    return a;
}

// Unhealthy while changes cannot be written to the command log: they would
// be lost at the next restart.
// ---- dashboard ---------------------------------------------------------------------

// A plain non-negative decimal parameter: nullopt when absent, an error
// when it is anything else.
struct number_param {
    std::optional<uint64_t> value;
    bool valid = true;
};

number_param decimal_param(const http_request &req, std::string_view name) {
    std::string text;
    if (!get_query_param(req.query, name, text, kHttpTtlSize)) return {};
    int64_t value = 0;
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || !parse_strict_ll(text, &value))
        return {std::nullopt, false};
    return {static_cast<uint64_t>(value), true};
}

// A position (cursor, offset): absent is 0.
std::optional<uint64_t> position_param(const http_request &req, std::string_view name) {
    const number_param p = decimal_param(req, name);
    if (!p.valid) return std::nullopt;
    return p.value.value_or(0);
}

http_answer route_dashboard_data(const http_request &req) {
    const number_param after = decimal_param(req, "slowlog_after");
    if (!after.valid) return text_answer(400, "Bad Request", "Invalid slowlog_after");
    server_lock lock(s_mutex);
    return json_answer(dashboard_data_json_locked(after.value));
}

http_answer route_dashboard_scan(const http_request &req) {
    std::string given;
    const bool has_pattern = get_query_param(req.query, "pattern", given, kHttpPatternSize) && !given.empty();
    const std::optional<uint64_t> cursor = position_param(req, "cursor");
    if (!cursor) return text_answer(400, "Bad Request", "Invalid cursor");
    server_lock lock(s_mutex);
    return json_answer(dashboard_scan_json_locked(has_pattern ? std::string_view(given) : "*", *cursor));
}

// The key a browser route names, whole. The request target is cut at
// kHttpTargetMax characters, and a key cut with it could name another key
// (the one delete would then remove), so a target that reaches the cut is
// refused instead. The raw parameter limit lies beyond the target's.
std::optional<http_answer> browser_key(const http_request &req, std::string &key) {
    if (req.path.size() + 1 + req.query.size() >= kHttpTargetMax)
        return text_answer(414, "URI Too Long", "Key too long for a request target");
    if (!get_query_param(req.query, "key", key, kHttpTargetMax)) return text_answer(400, "Bad Request", "Missing key");
    return std::nullopt;
}

http_answer route_dashboard_key(const http_request &req) {
    std::string key;
    if (std::optional<http_answer> refused = browser_key(req, key)) return std::move(*refused);
    const std::optional<uint64_t> offset = position_param(req, "offset");
    if (!offset) return text_answer(400, "Bad Request", "Invalid offset");
    std::optional<std::string> body;
    {
        server_lock lock(s_mutex);
        body = dashboard_key_json_locked(key, *offset);
    }
    if (!body) return not_found();
    return json_answer(std::move(*body));
}

// The browser's one write. Browsers send POSTs of other sites too (forms
// need no permission), which the access rules refuse before any route runs.
http_answer route_dashboard_delete(const http_request &req) {
    std::string key;
    if (std::optional<http_answer> refused = browser_key(req, key)) return std::move(*refused);
    host_removal result;
    {
        server_lock lock(s_mutex);
        result = host_delete_locked(key);
    }
    switch (result) {
        case host_removal::removed:
            return json_answer("{\"deleted\":1}");
        case host_removal::missing:
            return json_answer("{\"deleted\":0}");
        case host_removal::log_failed:
            return text_answer(500, "Internal Server Error", "Failed to write the command log");
        case host_removal::log_refused:
            break;
    }
    return text_answer(503, "Service Unavailable", kErrLogFailing);
}

http_answer route_health(const http_request &) {
    bool log_failing = false;
    {
        server_lock lock(s_mutex);
        log_failing = command_log_failing_locked();
    }
    if (!log_failing) return json_answer(std::string(kHealthBody));
    http_answer a = json_answer(std::string(kHealthLogFailingBody));
    a.status = 503;
    a.reason = "Service Unavailable";
    return a;
}

http_answer route_status_page(const http_request &) {
    http_answer a;
    a.content_type = "text/html";
    a.body = kStatusPage;
    return a;
}

enum method_bits : unsigned { kGet = 1, kPost = 2 };

struct http_route {
    std::string_view path;
    unsigned methods;
    bool needs_auth;  // reads or writes keys or statistics
    http_answer (*handler)(const http_request &);
};

// The dashboard page and its files hold no data (the JSON it fetches does),
// so they need no password.
constexpr http_route kRoutes[] = {
    {"/get", kGet, true, route_get},
    {"/set", kGet | kPost, true, route_set},
    {"/keys", kGet, true, route_keys},
    {"/stats", kGet, true, route_stats},
    {"/metrics", kGet, true, route_metrics},
    {"/health", kGet, false, route_health},
    {"/", kGet, false, route_status_page},
    {"/index.html", kGet, false, route_status_page},
    {"/dashboard", kGet, false, route_dashboard_page},
    {"/dashboard/dashboard.js", kGet, false, route_dashboard_script},
    {"/dashboard/dashboard.css", kGet, false, route_dashboard_style},
    {"/dashboard/chart.js", kGet, false, route_dashboard_chart},
    {"/dashboard/data", kGet, true, route_dashboard_data},
    {"/dashboard/scan", kGet, true, route_dashboard_scan},
    {"/dashboard/key", kGet, true, route_dashboard_key},
    {"/dashboard/delete", kPost, true, route_dashboard_delete},
};

unsigned method_bit(std::string_view method) {
    if (method == "GET") return kGet;
    if (method == "POST") return kPost;
    return 0;
}

http_answer route_request(const http_request &req) {
    const unsigned method = method_bit(req.method);
    for (const http_route &route : kRoutes) {
        if (route.path != req.path || (route.methods & method) == 0) continue;
        if (route.needs_auth && !request_authorized(req)) return unauthorized();
        return route.handler(req);
    }
    return not_found();
}

// ---- access rules ----------------------------------------------------------------

http_access_settings s_http_access;  // guarded by s_mutex

bool is_name_char(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
           ch == '.';
}

bool is_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// scheme://host[:port] with a letter-only scheme and a host of name
// characters or a bracketed IPv6 literal. Anything else could not be a
// browser's Origin and, echoed in a header, could break the answer's framing.
bool is_origin(std::string_view origin) {
    const size_t sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0 || origin.size() > kMaxOriginLen) return false;
    for (char ch : origin.substr(0, sep))
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) return false;
    std::string_view host = origin.substr(sep + 3);
    if (host.starts_with('[')) {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        host.remove_prefix(close + 1);
        return host.empty() || (host[0] == ':' && is_digits(host.substr(1)));
    }
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos && !is_digits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
    return !host.empty() && std::all_of(host.begin(), host.end(), is_name_char);
}

bool is_ip_literal(std::string_view text, int family) {
    unsigned char scratch[sizeof(in6_addr)];
    const std::string terminated(text);
    return terminated.size() == std::strlen(terminated.c_str()) &&
           ::inet_pton(family, terminated.c_str(), scratch) == 1;
}

// A page's request to this server's own origin is not cross-site; the
// scheme may differ when a TLS proxy stands in front.
bool is_own_origin(std::string_view origin, std::optional<std::string_view> host) {
    if (!host || host->empty()) return false;
    for (std::string_view scheme : {"http://", "https://"})
        if (origin.size() == scheme.size() + host->size() && origin.starts_with(scheme) &&
            arg_is(origin.substr(scheme.size()), *host))
            return true;
    return false;
}

// Browsers mark what a page asks for: Sec-Fetch-Site says how the page
// relates to the target ("same-site" covers pages on other ports of the same
// host, which are no more trusted than other sites), Origin names the page.
// Programs send neither.
bool is_cross_site(const http_request &req, const http_access_settings &settings) {
    const std::optional<std::string_view> origin = http_header(req.headers, "Origin");
    if (origin && !settings.cors_origin.empty() && *origin == settings.cors_origin) return false;
    const std::optional<std::string_view> site = http_header(req.headers, "Sec-Fetch-Site");
    if (site && (arg_is(*site, "cross-site") || arg_is(*site, "same-site"))) return true;
    return origin && !is_own_origin(*origin, http_header(req.headers, "Host"));
}

http_access_settings access_settings() {
    server_lock lock(s_mutex);
    return s_http_access;
}

http_answer with_cors_headers(http_answer a, const http_request &req, const http_access_settings &settings) {
    if (settings.cors_origin.empty()) return a;
    const std::optional<std::string_view> origin = http_header(req.headers, "Origin");
    std::string headers;
    if (origin && *origin == settings.cors_origin) {
        headers += "Access-Control-Allow-Origin: ";
        headers += settings.cors_origin;
        headers += "\r\n";
    }
    // The answer depends on the Origin, so a cache must not hand it to another.
    headers += kVaryOrigin;
    a.extra_headers.insert(0, headers);
    return a;
}

// ---- connection ------------------------------------------------------------------

// The answer queues behind the replies of any requests before it on this
// connection; the connection ends once it is out.
void answer_and_close(client *c, const http_answer &a) {
    client_send_direct(c, http_response_bytes(a.status, a.reason, a.content_type, a.body, a.extra_headers));
    client_close(c);
}

http_answer scan_failure_answer(http_scan_state state) {
    switch (state) {
        case http_scan_state::head_too_large:
            return text_answer(431, "Request Header Fields Too Large", "Request Header Fields Too Large");
        case http_scan_state::length_required:
            return text_answer(411, "Length Required", "Length Required");
        case http_scan_state::body_too_large:
            return text_answer(413, "Payload Too Large", "Payload Too Large");
        default:
            return text_answer(400, "Bad Request", "Invalid Content-Length");
    }
}

// A body larger than this is refused at the request's head unless the head
// carries the credentials a password-protected server wants: a stranger must
// not make the server buffer what it will never act on.
constexpr size_t kHttpMaxBodyWithoutCredentials = 16 * 1024;

bool oversized_without_credentials(std::string_view buf, const http_scan_result &scan) {
    return s_password[0] != '\0' && scan.body_len > kHttpMaxBodyWithoutCredentials &&
           !request_authorized(http_parse(buf, scan));
}

http_answer respond_safely(const http_request &req) {
    try {
        return http_respond(req);
    } catch (const std::exception &) {
        return text_answer(500, "Internal Server Error", "Out of memory");
    }
}

}  // namespace

// ---- parameters ------------------------------------------------------------------

bool get_query_param(std::string_view text, std::string_view name, std::string &out, size_t out_size) {
    out.clear();
    size_t segment = 0;
    while (segment <= text.size()) {
        const std::string_view rest = text.substr(segment);
        if (rest.size() > name.size() && rest.starts_with(name) && rest[name.size()] == '=') {
            std::string_view raw = rest.substr(name.size() + 1);
            raw = raw.substr(0, std::min(raw.find_first_of("& "), kHttpRawParamMax));
            const size_t keep = out_size > 0 ? out_size - 1 : 0;
            out.reserve(std::min(raw.size(), keep));
            for (size_t i = 0; i < raw.size() && out.size() < keep; ++i) {
                if (raw[i] == '+') {
                    out += ' ';
                } else if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
                           hex_value(raw[i + 2]) >= 0) {
                    out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
                    i += 2;
                } else {
                    out += raw[i];
                }
            }
            return true;
        }
        const size_t amp = text.find('&', segment);
        if (amp == std::string_view::npos) break;
        segment = amp + 1;
    }
    return false;
}

bool json_body_field(std::string_view body, std::string_view name, std::string &out, size_t out_size) {
    out.clear();
    size_t at = json_member_value(body, name);
    if (at == std::string_view::npos || at >= body.size() || body[at] != '"') return false;
    ++at;
    const size_t keep = out_size > 0 ? out_size - 1 : 0;
    while (at < body.size() && body[at] != '"') {
        char ch = body[at];
        at = ch == '\\' ? decode_json_escape(body, at, &ch) : at + 1;
        if (out.size() < keep) out += ch;
    }
    return true;
}

int32_t json_ttl_field(std::string_view body) {
    size_t at = json_member_value(body, "ttl");
    if (at == std::string_view::npos) return 0;
    int64_t value = 0;
    size_t digits = 0;
    for (; at < body.size() && digits < kJsonTtlDigitsMax && body[at] >= '0' && body[at] <= '9'; ++at, ++digits)
        value = std::min<int64_t>(value * 10 + (body[at] - '0'), kJsonTtlMax + 1);
    return value >= 1 && value <= kJsonTtlMax ? static_cast<int32_t>(value) : 0;
}

int32_t ttl_from_text(std::string_view text) {
    const std::string terminated(text);
    const long value = std::strtol(terminated.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

// ---- requests --------------------------------------------------------------------

std::optional<std::string_view> http_header(std::string_view headers, std::string_view name) {
    while (!headers.empty()) {
        const size_t eol = headers.find("\r\n");
        const std::string_view line = headers.substr(0, eol);
        headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && arg_is(trim(line.substr(0, colon)), name))
            return trim(line.substr(colon + 1));
    }
    return std::nullopt;
}

http_scan_result http_scan(std::string_view buf) {
    http_scan_result r;
    const size_t blank = buf.substr(0, kHttpMaxHead).find(kBlankLine);
    if (blank == std::string_view::npos || blank + kBlankLine.size() > kHttpMaxHead) {
        r.state = buf.size() >= kHttpMaxHead ? http_scan_state::head_too_large : http_scan_state::incomplete;
        return r;
    }
    r.head_len = blank + kBlankLine.size();
    // Header lines only: the request line's target must not pass for one.
    const size_t first_eol = buf.find("\r\n");
    const std::string_view headers = buf.substr(first_eol + 2, blank + 2 - (first_eol + 2));
    const std::optional<std::string_view> expect = http_header(headers, "Expect");
    r.expect_continue = expect && arg_is(*expect, "100-continue");

    const std::optional<std::string_view> length = http_header(headers, "Content-Length");
    // Chunk framing would otherwise be read as part of the body.
    if (!length && http_header(headers, "Transfer-Encoding")) {
        r.state = http_scan_state::length_required;
        return r;
    }
    if (!length) {
        r.body_len = buf.size() - r.head_len;
        r.state = http_scan_state::complete;
        return r;
    }
    r.has_length = true;
    // An announced body must fit the connection's input buffer (its cap,
    // less the head and the terminating zero).
    const size_t room = s_client_input_limit - std::min(s_client_input_limit, r.head_len + 1);
    if (length->empty() || length->find_first_not_of("0123456789") != std::string_view::npos) {
        r.state = http_scan_state::bad_length;
        return r;
    }
    size_t announced = 0;
    for (char ch : *length) {
        announced = announced * 10 + size_t(ch - '0');
        if (announced > room) {
            r.state = http_scan_state::body_too_large;
            return r;
        }
    }
    r.body_len = announced;
    r.state = buf.size() - r.head_len >= announced ? http_scan_state::complete : http_scan_state::incomplete;
    return r;
}

http_request http_parse(std::string_view buf, const http_scan_result &scan) {
    http_request req;
    const std::string_view head = buf.substr(0, scan.head_len - kBlankLine.size() + 2);
    // The request line is read as two white-space separated tokens, each cut
    // to its buffer; a zero byte ends the text.
    std::string_view line = head.substr(0, head.find('\0'));
    auto next_token = [&line](size_t max) {
        while (!line.empty() && is_line_space(line.front())) line.remove_prefix(1);
        size_t n = 0;
        while (n < line.size() && !is_line_space(line[n])) ++n;
        const std::string_view token = line.substr(0, std::min(n, max));
        line.remove_prefix(n);
        return token;
    };
    req.method = next_token(kHttpMethodMax);
    const std::string_view target = next_token(kHttpTargetMax);
    const size_t question = target.find('?');
    req.path = target.substr(0, question);
    req.query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    const size_t first_eol = head.find("\r\n");
    req.headers = head.substr(first_eol + 2);
    req.body = buf.substr(scan.head_len, scan.body_len);
    return req;
}

bool http_host_allowed(std::string_view host, const std::vector<std::string> &names) {
    if (host.starts_with('[')) {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view port = host.substr(close + 1);
        if (!port.empty() && !(port[0] == ':' && is_digits(port.substr(1)))) return false;
        return is_ip_literal(host.substr(1, close - 1), AF_INET6);
    }
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
        if (!is_digits(host.substr(colon + 1))) return false;
        host = host.substr(0, colon);
    }
    if (host.empty()) return false;
    if (is_ip_literal(host, AF_INET) || arg_is(host, "localhost")) return true;
    return std::any_of(names.begin(), names.end(), [host](const std::string &name) { return arg_is(host, name); });
}

bool http_set_access(std::string_view cors_origin, std::string_view host_names, const char **error) {
    if (!cors_origin.empty() && !is_origin(cors_origin)) {
        *error = "Invalid CORS origin: expected scheme://host[:port]";
        return false;
    }
    http_access_settings settings;
    settings.cors_origin = cors_origin;
    while (!host_names.empty()) {
        const size_t comma = host_names.find(',');
        const std::string_view name = host_names.substr(0, comma);
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char)) {
            *error = "Invalid HTTP host name: expected letters, digits, '-', '_' and '.'";
            return false;
        }
        settings.host_names.emplace_back(name);
        host_names = comma == std::string_view::npos ? std::string_view{} : host_names.substr(comma + 1);
    }
    server_lock lock(s_mutex);
    s_http_access = std::move(settings);
    return true;
}

http_verdict http_check_access(const http_request &req, const http_access_settings &settings, bool has_password) {
    if (method_bit(req.method) == 0) return http_verdict::method_not_allowed;
    if (is_cross_site(req, settings)) return http_verdict::forbidden;
    // Without a password the address is the only guard; a page whose name
    // was made to resolve to this machine (DNS rebinding) still sends its own
    // name. Requests without a Host line come from programs, not browsers.
    const std::optional<std::string_view> host = http_header(req.headers, "Host");
    if (!has_password && host && !http_host_allowed(*host, settings.host_names)) return http_verdict::forbidden;
    return http_verdict::allowed;
}

http_answer http_respond(const http_request &req) {
    const http_access_settings settings = access_settings();
    switch (http_check_access(req, settings, s_password[0] != '\0')) {
        case http_verdict::method_not_allowed: {
            http_answer a = text_answer(405, "Method Not Allowed", "Method Not Allowed");
            a.extra_headers = kAllowMethods;
            return a;
        }
        case http_verdict::forbidden:
            return text_answer(403, "Forbidden", "Forbidden");
        case http_verdict::allowed:
            break;
    }
    return with_cors_headers(route_request(req), req, settings);
}

// ---- answers ---------------------------------------------------------------------

std::string http_response_head(int status, std::string_view reason, std::string_view content_type, size_t body_length,
                               std::string_view extra_headers) {
    char head[kHttpHeaderBufSize];
    const int n = std::snprintf(head, sizeof head,
                                "HTTP/1.1 %d %.*s\r\nContent-Type: %.*s\r\nContent-Length: %zu\r\n"
                                "%.*sConnection: close\r\n\r\n",
                                status, int(reason.size()), reason.data(), int(content_type.size()),
                                content_type.data(), body_length, int(extra_headers.size()), extra_headers.data());
    return std::string(head, std::min(size_t(std::max(n, 0)), sizeof head - 1));
}

std::string http_response_bytes(int status, std::string_view reason, std::string_view content_type,
                                std::string_view body, std::string_view extra_headers) {
    std::string out = http_response_head(status, reason, content_type, body.size(), extra_headers);
    out += body;
    return out;
}

// ---- framing hand-over -----------------------------------------------------------

bool looks_like_http(std::string_view buf) {
    if (buf.starts_with("GET /") || buf.starts_with("POST /")) return true;
    // Other methods count once their whole request line is there and reads
    // "METHOD /target HTTP/1.x": they are answered 405 instead of having
    // their lines run as commands. A line still arriving is left to the
    // inline reader, which waits for its end and asks again.
    size_t n = 0;
    while (n < buf.size() && n < kHttpMethodMax && buf[n] >= 'A' && buf[n] <= 'Z') ++n;
    if (n == 0 || buf.substr(n, 2) != " /") return false;
    const size_t eol = buf.find('\n', n);
    if (eol == std::string_view::npos) return false;
    std::string_view line = buf.substr(0, eol);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t version = line.rfind(' ');
    const std::string_view proto = line.substr(version + 1);
    return version > n && proto.size() == 8 && proto.starts_with("HTTP/1.") && proto[7] >= '0' && proto[7] <= '9';
}

namespace {

bool http_handle(client *c) {
    const std::string_view buf(c->inbuf.data(), c->inbuf_len);
    const http_scan_result scan = http_scan(buf);
    if (scan.head_len > 0 && oversized_without_credentials(buf, scan)) {
        update_ops_stats();
        answer_and_close(c, unauthorized());
        return true;
    }
    if (scan.state == http_scan_state::incomplete) {
        if (scan.head_len == 0) return false;
        // The head is there; the body is still on its way.
        if (scan.expect_continue && !c->http_continue_sent) {
            c->http_continue_sent = true;
            client_send_direct(c, kContinue);
            if (!client_accepts_output(c)) return true;
        }
        c->frame_need = scan.head_len + scan.body_len;
        return false;
    }
    // The request counts as one command, before its answer is worked out.
    update_ops_stats();
    if (scan.state != http_scan_state::complete) {
        answer_and_close(c, scan_failure_answer(scan.state));
        return true;
    }
    answer_and_close(c, respond_safely(http_parse(buf, scan)));
    return true;
}

// The framing hands the port's HTTP requests to this interface.
const http_hook_registration kRegistered{{looks_like_http, http_handle}};

}  // namespace

}  // namespace tolve

extern "C" {

TOLVE_API int tolve_set_http_access(const char *cors_origin, const char *host_names) {
    const char *error = nullptr;
    try {
        if (tolve::http_set_access(cors_origin != nullptr ? cors_origin : "", host_names != nullptr ? host_names : "",
                                   &error))
            return 0;
    } catch (const std::exception &) {
        error = "Out of memory";
    }
    tolve::set_last_error(error);
    return -1;
}

}  // extern "C"

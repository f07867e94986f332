// The HTTP interface's parsing steps without sockets: parameter and JSON
// member decoding, the completeness scan, request splitting, header lookup
// and the answer head.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "host/http.h"
#include "server/base64.h"
#include "server/state.h"

namespace tolve {
namespace {

using namespace std::string_literals;

struct param_case {
    std::string text;
    std::string name;
    size_t out_size;
    bool found;
    std::string value;
};

TEST(HttpQueryParam, DecodesAndMatchesSegments) {
    const param_case cases[] = {
        {"key=a&val=b", "val", 64, true, "b"}, {"akey=1&key=2", "key", 64, true, "2"},
        {"key=1&key=2", "key", 64, true, "1"}, {"key=", "key", 64, true, ""},
        {"key=&val=x", "key", 64, true, ""},   {"key", "key", 64, false, ""},
        {"keyx=1", "key", 64, false, ""},      {"", "key", 64, false, ""},
        {"v=1+2", "v", 64, true, "1 2"},       {"v=%41%62%4a%4A", "v", 64, true, "AbJJ"},
        {"v=%zz", "v", 64, true, "%zz"},       {"v=%4", "v", 64, true, "%4"},
        {"v=100%", "v", 64, true, "100%"},     {"v=%4g", "v", 64, true, "%4g"},
        {"v=a b&w=c", "v", 64, true, "a"},     {"v=a b&w=c", "w", 64, true, "c"},
        {"v=%00y", "v", 64, true, "\0y"s},     {"v=%2B%26", "v", 64, true, "+&"},
        {"v=abcdef", "v", 4, true, "abc"},     {"v=%41%42%43", "v", 3, true, "AB"},
    };
    for (const param_case &c : cases) {
        std::string out = "stale";
        EXPECT_EQ(get_query_param(c.text, c.name, out, c.out_size), c.found) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
}

TEST(HttpQueryParam, RawValueIsCutBeforeDecoding) {
    std::string out;
    ASSERT_TRUE(get_query_param("v=" + std::string(5000, 'a'), "v", out, kHttpFormValueSize));
    EXPECT_EQ(out, std::string(kHttpRawParamMax, 'a'));

    // The cut falls inside an escape, which then stays as its bytes.
    ASSERT_TRUE(get_query_param("v=" + std::string(4094, 'a') + "%41", "v", out, kHttpFormValueSize));
    EXPECT_EQ(out, std::string(4094, 'a') + "%");
}

struct json_case {
    std::string body;
    size_t out_size;
    bool found;
    std::string value;
};

TEST(HttpJsonField, FindsStringMembersAndDecodesEscapes) {
    const json_case cases[] = {
        {R"({"k":"v"})", 64, true, "v"},
        {"{ \"k\" \t\r\n: \n \"v\" }", 64, true, "v"},
        {R"({"k":5})", 64, false, ""},
        {R"({"k" x:"v"})", 64, false, ""},
        {"{\"k\"\x01:\"v\"}", 64, false, ""},
        {R"({"k":)", 64, false, ""},
        {R"({"other":"v"})", 64, false, ""},
        {R"({"v":"k","k":"x"})", 64, false, ""},  // the first quoted "k" is a value
        {R"({"k":"a\b\f\n\r\tz"})", 64, true, "a\b\f\n\r\tz"},
        {R"({"k":"q\"q\\q\/q\xq"})", 64, true, "q\"q\\q/qxq"},
        {R"({"k":"\u0041\u00e9\u0141"})", 64, true, "A\xe9\x41"},
        {R"({"k":"\u0000x"})", 64, true, "\0x"s},
        {R"({"k":"\u41"})", 64, true, "_"},  // the quote and brace are taken as digits
        {R"({"k":"\uGGGG."})", 64, true, "_."},
        {R"({"k":"\u004G."})", 64, true, "_."},
        {R"({"k":"\uG041"})", 64, true, "A"},  // 95, then 0, 4, 1 on top: 95 * 4096 + 0x41
        {R"({"k":"abc)", 64, true, "abc"},
        {R"({"k":"ab\)", 64, true, "ab\\"},
        {R"({"k":"abcdef"})", 3, true, "ab"},
        {R"({"k":""})", 64, true, ""},
    };
    for (const json_case &c : cases) {
        std::string out = "stale";
        EXPECT_EQ(json_body_field(c.body, "k", out, c.out_size), c.found) << c.body;
        EXPECT_EQ(out, c.value) << c.body;
    }
}

TEST(HttpJsonField, KeepsAtMostOutSizeLessOneBytes) {
    const std::string body = "{\"value\":\"" + std::string(kHttpJsonValueSize + 100, 'x') + "\"}";
    std::string out;
    ASSERT_TRUE(json_body_field(body, "value", out, kHttpJsonValueSize));
    EXPECT_EQ(out.size(), kHttpJsonValueSize - 1);
}

TEST(HttpJsonTtl, OnlyPlainPositiveNumbersCount) {
    const std::pair<std::string, int32_t> cases[] = {
        {R"({"ttl":5})", 5},
        {R"({"ttl" : 60 })", 60},
        {R"({"ttl":"5"})", 0},
        {R"({"ttl":0})", 0},
        {R"({"ttl":-5})", 0},
        {R"({"ttl":+5})", 0},
        {R"({"ttl":12abc})", 12},
        {R"({"ttl":2147483646})", 2147483646},
        {R"({"ttl":2147483647})", 0},
        {R"({"ttl":000000000000000000000007})", 0},  // 24 digits: only 23 are read
        {R"({"ttl":00000000000000000000007})", 7},
        {R"({"ttl":99999999999999999999999999})", 0},
        {R"({"key":"k"})", 0},
        {R"({"ttl")", 0},
    };
    for (const auto &[body, ttl] : cases) EXPECT_EQ(json_ttl_field(body), ttl) << body;
}

TEST(HttpTtlText, ReadsASignedDecimalWithinThe32BitRange) {
    const std::pair<std::string, int32_t> cases[] = {
        {"60", 60},
        {"-5", -5},
        {" 7", 7},
        {"+3", 3},
        {"12x", 12},
        {"x", 0},
        {"", 0},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
        {"1\0"s + "2", 1},
    };
    for (const auto &[text, ttl] : cases) EXPECT_EQ(ttl_from_text(text), ttl) << text;
}

TEST(HttpBase64, DecodesWithOrWithoutPadding) {
    EXPECT_EQ(base64_decode("ZGVmYXVsdDpwdw=="), "default:pw");
    EXPECT_EQ(base64_decode("ZGVmYXVsdDpwdw"), "default:pw");
    EXPECT_EQ(base64_decode("YQ=="), "a");
    EXPECT_EQ(base64_decode(""), "");
    EXPECT_EQ(base64_decode("+/+/"), "\xfb\xff\xbf");
    EXPECT_EQ(base64_decode("ab$d"), std::nullopt);
    EXPECT_EQ(base64_decode("ab cd"), std::nullopt);
}

TEST(HttpScan, WaitsForTheBlankLineAndTheAnnouncedBody) {
    EXPECT_EQ(http_scan("GET /health HTTP/1.1\r\nHost: a\r\n").state, http_scan_state::incomplete);
    EXPECT_EQ(http_scan("GET /health HTTP/1.1\n\n").state, http_scan_state::incomplete);

    http_scan_result r = http_scan("GET /health HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.state, http_scan_state::complete);
    EXPECT_EQ(r.head_len, 24u);
    EXPECT_EQ(r.body_len, 0u);

    // Without Content-Length the body is whatever came with the head.
    r = http_scan("POST /set HTTP/1.1\r\n\r\nkey=a&val=b");
    EXPECT_EQ(r.state, http_scan_state::complete);
    EXPECT_FALSE(r.has_length);
    EXPECT_EQ(r.body_len, 11u);

    const std::string head = "POST /set HTTP/1.1\r\ncontent-length:  10 \r\nExpect: 100-Continue\r\n\r\n";
    r = http_scan(head + "key=a");
    EXPECT_EQ(r.state, http_scan_state::incomplete);
    EXPECT_EQ(r.head_len, head.size());
    EXPECT_EQ(r.body_len, 10u);
    EXPECT_TRUE(r.expect_continue);
    r = http_scan(head + "key=a&val=b+extra");
    EXPECT_EQ(r.state, http_scan_state::complete);
    EXPECT_EQ(r.body_len, 10u);
}

TEST(HttpScan, RefusesOverlongHeadsAndBadLengths) {
    EXPECT_EQ(http_scan("GET /" + std::string(kHttpMaxHead, 'a')).state, http_scan_state::head_too_large);
    EXPECT_EQ(http_scan("GET /" + std::string(kHttpMaxHead - 10, 'a')).state, http_scan_state::incomplete);
    EXPECT_EQ(http_scan("GET /" + std::string(kHttpMaxHead, 'a') + "\r\n\r\n").state, http_scan_state::head_too_large);

    const auto with_length = [](const std::string &value) {
        return http_scan("POST /set HTTP/1.1\r\nContent-Length: " + value + "\r\n\r\n").state;
    };
    EXPECT_EQ(with_length("abc"), http_scan_state::bad_length);
    EXPECT_EQ(with_length("-1"), http_scan_state::bad_length);
    EXPECT_EQ(with_length(""), http_scan_state::bad_length);
    EXPECT_EQ(with_length("1 2"), http_scan_state::bad_length);
    EXPECT_EQ(with_length("99999999999999999999999999"), http_scan_state::body_too_large);
    EXPECT_EQ(with_length(std::to_string(s_client_input_limit)), http_scan_state::body_too_large);
    // The body must fit the input buffer the host allows a client.
    const size_t saved_limit = std::exchange(s_client_input_limit, size_t{1} << 20);
    EXPECT_EQ(with_length("1000000"), http_scan_state::incomplete);
    EXPECT_EQ(with_length("1048576"), http_scan_state::body_too_large);
    s_client_input_limit = saved_limit;
    EXPECT_EQ(with_length("0"), http_scan_state::complete);
    EXPECT_EQ(http_scan("POST /set HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nkey=a\r\n0\r\n\r\n").state,
              http_scan_state::length_required);
}

TEST(HttpParse, SplitsRequestLineHeadersAndBody) {
    const std::string buf = "POST /set?key=a&x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcdef";
    const http_scan_result scan = http_scan(buf);
    ASSERT_EQ(scan.state, http_scan_state::complete);
    const http_request req = http_parse(buf, scan);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/set");
    EXPECT_EQ(req.query, "key=a&x=1");
    EXPECT_EQ(req.headers, "Host: h\r\nContent-Length: 3\r\n");
    EXPECT_EQ(req.body, "abc");

    const std::string plain = "GET /health\r\n\r\n";
    const http_request health = http_parse(plain, http_scan(plain));
    EXPECT_EQ(health.path, "/health");
    EXPECT_EQ(health.query, "");
    EXPECT_EQ(health.headers, "");
    EXPECT_EQ(health.body, "");
}

TEST(HttpParse, CutsTheTargetAndStopsAtAZeroByte) {
    const std::string longer = "GET /get?key=" + std::string(3000, 'k') + " HTTP/1.1\r\n\r\n";
    const http_request req = http_parse(longer, http_scan(longer));
    EXPECT_EQ(req.path.size() + 1 + req.query.size(), kHttpTargetMax);

    const std::string nul = "GET /health\0x HTTP/1.1\r\n\r\n"s;
    EXPECT_EQ(http_parse(nul, http_scan(nul)).path, "/health");
    const std::string tabbed = "GET\t/keys?pattern=a*\tHTTP/1.1\r\n\r\n";
    const http_request t = http_parse(tabbed, http_scan(tabbed));
    EXPECT_EQ(t.path, "/keys");
    EXPECT_EQ(t.query, "pattern=a*");
}

TEST(HttpHeader, MatchesNamesInAnyCaseAndTrimsValues) {
    const std::string headers = "Host: a\r\nauthorization:\t Bearer x \r\nAuthorization: second\r\nBad line\r\n";
    EXPECT_EQ(http_header(headers, "Authorization"), "Bearer x");
    EXPECT_EQ(http_header(headers, "HOST"), "a");
    EXPECT_EQ(http_header(headers, "Expect"), std::nullopt);
    EXPECT_EQ(http_header(headers, "Bad line"), std::nullopt);
}

TEST(HttpAnswer, HeadHasTheFixedFormat) {
    EXPECT_EQ(http_response_head(200, "OK", "application/json", 15),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(http_response_head(401, "Unauthorized", "text/plain", 12, "WWW-Authenticate: Basic realm=\"tolve\"\r\n"),
              "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n"
              "WWW-Authenticate: Basic realm=\"tolve\"\r\nConnection: close\r\n\r\n");
}

TEST(HttpAnswer, CarriesHeadAndBodyWhateverTheirSize) {
    for (const size_t size : {size_t{0}, size_t{10}, size_t{8191}, size_t{200000}}) {
        const std::string body(size, 'b');
        EXPECT_EQ(http_response_bytes(200, "OK", "text/plain", body),
                  http_response_head(200, "OK", "text/plain", size) + body)
            << size;
    }
}

TEST(HttpRequestLine, OnlyWholeRequestLinesOfOtherMethodsCountAsHttp) {
    const std::pair<std::string, bool> cases[] = {
        {"GET /", true},  // as soon as these bytes are there
        {"POST /x", true},
        {"HEAD / HTTP/1.1\r\n", true},
        {"OPTIONS /set?x HTTP/1.0\n", true},
        {"PROPFIND /a/b HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"HEAD / HTTP/1.1", false},  // the line is still arriving
        {"HEAD / HTTP/2\r\n", false},
        {"HEAD /\r\n", false},
        {"HEAD x HTTP/1.1\r\n", false},
        {"head / HTTP/1.1\r\n", false},
        {"SET /k HTTP/1.1x\r\n", false},
        {"ABCDEFGHIJKLMNOP / HTTP/1.1\r\n", false},  // longer than any method
        {"*1\r\n$4\r\nPING\r\n", false},
        {"PING\r\n", false},
        {"", false},
    };
    for (const auto &[buf, http] : cases) EXPECT_EQ(looks_like_http(buf), http) << buf;
}

TEST(HttpAccess, HostHeadersThatNameThisMachine) {
    const std::vector<std::string> names = {"cache.lan"};
    const std::pair<std::string, bool> cases[] = {
        {"127.0.0.1", true},
        {"10.1.2.3:6380", true},
        {"[::1]", true},
        {"[fe80::1]:80", true},
        {"localhost", true},
        {"LocalHost:1", true},
        {"cache.lan", true},
        {"CACHE.LAN:6380", true},
        {"evil.example", false},
        {"localhost.evil", false},
        {"127.0.0.1.evil", false},
        {"127.1", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"localhost:", false},
        {"localhost:x", false},
        {"", false},
        {":6380", false},
        {std::string("cache.lan\0x", 11), false},
    };
    for (const auto &[host, allowed] : cases) EXPECT_EQ(http_host_allowed(host, names), allowed) << host;
}

TEST(HttpAccess, SettingsThatCouldNotBeAnOriginOrANameAreRefused) {
    const char *error = nullptr;
    for (const char *origin : {"*", "null", "app.example", "http://", "http://a b", "http://a\r\nX-Injected: 1",
                               "http://a:80x", "1http://a"}) {
        EXPECT_FALSE(http_set_access(origin, "", &error)) << origin;
        EXPECT_STREQ(error, "Invalid CORS origin: expected scheme://host[:port]");
    }
    for (const char *names : {",", "a,,b", "a b", "a\r\n", "a:80"}) {
        EXPECT_FALSE(http_set_access("", names, &error)) << names;
        EXPECT_STREQ(error, "Invalid HTTP host name: expected letters, digits, '-', '_' and '.'");
    }
    EXPECT_TRUE(http_set_access("https://[::1]:8443", "a,b-c.d_e", &error));
    EXPECT_TRUE(http_set_access("", "", &error));
}

}  // namespace
}  // namespace tolve

// The HTTP interface over loopback: every route and answer byte for byte,
// the password check, bodies announced by Content-Length (split across
// segments, behind "100 Continue"), and malformed requests.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/http.h"
#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"
#include "log_records.h"
#include "server/state.h"
#include "server/stats.h"
#include "test_client.h"
#include "test_server.h"

// The C codes, with keys that may hold any bytes.
using namespace tolve::c_api;

namespace tolve {
namespace {

using namespace std::string_literals;
using test::ServerOptions;
using test::TempDir;
using test::TestClient;
using test::TestServer;

constexpr int kAnswerWaitMs = 5000;

// Sends one request and returns every byte received until the server closed.
std::string http_exchange(int port, std::string_view request) {
    TestClient c(port);
    EXPECT_TRUE(c.send_raw(request));
    EXPECT_TRUE(c.closed_within(kAnswerWaitMs)) << request.substr(0, 80);
    return c.received();
}

std::string get(int port, std::string_view target, std::string_view headers = {}) {
    return http_exchange(
        port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n");
}

std::string post(int port, std::string_view target, std::string_view body, std::string_view headers = {}) {
    return http_exchange(port, "POST " + std::string(target) +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n" + std::string(headers) + "\r\n" + std::string(body));
}

std::string answer(int status, std::string_view reason, std::string_view type, std::string_view body) {
    return http_response_head(status, reason, type, body.size()) + std::string(body);
}

std::string text(std::string_view body) { return answer(200, "OK", "text/plain", body); }
std::string json(std::string_view body) { return answer(200, "OK", "application/json", body); }

ServerOptions with_log(const std::string &path) {
    ServerOptions options;
    options.log_path = path;
    return options;
}

ServerOptions with_password(const std::string &password) {
    ServerOptions options;
    options.password = password;
    return options;
}

const std::string kNotFound = answer(404, "Not Found", "text/plain", "Not Found");
const std::string kMissing = answer(400, "Bad Request", "text/plain", "Missing key or val");

std::optional<std::string> stored(std::string_view key) {
    server_lock lock(s_mutex);
    uint64_t len = 0;
    const char *p = dict_get_string(s_dict, key, &len);
    if (p == nullptr) return std::nullopt;
    return std::string(p, len);
}

int64_t ttl_of(std::string_view key) {
    server_lock lock(s_mutex);
    return dict_ttl(s_dict, key);
}

TEST(HttpRoutes, HealthAnswersByteForByte) {
    TestServer server;
    EXPECT_EQ(http_exchange(server.port(), "GET /health HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
              "Connection: close\r\n\r\n{\"status\":\"ok\"}");
}

TEST(HttpRoutes, StatusPageOnlyAtItsTwoPaths) {
    TestServer server;
    const std::string page = get(server.port(), "/");
    const std::string head = http_response_head(200, "OK", "text/html", 371);
    ASSERT_EQ(page.size(), head.size() + 371);
    EXPECT_EQ(page.substr(0, head.size()), head);
    EXPECT_TRUE(page.substr(head.size()).starts_with("<!DOCTYPE html><html><head><title>tamberlo-tolve</title>"));
    EXPECT_TRUE(page.ends_with("<a href='/keys' style='color:#0ff'>/keys</a></p></body></html>"));
    EXPECT_EQ(get(server.port(), "/index.html"), page);
    EXPECT_EQ(get(server.port(), "/?x=1"), page);
    EXPECT_EQ(get(server.port(), "/index.htm"), kNotFound);
    EXPECT_EQ(get(server.port(), "//"), kNotFound);
}

TEST(HttpRoutes, UnroutedPathsAndMethodsAnswerNotFound) {
    TestServer server;
    for (const char *target : {"/nothing", "/get/", "/GET", "/health/x", "/keys.json"})
        EXPECT_EQ(get(server.port(), target), kNotFound) << target;
    for (const char *target : {"/get?key=a", "/keys", "/stats", "/health", "/"})
        EXPECT_EQ(post(server.port(), target, ""), kNotFound) << target;
}

TEST(HttpRoutes, SetFromQueryThenGet) {
    TempDir dir;
    const std::string log = dir.file("log");
    TestServer server(with_log(log));
    EXPECT_EQ(get(server.port(), "/set?key=a&val=hello%20world&ttl=60"), text("OK"));
    EXPECT_EQ(stored("a"), "hello world");
    EXPECT_EQ(ttl_of("a"), 60);
    EXPECT_EQ(get(server.port(), "/get?key=a"), text("hello world"));

    const auto records = test::read_log_records(log);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (test::log_record{"SET", "a", "hello world", "EX", "60"}));
    EXPECT_EQ(records[1][0], "PEXPIREAT");
    EXPECT_EQ(records[1][1], "a");
    const int64_t at_ms = std::stoll(records[1][2]);
    EXPECT_NEAR(double(at_ms - current_time_ms()), 60000.0, 2000.0);

    // A restart brings the value back with the same absolute expiry.
    ASSERT_TRUE(server.restart());
    EXPECT_EQ(get(server.port(), "/get?key=a"), text("hello world"));
    server_lock lock(s_mutex);
    EXPECT_EQ(find_entry(s_dict, "a")->expire_at_ms, at_ms);
}

TEST(HttpRoutes, SetFromJsonBody) {
    TestServer server;
    EXPECT_EQ(post(server.port(), "/set", R"({"key":"k","value":"v\nw","ttl":5})"), text("OK"));
    EXPECT_EQ(stored("k"), "v\nw");
    EXPECT_EQ(ttl_of("k"), 5);

    EXPECT_EQ(post(server.port(), "/set", R"({"key":"s","value":"x","ttl":"5"})"), text("OK"));
    EXPECT_EQ(ttl_of("s"), -1);
    EXPECT_EQ(post(server.port(), "/set", R"({"key":"z","value":"x","ttl":0})"), text("OK"));
    EXPECT_EQ(ttl_of("z"), -1);
    // The key may come from the query; the ttl is looked for in the body,
    // which is the source text once there is one.
    EXPECT_EQ(post(server.port(), "/set?key=q&ttl=30", R"({"value":"x","ttl":5})"), text("OK"));
    EXPECT_EQ(stored("q"), "x");
    EXPECT_EQ(ttl_of("q"), 5);
    EXPECT_EQ(post(server.port(), "/set?key=r&ttl=30", R"({"value":"x"})"), text("OK"));
    EXPECT_EQ(ttl_of("r"), -1);
}

TEST(HttpRoutes, SetFromFormBody) {
    TestServer server;
    EXPECT_EQ(post(server.port(), "/set", "key=k&val=1+2"), text("OK"));
    EXPECT_EQ(stored("k"), "1 2");
    EXPECT_EQ(post(server.port(), "/set", "key=t&val=x&ttl=20"), text("OK"));
    EXPECT_EQ(ttl_of("t"), 20);
    // A body without the value falls back to the query.
    EXPECT_EQ(post(server.port(), "/set?val=fromquery", "key=f"), text("OK"));
    EXPECT_EQ(stored("f"), "fromquery");
}

TEST(HttpRoutes, SetWithoutKeyOrValueIsABadRequest) {
    TestServer server;
    EXPECT_EQ(kMissing,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n"
              "Connection: close\r\n\r\nMissing key or val");
    EXPECT_EQ(post(server.port(), "/set", ""), kMissing);
    EXPECT_EQ(get(server.port(), "/set"), kMissing);
    EXPECT_EQ(get(server.port(), "/set?key=a"), kMissing);
    EXPECT_EQ(get(server.port(), "/set?val=a"), kMissing);
    EXPECT_EQ(get(server.port(), "/set?key=&val=a"), kMissing);
    EXPECT_EQ(post(server.port(), "/set", R"({"value":"v"})"), kMissing);
    server_lock lock(s_mutex);
    EXPECT_EQ(s_dict->count, 0u);
}

TEST(HttpRoutes, ValuesAreBinarySafeAndCutAtTheirLimits) {
    TestServer server;
    EXPECT_EQ(get(server.port(), "/set?key=b&val=a%00b"), text("OK"));
    EXPECT_EQ(stored("b"), "a\0b"s);
    EXPECT_EQ(get(server.port(), "/get?key=b"), text("a\0b"s));
    EXPECT_EQ(post(server.port(), "/set", R"({"key":"j\u0000k","value":"\u0000x"})"), text("OK"));
    EXPECT_EQ(stored("j\0k"s), "\0x"s);
    EXPECT_EQ(get(server.port(), "/get?key=j%00k"), text("\0x"s));

    EXPECT_EQ(post(server.port(), "/set", "key=long&val=" + std::string(5000, 'v')), text("OK"));
    EXPECT_EQ(stored("long"), std::string(kHttpRawParamMax, 'v'));
    const std::string big(kHttpJsonValueSize + 1000, 'j');
    EXPECT_EQ(post(server.port(), "/set", "{\"key\":\"big\",\"value\":\"" + big + "\"}"), text("OK"));
    EXPECT_EQ(stored("big"), std::string(kHttpJsonValueSize - 1, 'j'));
    const std::string got = get(server.port(), "/get?key=big");
    EXPECT_EQ(got, text(std::string(kHttpJsonValueSize - 1, 'j')));
}

TEST(HttpRoutes, GetAnswers) {
    TestServer server;
    {
        server_lock lock(s_mutex);
        dict_rpush(s_dict, "list", "a", 1);
        dict_set_string(s_dict, "empty", "", 0, 0);
    }
    EXPECT_EQ(get(server.port(), "/get?key=missing"), kNotFound);
    EXPECT_EQ(get(server.port(), "/get?key=list"), text(""));
    EXPECT_EQ(get(server.port(), "/get?key=empty"), text(""));
    EXPECT_EQ(get(server.port(), "/get"), answer(400, "Bad Request", "text/plain", "Missing key"));
    EXPECT_EQ(get(server.port(), "/get?other=1"), answer(400, "Bad Request", "text/plain", "Missing key"));
}

TEST(HttpRoutes, KeysAndStats) {
    TestServer server;
    {
        server_lock lock(s_mutex);
        dict_set_string(s_dict, "user:1", "a", 1, 0);
    }
    EXPECT_EQ(get(server.port(), "/keys?pattern=user*"), json("[\"user:1\"]"));
    EXPECT_EQ(get(server.port(), "/keys?pattern=none*"), json("[]"));
    EXPECT_EQ(get(server.port(), "/keys"), json("[\"user:1\"]"));

    uint64_t before = 0;
    {
        server_lock lock(s_mutex);
        before = s_total_commands;
    }
    const std::string stats = get(server.port(), "/stats");
    const std::string head_start = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
    ASSERT_TRUE(stats.starts_with(head_start)) << stats;
    const std::string body = stats.substr(stats.find("\r\n\r\n") + 4);
    EXPECT_EQ(stats, json(body));
    EXPECT_TRUE(body.starts_with("{\"ops_per_sec\":")) << body;
    EXPECT_NE(body.find("\"total_keys\":1,"), std::string::npos) << body;
    // The request itself was counted before it was answered.
    EXPECT_NE(body.find("\"total_commands\":" + std::to_string(before + 1) + ","), std::string::npos) << body;
    EXPECT_TRUE(body.ends_with(",\"maxmemory\":0,\"evicted_keys\":0,\"version\":\"1.3.2\",\"status\":\"running\"}"))
        << body;
}

// The metrics page over the wire: its content type, and the figures of the
// same snapshot /stats reads.
TEST(HttpRoutes, MetricsInTheTextExpositionFormat) {
    TestServer server(ServerOptions{.maxmemory_mb = 4});
    {
        server_lock lock(s_mutex);
        dict_set_string(s_dict, "a", "1", 1, 0);
        dict_set_string(s_dict, "b", "2", 1, 100);
    }
    const std::string page = get(server.port(), "/metrics");
    const size_t body_at = page.find("\r\n\r\n") + 4;
    const std::string body = page.substr(body_at);
    EXPECT_EQ(page.substr(0, body_at),
              http_response_head(200, "OK", "text/plain; version=0.0.4; charset=utf-8", body.size()));
    for (const char *sample : {"\ntolve_keys 2\n", "\ntolve_expiring_keys 1\n", "\ntolve_memory_max_bytes 4194304\n",
                               "\ntolve_command_log_enabled 0\n", "\ntolve_command_log_failing 0\n",
                               "\ntolve_connected_clients 1\n", "\ntolve_build_info{version=\"1.3.2\"} 1\n"})
        EXPECT_NE(body.find(sample), std::string::npos) << sample;
    EXPECT_TRUE(body.starts_with("# HELP tolve_commands_processed_total ")) << body;
}

// While the command log cannot be written, the health probe says so.
TEST(HttpRoutes, HealthFailsWhileLogWritesFail) {
    if (!test::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TestServer server(with_log("/dev/full"));
    const std::string ok = get(server.port(), "/health");
    EXPECT_EQ(ok, json("{\"status\":\"ok\"}"));
    EXPECT_EQ(get(server.port(), "/set?key=k&val=v"),
              answer(500, "Internal Server Error", "text/plain", "Failed to write the command log"));
    EXPECT_EQ(get(server.port(), "/health"),
              answer(503, "Service Unavailable", "application/json",
                     "{\"status\":\"failing\",\"reason\":\"command log writes are failing\"}"));
}

TEST(HttpRoutes, OverlongTargetIsCut) {
    TestServer server;
    // "/get?key=" leaves 2047 - 9 target bytes, of which the key keeps 1023.
    ASSERT_EQ(tolve_set_value(std::string(kHttpKeySize - 1, 'k').c_str(), "found", 0), 0);
    EXPECT_EQ(get(server.port(), "/get?key=" + std::string(3000, 'k')), text("found"));
    EXPECT_EQ(get(server.port(), "/health" + std::string(3000, 'x')), kNotFound);
}

// ---- password ------------------------------------------------------------------

const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n"
    "WWW-Authenticate: Basic realm=\"tolve\"\r\nConnection: close\r\n\r\n"
    "Unauthorized";

TEST(HttpPassword, DataRoutesNeedTheCredentials) {
    TestServer server(with_password("s3cret"));
    for (const char *target : {"/get?key=a", "/set?key=a&val=b", "/keys", "/stats", "/metrics"}) {
        EXPECT_EQ(get(server.port(), target), kUnauthorized) << target;
        EXPECT_EQ(get(server.port(), target, "Authorization: Bearer wrong\r\n"), kUnauthorized) << target;
        // "default:wrong" and "other:s3cret"
        EXPECT_EQ(get(server.port(), target, "Authorization: Basic ZGVmYXVsdDp3cm9uZw==\r\n"), kUnauthorized);
        EXPECT_EQ(get(server.port(), target, "Authorization: Basic b3RoZXI6czNjcmV0\r\n"), kUnauthorized);
        EXPECT_EQ(get(server.port(), target, "Authorization: Basic !!!\r\n"), kUnauthorized);
        EXPECT_EQ(get(server.port(), target, "Authorization: s3cret\r\n"), kUnauthorized);
        EXPECT_EQ(get(server.port(), target, "Authorization: Digest s3cret\r\n"), kUnauthorized);
    }
    EXPECT_EQ(post(server.port(), "/set", "key=a&val=b"), kUnauthorized);
    {
        server_lock lock(s_mutex);
        EXPECT_EQ(s_dict->count, 0u);  // nothing was written
    }
    // Open routes stay open.
    EXPECT_EQ(get(server.port(), "/health"), json("{\"status\":\"ok\"}"));
    EXPECT_TRUE(get(server.port(), "/").starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html"));
    EXPECT_EQ(get(server.port(), "/nothing"), kNotFound);
}

TEST(HttpPassword, BearerAndBasicCredentialsPass) {
    TestServer server(with_password("s3cret"));
    EXPECT_EQ(get(server.port(), "/set?key=a&val=b", "Authorization: Bearer s3cret\r\n"), text("OK"));
    // "default:s3cret", scheme in another case.
    EXPECT_EQ(get(server.port(), "/get?key=a", "authorization: basic ZGVmYXVsdDpzM2NyZXQ=\r\n"), text("b"));
    EXPECT_EQ(post(server.port(), "/set", "key=c&val=d", "Authorization: Basic ZGVmYXVsdDpzM2NyZXQ=\r\n"), text("OK"));
    EXPECT_EQ(get(server.port(), "/keys?pattern=c", "Authorization: Bearer s3cret\r\n"), json("[\"c\"]"));
    EXPECT_TRUE(get(server.port(), "/metrics", "Authorization: Bearer s3cret\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

// ---- browser requests ------------------------------------------------------------

// Sets the HTTP access settings for one test and clears them again.
class AccessScope {
  public:
    AccessScope(const char *cors_origin, const char *host_names) {
        EXPECT_EQ(tolve_set_http_access(cors_origin, host_names), 0) << tolve_last_error();
    }
    ~AccessScope() { tolve_set_http_access(nullptr, nullptr); }
};

const std::string kHealth = json("{\"status\":\"ok\"}");
const std::string kForbidden = answer(403, "Forbidden", "text/plain", "Forbidden");
const std::string kMethodNotAllowed =
    http_response_head(405, "Method Not Allowed", "text/plain", 18, "Allow: GET, POST\r\n") + "Method Not Allowed";

struct exchange_case {
    std::string request;   // "%p" stands for the server's port
    std::string expected;  // the whole answer
};

std::string with_port(std::string text, int port) {
    for (size_t at = text.find("%p"); at != std::string::npos; at = text.find("%p"))
        text.replace(at, 2, std::to_string(port));
    return text;
}

void expect_exchanges(int port, const std::vector<exchange_case> &cases) {
    for (const exchange_case &c : cases)
        EXPECT_EQ(http_exchange(port, with_port(c.request, port)), c.expected) << with_port(c.request, port);
}

TEST(HttpBrowser, CrossSiteRequestsAndForeignHostsAreRefused) {
    TestServer server;
    expect_exchanges(
        server.port(),
        {
            // A page of another site, or of another port of this host, as the
            // browser marks it; the image-tag write among them.
            {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", kForbidden},
            {"GET /set?key=x&val=y HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", kForbidden},
            {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-site\r\n\r\n", kForbidden},
            {"POST /set HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\nContent-Length: "
             "7\r\n\r\nkey=x&val=y",
             kForbidden},
            {"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%p\r\nOrigin: null\r\n\r\n", kForbidden},
            {"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%p\r\nOrigin: http://127.0.0.1:1\r\n\r\n", kForbidden},
            // The server's own pages and what a user types in are not.
            {"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%p\r\nSec-Fetch-Site: same-origin\r\nOrigin: "
             "http://127.0.0.1:%p\r\n\r\n",
             kHealth},
            {"GET /health HTTP/1.1\r\nHost: localhost:%p\r\nSec-Fetch-Site: none\r\n\r\n", kHealth},
            // Without a password the Host must be an address or localhost (a
            // rebound name is refused); programs that send none pass.
            {"GET /health HTTP/1.1\r\nHost: evil.example:%p\r\n\r\n", kForbidden},
            {"GET /get?key=x HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\n\r\n", kForbidden},
            {"GET /health HTTP/1.1\r\nHost: [::1]:%p\r\n\r\n", kHealth},
            {"GET /health HTTP/1.1\r\nHost: LOCALHOST\r\n\r\n", kHealth},
            {"GET /health HTTP/1.0\r\n\r\n", kHealth},
        });
    server_lock lock(s_mutex);
    EXPECT_EQ(s_dict->count, 0u);  // none of the refused writes happened
}

TEST(HttpBrowser, OtherMethodsAreRefusedInsteadOfRunAsCommands) {
    TestServer server;
    expect_exchanges(
        server.port(),
        {
            {"HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kMethodNotAllowed},
            {"OPTIONS /set HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n", kMethodNotAllowed},
            {"DELETE /get?key=a HTTP/1.0\r\n\r\n", kMethodNotAllowed},
            {"PUT /set?key=a&val=b HTTP/1.1\n\r\n\r\n", kMethodNotAllowed},
            // Replies of earlier pipelined commands go out first.
            {"PING\r\nPATCH / HTTP/1.1\r\n\r\n", "+PONG\r\n" + kMethodNotAllowed},
        });
    // Lines that only resemble a request line stay commands.
    TestClient c(server.port());
    EXPECT_EQ(c.raw_cmd("head / HTTP/1.1\r\n"), "-ERR unknown command 'HEAD'\r\n");
    EXPECT_EQ(c.raw_cmd("ECHO /x HTTP/2\r\n"), "$2\r\n/x\r\n");
}

TEST(HttpBrowser, TheConfiguredOriginAloneMayReadAnswers) {
    TestServer server;
    AccessScope access("http://app.example:3000", nullptr);
    const std::string vary = "Vary: Origin\r\n";
    const std::string allowed = "Access-Control-Allow-Origin: http://app.example:3000\r\n" + vary;
    const std::string body = "{\"status\":\"ok\"}";
    expect_exchanges(
        server.port(),
        {
            {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://app.example:3000\r\nSec-Fetch-Site: "
             "cross-site\r\n\r\n",
             http_response_head(200, "OK", "application/json", body.size(), allowed) + body},
            {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
             http_response_head(200, "OK", "application/json", body.size(), vary) + body},
            {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://app.example:3001\r\n\r\n", kForbidden},
            {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: HTTP://APP.EXAMPLE:3000\r\n\r\n", kForbidden},
            // Without its Origin (an image tag) the configured site is a site like another.
            {"GET /set?key=x&val=y HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", kForbidden},
        });
}

TEST(HttpBrowser, HostNamesGivenByTheHostAndPasswordsLiftTheHostCheck) {
    {
        TestServer server;
        AccessScope access(nullptr, "cache.lan,cache");
        expect_exchanges(server.port(), {
                                            {"GET /health HTTP/1.1\r\nHost: cache.lan:%p\r\n\r\n", kHealth},
                                            {"GET /health HTTP/1.1\r\nHost: CACHE\r\n\r\n", kHealth},
                                            {"GET /health HTTP/1.1\r\nHost: cache.lan.evil\r\n\r\n", kForbidden},
                                        });
    }
    TestServer server(with_password("s3cret"));
    expect_exchanges(server.port(), {
                                        {"GET /health HTTP/1.1\r\nHost: anything.example\r\n\r\n", kHealth},
                                        // The browser rules still come before the credentials.
                                        {"GET /get?key=a HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: "
                                         "cross-site\r\nAuthorization: Bearer s3cret\r\n\r\n",
                                         kForbidden},
                                    });
}

// ---- bodies on their way ---------------------------------------------------------

TEST(HttpBodies, APostSplitInTwoSegmentsIsAnsweredWhenComplete) {
    TestServer server;
    const std::string body = "key=split&val=" + std::string(3000, 's');
    const std::string head =
        "POST /set HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    TestClient c(server.port());
    ASSERT_TRUE(c.send_raw(head + body.substr(0, 20)));
    EXPECT_TRUE(c.nothing_within(200));
    ASSERT_TRUE(c.send_raw(body.substr(20)));
    EXPECT_TRUE(c.closed_within(kAnswerWaitMs));
    EXPECT_EQ(c.received(), text("OK"));
    EXPECT_EQ(stored("split"), std::string(3000, 's'));
}

TEST(HttpBodies, ExpectContinueGetsTheInterimAnswerFirst) {
    TestServer server;
    const std::string body = R"({"key":"c","value":"continued"})";
    TestClient c(server.port());
    ASSERT_TRUE(c.send_raw("POST /set HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nExpect: 100-continue\r\n\r\n"));
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(c.read_bytes(interim.size(), kAnswerWaitMs), interim);
    EXPECT_TRUE(c.nothing_within(100));
    ASSERT_TRUE(c.send_raw(body.substr(0, 5)));
    EXPECT_TRUE(c.nothing_within(100));  // no second interim answer
    ASSERT_TRUE(c.send_raw(body.substr(5)));
    EXPECT_TRUE(c.closed_within(kAnswerWaitMs));
    EXPECT_EQ(c.received(), text("OK"));
    EXPECT_EQ(stored("c"), "continued");
}

TEST(HttpBodies, WithoutContentLengthTheBodyIsWhatCameWithTheHead) {
    TestServer server;
    EXPECT_EQ(http_exchange(server.port(), "POST /set HTTP/1.1\r\n\r\nkey=n&val=now"), text("OK"));
    EXPECT_EQ(stored("n"), "now");
}

// ---- malformed requests ------------------------------------------------------------

TEST(HttpMalformed, AHeadWithoutBlankLineWaitsThenIsRefusedWhenOverlong) {
    TestServer server;
    TestClient c(server.port());
    ASSERT_TRUE(c.send_raw("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    EXPECT_TRUE(c.nothing_within(200));
    ASSERT_TRUE(c.send_raw("X-Filler: " + std::string(kHttpMaxHead, 'f')));
    EXPECT_TRUE(c.closed_within(kAnswerWaitMs));
    EXPECT_EQ(c.received(),
              answer(431, "Request Header Fields Too Large", "text/plain", "Request Header Fields Too Large"));
}

TEST(HttpMalformed, BadOrHugeContentLengths) {
    TestServer server;
    EXPECT_EQ(http_exchange(server.port(), "POST /set HTTP/1.1\r\nContent-Length: abc\r\n\r\nkey=a&val=b"),
              answer(400, "Bad Request", "text/plain", "Invalid Content-Length"));
    EXPECT_EQ(http_exchange(server.port(), "POST /set HTTP/1.1\r\nContent-Length: 99999999999999\r\n\r\nkey=a"),
              answer(413, "Payload Too Large", "text/plain", "Payload Too Large"));
    EXPECT_EQ(http_exchange(server.port(),
                            "POST /set HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nb\r\nkey=a&val=b\r\n0\r\n\r\n"),
              answer(411, "Length Required", "text/plain", "Length Required"));
    server_lock lock(s_mutex);
    EXPECT_EQ(s_dict->count, 0u);
}

TEST(HttpMalformed, BadEscapesAndUnterminatedStringsAreTakenAsTheyCome) {
    TestServer server;
    EXPECT_EQ(get(server.port(), "/set?key=e&val=%zz%4"), text("OK"));
    EXPECT_EQ(stored("e"), "%zz%4");
    EXPECT_EQ(post(server.port(), "/set", R"({"key":"u","value":"open)"), text("OK"));
    EXPECT_EQ(stored("u"), "open");
    EXPECT_EQ(post(server.port(), "/set", R"({"key":"w","value":"\uZZ)"), text("OK"));
    EXPECT_EQ(stored("w"), "_");
    EXPECT_EQ(post(server.port(), "/set", R"({"key":"x","value":"end\)"), text("OK"));
    EXPECT_EQ(stored("x"), "end\\");
}

TEST(HttpMalformed, StrayBytesAndHugeParametersNeverHangTheServer) {
    TestServer server;
    const std::vector<std::string> requests = {
        "GET /\0\r\n\r\n"s,
        "GET /get?key=%\r\n\r\n",
        "GET /keys?pattern=" + std::string(20000, '*') + "\r\n\r\n",
        "POST /set HTTP/1.1\r\n\r\n{\"key\":\"" + std::string(50000, '\\') + "\"}",
        "POST /set HTTP/1.1\r\n\r\n" + std::string(50000, '&'),
        "POST /set HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "GET / HTTP/1.1\r\nAuthorization: Basic\r\n\r\n",
    };
    for (const std::string &request : requests) {
        const std::string got = http_exchange(server.port(), request);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 ")) << request.substr(0, 40);
    }
    // The server still answers the protocol afterwards.
    TestClient c(server.port());
    EXPECT_EQ(c.cmd({"PING"}), "+PONG\r\n");
}

}  // namespace
}  // namespace tolve

// The HTTP routes on a keyspace of the test's own, without sockets: what a
// failed log write answers, and the password check on parsed requests.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host/http.h"
#include "keyspace/c_api.h"
#include "keyspace/keyspace.h"
#include "log_records.h"
#include "persistence/aof.h"
#include "server/state.h"
#include "test_server.h"

// The C codes, with keys that may hold any bytes.
using namespace tolve::c_api;

namespace tolve {
namespace {

using test::LocalKeyspace;

http_answer respond(const std::string &buf) {
    const http_scan_result scan = http_scan(buf);
    EXPECT_EQ(scan.state, http_scan_state::complete) << buf;
    return http_respond(http_parse(buf, scan));
}

// Sets the server password for one test and clears it again.
class PasswordScope {
  public:
    explicit PasswordScope(const char *password) { std::snprintf(s_password, sizeof s_password, "%s", password); }
    ~PasswordScope() { s_password[0] = '\0'; }
};

TEST(HttpRespond, AFailedLogWriteIsAnErrorAnswer) {
    LocalKeyspace ks;
    {
        server_lock lock(s_mutex);
        ASSERT_TRUE(aof_open("/dev/full"));
    }
    const http_answer a = respond("GET /set?key=k&val=v HTTP/1.1\r\n\r\n");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.reason, "Internal Server Error");
    EXPECT_EQ(a.body, "Failed to write the command log");
    server_lock lock(s_mutex);
    EXPECT_FALSE(aof_take_write_failure());  // taken by the route, not left for the next command
    aof_close();
}

TEST(HttpRespond, TimedWritesLogTheAbsoluteExpiry) {
    LocalKeyspace ks;
    test::TempDir dir;
    const std::string log = dir.file("log");
    {
        server_lock lock(s_mutex);
        ASSERT_TRUE(aof_open(log.c_str()));
    }
    EXPECT_EQ(respond("POST /set HTTP/1.1\r\n\r\n{\"key\":\"k\",\"value\":\"v\",\"ttl\":7}").body, "OK");
    EXPECT_EQ(respond("GET /set?key=p&val=q&ttl=-3 HTTP/1.1\r\n\r\n").body, "OK");
    int64_t at_ms = 0;
    {
        server_lock lock(s_mutex);
        at_ms = find_entry(s_dict, "k")->expire_at_ms;
        EXPECT_EQ(dict_ttl(s_dict, "p"), -1);
        aof_close();
    }
    EXPECT_EQ(test::read_log_records(log),
              (std::vector<test::log_record>{
                  {"SET", "k", "v", "EX", "7"}, {"PEXPIREAT", "k", std::to_string(at_ms)}, {"SET", "p", "q"}}));
}

TEST(HttpRespond, AValueThatCanNeverFitTheLimitIsRefused) {
    LocalKeyspace ks(1);
    EXPECT_EQ(respond("GET /set?key=other&val=kept HTTP/1.1\r\n\r\n").body, "OK");
    const http_answer a =
        respond("POST /set HTTP/1.1\r\n\r\n{\"key\":\"big\",\"value\":\"" + std::string(1048570, 'b') + "\"}");
    EXPECT_EQ(a.status, 507);
    EXPECT_EQ(a.reason, "Insufficient Storage");
    EXPECT_EQ(a.body, "OOM command not allowed when used memory > 'maxmemory'.");
    EXPECT_EQ(respond("GET /get?key=other HTTP/1.1\r\n\r\n").body, "kept");
    EXPECT_EQ(respond("GET /get?key=big HTTP/1.1\r\n\r\n").status, 404);
}

TEST(HttpRespond, PasswordGuardsOnlyTheDataRoutes) {
    LocalKeyspace ks;
    PasswordScope password("pw");
    EXPECT_EQ(respond("GET /stats HTTP/1.1\r\n\r\n").status, 401);
    EXPECT_EQ(respond("GET /stats HTTP/1.1\r\nAuthorization: Bearer pw\r\n\r\n").status, 200);
    EXPECT_EQ(respond("GET /stats HTTP/1.1\r\nAuthorization: Bearer  pw \r\n\r\n").status, 200);
    EXPECT_EQ(respond("GET /stats HTTP/1.1\r\nAuthorization: Bearer pw2\r\n\r\n").status, 401);
    EXPECT_EQ(respond("GET /stats HTTP/1.1\r\nAuthorization: Bearer p\r\n\r\n").status, 401);
    EXPECT_EQ(respond("GET /stats HTTP/1.1\r\nAuthorization: Bearer\r\n\r\n").status, 401);
    // "default:pw", "default:", ":pw", "default" (no colon)
    EXPECT_EQ(respond("GET /stats HTTP/1.1\r\nAuthorization: Basic ZGVmYXVsdDpwdw==\r\n\r\n").status, 200);
    EXPECT_EQ(respond("GET /stats HTTP/1.1\r\nAuthorization: Basic ZGVmYXVsdDo=\r\n\r\n").status, 401);
    EXPECT_EQ(respond("GET /stats HTTP/1.1\r\nAuthorization: Basic OnB3\r\n\r\n").status, 401);
    EXPECT_EQ(respond("GET /stats HTTP/1.1\r\nAuthorization: Basic ZGVmYXVsdA==\r\n\r\n").status, 401);

    const http_answer refused = respond("GET /set?key=a&val=b HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused.body, "Unauthorized");
    EXPECT_EQ(refused.extra_headers, "WWW-Authenticate: Basic realm=\"tolve\"\r\n");
    EXPECT_EQ(respond("GET /get HTTP/1.1\r\n\r\n").status, 401);  // the password check comes first
    EXPECT_EQ(respond("GET /health HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_EQ(respond("GET /index.html HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_EQ(respond("POST /get HTTP/1.1\r\n\r\n").status, 404);
    server_lock lock(s_mutex);
    EXPECT_EQ(s_dict->count, 0u);
}

TEST(HttpRespond, RandomRequestsAlwaysGetOneWellFormedAnswer) {
    LocalKeyspace ks;
    const std::vector<std::string> pieces = {"GET /",
                                             "POST /",
                                             "set",
                                             "get",
                                             "keys",
                                             "stats",
                                             "health",
                                             "?",
                                             "key=",
                                             "val=",
                                             "ttl=",
                                             "pattern=",
                                             "&",
                                             "%",
                                             "%4",
                                             "%41",
                                             "+",
                                             " ",
                                             "\r\n",
                                             "\r\n\r\n",
                                             "\0",
                                             "{\"key\":",
                                             "\"",
                                             "\\",
                                             "\\u",
                                             "\\u12",
                                             ":",
                                             "}",
                                             "*",
                                             "Content-Length: ",
                                             "7",
                                             "Expect: 100-continue",
                                             "HTTP/1.1",
                                             "\xff\x01",
                                             "value\":",
                                             "ttl\":9",
                                             "Authorization: Basic ",
                                             "ZGVmYXVsdDo="};
    std::mt19937 rng(20261222);
    for (int round = 0; round < 3000; ++round) {
        std::string buf = round % 2 ? "GET /" : "POST /";
        const int n = int(rng() % 24);
        for (int i = 0; i < n; ++i) buf += pieces[rng() % pieces.size()];
        if (round % 3 != 0) buf += "\r\n\r\n";
        const http_scan_result scan = http_scan(buf);
        if (scan.state != http_scan_state::complete) continue;
        const http_answer a = http_respond(http_parse(buf, scan));
        EXPECT_TRUE(a.status == 200 || a.status == 400 || a.status == 404) << a.status;
        EXPECT_FALSE(a.reason.empty());
        EXPECT_FALSE(a.content_type.empty());
    }
}

}  // namespace
}  // namespace tolve

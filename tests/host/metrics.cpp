// The metrics page byte for byte from a known snapshot, and the /health and
// /metrics routes on a keyspace of the test's own.
#include "host/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "host/http.h"
#include "persistence/aof.h"
#include "server/state.h"
#include "server/stats.h"
#include "test_files.h"
#include "test_server.h"

namespace tolve {
namespace {

// Takes a request through scan, parse and respond by direct calls, with no socket involved. The
// buffer must hold a whole request, ending in the blank line after the headers. The scan check is
// non-fatal, so a request that is cut short is reported with its text and the helper still goes on
// to parse it.
http_answer respond(const std::string &buf) {
    const http_scan_result scan = http_scan(buf);
    EXPECT_EQ(scan.state, http_scan_state::complete) << buf;
    return http_respond(http_parse(buf, scan));
}

TEST(Metrics, EveryFigureWithItsHelpAndType) {
    // The numeric fields get values that print differently from one another, so a figure printed
    // under another figure's name changes the text and fails the comparison.
    server_stats s;
    s.total_commands = 1;
    s.hits = 2;
    s.misses = 3;
    s.keys = 4;
    s.expiring_keys = 5;
    s.used_memory = 6;
    s.rss_bytes = 7;
    s.maxmemory_bytes = 8;
    s.evicted_keys = 9;
    s.expired_keys = 10;
    s.connected_clients = 11;
    // This is 2^64 - 1. Going through a signed 64-bit type would print -1, and going through a
    // double would round it up to 18446744073709551616.
    s.total_connections = 18446744073709551615u;  // counters print exactly, whatever their size
    s.log_open = true;
    s.log_failing = true;
    // Uptime is cut down to whole seconds: 13999 ms must print as 13, where rounding would give
    // 14.
    s.uptime_ms = 13999;
    // The array is indexed by the kind constants themselves, both ends included. The expected text
    // has string at 21 and zset at 25, so the constants must run from 1 to 5 in the order string,
    // list, hash, set, zset.
    for (uint64_t kind = TYPE_STRING; kind <= TYPE_ZSET; ++kind) s.keys_by_kind[kind] = 20 + kind;
    // The whole page is one string, so the order of the metrics, the help wording and the final
    // newline all count. A new metric or a new library version has to be entered here too.
    EXPECT_EQ(metrics_text(s),
              "# HELP tolve_commands_processed_total Commands and HTTP requests processed since start or CONFIG "
              "RESETSTAT.\n"
              "# TYPE tolve_commands_processed_total counter\n"
              "tolve_commands_processed_total 1\n"
              "# HELP tolve_keyspace_hits_total Key lookups that found their key.\n"
              "# TYPE tolve_keyspace_hits_total counter\n"
              "tolve_keyspace_hits_total 2\n"
              "# HELP tolve_keyspace_misses_total Key lookups that did not find their key.\n"
              "# TYPE tolve_keyspace_misses_total counter\n"
              "tolve_keyspace_misses_total 3\n"
              "# HELP tolve_keys Keys in the keyspace, expired keys not yet removed included.\n"
              "# TYPE tolve_keys gauge\n"
              "tolve_keys 4\n"
              "# HELP tolve_expiring_keys Keys that carry an expiry time.\n"
              "# TYPE tolve_expiring_keys gauge\n"
              "tolve_expiring_keys 5\n"
              "# HELP tolve_memory_used_bytes Memory the keyspace accounts for, in bytes.\n"
              "# TYPE tolve_memory_used_bytes gauge\n"
              "tolve_memory_used_bytes 6\n"
              "# HELP tolve_memory_rss_bytes Resident memory of the whole process, in bytes.\n"
              "# TYPE tolve_memory_rss_bytes gauge\n"
              "tolve_memory_rss_bytes 7\n"
              "# HELP tolve_memory_max_bytes Memory limit of the keyspace in bytes; 0 means no limit.\n"
              "# TYPE tolve_memory_max_bytes gauge\n"
              "tolve_memory_max_bytes 8\n"
              "# HELP tolve_evicted_keys_total Keys removed to stay within the memory limit.\n"
              "# TYPE tolve_evicted_keys_total counter\n"
              "tolve_evicted_keys_total 9\n"
              "# HELP tolve_expired_keys_total Keys removed because their expiry time passed.\n"
              "# TYPE tolve_expired_keys_total counter\n"
              "tolve_expired_keys_total 10\n"
              "# HELP tolve_connected_clients Client connections open now.\n"
              "# TYPE tolve_connected_clients gauge\n"
              "tolve_connected_clients 11\n"
              "# HELP tolve_connections_received_total Client connections accepted since start.\n"
              "# TYPE tolve_connections_received_total counter\n"
              "tolve_connections_received_total 18446744073709551615\n"
              "# HELP tolve_command_log_enabled 1 while a command log is written, else 0.\n"
              "# TYPE tolve_command_log_enabled gauge\n"
              "tolve_command_log_enabled 1\n"
              "# HELP tolve_command_log_failing 1 while writes to the command log fail, else 0.\n"
              "# TYPE tolve_command_log_failing gauge\n"
              "tolve_command_log_failing 1\n"
              "# HELP tolve_uptime_seconds Seconds since the server started.\n"
              "# TYPE tolve_uptime_seconds gauge\n"
              "tolve_uptime_seconds 13\n"
              "# HELP tolve_keys_by_kind Keys in the keyspace by the kind of their value.\n"
              "# TYPE tolve_keys_by_kind gauge\n"
              "tolve_keys_by_kind{kind=\"string\"} 21\n"
              "tolve_keys_by_kind{kind=\"list\"} 22\n"
              "tolve_keys_by_kind{kind=\"hash\"} 23\n"
              "tolve_keys_by_kind{kind=\"set\"} 24\n"
              "tolve_keys_by_kind{kind=\"zset\"} 25\n"
              "# HELP tolve_build_info The library version, as the label.\n"
              "# TYPE tolve_build_info gauge\n"
              "tolve_build_info{version=\"1.3.2\"} 1\n");
}

// The probe follows the log: failing after a refused write, healthy again
// once the log is closed or replaced by a writable one.
TEST(HealthRoute, AnswersByTheCommandLogState) {
    // On Linux this device can be opened for writing but refuses every write with "no space left",
    // which gives a failing log without filling a disk.
    if (!test::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    test::LocalKeyspace ks;
    test::TempDir dir;
    const std::string kRequest = "GET /health HTTP/1.1\r\n\r\n";
    EXPECT_EQ(respond(kRequest).status, 200);
    {
        // The log is switched with s_mutex held, and the braces release it before the next request
        // is answered.
        server_lock lock(s_mutex);
        ASSERT_TRUE(aof_open("/dev/full"));
    }
    EXPECT_EQ(respond(kRequest).status, 200);  // nothing failed yet
    // This write is what brings the failure out. The client gets a 500, and the failure is
    // remembered, so the health request below reports it without writing anything itself.
    EXPECT_EQ(respond("GET /set?key=k&val=v HTTP/1.1\r\n\r\n").status, 500);
    const http_answer failing = respond(kRequest);
    EXPECT_EQ(failing.status, 503);
    EXPECT_EQ(failing.reason, "Service Unavailable");
    EXPECT_EQ(failing.content_type, "application/json");
    EXPECT_EQ(failing.body, "{\"status\":\"failing\",\"reason\":\"command log writes are failing\"}");
    const http_answer metrics = respond("GET /metrics HTTP/1.1\r\n\r\n");
    // The newlines on both sides pin the match to a whole sample line. The help line also contains
    // "tolve_command_log_failing 1", but there it follows "# HELP " and goes on with " while".
    EXPECT_NE(metrics.body.find("\ntolve_command_log_failing 1\n"), std::string::npos);
    {
        server_lock lock(s_mutex);
        // The failing log is replaced without an aof_close first, and opening the new one is
        // enough to clear the failure, as no write comes before the next health check.
        ASSERT_TRUE(aof_open(dir.file("log").c_str()));
    }
    EXPECT_EQ(respond(kRequest).status, 200);
    // Declared last, this lock is released before dir and ks are destroyed, and the log inside dir
    // is already closed by then.
    server_lock lock(s_mutex);
    aof_close();
}

}  // namespace
}  // namespace tolve

// Server administration commands over the wire: the INFO report line by
// line, CONFIG GET/SET/RESETSTAT, OBJECT, TIME, SLOWLOG, LASTSAVE, WAIT, SAVE
// and SHUTDOWN.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "eventually.h"
#include "keyspace/keyspace.h"
#include "log_test_client.h"
#include "reply_table.h"
#include "server/reply.h"
#include "server/slowlog.h"
#include "server/state.h"
#include "test_client.h"
#include "test_clock.h"
#include "test_server.h"

namespace {

using namespace tolve::test;

// The CONFIG table lives as long as the process; every test leaves it as it
// found it, so test order does not matter when one binary runs them all.
class ConfigTableGuard {
  public:
    // The raw byte copy restores a row completely only if its text lies inside the row. A pointer
    // member would get its address back, but not the contents it pointed to.
    ConfigTableGuard() { std::memcpy(saved_, tolve::s_config, sizeof saved_); }
    // Where this class is used here it is declared before the server, so it is destroyed after it
    // and the old rows go back once that server object is gone. Keep that order in new tests, or a
    // server could still change the table after it was restored.
    ~ConfigTableGuard() {
        tolve::server_lock lock(tolve::s_mutex);
        std::memcpy(tolve::s_config, saved_, sizeof saved_);
    }

  private:
    tolve::config_entry saved_[tolve::kConfigRows];
};

// The INFO report as (name, value) lines in order; section titles and the
// empty line keep their whole text as the name.
std::vector<std::pair<std::string, std::string>> info_lines(TestClient &c) {
    // A bulk reply is "$", the length in decimal, CRLF, the text and a closing CRLF. For
    // "$12\r\n..." the first CRLF is at 3, so body is 5 and substr(1, 2) gives "12".
    const std::string reply = c.cmd({"INFO"});
    std::vector<std::pair<std::string, std::string>> lines;
    const size_t body = reply.find("\r\n") + 2;
    const size_t len = std::stoul(reply.substr(1, body - 3));
    const std::string text = reply.substr(body, len);
    // Nothing may follow the closing CRLF. These checks are EXPECT because the ASSERT macros
    // return without a value, which does not compile in a function that returns the lines.
    EXPECT_EQ(reply.size(), body + len + 2);
    // The loop below relies on this: it looks for a CRLF from each line's start and steps over it
    // by 2, so the last line needs its ending as much as the others.
    EXPECT_TRUE(text.ends_with("\r\n"));
    for (size_t pos = 0; pos < text.size();) {
        const size_t eol = text.find("\r\n", pos);
        const std::string line = text.substr(pos, eol - pos);
        const size_t colon = line.find(':');
        // The empty test has to come first, as line[0] is read right after it. Splitting happens
        // at the first colon, so a value may itself contain colons.
        if (line.empty() || line[0] == '#' || colon == std::string::npos) {
            lines.emplace_back(line, "");
        } else {
            lines.emplace_back(line.substr(0, colon), line.substr(colon + 1));
        }
        pos = eol + 2;
    }
    return lines;
}

// Sends a new INFO per call, so the result is a snapshot and the call itself adds to the command
// and byte counters. Order is lost. Looking up a name the report lacks with [] gives an empty
// string, which then fails against a non-empty expectation.
std::map<std::string, std::string> info_map(TestClient &c) {
    std::map<std::string, std::string> out;
    for (const auto &[name, value] : info_lines(c)) out[name] = value;
    return out;
}

// Gives every test its own server and one connected client. The tests that expect exact counters
// rely on this: c is the first connection, and the first command it sends is the first one
// counted.
class AdminCommands : public ::testing::Test {
  protected:
    // Must stay the first member: members are built in this order and destroyed in reverse, so the
    // table is saved before the server exists and restored after the server and client are gone.
    ConfigTableGuard config_guard;
    // The 100 is the memory limit in MiB, which INFO and CONFIG GET report in bytes as 104857600.
    TestServer server{ServerOptions{"", 100, ""}};
    TestClient c{server.port()};
};

// INFO has to be the first command sent here, since the expected counters include it: one
// connection and one command processed, with no keyspace hits or misses so far.
TEST_F(AdminCommands, InfoLinesInOrderWithTheirValues) {
    // An empty second column means the value is not compared in the loop, only the name and
    // position. A new INFO line needs a row here at its exact place.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"# Server", ""},
        {"tolve_version", "1.3.1"},
        {"tolve_mode", "standalone"},
        {"os", "Windows_x64_Linux"},
        {"arch_bits", "64"},
        {"multiplexing_api", "epoll"},
        {"tcp_port", std::to_string(server.port())},
        {"memcached_port", "0"},
        {"uptime_in_seconds", "0"},
        {"uptime_in_days", "0"},
        {"process_id", std::to_string(::getpid())},
        {"run_id", "tamberlotolve000000000000000000000000000"},
        {"role", "master"},
        {"connected_slaves", "0"},
        {"repl_backlog_active", "0"},
        {"keyspace_hits", "0"},
        {"keyspace_misses", "0"},
        {"expired_keys", "0"},
        {"evicted_keys", "0"},
        {"keys_by_kind", "string=0,list=0,hash=0,set=0,zset=0"},
        {"total_connections_received", "1"},
        {"total_commands_processed", "1"},
        {"instantaneous_ops_per_sec", ""},  // depends on the second the test runs in
        {"longest_loop_pass_usec", ""},     // a measured time
        {"total_net_input_bytes", ""},      // checked below
        {"total_net_output_bytes", ""},
        {"used_memory", ""},  // checked against the keyspace below
        {"used_memory_human", ""},
        {"used_memory_rss", ""},  // the process's resident size, checked below
        {"maxmemory", "104857600"},
        {"maxmemory_human", "100.00M"},
        {"maxmemory_policy", "allkeys-lru"},
        {"mem_fragmentation_ratio", ""},  // rss over used_memory, checked below
        {"aof_enabled", "0"},
        {"loading", "0"},
        {"aof_last_write_status", "ok"},
        {"aof_rewrite_in_progress", "0"},
        {"aof_rewrites", "0"},
        {"aof_last_rewrite_time_sec", "-1"},
        {"aof_last_bgrewrite_status", "ok"},
        {"aof_current_size", "0"},
        {"aof_base_size", "0"},
        {"aof_fsync", "everysec"},
        {"aof_last_fsync_time", "0"},  // no log: never synced
        {"aof_delayed_fsync", "0"},
        {"aof_fsyncs", "0"},
        {"connected_clients", "1"},
        {"blocked_clients", "0"},
        {"tracking_clients", "0"},
        {"clients_in_timeout_table", "0"},
        {"current_client", "1"},
        {"client_recent_max_input_buffer", "0"},
        {"client_recent_max_output_buffer", "0"},
        {"rejected_connections", "0"},
        {"client_output_limit_disconnections", "0"},
        {"executable", "."},
        {"config_file", ""},
        {"", ""},
        {"# Keyspace", ""},
        {"db0", "keys=0,expires=0,avg_ttl=0"},
    };
    const auto lines = info_lines(c);
    // The loop indexes both lists by the same i, so a differing length must end the test before
    // it.
    ASSERT_EQ(lines.size(), expected.size());
    uint64_t used = 0;
    {
        // The dictionary belongs to the running server, so its size is read under the server's
        // mutex. No command is sent between the INFO and this read, which is why the two figures
        // can be compared exactly.
        tolve::server_lock lock(tolve::s_mutex);
        used = tolve::s_dict->used_memory;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(lines[i].first, expected[i].first);
        if (!expected[i].second.empty()) {
            EXPECT_EQ(lines[i].second, expected[i].second);
        }
    }
    std::map<std::string, std::string> info(lines.begin(), lines.end());
    EXPECT_EQ(info["used_memory"], std::to_string(used));
    char human[32];
    // The report is in MiB with two decimals, so a small keyspace nearly vanishes: 8248 bytes
    // print as 0.01M.
    std::snprintf(human, sizeof human, "%.2fM", static_cast<double>(used) / 1048576);
    EXPECT_EQ(info["used_memory_human"], human);
    // The resident size of this very process: far above the keyspace's few
    // kilobytes, and within what the kernel reports around the request.
    const uint64_t rss = std::stoull(info["used_memory_rss"]);
    EXPECT_GT(rss, 10 * used);
    // The kernel counts resident memory in whole pages, so a figure that is not a multiple of the
    // page size was not derived from a page count.
    EXPECT_EQ(rss % static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);
    char ratio[32];
    // Recomputed from the rss this same report printed, not from a new measurement, because the
    // resident size can change between two readings and the strings must match exactly.
    std::snprintf(ratio, sizeof ratio, "%.2f", static_cast<double>(rss) / static_cast<double>(used));
    EXPECT_EQ(info["mem_fragmentation_ratio"], ratio);
    // Counted before it ran: the bytes of this very request in, none out yet.
    EXPECT_EQ(info["total_net_input_bytes"], std::to_string(encode_request({"INFO"}).size()));
    EXPECT_EQ(info["total_net_output_bytes"], "0");
}

TEST_F(AdminCommands, InfoIsOneBulkStringInBothProtocols) {
    // Words after INFO are accepted and select nothing: the reply still starts at the Server
    // section and runs to the end of the keyspace line.
    const std::string p2 = c.cmd({"INFO", "everything", "ignored"});
    // A failed ASSERT inside a helper leaves only the helper. This wrapper ends the test too, so
    // the checks below do not run on a connection still using protocol 2.
    ASSERT_NO_FATAL_FAILURE(use_protocol3(c));
    const std::string p3 = c.cmd({"INFO"});
    EXPECT_EQ(p2.substr(0, 1), "$");
    // Protocol 3 also has a verbatim string type, marked "=". The report keeps the plain "$" form,
    // so info_lines can parse it in either protocol.
    EXPECT_EQ(p3.substr(0, 1), "$");
    for (const std::string &reply : {p2, p3}) {
        EXPECT_EQ(reply.substr(reply.find("\r\n") + 2, 10), "# Server\r\n");
        // The first CRLF ends the last line of the report, the second one closes the bulk string.
        EXPECT_TRUE(reply.ends_with("avg_ttl=0\r\n\r\n"));
    }
}

// The waiting clients and the keys that carry an expiry are counted as they
// change, not shown as fixed zeros.
TEST_F(AdminCommands, InfoCountsBlockedClientsAndExpiringKeys) {
    TestClient waiter(server.port());
    // Sent raw because no reply comes until a value is pushed, and from a second connection so
    // that c stays free to ask for INFO and to push. A timeout of 0 waits without limit.
    ASSERT_TRUE(waiter.send_raw(encode_request({"BLPOP", "jobs", "0"})));
    // The two connections are not ordered against each other, so INFO may run before the BLPOP.
    // Pushing without this wait could let BLPOP find the value at once and never block.
    EXPECT_TRUE(eventually([&] { return info_map(c)["blocked_clients"] == "1"; }));  // the wait is registered
    ASSERT_EQ(c.cmd({"RPUSH", "jobs", "j"}), integer(1));
    EXPECT_EQ(waiter.read_frame(), "*2\r\n" + bulk("jobs") + bulk("j"));
    // The pushed value went straight to the waiter, and the wait is already off the count when its
    // reply has been read.
    EXPECT_EQ(info_map(c)["blocked_clients"], "0");
    ASSERT_EQ(c.cmd({"SET", "a", "1", "EX", "100"}), kOk);
    ASSERT_EQ(c.cmd({"SET", "b", "1"}), kOk);
    // The list "jobs" is gone with its only element, leaving "a" and "b". The avg_ttl field stays
    // 0 although "a" has about 100 seconds to live.
    EXPECT_EQ(info_map(c)["db0"], "keys=2,expires=1,avg_ttl=0");
    ASSERT_EQ(c.cmd({"PERSIST", "a"}), integer(1));
    EXPECT_EQ(info_map(c)["db0"], "keys=2,expires=0,avg_ttl=0");
}

TEST_F(AdminCommands, InfoFollowsClientsKeysAndMemory) {
    TestClient other(server.port());
    // The answered PING proves that the server has accepted this second connection before the
    // client counts are read.
    ASSERT_EQ(other.cmd({"PING"}), "+PONG\r\n");
    // A string key costs 136 + 16 + 16 = 168 bytes plus the lengths of key and value. With a
    // 1-byte key the value is 1572864 - 169 = 1572695 bytes long. A change in the per-key cost has
    // to be followed here and in the sum below.
    const std::string value(1572864 - 136 - 16 - 1 - 16, 'x');  // one key of exactly 1.5 MiB in all
    ASSERT_EQ(c.cmd({"FLUSHALL"}), kOk);
    uint64_t base = 0;
    {
        tolve::server_lock lock(tolve::s_mutex);
        // The memory of the emptied keyspace is measured, not assumed, so the expectations below
        // depend on what the keys add and not on the dictionary's own size.
        base = tolve::s_dict->used_memory;
    }
    ASSERT_EQ(c.cmd({"SET", "k", value}), kOk);
    ASSERT_EQ(c.cmd({"SET", "a", "1"}), kOk);
    ASSERT_EQ(c.cmd({"SET", "b", "2"}), kOk);
    ASSERT_EQ(c.cmd({"GET", "a"}), bulk("1"));
    ASSERT_EQ(c.cmd({"GET", "nope"}), kNil2);
    auto info = info_map(c);
    EXPECT_EQ(info["connected_clients"], "2");
    EXPECT_EQ(info["current_client"], "2");
    EXPECT_EQ(info["total_connections_received"], "2");
    EXPECT_EQ(info["db0"], "keys=3,expires=0,avg_ttl=0");
    // Only the two GETs count here: "a" is the hit and "nope" the miss. The SETs before them touch
    // neither counter.
    EXPECT_EQ(info["keyspace_hits"], "1");
    EXPECT_EQ(info["keyspace_misses"], "1");
    const uint64_t used = std::stoull(info["used_memory"]);
    // "a" and "b" have one byte of key and one of value, so they add 170 bytes each, 340 together,
    // on top of the 1.5 MiB of "k".
    EXPECT_EQ(used, base + 1572864 + 2 * (136 + 16 + 1 + 16 + 1));
    ASSERT_EQ(c.cmd({"DEL", "a", "b"}), integer(2));
    info = info_map(c);
    // Deleting must give back exactly what adding took; a difference of even one byte would build
    // up over the life of a server.
    EXPECT_EQ(std::stoull(info["used_memory"]), base + 1572864);
    char human[32];
    // With a base of 8248 bytes this is 1581112 bytes, printed as 1.51M.
    std::snprintf(human, sizeof human, "%.2fM", static_cast<double>(base + 1572864) / 1048576);
    EXPECT_EQ(info["used_memory_human"], human);
}

TEST_F(AdminCommands, ConfigGet) {
    // A row that matches is answered under its name in the table, whatever case the request used.
    // A name or pattern without a match comes back as it was sent, with an empty value, so the
    // client gets a pair and not an error.
    const exchange cases[] = {
        {{"CONFIG"}, wrong_args("config")},
        {{"CONFIG", "GET"}, wrong_args("config|get")},
        {{"CONFIG", "SET"}, wrong_args("config|set")},
        {{"CONFIG", "FOO"}, err("syntax error")},
        // The limit in bytes, as CONFIG SET takes it (the server started with 100 MiB).
        {{"CONFIG", "GET", "maxmemory"}, "*2\r\n" + bulk("maxmemory") + bulk("104857600")},
        {{"config", "get", "maxmemory", "timeout"},
         "*4\r\n" + bulk("maxmemory") + bulk("104857600") + bulk("timeout") + bulk("0")},
        {{"CONFIG", "GET", "MAXMEMORY"}, "*2\r\n" + bulk("maxmemory") + bulk("104857600")},
        {{"CONFIG", "GET", "NoSuch"}, "*2\r\n" + bulk("NoSuch") + kEmptyBulk},
        {{"CONFIG", "GET", "maxmemory-policy"}, "*2\r\n" + bulk("maxmemory-policy") + bulk("allkeys-lru")},
        {{"CONFIG", "GET", "requirepass"}, "*2\r\n" + bulk("requirepass") + kEmptyBulk},
        // Patterns answer every row they match, in table order.
        {{"CONFIG", "GET", "maxmemory*"},
         "*4\r\n" + bulk("maxmemory") + bulk("104857600") + bulk("maxmemory-policy") + bulk("allkeys-lru")},
        {{"CONFIG", "GET", "AUTO-AOF-*", "t?meout"},
         "*6\r\n" + bulk("auto-aof-rewrite-percentage") + bulk("100") + bulk("auto-aof-rewrite-min-size") +
             bulk("64mb") + bulk("timeout") + bulk("0")},
        {{"CONFIG", "GET", "*ZZ*"}, "*2\r\n" + bulk("*ZZ*") + kEmptyBulk},
    };
    run_table(c, cases);
    ASSERT_NO_FATAL_FAILURE(use_protocol3(c));
    // The pairs stay a flat array in protocol 3 as well, not the map type that protocol offers.
    EXPECT_EQ(c.cmd({"CONFIG", "GET", "timeout"}), "*2\r\n" + bulk("timeout") + bulk("0"));
}

TEST_F(AdminCommands, ConfigGetStarAnswersTheWholeTable) {
    // Each row yields two elements, its name and its value, so the array header is twice the row
    // count.
    std::string expected = "*" + std::to_string(2 * tolve::kConfigRows) + "\r\n";
    // Built from the table itself, so a new row needs no edit here. It also requires the text in
    // the maxmemory row to equal the limit that GET reports.
    for (const tolve::config_entry &row : tolve::s_config) expected += bulk(row.name) + bulk(row.value);
    EXPECT_EQ(c.cmd({"CONFIG", "GET", "*"}), expected);
}

TEST_F(AdminCommands, ConfigSet) {
    const std::string kBadLimit =
        err("invalid memory limit for 'maxmemory': give bytes, or a number followed by kb, mb or gb");
    const std::string kSmallLimit = err("memory limit below 1mb for 'maxmemory': use 0 for no limit");
    auto limit_is = [](const std::string &bytes) { return "*2\r\n" + bulk("maxmemory") + bulk(bytes); };
    // The exchanges build on each other, so their order matters. 1572864 bytes are 1.5 MiB and
    // round down to 1048576; 3GB is 3221225472, which does not fit in 32 bits; 1023kb is 1047552,
    // just under the smallest limit. The GET after the refused values shows that none of them
    // moved the limit.
    const exchange cases[] = {
        {{"CONFIG", "SET", "maxmemory", "2097152"}, kOk},
        {{"CONFIG", "GET", "maxmemory"}, limit_is("2097152")},
        // Suffixes in any case; whole MiB are kept, and GET shows the limit in force.
        {{"CONFIG", "SET", "maxmemory", "100mb"}, kOk},
        {{"CONFIG", "GET", "maxmemory"}, limit_is("104857600")},
        {{"CONFIG", "SET", "maxmemory", "3GB"}, kOk},
        {{"CONFIG", "GET", "maxmemory"}, limit_is("3221225472")},
        {{"CONFIG", "SET", "maxmemory", "2048Kb"}, kOk},
        {{"CONFIG", "GET", "maxmemory"}, limit_is("2097152")},
        {{"CONFIG", "SET", "maxmemory", "1572864"}, kOk},
        {{"CONFIG", "GET", "maxmemory"}, limit_is("1048576")},
        // Values that used to pass for success: refused, the limit stays.
        {{"CONFIG", "SET", "maxmemory", "100"}, kSmallLimit},
        {{"CONFIG", "SET", "maxmemory", "1023kb"}, kSmallLimit},
        {{"CONFIG", "SET", "maxmemory", "-5"}, kBadLimit},
        {{"CONFIG", "SET", "maxmemory", "2mib"}, kBadLimit},
        {{"CONFIG", "SET", "maxmemory", "1.5mb"}, kBadLimit},
        {{"CONFIG", "SET", "maxmemory", "mb"}, kBadLimit},
        {{"CONFIG", "SET", "maxmemory", ""}, kBadLimit},
        {{"CONFIG", "GET", "maxmemory"}, limit_is("1048576")},
        // The rows the start arguments decide cannot be set.
        {{"CONFIG", "SET", "requirepass", "secret"}, err("Unsupported CONFIG parameter: requirepass")},
        {{"CONFIG", "SET", "AppendOnly", "yes"}, err("Unsupported CONFIG parameter: appendonly")},
        {{"CONFIG", "GET", "requirepass", "appendonly"},
         "*4\r\n" + bulk("requirepass") + kEmptyBulk + bulk("appendonly") + bulk("no")},
        // Pairs apply in order up to the first refused one.
        {{"CONFIG", "SET", "timeout", "5", "nosuch", "1"},
         err("Invalid parameter or number of arguments for CONFIG SET")},
        {{"CONFIG", "SET", "timeout", "6", "maxmemory", "5"}, kSmallLimit},
        {{"CONFIG", "GET", "timeout"}, "*2\r\n" + bulk("timeout") + bulk("6")},
        {{"CONFIG", "SET", "timeout"}, kOk},  // an odd last word is ignored
        {{"CONFIG", "SET", "TCP-KEEPALIVE", "60", "loglevel", "warning"}, kOk},
        {{"CONFIG", "GET", "tcp-keepalive", "loglevel"},
         "*4\r\n" + bulk("tcp-keepalive") + bulk("60") + bulk("loglevel") + bulk("warning")},
        {{"CONFIG", "SET", "maxmemory-policy", "noeviction"}, kOk},
    };
    run_table(c, cases);
    // INFO must show the limit and policy that CONFIG SET left behind, so both commands are held
    // to the same state.
    auto info = info_map(c);
    EXPECT_EQ(info["maxmemory"], "1048576");
    EXPECT_EQ(info["maxmemory_human"], "1.00M");
    EXPECT_EQ(info["maxmemory_policy"], "noeviction");
    // The refused password does not guard the server.
    TestClient fresh(server.port());
    EXPECT_EQ(fresh.cmd({"SET", "k", "v"}), kOk);

    // A value read back can always be set again, and 0 removes the limit.
    const std::string read_back = c.cmd({"CONFIG", "GET", "maxmemory"});
    EXPECT_EQ(c.cmd({"CONFIG", "SET", "maxmemory", "1048576"}), kOk);
    EXPECT_EQ(c.cmd({"CONFIG", "GET", "maxmemory"}), read_back);
    EXPECT_EQ(c.cmd({"CONFIG", "SET", "maxmemory", "0"}), kOk);
    EXPECT_EQ(info_map(c)["maxmemory"], "0");
    // 2^63 - 1 bytes would be about 2^43 MiB. The limit stops at 2147483647 MiB, the largest
    // signed 32-bit number, instead of losing its upper bits.
    EXPECT_EQ(c.cmd({"CONFIG", "SET", "maxmemory", "9223372036854775807"}), kOk);  // clamped, not wrapped
    EXPECT_EQ(info_map(c)["maxmemory_human"], "2147483647.00M");
    // Here multiplying by the suffix would already overflow 64 bits, so the clamp has to hold for
    // the scaled value too.
    EXPECT_EQ(c.cmd({"CONFIG", "SET", "maxmemory", "9223372036854775807gb"}), kOk);
    EXPECT_EQ(info_map(c)["maxmemory_human"], "2147483647.00M");

    const std::string long_value(300, 'v');
    // A value longer than the row can hold is accepted and cut without an error: the first 255 of
    // the 300 characters are kept.
    EXPECT_EQ(c.cmd({"CONFIG", "SET", "dir", long_value}), kOk);
    EXPECT_EQ(c.cmd({"CONFIG", "GET", "dir"}), "*2\r\n" + bulk("dir") + bulk(long_value.substr(0, 255)));
}

TEST_F(AdminCommands, ConfigResetstat) {
    ASSERT_EQ(c.cmd({"SET", "k", "v"}), kOk);
    ASSERT_EQ(c.cmd({"GET", "k"}), bulk("v"));
    ASSERT_EQ(c.cmd({"GET", "nope"}), kNil2);
    EXPECT_EQ(c.cmd({"CONFIG", "RESETSTAT", "ignored"}), kOk);
    auto info = info_map(c);
    // The one command is this INFO, counted before it builds its report. RESETSTAT was counted
    // before it ran as well, so it cleared itself along with the rest.
    EXPECT_EQ(info["total_commands_processed"], "1");
    EXPECT_EQ(info["keyspace_hits"], "0");
    EXPECT_EQ(info["keyspace_misses"], "0");
    EXPECT_EQ(info["instantaneous_ops_per_sec"], "0");
    // The connection count is not among the statistics that are cleared, and neither are the keys
    // below: c connected once and is still counted.
    EXPECT_EQ(info["total_connections_received"], "1");
    EXPECT_EQ(info["db0"], "keys=1,expires=0,avg_ttl=0");
}

// Evictions and expirations are counted where they happen, whichever path
// removes the key, and CONFIG RESETSTAT starts them again from 0.
TEST_F(AdminCommands, InfoCountsEvictionsAndExpirations) {
    ASSERT_EQ(c.cmd({"CONFIG", "SET", "maxmemory", "1mb"}), kOk);
    // Three values are 921600 bytes, below the limit of 1048576; a fourth would make 1228800. From
    // the fourth SET on, each new key pushes out one old key, so eight SETs leave three keys and
    // five evictions.
    const std::string value(300 * 1024, 'v');  // three fit under the limit
    for (int i = 0; i < 8; ++i) ASSERT_EQ(c.cmd({"SET", "big" + std::to_string(i), value}), kOk);
    auto info = info_map(c);
    EXPECT_EQ(info["db0"], "keys=3,expires=0,avg_ttl=0");
    EXPECT_EQ(info["evicted_keys"], "5");
    // Lifts the limit so that the small keys set below cannot cause evictions and disturb the
    // count of 5.
    ASSERT_EQ(c.cmd({"CONFIG", "SET", "maxmemory", "0"}), kOk);

    test_clock clock{tolve::current_time_ms()};  // from here on, expiries run on the test's time
    ASSERT_EQ(c.cmd({"SET", "lazy", "v", "PX", "1"}), kOk);
    ASSERT_EQ(c.cmd({"SET", "swept", "v", "PX", "1"}), kOk);
    clock.advance(5);
    EXPECT_EQ(c.cmd({"GET", "lazy"}), kNil2);  // removed on contact, or already by the sweep
    // No command touches "swept", so its removal depends on the server's background pass, which
    // runs at its own pace. Hence the polling, although the test controls the clock.
    EXPECT_TRUE(eventually([&] { return info_map(c)["expired_keys"] == "2"; }));  // the sweep took "swept"
    info = info_map(c);
    EXPECT_EQ(info["expired_keys"], "2");
    EXPECT_EQ(info["evicted_keys"], "5");

    // "big7" was written last, so eviction by least recent use has kept it and the DEL finds it.
    ASSERT_EQ(c.cmd({"DEL", "big7"}), integer(1));  // a deletion is neither
    ASSERT_EQ(c.cmd({"CONFIG", "RESETSTAT"}), kOk);
    info = info_map(c);
    EXPECT_EQ(info["expired_keys"], "0");
    EXPECT_EQ(info["evicted_keys"], "0");
    ASSERT_EQ(c.cmd({"SET", "again", "v", "PX", "1"}), kOk);
    clock.advance(5);
    EXPECT_EQ(c.cmd({"GET", "again"}), kNil2);
    // Starting from 0 again, the count is 1 and not 3, whether the GET or the sweep removed the
    // key.
    EXPECT_EQ(info_map(c)["expired_keys"], "1");
}

// The keys_by_kind line follows the commands that create keys, change
// their kind and remove them.
TEST_F(AdminCommands, InfoCountsKeysByKind) {
    // Each step starts from the keys the previous one left. Commands that overwrite a key of
    // another kind must lower one count and raise another: RENAME puts the list over the sorted
    // set "z", and SUNIONSTORE turns the string "s" into a set. LPOP takes both elements of "z",
    // and the emptied list disappears as a key.
    const struct {
        std::vector<std::string> command;
        const char *by_kind;
    } steps[] = {
        {{"SET", "s", "v"}, "string=1,list=0,hash=0,set=0,zset=0"},
        {{"RPUSH", "l", "a", "b"}, "string=1,list=1,hash=0,set=0,zset=0"},
        {{"HSET", "h", "f", "v"}, "string=1,list=1,hash=1,set=0,zset=0"},
        {{"SADD", "t", "m"}, "string=1,list=1,hash=1,set=1,zset=0"},
        {{"ZADD", "z", "1", "m"}, "string=1,list=1,hash=1,set=1,zset=1"},
        {{"SET", "h", "now a string"}, "string=2,list=1,hash=0,set=1,zset=1"},
        {{"RENAME", "l", "z"}, "string=2,list=1,hash=0,set=1,zset=0"},
        {{"COPY", "t", "t2"}, "string=2,list=1,hash=0,set=2,zset=0"},
        {{"LPOP", "z", "2"}, "string=2,list=0,hash=0,set=2,zset=0"},
        {{"SUNIONSTORE", "s", "t", "t2"}, "string=1,list=0,hash=0,set=3,zset=0"},
        {{"DEL", "t"}, "string=1,list=0,hash=0,set=2,zset=0"},
        {{"FLUSHALL"}, "string=0,list=0,hash=0,set=0,zset=0"},
    };
    for (const auto &step : steps) {
        // The reply is not checked here; a command that failed would show up as a wrong count in
        // the next line.
        c.cmd(step.command);
        EXPECT_EQ(info_map(c)["keys_by_kind"], step.by_kind) << describe(step.command);
    }
}

TEST_F(AdminCommands, ObjectSubcommands) {
    // One key of each kind is created first, then asked for its encoding name. Further words after
    // the key are ignored, a missing key gives nil and not an error, and an unknown subcommand is
    // a syntax error even though the key exists.
    const exchange cases[] = {
        {{"OBJECT", "ENCODING"}, wrong_args("object")},
        {{"SET", "s", "v"}, kOk},
        {{"RPUSH", "l", "x"}, integer(1)},
        {{"HSET", "h", "f", "v"}, integer(1)},
        {{"SADD", "t", "m"}, integer(1)},
        {{"ZADD", "z", "1", "m"}, integer(1)},
        {{"OBJECT", "ENCODING", "s"}, "+embstr\r\n"},
        {{"OBJECT", "encoding", "l"}, "+quicklist\r\n"},
        {{"OBJECT", "ENCODING", "h"}, "+listpack\r\n"},
        {{"OBJECT", "ENCODING", "t"}, "+listpack\r\n"},
        {{"OBJECT", "ENCODING", "z", "extra"}, "+listpack\r\n"},
        {{"OBJECT", "ENCODING", "nope"}, kNil2},
        {{"OBJECT", "REFCOUNT", "s"}, integer(1)},
        {{"OBJECT", "REFCOUNT", "nope"}, kNil2},
        {{"OBJECT", "IDLETIME", "nope"}, kNil2},
        {{"OBJECT", "FREQ", "s"}, err("syntax error")},
    };
    run_table(c, cases);
    ASSERT_NO_FATAL_FAILURE(use_protocol3(c));
    // Nil is written differently in protocol 3, so the missing key is asked for again after the
    // switch.
    EXPECT_EQ(c.cmd({"OBJECT", "ENCODING", "nope"}), kNil3);
    EXPECT_EQ(c.cmd({"OBJECT", "REFCOUNT", "nope"}), kNil3);
}

TEST_F(AdminCommands, ObjectIdletimeAfterAnIdleSecond) {
    test_clock clock{tolve::current_time_ms()};
    ASSERT_EQ(c.cmd({"SET", "k", "v"}), kOk);
    // Idle time is reported in whole seconds, rounded down: 1150 ms give 1. Moving the test's
    // clock avoids a real wait and keeps the result independent of the machine's load.
    clock.advance(1150);
    EXPECT_EQ(c.cmd({"OBJECT", "IDLETIME", "k"}), integer(1));
    EXPECT_EQ(c.cmd({"OBJECT", "IDLETIME", "k"}), integer(0));  // the last ask was an access
}

TEST_F(AdminCommands, SaveWaitShutdown) {
    const long long before = std::time(nullptr);
    const long long lastsave = int_of(c.cmd({"LASTSAVE"}));
    EXPECT_GE(lastsave, before);  // without a log: the current time
    EXPECT_LE(lastsave, std::time(nullptr));
    // WAIT answers 0 at once whatever its arguments are, even none or words that are not numbers.
    // The PING after both SHUTDOWN forms shows that the connection survived the refusals.
    const exchange cases[] = {
        {{"SAVE"}, kOk},
        {{"BGSAVE", "SCHEDULE"}, kOk},
        {{"WAIT", "1", "1000"}, integer(0)},
        {{"WAIT"}, integer(0)},
        {{"WAIT", "x", "y", "z"}, integer(0)},
        {{"SHUTDOWN"}, err("SHUTDOWN is not available: the host program controls the server")},
        {{"SHUTDOWN", "NOSAVE"}, err("SHUTDOWN is not available: the host program controls the server")},
        {{"PING"}, "+PONG\r\n"},
    };
    run_table(c, cases);
    // The PING only proves that the connection is served; this asks the server object itself.
    EXPECT_TRUE(server.running());
}

TEST(AdminWithLog, InfoAndLastsaveFollowTheLog) {
    ConfigTableGuard config_guard;
    // Declared before the server so that the directory holding its log outlives it.
    TempDir dir;
    // A limit of 0 means no limit, which INFO reports as 0 and 0.00M. The third option names the
    // command log and so turns logging on.
    TestServer server(ServerOptions{"", 0, dir.file("cmd.log")});
    TestClient c(server.port());
    const long long before = std::time(nullptr);
    ASSERT_EQ(c.cmd({"SET", "k", "v"}), kOk);
    auto info = info_map(c);
    EXPECT_EQ(info["aof_enabled"], "1");
    EXPECT_EQ(info["aof_last_write_status"], "ok");
    EXPECT_EQ(info["maxmemory"], "0");
    EXPECT_EQ(info["maxmemory_human"], "0.00M");
    const long long lastsave = int_of(c.cmd({"LASTSAVE"}));
    // Both bounds are whole seconds, so the SET and the LASTSAVE may fall within the same one;
    // strict comparisons would fail then.
    EXPECT_GE(lastsave, before);
    EXPECT_LE(lastsave, std::time(nullptr));
    EXPECT_EQ(c.cmd({"BGSAVE"}), kOk);
    // BGSAVE must not move the time backwards. An equal value is fine, as both calls usually
    // happen within one second.
    EXPECT_GE(int_of(c.cmd({"LASTSAVE"})), lastsave);
}

static long long realtime_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Drops the nanoseconds, leaving the whole seconds that TIME gives as its first element.
    return now.tv_sec;
}

TEST_F(AdminCommands, TimeIsTheClock) {
    for (bool proto3 : {false, true}) {
        if (proto3) {
            ASSERT_NO_FATAL_FAILURE(use_protocol3(c));
        }
        // time() reads the coarse clock, which may lag the one TIME reads by
        // a tick, so both bounds come from the same clock as the server's.
        const long long before = realtime_seconds();
        // A connection of its own, parsed into elements; switching c to protocol 3 does not carry
        // over to it. The raw reply read through c below is what covers the second protocol.
        tolve_test::client structured(server.port());
        const tolve_test::reply r = structured.cmd({"TIME"});
        ASSERT_EQ(r.kind, '*');
        ASSERT_EQ(r.elems.size(), 2u);
        EXPECT_EQ(r.elems[0].kind, '$');
        EXPECT_GE(std::stoll(r.elems[0].str), before);
        EXPECT_LE(std::stoll(r.elems[0].str), realtime_seconds());
        // The second element holds the microseconds within the current second, so it stays below
        // one million.
        EXPECT_LT(std::stoll(r.elems[1].str), 1000000);
        const std::string raw = c.cmd({"TIME"});
        EXPECT_TRUE(raw.starts_with("*2\r\n$")) << raw;
    }
    EXPECT_EQ(c.cmd({"TIME", "now"}), wrong_args("time"));
}

// The slow-command log's settings belong to the process, like the CONFIG
// table; each test puts the defaults back.
class SlowlogTest : public AdminCommands {
  protected:
    // A derived destructor runs before the base fixture's members are destroyed, so the server is
    // still up and the lock is needed. Without this reset, a threshold or length set by one test
    // would reach the next one in the same process.
    ~SlowlogTest() override {
        tolve::server_lock lock(tolve::s_mutex);
        tolve::slowlog_set_slower_than(tolve::kSlowlogDefaultSlowerThanUs);
        tolve::slowlog_set_max_len_locked(tolve::kSlowlogDefaultMaxLen);
        tolve::slowlog_reset_locked();
    }
    // A second connection whose replies arrive parsed, for walking nested entries. Its own
    // commands are logged as well and count in the expected sizes below.
    tolve_test::client log_reader{server.port()};
};

TEST_F(SlowlogTest, SettingsAndErrors) {
    // "+007" is stored as the number it means and read back as 7. For SLOWLOG GET, -1 is the
    // lowest count allowed. Near the end the threshold rises to 60 seconds before the RESET, so
    // neither the RESET nor the LEN after it leaves an entry and the log reads empty.
    const exchange cases[] = {
        {{"CONFIG", "GET", "slowlog-*"},
         "*4\r\n" + bulk("slowlog-log-slower-than") + bulk("10000") + bulk("slowlog-max-len") + bulk("128")},
        {{"CONFIG", "SET", "slowlog-log-slower-than", "abc"},
         err("invalid value for 'slowlog-log-slower-than': give a whole number of microseconds (negative: log "
             "nothing)")},
        {{"CONFIG", "SET", "slowlog-max-len", "-1"},
         err("invalid value for 'slowlog-max-len': give a whole number of at least 0")},
        {{"CONFIG", "SET", "slowlog-max-len", "+007"}, kOk},
        {{"CONFIG", "GET", "slowlog-max-len"}, "*2\r\n" + bulk("slowlog-max-len") + bulk("7")},
        {{"SLOWLOG"}, wrong_args("slowlog")},
        {{"SLOWLOG", "FOO"}, err("unknown subcommand 'FOO'. Try SLOWLOG HELP.")},
        {{"SLOWLOG", "GET", "x"}, kNotInteger},
        {{"SLOWLOG", "GET", "-2"}, err("count should be greater than or equal to -1")},
        {{"SLOWLOG", "GET", "1", "2"}, wrong_args("slowlog|get")},
        {{"SLOWLOG", "HELP"},
         "*4\r\n" + bulk("SLOWLOG GET [<count>]") + bulk("SLOWLOG LEN") + bulk("SLOWLOG RESET") + bulk("SLOWLOG HELP")},
        // No command here takes a minute, however loaded the machine.
        {{"CONFIG", "SET", "slowlog-log-slower-than", "60000000"}, kOk},
        {{"SLOWLOG", "RESET"}, kOk},
        {{"SLOWLOG", "LEN"}, integer(0)},
        {{"SLOWLOG", "GET"}, "*0\r\n"},
    };
    run_table(c, cases);
}

// With a threshold of 0 every command is logged once it ran, newest first,
// with its arguments (long ones cut), the client's address and name.
TEST_F(SlowlogTest, LogsCommandsNewestFirst) {
    ASSERT_EQ(c.cmd({"CONFIG", "SET", "slowlog-log-slower-than", "0"}), kOk);
    ASSERT_EQ(c.cmd({"CLIENT", "SETNAME", "app"}), kOk);
    // Clears the entries of the setup commands. A command is logged after it ran, so the RESET
    // empties the log first and then becomes its first entry.
    ASSERT_EQ(c.cmd({"SLOWLOG", "RESET"}), kOk);
    const long long before = std::time(nullptr);
    std::vector<std::string> wide{"RPUSH", "l"};
    for (int i = 0; i < 40; ++i) wide.push_back("e");
    ASSERT_EQ(c.cmd(wide), integer(40));
    ASSERT_EQ(c.cmd({"SET", "k", std::string(200, 'v')}), kOk);
    // The LEN reports the log as it stood before its own entry was added.
    EXPECT_EQ(c.cmd({"SLOWLOG", "LEN"}), integer(3));  // RESET itself, RPUSH, SET

    const tolve_test::reply all = log_reader.cmd({"SLOWLOG", "GET", "-1"});
    // Newest first, the entries are LEN, SET, RPUSH and RESET at positions 0 to 3; the indexes
    // below follow from that.
    ASSERT_EQ(all.elems.size(), 4u) << all.text();  // and the LEN
    const tolve_test::reply &set = all.elems[1];
    // The six fields are the id, the time in seconds, the duration, the arguments, the client's
    // address and its name.
    ASSERT_EQ(set.elems.size(), 6u);
    EXPECT_EQ(std::stoll(set.elems[0].str), std::stoll(all.elems[2].elems[0].str) + 1);  // ids count up
    EXPECT_GE(std::stoll(set.elems[1].str), before);
    EXPECT_GE(std::stoll(set.elems[2].str), 0);
    // Of a 200-character argument the first 128 are kept, and the note gives the remaining 72.
    EXPECT_EQ(set.elems[3].text(), "[SET,k," + std::string(128, 'v') + "... (72 more bytes)]");
    const std::string info = c.cmd({"CLIENT", "INFO"});
    // Takes the text between "addr=" and the next space from CLIENT INFO on c, the connection that
    // sent the SET. This command is logged too and counts in the size checked below.
    const size_t addr = info.find("addr=") + 5;
    EXPECT_EQ(set.elems[4].str, info.substr(addr, info.find(' ', addr) - addr));
    EXPECT_EQ(set.elems[5].str, "app");
    const tolve_test::reply &rpush = all.elems[2];
    // The RPUSH has 42 words with its name and key. An entry holds at most 32 elements, so 31
    // words are kept and the last element stands for the other 11.
    ASSERT_EQ(rpush.elems[3].elems.size(), 32u);
    EXPECT_EQ(rpush.elems[3].elems[31].str, "... (11 more arguments)");
    EXPECT_EQ(all.elems[3].elems[3].text(), "[SLOWLOG,RESET]");

    EXPECT_EQ(log_reader.cmd({"SLOWLOG", "GET", "2"}).elems.size(), 2u);
    // The seven are the four entries seen above, the GET with -1, the CLIENT INFO and the GET with
    // 2; this GET is not logged until it has answered.
    EXPECT_EQ(log_reader.cmd({"SLOWLOG", "GET"}).elems.size(), 7u);  // and two GETs, one LEN
    // A shorter log drops the oldest entries at once.
    ASSERT_EQ(c.cmd({"CONFIG", "SET", "slowlog-max-len", "2"}), kOk);
    // The CONFIG SET that shortened the log is logged after it ran, and it too must push out an
    // older entry for the length to stay 2.
    EXPECT_EQ(c.cmd({"SLOWLOG", "LEN"}), integer(2));
    // A negative threshold logs nothing.
    ASSERT_EQ(c.cmd({"CONFIG", "SET", "slowlog-log-slower-than", "-1"}), kOk);
    // With logging off, the RESET leaves no entry of its own, so the LEN below can expect 0 and
    // not 1.
    ASSERT_EQ(c.cmd({"SLOWLOG", "RESET"}), kOk);
    // The five characters are the reply's length header, enough to show that the GET found the
    // 200-byte value.
    ASSERT_EQ(c.cmd({"GET", "k"}).substr(0, 5), "$200\r");
    EXPECT_EQ(c.cmd({"SLOWLOG", "LEN"}), integer(0));
    // Queueing runs no command, and the commands EXEC runs are timed as the
    // EXEC: the log shows the transaction as its client sent it.
    ASSERT_EQ(c.cmd({"CONFIG", "SET", "slowlog-log-slower-than", "0"}), kOk);
    // The length was still 2 from above, too short for the three entries expected at the end.
    ASSERT_EQ(c.cmd({"CONFIG", "SET", "slowlog-max-len", "10"}), kOk);
    ASSERT_EQ(c.cmd({"SLOWLOG", "RESET"}), kOk);
    ASSERT_EQ(c.cmd({"MULTI"}), kOk);
    ASSERT_EQ(c.cmd({"INCR", "n"}), "+QUEUED\r\n");
    ASSERT_EQ(c.cmd({"EXEC"}), "*1\r\n:1\r\n");
    const tolve_test::reply after_exec = log_reader.cmd({"SLOWLOG", "GET"});
    // RESET, MULTI and EXEC make the three. The INCR appears neither when it was queued nor when
    // EXEC ran it, although it took effect and returned 1.
    ASSERT_EQ(after_exec.elems.size(), 3u) << after_exec.text();
    EXPECT_EQ(after_exec.elems[0].elems[3].text(), "[EXEC]");
    EXPECT_EQ(after_exec.elems[1].elems[3].text(), "[MULTI]");
}

}  // namespace

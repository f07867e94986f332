// Protocol fuzzer: a live server (ASan+UBSan in the test build) is driven by
// grammar-aware random commands of every family, pipelined over many
// connections, with byte mutations and dropped connections, and the command
// log it wrote is replayed at the end.
//
// What it checks: every byte the server sends is a well-formed reply frame
// (or one HTTP answer, when a mutation made a request look like HTTP), the
// server never cuts a reply short, it still answers after the storm, and its
// log replays. The sanitizers catch memory and arithmetic faults on the way.
//
// The run is seeded and bounded. make test runs a few seconds; a longer run:
//   TOLVE_PROTOCOL_FUZZ_SECONDS=600 TOLVE_PROTOCOL_FUZZ_SEED=7
//   build/debug/tests/integration_protocol_fuzz
// (or make fuzz-protocol FUZZ_SECONDS=600). A failure prints the seed and the
// bytes sent on the connection concerned.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "test_client.h"
#include "test_server.h"

namespace tolve::test {
namespace {

// ---- grammar -------------------------------------------------------------------
//
// One line per command form. Tokens are separated by spaces; a token is a
// choice of alternatives separated by '|', an alternative a sequence of parts
// joined by ':'. A part in lower case names a pool below, anything else is a
// literal word. A suffix '?' makes the token optional, '*' repeats it zero to
// four times, '+' one to four times.
constexpr std::string_view kGrammar[] = {
    // strings and bits
    "SET k v EX:i|PX:i|EXAT:i|PXAT:i|KEEPTTL? NX|XX? GET?",
    "GET k",
    "MGET k+",
    "MSET k:v+",
    "MSETNX k:v+",
    "SETNX k v",
    "SETEX k i v",
    "PSETEX k i v",
    "APPEND k v",
    "STRLEN k",
    "GETSET k v",
    "GETDEL k",
    "GETEX k EX:i|PX:i|EXAT:i|PXAT:i|PERSIST?",
    "INCR k",
    "INCRBY k i",
    "DECR k",
    "DECRBY k i",
    "INCRBYFLOAT k d",
    "GETRANGE k i i",
    "SUBSTR k i i",
    "SETRANGE k i v",
    "SETBIT k i 0|1|2",
    "GETBIT k i",
    "BITCOUNT k i:i? BIT|BYTE?",
    "BITPOS k 0|1 i? i? BIT|BYTE?",
    // keys
    "DEL k+",
    "EXISTS k+",
    "TTL k",
    "PTTL k",
    "EXPIRE k i NX|XX|GT|LT?",
    "PEXPIRE k i NX|XX|GT|LT?",
    "EXPIREAT k i",
    "PEXPIREAT k i",
    "PERSIST k",
    "TYPE k",
    "KEYS p",
    "SCAN i MATCH:p? COUNT:i?",
    "RENAME k k",
    "RENAMENX k k",
    "COPY k k REPLACE? DB:i?",
    "RANDOMKEY",
    "DBSIZE",
    // lists
    "LPUSH k v+",
    "RPUSH k v+",
    "LPUSHX k v+",
    "RPUSHX k v+",
    "LLEN k",
    "LPOP k i?",
    "RPOP k i?",
    "LRANGE k i i",
    "LINDEX k i",
    "LSET k i v",
    "LREM k i v",
    "LPOS k v RANK:i? COUNT:i? MAXLEN:i?",
    "LMPOP n k+ LEFT|RIGHT COUNT:i?",
    "BLPOP k+ t",
    "BRPOP k+ t",
    "LINSERT k BEFORE|AFTER v v",
    // hashes
    "HSET k f:v+",
    "HMSET k f:v+",
    "HGET k f",
    "HMGET k f+",
    "HDEL k f+",
    "HLEN k",
    "HEXISTS k f",
    "HGETALL k",
    "HKEYS k",
    "HVALS k",
    "HSTRLEN k f",
    "HINCRBY k f i",
    "HINCRBYFLOAT k f d",
    "HSCAN k i COUNT:i?",
    // sets
    "SADD k m+",
    "SREM k m+",
    "SCARD k",
    "SISMEMBER k m",
    "SMEMBERS k",
    "SMOVE k k m",
    "SRANDMEMBER k i?",
    "SDIFF k+",
    "SINTER k+",
    "SUNION k+",
    "SDIFFSTORE k k+",
    "SINTERSTORE k k+",
    "SUNIONSTORE k k+",
    "SSCAN k i COUNT:i?",
    "SPOP k i?",
    "SINTERCARD n k+ LIMIT:i?",
    // sorted sets
    "ZADD k NX|XX? GT|LT? CH? INCR? d:m+",
    "ZREM k m+",
    "ZSCORE k m",
    "ZINCRBY k d m",
    "ZCARD k",
    "ZRANK k m WITHSCORE?",
    "ZREVRANK k m WITHSCORE?",
    "ZRANGE k i i WITHSCORES?",
    "ZREVRANGE k i i WITHSCORES?",
    "ZRANGEBYSCORE k s s WITHSCORES? LIMIT:i:i?",
    "ZREVRANGEBYSCORE k s s WITHSCORES? LIMIT:i:i?",
    "ZCOUNT k s s",
    "ZSCAN k i COUNT:i?",
    "ZPOPMIN k i?",
    "ZPOPMAX k i?",
    "ZREMRANGEBYSCORE k s s",
    "ZREMRANGEBYRANK k i i",
    "ZRANGESTORE k k i|s i|s BYSCORE? REV? LIMIT:i:i?",
    "ZRANDMEMBER k i? WITHSCORES?",
    "ZMSCORE k m+",
    "ZRANGE k i|s|l i|s|l BYSCORE|BYLEX? REV? LIMIT:i:i? WITHSCORES?",
    "ZRANGEBYLEX k l l LIMIT:i:i?",
    "ZREVRANGEBYLEX k l l LIMIT:i:i?",
    "ZLEXCOUNT k l l",
    "ZREMRANGEBYLEX k l l",
    "ZRANGESTORE k k i|l i|l BYLEX REV? LIMIT:i:i?",
    "ZUNION n k+ WEIGHTS:d:d? AGGREGATE:SUM|AGGREGATE:MIN|AGGREGATE:MAX? WITHSCORES?",
    "ZINTER n k+ WEIGHTS:d:d? AGGREGATE:SUM|AGGREGATE:MIN|AGGREGATE:MAX? WITHSCORES?",
    "ZDIFF n k+ WITHSCORES?",
    "ZUNIONSTORE k n k+ WEIGHTS:d:d? AGGREGATE:SUM|AGGREGATE:MAX?",
    "ZINTERSTORE k n k+ WEIGHTS:d:d? AGGREGATE:MIN?",
    "ZDIFFSTORE k n k+",
    "ZINTERCARD n k+ LIMIT:i?",
    "ZMPOP n k+ MIN|MAX COUNT:i?",
    "BZPOPMIN k+ t",
    "BZPOPMAX k+ t",
    "BZMPOP t n k+ MIN|MAX COUNT:i?",
    // publish/subscribe
    "SUBSCRIBE c+",
    "UNSUBSCRIBE c*",
    "PSUBSCRIBE p+",
    "PUNSUBSCRIBE p*",
    "PUBLISH c v",
    "PUBSUB CHANNELS|NUMSUB|NUMPAT c*",
    // administration
    "INFO w?",
    "CONFIG GET w",
    "CONFIG SET maxmemory:1048576|maxmemory:67108864|timeout:i",
    "OBJECT w k",
    "LASTSAVE",
    "WAIT i i",
    "SAVE",
    "BGSAVE",
    "SHUTDOWN",
    // connection and transactions
    "PING v?",
    "ECHO v",
    "AUTH v v?",
    "SELECT i",
    "RESET",
    "HELLO 2|3|i? AUTH:v:v? SETNAME:v?",
    "COMMAND COUNT|DOCS?",
    "CLIENT ID|INFO|LIST|GETNAME|HELP|SETNAME:v|KILL:v",
    "MULTI",
    "EXEC",
    "DISCARD",
    // rare on purpose: each appears once among the forms above
    "FLUSHDB",
    "FLUSHALL",
    "QUIT",
};

struct pool {
    char name;
    std::vector<std::string> values;
};

const std::vector<pool> kPools = {
    {'k', {"k0", "k1", "k2", "k3", "k4", "k5", "k6", std::string("k\0\r\n", 4)}},
    {'v',
     {"", "v", "1", "-1", "3.5", "a b", std::string(1000, 'x'), std::string("\0\r\n\xff", 4), "*", "ch0", "pw",
      "default"}},
    {'m', {"a", "b", "c", "", std::string("\0m", 2), "1"}},
    {'f', {"f", "g", "h", ""}},
    {'l', {"-", "+", "[a", "(b", "[", "(", "a", "", "--", std::string("[\0m", 3)}},
    {'i',
     {"0",
      "1",
      "-1",
      "2",
      "5",
      "-5",
      "10",
      "100",
      "4294967296",
      "-4294967297",
      "2147483647",
      "9223372036854775807",
      "-9223372036854775808",
      "922337203685477580",
      "-922337203685477581",
      "abc",
      "1.5",
      "",
      "+3",
      "007"}},
    {'d', {"1", "-1", "1.5", "inf", "-inf", "+inf", "nan", "1e308", "-1e308", "abc", "0x10", " 7"}},
    {'s', {"-inf", "+inf", "(1", "[2", "0", "5", "(", "x", "(-inf", "1e308"}},
    {'n', {"1", "2", "3", "0", "-1", "9223372036854775807", "-9223372036854775808"}},
    {'t', {"0.01", "0.02", "0", "-1", "x", "0.05", "9223372036854775807"}},
    {'c', {"ch0", "ch1", "ch2", ""}},
    {'p', {"ch*", "*", "c?0", "[x", "k*", ""}},
    {'w', {"maxmemory", "*", "server", "memory", "ENCODING", "FREQ", "requirepass", "stats"}},
};

// ---- random requests -----------------------------------------------------------

class request_maker {
  public:
    explicit request_maker(uint64_t seed) : rng_(seed) {
        for (std::string_view line : kGrammar) forms_.push_back(split(line, ' '));
    }

    std::vector<std::string> command() {
        const std::vector<std::string_view> &form = forms_[pick(forms_.size())];
        std::vector<std::string> args;
        args.emplace_back(respell(form[0]));
        for (size_t t = 1; t < form.size(); ++t) emit_token(form[t], args);
        // Now and then an argument too few or too many.
        if (chance(3) && args.size() > 1) args.pop_back();
        if (chance(3)) args.push_back(value_of('v'));
        return args;
    }

    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < size_t(percent); }
    std::mt19937_64 &rng() { return rng_; }

  private:
    static std::vector<std::string_view> split(std::string_view s, char sep) {
        std::vector<std::string_view> out;
        while (true) {
            const size_t at = s.find(sep);
            out.push_back(s.substr(0, at));
            if (at == std::string_view::npos) return out;
            s.remove_prefix(at + 1);
        }
    }

    std::string value_of(char kind) {
        for (const pool &p : kPools)
            if (p.name == kind) return p.values[pick(p.values.size())];
        return std::string(1, kind);
    }

    // Command names in any case, as clients may send them.
    std::string respell(std::string_view name) {
        std::string out(name);
        if (chance(20))
            for (char &ch : out) ch = char(chance(50) ? std::tolower(ch) : ch);
        return out;
    }

    void emit_token(std::string_view token, std::vector<std::string> &args) {
        int min = 1, max = 1;
        if (token.ends_with('?')) min = 0;
        if (token.ends_with('*')) min = 0, max = 4;
        if (token.ends_with('+')) max = 4;
        if (min == 0 || max > 1) token.remove_suffix(1);
        const int times = min + int(pick(size_t(max - min + 1)));
        const std::vector<std::string_view> choices = split(token, '|');
        for (int i = 0; i < times; ++i) {
            for (std::string_view part : split(choices[pick(choices.size())], ':')) {
                const bool is_pool = part.size() == 1 && part[0] >= 'a' && part[0] <= 'z';
                args.push_back(is_pool ? value_of(part[0]) : respell(part));
            }
        }
    }

    std::mt19937_64 rng_;
    std::vector<std::vector<std::string_view>> forms_;
};

// Multi-bulk, or now and then the inline form when the arguments allow it.
std::string encode(request_maker &maker, const std::vector<std::string> &args) {
    bool inline_ok = maker.chance(10);
    for (const std::string &a : args)
        inline_ok = inline_ok && !a.empty() && a.find_first_of(std::string(" \r\n\0", 4)) == std::string::npos;
    if (!inline_ok) return encode_request(args);
    std::string line;
    for (const std::string &a : args) line += (line.empty() ? "" : " ") + a;
    return line + (maker.chance(50) ? "\r\n" : "\n");
}

// Flips, cuts, inserts or repeats bytes of a pipeline.
void mutate(request_maker &maker, std::string &bytes) {
    const int rounds = 1 + int(maker.pick(3));
    for (int r = 0; r < rounds && !bytes.empty(); ++r) {
        const size_t at = maker.pick(bytes.size());
        switch (maker.pick(5)) {
            case 0:
                bytes[at] = char(maker.pick(256));
                break;
            case 1:
                bytes.erase(at, 1 + maker.pick(16));
                break;
            case 2:
                bytes.insert(at, std::string(1 + maker.pick(8), char(maker.pick(256))));
                break;
            case 3:
                bytes.insert(at, bytes.substr(at, 1 + maker.pick(32)));
                break;
            default:
                bytes.resize(at);
                break;
        }
    }
}

// ---- connections ---------------------------------------------------------------

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

struct connection {
    int fd = -1;
    std::string out;       // bytes still to send
    std::string in;        // bytes received, not yet checked as frames
    std::string sent_log;  // the last bytes sent, for a failure message
    bool http = false;     // an HTTP answer came: the rest is not frames
    bool server_closed = false;
};

// Checks the frames at the front of c.in; false with a message when the
// bytes are not a reply.
bool check_frames(connection &c, std::string *problem) {
    while (!c.in.empty() && !c.http) {
        if (c.in.starts_with("HTTP/1.1 ")) {
            c.http = true;
            break;
        }
        const long long n = frame_length(c.in);
        if (n < 0) {
            *problem = "malformed reply bytes: " + c.in.substr(0, 200);
            return false;
        }
        if (n == 0) break;
        c.in.erase(0, size_t(n));
    }
    return true;
}

// Sends and receives what the sockets allow within wait_ms.
void pump(std::vector<connection> &conns, int wait_ms) {
    std::vector<pollfd> pfds;
    for (const connection &c : conns) pfds.push_back({c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    if (::poll(pfds.data(), pfds.size(), wait_ms) <= 0) return;
    char buf[65536];
    for (size_t i = 0; i < conns.size(); ++i) {
        connection &c = conns[i];
        if (c.fd < 0 || c.server_closed) continue;
        if ((pfds[i].revents & POLLOUT) != 0 && !c.out.empty()) {
            const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n > 0) c.out.erase(0, size_t(n));
            if (n < 0 && errno != EAGAIN && errno != EINTR) c.out.clear();
        }
        if ((pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) c.in.append(buf, size_t(n));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) c.server_closed = true;
        }
    }
}

uint64_t env_number(const char *name, uint64_t fallback) {
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

struct fuzz_totals {
    uint64_t commands = 0;
    uint64_t mutated = 0;
    uint64_t dropped = 0;
    uint64_t closed_by_server = 0;
};

// Run against an open server and against one with the password "pw" (half
// of its connections log in first; the others meet the login gate).
class ProtocolFuzz : public ::testing::TestWithParam<const char *> {};

TEST_P(ProtocolFuzz, RandomPipelinesOfEveryFamilyLeaveTheServerSound) {
    const std::string password = GetParam();
    const uint64_t seed = env_number("TOLVE_PROTOCOL_FUZZ_SEED", 20261224);
    const uint64_t seconds = env_number("TOLVE_PROTOCOL_FUZZ_SECONDS", 3);
    const uint64_t max_commands = env_number("TOLVE_PROTOCOL_FUZZ_COMMANDS", 50000000);
    SCOPED_TRACE("seed " + std::to_string(seed));
    constexpr size_t kConnections = 16;

    TempDir dir;
    const std::string log = dir.file("fuzz.log");
    // A memory limit keeps huge offsets and counts from turning into huge
    // allocations; eviction and refusals get their share of traffic too.
    TestServer server({.password = password, .maxmemory_mb = 64, .log_path = log});
    ASSERT_TRUE(server.running());

    request_maker maker(seed);
    std::vector<connection> conns(kConnections);
    fuzz_totals totals;
    std::string problem;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

    // Ends a connection: the server must not have cut a reply short.
    auto finish = [&](connection &c) {
        if (c.fd >= 0) ::close(c.fd);
        const bool cut = c.server_closed && !c.http && !c.in.empty();
        if (cut && problem.empty()) problem = "reply cut short: " + c.in.substr(0, 200);
        totals.closed_by_server += c.server_closed ? 1 : 0;
        c = connection{};
    };

    while (problem.empty() && totals.commands < max_commands && std::chrono::steady_clock::now() < deadline) {
        connection &c = conns[maker.pick(conns.size())];
        if (c.fd < 0) {
            c.fd = connect_to(server.port());
            if (!password.empty() && maker.chance(50)) c.out = encode_request({"AUTH", password});
        }
        ASSERT_GE(c.fd, 0);
        if (c.server_closed || (c.out.empty() && maker.chance(2))) {
            totals.dropped += c.server_closed ? 0 : 1;
            finish(c);
            continue;
        }
        if (c.out.size() < 65536) {
            std::string pipeline;
            const size_t n = 1 + maker.pick(16);
            for (size_t i = 0; i < n; ++i) pipeline += encode(maker, maker.command());
            totals.commands += n;
            if (maker.chance(5)) {
                mutate(maker, pipeline);
                ++totals.mutated;
            }
            c.sent_log += pipeline;
            if (c.sent_log.size() > 4096) c.sent_log.erase(0, c.sent_log.size() - 4096);
            c.out += pipeline;
        }
        pump(conns, 0);
        for (connection &each : conns)
            if (problem.empty() && !check_frames(each, &problem)) problem += "\nafter sending: " + each.sent_log;
    }
    // Let the last replies arrive, then hang up everywhere.
    for (int round = 0; round < 20 && problem.empty(); ++round) {
        pump(conns, 10);
        for (connection &each : conns)
            if (problem.empty() && !check_frames(each, &problem)) problem += "\nafter sending: " + each.sent_log;
    }
    for (connection &each : conns) {
        each.server_closed = false;  // still receiving when we hang up is no fault
        finish(each);
    }
    EXPECT_EQ(problem, "");
    std::printf(
        "protocol fuzz: seed %llu, %llu commands, %llu mutated pipelines, %llu dropped, %llu closed by "
        "the server\n",
        static_cast<unsigned long long>(seed), static_cast<unsigned long long>(totals.commands),
        static_cast<unsigned long long>(totals.mutated), static_cast<unsigned long long>(totals.dropped),
        static_cast<unsigned long long>(totals.closed_by_server));

    const auto log_in = [&password](TestClient &c) {
        if (!password.empty()) {
            EXPECT_EQ(c.cmd({"AUTH", password}), "+OK\r\n");
        }
    };
    {
        TestClient after(server.port());
        log_in(after);
        EXPECT_EQ(after.cmd({"PING"}), "+PONG\r\n");
        EXPECT_EQ(after.cmd({"DBSIZE"}).substr(0, 1), ":");
    }
    // Whatever the storm wrote to the log must replay.
    ASSERT_TRUE(server.restart());
    TestClient after(server.port());
    log_in(after);
    EXPECT_EQ(after.cmd({"PING"}), "+PONG\r\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, ProtocolFuzz, ::testing::Values("", "pw"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(*info.param == '\0' ? "Open" : "WithPassword");
                         });

}  // namespace
}  // namespace tolve::test

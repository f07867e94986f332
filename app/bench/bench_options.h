// Command-line options of tolve-bench.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tolve::bench {

enum class wire_protocol { davu, memcached };
enum class key_order { random, sequential };

struct bench_options {
    std::string host = "127.0.0.1";
    int port = 6379;
    int conns = 50;
    int threads = 1;
    int pipeline = 1;           // requests in flight per connection
    int64_t requests = 100000;  // count bound; 0 = none (time bound only)
    double seconds = 60;        // time bound of the measured run
    int64_t keyspace = 100000;  // keys are key_prefix + [0, keyspace)
    int value_size = 32;
    bool prefill = false;  // write every key once before measuring
    int set_ratio = 1;     // SET:GET mix when no command is given
    int get_ratio = 10;
    std::vector<std::string> commands;  // templates, used round-robin
    std::string password;
    wire_protocol protocol = wire_protocol::davu;
    int davu_version = 2;  // 3: HELLO 3 on every connection first
    key_order order = key_order::random;
    std::string key_prefix = "key:";
    uint64_t seed = 1;
    bool quiet = false;  // no progress line on stderr
    bool json = false;   // summary as one JSON object on stdout
};

extern const char *const kBenchUsage;

// Fills opt from argv. Returns nothing to go on, or the exit code to leave
// with (0 after --help, 2 after a bad option, with a message on err).
std::optional<int> parse_bench_options(int argc, const char *const *argv, bench_options &opt, std::ostream &out,
                                       std::ostream &err);

}  // namespace tolve::bench

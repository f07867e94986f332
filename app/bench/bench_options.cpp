/*
 * Turns the command line into a filled bench_options, or into an exit code that ends the program
 * before any load runs. The parser walks argv once: plain switches are handled on the spot, and an
 * option with a value is split into name and value, looked up in a table and handed to a setter
 * that checks the range. Rules that involve several options wait until the loop is done, so the
 * order of options on the command line does not matter to them. After an error, opt may already
 * hold the options read before it.
 */
#include "bench_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace tolve::bench {

// The defaults quoted here are plain text, not taken from bench_options, so a changed default has
// to be changed in both places.
const char *const kBenchUsage =
    "Usage: tolve-bench [options]\n"
    "\n"
    "Load generator for Tolve (and memcached): keeps --pipeline requests in flight on each of\n"
    "--conns connections, checks every reply, and prints throughput and latency percentiles.\n"
    "A run ends after --requests replies or --seconds, whichever comes first.\n"
    "\n"
    "Options (\"--name value\" or \"--name=value\"):\n"
    "  --host ADDR          server address (default 127.0.0.1)\n"
    "  --port N             server port (default 6379)\n"
    "  --conns N            connections (default 50)\n"
    "  --threads N          client threads sharing the connections (default 1)\n"
    "  --pipeline N         requests in flight per connection (default 1)\n"
    "  --requests N         replies to collect (default 100000; 0 = no count bound)\n"
    "  --seconds S          time bound of the run (default 60; given alone, it is the only bound)\n"
    "  --keyspace N         keys are <prefix>0 .. <prefix>N-1 (default 100000)\n"
    "  --key-prefix TEXT    key prefix (default \"key:\")\n"
    "  --key-order random|sequential\n"
    "                       random keys (default) or each key in turn, once per pass\n"
    "  --value-size N       bytes of every value written, and of every value a GET of the mix\n"
    "                       must return (default 32)\n"
    "  --prefill            write every key once before the measured run\n"
    "  --ratio SET:GET      mix of SET and GET requests (default 1:10)\n"
    "  --command \"...\"      run this command instead of the SET/GET mix; may be repeated\n"
    "                       (used round-robin). Words are split at spaces, \"double quotes\"\n"
    "                       group words; __key__ is the request's key, __val__ the value,\n"
    "                       __rand__ a random number below --keyspace\n"
    "  --password TEXT      send AUTH first on every connection\n"
    "  --protocol davu|memcached\n"
    "                       wire protocol (default davu); memcached runs the SET/GET mix as\n"
    "                       text-protocol set and get\n"
    "  --davu-version 2|3   DAVU protocol version; 3 sends HELLO 3 first (default 2)\n"
    "  --seed N             seed of the key and value draws (default 1)\n"
    "  --quiet              no progress line on stderr\n"
    "  --json               print the summary as one JSON object\n"
    "  --help               print this text and exit\n"
    "\n"
    "Exit status: 0 when every reply was as expected, 1 when any request failed or no reply\n"
    "came, 2 for bad options.\n";

namespace {

// The whole text must be one number in [min, max]. from_chars takes no leading space or plus sign
// and reports overflow through ec, and the end check refuses trailing bytes, so "10x" fails. out
// keeps its old value on failure.
template <typename T>
bool parse_number(std::string_view text, T min, T max, T &out) {
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
    out = v;
    return true;
}

bool parse_seconds(std::string_view text, double &out) {
    // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
    std::string copy(text);
    char *end = nullptr;
    double v = std::strtod(copy.c_str(), &end);
    // strtod also accepts "inf" and "nan". NaN would slip through both range comparisons, as they
    // are false for it, so isfinite has to catch it. The upper bound is one day.
    if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(v) || v <= 0 || v > 86400) return false;
    out = v;
    return true;
}

// For "1:10" the colon is at index 1, giving set 1 and get 10. "1:2:3" fails because "2:3" is not
// a whole number. Neither output is written until both halves have passed.
bool parse_ratio(std::string_view text, int &set, int &get) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    int s = 0, g = 0;
    if (!parse_number(text.substr(0, colon), 0, 1000000, s) || !parse_number(text.substr(colon + 1), 0, 1000000, g))
        return false;
    // Either side may be 0 for a pure GET or pure SET load, but 0:0 would leave no request to
    // choose.
    if (s + g == 0) return false;
    set = s;
    get = g;
    return true;
}

// Applies one option that takes a value; false when the value is bad.
bool apply_value(std::string_view name, std::string_view value, bench_options &opt, bool &requests_given,
                 bool &seconds_given) {
    // The comma expressions store first and then yield the result, so an empty host is stored and
    // still refused.
    if (name == "--host") return opt.host = value, !value.empty();
    if (name == "--port") return parse_number(value, 1, 65535, opt.port);
    if (name == "--conns") return parse_number(value, 1, 100000, opt.conns);
    if (name == "--threads") return parse_number(value, 1, 1024, opt.threads);
    if (name == "--pipeline") return parse_number(value, 1, 100000, opt.pipeline);
    // Half of INT64_MAX leaves headroom for the shared request counter, which runs past the limit
    // when the last claims come in.
    if (name == "--requests")
        return requests_given = true, parse_number<int64_t>(value, 0, INT64_MAX / 2, opt.requests);
    if (name == "--seconds") return seconds_given = true, parse_seconds(value, opt.seconds);
    if (name == "--keyspace") return parse_number<int64_t>(value, 1, int64_t(1) << 48, opt.keyspace);
    if (name == "--key-prefix") return opt.key_prefix = value, true;
    if (name == "--value-size") return parse_number(value, 0, 512 << 20, opt.value_size);
    if (name == "--ratio") return parse_ratio(value, opt.set_ratio, opt.get_ratio);
    // Repeated commands add up, while a repeated single-value option overwrites the earlier one.
    if (name == "--command") return opt.commands.emplace_back(value), !value.empty();
    if (name == "--password") return opt.password = value, true;
    if (name == "--seed") return parse_number<uint64_t>(value, 0, UINT64_MAX, opt.seed);
    if (name == "--davu-version") return parse_number(value, 2, 3, opt.davu_version);
    if (name == "--protocol") {
        if (value == "davu") return opt.protocol = wire_protocol::davu, true;
        if (value == "memcached") return opt.protocol = wire_protocol::memcached, true;
        return false;
    }
    if (name == "--key-order") {
        if (value == "random") return opt.order = key_order::random, true;
        if (value == "sequential") return opt.order = key_order::sequential, true;
        return false;
    }
    return false;
}

// A new option with a value needs an entry here and a branch in apply_value. Without the entry it
// is reported as unknown; without the branch any value for it is reported as invalid.
constexpr std::string_view kValueOptions[] = {
    "--host",     "--port",     "--conns",        "--threads",    "--pipeline",  "--requests",
    "--seconds",  "--keyspace", "--key-prefix",   "--value-size", "--ratio",     "--command",
    "--password", "--seed",     "--davu-version", "--protocol",   "--key-order",
};

bool takes_value(std::string_view name) {
    for (std::string_view known : kValueOptions)
        if (name == known) return true;
    return false;
}

}  // namespace

std::optional<int> parse_bench_options(int argc, const char *const *argv, bench_options &opt, std::ostream &out,
                                       std::ostream &err) {
    bool requests_given = false, seconds_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            out << kBenchUsage;
            return 0;
        }
        if (arg == "--prefill") {
            opt.prefill = true;
            continue;
        }
        if (arg == "--quiet") {
            opt.quiet = true;
            continue;
        }
        if (arg == "--json") {
            opt.json = true;
            continue;
        }
        std::string_view name = arg, value;
        bool inline_value = false;
        // The split is at the first equals sign, so "--key-prefix=a=b" gives the value "a=b".
        // Without one, the next argument is the value, even if it starts with dashes.
        if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        } else if (i + 1 < argc) {
            value = argv[i + 1];
        }
        // Checked before the missing value, so an unknown name at the end of the line is reported
        // as unknown.
        if (!takes_value(name)) {
            err << "tolve-bench: unknown option " << name << "\n" << kBenchUsage;
            return 2;
        }
        if (!inline_value && i + 1 >= argc) {
            err << "tolve-bench: " << name << " needs a value\n";
            return 2;
        }
        if (!apply_value(name, value, opt, requests_given, seconds_given)) {
            err << "tolve-bench: invalid value for " << name << ": " << value << "\n";
            return 2;
        }
        // Skips the argument that was used as the value.
        if (!inline_value) ++i;
    }
    // The default count would otherwise end a run early that was given a time bound alone.
    if (seconds_given && !requests_given) opt.requests = 0;
    // Connections are dealt out to threads in turn, so a surplus thread would have none to drive.
    if (opt.threads > opt.conns) opt.threads = opt.conns;
    if (opt.protocol == wire_protocol::memcached && !opt.commands.empty()) {
        err << "tolve-bench: --command needs --protocol davu (memcached runs the SET/GET mix)\n";
        return 2;
    }
    // Reserves 20 bytes for the key number after the prefix, so a prefix of 230 bytes passes and
    // one of 231 does not.
    if (opt.protocol == wire_protocol::memcached && opt.key_prefix.size() + 20 > 250) {
        err << "tolve-bench: memcached keys are at most 250 bytes\n";
        return 2;
    }
    return std::nullopt;
}

}  // namespace tolve::bench

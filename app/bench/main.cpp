// tolve-bench: the project's load generator. Drives a Tolve server (DAVU
// protocol) or memcached (text protocol) with a fixed mix of requests on
// many connections, checks every reply and reports throughput and latency.
#include <cstdio>
#include <iostream>
#include <string>

#include "bench_options.h"
#include "load_runner.h"
#include "workload.h"

namespace {

using namespace tolve::bench;

// Prefill gets its own, generous time bound: it must finish for the
// measured GETs to hit, and it is not what is measured.
constexpr double kPrefillSeconds = 600;

// Commands replace the mix, so the ratio is shown when there are none. Two commands appear as
// "first | second".
std::string describe_load(const bench_options &opt) {
    std::string what;
    if (!opt.commands.empty()) {
        for (const std::string &c : opt.commands) what += (what.empty() ? "" : " | ") + c;
    } else {
        what = "SET:GET " + std::to_string(opt.set_ratio) + ":" + std::to_string(opt.get_ratio);
    }
    return what;
}

// Goes to stderr so that stdout holds just the summary, which matters when --json output is piped
// on. The casts fit the counts to %lld on platforms where int64_t is a plain long.
void print_progress(const char *phase, double elapsed, int64_t completed, int64_t errors) {
    std::fprintf(stderr, "tolve-bench: %s %.0f s: %lld replies, %.0f/s, %lld errors\n", phase, elapsed,
                 (long long)completed, elapsed > 0 ? double(completed) / elapsed : 0.0, (long long)errors);
}

std::string json_escape(const std::string &text) {
    std::string out;
    // With a signed char, bytes from 0x80 up would be negative and be taken for control
    // characters; as unsigned they pass through unchanged.
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += char(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += char(ch);
        }
    }
    return out;
}

// 1500000 ns gives 1.5.
double ms(uint64_t ns) { return double(ns) / 1e6; }

void print_summary(const bench_options &opt, const run_stats &s) {
    // 100000 replies in 2.5 s give 40000 per second. Without any reply the elapsed time can be 0,
    // and the guard then reports a rate of 0.
    double rate = s.elapsed_s > 0 ? double(s.completed) / s.elapsed_s : 0;
    const latency_histogram &l = s.latency;
    if (opt.json) {
        std::printf(
            "{\"load\":\"%s\",\"protocol\":\"%s\",\"conns\":%d,\"threads\":%d,\"pipeline\":%d,"
            "\"completed\":%lld,\"elapsed_s\":%.6f,\"ops_per_sec\":%.1f,\"errors\":%lld,\"misses\":%lld,"
            "\"failed_connections\":%lld,\"timed_out\":%s,\"p50_ms\":%.4f,\"p99_ms\":%.4f,\"p999_ms\":%.4f,"
            "\"max_ms\":%.4f,\"first_error\":\"%s\"}\n",
            json_escape(describe_load(opt)).c_str(), opt.protocol == wire_protocol::davu ? "davu" : "memcached",
            opt.conns, opt.threads, opt.pipeline, (long long)s.completed, s.elapsed_s, rate, (long long)s.errors,
            (long long)s.misses, (long long)s.failed_connections, s.timed_out ? "true" : "false",
            ms(l.percentile_ns(0.50)), ms(l.percentile_ns(0.99)), ms(l.percentile_ns(0.999)), ms(l.max_ns()),
            json_escape(s.first_error).c_str());
        return;
    }
    std::printf("load:        %s, %d connections x pipeline %d, %d thread(s), %s\n", describe_load(opt).c_str(),
                opt.conns, opt.pipeline, opt.threads,
                opt.protocol == wire_protocol::davu ? (opt.davu_version == 3 ? "DAVU 3" : "DAVU 2") : "memcached");
    std::printf("replies:     %lld in %.3f s%s\n", (long long)s.completed, s.elapsed_s,
                s.timed_out ? " (stopped by the time bound)" : "");
    std::printf("throughput:  %.0f ops/s\n", rate);
    std::printf("errors:      %lld (misses %lld, failed connections %lld)\n", (long long)s.errors, (long long)s.misses,
                (long long)s.failed_connections);
    std::printf("latency ms:  p50 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", ms(l.percentile_ns(0.50)),
                ms(l.percentile_ns(0.99)), ms(l.percentile_ns(0.999)), ms(l.max_ns()));
    if (!s.first_error.empty()) std::printf("first error: %s\n", s.first_error.c_str());
}

// Writes every key once (SET, sequential keys) so the measured GETs hit.
bool prefill(const bench_options &opt) {
    // Works on a copy, so the measured run keeps its own mix. Key prefix, value size and keyspace
    // carry over unchanged, which makes the keys and value lengths match what the later GETs ask
    // for and check.
    bench_options fill = opt;
    // Left in place, the commands would run instead of the SET mix.
    fill.commands.clear();
    fill.set_ratio = 1;
    fill.get_ratio = 0;
    fill.order = key_order::sequential;
    // A measured run with pipeline 1 would make the prefill of a large keyspace needlessly slow; a
    // deeper pipeline from the options is kept.
    fill.pipeline = std::max(opt.pipeline, 16);
    workload w;
    std::string error;
    if (!w.setup(fill, error)) return false;
    run_stats stats;
    progress_fn progress;
    if (!opt.quiet) progress = [](double t, int64_t done, int64_t errs) { print_progress("prefill", t, done, errs); };
    // The count bound equals the keyspace, so the sequential order makes exactly one pass over the
    // keys.
    if (!run_load(w, {opt.keyspace, kPrefillSeconds}, progress, stats, error)) {
        std::fprintf(stderr, "tolve-bench: prefill: %s\n", error.c_str());
        return false;
    }
    // completed includes error replies, so a full count alone does not prove that the keys were
    // written. A count below the keyspace means that the time bound struck or connections were
    // lost.
    if (stats.completed < opt.keyspace || stats.errors > 0 || stats.failed_connections > 0) {
        std::fprintf(stderr, "tolve-bench: prefill wrote %lld of %lld keys (%lld errors)%s%s\n",
                     (long long)stats.completed, (long long)opt.keyspace, (long long)stats.errors,
                     stats.first_error.empty() ? "" : ": ", stats.first_error.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bench_options opt;
    // Tests whether a code is present, not its value: --help gives 0 and must still end the
    // program here.
    if (auto code = parse_bench_options(argc, argv, opt, std::cout, std::cerr)) return *code;
    workload w;
    std::string error;
    // Done before the prefill, so a load that cannot be set up ends with the status for bad
    // options before any connection is opened.
    if (!w.setup(opt, error)) {
        std::fprintf(stderr, "tolve-bench: %s\n", error.c_str());
        return 2;
    }
    if (opt.prefill && !prefill(opt)) return 1;
    run_stats stats;
    progress_fn progress;
    if (!opt.quiet) progress = [](double t, int64_t done, int64_t errs) { print_progress("run", t, done, errs); };
    // A request count of 0 means no count bound, leaving the time bound to end the run.
    if (!run_load(w, {opt.requests, opt.seconds}, progress, stats, error)) {
        std::fprintf(stderr, "tolve-bench: %s\n", error.c_str());
        return 1;
    }
    print_summary(opt, stats);
    // Misses and a stop by the time bound do not count as failure. At least one reply is required,
    // so a run that got no answer at all is not reported as a success.
    bool clean = stats.completed > 0 && stats.errors == 0 && stats.failed_connections == 0;
    return clean ? 0 : 1;
}

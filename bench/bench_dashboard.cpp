// What the dashboard costs the server: the time one answer of each of its
// JSON routes holds s_mutex, at 10^3 and 10^6 keys. The figures route reads
// counters only, so its cost must not grow with the keyspace; the key
// browser's routes are bounded by their page sizes.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host/dashboard.h"
#include "keyspace/keyspace.h"
#include "server/client.h"
#include "server/slowlog.h"
#include "server/state.h"
#include "server/stats.h"

namespace {

// A keyspace of the benchmark's own as the server's, of every kind, kept
// for the whole run: building 10^6 keys takes longer than measuring.
dict *keyspace_of(int64_t keys) {
    static int64_t built = -1;
    tolve::server_lock lock(tolve::s_mutex);
    if (built == keys) return tolve::s_dict;
    if (tolve::s_dict != nullptr) dict_destroy(tolve::s_dict);
    tolve::s_dict = dict_create(0);
    dict *d = tolve::s_dict;
    const std::string_view member[] = {"member"};
    for (int64_t i = 0; i < keys; ++i) {
        const std::string key = "key:" + std::to_string(i);
        switch (i % 5) {
            case 0:
                tolve::string_set(d, key, "value", 0);
                break;
            case 1:
                tolve::list_push(d, key, tolve::list_end::tail, "element");
                break;
            case 2:
                tolve::hash_set(d, key, "field", "value");
                break;
            case 3:
                tolve::set_add(d, key, member);
                break;
            default:
                tolve::zset_add(d, key, 0, "member", 1.0);
                break;
        }
    }
    built = keys;
    return d;
}

// The slow log full of the longest entries it keeps: 128 commands of 32
// arguments of 128 bytes (what a cut argument keeps).
void fill_slowlog() {
    tolve::server_lock lock(tolve::s_mutex);
    tolve::slowlog_reset_locked();
    tolve::client c{};
    c.fd = -1;
    std::vector<std::string> args(tolve::kSlowlogMaxArgs, std::string(tolve::kSlowlogMaxArgBytes, 'a'));
    std::vector<std::string_view> views(args.begin(), args.end());
    for (size_t i = 0; i < tolve::kDashboardSlowlogEntries; ++i) tolve::slowlog_add_locked(&c, views, 20000);
}

void BM_DashboardData(benchmark::State &state) {
    keyspace_of(state.range(0));
    if (state.range(1) != 0) {
        fill_slowlog();
    } else {
        tolve::server_lock lock(tolve::s_mutex);
        tolve::slowlog_reset_locked();
    }
    size_t bytes = 0;
    for (auto _ : state) {
        tolve::server_lock lock(tolve::s_mutex);
        const std::string body = tolve::dashboard_data_json_locked();
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["answer_bytes"] = double(bytes);
}
BENCHMARK(BM_DashboardData)
    ->ArgNames({"keys", "full_slowlog"})
    ->Args({1000, 0})
    ->Args({1000000, 0})
    ->Args({1000000, 1});

// The resident size read from /proc, which the figures include: most of an
// answer's cost when the slow log is empty.
void BM_ProcessRss(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(tolve::process_rss_bytes());
}
BENCHMARK(BM_ProcessRss);

// A page's steady refresh: the slow log is full, and the page already has
// every entry (slowlog_after names the newest).
void BM_DashboardDataSlowlogSeen(benchmark::State &state) {
    keyspace_of(1000000);
    fill_slowlog();
    uint64_t newest = 0;
    {
        tolve::server_lock lock(tolve::s_mutex);
        newest = tolve::slowlog_entries_locked().front().id;
    }
    for (auto _ : state) {
        tolve::server_lock lock(tolve::s_mutex);
        benchmark::DoNotOptimize(tolve::dashboard_data_json_locked(newest));
    }
}
BENCHMARK(BM_DashboardDataSlowlogSeen);

// The first page of all keys, and a page of a pattern that matches nothing
// (it looks at the most records a page may).
void BM_DashboardScanPage(benchmark::State &state) {
    keyspace_of(state.range(0));
    const std::string pattern = state.range(1) != 0 ? "nothing:*" : "*";
    for (auto _ : state) {
        tolve::server_lock lock(tolve::s_mutex);
        benchmark::DoNotOptimize(tolve::dashboard_scan_json_locked(pattern, 0));
    }
}
BENCHMARK(BM_DashboardScanPage)->ArgNames({"keys", "rare_pattern"})->Args({1000000, 0})->Args({1000000, 1});

// One page (1000 fields) of a hash of 5000 fields among 10^6 keys.
void BM_DashboardKeyHashPage(benchmark::State &state) {
    dict *d = keyspace_of(1000000);
    {
        tolve::server_lock lock(tolve::s_mutex);
        for (int i = 0; i < 5000; ++i) tolve::hash_set(d, "big", "field:" + std::to_string(i), "some value");
    }
    for (auto _ : state) {
        tolve::server_lock lock(tolve::s_mutex);
        benchmark::DoNotOptimize(tolve::dashboard_key_json_locked("big", 0));
    }
}
BENCHMARK(BM_DashboardKeyHashPage);

}  // namespace

BENCHMARK_MAIN();

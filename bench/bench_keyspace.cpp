// Keyspace engine throughput: set, get and delete of string keys, and the
// expiry sweep, each against a store already holding 10^3, 10^5 or 10^6 keys.
//
// Each timed iteration does one operation, so the per-iteration time is the
// cost of that operation at the given store size.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstring>

#include "keyspace/keyspace.h"

namespace {

// Writes "key:<i>" into buf and returns its length.
size_t key_name(char (&buf)[32], uint64_t i) {
    std::memcpy(buf, "key:", 4);
    return static_cast<size_t>(std::to_chars(buf + 4, buf + sizeof buf, i).ptr - buf);
}

std::string_view key_view(char (&buf)[32], uint64_t i) { return {buf, key_name(buf, i)}; }

void sizes(benchmark::internal::Benchmark *b) { b->Arg(1000)->Arg(100000)->Arg(1000000); }

constexpr char kValue[] = "a value of thirty-two bytes.....";
constexpr uint64_t kValueLen = sizeof kValue - 1;

dict *filled_store(uint64_t n) {
    dict *d = dict_create(0);
    char buf[32];
    for (uint64_t i = 0; i < n; ++i) tolve::dict_set_string(d, key_view(buf, i), kValue, kValueLen, 0);
    return d;
}

// Runs op on the keys of a store of state.range(0) keys, one key per timed
// iteration, in turn.
template <typename Op>
void over_keys(benchmark::State &state, Op op) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    dict *d = filled_store(n);
    char buf[32];
    uint64_t i = 0;
    for (auto _ : state) {
        op(d, key_view(buf, i));
        if (++i == n) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    dict_destroy(d);
}

// Overwrites existing keys in turn.
void BM_SetExisting(benchmark::State &state) {
    over_keys(state, [](dict *d, std::string_view k) {
        benchmark::DoNotOptimize(tolve::dict_set_string(d, k, kValue, kValueLen, 0));
    });
}
BENCHMARK(BM_SetExisting)->Apply(sizes);

// Reads existing keys in turn.
void BM_GetHit(benchmark::State &state) {
    over_keys(state, [](dict *d, std::string_view k) {
        uint64_t len = 0;
        benchmark::DoNotOptimize(tolve::dict_get_string(d, k, &len));
    });
}
BENCHMARK(BM_GetHit)->Apply(sizes);

// Deletes a key and creates it again: one deletion plus one creation per
// iteration, at a constant store size.
void BM_DelAndRecreate(benchmark::State &state) {
    over_keys(state, [](dict *d, std::string_view k) {
        benchmark::DoNotOptimize(tolve::dict_del(d, k));
        benchmark::DoNotOptimize(tolve::dict_set_string(d, k, kValue, kValueLen, 0));
    });
}
BENCHMARK(BM_DelAndRecreate)->Apply(sizes);

// One sweep over a store where every key carries an expiry and none is due:
// the sweep must cost nothing like a walk of the table.
void BM_SweepNoneExpired(benchmark::State &state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    dict *d = filled_store(n);
    char buf[32];
    for (uint64_t i = 0; i < n; ++i) tolve::dict_expire_ms(d, key_view(buf, i), 3'600'000 + static_cast<int64_t>(i));
    for (auto _ : state) dict_cleanup_expired(d);
    state.SetItemsProcessed(state.iterations());
    dict_destroy(d);
}
BENCHMARK(BM_SweepNoneExpired)->Apply(sizes);

// One sweep over a store where no key carries an expiry.
void BM_SweepNoExpiries(benchmark::State &state) {
    dict *d = filled_store(static_cast<uint64_t>(state.range(0)));
    for (auto _ : state) dict_cleanup_expired(d);
    state.SetItemsProcessed(state.iterations());
    dict_destroy(d);
}
BENCHMARK(BM_SweepNoExpiries)->Apply(sizes);

// A sweep that removes everything: the per-key cost of removing expired keys
// (each iteration builds n expiring keys untimed, then times one sweep with
// the clock moved past every expiry).
int64_t g_sweep_now = 0;

void BM_SweepAllExpired(benchmark::State &state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    char buf[32];
    for (auto _ : state) {
        state.PauseTiming();
        dict *d = filled_store(n);
        for (uint64_t i = 0; i < n; ++i) tolve::dict_expire_ms(d, key_view(buf, i), 1 + static_cast<int64_t>(i % 97));
        g_sweep_now = current_time_ms() + 1000;
        tolve::set_test_clock([] { return g_sweep_now; });
        state.ResumeTiming();
        dict_cleanup_expired(d);
        state.PauseTiming();
        tolve::set_test_clock(nullptr);
        dict_destroy(d);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_SweepAllExpired)->Apply(sizes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

// Keyspace engine throughput: set, get and delete of string keys, and the
// expiry sweep, each against a store already holding 10^3, 10^5 or 10^6 keys;
// streams of new keys with and without a memory limit; a whole SCAN
// iteration and RANDOMKEY at 10^6 keys; and the resident memory per key.
//
// Each timed iteration does one operation, so the per-iteration time is the
// cost of that operation at the given store size (the SCAN row times one
// whole iteration).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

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
constexpr std::string_view kValueBytes(kValue, kValueLen);

dict *filled_store(uint64_t n) {
    dict *d = dict_create(0);
    char buf[32];
    for (uint64_t i = 0; i < n; ++i) tolve::string_set(d, key_view(buf, i), kValueBytes, 0);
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
    over_keys(state,
              [](dict *d, std::string_view k) { benchmark::DoNotOptimize(tolve::string_set(d, k, kValueBytes, 0)); });
}
BENCHMARK(BM_SetExisting)->Apply(sizes);

// Reads existing keys in turn.
void BM_GetHit(benchmark::State &state) {
    over_keys(state, [](dict *d, std::string_view k) { benchmark::DoNotOptimize(tolve::string_get(d, k)); });
}
BENCHMARK(BM_GetHit)->Apply(sizes);

// Deletes a key and creates it again: one deletion plus one creation per
// iteration, at a constant store size.
void BM_DelAndRecreate(benchmark::State &state) {
    over_keys(state, [](dict *d, std::string_view k) {
        benchmark::DoNotOptimize(tolve::key_delete(d, k));
        benchmark::DoNotOptimize(tolve::string_set(d, k, kValueBytes, 0));
    });
}
BENCHMARK(BM_DelAndRecreate)->Apply(sizes);

// One sweep over a store where every key carries an expiry and none is due:
// the sweep must cost nothing like a walk of the table.
void BM_SweepNoneExpired(benchmark::State &state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    dict *d = filled_store(n);
    char buf[32];
    for (uint64_t i = 0; i < n; ++i) tolve::key_expire_ms(d, key_view(buf, i), 3'600'000 + static_cast<int64_t>(i));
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
        for (uint64_t i = 0; i < n; ++i) tolve::key_expire_ms(d, key_view(buf, i), 1 + static_cast<int64_t>(i % 97));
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

// ---- streams of new keys: the limit's cost ---------------------------------------

constexpr int64_t kStreamKeys = 2'000'000;
constexpr int32_t kStreamLimitMb = 32;

// Sets kStreamKeys keys never seen before into a store that is either
// unlimited (the baseline) or already full at a 32 MiB limit, so that
// every write evicts the least recently used key.
void new_key_stream(benchmark::State &state, int32_t limit_mb) {
    dict *d = dict_create(limit_mb);
    char buf[32];
    uint64_t next = 0;
    if (limit_mb > 0) {
        const uint64_t limit = static_cast<uint64_t>(limit_mb) << 20;
        while (d->used_memory < limit) tolve::string_set(d, key_view(buf, next++), kValueBytes, 0);
    }
    const uint64_t evicted_before = tolve::evicted_keys(d);
    for (auto _ : state) tolve::string_set(d, key_view(buf, next++), kValueBytes, 0);
    state.SetItemsProcessed(state.iterations());
    state.counters["keys"] = static_cast<double>(d->count);
    state.counters["evicted"] = static_cast<double>(tolve::evicted_keys(d) - evicted_before);
    dict_destroy(d);
}

void BM_SetNewKeysUnlimited(benchmark::State &state) { new_key_stream(state, 0); }
BENCHMARK(BM_SetNewKeysUnlimited)->Iterations(kStreamKeys);

void BM_SetNewKeysAtLimit(benchmark::State &state) { new_key_stream(state, kStreamLimitMb); }
BENCHMARK(BM_SetNewKeysAtLimit)->Iterations(kStreamKeys);

// The same streams with reads mixed in (one GET of a recent key per SET):
// at the limit the eviction pass keeps meeting slots that lag behind their
// keys' access times.
void new_key_stream_with_reads(benchmark::State &state, int32_t limit_mb) {
    dict *d = dict_create(limit_mb);
    char buf[32];
    uint64_t next = 0;
    const uint64_t limit = static_cast<uint64_t>(kStreamLimitMb) << 20;
    while (d->used_memory < limit) tolve::string_set(d, key_view(buf, next++), kValueBytes, 0);
    for (auto _ : state) {
        tolve::string_set(d, key_view(buf, next++), kValueBytes, 0);
        const uint64_t recent = next - 1 - (next * 7919) % 100000;
        benchmark::DoNotOptimize(tolve::string_get(d, key_view(buf, recent)));
    }
    state.SetItemsProcessed(state.iterations());
    dict_destroy(d);
}

void BM_SetNewKeysWithReadsUnlimited(benchmark::State &state) { new_key_stream_with_reads(state, 0); }
BENCHMARK(BM_SetNewKeysWithReadsUnlimited)->Iterations(kStreamKeys);

void BM_SetNewKeysWithReadsAtLimit(benchmark::State &state) { new_key_stream_with_reads(state, kStreamLimitMb); }
BENCHMARK(BM_SetNewKeysWithReadsAtLimit)->Iterations(kStreamKeys);

// ---- walking a big store -------------------------------------------------------------

// One whole SCAN iteration with COUNT 100, cursor 0 to 0; fails the row
// unless every key came back exactly once (the store does not change).
void BM_ScanFullIteration(benchmark::State &state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    dict *d = filled_store(n);
    uint64_t calls = 0;
    for (auto _ : state) {
        uint64_t cursor = 0;
        uint64_t seen = 0;
        do {
            tolve::borrowed_blob_array keys;
            tolve::keys_scan(d, cursor, "*", 100, keys);
            seen += keys.items().size();
            ++calls;
        } while (cursor != 0);
        if (seen != n) state.SkipWithError("the iteration did not return every key");
    }
    state.counters["calls"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
    dict_destroy(d);
}
BENCHMARK(BM_ScanFullIteration)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

// One RANDOMKEY call (copy of the key included) in a store of N keys.
void BM_RandomKey(benchmark::State &state) {
    dict *d = filled_store(static_cast<uint64_t>(state.range(0)));
    for (auto _ : state) {
        char *key = nullptr;
        uint64_t len = 0;
        benchmark::DoNotOptimize(dict_randomkey(d, &key, &len));
        std::free(key);
    }
    state.SetItemsProcessed(state.iterations());
    dict_destroy(d);
}
BENCHMARK(BM_RandomKey)->Arg(1000000);

// ---- memory per key -------------------------------------------------------------------

int64_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The growth of this process's resident set while N keys like "key:0000123"
// with 32-byte values are set: records, buckets and indexes together, as the
// allocator really holds them.
void BM_ResidentBytesPerKey(benchmark::State &state) {
    const uint64_t n = static_cast<uint64_t>(state.range(0));
    char buf[32];
    for (auto _ : state) {
        malloc_trim(0);
        const int64_t before = resident_kib();
        dict *d = dict_create(0);
        for (uint64_t i = 0; i < n; ++i) {
            const int len = std::snprintf(buf, sizeof buf, "key:%07llu", static_cast<unsigned long long>(i));
            tolve::string_set(d, std::string_view(buf, static_cast<size_t>(len)), kValueBytes, 0);
        }
        const int64_t after = resident_kib();
        state.counters["bytes_per_key"] = static_cast<double>(after - before) * 1024.0 / static_cast<double>(n);
        dict_destroy(d);
    }
}
BENCHMARK(BM_ResidentBytesPerKey)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

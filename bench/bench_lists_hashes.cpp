// List and hash operations at 10^3, 10^5 and 10^6 elements.
//
// The Build benchmarks time filling one key from empty (one iteration = the
// whole fill); the others time one operation on a key already holding N
// elements, so their per-operation cost shows how it grows with N.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "tolve.h"

namespace {

// Writes the name of field i ("field:<i>") into buf and returns its length.
// Names are made on the fly, as a request buffer would hand them over, so
// the figures show the engine's own memory traffic, not a table of names.
size_t field_name(char (&buf)[32], uint64_t i) {
    std::memcpy(buf, "field:", 6);
    return static_cast<size_t>(std::to_chars(buf + 6, buf + sizeof buf, i).ptr - buf);
}

void sizes(benchmark::internal::Benchmark *b) { b->Arg(1000)->Arg(100000)->Arg(1000000); }

// ---- lists

dict *list_of(int64_t n) {
    dict *d = dict_create(0);
    for (int64_t i = 0; i < n; ++i) dict_rpush(d, "list", "element-value", 13);
    return d;
}

// Fills one list from empty with the given push (one iteration = the whole fill).
using push_fn = int64_t (*)(dict *, const char *, const char *, uint64_t);

void list_build(benchmark::State &state, push_fn push) {
    for (auto _ : state) {
        dict *d = dict_create(0);
        for (int64_t i = 0; i < state.range(0); ++i) push(d, "list", "element-value", 13);
        state.PauseTiming();
        dict_destroy(d);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ListBuildHead(benchmark::State &state) { list_build(state, dict_lpush); }
BENCHMARK(BM_ListBuildHead)->Apply(sizes)->Unit(benchmark::kMillisecond);

void BM_ListBuildTail(benchmark::State &state) { list_build(state, dict_rpush); }
BENCHMARK(BM_ListBuildTail)->Apply(sizes)->Unit(benchmark::kMillisecond);

// One push and one pop at the same end: the list keeps N elements.
template <bool Head>
void BM_ListPushPop(benchmark::State &state) {
    dict *d = list_of(state.range(0));
    uint64_t len = 0;
    for (auto _ : state) {
        (Head ? dict_lpush : dict_rpush)(d, "list", "element-value", 13);
        char *p = (Head ? dict_lpop : dict_rpop)(d, "list", &len);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    dict_destroy(d);
}
BENCHMARK_TEMPLATE(BM_ListPushPop, true)->Name("BM_ListPushPopHead")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_ListPushPop, false)->Name("BM_ListPushPopTail")->Apply(sizes);

void BM_ListIndex(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    dict *d = list_of(n);
    std::mt19937 rng(7);
    char *out = nullptr;
    uint64_t len = 0;
    for (auto _ : state) {
        dict_lindex(d, "list", static_cast<int>(rng() % static_cast<unsigned>(n)), &out, &len);
        std::free(out);
    }
    dict_destroy(d);
}
BENCHMARK(BM_ListIndex)->Apply(sizes);

// Ten elements at a random place.
void BM_ListRange10(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    dict *d = list_of(n);
    std::mt19937 rng(7);
    dict_blob *out = nullptr;
    int count = 0;
    for (auto _ : state) {
        int start = static_cast<int>(rng() % static_cast<unsigned>(n - 10));
        dict_lrange(d, "list", start, start + 9, &out, &count);
        for (int i = 0; i < count; ++i) std::free(out[i].data);
        std::free(out);
    }
    dict_destroy(d);
}
BENCHMARK(BM_ListRange10)->Apply(sizes);

// ---- hashes

void fill_hash(dict *d, int64_t n) {
    char name[32];
    for (int64_t i = 0; i < n; ++i) dict_hset(d, "hash", name, field_name(name, static_cast<uint64_t>(i)), "value", 5);
}

dict *hash_of(int64_t n) {
    dict *d = dict_create(0);
    fill_hash(d, n);
    return d;
}

void BM_HashBuild(benchmark::State &state) {
    for (auto _ : state) {
        dict *d = dict_create(0);
        fill_hash(d, state.range(0));
        state.PauseTiming();
        dict_destroy(d);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashBuild)->Apply(sizes)->Unit(benchmark::kMillisecond);

enum class hash_op { get, exists, set_existing };

template <hash_op Op>
void BM_HashField(benchmark::State &state) {
    const int64_t n = state.range(0);
    dict *d = hash_of(n);
    std::mt19937 rng(7);
    char name[32];
    for (auto _ : state) {
        size_t len = field_name(name, rng() % static_cast<uint64_t>(n));
        if constexpr (Op == hash_op::get) {
            char *out = nullptr;
            uint64_t out_len = 0;
            dict_hget(d, "hash", name, len, &out, &out_len);
            std::free(out);
        } else if constexpr (Op == hash_op::exists) {
            benchmark::DoNotOptimize(dict_hexists(d, "hash", name, len));
        } else {
            dict_hset(d, "hash", name, len, "other", 5);
        }
    }
    dict_destroy(d);
}
BENCHMARK_TEMPLATE(BM_HashField, hash_op::get)->Name("BM_HashGet")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_HashField, hash_op::exists)->Name("BM_HashExists")->Apply(sizes);
BENCHMARK_TEMPLATE(BM_HashField, hash_op::set_existing)->Name("BM_HashSetExisting")->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();

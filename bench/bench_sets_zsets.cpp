// Set and sorted-set operations at 10^3, 10^5 and 10^6 elements.
//
// The Build benchmarks time filling one key from empty (one iteration = the
// whole fill). The others time one operation on a key already holding N
// members, so their per-operation cost shows how it grows with N; the
// combination benchmarks (inter, diff, union) do O(N) work per call and
// report members per second instead.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "tolve.h"

namespace {

// Writes the name of member i ("member:<i>") into buf and returns its length.
size_t member_name(char (&buf)[32], uint64_t i) {
    std::memcpy(buf, "member:", 7);
    return static_cast<size_t>(std::to_chars(buf + 7, buf + sizeof buf, i).ptr - buf);
}

void sizes(benchmark::internal::Benchmark *b) { b->Arg(1000)->Arg(100000)->Arg(1000000); }

int sadd_one(dict *d, const char *key, uint64_t i) {
    char buf[32];
    const char *p = buf;
    uint64_t len = member_name(buf, i);
    return dict_sadd(d, key, 1, &p, &len);
}

int zadd_one(dict *d, const char *key, uint64_t i, double score, int flags = 0) {
    char buf[32];
    return dict_zadd(d, key, flags, buf, member_name(buf, i), nullptr, score);
}

// One store per size, built on first use and kept for the whole run:
// "a" holds members 0 .. N-1, "b" holds N/2 .. 3N/2-1 (half overlap), and
// "z" holds members 0 .. N-1 with score i.
dict *store_of(int64_t n) {
    static std::map<int64_t, dict *> stores;
    dict *&d = stores[n];
    if (d == nullptr) {
        d = dict_create(0);
        for (int64_t i = 0; i < n; ++i) {
            sadd_one(d, "a", static_cast<uint64_t>(i));
            sadd_one(d, "b", static_cast<uint64_t>(i + n / 2));
            zadd_one(d, "z", static_cast<uint64_t>(i), static_cast<double>(i));
        }
    }
    return d;
}

// ---- sets

void BM_SetBuild(benchmark::State &state) {
    for (auto _ : state) {
        dict *d = dict_create(0);
        for (int64_t i = 0; i < state.range(0); ++i) sadd_one(d, "set", static_cast<uint64_t>(i));
        state.PauseTiming();
        dict_destroy(d);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SetBuild)->Apply(sizes)->Unit(benchmark::kMillisecond);

void BM_SetIsMember(benchmark::State &state) {
    dict *d = store_of(state.range(0));
    std::mt19937_64 rng(1);
    char buf[32];
    for (auto _ : state) {
        uint64_t len = member_name(buf, rng() % static_cast<uint64_t>(state.range(0)));
        benchmark::DoNotOptimize(dict_sismember(d, "a", buf, len));
    }
}
BENCHMARK(BM_SetIsMember)->Apply(sizes);

// Adding a member that is already there: the membership probe of every add.
void BM_SetAddExisting(benchmark::State &state) {
    dict *d = store_of(state.range(0));
    std::mt19937_64 rng(2);
    for (auto _ : state) benchmark::DoNotOptimize(sadd_one(d, "a", rng() % static_cast<uint64_t>(state.range(0))));
}
BENCHMARK(BM_SetAddExisting)->Apply(sizes);

// One removal and one add of a random member per iteration (the member
// moves to the end, so the set keeps its size).
void BM_SetRemoveAdd(benchmark::State &state) {
    dict *d = store_of(state.range(0));
    std::mt19937_64 rng(3);
    char buf[32];
    for (auto _ : state) {
        const char *p = buf;
        uint64_t len = member_name(buf, rng() % static_cast<uint64_t>(state.range(0)));
        benchmark::DoNotOptimize(dict_srem(d, "a", 1, &p, &len));
        benchmark::DoNotOptimize(dict_sadd(d, "a", 1, &p, &len));
    }
}
BENCHMARK(BM_SetRemoveAdd)->Apply(sizes);

// Popping one random member and adding it back (so the set keeps its size).
void BM_SetPopAdd(benchmark::State &state) {
    dict *d = store_of(state.range(0));
    srandom(10);
    for (auto _ : state) {
        dict_blob *out = nullptr;
        int n = 0;
        dict_spop(d, "a", 1, &out, &n);
        const char *p = out[0].data;
        uint64_t len = out[0].len;
        benchmark::DoNotOptimize(dict_sadd(d, "a", 1, &p, &len));
        std::free(out[0].data);
        std::free(out);
    }
}
BENCHMARK(BM_SetPopAdd)->Apply(sizes);

// Ten distinct random members.
void BM_SetRandMember10(benchmark::State &state) {
    dict *d = store_of(state.range(0));
    srandom(11);
    for (auto _ : state) {
        dict_blob *out = nullptr;
        int n = 0;
        benchmark::DoNotOptimize(dict_srandmember(d, "a", 10, &out, &n));
        std::free(out);
    }
}
BENCHMARK(BM_SetRandMember10)->Apply(sizes);

// One SSCAN page of 10 from a random cursor.
void BM_SetScanPage(benchmark::State &state) {
    dict *d = store_of(state.range(0));
    std::mt19937_64 rng(12);
    for (auto _ : state) {
        uint64_t cursor = rng() % static_cast<uint64_t>(state.range(0));
        dict_blob *out = nullptr;
        int n = 0;
        benchmark::DoNotOptimize(dict_sscan(d, "a", &cursor, 10, &out, &n));
        std::free(out);
    }
}
BENCHMARK(BM_SetScanPage)->Apply(sizes);

void combination(benchmark::State &state, int (*op)(dict *, int, const char **, dict_blob **, int *)) {
    dict *d = store_of(state.range(0));
    const char *keys[] = {"a", "b"};
    for (auto _ : state) {
        dict_blob *out = nullptr;
        int n = 0;
        benchmark::DoNotOptimize(op(d, 2, keys, &out, &n));
        std::free(out);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_SetInter(benchmark::State &state) { combination(state, dict_sinter); }
void BM_SetDiff(benchmark::State &state) { combination(state, dict_sdiff); }
void BM_SetUnion(benchmark::State &state) { combination(state, dict_sunion); }
BENCHMARK(BM_SetInter)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetDiff)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetUnion)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// ---- sorted sets

void BM_ZsetBuildAscending(benchmark::State &state) {
    for (auto _ : state) {
        dict *d = dict_create(0);
        for (int64_t i = 0; i < state.range(0); ++i)
            zadd_one(d, "zset", static_cast<uint64_t>(i), static_cast<double>(i));
        state.PauseTiming();
        dict_destroy(d);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ZsetBuildAscending)->Apply(sizes)->Unit(benchmark::kMillisecond);

void BM_ZsetScore(benchmark::State &state) {
    dict *d = store_of(state.range(0));
    std::mt19937_64 rng(4);
    char buf[32];
    double score = 0;
    for (auto _ : state) {
        uint64_t len = member_name(buf, rng() % static_cast<uint64_t>(state.range(0)));
        benchmark::DoNotOptimize(dict_zscore(d, "z", buf, len, &score));
    }
}
BENCHMARK(BM_ZsetScore)->Apply(sizes);

void BM_ZsetRank(benchmark::State &state) {
    dict *d = store_of(state.range(0));
    std::mt19937_64 rng(5);
    char buf[32];
    int64_t rank = 0;
    for (auto _ : state) {
        uint64_t len = member_name(buf, rng() % static_cast<uint64_t>(state.range(0)));
        benchmark::DoNotOptimize(dict_zrank(d, "z", buf, len, 0, &rank, nullptr));
    }
}
BENCHMARK(BM_ZsetRank)->Apply(sizes);

void BM_ZsetCount(benchmark::State &state) {
    dict *d = store_of(state.range(0));
    std::mt19937_64 rng(6);
    const auto n = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        double lo = static_cast<double>(rng() % n);
        benchmark::DoNotOptimize(dict_zcount(d, "z", 0, 0, lo, lo + static_cast<double>(n / 4)));
    }
}
BENCHMARK(BM_ZsetCount)->Apply(sizes);

// Ten items from a random score, the common paging query.
void BM_ZsetRangeByScore(benchmark::State &state) {
    dict *d = store_of(state.range(0));
    std::mt19937_64 rng(7);
    const auto n = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        dict_blob *ms = nullptr;
        double *ss = nullptr;
        int count = 0;
        double lo = static_cast<double>(rng() % n);
        benchmark::DoNotOptimize(dict_zrangebyscore(d, "z", 0, 0, 0, 0, lo, 1e300, 10, &ms, &ss, &count));
        std::free(ms);
        std::free(ss);
    }
}
BENCHMARK(BM_ZsetRangeByScore)->Apply(sizes);

// Ten items by rank from a random place, highest first.
void BM_ZsetRevRange10(benchmark::State &state) {
    dict *d = store_of(state.range(0));
    std::mt19937_64 rng(13);
    for (auto _ : state) {
        auto start = static_cast<int64_t>(rng() % static_cast<uint64_t>(state.range(0)));
        dict_blob *ms = nullptr;
        double *ss = nullptr;
        int count = 0;
        benchmark::DoNotOptimize(dict_zrange(d, "z", start, start + 9, 1, 1, &ms, &ss, &count));
        std::free(ms);
        std::free(ss);
    }
}
BENCHMARK(BM_ZsetRevRange10)->Apply(sizes);

// Popping the lowest item and adding it back.
void BM_ZsetPopAdd(benchmark::State &state) {
    dict *d = store_of(state.range(0));
    for (auto _ : state) {
        dict_blob *ms = nullptr;
        double *ss = nullptr;
        int count = 0;
        dict_zpop(d, "z", 1, 0, &ms, &ss, &count);
        benchmark::DoNotOptimize(dict_zadd(d, "z", 0, ms[0].data, ms[0].len, nullptr, ss[0]));
        std::free(ms[0].data);
        std::free(ms);
        std::free(ss);
    }
}
BENCHMARK(BM_ZsetPopAdd)->Apply(sizes);

// Nudging the score of a random member a little: the member lookup and
// update path of zadd.
void BM_ZsetUpdate(benchmark::State &state) {
    dict *d = store_of(state.range(0));
    std::mt19937_64 rng(8);
    for (auto _ : state) {
        uint64_t i = rng() % static_cast<uint64_t>(state.range(0));
        benchmark::DoNotOptimize(zadd_one(d, "z", i, static_cast<double>(i) + 0.5));
        benchmark::DoNotOptimize(zadd_one(d, "z", i, static_cast<double>(i)));
    }
}
BENCHMARK(BM_ZsetUpdate)->Apply(sizes);

// Inserting a new member at a random place and removing it again.
void BM_ZsetInsertRemoveRandom(benchmark::State &state) {
    dict *d = store_of(state.range(0));
    std::mt19937_64 rng(9);
    const auto n = static_cast<uint64_t>(state.range(0));
    char buf[32];
    for (auto _ : state) {
        const char *p = buf;
        uint64_t len = member_name(buf, n + 1);
        benchmark::DoNotOptimize(dict_zadd(d, "z", 0, buf, len, nullptr, static_cast<double>(rng() % n) + 0.25));
        benchmark::DoNotOptimize(dict_zrem(d, "z", 1, &p, &len));
    }
}
BENCHMARK(BM_ZsetInsertRemoveRandom)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();

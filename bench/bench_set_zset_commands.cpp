// Cost of set and sorted-set commands through the dispatcher (no sockets):
// SADD/ZADD of one member into a collection of n, membership reads, and the
// weighing of a collection for the memory-limit refusal.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands/collections.h"
#include "server/server.h"

namespace {

using namespace tolve;

struct keyspace_scope {
    explicit keyspace_scope(int32_t maxmemory_mb) {
        server_lock lock(s_mutex);
        if (s_dict != nullptr) dict_destroy(s_dict);
        s_dict = dict_create(maxmemory_mb);
    }
    ~keyspace_scope() {
        server_lock lock(s_mutex);
        dict_destroy(s_dict);
        s_dict = nullptr;
    }
};

client g_client;

void run(const std::vector<std::string> &args) {
    std::vector<std::string_view> views(args.begin(), args.end());
    dispatch_command(&g_client, views, true);
    s_rb.data.clear();
}

// Fills key with n members through one SADD or ZADD per 1000 members.
void fill(const std::string &kind, const std::string &key, int64_t n) {
    for (int64_t at = 0; at < n;) {
        std::vector<std::string> args = {kind, key};
        for (int64_t i = 0; i < 1000 && at < n; ++i, ++at) {
            if (kind == "ZADD") args.push_back(std::to_string(at));
            args.push_back("member:" + std::to_string(at));
        }
        run(args);
    }
}

void BM_SaddNewMember(benchmark::State &state) {
    keyspace_scope scope(0);
    fill("SADD", "s", state.range(0));
    int64_t next = state.range(0);
    for (auto _ : state) run({"SADD", "s", "member:" + std::to_string(next++)});
}

void BM_Sismember(benchmark::State &state) {
    keyspace_scope scope(0);
    fill("SADD", "s", state.range(0));
    int64_t i = 0;
    for (auto _ : state) run({"SISMEMBER", "s", "member:" + std::to_string(i++ % state.range(0))});
}

void BM_ZaddNewMember(benchmark::State &state) {
    keyspace_scope scope(0);
    fill("ZADD", "z", state.range(0));
    int64_t next = state.range(0);
    for (auto _ : state) {
        const std::string n = std::to_string(next++);
        run({"ZADD", "z", n, "member:" + n});
    }
}

// The weighing of a collection for the memory-limit refusal, which a write
// pays only when the cheap bound cannot clear it (a write that adds more than
// the keyspace's headroom beside the key, close to the limit).
void BM_WeighSet(benchmark::State &state) {
    keyspace_scope scope(0);
    fill("SADD", "s", state.range(0));
    server_lock lock(s_mutex);
    for (auto _ : state) benchmark::DoNotOptimize(set_members_charge_locked("s"));
}

void BM_WeighZset(benchmark::State &state) {
    keyspace_scope scope(0);
    fill("ZADD", "z", state.range(0));
    server_lock lock(s_mutex);
    for (auto _ : state) benchmark::DoNotOptimize(zset_members_charge_locked("z"));
}

BENCHMARK(BM_SaddNewMember)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_Sismember)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_ZaddNewMember)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_WeighSet)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_WeighZset)->Arg(1000)->Arg(100000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();

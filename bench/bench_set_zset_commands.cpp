// Cost of set and sorted-set commands through the dispatcher (no sockets):
// SADD/ZADD of one member into a collection of n, membership reads, and the
// same adds with a memory limit set (the refusal check then runs on each),
// and lexicographic ranges.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands/args.h"
#include "server/client.h"
#include "server/dispatch.h"
#include "server/reply.h"
#include "server/state.h"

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

// The same writes with a memory limit set, so every one also passes the
// memory-limit refusal; the key's tracked charge keeps that independent of
// the collection's size. The limit is far above what the fill needs.
constexpr int32_t kRoomyLimitMb = 4096;

void BM_SaddNewMemberUnderLimit(benchmark::State &state) {
    keyspace_scope scope(kRoomyLimitMb);
    fill("SADD", "s", state.range(0));
    int64_t next = state.range(0);
    for (auto _ : state) run({"SADD", "s", "member:" + std::to_string(next++)});
}

void BM_ZaddNewMemberUnderLimit(benchmark::State &state) {
    keyspace_scope scope(kRoomyLimitMb);
    fill("ZADD", "z", state.range(0));
    int64_t next = state.range(0);
    for (auto _ : state) {
        const std::string n = std::to_string(next++);
        run({"ZADD", "z", n, "member:" + n});
    }
}

// Lexicographic ranges on a sorted set whose n members all have score 0:
// ten members from a random place, and the count of a range that spans
// most of the set. Both are two binary searches (plus the ten items), so
// their cost should barely move from 10^3 to 10^6 members.
void fill_flat(const std::string &key, int64_t n) {
    for (int64_t at = 0; at < n;) {
        std::vector<std::string> args = {"ZADD", key};
        for (int64_t i = 0; i < 1000 && at < n; ++i, ++at) {
            args.push_back("0");
            args.push_back("member:" + std::to_string(at));
        }
        run(args);
    }
}

void BM_ZrangebylexTen(benchmark::State &state) {
    keyspace_scope scope(0);
    fill_flat("z", state.range(0));
    int64_t i = 0;
    for (auto _ : state) {
        const std::string from = "[member:" + std::to_string((i++ * 7919) % state.range(0));
        run({"ZRANGEBYLEX", "z", from, "+", "LIMIT", "0", "10"});
    }
}

void BM_ZlexcountWide(benchmark::State &state) {
    keyspace_scope scope(0);
    fill_flat("z", state.range(0));
    for (auto _ : state) run({"ZLEXCOUNT", "z", "(member:1", "[member:9"});
}

BENCHMARK(BM_SaddNewMember)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_Sismember)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_ZaddNewMember)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_SaddNewMemberUnderLimit)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_ZaddNewMemberUnderLimit)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_ZrangebylexTen)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_ZlexcountWide)->Arg(1000)->Arg(100000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();

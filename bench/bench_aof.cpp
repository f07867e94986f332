// The command log: cost of appending one record (one writev each, as every
// acknowledged write pays it), of reading a log back, and of a full replay
// into a keyspace through the dispatcher.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "persistence/aof.h"
#include "server/restore.h"
#include "server/state.h"

namespace {

// A scratch directory for the benchmark's files, removed at the end.
struct scratch {
    std::string dir;
    scratch() {
        const char *base = std::getenv("TMPDIR");
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string. An unset
        // or empty TMPDIR falls back to /tmp.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tolve-bench-XXXXXX";
        // On failure dir stays empty, which BM_AppendRecord tests and the destructor takes as
        // nothing to remove.
        if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
    }
    ~scratch() {
        if (dir.empty()) return;
        ::unlink(file().c_str());
        ::rmdir(dir.c_str());
    }
    std::string file() const { return dir + "/bench.log"; }
};

void BM_AppendRecord(benchmark::State &state) {
    scratch s;
    if (s.dir.empty() || !tolve::aof_open(s.file().c_str())) {
        state.SkipWithError("cannot open a log file");
        return;
    }
    const std::string value(static_cast<size_t>(state.range(0)), 'v');
    uint64_t i = 0;
    for (auto _ : state) {
        // The mask cycles through 1024 keys: i = 1023 gives key:1023 and i = 1024 gives key:0
        // again.
        std::string key = "key:" + std::to_string(i++ & 1023);
        const std::string_view record[] = {"SET", key, value};
        tolve::aof_write_cmd(record);
    }
    tolve::aof_close();
    // Counts value bytes only; the command name, the key and the record's framing are left out of
    // the throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AppendRecord)->Arg(16)->Arg(1024)->Arg(65536);

// Writes n SET records over 10000 keys.
void write_log(const std::string &path, int64_t n) {
    std::FILE *fp = std::fopen(path.c_str(), "wb");
    for (int64_t i = 0; i < n; ++i) {
        // With n = 100000 each key is written ten times, so later records overwrite earlier ones:
        // key:0 ends as value-90000.
        std::string key = "key:" + std::to_string(i % 10000);
        std::string value = "value-" + std::to_string(i);
        const std::string_view record[] = {"SET", key, value};
        std::string bytes = tolve::aof_encode(record);
        std::fwrite(bytes.data(), 1, bytes.size(), fp);
    }
    // Closing flushes what stdio still buffers, so a reader that opens the path afterwards finds
    // the last records too.
    std::fclose(fp);
}

void BM_ReadLog(benchmark::State &state) {
    scratch s;
    write_log(s.file(), state.range(0));
    for (auto _ : state) {
        uint64_t records = 0;
        // The callback only counts, so the time measured is that of reading and decoding, without
        // running any command.
        tolve::aof_replay_file(s.file().c_str(), [&](tolve::aof_args) {
            ++records;
            return true;
        });
        benchmark::DoNotOptimize(records);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadLog)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReplayIntoKeyspace(benchmark::State &state) {
    scratch s;
    write_log(s.file(), state.range(0));
    for (auto _ : state) {
        tolve::server_lock lock(tolve::s_mutex);
        // Each iteration replays into a fresh dict, never over the keys of the previous one.
        // Creating and destroying it falls inside the timed loop, so the figure includes both.
        tolve::s_dict = dict_create(0);
        tolve::restore_from_command_log(s.file().c_str());
        dict_destroy(tolve::s_dict);
        tolve::s_dict = nullptr;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReplayIntoKeyspace)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Fuzz target: the command-log reader. The input is read as a log file; every
// record it yields must survive a round trip through the writer's encoding,
// the reader must never claim more good bytes than the file holds, and the
// records are applied to a keyspace the way the replay applies them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keyspace/keyspace.h"
#include "persistence/aof.h"
#include "server/restore.h"
#include "server/state.h"

namespace {

std::vector<std::string_view> views_of(const std::vector<std::string> &args) {
    return std::vector<std::string_view>(args.begin(), args.end());
}

// Reads every record of bytes; returns how the reading ended.
tolve::aof_read_result read_all(std::string_view bytes, std::vector<std::vector<std::string>> &records,
                                uint64_t *good_end) {
    *good_end = 0;
    if (bytes.empty()) return tolve::aof_read_result::end;  // fmemopen of zero bytes is not portable
    std::string copy(bytes);
    std::FILE *fp = ::fmemopen(copy.data(), copy.size(), "rb");
    if (fp == nullptr) std::abort();
    tolve::aof_reader reader(fp, bytes.size());
    tolve::aof_read_result result;
    std::vector<std::string> args;
    while ((result = reader.next(args)) == tolve::aof_read_result::record) records.push_back(args);
    *good_end = reader.good_end();
    std::fclose(fp);
    return result;
}

void apply(const std::vector<std::string> &args) {
    const std::vector<std::string_view> argv = views_of(args);
    tolve::server_lock lock(tolve::s_mutex);
    tolve::restore_apply_record(argv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    std::vector<std::vector<std::string>> records;
    uint64_t good_end = 0;
    read_all(bytes, records, &good_end);
    if (good_end > size) std::abort();

    std::string encoded;
    for (const auto &args : records) encoded += tolve::aof_encode(views_of(args));
    std::vector<std::vector<std::string>> again;
    uint64_t again_end = 0;
    if (read_all(encoded, again, &again_end) != tolve::aof_read_result::end || again != records ||
        again_end != encoded.size())
        std::abort();

    if (tolve::s_dict == nullptr) tolve::s_dict = dict_create(64);
    dict_flush(tolve::s_dict);
    for (const auto &args : records) apply(args);
    return 0;
}

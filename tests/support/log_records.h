// Reads a command-log file back as its list of records (argument vectors),
// stopping at the first damaged record, for tests that check what commands
// wrote to the log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "persistence/aof.h"

namespace tolve::test {

using log_record = std::vector<std::string>;

inline std::vector<log_record> read_log_records(const std::string &path) {
    std::vector<log_record> out;
    std::FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) return out;
    std::fseek(fp, 0, SEEK_END);
    const long size = std::ftell(fp);
    std::fseek(fp, 0, SEEK_SET);
    tolve::aof_reader reader(fp, static_cast<uint64_t>(size < 0 ? 0 : size));
    log_record args;
    while (reader.next(args) == tolve::aof_read_result::record) out.push_back(args);
    std::fclose(fp);
    return out;
}

}  // namespace tolve::test

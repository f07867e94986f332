// PLACEHOLDER: replaced by the real command log.
#include "persistence/aof.h"

namespace tolve {
bool aof_open(const char *) { return true; }
void aof_close() {}
bool aof_is_open() { return false; }
void aof_write_cmd(argv_t) {}
void aof_write_pexpireat(std::string_view, int64_t) {}
bool aof_take_write_failure() { return false; }
bool aof_last_write_ok() { return true; }
void aof_replay(const char *) {}
}  // namespace tolve

// The slow-command log (see slowlog.h).
#include "server/slowlog.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace tolve {

namespace {

// Times commands and keeps the slow ones in a deque bounded by s_max_len. A caller takes a start
// from slowlog_command_start_us, passes it to slowlog_command_end_us, and can test the duration
// with slowlog_wants before slowlog_add_locked copies the command in. The threshold is atomic
// because it is read without the lock, while the burst state is thread-local and needs none.
std::atomic<int64_t> s_slower_than_us{kSlowlogDefaultSlowerThanUs};
size_t s_max_len = kSlowlogDefaultMaxLen;
uint64_t s_next_id = 0;
std::deque<slowlog_entry> s_entries;  // newest at the front

// An argument as the log keeps it: long ones cut, saying what was left out.
std::string kept_argument(std::string_view arg) {
    if (arg.size() <= kSlowlogMaxArgBytes) return std::string(arg);
    std::string out(arg.substr(0, kSlowlogMaxArgBytes));
    // A 200-byte argument becomes its first 128 bytes plus "... (72 more bytes)", so the stored
    // text can exceed the limit by the length of the note.
    out += "... (" + std::to_string(arg.size() - kSlowlogMaxArgBytes) + " more bytes)";
    return out;
}

std::vector<std::string> kept_arguments(argv_t argv) {
    std::vector<std::string> out;
    const size_t kept = std::min(argv.size(), kSlowlogMaxArgs);
    out.reserve(kept);
    for (size_t i = 0; i < kept; ++i) {
        // The note takes the last slot: of 40 arguments, 31 are stored and slot 32 says 9 more.
        // Exactly 32 arguments are all stored.
        if (i + 1 == kSlowlogMaxArgs && argv.size() > kSlowlogMaxArgs) {
            out.push_back("... (" + std::to_string(argv.size() - i) + " more arguments)");
            break;
        }
        out.push_back(kept_argument(argv[i]));
    }
    return out;
}

void trim_to_max_len() {
    while (s_entries.size() > s_max_len) s_entries.pop_back();
}

}  // namespace

void slowlog_set_slower_than(int64_t us) { s_slower_than_us.store(us, std::memory_order_relaxed); }

void slowlog_set_max_len_locked(int64_t len) {
    // Clamped before the cast, since a negative length would turn into a huge size_t and lift the
    // bound.
    s_max_len = static_cast<size_t>(std::max<int64_t>(len, 0));
    trim_to_max_len();
}

int64_t slowlog_slower_than() { return s_slower_than_us.load(std::memory_order_relaxed); }

int64_t slowlog_max_len_locked() { return static_cast<int64_t>(s_max_len); }

namespace {

int64_t steady_now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The running burst's mark: the end of its last command (or its start).
thread_local bool t_in_burst = false;
thread_local int64_t t_burst_mark_us = 0;

}  // namespace

slowlog_burst::slowlog_burst() {
    if (slowlog_disabled()) return;
    t_in_burst = true;
    t_burst_mark_us = steady_now_us();
}

slowlog_burst::~slowlog_burst() { t_in_burst = false; }

int64_t slowlog_command_start_us() { return t_in_burst ? t_burst_mark_us : steady_now_us(); }

int64_t slowlog_command_end_us(int64_t start_us) {
    const int64_t end = steady_now_us();
    // With the mark at 1000, a command ending at 1300 yields 300 and the next one starts at 1300.
    if (t_in_burst) t_burst_mark_us = end;
    return end - start_us;
}

bool slowlog_disabled() { return s_slower_than_us.load(std::memory_order_relaxed) < 0; }

bool slowlog_wants(int64_t duration_us) {
    // Loaded once, so both comparisons see the same threshold even if it changes meanwhile.
    const int64_t threshold = s_slower_than_us.load(std::memory_order_relaxed);
    return threshold >= 0 && duration_us >= threshold;
}

void slowlog_add_locked(const client *c, argv_t argv, int64_t duration_us) {
    // With length 0 nothing is built and no id is used up.
    if (s_max_len == 0) return;
    slowlog_entry e;
    e.id = s_next_id++;
    e.unix_seconds = static_cast<int64_t>(std::time(nullptr));
    e.duration_us = duration_us;
    e.args = kept_arguments(argv);
    char addr[64];
    client_peer_addr(c, addr);
    e.client_addr = addr;
    e.client_name = c->name;
    s_entries.push_front(std::move(e));
    trim_to_max_len();
}

const std::deque<slowlog_entry> &slowlog_entries_locked() { return s_entries; }

void slowlog_reset_locked() { s_entries.clear(); }

}  // namespace tolve

// The append-only command log: writer and replay.
//
// The log is a plain sequence of multi-bulk records ("*<argc>\r\n", then
// "$<len>\r\n<bytes>\r\n" per argument), the command name as the client
// spelled it. Every record is handed to the kernel in full before the command
// is acknowledged, so a crash of the process never loses an acknowledged
// write. The replay reads the records back at start; it stops at the first
// damaged record, moves the damaged tail aside and cuts the file back to the
// last good record, so that records appended afterwards stay reachable.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolve.h"

namespace tolve {

// One record's arguments, the command name first (the same views the
// server's handlers receive).
using aof_args = std::span<const std::string_view>;

// Where the writer and the replay send their messages for the operator
// (a printf-style format and its arguments). The server installs its log
// before the first start; without one the log stays silent.
using aof_message_fn = void (*)(tolve_log_level level, const char *fmt, va_list args);
void aof_set_message_sink(aof_message_fn sink);

// ---- writer (aof.cpp) ------------------------------------------------------

// Opens the log for appending (created with mode 0600, O_APPEND); false on
// failure, and also when the replay of the same path could not set a damaged
// tail aside (new records would then land where no replay reaches them).
// The cause of a failure (strerror text or that refusal) goes to *why.
bool aof_open(const char *path, std::string *why = nullptr);
void aof_close();
bool aof_is_open();
// Writes one record (multi-bulk form, name as given) with a single hand-over
// to the kernel. Expects the server's lock held. Does nothing when no log is open or
// while the replay runs. A record that cannot be written in full is cut off
// again (regular files) and kept: aof_take_write_failure() reports it once,
// on the thread that wrote the record, and the log fails (see below) until
// the kept record reaches the file.
void aof_write_cmd(aof_args argv);
// Writes several records as one batch: one writev, and on failure the file
// is cut back to its size before the batch, so the records land whole or
// not at all.
void aof_write_records(std::span<const aof_args> records);
// Writes argv followed, when at_ms > 0, by a "PEXPIREAT key <unix-ms>"
// record (the absolute expiry argv left on key), as one batch.
void aof_write_with_expiry(aof_args argv, std::string_view key, int64_t at_ms);
bool aof_take_write_failure();

// While records are kept the log is failing: INFO shows
// aof_last_write_status:err, and every writer asks aof_accepts_writes before
// it changes data and refuses its command with kErrLogFailing when the
// answer is false. Each question retries the kept records first, and so
// does the loop's housekeeping once a second; once they reach the file,
// memory and log agree again and writes resume. All of these expect the
// server's lock held.
inline constexpr std::string_view kErrLogWriteFailed = "failed to write the command log";
inline constexpr std::string_view kErrLogFailing =
    "command log is failing: data-changing commands are refused until it can be written";
bool aof_last_write_ok();
// Seconds since the epoch of the last record written; 0 before the first.
time_t aof_last_write_time();
// True when data may change: the log is healthy, or a retry just made it so.
// Any thread holding the server's lock; cheap while the log is healthy.
bool aof_accepts_writes();
// Retries the kept records now; true when the log is healthy.
bool aof_retry_locked();
// The housekeeping's retry: at most once a second while the log is failing.
void aof_retry_due_locked(int64_t now_ms);

// Encodes one record in the log's multi-bulk form (used by the writer; tests
// build log files with it).
std::string aof_encode(aof_args argv);
// The same, appended to out; and in pieces, for a record whose arguments
// are produced one by one: the header with the argument count, then each
// argument.
void aof_append_record(std::string &out, aof_args argv);
void aof_append_header(std::string &out, uint64_t argc);
void aof_append_arg(std::string &out, std::string_view arg);

// ---- what the rewrite needs of the writer (rewrite.cpp) ---------------------

// The path the log was opened at; empty when none is open.
const std::string &aof_path();
// True when the open log is a regular file (a pipe or device cannot be
// rewritten: there is nothing to rename over).
bool aof_is_regular_file();
// Bytes of complete records in the open log, and its size after the last
// rewrite (or when it was opened): the automatic rewrite compares the two.
uint64_t aof_current_size();
uint64_t aof_base_size();
// The writer switches to a rewritten file with aof_replace_file_locked
// (aof_sync.h), which also points the syncs at it.

// ---- reader and replay (replay.cpp) ----------------------------------------

inline constexpr uint64_t kAofMaxArgs = 100000;
inline constexpr uint64_t kAofMaxArgLen = 536870912;

enum class aof_read_result {
    record,   // one complete record read into the argument vector
    end,      // clean end of file at a record boundary
    damaged,  // malformed or cut record; good_end() marks where it starts
    failed,   // out of memory or a read error: stop without judging the file
};

// Reads records from a stream, byte by byte for the framing and with one
// block read per argument. Never allocates more than the bytes left in the
// file: a declared length beyond them is a cut record.
class aof_reader {
  public:
    aof_reader(std::FILE *fp, uint64_t file_size) : fp_(fp), size_(file_size) {}
    aof_read_result next(std::vector<std::string> &args);
    // Offset just past the last complete record read.
    uint64_t good_end() const { return good_end_; }

  private:
    int get();
    bool read_number(uint64_t limit, uint64_t *out);
    bool read_argument(std::string &arg);
    bool read_argument_end();

    std::FILE *fp_;
    uint64_t size_;
    uint64_t pos_ = 0;
    uint64_t good_end_ = 0;
};

struct aof_replay_summary {
    bool opened = false;       // the path named a regular file that could be read
    int open_error = 0;        // errno of the failed open; 0 when opened or not a regular file
    uint64_t file_size = 0;    // bytes in the file when the replay began
    uint64_t records = 0;      // records read and handed on
    uint64_t applied = 0;      // records that took effect
    uint64_t skipped = 0;      // records that did not (apply answered false)
    uint64_t good_end = 0;     // bytes of the file that replayed
    bool damaged = false;      // stopped at a damaged or cut record
    bool stopped = false;      // stopped by a read error or memory running out, without judging the rest
    bool tail_saved = false;   // the damaged tail was moved to corrupt_path and cut off
    std::string corrupt_path;  // "<log>.corrupt-<unix-ms>" when tail_saved
};

// Applies one record; false when it had no effect (the record is counted
// as skipped).
using aof_apply_fn = std::function<bool(aof_args)>;

// How far a running replay has come.
struct aof_replay_progress {
    uint64_t records = 0;    // records read so far
    uint64_t bytes = 0;      // bytes of the file read so far
    uint64_t file_size = 0;  // of this many
};
using aof_progress_fn = std::function<void(const aof_replay_progress &)>;

inline constexpr std::chrono::milliseconds kAofProgressEvery{1000};

// Reads the log at path and hands every complete record to apply, in order.
// After a damaged record the bytes from it to the end of the file are copied
// to "<path>.corrupt-<unix-ms>" and the log is cut back to good_end; when
// the copy fails the log is left untouched. A missing file replays nothing.
// While the replay runs longer than `every`, progress (when given) hears
// how far it has come once per `every`.
aof_replay_summary aof_replay_file(const char *path, const aof_apply_fn &apply, const aof_progress_fn &progress = {},
                                   std::chrono::milliseconds every = kAofProgressEvery);

// Replays the log at path at start: hands every record to apply (the
// server's dispatcher) while no record is written to the log again, and
// reports its progress (once a second while it runs longer than that) and
// its outcome as messages. A damaged tail that could not be set aside keeps
// aof_open from appending to path.
void aof_replay(const char *path, const aof_apply_fn &apply);
// True while aof_replay applies records.
bool aof_replaying();
// Test seam: how often aof_replay reports its progress (kAofProgressEvery
// unless a test sets another interval).
void aof_set_progress_interval(std::chrono::milliseconds every);
// Internal to the writer and the replay: hands one message to the sink.
[[gnu::format(printf, 2, 3)]] void aof_message(tolve_log_level level, const char *fmt, ...);
// Internal to the writer and the replay: marks that the replay of path left a
// damaged tail in place, so aof_open(path) must refuse to append behind it.
void aof_note_unsaved_tail(const char *path, bool unsaved);

}  // namespace tolve

// The command-log writer.
//
// The log is written through a plain descriptor opened with O_APPEND, one
// writev per batch of records (looping over short writes), so an
// acknowledged record is in the kernel before the reply leaves: a crash of
// the process cannot lose it. A batch that fails half-way would leave a
// damaged tail behind which every later record is unreachable by the replay,
// so the writer cuts a regular file back to the size it had before the batch.
//
// A batch that cannot be written is kept, and the log counts as failing
// until it reaches the file: the change it records is already in memory, so
// further changes would drift memory and log apart. While the log fails, the
// writers ask aof_accepts_writes first and refuse their commands; each such
// question, and the loop's housekeeping once a second, tries the kept
// records again. When they reach the file memory and log agree again.
//
// Under `always` a sync belongs to every write (aof_sync.h): the records
// written since the last sync are also kept here as bytes, so that when the
// sync fails the file can be cut back to what is on disk and those records
// go to the kept ones: the kernel may have dropped the pages it could not
// write, and appending behind them would leave a hole no replay gets past.
#include "persistence/aof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>

#include "persistence/aof_sync.h"
#include "persistence/rewrite.h"

namespace tolve {

namespace {

constexpr int64_t kRetryIntervalMs = 1000;
constexpr uint64_t kNoCopy = UINT64_MAX;

struct log_state {
    int fd = -1;
    std::string path;               // for the log messages
    bool regular = false;           // a regular file: a failed batch can be cut off
    uint64_t good_size = 0;         // bytes of complete records (regular files)
    uint64_t base_size = 0;         // good_size after the last rewrite, or at open
    std::string pending;            // records that have not reached the file, in order
    int64_t last_retry_ms = 0;      // housekeeping's last try of pending
    std::string unsaved_tail_path;  // replay left a damaged tail in this log
    // `always`: the records written since the last sync, as they lie in the
    // file from offset unsynced_from (kNoCopy: no copy is kept).
    std::string unsynced;
    uint64_t unsynced_from = kNoCopy;
};

log_state s_log;
time_t s_last_write_time = 0;  // of the last record written
aof_message_fn s_message_sink = nullptr;

// True while records wait in s_log.pending or a sync is owed. Written under
// the server lock (and set by the background sync thread); read without it
// by writers that only want to know whether to ask further.
std::atomic<bool> s_failing{false};
// The errno of a background sync that failed, until the writer takes it up.
std::atomic<int> s_background_sync_error{0};
// A sync failed and the bytes it did not cover could not be set aside: the
// log fails until a sync succeeds. Written under the server lock; read by
// the loop's output gate without it.
std::atomic<bool> s_sync_owed{false};

// A failed record is reported to the command that wrote it, on the thread
// that wrote it: the worker's dispatcher and a host thread writing through
// the inspection functions never take each other's failure.
thread_local bool t_failure_pending = false;

// Appends the decimal form of n to out.
void append_number(std::string &out, uint64_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;
    out.append(digits, end);
}

void append_length_line(std::string &out, char prefix, uint64_t n) {
    out.push_back(prefix);
    append_number(out, n);
    out.append("\r\n");
}

// Writes every byte the iovecs describe, retrying short writes and
// interruptions; false when the kernel refuses the rest. *written counts
// the bytes the kernel took, also on failure.
bool write_all(int fd, std::vector<iovec> &iov, uint64_t *written) {
    *written = 0;
    size_t first = 0;
    while (first < iov.size()) {
        int batch = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
        ssize_t n = ::writev(fd, iov.data() + first, batch);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;  // no progress and no reason given
            return false;
        }
        *written += static_cast<uint64_t>(n);
        auto left = static_cast<size_t>(n);
        while (first < iov.size() && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (left > 0) {
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

// Cuts a regular file back to its last complete record, dropping whatever
// part of a failed batch reached it; a later try does it again when this
// one fails. Pipes and devices cannot be cut.
void cut_back() {
    if (s_log.regular) (void)::ftruncate(s_log.fd, static_cast<off_t>(s_log.good_size));
}

void start_failing(int err) {
    aof_message(TOLVE_LOG_ERROR,
                "Command log %s: write failed (%s); the record is kept and data-changing commands are refused "
                "until it can be written",
                s_log.path.c_str(), std::strerror(err));
    s_failing.store(true, std::memory_order_release);
}

void stop_failing() {
    s_log.pending.clear();
    s_log.pending.shrink_to_fit();
    s_sync_owed.store(false);
    // A background sync that failed since the retry began keeps the log failing.
    s_failing.store(s_background_sync_error.load() != 0, std::memory_order_release);
}

bool keeping_copy() { return s_log.regular && aof_fsync_policy_in_force() == aof_fsync_policy::always; }

// Starts the copy of unsynced records afresh at the end of the file, or
// stops keeping one.
void restart_copy() {
    s_log.unsynced.clear();
    if (s_log.unsynced.capacity() > (size_t{1} << 20)) s_log.unsynced.shrink_to_fit();
    s_log.unsynced_from = keeping_copy() ? s_log.good_size : kNoCopy;
}

// A batch of total bytes reached the file.
void note_written(uint64_t total) {
    s_log.good_size += total;
    s_last_write_time = std::time(nullptr);
    if (s_log.regular) aof_sync_note_written(s_log.good_size);
}

// Whether a write must be synced before the log counts as healthy again.
bool retry_must_sync() { return s_sync_owed.load() || keeping_copy(); }

// A sync failed: what it did not cover goes back to the kept records (the
// file cut back to what is on disk) when the copy holds all of it; else the
// log fails until a sync succeeds.
void sync_failed(int err) {
    const uint64_t synced = aof_sync_synced_end();
    if (s_log.regular && s_log.unsynced_from == synced && s_log.good_size - synced == s_log.unsynced.size() &&
        ::ftruncate(s_log.fd, static_cast<off_t>(synced)) == 0) {
        s_log.pending.insert(0, s_log.unsynced);
        s_log.good_size = synced;
        aof_sync_cut_back(synced);
    } else {
        s_sync_owed.store(true);
    }
    s_log.unsynced.clear();
    s_log.unsynced_from = kNoCopy;
    aof_message(TOLVE_LOG_ERROR,
                "Command log %s: sync to disk failed (%s); the records it did not cover are kept and "
                "data-changing commands are refused until they are on disk",
                s_log.path.c_str(), std::strerror(err));
    s_failing.store(true, std::memory_order_release);
}

// A batch of encoded bytes failed after the kernel took `written` of them:
// a regular file is cut back and keeps the whole batch for the next try; a
// pipe or device already holds those bytes, so only the rest waits.
void keep_failed(std::string encoded, uint64_t written, int err) {
    if (s_log.regular) {
        cut_back();
    } else {
        encoded.erase(0, static_cast<size_t>(std::min<uint64_t>(written, encoded.size())));
    }
    s_log.pending.append(encoded);
    start_failing(err);
}

// Writes the kept records, and syncs them when the policy or an earlier
// failed sync asks for it; true when they all reached the file (the disk).
bool write_pending() {
    if (s_log.regular && ::ftruncate(s_log.fd, static_cast<off_t>(s_log.good_size)) != 0) return false;
    std::vector<iovec> iov{{s_log.pending.data(), s_log.pending.size()}};
    uint64_t written = 0;
    // Only a sync may be owed, with nothing kept to write.
    if (!s_log.pending.empty() && !write_all(s_log.fd, iov, &written)) {
        if (s_log.regular) {
            cut_back();
        } else {
            s_log.pending.erase(0, static_cast<size_t>(written));
        }
        return false;
    }
    const uint64_t before = s_log.good_size;
    note_written(s_log.pending.size());
    if (retry_must_sync() && aof_sync_now() != 0) {
        // Still not on disk: the file goes back to where it was and the
        // records stay kept for the next try.
        s_log.good_size = before;
        cut_back();
        aof_sync_cut_back(before);
        return false;
    }
    stop_failing();
    restart_copy();
    aof_message(TOLVE_LOG_NOTICE, "Command log %s: writes succeed again", s_log.path.c_str());
    return true;
}

// Writes a batch that is not behind kept records: the length lines go into
// one buffer reserved for the longest they can be, so it never moves and
// the iovecs can point into it while it grows; the argument bytes are
// written from where they lie.
void write_batch(std::span<const aof_args> records) {
    constexpr size_t kMaxLengthLine = 1 + 20 + 2;  // prefix, digits of a 64-bit count, "\r\n"
    static char crlf[] = "\r\n";
    size_t lines = 0;
    for (aof_args argv : records) lines += argv.size() + 1;
    std::string heads;
    heads.reserve(kMaxLengthLine * lines);
    std::vector<iovec> iov;
    iov.reserve(2 * records.size() + 3 * lines);
    uint64_t total = 0;
    for (aof_args argv : records) {
        size_t head = heads.size();
        append_length_line(heads, '*', argv.size());
        iov.push_back({heads.data() + head, heads.size() - head});
        total += heads.size() - head;
        for (std::string_view arg : argv) {
            head = heads.size();
            append_length_line(heads, '$', arg.size());
            iov.push_back({heads.data() + head, heads.size() - head});
            if (!arg.empty()) iov.push_back({const_cast<char *>(arg.data()), arg.size()});
            iov.push_back({crlf, 2});
            total += heads.size() - head + arg.size() + 2;
        }
    }
    uint64_t written = 0;
    if (write_all(s_log.fd, iov, &written)) {
        note_written(total);
        if (keeping_copy())
            for (aof_args argv : records) s_log.unsynced += aof_encode(argv);
        return;
    }
    const int err = errno;
    std::string encoded;
    for (aof_args argv : records) encoded += aof_encode(argv);
    keep_failed(std::move(encoded), written, err);
    t_failure_pending = true;
}

}  // namespace

void aof_set_message_sink(aof_message_fn sink) { s_message_sink = sink; }

void aof_message(tolve_log_level level, const char *fmt, ...) {
    const aof_message_fn sink = s_message_sink;
    if (sink == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    sink(level, fmt, ap);
    va_end(ap);
}

time_t aof_last_write_time() { return s_last_write_time; }

void aof_append_header(std::string &out, uint64_t argc) { append_length_line(out, '*', argc); }

void aof_append_arg(std::string &out, std::string_view arg) {
    append_length_line(out, '$', arg.size());
    out.append(arg);
    out.append("\r\n");
}

void aof_append_record(std::string &out, aof_args argv) {
    aof_append_header(out, argv.size());
    for (std::string_view arg : argv) aof_append_arg(out, arg);
}

std::string aof_encode(aof_args argv) {
    std::string out;
    aof_append_record(out, argv);
    return out;
}

bool aof_open(const char *path, std::string *why) {
    auto refuse = [why](const char *reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    aof_close();
    if (path == nullptr || *path == '\0') return refuse("no path given");
    if (!s_log.unsaved_tail_path.empty() && s_log.unsaved_tail_path == path)
        return refuse("its damaged tail could not be set aside");
    // Non-blocking only for the open itself: a FIFO without a reader must
    // fail the start rather than stall it.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return refuse(std::strerror(errno));
    int flags = ::fcntl(fd, F_GETFL);
    struct stat st {};
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::fstat(fd, &st) != 0) {
        int cause = errno;
        ::close(fd);
        return refuse(std::strerror(cause));
    }
    s_log.fd = fd;
    s_log.path = path;
    s_log.regular = S_ISREG(st.st_mode);
    s_log.good_size = s_log.regular ? static_cast<uint64_t>(st.st_size) : 0;
    s_log.base_size = s_log.good_size;
    s_log.last_retry_ms = 0;
    rewrite_reset_status();
    s_background_sync_error.store(0);
    stop_failing();
    restart_copy();
    t_failure_pending = false;
    aof_sync_reset_stats();
    aof_sync_attach(s_log.regular ? fd : -1, s_log.good_size, s_log.good_size, s_log.path);
    aof_message(TOLVE_LOG_DEBUG, "Command log %s: open for appending at byte %llu", path,
                static_cast<unsigned long long>(s_log.good_size));
    return true;
}

void aof_close() {
    rewrite_cancel_locked("the command log is closing");
    if (s_log.fd >= 0) {
        // A last try: records still kept at close are lost with the keyspace.
        if (s_failing.load(std::memory_order_acquire) && !aof_retry_locked())
            aof_message(TOLVE_LOG_ERROR,
                        "Command log %s: closed with %zu bytes of records that could not be written; their changes "
                        "will not come back at the next start",
                        s_log.path.c_str(), s_log.pending.size());
        // A clean stop leaves everything on disk, unless the kernel is to decide.
        if (aof_fsync_policy_in_force() != aof_fsync_policy::no && aof_sync_now() != 0)
            aof_message(TOLVE_LOG_ERROR, "Command log %s: the last sync to disk at close failed", s_log.path.c_str());
        aof_sync_attach(-1, 0, 0, {});
        ::close(s_log.fd);
    }
    s_log.fd = -1;
    s_background_sync_error.store(0);
    stop_failing();
    restart_copy();
}

bool aof_is_open() { return s_log.fd >= 0; }

void aof_write_records(std::span<const aof_args> records) {
    if (s_log.fd < 0 || aof_replaying() || records.empty()) return;
    rewrite_note_records_locked(records);
    if (!s_failing.load(std::memory_order_acquire)) {
        write_batch(records);
        return;
    }
    // Behind records that are still kept: they go first, in order.
    for (aof_args argv : records) s_log.pending += aof_encode(argv);
    if (!write_pending()) t_failure_pending = true;
}

void aof_write_cmd(aof_args argv) { aof_write_records(std::span<const aof_args>(&argv, 1)); }

void aof_write_with_expiry(aof_args argv, std::string_view key, int64_t at_ms) {
    if (at_ms <= 0) {
        aof_write_cmd(argv);
        return;
    }
    const std::string when = std::to_string(at_ms);
    const std::string_view expiry[] = {"PEXPIREAT", key, when};
    const aof_args records[] = {argv, expiry};
    aof_write_records(records);
}

const std::string &aof_path() {
    static const std::string none;
    return s_log.fd >= 0 ? s_log.path : none;
}

bool aof_is_regular_file() { return s_log.fd >= 0 && s_log.regular; }

uint64_t aof_current_size() { return s_log.fd >= 0 ? s_log.good_size : 0; }

uint64_t aof_base_size() { return s_log.fd >= 0 ? s_log.base_size : 0; }

bool aof_take_write_failure() { return std::exchange(t_failure_pending, false); }

bool aof_last_write_ok() { return !s_failing.load(std::memory_order_acquire); }

bool aof_retry_locked() {
    if (!s_failing.load(std::memory_order_acquire)) return true;
    if (s_background_sync_error.exchange(0) != 0) s_sync_owed.store(true);
    return s_log.fd >= 0 && write_pending();
}

void aof_retry_due_locked(int64_t now_ms) {
    if (!s_failing.load(std::memory_order_acquire)) return;
    if (now_ms - s_log.last_retry_ms < kRetryIntervalMs) return;
    s_log.last_retry_ms = now_ms;
    (void)aof_retry_locked();
}

bool aof_accepts_writes() {
    if (!s_failing.load(std::memory_order_acquire)) return true;
    return aof_retry_locked();
}

bool aof_sync_owed() {
    return aof_fsync_policy_in_force() == aof_fsync_policy::always && aof_sync_behind() && !s_sync_owed.load();
}

bool aof_commit_locked() {
    if (aof_fsync_policy_in_force() != aof_fsync_policy::always || !aof_sync_behind()) return true;
    if (s_sync_owed.load()) return false;  // the timed retry syncs again
    const int err = aof_sync_now();
    if (err == 0) {
        restart_copy();
        return true;
    }
    sync_failed(err);
    return false;
}

void aof_set_fsync_policy_locked(aof_fsync_policy policy) {
    const aof_fsync_policy was = aof_fsync_policy_in_force();
    if (policy == was) return;
    // Replies held for a sync under `always` get the sync they wait for.
    if (was == aof_fsync_policy::always) (void)aof_commit_locked();
    aof_sync_store_policy(policy);
    if (policy != aof_fsync_policy::always || s_log.fd < 0) {
        restart_copy();
        return;
    }
    // What the earlier policy left unsynced is not in a copy: sync it now, so
    // that a later failure finds every unsynced byte in the copy.
    s_log.unsynced_from = kNoCopy;
    if (!aof_commit_locked()) return;
    restart_copy();
}

int aof_replace_file_locked(int fd, uint64_t size, uint64_t synced) {
    const int old = s_log.fd;
    struct stat st {};
    s_log.fd = fd;
    s_log.regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    s_log.good_size = size;
    s_log.base_size = size;
    s_last_write_time = std::time(nullptr);
    aof_sync_attach(s_log.regular ? fd : -1, size, std::min(synced, size), s_log.path);
    // The new file holds every change: records still kept for the old one
    // are in it already.
    s_background_sync_error.store(0);
    stop_failing();
    restart_copy();
    return old != fd ? old : -1;
}

void aof_note_background_sync_failure(const std::string &path, int err) {
    s_background_sync_error.store(err);
    s_failing.store(true, std::memory_order_release);
    aof_message(TOLVE_LOG_ERROR,
                "Command log %s: sync to disk failed (%s); data-changing commands are refused until a sync "
                "succeeds",
                path.c_str(), std::strerror(err));
}

void aof_note_unsaved_tail(const char *path, bool unsaved) {
    if (unsaved)
        s_log.unsaved_tail_path = path;
    else if (s_log.unsaved_tail_path == path)
        s_log.unsaved_tail_path.clear();
}

}  // namespace tolve

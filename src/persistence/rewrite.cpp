// The command-log rewrite (see rewrite.h for the walk and how records
// written meanwhile reach the new file).
//
// The walk and the records written behind it go into one buffer, in the
// order they happen, and the buffer reaches the temporary file at the end of
// each slice. Writeback of the file is started every few megabytes, so the
// sync before the rename finds little left to write and the finish stays
// short. Nothing here blocks on the disk but that sync and the folder's.
#include "persistence/rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tolve {

namespace {

using steady = std::chrono::steady_clock;

// Writeback of the temporary file is started each time this many bytes
// have been written since the last start.
constexpr uint64_t kWritebackEvery = uint64_t{8} << 20;

struct rewrite_job {
    dict *d = nullptr;
    int fd = -1;
    std::string temp_path;
    uint64_t buckets = 0;       // the table's size, held for the whole walk
    uint64_t next_bucket = 0;   // keys in buckets below it are passed
    std::string pending;        // records not yet in the file, in order
    uint64_t written = 0;       // bytes in the file
    uint64_t writeback_at = 0;  // bytes handed to writeback so far
    uint64_t old_size = 0;      // of the log when the rewrite began
    steady::time_point began{};
};

// Read without the lock by the loop, to choose its wait; written under it.
std::atomic<bool> s_active{false};
std::atomic<bool> s_manual{false};
rewrite_job s_job;
rewrite_report s_report;
bool s_failed_before = false;
int64_t s_last_failure_ms = 0;

int64_t s_auto_percentage = kDefaultAutoRewritePercentage;
uint64_t s_auto_min_size = kDefaultAutoRewriteMinSize;
uint64_t s_slice_entries = kSliceEntries;
std::chrono::microseconds s_slice_budget = kSliceBudget;

record_keys_fn s_record_keys = nullptr;
std::vector<std::string_view> s_keys;  // reused by every record classified

unsigned long long ull(uint64_t n) { return static_cast<unsigned long long>(n); }

void append_number_arg(std::string &out, int64_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;
    aof_append_arg(out, std::string_view(digits, static_cast<size_t>(end - digits)));
}

// The shortest text that reads back as the same double.
void append_score_arg(std::string &out, double score) {
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, score);
    (void)ec;
    aof_append_arg(out, std::string_view(text, static_cast<size_t>(end - text)));
}

// Records beyond the value itself that a string carries. Client flags set
// by memcached clients go here, as a CLIENTFLAGS record after the SET, once
// the records carry them; until then a string is its SET alone.
void append_string_extras(std::string &, const dict_entry *) {}

const char *rebuild_command(uint32_t type) {
    switch (type) {
        case TYPE_LIST:
            return "RPUSH";
        case TYPE_HASH:
            return "HSET";
        case TYPE_SET:
            return "SADD";
        default:
            return "ZADD";
    }
}

// Writes a collection's elements as records of at most kRewriteBatch
// elements each. The element count is known up front, so every record's
// header is written before its elements and nothing is copied twice.
struct batch_writer {
    std::string &out;
    std::string_view command;
    std::string_view key;
    uint64_t args_per_element;
    uint64_t left;      // elements still to write
    uint64_t open = 0;  // elements still to come in the current record
    // Members whose score is infinite: no score text reads back as an
    // infinity, so they are added at the largest finite score of their sign
    // and then incremented by it once more, which overflows to the infinity.
    std::vector<std::pair<std::string, double>> infinite;

    static void element(void *self, std::string_view first, std::string_view second, double score) {
        static_cast<batch_writer *>(self)->add(first, second, score);
    }

    void add(std::string_view first, std::string_view second, double score) {
        if (left == 0) return;  // never more than the count announced
        if (open == 0) {
            open = std::min<uint64_t>(left, kRewriteBatch);
            aof_append_header(out, 2 + args_per_element * open);
            aof_append_arg(out, command);
            aof_append_arg(out, key);
        }
        if (command == "ZADD") {
            if (std::isinf(score)) {
                infinite.emplace_back(std::string(first), score);
                score = std::copysign(DBL_MAX, score);
            }
            append_score_arg(out, score);
            aof_append_arg(out, first);
        } else {
            aof_append_arg(out, first);
            if (args_per_element == 2) aof_append_arg(out, second);
        }
        --open;
        --left;
    }
};

// False when the collection held other than element_count elements (the
// records would not parse); out is then as it was.
bool append_collection(std::string &out, const dict_entry *e) {
    const size_t start = out.size();
    const std::string_view command = rebuild_command(e->type);
    const uint64_t per = (e->type == TYPE_HASH || e->type == TYPE_ZSET) ? 2 : 1;
    batch_writer w{out, command, entry_key(e), per, static_cast<uint64_t>(element_count(e)), 0, {}};
    visit_elements(e, {&batch_writer::element, &w});
    if (w.left != 0 || w.open != 0) {
        out.resize(start);
        return false;
    }
    for (const auto &[member, score] : w.infinite) {
        const std::string_view incr = "ZINCRBY";
        aof_append_header(out, 4);
        aof_append_arg(out, incr);
        aof_append_arg(out, entry_key(e));
        append_score_arg(out, std::copysign(DBL_MAX, score));
        aof_append_arg(out, member);
    }
    return true;
}

bool passed(std::string_view key) { return bucket_of(s_job.d, key) < s_job.next_bucket; }

void record_keys(aof_args record, std::vector<std::string_view> &keys) {
    if (s_record_keys != nullptr) {
        s_record_keys(record, keys);
        return;
    }
    for (size_t i = 1; i < record.size(); ++i) keys.push_back(record[i]);
}

// The current state of a passed key, replacing whatever the new file said
// of it.
void append_key_state(std::string_view key, int64_t now_ms) {
    const std::string_view del[] = {"DEL", key};
    aof_append_record(s_job.pending, del);
    if (const dict_entry *e = peek_live(s_job.d, key)) append_rebuild_records(s_job.pending, e, now_ms);
}

void note_record(aof_args record) {
    s_keys.clear();
    record_keys(record, s_keys);
    bool any_passed = false;
    bool any_unpassed = false;
    for (std::string_view key : s_keys) (passed(key) ? any_passed : any_unpassed) = true;
    if (!any_unpassed) {
        aof_append_record(s_job.pending, record);
        return;
    }
    if (!any_passed) return;
    const int64_t now_ms = current_time_ms();
    for (std::string_view key : s_keys)
        if (passed(key)) append_key_state(key, now_ms);
}

bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool flush_pending() {
    if (s_job.pending.empty()) return true;
    if (!write_all(s_job.fd, s_job.pending.data(), s_job.pending.size())) return false;
    s_job.written += s_job.pending.size();
    s_job.pending.clear();
    if (s_job.written - s_job.writeback_at >= kWritebackEvery) {
        // Starts writeback without waiting for it; a failure here only
        // means the final sync has more to do.
        (void)::sync_file_range(s_job.fd, static_cast<off_t>(s_job.writeback_at),
                                static_cast<off_t>(s_job.written - s_job.writeback_at), SYNC_FILE_RANGE_WRITE);
        s_job.writeback_at = s_job.written;
    }
    return true;
}

// Ends the job: the table may grow again, the buffer goes.
void end_job() {
    if (s_job.d != nullptr) hold_resize(s_job.d, false);
    s_job = rewrite_job{};
    s_active.store(false, std::memory_order_release);
}

void discard_temp_file() {
    if (s_job.fd >= 0) ::close(s_job.fd);
    s_job.fd = -1;
    if (!s_job.temp_path.empty()) ::unlink(s_job.temp_path.c_str());
}

void fail(const char *step, int err) {
    aof_message(TOLVE_LOG_ERROR,
                "Command log %s: rewrite failed while %s (%s); the log in use is unchanged, writes go on, and the "
                "next automatic rewrite waits at least %lld s",
                aof_path().c_str(), step, std::strerror(err),
                static_cast<long long>(kRewriteRetryDelay.count() / 1000));
    discard_temp_file();
    end_job();
    s_report.last_ok = false;
    s_failed_before = true;
    s_last_failure_ms = current_time_ms();
}

// Syncs the folder that holds path, so the rename survives a power loss.
bool sync_folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

void finish() {
    if (!flush_pending()) return fail("writing the new file", errno);
    if (::fdatasync(s_job.fd) != 0) return fail("syncing the new file", errno);
    const std::string path = aof_path();
    if (::rename(s_job.temp_path.c_str(), path.c_str()) != 0) return fail("renaming the new file over the log", errno);
    // From here the new file is the log: the writer must follow it whatever
    // happens next.
    if (!sync_folder_of(path))
        aof_message(TOLVE_LOG_WARNING, "Command log %s: the folder could not be synced after the rewrite (%s)",
                    path.c_str(), std::strerror(errno));
    aof_adopt_rewritten_locked(s_job.fd, s_job.written);
    const std::chrono::duration<double> took = steady::now() - s_job.began;
    aof_message(TOLVE_LOG_NOTICE, "Command log %s: rewritten in %.2f s, %llu bytes (was %llu); longest slice %.2f ms",
                path.c_str(), took.count(), ull(s_job.written), ull(s_job.old_size),
                static_cast<double>(s_report.longest_slice_us) / 1000.0);
    s_job.fd = -1;  // the writer owns it now
    end_job();
    ++s_report.rewrites;
    s_report.last_duration_sec = static_cast<int64_t>(took.count());
    s_report.last_ok = true;
    s_report.last_done = std::time(nullptr);
}

bool auto_rewrite_due(int64_t now_ms) {
    if (s_auto_percentage <= 0 || !aof_is_regular_file()) return false;
    if (s_failed_before && now_ms - s_last_failure_ms < kRewriteRetryDelay.count()) return false;
    const uint64_t size = aof_current_size();
    if (size <= s_auto_min_size) return false;
    using wide = unsigned __int128;
    return wide(size) * 100 >= wide(aof_base_size()) * (100 + wide(s_auto_percentage));
}

}  // namespace

void append_rebuild_records(std::string &out, const dict_entry *e, int64_t now_ms) {
    if (e->expire_at_ms > 0 && e->expire_at_ms <= now_ms) return;
    const std::string_view key = entry_key(e);
    if (e->type == TYPE_STRING) {
        const std::string_view set[] = {"SET", key, entry_string(e)};
        aof_append_record(out, set);
        append_string_extras(out, e);
    } else if (!append_collection(out, e)) {
        return;  // the engine's counts disagree with its elements: write nothing rather than a broken record
    }
    if (e->expire_at_ms > 0) {
        aof_append_header(out, 3);
        aof_append_arg(out, "PEXPIREAT");
        aof_append_arg(out, key);
        append_number_arg(out, e->expire_at_ms);
    }
}

void rewrite_set_record_keys(record_keys_fn fn) { s_record_keys = fn; }

rewrite_start rewrite_begin_locked(dict *d) {
    if (s_active.load(std::memory_order_acquire)) return rewrite_start::already_running;
    if (!aof_is_open() || d == nullptr) return rewrite_start::no_log;
    if (!aof_is_regular_file()) return rewrite_start::not_regular;
    rewrite_job job;
    job.temp_path = aof_path() + ".rewrite";
    // A file left by a rewrite that a crash interrupted is stale: it goes.
    ::unlink(job.temp_path.c_str());
    job.fd = ::open(job.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (job.fd < 0) {
        const int err = errno;
        aof_message(TOLVE_LOG_ERROR, "Command log %s: rewrite not started: cannot create %s (%s)", aof_path().c_str(),
                    job.temp_path.c_str(), std::strerror(err));
        s_report.last_ok = false;
        s_failed_before = true;
        s_last_failure_ms = current_time_ms();
        return rewrite_start::failed;
    }
    job.d = d;
    job.buckets = d->size;
    job.old_size = aof_current_size();
    job.began = steady::now();
    s_job = std::move(job);
    hold_resize(d, true);
    s_active.store(true, std::memory_order_release);
    aof_message(TOLVE_LOG_NOTICE, "Command log %s: rewrite started (%llu keys, log %llu bytes)", aof_path().c_str(),
                ull(d->count), ull(s_job.old_size));
    return rewrite_start::started;
}

bool rewrite_in_progress() { return s_active.load(std::memory_order_acquire); }

bool rewrite_slices_due() { return rewrite_in_progress() && !s_manual.load(std::memory_order_relaxed); }

bool rewrite_run_slice_locked() {
    if (!rewrite_in_progress()) return false;
    const steady::time_point began = steady::now();
    dict *d = s_job.d;
    if (d->size != s_job.buckets) {
        fail("walking the keys", EINVAL);  // the table grew although it was held: the passed keys are unknown
        return true;
    }
    const int64_t now_ms = current_time_ms();
    uint64_t entries = 0;
    while (s_job.next_bucket < s_job.buckets && entries < s_slice_entries) {
        for (const dict_entry *e = d->buckets[s_job.next_bucket]; e != nullptr; e = e->next) {
            append_rebuild_records(s_job.pending, e, now_ms);
            entries += 1 + static_cast<uint64_t>(element_count(e));
        }
        ++s_job.next_bucket;
        if (steady::now() - began >= s_slice_budget) break;
    }
    auto note_slice_time = [began] {
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - began);
        s_report.longest_slice_us = std::max<uint64_t>(s_report.longest_slice_us, static_cast<uint64_t>(took.count()));
    };
    if (!flush_pending()) {
        fail("writing the new file", errno);
        return true;
    }
    note_slice_time();
    if (s_job.next_bucket >= s_job.buckets) {
        finish();
        note_slice_time();  // the last slice includes the syncs and the rename
    }
    return true;
}

void rewrite_housekeeping_locked(dict *d, int64_t now_ms) {
    if (s_manual) return;
    if (rewrite_in_progress()) {
        rewrite_run_slice_locked();
        return;
    }
    if (auto_rewrite_due(now_ms)) {
        aof_message(TOLVE_LOG_NOTICE, "Command log %s: %llu bytes, grown past the automatic rewrite's threshold",
                    aof_path().c_str(), ull(aof_current_size()));
        (void)rewrite_begin_locked(d);
    }
}

void rewrite_note_records_locked(std::span<const aof_args> records) {
    if (!rewrite_in_progress()) return;
    for (aof_args record : records) note_record(record);
}

void rewrite_cancel_locked(const char *why) {
    if (!rewrite_in_progress()) return;
    aof_message(TOLVE_LOG_NOTICE, "Command log %s: rewrite abandoned: %s", aof_path().c_str(), why);
    discard_temp_file();
    end_job();
}

void rewrite_set_auto_percentage(int64_t percentage) { s_auto_percentage = percentage; }
void rewrite_set_auto_min_size(uint64_t bytes) { s_auto_min_size = bytes; }

rewrite_report rewrite_status() {
    rewrite_report r = s_report;
    r.in_progress = rewrite_in_progress();
    return r;
}

void rewrite_reset_status() {
    s_report = rewrite_report{};
    s_failed_before = false;
}

void rewrite_set_manual_slices(bool manual) { s_manual.store(manual, std::memory_order_relaxed); }

void rewrite_set_slice_limits(uint64_t entries, std::chrono::microseconds budget) {
    s_slice_entries = entries;
    s_slice_budget = budget;
}

}  // namespace tolve

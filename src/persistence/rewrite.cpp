// The command-log rewrite (see rewrite.h for the walk and how records
// written meanwhile reach the new file).
//
// The walk and the records written behind it go into one buffer, in the
// order they happen, and at the end of each slice the buffer goes to the
// rewrite's writer thread (rewrite_writer.h), which writes the file: the
// loop never waits on the disk for a slice. Once the walk is done the
// thread syncs the file while the loop goes on serving; the last step on
// the worker is a short write of the records appended since, the rename and
// the switch. The thread then syncs the folder and closes the old log.
#include "persistence/rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "persistence/aof_sync.h"
#include "persistence/rewrite_writer.h"

namespace tolve {

namespace {

using steady = std::chrono::steady_clock;

// While the writer has this many bytes queued, the walk waits a slice: a
// disk slower than the walk must not let the queue take the memory.
constexpr uint64_t kMaxQueued = uint64_t{32} << 20;

struct partial_key {
    std::string key;
    uint64_t next = 0;     // position of its next element
    uint64_t written = 0;  // elements in the file
};

struct rewrite_job {
    dict *d = nullptr;
    int fd = -1;
    std::string temp_path;
    std::unique_ptr<rewrite_writer> writer;
    uint64_t buckets = 0;      // the table's size, held for the whole walk
    uint64_t next_bucket = 0;  // keys in buckets below it are passed
    // The keys of bucket next_bucket written so far, whole; and the one
    // written in part (a collection larger than a slice).
    std::vector<std::string> bucket_done;
    std::optional<partial_key> partial;
    std::string pending;    // records not yet handed to the writer, in order
    uint64_t old_size = 0;  // of the log when the rewrite began
    bool walked = false;    // the walk is done; the file is being synced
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
rewrite_slice_limits s_limits;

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

// Records beyond the value itself that a string carries: the client flags
// a memcached client stored with it, as the CLIENTFLAGS record the writer
// logs after a memcached write (the SET before it resets them to 0).
void append_string_extras(std::string &out, const dict_entry *e) {
    const uint32_t flags = entry_client_flags(e);
    if (flags == 0) return;
    const std::string text = std::to_string(flags);
    const std::string_view record[] = {"CLIENTFLAGS", entry_key(e), text};
    aof_append_record(out, record);
}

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

// What one piece of a collection wrote: its elements, and the position the
// next piece starts at.
struct piece {
    uint64_t elements = 0;
    uint64_t next = kVisitEnd;
    bool broken = false;  // the engine's count disagreed with its elements; nothing was written
};

// Writes at most `most` elements of e from position `from`, written_before
// of its elements being in the file already, as records of at most
// kRewriteBatch elements each, followed by the records that make its
// infinite scores.
piece append_collection_piece(std::string &out, const dict_entry *e, uint64_t from, uint64_t most,
                              uint64_t written_before) {
    const size_t start = out.size();
    const uint64_t count = static_cast<uint64_t>(element_count(e));
    const uint64_t take = std::min(most, count - std::min(count, written_before));
    const uint64_t per = (e->type == TYPE_HASH || e->type == TYPE_ZSET) ? 2 : 1;
    batch_writer w{out, rebuild_command(e->type), entry_key(e), per, take, 0, {}};
    const uint64_t next = visit_elements(e, from, take, {&batch_writer::element, &w});
    if (w.left != 0 || w.open != 0) {
        out.resize(start);
        return {0, kVisitEnd, true};
    }
    for (const auto &[member, score] : w.infinite) {
        aof_append_header(out, 4);
        aof_append_arg(out, "ZINCRBY");
        aof_append_arg(out, entry_key(e));
        append_score_arg(out, std::copysign(DBL_MAX, score));
        aof_append_arg(out, member);
    }
    return {take, next, false};
}

bool expired(const dict_entry *e, int64_t now_ms) { return e->expire_at_ms > 0 && e->expire_at_ms <= now_ms; }

void append_expiry(std::string &out, const dict_entry *e) {
    if (e->expire_at_ms <= 0) return;
    aof_append_header(out, 3);
    aof_append_arg(out, "PEXPIREAT");
    aof_append_arg(out, entry_key(e));
    append_number_arg(out, e->expire_at_ms);
}

void append_del(std::string &out, std::string_view key) {
    const std::string_view del[] = {"DEL", key};
    aof_append_record(out, del);
}

bool bucket_done(std::string_view key) {
    return std::find(s_job.bucket_done.begin(), s_job.bucket_done.end(), key) != s_job.bucket_done.end();
}

// Passed: the walk has written the key (its current state is in the file).
bool passed(std::string_view key) {
    const uint64_t b = bucket_of(s_job.d, key);
    return b < s_job.next_bucket || (b == s_job.next_bucket && bucket_done(key));
}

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
    append_del(s_job.pending, key);
    if (const dict_entry *e = peek_live(s_job.d, key)) append_rebuild_records(s_job.pending, e, now_ms);
}

void note_record(aof_args record) {
    s_keys.clear();
    record_keys(record, s_keys);
    if (s_job.partial &&
        std::find(s_keys.begin(), s_keys.end(), std::string_view(s_job.partial->key)) != s_keys.end()) {
        // The key the walk is writing in pieces changed: its first pieces
        // are in the file and its positions mean nothing now, so its whole
        // current state replaces them, and it counts as passed.
        s_job.bucket_done.push_back(std::move(s_job.partial->key));
        s_job.partial.reset();
        const int64_t now_ms = current_time_ms();
        for (std::string_view key : s_keys)
            if (passed(key)) append_key_state(key, now_ms);
        return;
    }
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

void hand_over_pending() { s_job.writer->hand_over(s_job.pending); }

// Ends the job: the table may grow again, the buffer goes.
void end_job() {
    if (s_job.d != nullptr) hold_resize(s_job.d, false);
    s_job = rewrite_job{};
    s_active.store(false, std::memory_order_release);
}

void discard_temp_file() {
    s_job.writer.reset();  // stops and joins its thread
    if (s_job.fd >= 0) ::close(s_job.fd);
    s_job.fd = -1;
    if (!s_job.temp_path.empty()) ::unlink(s_job.temp_path.c_str());
}

// A failed rewrite shows in INFO and holds the automatic one off a while.
void note_failure() {
    s_report.last_ok = false;
    s_failed_before = true;
    s_last_failure_ms = current_time_ms();
}

void fail(const char *step, int err) {
    aof_message(TOLVE_LOG_ERROR,
                "Command log %s: rewrite failed while %s (%s); the log in use is unchanged, writes go on, and the "
                "next automatic rewrite waits at least %lld s",
                aof_path().c_str(), step, std::strerror(err),
                static_cast<long long>(kRewriteRetryDelay.count() / 1000));
    discard_temp_file();
    end_job();
    note_failure();
}

// The last step, once the writer has synced the walked file: the records
// appended since reach the file, the file is renamed over the log and the
// log's writer switches to it; the writer's thread then syncs the folder and
// closes the old log. The worker's part is a short write and a rename.
//
// Those last records are synced before the rename only under the `always`
// policy, whose acknowledgements promise that a record is on disk (the
// loop pays a sync per pass under it anyway). Under the other policies the
// log's syncs take them up like any record, within the loss window the
// policy allows; a process crash cannot lose them either way, since they
// are in the file before the rename.
void finish() {
    const steady::time_point began = steady::now();
    uint64_t written = s_job.writer->drain();
    if (const int err = s_job.writer->error(); err != 0) return fail("writing the new file", err);
    if (!write_all(s_job.fd, s_job.pending.data(), s_job.pending.size())) return fail("writing the new file", errno);
    written += s_job.pending.size();
    uint64_t synced = s_job.writer->synced_bytes();
    if (aof_fsync_policy_in_force() == aof_fsync_policy::always) {
        if (::fdatasync(s_job.fd) != 0) return fail("syncing the new file", errno);
        synced = written;
    }
    const std::string path = aof_path();
    if (::rename(s_job.temp_path.c_str(), path.c_str()) != 0) return fail("renaming the new file over the log", errno);
    // From here the new file is the log: the writer follows it at once.
    const int old_fd = aof_replace_file_locked(s_job.fd, written, synced);
    s_job.writer->finish_after_switch(path, old_fd);
    retire_writer(std::move(s_job.writer));
    const steady::time_point done = steady::now();
    const std::chrono::duration<double> took = done - s_job.began;
    const std::chrono::duration<double, std::milli> last_step = done - began;
    s_report.longest_slice_us =
        std::max(s_report.longest_slice_us,
                 static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(done - began).count()));
    aof_message(TOLVE_LOG_NOTICE,
                "Command log %s: rewritten in %.2f s, %llu bytes (was %llu); longest slice %.2f ms, switch %.2f ms",
                path.c_str(), took.count(), ull(written), ull(s_job.old_size),
                static_cast<double>(s_report.longest_slice_us) / 1000.0, last_step.count());
    s_job.fd = -1;  // the log's writer owns it now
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
    if (expired(e, now_ms)) return;
    if (e->type == TYPE_STRING) {
        const std::string_view set[] = {"SET", entry_key(e), entry_string(e)};
        aof_append_record(out, set);
        append_string_extras(out, e);
    } else if (append_collection_piece(out, e, 0, UINT64_MAX, 0).broken) {
        return;  // the engine's counts disagree with its elements: write nothing rather than a broken record
    }
    append_expiry(out, e);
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
        note_failure();
        return rewrite_start::failed;
    }
    job.writer = std::make_unique<rewrite_writer>();
    if (!job.writer->start(job.fd)) {
        aof_message(TOLVE_LOG_ERROR, "Command log %s: rewrite not started: no thread to write it", aof_path().c_str());
        job.writer.reset();
        ::close(job.fd);
        ::unlink(job.temp_path.c_str());
        note_failure();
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

namespace {

// The record of the walk's bucket to write next: the key written in part,
// else the first key not written yet; null when the bucket is done. A key
// written in part that is gone without a record (evicted) is removed from
// the file.
const dict_entry *next_to_write(const dict *d) {
    const dict_entry *chain = d->buckets[s_job.next_bucket];
    if (s_job.partial) {
        for (const dict_entry *e = chain; e != nullptr; e = e->next)
            if (entry_key(e) == s_job.partial->key) return e;
        append_del(s_job.pending, s_job.partial->key);
        s_job.bucket_done.push_back(std::move(s_job.partial->key));
        s_job.partial.reset();
    }
    for (const dict_entry *e = chain; e != nullptr; e = e->next)
        if (!bucket_done(entry_key(e))) return e;
    return nullptr;
}

// Writes e whole, or its next piece of at most `budget` elements when it is
// a collection larger than that; the keys and elements written.
uint64_t write_some(const dict_entry *e, uint64_t budget, int64_t now_ms) {
    const std::string_view key = entry_key(e);
    const bool continued = s_job.partial.has_value();
    if (expired(e, now_ms) || e->type == TYPE_STRING ||
        (!continued && element_count(e) <= static_cast<int64_t>(budget))) {
        if (continued) append_del(s_job.pending, key);  // an expired key written in part
        append_rebuild_records(s_job.pending, e, now_ms);
        s_job.bucket_done.emplace_back(key);
        s_job.partial.reset();
        return 1 + static_cast<uint64_t>(element_count(e));
    }
    if (!continued) s_job.partial = partial_key{std::string(key)};
    partial_key &p = *s_job.partial;
    const piece done = append_collection_piece(s_job.pending, e, p.next, std::max<uint64_t>(budget, 1), p.written);
    p.next = done.next;
    p.written += done.elements;
    if (done.broken || p.written >= static_cast<uint64_t>(element_count(e))) {
        if (!done.broken) append_expiry(s_job.pending, e);
        s_job.bucket_done.push_back(std::move(p.key));
        s_job.partial.reset();
    }
    return 1 + done.elements;
}

// Walks up to the slice's bounds and hands what it wrote to the writer;
// when the walk is done the writer syncs the file.
void walk_slice(steady::time_point began) {
    if (const int err = s_job.writer->error(); err != 0) return fail("writing the new file", err);
    dict *d = s_job.d;
    if (d->size != s_job.buckets) {
        fail("walking the keys", EINVAL);  // the table grew although it was held: the passed keys are unknown
        return;
    }
    const int64_t now_ms = current_time_ms();
    uint64_t entries = s_job.writer->queued() > kMaxQueued ? s_limits.entries : 0;
    const uint64_t stop = s_job.next_bucket + std::min(s_limits.buckets, s_job.buckets - s_job.next_bucket);
    while (s_job.next_bucket < stop && entries < s_limits.entries) {
        const dict_entry *e = next_to_write(d);
        if (e == nullptr) {
            ++s_job.next_bucket;
            s_job.bucket_done.clear();
        } else {
            entries += write_some(e, s_limits.entries - entries, now_ms);
        }
        if (steady::now() - began >= s_limits.budget) break;
    }
    hand_over_pending();
    if (s_job.next_bucket >= s_job.buckets) {
        s_job.walked = true;
        s_job.writer->request_sync();
    }
}

// While the writer syncs: the records written behind the walk go to it;
// once the sync is done, the last step.
void sync_slice() {
    if (const int err = s_job.writer->error(); err != 0) return fail("writing the new file", err);
    if (!s_job.writer->synced()) return hand_over_pending();
    finish();
}

}  // namespace

bool rewrite_run_slice_locked() {
    if (!rewrite_in_progress()) return false;
    const steady::time_point began = steady::now();
    if (!s_job.walked)
        walk_slice(began);
    else
        sync_slice();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - began);
    s_report.longest_slice_us = std::max<uint64_t>(s_report.longest_slice_us, static_cast<uint64_t>(took.count()));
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
    join_last_writer();  // no disk work of a finished rewrite outlives the log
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

void rewrite_set_slice_limits(const rewrite_slice_limits &limits) { s_limits = limits; }

uint64_t rewrite_walk_position() { return s_job.next_bucket; }

bool rewrite_walk_done_for_test() { return s_job.walked; }

}  // namespace tolve

// The command-log replay: reads the records back at start and hands each to
// the caller's apply function (the server runs them through its
// dispatcher). The first damaged record ends the replay; the damaged tail is
// kept in a sibling file and cut off, so the next records appended are
// reachable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "persistence/aof.h"

namespace tolve {

// ---- reader ------------------------------------------------------------------

int aof_reader::get() {
    int c = std::fgetc(fp_);
    if (c != EOF) ++pos_;
    return c;
}

// Decimal digits up to "\r\n" (or a bare "\n"); at least one digit, value at
// most limit.
bool aof_reader::read_number(uint64_t limit, uint64_t *out) {
    uint64_t value = 0;
    int digits = 0;
    for (;;) {
        int c = get();
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            if (value > limit) return false;
            ++digits;
            continue;
        }
        if (digits == 0) return false;
        if (c == '\n') break;
        if (c != '\r' || get() != '\n') return false;
        break;
    }
    *out = value;
    return true;
}

// After the bytes: "\n", or "\r" followed by "\n" or "\r".
bool aof_reader::read_argument_end() {
    int c = get();
    if (c == '\n') return true;
    if (c != '\r') return false;
    c = get();
    return c == '\n' || c == '\r';
}

bool aof_reader::read_argument(std::string &arg) {
    uint64_t len = 0;
    if (get() != '$' || !read_number(kAofMaxArgLen, &len)) return false;
    uint64_t left = pos_ < size_ ? size_ - pos_ : 0;
    if (len > left) return false;  // cut short: never allocate what the file cannot hold
    arg.resize(len);
    if (len > 0 && std::fread(arg.data(), 1, len, fp_) != len) return false;
    pos_ += len;
    return read_argument_end();
}

aof_read_result aof_reader::next(std::vector<std::string> &args) {
    args.clear();
    int c = get();
    if (c == EOF) return std::ferror(fp_) ? aof_read_result::failed : aof_read_result::end;
    try {
        uint64_t count = 0;
        bool ok = c == '*' && read_number(kAofMaxArgs, &count) && count >= 1;
        while (ok && args.size() < count) {
            args.emplace_back();
            ok = read_argument(args.back());
        }
        if (!ok) {
            args.clear();
            // A read error is not damage in the file: stop without judging it.
            return std::ferror(fp_) ? aof_read_result::failed : aof_read_result::damaged;
        }
    } catch (const std::bad_alloc &) {
        args.clear();
        return aof_read_result::failed;
    }
    good_end_ = pos_;
    return aof_read_result::record;
}

// ---- damaged tail ------------------------------------------------------------

namespace {

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// Creates "<path>.corrupt-<unix-ms>" (a fresh name, never an existing file).
int create_corrupt_file(const std::string &path, std::string *out_name) {
    int64_t ms = current_time_ms();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string name = path + ".corrupt-" + std::to_string(ms + attempt);
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *out_name = std::move(name);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

bool copy_range(int from_fd, uint64_t begin, uint64_t end, int to_fd) {
    char buf[65536];
    uint64_t at = begin;
    while (at < end) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, end - at));
        ssize_t got = ::pread(from_fd, buf, want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        for (ssize_t done = 0; done < got;) {
            ssize_t n = ::write(to_fd, buf + done, static_cast<size_t>(got - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += n;
        }
        at += static_cast<uint64_t>(got);
    }
    return true;
}

// Keeps the bytes [good_end, size) in a sibling file, then cuts the log back
// to good_end. The log is only cut once its tail is safely elsewhere.
void set_damaged_tail_aside(const char *path, int log_fd, uint64_t good_end, uint64_t size,
                            aof_replay_summary &summary) {
    std::string name;
    int out = create_corrupt_file(path, &name);
    if (out < 0) return;
    bool copied = copy_range(log_fd, good_end, size, out);
    copied = (::close(out) == 0) && copied;
    if (!copied) {
        ::unlink(name.c_str());
        return;
    }
    if (::truncate(path, static_cast<off_t>(good_end)) != 0) return;
    summary.tail_saved = true;
    summary.corrupt_path = std::move(name);
}

}  // namespace

namespace {

// The log opened for reading: a stream for the records and a second
// descriptor for copying a damaged tail.
struct log_input {
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> fp{nullptr, &std::fclose};
    fd_closer tail_fd{-1};
    uint64_t size = 0;
};

// Opens path when it is a regular file. Non-blocking open: a FIFO or device
// at the log path must not stall the start, and only regular files hold
// records to replay. *open_error receives the cause when the file exists
// but cannot be read (or does not exist), 0 for a file of another type.
bool open_log_input(const char *path, log_input &in, int *open_error) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *open_error = errno;
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *open_error = errno;
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {  // a pipe, device or directory holds no records
        ::close(fd);
        return false;
    }
    in.size = static_cast<uint64_t>(st.st_size);
    in.tail_fd.fd = ::dup(fd);
    in.fp.reset(::fdopen(fd, "rb"));
    if (!in.fp) ::close(fd);
    return in.fp != nullptr;
}

}  // namespace

aof_replay_summary aof_replay_file(const char *path, const aof_apply_fn &apply, const aof_progress_fn &progress,
                                   std::chrono::milliseconds every) {
    aof_replay_summary summary;
    log_input in;
    if (path == nullptr || *path == '\0' || !open_log_input(path, in, &summary.open_error)) return summary;
    summary.opened = true;
    summary.file_size = in.size;
    aof_reader reader(in.fp.get(), in.size);
    std::vector<std::string> args;
    std::vector<std::string_view> views;
    using clock = std::chrono::steady_clock;
    clock::time_point next_report = clock::now() + every;
    for (;;) {
        aof_read_result r = reader.next(args);
        if (r == aof_read_result::damaged) summary.damaged = true;
        if (r == aof_read_result::failed) summary.stopped = true;
        if (r != aof_read_result::record) break;
        views.assign(args.begin(), args.end());
        try {
            ++(apply(views) ? summary.applied : summary.skipped);
        } catch (...) {
            summary.stopped = true;  // out of memory while applying: keep what was applied
            break;
        }
        ++summary.records;
        if (progress && clock::now() >= next_report) {
            progress({summary.records, reader.good_end(), in.size});
            next_report = clock::now() + every;
        }
    }
    summary.good_end = reader.good_end();
    if (summary.damaged && in.tail_fd.fd >= 0)
        set_damaged_tail_aside(path, in.tail_fd.fd, summary.good_end, in.size, summary);
    return summary;
}

// ---- applying records --------------------------------------------------------

namespace {

bool s_replay_running = false;
std::chrono::milliseconds s_progress_every = kAofProgressEvery;

unsigned long long ull(uint64_t n) { return static_cast<unsigned long long>(n); }
const char *plural(uint64_t n) { return n == 1 ? "" : "s"; }

void log_replay_progress(const char *path, const aof_replay_progress &p) {
    aof_message(TOLVE_LOG_NOTICE, "Command log %s: replaying, %llu of %llu bytes read, %llu record%s so far", path,
                ull(p.bytes), ull(p.file_size), ull(p.records), plural(p.records));
}

// The outcome, as an operator needs it: what was applied, and what happened
// to a damaged tail.
void log_replay_outcome(const char *path, const aof_replay_summary &s, double seconds) {
    if (!s.opened) {
        if (s.open_error == ENOENT)
            aof_message(TOLVE_LOG_NOTICE, "Command log %s: no file yet, nothing to replay", path);
        else if (s.open_error != 0)
            aof_message(TOLVE_LOG_WARNING, "Command log %s: cannot be read (%s), nothing replayed", path,
                        std::strerror(s.open_error));
        else
            aof_message(TOLVE_LOG_NOTICE, "Command log %s: not a regular file, nothing to replay", path);
        return;
    }
    aof_message(TOLVE_LOG_NOTICE, "Command log %s: replayed %llu record%s in %.2f s: %llu applied, %llu skipped", path,
                ull(s.records), plural(s.records), seconds, ull(s.applied), ull(s.skipped));
    const uint64_t tail = s.file_size - std::min(s.good_end, s.file_size);
    if (s.damaged && s.tail_saved)
        aof_message(TOLVE_LOG_WARNING,
                    "Command log %s: damaged record at byte %llu; the %llu bytes from there were cut off and kept "
                    "in %s",
                    path, ull(s.good_end), ull(tail), s.corrupt_path.c_str());
    else if (s.damaged)
        aof_message(TOLVE_LOG_ERROR,
                    "Command log %s: damaged record at byte %llu; its %llu bytes could not be set aside, so the log "
                    "is left as it is and cannot be appended to",
                    path, ull(s.good_end), ull(tail));
    else if (s.stopped)
        aof_message(TOLVE_LOG_WARNING,
                    "Command log %s: replay stopped at byte %llu (read error or out of memory); the %llu bytes "
                    "after it were not replayed",
                    path, ull(s.good_end), ull(tail));
}

struct replay_flag {
    replay_flag() { s_replay_running = true; }
    ~replay_flag() { s_replay_running = false; }
};

}  // namespace

bool aof_replaying() { return s_replay_running; }

void aof_set_progress_interval(std::chrono::milliseconds every) { s_progress_every = every; }

void aof_replay(const char *path, const aof_apply_fn &apply) {
    if (path == nullptr || *path == '\0') return;
    aof_replay_summary summary;
    const auto began = std::chrono::steady_clock::now();
    {
        replay_flag flag;
        summary = aof_replay_file(
            path, apply, [path](const aof_replay_progress &p) { log_replay_progress(path, p); }, s_progress_every);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    log_replay_outcome(path, summary, took.count());
    aof_note_unsaved_tail(path, summary.damaged && !summary.tail_saved);
}

}  // namespace tolve

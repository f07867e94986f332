// The command-log writer.
//
// The log is written through a plain descriptor opened with O_APPEND, one
// writev per record (looping over short writes), so an acknowledged record is
// in the kernel before the reply leaves: a crash of the process cannot lose
// it. A record that fails half-way would leave a damaged tail behind which
// every later record is unreachable by the replay, so the writer cuts a
// regular file back to the end of its last complete record.
#include "persistence/aof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>


namespace tolve {

namespace {

struct log_state {
    int fd = -1;
    std::string path;               // for the log messages
    bool regular = false;           // a regular file: a failed record can be cut off
    uint64_t good_size = 0;         // bytes of complete records (regular files)
    bool tail_dirty = false;        // a failed record could not be cut off yet
    bool last_write_ok = true;      // INFO aof_last_write_status
    std::string unsaved_tail_path;  // replay left a damaged tail in this log
};

log_state s_log;
time_t s_last_write_time = 0;  // of the last record written
aof_message_fn s_message_sink = nullptr;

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
// interruptions; false when the kernel refuses the rest.
bool write_all(int fd, std::vector<iovec> &iov) {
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

// Cuts a regular file back to its last complete record; non-regular files
// (pipes, devices) cannot be cut and are left as they are.
bool repair_tail() {
    if (!s_log.regular) return true;
    if (::ftruncate(s_log.fd, static_cast<off_t>(s_log.good_size)) != 0) return false;
    s_log.tail_dirty = false;
    return true;
}

// Records a failed record (err: the cause). The operator hears of the first
// failure of a run of them, and of the write that ends the run.
void note_failure(int err) {
    if (s_log.last_write_ok)
        aof_message(TOLVE_LOG_ERROR,
                    "Command log %s: write failed (%s); changes stay in memory only and their commands answer "
                    "an error until writes succeed again",
                    s_log.path.c_str(), std::strerror(err));
    s_log.last_write_ok = false;
    t_failure_pending = true;
}

void note_success() {
    if (!s_log.last_write_ok) aof_message(TOLVE_LOG_NOTICE, "Command log %s: writes succeed again", s_log.path.c_str());
    s_log.last_write_ok = true;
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

std::string aof_encode(aof_args argv) {
    std::string out;
    append_length_line(out, '*', argv.size());
    for (std::string_view arg : argv) {
        append_length_line(out, '$', arg.size());
        out.append(arg);
        out.append("\r\n");
    }
    return out;
}

bool aof_open(const char *path) {
    aof_close();
    if (path == nullptr || *path == '\0') return false;
    if (!s_log.unsaved_tail_path.empty() && s_log.unsaved_tail_path == path) return false;
    // Non-blocking only for the open itself: a FIFO without a reader must
    // fail the start rather than stall it.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    s_log.fd = fd;
    s_log.path = path;
    s_log.regular = S_ISREG(st.st_mode);
    s_log.good_size = s_log.regular ? static_cast<uint64_t>(st.st_size) : 0;
    s_log.tail_dirty = false;
    s_log.last_write_ok = true;
    t_failure_pending = false;
    aof_message(TOLVE_LOG_DEBUG, "Command log %s: open for appending at byte %llu", path,
                static_cast<unsigned long long>(s_log.good_size));
    return true;
}

void aof_close() {
    if (s_log.fd >= 0) ::close(s_log.fd);
    s_log.fd = -1;
    s_log.tail_dirty = false;
}

bool aof_is_open() { return s_log.fd >= 0; }

void aof_write_cmd(aof_args argv) {
    if (s_log.fd < 0 || aof_replaying() || argv.empty()) return;
    if (s_log.tail_dirty && !repair_tail()) {
        note_failure(errno);
        return;
    }
    // The length lines go into one buffer reserved for the longest they can
    // be, so it never moves and the iovecs can point into it while it grows;
    // the argument bytes are written from where they lie.
    constexpr size_t kMaxLengthLine = 1 + 20 + 2;  // prefix, digits of a 64-bit count, "\r\n"
    static char crlf[] = "\r\n";
    std::string heads;
    heads.reserve(kMaxLengthLine * (argv.size() + 1));
    std::vector<iovec> iov;
    iov.reserve(1 + 3 * argv.size());
    append_length_line(heads, '*', argv.size());
    iov.push_back({heads.data(), heads.size()});
    uint64_t total = heads.size();
    for (std::string_view arg : argv) {
        const size_t head = heads.size();
        append_length_line(heads, '$', arg.size());
        iov.push_back({heads.data() + head, heads.size() - head});
        if (!arg.empty()) iov.push_back({const_cast<char *>(arg.data()), arg.size()});
        iov.push_back({crlf, 2});
        total += heads.size() - head + arg.size() + 2;
    }
    if (!write_all(s_log.fd, iov)) {
        note_failure(errno);
        if (!repair_tail()) s_log.tail_dirty = true;
        return;
    }
    s_log.good_size += total;
    note_success();
    s_last_write_time = std::time(nullptr);
}

void aof_write_pexpireat(std::string_view key, int64_t at_ms) {
    std::string when = std::to_string(at_ms);
    const std::string_view record[] = {"PEXPIREAT", key, when};
    aof_write_cmd(record);
}

bool aof_take_write_failure() { return std::exchange(t_failure_pending, false); }

bool aof_last_write_ok() { return s_log.last_write_ok; }

void aof_note_unsaved_tail(const char *path, bool unsaved) {
    if (unsaved)
        s_log.unsaved_tail_path = path;
    else if (s_log.unsaved_tail_path == path)
        s_log.unsaved_tail_path.clear();
}

}  // namespace tolve

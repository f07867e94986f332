// The rewrite's writer thread (see rewrite_writer.h).
#include "persistence/rewrite_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "persistence/aof.h"

namespace tolve {

namespace {

// Writeback of the file is started each time this many bytes have been
// written since the last start, so the sync before the switch finds little
// left to write.
constexpr uint64_t kWritebackEvery = uint64_t{8} << 20;

// The writer of a finished rewrite, whose thread may still be syncing the
// folder and closing the old log.
std::unique_ptr<rewrite_writer> s_retired;

int write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Syncs the folder that holds path, so the rename survives a power loss.
int sync_folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

}  // namespace

void retire_writer(std::unique_ptr<rewrite_writer> writer) {
    join_last_writer();
    s_retired = std::move(writer);
}

void join_last_writer() { s_retired.reset(); }

rewrite_writer::~rewrite_writer() {
    if (after_switch_) {
        if (thread_.joinable()) thread_.join();
    } else {
        abandon();
    }
}

bool rewrite_writer::start(int fd) {
    fd_ = fd;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void rewrite_writer::hand_over(std::string &bytes) {
    if (bytes.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handed_ += bytes.size();
        if (queue_.empty())
            queue_.swap(bytes);
        else
            queue_.append(bytes);
    }
    bytes.clear();
    wake_.notify_one();
}

uint64_t rewrite_writer::queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handed_ - written_;
}

void rewrite_writer::request_sync() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sync_at_ = handed_;
        sync_wanted_ = true;
        synced_ = false;
    }
    wake_.notify_one();
}

bool rewrite_writer::synced() {
    std::lock_guard<std::mutex> lock(mutex_);
    return synced_;
}

uint64_t rewrite_writer::synced_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return synced_ && error_ == 0 ? sync_at_ : 0;
}

int rewrite_writer::error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

uint64_t rewrite_writer::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return error_ != 0 || (written_ == handed_ && !busy_); });
    return written_;
}

void rewrite_writer::finish_after_switch(std::string log_path, int old_fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log_path_ = std::move(log_path);
        old_fd_ = old_fd;
        after_switch_ = true;
    }
    wake_.notify_one();
}

void rewrite_writer::abandon() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void rewrite_writer::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || after_switch_ || !queue_.empty() || sync_wanted_; });
        if (stop_) return;
        // A wanted sync goes first once what it covers is written, so that
        // a steady stream of records cannot put it off.
        if (sync_wanted_ && written_ >= sync_at_) {
            sync_wanted_ = false;
            busy_ = true;
            lock.unlock();
            const int err = ::fdatasync(fd_) == 0 ? 0 : errno;
            lock.lock();
            busy_ = false;
            if (err != 0 && error_ == 0) error_ = err;
            synced_ = true;
            idle_.notify_all();
            continue;
        }
        if (!queue_.empty()) {
            std::string batch;
            batch.swap(queue_);
            busy_ = true;
            lock.unlock();
            const int err = write_all(fd_, batch.data(), batch.size());
            const size_t wrote = batch.size();
            batch = std::string();  // freed outside the lock
            lock.lock();
            busy_ = false;
            if (err != 0) {
                if (error_ == 0) error_ = err;
                idle_.notify_all();
                return;  // the rewrite fails; nothing more is written
            }
            written_ += wrote;
            const uint64_t from = writeback_at_;
            const uint64_t to = written_;
            idle_.notify_all();
            if (to - from >= kWritebackEvery) {
                // Starts writeback without waiting for it (a failure only
                // means the sync has more to do). Outside the lock: the
                // call may wait for the disk's queue, and the worker must
                // never wait for it.
                writeback_at_ = to;
                lock.unlock();
                (void)::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from),
                                        SYNC_FILE_RANGE_WRITE);
                lock.lock();
            }
            continue;
        }
        if (after_switch_) {
            const std::string path = log_path_;
            const int old_fd = old_fd_;
            lock.unlock();
            if (const int err = sync_folder_of(path); err != 0)
                aof_message(TOLVE_LOG_WARNING, "Command log %s: the folder could not be synced after the rewrite (%s)",
                            path.c_str(), std::strerror(err));
            if (old_fd >= 0) ::close(old_fd);
            return;
        }
    }
}

}  // namespace tolve

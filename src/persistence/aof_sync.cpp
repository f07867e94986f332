// The command log's syncs to the disk: the policy in force, the one function
// that calls fdatasync on the log, and the background thread of `everysec`.
//
// The writer's small lock (s_file.mutex) guards the descriptor syncs use and
// the two marks, bytes written and bytes known to be on disk. A sync takes a
// duplicate of the descriptor and the written mark under it, then waits on
// the disk with no lock at all: the writer may append, switch files or
// close meanwhile. The generation tells a sync that finishes after such a
// switch (or after a cut back) that its mark no longer describes the file.
#include "persistence/aof_sync.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "persistence/aof.h"

namespace tolve {

namespace {

std::atomic<aof_fsync_policy> s_policy{kDefaultFsyncPolicy};

struct sync_file {
    std::mutex mutex;
    int fd = -1;              // the log, when it is a regular file; -1 otherwise
    uint64_t generation = 0;  // changes with fd and with every cut back
    uint64_t written = 0;     // bytes of the file handed to the kernel
    uint64_t synced = 0;      // of them, known to be on disk
    std::string path;         // for the messages
};
sync_file s_file;
// written > synced, readable without the small lock.
std::atomic<bool> s_unsynced{false};

std::atomic<uint64_t> s_syncs{0};
std::atomic<uint64_t> s_delayed{0};
std::atomic<uint64_t> s_failures{0};
std::atomic<time_t> s_last_sync_time{0};
std::atomic<uint64_t> s_rounds{0};
std::atomic<int64_t> s_interval_ms{kSyncInterval.count()};
std::atomic<int64_t> s_slow_after_ms{kSlowSync.count()};
std::atomic<aof_sync_hook> s_hook{nullptr};
std::atomic<void *> s_hook_user{nullptr};

// Expects s_file.mutex held.
void publish_marks() { s_unsynced.store(s_file.written > s_file.synced, std::memory_order_release); }

struct background_thread {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;  // guarded by mutex
    std::thread thread;
};
// Never destroyed: a host that exits without stopping the server must not
// meet a joinable thread (std::terminate) or a destroyed mutex under the
// thread that still runs.
background_thread &s_background = *new background_thread;

void run_background_syncs() {
    std::unique_lock<std::mutex> lock(s_background.mutex);
    while (!s_background.stop) {
        const std::chrono::milliseconds interval{s_interval_ms.load()};
        if (s_background.wake.wait_for(lock, interval, [] { return s_background.stop; })) break;
        s_rounds.fetch_add(1);
        if (s_policy.load() != aof_fsync_policy::everysec) continue;
        lock.unlock();
        std::string path;
        if (const int err = aof_sync_now(&path); err != 0) aof_note_background_sync_failure(path, err);
        lock.lock();
    }
}

void start_background_thread() {
    if (s_background.thread.joinable()) return;
    s_background.stop = false;  // the thread does not run: nobody else reads it
    s_rounds.store(0);
    try {
        s_background.thread = std::thread(run_background_syncs);
    } catch (const std::system_error &e) {
        // The server still runs and logs; only everysec's syncs are missing.
        aof_message(TOLVE_LOG_ERROR,
                    "Command log: the background sync thread could not start (%s); under everysec the log is "
                    "not synced",
                    e.what());
    }
}

void stop_background_thread() {
    if (!s_background.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(s_background.mutex);
        s_background.stop = true;
    }
    s_background.wake.notify_all();
    s_background.thread.join();
}

// Calls fdatasync on fd, or lets the hook answer for it.
int datasync(int fd) {
    if (const aof_sync_hook hook = s_hook.load(); hook != nullptr) {
        if (const int injected = hook(fd, s_hook_user.load()); injected != 0) return injected;
    }
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

bool aof_parse_fsync_policy(std::string_view text, aof_fsync_policy *out) {
    static constexpr aof_fsync_policy kAll[] = {aof_fsync_policy::always, aof_fsync_policy::everysec,
                                                aof_fsync_policy::no};
    for (aof_fsync_policy p : kAll) {
        const char *name = aof_fsync_policy_name(p);
        if (text.size() == std::strlen(name) && strncasecmp(text.data(), name, text.size()) == 0) {
            *out = p;
            return true;
        }
    }
    return false;
}

const char *aof_fsync_policy_name(aof_fsync_policy policy) {
    switch (policy) {
        case aof_fsync_policy::always:
            return "always";
        case aof_fsync_policy::everysec:
            return "everysec";
        case aof_fsync_policy::no:
            return "no";
    }
    return "everysec";
}

aof_fsync_policy aof_fsync_policy_in_force() { return s_policy.load(); }

void aof_sync_store_policy(aof_fsync_policy policy) { s_policy.store(policy); }

bool aof_sync_behind() { return s_unsynced.load(std::memory_order_acquire); }

uint64_t aof_sync_failures() { return s_failures.load(); }

aof_sync_stats aof_read_sync_stats() {
    aof_sync_stats s;
    s.policy = s_policy.load();
    s.syncs = s_syncs.load();
    s.delayed = s_delayed.load();
    s.last_sync_time = s_last_sync_time.load();
    return s;
}

void aof_set_sync_hook(aof_sync_hook hook, void *user) {
    s_hook_user.store(user);
    s_hook.store(hook);
}

void aof_set_sync_timing(std::chrono::milliseconds interval, std::chrono::milliseconds slow_after) {
    s_interval_ms.store(interval.count());
    s_slow_after_ms.store(slow_after.count());
}

uint64_t aof_sync_rounds() { return s_rounds.load(); }

void aof_sync_attach(int fd, uint64_t end, uint64_t synced, const std::string &path) {
    {
        std::lock_guard<std::mutex> lock(s_file.mutex);
        s_file.fd = fd;
        ++s_file.generation;
        s_file.written = end;
        s_file.synced = std::min(synced, end);
        s_file.path = path;
        publish_marks();
    }
    if (fd >= 0)
        start_background_thread();
    else
        stop_background_thread();
}

void aof_sync_reset_stats() {
    s_syncs.store(0);
    s_delayed.store(0);
    s_last_sync_time.store(0);
}

void aof_sync_note_written(uint64_t end) {
    std::lock_guard<std::mutex> lock(s_file.mutex);
    s_file.written = end;
    publish_marks();
}

void aof_sync_cut_back(uint64_t end) {
    std::lock_guard<std::mutex> lock(s_file.mutex);
    ++s_file.generation;
    s_file.written = end;
    s_file.synced = std::min(s_file.synced, end);
    publish_marks();
}

uint64_t aof_sync_synced_end() {
    std::lock_guard<std::mutex> lock(s_file.mutex);
    return s_file.synced;
}

int aof_sync_now(std::string *path_out) {
    int fd = -1;
    uint64_t generation = 0;
    uint64_t target = 0;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(s_file.mutex);
        if (s_file.fd < 0 || s_file.written == s_file.synced) return 0;
        fd = ::fcntl(s_file.fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return errno;
        generation = s_file.generation;
        target = s_file.written;
        path = s_file.path;
    }
    const auto began = std::chrono::steady_clock::now();
    const int err = datasync(fd);
    ::close(fd);
    if (path_out != nullptr) *path_out = path;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    s_syncs.fetch_add(1);
    if (took.count() > s_slow_after_ms.load()) {
        s_delayed.fetch_add(1);
        aof_message(TOLVE_LOG_WARNING, "Command log %s: a sync to disk took %lld ms (the disk is slow or busy)",
                    path.c_str(), static_cast<long long>(took.count()));
    }
    if (err != 0) {
        s_failures.fetch_add(1);
        return err;
    }
    s_last_sync_time.store(std::time(nullptr));
    std::lock_guard<std::mutex> lock(s_file.mutex);
    if (s_file.generation == generation && target > s_file.synced) s_file.synced = target;
    publish_marks();
    return 0;
}

}  // namespace tolve

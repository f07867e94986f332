// The thread that writes a rewrite's new file.
//
// The loop must never wait on the disk while a rewrite runs: a write of a
// slice's records can stall for tens of milliseconds when the kernel
// throttles a process with many dirty pages, and a sync of the whole file
// takes as long as the disk needs. So the worker only hands bytes over, in
// order, and this thread writes them, starts writeback every few megabytes,
// syncs the file when asked, and after the switch syncs the folder and
// closes the old log (whose last close frees its blocks, which takes tens of
// milliseconds for a large file).
//
// One object per rewrite; every member is called by the worker under the
// server's lock; the thread touches only the descriptors it was given and
// the state behind the object's mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tolve {

class rewrite_writer {
  public:
    rewrite_writer() = default;
    // Joins the thread: after finish_after_switch once its last task is
    // done, otherwise at once, dropping what is still queued.
    ~rewrite_writer();
    rewrite_writer(const rewrite_writer &) = delete;
    rewrite_writer &operator=(const rewrite_writer &) = delete;

    // Starts the thread on fd (open for appending); false when no thread
    // can be started.
    bool start(int fd);
    // Queues bytes behind everything handed over before (bytes is left
    // empty).
    void hand_over(std::string &bytes);
    // Bytes handed over that the thread has not written yet.
    uint64_t queued();
    // Asks for a sync of the file once everything handed over so far is
    // written; synced() turns true when it is done.
    void request_sync();
    bool synced();
    // Bytes the requested sync covered (0 before it is done).
    uint64_t synced_bytes();
    // The errno of the first write or sync that failed; 0 while none did.
    int error();
    // Waits until everything handed over is written and the thread is idle,
    // and returns the bytes in the file. Only the worker writes the file
    // after this.
    uint64_t drain();
    // The thread's last task: sync the folder of log_path, close old_fd,
    // and end. Hand the object to retire_writer afterwards.
    void finish_after_switch(std::string log_path, int old_fd);
    // Stops the thread without finishing what is queued and joins it.
    void abandon();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;  // the thread: work arrived
    std::condition_variable idle_;  // the worker: the thread finished something
    int fd_ = -1;
    std::string queue_;          // bytes handed over, not yet taken
    uint64_t handed_ = 0;        // bytes handed over in all
    uint64_t written_ = 0;       // bytes the thread wrote
    uint64_t writeback_at_ = 0;  // bytes handed to writeback so far
    bool busy_ = false;          // the thread is in a write or a sync
    uint64_t sync_at_ = 0;       // sync once written_ reaches this...
    bool sync_wanted_ = false;   // ...when a sync is wanted
    bool synced_ = false;
    int error_ = 0;
    bool stop_ = false;
    bool after_switch_ = false;
    std::string log_path_;
    int old_fd_ = -1;
    std::thread thread_;
};

// Keeps the writer of a finished rewrite alive while its thread syncs the
// folder and closes the old log; join_last_writer (called by the next
// rewrite's start and when the log closes) waits for it, so that no thread
// outlives the log.
void retire_writer(std::unique_ptr<rewrite_writer> writer);
void join_last_writer();

}  // namespace tolve

// The connection loop's entry points for the lifecycle and the output
// queues (loop.cpp).
#pragma once

#include <cstdint>

namespace tolve {

struct client;

// The worker thread's body: runs until s_running is 0.
void server_thread_func();
// The loop's wait set over the listening socket, made by start before the
// worker runs and closed by stop after it ended. False when it cannot be made.
bool loop_open();
void loop_close();
// The loop watches c's socket for writability while `on` (its output queue
// holds bytes the socket did not take).
void loop_watch_output(client *c, bool on);
// True when c's queued output must wait for the sync that ends the pass (the
// command log syncs every write before it is acknowledged); c is then sent
// to, or dropped when the sync failed, once that sync is done. A large held
// queue has the sync done at once instead (false then, unless it failed
// and closed c).
bool loop_hold_output(client *c);

// Empties the keyspace and logs it as FLUSHALL; cancels a scheduled flush.
void flush_keyspace_locked();
// Schedules that flush for at_ms (the loop's housekeeping runs it), in
// place of one scheduled before.
void schedule_keyspace_flush_locked(int64_t at_ms);

}  // namespace tolve

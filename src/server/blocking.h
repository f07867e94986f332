// Blocked clients (blocking.cpp): the wait of BLPOP/BRPOP as one state
// machine over the client record's block fields.
//
//   not waiting --park--> waiting on 1..16 keys, a side and a deadline
//   waiting --hand-over (a push served it)--> not waiting
//   waiting --deadline passed (loop housekeeping)--> not waiting, null reply
//   waiting --unblock (a new park, EXEC, the record freed)--> not waiting
//
// Waiters are found by a walk of the client table in slot order, so a push
// serves the waiters of its key in accept order. The hand-over and the
// timeout reply queue behind the waiter's earlier replies. Every function
// expects s_mutex held.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/registry.h"

namespace tolve {

struct client;

// Parks c on keys (at most kMaxBlockedKeys), replacing any earlier wait.
// from_right: serve it from the tail (BRPOP). timeout_s > 0 sets the
// deadline that many seconds from now; 0 waits without limit. False, and
// nothing changes, when c cannot wait: the replay record has no connection
// to answer later, so its caller answers at once as a timeout would.
bool block_client_locked(client *c, argv_t keys, bool from_right, double timeout_s);

// The first client, in table order, that waits on key and can still receive
// a reply; null when there is none.
client *first_waiter_locked(std::string_view key);

// Ends w's wait with the element popped for it: queues the (key, element)
// array, plain in both protocol versions.
void hand_over_locked(client *w, std::string_view key, std::string_view element);

// Answers every waiter whose deadline is not later than now_ms with the null
// array and ends its wait. Called by the loop after each pass; costs nothing
// while no client waits.
void serve_block_timeouts_locked(int64_t now_ms);

// Ends c's wait, if any, without a reply.
void client_unblock(client *c);

// How many clients wait right now (INFO's blocked_clients).
int waiting_clients_locked();

}  // namespace tolve

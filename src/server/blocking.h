// Blocked clients (blocking.cpp): the wait of the blocking commands (BLPOP,
// BRPOP, BLMOVE, BRPOPLPUSH, BLMPOP on lists; BZPOPMIN, BZPOPMAX, BZMPOP on
// sorted sets) as one state machine over the client record's block fields.
//
//   not waiting --park--> waiting on 1..16 keys, a plan and a deadline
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
#include "tolve.h"

namespace tolve {

struct client;

// What serving a wait does once one of its keys holds elements: the
// command that parks chooses, and its family carries it out. A wait is for
// one kind of value: a key holds one kind at a time, so a write serves only
// the waiters of its own kind.
enum block_form : int {
    kBlockPopOne = 0,   // BLPOP/BRPOP: hand over one element as (key, element)
    kBlockMove = 1,     // BLMOVE/BRPOPLPUSH: move one onto the target, reply it
    kBlockPopMany = 2,  // BLMPOP: hand over up to count as (key, [elements])
};
struct block_plan {
    int form = kBlockPopOne;
    bool from_right = false;    // pop from the tail
    std::string_view target{};  // move: the destination list (copied)
    bool target_right = false;  // move: push onto the destination's tail
    int64_t count = 1;          // pop many: elements wanted
    uint32_t type = TYPE_LIST;  // the kind of value waited for: TYPE_LIST or TYPE_ZSET (from_right: highest score)
};

// Parks c on keys (at most kMaxBlockedKeys), replacing any earlier wait,
// to be served by plan. timeout_s > 0 sets the deadline that many seconds
// from now; 0 waits without limit. False, and nothing changes, when c
// cannot wait: the replay record has no connection to answer later, so its
// caller answers at once as a timeout would.
bool block_client_locked(client *c, argv_t keys, const block_plan &plan, double timeout_s);
// The plain pop of BLPOP (from_right false) and BRPOP.
bool block_client_locked(client *c, argv_t keys, bool from_right, double timeout_s);

// The first client, in table order, that waits for a value of `type` (a
// kind code) under key and can still receive a reply; null when there is
// none.
client *first_waiter_locked(std::string_view key, uint32_t type);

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

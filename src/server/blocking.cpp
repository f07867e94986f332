// Blocked clients (see blocking.h). The number of waiting clients is kept so
// that the loop's timeout check after every pass costs nothing while nobody
// waits.
#include "server/blocking.h"

#include <algorithm>

#include "keyspace/clock.h"
#include "server/client.h"
#include "server/reply.h"
#include "server/state.h"

namespace tolve {

namespace {

// Must equal the number of records with blocked set; the early returns below rely on it.
int s_waiting_clients = 0;

bool waits_on(const client &c, std::string_view key) {
    return std::find(c.blocked_keys.begin(), c.blocked_keys.end(), key) != c.blocked_keys.end();
}

}  // namespace

int waiting_clients_locked() { return s_waiting_clients; }

// Resets the wait fields to their defaults. The count drops only if c was waiting, so calling this
// on an idle client is harmless.
void client_unblock(client *c) {
    if (c->blocked) --s_waiting_clients;
    c->blocked_keys.clear();
    c->blocked = 0;
    c->block_from_right = 0;
    c->block_deadline_ms = 0;
    c->block_type = TYPE_LIST;
    c->block_form = kBlockPopOne;
    c->block_target.clear();
    c->block_target_right = 0;
    c->block_count = 1;
}

bool block_client_locked(client *c, argv_t keys, bool from_right, double timeout_s) {
    return block_client_locked(c, keys, block_plan{kBlockPopOne, from_right, {}, false, 1, TYPE_LIST}, timeout_s);
}

bool block_client_locked(client *c, argv_t keys, const block_plan &plan, double timeout_s) {
    if (c->replay) return false;
    // Ending an earlier wait first keeps the count right when a client parks again: down one here,
    // up one below.
    client_unblock(c);
    // The keys, like the target below, are copied into strings the record owns, because the wait
    // outlasts the command's arguments.
    c->blocked_keys.assign(keys.begin(), keys.end());
    c->block_from_right = plan.from_right ? 1 : 0;
    c->block_form = plan.form;
    c->block_target.assign(plan.target);
    c->block_target_right = plan.target_right ? 1 : 0;
    c->block_count = plan.count;
    c->block_type = plan.type;
    // Fractions of a millisecond are cut: 0.5 s adds 500, while 0.0004 s adds 0 and so expires on
    // the next check instead of waiting without limit.
    c->block_deadline_ms = timeout_s > 0 ? current_time_ms() + static_cast<int64_t>(timeout_s * 1000.0) : 0;
    c->blocked = 1;
    ++s_waiting_clients;
    return true;
}

client *first_waiter_locked(std::string_view key, uint32_t type) {
    if (s_waiting_clients <= 0) return nullptr;
    for (int i = 0; i < s_client_count; ++i) {
        client *w = s_clients[size_t(i)];
        if (w == nullptr || !client_accepts_output(w) || !w->blocked) continue;
        if (w->block_type == type && waits_on(*w, key)) return w;
    }
    return nullptr;
}

// The wait ends before the reply is built, so key must not be a view into w's blocked_keys, which
// are cleared first.
void hand_over_locked(client *w, std::string_view key, std::string_view element) {
    client_unblock(w);
    client_push(w, [&](reply_to to) {
        rb_arr_hdr(to, 2);
        rb_bulk(to, key);
        rb_bulk(to, element);
    });
}

void serve_block_timeouts_locked(int64_t now_ms) {
    if (s_waiting_clients <= 0) return;
    for (int i = 0; i < s_client_count; ++i) {
        client *c = s_clients[size_t(i)];
        // A deadline equal to now_ms has already passed; 0 means none and is skipped.
        if (!c || !c->blocked || c->block_deadline_ms == 0 || c->block_deadline_ms > now_ms) continue;
        // Clearing the wait also clears its deadline, so the next pass cannot answer this client
        // again.
        client_unblock(c);
        client_push(c, [](reply_to to) { rb_null_array(to); });
    }
}

}  // namespace tolve

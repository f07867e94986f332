// Transactions: MULTI opens a queue (filled by the dispatcher), EXEC runs it
// in order under the lock and answers with one array of the replies, DISCARD
// drops it.
#include "server/blocking.h"
#include "server/client.h"
#include "server/dispatch.h"
#include "server/reply.h"
#include "server/state.h"

namespace tolve {

namespace {

void cmd_multi(client *c, argv_t) {
    if (c->in_multi) return rb_error("MULTI calls can not be nested");
    c->in_multi = 1;
    rb_ok();
}

void cmd_discard(client *c, argv_t) {
    if (!c->in_multi) return rb_error("DISCARD without MULTI");
    client_clear_queue(c);
    c->in_multi = 0;
    rb_ok();
}

// Runs one queued command; its reply is appended to the array being built.
void exec_one(client *c, const queued_cmd &q) {
    std::vector<std::string_view> views(q.args.begin(), q.args.end());
    const size_t before = reply_size();
    dispatch_command(c, views, true);
    if (reply_size() != before) return;
    // A command that answers later (a blocking pop that found nothing) has no
    // later inside a transaction: it times out at once, so the array keeps
    // one element per queued command.
    if (c->blocked) client_unblock(c);
    rb_null_array();
}

void cmd_exec(client *c, argv_t) {
    if (!c->in_multi) return rb_error("EXEC without MULTI");
    c->in_multi = 0;
    // Taken out of the record first: the queue is walked while the commands
    // run, and nothing they do may change it underneath.
    std::vector<queued_cmd> queue = std::move(c->queue);
    c->queue.clear();
    if (queue.empty()) return rb_arr_hdr(0);
    server_lock lock(s_mutex);
    rb_arr_hdr(int64_t(queue.size()));
    for (const queued_cmd &q : queue) exec_one(c, q);
    reply_begin(nullptr);
    client_clear_queue(c);
}

// MULTI, EXEC and DISCARD run at once inside a transaction: they are what
// ends or refuses it.
constexpr command_def kTransactionCommands[] = {
    {"MULTI", cmd_multi, -1, kCmdNotQueued},
    {"EXEC", cmd_exec, -1, kCmdNotQueued},
    {"DISCARD", cmd_discard, -1, kCmdNotQueued},
};

const command_family kRegistered{kTransactionCommands};

}  // namespace

void client_clear_queue(client *c) {
    c->queue.clear();
    c->queue.shrink_to_fit();
}

}  // namespace tolve

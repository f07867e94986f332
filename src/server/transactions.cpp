// Transactions: MULTI opens a queue (filled by the dispatcher), EXEC runs it
// in order under the lock and answers with one array of the replies, DISCARD
// drops it.
//
// WATCH makes EXEC conditional: the transaction runs only if no watched key
// changed between WATCH and EXEC, whoever changed it (a client, the host
// functions, HTTP, expiry, eviction, a flush). The keyspace reports every
// change through its one change listener; the listener is set only while
// some connection watches a key, so writes cost nothing extra while nobody
// watches, and a connection that watches nothing pays nothing at EXEC.
// The registry maps each watched key to its watchers; a change marks them
// dirty and EXEC answers a dirty watcher with the null array.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "keyspace/keyspace.h"
#include "server/blocking.h"
#include "server/client.h"
#include "server/dispatch.h"
#include "server/reply.h"
#include "server/state.h"

namespace tolve {

namespace {

// Lets the registry be searched with the engine's string_view keys without
// building a string per change.
struct key_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Watched key -> its watchers, in WATCH order. Guarded by s_mutex, as every
// change the listener hears about is made under it.
std::unordered_map<std::string, std::vector<client *>, key_hash, std::equal_to<>> s_watchers;

void mark_watchers_dirty(void *, std::string_view key) {
    auto it = s_watchers.find(key);
    if (it == s_watchers.end()) return;
    for (client *c : it->second) c->watch_dirty = true;
}

void watch_key_locked(client *c, std::string_view key) {
    if (std::find(c->watched_keys.begin(), c->watched_keys.end(), key) != c->watched_keys.end()) return;
    // A key whose time is up vanishes now, on this contact, so that its
    // removal is not taken for a change made after WATCH.
    key_exists(s_dict, key);
    if (s_watchers.empty()) set_key_change_listener(s_dict, {mark_watchers_dirty, nullptr});
    c->watched_keys.emplace_back(key);
    auto it = s_watchers.find(key);
    if (it == s_watchers.end()) it = s_watchers.emplace(std::string(key), std::vector<client *>{}).first;
    it->second.push_back(c);
}

// True when a watched key changed since WATCH. A watched key whose expiry
// passed counts as changed even when nothing has touched it since: the
// contact removes it, and the removal marks the watcher.
bool watch_broken_locked(client *c) {
    for (const std::string &key : c->watched_keys) {
        if (c->watch_dirty) break;
        key_exists(s_dict, key);
    }
    return c->watch_dirty;
}

void cmd_watch(client *c, argv_t argv) {
    if (c->in_multi) return rb_error("WATCH inside MULTI is not allowed");
    {
        server_lock lock(s_mutex);
        for (std::string_view key : argv.subspan(1)) watch_key_locked(c, key);
    }
    rb_ok();
}

void cmd_unwatch(client *c, argv_t) {
    {
        server_lock lock(s_mutex);
        client_unwatch_locked(c);
    }
    rb_ok();
}

void cmd_multi(client *c, argv_t) {
    if (c->in_multi) return rb_error("MULTI calls can not be nested");
    c->in_multi = 1;
    rb_ok();
}

void cmd_discard(client *c, argv_t) {
    if (!c->in_multi) return rb_error("DISCARD without MULTI");
    client_clear_queue(c);
    c->in_multi = 0;
    server_lock lock(s_mutex);
    client_unwatch_locked(c);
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
    server_lock lock(s_mutex);
    const bool aborted = !c->watched_keys.empty() && watch_broken_locked(c);
    // The commands' own writes must not mark this connection: it stops
    // watching before they run.
    client_unwatch_locked(c);
    if (aborted) return rb_null_array();
    if (queue.empty()) return rb_arr_hdr(0);
    rb_arr_hdr(int64_t(queue.size()));
    for (const queued_cmd &q : queue) exec_one(c, q);
    reply_begin(nullptr);
    client_clear_queue(c);
}

// MULTI, EXEC and DISCARD run at once inside a transaction: they are what
// ends or refuses it. WATCH runs at once too, to refuse itself there;
// UNWATCH is queued like any command.
constexpr command_def kTransactionCommands[] = {
    {"MULTI", cmd_multi, -1, kCmdNotQueued},
    {"EXEC", cmd_exec, -1, kCmdNotQueued},
    {"DISCARD", cmd_discard, -1, kCmdNotQueued},
    {"WATCH", cmd_watch, -2, kCmdNotQueued, {1, -1, 1}},
    {"UNWATCH", cmd_unwatch, 1, 0},
};

const command_family kRegistered{kTransactionCommands};

}  // namespace

void client_clear_queue(client *c) {
    c->queue.clear();
    c->queue.shrink_to_fit();
}

void client_unwatch_locked(client *c) {
    c->watch_dirty = false;
    if (c->watched_keys.empty()) return;
    for (const std::string &key : c->watched_keys) {
        auto it = s_watchers.find(key);
        if (it == s_watchers.end()) continue;
        std::erase(it->second, c);
        if (it->second.empty()) s_watchers.erase(it);
    }
    c->watched_keys.clear();
    c->watched_keys.shrink_to_fit();
    if (s_watchers.empty() && s_dict != nullptr) set_key_change_listener(s_dict, {});
}

}  // namespace tolve

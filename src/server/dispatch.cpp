// The command dispatcher: the checks common to every command (authentication,
// subscribed context, MULTI queueing), the statistics, and the run of the
// handler the command table names. Which command passes which gate is a
// flag of its entry, never a list here.
#include "server/dispatch.h"

#include <cctype>
#include <cstdio>

#include "persistence/aof.h"
#include "server/client.h"
#include "server/reply.h"
#include "server/slowlog.h"
#include "server/state.h"
#include "server/stats.h"

namespace tolve {

namespace {

constexpr size_t kMaxNameLen = 63;
constexpr size_t kMaxLastCmdLen = 31;
constexpr size_t kMaxSubcommandLen = 15;

bool has_flag(const command_def *def, uint32_t flag) { return def != nullptr && (def->flags & flag) != 0; }

void lower_in_place(std::string &s) {
    for (char &ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
}

// Kept in the record's own string, which keeps its capacity from request to
// request.
void record_last_command(client *c, std::string_view name, argv_t argv, int64_t now_ms) {
    if (name == "CLIENT" && argv.size() >= 2) {
        c->last_cmd.assign("client|");
        c->last_cmd.append(argv[1].substr(0, std::min(argv[1].find('\0'), kMaxSubcommandLen)));
    } else {
        c->last_cmd.assign(name.substr(0, kMaxLastCmdLen));
    }
    lower_in_place(c->last_cmd);
    c->last_active_ms = now_ms;
}

// The checks a command flagged for them gets at queue time; every other
// command is checked only when EXEC runs it. A subcommand word is read as
// a C text would read it, up to its first NUL.
bool refused_at_queue_time(const command_def *def, argv_t argv) {
    if (has_flag(def, kCmdQueueSubcommand) && argv.size() >= 2 &&
        find_subcommand(def->subcommands, argv[1].substr(0, argv[1].find('\0'))) == nullptr) {
        rb_unknown_subcommand(def->name, argv[1]);
        return true;
    }
    if (has_flag(def, kCmdQueueArity) && !arity_accepts(*def, argv.size())) {
        rb_wrong_args(lower(def->name));
        return true;
    }
    return false;
}

// Queues the command of a client inside MULTI (unknown names too: they fail
// when EXEC runs them).
void queue_command(client *c, const command_def *def, argv_t argv) {
    if (refused_at_queue_time(def, argv)) return;
    try {
        queued_cmd q;
        q.args.reserve(argv.size());
        for (std::string_view a : argv) q.args.emplace_back(a);
        c->queue.push_back(std::move(q));
    } catch (const std::bad_alloc &) {
        rb_error(kErrNoMemory);
        return;
    }
    rb_simple("QUEUED");
}

// Runs the handler; a failed command-log write replaces whatever it replied,
// and an exception (memory exhausted inside a handler) becomes an error reply
// instead of ending the server.
void run_handler(command_handler handler, client *c, argv_t argv) {
    const size_t reply_start = reply_size();
    std::string_view failure;
    try {
        handler(c, argv);
    } catch (const std::bad_alloc &) {
        failure = kErrNoMemory;
    } catch (const std::exception &) {
        failure = "internal error";
    }
    if (aof_take_write_failure()) failure = kErrLogWriteFailed;
    if (!failure.empty()) {
        reply_cut(reply_start);
        rb_error(failure);
    }
}

// Runs the handler of a command a client sent, timing it for the
// slow-command log unless that log is off.
void run_client_handler(command_handler handler, client *c, argv_t argv) {
    if (slowlog_disabled()) return run_handler(handler, c, argv);
    const int64_t began = slowlog_command_start_us();
    run_handler(handler, c, argv);
    const int64_t took = slowlog_command_end_us(began);
    if (!slowlog_wants(took)) return;
    server_lock lock(s_mutex);
    slowlog_add_locked(c, argv, took);
}

}  // namespace

void update_ops_stats() { stats_count_command(current_time_ms()); }

std::string command_name(std::string_view raw) {
    raw = raw.substr(0, std::min(raw.find('\0'), kMaxNameLen));
    return upper(raw);
}

void dispatch_command(client *c, argv_t argv, bool replaying) {
    if (argv.empty()) return;
    // One clock reading serves the statistics and the client's idle time.
    const int64_t now = replaying ? 0 : current_time_ms();
    if (!replaying) stats_count_command(now);
    reply_begin(c);
    std::string name = command_name(argv[0]);

    const command_def *def = find_command(name);
    if (def != nullptr && (def->flags & kCmdReplayOnly) && !replaying) def = nullptr;

    if (client_must_authenticate(c) && !has_flag(def, kCmdBeforeAuth)) {
        rb_error(kErrNoAuth);
        return;
    }
    if (!replaying) record_last_command(c, name, argv, now);
    if ((!c->channels.empty() || !c->patterns.empty()) && !has_flag(def, kCmdSubscribedOk)) {
        rb_error("only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT allowed in this context");
        return;
    }
    if (c->in_multi && !has_flag(def, kCmdNotQueued)) {
        queue_command(c, def, argv);
        return;
    }
    if (def == nullptr) {
        char message[128];
        std::snprintf(message, sizeof message, "unknown command '%s'", name.c_str());
        rb_error(message);
        return;
    }
    if (!(def->flags & kCmdOwnArityReply) && !arity_accepts(*def, argv.size())) {
        rb_wrong_args(lower(argv[0]));
        return;
    }
    // While the log cannot take records, a change would live in memory only
    // and be lost, or worse reordered, at the next start.
    if ((def->flags & kCmdWrite) && !aof_accepts_writes()) {
        rb_error(kErrLogFailing);
        return;
    }
    if (replaying)
        run_handler(def->handler, c, argv);
    else
        run_client_handler(def->handler, c, argv);
}

}  // namespace tolve

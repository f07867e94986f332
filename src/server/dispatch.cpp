// The command dispatcher: the checks common to every command (authentication,
// subscribed context, MULTI queueing), the statistics, and the lookup of the
// handler in one table joined from the command families' tables.
#include <cctype>
#include <cstdio>
#include <unordered_map>

#include "commands/args.h"
#include "persistence/aof.h"
#include "server/server.h"

namespace tolve {

namespace {

constexpr size_t kMaxNameLen = 63;
constexpr size_t kMaxLastCmdLen = 31;
constexpr size_t kMaxSubcommandLen = 15;

using command_table = std::unordered_map<std::string_view, command_handler>;

// Built on first use from the families' constant tables; never changes.
const command_table &commands() {
    static const command_table table = [] {
        command_table t;
        using family = std::span<const command_def> (*)();
        static constexpr family kFamilies[] = {
            connection_commands, transaction_commands, string_commands, key_commands, list_commands,
            hash_commands,       set_commands,         zset_commands,   pubsub_commands, admin_commands,
        };
        for (family f : kFamilies)
            for (const command_def &def : f()) t.emplace(def.name, def.handler);
        return t;
    }();
    return table;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (name == n) return true;
    return false;
}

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

bool known_client_subcommand(std::string_view sub) {
    static constexpr const char *kSubcommands[] = {
        "id",    "info",    "list",  "getname", "setname",  "help",    "no-touch", "notouch",
        "reply", "unpause", "pause", "kill",    "tracking", "caching", "getredir", "setinfo",
    };
    const std::string_view text = sub.substr(0, sub.find('\0'));  // read as a C text
    for (const char *s : kSubcommands)
        if (arg_is(text, s)) return true;
    return false;
}

// Queues the command of a client inside MULTI, after the two checks made at
// queue time; every other command is checked only when EXEC runs it.
void queue_command(client *c, std::string_view name, argv_t argv) {
    if (name == "CLIENT" && argv.size() >= 2 && !known_client_subcommand(argv[1])) {
        rb_unknown_client_subcommand(argv[1]);
        return;
    }
    if (name == "ZMSCORE" && argv.size() < 3) {
        rb_wrong_args("zmscore");
        return;
    }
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

// Counts one command for the statistics (total, per second).
void count_command(int64_t now) {
    server_lock lock(s_mutex);
    ++s_total_commands;
    if (now - s_last_sec_timestamp_ms < 1000) {
        ++s_ops_current_sec;
    } else {
        s_ops_last_sec = s_ops_current_sec;
        s_ops_current_sec = 1;
        s_last_sec_timestamp_ms = now;
    }
}

// Runs the handler; a failed command-log write replaces whatever it replied,
// and an exception (memory exhausted inside a handler) becomes an error reply
// instead of ending the server.
void run_handler(command_handler handler, client *c, argv_t argv) {
    size_t reply_start = s_rb.data.size();
    std::string_view failure;
    try {
        handler(c, argv);
    } catch (const std::bad_alloc &) {
        failure = kErrNoMemory;
    } catch (const std::exception &) {
        failure = "internal error";
    }
    if (aof_take_write_failure()) failure = "failed to write the command log";
    if (!failure.empty()) {
        s_rb.data.resize(std::min(reply_start, s_rb.data.size()));
        rb_error(failure);
    }
}

}  // namespace

std::string lower(std::string_view s) {
    std::string out(s);
    lower_in_place(out);
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char &ch : out) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

void update_ops_stats() { count_command(current_time_ms()); }

std::string command_name(std::string_view raw) {
    raw = raw.substr(0, std::min(raw.find('\0'), kMaxNameLen));
    return upper(raw);
}

command_handler find_command(std::string_view upper_name) {
    auto it = commands().find(upper_name);
    return it == commands().end() ? nullptr : it->second;
}

void dispatch_command(client *c, argv_t argv, bool replaying) {
    if (argv.empty()) return;
    // One clock reading serves the statistics and the client's idle time.
    const int64_t now = replaying ? 0 : current_time_ms();
    if (!replaying) count_command(now);
    s_rb.current = c;
    std::string name = command_name(argv[0]);

    if (s_password[0] != '\0' && !c->authenticated && !is_one_of(name, {"AUTH", "QUIT", "HELLO"})) {
        rb_error("NOAUTH Authentication required.");
        return;
    }
    if (!replaying) record_last_command(c, name, argv, now);
    if ((!c->channels.empty() || !c->patterns.empty()) &&
        !is_one_of(name, {"PING", "QUIT", "SUBSCRIBE", "PSUBSCRIBE", "UNSUBSCRIBE", "PUNSUBSCRIBE", "RESET"})) {
        rb_error("only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT allowed in this context");
        return;
    }
    if (c->in_multi && !is_one_of(name, {"MULTI", "EXEC", "DISCARD", "RESET"})) {
        queue_command(c, name, argv);
        return;
    }
    command_handler handler = find_command(name);
    if (handler == nullptr) {
        char message[128];
        std::snprintf(message, sizeof message, "unknown command '%s'", name.c_str());
        rb_error(message);
        return;
    }
    run_handler(handler, c, argv);
}

}  // namespace tolve

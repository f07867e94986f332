// Connection commands: the ones that concern the connection rather than the
// data (PING, ECHO, AUTH, SELECT, RESET, HELLO, COMMAND, CLIENT, QUIT).
#include <cinttypes>
#include <cstdio>

#include "server/client.h"
#include "server/dispatch.h"
#include "server/parser.h"
#include "server/registry.h"
#include "server/reply.h"
#include "server/state.h"

namespace tolve {

namespace {

constexpr size_t kMaxClientName = 255;
constexpr std::string_view kErrNoPassword = "Client sent AUTH, but no password is set";
constexpr std::string_view kErrWrongPass = "WRONGPASS invalid username-password pair or user is disabled.";
constexpr std::string_view kErrBadName = "Client names cannot contain spaces, newlines or special characters.";
constexpr std::string_view kErrHelloNoAuth =
    "NOAUTH HELLO must be called with the client already authenticated, otherwise the HELLO <proto> AUTH "
    "<user> <pass> option can be used to authenticate the client and select the DAVU protocol version at "
    "the same time";

// The text up to the first NUL, as a C text would read.
std::string_view c_text(std::string_view s) { return s.substr(0, s.find('\0')); }

// Checks user and password; the reply on failure is left to the caller.
bool credentials_valid(std::string_view user, std::string_view password) {
    bool password_ok = password_matches(password);
    return user == "default" && password_ok;
}

// True when a text shown in a CLIENT LIST line can stand there: no space
// or newline would split the line's fields.
bool fits_client_line(std::string_view text) { return text.find_first_of(" \n") == std::string_view::npos; }

// Stores a connection name; false (and the error replied) when refused.
bool set_client_name(client *c, std::string_view name) {
    name = c_text(name);
    if (!fits_client_line(name)) {
        rb_error(kErrBadName);
        return false;
    }
    c->name = std::string(name.substr(0, kMaxClientName));
    return true;
}

void cmd_ping(client *, argv_t argv) {
    if (argv.size() == 1)
        rb_simple("PONG");
    else
        rb_bulk(c_text(argv[1]));
}

void cmd_echo(client *, argv_t argv) {
    if (argv.size() < 2) return rb_wrong_args("echo");
    rb_bulk(c_text(argv[1]));
}

void cmd_auth(client *c, argv_t argv) {
    if (argv.size() != 2 && argv.size() != 3) return rb_wrong_args("auth");
    if (s_password[0] == '\0') return rb_error(kErrNoPassword);
    bool ok = argv.size() == 3 ? credentials_valid(argv[1], argv[2]) : password_matches(argv[1]);
    if (!ok) return rb_error(kErrWrongPass);
    c->authenticated = 1;
    rb_ok();
}

void cmd_select(client *, argv_t argv) {
    int64_t index = 0;
    if (argv.size() >= 2 && parse_strict_ll(argv[1], &index) && index != 0) return rb_error(kErrDbIndex);
    rb_ok();
}

void cmd_reset(client *c, argv_t) {
    client_clear_queue(c);
    {
        server_lock lock(s_mutex);
        client_unwatch_locked(c);
    }
    c->in_multi = 0;
    c->channels.clear();
    c->channels.shrink_to_fit();
    c->patterns.clear();
    c->patterns.shrink_to_fit();
    rb_ok();
}

// The same four pairs in both versions: a map in protocol 3, the flat
// array of its keys and values in protocol 2, so a client reads the pairs
// alike whichever version it asked for.
void reply_hello(int version) {
    static constexpr std::string_view kFields[] = {"server", "tolve", "version", kLibraryVersion, "mode", "standalone"};
    rb_map_hdr(4);
    for (std::string_view f : kFields) rb_bulk(f);
    rb_bulk(std::string_view("proto"));
    rb_int(version);
}

void cmd_hello(client *c, argv_t argv) {
    int64_t version = 3;
    size_t i = 1;
    if (argv.size() >= 2) {
        if (!parse_strict_ll(argv[1], &version) || (version != 2 && version != 3))
            return rb_error("Only DAVU2 and DAVU3 are supported");
        i = 2;
    }
    while (i < argv.size()) {
        if (arg_is(argv[i], "AUTH")) {
            if (i + 2 >= argv.size()) return rb_error(kErrSyntax);
            if (s_password[0] == '\0') return rb_error(kErrNoPassword);
            if (!credentials_valid(argv[i + 1], argv[i + 2])) return rb_error(kErrWrongPass);
            c->authenticated = 1;
            i += 3;
        } else if (arg_is(argv[i], "SETNAME")) {
            if (i + 1 >= argv.size()) return rb_error(kErrSyntax);
            if (!set_client_name(c, argv[i + 1])) return;
            i += 2;
        } else {
            return rb_error(kErrSyntax);
        }
    }
    if (s_password[0] != '\0' && !c->authenticated) return rb_error(kErrHelloNoAuth);
    c->proto3 = version == 3 ? 1 : 0;
    reply_hello(int(version));
}

// ---- COMMAND -------------------------------------------------------------------

// The status words COMMAND lists for the flags clients act on, in this order.
struct flag_word {
    uint32_t flag;
    std::string_view word;
};
constexpr flag_word kFlagWords[] = {
    {kCmdWrite, "write"},
    {kCmdReadonly, "readonly"},
    {kCmdAdmin, "admin"},
    {kCmdPubsub, "pubsub"},
    {kCmdBlocking, "blocking"},
    {kCmdBeforeAuth, "no_auth"},
    {kCmdMovableKeys, "movablekeys"},
};

// One entry: name in lower case, arity, flag words, first key, last key,
// key step.
void reply_command_entry(const command_def &def) {
    rb_arr_hdr(6);
    rb_bulk(lower(def.name));
    rb_int(def.arity);
    int64_t words = 0;
    for (const flag_word &f : kFlagWords) words += (def.flags & f.flag) != 0;
    rb_arr_hdr(words);
    for (const flag_word &f : kFlagWords)
        if (def.flags & f.flag) rb_simple(f.word);
    rb_int(def.keys.first);
    rb_int(def.keys.last);
    rb_int(def.keys.step);
}

void command_count(client *, argv_t) { rb_int(int64_t(all_commands().size())); }

// The entries of the names given, nil for a name that is no command.
void command_info(client *, argv_t argv) {
    const argv_t names = argv.subspan(2);
    rb_arr_hdr(int64_t(names.size()));
    for (std::string_view name : names) {
        const command_def *def = find_command(command_name(name));
        if (def != nullptr && (def->flags & kCmdReplayOnly)) def = nullptr;
        if (def != nullptr)
            reply_command_entry(*def);
        else
            rb_null_array();
    }
}

void command_docs(client *, argv_t) { rb_arr_hdr(0); }

constexpr subcommand_def kCommandSubcommands[] = {
    {"count", command_count},
    {"info", command_info},
    {"docs", command_docs},
};

// COMMAND alone lists every entry; a word that is no subcommand gets the
// empty array.
void cmd_command(client *c, argv_t argv) {
    if (argv.size() >= 2) {
        const subcommand_def *sub = find_subcommand(kCommandSubcommands, argv[1]);
        if (sub == nullptr) return rb_arr_hdr(0);
        return sub->handler(c, argv);
    }
    const auto entries = all_commands();
    rb_arr_hdr(int64_t(entries.size()));
    for (const command_def *def : entries) reply_command_entry(*def);
}

void cmd_quit(client *c, argv_t) {
    rb_ok();
    c->close_after_reply = true;
}

// One line of CLIENT INFO / CLIENT LIST.
std::string client_line(const client *c, std::string_view cmd) {
    char addr[64];
    client_peer_addr(c, addr);
    int64_t now = current_time_ms();
    long long age = (now - c->created_ms) / 1000;
    long long idle = c->last_active_ms == 0 ? age : (now - c->last_active_ms) / 1000;
    std::string command(cmd);
    char line[1024];
    std::snprintf(line, sizeof line,
                  "id=%llu addr=%s laddr=%s fd=%d name=%s age=%lld idle=%lld flags=N db=0 sub=%d psub=%d "
                  "ssub=0 multi=%d qbuf=26 qbuf-free=16360 argv-mem=10 multi-mem=0 rbs=1032 rbp=0 obl=0 oll=0 "
                  "omem=0 tot-mem=18226 events=r cmd=%s user=default redir=-1 davu=%d lib-name=%s lib-ver=%s",
                  static_cast<unsigned long long>(c->id), addr, addr, c->fd, c->name.c_str(), age, idle,
                  int(c->channels.size()), int(c->patterns.size()), c->in_multi ? 0 : -1, command.c_str(),
                  c->proto3 ? 3 : 2, c->lib_name.c_str(), c->lib_ver.c_str());
    return line;
}

void client_list(client *, argv_t) {
    std::string lines;
    {
        server_lock lock(s_mutex);
        for (int i = 0; i < s_client_count; ++i) {
            const client *other = s_clients[i];
            if (other == nullptr || other->fd < 0) continue;
            lines += client_line(other, other->last_cmd.empty() ? "connect" : other->last_cmd);
            lines += '\n';
        }
    }
    rb_bulk(std::string_view(lines));
}

void client_getname(client *c, argv_t) {
    if (c->name.empty()) return rb_null();
    rb_bulk(std::string_view(c->name));
}

void client_setname(client *c, argv_t argv) {
    if (argv.size() == 2) return rb_wrong_args("client|setname");
    if (set_client_name(c, argv[2])) rb_ok();
}

// CLIENT SETINFO LIB-NAME|LIB-VER value: what client library the
// connection uses, shown in its CLIENT INFO and LIST lines. An empty value
// clears it.
void client_setinfo(client *c, argv_t argv) {
    if (argv.size() != 4) return rb_wrong_args("client|setinfo");
    std::string *field = nullptr;
    if (arg_is(argv[2], "LIB-NAME")) field = &c->lib_name;
    if (arg_is(argv[2], "LIB-VER")) field = &c->lib_ver;
    if (field == nullptr) return rb_error(kErrSyntax);
    const std::string_view value = c_text(argv[3]);
    if (!fits_client_line(value)) {
        return rb_error(lower(argv[2]) + " cannot contain spaces, newlines or special characters.");
    }
    *field = std::string(value.substr(0, kMaxClientName));
    rb_ok();
}

// The connections a CLIENT KILL names: every filter given must match.
struct kill_filter {
    bool by_id = false;
    uint64_t id = 0;
    bool by_addr = false;
    std::string_view addr;  // "ip:port" as CLIENT LIST shows it
    bool skip_me = true;    // the asking connection is spared
    bool matches(const client *self, const client *other) const {
        if (skip_me && other == self) return false;
        if (by_id && other->id != id) return false;
        if (!by_addr) return true;
        char peer[64];
        client_peer_addr(other, peer);
        return addr == peer;
    }
};

// The filter pairs from argv[2]: ID id, ADDR ip:port, SKIPME yes|no.
bool parse_kill_filters(argv_t argv, kill_filter &f) {
    if (argv.size() % 2 != 0) {
        rb_error(kErrSyntax);
        return false;
    }
    for (size_t i = 2; i < argv.size(); i += 2) {
        const std::string_view value = argv[i + 1];
        int64_t id = 0;
        if (arg_is(argv[i], "ID")) {
            if (!parse_strict_ll(value, &id) || id <= 0) {
                rb_error("client-id should be greater than 0");
                return false;
            }
            f.by_id = true;
            f.id = static_cast<uint64_t>(id);
        } else if (arg_is(argv[i], "ADDR")) {
            f.by_addr = true;
            f.addr = value;
        } else if (arg_is(argv[i], "SKIPME") && (arg_is(value, "YES") || arg_is(value, "NO"))) {
            f.skip_me = arg_is(value, "YES");
        } else {
            rb_error(kErrSyntax);
            return false;
        }
    }
    return true;
}

// Closes every open connection the filter names and counts them. The asking
// connection, when named, first gets its reply and is then closed; the
// others are closed at once, their unsent replies dropped.
int64_t kill_clients_locked(client *self, const kill_filter &f) {
    int64_t killed = 0;
    for (int i = 0; i < s_client_count; ++i) {
        client *other = s_clients[i];
        if (other == nullptr || !client_accepts_output(other) || !f.matches(self, other)) continue;
        ++killed;
        if (other == self)
            self->close_after_reply = true;
        else
            client_drop(other);
    }
    return killed;
}

// CLIENT KILL ip:port answers OK or "No such client"; the filter form
// (CLIENT KILL ID id | ADDR ip:port [SKIPME yes|no] ...) answers the count.
void client_kill(client *c, argv_t argv) {
    if (argv.size() < 3) return rb_wrong_args("client|kill");
    kill_filter f;
    const bool old_form = argv.size() == 3;
    if (old_form) {
        f.by_addr = true;
        f.addr = argv[2];
        f.skip_me = false;
    } else if (!parse_kill_filters(argv, f)) {
        return;
    }
    server_lock lock(s_mutex);
    const int64_t killed = kill_clients_locked(c, f);
    if (!old_form) return rb_int(killed);
    if (killed == 0) return rb_error("No such client");
    rb_ok();
}

void client_id(client *c, argv_t) { rb_int(int64_t(c->id)); }
void client_info(client *c, argv_t) { rb_bulk(std::string_view(client_line(c, "client|info"))); }
void client_help(client *, argv_t);

// Every subcommand word CLIENT knows. MULTI queues CLIENT only with one of
// these words; the words without a handler are known but not served here,
// so running them answers like an unknown word, and HELP does not list
// them. HELP lists the help lines of the served ones in this order.
constexpr subcommand_def kClientSubcommands[] = {
    {"id", client_id, {"CLIENT ID"}},
    {"info", client_info, {"CLIENT INFO"}},
    {"list", client_list, {"CLIENT LIST"}},
    {"getname", client_getname, {"CLIENT GETNAME"}},
    {"setname", client_setname, {"CLIENT SETNAME <name>"}},
    {"setinfo", client_setinfo, {"CLIENT SETINFO LIB-NAME|LIB-VER <value>"}},
    {"kill", client_kill, {"CLIENT KILL <ip:port>", "CLIENT KILL [ID <id>] [ADDR <ip:port>] [SKIPME yes|no]"}},
    {"help", client_help, {"CLIENT HELP"}},
    {"no-touch", nullptr},
    {"notouch", nullptr},
    {"reply", nullptr},
    {"unpause", nullptr},
    {"pause", nullptr},
    {"tracking", nullptr},
    {"caching", nullptr},
    {"getredir", nullptr},
};

void client_help(client *, argv_t) { reply_subcommand_help(kClientSubcommands); }

void cmd_client(client *c, argv_t argv) {
    if (argv.size() < 2) return rb_unknown_subcommand("CLIENT", "");
    const subcommand_def *sub = find_subcommand(kClientSubcommands, argv[1]);
    if (sub == nullptr || sub->handler == nullptr) return rb_unknown_subcommand("CLIENT", argv[1]);
    sub->handler(c, argv);
}

// None of these changes data. ECHO and AUTH write their own arity errors
// (AUTH also refuses more than three words), and CLIENT without a
// subcommand asks for one.
constexpr command_def kConnectionCommands[] = {
    {"PING", cmd_ping, -1, kCmdSubscribedOk},
    {"ECHO", cmd_echo, -2, kCmdOwnArityReply},
    {"AUTH", cmd_auth, -2, kCmdBeforeAuth | kCmdOwnArityReply},
    {"SELECT", cmd_select, -1, 0},
    {"RESET", cmd_reset, -1, kCmdSubscribedOk | kCmdNotQueued},
    {"HELLO", cmd_hello, -1, kCmdBeforeAuth},
    {"COMMAND", cmd_command, -1, 0, {}, kCommandSubcommands},
    {"CLIENT", cmd_client, -2, kCmdQueueSubcommand | kCmdOwnArityReply, {}, kClientSubcommands},
    {"QUIT", cmd_quit, -1, kCmdSubscribedOk | kCmdBeforeAuth},
};

const command_family kRegistered{kConnectionCommands};

}  // namespace

void rb_unknown_subcommand(std::string_view upper_command, std::string_view sub) {
    char message[160];
    const std::string text(c_text(sub));
    const std::string command(upper_command);
    std::snprintf(message, sizeof message, "unknown subcommand '%s'. Try %s HELP.", text.c_str(), command.c_str());
    rb_error(message);
}

void reply_subcommand_help(std::span<const subcommand_def> subcommands) {
    int64_t lines = 0;
    for (const subcommand_def &sub : subcommands)
        if (sub.handler != nullptr)
            for (const char *line : sub.help) lines += line != nullptr;
    rb_arr_hdr(lines);
    for (const subcommand_def &sub : subcommands)
        if (sub.handler != nullptr)
            for (const char *line : sub.help)
                if (line != nullptr) rb_bulk(line);
}

}  // namespace tolve

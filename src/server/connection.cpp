// Connection commands: the ones that concern the connection rather than the
// data (PING, ECHO, AUTH, SELECT, RESET, HELLO, COMMAND, CLIENT, QUIT).
#include <cinttypes>
#include <cstdio>

#include "commands/args.h"
#include "server/server.h"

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

// Stores a connection name; false (and the error replied) when refused.
bool set_client_name(client *c, std::string_view name) {
    name = c_text(name);
    if (name.find_first_of(" \n") != std::string_view::npos) {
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
    c->in_multi = 0;
    c->channels.clear();
    c->channels.shrink_to_fit();
    c->patterns.clear();
    c->patterns.shrink_to_fit();
    rb_ok();
}

void reply_hello(int version) {
    static constexpr std::string_view kFields[] = {"server", "tolve", "version", "1.3.2", "mode", "standalone"};
    if (version == 3) {
        rb_write("%4\r\n");
        for (std::string_view f : kFields) rb_bulk(f);
        rb_bulk(std::string_view("proto"));
        rb_int(3);
    } else {
        rb_write("*7\r\n");
        rb_int(2);
        for (std::string_view f : kFields) rb_bulk(f);
    }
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

void cmd_command(client *, argv_t argv) {
    if (argv.size() >= 2 && arg_is(argv[1], "COUNT")) return rb_int(110);
    rb_arr_hdr(0);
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
                  "omem=0 tot-mem=18226 events=r cmd=%s user=default redir=-1 davu=%d lib-name= lib-ver=",
                  static_cast<unsigned long long>(c->id), addr, addr, c->fd, c->name.c_str(), age, idle,
                  int(c->channels.size()), int(c->patterns.size()), c->in_multi ? 0 : -1, command.c_str(),
                  c->proto3 ? 3 : 2);
    return line;
}

void client_list(client *) {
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

void client_help() {
    static constexpr std::string_view kLines[] = {
        "CLIENT ID",      "CLIENT INFO",    "CLIENT LIST",  "CLIENT GETNAME", "CLIENT SETNAME name",
        "CLIENT NO-TOUCH", "CLIENT REPLY",  "CLIENT UNPAUSE", "CLIENT PAUSE", "CLIENT UNPAUSE",
        "CLIENT KILL",    "CLIENT TRACKING", "CLIENT CACHING", "CLIENT GETREDIR",
    };
    rb_arr_hdr(std::size(kLines));
    for (std::string_view l : kLines) rb_bulk(l);
}

void cmd_client(client *c, argv_t argv) {
    if (argv.size() < 2) return rb_unknown_client_subcommand("");
    std::string_view sub = argv[1];
    if (arg_is(sub, "GETNAME")) {
        if (c->name.empty()) return rb_null();
        return rb_bulk(std::string_view(c->name));
    }
    if (arg_is(sub, "SETNAME")) {
        if (argv.size() == 2) return rb_wrong_args("client|setname");
        if (set_client_name(c, argv[2])) rb_ok();
        return;
    }
    if (arg_is(sub, "ID")) return rb_int(int64_t(c->id));
    if (arg_is(sub, "INFO")) return rb_bulk(std::string_view(client_line(c, "client|info")));
    if (arg_is(sub, "LIST")) return client_list(c);
    if (arg_is(sub, "HELP")) return client_help();
    rb_unknown_client_subcommand(sub);
}

constexpr command_def kConnectionCommands[] = {
    {"PING", cmd_ping},     {"ECHO", cmd_echo},       {"AUTH", cmd_auth},
    {"SELECT", cmd_select}, {"RESET", cmd_reset},     {"HELLO", cmd_hello},
    {"COMMAND", cmd_command}, {"CLIENT", cmd_client}, {"QUIT", cmd_quit},
};

}  // namespace

void rb_unknown_client_subcommand(std::string_view sub) {
    char message[160];
    const std::string text(c_text(sub));
    std::snprintf(message, sizeof message, "unknown subcommand '%s'. Try CLIENT HELP.", text.c_str());
    rb_error(message);
}

std::span<const command_def> connection_commands() { return kConnectionCommands; }

}  // namespace tolve

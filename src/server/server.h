// Private interface of the server module: the client record, the reply
// writers, the dispatcher's contract with the command families, and the
// module state shared by src/server, src/commands, src/persistence and
// src/host.
//
// Threads and the lock: the worker thread runs every handler. s_mutex (a
// recursive mutex) guards s_dict, s_clients and the statistics; take it with
// a server_lock guard object, never with bare lock/unlock calls. Functions
// whose name ends in _locked expect the caller to hold it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolve.h"

namespace tolve {

// ---- arguments -------------------------------------------------------------
// One request's argument vector: argv[0] is the command name as the client
// spelled it. Every view's bytes are followed by a NUL (the framing writes
// one behind each argument in the input buffer), so argv[i].data() may be
// handed to C text functions; the view's size is the true length (arguments
// may hold NUL bytes). The views live only until the handler returns:
// handlers copy what they keep.
using argv_t = std::span<const std::string_view>;

// True when arg equals word ignoring ASCII case (word is given in upper case
// by convention, e.g. arg_is(argv[3], "NX")).
bool arg_is(std::string_view arg, std::string_view word);

// ---- client record -----------------------------------------------------------

struct queued_cmd {
    std::vector<std::string> args;  // owned copies, true lengths
};

// Connections served at once unless the host sets another limit before start.
inline constexpr int kDefaultMaxClients = 128;
// Unsent reply bytes a client may hold before it is closed, unless the host
// sets another limit before start.
inline constexpr size_t kDefaultClientOutputLimit = size_t{256} << 20;
// Bytes a client's input buffer may grow to (its terminating NUL included)
// unless the host sets another limit before start.
inline constexpr size_t kDefaultClientInputLimit = size_t{512} << 20;
inline constexpr int kMaxBlockedKeys = 16;

struct client {
    int fd = -1;             // socket; -1 marks the record closed (the worker frees it)
    int authenticated = 0;   // 1 when commands may run
    std::vector<char> inbuf; // input bytes; size() is the capacity (32 KiB, doubling up to s_client_input_limit)
    size_t inbuf_len = 0;    // bytes held in inbuf, always followed by a NUL
    std::vector<std::string> channels;  // subscribed channels, in subscription order
    std::vector<std::string> patterns;  // subscribed patterns, in subscription order
    int in_multi = 0;                   // between MULTI and EXEC/DISCARD/RESET
    std::vector<queued_cmd> queue;      // commands queued under MULTI
    int proto3 = 0;                     // protocol version 3 chosen by HELLO
    uint64_t id = 0;                    // 1, 2, 3 ... in accept order
    std::string name;                   // CLIENT SETNAME; empty = none
    int64_t created_ms = 0;
    int64_t last_active_ms = 0;
    std::string last_cmd = "connect";   // lower-case name of the last command
    int blocked = 0;                    // waiting in BLPOP/BRPOP
    int block_from_right = 0;           // 1 for BRPOP
    std::vector<std::string> blocked_keys;  // at most kMaxBlockedKeys
    int64_t block_deadline_ms = 0;      // 0 = no deadline
    std::string pending_out;            // output queue: reply bytes not yet sent, in wire order
    size_t pending_sent = 0;            // bytes at the front of pending_out already sent
    bool close_after_reply = false;     // QUIT: close once the pending reply is out
    bool closing = false;               // no more input is read; closed once the output queue is empty
    uint32_t watched_events = 0;        // what the loop waits for on the socket (epoll event bits)
    size_t frame_need = 0;              // inbuf_len below which the partial request cannot be complete
    size_t no_newline_until = 0;        // no '\n' from the pending inline line's start up to here
    bool http_continue_sent = false;    // HTTP: "100 Continue" already sent for the pending body
};

// ---- module state (lifecycle.cpp) ------------------------------------------

struct config_entry {
    const char *name;
    char value[256];
};
inline constexpr int kConfigRows = 17;
inline constexpr int kConfigMaxClientsRow = 16;  // "maxclients": the limit in force

// The release of this library, as tolve_version() and HELLO report it.
inline constexpr char kLibraryVersion[] = "1.3.2";
// The release the INFO report and the HTTP status page name. They keep the
// number of the release whose report formats they still follow: scripts and
// dashboards that parse them compare this text, so it moves with those
// formats rather than with every library release.
inline constexpr char kReportVersion[] = "1.3.1";

extern std::recursive_mutex s_mutex;
using server_lock = std::lock_guard<std::recursive_mutex>;

extern int s_port;
extern int s_listen_fd;
// Written by the host thread, read by the worker once per pass.
extern std::atomic<int> s_running;
extern char s_password[256];
// True while c must still authenticate: a password is set and c has not
// given it. Such a connection may run only the commands flagged for it, and
// what it may send and leave unread is kept small (framing, output queue),
// so that a stranger cannot make the server hold much memory.
inline bool client_must_authenticate(const client *c) { return s_password[0] != '\0' && !c->authenticated; }
// Unsent reply bytes such a connection may leave waiting before it is closed.
inline constexpr size_t kPreAuthOutputLimit = 64 * 1024;
extern char s_persist_file[512];
extern dict *s_dict;
// The client table: slots 0 .. s_client_count - 1 are in use; the table
// grows as connections arrive, up to s_max_clients.
extern std::vector<client *> s_clients;
extern int s_client_count;
extern int s_max_clients;
extern size_t s_client_output_limit;  // bytes; 0 = no limit
extern size_t s_client_input_limit;   // bytes an input buffer may hold
extern uint64_t s_next_client_id;
extern uint64_t s_total_connections;
extern uint64_t s_total_commands;
// Counted by the worker thread (and read by INFO on it).
extern uint64_t s_rejected_connections;           // refused at the client limit
extern uint64_t s_output_limit_disconnections;    // closed past the output limit
extern uint64_t s_net_input_bytes;                // received from clients
extern uint64_t s_net_output_bytes;               // sent to clients
extern uint64_t s_ops_current_sec;
extern uint64_t s_ops_last_sec;
extern int64_t s_last_sec_timestamp_ms;
extern int64_t s_start_time_ms;
extern time_t s_last_save;
extern client s_dummy_client;
extern config_entry s_config[kConfigRows];

const char *config_get_locked(std::string_view name);  // null when the row does not exist
// Writes the keyspace's memory limit, in bytes, into the "maxmemory" row.
void config_show_memory_limit_locked();

// Records the text tolve_last_error returns (host functions that fail).
void set_last_error(const char *text);

// True when the password matches s_password (constant-time compare).
bool password_matches(std::string_view candidate);

// ---- reply encoding (reply.cpp) --------------------------------------------
//
// Every writer appends the wire form of one reply element to a target: a
// byte string and the protocol version to encode for. A handler's reply goes
// to s_rb through the thin wrappers without a target; frames that do not
// answer the request being served (published messages, handed-over
// elements, timeouts) are written straight into the receiving client's
// output queue with client_push.

struct reply_buf {
    std::string data;          // accumulated bytes
    client *current = nullptr; // whose protocol version selects the encodings
};

extern reply_buf s_rb;

struct reply_to {
    std::string &out;
    bool proto3;
};

bool client_proto3();       // the current client of s_rb chose protocol 3
reply_to current_reply();   // s_rb, encoded for its current client

void rb_write(reply_buf &buf, const void *bytes, size_t n);
void rb_write(reply_to to, std::string_view bytes);
void rb_int(reply_to to, int64_t v);
void rb_simple(reply_to to, std::string_view text);
void rb_error(reply_to to, std::string_view message);  // adds "ERR " unless the text carries its own prefix
void rb_bulk_len(reply_to to, const char *p, size_t n, bool is_null = false);
void rb_bulk(reply_to to, std::string_view s);
void rb_null(reply_to to);               // "$-1" / "_"
void rb_null_array(reply_to to);         // "*-1" / "_"
void rb_arr_hdr(reply_to to, int64_t n); // '*' / '~' (sets)
void rb_plain_arr_hdr(reply_to to, int64_t n);  // '*' in both versions
void rb_map_hdr(reply_to to, int64_t pairs);    // '%' pairs / '*' 2 x pairs
void rb_push_hdr(reply_to to, int64_t n = 3);   // '>' n / '*' n
void send_float_reply(reply_to to, double x);

// The same writers for the reply of the request being served (s_rb).
inline void rb_write(std::string_view bytes) { rb_write(current_reply(), bytes); }
inline void rb_int(int64_t v) { rb_int(current_reply(), v); }
inline void rb_simple(std::string_view text) { rb_simple(current_reply(), text); }
inline void rb_error(std::string_view message) { rb_error(current_reply(), message); }
inline void rb_bulk_len(const char *p, size_t n, bool is_null = false) { rb_bulk_len(current_reply(), p, n, is_null); }
inline void rb_bulk(std::string_view s) { rb_bulk(current_reply(), s); }
void rb_bulk(const char *s);  // null gives the null bulk
inline void rb_null() { rb_null(current_reply()); }
inline void rb_null_array() { rb_null_array(current_reply()); }
inline void rb_arr_hdr(int64_t n) { rb_arr_hdr(current_reply(), n); }
inline void rb_plain_arr_hdr(int64_t n) { rb_plain_arr_hdr(current_reply(), n); }
inline void rb_map_hdr(int64_t pairs) { rb_map_hdr(current_reply(), pairs); }
inline void rb_push_hdr() { rb_push_hdr(current_reply()); }
inline void send_float_reply(double x) { send_float_reply(current_reply(), x); }
inline void rb_ok() { rb_write("+OK\r\n"); }

// Common error texts.
inline constexpr std::string_view kErrWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";
inline constexpr std::string_view kErrNotInteger = "value is not an integer or out of range";
inline constexpr std::string_view kErrSyntax = "syntax error";
inline constexpr std::string_view kErrOom = "OOM command not allowed when used memory > 'maxmemory'.";
inline constexpr std::string_view kErrNoMemory = "out of memory";
inline constexpr std::string_view kErrDbIndex = "DB index is out of range";
// The whole reply line (queued, then the connection closes) to a request
// too large to buffer: a header announcing too much, or an input buffer at
// its cap.
inline constexpr std::string_view kReplyRequestTooLarge =
    "-ERR bulk string or multi bulk length exceeds proto-max-bulk-len\r\n";
// The line a connection receives that has not authenticated while a password
// is set, for a command it may not run yet (the text alone) or for a request
// beyond the limits it has until then (the line, then the connection closes).
inline constexpr std::string_view kReplyNoAuth = "-NOAUTH Authentication required.\r\n";
inline constexpr std::string_view kErrNoAuth = kReplyNoAuth.substr(1, kReplyNoAuth.size() - 3);
// The line a connection beyond the client limit receives before it is closed.
inline constexpr std::string_view kReplyMaxClients = "-ERR max number of clients reached\r\n";

void rb_wrong_args(std::string_view lower_name);  // "wrong number of arguments for '%s' command"
// "unknown subcommand '%s'. Try <COMMAND> HELP." with sub up to its first
// NUL, the whole message cut to 159 characters.
void rb_unknown_subcommand(std::string_view upper_command, std::string_view sub);

// ---- output queues (reply.cpp) ---------------------------------------------
//
// Sockets never block the worker: what a client's socket does not take at
// once stays in its output queue (pending_out), and the loop sends the rest
// when the socket becomes writable, always in order.

// Moves s_rb's bytes to the end of c's output queue and empties s_rb. The
// queue is sent by the loop once c's input is processed, or at once when it
// has grown large.
void flush_reply(client *c);
// Sends as much of c's output queue as the socket takes now. False when c is
// closed (or was closed by a failed send).
bool client_flush_pending(client *c);
// True when c may still receive bytes (open and not closing).
bool client_accepts_output(const client *c);
// Called after bytes were appended to c's output queue: closes c when the
// queue is past the output limit, else sends what the socket takes.
void client_output_added(client *c);

// Closes the socket at once (fd = -1), dropping any queued output.
void client_drop(client *c);

// Writes, with the rb_* writers, a frame for c that does not answer its
// current request at the end of its output queue, behind the replies it
// already holds, and sends what the socket takes.
template <typename Build>
void client_push(client *c, Build &&build) {
    if (!client_accepts_output(c)) return;
    const size_t before = c->pending_out.size();
    try {
        build(reply_to{c->pending_out, c->proto3 != 0});
    } catch (const std::bad_alloc &) {
        // A frame cut short would garble the stream: the client is dropped.
        c->pending_out.resize(before);
        client_drop(c);
        return;
    }
    client_output_added(c);
}
// client_push of bytes already encoded.
void client_send_direct(client *c, std::string_view bytes);

// ---- framing (framing.cpp) -------------------------------------------------

void process_client_data(client *c);
bool parse_strict_ll(std::string_view s, int64_t *out);
bool parse_strict_float(std::string_view s, double *out);

// ---- command table (registry.cpp) -----------------------------------------
// Every fact about a command lives in its entry: the dispatcher's gates, the
// MULTI queue, the replay, COMMAND and CLIENT HELP all read the entries, and
// nothing else lists command names.

using command_handler = void (*)(client *c, argv_t argv);

// Command flags, one bit per fact.
inline constexpr uint32_t kCmdWrite = 1u << 0;            // may change data
inline constexpr uint32_t kCmdReadonly = 1u << 1;         // reads data and never changes it
inline constexpr uint32_t kCmdLogged = 1u << 2;           // its changes reach the command log
inline constexpr uint32_t kCmdReplayed = 1u << 3;         // the replay applies records of this name
inline constexpr uint32_t kCmdSubscribedOk = 1u << 4;     // runs in a subscribed context
inline constexpr uint32_t kCmdBeforeAuth = 1u << 5;       // runs before the client authenticated
inline constexpr uint32_t kCmdNotQueued = 1u << 6;        // runs at once inside MULTI instead of being queued
inline constexpr uint32_t kCmdQueueArity = 1u << 7;       // MULTI refuses to queue it with too few arguments
inline constexpr uint32_t kCmdQueueSubcommand = 1u << 8;  // MULTI refuses to queue it with an unknown subcommand
inline constexpr uint32_t kCmdAdmin = 1u << 9;            // administers the server rather than the data
inline constexpr uint32_t kCmdPubsub = 1u << 10;          // publish/subscribe
inline constexpr uint32_t kCmdBlocking = 1u << 11;        // may park the client until data arrives
inline constexpr uint32_t kCmdMovableKeys = 1u << 12;     // key positions depend on the arguments (numkeys)
// Answers too few arguments in its own words (no command name, the name in
// upper case, CLIENT's unknown-subcommand form), so its handler checks the
// arity; every other command's arity is checked by the dispatcher, which
// answers "wrong number of arguments for '<name>' command".
inline constexpr uint32_t kCmdOwnArityReply = 1u << 13;
// A write logged in its own name, which the replay runs again.
inline constexpr uint32_t kCmdReplayedWrite = kCmdWrite | kCmdLogged | kCmdReplayed;
// A write logged in another, deterministic form (SPOP as SREM, BLPOP as
// LPOP): records never carry its own name, so the replay refuses that name.
inline constexpr uint32_t kCmdRecordedWrite = kCmdWrite | kCmdLogged;

// Where the keys sit in the argument vector (argv[0] is the name): from
// `first` to `last` in steps of `step`; a negative last counts from the end
// (-1 is the last argument). All zero: the command names no key.
struct key_positions {
    int first = 0;
    int last = 0;
    int step = 0;
};

// One subcommand word of a command that has them (CLIENT, CONFIG, ...).
struct subcommand_def {
    const char *name;         // lower case; matched without regard to case
    command_handler handler;  // runs with the whole argv; null: the word is known but not served
    // The lines <COMMAND> HELP lists for it, at most two (null: none).
    const char *help[2] = {nullptr, nullptr};
};

struct command_def {
    const char *name;  // upper case
    command_handler handler;
    // Arguments including the name, as clients read it from COMMAND: exactly
    // `arity` when positive, at least -arity when negative.
    int arity;
    uint32_t flags;  // kCmd* bits
    key_positions keys = {};
    std::span<const subcommand_def> subcommands = {};
};

// Each command family hands its table to the registry by defining one of
// these at namespace scope beside the table. Registration happens during
// static initialisation, so the table is complete before the first lookup;
// the registry only keeps the span, never a copy.
struct command_family {
    explicit command_family(std::span<const command_def> table);
};

// The entry of an upper-case command name, or null when there is none.
// Constant time, allocation-free.
const command_def *find_command(std::string_view upper_name);
// Every entry, ordered by name.
std::span<const command_def *const> all_commands();
// The subcommand that word names (any case), or null.
const subcommand_def *find_subcommand(std::span<const subcommand_def> subcommands, std::string_view word);
// True when argc (the name included) satisfies def's arity.
bool arity_accepts(const command_def &def, size_t argc);

// ---- dispatcher (dispatch.cpp) ---------------------------------------------

void dispatch_command(client *c, argv_t argv, bool replaying);
// The command name as the dispatcher matches it: upper case, at most 63
// characters, ending at a NUL byte as its C text would.
std::string command_name(std::string_view raw);
void update_ops_stats();
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// ---- client helpers (connection loop) --------------------------------------

void free_client_extras(client *c);
// Ends the connection once its queued bytes are out: no more input is read;
// the socket closes (fd = -1) as soon as the output queue is empty, at once
// when it is empty already.
void client_close(client *c);
// The loop's wait set over the listening socket, made by start before the
// worker runs and closed by stop after it ended. False when it cannot be made.
bool loop_open();
void loop_close();
// The loop watches c's socket for writability while `on` (its output queue
// holds bytes the socket did not take).
void loop_watch_output(client *c, bool on);
void client_peer_addr(const client *c, char out[64]);

// ---- transactions (transactions.cpp) ---------------------------------------

void client_clear_queue(client *c);

// ---- lists: blocked clients (commands/lists.cpp) ---------------------------

// Releases a blocked client's wait (keys freed, flags cleared).
void client_unblock(client *c);
// Serves the deadline of every blocked client whose time has come: null
// array reply, wait released. Called by the loop under the lock.
void serve_block_timeouts_locked(int64_t now_ms);

// ---- pub/sub (commands/pubsub.cpp) -----------------------------------------

int64_t pubsub_subscription_count(const client *c);

// ---- HTTP (host/http.cpp) --------------------------------------------------

// The one rule for what the port takes as HTTP: a buffer beginning with
// "GET /" or "POST /", or with a whole "METHOD /target HTTP/1.x" line.
bool looks_like_http(std::string_view buf);
// Handles the HTTP request at the front of c's input buffer: returns false
// when it is not complete yet (wait for more bytes); true when one answer was
// sent and the connection closed.
bool http_handle(client *c);

}  // namespace tolve

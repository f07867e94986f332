// The command table: every fact about a command lives in its entry. The
// dispatcher's gates, the MULTI queue, the replay, COMMAND and CLIENT HELP
// all read the entries, and nothing else lists command names. Each command
// family registers its own table (command_family); the server never names a
// family or a handler (registry.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolve {

struct client;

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
// Copies in lower and in upper case (of the C library's character rules).
std::string lower(std::string_view s);
std::string upper(std::string_view s);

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
// A record only the command-log replay runs (a fact the log carries beside
// another record, such as a string's client flags): clients get the
// unknown-command error, and COMMAND does not list it.
inline constexpr uint32_t kCmdReplayOnly = 1u << 14;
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
// Every entry clients may run, ordered by name.
std::span<const command_def *const> all_commands();
// The subcommand that word names (any case), or null.
const subcommand_def *find_subcommand(std::span<const subcommand_def> subcommands, std::string_view word);
// Appends to keys the keys a request or log record names, by its entry's
// key positions (views into argv). A name the table does not know, and a
// command whose keys depend on its arguments, report every argument after
// the name: callers use the answer to decide what a record may touch, and
// too many keys is always the safe side.
void command_keys(argv_t argv, std::vector<std::string_view> &keys);
// True when argc (the name included) satisfies def's arity.
bool arity_accepts(const command_def &def, size_t argc);

// "<COMMAND> HELP": an array of the help lines of every subcommand that is
// served (has a handler), in table order.
void reply_subcommand_help(std::span<const subcommand_def> subcommands);

}  // namespace tolve

// Argument helpers shared by every command family: option words, numbers,
// argument counts, expiry options, list replies, the memory-limit refusal
// and the command-log calls. Each rule lives here once so that every
// command answers the same bad input with the same bytes.
//
// Helpers whose name ends in _locked expect s_mutex held (they read s_dict
// or write the log). Helpers that can fail write their error reply into s_rb
// and return false (or an error result); the caller then simply returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "keyspace/keyspace.h"
#include "server/parser.h"
#include "server/registry.h"
#include "server/reply.h"
#include "server/state.h"

namespace tolve {

// Error texts that several command families answer with.
inline constexpr std::string_view kErrNotFloat = "value is not a valid float";
inline constexpr std::string_view kErrOverflow = "increment or decrement would overflow";
inline constexpr std::string_view kErrNanOrInf = "increment would produce NaN or Infinity";
inline constexpr std::string_view kErrNoSuchKey = "no such key";
inline constexpr std::string_view kErrNumkeys = "numkeys should be greater than 0";
inline constexpr std::string_view kErrInvalidCursor = "invalid cursor";

// ---- argument counts ---------------------------------------------------------

// The dispatcher checks each command's arity from the command table; these
// serve the checks it leaves to handlers (subcommands, and the commands
// flagged kCmdOwnArityReply).
//
// True when argv has at least min_argc entries (the name counts). Otherwise
// writes "wrong number of arguments for '<reported_name>' command" (for
// subcommands: "config|get") and returns false.
bool require_args(argv_t argv, size_t min_argc, std::string_view reported_name);
// Same, for the commands whose arity error names no command: writes
// "wrong number of arguments".
bool require_args_unnamed(argv_t argv, size_t min_argc);

// The key count of a command whose keys follow a numkeys argument at
// argv[at]: it must be an integer ("value is not an integer or out of
// range"), above 0 ("numkeys should be greater than 0"), and that many keys
// must follow it (else the arity error naming lower_name). False after the
// error reply.
bool parse_numkeys(argv_t argv, size_t at, std::string_view lower_name, size_t *numkeys);

// ---- numbers -----------------------------------------------------------------

// Strict signed 64-bit integer (parse_strict_ll). On failure writes `error`
// (default "value is not an integer or out of range") and returns false.
bool parse_int_arg(std::string_view arg, int64_t *out, std::string_view error = kErrNotInteger);
// As parse_int_arg, and the value must lie in [lo, hi]; outside it the same
// error is written.
bool parse_int_arg_in(std::string_view arg, int64_t lo, int64_t hi, int64_t *out,
                      std::string_view error = kErrNotInteger);
// |v| without overflow: a client may send the most negative value, whose
// negation does not fit a signed 64-bit integer.
constexpr uint64_t int64_magnitude(int64_t v) { return v < 0 ? uint64_t{0} - uint64_t(v) : uint64_t(v); }
// Strict float (parse_strict_float). On failure writes `error` (default
// "value is not a valid float") and returns false.
bool parse_float_arg(std::string_view arg, double *out, std::string_view error = kErrNotFloat);

// The timeout of a blocking command, in seconds: read with strtod, which
// must consume the whole argument ("timeout is not a float or out of
// range", also for NaN), at least 0 ("timeout is negative") and at most
// 1000000000 ("timeout is out of range"). 0 waits without limit. False
// after the error reply.
bool parse_timeout_arg(std::string_view arg, double *seconds);

// ---- expiry ------------------------------------------------------------------

// Writes "invalid expire time in '<lower_name>' command".
void rb_invalid_expire(std::string_view lower_name);

// Converts an expiry argument to an absolute Unix time in milliseconds.
// `value` counts units of `unit_ms` (1000 for seconds, 1 for milliseconds);
// `absolute` says whether it is a Unix time or a lifetime from now_ms.
// False when the result is not after now_ms or does not fit a signed 64-bit
// integer (the caller then replies rb_invalid_expire).
bool expire_at_from(int64_t value, int64_t unit_ms, bool absolute, int64_t now_ms, int64_t *at_ms);

// Which expiry option words a command accepts (bit set).
enum expiry_words : unsigned {
    kExpiryEx = 1u << 0,       // EX seconds
    kExpiryPx = 1u << 1,       // PX milliseconds
    kExpiryExat = 1u << 2,     // EXAT unix-seconds
    kExpiryPxat = 1u << 3,     // PXAT unix-milliseconds
    kExpiryKeepTtl = 1u << 4,  // KEEPTTL
    kExpiryPersist = 1u << 5,  // PERSIST
};

// The expiry options found in one command. A timed option (EX/PX/EXAT/PXAT)
// or PERSIST replaces an earlier timed option or PERSIST; KEEPTTL is a
// separate flag, and a timed option wins over it.
struct expiry_request {
    enum class kind { none, timed, persist };
    kind mode = kind::none;
    bool keep_ttl = false;
    int64_t value = 0;      // as given, in units of unit_ms
    int64_t unit_ms = 0;    // 1000 or 1
    bool absolute = false;  // EXAT / PXAT
};

enum class option_scan { no_match, consumed, failed };

// Looks at argv[i]: when it is one of the accepted expiry words, consumes it
// (and its value; i is left on the last argument consumed) and records it in
// req. A timed word without a following value replies "syntax error"; a
// value that does not parse replies "value is not an integer or out of
// range". Returns failed after writing such an error, no_match (i untouched)
// when argv[i] is no accepted expiry word.
option_scan scan_expiry_option(argv_t argv, size_t &i, unsigned accepted, expiry_request &req);

// Resolves a timed request to an absolute time. False after writing
// "invalid expire time in '<lower_name>' command" when the time is not in
// the future or overflows. Call only with req.mode == timed.
bool resolve_expiry(const expiry_request &req, std::string_view lower_name, int64_t now_ms, int64_t *at_ms);

// ---- replies -----------------------------------------------------------------

// Bulk of a stored blob: an empty blob is the empty bulk "$0", never null.
void rb_blob(const dict_blob &b);

// Header form of a list reply: `array` (rb_arr_hdr) for every reply whose
// order or repeats mean something, `set` (rb_set_hdr) only for the replies
// that are sets by nature.
enum class list_form { array, set };

void reply_blob_list(std::span<const dict_blob> items, list_form form = list_form::array);

// The reply of a write whose engine call returns a count (members removed,
// added ...): a failure (another kind) is the WRONGTYPE error, a positive
// count logs argv first; then the count as an integer.
void reply_logged_count_locked(argv_t argv, const counted &count);

// ---- memory limit ------------------------------------------------------------

// True (after writing the OOM error) when the engine's memory-limit rule
// (would_fit) refuses the write w to key: the caller then changes nothing.
bool oom_refused_locked(std::string_view key, const key_write &w);

// ---- command log -------------------------------------------------------------

// Appends argv to the command log (nothing when no log is open). A failed
// write is reported by the dispatcher, which replaces the handler's reply.
void log_command_locked(argv_t argv);
void log_command_locked(std::initializer_list<std::string_view> args);
// Appends argv and, when at_ms > 0, a "PEXPIREAT key <at_ms>" record (the
// absolute expiry the write left), as one write that lands whole or not at
// all: a replay never sees the relative record without its absolute one.
void log_command_with_expiry_locked(argv_t argv, std::string_view key, int64_t at_ms);

}  // namespace tolve

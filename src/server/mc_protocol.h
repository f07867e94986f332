// The memcached text protocol on its own port: the command table its
// families register, the request a handler receives, and the framing that
// cuts requests off a memcached connection's input (mc_framing.cpp).
//
// A request is one line of space-separated tokens, ended by "\n" (a "\r"
// before it is dropped). Storage commands are followed by a data block of a
// length the line announces, ended by "\r\n". The table says which token
// carries that length; the command's `prepare` step reads the line first and
// decides whether the block is read, swallowed unread, or never expected (a
// line it refused). Replies are written into s_rb with the rb_write writers
// and leave through the client's output queue like every other reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tolve {

struct client;

// The tokens of one request line, tokens[0] the command name. Each token's
// bytes are followed by a NUL (written in the input buffer), so the C
// number parsers may read them. Valid until the handler returns.
using mc_tokens = std::span<const std::string_view>;

struct mc_request {
    mc_tokens tokens;
    std::string_view data;  // the data block without its "\r\n" (storage commands)
    // Set by the handler when the line ends in "noreply": mc_reply then
    // writes nothing (errors included, as memcached does).
    bool noreply = false;
};

// What the line of a storage command asks of the framing.
struct mc_data_plan {
    enum class kind {
        read,     // read `length` bytes and "\r\n", then run the handler
        swallow,  // the line was answered already: skip `length` bytes and "\r\n" unread
        refused,  // the line was answered already and announces no block
    };
    kind what = kind::refused;
    size_t length = 0;
};

using mc_handler = void (*)(client *c, mc_request &req);
// Reads a storage line (no data yet) and answers a refusal itself. Runs
// again on the same line while its block is still arriving, so it changes
// nothing unless it refuses.
using mc_prepare = mc_data_plan (*)(client *c, mc_request &req);

inline constexpr uint32_t kMcBeforeAuth = 1u << 0;  // may run before the connection authenticated

struct mc_command_def {
    const char *name;  // matched exactly: memcached's names are lower case
    mc_handler handler;
    mc_prepare prepare = nullptr;  // storage commands only
    uint32_t flags = 0;
};

// Each family of memcached commands registers its table by defining one of
// these at namespace scope; a name registered twice keeps its first entry.
struct mc_command_family {
    explicit mc_command_family(std::span<const mc_command_def> table);
};
const mc_command_def *mc_find_command(std::string_view name);

// Consumes every complete request in c's input buffer (c speaks memcached).
void mc_process_client_data(client *c);

// The framing's limits: a line longer than this without its end closes the
// connection, unless it starts a get, whose key lists may run long.
inline constexpr size_t kMcMaxLine = 2048;
inline constexpr size_t kMcMaxKey = 250;

// ---- replies -------------------------------------------------------------

// Writes line (which carries its own "\r\n") unless req.noreply.
void mc_reply(const mc_request &req, std::string_view line);
// Sets req.noreply when the last token is "noreply" (the tokens stay as
// they are: memcached reads its fixed positions whatever the last one is).
bool mc_take_noreply(mc_request &req);
// A write may go ahead: the command log takes records. Otherwise answers
// kMcLogFailing (unless noreply) and returns false.
bool mc_log_accepts_writes(const mc_request &req);

inline constexpr std::string_view kMcError = "ERROR\r\n";
inline constexpr std::string_view kMcBadFormat = "CLIENT_ERROR bad command line format\r\n";
inline constexpr std::string_view kMcBadChunk = "CLIENT_ERROR bad data chunk\r\n";
inline constexpr std::string_view kMcUnauthenticated = "CLIENT_ERROR unauthenticated\r\n";
inline constexpr std::string_view kMcLogFailing = "SERVER_ERROR command log is failing\r\n";
inline constexpr std::string_view kMcLogWriteFailed = "SERVER_ERROR failed to write the command log\r\n";

// ---- the number forms memcached reads -------------------------------------
// Each reads one token (NUL-terminated in place) as memcached's own
// parsers do: decimal, the whole token, within 64 bits. A 32-bit value
// given past its range keeps its low 32 bits, as in memcached.
bool mc_parse_u32(std::string_view token, uint32_t *out);
bool mc_parse_u64(std::string_view token, uint64_t *out);
bool mc_parse_i32(std::string_view token, int32_t *out);

// True for a key memcached's text protocol may carry: 1 to 250 bytes, no
// control characters (spaces cannot reach a token).
bool mc_key_ok(std::string_view key);

}  // namespace tolve

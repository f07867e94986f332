// The flags of the memcached meta commands (mg, ms, md, ma).
//
// A meta request line is "<cm> <key> [<datalen>] <flag>*": every flag is one
// character, and some carry a token glued to it ("T30", "Oabc", "MA"). The
// reply reports and echoes flags in the order the request gave them, so the
// parse keeps the tokens in that order beside the values it read from them.
// Parsing is pure: it touches no server state and answers with the error
// line memcached gives for the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/mc_protocol.h"

namespace tolve {

// At most this many tokens on a meta line, the command name and key (and
// datalen) included; a longer line is refused whole.
inline constexpr size_t kMetaMaxTokens = 19;
// An opaque token (O and its text) longer than this is refused, before the
// command changes anything.
inline constexpr size_t kMetaMaxOpaqueToken = 32;

inline constexpr std::string_view kErrMetaBadLine = kMcBadFormat.substr(0, kMcBadFormat.size() - 2);
inline constexpr std::string_view kErrMetaBadToken = "CLIENT_ERROR bad token in command line format";
inline constexpr std::string_view kErrMetaInvalidFlag = "CLIENT_ERROR invalid flag";
inline constexpr std::string_view kErrMetaDuplicateFlag = "CLIENT_ERROR duplicate flag";
inline constexpr std::string_view kErrMetaBadKey = "CLIENT_ERROR error decoding key";
inline constexpr std::string_view kErrMetaModeLength = "CLIENT_ERROR incorrect length for M token";
inline constexpr std::string_view kErrMetaBadInitial = "CLIENT_ERROR invalid numeric initial value";
inline constexpr std::string_view kErrMetaBadDelta = "CLIENT_ERROR invalid numeric delta value";
inline constexpr std::string_view kErrMetaOpaqueTooLong = "CLIENT_ERROR opaque token too long";

// What one meta line asked for. Numbers are read in the forms the classic
// commands read them (mc_protocol.h): expiry tokens are 32-bit exptimes,
// CAS, delta and initial value unsigned 64-bit, client flags unsigned 32-bit.
struct meta_flags {
    std::span<const std::string_view> tokens;  // every flag token, in request order
    std::string key;                           // the key to use (decoded when base64_key)
    bool base64_key = false;                   // b: the key is sent and returned in base64
    bool value = false;                        // v: return the value
    bool quiet = false;                        // q: no reply for the nominal outcome
    bool no_bump = false;                      // u: leave the access time and hit mark alone
    bool invalidate = false;                   // I: mark stale instead (md), accept an older CAS (ms)
    bool has_cas = false;                      // C: compare against `cas`
    uint64_t cas = 0;
    bool has_ttl = false;  // T: set the expiry to `ttl`
    int32_t ttl = 0;
    bool vivify = false;  // N: create on a miss, with expiry `vivify_ttl`
    int32_t vivify_ttl = 0;
    bool recache = false;  // R: win the recache when less than `recache_ttl` remains
    int32_t recache_ttl = 0;
    uint32_t client_flags = 0;  // F
    uint64_t delta = 1;         // D
    uint64_t initial = 0;       // J
    char mode = 0;              // M's character; 0 when not given
};

// Reads the flag tokens of one meta line into out (out.tokens keeps the
// span: the caller's tokens must outlive out), decoding `key` when b is
// among them. Returns the error line (without CRLF) memcached answers for
// the flags, or an empty view when they are good. An unknown or repeated
// flag stops the parse at once; a flag whose token does not read goes on to
// the next, and the last such error is the one answered.
std::string_view parse_meta_flags(std::string_view key, std::span<const std::string_view> tokens, meta_flags &out);

}  // namespace tolve

// Reply parsers of tolve-bench: one frame of a DAVU reply (protocol
// versions 2 and 3) and one memcached text-protocol reply.
//
// Both work on bytes that may be cut anywhere: they tell a reply that needs
// more bytes apart from one that can never become valid, so the load loop
// can keep partial replies in its buffer and drop a connection that speaks
// nonsense. Neither copies: views point into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolve::bench {

enum class parse_status { complete, incomplete, invalid };

// One complete top-level DAVU reply.
struct davu_reply {
    char type = 0;          // first byte of the reply ('+', '$', '*', '%', ...)
    bool is_error = false;  // '-' simple error or '!' blob error
    bool is_null = false;   // '_', "$-1" or "*-1"
    bool is_push = false;   // '>' out-of-band push, not an answer to a request
    std::string_view text;  // line of '+', '-', ':', ... (an aggregate's count), payload of
                            // '$', '!', '='; empty for the null forms
    int64_t count = 0;      // element count of an aggregate (pairs for '%')
    size_t size = 0;        // bytes the reply occupies, attributes included
};

// Parses the reply at the start of buf. On complete, out describes it; on
// incomplete or invalid, out is unspecified.
parse_status parse_davu_reply(std::string_view buf, davu_reply &out);

// One complete memcached reply to a single-key get or a storage command.
struct memcached_reply {
    enum kind_t { status, value, miss, error } kind = status;
    std::string_view line;  // status word ("STORED", ...) or error line
    std::string_view key;   // for value: the key in the VALUE line
    std::string_view data;  // for value: the data block
    size_t size = 0;        // bytes the reply occupies
};

parse_status parse_memcached_reply(std::string_view buf, memcached_reply &out);

}  // namespace tolve::bench

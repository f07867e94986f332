// Replies of the DAVU protocol (versions 2 and 3): reading them from the
// bytes a server sent, and printing them for people or for scripts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolve::cli {

enum class reply_kind {
    status,      // +OK
    error,       // -ERR ..., and protocol 3's blob errors (!)
    integer,     // :5
    bulk,        // $3 abc
    null,        // $-1, *-1 and protocol 3's _
    array,       // *
    set,         // ~
    map,         // %  (items hold key, value, key, value, ...)
    push,        // >  (out-of-band frames such as published messages)
    double_,     // ,3.14
    boolean,     // #t / #f
    big_number,  // (123...
    verbatim,    // =  (text holds the body, format the three-letter type)
};

struct reply {
    reply_kind kind = reply_kind::null;
    std::string text{};          // status, error, bulk, double, big number, verbatim body, integer digits
    std::string format{};        // verbatim strings only ("txt", "mkd")
    bool truth = false;          // booleans only
    std::vector<reply> items{};  // aggregates
};

enum class parse_status { complete, incomplete, invalid };

// Parses one reply from the front of input. On complete, out holds it and
// consumed the number of bytes it took; attributes (|) are read and dropped,
// since they only annotate the reply that follows them.
parse_status parse_reply(std::string_view input, reply &out, size_t &consumed);

// For people: (integer) 5, (nil), (error) ..., "quoted" strings, numbered
// and indented aggregates. The text ends with a line end.
std::string format_for_people(const reply &r);
// For a text meant to be read as it is (INFO): a string reply's lines
// without their carriage returns; other replies as for people.
std::string format_text(const reply &r);
// For scripts (--raw): the bare values, one line each, strings unquoted.
std::string format_raw(const reply &r);

// True for an error reply (a script's exit code depends on it).
inline bool is_error(const reply &r) { return r.kind == reply_kind::error; }

}  // namespace tolve::cli

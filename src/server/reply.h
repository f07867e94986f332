// Reply encoding and the output queues (reply.cpp).
//
// Every writer appends the wire form of one reply element to a target: a
// byte string and the protocol version to encode for. A handler's reply goes
// to s_rb through the thin wrappers without a target; frames that do not
// answer the request being served (published messages, handed-over
// elements, timeouts) are written straight into the receiving client's
// output queue with client_push.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "server/client.h"

namespace tolve {

struct reply_buf {
    std::string data;           // accumulated bytes
    client *current = nullptr;  // whose protocol version selects the encodings
};

// The reply of the request being served. Written by reply.cpp only; other
// files read it, and change it through the functions below.
extern reply_buf s_rb;

// Makes c the client s_rb is built for (its protocol version selects the
// encodings); null: protocol 2.
void reply_begin(client *c);
// Bytes of s_rb so far: a mark to cut back to.
size_t reply_size();
// Drops the bytes of s_rb after mark (a reply replaced by an error).
void reply_cut(size_t mark);
// True when s_rb starts with an error reply.
bool reply_is_error();
// Empties s_rb and forgets its client, without sending anything.
void reply_discard();

struct reply_to {
    std::string &out;
    bool proto3;
};

bool client_proto3();      // the current client of s_rb chose protocol 3
reply_to current_reply();  // s_rb, encoded for its current client

void rb_write(reply_buf &buf, const void *bytes, size_t n);
void rb_write(reply_to to, std::string_view bytes);
void rb_int(reply_to to, int64_t v);
void rb_simple(reply_to to, std::string_view text);
void rb_error(reply_to to, std::string_view message);  // adds "ERR " unless the text carries its own prefix
void rb_bulk_len(reply_to to, const char *p, size_t n, bool is_null = false);
void rb_bulk(reply_to to, std::string_view s);
void rb_null(reply_to to);        // "$-1" / "_"
void rb_null_array(reply_to to);  // "*-1" / "_"
// An array whose order or repeats carry meaning (lists, ranges, key
// listings, EXEC, pairs): '*' in both versions.
void rb_arr_hdr(reply_to to, int64_t n);
// A reply that is a set by nature (distinct members, no order): '*' in
// protocol 2, '~' in protocol 3, which clients may map to a set type.
void rb_set_hdr(reply_to to, int64_t n);
void rb_map_hdr(reply_to to, int64_t pairs);   // '%' pairs / '*' 2 x pairs
void rb_push_hdr(reply_to to, int64_t n = 3);  // '>' n / '*' n
void send_float_reply(reply_to to, double x);
// A double's text as the replies carry it: an integral value below 1e15 as
// an integer, any other as "%.17g" ("inf", "-inf" included), written into buf.
using float_text_buf = std::array<char, 32>;
std::string_view float_text(double x, float_text_buf &buf);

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
inline void rb_set_hdr(int64_t n) { rb_set_hdr(current_reply(), n); }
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
// NUL, the whole message cut to 159 characters (connection.cpp).
void rb_unknown_subcommand(std::string_view upper_command, std::string_view sub);

// ---- output queues -------------------------------------------------------------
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
// Ends the connection once its queued bytes are out: no more input is read;
// the socket closes (fd = -1) as soon as the output queue is empty, at once
// when it is empty already.
void client_close(client *c);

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

}  // namespace tolve

// The client record: one connection's state, owned by the connection loop
// from accept to the compaction that frees it.
//
// The record owns its input buffer, subscriptions, MULTI queue, blocked-key
// copies and output queue. Code that walks the client table skips null
// slots and records whose fd is -1 (closed, awaiting removal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/state.h"
#include "tolve.h"

namespace tolve {

struct queued_cmd {
    std::vector<std::string> args;  // owned copies, true lengths
};

inline constexpr int kMaxBlockedKeys = 16;

struct client {
    int fd = -1;              // socket; -1 marks the record closed (the worker frees it)
    int authenticated = 0;    // 1 when commands may run
    std::vector<char> inbuf;  // input bytes; size() is the capacity (32 KiB, doubling up to s_client_input_limit)
    size_t inbuf_len = 0;     // bytes held in inbuf, always followed by a NUL
    std::vector<std::string> channels;  // subscribed channels, in subscription order
    std::vector<std::string> patterns;  // subscribed patterns, in subscription order
    int in_multi = 0;                   // between MULTI and EXEC/DISCARD/RESET
    std::vector<queued_cmd> queue;      // commands queued under MULTI
    int proto3 = 0;                     // protocol version 3 chosen by HELLO
    uint64_t id = 0;                    // 1, 2, 3 ... in accept order
    std::string name;                   // CLIENT SETNAME; empty = none
    std::string lib_name;               // CLIENT SETINFO LIB-NAME; empty = none
    std::string lib_ver;                // CLIENT SETINFO LIB-VER; empty = none
    int64_t created_ms = 0;
    int64_t last_active_ms = 0;
    std::string last_cmd = "connect";  // lower-case name of the last command
    // The wait of a blocking command; changed only by server/blocking.cpp
    // (the fields of its block_plan).
    int blocked = 0;                        // waiting in a blocking command
    int block_from_right = 0;               // 1: from the tail (BRPOP, BLMOVE RIGHT ...) or the highest score
    uint32_t block_type = TYPE_LIST;        // the kind of value the wait takes: TYPE_LIST or TYPE_ZSET
    std::vector<std::string> blocked_keys;  // at most kMaxBlockedKeys
    int64_t block_deadline_ms = 0;          // 0 = no deadline
    int block_form = 0;                     // what serving the wait does (block_form in blocking.h)
    std::string block_target;               // move: the destination list
    int block_target_right = 0;             // move: 1 pushes onto the destination's tail
    int64_t block_count = 1;                // pop many: elements wanted
    std::string pending_out;                // output queue: reply bytes not yet sent, in wire order
    size_t pending_sent = 0;                // bytes at the front of pending_out already sent
    bool close_after_reply = false;         // QUIT: close once the pending reply is out
    bool closing = false;                   // no more input is read; closed once the output queue is empty
    uint32_t watched_events = 0;            // what the loop waits for on the socket (epoll event bits)
    size_t frame_need = 0;                  // inbuf_len below which the partial request cannot be complete
    size_t no_newline_until = 0;            // no '\n' from the pending inline line's start up to here
    bool http_continue_sent = false;        // HTTP: "100 Continue" already sent for the pending body
    bool memcached = false;                 // accepted on the memcached port: speaks its text protocol
    size_t mc_swallow = 0;                  // memcached: bytes of a refused data block still to skip
    bool held_for_sync = false;             // its output waits for the pass's log sync (loop.cpp)
    // The record the command-log replay runs its records as: it has no
    // connection, so nothing may wait on it for later data.
    bool replay = false;
    // WATCH: the keys watched, and whether one of them changed since. Kept
    // by transactions.cpp only.
    std::vector<std::string> watched_keys;
    bool watch_dirty = false;
};

// True while c must still authenticate: a password is set and c has not
// given it. Such a connection may run only the commands flagged for it, and
// what it may send and leave unread is kept small (framing, output queue),
// so that a stranger cannot make the server hold much memory.
inline bool client_must_authenticate(const client *c) { return s_password[0] != '\0' && !c->authenticated; }

// Frees everything the record owns, not the record itself (loop.cpp).
void free_client_extras(client *c);
// Closes the socket at once (fd = -1), dropping any queued output (loop.cpp).
void client_drop(client *c);
// The peer address of c's socket as "host:port" ("[host]:port" for IPv6),
// "-" when it cannot be read (loop.cpp).
void client_peer_addr(const client *c, char out[64]);
// Drops the MULTI queue (transactions.cpp).
void client_clear_queue(client *c);
// Forgets every key c watches (EXEC, DISCARD, RESET, UNWATCH, the record
// freed). Expects s_mutex held (transactions.cpp).
void client_unwatch_locked(client *c);

}  // namespace tolve

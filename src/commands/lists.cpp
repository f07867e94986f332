// List commands: LPUSH ... LINSERT, LTRIM, LMPOP, the moves LMOVE and
// RPOPLPUSH, and the blocking forms BLPOP, BRPOP, BLMOVE, BRPOPLPUSH and
// BLMPOP.
//
// The list itself is the engine's (list.cpp); this file turns requests into
// engine calls, log records and replies. The wait of the blocking forms is
// the server's (server/blocking.h): a pop that finds nothing parks the
// client there with a plan of what serving it means (hand over one element,
// several, or move one onto another list), and whatever adds elements to a
// list (a push, or a move onto it) serves the waiters of that key in accept
// order until the list is empty or nobody waits. Every pop a waiter
// receives is logged as the deterministic command with the same effect
// (LPOP, RPOP or LMOVE), so the replay never meets a blocking name.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.h"
#include "commands/collections.h"
#include "keyspace/keyspace.h"
#include "server/blocking.h"
#include "server/client.h"
#include "server/reply.h"
#include "server/state.h"

namespace tolve {
namespace {

using end = list_end;

constexpr std::string_view kErrIndexRange = "index out of range";
constexpr std::string_view kErrRankZero =
    "RANK can't be zero: use 1 to start from the first match, 2 from the second ... or use negative to start "
    "from the end of the list";
constexpr std::string_view kErrCountNegative = "COUNT can't be negative";
constexpr std::string_view kErrMaxlenNegative = "MAXLEN can't be negative";

// The push commands report the short arity text.
bool require_push_args(argv_t argv) { return require_args_unnamed(argv, 3); }

// Indexes and counts reach the engine as 32-bit ints. Values beyond that
// range are clamped (not cut to their low bits, which would turn index
// 4294967296 into 0 and return the head) and kept symmetric so that no
// count becomes INT_MIN.
int clamp_to_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -INT_MAX, INT_MAX)); }

std::string_view pop_name(end e) { return e == end::head ? "LPOP" : "RPOP"; }

// Charge of the elements a push adds, for the memory-limit refusal.
uint64_t elements_charge(argv_t elements) {
    uint64_t total = 0;
    for (std::string_view e : elements) total += blob_charge(e.size());
    return total;
}

// The memory-limit refusal of a write that adds `count` elements costing
// `bytes` to the list under key. True after the OOM reply.
bool list_grow_refused_locked(std::string_view key, uint64_t bytes, uint64_t count) {
    return oom_refused_locked(key, {TYPE_LIST, bytes, count});
}

// LSET trades the element at index for a new one of new_len bytes: the list
// grows only by the difference (an index out of range changes nothing, and
// the engine answers it).
bool lset_refused_locked(std::string_view key, int index, uint64_t new_len) {
    if (!memory_limited(s_dict)) return false;  // spares the copy of the old element
    owned_bytes old;
    if (list_index(s_dict, key, index, old) != result::ok || new_len <= old.len) return false;
    return list_grow_refused_locked(key, new_len - old.len, 0);
}

// ---- waiters -----------------------------------------------------------------

std::string_view side_name(end e) { return e == end::head ? "LEFT" : "RIGHT"; }

void log_pop_locked(end side, std::string_view key, int64_t count) {
    if (count == 1) return log_command_locked({pop_name(side), key});
    const std::string count_text = std::to_string(count);
    log_command_locked({pop_name(side), key, count_text});
}

void wake_waiters_locked(std::string_view key);

// ---- moves -------------------------------------------------------------------

// refused: the memory-limit refusal already replied; failed: memory ran
// out making the destination, and the element went back.
enum class move_result { moved, nothing, wrong_kind, refused, failed };

// Moves one element from the `from` end of src onto the `to` end of dst.
// Both kinds are checked before anything is popped, so a destination of
// another kind loses no element; a missing source moves nothing whatever
// the destination holds. A move within one list rotates it. With
// `refuse_over_limit` a move onto another list that can never fit the
// memory limit is refused (with the OOM reply) before anything changes.
move_result move_element_locked(std::string_view src, std::string_view dst, end from, end to, owned_bytes &element,
                                bool refuse_over_limit) {
    const uint32_t src_type = key_type(s_dict, src);
    if (src_type == TYPE_NONE) return move_result::nothing;
    const uint32_t dst_type = key_type(s_dict, dst);
    if (src_type != TYPE_LIST || (dst_type != TYPE_NONE && dst_type != TYPE_LIST)) return move_result::wrong_kind;
    if (refuse_over_limit && src != dst && memory_limited(s_dict)) {
        owned_bytes next;
        list_index(s_dict, src, from == end::head ? 0 : -1, next);
        if (list_grow_refused_locked(dst, blob_charge(next.len), 1)) return move_result::refused;
    }
    if (list_pop(s_dict, src, from, element) != result::ok) return move_result::nothing;
    if (!list_push(s_dict, dst, to, element.view()).ok()) {
        list_push(s_dict, src, from, element.view());  // the destination could not be made: it goes back
        return move_result::failed;
    }
    return move_result::moved;
}

// The error reply of a move that did not happen (nothing for a refusal,
// which has replied already).
void reply_move_failure(reply_to to, move_result r) {
    if (r == move_result::wrong_kind) return rb_error(to, kErrWrongType);
    if (r == move_result::failed) return rb_error(to, kErrNoMemory);
}

void log_move_locked(std::string_view src, std::string_view dst, end from, end to) {
    log_command_locked({"LMOVE", src, dst, side_name(from), side_name(to)});
}

// ---- serving parked clients --------------------------------------------------

// Each serves w, which waits on key, from that list by its plan; false
// when the list gave nothing (w stays parked).

bool serve_pop_one_locked(client *w, std::string_view key, end side) {
    owned_bytes element;
    if (list_pop(s_dict, key, side, element) != result::ok) return false;  // empty, gone or of another kind
    log_pop_locked(side, key, 1);
    hand_over_locked(w, key, element.view());
    return true;
}

bool serve_pop_many_locked(client *w, std::string_view key, end side) {
    owned_blob_array popped;
    const int64_t want = w->block_count;
    if (list_pop_many(s_dict, key, side, clamp_to_int(want), popped) != result::ok || popped.items().empty())
        return false;
    log_pop_locked(side, key, want);
    client_unblock(w);
    client_push(w, [&](reply_to to) {
        rb_arr_hdr(to, 2);
        rb_bulk(to, key);
        rb_arr_hdr(to, popped.count);
        for (const dict_blob &b : popped.items()) rb_bulk(to, blob_view(b));
    });
    return true;
}

bool serve_move_locked(client *w, std::string_view key, end side) {
    const std::string dst = w->block_target;  // the wait's copy goes with the wait
    const end to_side = w->block_target_right ? end::tail : end::head;
    owned_bytes element;
    const move_result r = move_element_locked(key, dst, side, to_side, element, false);
    if (r == move_result::nothing) return false;
    client_unblock(w);
    if (r != move_result::moved) {
        // The wait ends with the error a direct move would have met.
        client_push(w, [&](reply_to to) { reply_move_failure(to, r); });
        return true;
    }
    log_move_locked(key, dst, side, to_side);
    client_push(w, [&](reply_to to) { rb_bulk(to, element.view()); });
    wake_waiters_locked(dst);
    return true;
}

bool serve_waiter_locked(client *w, std::string_view key) {
    const end side = w->block_from_right ? end::tail : end::head;
    switch (w->block_form) {
        case kBlockMove:
            return serve_move_locked(w, key, side);
        case kBlockPopMany:
            return serve_pop_many_locked(w, key, side);
        default:
            return serve_pop_one_locked(w, key, side);
    }
}

// Hands the elements of key to its waiters, first come first served, while
// the list holds elements and somebody waits. Each turn ends one wait, so
// the walk ends; a move onto another list serves that list's waiters in
// turn.
void wake_waiters_locked(std::string_view key) {
    while (client *w = first_waiter_locked(key, TYPE_LIST)) {
        if (list_size(s_dict, key).value <= 0 || !serve_waiter_locked(w, key)) return;
    }
}

// ---- pushes ------------------------------------------------------------------

struct push_kind {
    end side;
    bool only_existing;  // LPUSHX / RPUSHX
};

constexpr push_kind kLpush{end::head, false};
constexpr push_kind kRpush{end::tail, false};
constexpr push_kind kLpushx{end::head, true};
constexpr push_kind kRpushx{end::tail, true};

void push(argv_t argv, const push_kind &kind) {
    if (!require_push_args(argv)) return;
    const std::string_view key = argv[1];
    const argv_t elements = argv.subspan(2);
    int64_t length = 0;
    {
        server_lock lock(s_mutex);
        const uint32_t type = key_type(s_dict, key);
        if (type != TYPE_NONE && type != TYPE_LIST) {
            if (!kind.only_existing) return rb_error(kErrWrongType);
            // The X forms answer 0 for a key of another kind, and log as usual.
        } else if (!(kind.only_existing && type == TYPE_NONE) && memory_limited(s_dict) &&
                   list_grow_refused_locked(key, elements_charge(elements), elements.size())) {
            return;
        }
        size_t pushed = 0;
        bool failed = false;
        for (std::string_view e : elements) {
            const counted pushed_to = kind.only_existing ? list_push_existing(s_dict, key, kind.side, e)
                                                         : list_push(s_dict, key, kind.side, e);
            // The X forms answer 0 for another kind; the others fail only
            // when the record could not be created.
            failed = !pushed_to.ok() && !kind.only_existing;
            if (failed) break;
            length = pushed_to.value;
            ++pushed;
        }
        if (failed) {
            // Record what did go in, so the log never lags the keyspace.
            if (pushed > 0) log_command_locked(argv.first(2 + pushed));
            return rb_error(kErrWrongType);
        }
        log_command_locked(argv);
        if (length > 0) wake_waiters_locked(key);
    }
    rb_int(length);
}

void cmd_lpush(client *, argv_t argv) { push(argv, kLpush); }
void cmd_rpush(client *, argv_t argv) { push(argv, kRpush); }
void cmd_lpushx(client *, argv_t argv) { push(argv, kLpushx); }
void cmd_rpushx(client *, argv_t argv) { push(argv, kRpushx); }

// ---- pops --------------------------------------------------------------------

void reply_elements(const owned_blob_array &elements) { reply_blob_list(elements.items()); }

void single_pop(argv_t argv, end e) {
    server_lock lock(s_mutex);
    owned_bytes element;
    const result popped = list_pop(s_dict, argv[1], e, element);
    if (popped == result::wrong_kind) return rb_error(kErrWrongType);
    if (popped != result::ok) return rb_null();
    log_command_locked(argv);
    rb_bulk(element.view());
}

void pop_with_count(argv_t argv, end e, int count) {
    const std::string_view key = argv[1];
    server_lock lock(s_mutex);
    if (count == 0) {
        const uint32_t type = key_type(s_dict, key);
        if (type != TYPE_NONE && type != TYPE_LIST) return rb_error(kErrWrongType);
        return rb_arr_hdr(0);
    }
    owned_blob_array popped;
    if (list_pop_many(s_dict, key, e, count, popped) != result::ok) return rb_error(kErrWrongType);
    if (!popped.items().empty()) log_command_locked(argv);
    reply_elements(popped);
}

void pop(client *, argv_t argv, end e) {
    if (argv.size() < 2) return rb_wrong_args(e == end::head ? "lpop" : "rpop");
    if (argv.size() == 2) return single_pop(argv, e);
    int64_t count = 0;
    if (!parse_int_arg(argv[2], &count)) return;
    if (count == 1) return single_pop(argv, e);
    pop_with_count(argv, e, count < 0 ? INT_MAX : clamp_to_int(count));
}

void cmd_lpop(client *c, argv_t argv) { pop(c, argv, end::head); }
void cmd_rpop(client *c, argv_t argv) { pop(c, argv, end::tail); }

// ---- reads and edits ---------------------------------------------------------

void cmd_llen(client *, argv_t argv) {
    counted n;
    {
        server_lock lock(s_mutex);
        n = list_size(s_dict, argv[1]);
    }
    if (!n.ok()) return rb_error(kErrWrongType);
    rb_int(n.value);
}

void cmd_lrange(client *, argv_t argv) {
    int64_t start = 0, stop = 0;
    if (!parse_int_arg(argv[2], &start) || !parse_int_arg(argv[3], &stop)) return;
    owned_blob_array range;
    {
        server_lock lock(s_mutex);
        if (list_range(s_dict, argv[1], clamp_to_int(start), clamp_to_int(stop), range) != result::ok)
            return rb_error(kErrWrongType);
    }
    reply_elements(range);
}

void cmd_lindex(client *, argv_t argv) {
    int64_t index = 0;
    if (!parse_int_arg(argv[2], &index)) return;
    owned_bytes element;
    result found = result::missing;
    {
        server_lock lock(s_mutex);
        found = list_index(s_dict, argv[1], clamp_to_int(index), element);
    }
    if (found == result::missing) return rb_null();
    if (found != result::ok) return rb_error(kErrWrongType);
    rb_bulk_len(element.data ? element.data : "", element.len);  // an empty element is "$0"
}

void cmd_lset(client *, argv_t argv) {
    int64_t index = 0;
    if (!parse_int_arg(argv[2], &index)) return;
    const std::string_view key = argv[1], element = argv[3];
    result stored = result::ok;
    {
        server_lock lock(s_mutex);
        if (lset_refused_locked(key, clamp_to_int(index), element.size())) return;
        stored = list_set(s_dict, key, clamp_to_int(index), element);
        if (stored == result::ok) log_command_locked(argv);
    }
    if (stored == result::ok) return rb_ok();
    if (stored == result::missing) return rb_error(kErrNoSuchKey);
    if (stored == result::out_of_range) return rb_error(kErrIndexRange);
    rb_error(kErrWrongType);
}

void cmd_lrem(client *, argv_t argv) {
    int64_t count = 0;
    if (!parse_int_arg(argv[2], &count)) return;
    server_lock lock(s_mutex);
    reply_logged_count_locked(argv, list_remove(s_dict, argv[1], clamp_to_int(count), argv[3]));
}

void cmd_linsert(client *, argv_t argv) {
    bool before = false;
    if (arg_is(argv[2], "BEFORE"))
        before = true;
    else if (!arg_is(argv[2], "AFTER"))
        return rb_error(kErrSyntax);
    const std::string_view key = argv[1], pivot = argv[3], element = argv[4];
    counted length;
    {
        server_lock lock(s_mutex);
        // Only an existing list can take the element (a missing key answers 0).
        if (memory_limited(s_dict) && key_type(s_dict, key) == TYPE_LIST &&
            list_grow_refused_locked(key, blob_charge(element.size()), 1))
            return;
        length = list_insert(s_dict, key, before, pivot, element);
        if (length.ok() && length.value > 0) log_command_locked(argv);
    }
    if (length.status == result::wrong_kind) return rb_error(kErrWrongType);
    // A pivot that is not in the list answers -1.
    rb_int(length.ok() ? length.value : -1);
}

// ---- LPOS --------------------------------------------------------------------

// Options in name/value pairs from argv[3] on; false after an error reply.
bool parse_lpos_options(argv_t argv, list_search &opt) {
    for (size_t i = 3; i < argv.size(); i += 2) {
        const std::string_view name = argv[i];
        const bool known = arg_is(name, "RANK") || arg_is(name, "COUNT") || arg_is(name, "MAXLEN");
        if (!known || i + 1 >= argv.size()) {
            rb_error(kErrSyntax);
            return false;
        }
        int64_t v = 0;
        if (!parse_int_arg(argv[i + 1], &v)) return false;
        if (arg_is(name, "RANK")) {
            if (v == 0) {
                rb_error(kErrRankZero);
                return false;
            }
            opt.rank = v;
        } else if (arg_is(name, "COUNT")) {
            if (v < 0) {
                rb_error(kErrCountNegative);
                return false;
            }
            opt.count = v;
            opt.has_count = true;
        } else {
            if (v < 0) {
                rb_error(kErrMaxlenNegative);
                return false;
            }
            opt.maxlen = v;
            opt.has_maxlen = true;
        }
    }
    return true;
}

void cmd_lpos(client *, argv_t argv) {
    list_search opt;
    if (!parse_lpos_options(argv, opt)) return;
    // Only COUNT asks for positions, and never more than it names.
    const int64_t wanted = opt.count > 0 ? std::min<int64_t>(opt.count, kListMaxPositions) : kListMaxPositions;
    std::vector<int64_t> positions(opt.has_count ? static_cast<size_t>(wanted) : 0);
    int npositions = 0;
    counted found;
    {
        server_lock lock(s_mutex);
        found = list_position(s_dict, argv[1], argv[2], opt, positions, npositions);
    }
    if (found.status == result::wrong_kind) return rb_error(kErrWrongType);
    if (!opt.has_count) return found.ok() ? rb_int(found.value) : rb_null();
    npositions = std::clamp(npositions, 0, static_cast<int>(positions.size()));
    if (npositions == 0) return rb_null();
    rb_arr_hdr(npositions);
    for (int i = 0; i < npositions; ++i) rb_int(positions[size_t(i)]);
}

// ---- LMPOP / BLMPOP ----------------------------------------------------------

struct mpop_request {
    argv_t keys;
    end side = end::head;
    int64_t count = 1;
};

// numkeys at argv[at], the keys after it, then LEFT|RIGHT and [COUNT n] in
// any order (later words override earlier ones). False after the error
// reply; lower_name names the command in the arity error.
bool parse_mpop(argv_t argv, size_t at, std::string_view lower_name, mpop_request &req) {
    int64_t numkeys = 0;
    if (!parse_int_arg(argv[at], &numkeys)) return false;
    if (numkeys <= 0) {
        rb_error(kErrNumkeys);
        return false;
    }
    if (numkeys >= int64_t(argv.size() - at)) {
        rb_wrong_args(lower_name);
        return false;
    }
    req.keys = argv.subspan(at + 1, size_t(numkeys));
    bool sided = false;
    for (size_t i = at + 1 + size_t(numkeys); i < argv.size(); ++i) {
        if (arg_is(argv[i], "LEFT") || arg_is(argv[i], "RIGHT")) {
            req.side = arg_is(argv[i], "LEFT") ? end::head : end::tail;
            sided = true;
        } else if (arg_is(argv[i], "COUNT") && i + 1 < argv.size()) {
            if (!parse_int_arg(argv[++i], &req.count)) return false;
            if (req.count <= 0) {
                rb_error(kErrNumkeys);
                return false;
            }
        } else {
            rb_error(kErrSyntax);
            return false;
        }
    }
    if (!sided) rb_error(kErrSyntax);
    return sided;
}

// Pops from the first key of req that holds elements: replies [key,
// [elements]] and logs the pop; false (nothing written) when none does.
bool mpop_now_locked(const mpop_request &req) {
    owned_blob_array popped;
    const outcome<size_t> which = list_multi_pop(s_dict, req.keys, req.side, req.count, popped);
    if (!which.ok() || which.value >= req.keys.size()) return false;
    const std::string_view key = req.keys[which.value];
    log_pop_locked(req.side, key, req.count);
    rb_arr_hdr(2);
    rb_bulk(key);
    reply_elements(popped);
    return true;
}

void cmd_lmpop(client *, argv_t argv) {
    mpop_request req;
    if (!parse_mpop(argv, 1, "lmpop", req)) return;
    server_lock lock(s_mutex);
    if (!mpop_now_locked(req)) rb_null_array();
}

// ---- LTRIM -------------------------------------------------------------------

void cmd_ltrim(client *, argv_t argv) {
    int64_t start = 0, stop = 0;
    if (!parse_int_arg(argv[2], &start) || !parse_int_arg(argv[3], &stop)) return;
    {
        server_lock lock(s_mutex);
        const int64_t before = list_size(s_dict, argv[1]).value;
        if (list_trim(s_dict, argv[1], start, stop) == result::wrong_kind) return rb_error(kErrWrongType);
        if (list_size(s_dict, argv[1]).value != before) log_command_locked(argv);
    }
    rb_ok();
}

// ---- LMOVE / RPOPLPUSH -------------------------------------------------------

// LEFT or RIGHT, any case; false after "syntax error".
bool parse_side(std::string_view arg, end *side) {
    if (arg_is(arg, "LEFT")) {
        *side = end::head;
    } else if (arg_is(arg, "RIGHT")) {
        *side = end::tail;
    } else {
        rb_error(kErrSyntax);
        return false;
    }
    return true;
}

struct move_request {
    std::string_view src, dst;
    end from = end::tail, to = end::head;  // RPOPLPUSH's sides
};

// LMOVE src dst from to [timeout] and RPOPLPUSH src dst [timeout]: the
// sides, when the command names them, follow the two keys.
bool parse_move(argv_t argv, bool named_sides, move_request &req) {
    req.src = argv[1];
    req.dst = argv[2];
    return !named_sides || (parse_side(argv[3], &req.from) && parse_side(argv[4], &req.to));
}

// Tries the move now. True when it replied (the element, or an error);
// false when the source is empty and nothing was written. `record` is what
// the log receives for the move.
bool move_now_locked(const move_request &req, argv_t record) {
    owned_bytes element;
    const move_result r = move_element_locked(req.src, req.dst, req.from, req.to, element, true);
    if (r == move_result::nothing) return false;
    if (r != move_result::moved) {
        reply_move_failure(current_reply(), r);
        return true;
    }
    if (record.empty()) {
        log_move_locked(req.src, req.dst, req.from, req.to);
    } else {
        log_command_locked(record);
    }
    rb_bulk(element.view());
    wake_waiters_locked(req.dst);
    return true;
}

void move(argv_t argv, bool named_sides) {
    move_request req;
    if (!parse_move(argv, named_sides, req)) return;
    server_lock lock(s_mutex);
    if (!move_now_locked(req, argv)) rb_null();
}

void cmd_lmove(client *, argv_t argv) { move(argv, true); }
void cmd_rpoplpush(client *, argv_t argv) { move(argv, false); }

// ---- blocking forms ----------------------------------------------------------

// Parks c on keys (at most kMaxBlockedKeys) until a push serves it by plan
// or the timeout passes. A client that cannot wait (the log replay's) is
// answered at once, as a timeout would answer it; so is a command inside
// MULTI (see EXEC).
void park_locked(client *c, argv_t keys, const block_plan &plan, double timeout_s) {
    if (!block_client_locked(c, keys.first(std::min<size_t>(keys.size(), kMaxBlockedKeys)), plan, timeout_s))
        rb_null_array();
}

void blocking_pop(client *c, argv_t argv, end e) {
    double timeout_s = 0;
    if (!parse_timeout_arg(argv.back(), &timeout_s)) return;
    const argv_t keys = argv.subspan(1, std::min<size_t>(argv.size() - 2, kMaxBlockedKeys));

    server_lock lock(s_mutex);
    for (std::string_view key : keys) {
        owned_bytes element;
        const result popped = list_pop(s_dict, key, e, element);
        if (popped == result::wrong_kind) return rb_error(kErrWrongType);
        if (popped != result::ok) continue;
        log_pop_locked(e, key, 1);
        rb_arr_hdr(2);
        rb_bulk(key);
        rb_bulk(element.view());
        return;
    }
    park_locked(c, keys, {kBlockPopOne, e == end::tail, {}, false, 1, TYPE_LIST}, timeout_s);
}

void cmd_blpop(client *c, argv_t argv) { blocking_pop(c, argv, end::head); }
void cmd_brpop(client *c, argv_t argv) { blocking_pop(c, argv, end::tail); }

// BLMOVE and BRPOPLPUSH: the move at once when the source holds an element,
// else a wait on the source. Logged as LMOVE either way.
void blocking_move(client *c, argv_t argv, bool named_sides) {
    double timeout_s = 0;
    move_request req;
    if (!parse_move(argv, named_sides, req) || !parse_timeout_arg(argv.back(), &timeout_s)) return;
    server_lock lock(s_mutex);
    if (move_now_locked(req, {})) return;
    const block_plan plan{kBlockMove, req.from == end::tail, req.dst, req.to == end::tail, 1, TYPE_LIST};
    park_locked(c, argv.subspan(1, 1), plan, timeout_s);
}

void cmd_blmove(client *c, argv_t argv) { blocking_move(c, argv, true); }
void cmd_brpoplpush(client *c, argv_t argv) { blocking_move(c, argv, false); }

void cmd_blmpop(client *c, argv_t argv) {
    double timeout_s = 0;
    if (!parse_timeout_arg(argv[1], &timeout_s)) return;
    mpop_request req;
    if (!parse_mpop(argv, 2, "blmpop", req)) return;
    // Like BLPOP, it waits on (and so pops from) at most kMaxBlockedKeys keys.
    req.keys = req.keys.first(std::min<size_t>(req.keys.size(), kMaxBlockedKeys));
    server_lock lock(s_mutex);
    // As BLPOP does, a key of another kind met before a list is an error
    // (LMPOP passes over it).
    for (std::string_view key : req.keys) {
        const uint32_t type = key_type(s_dict, key);
        if (type == TYPE_LIST) break;
        if (type != TYPE_NONE) return rb_error(kErrWrongType);
    }
    if (mpop_now_locked(req)) return;
    park_locked(c, req.keys, {kBlockPopMany, req.side == end::tail, {}, false, req.count, TYPE_LIST}, timeout_s);
}

// List commands. LMPOP and the blocking forms log what they popped as LPOP,
// RPOP or LMOVE records, so the replay never meets their own names.
constexpr command_def kListCommands[] = {
    {"LPUSH", cmd_lpush, -3, kCmdReplayedWrite | kCmdOwnArityReply, {1, 1, 1}},
    {"RPUSH", cmd_rpush, -3, kCmdReplayedWrite | kCmdOwnArityReply, {1, 1, 1}},
    {"LPUSHX", cmd_lpushx, -3, kCmdReplayedWrite | kCmdOwnArityReply, {1, 1, 1}},
    {"RPUSHX", cmd_rpushx, -3, kCmdReplayedWrite | kCmdOwnArityReply, {1, 1, 1}},
    {"LLEN", cmd_llen, -2, kCmdReadonly, {1, 1, 1}},
    {"LPOP", cmd_lpop, -2, kCmdReplayedWrite | kCmdOwnArityReply, {1, 1, 1}},
    {"RPOP", cmd_rpop, -2, kCmdReplayedWrite | kCmdOwnArityReply, {1, 1, 1}},
    {"LRANGE", cmd_lrange, -4, kCmdReadonly, {1, 1, 1}},
    {"LINDEX", cmd_lindex, -3, kCmdReadonly, {1, 1, 1}},
    {"LSET", cmd_lset, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"LREM", cmd_lrem, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"LTRIM", cmd_ltrim, 4, kCmdReplayedWrite, {1, 1, 1}},
    {"LPOS", cmd_lpos, -3, kCmdReadonly, {1, 1, 1}},
    {"LMPOP", cmd_lmpop, -3, kCmdRecordedWrite | kCmdMovableKeys},
    {"LMOVE", cmd_lmove, 5, kCmdReplayedWrite, {1, 2, 1}},
    {"RPOPLPUSH", cmd_rpoplpush, 3, kCmdReplayedWrite, {1, 2, 1}},
    {"BLPOP", cmd_blpop, -3, kCmdRecordedWrite | kCmdBlocking, {1, -2, 1}},
    {"BRPOP", cmd_brpop, -3, kCmdRecordedWrite | kCmdBlocking, {1, -2, 1}},
    {"BLMOVE", cmd_blmove, 6, kCmdRecordedWrite | kCmdBlocking, {1, 2, 1}},
    {"BRPOPLPUSH", cmd_brpoplpush, 4, kCmdRecordedWrite | kCmdBlocking, {1, 2, 1}},
    {"BLMPOP", cmd_blmpop, -5, kCmdRecordedWrite | kCmdBlocking | kCmdMovableKeys},
    {"LINSERT", cmd_linsert, -5, kCmdReplayedWrite, {1, 1, 1}},
};

const command_family kRegistered{kListCommands};

}  // namespace
}  // namespace tolve

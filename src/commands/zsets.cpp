// Sorted-set commands: ZADD ... ZMSCORE.
//
// Every handler checks its argument count and parses its numbers, bounds
// and options before it takes the lock; then one server_lock covers the kind
// test, the engine call, the log record and the writing of every member
// borrowed from the keyspace (ranges and scans). Pops and random picks own
// their members, which the result owners free after the reply.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "commands/args.h"
#include "commands/collections.h"
#include "keyspace/keyspace.h"
#include "server/blocking.h"
#include "server/client.h"
#include "server/reply.h"
#include "server/state.h"

namespace tolve {

namespace {

constexpr std::string_view kErrBoundNotFloat = "min or max is not a float";
constexpr std::string_view kErrLexBound = "min or max not valid string range item";
constexpr std::string_view kErrLimitNeedsBy =
    "syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX";
constexpr std::string_view kErrWeightNotFloat = "weight value is not a float";
constexpr std::string_view kErrLimitNegative = "LIMIT can't be negative";

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- shared argument forms -----------------------------------------------------

// One end of a score range: '(' makes it exclusive, '[' is allowed and
// changes nothing; "-inf" and "+inf" in any case are the infinities.
struct score_bound {
    double value;
    int exclusive = 0;
};

bool parse_score_bound(std::string_view text, score_bound *out) {
    score_bound b{0.0};
    if (!text.empty() && (text.front() == '(' || text.front() == '[')) {
        b.exclusive = text.front() == '(';
        text.remove_prefix(1);
    }
    if (arg_is(text, "-INF")) {
        b.value = -kInf;
    } else if (arg_is(text, "+INF")) {
        b.value = kInf;
    } else if (!parse_strict_float(text, &b.value)) {
        return false;
    }
    *out = b;
    return true;
}

struct score_range {
    score_bound min{-kInf};
    score_bound max{kInf};

    score_interval interval() const { return {min.value, max.value, min.exclusive != 0, max.exclusive != 0}; }
};

// Parses min and max (or, reversed, max and min); writes the error on failure.
bool parse_score_range(std::string_view first, std::string_view second, bool reversed, score_range *out) {
    score_range r;
    if (!parse_score_bound(reversed ? second : first, &r.min) ||
        !parse_score_bound(reversed ? first : second, &r.max)) {
        rb_error(kErrBoundNotFloat);
        return false;
    }
    *out = r;
    return true;
}

// ---- replies -------------------------------------------------------------------

// Items as one flat array: members, or member then score per item.
template <bool Owning>
void rb_items(const blob_array<Owning> &members, const score_array &scores, bool with_scores) {
    const std::span<const dict_blob> items = members.items();
    if (!with_scores) return reply_blob_list(items);
    rb_arr_hdr(2 * static_cast<int64_t>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
        rb_blob(items[i]);
        send_float_reply(scores.data[i]);
    }
}

// ---- memory-limit refusal ------------------------------------------------------

bool zset_has_member_locked(std::string_view key, std::string_view member) {
    return zset_score(s_dict, key, member).ok();
}

// True (after the OOM error) when inserting the new members among `members`
// would leave the sorted set under key over the memory limit by itself.
bool zadd_refused_locked(std::string_view key, std::span<const std::string_view> members) {
    return new_members_refused_locked(key, TYPE_ZSET, members, zset_has_member_locked);
}

// ---- writes --------------------------------------------------------------------

// Hands the items a write left under key to the clients waiting for them
// (BZPOPMIN, BZPOPMAX, BZMPOP; defined with them below).
void serve_zset_waiters_locked(std::string_view key);

struct zadd_option {
    std::string_view name;
    int flag;
};
// Each option word and the engine's flag bit it sets.
constexpr zadd_option kZaddOptions[] = {{"NX", ZADD_NX}, {"XX", ZADD_XX}, {"GT", ZADD_GT},
                                        {"LT", ZADD_LT}, {"CH", ZADD_CH}, {"INCR", ZADD_INCR}};

int zadd_flag(std::string_view word) {
    for (const zadd_option &o : kZaddOptions) {
        if (arg_is(word, o.name)) return o.flag;
    }
    return 0;
}

void cmd_zadd(client *, argv_t argv) {
    const std::string_view key = argv[1];
    int flags = 0;
    size_t p = 2;
    for (; p < argv.size(); ++p) {
        const int flag = zadd_flag(argv[p]);
        if (!flag) break;
        flags |= flag;
    }
    const size_t words = argv.size() - p;
    const bool incr = flags & ZADD_INCR;
    if (incr ? words != 2 : words % 2 != 0) return rb_wrong_args("zadd");
    std::vector<double> scores;
    std::vector<std::string_view> members;
    for (size_t i = p; i < argv.size(); i += 2) {
        double score = 0;
        if (!parse_float_arg(argv[i], &score)) return;
        scores.push_back(score);
        members.push_back(argv[i + 1]);
    }
    server_lock lock(s_mutex);
    if (!members.empty()) {
        if (!kind_ok_locked(key, TYPE_ZSET)) return;
        // XX without INCR only rewrites scores: it never adds a member.
        const bool may_insert = incr || !(flags & ZADD_XX);
        if (may_insert && zadd_refused_locked(key, members)) return;
    }
    int64_t total = 0;
    zadd_result last;
    for (size_t i = 0; i < members.size(); ++i) {
        last = zset_add(s_dict, key, flags, members[i], scores[i]);
        if (last.status == result::wrong_kind || last.status == result::no_memory) return rb_error(kErrWrongType);
        total += last.counted ? 1 : 0;
    }
    log_command_locked(argv);
    serve_zset_waiters_locked(key);
    if (!incr) return rb_int(total);
    if (last.counted) return send_float_reply(last.score);
    rb_null();
}

void cmd_zincrby(client *, argv_t argv) {
    double increment = 0;
    if (!parse_float_arg(argv[2], &increment)) return;
    const std::string_view key = argv[1], member = argv[3];
    server_lock lock(s_mutex);
    if (!kind_ok_locked(key, TYPE_ZSET) || zadd_refused_locked(key, {&member, 1})) return;
    const outcome<double> score = zset_increment(s_dict, key, member, increment);
    if (score.status == result::wrong_kind || score.status == result::no_memory) return rb_error(kErrWrongType);
    log_command_locked(argv);
    serve_zset_waiters_locked(key);
    send_float_reply(score.value);
}

void cmd_zrem(client *, argv_t argv) {
    server_lock lock(s_mutex);
    const counted removed = zset_remove(s_dict, argv[1], argv.subspan(2));
    if (removed.value > 0) log_command_locked(argv);
    rb_int(removed.value > 0 ? removed.value : 0);
}

// ---- single-member reads -------------------------------------------------------

void cmd_zscore(client *, argv_t argv) {
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_ZSET)) return;
    const outcome<double> score = zset_score(s_dict, argv[1], argv[2]);
    if (!score.ok()) return rb_null();
    send_float_reply(score.value);
}

void cmd_zcard(client *, argv_t argv) {
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_ZSET)) return;
    rb_int(zset_size(s_dict, argv[1]).value);
}

void zrank_reply(argv_t argv, bool reverse) {
    if (!require_args_unnamed(argv, 3)) return;
    bool with_score = false;
    for (size_t i = 3; i < argv.size(); ++i) with_score |= arg_is(argv[i], "WITHSCORE");
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_ZSET)) return;
    zset_rank_of found;
    if (zset_rank(s_dict, argv[1], argv[2], reverse, found) != result::ok) return rb_null();
    if (!with_score) return rb_int(found.rank);
    rb_arr_hdr(2);
    rb_int(found.rank);
    send_float_reply(found.score);
}

void cmd_zrank(client *, argv_t argv) { zrank_reply(argv, false); }
void cmd_zrevrank(client *, argv_t argv) { zrank_reply(argv, true); }

void cmd_zmscore(client *, argv_t argv) {
    const member_list members = argv.subspan(2);
    std::vector<std::optional<double>> scores(members.size());
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_ZSET)) return;
    zset_scores(s_dict, argv[1], members, scores);
    rb_arr_hdr(static_cast<int64_t>(members.size()));
    for (const std::optional<double> &score : scores) {
        if (score) {
            send_float_reply(*score);
        } else {
            rb_null();
        }
    }
}

// ---- ranges --------------------------------------------------------------------

// One end of a lexicographic range: "-" and "+" are the bottom and top of
// the member order, "[m" includes m, "(m" excludes it. The member bytes stay
// borrowed from the request.
bool parse_lex_bound(std::string_view text, lex_bound *out) {
    if (text == "-") {
        *out = {lex_bound::end::bottom, {}};
    } else if (text == "+") {
        *out = {lex_bound::end::top, {}};
    } else if (!text.empty() && (text.front() == '[' || text.front() == '(')) {
        *out = {text.front() == '[' ? lex_bound::end::inclusive : lex_bound::end::exclusive, text.substr(1)};
    } else {
        return false;
    }
    return true;
}

// Parses min and max (or, reversed, max and min); writes the error on failure.
bool parse_lex_range(std::string_view first, std::string_view second, bool reversed, lex_range *out) {
    lex_range r;
    if (!parse_lex_bound(reversed ? second : first, &r.min) || !parse_lex_bound(reversed ? first : second, &r.max)) {
        rb_error(kErrLexBound);
        return false;
    }
    *out = r;
    return true;
}

// What a range query selects: ranks, a score range or a lexicographic
// range; reversed (highest first) on request; offset and limit apply to the
// score and lexicographic forms (negative offset = 0, limit <= 0 = all).
struct range_query {
    enum class by { rank, score, lex };
    by form = by::rank;
    bool reverse = false;
    int64_t start = 0, stop = 0;
    score_range scores;
    lex_range lex;
    int64_t offset = 0, limit = 0;
};

// The query's items, members borrowed from the keyspace, scores when asked
// for. False after the error reply (memory ran out).
bool select_range_locked(std::string_view key, const range_query &q, bool with_scores, borrowed_blob_array &members,
                         score_array &scores) {
    score_array *scores_out = with_scores ? &scores : nullptr;
    result got = result::ok;
    switch (q.form) {
        case range_query::by::rank:
            got = zset_range(s_dict, key, q.start, q.stop, q.reverse, members, scores_out);
            break;
        case range_query::by::score:
            got = zset_range_by_score(s_dict, key, q.scores.interval(), q.reverse, q.offset, q.limit, members,
                                      scores_out);
            break;
        case range_query::by::lex:
            got = zset_range_by_lex(s_dict, key, q.lex, q.reverse, q.offset, q.limit, members, scores_out);
            break;
    }
    if (got == result::ok) return true;
    rb_error(kErrNoMemory);
    return false;
}

// Runs a read query on argv[1] and replies its items.
void reply_range(argv_t argv, const range_query &q, bool with_scores) {
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_ZSET)) return;
    borrowed_blob_array members;
    score_array scores;
    if (!select_range_locked(argv[1], q, with_scores, members, scores)) return;
    rb_items(members, scores, with_scores);
}

// LIMIT offset count: reads the two numbers after argv[i] (which must exist).
bool parse_limit(argv_t argv, size_t i, int64_t *offset, int64_t *count) {
    return parse_int_arg(argv[i + 1], offset) && parse_int_arg(argv[i + 2], count);
}

// The unified range words of ZRANGE (reads) and ZRANGESTORE (stores):
// `name key-or-dst [src] first second [BYSCORE|BYLEX] [REV] [LIMIT offset
// count] [WITHSCORES]`, first and second at argv[bounds], the words after
// them. A read ignores words it does not know; a store refuses them and
// WITHSCORES. Ranks are integers unless BYSCORE or BYLEX is given; with REV
// the score and lexicographic bounds come as max then min, and the ranks
// count from the highest item. A store takes its ranks the other way round
// with REV (the first is the stop), as ZRANGESTORE always has.
bool parse_unified_range(argv_t argv, size_t bounds, bool store, range_query *out, bool *with_scores) {
    const size_t words = bounds + 2;
    bool by_score = false, by_lex = false, has_limit = false;
    for (size_t i = words; i < argv.size(); ++i) {
        by_score |= arg_is(argv[i], "BYSCORE");
        by_lex |= arg_is(argv[i], "BYLEX");
    }
    int64_t first = 0, second = 0;
    if (!by_score && !by_lex && (!parse_int_arg(argv[bounds], &first) || !parse_int_arg(argv[bounds + 1], &second))) {
        return false;
    }
    range_query q;
    *with_scores = false;
    for (size_t i = words; i < argv.size(); ++i) {
        const std::string_view w = argv[i];
        if (arg_is(w, "REV")) {
            q.reverse = true;
        } else if (arg_is(w, "BYSCORE") || arg_is(w, "BYLEX")) {
            // noted above
        } else if (arg_is(w, "LIMIT") && i + 2 < argv.size()) {
            if (!parse_limit(argv, i, &q.offset, &q.limit)) return false;
            has_limit = true;
            i += 2;
        } else if (arg_is(w, "WITHSCORES") && !store) {
            *with_scores = true;
        } else if (store || arg_is(w, "LIMIT")) {
            rb_error(kErrSyntax);
            return false;
        }
    }
    if (by_score && by_lex) {
        rb_error(kErrSyntax);
        return false;
    }
    if (has_limit && !by_score && !by_lex) {
        rb_error(kErrLimitNeedsBy);
        return false;
    }
    const std::string_view a = argv[bounds], b = argv[bounds + 1];
    if (by_score) {
        q.form = range_query::by::score;
        if (!parse_score_range(a, b, q.reverse, &q.scores)) return false;
    } else if (by_lex) {
        q.form = range_query::by::lex;
        if (!parse_lex_range(a, b, q.reverse, &q.lex)) return false;
    } else {
        const bool exchanged = store && q.reverse;
        q.start = exchanged ? second : first;
        q.stop = exchanged ? first : second;
    }
    *out = q;
    return true;
}

void cmd_zrange(client *, argv_t argv) {
    if (!require_args_unnamed(argv, 4)) return;
    range_query q;
    bool with_scores = false;
    if (!parse_unified_range(argv, 2, false, &q, &with_scores)) return;
    reply_range(argv, q, with_scores);
}

// ZREVRANGE key start stop [WITHSCORES]: the range words of ZRANGE are not
// its own.
void cmd_zrevrange(client *, argv_t argv) {
    if (!require_args_unnamed(argv, 4)) return;
    range_query q;
    q.reverse = true;
    if (!parse_int_arg(argv[2], &q.start) || !parse_int_arg(argv[3], &q.stop)) return;
    bool with_scores = false;
    for (size_t i = 4; i < argv.size(); ++i) {
        const std::string_view w = argv[i];
        if (arg_is(w, "WITHSCORES")) {
            with_scores = true;
        } else if (arg_is(w, "BYSCORE") || arg_is(w, "BYLEX") || arg_is(w, "LIMIT") || arg_is(w, "REV")) {
            return rb_error(kErrSyntax);
        }
    }
    reply_range(argv, q, with_scores);
}

// The words after the bounds of ZRANGEBYSCORE and ZRANGEBYLEX: LIMIT offset
// count, and WITHSCORES where the command takes it; anything else, or a
// LIMIT without its two numbers, is a syntax error.
bool parse_by_words(argv_t argv, bool scores_allowed, range_query *q, bool *with_scores) {
    for (size_t i = 4; i < argv.size(); ++i) {
        if (arg_is(argv[i], "LIMIT") && i + 2 < argv.size()) {
            if (!parse_limit(argv, i, &q->offset, &q->limit)) return false;
            i += 2;
        } else if (scores_allowed && arg_is(argv[i], "WITHSCORES")) {
            *with_scores = true;
        } else {
            rb_error(kErrSyntax);
            return false;
        }
    }
    return true;
}

void zrangebyscore_reply(argv_t argv, bool reverse) {
    if (!require_args_unnamed(argv, 4)) return;
    range_query q;
    q.form = range_query::by::score;
    q.reverse = reverse;
    bool with_scores = false;
    if (!parse_score_range(argv[2], argv[3], reverse, &q.scores) || !parse_by_words(argv, true, &q, &with_scores))
        return;
    reply_range(argv, q, with_scores);
}

void cmd_zrangebyscore(client *, argv_t argv) { zrangebyscore_reply(argv, false); }
void cmd_zrevrangebyscore(client *, argv_t argv) { zrangebyscore_reply(argv, true); }

void zrangebylex_reply(argv_t argv, bool reverse) {
    range_query q;
    q.form = range_query::by::lex;
    q.reverse = reverse;
    bool with_scores = false;
    if (!parse_lex_range(argv[2], argv[3], reverse, &q.lex) || !parse_by_words(argv, false, &q, &with_scores)) return;
    reply_range(argv, q, false);
}

void cmd_zrangebylex(client *, argv_t argv) { zrangebylex_reply(argv, false); }
void cmd_zrevrangebylex(client *, argv_t argv) { zrangebylex_reply(argv, true); }

void cmd_zlexcount(client *, argv_t argv) {
    lex_range range;
    if (!parse_lex_range(argv[2], argv[3], false, &range)) return;
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_ZSET)) return;
    rb_int(zset_lex_count(s_dict, argv[1], range).value);
}

void cmd_zremrangebylex(client *, argv_t argv) {
    lex_range range;
    if (!parse_lex_range(argv[2], argv[3], false, &range)) return;
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_ZSET)) return;
    const counted removed = zset_remove_lex_range(s_dict, argv[1], range);
    if (removed.value > 0) log_command_locked(argv);
    rb_int(removed.value);
}

void cmd_zcount(client *, argv_t argv) {
    score_range range;
    if (!parse_score_range(argv[2], argv[3], false, &range)) return;
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_ZSET)) return;
    rb_int(zset_count(s_dict, argv[1], range.interval()).value);
}

void cmd_zscan(client *, argv_t argv) {
    uint64_t cursor = 0;
    int page = 0;
    if (!parse_collection_scan(argv, &cursor, &page)) return;
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_ZSET)) return;
    borrowed_blob_array members;
    score_array scores;
    if (zset_scan(s_dict, argv[1], cursor, page, members, scores) != result::ok) return rb_error(kErrNoMemory);
    rb_arr_hdr(2);
    rb_cursor(cursor);
    rb_items(members, scores, true);
}

// ---- pops and range removals ---------------------------------------------------

void zpop_reply(argv_t argv, bool from_max) {
    const bool with_count = argv.size() >= 3;
    int64_t count = 1;
    if (with_count && !parse_int_arg_in(argv[2], 0, INT64_MAX, &count)) return;
    server_lock lock(s_mutex);
    const uint32_t kind = key_type(s_dict, argv[1]);
    const bool kind_ok = kind == TYPE_NONE || kind == TYPE_ZSET;
    owned_blob_array members;
    score_array scores;
    if (kind_ok && zset_pop(s_dict, argv[1], count, from_max, members, scores) != result::ok) {
        return rb_error(kErrNoMemory);
    }
    // Without a count the record is written even when nothing was popped:
    // replaying it changes nothing either.
    if (!with_count || members.count > 0) log_command_locked(argv);
    if (!kind_ok) return rb_error(kErrWrongType);
    rb_items(members, scores, true);
}

void cmd_zpopmin(client *, argv_t argv) { zpop_reply(argv, false); }
void cmd_zpopmax(client *, argv_t argv) { zpop_reply(argv, true); }

// ---- ZMPOP ---------------------------------------------------------------------

// `numkeys key... MIN|MAX [COUNT n]` from argv[at] (ZMPOP, BZMPOP).
struct multi_pop {
    key_list keys;
    int from_max = -1;  // not given yet
    int64_t count = 1;
};

bool parse_multi_pop(argv_t argv, size_t at, std::string_view lower_name, multi_pop *out) {
    size_t numkeys = 0;
    if (!parse_numkeys(argv, at, lower_name, &numkeys)) return false;
    out->keys = argv.subspan(at + 1, numkeys);
    for (size_t i = at + 1 + numkeys; i < argv.size(); ++i) {
        if (arg_is(argv[i], "MIN")) {
            out->from_max = 0;
        } else if (arg_is(argv[i], "MAX")) {
            out->from_max = 1;
        } else if (arg_is(argv[i], "COUNT") && i + 1 < argv.size()) {
            if (!parse_int_arg(argv[++i], &out->count)) return false;
            if (out->count <= 0) {
                rb_error(kErrNumkeys);
                return false;
            }
        } else {
            rb_error(kErrSyntax);
            return false;
        }
    }
    if (out->from_max >= 0) return true;
    rb_error(kErrSyntax);
    return false;
}

// The pops of one key, logged as the ZPOPMIN / ZPOPMAX record that has the
// same effect (the count only when it is not 1).
struct popped_items {
    owned_blob_array members;
    score_array scores;
};

void log_pop_locked(std::string_view key, int from_max, int64_t count) {
    const std::string_view name = from_max ? "ZPOPMAX" : "ZPOPMIN";
    if (count == 1) return log_command_locked({name, key});
    const std::string count_text = std::to_string(count);
    log_command_locked({name, key, count_text});
}

enum class pop_outcome { popped, empty, wrong_kind, no_memory };

// Pops up to count items from the first key, in order, that holds a
// non-empty sorted set; `which` is that key's index.
pop_outcome pop_first_locked(key_list keys, int from_max, int64_t count, popped_items &out, size_t *which) {
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint32_t kind = key_type(s_dict, keys[i]);
        if (kind == TYPE_NONE) continue;
        if (kind != TYPE_ZSET) return pop_outcome::wrong_kind;
        if (zset_pop(s_dict, keys[i], count, from_max != 0, out.members, out.scores) != result::ok)
            return pop_outcome::no_memory;
        if (out.members.count == 0) continue;
        log_pop_locked(keys[i], from_max, count);
        *which = i;
        return pop_outcome::popped;
    }
    return pop_outcome::empty;
}

// [key, [[member, score], ...]]: the reply of ZMPOP and BZMPOP.
void write_multi_pop(reply_to to, std::string_view key, const popped_items &p) {
    rb_arr_hdr(to, 2);
    rb_bulk(to, key);
    rb_arr_hdr(to, p.members.count);
    for (int i = 0; i < p.members.count; ++i) {
        rb_arr_hdr(to, 2);
        rb_bulk_len(to, p.members.data[i].data ? p.members.data[i].data : "", p.members.data[i].len);
        send_float_reply(to, p.scores.data[i]);
    }
}

// The reply of a pop that found nothing to pop, or of its failure; true
// when it wrote one.
bool reply_pop_failure(pop_outcome outcome) {
    if (outcome == pop_outcome::wrong_kind) rb_error(kErrWrongType);
    if (outcome == pop_outcome::no_memory) rb_error(kErrNoMemory);
    return outcome == pop_outcome::wrong_kind || outcome == pop_outcome::no_memory;
}

void cmd_zmpop(client *, argv_t argv) {
    multi_pop req;
    if (!parse_multi_pop(argv, 1, "zmpop", &req)) return;
    server_lock lock(s_mutex);
    popped_items popped;
    size_t which = 0;
    const pop_outcome outcome = pop_first_locked(req.keys, req.from_max, req.count, popped, &which);
    if (reply_pop_failure(outcome)) return;
    if (outcome == pop_outcome::empty) return rb_null_array();
    write_multi_pop(current_reply(), req.keys[which], popped);
}

// ---- BZPOPMIN, BZPOPMAX, BZMPOP ------------------------------------------------
//
// They pop at once when one of their keys holds a non-empty sorted set, and
// otherwise park the client as BLPOP does (the same keys limit, timeouts and
// order of service); a write that leaves items under a key hands them to
// its waiters in table order. Inside MULTI they answer at once, and every
// pop is logged as the ZPOPMIN / ZPOPMAX record with the same effect.

// [key, member, score]: the reply of BZPOPMIN and BZPOPMAX.
void write_key_member_score(reply_to to, std::string_view key, const popped_items &p) {
    rb_arr_hdr(to, 3);
    rb_bulk(to, key);
    rb_bulk_len(to, p.members.data[0].data ? p.members.data[0].data : "", p.members.data[0].len);
    send_float_reply(to, p.scores.data[0]);
}

void write_blocking_pop(reply_to to, bool multi, std::string_view key, const popped_items &p) {
    if (multi) return write_multi_pop(to, key, p);
    write_key_member_score(to, key, p);
}

// Pops for the waiters of key while it holds items, first waiter first.
void serve_zset_waiters_locked(std::string_view key) {
    while (client *w = first_waiter_locked(key, TYPE_ZSET)) {
        if (zset_size(s_dict, key).value <= 0) return;  // nothing (an empty set stays as it is)
        const int from_max = w->block_from_right;
        const int64_t count = w->block_count;
        popped_items popped;
        if (zset_pop(s_dict, key, count, from_max != 0, popped.members, popped.scores) != result::ok ||
            popped.members.count == 0)
            return;  // nothing left (or no memory to hand it over): the rest wait on
        log_pop_locked(key, from_max, count);
        const bool multi = w->block_form == kBlockPopMany;
        client_unblock(w);
        client_push(w, [&](reply_to to) { write_blocking_pop(to, multi, key, popped); });
    }
}

// The pop of a blocking form over keys, or the park when nothing was there.
void blocking_zpop(client *c, key_list keys, int from_max, int64_t count, bool multi, double timeout_s) {
    keys = keys.first(std::min<size_t>(keys.size(), kMaxBlockedKeys));
    server_lock lock(s_mutex);
    popped_items popped;
    size_t which = 0;
    const pop_outcome outcome = pop_first_locked(keys, from_max, count, popped, &which);
    if (reply_pop_failure(outcome)) return;
    if (outcome == pop_outcome::popped) return write_blocking_pop(current_reply(), multi, keys[which], popped);
    const block_plan plan{multi ? kBlockPopMany : kBlockPopOne, from_max != 0, {}, false, count, TYPE_ZSET};
    if (!block_client_locked(c, keys, plan, timeout_s)) rb_null_array();
}

// BZPOPMIN / BZPOPMAX key... timeout
void bzpop(client *c, argv_t argv, int from_max) {
    double timeout_s = 0;
    if (!parse_timeout_arg(argv.back(), &timeout_s)) return;
    blocking_zpop(c, argv.subspan(1, argv.size() - 2), from_max, 1, false, timeout_s);
}

void cmd_bzpopmin(client *c, argv_t argv) { bzpop(c, argv, 0); }
void cmd_bzpopmax(client *c, argv_t argv) { bzpop(c, argv, 1); }

// BZMPOP timeout numkeys key... MIN|MAX [COUNT n]
void cmd_bzmpop(client *c, argv_t argv) {
    double timeout_s = 0;
    if (!parse_timeout_arg(argv[1], &timeout_s)) return;
    multi_pop req;
    if (!parse_multi_pop(argv, 2, "bzmpop", &req)) return;
    blocking_zpop(c, req.keys, req.from_max, req.count, true, timeout_s);
}

void cmd_zremrangebyscore(client *, argv_t argv) {
    score_range range;
    if (!parse_score_range(argv[2], argv[3], false, &range)) return;
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_ZSET)) return;
    const counted removed = zset_remove_score_range(s_dict, argv[1], range.interval());
    if (removed.value > 0) log_command_locked(argv);
    rb_int(removed.value);
}

void cmd_zremrangebyrank(client *, argv_t argv) {
    int64_t start = 0, stop = 0;
    if (!parse_int_arg(argv[2], &start) || !parse_int_arg(argv[3], &stop)) return;
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_ZSET)) return;
    const counted removed = zset_remove_rank_range(s_dict, argv[1], start, stop);
    if (removed.value > 0) log_command_locked(argv);
    rb_int(removed.value);
}

// ---- stores --------------------------------------------------------------------

// Replaces dst by the given items (members borrowed from the keyspace),
// after the memory-limit refusal, logs the request (also an empty result:
// it deleted dst) and replies the number stored.
void store_items_locked(argv_t argv, std::string_view dst, const borrowed_blob_array &members,
                        const score_array &scores) {
    if (replacement_refused_locked(dst, TYPE_ZSET, members.items())) return;
    const counted stored = zset_store_items(s_dict, dst, members.items(), scores.data);
    if (!stored.ok()) return rb_error(kErrNoMemory);
    log_command_locked(argv);
    serve_zset_waiters_locked(dst);
    rb_int(stored.value);
}

void cmd_zrangestore(client *, argv_t argv) {
    range_query q;
    bool with_scores = false;
    if (!parse_unified_range(argv, 3, true, &q, &with_scores)) return;
    const std::string_view dst = argv[1], src = argv[2];
    server_lock lock(s_mutex);
    // A source of another kind is refused before the destination is touched.
    if (!kind_ok_locked(src, TYPE_ZSET)) return;
    borrowed_blob_array members;
    score_array scores;
    if (!select_range_locked(src, q, true, members, scores)) return;
    store_items_locked(argv, dst, members, scores);
}

// ---- ZUNION, ZINTER, ZDIFF and their stores ------------------------------------

struct combine_request {
    zset_combination combination;
    std::vector<double> weights;
    bool with_scores = false;
};

constexpr std::pair<std::string_view, zset_aggregate> kAggregates[] = {
    {"SUM", zset_aggregate::sum}, {"MIN", zset_aggregate::min}, {"MAX", zset_aggregate::max}};

// `numkeys key... [WEIGHTS w...] [AGGREGATE SUM|MIN|MAX] [WITHSCORES]` from
// argv[at]; a difference takes neither WEIGHTS nor AGGREGATE, a store no
// WITHSCORES. The keys stay borrowed from argv. False after the error reply.
bool parse_combine(argv_t argv, size_t at, zset_combine_op op, bool store, std::string_view lower_name,
                   combine_request *out) {
    size_t numkeys = 0;
    if (!parse_numkeys(argv, at, lower_name, &numkeys)) return false;
    out->combination.op = op;
    out->combination.keys = argv.subspan(at + 1, numkeys);
    const bool weighted = op != zset_combine_op::diff_of;
    for (size_t i = at + 1 + numkeys; i < argv.size(); ++i) {
        const std::string_view w = argv[i];
        if (weighted && arg_is(w, "WEIGHTS") && argv.size() - i - 1 >= numkeys) {
            out->weights.resize(numkeys);
            for (size_t k = 0; k < numkeys; ++k)
                if (!parse_float_arg(argv[++i], &out->weights[k], kErrWeightNotFloat)) return false;
        } else if (weighted && arg_is(w, "AGGREGATE") && i + 1 < argv.size()) {
            const auto it = std::find_if(std::begin(kAggregates), std::end(kAggregates),
                                         [&](const auto &a) { return arg_is(argv[i + 1], a.first); });
            if (it == std::end(kAggregates)) {
                rb_error(kErrSyntax);
                return false;
            }
            out->combination.aggregate = it->second;
            ++i;
        } else if (!store && arg_is(w, "WITHSCORES")) {
            out->with_scores = true;
        } else {
            rb_error(kErrSyntax);
            return false;
        }
    }
    out->combination.weights = out->weights;
    return true;
}

// The combined items (members borrowed). False after the error reply.
bool combine_locked(const combine_request &r, borrowed_blob_array &members, score_array &scores) {
    const result got = zset_combine(s_dict, r.combination, members, scores);
    if (got == result::ok) return true;
    rb_error(got == result::wrong_kind ? kErrWrongType : kErrNoMemory);
    return false;
}

void combine_reply(argv_t argv, zset_combine_op op, std::string_view lower_name) {
    combine_request r;
    if (!parse_combine(argv, 1, op, false, lower_name, &r)) return;
    server_lock lock(s_mutex);
    borrowed_blob_array members;
    score_array scores;
    if (!combine_locked(r, members, scores)) return;
    rb_items(members, scores, r.with_scores);
}

void combine_store(argv_t argv, zset_combine_op op, std::string_view lower_name) {
    combine_request r;
    if (!parse_combine(argv, 2, op, true, lower_name, &r)) return;
    server_lock lock(s_mutex);
    borrowed_blob_array members;
    score_array scores;
    if (!combine_locked(r, members, scores)) return;
    store_items_locked(argv, argv[1], members, scores);
}

void cmd_zunion(client *, argv_t argv) { combine_reply(argv, zset_combine_op::union_of, "zunion"); }
void cmd_zinter(client *, argv_t argv) { combine_reply(argv, zset_combine_op::inter_of, "zinter"); }
void cmd_zdiff(client *, argv_t argv) { combine_reply(argv, zset_combine_op::diff_of, "zdiff"); }
void cmd_zunionstore(client *, argv_t argv) { combine_store(argv, zset_combine_op::union_of, "zunionstore"); }
void cmd_zinterstore(client *, argv_t argv) { combine_store(argv, zset_combine_op::inter_of, "zinterstore"); }
void cmd_zdiffstore(client *, argv_t argv) { combine_store(argv, zset_combine_op::diff_of, "zdiffstore"); }

// ZINTERCARD numkeys key... [LIMIT n]: a LIMIT of 0 (or below) counts all.
void cmd_zintercard(client *, argv_t argv) {
    size_t numkeys = 0;
    if (!parse_numkeys(argv, 1, "zintercard", &numkeys)) return;
    int64_t limit = 0;
    for (size_t i = numkeys + 2; i < argv.size(); i += 2) {
        if (!arg_is(argv[i], "LIMIT") || i + 1 >= argv.size()) return rb_error(kErrSyntax);
        if (!parse_int_arg(argv[i + 1], &limit)) return;
        if (limit < 0) return rb_error(kErrLimitNegative);
    }
    server_lock lock(s_mutex);
    const counted size = zset_intersection_size(s_dict, argv.subspan(2, numkeys), limit);
    if (!size.ok()) return rb_error(size.status == result::wrong_kind ? kErrWrongType : kErrNoMemory);
    rb_int(size.value);
}

// ---- ZRANDMEMBER ---------------------------------------------------------------

void cmd_zrandmember(client *, argv_t argv) {
    int64_t count = -1;
    if (argv.size() >= 3 && !parse_int_arg(argv[2], &count)) return;
    bool with_scores = false;
    for (size_t i = 3; i < argv.size(); ++i) {
        if (!arg_is(argv[i], "WITHSCORES")) return rb_error(kErrSyntax);
        with_scores = true;
    }
    if (count < 0 && with_scores) return rb_error(kErrSyntax);
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_ZSET)) return;
    if (count < -1) {
        const auto pick = [&](int slice, owned_blob_array &picked) {
            return zset_random_members(s_dict, argv[1], -static_cast<int64_t>(slice), picked);
        };
        const uint64_t total = int64_magnitude(count);
        if (reply_repeated_picks<owned_blob_array>(total, pick) == picks_result::engine_failed) {
            rb_error(kErrNoMemory);
        }
        return;
    }
    owned_blob_array members;
    if (zset_random_members(s_dict, argv[1], count, members) != result::ok) return rb_error(kErrNoMemory);
    if (count == -1) {
        if (members.count == 0) return rb_null();
        return rb_blob(members.data[0]);
    }
    if (!with_scores) return reply_blob_list(members.items());
    rb_arr_hdr(2 * static_cast<int64_t>(members.items().size()));
    for (const dict_blob &m : members.items()) {
        const outcome<double> score = zset_score(s_dict, argv[1], blob_view(m));
        rb_blob(m);
        send_float_reply(score.value);
    }
}

// Sorted-set commands: every write is logged in its own name and replayed,
// except the multi-key and blocking pops, which are logged as ZPOPMIN /
// ZPOPMAX records.
// ZMSCORE's arity is checked even when MULTI queues it.
constexpr command_def kZsetCommands[] = {
    {"ZADD", cmd_zadd, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"ZREM", cmd_zrem, -3, kCmdReplayedWrite, {1, 1, 1}},
    {"ZSCORE", cmd_zscore, -3, kCmdReadonly, {1, 1, 1}},
    {"ZINCRBY", cmd_zincrby, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"ZCARD", cmd_zcard, -2, kCmdReadonly, {1, 1, 1}},
    {"ZRANK", cmd_zrank, -3, kCmdReadonly | kCmdOwnArityReply, {1, 1, 1}},
    {"ZREVRANK", cmd_zrevrank, -3, kCmdReadonly | kCmdOwnArityReply, {1, 1, 1}},
    {"ZRANGE", cmd_zrange, -4, kCmdReadonly | kCmdOwnArityReply, {1, 1, 1}},
    {"ZREVRANGE", cmd_zrevrange, -4, kCmdReadonly | kCmdOwnArityReply, {1, 1, 1}},
    {"ZRANGEBYSCORE", cmd_zrangebyscore, -4, kCmdReadonly | kCmdOwnArityReply, {1, 1, 1}},
    {"ZREVRANGEBYSCORE", cmd_zrevrangebyscore, -4, kCmdReadonly | kCmdOwnArityReply, {1, 1, 1}},
    {"ZCOUNT", cmd_zcount, -4, kCmdReadonly, {1, 1, 1}},
    {"ZSCAN", cmd_zscan, -3, kCmdReadonly, {1, 1, 1}},
    {"ZPOPMIN", cmd_zpopmin, -2, kCmdReplayedWrite, {1, 1, 1}},
    {"ZPOPMAX", cmd_zpopmax, -2, kCmdReplayedWrite, {1, 1, 1}},
    {"ZREMRANGEBYSCORE", cmd_zremrangebyscore, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"ZREMRANGEBYRANK", cmd_zremrangebyrank, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"ZRANGESTORE", cmd_zrangestore, -5, kCmdReplayedWrite, {1, 2, 1}},
    {"ZRANDMEMBER", cmd_zrandmember, -2, kCmdReadonly, {1, 1, 1}},
    {"ZMSCORE", cmd_zmscore, -3, kCmdReadonly | kCmdQueueArity, {1, 1, 1}},
    {"ZRANGEBYLEX", cmd_zrangebylex, -4, kCmdReadonly, {1, 1, 1}},
    {"ZREVRANGEBYLEX", cmd_zrevrangebylex, -4, kCmdReadonly, {1, 1, 1}},
    {"ZLEXCOUNT", cmd_zlexcount, -4, kCmdReadonly, {1, 1, 1}},
    {"ZREMRANGEBYLEX", cmd_zremrangebylex, -4, kCmdReplayedWrite, {1, 1, 1}},
    {"ZUNION", cmd_zunion, -3, kCmdReadonly | kCmdMovableKeys},
    {"ZINTER", cmd_zinter, -3, kCmdReadonly | kCmdMovableKeys},
    {"ZDIFF", cmd_zdiff, -3, kCmdReadonly | kCmdMovableKeys},
    {"ZUNIONSTORE", cmd_zunionstore, -4, kCmdReplayedWrite | kCmdMovableKeys, {1, 1, 1}},
    {"ZINTERSTORE", cmd_zinterstore, -4, kCmdReplayedWrite | kCmdMovableKeys, {1, 1, 1}},
    {"ZDIFFSTORE", cmd_zdiffstore, -4, kCmdReplayedWrite | kCmdMovableKeys, {1, 1, 1}},
    {"ZINTERCARD", cmd_zintercard, -3, kCmdReadonly | kCmdMovableKeys},
    {"ZMPOP", cmd_zmpop, -4, kCmdRecordedWrite | kCmdMovableKeys},
    {"BZPOPMIN", cmd_bzpopmin, -3, kCmdRecordedWrite | kCmdBlocking, {1, -2, 1}},
    {"BZPOPMAX", cmd_bzpopmax, -3, kCmdRecordedWrite | kCmdBlocking, {1, -2, 1}},
    {"BZMPOP", cmd_bzmpop, -5, kCmdRecordedWrite | kCmdBlocking | kCmdMovableKeys},
};

const command_family kRegistered{kZsetCommands};

}  // namespace

}  // namespace tolve

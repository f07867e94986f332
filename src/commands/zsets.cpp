// Sorted-set commands: ZADD ... ZMSCORE.
//
// Every handler checks its argument count and parses its numbers, bounds
// and options before it takes the lock; then one server_lock covers the kind
// test, the engine call, the log record and the writing of every member
// borrowed from the keyspace (ranges and scans). Pops and random picks own
// their members, which the result owners free after the reply.
#include <limits>
#include <optional>

#include "commands/args.h"
#include "commands/collections.h"
#include "keyspace/keyspace.h"

namespace tolve {

namespace {

constexpr std::string_view kErrBoundNotFloat = "min or max is not a float";
constexpr std::string_view kErrNoBylex = "syntax error, BYLEX is not supported by this engine";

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

void zrange_reply(argv_t argv, bool reverse) {
    if (!require_args_unnamed(argv, 4)) return;
    int64_t start = 0, stop = 0;
    if (!parse_int_arg(argv[2], &start) || !parse_int_arg(argv[3], &stop)) return;
    bool with_scores = false;
    for (size_t i = 4; i < argv.size(); ++i) {
        const std::string_view w = argv[i];
        if (arg_is(w, "WITHSCORES")) {
            with_scores = true;
        } else if (arg_is(w, "BYSCORE") || arg_is(w, "BYLEX") || arg_is(w, "LIMIT") || arg_is(w, "REV")) {
            return rb_error(kErrSyntax);
        }
    }
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_ZSET)) return;
    borrowed_blob_array members;
    score_array scores;
    if (zset_range(s_dict, argv[1], start, stop, reverse, members, with_scores ? &scores : nullptr) != result::ok) {
        return rb_error(kErrNoMemory);
    }
    rb_items(members, scores, with_scores);
}

void cmd_zrange(client *, argv_t argv) { zrange_reply(argv, false); }
void cmd_zrevrange(client *, argv_t argv) { zrange_reply(argv, true); }

// LIMIT offset count: reads the two numbers after argv[i] (which must exist).
bool parse_limit(argv_t argv, size_t i, int64_t *offset, int64_t *count) {
    return parse_int_arg(argv[i + 1], offset) && parse_int_arg(argv[i + 2], count);
}

void zrangebyscore_reply(argv_t argv, bool reverse) {
    if (!require_args_unnamed(argv, 4)) return;
    score_range range;
    if (!parse_score_range(argv[2], argv[3], reverse, &range)) return;
    int64_t offset = 0, count = 0;
    bool with_scores = false;
    for (size_t i = 4; i < argv.size(); ++i) {
        if (arg_is(argv[i], "LIMIT") && i + 2 < argv.size()) {
            if (!parse_limit(argv, i, &offset, &count)) return;
            i += 2;
        } else if (arg_is(argv[i], "WITHSCORES")) {
            with_scores = true;
        } else {
            return rb_error(kErrSyntax);
        }
    }
    server_lock lock(s_mutex);
    if (!kind_ok_locked(argv[1], TYPE_ZSET)) return;
    borrowed_blob_array members;
    score_array scores;
    if (zset_range_by_score(s_dict, argv[1], range.interval(), reverse, offset, count, members, &scores) !=
        result::ok) {
        return rb_error(kErrNoMemory);
    }
    rb_items(members, scores, with_scores);
}

void cmd_zrangebyscore(client *, argv_t argv) { zrangebyscore_reply(argv, false); }
void cmd_zrevrangebyscore(client *, argv_t argv) { zrangebyscore_reply(argv, true); }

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

// ---- ZRANGESTORE ---------------------------------------------------------------

// Parses ZRANGESTORE dst src min max [BYSCORE] [REV] [LIMIT offset count];
// writes the error and returns false on a bad argument.
bool parse_range_store(argv_t argv, zset_selection *out) {
    zset_selection r;
    bool score_form = false;
    for (size_t i = 5; i < argv.size(); ++i) {
        score_form |= arg_is(argv[i], "BYSCORE") || arg_is(argv[i], "BYLEX");
    }
    int64_t first = 0, second = 0;
    if (!score_form && (!parse_int_arg(argv[3], &first) || !parse_int_arg(argv[4], &second))) return false;
    bool by_lex = false;
    for (size_t i = 5; i < argv.size(); ++i) {
        const std::string_view w = argv[i];
        if (arg_is(w, "REV")) {
            r.reverse = true;
        } else if (arg_is(w, "BYSCORE")) {
            r.by_score = true;
        } else if (arg_is(w, "BYLEX")) {
            by_lex = true;
        } else if (arg_is(w, "LIMIT") && i + 2 < argv.size()) {
            if (!parse_limit(argv, i, &r.offset, &r.limit)) return false;
            i += 2;
        } else {
            rb_error(kErrSyntax);
            return false;
        }
    }
    if (by_lex) {
        rb_error(kErrNoBylex);
        return false;
    }
    if (r.by_score) {
        score_range scores;
        if (!parse_score_range(argv[3], argv[4], r.reverse, &scores)) return false;
        r.scores = scores.interval();
    } else {
        // Reversed, the first rank argument is the stop and the second the
        // start, both counted from the highest score.
        r.start = r.reverse ? second : first;
        r.stop = r.reverse ? first : second;
    }
    *out = r;
    return true;
}

// The destination is replaced by the selection, so it weighs what a new
// sorted set of the selected members weighs; the selection is read once
// more to learn that (the store itself costs as much).
bool range_store_refused_locked(std::string_view dst, std::string_view src, const zset_selection &r) {
    if (!memory_limited(s_dict)) return false;
    borrowed_blob_array members;
    const result got = r.by_score
                           ? zset_range_by_score(s_dict, src, r.scores, r.reverse, r.offset, r.limit, members, nullptr)
                           : zset_range(s_dict, src, r.start, r.stop, r.reverse, members, nullptr);
    if (got != result::ok || members.items().empty()) return false;
    return replacement_refused_locked(dst, TYPE_ZSET, members.items());
}

void cmd_zrangestore(client *, argv_t argv) {
    zset_selection r;
    if (!parse_range_store(argv, &r)) return;
    const std::string_view dst = argv[1], src = argv[2];
    server_lock lock(s_mutex);
    // A source of another kind is refused before the destination is touched.
    if (!kind_ok_locked(src, TYPE_ZSET) || range_store_refused_locked(dst, src, r)) return;
    const counted stored = zset_range_store(s_dict, dst, src, r);
    if (!stored.ok()) return rb_error(kErrNoMemory);
    // Also an empty selection is recorded: it deleted the destination.
    log_command_locked(argv);
    rb_int(stored.value);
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

// Sorted-set commands: every write is logged in its own name and replayed.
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
};

const command_family kRegistered{kZsetCommands};

}  // namespace

}  // namespace tolve

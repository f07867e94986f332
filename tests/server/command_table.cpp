// The command table's facts, each checked against what the server does: the
// arity against real requests, the gate flags against the gates, the
// blocking flag against a parked client. One row per command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "server/blocking.h"
#include "server/client.h"
#include "server/registry.h"
#include "server/state.h"
#include "test_server.h"

using namespace tolve;
using tolve::test::LocalKeyspace;
using tolve::test::run_command;

namespace {

// Checks the registry's command table in two ways: field by field against a hand-kept list of
// expected arities and flags, and by sending requests through run_command and seeing how the
// server reacts. Most probes go through run_fresh, which works on its own copy of a prepared
// client and undoes parking, queueing and watches before returning. request and its parking
// variant build the words from a command's arity, so a new command is probed without new test
// code, though it needs a row in the list. The keyspace and s_password are shared by the probes of
// a test, which is why some loops reset them between steps.
constexpr uint32_t REPLAYED = kCmdReplayedWrite;
constexpr uint32_t RECORDED = kCmdRecordedWrite;
constexpr uint32_t RO = kCmdReadonly;
constexpr uint32_t SUB = kCmdSubscribedOk;
constexpr uint32_t NOAUTH = kCmdBeforeAuth;
constexpr uint32_t NOQUEUE = kCmdNotQueued;
constexpr uint32_t QARITY = kCmdQueueArity;
constexpr uint32_t QSUB = kCmdQueueSubcommand;
constexpr uint32_t ADMIN = kCmdAdmin;
constexpr uint32_t PUBSUB = kCmdPubsub;
constexpr uint32_t BLOCKING = kCmdBlocking;
constexpr uint32_t MOVABLE = kCmdMovableKeys;
constexpr uint32_t OWN_ARITY = kCmdOwnArityReply;

// Expected values for one command, kept apart from the registry so that an unintended change there
// shows up as a mismatch.
struct fact_row {
    // Upper case, because find_command matches the exact spelling and the table holds upper-case
    // names.
    const char *name;
    // Counts the command word itself. A positive number is exact and a negative one is a minimum:
    // EXPIRETIME with 2 takes one key and nothing more, GET with -2 takes a key and tolerates
    // extra words.
    int arity;
    // Compared as a whole with the registry's flags, so an extra bit fails the test just as a
    // missing one does.
    uint32_t flags;
};

// clang-format off
constexpr fact_row kFacts[] = {
    {"APPEND", -3, REPLAYED},
    {"AUTH", -2, NOAUTH | OWN_ARITY},
    {"BGREWRITEAOF", -1, ADMIN},
    {"BGSAVE", -1, ADMIN},
    {"BITCOUNT", -2, RO},
    {"BITOP", -4, RECORDED},
    {"BITPOS", -3, RO},
    {"BLPOP", -3, RECORDED | BLOCKING},
    {"BLMOVE", 6, RECORDED | BLOCKING},
    {"BLMPOP", -5, RECORDED | BLOCKING | MOVABLE},
    {"BRPOP", -3, RECORDED | BLOCKING},
    {"BRPOPLPUSH", 4, RECORDED | BLOCKING},
    {"BZMPOP", -5, RECORDED | BLOCKING | MOVABLE},
    {"BZPOPMAX", -3, RECORDED | BLOCKING},
    {"BZPOPMIN", -3, RECORDED | BLOCKING},
    {"CLIENT", -2, QSUB | OWN_ARITY},
    {"COMMAND", -1, 0},
    {"CONFIG", -2, ADMIN},
    {"COPY", -3, REPLAYED},
    {"DBSIZE", -1, RO},
    {"DECR", -2, REPLAYED | OWN_ARITY},
    {"DECRBY", -2, REPLAYED | OWN_ARITY},
    {"DEL", -2, REPLAYED},
    {"DISCARD", -1, NOQUEUE},
    {"ECHO", -2, OWN_ARITY},
    {"EXEC", -1, NOQUEUE},
    {"EXISTS", -2, RO},
    {"EXPIRE", -3, REPLAYED},
    {"EXPIREAT", -3, REPLAYED},
    {"EXPIRETIME", 2, RO},
    {"FLUSHALL", -1, REPLAYED},
    {"FLUSHDB", -1, REPLAYED},
    {"GET", -2, RO},
    {"GETBIT", -3, RO},
    {"GETDEL", -2, REPLAYED},
    {"GETEX", -2, REPLAYED},
    {"GETRANGE", -4, RO},
    {"GETSET", -3, REPLAYED},
    {"HDEL", -3, REPLAYED},
    {"HELLO", -1, NOAUTH},
    {"HEXISTS", -3, RO},
    {"HGET", -3, RO},
    {"HGETALL", -2, RO},
    {"HINCRBY", -4, REPLAYED},
    {"HINCRBYFLOAT", -4, REPLAYED},
    {"HKEYS", -2, RO | OWN_ARITY},
    {"HLEN", -2, RO},
    {"HMGET", -3, RO},
    {"HMSET", -4, REPLAYED},
    {"HSCAN", -3, RO},
    {"HRANDFIELD", -2, RO},
    {"HSET", -4, REPLAYED},
    {"HSETNX", 4, REPLAYED},
    {"HSTRLEN", -3, RO},
    {"HVALS", -2, RO | OWN_ARITY},
    {"INCR", -2, REPLAYED | OWN_ARITY},
    {"INCRBY", -2, REPLAYED | OWN_ARITY},
    {"INCRBYFLOAT", -3, REPLAYED},
    {"INFO", -1, 0},
    {"KEYS", -1, RO},
    {"LASTSAVE", -1, 0},
    {"LINDEX", -3, RO},
    {"LINSERT", -5, REPLAYED},
    {"LLEN", -2, RO},
    {"LMPOP", -3, RECORDED | MOVABLE},
    {"LMOVE", 5, REPLAYED},
    {"LPOP", -2, REPLAYED | OWN_ARITY},
    {"LPOS", -3, RO},
    {"LPUSH", -3, REPLAYED | OWN_ARITY},
    {"LPUSHX", -3, REPLAYED | OWN_ARITY},
    {"LRANGE", -4, RO},
    {"LREM", -4, REPLAYED},
    {"LSET", -4, REPLAYED},
    {"LTRIM", 4, REPLAYED},
    {"MEMORY", -2, RO},
    {"MGET", -2, RO},
    {"MSET", -3, REPLAYED},
    {"MSETNX", -3, REPLAYED},
    {"MULTI", -1, NOQUEUE},
    {"OBJECT", -3, RO},
    {"PERSIST", -2, REPLAYED},
    {"PEXPIRE", -3, REPLAYED},
    {"PEXPIREAT", -3, REPLAYED},
    {"PEXPIRETIME", 2, RO},
    {"PING", -1, SUB},
    {"PSETEX", -4, REPLAYED},
    {"PSUBSCRIBE", -2, SUB | PUBSUB},
    {"PTTL", -2, RO},
    {"PUBLISH", -3, PUBSUB},
    {"PUBSUB", -2, PUBSUB},
    {"PUNSUBSCRIBE", -1, SUB | PUBSUB},
    {"QUIT", -1, SUB | NOAUTH},
    {"RANDOMKEY", -1, RO},
    {"RENAME", -3, REPLAYED},
    {"RENAMENX", -3, REPLAYED},
    {"RESET", -1, SUB | NOQUEUE},
    {"RPOP", -2, REPLAYED | OWN_ARITY},
    {"RPOPLPUSH", 3, REPLAYED},
    {"RPUSH", -3, REPLAYED | OWN_ARITY},
    {"RPUSHX", -3, REPLAYED | OWN_ARITY},
    {"SADD", -3, REPLAYED},
    {"SAVE", -1, ADMIN},
    {"SCAN", -2, RO},
    {"SCARD", -2, RO},
    {"SDIFF", -2, RO | OWN_ARITY},
    {"SDIFFSTORE", -3, REPLAYED | OWN_ARITY},
    {"SELECT", -1, 0},
    {"SET", -3, REPLAYED},
    {"SETBIT", -4, REPLAYED},
    {"SETEX", -4, REPLAYED},
    {"SETNX", -3, REPLAYED},
    {"SETRANGE", -4, REPLAYED},
    {"SHUTDOWN", -1, ADMIN},
    {"SINTER", -2, RO | OWN_ARITY},
    {"SINTERCARD", -3, RO | MOVABLE},
    {"SINTERSTORE", -3, REPLAYED | OWN_ARITY},
    {"SISMEMBER", -3, RO},
    {"SLOWLOG", -2, ADMIN},
    {"SMISMEMBER", -3, RO},
    {"SMEMBERS", -2, RO},
    {"SMOVE", -4, REPLAYED},
    {"SPOP", -2, RECORDED | OWN_ARITY},
    {"SRANDMEMBER", -2, RO},
    {"SREM", -3, REPLAYED},
    {"SSCAN", -3, RO},
    {"STRLEN", -2, RO},
    {"SUBSCRIBE", -2, SUB | PUBSUB},
    {"SUBSTR", -4, RO},
    {"SUNION", -2, RO | OWN_ARITY},
    {"SUNIONSTORE", -3, REPLAYED | OWN_ARITY},
    {"TIME", 1, 0},
    {"TOUCH", -2, RO},
    {"TTL", -2, RO},
    {"TYPE", -2, RO},
    {"UNLINK", -2, REPLAYED},
    {"UNSUBSCRIBE", -1, SUB | PUBSUB},
    {"UNWATCH", 1, 0},
    {"WAIT", -1, 0},
    {"WATCH", -2, NOQUEUE},
    {"ZADD", -4, REPLAYED},
    {"ZCARD", -2, RO},
    {"ZCOUNT", -4, RO},
    {"ZDIFF", -3, RO | MOVABLE},
    {"ZDIFFSTORE", -4, REPLAYED | MOVABLE},
    {"ZINCRBY", -4, REPLAYED},
    {"ZINTER", -3, RO | MOVABLE},
    {"ZINTERCARD", -3, RO | MOVABLE},
    {"ZINTERSTORE", -4, REPLAYED | MOVABLE},
    {"ZLEXCOUNT", -4, RO},
    {"ZMPOP", -4, RECORDED | MOVABLE},
    {"ZMSCORE", -3, RO | QARITY},
    {"ZPOPMAX", -2, REPLAYED},
    {"ZPOPMIN", -2, REPLAYED},
    {"ZRANDMEMBER", -2, RO},
    {"ZRANGE", -4, RO | OWN_ARITY},
    {"ZRANGEBYLEX", -4, RO},
    {"ZRANGEBYSCORE", -4, RO | OWN_ARITY},
    {"ZRANGESTORE", -5, REPLAYED},
    {"ZRANK", -3, RO | OWN_ARITY},
    {"ZREM", -3, REPLAYED},
    {"ZREMRANGEBYLEX", -4, REPLAYED},
    {"ZREMRANGEBYRANK", -4, REPLAYED},
    {"ZREMRANGEBYSCORE", -4, REPLAYED},
    {"ZREVRANGE", -4, RO | OWN_ARITY},
    {"ZREVRANGEBYLEX", -4, RO},
    {"ZREVRANGEBYSCORE", -4, RO | OWN_ARITY},
    {"ZREVRANK", -3, RO | OWN_ARITY},
    {"ZSCAN", -3, RO},
    {"ZSCORE", -3, RO},
    {"ZUNION", -3, RO | MOVABLE},
    {"ZUNIONSTORE", -4, REPLAYED | MOVABLE},
};
// clang-format on

// A request of argc words: the name and filler arguments.
std::vector<std::string> request(const char *name, size_t argc) {
    // The name is in place before the loop, so an argc of 0 or 1 gives the bare name. The filler
    // "1" can stand for a key, a number or a timeout: request("GET", 3) is GET 1 1.
    std::vector<std::string> args{name};
    while (args.size() < argc) args.push_back("1");
    return args;
}

// The shortest request of a command that parks the client on an empty
// keyspace: the filler request, except where a word must be a side.
std::vector<std::string> parking_request(const char *name, size_t argc) {
    // The filler "1" is no valid side, so these three would answer with an error instead of
    // parking. Their word counts equal the least counts in the table (6, 5 and 5), which is why
    // argc is not used here.
    if (std::string_view(name) == "BLMOVE") return {name, "1", "1", "LEFT", "RIGHT", "1"};
    if (std::string_view(name) == "BLMPOP") return {name, "1", "1", "1", "LEFT"};
    if (std::string_view(name) == "BZMPOP") return {name, "1", "1", "1", "MIN"};
    return request(name, argc);
}

// Turns the signed arity into a word count, name included: -3 gives 3 and 6 gives 6.
size_t least_argc(int arity) { return arity < 0 ? size_t(-arity) : size_t(arity); }

// The leading "-" is required so that data which merely contains the phrase is not taken for an
// error. The command name is left out of the match, so forms such as 'client|setname' count too.
bool is_arity_error(const std::string &reply) {
    return reply.starts_with("-") && reply.find("wrong number of arguments") != std::string::npos;
}

// Runs one request as a fresh client and releases a parked one.
std::string run_fresh(const std::vector<std::string> &args, client c = {}) {
    // The client was passed by value, so a caller can reuse one prepared client for several probes
    // without seeing changes from the earlier ones. The releases below take the copy's address and
    // therefore have to run before this function returns.
    std::string reply = run_command(c, args);
    if (c.blocked) client_unblock(&c);
    client_clear_queue(&c);
    client_unwatch_locked(&c);
    return reply;
}

// Gives each test its own keyspace. Commands probed within one test still share it, so a key
// written by one probe is there for the next unless the test flushes.
class CommandFacts : public ::testing::Test {
  protected:
    // The password buffer is global and outlives the fixture. Clearing it here keeps a password
    // set by one test from closing the authentication gate in the next, even if the test body was
    // left early.
    void TearDown() override { s_password[0] = '\0'; }
    LocalKeyspace keyspace;
};

}  // namespace

// Equal counts together with a hit for each row leave no registry entry without a row, provided
// the row names are distinct. Adding a command to the server therefore fails here until its row is
// added.
TEST_F(CommandFacts, EveryEntryHasItsRow) {
    ASSERT_EQ(all_commands().size(), std::size(kFacts));
    for (const fact_row &row : kFacts) {
        const command_def *def = find_command(row.name);
        // An assertion that ends the test, because def is dereferenced on the next lines.
        ASSERT_NE(def, nullptr) << row.name;
        EXPECT_EQ(def->arity, row.arity) << row.name;
        EXPECT_EQ(def->flags, row.flags) << row.name;
    }
}

// Facts that follow from one another: what is replayed is logged, what is
// logged is a write, and every write is logged (or a restart loses it).
TEST_F(CommandFacts, FlagsAgreeWithEachOther) {
    // Works on the registry alone, without kFacts, so a wrong combination is caught even when the
    // same mistake was copied into the expected row.
    for (const command_def *def : all_commands()) {
        const uint32_t f = def->flags;
        // Written as "not replayed, or logged". The rule runs one way: a command that is logged
        // without kCmdReplayed passes.
        EXPECT_TRUE(!(f & kCmdReplayed) || (f & kCmdLogged)) << def->name;
        // The conversions to bool matter: two different flags give different masked values even
        // when both are set, so comparing the raw results would fail.
        EXPECT_EQ(bool(f & kCmdLogged), bool(f & kCmdWrite)) << def->name;
        // Excludes having both flags, not having neither: TIME and INFO are marked as neither a
        // write nor a read and pass.
        EXPECT_FALSE((f & kCmdWrite) && (f & kCmdReadonly)) << def->name;
        // A queue-time subcommand check needs a list of known subcommands to compare with. With an
        // empty list it would have nothing to accept.
        EXPECT_TRUE(!(f & kCmdQueueSubcommand) || !def->subcommands.empty()) << def->name;
    }
}

// Too few arguments get the arity error (CLIENT's is its unknown-subcommand
// form); the least count the arity allows never does.
TEST_F(CommandFacts, ArityIsWhatTheHandlersAccept) {
    // Commands whose reply to a missing argument differs from the usual arity text. CLIENT alone
    // is treated as having an empty subcommand, hence the empty quotes.
    const std::map<std::string, std::string> own_form = {
        {"CLIENT", "-ERR unknown subcommand ''. Try CLIENT HELP.\r\n"},
    };
    for (const command_def *def : all_commands()) {
        const size_t least = least_argc(def->arity);
        // Other errors are fine here. The filler words may be bad options, or meet a key of
        // another type left by an earlier probe; the one thing excluded is a complaint about the
        // count.
        const std::string enough = run_fresh(request(def->name, least));
        EXPECT_FALSE(is_arity_error(enough)) << def->name << ": " << enough;
        // A positive arity is also an upper bound, so one word more must be refused: HSETNX takes
        // 4 words and fails with 5. For negative arities extra words are not tested.
        if (def->arity > 0) {
            EXPECT_TRUE(is_arity_error(run_fresh(request(def->name, least + 1)))) << def->name;
        }
        // A command that runs on its name alone has no shorter form. request would still return
        // the name for a count of 0, which is a valid request and not one with too few words.
        if (least < 2) continue;
        const std::string too_few = run_fresh(request(def->name, least - 1));
        auto own = own_form.find(def->name);
        if (own != own_form.end()) {
            EXPECT_EQ(too_few, own->second);
        } else {
            EXPECT_TRUE(is_arity_error(too_few)) << def->name << ": " << too_few;
        }
    }
}

// Puts each command in front of three closed gates in turn (no login, subscribed, inside MULTI)
// and compares the outcome with its flag. Client fields are set directly, so the probes do not
// depend on AUTH, SUBSCRIBE or MULTI working.
TEST_F(CommandFacts, GateFlagsAreWhatTheGatesLetThrough) {
    for (const command_def *def : all_commands()) {
        // A known subcommand, so that no queue-time check interferes.
        auto args = request(def->name, std::max<size_t>(2, least_argc(def->arity)));
        // The word count was raised to at least 2, so args[1] exists even for commands with an
        // arity of -1 or 1. That may be one word too many for TIME, but the gates answer before
        // its arity matters.
        if (!def->subcommands.empty()) args[1] = def->subcommands[0].name;

        std::snprintf(s_password, sizeof s_password, "%s", "pw");
        client unauthenticated;
        unauthenticated.authenticated = 0;
        // The comparison is with the gate's exact line. HELLO may pass the gate and then answer
        // with its own, longer -NOAUTH text, which must not count as a refusal by the gate.
        const bool refused = run_fresh(args, unauthenticated) == "-NOAUTH Authentication required.\r\n";
        EXPECT_EQ(refused, !(def->flags & kCmdBeforeAuth)) << def->name;
        // Has to happen before the next two probes: their clients have not logged in either, and
        // with the password still set the authentication gate would answer first.
        s_password[0] = '\0';

        client subscribed;
        // One entry in the channel list is enough to put the client in the subscribed context.
        subscribed.channels.push_back("news");
        const bool out_of_context = run_fresh(args, subscribed).find("allowed in this context") != std::string::npos;
        EXPECT_EQ(out_of_context, !(def->flags & kCmdSubscribedOk)) << def->name;

        client in_multi;
        in_multi.in_multi = 1;
        // Commands that may not be queued, such as EXEC or WATCH, run at once and give some other
        // reply. What that reply says does not matter here.
        const bool queued = run_fresh(args, in_multi) == "+QUEUED\r\n";
        EXPECT_EQ(queued, !(def->flags & kCmdNotQueued)) << def->name;
    }
}

// Only the flagged commands refuse to be queued: with too few arguments, or
// with a subcommand they do not know.
TEST_F(CommandFacts, QueueTimeChecksAreFlagged) {
    // A client in MULTI normally gets +QUEUED even for a faulty request and learns of the error at
    // EXEC. This test pins down which commands are checked earlier.
    for (const command_def *def : all_commands()) {
        // These run immediately inside MULTI, so a reply other than +QUEUED would say nothing
        // about queue-time checks.
        if (def->flags & kCmdNotQueued) continue;
        client in_multi;
        in_multi.in_multi = 1;
        const size_t least = least_argc(def->arity);
        if (least >= 2) {
            // ZMSCORE with 2 words is refused because its row has QARITY, while GET alone is
            // queued. CLIENT alone is queued as well, since its flag covers unknown subcommands
            // and not a missing one.
            const bool refused = run_fresh(request(def->name, least - 1), in_multi) != "+QUEUED\r\n";
            EXPECT_EQ(refused, bool(def->flags & kCmdQueueArity)) << def->name;
        }
        // Five words are more than the 3 that ZMSCORE needs, so its arity check cannot cause a
        // refusal here and only the unknown subcommand is tested.
        std::vector<std::string> bogus{def->name, "bogus-word", "1", "1", "1"};
        const bool refused = run_fresh(bogus, in_multi) != "+QUEUED\r\n";
        EXPECT_EQ(refused, bool(def->flags & kCmdQueueSubcommand)) << def->name;
    }
}

// On an empty keyspace exactly the blocking commands park the client.
TEST_F(CommandFacts, BlockingCommandsParkTheClient) {
    for (const command_def *def : all_commands()) {
        // Needed on each round because earlier commands write to the key "1". After APPEND 1 1,
        // for example, BLPOP would find a string there instead of nothing and would not park.
        dict_flush(s_dict);
        client c;
        // Calls run_command directly because run_fresh releases the client and drops its copy, and
        // c.blocked has to be read before that. The release steps are therefore repeated at the
        // end of the loop.
        run_command(c, parking_request(def->name, least_argc(def->arity)));
        EXPECT_EQ(bool(c.blocked), bool(def->flags & kCmdBlocking)) << def->name;
        if (c.blocked) client_unblock(&c);
        client_clear_queue(&c);
        client_unwatch_locked(&c);
    }
}

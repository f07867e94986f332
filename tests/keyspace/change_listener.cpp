// The keyspace's change listener: every operation that changes a key (its
// value, its expiry, its existence) reports that key, whatever the kind and
// whatever the cause (a write, expiry on contact or by the sweep, eviction,
// a flush); reads and writes that change nothing report nothing.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine_store.h"
#include "keyspace/keyspace.h"
#include "test_clock.h"

namespace {

using tolve::test::dict_ptr;
using tolve::test::test_clock;

using op = std::function<void(dict *)>;

// The callback is static and gets its object back through the self pointer. It copies each key
// into a string of its own, so the view need not outlive the call.
struct heard {
    std::multiset<std::string> keys;
    static void changed(void *self, std::string_view key) { static_cast<heard *>(self)->keys.emplace(key); }
};

// Runs setup unheard, then action with the listener set; the keys heard.
std::set<std::string> keys_reported(const op &setup, const op &action, int maxmemory_mb = 0) {
    // A new store for each call keeps cases apart. The limit is 0 unless the caller passes one, as
    // the eviction test does.
    dict_ptr d(::dict_create(maxmemory_mb));
    setup(d.get());
    // Declared after the store, so it is destroyed before it. That is why the listener is reset
    // before returning: a change reported while the store is torn down would otherwise reach a
    // dead object. The returned set also drops repeats, so a key reported twice looks the same as
    // one reported once.
    heard h;
    tolve::set_key_change_listener(d.get(), {heard::changed, &h});
    action(d.get());
    tolve::set_key_change_listener(d.get(), {});
    return {h.keys.begin(), h.keys.end()};
}

// These helpers measure with strlen, so they suit text without zero bytes. They drop the engine's
// result; a failed setup would show only through the keys reported.
void set(dict *d, const char *key, const char *v) { ::dict_set_string(d, key, v, strlen(v), 0); }
void push(dict *d, const char *key, const char *v) { ::dict_rpush(d, key, v, strlen(v)); }
// dict_sadd takes parallel arrays of members and lengths; this passes one of each.
void sadd(dict *d, const char *key, const char *m) {
    const char *members[] = {m};
    const uint64_t lens[] = {strlen(m)};
    ::dict_sadd(d, key, 1, members, lens);
}
void zadd(dict *d, const char *key, double score, const char *m) {
    ::dict_zadd(d, key, 0, m, strlen(m), nullptr, score);
}
void hset(dict *d, const char *key, const char *f, const char *v) { ::dict_hset(d, key, f, strlen(f), v, strlen(v)); }

// The reported set is compared for equality, so an extra key fails a case just as a missing one
// does.
struct listener_case {
    const char *name;
    op setup, action;
    std::set<std::string> reported;
};

// Each row starts from a known store and runs one action. What counts is mostly whether something
// changed, but not everywhere: lset reports even when the bytes are the same, while zadd with an
// unchanged score, sadd of a present member and ltrim keeping everything stay silent.
TEST(ChangeListener, EveryChangeReportsItsKeysAndNothingElseDoes) {
    const op none = [](dict *) {};
    // The value matters to the setbit rows: "v" is 0x76, whose bit 0 is 0, so writing 1 there
    // flips it and writing 0 keeps it.
    const op k_string = [](dict *d) { set(d, "k", "v"); };
    // Two elements, so that one pop or removal changes the list but leaves the key in place. The
    // row that pops the last element builds its own list of one.
    const op k_list = [](dict *d) { push(d, "k", "a"), push(d, "k", "b"); };
    // A single field, so the hdel row empties the hash and not just shrinks it.
    const op k_hash = [](dict *d) { hset(d, "k", "f", "v"); };
    const op k_set = [](dict *d) { sadd(d, "k", "a"), sadd(d, "k", "b"); };
    const op k_zset = [](dict *d) { zadd(d, "k", 1, "a"), zadd(d, "k", 2, "b"); };
    const std::set<std::string> k = {"k"}, nothing = {};
    // Rows that involve two keys differ in what they report: rename and smove change both k and j,
    // while copy only reads its source and so reports j alone.
    const std::vector<listener_case> cases = {
        {"set new", none, k_string, k},
        {"set over", k_string, [](dict *d) { set(d, "k", "w"); }, k},
        {"set over a list", k_list, [](dict *d) { set(d, "k", "w"); }, k},
        {"append", k_string, [](dict *d) { ::dict_append_string(d, "k", "x", 1); }, k},
        {"setrange", k_string, [](dict *d) { ::dict_setrange(d, "k", 0, "x", 1); }, k},
        {"setbit that flips", k_string, [](dict *d) { ::dict_setbit(d, "k", 0, 1, nullptr); }, k},
        {"setbit that keeps", k_string, [](dict *d) { ::dict_setbit(d, "k", 0, 0, nullptr); }, nothing},
        {"del", k_string, [](dict *d) { ::dict_del(d, "k"); }, k},
        {"del missing", none, [](dict *d) { ::dict_del(d, "k"); }, nothing},
        {"expire", k_string, [](dict *d) { ::dict_expire(d, "k", 100); }, k},
        {"persist", [](dict *d) { ::dict_set_string(d, "k", "v", 1, 100); }, [](dict *d) { ::dict_persist(d, "k"); },
         k},
        {"persist without expiry", k_string, [](dict *d) { ::dict_persist(d, "k"); }, nothing},
        {"rename", k_string, [](dict *d) { ::dict_rename(d, "k", "j", 0); }, {"j", "k"}},
        {"copy", k_string, [](dict *d) { ::dict_copy(d, "k", "j", 0); }, {"j"}},
        {"flush", [](dict *d) { set(d, "k", "v"), set(d, "j", "v"); }, [](dict *d) { ::dict_flush(d); }, {"j", "k"}},
        {"reads", [](dict *d) { set(d, "k", "v"), push(d, "l", "a"), hset(d, "h", "f", "v"); },
         [](dict *d) {
             // The keys read here all exist, so the row covers reads that find something and not
             // just misses.
             uint64_t len = 0;
             ::dict_get_string(d, "k", &len);
             ::dict_llen(d, "l");
             ::dict_hlen(d, "h");
             ::dict_exists(d, "k");
             ::dict_key_type(d, "l");
         },
         nothing},
        {"lpush", k_list, [](dict *d) { ::dict_lpush(d, "k", "x", 1); }, k},
        {"lpop", k_list, [](dict *d) { std::free(::dict_lpop(d, "k", nullptr)); }, k},
        {"lpop of the last", [](dict *d) { push(d, "k", "a"); },
         [](dict *d) { std::free(::dict_rpop(d, "k", nullptr)); }, k},
        {"lset same bytes", k_list, [](dict *d) { ::dict_lset(d, "k", 0, "a", 1); }, k},
        {"lrem", k_list, [](dict *d) { ::dict_lrem(d, "k", 0, "a", 1); }, k},
        {"lrem of nothing", k_list, [](dict *d) { ::dict_lrem(d, "k", 0, "zz", 2); }, nothing},
        {"linsert", k_list, [](dict *d) { ::dict_linsert(d, "k", 1, "a", 1, "x", 1); }, k},
        {"ltrim", k_list, [](dict *d) { ::dict_ltrim(d, "k", 1, 1); }, k},
        {"ltrim keeping all", k_list, [](dict *d) { ::dict_ltrim(d, "k", 0, -1); }, nothing},
        {"hset overwrite", k_hash, [](dict *d) { hset(d, "k", "f", "w"); }, k},
        {"hset new field", k_hash, [](dict *d) { hset(d, "k", "g", "w"); }, k},
        {"hincrby", k_hash, [](dict *d) { ::dict_hincrby(d, "k", "n", 1, 1, nullptr); }, k},
        {"hdel", k_hash,
         [](dict *d) {
             // Names and lengths are parallel arrays, and the count of 1 passed to dict_hdel must
             // match both.
             const char *f[] = {"f"};
             const uint64_t l[] = {1};
             ::dict_hdel(d, "k", 1, f, l);
         },
         k},
        {"sadd new", k_set, [](dict *d) { sadd(d, "k", "c"); }, k},
        {"sadd present", k_set, [](dict *d) { sadd(d, "k", "a"); }, nothing},
        {"srem", k_set,
         [](dict *d) {
             const char *m[] = {"a"};
             const uint64_t l[] = {1};
             ::dict_srem(d, "k", 1, m, l);
         },
         k},
        {"smove", k_set, [](dict *d) { ::dict_smove(d, "k", "j", "a", 1); }, {"j", "k"}},
        {"spop", k_set,
         [](dict *d) {
             dict_blob *out = nullptr;
             int n = 0;
             ::dict_spop(d, "k", 1, &out, &n);
             // The members go first, because their pointers live in the array that is freed after
             // the loop.
             for (int i = 0; i < n; ++i) std::free(out[i].data);  // popped members are the caller's
             std::free(out);
         },
         k},
        {"sstore",
         k_set,
         [](dict *d) {
             // k is only a source of the union, so the destination j is the one key reported.
             const char *keys[] = {"k"};
             ::dict_sstore(d, "j", SSTORE_UNION, 1, keys);
         },
         {"j"}},
        {"zadd new", k_zset, [](dict *d) { zadd(d, "k", 3, "c"); }, k},
        {"zadd rescore", k_zset, [](dict *d) { zadd(d, "k", 5, "a"); }, k},
        {"zadd same score", k_zset, [](dict *d) { zadd(d, "k", 1, "a"); }, nothing},
        {"zincrby", k_zset, [](dict *d) { ::dict_zincrby(d, "k", "a", 1, nullptr, 1); }, k},
        {"zremrangebyrank", k_zset, [](dict *d) { ::dict_zremrangebyrank(d, "k", 0, 0); }, k},
    };
    for (const listener_case &c : cases) {
        // Adds the row's name to a failure message, since all rows fail at the same line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keys_reported(c.setup, c.action), c.reported);
    }
}

// Both runs start with the same two keys, each expiring after one second, and differ only in what
// happens once that time has passed. A fresh store is built for each, but they share the clock.
TEST(ChangeListener, ExpiryReportsOnContactAndInTheSweep) {
    test_clock clock;
    const op timed = [](dict *d) {
        ::dict_set_string(d, "lazy", "v", 1, 1);
        ::dict_set_string(d, "swept", "v", 1, 1);
    };
    // Both keys are past their expiry here, but only lazy is looked up. swept stays unreported
    // because nothing has touched it.
    EXPECT_EQ(keys_reported(timed,
                            [&](dict *d) {
                                // The clock moves inside the action, when the listener is already
                                // set, so the removal is heard. 1500 ms is past the one second
                                // given in setup.
                                clock.advance(1500);
                                ::dict_exists(d, "lazy");
                            }),
              (std::set<std::string>{"lazy"}));
    EXPECT_EQ(keys_reported(timed,
                            [&](dict *d) {
                                // The second setup writes its keys at the time the first run left
                                // behind, so their second starts there and the clock must move
                                // again.
                                clock.advance(1500);
                                ::dict_cleanup_expired(d);
                            }),
              (std::set<std::string>{"lazy", "swept"}));
}

// Under a 1 MiB limit, the three values of 400 KiB add up to 1200 KiB against 1024 KiB, so they
// cannot all stay and older keys have to go.
TEST(ChangeListener, EvictionReportsTheKeysItRemoves) {
    const std::string big(400 * 1024, 'x');
    const auto reported = keys_reported([](dict *d) { set(d, "old", "v"); },
                                        [&](dict *d) {
                                            ::dict_set_string(d, "a", big.data(), big.size(), 0);
                                            ::dict_set_string(d, "b", big.data(), big.size(), 0);
                                            ::dict_set_string(d, "c", big.data(), big.size(), 0);
                                        },
                                        1);
    // old is written during setup, before the listener is set, and the action never names it, so
    // this report can only come from its removal.
    EXPECT_TRUE(reported.contains("old"));
    // c is written while the listener is set, so its report does not depend on eviction. Only
    // membership is checked here, not the full set of keys.
    EXPECT_TRUE(reported.contains("c"));
}

}  // namespace

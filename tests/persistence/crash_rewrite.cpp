// Crash safety of the command log while it is being rewritten. A child
// process runs the server; writer threads keep changing their own keys
// (SET, INCR, RPUSH, HSET, EXPIRE, DEL, and memcached sets with client
// flags on the second port) and record every acknowledged reply, while a
// control connection keeps rewrites running back to back. The child is
// killed with SIGKILL at a random moment, in most rounds while INFO says a
// rewrite is in progress. A server started on the same log must then hold
// exactly the acknowledged state: every acknowledged write, none that was
// never sent, and no key whose short time to live had run out.
//
// The rounds share one log, as a server that crashes again and again would:
// each round starts from what the previous restart replayed, so a rewrite
// that dropped or resurrected anything shows up in a later round as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_test_client.h"
#include "memcached_peer.h"
#include "persistence/rewrite.h"
#include "server_child.h"
#include "test_files.h"

namespace {

using tolve::test::server_child;
using tolve::test::TempDir;
using tolve_test::client;
using tolve_test::reply;
using clock_type = std::chrono::steady_clock;
using command = std::vector<std::string>;

// Under ThreadSanitizer a round takes about twice as long, and the races it
// looks for lie between the threads of one server, which half the rounds
// show as well: it runs 12.
#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 12;
#else
constexpr int kRounds = 24;
#endif
constexpr int kWriters = 4;              // over the DAVU port; one more writes over the memcached port
constexpr int kStringsPerWriter = 2500;  // enough keys that a rewrite takes many loop passes
constexpr int kCollectionsPerWriter = 8;
constexpr int kLongLivedPerWriter = 256;
constexpr int kHashFields = 300;  // more than one rewrite batch per hash
// Short times to live run out before the check, some of them before the
// kill (the server has logged their removal) and some after it (only their
// absolute deadline in the log can remove them).
constexpr int kShortTtlMinMs = 20;
constexpr int kShortTtlMaxMs = 250;
constexpr long long kLongTtlS = 3600;
constexpr int kOpsPerRoundLimit = 200000;                   // per writer, a bound the kill comes long before
constexpr auto kRoundTimeLimit = std::chrono::seconds(20);  // the writers give up after this
constexpr auto kKillAfterMin = std::chrono::milliseconds(150);
constexpr auto kKillAfterSpread = std::chrono::milliseconds(700);
// Small slices stretch a rewrite's walk over many loop passes, so that the
// writers' records land behind, ahead of and across the walk and most kills
// fall into the walk rather than into the final sync and rename.
constexpr uint64_t kSliceEntries = 64;
// Every fourth round kills at its random moment whatever the rewrite is
// doing (between two rewrites, at a rename); the others wait for one to run.
constexpr int kUntiedEvery = 4;

// ---- what the keyspace should hold -----------------------------------------

struct expected_value {
    enum kind_t { absent, string, list, hash } kind = absent;
    std::string str;
    std::vector<std::string> elems;
    std::map<std::string, std::string> fields;
    bool long_ttl = false;  // a string set with EX kLongTtlS
    uint32_t flags = 0;     // a memcached client's flags, which a DAVU write resets

    bool operator==(const expected_value &) const = default;
};

using keyspace_model = std::map<std::string, expected_value>;

// The effect of one acknowledged command of the writers on the model. A
// short time to live makes the key absent: every check runs after it ran out.
void apply(keyspace_model &m, const command &c) {
    expected_value &v = m[c[1]];
    const std::string &name = c[0];
    if (name == "SET") {
        v = {};
        v.kind = expected_value::string;
        v.str = c[2];
        v.long_ttl = c.size() > 3;
    } else if (name == "MCSET") {
        v = {};
        v.kind = expected_value::string;
        v.str = c[2];
        v.flags = uint32_t(std::stoul(c[3]));
    } else if (name == "INCR") {
        const long long n = v.kind == expected_value::string ? std::stoll(v.str) : 0;
        v.kind = expected_value::string;
        v.str = std::to_string(n + 1);
    } else if (name == "RPUSH") {
        v.kind = expected_value::list;
        v.elems.push_back(c[2]);
    } else if (name == "HSET") {
        v.kind = expected_value::hash;
        v.fields[c[2]] = c[3];
    } else if (name == "PEXPIRE" || name == "DEL") {
        v = {};
    }
    if (v.kind == expected_value::absent) m.erase(c[1]);
}

// ---- the writers -----------------------------------------------------------

std::string key(int writer, const char *kind, long long n) {
    return "w" + std::to_string(writer) + ":" + kind + ":" + std::to_string(n);
}

// One writer's commands: overwrites of its strings (spread over the whole
// table, so they land both behind and ahead of a rewrite's walk), counters,
// lists and hashes growing across rounds (longer than one batch of a
// rewrite), short- and long-lived keys, and deletions of fresh keys and of
// one list again and again.
class op_source {
  public:
    op_source(int writer, uint64_t seed) : writer_(writer), rng_(seed) {}

    // The next command; a two-step operation (a key, then its expiry or
    // deletion) hands out its second step on the next call.
    command next() {
        if (!follow_up_.empty()) {
            command c = std::move(follow_up_);
            follow_up_.clear();
            return c;
        }
        const long long seq = ++seq_;
        const std::string value = "v" + std::to_string(writer_) + "." + std::to_string(seq);
        const int pick = int(rng_() % 100);
        const int coll = int(rng_() % kCollectionsPerWriter);
        if (pick < 30) return {"SET", key(writer_, "s", long(rng_() % kStringsPerWriter)), value};
        if (pick < 45) return {"INCR", key(writer_, "n", coll)};
        if (pick < 65) return {"RPUSH", key(writer_, "l", coll), value};
        if (pick < 80) return {"HSET", key(writer_, "h", coll), "f" + std::to_string(rng_() % kHashFields), value};
        if (pick < 87) {
            const int ttl_ms = kShortTtlMinMs + int(rng_() % (kShortTtlMaxMs - kShortTtlMinMs + 1));
            follow_up_ = {"PEXPIRE", key(writer_, "t", seq), std::to_string(ttl_ms)};
            return {"SET", key(writer_, "t", seq), value};
        }
        if (pick < 93) {
            return {"SET", key(writer_, "x", long(rng_() % kLongLivedPerWriter)), value, "EX",
                    std::to_string(kLongTtlS)};
        }
        if (pick < 99) {
            follow_up_ = {"DEL", key(writer_, "d", seq)};
            return {"SET", key(writer_, "d", seq), value};
        }
        return {"DEL", key(writer_, "l", 0)};
    }

  private:
    int writer_;
    std::mt19937_64 rng_;
    long long seq_ = 0;
    command follow_up_;
};

struct writer_result {
    std::vector<command> acked;        // in the order the server acknowledged them
    std::optional<command> in_flight;  // sent when the server died, its reply never came
    std::string error;                 // an error reply the server should never have given
};

void run_writer(int port, op_source &ops, const std::atomic<bool> &stop, writer_result &out) {
    client c(port);
    const auto give_up = clock_type::now() + kRoundTimeLimit;
    for (int i = 0; c.connected() && i < kOpsPerRoundLimit && !stop.load(); ++i) {
        if (clock_type::now() > give_up) break;
        command cmd = ops.next();
        if (!c.send(cmd)) {
            out.in_flight = std::move(cmd);
            return;
        }
        const reply r = c.read_reply();
        if (r.kind == '!') {
            out.in_flight = std::move(cmd);
            return;
        }
        if (r.kind == '-') {
            out.error = cmd[0] + " " + cmd[1] + ": " + r.str;
            return;
        }
        out.acked.push_back(std::move(cmd));
    }
}

// The memcached writer: sets of a bounded set of keys with client flags
// (logged as a SET and a CLIENTFLAGS record, which a rewrite must carry
// along), one reply awaited each. Its commands enter the model as
// {"MCSET", key, value, flags}.
void run_memcached_writer(int mc_port, uint64_t seed, const std::atomic<bool> &stop, writer_result &out) {
    tolve::test::TextClient c(mc_port, 10000);
    std::mt19937_64 rng(seed);
    const auto give_up = clock_type::now() + kRoundTimeLimit;
    for (int i = 0; c.connected() && i < kOpsPerRoundLimit && !stop.load(); ++i) {
        if (clock_type::now() > give_up) break;
        const std::string k = key(kWriters, "m", long(rng() % kLongLivedPerWriter));
        const std::string value = "m" + std::to_string(seed % 1000) + "." + std::to_string(i);
        const std::string flags = std::to_string(uint32_t(rng()) | 1u);
        command cmd{"MCSET", k, value, flags};
        if (!c.send("set " + k + " " + flags + " 0 " + std::to_string(value.size()) + "\r\n" + value + "\r\n")) {
            out.in_flight = std::move(cmd);
            return;
        }
        const std::string r = c.read_until("\r\n");
        if (r.empty() || c.peer_closed()) {
            out.in_flight = std::move(cmd);
            return;
        }
        if (r != "STORED\r\n") {
            out.error = "memcached set " + k + ": " + r;
            return;
        }
        out.acked.push_back(std::move(cmd));
    }
}

// The client flags of the keys named, read over the memcached port (keys
// it does not hold are left out).
std::map<std::string, uint32_t> memcached_flags(int mc_port, const std::vector<std::string> &names) {
    std::map<std::string, uint32_t> flags;
    tolve::test::TextClient c(mc_port, 10000);
    constexpr size_t kChunk = 128;
    for (size_t start = 0; start < names.size(); start += kChunk) {
        std::string request = "get";
        for (size_t i = start; i < std::min(names.size(), start + kChunk); ++i) request += " " + names[i];
        if (!c.send(request + "\r\n")) break;
        std::istringstream reply(c.read_until("END\r\n"));
        for (std::string line; std::getline(reply, line);) {
            std::istringstream words(line);
            std::string tag, k;
            unsigned long f = 0;
            if (words >> tag >> k >> f && tag == "VALUE") flags[k] = uint32_t(f);
        }
    }
    return flags;
}

// ---- the control connection and the kill ------------------------------------

std::map<std::string, std::string> info(client &c) {
    std::map<std::string, std::string> fields;
    std::istringstream text(c.cmd({"INFO"}).str);
    for (std::string line; std::getline(text, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return fields;
}

struct kill_record {
    bool rewrite_in_progress = false;  // INFO said so in the reply read just before the kill
    long long rewrites_done = 0;       // rewrites the killed server completed in this round
    bool rewrite_refused = false;      // BGREWRITEAOF answered an error other than "already running"
    std::string refusal;
};

// Keeps rewrites running back to back until kill_at, then kills: at once
// when `tied` is false, else as soon as INFO reports a rewrite in progress.
kill_record rewrite_and_kill(int port, server_child &child, clock_type::time_point kill_at, bool tied) {
    kill_record k;
    client ctl(port);
    const auto give_up = kill_at + std::chrono::seconds(10);
    for (;;) {
        const auto fields = info(ctl);
        const bool running = fields.count("aof_rewrite_in_progress") && fields.at("aof_rewrite_in_progress") == "1";
        if (fields.count("aof_rewrites")) k.rewrites_done = std::stoll(fields.at("aof_rewrites"));
        const auto now = clock_type::now();
        if (now >= kill_at && (!tied || running || now > give_up)) {
            child.kill_now();
            k.rewrite_in_progress = running;
            return k;
        }
        if (!running) {
            const reply r = ctl.cmd({"BGREWRITEAOF"});
            if (r.kind == '-' && r.str.find("already") == std::string::npos && !k.rewrite_refused) {
                k.rewrite_refused = true;
                k.refusal = r.str;
            }
        }
        // A pause of a fraction of a rewrite between two looks keeps the
        // control connection from crowding out the writers.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

// ---- checking the restarted server ------------------------------------------

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The key's state as the server holds it now, in the model's terms.
// Answers are read in the same order the queries went out (pipelined).
struct key_probe {
    std::string name;
    reply type, body, ttl;
};

expected_value observed(const key_probe &p) {
    expected_value v;
    const std::string &t = p.type.str;
    if (t == "string") {
        v.kind = expected_value::string;
        v.str = p.body.str;
        v.long_ttl = std::atoll(p.ttl.str.c_str()) > 0;
    } else if (t == "list") {
        v.kind = expected_value::list;
        v.elems = p.body.strings();
    } else if (t == "hash") {
        v.kind = expected_value::hash;
        for (size_t i = 0; i + 1 < p.body.elems.size(); i += 2) v.fields[p.body.elems[i].str] = p.body.elems[i + 1].str;
    } else if (t != "none") {
        v.kind = expected_value::string;
        v.str = "(unexpected type " + t + ")";
    }
    return v;
}

// TYPE, the value and PTTL of every key named, pipelined in chunks.
std::vector<key_probe> probe(client &c, const std::vector<std::string> &names) {
    std::vector<key_probe> out;
    constexpr size_t kChunk = 512;
    for (size_t start = 0; start < names.size(); start += kChunk) {
        const size_t end = std::min(names.size(), start + kChunk);
        std::string batch;
        for (size_t i = start; i < end; ++i) {
            const std::string &k = names[i];
            batch += client::encode({"TYPE", k});
            // The value's command matches the key's name, so a key of the
            // wrong kind answers an error and shows as a mismatch.
            const char kind = k[k.find(':') + 1];
            if (kind == 'l') {
                batch += client::encode({"LRANGE", k, "0", "-1"});
            } else if (kind == 'h') {
                batch += client::encode({"HGETALL", k});
            } else {
                batch += client::encode({"GET", k});
            }
            batch += client::encode({"PTTL", k});
        }
        if (!c.send_raw(batch)) return out;
        for (size_t i = start; i < end; ++i) {
            key_probe p{names[i], c.read_reply(), c.read_reply(), c.read_reply()};
            out.push_back(std::move(p));
        }
    }
    return out;
}

std::string describe(const expected_value &v) {
    std::ostringstream s;
    switch (v.kind) {
        case expected_value::absent:
            return "(absent)";
        case expected_value::string:
            s << "string '" << v.str << "'" << (v.long_ttl ? " with ttl" : "");
            if (v.flags != 0) s << " and flags " << v.flags;
            return s.str();
        case expected_value::list:
            s << "list of " << v.elems.size() << (v.elems.empty() ? "" : ", last '" + v.elems.back() + "'");
            return s.str();
        case expected_value::hash:
            s << "hash of " << v.fields.size() << " fields";
            return s.str();
    }
    return "?";
}

// Where two collections of the same kind first part.
std::string first_difference(const expected_value &want, const expected_value &got) {
    if (want.kind != got.kind) return "";
    if (want.kind == expected_value::list) {
        size_t i = 0;
        while (i < want.elems.size() && i < got.elems.size() && want.elems[i] == got.elems[i]) ++i;
        return "; first difference at index " + std::to_string(i);
    }
    if (want.kind == expected_value::hash) {
        for (const auto &[field, value] : want.fields) {
            const auto it = got.fields.find(field);
            if (it == got.fields.end()) return "; field " + field + " is missing";
            if (it->second != value) return "; field " + field + " holds '" + it->second + "', not '" + value + "'";
        }
        return "; it has fields never written";
    }
    return "";
}

// Compares the server with the model. The in-flight command of each writer
// may or may not have been applied: its key may match either state, and the
// model takes whichever the server shows. Returns the number of mismatches
// (each reported as a test failure).
int check_against_model(client &c, int mc_port, keyspace_model &model, const std::vector<writer_result> &results) {
    std::map<std::string, expected_value> alternative;  // the in-flight key's other allowed state
    for (const writer_result &r : results) {
        if (!r.in_flight) continue;
        const std::string &k = (*r.in_flight)[1];
        keyspace_model after;  // the key alone, each writer's keys being its own
        if (model.count(k)) after[k] = model.at(k);
        apply(after, *r.in_flight);
        alternative[k] = after.count(k) ? after.at(k) : expected_value{};
    }
    const std::vector<std::string> present = sorted(c.cmd({"KEYS", "w*"}).strings());
    std::set<std::string> names(present.begin(), present.end());
    for (const auto &[k, _] : model) names.insert(k);
    for (const auto &[k, _] : alternative) names.insert(k);
    const std::vector<key_probe> probes = probe(c, {names.begin(), names.end()});
    std::vector<std::string> memcached_names;
    for (const std::string &k : names)
        if (k[k.find(':') + 1] == 'm') memcached_names.push_back(k);
    const std::map<std::string, uint32_t> flags = memcached_flags(mc_port, memcached_names);
    EXPECT_EQ(probes.size(), names.size()) << "the restarted server stopped answering";
    int mismatches = 0;
    for (const key_probe &p : probes) {
        expected_value got = observed(p);
        if (const auto f = flags.find(p.name); f != flags.end()) got.flags = f->second;
        const auto it = model.find(p.name);
        const expected_value want = it != model.end() ? it->second : expected_value{};
        if (got == want) continue;
        const auto alt = alternative.find(p.name);
        if (alt != alternative.end() && got == alt->second) {
            if (got.kind == expected_value::absent) {
                model.erase(p.name);
            } else {
                model[p.name] = got;
            }
            continue;
        }
        if (++mismatches <= 10) {
            ADD_FAILURE() << p.name << ": expected " << describe(want) << ", the restarted server holds "
                          << describe(got) << first_difference(want, got);
        }
    }
    return mismatches;
}

// Waits until every short time to live given before `writes_ended` has run
// out, so that each such key must be gone.
void wait_out_short_ttls(clock_type::time_point writes_ended) {
    const auto due = writes_ended + std::chrono::milliseconds(kShortTtlMaxMs + 5);
    if (clock_type::now() < due) std::this_thread::sleep_until(due);
}

// Writes every writer's strings once, pipelined, so the first rewrite
// already has a table of some size to walk.
void prefill(int port, keyspace_model &model) {
    client c(port);
    ASSERT_TRUE(c.connected());
    for (int w = 0; w < kWriters; ++w) {
        std::string batch;
        for (int i = 0; i < kStringsPerWriter; ++i) batch += client::encode({"SET", key(w, "s", i), "init"});
        ASSERT_TRUE(c.send_raw(batch));
        for (int i = 0; i < kStringsPerWriter; ++i) {
            ASSERT_EQ(c.read_reply().text(), "OK");
            apply(model, {"SET", key(w, "s", i), "init"});
        }
    }
}

TEST(PersistenceCrashDuringRewrite, KilledServerKeepsEveryAcknowledgedWrite) {
    const unsigned seed = std::random_device{}();
    std::printf("crash-during-rewrite seed %u\n", seed);
    std::mt19937 rng(seed);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string log = dir.file("crash.log");
    keyspace_model model;
    std::vector<op_source> sources;
    for (int w = 0; w < kWriters; ++w) sources.emplace_back(w, uint64_t(rng()) << 32 | uint64_t(w));
    const uint64_t memcached_seed = rng();

    int in_progress_kills = 0, rounds_run = 0;
    long long total_acked = 0, total_rewrites = 0;
    for (int round = 0; round < kRounds; ++round) {
        rounds_run = round + 1;
        server_child child;
        const int mc_port = tolve::test::pick_free_port();
        const int port = child.spawn_on_free_port(log, [mc_port] {
            tolve::rewrite_set_slice_limits({.entries = kSliceEntries});
            tolve_set_memcached_port(mc_port);
        });
        ASSERT_GT(port, 0) << "round " << round << ": the server child did not start on the log";
        if (round == 0) {
            prefill(port, model);
            if (::testing::Test::HasFatalFailure()) return;
        }

        const bool tied = round % kUntiedEvery != kUntiedEvery - 1;
        const auto kill_at =
            clock_type::now() + kKillAfterMin + std::chrono::milliseconds(rng() % uint64_t(kKillAfterSpread.count()));
        std::vector<writer_result> results(kWriters + 1);
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] { run_writer(port, sources[size_t(w)], stop, results[size_t(w)]); });
        writers.emplace_back(
            [&] { run_memcached_writer(mc_port, memcached_seed + uint64_t(round), stop, results.back()); });
        const kill_record k = rewrite_and_kill(port, child, kill_at, tied);
        stop.store(true);
        for (std::thread &t : writers) t.join();
        child.reap();
        const auto writes_ended = clock_type::now();

        long long acked = 0;
        for (int w = 0; w <= kWriters; ++w) {
            const writer_result &r = results[size_t(w)];
            EXPECT_TRUE(r.error.empty()) << "round " << round << ", writer " << w << ": " << r.error;
            for (const command &c : r.acked) apply(model, c);
            acked += long(r.acked.size());
        }
        EXPECT_FALSE(k.rewrite_refused) << "round " << round << ": BGREWRITEAOF answered " << k.refusal;

        const int fresh_mc_port = tolve::test::pick_free_port();
        tolve_set_memcached_port(fresh_mc_port);
        const int fresh = tolve_test::start_server_with_log(log);
        ASSERT_GT(fresh, 0) << "round " << round << ": " << tolve_last_error();
        wait_out_short_ttls(writes_ended);
        int mismatches = 0;
        {
            client c(fresh);
            EXPECT_TRUE(c.connected());
            mismatches = check_against_model(c, fresh_mc_port, model, results);
        }
        tolve_server_stop();
        tolve_set_memcached_port(0);

        in_progress_kills += k.rewrite_in_progress ? 1 : 0;
        total_acked += acked;
        total_rewrites += k.rewrites_done;
        std::printf("round %2d: %s kill, rewrite %s, %lld rewrites done, %lld acknowledged, %d in flight, %s\n", round,
                    tied ? "tied" : "untied", k.rewrite_in_progress ? "in progress" : "idle", k.rewrites_done, acked,
                    int(std::count_if(results.begin(), results.end(), [](const auto &r) { return bool(r.in_flight); })),
                    mismatches ? "MISMATCH" : "all present");
        if (::testing::Test::HasFailure()) break;
    }
    std::printf(
        "crash-during-rewrite: %d rounds, %d killed during a rewrite, %lld rewrites completed, "
        "%lld acknowledged writes, %zu keys at the end\n",
        rounds_run, in_progress_kills, total_rewrites, total_acked, model.size());
    // Most rounds must have hit a running rewrite, or the test shows nothing.
    EXPECT_GE(in_progress_kills, kRounds / 2);
}

}  // namespace

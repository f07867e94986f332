// The dashboard's JSON routes: the bytes of their answers, every answer read
// back by a strict JSON reader and compared with the engine's own listings
// (random binary keys and values of every kind, paged to the end), the scan
// walk, the figures against the counters and the slow log, and the delete
// action's rules (POST only, same origin, password, command log).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host/dashboard.h"
#include "host/http.h"
#include "json_value.h"
#include "keyspace/keyspace.h"
#include "log_records.h"
#include "persistence/aof.h"
#include "reply_table.h"
#include "server/reply.h"
#include "server/slowlog.h"
#include "server/state.h"
#include "server/stats.h"
#include "test_client.h"
#include "test_clock.h"
#include "test_files.h"
#include "test_server.h"

namespace tolve {
namespace {

using namespace std::string_literals;
using test::json_reader;
using test::json_value;
using kind = json_value::kind;

// ---- helpers ---------------------------------------------------------------------

http_answer respond(const std::string &request) {
    const http_scan_result scan = http_scan(request);
    EXPECT_EQ(scan.state, http_scan_state::complete) << request;
    return http_respond(http_parse(request, scan));
}

http_answer get(const std::string &target, const std::string &headers = {}) {
    return respond("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
}

http_answer post(const std::string &target, const std::string &headers = {}) {
    return respond("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" + headers + "\r\n");
}

// Every byte percent-encoded, as a page encodes a key it names.
std::string pct(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : bytes) {
        out += '%';
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

// The answer's body as JSON; a test failure when it is not valid JSON.
json_value body_of(const http_answer &a) {
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.content_type, "application/json");
    std::optional<json_value> v = json_reader::parse(a.body);
    EXPECT_TRUE(v.has_value()) << "not JSON: " << a.body.substr(0, 200);
    return v ? std::move(*v) : json_value{};
}

// The bytes a JSON byte string stands for: the text of a string, or the
// bytes of a {"hex":...} object (only for bytes that are not UTF-8).
std::string bytes_of(const json_value &v) {
    if (v.is(kind::string)) return v.text;
    EXPECT_TRUE(v.is(kind::object) && v.members.size() == 1 && v["hex"].is(kind::string));
    const std::string &hex = v["hex"].text;
    EXPECT_EQ(hex.size() % 2, 0u);
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    EXPECT_FALSE(is_utf8(out)) << "UTF-8 bytes sent as hex";
    return out;
}

std::string random_bytes(std::mt19937_64 &rng, size_t most) {
    // Mostly short; bytes from the whole range, so that most are not UTF-8,
    // with runs of text and of multi-byte characters mixed in.
    static const std::string pieces[] = {"a",  "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",   "\"",
                                         "\\", "\n",       "\x01",         std::string("\0", 1), "\x7f"};
    std::string out;
    const size_t n = rng() % (most + 1);
    const bool text_only = rng() % 2 == 0;
    while (out.size() < n) {
        if (text_only || rng() % 3 == 0)
            out += pieces[rng() % std::size(pieces)];
        else
            out += static_cast<char>(rng() % 256);
    }
    return out;
}

class DashboardTest : public ::testing::Test {
  protected:
    test::LocalKeyspace keyspace;
    dict *d() { return s_dict; }

    // Every element (or string byte) of key through the key route, page by
    // page until next is null; each page's own members checked on the way.
    std::vector<json_value> all_pages(const std::string &key, std::string *string_value = nullptr) {
        std::vector<json_value> elements;
        uint64_t offset = 0;
        for (int pages = 0; pages < 1000; ++pages) {
            const json_value v = body_of(get("/dashboard/key?key=" + pct(key) + "&offset=" + std::to_string(offset)));
            EXPECT_EQ(bytes_of(v["key"]), key);
            EXPECT_EQ(v["offset"].unsigned_integer(), offset);
            if (string_value != nullptr) {
                const std::string chunk = bytes_of(v["value"]);
                EXPECT_LE(chunk.size(), kDashboardStringBytes);
                *string_value += chunk;
            } else {
                EXPECT_LE(v["elements"].items.size(), size_t(kDashboardElements));
                for (const json_value &e : v["elements"].items) elements.push_back(e);
            }
            if (v["next"].is(kind::null)) return elements;
            EXPECT_GT(v["next"].unsigned_integer(), offset);
            offset = v["next"].unsigned_integer();
            if (::testing::Test::HasFailure()) break;
        }
        ADD_FAILURE() << "the pages of " << key << " do not end";
        return elements;
    }
};

// ---- bytes in JSON -----------------------------------------------------------------

TEST(DashboardJson, BytesAreTextWhenUtf8AndHexOtherwise) {
    const struct {
        std::string bytes;
        std::string json;
    } rows[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"q\"b\\s", R"("q\"b\\s")"},
        {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
        {"a\0b"s, R"("a\u0000b")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xff", R"({"hex":"ff"})"},
        {"ok\x80", R"({"hex":"6f6b80"})"},
        {"\xc0\xaf", R"({"hex":"c0af"})"},              // overlong '/'
        {"\xe0\x80\xaf", R"({"hex":"e080af"})"},        // overlong, three bytes
        {"\xed\xa0\x80", R"({"hex":"eda080"})"},        // a surrogate
        {"\xf4\x90\x80\x80", R"({"hex":"f4908080"})"},  // past U+10FFFF
        {"\xe2\x82", R"({"hex":"e282"})"},              // cut short
        {"\xc3\x28", R"({"hex":"c328"})"},              // a lead without its continuation
        {"\xf5\x80\x80\x80", R"({"hex":"f5808080"})"},
    };
    for (const auto &row : rows) {
        std::string out;
        append_json_bytes(out, row.bytes);
        EXPECT_EQ(out, row.json) << test::describe({row.bytes});
        const std::optional<json_value> back = json_reader::parse(out);
        ASSERT_TRUE(back.has_value()) << out;
        EXPECT_EQ(bytes_of(*back), row.bytes);
    }
}

// ---- one key -----------------------------------------------------------------------

TEST_F(DashboardTest, EachKindByteForByte) {
    test::test_clock clock;
    string_set(d(), "s", "hello", 0);
    string_set(d(), "timed", "\x01\xff", 0);
    key_expire_ms(d(), "timed", 5000);
    for (const char *e : {"a", "b\"", "a"}) list_push(d(), "l", list_end::tail, e);
    hash_set(d(), "h", "f1", "v1");
    hash_set(d(), "h", "f\n2", "");
    const std::string_view members[] = {"m"};
    set_add(d(), "set", members);
    zset_add(d(), "z", 0, "low", -2.5);
    zset_add(d(), "z", 0, "high", 1e20);
    auto memory = [&](const char *key) { return std::to_string(key_charge(d(), key)); };

    const struct {
        std::string target, body;
    } rows[] = {
        {"/dashboard/key?key=s", R"({"key":"s","type":"string","ttl_ms":-1,"memory":)" + memory("s") +
                                     R"(,"length":5,"offset":0,"value":"hello","binary":false,"next":null})"},
        {"/dashboard/key?key=s&offset=3", R"({"key":"s","type":"string","ttl_ms":-1,"memory":)" + memory("s") +
                                              R"(,"length":5,"offset":3,"value":"lo","binary":false,"next":null})"},
        {"/dashboard/key?key=s&offset=9", R"({"key":"s","type":"string","ttl_ms":-1,"memory":)" + memory("s") +
                                              R"(,"length":5,"offset":9,"value":"","binary":false,"next":null})"},
        {"/dashboard/key?key=timed", R"({"key":"timed","type":"string","ttl_ms":5000,"memory":)" + memory("timed") +
                                         R"(,"length":2,"offset":0,"value":{"hex":"01ff"},"binary":true,"next":null})"},
        {"/dashboard/key?key=l", R"({"key":"l","type":"list","ttl_ms":-1,"memory":)" + memory("l") +
                                     R"(,"length":3,"offset":0,"elements":["a","b\"","a"],"next":null})"},
        {"/dashboard/key?key=l&offset=2", R"({"key":"l","type":"list","ttl_ms":-1,"memory":)" + memory("l") +
                                              R"(,"length":3,"offset":2,"elements":["a"],"next":null})"},
        {"/dashboard/key?key=l&offset=3", R"({"key":"l","type":"list","ttl_ms":-1,"memory":)" + memory("l") +
                                              R"(,"length":3,"offset":3,"elements":[],"next":null})"},
        {"/dashboard/key?key=h", R"({"key":"h","type":"hash","ttl_ms":-1,"memory":)" + memory("h") +
                                     R"(,"length":2,"offset":0,"elements":[{"field":"f1","value":"v1"},)"
                                     R"({"field":"f\n2","value":""}],"next":null})"},
        {"/dashboard/key?key=set", R"({"key":"set","type":"set","ttl_ms":-1,"memory":)" + memory("set") +
                                       R"(,"length":1,"offset":0,"elements":["m"],"next":null})"},
        {"/dashboard/key?key=z", R"({"key":"z","type":"zset","ttl_ms":-1,"memory":)" + memory("z") +
                                     R"(,"length":2,"offset":0,"elements":[{"member":"low","score":"-2.5"},)"
                                     R"({"member":"high","score":"1e+20"}],"next":null})"},
    };
    for (const auto &row : rows) {
        const http_answer a = get(row.target);
        EXPECT_EQ(a.status, 200) << row.target;
        EXPECT_EQ(a.content_type, "application/json");
        EXPECT_EQ(a.body, row.body) << row.target;
    }
}

// Keys as long as a request target can name work; a longer one is refused
// whole, never cut to a key that may be another one.
TEST_F(DashboardTest, LongKeysAreNamedWholeOrRefused) {
    const std::string prefix = "/dashboard/key?key=";
    const std::string fits(kHttpTargetMax - 1 - prefix.size(), 'k');
    const std::string longer = fits + "k";
    string_set(d(), fits, "short", 0);
    string_set(d(), longer, "long", 0);
    EXPECT_EQ(bytes_of(body_of(get(prefix + fits))["value"]), "short");
    const http_answer refused = get(prefix + longer);
    EXPECT_EQ(refused.status, 414);
    EXPECT_EQ(refused.body, "Key too long for a request target");
    // The delete of the longer key must not remove the key it would be cut to.
    const std::string delete_prefix = "/dashboard/delete?key=";
    string_set(d(), longer.substr(0, kHttpTargetMax - delete_prefix.size()), "victim", 0);
    EXPECT_EQ(post(delete_prefix + longer).status, 414);
    EXPECT_TRUE(key_exists(d(), longer.substr(0, kHttpTargetMax - delete_prefix.size())));
    EXPECT_TRUE(key_exists(d(), longer));
}

TEST_F(DashboardTest, MissingKeysAndBadParameters) {
    test::test_clock clock;
    string_set(d(), "k", "v", 0);
    string_set(d(), "gone", "v", 0);
    key_expire_ms(d(), "gone", 10);
    clock.advance(10);
    const struct {
        std::string target;
        int status;
        std::string body;
    } rows[] = {
        {"/dashboard/key?key=nosuch", 404, "Not Found"},
        {"/dashboard/key?key=gone", 404, "Not Found"},
        {"/dashboard/key", 400, "Missing key"},
        {"/dashboard/key?key=k&offset=-1", 400, "Invalid offset"},
        {"/dashboard/key?key=k&offset=1x", 400, "Invalid offset"},
        {"/dashboard/key?key=k&offset=", 400, "Invalid offset"},
        {"/dashboard/key?key=k&offset=99999999999999999999", 400, "Invalid offset"},
        {"/dashboard/scan?cursor=abc", 400, "Invalid cursor"},
        {"/dashboard/scan?cursor=-5", 400, "Invalid cursor"},
        {"/dashboard/data?slowlog_after=x", 400, "Invalid slowlog_after"},
        {"/dashboard/nothing", 404, "Not Found"},
    };
    for (const auto &row : rows) {
        const http_answer a = get(row.target);
        EXPECT_EQ(a.status, row.status) << row.target;
        EXPECT_EQ(a.body, row.body) << row.target;
    }
}

// Random binary keys, members and values of every kind, some large enough
// to take several pages: what the pages carry, read back from JSON, is what
// the engine holds, in its order.
TEST_F(DashboardTest, RandomBinaryContentReadsBackExactly) {
    std::mt19937_64 rng(20261224);
    for (int round = 0; round < 40; ++round) {
        const std::string key = random_bytes(rng, 12) + std::to_string(round);
        const uint32_t type = TYPE_STRING + static_cast<uint32_t>(round % 5);
        const size_t n = round % 7 == 0 ? 1000 + rng() % 1600 : rng() % 30;
        for (size_t i = 0; i < n || i == 0; ++i) {
            const std::string item = random_bytes(rng, 20) + std::to_string(i);
            const std::string_view one[] = {item};
            switch (type) {
                case TYPE_STRING:
                    string_append(d(), key, item);
                    break;
                case TYPE_LIST:
                    list_push(d(), key, list_end::tail, item);
                    break;
                case TYPE_HASH:
                    hash_set(d(), key, item, random_bytes(rng, 20));
                    break;
                case TYPE_SET:
                    set_add(d(), key, one);
                    break;
                default:
                    zset_add(d(), key, 0, item, static_cast<double>(rng() % 1000) / 8);
                    break;
            }
        }
        SCOPED_TRACE("round " + std::to_string(round));
        server_lock lock(s_mutex);
        if (type == TYPE_STRING) {
            std::string value;
            all_pages(key, &value);
            EXPECT_EQ(value, string_get(d(), key).value);
            continue;
        }
        const std::vector<json_value> got = all_pages(key);
        std::vector<std::string> want, have;
        if (type == TYPE_LIST) {
            owned_blob_array items;
            list_range(d(), key, 0, -1, items);
            for (const dict_blob &b : items.items()) want.emplace_back(blob_view(b));
            for (const json_value &e : got) have.push_back(bytes_of(e));
        } else if (type == TYPE_HASH) {
            borrowed_blob_array pairs;
            hash_pairs(d(), key, pairs);
            for (const dict_blob &b : pairs.items()) want.emplace_back(blob_view(b));
            for (const json_value &e : got) {
                have.push_back(bytes_of(e["field"]));
                have.push_back(bytes_of(e["value"]));
            }
        } else if (type == TYPE_SET) {
            borrowed_blob_array members;
            uint64_t cursor = 0;
            set_scan(d(), key, cursor, 1 << 20, members);
            for (const dict_blob &b : members.items()) want.emplace_back(blob_view(b));
            for (const json_value &e : got) have.push_back(bytes_of(e));
        } else {
            borrowed_blob_array members;
            score_array scores;
            zset_range(d(), key, 0, -1, false, members, &scores);
            for (size_t i = 0; i < members.items().size(); ++i) {
                float_text_buf buf;
                want.emplace_back(blob_view(members.items()[i]));
                want.emplace_back(float_text(scores.data[i], buf));
            }
            for (const json_value &e : got) {
                have.push_back(bytes_of(e["member"]));
                EXPECT_TRUE(e["score"].is(kind::string));
                have.push_back(e["score"].text);
            }
        }
        EXPECT_EQ(have, want);
        if (::testing::Test::HasFailure()) return;
    }
}

// A long text is cut into chunks that never split a character, so each
// chunk reads as text; a long binary value comes in hex chunks.
TEST_F(DashboardTest, LongStringsComeInChunksThatKeepCharactersWhole) {
    std::string text;
    while (text.size() < 3 * kDashboardStringBytes) text += "ab\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xa9";
    std::string binary(2 * kDashboardStringBytes + 7, '\xff');
    string_set(d(), "text", text, 0);
    string_set(d(), "binary", binary, 0);

    std::string back;
    uint64_t offset = 0;
    int chunks = 0;
    while (true) {
        const json_value v = body_of(get("/dashboard/key?key=text&offset=" + std::to_string(offset)));
        ASSERT_TRUE(v["value"].is(kind::string)) << "chunk at " << offset << " is not text";
        EXPECT_TRUE(v["binary"].is(kind::boolean) && !v["binary"].b);
        back += v["value"].text;
        ++chunks;
        if (v["next"].is(kind::null)) break;
        offset = v["next"].unsigned_integer();
        ASSERT_EQ(offset, back.size());
    }
    EXPECT_EQ(back, text);
    EXPECT_EQ(chunks, 4);

    std::string raw;
    all_pages("binary", &raw);
    EXPECT_EQ(raw, binary);
}

// ---- scan --------------------------------------------------------------------------

// Following the cursor from 0 back to 0 meets every key once, binary keys
// included, each with its kind, at most a page of keys at a time.
TEST_F(DashboardTest, ScanWalksEveryKeyOnceWithItsKind) {
    std::mt19937_64 rng(7);
    std::map<std::string, std::string> kinds;
    for (int i = 0; i < 3000; ++i) {
        const std::string key = random_bytes(rng, 10) + "#" + std::to_string(i);
        const std::string_view one[] = {"m"};
        switch (i % 3) {
            case 0:
                string_set(d(), key, "v", 0);
                kinds[key] = "string";
                break;
            case 1:
                set_add(d(), key, one);
                kinds[key] = "set";
                break;
            default:
                list_push(d(), key, list_end::head, "e");
                kinds[key] = "list";
                break;
        }
    }
    // Patterns (percent-encoded as a page sends them) against the engine's
    // own matching of every key.
    for (const std::string &pattern : {"*"s, "*#1*"s, "?#*"s, "\xff*"s, "*[#]*"s, "nothing"s}) {
        std::map<std::string, std::string> want;
        for (const auto &[key, kind_name] : kinds)
            if (glob_match(pattern, key)) want.emplace(key, kind_name);
        std::map<std::string, std::string> seen;
        uint64_t cursor = 0;
        int pages = 0;
        do {
            const json_value v =
                body_of(get("/dashboard/scan?pattern=" + pct(pattern) + "&cursor=" + std::to_string(cursor)));
            EXPECT_LE(v["keys"].items.size(), size_t(kDashboardScanPage));
            for (const json_value &entry : v["keys"].items) {
                const std::string key = bytes_of(entry["key"]);
                EXPECT_TRUE(seen.emplace(key, entry["type"].text).second) << "met twice: " << key;
            }
            cursor = v["cursor"].unsigned_integer();
            ASSERT_LT(++pages, 1000) << "the walk does not end";
        } while (cursor != 0);
        EXPECT_EQ(seen, want) << test::describe({pattern});
        if (pattern == "*") {
            EXPECT_GE(pages, 30);
        }
    }
}

// A pattern that matches little ends each page after a bounded part of the
// keyspace; the walk still finds every match.
TEST_F(DashboardTest, ScanPagesLookAtABoundedPartOfTheKeyspace) {
    const uint64_t total = 3 * kDashboardScanVisits;
    for (uint64_t i = 0; i < total; ++i) string_set(d(), "filler:" + std::to_string(i), "v", 0);
    for (const char *key : {"wanted:a", "wanted:b", "wanted:c"}) string_set(d(), key, "v", 0);
    std::vector<std::string> found;
    uint64_t cursor = 0;
    int pages = 0;
    do {
        const json_value v = body_of(get("/dashboard/scan?pattern=wanted:*&cursor=" + std::to_string(cursor)));
        for (const json_value &entry : v["keys"].items) found.push_back(bytes_of(entry["key"]));
        cursor = v["cursor"].unsigned_integer();
        ASSERT_LT(++pages, 100);
    } while (cursor != 0);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"wanted:a", "wanted:b", "wanted:c"}));
    EXPECT_GE(pages, int((total + 3) / kDashboardScanVisits));
}

// The browser is no client of the cache: looking leaves the hit ratio alone.
TEST_F(DashboardTest, BrowsingLeavesHitsAndMissesAlone) {
    string_set(d(), "k", "v", 0);
    list_push(d(), "l", list_end::head, "e");
    const uint64_t hits = d()->hits, misses = d()->misses;
    get("/dashboard/scan");
    get("/dashboard/key?key=k");
    get("/dashboard/key?key=l");
    get("/dashboard/key?key=nosuch");
    EXPECT_EQ(d()->hits, hits);
    EXPECT_EQ(d()->misses, misses);
}

// ---- the figures -------------------------------------------------------------------

TEST_F(DashboardTest, FiguresComeFromTheCounters) {
    string_set(d(), "s", "v", 0);
    string_set(d(), "t", "v", 10);
    hash_set(d(), "h", "f", "v");
    zset_add(d(), "z", 0, "m", 1);
    string_get(d(), "s");
    string_get(d(), "nosuch");
    const int64_t before = current_time_ms();
    const json_value v = body_of(get("/dashboard/data"));
    server_lock lock(s_mutex);
    const server_stats s = read_server_stats_locked();
    EXPECT_EQ(v["version"].text, kLibraryVersion);
    EXPECT_GE(v["time_ms"].integer(), before);
    EXPECT_LE(v["time_ms"].integer(), current_time_ms());
    const struct {
        const char *member;
        uint64_t value;
    } figures[] = {
        {"keyspace_hits", s.hits},        {"keyspace_misses", s.misses},  {"evicted_keys", s.evicted_keys},
        {"expired_keys", s.expired_keys}, {"used_memory", s.used_memory}, {"maxmemory", s.maxmemory_bytes},
        {"blocked_clients", 0},           {"ops_per_sec", s.ops_per_sec},
    };
    for (const auto &f : figures) EXPECT_EQ(v[f.member].unsigned_integer(), f.value) << f.member;
    EXPECT_EQ(v["keyspace_hits"].unsigned_integer(), 1u);
    EXPECT_EQ(v["keyspace_misses"].unsigned_integer(), 1u);
    const json_value &keys = v["keys"];
    EXPECT_EQ(keys["total"].unsigned_integer(), 4u);
    EXPECT_EQ(keys["expiring"].unsigned_integer(), 1u);
    const std::map<std::string, uint64_t> by_kind = {{"string", 2}, {"list", 0}, {"hash", 1}, {"set", 0}, {"zset", 1}};
    for (const auto &[name, n] : by_kind) EXPECT_EQ(keys[name].unsigned_integer(), n) << name;
    const json_value &log = v["command_log"];
    EXPECT_TRUE(log["enabled"].is(kind::boolean) && !log["enabled"].b);
    EXPECT_TRUE(log["last_write_ok"].b);
    EXPECT_TRUE(log["failing"].is(kind::boolean) && !log["failing"].b);
    EXPECT_EQ(v["slowlog"]["entries"].type, kind::array);
}

// Commands with binary, long and many arguments: the figures carry the
// newest entries as SLOWLOG keeps them, cut the same way, as valid JSON.
TEST(DashboardFigures, SlowEntriesAsTheSlowLogKeepsThem) {
    test::TestServer server;
    test::TestClient client(server.port());
    client.cmd({"CONFIG", "SET", "slowlog-max-len", "200"});
    client.cmd({"CONFIG", "SET", "slowlog-log-slower-than", "0"});
    std::vector<std::string> many = {"DEL"};
    for (int i = 0; i < 40; ++i) many.push_back("k" + std::to_string(i));
    client.cmd(many);
    client.cmd({"SET", "\xff\x00key"s, std::string(300, 'v')});
    for (int i = 0; i < 150; ++i) client.cmd({"PING"});
    client.cmd({"ECHO", "\"quoted\"\n\x01"});

    server_lock lock(s_mutex);
    std::optional<json_value> v = json_reader::parse(dashboard_data_json_locked());
    ASSERT_TRUE(v.has_value());
    const json_value &log = (*v)["slowlog"];
    const std::deque<slowlog_entry> &entries = slowlog_entries_locked();
    EXPECT_EQ(log["length"].unsigned_integer(), entries.size());
    EXPECT_EQ(log["slower_than_us"].integer(), 0);
    EXPECT_EQ(log["max_len"].integer(), 200);
    ASSERT_EQ(log["entries"].items.size(), kDashboardSlowlogEntries);
    for (size_t i = 0; i < kDashboardSlowlogEntries; ++i) {
        const json_value &got = log["entries"][i];
        const slowlog_entry &want = entries[i];
        EXPECT_EQ(got["id"].unsigned_integer(), want.id);
        EXPECT_EQ(got["time"].integer(), want.unix_seconds);
        EXPECT_EQ(got["duration_us"].integer(), want.duration_us);
        EXPECT_EQ(bytes_of(got["client_addr"]), want.client_addr);
        std::vector<std::string> args;
        for (const json_value &a : got["args"].items) args.push_back(bytes_of(a));
        EXPECT_EQ(args, want.args) << "entry " << i;
    }
    EXPECT_EQ(bytes_of(log["entries"][0]["args"][1]), "\"quoted\"\n\x01");
    // A page that has the entries up to some id gets only the newer ones.
    const uint64_t newest = entries.front().id;
    for (const uint64_t after : {newest, newest - 1, newest - 5}) {
        std::optional<json_value> since = json_reader::parse(dashboard_data_json_locked(after));
        ASSERT_TRUE(since.has_value());
        const json_value &list = (*since)["slowlog"]["entries"];
        ASSERT_EQ(list.items.size(), newest - after);
        for (const json_value &e : list.items) EXPECT_GT(e["id"].unsigned_integer(), after);
        EXPECT_EQ((*since)["slowlog"]["length"].unsigned_integer(), entries.size());
    }
    // The binary key and the long value, cut as SLOWLOG cuts them.
    const auto set =
        std::find_if(entries.begin(), entries.end(), [](const slowlog_entry &e) { return e.args[0] == "SET"; });
    ASSERT_NE(set, entries.end());
    EXPECT_EQ(set->args[1], "\xff\x00key"s);
    EXPECT_LT(set->args[2].size(), 300u);
}

// ---- access and the delete action ---------------------------------------------------

TEST(DashboardAccess, NoDataWithoutThePassword) {
    test::TestServer server({.password = "s3cret"});
    {
        server_lock lock(s_mutex);
        string_set(s_dict, "secret", "v", 0);
    }
    const char *targets[] = {"/dashboard/data", "/dashboard/scan", "/dashboard/key?key=secret"};
    for (const char *target : targets) {
        for (const std::string &headers :
             {""s, "Authorization: Bearer wrong\r\n"s, "Authorization: Basic ZGVmYXVsdDp3cm9uZw==\r\n"s}) {
            const http_answer a = get(target, headers);
            EXPECT_EQ(a.status, 401) << target;
            EXPECT_EQ(a.body, "Unauthorized");
        }
        EXPECT_EQ(get(target, "Authorization: Bearer s3cret\r\n").status, 200) << target;
    }
    EXPECT_EQ(post("/dashboard/delete?key=secret").status, 401);
    EXPECT_EQ(post("/dashboard/delete?key=secret", "Authorization: Bearer wrong\r\n").status, 401);
    server_lock lock(s_mutex);
    EXPECT_TRUE(key_exists(s_dict, "secret"));
    // The password outlives the server's stop; the tests after this one
    // answer in-process without one.
    s_password[0] = '\0';
}

// Only a POST of the server's own origin deletes: a link (GET) or a form of
// another site cannot.
TEST(DashboardAccess, DeleteOnlyBySameOriginPost) {
    test::LocalKeyspace keyspace;
    string_set(s_dict, "k", "v", 0);
    const struct {
        std::string method, headers;
        int status;
    } refused[] = {
        {"GET", "", 404},
        {"POST", "Origin: https://evil.example\r\n", 403},
        {"POST", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"POST", "Sec-Fetch-Site: same-site\r\n", 403},
        {"DELETE", "", 405},
    };
    for (const auto &row : refused) {
        const http_answer a =
            respond(row.method + " /dashboard/delete?key=k HTTP/1.1\r\nHost: 127.0.0.1\r\n" + row.headers + "\r\n");
        EXPECT_EQ(a.status, row.status) << row.method << " " << row.headers;
        EXPECT_TRUE(key_exists(s_dict, "k"));
    }
    const http_answer own =
        post("/dashboard/delete?key=k", "Origin: http://127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n");
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, R"({"deleted":1})");
    EXPECT_FALSE(key_exists(s_dict, "k"));
    EXPECT_EQ(post("/dashboard/delete?key=k").body, R"({"deleted":0})");
    EXPECT_EQ(post("/dashboard/delete").status, 400);
}

// The delete is logged as DEL, so a restart does not bring the key back.
TEST(DashboardAccess, DeleteIsLoggedAndSurvivesARestart) {
    test::TempDir dir;
    const std::string log = dir.file("log");
    test::TestServer server({.log_path = log});
    test::TestClient client(server.port());
    client.cmd({"SET", "a\xff"s, "1"});
    client.cmd({"SET", "b", "2"});
    EXPECT_EQ(post("/dashboard/delete?key=a%FF").body, R"({"deleted":1})");
    EXPECT_EQ(post("/dashboard/delete?key=nosuch").body, R"({"deleted":0})");
    const auto records = test::read_log_records(log);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2], (test::log_record{"DEL", "a\xff"s}));
    ASSERT_TRUE(server.restart());
    server_lock lock(s_mutex);
    EXPECT_FALSE(key_exists(s_dict, "a\xff"s));
    EXPECT_TRUE(key_exists(s_dict, "b"));
}

// A failing command log: the delete whose own record fails reports it (the
// key is gone from memory), and later ones are refused with nothing changed.
TEST(DashboardAccess, DeleteFollowsTheCommandLog) {
    if (!test::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    test::LocalKeyspace keyspace;
    string_set(s_dict, "a", "v", 0);
    string_set(s_dict, "b", "v", 0);
    {
        server_lock lock(s_mutex);
        ASSERT_TRUE(aof_open("/dev/full"));
    }
    const http_answer failed = post("/dashboard/delete?key=a");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "Failed to write the command log");
    const http_answer refused = post("/dashboard/delete?key=b");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, kErrLogFailing);
    server_lock lock(s_mutex);
    EXPECT_FALSE(key_exists(s_dict, "a"));
    EXPECT_TRUE(key_exists(s_dict, "b"));
    aof_close();
}

}  // namespace
}  // namespace tolve

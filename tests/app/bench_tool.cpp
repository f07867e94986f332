// tolve-bench without sockets: the reply parsers (complete, needs more
// bytes, never valid), the command templates, the options and the latency
// histogram.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bench_options.h"
#include "latency_histogram.h"
#include "reply_parser.h"
#include "workload.h"

using namespace tolve::bench;
using namespace std::string_literals;

namespace {

// Feeds fixed byte strings, command templates and argument lists to the benchmark's own code and
// compares the results with values written out by hand. The parser tests walk tables: a row is
// parsed with another reply behind it, to show where the parser stops, and then at every shorter
// length, which must ask for more bytes. Input that can never become a reply is tested apart. The
// request tests go from template text to exact wire bytes. No test depends on what another one
// did.
struct davu_case {
    std::string bytes;
    // Type byte of the reply itself. The row that opens with an attribute expects '$', the type of
    // what follows it, not '|'.
    char type;
    bool is_error, is_null;
    // Payload or line without its framing. For an aggregate it is the element count, so the nested
    // array gives "2" and not its contents; a null gives no text.
    std::string text;
};

// One complete reply of every form of both protocol versions.
const davu_case kCompleteDavu[] = {
    {"+OK\r\n", '+', false, false, "OK"},
    {"-ERR unknown command 'X'\r\n", '-', true, false, "ERR unknown command 'X'"},
    {":-42\r\n", ':', false, false, "-42"},
    {"$5\r\nhello\r\n", '$', false, false, "hello"},
    {"$4\r\na\r\nb\r\n", '$', false, false, "a\r\nb"},  // payload taken by its length
    {"$0\r\n\r\n", '$', false, false, ""},
    {"$-1\r\n", '$', false, true, ""},
    {"*-1\r\n", '*', false, true, ""},
    {"*2\r\n$1\r\na\r\n:1\r\n", '*', false, false, "2"},
    {"*0\r\n", '*', false, false, "0"},
    {"*2\r\n*1\r\n+x\r\n$-1\r\n", '*', false, false, "2"},
    {"_\r\n", '_', false, true, ""},
    {",3.25\r\n", ',', false, false, "3.25"},
    {",-inf\r\n", ',', false, false, "-inf"},
    {"#t\r\n", '#', false, false, "t"},
    {"(12345678901234567890123\r\n", '(', false, false, "12345678901234567890123"},
    {"!10\r\nERR broken\r\n", '!', true, false, "ERR broken"},
    {"=8\r\ntxt:abcd\r\n", '=', false, false, "txt:abcd"},
    {"%1\r\n+k\r\n:1\r\n", '%', false, false, "1"},
    {"~2\r\n+a\r\n+b\r\n", '~', false, false, "2"},
    {"|1\r\n+ttl\r\n:3\r\n$2\r\nhi\r\n", '$', false, false, "hi"},  // attribute, then the reply
};

TEST(BenchDavuParser, EveryFormParsesWholeAndEveryCutNeedsMore) {
    for (const davu_case &c : kCompleteDavu) {
        SCOPED_TRACE(c.bytes);
        davu_reply r;
        const std::string followed = c.bytes + "+next\r\n";  // r points into it
        ASSERT_EQ(parse_davu_reply(followed, r), parse_status::complete);
        // The size must stop before "+next" yet cover everything in front of it. In the attribute
        // row that is 22 bytes, 14 of attribute and 8 of reply, although the type is '$'.
        EXPECT_EQ(r.size, c.bytes.size());
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.is_error, c.is_error);
        EXPECT_EQ(r.is_null, c.is_null);
        EXPECT_EQ(std::string(r.text), c.text);
        // Starts at 0, as empty input is incomplete too. "$5\r\nhello\r\n" has 11 bytes, and the
        // cut at 9 holds the whole payload but still lacks its CRLF. Each cut is a temporary
        // string that r may point into, so only the status is read.
        for (size_t cut = 0; cut < c.bytes.size(); ++cut)
            EXPECT_EQ(parse_davu_reply(c.bytes.substr(0, cut), r), parse_status::incomplete) << "cut at " << cut;
    }
}

TEST(BenchDavuParser, PushFramesAreMarked) {
    davu_reply r;
    ASSERT_EQ(parse_davu_reply(">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$1\r\nx\r\n", r), parse_status::complete);
    EXPECT_TRUE(r.is_push);
}

TEST(BenchDavuParser, BytesThatCanNeverBeAReplyAreInvalid) {
    const std::string kInvalid[] = {
        "?\r\n",     // unknown type
        "+OK\rX",    // CR without LF
        ":12a\r\n",  // not an integer
        ":\r\n",
        "$-2\r\n",      // negative length other than the null form
        "$3\r\nabcXY",  // payload not followed by CRLF
        "$x\r\n",
        "*-2\r\n",
        "~-1\r\n",      // only arrays have the null form
        "*1\r\n?\r\n",  // garbage inside an aggregate
        "_x\r\n",
        "#x\r\n",
        ",abc\r\n",
        "(12.5\r\n",
        "=3\r\nabc\r\n",           // verbatim without its "xxx:" head
        "$99999999999999999\r\n",  // absurd length
    };
    // The answer must be invalid and not incomplete, or a reader would go on waiting for bytes
    // that cannot help. The absurd length has to be refused from its header alone.
    for (const std::string &bytes : kInvalid) {
        davu_reply r;
        EXPECT_EQ(parse_davu_reply(bytes, r), parse_status::invalid) << bytes;
    }
    // A hundred arrays of one element around an integer are well formed at every level, so only a
    // limit on nesting can refuse them. The table of complete replies shows that two levels pass.
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "*1\r\n";
    davu_reply r;
    EXPECT_EQ(parse_davu_reply(deep + ":1\r\n", r), parse_status::invalid);
}

TEST(BenchMemcachedParser, RepliesOfGetAndSet) {
    struct {
        std::string bytes;
        memcached_reply::kind_t kind;
        // For a hit, line is the VALUE header without its CRLF, key is its second word and data is
        // the payload; the other kinds leave key and data empty.
        std::string line, key, data;
    } cases[] = {
        {"STORED\r\n", memcached_reply::status, "STORED", "", ""},
        {"END\r\n", memcached_reply::miss, "END", "", ""},
        {"VALUE key:7 0 3\r\nabc\r\nEND\r\n", memcached_reply::value, "VALUE key:7 0 3", "key:7", "abc"},
        {"VALUE k 5 4 99\r\na\r\nb\r\nEND\r\n", memcached_reply::value, "VALUE k 5 4 99", "k", "a\r\nb"},
        {"ERROR\r\n", memcached_reply::error, "ERROR", "", ""},
        {"SERVER_ERROR out of memory\r\n", memcached_reply::error, "SERVER_ERROR out of memory", "", ""},
        {"CLIENT_ERROR bad data chunk\r\n", memcached_reply::error, "CLIENT_ERROR bad data chunk", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        memcached_reply r;
        const std::string followed = c.bytes + "STORED\r\n";  // r points into it
        ASSERT_EQ(parse_memcached_reply(followed, r), parse_status::complete);
        // A hit ends with its END line: "VALUE key:7 0 3" takes 17 bytes with its CRLF, the data 5
        // and END 5, so 27. Cut at 22, header and data are there but the reply is still
        // incomplete.
        EXPECT_EQ(r.size, c.bytes.size());
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(std::string(r.line), c.line);
        EXPECT_EQ(std::string(r.key), c.key);
        EXPECT_EQ(std::string(r.data), c.data);
        for (size_t cut = 0; cut < c.bytes.size(); ++cut)
            EXPECT_EQ(parse_memcached_reply(c.bytes.substr(0, cut), r), parse_status::incomplete) << cut;
    }
    // In order: a header without a length, a length that is no number, four bytes where three were
    // announced, a second VALUE where END must stand, and an empty line.
    for (std::string bad : {"VALUE k 0\r\n"s, "VALUE k x 3\r\nabc\r\nEND\r\n"s, "VALUE k 0 3\r\nabcd\r\nEND\r\n"s,
                            "VALUE k 0 1\r\na\r\nVALUE\r\n"s, "\r\n"s}) {
        memcached_reply r;
        EXPECT_EQ(parse_memcached_reply(bad, r), parse_status::invalid) << bad;
    }
}

TEST(BenchTemplates, WordsQuotesAndPlaceholders) {
    command_template t;
    std::string error;
    // The raw string keeps the backslash, so the parser itself has to turn \" into a quote inside
    // the last word.
    ASSERT_TRUE(parse_command_template(R"(HSET  "my hash" f:__rand__:__key__ "__val__" "" "a\"b")", t, error));
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[1].size(), 1u);
    EXPECT_EQ(t[1][0].text, "my hash");
    // One word may mix literal text and placeholders, and splits into pieces in order: "f:",
    // random, ":", key.
    ASSERT_EQ(t[2].size(), 4u);
    EXPECT_EQ(t[2][0].text, "f:");
    EXPECT_EQ(t[2][1].kind, template_piece::random);
    EXPECT_EQ(t[2][2].text, ":");
    EXPECT_EQ(t[2][3].kind, template_piece::key);
    EXPECT_EQ(t[3][0].kind, template_piece::value);  // quotes do not hide a placeholder
    EXPECT_EQ(t[4][0].text, "");                     // an empty word stays a word
    EXPECT_EQ(t[5][0].text, "a\"b");
    EXPECT_FALSE(parse_command_template("SET \"open", t, error));
    EXPECT_FALSE(parse_command_template("   ", t, error));
}

TEST(BenchTemplates, RequestsAreMultiBulkWithOneKeyPerRequest) {
    bench_options opt;
    opt.commands = {"SET __key__ __key__"};
    opt.keyspace = 1;  // every draw is key 0
    opt.value_size = 3;
    workload w;
    std::string error;
    ASSERT_TRUE(w.setup(opt, error));
    request_source source(w, 7);
    std::string out;
    source.append_next(out);
    EXPECT_EQ(out, "*3\r\n$3\r\nSET\r\n$5\r\nkey:0\r\n$5\r\nkey:0\r\n");

    // With the command list empty, the set and get ratios choose the requests instead. The
    // keyspace of 1 and the value size of 3 carry over from above, hence key:0 and "xxx".
    opt.commands.clear();
    opt.set_ratio = 1;
    opt.get_ratio = 1;
    opt.protocol = wire_protocol::memcached;
    // Sets up the same workload again; source was built on its earlier contents and is not used
    // after this.
    ASSERT_TRUE(w.setup(opt, error));
    request_source mc(w, 7);
    out.clear();
    // A ratio of 1 to 1 starts with the set. Both calls append to out, so the final comparison
    // sees the two requests back to back.
    EXPECT_EQ(mc.append_next(out).kind, request_kind::set);
    EXPECT_EQ(mc.append_next(out).kind, request_kind::get);
    EXPECT_EQ(out, "set key:0 0 0 3\r\nxxx\r\nget key:0\r\n");
}

struct options_case {
    std::vector<const char *> argv;
    int exit_code;  // -1: parsed, go on
};

TEST(BenchOptions, GoodAndBadCommandLines) {
    const options_case cases[] = {
        {{"--port", "7000", "--conns=3", "--pipeline", "8"}, -1},
        {{"--help"}, 0},
        {{"--bogus", "1"}, 2},
        {{"--port"}, 2},
        {{"--port", "0"}, 2},
        {{"--ratio", "3"}, 2},
        {{"--ratio", "0:0"}, 2},
        {{"--seconds", "-1"}, 2},
        {{"--protocol", "http"}, 2},
        {{"--protocol", "memcached", "--command", "PING"}, 2},
    };
    for (const options_case &c : cases) {
        std::vector<const char *> argv{"tolve-bench"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        bench_options opt;
        std::ostringstream out, err;
        auto code = parse_bench_options(int(argv.size()), argv.data(), opt, out, err);
        // An empty result means the options parsed and the program should go on; -1 stands for it
        // here, as no row expects it as a real exit code.
        EXPECT_EQ(code.value_or(-1), c.exit_code) << c.argv[0] << " " << err.str();
    }
    bench_options opt;
    std::ostringstream out, err;
    const char *argv[] = {"tolve-bench", "--port",  "7000", "--conns=3", "--threads",
                          "9",           "--ratio", "2:5",  "--seconds", "1.5"};
    // The count must match the array, program name included.
    ASSERT_FALSE(parse_bench_options(10, argv, opt, out, err));
    EXPECT_EQ(opt.port, 7000);
    EXPECT_EQ(opt.conns, 3);
    EXPECT_EQ(opt.threads, 3);  // never more threads than connections
    EXPECT_EQ(opt.set_ratio, 2);
    EXPECT_EQ(opt.get_ratio, 5);
    EXPECT_DOUBLE_EQ(opt.seconds, 1.5);
    EXPECT_EQ(opt.requests, 0);  // --seconds alone: the time is the only bound
}

TEST(BenchHistogram, PercentilesStayWithinTheBucketWidth) {
    latency_histogram h;
    for (int64_t v = 1; v <= 100000; ++v) h.record(v * 1000);  // 1 us .. 100 ms
    EXPECT_EQ(h.count(), 100000u);
    EXPECT_EQ(h.max_ns(), 100000000u);
    for (double q : {0.5, 0.99, 0.999}) {
        // The samples are evenly spaced, so quantile q lies at q times the largest. For 0.5 that
        // is 50,000,000 ns, and the allowed error of one part in 64 is 781,250 ns.
        double expected = q * 100000 * 1000;
        EXPECT_NEAR(double(h.percentile_ns(q)), expected, expected / 64) << q;
    }
    // A value this small comes back exactly, and with a single sample the top quantile must still
    // find it.
    latency_histogram small;
    small.record(5);
    EXPECT_EQ(small.percentile_ns(0.5), 5u);
    EXPECT_EQ(small.percentile_ns(1.0), 5u);
}

}  // namespace

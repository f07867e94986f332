// Tolve's memcached port against memcached itself: scripted sessions are
// sent to both (memcached 1.6 with one worker thread, started on a free
// loopback port) and the replies compared byte for byte, CAS numbers
// masked by the order in which distinct ones appear.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "differential_seeds.h"
#include "memcached_pair.h"
#include "memcached_peer.h"
#include "test_server.h"

namespace tolve::test {
namespace {

// Each check runs the same bytes through a fresh connection to either server and compares what
// comes back, so the expected replies come from memcached rather than from this code. The helpers
// hold no state of their own between calls. Only expect_all_same calls SetUp itself; a test that
// calls expect_same or expect_same_script directly relies on the SetUp before it.
class MemcachedDifferential : public MemcachedPairTest {
  protected:
    // The session's replies from both, masked.
    void expect_same(const std::string &session, const char *what = "") {
        TextClient reference(peer_->port());
        TextClient ours(tolve_->memcached_port());
        // Each side's whole transcript is masked on its own, since the two servers hand out
        // different CAS numbers. What must agree is where a number repeats and where a new one
        // appears.
        EXPECT_EQ(mask_cas(ours.exchange(session)), mask_cas(reference.exchange(session))) << what;
        // Asked only after the exchange, when the session's commands have been answered: a session
        // with quit must leave both connections closed, the others must leave both in the same
        // state.
        EXPECT_EQ(ours.peer_closed(), reference.peer_closed()) << what;
    }
    // For sessions where the order between several connections matters: the first field of a step
    // is the index of the connection that sends it, so it must stay below `connections`.
    void expect_same_script(int connections, const std::vector<text_step> &steps) {
        EXPECT_EQ(mask_cas(run_text_script(tolve_->memcached_port(), connections, steps)),
                  mask_cas(run_text_script(peer_->port(), connections, steps)));
    }
    void expect_all_same(const std::vector<session_case> &cases) {
        for (const session_case &c : cases) {
            // Run again for each case, on top of the call gtest makes before the test body. The
            // cases reuse short keys such as a and n, so a case must not meet what the one before
            // it stored.
            SetUp();
            expect_same(c.bytes, c.name);
        }
    }
};

std::string big(size_t n, char fill = 'v') { return std::string(n, fill); }

// The announced lengths count the data without its closing line end: the value "\r\nab\r\n" is 6
// bytes, and an empty value is announced as 0 and sent as a bare line end. Flags of 4294967301 are
// 2^32 + 5, so their low 32 bits are 5.
TEST_F(MemcachedDifferential, StorageCommandsAndReads) {
    expect_all_same({
        {"set, get, gets with flags",
         "set a 5 0 3\r\nabc\r\nget a\r\ngets a\r\nset a 4294967295 0 0\r\n\r\ngets a\r\nget a b a\r\n"},
        {"flags past 32 bits keep their low bits", "set a 4294967301 0 1\r\nx\r\nget a\r\nset a -1 0 1\r\nx\r\n"},
        {"add and replace",
         "add a 1 0 1\r\nx\r\nadd a 2 0 1\r\ny\r\nreplace a 3 0 1\r\nz\r\nreplace b 0 0 1\r\nq\r\n"
         "gets a b\r\n"},
        {"append and prepend keep the flags",
         "append a 0 0 1\r\nx\r\nprepend a 0 0 1\r\nx\r\nset a 7 0 2\r\nmm\r\nappend a 9 0 2\r\n>>\r\n"
         "prepend a 9 0 2\r\n<<\r\ngets a\r\n"},
        {"values holding line ends", "set a 0 0 6\r\n\r\nab\r\n\r\nget a\r\n"},
        {"a later write gets a new CAS",
         "set a 0 0 1\r\n1\r\ngets a\r\ngets a\r\nset a 0 0 1\r\n1\r\ngets a\r\nappend a 0 0 1\r\n2\r\ngets a\r\n"
         "incr a 1\r\ngets a\r\ntouch a 100\r\ngets a\r\n"},
        {"cas", "cas a 0 0 1 1\r\nx\r\nset a 0 0 1\r\nx\r\ngets a\r\ncas a 3 0 1 1\r\ny\r\n"},
        {"big values", "set big 0 0 500000\r\n" + big(500000) +
                           "\r\nget big\r\nappend big 0 0 3\r\nend\r\n"
                           "get big\r\n"},
        {"a value over the item limit is refused and swallowed, and a set drops the old value",
         "set big 0 0 3\r\nold\r\nset big 0 0 2000000\r\n" + big(2000000) +
             "\r\nget big\r\n"
             "add other 0 0 2000000\r\n" +
             big(2000000) + "\r\nget other\r\n"},
    });
}

// The last step finds the key deleted, so its CAS is a plain 1: there is no current number left to
// match, and the answer is about the missing key, not about a conflict.
TEST_F(MemcachedDifferential, CasFollowsTheValueAcrossConnections) {
    SetUp();
    // Two clients read the same CAS; the first write wins, the second is
    // told EXISTS, and a fresh gets lets it retry.
    expect_same_script(2, {
                              {0, "set k 0 0 1\r\n0\r\n"},
                              {0, "gets k\r\n"},
                              {1, "gets k\r\n"},
                              {0, "cas k 0 0 1 CAS\r\n1\r\n"},
                              {1, "cas k 0 0 1 CAS\r\n2\r\n"},
                              {1, "gets k\r\n"},
                              {0, "delete k\r\n"},
                              {1, "cas k 0 0 1 1\r\n3\r\n"},
                          });
}

TEST_F(MemcachedDifferential, CasRaceWithTheRealNumbers) {
    // The numbers differ between the servers, so each script is filled in
    // with the CAS its own server handed out.
    auto race = [](int port) {
        // Both connections go to the one server under test. Each exchange waits for its replies
        // before the next starts, so the order of the writes is fixed and the race has one
        // outcome.
        TextClient a(port), b(port);
        std::string out = a.exchange("set k 0 0 1\r\n0\r\n");
        const std::string seen = a.exchange("gets k\r\n");
        // Cuts the number from a reply such as "VALUE k 0 1 17\r\n0\r\nEND\r\n": the last space is
        // at 11 and the first line end at 14, so 14 - 11 - 1 = 2 characters are taken from 12.
        // This holds only while the stored value contains no space.
        const std::string cas = seen.substr(seen.rfind(' ') + 1, seen.find("\r\n") - seen.rfind(' ') - 1);
        out += mask_cas(seen) + mask_cas(b.exchange("gets k\r\n"));
        // b writes first with the number a had read, which makes that number stale for a's write
        // on the next line. Only masked or number-free replies go into `out`, or the two servers'
        // results could never be equal.
        out += b.exchange("cas k 0 0 1 " + cas + "\r\nb\r\n");
        out += a.exchange("cas k 0 0 1 " + cas + "\r\na\r\n");
        out += mask_cas(a.exchange("gets k\r\n"));
        // The stale number once more, now with noreply: the conflict itself is silent, so the get
        // in the same exchange is what shows that the value was left alone.
        out += b.exchange("cas k 0 0 1 " + cas + " noreply\r\nc\r\nget k\r\n");
        return out;
    };
    SetUp();
    EXPECT_EQ(race(tolve_->memcached_port()), race(peer_->port()));
}

// In the first case 10 + 5 = 15, taking 100 away stops at 0, adding 2^64 - 1 gives the largest
// value, and 1 more wraps to 0. In the second, 2^64 - 1 plus 2 gives 1. In the third, 100 - 1 is
// stored as "99" and a space, as the item keeps its three bytes.
TEST_F(MemcachedDifferential, CountersWrapStopAndKeepTheirLength) {
    expect_all_same({
        {"incr and decr",
         "set n 0 0 2\r\n10\r\nincr n 5\r\ndecr n 100\r\nincr n 18446744073709551615\r\n"
         "incr n 1\r\nget n\r\n"},
        {"incr wraps past 2^64", "set n 0 0 20\r\n18446744073709551615\r\nincr n 2\r\nget n\r\n"},
        {"a shorter result is padded with spaces",
         "set n 3 0 3\r\n100\r\ndecr n 1\r\nget n\r\nincr n 1000\r\n"
         "get n\r\ndecr n 1\r\nincr n 0\r\n"},
        {"what reads as a number",
         "set m 0 0 3\r\n 12\r\nincr m 1\r\nset m 0 0 2\r\n-5\r\nincr m 1\r\nset m 0 0 0\r\n\r\nincr m 1\r\n"
         "set m 0 0 3\r\n1x2\r\ndecr m 1\r\nset m 0 0 2\r\n+7\r\nincr m 1\r\n"},
        {"bad deltas and missing keys",
         "incr none 1\r\ndecr none 1\r\nset n 0 0 1\r\n1\r\nincr n abc\r\n"
         "incr n -1\r\nincr n 18446744073709551616\r\ndecr n\r\nincr\r\n"},
    });
}

TEST_F(MemcachedDifferential, ExpiryForms) {
    // memcached reads an expiry of more than 30 days as a Unix time, so these two are absolute.
    // They lie 100000 seconds, over a day, from now, so the time the test takes cannot move either
    // across the present. Both are computed once, so both servers get the same text.
    const std::string far_future = std::to_string(std::time(nullptr) + 100000);
    const std::string past = std::to_string(std::time(nullptr) - 100000);
    expect_all_same({
        {"relative, absolute and none",
         "set a 0 100 1\r\na\r\nset b 0 " + far_future + " 1\r\nb\r\nset c 0 0 1\r\nc\r\nget a b c\r\n"},
        {"negative and past times expire at once", "set a 0 -1 1\r\na\r\nset b 0 " + past +
                                                       " 1\r\nb\r\nget a b\r\nset c 0 0 1\r\nc\r\n"
                                                       "add c 0 -1 1\r\nx\r\nreplace c 0 -1 1\r\nx\r\nget c\r\n"},
        {"touch",
         "touch a 10\r\nset a 0 0 1\r\na\r\ntouch a 10\r\ntouch a abc\r\ntouch a -1\r\nget a\r\n"
         "touch a 10 noreply\r\ntouch\r\n"},
        {"gat and gats",
         "set a 3 0 1\r\na\r\ngat 100 a b\r\ngats 0 a\r\ngat abc a\r\ngat 100\r\ngat\r\n"
         "gats -1 a\r\nget a\r\n"},
    });
}

// memcached's clock moves in whole seconds, so a lifetime of one second
// ends within two; both servers must then miss.
TEST_F(MemcachedDifferential, ShortLifetimesEndOnBothServers) {
    SetUp();
    // Both servers are started on their waits before either is polled, so the lifetimes run side
    // by side. j is stored after the flush is ordered but before it falls due, so it must go too;
    // k goes by its own lifetime.
    for (int port : {peer_->port(), tolve_->memcached_port()}) {
        TextClient c(port);
        EXPECT_EQ(c.exchange("set k 0 1 1\r\nx\r\nflush_all 2\r\nset j 0 0 1\r\ny\r\n"), "STORED\r\nOK\r\nSTORED\r\n");
    }
    for (int port : {peer_->port(), tolve_->memcached_port()}) {
        TextClient c(port);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::string got;
        // Polls instead of sleeping a fixed time, as the exact moment depends on each server's
        // clock. A bare END means that both keys are gone; `got` keeps the last reply, so a
        // failure shows which key stayed.
        while (std::chrono::steady_clock::now() < deadline) {
            got = c.exchange("get k j\r\n");
            if (got == "END\r\n") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(got, "END\r\n") << "port " << port;
    }
}

TEST_F(MemcachedDifferential, DeleteFlushAndServerCommands) {
    expect_all_same({
        {"delete forms",
         "set a 0 0 1\r\na\r\ndelete a\r\ndelete a\r\nset a 0 0 1\r\na\r\ndelete a 0\r\n"
         "delete a 5\r\ndelete a 0 noreply\r\ndelete a x y\r\ndelete\r\ndelete a 0 0 0\r\nget a\r\n"},
        {"flush_all forms",
         "set a 0 0 1\r\na\r\nflush_all\r\nget a\r\nflush_all 0\r\nflush_all -1\r\n"
         "flush_all abc\r\nflush_all noreply\r\nflush_all 0 noreply\r\nflush_all 1 2 3\r\n"},
        {"a delayed flush keeps the keys for now",
         "set a 0 0 1\r\na\r\nflush_all 100\r\nget a\r\nflush_all 0\r\n"
         "get a\r\n"},
        {"version and verbosity",
         "version\r\nverbosity 1\r\nverbosity\r\nverbosity 1 noreply\r\nverbosity x\r\n"
         "verbosity 1 2 3\r\n"},
        {"quit ends the connection", "set a 0 0 1\r\na\r\nquit\r\nget a\r\n"},
    });
}

// The closing get of the first case shows that the silent commands still ran: a goes from "a" to
// "A", "A+" and "-A+" with the flags 2 set by replace, b is deleted, and n is 5 + 2 - 1 = 6.
TEST_F(MemcachedDifferential, NoreplySilencesEveryStorageAndDeleteCommand) {
    expect_all_same({
        {"successes",
         "set a 1 0 1 noreply\r\na\r\nadd b 0 0 1 noreply\r\nb\r\nreplace a 2 0 1 noreply\r\nA\r\n"
         "append a 0 0 1 noreply\r\n+\r\nprepend a 0 0 1 noreply\r\n-\r\nset n 0 0 1 noreply\r\n5\r\n"
         "incr n 2 noreply\r\ndecr n 1 noreply\r\ntouch a 100 noreply\r\ndelete b noreply\r\n"
         "get a b n\r\n"},
        {"failures and errors too",
         "add a 0 0 1 noreply\r\nx\r\nreplace zz 0 0 1 noreply\r\nx\r\n"
         "cas zz 0 0 1 1 noreply\r\nx\r\nincr zz 1 noreply\r\nincr a x noreply\r\n"
         "delete zz noreply\r\nset a x 0 1 noreply\r\nx\r\nset a 0 0 1 noreply\r\nxyz\r\n"},
        {"a word in the noreply place is just ignored", "set a 0 0 1 please\r\na\r\nget a\r\n"},
    });
}

TEST_F(MemcachedDifferential, ErrorLinesAndMalformedInput) {
    // One byte over memcached's longest key; max_key below is exactly at the limit, so the pair
    // tests both sides of it.
    const std::string long_key(251, 'k');
    const std::string max_key(250, 'k');
    expect_all_same({
        {"unknown and empty", "bogus\r\n\r\nGET a\r\nstats nosuch\r\n"},
        {"wrong token counts",
         "get\r\ngets\r\nset x\r\nset k 0 0\r\nset k 0 0 1 2 3\r\ncas k 0 0 1\r\n"
         "incr k\r\ntouch k\r\n"},
        {"bad numbers",
         "set x 0 0 abc\r\nset x 0 0 -1\r\nset x abc 0 1\r\nset x 0 abc 1\r\n"
         "cas x 0 0 1 abc\r\n"},
        {"bad data chunks", "set x 0 0 2\r\nabcd\r\nset x 0 0 1 noreply\r\nxx\r\nget x\r\n"},
        {"key length", "set " + long_key + " 0 0 1\r\nx\r\nset " + max_key + " 0 0 1\r\nx\r\nget " + max_key +
                           "\r\nget a " + long_key + " b\r\nincr " + long_key + " 1\r\n"},
        {"spacing and line ends", "set  a  0  0  1 \r\nx\r\nget a\nget\ta\r\nset b 0 0 1\nx\r\nget   a   b  \r\n"},
        {"a long get line is served", "set a 0 0 1\r\na\r\nget" +
                                          [] {
                                              std::string keys;
                                              // The 400 names take 10 * 5 + 90 * 6 + 300 * 7 =
                                              // 2690 bytes with their spaces, which carries the
                                              // line past 2048 bytes. Only the a at its end
                                              // exists.
                                              for (int i = 0; i < 400; ++i) keys += " key" + std::to_string(i);
                                              return keys;
                                          }() +
                                          " a\r\n"},
        {"a get line past 2048 bytes is read to its end", "get " + big(3000, 'k') + " a\r\n"},
    });
}

TEST_F(MemcachedDifferential, ALongLineWithoutItsEndClosesTheConnection) {
    for (int port : {peer_->port(), tolve_->memcached_port()}) {
        TextClient c(port);
        // Sent with send, not exchange: the marker that ends an exchange would also give this line
        // its end. At 3004 bytes it is past 2048 and does not begin with get, so the server must
        // close without a word, which the empty read checks.
        ASSERT_TRUE(c.send("set " + big(3000, 'k')));
        EXPECT_EQ(c.read_until("\r\n"), "") << "port " << port;
        EXPECT_TRUE(c.peer_closed()) << "port " << port;
    }
}

TEST_F(MemcachedDifferential, PipelinedRequestsAreAnsweredInOrder) {
    std::string session;
    // Flags and values both differ from key to key (key5 has flags 5 and value 35), so a reply
    // that is swapped, lost or taken from another key shows in the comparison.
    for (int i = 0; i < 300; ++i) {
        const std::string v = std::to_string(i * 7);
        session += "set key" + std::to_string(i) + " " + std::to_string(i) + " 0 " + std::to_string(v.size()) + "\r\n" +
                   v + "\r\n";
    }
    session += "get";
    // Asks for the odd keys from 299 down to 1, each followed by a key that was never set, so hits
    // and misses alternate and the order differs from that of the sets.
    for (int i = 299; i >= 0; i -= 2) session += " key" + std::to_string(i) + " miss" + std::to_string(i);
    session += "\r\n";
    // Of each three keys the first is incremented, the second deleted and the third left alone.
    // The gets that follows should thus find key0 at 1, no key1, key2 at 14 and key3 at 21 + 1 =
    // 22.
    for (int i = 0; i < 300; i += 3)
        session += "incr key" + std::to_string(i) + " 1\r\ndelete key" + std::to_string(i + 1) + "\r\n";
    session += "gets key0 key1 key2 key3\r\n";
    SetUp();
    expect_same(session);
}

TEST_F(MemcachedDifferential, StatsCountLikeMemcached) {
    SetUp();
    // n exists and x does not, so running incr, decr, cas, touch and gat on both moves the hit and
    // the miss side of the counters. The cas on n names 1, which its three earlier writes have
    // left behind, so it counts as a bad value.
    const std::string session =
        "set a 0 0 1\r\n1\r\nget a b\r\ngets a\r\nadd a 0 0 1\r\n1\r\ndelete a\r\ndelete a\r\n"
        "set n 0 0 1\r\n1\r\nincr n 1\r\nincr x 1\r\ndecr n 1\r\ndecr x 1\r\ngets n\r\ncas n 0 0 1 1\r\n2\r\n"
        "cas x 0 0 1 1\r\n2\r\ntouch n 10\r\ntouch x 10\r\ngat 10 n x\r\nflush_all\r\n";
    const std::vector<std::string> counters = {
        "cmd_get",     "cmd_set",     "cmd_flush",     "cmd_touch",  "get_hits",    "get_misses",
        "get_expired", "delete_hits", "delete_misses", "incr_hits",  "incr_misses", "decr_hits",
        "decr_misses", "cas_hits",    "cas_misses",    "cas_badval", "touch_hits",  "touch_misses"};
    std::string answers[2];
    const int ports[2] = {peer_->port(), tolve_->memcached_port()};
    for (int i = 0; i < 2; ++i) {
        TextClient c(ports[i]);
        c.exchange(session);
        answers[i] = stat_values(c.exchange("stats\r\n"), counters);
    }
    // Index 0 is memcached, the reference, and index 1 is Tolve, following the order in `ports`.
    EXPECT_EQ(answers[1], answers[0]);
}

// Random sessions built from the commands' words, valid and not: keys of
// every legal length and one too long, values that are and are not
// numbers, numbers in every form memcached's parsers meet, noreply and
// stray words, data blocks of the wrong length. (A key too long in a get is
// left out: memcached then drops the unsent replies of the requests before
// it, which Tolve keeps.)
class session_maker {
  public:
    // A seed repeats its sessions within one build. Another compiler or standard library may give
    // others, because the distribution's algorithm and the order in which the operands of a + are
    // evaluated are not fixed by the language.
    explicit session_maker(uint32_t seed) : rng_(seed) {}

    // Ends in four empty lines: a data block announced longer than its
    // value (at most 5 bytes) reads into them, never into the marker that
    // ends the exchange.
    std::string session() {
        std::string out;
        const int lines = pick(1, 12);
        for (int i = 0; i < lines; ++i) out += request();
        // The worst case is an empty value announced as 5 in the last request: the server reads 5
        // bytes and a line end, 7 in all, of which the request supplies 2 and these 8 bytes the
        // rest.
        return out + "\r\n\r\n\r\n\r\n";
    }

  private:
    // Both ends are included, which is why one_of passes N - 1 as the upper end.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    template <size_t N>
    std::string one_of(const std::string (&words)[N]) {
        return words[size_t(pick(0, int(N) - 1))];
    }
    bool chance(int percent) { return pick(1, 100) <= percent; }

    std::string key(bool legal_only) {
        const std::string keys[] = {"a", "b", "n", std::string(250, 'k'), std::string(251, 'k')};
        // The key that is too long stands last, so leaving out index 4 is enough to keep to legal
        // keys. A key added to the list needs both bounds changed.
        return keys[size_t(pick(0, legal_only ? 3 : 4))];
    }
    std::string number() {
        // The same words serve as flags, deltas and expiry times, so one word can be valid in one
        // command and an error in another.
        const std::string numbers[] = {"0",           "1",       "-1", "100", "abc", "4294967296",
                                       "99999999999", "2592001", "-0", "+5",  "007"};
        return one_of(numbers);
    }
    std::string keys(int most) {
        std::string out;
        // Each key brings its own leading space, and none at all is possible, which leaves a get
        // without keys for the error path.
        for (int n = pick(0, most); n > 0; --n) out += " " + key(true);
        return out;
    }
    std::string storage() {
        const std::string commands[] = {"set", "add", "replace", "append", "prepend", "cas"};
        const std::string values[] = {"", "1", "10", "abc", " 12", "18446744073709551615", "-3", "x\r\ny", "12 ab"};
        const std::string exptimes[] = {"0", "0", "100", "-1", "abc"};
        const std::string command = one_of(commands);
        const std::string value = one_of(values);
        // In 15 of 100 blocks the length is drawn without regard to the value. Too short, and the
        // rest of the value is left to be read as commands; too long, and the block swallows the
        // start of the next request. It may also be right by chance.
        const size_t length = chance(85) ? value.size() : size_t(pick(0, 5));
        std::string line =
            command + " " + key(false) + " " + number() + " " + one_of(exptimes) + " " + std::to_string(length);
        if (command == "cas") line += " " + std::string(chance(50) ? "1" : "abc");
        if (chance(20)) line += " noreply";
        // Drawn separately from noreply, so a line can carry both, with the stray word after it.
        if (chance(5)) line += " extra";
        return line + "\r\n" + value + "\r\n";
    }
    std::string request() {
        const std::string endings[] = {"", " noreply", " x"};
        const std::string deletes[] = {"", " 0", " noreply", " 0 noreply", " 1", " x y"};
        const std::string options[] = {"", " 0", " noreply", " 1 noreply", " x", " -1"};
        const std::string odd[] = {"\r\n", "bogus\r\n", "GET a\r\n", "  get   a  \r\n", "get a\n", "stats reset\r\n"};
        // The repeated cases are weights: of 16 equally likely numbers, 6 give a storage command,
        // 2 a get or gets and 2 an incr or decr, so that the keys are often set when the other
        // commands reach them.
        switch (pick(0, 15)) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4:
            case 5:
                return storage();
            case 6:
            case 7:
                return std::string(chance(50) ? "get" : "gets") + keys(3) + "\r\n";
            case 8:
                return std::string(chance(50) ? "gat " : "gats ") + number() + keys(2) + "\r\n";
            case 9:
            case 10:
                return std::string(chance(50) ? "incr " : "decr ") + key(false) + " " + number() + one_of(endings) +
                       "\r\n";
            case 11:
                return "touch " + key(false) + " " + number() + one_of(endings) + "\r\n";
            case 12:
                return "delete " + key(false) + one_of(deletes) + "\r\n";
            case 13:
                // A delayed flush would fire at different moments on the two clocks.
                return std::string(chance(50) ? "verbosity" : "flush_all") +
                       (chance(50) ? one_of(options) : std::string(" 0")) + "\r\n";
            case 14:
                return one_of(odd);
            default:
                return "set a 0 0 1\r\nxx\r\n";
        }
    }

    std::mt19937 rng_;
};

TEST_F(MemcachedDifferential, RandomSessionsAnswerAlike) {
    for (uint32_t seed : differential_seeds<uint32_t>({1, 2, 3, 4})) {
        // One generator serves all 150 sessions of a seed, so session i depends on all those made
        // before it: a failing one cannot be made again on its own from the seed.
        session_maker make(seed);
        for (int i = 0; i < 150; ++i) {
            const std::string session = make.session();
            // Catches the one delayed form the generator can build, "flush_all 1 noreply". The
            // check comes after the session is made, so skipping it does not shift the ones that
            // follow.
            if (session.find("flush_all 1") != std::string::npos) continue;
            SetUp();
            // The session's own text is the failure message, since a random session has no name to
            // be found by.
            expect_same(session, session.c_str());
            if (HasFailure()) return;  // the first difference says enough
        }
    }
}

}  // namespace
}  // namespace tolve::test

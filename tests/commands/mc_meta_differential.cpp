// The meta commands (mg, ms, md, ma, mn, me) against memcached itself:
// scripted sessions are sent to memcached 1.6 (one worker thread, on a free
// loopback port) and to Tolve's memcached port, and the replies compared
// byte for byte. CAS numbers (" c" flags, "cas=", the classic VALUE lines)
// are masked by the order in which distinct ones appear, and me's size,
// which counts each server's own record layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "differential_seeds.h"
#include "memcached_pair.h"
#include "memcached_peer.h"
#include "test_server.h"

namespace tolve::test {
namespace {

// Sends the same bytes to a reference server and to the one under test and requires equal
// transcripts, so no expected reply is written down here. Fixed sessions go through
// expect_all_same as named cases; a session whose later requests need a CAS number from an earlier
// reply is a script that expect_same_run runs once per server. Raw CAS numbers differ between the
// servers, so replies that carry them pass through masked before they are compared. random_request
// builds longer sessions from a seed, and the last test compares counters instead of replies.
std::string masked(const std::string &transcript) {
    // The space in the marker ties the match to the start of a reply token: the number in "HD c57"
    // is masked, while a c inside a key or an opaque is still compared.
    std::string out = mask_numbers_after(mask_cas(transcript), " c");
    out = mask_numbers_after(out, " cas=");
    return mask_numbers_after(out, " size=");
}

class MetaDifferential : public MemcachedPairTest {
  protected:
    // Each transcript is masked on its own, so equality means that CAS numbers change and repeat
    // at the same points on both servers, whatever their raw values. A mismatch does not stop the
    // loop: the case name is printed and the remaining cases still run.
    void expect_all_same(const std::vector<session_case> &cases) {
        for (const session_case &c : cases) {
            // gtest has already run SetUp once before the test body, so it must stand being called
            // again. The clients are made after it because the ports are read from the servers it
            // leaves in place.
            SetUp();
            TextClient reference(peer_->port());
            TextClient ours(tolve_->memcached_port());
            EXPECT_EQ(masked(ours.exchange(c.bytes)), masked(reference.exchange(c.bytes))) << c.name;
        }
    }
    // Runs `script` on each server, which may read its own CAS numbers, and
    // expects the same transcript from both.
    template <typename Script>
    void expect_same_run(Script script) {
        SetUp();
        // Nothing is masked here: a script needs the raw numbers to build its next requests, so it
        // must itself mask each reply it returns that carries a CAS.
        EXPECT_EQ(script(tolve_->memcached_port()), script(peer_->port()));
    }
};

// One byte over memcached's limit of 250 for a key.
const std::string kLongKey(251, 'k');
// 41 bytes with the leading O. The mg error case also sends an opaque of 32 bytes, so a shorter
// and a longer one are compared.
const std::string kLongOpaque = "O" + std::string(40, 'o');
// n flag tokens "P" (ignored by every meta command).
std::string flags(int n) {
    // Each token brings its own leading space, so the result is appended straight to a key or a
    // length. The callers' counts lead to equal line lengths: "mg foo" with 17 flags and "ms k 3"
    // with 16 both make 19 tokens, and one flag more makes 20.
    std::string out;
    for (int i = 0; i < n; ++i) out += " P";
    return out;
}

// The number after " c" in the first line of a meta reply ("" when none).
std::string cas_of(const std::string &reply) {
    // Worked example: in "HD c57\r\n" the marker is found at 2, the digits start at 4 and the scan
    // stops at 6, so the result is "57".
    const size_t at = reply.find(" c");
    // A match beyond the first line end lies in a value or in a later reply and must not be taken
    // for the CAS.
    if (at == std::string::npos || at > reply.find("\r\n")) return "";
    size_t end = at + 2;
    while (end < reply.size() && reply[end] >= '0' && reply[end] <= '9') ++end;
    return reply.substr(at + 2, end - at - 2);
}

// Many sessions end with mn: its MN reply arrives even when the quiet commands before it say
// nothing, which shows that the server is still reading requests in step.
TEST_F(MetaDifferential, GetFlagsHitsAndMisses) {
    expect_all_same({
        {"every returned flag, in the order asked",
         "ms foo 3 T0 F5\r\nbar\r\nmg foo v f t s c k O123 h l\r\nmg foo\r\nmg foo k v c s t\r\nmg foo h\r\n"
         "mg foo P L v\r\nmg foo O\r\nmn\r\n"},
        {"a miss echoes only the opaque token and the key", "mg missing v k Oab c t s f\r\nmg missing\r\nmn\r\n"},
        {"q hides the miss but no hit", "ms a 1\r\n1\r\nmg missing q v\r\nmg a q\r\nmg a q v\r\nmn\r\n"},
        {"h tells whether the item was read before; u reads without telling",
         "ms a 1\r\n1\r\nmg a h u\r\nmg a h\r\nmg a h\r\nms a 1\r\n2\r\nmg a h v\r\nget a\r\nmg a h\r\n"},
        {"quiet gets in a pipeline end at mn",
         "ms a 1\r\n1\r\nms c 1\r\n3\r\nmg a v q k\r\nmg b v q k\r\nmg c v q k\r\nmg d v q k\r\nmn\r\n"},
        {"spacing, line ends and names", "ms a 1\r\nx\r\nmg  a   v \r\nmg a v\nMG a\r\nmz\r\nmn foo\r\nmn\r\n"},
    });
}

// The abc lines after a refused ms are probes. A server that swallows the block says nothing about
// them, while one that does not reads abc as a command and answers an error, so a difference in
// swallowing shows in the transcript even when the error lines agree. The mg k v that ends the
// swallowing case shows whether a refused ms stored anything.
TEST_F(MetaDifferential, ErrorLinesOfEveryCommand) {
    expect_all_same({
        {"mg",
         "mg\r\nmg foo x\r\nmg foo E5\r\nmg foo 1\r\nmg foo v v\r\nmg foo v v7\r\nmg foo \xc3\r\n"
         "mg foo Tabc\r\nmg foo T\r\nmg foo N\r\nmg foo R\r\nmg foo M\r\nmg foo MEE\r\nmg foo Cx\r\n"
         "mg foo Tx Dx\r\nmg foo Tx x\r\nmg " +
             kLongKey + " v\r\nmg foo" + flags(17) + "\r\nmg foo" + flags(18) + "\r\nmg foo " + kLongOpaque +
             "\r\nmg foo O" + std::string(31, 'o') + "\r\nmn\r\n"},
        {"ms refusals before the block are not swallowed",
         "ms\r\nms k\r\nabc\r\nms k abc\r\nabc\r\nms k -1\r\nms k 2147483647\r\nms " + kLongKey +
             " 3\r\nabc\r\nms k 3" + flags(16) + "\r\nabc\r\nms k 3" + flags(17) + "\r\nabc\r\nmn\r\n"},
        {"ms refusals of the flags swallow the block",
         "ms k 3 x\r\nabc\r\nms k 3 S3\r\nabc\r\nms k 3 Fx\r\nabc\r\nms k 3 F-1\r\nabc\r\nms k 3 F 5\r\nabc\r\n"
         "ms k 3 Cx\r\nabc\r\nms k 3 b Tx\r\nabc\r\nms k 3 MX\r\nabc\r\nms k 3 Me\r\nabc\r\nms k 3 MX Tx\r\nabc\r\n"
         "ms k 3 M\r\nabc\r\nms k 3 " +
             kLongOpaque + "\r\nabc\r\nmg k v\r\nmn\r\n"},
        {"a bad data chunk", "ms k 3\r\nabcd\r\nmn\r\nms k 3 q\r\nab\r\n\r\nmn\r\n"},
        {"md and ma word every flag fault alike", "md\r\nmd d1 x\r\nmd d1 Cx\r\nmd d1 extra junk\r\nmd d1 b\r\nmd " +
                                                      kLongKey + "\r\nmd d1" + flags(18) + "\r\nmd d1 " + kLongOpaque +
                                                      "\r\nma\r\nma n1 x\r\nma n1 Dx\r\nma n1 D-1\r\nma n1 Jx N0\r\n"
                                                      "ma n1 MII\r\nma n1 b\r\nma " +
                                                      kLongKey + "\r\nma n1" + flags(18) +
                                                      "\r\nma n1 Md\r\nma n1 Mi\r\nma n1 MX\r\nma n1 " + kLongOpaque +
                                                      "\r\nmn\r\n"},
        {"me", "me\r\nme " + kLongKey + "\r\nme nope\r\nme foo b\r\nmn\r\n"},
    });
}

// Encoded and plain spellings of one key are mixed within a session. A server that looked items up
// by the encoded text instead of the decoded bytes would miss where the other hits.
TEST_F(MetaDifferential, Base64Keys) {
    expect_all_same({
        {"stored and read back encoded",
         "ms Zm9v 3 b\r\nbaz\r\nmg foo v\r\nmg Zm9v b v k\r\nmg Zm9v!! b\r\nmg AAEC b k\r\nmg AAEC b k q\r\nmn\r\n"},
        {"texts that do not decode", "mg Zm9 b v\r\nmg Zm9v= b v\r\nmg ==== b v\r\nms Zm9 1 b\r\nx\r\nmn\r\n"},
        {"every command",
         "ma bjE= b N0 v k\r\nma bjE= b v k\r\nmg n1 v\r\nms bjE= 1 ME O5 k c b\r\nx\r\n"
         "md bjE= b k O7 q\r\nmd bjE= b k O7\r\nmn\r\n"},
        {"an item remembers it was stored under a base64 key",
         "ms Zm9v 1 b\r\nx\r\nmg foo k\r\nmg Zm9v b k\r\nme foo\r\nms plain 1\r\nx\r\nmg cGxhaW4= b k v\r\n"
         "me cGxhaW4= b\r\nms foo 1 MA\r\ny\r\nmg foo k\r\nms Zm9v 1 b\r\n1\r\nincr foo 1\r\nma foo\r\n"
         "touch foo 100\r\nmg foo k\r\nmd Zm9v b I\r\nmg foo k\r\nms Zm9v 1 b\r\nx\r\nms foo 1 MR\r\ny\r\n"
         "mg foo k\r\nmg YmF6 b N30\r\nmg baz k\r\nma cXV4 b N0\r\nmg qux k\r\nma cXV4 b k\r\nmn\r\n"},
    });
}

// In the first case k1 goes from abc to abcX with MA and to YabcX with MP, which the first mg k1 v
// reads back. The later F9 on an append is followed by mg k1 f v, so the transcript tells whether
// an append may change the client flags.
TEST_F(MetaDifferential, SetModesAndTheirOutcomes) {
    // Several numbers sit on a boundary. F4294967295 is the largest 32-bit value and F4294967297
    // lies beyond it. T2592000 is 30 days, the longest time memcached takes as relative; T2592001
    // is read as a Unix time, long past. The value of 2000000 bytes exceeds memcached's default
    // item limit of one megabyte, and the mg big s after it shows what became of the earlier
    // value.
    expect_all_same({
        {"set, add, replace, append, prepend",
         "ms k1 3\r\nabc\r\nms k1 3 c\r\nabc\r\nms k1 3 ME\r\nabc\r\nms k2 3 ME c k O9\r\nabc\r\n"
         "ms k3 1 MR\r\nx\r\nms k3 1 MA\r\nx\r\nms k3 1 MP\r\nx\r\nms k1 1 MA\r\nX\r\nms k1 1 MP\r\nY\r\n"
         "mg k1 v\r\nms k1 1 MS\r\nR\r\nms k1 1 MR F3\r\nR\r\nmg k1 f v\r\nms k1 1 MA F9\r\n!\r\nmg k1 f v\r\n"
         "mn\r\n"},
        {"q hides only HD; c reports 0 for what was not stored",
         "ms k 1 q\r\nx\r\nms k 1 q ME\r\nx\r\nms k 1 q C999999999\r\nx\r\nms zz 1 q C999999999\r\nx\r\n"
         "ms k 1 ME c\r\nx\r\nms k 1 C999999999 c\r\nx\r\nms zz1 1 MR O5 k c\r\nx\r\nms k 1 q c\r\nx\r\nmn\r\n"},
        {"client flags",
         "ms k 3 F4294967295\r\nabc\r\nmg k f\r\nms k 3 F4294967297\r\nabc\r\nmg k f\r\n"
         "ms k 3 F05\r\nabc\r\nmg k f\r\nms k 3\r\nabc\r\nmg k f\r\nget k\r\nmn\r\n"},
        {"datalen forms and flags every command ignores",
         "ms k 03\r\nabc\r\nms k +3\r\nabc\r\nms k 3 v s t h l u N5 R5 J1 D1 P L\r\nabc\r\nmg k v\r\n"
         "ms e 0\r\n\r\nmg e v s\r\nmn\r\n"},
        {"expiry forms",
         "ms t1 1 T100\r\nx\r\nmg t1 t\r\nms t2 1 T0\r\nx\r\nmg t2 t\r\nms t3 1 T2592000\r\nx\r\n"
         "mg t3 t\r\nms t4 1 T2592001\r\nx\r\nmg t4 t\r\nms t5 1 T+5\r\nx\r\nmg t5 t\r\n"
         "ms t6 1 T-1\r\nx\r\nmg t6 v\r\nms t8 1 T9999999999\r\nx\r\nmg t8 v\r\nms t7 1 T100\r\nx\r\nms t7 "
         "1\r\ny\r\nmg t7 t\r\nmn\r\n"},
        {"big values and the item limit", "ms big 500000\r\n" + std::string(500000, 'v') +
                                              "\r\nmg big s\r\nms big 1 MA\r\n!\r\nmg big s\r\n"
                                              "ms big 2000000\r\n" +
                                              std::string(2000000, 'v') + "\r\nmg big s\r\nmn\r\n"},
    });
}

TEST_F(MetaDifferential, CompareAndSwapWithTheRealNumbers) {
    // Two connections to the same server play two writers. The script returns only text that can
    // be equal on both servers: masked replies, replies without a CAS, and fixed words.
    expect_same_run([](int port) {
        TextClient a(port);
        TextClient b(port);
        std::string out = a.exchange("ms k 1\r\n0\r\n");
        // Read in an exchange of its own, because the raw number is needed for the requests below
        // and only its masked form may join the transcript.
        const std::string seen = a.exchange("mg k c\r\n");
        const std::string cas = cas_of(seen);
        out += masked(seen) + masked(b.exchange("mg k c v\r\n"));
        // Two writers with the same CAS: the first wins, the second is told EX.
        out += masked(b.exchange("ms k 1 C" + cas + " c\r\nb\r\n"));
        // The mg k v at the end must show b, the winner's value, which proves that the refused
        // write changed nothing.
        out += a.exchange("ms k 1 C" + cas + "\r\na\r\nmg k v\r\n");
        // append, prepend and add with a CAS; C0 compares nothing.
        const std::string now = cas_of(a.exchange("mg k c\r\n"));
        // The append with the used-up number is refused, the one with the current number makes b+,
        // and the prepend with C0 makes -b+.
        out += a.exchange("ms k 1 MA C" + cas + "\r\nx\r\nms k 1 MA C" + now + "\r\n+\r\nms k 1 MP C0\r\n-\r\n");
        // The append above gave k a new CAS, so now is out of date here too. zz and zz2 do not
        // exist, which compares a CAS sent for a missing item; the final mg k v should still read
        // -b+.
        out += a.exchange("ms k 1 ME C" + now + "\r\nx\r\nms zz 1 ME C5\r\nz\r\nms zz2 1 MA C5\r\nz\r\nmg k v\r\n");
        // The classic gets hands out the same CAS as mg.
        const std::string latest = cas_of(a.exchange("mg k c\r\n"));
        const std::string classic = a.exchange("gets k\r\n");
        // The raw gets reply cannot be compared across servers, so it is reduced to a fixed
        // phrase. The space and the line end around the number demand a whole match: 12 is not
        // found in 112.
        out += classic.find(" " + latest + "\r\n") != std::string::npos ? "gets agrees\n" : "gets differs\n";
        // The classic cas uses up the number, so the ms that repeats it must lose and k keeps C.
        out += a.exchange("cas k 0 0 1 " + latest + "\r\nC\r\nms k 1 C" + latest + "\r\nD\r\n");
        // md and ma compare too; ma's C0 compares nothing, md's compares.
        const std::string last = cas_of(a.exchange("mg k c\r\n"));
        out += a.exchange("ms n 1\r\n5\r\n");
        const std::string ncas = cas_of(a.exchange("mg n c\r\n"));
        // The first ma carries the CAS of k, which is wrong for n, and is refused. The other two
        // count 5 to 6 and 6 to 7.
        out += masked(a.exchange("ma n C" + last + " v\r\nma n C" + ncas + " v c\r\nma n C0 v\r\n"));
        // The first two md are refused and leave k in place. The third deletes it, but q hides the
        // answer, so the following mg k is what shows the deletion.
        out += a.exchange("md k C" + ncas + "\r\nmd k C0\r\nmd k C" + last + " q\r\nmg k\r\nmn\r\n");
        return out;
    });
}

TEST_F(MetaDifferential, StaleItemsAndRecacheTokens) {
    // In the recache case r1 has about 100 seconds left: R30 does not win, the first R200 does,
    // and the second R200 finds the win already given out. r2 has no expiry, so no time left can
    // fall below 200. In the last case flags act in the order written, so "t T50 t" reports about
    // 100 and then 50.
    expect_all_same({
        {"md I marks stale: X, and W to the first reader, Z after",
         "ms s1 1 T100\r\nx\r\nmd s1 I T30\r\nmg s1 t v\r\nmg s1 t v\r\nmd s1 I\r\nmg s1 v\r\nms s1 1\r\ny\r\n"
         "mg s1 v\r\nmd s1 I q\r\nmd nos I\r\nmg s1 c\r\nmn\r\n"},
        {"N creates an empty item for the one winner",
         "mg viv N30 v t\r\nmg viv N30 v t\r\nmg viv v\r\nmg viv N30 s\r\nms viv 2\r\nok\r\nmg viv N30 v\r\n"
         "mg viv2 N30 q\r\nmg viv2 N30 q\r\nmg viv3 N0 t\r\nmg viv4 t N30\r\nmg viv4 t\r\nmn\r\n"},
        {"R wins a recache when less time is left than it says",
         "ms r1 1 T100\r\nx\r\nmg r1 R30 v\r\nmg r1 R200 v\r\nmg r1 R200 v\r\nms r2 1\r\nx\r\nmg r2 R200\r\n"
         "mn\r\n"},
        {"T in mg sets the time where it stands",
         "ms a 1 T100\r\nx\r\nmg a t T50 t\r\nmg a T0 t\r\nmg a T-1\r\n"
         "mg a v\r\nmn\r\n"},
    });
    // An older CAS with I stores the value, stale, keeping the item's time.
    expect_same_run([](int port) {
        TextClient a(port);
        std::string out = a.exchange("ms k 3\r\nold\r\n");
        const std::string before = cas_of(a.exchange("mg k c\r\n"));
        out += a.exchange("ms k 3 T100\r\nnew\r\n");
        out += masked(a.exchange("ms k 3 C" + before + " I c\r\nold\r\nmg k v t\r\nmg k v\r\nms k 1 C" + before +
                                 "\r\nx\r\nmn\r\n"));
        return out;
    });
}

TEST_F(MetaDifferential, WinTokensAcrossConnections) {
    SetUp();
    // The first member of a step picks one of the two connections. Connection 0 wins the empty
    // item and 1 is told that it is taken; after 1 marks the refilled item stale, 0 wins again.
    // The win therefore has to be kept with the item and not with the connection.
    const std::vector<text_step> steps = {
        {0, "mg k N30 v\r\n"}, {1, "mg k N30 v\r\n"}, {0, "ms k 1\r\nv\r\n"},
        {1, "md k I\r\n"},     {0, "mg k v\r\n"},     {1, "mg k v\r\n"},
    };
    // No step asks for a CAS, so the transcripts are compared unmasked.
    EXPECT_EQ(run_text_script(tolve_->memcached_port(), 2, steps), run_text_script(peer_->port(), 2, steps));
}

// md with q is sent once when d1 is gone and once when it is there, so the quiet form is compared
// for a miss and for a success.
TEST_F(MetaDifferential, DeleteForms) {
    expect_all_same({
        {"md",
         "ms d1 1\r\nx\r\nmd d1\r\nmd d1\r\nmd d1 q\r\nms d1 1\r\nx\r\nmd d1 q\r\nmg d1\r\nms d1 1\r\nx\r\n"
         "md d1 C999999999\r\nmd d1 v\r\nmd d1 T5\r\nmg d1 t\r\nmd d1 k O7\r\nmd d1 k O7\r\nmn\r\n"},
        {"the classic and the meta delete the same items",
         "set a 0 0 1\r\n1\r\nmd a\r\nget a\r\nms a 1\r\n1\r\n"
         "delete a\r\nmg a\r\nmn\r\n"},
    });
}

// In the first case n1 is created as 0, then reads 1 and 11, and D100 downwards stops at 0. It
// stays 0 with M-, counts to 1 and 2, and adding 18446744073709551615 wraps 2 round to 1; D2 then
// gives 3.
TEST_F(MetaDifferential, Arithmetic) {
    // The auto-creation delta is not applied to a new item: n4 with J7, MD and D3 answers 7 first
    // and 4 on the second request.
    expect_all_same({
        {"modes, deltas, wrapping and stopping at 0",
         "ma n1\r\nma n1 q\r\nma n1 N0\r\nma n1 v\r\nma n1 v D10 t c k O1\r\nma n1 MD D100 v\r\nma n1 M- v\r\n"
         "ma n1 M+ v\r\nma n1 MI v\r\nma n1 D18446744073709551615 v\r\nma n1 D2 v\r\nmn\r\n"},
        {"auto-creation",
         "ma n2 N30 J18446744073709551615 v t\r\nma n2 v\r\nma n3 J5 v\r\nma n3 N0 J5 MD v\r\n"
         "ma n4 N0 J7 MD D3 v\r\nma n4 N0 J7 MD D3 v\r\nma nn N30 t v\r\nma nn2 t N30 v\r\nmn\r\n"},
        {"what reads as a number",
         "ms sp 3\r\n 12\r\nma sp v\r\nmg sp v\r\nms sp 3\r\n12 \r\nma sp v\r\n"
         "ms big 20\r\n18446744073709551615\r\nma big v\r\nmg big v\r\nms neg 2\r\n-1\r\n"
         "ma neg v\r\nms e 0\r\n\r\nma e v\r\nms txt 3\r\nabc\r\nma txt v\r\nma txt q\r\n"
         "ms dd 3\r\n100\r\nma dd MD v\r\nmg dd v s\r\nmn\r\n"},
        {"q hides success only; flags every command ignores",
         "ms n 1\r\n1\r\nma n q\r\nma n q v\r\nmg n v\r\nma zz q\r\nma n s\r\nma n f h l u v\r\nmn\r\n"},
        {"T sets the time where it stands",
         "ms n 1\r\n1\r\nma n T50 t v\r\nma n t v\r\nma n t T0 v\r\n"
         "ma n t v\r\nmn\r\n"},
        {"the classic incr and ma count on the same value",
         "set n 5 0 1\r\n7\r\nma n v\r\nincr n 1\r\nma n MD v\r\ndecr n 1\r\nget n\r\nmg n f v\r\nmn\r\n"},
    });
}

// me runs before and after an mg so that its report of whether the item was fetched is seen both
// ways. In the mixed case a is stored by ms and read by get, while b is stored by set and read by
// mg.
TEST_F(MetaDifferential, DebugAndClassicMix) {
    expect_all_same({
        {"me reports the item", "ms foo 3\r\nbar\r\nme foo\r\nmg foo v\r\nme foo\r\nme foo x\r\nme nope\r\n"},
        {"meta and classic commands share values, flags and CAS",
         "ms a 2 F9 T0\r\nhi\r\nget a\r\ngets a\r\nmg a c f v\r\nset b 3 0 1\r\n7\r\nmg b f v c\r\ngets b\r\n"
         "append a 0 0 1\r\n!\r\nmg a f v\r\nmg a h\r\nget a\r\nmg a h\r\ndelete a\r\nmg a\r\nmn\r\n"},
    });
}

// ---- random sessions -----------------------------------------------------------

// Flags drawn for one request: each candidate joins with even odds, in a
// shuffled order, so replies are checked in every order of their flags.
std::string random_flags(std::mt19937 &rng, std::vector<std::string> candidates) {
    // The result of std::shuffle for a given seed depends on the standard library, so a failing
    // seed is sure to repeat only with the same one.
    std::shuffle(candidates.begin(), candidates.end(), rng);
    std::string out;
    // An empty candidate, as mode and cas can be, still adds its space, so some requests carry
    // doubled or trailing spaces.
    for (const std::string &f : candidates)
        if (rng() % 2) out += " " + f;
    return out;
}

// Returns a reference into from. Callers that pass a braced list must copy the element within the
// same expression, since the temporary vector ends with it.
template <typename T>
const T &pick(std::mt19937 &rng, const std::vector<T> &from) {
    // from must not be empty, or the remainder divides by zero.
    return from[rng() % from.size()];
}

// One request of the forms both servers answer alike. Left out, because
// memcached's answer there depends on its item memory rather than on the
// requests: counters that shrink (memcached pads the shorter number with
// spaces only when it can rewrite the item in place, which a pipelined
// reply still holding the item prevents), h and R after a counter moved,
// stale marks (md I), T on ma, and values past the item limit.
std::string random_request(std::mt19937 &rng) {
    // A key goes plain or, for mg, md and ma, in base64 with b ("YQ==" is
    // "a"). ms stores plain keys only: an item stored under a base64 key is
    // remembered as such, and memcached forgets it when ma makes a new item,
    // which, as for padding, depends on its output timing.
    const size_t which = rng() % 4;
    const bool binary = rng() % 4 == 0;
    // which indexes this list and the encoded one below, so plain_key and key name the same item
    // and the two orders must match.
    const std::string plain_key = std::vector<std::string>{"a", "b", "c", "n"}[which];
    const std::string key =
        binary ? std::vector<std::string>{"YQ== b", "Yg== b", "Yw== b", "bg== b"}[which] : plain_key;
    const std::string opaque = "O" + std::to_string(rng() % 100);
    // 9 and 99 grow by a digit when counted up, and x and the empty value are not numbers for incr
    // and ma.
    const std::string value = pick<std::string>(rng, {"1", "9", "10", "99", "x", ""});
    const std::string mode = pick<std::string>(rng, {"", "ME", "MA", "MP", "MR", "MS"});
    const std::string cas = pick<std::string>(rng, {"", "C0", "C99999999"});
    // Of ten draws, three go to mg, two to ms, one to md, two to ma and two to the classic
    // commands.
    switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
            return "mg " + key +
                   random_flags(rng, {"v", "s", "f", "t", "k", "c", "q", "u", opaque, "N30",
                                      pick<std::string>(rng, {"T100", "T0"})}) +
                   "\r\n";
        case 3:
        case 4:
            // The length comes from the value itself, so the block is framed correctly even when
            // empty and the session cannot fall out of step.
            return "ms " + plain_key + " " + std::to_string(value.size()) +
                   random_flags(rng, {"c", "k", "q", opaque, "F" + std::to_string(rng() % 4),
                                      pick<std::string>(rng, {"T100", "T0"}), mode, cas}) +
                   "\r\n" + value + "\r\n";
        case 5:
            return "md " + key + random_flags(rng, {"q", "k", opaque, cas}) + "\r\n";
        case 6:
        case 7:
            return "ma " + key +
                   random_flags(rng,
                                {"v", "t", "c", "k", "q", opaque, pick<std::string>(rng, {"N0", "N30"}), "J5",
                                 pick<std::string>(rng, {"D1", "D7"}), pick<std::string>(rng, {"MI", "M+"}), cas}) +
                   "\r\n";
        default:
            return pick<std::string>(
                rng, {"get " + plain_key + "\r\n", "gets " + plain_key + "\r\n", "incr " + plain_key + " 3\r\n",
                      "delete " + plain_key + "\r\n", "append " + plain_key + " 0 0 1\r\nz\r\n",
                      "touch " + plain_key + " 100\r\n", "set " + plain_key + " 1 0 1\r\n5\r\n", "mn\r\n"});
    }
}

// The times left ("t100") are whole seconds that each server rounds on its
// own clock: only their presence is compared.
std::string without_times_left(std::string s) {
    // " t100" becomes " t+", but " t-1" has no digit after the t and stays, so an item without
    // expiry still differs from one that has a time left.
    for (size_t at = s.find(" t"); at != std::string::npos; at = s.find(" t", at + 2)) {
        size_t end = at + 2;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
        if (end > at + 2) s.replace(at + 2, end - at - 2, "+");
    }
    return s;
}

TEST_F(MetaDifferential, RandomSessions) {
    for (unsigned seed : differential_seeds<unsigned>({1, 2, 3, 4, 5, 6, 7, 8})) {
        SetUp();
        std::mt19937 rng(seed);
        std::string session;
        // The session is built once, before either connection opens, so both servers get identical
        // bytes.
        for (int i = 0; i < 400; ++i) session += random_request(rng);
        TextClient reference(peer_->port());
        TextClient ours(tolve_->memcached_port());
        EXPECT_EQ(without_times_left(masked(ours.exchange(session))),
                  without_times_left(masked(reference.exchange(session))))
            << "seed " << seed;
    }
}

TEST_F(MetaDifferential, StatsCountLikeMemcached) {
    // The counters are running totals, so both servers must enter the session with equal counts.
    SetUp();
    const std::string session =
        "ms a 1\r\n1\r\nms a 1 ME\r\n1\r\nmg a v\r\nmg b v\r\nmg a T10\r\nmg b T10\r\nmg c N10\r\nmd a\r\nmd a\r\n"
        "ms n 1\r\n1\r\nma n\r\nma x\r\nma n MD\r\nma x MD\r\nma x N0\r\nms n 1 C999999999\r\n2\r\n"
        "ms y 1 C999999999\r\n2\r\nmd n I\r\nme n\r\nmn\r\n";
    // These counters follow from the requests alone; others in stats, such as uptime, would differ
    // between any two processes.
    const std::vector<std::string> counters = {"cmd_get",     "cmd_set",     "cmd_touch",     "get_hits",
                                               "get_misses",  "delete_hits", "delete_misses", "incr_hits",
                                               "incr_misses", "decr_hits",   "decr_misses",   "cas_hits",
                                               "cas_misses",  "cas_badval",  "touch_hits",    "touch_misses"};
    std::string answers[2];
    for (int i = 0; i < 2; ++i) {
        TextClient c(ports()[size_t(i)]);
        // The replies are dropped here, and stats is asked only after the whole session has been
        // exchanged.
        c.exchange(session);
        answers[i] = stat_values(c.exchange("stats\r\n"), counters);
    }
    EXPECT_EQ(answers[1], answers[0]);
}

}  // namespace
}  // namespace tolve::test

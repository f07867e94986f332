// The meta commands' flag parser: the bytes memcached 1.6 accepts and
// refuses, and the error it answers first when a line has several faults.
#include "commands/mc_meta_flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/base64.h"

namespace {

using namespace tolve;

struct parsed {
    std::string error;
    meta_flags flags;
};

parsed parse(std::string_view key, const std::vector<std::string_view> &tokens) {
    static std::vector<std::string_view> keep;  // the parse borrows the tokens
    keep = tokens;
    parsed p;
    p.error = std::string(parse_meta_flags(key, keep, p.flags));
    return p;
}

TEST(MetaFlags, ErrorsAndWhichOneWins) {
    struct row {
        std::vector<std::string_view> tokens;
        std::string_view error;
    };
    const row rows[] = {
        {{"v", "k", "s", "t", "c", "f", "h", "l", "u", "q", "O1", "P", "L"}, ""},
        {{"x"}, kErrMetaInvalidFlag},
        {{"E5"}, kErrMetaInvalidFlag},
        {{"S3"}, kErrMetaInvalidFlag},
        {{"5"}, kErrMetaInvalidFlag},
        {{"v", "v"}, kErrMetaDuplicateFlag},
        {{"v", "v7"}, kErrMetaDuplicateFlag},  // only the first character names a flag
        {{"\x7f"}, kErrMetaDuplicateFlag},     // memcached's table stops below 127
        {{"\xc3"}, kErrMetaDuplicateFlag},
        {{"T"}, kErrMetaBadToken},
        {{"Tabc"}, kErrMetaBadToken},
        {{"N"}, kErrMetaBadToken},
        {{"R5x"}, kErrMetaBadToken},
        {{"Cx"}, kErrMetaBadToken},
        {{"C-1"}, kErrMetaBadToken},
        {{"F"}, kErrMetaBadLine},
        {{"F-1"}, kErrMetaBadLine},
        {{"M"}, kErrMetaModeLength},
        {{"MEE"}, kErrMetaModeLength},
        {{"Jx"}, kErrMetaBadInitial},
        {{"D-1"}, kErrMetaBadDelta},
        // A bad token lets the parse go on: the last such error is answered,
        // but an unknown or repeated flag ends it at once.
        {{"Tx", "Dx"}, kErrMetaBadDelta},
        {{"Tx", "Fx"}, kErrMetaBadToken},
        {{"Fx", "Tx"}, kErrMetaBadToken},
        {{"Tx", "x"}, kErrMetaInvalidFlag},
        {{"MX", "Tx"}, kErrMetaBadToken},
    };
    for (const row &r : rows) {
        std::string trace;
        for (auto t : r.tokens) trace += std::string(t) + " ";
        EXPECT_EQ(parse("foo", r.tokens).error, r.error) << trace;
    }
}

TEST(MetaFlags, ValuesAndTheOrderKept) {
    const parsed p = parse(
        "foo", {"T30", "N-1", "R5", "C99", "F7", "MA", "J3", "D18446744073709551615", "k", "q", "I", "v", "u", "Oab"});
    ASSERT_EQ(p.error, "");
    const meta_flags &f = p.flags;
    EXPECT_TRUE(f.has_ttl && f.vivify && f.recache && f.has_cas && f.quiet && f.invalidate && f.value && f.no_bump);
    EXPECT_EQ(f.ttl, 30);
    EXPECT_EQ(f.vivify_ttl, -1);
    EXPECT_EQ(f.recache_ttl, 5);
    EXPECT_EQ(f.cas, 99u);
    EXPECT_EQ(f.client_flags, 7u);
    EXPECT_EQ(f.mode, 'A');
    EXPECT_EQ(f.initial, 3u);
    EXPECT_EQ(f.delta, UINT64_MAX);
    ASSERT_EQ(f.tokens.size(), 14u);
    EXPECT_EQ(f.tokens[13], "Oab");
    EXPECT_EQ(f.key, "foo");

    const parsed plain = parse("foo", {});
    EXPECT_EQ(plain.flags.delta, 1u);  // ma counts by one unless told
    EXPECT_FALSE(plain.flags.has_ttl || plain.flags.has_cas || plain.flags.base64_key);
}

TEST(MetaFlags, Base64Key) {
    const parsed ok = parse("AAEC", {"b", "k"});
    EXPECT_EQ(ok.error, "");
    EXPECT_TRUE(ok.flags.base64_key);
    EXPECT_EQ(ok.flags.key, std::string("\0\1\2", 3));
    EXPECT_EQ(parse("Zm9", {"b"}).error, kErrMetaBadKey);
    EXPECT_EQ(parse("Zm9", {"b", "Tx"}).error, kErrMetaBadToken);
}

}  // namespace

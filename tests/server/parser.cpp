// The request parser on its own: tables of buffers with the status, the
// bytes consumed and the arguments each one yields. No socket, no client,
// no keyspace.
#include "server/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tolve;
using namespace std::string_literals;

namespace {

const char *status_name(parse_status s) {
    switch (s) {
        case parse_status::need_more:
            return "need_more";
        case parse_status::complete:
            return "complete";
        case parse_status::malformed:
            return "malformed";
        case parse_status::too_large:
            return "too_large";
        case parse_status::discard:
            return "discard";
    }
    return "?";
}

struct Case {
    std::string bytes;
    parse_status status;
    size_t consumed = 0;                 // when complete
    std::vector<std::string> args = {};  // when complete
};

std::vector<std::string> copies(const std::vector<std::string_view> &views) {
    return std::vector<std::string>(views.begin(), views.end());
}

// The parser must read nothing beyond the view: each case is parsed from an
// exact-size heap copy, so a read past its end shows under AddressSanitizer.
template <typename Parse>
void check_cases(const std::vector<Case> &cases, Parse parse) {
    for (const Case &c : cases) {
        const std::vector<char> exact(c.bytes.begin(), c.bytes.end());
        const std::string_view buf(exact.data(), exact.size());
        std::vector<std::string_view> args;
        const parse_result r = parse(buf, args);
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_STREQ(status_name(r.status), status_name(c.status));
        if (c.status != parse_status::complete) continue;
        EXPECT_EQ(r.consumed, c.consumed);
        EXPECT_EQ(copies(args), c.args);
        for (std::string_view a : args) {
            EXPECT_GE(a.data(), buf.data());
            EXPECT_LE(a.data() + a.size(), buf.data() + buf.size());
        }
    }
}

}  // namespace

TEST(ParseMultibulk, CompleteRequests) {
    check_cases(
        {
            {"*1\r\n$4\r\nPING\r\n", parse_status::complete, 14, {"PING"}},
            // Only the first of two pipelined requests.
            {"*1\r\n$4\r\nPING\r\n*1\r\n$4\r\nPING\r\n", parse_status::complete, 14, {"PING"}},
            {"*2\r\n$3\r\nGET\r\n$0\r\n\r\n", parse_status::complete, 19, {"GET", ""}},
            // Arguments are taken by their length: line ends and NUL bytes inside them stay.
            {"*2\r\n$3\r\nSET\r\n$5\r\na\r\n\0b\r\n"s, parse_status::complete, 24, {"SET", "a\r\n\0b"s}},
            // The two bytes after an argument are skipped without a look.
            {"*1\r\n$4\r\nPINGxy", parse_status::complete, 14, {"PING"}},
            // Header numbers read as strtol reads them: sign, blanks, digits up to a non-digit.
            {"*+1\r\n$4\r\nPING\r\n", parse_status::complete, 15, {"PING"}},
            {"* 1\r\n$4x\r\nPING\r\n", parse_status::complete, 16, {"PING"}},
            {"*1\r\n$004\r\nPING\r\n", parse_status::complete, 16, {"PING"}},
            {"*1\r\n$\r\n4\r\nPING\r\n", parse_status::complete, 9, {""}},
        },
        [](std::string_view buf, std::vector<std::string_view> &args) { return parse_multibulk(buf, args); });
}

TEST(ParseMultibulk, PartialRequestsNeedMore) {
    const std::string whole = "*2\r\n$4\r\nECHO\r\n$3\r\nabc\r\n";
    std::vector<Case> cases;
    for (size_t n = 1; n < whole.size(); ++n) cases.push_back({whole.substr(0, n), parse_status::need_more});
    // A '\r' not followed by '\n' does not end a header line yet.
    cases.push_back({"*1\rx", parse_status::need_more});
    check_cases(cases,
                [](std::string_view buf, std::vector<std::string_view> &args) { return parse_multibulk(buf, args); });
}

TEST(ParseMultibulk, NeedNamesTheBytesThatCouldFinishTheRequest) {
    std::vector<std::string_view> args;
    // Waiting for an argument's bytes: the whole request's size is known.
    EXPECT_EQ(parse_multibulk("*2\r\n$4\r\nECHO\r\n$5\r\nhe", args).need, 25u);
    EXPECT_EQ(parse_multibulk("*1\r\n$4\r\nPING\r", args).need, 14u);
    // Waiting for a header line: nothing is known yet.
    EXPECT_EQ(parse_multibulk("*2\r\n$4\r\nECHO\r\n$5", args).need, 0u);
    EXPECT_EQ(parse_multibulk("*2", args).need, 0u);
}

TEST(ParseMultibulk, MalformedDiscardedAndTooLarge) {
    check_cases(
        {
            {"*2\r\n$3\r\nGET\r\n+x\r\n", parse_status::malformed},  // an item without '$'
            {"*1\r\n:1\r\n", parse_status::malformed},
            {"*1\r\n$-1\r\n", parse_status::malformed},  // negative length
            {"*0\r\n", parse_status::discard},
            {"*-3\r\nPING\r\n", parse_status::discard},
            {"*x\r\n", parse_status::discard},
            // A header's number is read from its own line only, never from
            // the lines after it: the outcome must not depend on whether
            // those had arrived yet.
            {"*\r\n 1\r\n$4\r\nPING\r\n", parse_status::discard},
            {"*1048577\r\n", parse_status::too_large},
            {"*99999999999999999999999\r\n", parse_status::too_large},  // saturates
            {"*1\r\n$536870913\r\n", parse_status::too_large},          // refused before its data arrives
            // A header line past 64 KiB without its end is refused, not awaited.
            {"*" + std::string(70000, '1'), parse_status::too_large},
            {"*1\r\n$" + std::string(70000, '1'), parse_status::too_large},
            {"*" + std::string(60000, '1'), parse_status::need_more},
        },
        [](std::string_view buf, std::vector<std::string_view> &args) { return parse_multibulk(buf, args); });
}

TEST(ParseMultibulk, LimitsAreTheCallers) {
    parse_limits small;
    small.max_args = 2;
    small.max_arg_len = 3;
    small.max_header_line = 4;
    check_cases(
        {
            {"*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", parse_status::complete, 20, {"GET", "k"}},
            {"*3\r\n", parse_status::too_large},
            {"*1\r\n$4\r\n", parse_status::too_large},
            {"*123456", parse_status::too_large},
            {"*12\r\n", parse_status::too_large},  // counted before the line is checked for its length
            // A '\r' not followed by '\n' never ends the line: it is refused
            // by its length, not awaited.
            {"*1\rxxxx", parse_status::too_large},
            {"*1\rx", parse_status::need_more},
        },
        [&](std::string_view buf, std::vector<std::string_view> &args) { return parse_multibulk(buf, args, small); });
    small.max_inline_line = 6;
    check_cases(
        {
            {"a b\r\n", parse_status::complete, 5, {"a", "b"}},
            {"a b c\r\n", parse_status::too_large},     // more tokens than arguments allowed
            {"ECHO abc\r\n", parse_status::too_large},  // a line too long, ended
            {"ECHO abcd", parse_status::too_large},     // ... or not ended yet
            {"ECHO a", parse_status::need_more},        // its end may still come in time
        },
        [&](std::string_view buf, std::vector<std::string_view> &tokens) { return parse_inline(buf, tokens, small); });
}

TEST(ParseInline, LinesAndTokens) {
    std::string many;
    std::vector<std::string> first64;
    for (int i = 0; i < 70; ++i) {
        many += "t" + std::to_string(i) + " ";
        if (i < 64) first64.push_back("t" + std::to_string(i));
    }
    check_cases(
        {
            {"PING\r\n", parse_status::complete, 6, {"PING"}},
            {"PING\n", parse_status::complete, 5, {"PING"}},
            {"   \r\n", parse_status::complete, 5, {}},  // consumed without a request
            {"\n", parse_status::complete, 1, {}},
            // Split at spaces only: runs of spaces are one separator; quotes and tabs are bytes.
            {"SET k  \"hello world\"\r\n", parse_status::complete, 22, {"SET", "k", "\"hello", "world\""}},
            {"a\tb\r\n", parse_status::complete, 5, {"a\tb"}},
            // The first "\r\n" anywhere ends the line, even after a bare '\n'.
            {"ECHO a\nECHO b\r\n", parse_status::complete, 15, {"ECHO", "a\nECHO", "b"}},
            {"ECHO a\nECHO b\n", parse_status::complete, 7, {"ECHO", "a"}},
            // A NUL byte ends the line's text; the whole line is consumed.
            {"GET a\0b c\r\n"s, parse_status::complete, 11, {"GET", "a"}},
            {many + "\r\n", parse_status::complete, many.size() + 2, first64},
            {"PING", parse_status::need_more},
            {"PING\r", parse_status::need_more},
            {"", parse_status::need_more},
        },
        [](std::string_view buf, std::vector<std::string_view> &tokens) { return parse_inline(buf, tokens); });
}

TEST(ParseInline, ScanHintsSkipWhatWasSearchedBefore) {
    std::vector<std::string_view> tokens;
    inline_scan scan;
    EXPECT_EQ(parse_inline("SET k v", tokens, scan).status, parse_status::need_more);
    EXPECT_EQ(scan.newline_free, 7u);
    // The next arrival is searched from where the last search ended.
    EXPECT_EQ(parse_inline("SET k v\n", tokens, scan).consumed, 8u);
    // It learnt that the buffer holds no "\r\n": the next line, cut from
    // the same buffer, is not searched for one again.
    EXPECT_TRUE(scan.crlf_free);
}

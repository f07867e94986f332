// The strict number parsers every command uses.
#include <gtest/gtest.h>

#include <cmath>

#include "server/parser.h"

using namespace tolve;
using namespace std::string_literals;

// Runs tables of strings through parse_strict_ll and parse_strict_float, checking the returned
// bool and the number written. The output starts at a marker value, so a refused text can be shown
// to leave it untouched. The two parsers differ: a leading blank and hex digits pass as a float
// but not as an integer. Both refuse trailing bytes, even those behind an embedded NUL.
TEST(ParseStrictLL, AcceptsSignsDigitsAndLeadingZeros) {
    struct Case {
        std::string text;
        int64_t value;
    };
    // 922337203685477580 is INT64_MAX / 10, where a check made before adding one more digit is
    // tightest. The row of leading zeros shows that the value sets the limit, not the number of
    // digits.
    const Case cases[] = {
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"007", 7},
        {"-0", 0},
        {"0", 0},
        {"922337203685477580", 922337203685477580LL},
        {"-922337203685477580", -922337203685477580LL},
        {"922337203685477581", 922337203685477581LL},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"000000000000000000000000009223372036854775807", INT64_MAX},
    };
    for (const Case &c : cases) {
        int64_t out = 123;
        EXPECT_TRUE(parse_strict_ll(c.text, &out)) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
}

TEST(ParseStrictLL, RejectsEverythingElseAndLeavesTheOutputAlone) {
    // The literal with 4 and 2 is split because \02 would be read as one octal escape. The s
    // suffix covers the joined literal, giving three bytes: 4, NUL, 2.
    const std::string cases[] = {
        "",
        "-",
        "+",
        "4 2",
        "42 ",
        " 42",
        "4.2",
        "0x10",
        "+-1",
        "--1",
        "1e3",
        "abc",
        "9223372036854775808",
        "-9223372036854775809",
        "99999999999999999999",
        "4\0"s
        "2",
        "42\0"s,
    };
    for (const std::string &text : cases) {
        int64_t out = 123;
        EXPECT_FALSE(parse_strict_ll(text, &out)) << text;
        EXPECT_EQ(out, 123) << text;
    }
}

TEST(ParseStrictFloat, AcceptsWhatStrtodReadsWholly) {
    struct Case {
        std::string text;
        double value;
    };
    const Case cases[] = {
        {"1.5", 1.5}, {"-2e3", -2000.0}, {" 7", 7.0}, {"0x10", 16.0}, {"+.5", 0.5}, {"1e308", 1e308},
    };
    for (const Case &c : cases) {
        double out = -1;
        EXPECT_TRUE(parse_strict_float(c.text, &out)) << c.text;
        EXPECT_EQ(out, c.value) << c.text;
    }
}

TEST(ParseStrictFloat, RejectsTrailingBytesInfinityNaNAndOverflow) {
    // strtod stops at a NUL, so the row with 1.5, NUL and 7 passes for a plain 1.5 unless the end
    // is compared with the string's length.
    const std::string cases[] = {"",
                                 "1.5 ",
                                 "abc",
                                 "inf",
                                 "-inf",
                                 "nan",
                                 "1e999",
                                 "-1e999",
                                 "1.5\0"s
                                 "7",
                                 "."};
    for (const std::string &text : cases) {
        double out = -1;
        EXPECT_FALSE(parse_strict_float(text, &out)) << text;
        EXPECT_EQ(out, -1) << text;
    }
}

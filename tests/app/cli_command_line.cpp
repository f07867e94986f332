// tolve-cli's splitting of typed lines into arguments.
#include <gtest/gtest.h>

#include "command_line.h"

using tolve::cli::split_command_line;

// Each row pairs a typed line with the arguments it must give. A blank line succeeds with an empty
// list, which is not the same as the refusal tested below, where the result holds no value.
TEST(CliCommandLine, SplitsLikeAShell) {
    using words = std::vector<std::string>;
    const struct {
        const char *line;
        words expected;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"SET k v", {"SET", "k", "v"}},
        {"  GET\t k  ", {"GET", "k"}},
        {R"(SET q "two words")", {"SET", "q", "two words"}},
        {R"(SET q 'single quoted')", {"SET", "q", "single quoted"}},
        {R"(SET q "")", {"SET", "q", ""}},
        {R"(SET q "a\nb\tc\r\\\"")", {"SET", "q", "a\nb\tc\r\\\""}},
        {R"(SET q "\x41\x7a\x00!")", {"SET", "q", std::string("Az\0!", 4)}},
        {R"(SET q "\xZZ")", {"SET", "q", "xZZ"}},  // not two hex digits: the x stands for itself
        {R"(SET q 'it\'s \\ \n')", {"SET", "q", "it's \\ \\n"}},
        {R"(SET k"v k'v)", {"SET", "k\"v", "k'v"}},  // quotes inside a word are plain characters
    };
    for (const auto &c : cases) {
        std::optional<words> got = split_command_line(c.line);
        // Leaves the test here on a refusal, since reading *got without a value would be
        // undefined.
        ASSERT_TRUE(got.has_value()) << c.line;
        EXPECT_EQ(*got, c.expected) << c.line;
    }
}

// In the third line the backslash makes the last quote part of the text, so that quote is still
// open.
TEST(CliCommandLine, RefusesOpenQuotesAndTextGluedToAClosingQuote) {
    for (const char *line : {R"(SET q "open)", "SET q 'open", R"(SET q "ends in escape\")", R"(SET "a"b)", "SET 'a'b"})
        EXPECT_FALSE(split_command_line(line).has_value()) << line;
}

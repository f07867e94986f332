// tolve-cli's reading of replies (both protocol versions) and how it prints
// them for people and for scripts.
#include <gtest/gtest.h>

#include "reply.h"

using namespace tolve::cli;

namespace {

// For input that holds exactly one reply: the length used is checked along with the status, so
// bytes left over fail the test. The checks are EXPECTs because an ASSERT cannot leave a function
// that returns a value.
reply parse_all(const std::string &bytes) {
    reply r;
    size_t used = 0;
    EXPECT_EQ(parse_reply(bytes, r, used), parse_status::complete) << bytes;
    EXPECT_EQ(used, bytes.size()) << bytes;
    return r;
}

}  // namespace

TEST(CliReply, PrintsEveryKindForPeopleAndForScripts) {
    const struct {
        std::string bytes;
        // Indexes are padded to the widest one and nested lines are indented by their parent's
        // prefix: in the map row, 2# "list" => takes 13 columns with its last space, so the second
        // element starts after 13 spaces. Verbatim text loses its txt: prefix and gets a line end
        // only if it has none.
        std::string people;
        // One line for each leaf, with the nesting flattened. Null prints an empty line, just as
        // an empty string does, while an empty array, map or set prints nothing.
        std::string raw;
    } cases[] = {
        {"+OK\r\n", "OK\n", "OK\n"},
        {"-ERR unknown command 'X'\r\n", "(error) ERR unknown command 'X'\n", "ERR unknown command 'X'\n"},
        {":5\r\n", "(integer) 5\n", "5\n"},
        {":-12\r\n", "(integer) -12\n", "-12\n"},
        {"$5\r\nhello\r\n", "\"hello\"\n", "hello\n"},
        {"$0\r\n\r\n", "\"\"\n", "\n"},
        {"$6\r\na\"b\r\n\x01\r\n", "\"a\\\"b\\r\\n\\x01\"\n", "a\"b\r\n\x01\n"},
        {"$-1\r\n", "(nil)\n", "\n"},
        {"*-1\r\n", "(nil)\n", "\n"},
        {"_\r\n", "(nil)\n", "\n"},
        {"*0\r\n", "(empty array)\n", ""},
        {"*2\r\n$1\r\na\r\n:2\r\n", "1) \"a\"\n2) (integer) 2\n", "a\n2\n"},
        {"*2\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n*1\r\n$1\r\nc\r\n", "1) 1) \"a\"\n   2) \"b\"\n2) 1) \"c\"\n", "a\nb\nc\n"},
        {"*10\r\n:1\r\n:2\r\n:3\r\n:4\r\n:5\r\n:6\r\n:7\r\n:8\r\n*1\r\n:9\r\n*2\r\n:10\r\n:11\r\n",
         " 1) (integer) 1\n 2) (integer) 2\n 3) (integer) 3\n 4) (integer) 4\n 5) (integer) 5\n"
         " 6) (integer) 6\n 7) (integer) 7\n 8) (integer) 8\n 9) 1) (integer) 9\n"
         "10) 1) (integer) 10\n    2) (integer) 11\n",
         "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n"},
        {"%2\r\n$1\r\nf\r\n$1\r\nv\r\n$4\r\nlist\r\n*2\r\n:1\r\n:2\r\n",
         "1# \"f\" => \"v\"\n2# \"list\" => 1) (integer) 1\n             2) (integer) 2\n", "f\nv\nlist\n1\n2\n"},
        {"%0\r\n", "(empty map)\n", ""},
        {"~2\r\n$1\r\nx\r\n$1\r\ny\r\n", "1~ \"x\"\n2~ \"y\"\n", "x\ny\n"},
        {"~0\r\n", "(empty set)\n", ""},
        {">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n", "1) \"message\"\n2) \"ch\"\n3) \"hi\"\n",
         "message\nch\nhi\n"},
        {",3.14\r\n", "(double) 3.14\n", "3.14\n"},
        {",inf\r\n", "(double) inf\n", "inf\n"},
        {"#t\r\n", "(true)\n", "1\n"},
        {"#f\r\n", "(false)\n", "0\n"},
        {"(3492890328409238509324850943850943825024385\r\n",
         "(big number) 3492890328409238509324850943850943825024385\n", "3492890328409238509324850943850943825024385\n"},
        {"=15\r\ntxt:Some string\r\n", "Some string\n", "Some string\n"},
        {"=9\r\ntxt:a\r\nb\n\r\n", "a\r\nb\n", "a\r\nb\n\n"},
        {"!21\r\nSYNTAX invalid syntax\r\n", "(error) SYNTAX invalid syntax\n", "SYNTAX invalid syntax\n"},
        {"|1\r\n+key\r\n+val\r\n:7\r\n", "(integer) 7\n", "7\n"},  // an attribute only annotates
    };
    for (const auto &c : cases) {
        reply r = parse_all(c.bytes);
        EXPECT_EQ(format_for_people(r), c.people) << c.bytes;
        EXPECT_EQ(format_raw(r), c.raw) << c.bytes;
    }
    // Reports (INFO) read as their lines; other replies as for people.
    EXPECT_EQ(format_text(parse_all("$18\r\n# Server\r\nmode:x\r\n\r\n")), "# Server\nmode:x\n");
    // The length of 12 counts the four bytes of txt: as well as the eight of the heading.
    EXPECT_EQ(format_text(parse_all("=12\r\ntxt:# Server\r\n")), "# Server\n");
    EXPECT_EQ(format_text(parse_all("-ERR x\r\n")), "(error) ERR x\n");
    EXPECT_TRUE(is_error(parse_all("-ERR x\r\n")));
    EXPECT_TRUE(is_error(parse_all("!1\r\nx\r\n")));
    // The reply's type decides, not its text.
    EXPECT_FALSE(is_error(parse_all("+ERR is only text here\r\n")));
}

TEST(CliReply, TellsIncompleteFromInvalidAndTakesOneReplyAtATime) {
    const std::string two = "*2\r\n$3\r\nabc\r\n:1\r\n+OK\r\n";
    // Tries each proper prefix of the first reply, from no bytes to 16, so cuts also fall between
    // a CR and its LF.
    for (size_t cut = 0; cut < 17; ++cut) {
        reply r;
        size_t used = 0;
        EXPECT_EQ(parse_reply(std::string_view(two).substr(0, cut), r, used), parse_status::incomplete) << cut;
    }
    reply r;
    size_t used = 0;
    ASSERT_EQ(parse_reply(two, r, used), parse_status::complete);
    // The array takes 4 + 4 + 5 + 4 bytes; the +OK behind it is left for the next call.
    EXPECT_EQ(used, 17u);
    EXPECT_EQ(format_for_people(r), "1) \"abc\"\n2) (integer) 1\n");

    // Deep nesting is refused rather than followed down the stack.
    std::string deep;
    // The nesting is well formed and complete, so depth is the one reason to refuse it.
    for (int i = 0; i < 100; ++i) deep += "*1\r\n";
    deep += ":1\r\n";
    // More bytes could not repair these. In $3 with abcd, for example, the d stands where the CR
    // must be, and =3 is too short for a verbatim prefix.
    const std::string invalid[] = {"?\r\n",  "\r\n",          ":12x\r\n", "$3\r\nabcd\r\n", "$-2\r\n", "*-5\r\n",
                                   "#x\r\n", "=3\r\nabc\r\n", deep};
    for (const std::string &bad : invalid) EXPECT_EQ(parse_reply(bad, r, used), parse_status::invalid) << bad;
    // A count far beyond the bytes held waits for them instead of reserving room.
    EXPECT_EQ(parse_reply("*9223372036854775807\r\n:1\r\n", r, used), parse_status::incomplete);
    // This is 2^62 pairs. Counting keys and values apart doubles it to 2^63, one more than a
    // signed 64-bit number can hold.
    EXPECT_EQ(parse_reply("%4611686018427387904\r\n", r, used), parse_status::incomplete);
}

// Reply writers: the exact bytes of each writer in both protocol versions.
#include "server/reply.h"

#include <gtest/gtest.h>

#include <functional>

#include "server/client.h"

using namespace tolve;

namespace {

// Runs reply writers on the shared buffer s_rb and compares the bytes they leave with literal
// strings, in protocol 2 and in protocol 3. A table row pairs a callable with its two expected
// results; written_by points s_rb at a temporary client of the wanted protocol, runs the callable
// and hands back the text. The other tests cover a missing current client, a separate buffer and a
// flush to a client without a socket. Since s_rb outlives each test, it has to be left empty and
// without a current client.
struct Case {
    const char *what;
    std::function<void()> write;
    std::string proto2;
    std::string proto3;
};

// The client lives only for this call, so current goes back to null before the return; otherwise
// s_rb would keep pointing at a dead stack object. The bytes are copied out before the buffer is
// cleared.
std::string written_by(const std::function<void()> &write, int proto3) {
    client c;
    c.proto3 = proto3;
    s_rb.data.clear();
    s_rb.current = &c;
    write();
    std::string out = s_rb.data;
    s_rb.data.clear();
    s_rb.current = nullptr;
    return out;
}

}  // namespace

TEST(ReplyWriters, BytesInBothProtocols) {
    // Texts with an embedded NUL need an explicit length, as a plain literal would end at the NUL:
    // the bulk view reply is 4 header bytes, 5 payload bytes and 2 closing bytes, so 11. A map
    // header of 2 becomes *4 in protocol 2, where keys and values are counted separately. In
    // protocol 3 a whole float below 1e15 goes out as an integer, so 999999999999999 starts with
    // ':' but 1e15 with ','.
    const Case cases[] = {
        {"int", [] { rb_int(-42); }, ":-42\r\n", ":-42\r\n"},
        {"int max", [] { rb_int(INT64_MAX); }, ":9223372036854775807\r\n", ":9223372036854775807\r\n"},
        {"simple", [] { rb_simple("PONG"); }, "+PONG\r\n", "+PONG\r\n"},
        {"ok", [] { rb_ok(); }, "+OK\r\n", "+OK\r\n"},
        {"error gets ERR", [] { rb_error("syntax error"); }, "-ERR syntax error\r\n", "-ERR syntax error\r\n"},
        {"error with ERR", [] { rb_error("ERR already"); }, "-ERR already\r\n", "-ERR already\r\n"},
        {"wrongtype", [] { rb_error(kErrWrongType); },
         "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n",
         "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
        {"oom", [] { rb_error("OOM no"); }, "-OOM no\r\n", "-OOM no\r\n"},
        {"noauth", [] { rb_error("NOAUTH x"); }, "-NOAUTH x\r\n", "-NOAUTH x\r\n"},
        {"wrongpass", [] { rb_error("WRONGPASS x"); }, "-WRONGPASS x\r\n", "-WRONGPASS x\r\n"},
        {"prefix needs its space", [] { rb_error("ERRx"); }, "-ERR ERRx\r\n", "-ERR ERRx\r\n"},
        // A line break inside the text would end the reply early.
        {"error line breaks", [] { rb_error("unknown command 'a\r\nb\n'"); }, "-ERR unknown command 'a  b '\r\n",
         "-ERR unknown command 'a  b '\r\n"},
        {"status line breaks", [] { rb_simple("x\ry"); }, "+x y\r\n", "+x y\r\n"},
        {"wrong args", [] { rb_wrong_args("get"); }, "-ERR wrong number of arguments for 'get' command\r\n",
         "-ERR wrong number of arguments for 'get' command\r\n"},
        {"bulk", [] { rb_bulk("hello"); }, "$5\r\nhello\r\n", "$5\r\nhello\r\n"},
        {"empty bulk", [] { rb_bulk(""); }, "$0\r\n\r\n", "$0\r\n\r\n"},
        {"bulk view", [] { rb_bulk(std::string_view("a\0b\r\n", 5)); }, std::string("$5\r\na\0b\r\n\r\n", 11),
         std::string("$5\r\na\0b\r\n\r\n", 11)},
        {"null bulk pointer", [] { rb_bulk(static_cast<const char *>(nullptr)); }, "$-1\r\n", "_\r\n"},
        {"bulk_len null flag", [] { rb_bulk_len("x", 1, true); }, "$-1\r\n", "_\r\n"},
        {"bulk_len null pointer", [] { rb_bulk_len(nullptr, 0); }, "$-1\r\n", "_\r\n"},
        {"null", [] { rb_null(); }, "$-1\r\n", "_\r\n"},
        {"null array", [] { rb_null_array(); }, "*-1\r\n", "_\r\n"},
        {"arr hdr", [] { rb_arr_hdr(2); }, "*2\r\n", "*2\r\n"},
        {"set hdr", [] { rb_set_hdr(2); }, "*2\r\n", "~2\r\n"},
        {"map hdr", [] { rb_map_hdr(2); }, "*4\r\n", "%2\r\n"},
        {"push hdr", [] { rb_push_hdr(); }, "*3\r\n", ">3\r\n"},
        {"float 2.5", [] { send_float_reply(2.5); }, "$3\r\n2.5\r\n", ",2.5\r\n"},
        {"float -4", [] { send_float_reply(-4.0); }, "$2\r\n-4\r\n", ":-4\r\n"},
        {"float 3", [] { send_float_reply(3.0); }, "$1\r\n3\r\n", ":3\r\n"},
        {"float 0.1", [] { send_float_reply(0.1); }, "$19\r\n0.10000000000000001\r\n", ",0.10000000000000001\r\n"},
        {"float 1e15", [] { send_float_reply(1e15); }, "$16\r\n1000000000000000\r\n", ",1000000000000000\r\n"},
        {"float just below 1e15", [] { send_float_reply(999999999999999.0); }, "$15\r\n999999999999999\r\n",
         ":999999999999999\r\n"},
        {"float huge", [] { send_float_reply(1e300); }, "$23\r\n1.0000000000000001e+300\r\n",
         ",1.0000000000000001e+300\r\n"},
        {"float -0", [] { send_float_reply(-0.0); }, "$1\r\n0\r\n", ":0\r\n"},
    };
    // The label in the failure message tells which row broke, and EXPECT_EQ lets the remaining
    // rows run.
    for (const Case &c : cases) {
        EXPECT_EQ(written_by(c.write, 0), c.proto2) << c.what;
        EXPECT_EQ(written_by(c.write, 1), c.proto3) << c.what;
    }
}

// Only rb_null tells the versions apart here, since protocol 3 would give "_"; the array header
// reads the same in both.
TEST(ReplyWriters, NoCurrentClientMeansProtocolTwo) {
    s_rb.data.clear();
    s_rb.current = nullptr;
    rb_null();
    rb_arr_hdr(1);
    EXPECT_EQ(s_rb.data, "$-1\r\n*1\r\n");
    s_rb.data.clear();
}

// The length argument decides how much is copied, not a terminator: "ab\0c" adds 4 bytes and the
// empty write none.
TEST(ReplyWriters, PrivateBufferTakesBytesUnchanged) {
    reply_buf buf;
    rb_write(buf, "ab\0c", 4);
    rb_write(buf, "", 0);
    EXPECT_EQ(buf.data, std::string("ab\0c", 4));
}

// Without a socket the reply must be dropped, not parked in pending_out. The flush also has to
// detach the client, because c is a local and current would dangle after the test.
TEST(ReplyWriters, FlushDiscardsTheReplyOfAClosedClient) {
    client c;  // fd -1
    s_rb.current = &c;
    rb_simple("PONG");
    flush_reply(&c);
    EXPECT_TRUE(s_rb.data.empty());
    EXPECT_EQ(s_rb.current, nullptr);
    EXPECT_TRUE(c.pending_out.empty());
}

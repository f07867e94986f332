// process_client_data on a client whose socket is one end of a socket pair:
// what is consumed, what waits, what closes, and how replies are coalesced.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "server/client.h"
#include "server/framing.h"
#include "server/reply.h"
#include "server/state.h"
#include "test_server.h"

using namespace tolve;
using namespace std::string_literals;

namespace {

class Process : public ::testing::Test {
  protected:
    void SetUp() override { connect(); }
    void TearDown() override { disconnect(); }

    // A fresh client record on a fresh socket pair.
    void connect() {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        c = client{};
        c.fd = fds[0];
        peer = fds[1];
        c.inbuf.resize(32768);
        c.inbuf[0] = '\0';
    }
    void disconnect() {
        if (c.fd >= 0) ::close(c.fd);
        ::close(peer);
    }

    // Appends bytes as the loop's receive would and processes them.
    void feed(std::string_view bytes) {
        if (c.inbuf.size() < c.inbuf_len + bytes.size() + 1) c.inbuf.resize(c.inbuf_len + bytes.size() + 1);
        std::memcpy(c.inbuf.data() + c.inbuf_len, bytes.data(), bytes.size());
        c.inbuf_len += bytes.size();
        c.inbuf[c.inbuf_len] = '\0';
        process_client_data(&c);
    }
    std::string held() const { return std::string(c.inbuf.data(), c.inbuf_len); }
    std::string sent() {
        std::string out;
        char buf[4096];
        pollfd p{peer, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
            ssize_t n = ::recv(peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }

    tolve::test::LocalKeyspace keyspace;
    client c;
    int peer = -1;
};

}  // namespace

TEST_F(Process, PipelinedRepliesAreCoalescedUntilTheLoopFlushes) {
    feed("PING\r\n*1\r\n$4\r\nPING\r\nECHO x\n");
    EXPECT_EQ(held(), "");
    EXPECT_EQ(sent(), "");  // nothing sent yet: the replies wait for one send
    EXPECT_EQ(c.pending_out, "+PONG\r\n+PONG\r\n$1\r\nx\r\n");
    ASSERT_TRUE(client_flush_pending(&c));
    EXPECT_EQ(sent(), "+PONG\r\n+PONG\r\n$1\r\nx\r\n");
}

TEST_F(Process, DirectSendsGoAfterThePendingReplies) {
    feed("PING\r\n");
    client_send_direct(&c, ">3\r\n");
    EXPECT_EQ(sent(), "+PONG\r\n>3\r\n");
    EXPECT_TRUE(c.pending_out.empty());
}

TEST_F(Process, IncompleteRequestsStayUntouched) {
    const std::string partials[] = {"*",
                                    "*2",
                                    "*2\r",
                                    "*2\r\n",
                                    "*2\r\n$4",
                                    "*2\r\n$4\r\nECHO\r\n",
                                    "*2\r\n$4\r\nECHO\r\n$3\r\nab",
                                    "*2\r\n$4\r\nECHO\r\n$3\r\nabc\r",
                                    "PING",
                                    "PING\r"};
    for (const std::string &p : partials) {
        c.inbuf_len = 0;
        c.frame_need = 0;
        c.no_newline_until = 0;
        feed(p);
        EXPECT_EQ(held(), p) << p;
        EXPECT_GE(c.fd, 0) << p;
        EXPECT_TRUE(c.pending_out.empty()) << p;
    }
}

TEST_F(Process, CompletedAfterTheRestArrives) {
    feed("*2\r\n$4\r\nECHO\r\n$5\r\nhe");
    EXPECT_GT(c.frame_need, c.inbuf_len);
    feed("llo\r\nPI");
    EXPECT_EQ(held(), "PI");
    EXPECT_EQ(c.pending_out, "$5\r\nhello\r\n");
}

TEST_F(Process, DiscardAndCloseCases) {
    feed("*0\r\nPING\r\n");
    EXPECT_EQ(held(), "");
    EXPECT_TRUE(c.pending_out.empty());
    feed("*-3\r\nPING\r\n");
    EXPECT_EQ(held(), "");
    feed("*1\r\n:1\r\n");
    EXPECT_EQ(c.fd, -1);
    EXPECT_EQ(sent(), "");
}

TEST_F(Process, InlineLineEndsAtTheFirstCrLfAnywhere) {
    // Without a CR LF pair the first LF ends the line; with one, that pair does.
    feed("ECHO a\nECHO b\r\n");
    EXPECT_EQ(c.pending_out, "$6\r\na\nECHO\r\n");
    EXPECT_EQ(held(), "");
}

TEST_F(Process, PipelineOfBareLineFeedLines) {
    std::string burst;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        burst += "ECHO " + std::to_string(i % 10) + "\n";
        expected += "$1\r\n" + std::to_string(i % 10) + "\r\n";
    }
    feed(burst);
    EXPECT_EQ(held(), "");
    EXPECT_EQ(c.pending_out, expected);
}

TEST_F(Process, NulInAnInlineLineEndsIt) {
    feed("ECHO ab\0cd ef\r\n"s);
    EXPECT_EQ(c.pending_out, "$2\r\nab\r\n");
}

TEST_F(Process, QuitSendsItsReplyThenCloses) {
    feed("PING\r\nQUIT\r\nPING\r\n");
    EXPECT_EQ(c.fd, -1);
    EXPECT_EQ(sent(), "+PONG\r\n+OK\r\n");
}

TEST_F(Process, HeaderNumbersReadAsStrtolReadsThem) {
    // A sign or leading blanks, digits up to the first non-digit.
    feed("*+2\r\n$ 4\r\nECHO\r\n$2xyz\r\nab\r\n*1\r\n$04\r\nPING\r\n");
    EXPECT_EQ(held(), "");
    EXPECT_EQ(c.pending_out, "$2\r\nab\r\n+PONG\r\n");
}

namespace {

// A password is set and the client has not authenticated.
class PreAuthProcess : public Process {
  protected:
    void SetUp() override {
        std::snprintf(s_password, sizeof s_password, "%s", "secret");
        Process::SetUp();
    }
    void TearDown() override {
        Process::TearDown();
        s_password[0] = '\0';
    }
};

const std::string kNoAuth = "-NOAUTH Authentication required.\r\n";

std::string inline_words(int n, const std::string &word) {
    std::string line = "ECHO";
    for (int i = 1; i < n; ++i) line += " " + word;
    return line;
}

}  // namespace

// Each request is refused as soon as its header (or the line so far) shows it
// beyond the limits, whatever would follow: the NOAUTH line, then the close.
TEST_F(PreAuthProcess, RequestsBeyondThePreAuthLimitsCloseWithNoAuth) {
    const std::string cases[] = {
        "*17\r\n",                                       // more than 16 arguments
        "*2\r\n$4\r\nAUTH\r\n$16385\r\n",                // an argument over 16 KiB
        "*2\r\n$3\r\nGET\r\n$314572800\r\n",             // the same, far over
        "*1\r\n$" + std::string(16 * 1024 + 3, '1'),     // a length line that does not end
        "*1\r" + std::string(16 * 1024 + 3, 'x'),        // a count line that can never end
        "AUTH " + std::string(16 * 1024, 'x'),           // an inline line over 16 KiB, unfinished
        "AUTH " + std::string(16 * 1024, 'x') + "\r\n",  // ... and finished
        inline_words(17, "x") + "\r\n",                  // more than 16 inline words
    };
    for (const std::string &request : cases) {
        disconnect();
        connect();
        feed(request);
        EXPECT_EQ(sent(), kNoAuth) << request.substr(0, 40);
        EXPECT_EQ(c.fd, -1) << request.substr(0, 40);
    }
}

TEST_F(PreAuthProcess, RequestsWithinTheLimitsGetTheUsualAnswer) {
    std::vector<std::string> widest = {"ECHO"};
    for (int i = 1; i < 16; ++i) widest.push_back(std::string(16 * 1024, 'a'));
    feed(tolve::test::encode_request(widest));
    feed(inline_words(16, "x") + "\r\n");
    feed("ECHO " + std::string(16 * 1024 - 5, 'y') + "\r\n");  // a line of exactly 16 KiB
    EXPECT_EQ(c.pending_out, kNoAuth + kNoAuth + kNoAuth);
    EXPECT_GE(c.fd, 0);
    EXPECT_EQ(held(), "");
}

// AUTH lifts the limits for the requests behind it, also within one burst.
TEST_F(PreAuthProcess, AuthenticatedRequestsKeepTheProtocolLimits) {
    std::vector<std::string> wide = {"ECHO", std::string(20000, 'z')};
    for (int i = 0; i < 20; ++i) wide.push_back("x");
    // The AUTH and the wide request are cut as one pipelined batch.
    feed(tolve::test::encode_request({"AUTH", "secret"}) + tolve::test::encode_request(wide) + "ECHO " +
         std::string(20000, 'w') + "\r\n");
    EXPECT_EQ(c.pending_out,
              "+OK\r\n$20000\r\n" + std::string(20000, 'z') + "\r\n$20000\r\n" + std::string(20000, 'w') + "\r\n");
    EXPECT_GE(c.fd, 0);
}

// Connection commands over the wire, byte for byte.
#include <gtest/gtest.h>

#include <regex>

#include "reply_table.h"
#include "server/registry.h"
#include "test_client.h"
#include "test_server.h"

using namespace tolve::test;

namespace {

// Drives a running server through client connections and compares replies as raw protocol frames,
// mostly in full. Each test starts its own server, so client lists, names and passwords do not
// carry over between tests. run_table sends its rows in order over one connection, and many rows
// rely on what earlier ones did, such as a protocol switch, a login or a name; moving a row can
// change what later rows should expect. Tests about several clients open more connections to the
// same port.
const std::string kHello2 =
    "*8\r\n$6\r\nserver\r\n$5\r\ntolve\r\n$7\r\nversion\r\n$5\r\n1.3.2\r\n$4\r\nmode\r\n$10\r\nstandalone\r\n"
    "$5\r\nproto\r\n:2\r\n";
// The same four fields as the protocol 2 reply, but as a map. A map header counts pairs, so %4
// covers the 8 elements that *8 announces in the flat array. The version string is spelled out in
// both constants and has to change in both.
const std::string kHello3 =
    "%4\r\n$6\r\nserver\r\n$5\r\ntolve\r\n$7\r\nversion\r\n$5\r\n1.3.2\r\n$4\r\nmode\r\n$10\r\nstandalone\r\n"
    "$5\r\nproto\r\n:3\r\n";
// COMMAND COUNT: every entry of the table (read after static initialisation,
// when every family has registered).
std::string command_count() { return integer(static_cast<long long>(tolve::all_commands().size())); }
// One text for an unknown user and for a wrong password, so the reply does not tell which of the
// two was wrong.
const std::string kWrongPass = "-WRONGPASS invalid username-password pair or user is disabled.\r\n";
// The answer to any AUTH attempt on a server started without a password, whether or not a user
// name is given; HELLO with AUTH gives it too.
const std::string kNoPassword = "-ERR Client sent AUTH, but no password is set\r\n";

// The text of a bulk reply.
std::string bulk_text(const std::string &frame) {
    // Skips the length line and drops the closing CRLF. For "$5\r\nhello\r\n" the frame has 11
    // bytes and start is 4, so 11 - 4 - 2 = 5 bytes are returned. The length in the header is not
    // checked.
    size_t start = frame.find("\r\n") + 2;
    return frame.substr(start, frame.size() - start - 2);
}

}  // namespace

// Covers lenient handling as well as errors: extra words to PING and ECHO are ignored, SELECT
// without a number is accepted, and PING cuts its argument at a zero byte, so 5 bytes come back as
// 2.
TEST(ConnectionCommands, WithoutPassword) {
    TestServer server;
    TestClient c(server.port());
    // The HELLO rows depend on their order. A HELLO 3 that fails leaves protocol 2 in force, which
    // the "$-1" for GET shows. HELLO without a version then switches to protocol 3, so a missing
    // name reads "_" until HELLO 2 brings "$-1" back.
    run_table(c, {
                     {{"PING"}, "+PONG\r\n"},
                     {{"PING", "hello"}, "$5\r\nhello\r\n"},
                     {{"PING", "a", "b"}, "$1\r\na\r\n"},
                     {{"PING", std::string("ab\0cd", 5)}, "$2\r\nab\r\n"},
                     {{"ECHO"}, "-ERR wrong number of arguments for 'echo' command\r\n"},
                     {{"ECHO", "x", "y"}, "$1\r\nx\r\n"},
                     {{"AUTH", "pw"}, kNoPassword},
                     {{"AUTH", "default", "pw"}, kNoPassword},
                     {{"AUTH"}, "-ERR wrong number of arguments for 'auth' command\r\n"},
                     {{"AUTH", "a", "b", "c"}, "-ERR wrong number of arguments for 'auth' command\r\n"},
                     {{"SELECT", "0"}, "+OK\r\n"},
                     {{"SELECT"}, "+OK\r\n"},
                     {{"SELECT", "abc"}, "+OK\r\n"},
                     {{"SELECT", "1"}, "-ERR DB index is out of range\r\n"},
                     {{"SELECT", "-1"}, "-ERR DB index is out of range\r\n"},
                     {{"COMMAND", "COUNT"}, command_count()},
                     {{"command", "count"}, command_count()},
                     {{"COMMAND", "DOCS"}, "*0\r\n"},
                     {{"HELLO", "1"}, "-ERR Only DAVU2 and DAVU3 are supported\r\n"},
                     {{"HELLO", "4"}, "-ERR Only DAVU2 and DAVU3 are supported\r\n"},
                     {{"HELLO", "x"}, "-ERR Only DAVU2 and DAVU3 are supported\r\n"},
                     {{"HELLO", "2"}, kHello2},
                     {{"HELLO", "3", "SETNAME"}, "-ERR syntax error\r\n"},
                     {{"HELLO", "3", "FOO"}, "-ERR syntax error\r\n"},
                     {{"HELLO", "3", "AUTH", "default"}, "-ERR syntax error\r\n"},
                     {{"HELLO", "3", "AUTH", "default", "pw"}, kNoPassword},
                     {{"HELLO", "2", "SETNAME", "a b"},
                      "-ERR Client names cannot contain spaces, newlines or special characters.\r\n"},
                     {{"GET", "missing"}, "$-1\r\n"},
                     {{"HELLO"}, kHello3},
                     {{"COMMAND", "DOCS"}, "*0\r\n"},
                     {{"CLIENT", "GETNAME"}, "_\r\n"},
                     {{"HELLO", "2"}, kHello2},
                     {{"CLIENT", "GETNAME"}, "$-1\r\n"},
                     {{"HELLO", "3"}, kHello3},
                     {{"HELLO", "2", "setname", "app"}, kHello2},
                     {{"CLIENT", "GETNAME"}, "$3\r\napp\r\n"},
                 });
}

TEST(ConnectionCommands, ClientNamesAndSubcommands) {
    TestServer server;
    TestClient c(server.port());
    // Names are cut to 255 bytes, and an empty name removes the current one. The last row shows a
    // long error being cut: the text after "-ERR " is limited to 159 bytes, "unknown subcommand '"
    // uses 20 of them, and 139 bytes of the word remain. The closing quote and the HELP hint are
    // lost.
    run_table(
        c, {
               {{"CLIENT", "GETNAME"}, "$-1\r\n"},
               {{"CLIENT", "SETNAME", "my name"},
                "-ERR Client names cannot contain spaces, newlines or special characters.\r\n"},
               {{"CLIENT", "SETNAME", "a\nb"},
                "-ERR Client names cannot contain spaces, newlines or special characters.\r\n"},
               {{"CLIENT", "SETNAME"}, "-ERR wrong number of arguments for 'client|setname' command\r\n"},
               {{"CLIENT", "SETNAME", "app", "ignored"}, "+OK\r\n"},
               {{"client", "getname"}, "$3\r\napp\r\n"},
               {{"CLIENT", "SETNAME", ""}, "+OK\r\n"},
               {{"CLIENT", "GETNAME"}, "$-1\r\n"},
               {{"CLIENT", "SETNAME", std::string(300, 'n')}, "+OK\r\n"},
               {{"CLIENT", "GETNAME"}, bulk(std::string(255, 'n'))},
               {{"CLIENT"}, "-ERR unknown subcommand ''. Try CLIENT HELP.\r\n"},
               {{"CLIENT", "PAUSE", "x"}, "-ERR unknown subcommand 'PAUSE'. Try CLIENT HELP.\r\n"},
               {{"CLIENT", std::string(300, 'z')}, "-ERR unknown subcommand '" + std::string(159 - 20, 'z') + "\r\n"},
           });
    // HELP names only the subcommands that are served.
    std::string expected = "*9\r\n";
    // The order and the wording are part of the expected reply. The *9 above is the number of
    // lines in this list and has to change with it.
    for (const char *line : {"CLIENT ID", "CLIENT INFO", "CLIENT LIST", "CLIENT GETNAME", "CLIENT SETNAME <name>",
                             "CLIENT SETINFO LIB-NAME|LIB-VER <value>", "CLIENT KILL <ip:port>",
                             "CLIENT KILL [ID <id>] [ADDR <ip:port>] [SKIPME yes|no]", "CLIENT HELP"})
        expected += bulk(line);
    EXPECT_EQ(c.cmd({"CLIENT", "HELP"}), expected);
}

// COMMAND describes every entry: name, arity (negative: at least), flag
// words, first key, last key, key step; the same arrays in both protocols.
TEST(ConnectionCommands, CommandDescribesTheTableInBothProtocols) {
    TestServer server;
    TestClient c(server.port());
    // Key positions count from the command word at 0, so 1, 1, 1 means that the first argument is
    // the one key.
    const std::string get = "*6\r\n$3\r\nget\r\n:-2\r\n*1\r\n+readonly\r\n:1\r\n:1\r\n:1\r\n";
    // A last key of -1 means the final word, and a step of 2 skips the values. In MSET a 1 b 2 the
    // keys are at positions 1 and 3.
    const std::string mset = "*6\r\n$4\r\nmset\r\n:-3\r\n*1\r\n+write\r\n:1\r\n:-1\r\n:2\r\n";
    // A last key of -2 stops one word before the end, because the final word of BLPOP is the
    // timeout. In BLPOP a b 0 the keys are a and b.
    const std::string blpop = "*6\r\n$5\r\nblpop\r\n:-3\r\n*2\r\n+write\r\n+blocking\r\n:1\r\n:-2\r\n:1\r\n";
    // A command without keys reports three zeros. The flag list is empty although PING is marked
    // as allowed while subscribed: that flag is not among the words reported for it.
    const std::string ping = "*6\r\n$4\r\nping\r\n:-1\r\n*0\r\n:0\r\n:0\r\n:0\r\n";
    const std::string entries = std::to_string(tolve::all_commands().size());
    // Names are looked up in any case and reported in lower case. An unknown name keeps its place
    // in the answer as a null, so replies still line up with the names asked for.
    run_table(c, {
                     {{"COMMAND", "COUNT"}, ":" + entries + "\r\n"},
                     {{"COMMAND", "INFO", "get"}, "*1\r\n" + get},
                     {{"command", "info", "GET", "nosuch", "MSet", "blpop", "PING"},
                      "*5\r\n" + get + "*-1\r\n" + mset + blpop + ping},
                     {{"COMMAND", "INFO"}, "*0\r\n"},
                     {{"COMMAND", "DOCS"}, "*0\r\n"},
                     {{"COMMAND", "DOCS", "get"}, "*0\r\n"},
                 });
    // COMMAND lists the entries in name order, each as COMMAND INFO gives it.
    const std::string all = c.cmd({"COMMAND"});
    // Ends the test if the start is wrong, and prints just the first 40 bytes, since the whole
    // reply describes the complete table.
    ASSERT_TRUE(all.starts_with("*" + entries + "\r\n*6\r\n$6\r\nappend\r\n")) << all.substr(0, 40);
    // Finding getbit directly after the full get entry checks the name order in the middle of the
    // list, not just at its ends.
    EXPECT_NE(all.find(get + "*6\r\n$6\r\ngetbit\r\n"), std::string::npos);
    // The key positions name the destination only. The source keys follow a count given in the
    // request, which is what movablekeys tells the client.
    EXPECT_TRUE(all.ends_with("*6\r\n$11\r\nzunionstore\r\n:-4\r\n*2\r\n+write\r\n+movablekeys\r\n:1\r\n:1\r\n:1\r\n"));

    // From here a null is "_" instead of "*-1", while the entries must stay byte for byte the
    // same.
    c.cmd({"HELLO", "3"});
    run_table(c, {
                     {{"COMMAND", "COUNT"}, ":" + entries + "\r\n"},
                     {{"COMMAND", "INFO", "get", "nosuch", "blpop"}, "*3\r\n" + get + "_\r\n" + blpop},
                     {{"COMMAND", "DOCS"}, "*0\r\n"},
                 });
    EXPECT_TRUE(c.cmd({"COMMAND"}).starts_with("*" + entries + "\r\n*6\r\n$6\r\nappend\r\n:-3\r\n*1\r\n+write\r\n"));
}

TEST(ConnectionCommands, ClientInfoAndListLines) {
    TestServer server;
    TestClient first(server.port());
    std::string id_reply = first.cmd({"CLIENT", "ID"});
    ASSERT_EQ(id_reply[0], ':');
    // Removes the leading colon and the CRLF: ":12\r\n" has 5 bytes, and the 2 after the colon are
    // the id.
    std::string id = id_reply.substr(1, id_reply.size() - 3);
    std::string info = bulk_text(first.cmd({"CLIENT", "INFO"}));
    // Several numbers follow from the request itself. CLIENT INFO as an array of two bulk strings
    // is 4 + 12 + 10 = 26 bytes, which is qbuf, and its words have 6 + 4 = 10 bytes, which is
    // argv-mem. \\1 demands that laddr repeat addr, and the escaped bar keeps "client|info" from
    // being read as two alternatives.
    const std::regex line(
        "id=" + id +
        " addr=(127\\.0\\.0\\.1:[0-9]+) laddr=\\1 fd=[0-9]+ name= age=0 idle=0 flags=N db=0 sub=0 psub=0 ssub=0 "
        "multi=-1 qbuf=26 qbuf-free=16360 argv-mem=10 multi-mem=0 rbs=1032 rbp=0 obl=0 oll=0 omem=0 "
        "tot-mem=18226 events=r cmd=client\\|info user=default redir=-1 davu=2 lib-name= lib-ver=");
    // regex_match has to cover the whole text, so this also shows that the INFO line has no
    // newline at its end, unlike the lines of CLIENT LIST.
    EXPECT_TRUE(std::regex_match(info, line)) << info;

    TestClient second(server.port());
    second.cmd({"HELLO", "3", "SETNAME", "two"});
    // Leaves a transaction open with nothing queued. That is reported as multi=0, whereas a client
    // outside a transaction has multi=-1.
    second.cmd({"MULTI"});
    std::string list = bulk_text(first.cmd({"CLIENT", "LIST"}));
    size_t newline = list.find('\n');
    ASSERT_NE(newline, std::string::npos);
    // The split relies on the list giving the older connection first. The remainder keeps its
    // final newline, which the last check expects.
    std::string first_line = list.substr(0, newline);
    std::string second_line = list.substr(newline + 1);
    EXPECT_TRUE(first_line.find("id=" + id + " ") == 0) << list;
    // The command is recorded before its handler runs, so the asking client sees its own CLIENT
    // LIST here and not the earlier INFO.
    EXPECT_NE(first_line.find(" cmd=client|list "), std::string::npos) << first_line;
    EXPECT_NE(second_line.find(" name=two "), std::string::npos) << second_line;
    EXPECT_NE(second_line.find(" multi=0 "), std::string::npos) << second_line;
    EXPECT_NE(second_line.find(" cmd=multi "), std::string::npos) << second_line;
    EXPECT_NE(second_line.find(" davu=3 "), std::string::npos) << second_line;
    EXPECT_TRUE(second_line.ends_with("lib-ver=\n")) << second_line;
}

TEST(ConnectionCommands, QuitAnswersThenCloses) {
    TestServer server;
    TestClient c(server.port());
    // Both commands go out in one write, so PING is probably already waiting when QUIT is handled.
    // It must get no answer.
    ASSERT_TRUE(c.send_raw("QUIT\r\nPING\r\n"));
    // Waiting for the close comes first, so that the text compared below is all that the server
    // sent.
    EXPECT_TRUE(c.closed_within(2000));
    EXPECT_EQ(c.received(), "+OK\r\n");
}

TEST(ConnectionCommands, ResetEndsTransactionAndKeepsProtocolAndName) {
    TestServer server;
    TestClient c(server.port());
    // The PING queued before RESET is dropped with the transaction: the EXEC that follows finds no
    // MULTI instead of running it.
    run_table(c, {
                     {{"HELLO", "3", "SETNAME", "keep"}, kHello3},
                     {{"MULTI"}, "+OK\r\n"},
                     {{"PING"}, "+QUEUED\r\n"},
                     {{"RESET"}, "+OK\r\n"},
                     {{"EXEC"}, "-ERR EXEC without MULTI\r\n"},
                     {{"CLIENT", "GETNAME"}, "$4\r\nkeep\r\n"},
                     {{"COMMAND", "DOCS"}, "*0\r\n"},
                 });
}

TEST(ConnectionCommands, WithPassword) {
    TestServer server(ServerOptions{.password = "s3cret"});
    TestClient c(server.port());
    // The near misses show that the comparison covers the full length: one byte short, one byte
    // more, and a trailing zero byte all fail. The user name is case-sensitive. A failed HELLO
    // with AUTH leaves the connection locked out, and a failed AUTH after a good one does not take
    // the login away.
    run_table(c, {
                     {{"GET", "k"}, "-NOAUTH Authentication required.\r\n"},
                     {{"PING"}, "-NOAUTH Authentication required.\r\n"},
                     {{"HELLO", "3"},
                      "-NOAUTH HELLO must be called with the client already authenticated, otherwise the HELLO "
                      "<proto> AUTH <user> <pass> option can be used to authenticate the client and select the "
                      "DAVU protocol version at the same time\r\n"},
                     {{"AUTH", "admin", "s3cret"}, kWrongPass},
                     {{"AUTH", "Default", "s3cret"}, kWrongPass},
                     {{"AUTH", "s3cre"}, kWrongPass},
                     {{"AUTH", "s3cret!"}, kWrongPass},
                     {{"AUTH", std::string("s3cret\0", 7)}, kWrongPass},
                     {{"HELLO", "3", "AUTH", "default", "nope"}, kWrongPass},
                     {{"GET", "k"}, "-NOAUTH Authentication required.\r\n"},
                     {{"AUTH", "s3cret"}, "+OK\r\n"},
                     {{"PING"}, "+PONG\r\n"},
                     {{"AUTH", "wrong"}, kWrongPass},
                     {{"PING"}, "+PONG\r\n"},
                 });
    // Login belongs to the connection, so this new one starts without it although the first client
    // has authenticated.
    TestClient d(server.port());
    run_table(d, {
                     {{"AUTH", "default", "s3cret"}, "+OK\r\n"},
                     {{"PING"}, "+PONG\r\n"},
                 });
    // Protocol, login and name can all be set by one HELLO, which lets a client start without a
    // separate AUTH.
    TestClient e(server.port());
    run_table(e, {
                     {{"HELLO", "3", "AUTH", "default", "s3cret", "SETNAME", "app"}, kHello3},
                     {{"CLIENT", "GETNAME"}, "$3\r\napp\r\n"},
                 });
    TestClient f(server.port());
    // QUIT works without a login, so a client that does not know the password can still leave
    // properly.
    EXPECT_EQ(f.cmd({"QUIT"}), "+OK\r\n");
    EXPECT_TRUE(f.closed_within(2000));
}

TEST(ConnectionCommands, PasswordNeverShows) {
    TestServer server(ServerOptions{.password = "hunter2-secret"});
    TestClient c(server.port());
    // The login is needed for the requests below to be served at all; without it they would stop
    // at the authentication gate.
    ASSERT_EQ(c.cmd({"AUTH", "hunter2-secret"}), "+OK\r\n");
    for (std::vector<std::string> request :
         {std::vector<std::string>{"CLIENT", "LIST"}, {"CLIENT", "INFO"}, {"CONFIG", "GET", "*"}, {"INFO"}}) {
        std::string reply = c.cmd(request);
        // Looks for the first part of the password, so a shortened copy in a reply is found as
        // well.
        EXPECT_EQ(reply.find("hunter2"), std::string::npos) << request[0];
    }
}

namespace {

// The value of one field of a CLIENT INFO line ("addr", "lib-name" ...).
std::string client_field(TestClient &c, const std::string &field) {
    // Asks the server again on each call, so the value is the current one. The call itself becomes
    // the connection's last command.
    const std::string info = c.cmd({"CLIENT", "INFO"});
    // The leading space keeps "addr" from matching inside "laddr". It also means that id, which
    // opens the line and has no space before it, cannot be read this way.
    const size_t at = info.find(" " + field + "=");
    // A distinct text, so that a missing field is not confused with one that is present but empty.
    if (at == std::string::npos) return "(missing)";
    const size_t begin = at + field.size() + 2;
    // The last field has no space after it and ends at the CR of the frame. If the value is empty,
    // begin equals end and the result is an empty string.
    const size_t end = info.find_first_of(" \r", begin);
    return info.substr(begin, end - begin);
}

}  // namespace

TEST(ConnectionCommands, ClientSetinfoShowsInTheClientLines) {
    TestServer server;
    TestClient c(server.port());
    // The reply names the attribute in lower case however the request spelled it.
    const std::string kBadName = "-ERR lib-name cannot contain spaces, newlines or special characters.\r\n";
    run_table(c, {
                     {{"CLIENT", "SETINFO", "LIB-NAME", "mylib"}, kOk},
                     {{"client", "setinfo", "lib-ver", "1.2.3"}, kOk},
                     {{"CLIENT", "SETINFO", "lib-name", "my lib"}, kBadName},
                     {{"CLIENT", "SETINFO", "LIB-VER", "1\n2"},
                      "-ERR lib-ver cannot contain spaces, newlines or special characters.\r\n"},
                     {{"CLIENT", "SETINFO", "LIB-OS", "x"}, kSyntax},
                     {{"CLIENT", "SETINFO", "LIB-NAME"}, wrong_args("client|setinfo")},
                     {{"CLIENT", "SETINFO", "LIB-NAME", "a", "b"}, wrong_args("client|setinfo")},
                 });
    // Both values come from the first two rows, so the refused requests after them changed
    // nothing.
    EXPECT_EQ(client_field(c, "lib-name"), "mylib");
    EXPECT_EQ(client_field(c, "lib-ver"), "1.2.3");
    EXPECT_NE(c.cmd({"CLIENT", "LIST"}).find(" lib-name=mylib lib-ver=1.2.3\n"), std::string::npos);
    // An empty value is accepted and clears the name. The field stays on the line, or the next
    // check would get "(missing)".
    ASSERT_EQ(c.cmd({"CLIENT", "SETINFO", "LIB-NAME", ""}), kOk);
    EXPECT_EQ(client_field(c, "lib-name"), "");
}

TEST(ConnectionCommands, ClientKillForms) {
    TestServer server;
    TestClient c(server.port());
    TestClient by_id(server.port());
    TestClient by_addr(server.port());
    TestClient by_old_form(server.port());
    // The ids and addresses are collected while the connections are still open, because a killed
    // client can no longer be asked.
    const std::string id = std::to_string(int_of(by_id.cmd({"CLIENT", "ID"})));
    const std::string own_id = std::to_string(int_of(c.cmd({"CLIENT", "ID"})));
    const std::string addr = client_field(by_addr, "addr");
    const std::string old_addr = client_field(by_old_form, "addr");
    // The filter form answers with the number of clients killed, so no match is 0 and not an
    // error. The old form with a bare address answers OK or an error. The row with both ID and
    // ADDR names two different connections, so nothing is killed and both can still serve the rows
    // after it.
    run_table(c, {
                     {{"CLIENT", "KILL"}, wrong_args("client|kill")},
                     {{"CLIENT", "KILL", "ID", "0"}, err("client-id should be greater than 0")},
                     {{"CLIENT", "KILL", "ID", "x"}, err("client-id should be greater than 0")},
                     {{"CLIENT", "KILL", "ID", id, "ADDR"}, kSyntax},
                     {{"CLIENT", "KILL", "USER", "default"}, kSyntax},
                     {{"CLIENT", "KILL", "ID", id, "SKIPME", "maybe"}, kSyntax},
                     {{"CLIENT", "KILL", "1.2.3.4:5"}, err("No such client")},
                     {{"CLIENT", "KILL", "ID", "999999"}, integer(0)},
                     {{"CLIENT", "KILL", "ID", id, "ADDR", addr}, integer(0)},  // every filter must match
                     {{"CLIENT", "KILL", "ID", id}, integer(1)},
                     {{"CLIENT", "KILL", "ID", id}, integer(0)},
                     {{"client", "kill", "addr", addr}, integer(1)},
                     {{"CLIENT", "KILL", old_addr}, kOk},
                     {{"CLIENT", "KILL", "ID", own_id}, integer(0)},  // SKIPME yes unless told
                 });
    // The replies above show that the server chose these clients; waiting here shows that their
    // sockets are closed too.
    EXPECT_TRUE(by_id.closed_within(5000));
    EXPECT_TRUE(by_addr.closed_within(5000));
    EXPECT_TRUE(by_old_form.closed_within(5000));
    // The asking connection gets its answer, then is closed.
    EXPECT_EQ(c.cmd({"CLIENT", "KILL", "ID", own_id, "SKIPME", "no"}), integer(1));
    EXPECT_TRUE(c.closed_within(5000));
    // A new connection shows that the server still accepts and serves clients after one of them
    // ended itself.
    TestClient last(server.port());
    EXPECT_EQ(last.cmd({"PING"}), "+PONG\r\n");
}

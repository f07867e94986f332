// tolve-cli as its users run it: one-shot commands, lines from a script,
// bulk loading with --pipe, passwords, and the interactive mode in a real
// terminal (tmux).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "eventually.h"
#include "test_files.h"
#include "test_process.h"
#include "test_server.h"

using namespace tolve::test;

namespace {

// Runs the built command line client as a child process and checks its two output streams and its
// exit status. Most tests start a server of their own and go through run_cli, which returns once
// the client has ended. The statuses checked are 0 for success, 1 for an error reply, a bad line,
// a refused password or a failed connection, and 2 for an unknown option. The interactive test
// instead keeps the client alive inside tmux, types into it and polls the screen.
std::string cli() { return built_program("tolve-cli"); }

// Puts the program and port ahead of args, so {"GET", "k"} on port 7000 runs as "-p 7000 GET k".
// With empty args the client gets no command and takes its lines from options.input.
process_result run_cli(int port, std::vector<std::string> args, const process_options &options = {}) {
    args.insert(args.begin(), {cli(), "-p", std::to_string(port)});
    return run_process(args, options);
}

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (!std::filesystem::exists(cli())) GTEST_SKIP() << "tolve-cli not built";
    }
};

}  // namespace

TEST_F(Cli, OneShotPrintsRepliesForPeopleOrScriptsAndFailsOnErrors) {
    TestServer server;
    // The rows share one server and run in order: GET and INCR need the k set first, and LRANGE
    // needs the list pushed before it. A null reply is no failure and keeps status 0. With --raw
    // the line break inside "b\nc" is printed as it is, so two elements fill three lines. After
    // "--", -p is an argument of ECHO and no option.
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"SET", "k", "two words"}, "OK\n", 0},
        {{"GET", "k"}, "\"two words\"\n", 0},
        {{"GET", "missing"}, "(nil)\n", 0},
        {{"INCR", "k"}, "(error) ERR value is not an integer or out of range\n", 1},
        {{"BOGUS"}, "(error) ERR unknown command 'BOGUS'\n", 1},
        {{"RPUSH", "l", "a", "b\nc"}, "(integer) 2\n", 0},
        {{"LRANGE", "l", "0", "-1"}, "1) \"a\"\n2) \"b\\nc\"\n", 0},
        {{"--raw", "LRANGE", "l", "0", "-1"}, "a\nb\nc\n", 0},
        {{"--raw", "GET", "missing"}, "\n", 0},
        {{"LRANGE", "missing", "0", "-1"}, "(empty array)\n", 0},
        {{"HSET", "h", "f", "v"}, "(integer) 1\n", 0},
        {{"--proto", "3", "HGETALL", "h"}, "1# \"f\" => \"v\"\n", 0},
        {{"--proto=3", "GET", "missing"}, "(nil)\n", 0},
        {{"--", "ECHO", "-p"}, "\"-p\"\n", 0},
    };
    for (const auto &c : cases) {
        process_result r = run_cli(server.port(), c.args);
        EXPECT_EQ(r.out, c.out) << c.args.back() << r.err;
        EXPECT_EQ(r.status, c.status) << c.args.back();
    }
}

TEST_F(Cli, PasswordComesFromTheEnvironmentOrAFileNeverFromArguments) {
    TestServer server({.password = "s3cret"});
    TempDir dir;
    std::string file = dir.file("pw");
    // The line end is not part of the password, or the login below would fail.
    write_file(file, "s3cret\n");
    process_result from_env = run_cli(server.port(), {"PING"}, {.env = {"TOLVE_PASSWORD=s3cret"}});
    EXPECT_EQ(from_env.out, "PONG\n");
    EXPECT_EQ(from_env.status, 0);
    // The variable holds a wrong password on purpose: PONG proves that the file wins over it.
    process_result from_file =
        run_cli(server.port(), {"--password-file", file, "PING"}, {.env = {"TOLVE_PASSWORD=wrong"}});
    EXPECT_EQ(from_file.out, "PONG\n");
    process_result wrong = run_cli(server.port(), {"PING"}, {.env = {"TOLVE_PASSWORD=wrong"}});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "AUTH failed: WRONGPASS invalid username-password pair or user is disabled.\n");
    process_result none = run_cli(server.port(), {"PING"}, {.env = {"TOLVE_PASSWORD="}});
    EXPECT_EQ(none.out, "(error) NOAUTH Authentication required.\n");
    EXPECT_EQ(none.status, 1);
    process_result flag = run_cli(server.port(), {"-a", "s3cret", "PING"});
    EXPECT_EQ(flag.status, 2);
    // Only the start is compared, so further text may follow the first line.
    EXPECT_EQ(flag.err.rfind("tolve-cli: unknown option -a\n", 0), 0u) << flag.err;
}

TEST_F(Cli, ConnectionFailureNamesTheAddressAndCause) {
    int port = pick_free_port();
    process_result r = run_cli(port, {"PING"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused\n");
}

TEST_F(Cli, LinesFromAScriptAreSplitLikeAShell) {
    TestServer server;
    // The blank line gives neither reply nor error. The unclosed quote is reported on standard
    // error, and the GET after it still runs, so one bad line does not end the script but does
    // turn the final status into 1.
    process_result r = run_cli(server.port(), {}, {.input = "SET a \"x y\"\n\nGET a\nSET b 'open\nGET 'a'\n"});
    EXPECT_EQ(r.out, "OK\n\"x y\"\n\"x y\"\n");
    EXPECT_EQ(r.err, "Invalid argument(s): unbalanced quotes\n");
    EXPECT_EQ(r.status, 1);
}

// Enough data in both directions that a client which wrote everything
// before reading would stall against the server's own sends.
TEST_F(Cli, PipeLoadsInBulkAndCountsRepliesAndErrors) {
    TestServer server;
    // With 2048 byte values this makes about 6 MB to send and as much again to read back.
    constexpr int kKeys = 3000;
    const std::string value(2048, 'v');
    std::string input;
    // The key length is the digits of i plus 2 for "k:", so 42 gives $4 and k:42.
    for (int i = 0; i < kKeys; ++i)
        input += "*3\r\n$3\r\nSET\r\n$" + std::to_string(std::to_string(i).size() + 2) + "\r\nk:" + std::to_string(i) +
                 "\r\n$2048\r\n" + value + "\r\n";
    for (int i = 0; i < kKeys; ++i) input += "GET k:" + std::to_string(i) + "\r\n";
    input += "INCR k:1\r\nDBSIZE";  // one error, and a last inline line without its line end
    process_result r = run_cli(server.port(), {"--pipe"}, {.input = input});
    // An error is a reply too: 3000 SET, 3000 GET, INCR and DBSIZE make 6002.
    EXPECT_EQ(r.out, "errors: 1, replies: " + std::to_string(2 * kKeys + 2) + "\n");
    EXPECT_EQ(r.err, "ERR value is not an integer or out of range\n");
    EXPECT_EQ(r.status, 1);
    TestClient c(server.port());
    EXPECT_EQ(c.cmd({"DBSIZE"}), ":" + std::to_string(kKeys) + "\r\n");

    process_result clean = run_cli(server.port(), {"--pipe"}, {.input = "SET x 1\r\n"});
    EXPECT_EQ(clean.out, "errors: 0, replies: 1\n");
    EXPECT_EQ(clean.status, 0);
}

namespace {

// Every look at the screen runs tmux once; a few looks a second are enough.
constexpr std::chrono::milliseconds kScreenPollInterval{50};

// A tmux server of the test's own (private socket), driving one session.
class terminal {
  public:
    terminal(std::string tmux, std::string socket) : tmux_(std::move(tmux)), socket_(std::move(socket)) {}
    // The tmux server runs in the background and outlives the command that started it, so it is
    // stopped here, also when a failed assertion leaves the test early.
    ~terminal() { run({"kill-server"}); }

    process_result run(std::vector<std::string> args) {
        args.insert(args.begin(), {tmux_, "-S", socket_});
        return run_process(args, {.timeout_s = 20});
    }
    // With -l the text is sent letter by letter and never read as a key name; press leaves it out
    // so that "Enter" means the key.
    void type(const std::string &text) { run({"send-keys", "-t", "cli", "-l", text}); }
    void press(const std::string &key) { run({"send-keys", "-t", "cli", key}); }
    std::string screen() { return run({"capture-pane", "-p", "-t", "cli"}).out; }
    // Polls the screen until it shows `count` copies of text (deadline 10 s).
    bool shows(const std::string &text, int count = 1) {
        const auto seen_enough = [&] {
            // One capture serves the whole count, so all copies are found on the same picture of
            // the screen.
            const std::string s = screen();
            int seen = 0;
            for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++seen;
            return seen >= count;
        };
        return eventually(seen_enough, std::chrono::seconds(10), kScreenPollInterval);
    }

  private:
    std::string tmux_, socket_;
};

}  // namespace

TEST_F(Cli, InteractiveSessionInARealTerminal) {
    std::string tmux = find_on_path("tmux");
    if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";
    TestServer server;
    TempDir home;
    // Declared after server and home and so destroyed before them: tmux is killed before either
    // goes away.
    terminal t(tmux, home.file("tmux.sock"));
    const std::string prompt = "127.0.0.1:" + std::to_string(server.port()) + ">";
    // HOME points into the temporary directory, so the client's history file lands there and not
    // in the user's own home.
    process_result started = t.run({"new-session", "-d", "-s", "cli", "-x", "100", "-y", "30", "env",
                                    "HOME=" + home.path(), "TERM=xterm", cli(), "-p", std::to_string(server.port())});
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(t.shows(prompt)) << t.screen();
    t.type("SET greeting \"hello world\"");
    t.press("Enter");
    ASSERT_TRUE(t.shows("\nOK")) << t.screen();
    t.type("RPUSH letters a 'b c'");
    t.press("Enter");
    ASSERT_TRUE(t.shows("(integer) 2")) << t.screen();
    t.type("LRANGE letters 0 -1");
    t.press("Enter");
    // The command was typed with single quotes, so its echo cannot match this double quoted form.
    ASSERT_TRUE(t.shows("2) \"b c\"")) << t.screen();
    t.type("GET greeting");
    t.press("Enter");
    ASSERT_TRUE(t.shows("\"hello world\"")) << t.screen();
#ifdef TOLVE_CLI_LINE_EDITING
    // History: the up arrow brings back the last line.
    t.press("Up");
    t.press("Enter");
    EXPECT_TRUE(t.shows("\"hello world\"", 2)) << t.screen();
#endif
    // The session as it looked, kept beside the test binary.
    std::string session = t.screen();
    // Drops the empty rows below the last text; on a blank screen npos + 1 is 0 and everything
    // goes.
    session.erase(session.find_last_not_of('\n') + 1);
    write_file((std::filesystem::read_symlink("/proc/self/exe").parent_path() / "cli_session.txt").string(),
               session + "\n");
    t.type("quit");
    t.press("Enter");
    // The client is the session's only program, so the session closes with it and has-session then
    // fails.
    const auto session_ended = [&] { return t.run({"has-session", "-t", "cli"}).status != 0; };
    EXPECT_TRUE(eventually(session_ended, std::chrono::seconds(10), kScreenPollInterval))
        << "quit did not end the session";
#ifdef TOLVE_CLI_LINE_EDITING
    // Read after the wait for the session's end, so a history saved on the way out is seen too.
    std::string history = read_file(home.file(".tolve_cli_history"));
    EXPECT_NE(history.find("GET\\040greeting"), std::string::npos) << history;  // libedit's encoding
    // Masks out the one bit: mode 0600 passes, 0640 does not.
    EXPECT_EQ(
        std::filesystem::status(home.file(".tolve_cli_history")).permissions() & std::filesystem::perms::group_read,
        std::filesystem::perms::none);
#endif
}

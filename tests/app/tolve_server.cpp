// The tolve-server host program: flags, the listening line, the password
// from the environment or a file, and a clean exit on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "eventually.h"
#include "test_client.h"
#include "test_process.h"
#include "test_server.h"

using namespace tolve::test;

namespace {

// Used both to see whether the program exists and as the first argument; execve() does not search
// PATH, so it has to be a path.
std::string program_path() { return built_program("tolve-server"); }

// A running program with its output on a pipe. The constructor starts it, the readers collect its
// output in text, and wait_exit() reaps it. Whatever has not been reaped by then is killed by the
// destructor, so a test that fails early leaves no server holding its port.
struct Child {
    pid_t pid = -1;
    // Both streams share one pipe, so their lines arrive in the order they were written.
    int out = -1;  // the program's standard output and error
    // Everything read so far. One read can take in more than the first line, and the rest stays
    // here for later checks.
    std::string text;

    // args[0] is the path of the program. env is its whole environment, not an addition to the
    // test's own, so an empty list also keeps out a TOLVE_PASSWORD set in the calling shell.
    Child(const std::vector<std::string> &args, const std::vector<std::string> &env) {
        int pipefd[2];
        // Both pid and out stay -1, and the destructor then has nothing to clean up.
        if (::pipe(pipefd) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pipefd[1], 1);
            ::dup2(pipefd[1], 2);
            ::close(pipefd[0]);
            // execve() wants arrays of pointers that end in a null pointer. The pointers borrow
            // the strings of args and env, which live until the call replaces the process.
            std::vector<char *> argv;
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char *> envp;
            for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(pipefd[1]);
        // The parent has closed its copy of the write end. If it were still open, read() would not
        // report the end of the output after the program exits.
        out = pipefd[0];
    }
    ~Child() {
        // The test for a positive pid matters: kill() with -1 would signal every process the user
        // may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // Reads output until it holds a line end or time runs out.
    std::string first_line(int timeout_ms) {
        char buf[512];
        // A line end already in text stops the loop at once, so a second call returns the same
        // line without reading.
        while (text.find('\n') == std::string::npos) {
            pollfd p{out, POLLIN, 0};
            // The timeout bounds each wait for more output, not the whole call.
            if (::poll(&p, 1, timeout_ms) <= 0) break;
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
        // Without a line end this returns all the text there is, so a failed comparison shows what
        // the program did print.
        return text.substr(0, text.find('\n'));
    }
    // Reads output until the program closes it or time runs out.
    std::string all_output(int timeout_ms) {
        char buf[512];
        for (;;) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) break;
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
        // Includes what first_line() had read before.
        return text;
    }
    // Waits for the exit (bounded); the exit code, or -1.
    int wait_exit(int timeout_ms) {
        int status = 0;
        // With WNOHANG waitpid() returns 0 while the program still runs, so eventually() can ask
        // again until the time is up.
        if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::milliseconds(timeout_ms)))
            return -1;
        // The process has been reaped and its number may be given to another, so the destructor
        // must not signal it.
        pid = -1;
        // Death by a signal counts as -1. A test that expects 0 after SIGTERM therefore proves
        // that the program handled the signal instead of being ended by it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

class HostProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp() also keeps the test body from running.
        if (!std::filesystem::exists(program_path())) GTEST_SKIP() << "tolve-server not built";
    }
};

}  // namespace

// The help and the README's table of flags name the same flags, so the
// documentation cannot fall behind the table in the program.
TEST_F(HostProgram, HelpAndReadmeListTheSameFlags) {
    process_result help = run_process({program_path(), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("TOLVE_PASSWORD"), std::string::npos);
    // Collects the names that follow line_start at the beginning of a line. The search includes
    // the line end before it, so a flag mentioned in mid-sentence does not count.
    auto flags_at_line_starts = [](const std::string &text, const std::string &line_start) {
        std::set<std::string> flags;
        for (size_t at = text.find("\n" + line_start); at != std::string::npos;
             at = text.find("\n" + line_start, at + 1)) {
            // Steps over the line end and the prefix. For a line starting with "  --port " the
            // name begins four characters in and ends at the space, giving port.
            size_t begin = at + 1 + line_start.size();
            flags.insert(text.substr(begin, text.find_first_of(" `=\n", begin) - begin));
        }
        return flags;
    };
    std::set<std::string> in_help = flags_at_line_starts(help.out, "  --");
    std::set<std::string> in_readme = flags_at_line_starts(read_file(TOLVE_SOURCE_DIR "/README.md"), "| `--");
    in_help.erase("help");  // the README says "--help lists its flags" instead of a row
    EXPECT_EQ(in_readme, in_help);
    // Two empty sets would be equal too; these names show that the search found flags at all.
    EXPECT_TRUE(in_help.contains("pidfile") && in_help.contains("config") && in_help.contains("version"));
}

TEST_F(HostProgram, ServesWithThePasswordFromTheEnvironmentAndStopsOnSigterm) {
    int port = pick_free_port();
    Child child({program_path(), "--port", std::to_string(port)}, {"TOLVE_PASSWORD=from-env"});
    // Waiting for this line also makes sure that the server listens before the client connects.
    std::string line = child.first_line(10000);
    EXPECT_NE(line.find("listening"), std::string::npos) << line;
    EXPECT_NE(line.find(std::to_string(port)), std::string::npos) << line;
    // The password must not be printed.
    EXPECT_EQ(line.find("from-env"), std::string::npos) << line;
    {
        TestClient c(port);
        EXPECT_EQ(c.cmd({"PING"}), "-NOAUTH Authentication required.\r\n");
        EXPECT_EQ(c.cmd({"AUTH", "from-env"}), "+OK\r\n");
        EXPECT_EQ(c.cmd({"PING"}), "+PONG\r\n");
    }
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait_exit(10000), 0);
}

TEST_F(HostProgram, PasswordFileWinsAndAFailedStartExitsNonZero) {
    TempDir dir;
    std::string file = dir.file("pw");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server starts. The line end is not part of the password, as the AUTH below shows.
    std::ofstream(file) << "from-file\n";
    int port = pick_free_port();
    Child child({program_path(), "--port", std::to_string(port), "--password-file", file}, {"TOLVE_PASSWORD=from-env"});
    child.first_line(10000);
    {
        TestClient c(port);
        EXPECT_EQ(c.cmd({"AUTH", "from-env"}), "-WRONGPASS invalid username-password pair or user is disabled.\r\n");
        EXPECT_EQ(c.cmd({"AUTH", "from-file"}), "+OK\r\n");
    }
    // The first server still holds the port, so this one cannot bind to it.
    Child second({program_path(), "--port", std::to_string(port)}, {});
    EXPECT_EQ(second.first_line(10000),
              "tolve-server: Failed to bind to port " + std::to_string(port) + ": Address already in use");
    EXPECT_NE(second.wait_exit(10000), 0);
    ::kill(child.pid, SIGINT);
    // SIGINT ends the program as cleanly as SIGTERM does.
    EXPECT_EQ(child.wait_exit(10000), 0);
}

TEST_F(HostProgram, InputLimitFlagBoundsOneClientsRequest) {
    int port = pick_free_port();
    Child child({program_path(), "--port", std::to_string(port), "--client-input-limit-mb", "1"}, {});
    child.first_line(10000);
    {
        TestClient c(port);
        // 2 << 20 is 2097152 bytes, twice the limit of 1 MiB.
        c.send({"ECHO", std::string(2 << 20, 'a')});
        // Once the connection is closed nothing more can arrive, so the whole answer can be
        // compared.
        EXPECT_TRUE(c.closed_within(5000));
        EXPECT_EQ(c.received(), "-ERR bulk string or multi bulk length exceeds proto-max-bulk-len\r\n");
    }
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait_exit(10000), 0);
}

// The library's messages go to standard error with a UTC timestamp, as far
// as --loglevel lets them (notice by default).
TEST_F(HostProgram, PrintsTheLibraryMessagesUpToTheLogLevel) {
    // Only the shape of the timestamp is checked, down to the milliseconds, as its value differs
    // on each run.
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ";
    for (const char *level : {"", "notice", "debug"}) {
        int port = pick_free_port();
        std::vector<std::string> args{program_path(), "--port", std::to_string(port)};
        // The round that leaves the flag out must show the same notices, which proves the default.
        if (*level != '\0') args.insert(args.end(), {"--loglevel", level});
        Child child(args, {});
        const std::string line = child.first_line(10000);
        EXPECT_TRUE(
            std::regex_match(line, std::regex(stamp + "notice: tolve [0-9.]+ started: listening on 127\\.0\\.0\\.1:" +
                                              std::to_string(port) + ", memory limit none, command log none")))
            << line;
        ::kill(child.pid, SIGTERM);
        EXPECT_EQ(child.wait_exit(10000), 0);
        char buf[4096];
        // The program has exited, so the loop below reads what is left in the pipe and then meets
        // its end; it needs no timeout.
        ssize_t n;
        while ((n = ::read(child.out, buf, sizeof buf)) > 0) child.text.append(buf, size_t(n));
        EXPECT_NE(child.text.find("Z notice: tolve stopped: port " + std::to_string(port)), std::string::npos)
            << child.text;
    }
    int port = pick_free_port();
    Child quiet({program_path(), "--port", std::to_string(port), "--loglevel", "warning"}, {});
    // The start notice is held back at this level, so the program's own line comes first.
    EXPECT_EQ(quiet.first_line(10000).find("tolve-server "), 0u);
    ::kill(quiet.pid, SIGTERM);
    EXPECT_EQ(quiet.wait_exit(10000), 0);

    TempDir dir;
    const std::string log = dir.file("commands.log");
    port = pick_free_port();
    Child verbose({program_path(), "--port", std::to_string(port), "--log", log, "--loglevel", "debug"}, {});
    EXPECT_TRUE(std::regex_match(verbose.first_line(10000), std::regex(stamp + "notice: Command log " + log +
                                                                       ": no file yet, nothing to replay")));
    ::kill(verbose.pid, SIGTERM);
    EXPECT_EQ(verbose.wait_exit(10000), 0);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(verbose.out, buf, sizeof buf)) > 0) verbose.text.append(buf, size_t(n));
    // The log did not exist before, hence byte 0.
    EXPECT_NE(verbose.text.find("Z debug: Command log " + log + ": open for appending at byte 0\n"), std::string::npos)
        << verbose.text;
}

TEST_F(HostProgram, RejectsBadFlagsAndSettingsNamingTheCause) {
    TempDir dir;
    std::string config = dir.file("bad.conf");
    std::ofstream(config) << "# settings\nport 7000\nbogus 1\n";
    // Only the path is made; no file is ever written there.
    std::string missing = dir.file("missing.conf");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--port", "70000"},
         "tolve-server: invalid value for --port: '70000' (expected a whole number from 1 to 65535)"},
        {{"--port=x1"}, "tolve-server: invalid value for --port: 'x1' (expected a whole number from 1 to 65535)"},
        {{"--bogus", "1"}, "tolve-server: unknown option --bogus"},
        {{"--port"}, "tolve-server: --port needs a value"},
        {{"--password", "x"}, "tolve-server: unknown option --password"},
        {{"--version=1"}, "tolve-server: --version takes no value"},
        {{"--client-input-limit-mb", "0"},
         "tolve-server: invalid value for --client-input-limit-mb: '0' (expected a whole number from 1 to "
         "2147483647)"},
        {{"--loglevel", "loud"},
         "tolve-server: invalid value for --loglevel: 'loud' (expected one of error, warning, notice, debug)"},
        {{"--config", config}, "tolve-server: " + config + ":3: unknown setting bogus"},
        {{"--config", missing}, "tolve-server: cannot read config file " + missing + ": No such file or directory"},
        {{"--password-file", missing},
         "tolve-server: cannot read password file " + missing + ": No such file or directory"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), program_path());
        // The limit ends a case whose flags were accepted by mistake, as the server would
        // otherwise run on.
        process_result r = run_process(args, {.timeout_s = 10});
        // Only the first line is compared, so more text may follow it.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
        // Bad usage exits with 2, while a refused empty password exits with 1.
        EXPECT_EQ(r.status, 2) << c.message;
    }
}

TEST_F(HostProgram, VersionPrintsAndExits) {
    process_result r = run_process({program_path(), "--version"});
    // The program must report the same version as the library.
    EXPECT_EQ(r.out, std::string("tolve-server ") + tolve_version() + "\n");
    EXPECT_EQ(r.status, 0);
}

// Settings come from the file, the command line overrides them (in both
// spellings), the pid file exists while the server runs, and the stop is
// reported.
TEST_F(HostProgram, ConfigFileFlagsOverrideItAndPidfileLivesWhileServing) {
    TempDir dir;
    int port = pick_free_port();
    std::string pidfile = dir.file("tolve.pid"), config = dir.file("tolve.conf");
    // The library's own notices would come first; this reads the program's lines.
    std::ofstream(config) << "# a comment\n\n  port 1\nmaxmemory-mb   5\nloglevel warning\npidfile " << pidfile << "\n";
    // The file says port 1 and the flag names the free port, so the line below shows which of them
    // won.
    Child child({program_path(), "--config", config, "--port=" + std::to_string(port)}, {});
    std::string line = child.first_line(10000);
    EXPECT_NE(line.find("listening on 127.0.0.1:" + std::to_string(port)), std::string::npos) << line;
    // The pid file must be in place by the time the listening line appears.
    EXPECT_EQ(read_file(pidfile), std::to_string(child.pid) + "\n");
    {
        TestClient c(port);
        std::string info = c.cmd({"INFO", "memory"});
        // 5 MiB are 5 * 1048576 = 5242880 bytes. No flag sets this, so the value came from the
        // file.
        EXPECT_NE(info.find("maxmemory:5242880\r\n"), std::string::npos) << info;
    }
    ::kill(child.pid, SIGTERM);
    // Reads until the program closes the pipe, so the last messages are in before the exit code is
    // asked for.
    std::string output = child.all_output(10000);
    EXPECT_EQ(child.wait_exit(10000), 0);
    EXPECT_NE(output.find("tolve-server: SIGTERM received, stopping\ntolve-server stopped\n"), std::string::npos)
        << output;
    EXPECT_FALSE(file_exists(pidfile));
}

// The shipped systemd unit, pointed at the built program, passes systemd's
// own check (which also reports unknown keys and missing programs).
TEST_F(HostProgram, SystemdUnitVerifies) {
    std::string analyze = find_on_path("systemd-analyze");
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
    std::string unit = read_file(TOLVE_SOURCE_DIR "/packaging/tolve-server.service");
    const std::string installed = "/usr/local/bin/tolve-server";
    // The position is needed for the replacement, and the test stops if the unit starts the
    // program from another path.
    size_t at = unit.find("ExecStart=" + installed);
    ASSERT_NE(at, std::string::npos);
    // ExecStart= is 10 characters long. Only the path after it is replaced; arguments on the same
    // line stay.
    unit.replace(at + 10, installed.size(), program_path());
    TempDir dir;
    // The name has to stay the same: systemd takes the type of a unit from its suffix, and the
    // last check looks for this name.
    write_file(dir.file("tolve-server.service"), unit);
    process_result check = run_process({analyze, "verify", dir.file("tolve-server.service")});
    EXPECT_EQ(check.status, 0) << check.err;
    // Warnings about the unit itself name its file; others come from the host.
    EXPECT_EQ(check.err.find("tolve-server.service"), std::string::npos) << check.err;
}

TEST_F(HostProgram, AnEmptyPasswordIsRefused) {
    TempDir dir;
    const std::string file = dir.file("pw");
    const std::string file_refusal = "tolve-server: the first line of the password file " + file +
                                     " is empty; refusing to start without the password it was meant to set";
    // The first line is empty in each of these: a lone CR LF counts as empty, and a second line is
    // not taken instead.
    for (const char *contents : {"", "\n", "\r\n", "\nsecond-line\n"}) {
        std::ofstream(file, std::ios::trunc) << contents;
        // A good password in the environment must not step in for the empty file.
        Child child({program_path(), "--port", std::to_string(pick_free_port()), "--password-file", file},
                    {"TOLVE_PASSWORD=from-env"});
        EXPECT_EQ(child.first_line(10000), file_refusal);
        EXPECT_EQ(child.wait_exit(10000), 1);
    }
    // Set but empty differs from unset, which means running without a password.
    Child child({program_path(), "--port", std::to_string(pick_free_port())}, {"TOLVE_PASSWORD="});
    EXPECT_EQ(child.first_line(10000),
              "tolve-server: TOLVE_PASSWORD is set but empty; refusing to start without the password it was meant "
              "to set (unset it to run without a password)");
    EXPECT_EQ(child.wait_exit(10000), 1);
}

TEST_F(HostProgram, ListensOnLoopbackUnlessToldAndWarnsWhenOpenToOthers) {
    // The scopes below can share one port because each Child is killed and reaped at the end of
    // its scope, before the next one starts.
    const int port = pick_free_port();
    {
        // Quiet, so the library's start notice does not come first.
        Child child({program_path(), "--port", std::to_string(port), "--loglevel", "warning"}, {});
        // The version is written out here and once more below, so both lines have to change with
        // it.
        EXPECT_EQ(child.first_line(10000), "tolve-server 1.3.2 listening on 127.0.0.1:" + std::to_string(port));
        TestClient c(port);
        EXPECT_EQ(c.cmd({"PING"}), "+PONG\r\n");
    }
    {
        Child child({program_path(), "--port", std::to_string(port), "--bind", "0.0.0.0"}, {});
        // The log level is left at its default here, so the warning has to come before the
        // library's start notice.
        EXPECT_EQ(child.first_line(10000),
                  "tolve-server: warning: listening on 0.0.0.0 without a password: anyone who can reach this address "
                  "can read and change the data");
    }
    {
        Child child({program_path(), "--port", std::to_string(port), "--bind", "0.0.0.0", "--loglevel", "warning"},
                    {"TOLVE_PASSWORD=pw"});
        // With a password there is no warning, and the listening line says that one is required.
        EXPECT_EQ(child.first_line(10000),
                  "tolve-server 1.3.2 listening on 0.0.0.0:" + std::to_string(port) + " (password required)");
    }
    // Names are not resolved, not even localhost; only a numeric address is accepted.
    Child bad({program_path(), "--port", std::to_string(port), "--bind", "localhost"}, {});
    EXPECT_EQ(bad.first_line(10000), "tolve-server: Invalid bind address: expected an IPv4 address such as 127.0.0.1");
    EXPECT_EQ(bad.wait_exit(10000), 2);
}

TEST_F(HostProgram, HttpFlagsReachTheAccessRules) {
    const int port = pick_free_port();
    // --http-host is given twice, and the requests below show that the second value adds to the
    // first instead of replacing it.
    Child child({program_path(), "--port", std::to_string(port), "--http-cors-origin", "http://app.example",
                 "--http-host", "cache.lan", "--http-host", "cache"},
                {});
    child.first_line(10000);
    // Sends one request on a connection of its own and returns the status line. Each header passed
    // in must end with CR LF, as only the blank line is added here.
    const auto exchange = [port](const std::string &headers) {
        TestClient c(port);
        EXPECT_TRUE(c.send_raw("GET /health HTTP/1.1\r\n" + headers + "\r\n"));
        EXPECT_TRUE(c.closed_within(5000));
        return c.received().substr(0, c.received().find("\r\n"));
    };
    EXPECT_EQ(exchange("Host: cache.lan\r\n"), "HTTP/1.1 200 OK");
    EXPECT_EQ(exchange("Host: cache\r\n"), "HTTP/1.1 200 OK");
    EXPECT_EQ(exchange("Host: other\r\n"), "HTTP/1.1 403 Forbidden");
    // The listed origin is let in even though the request is marked as cross-site.
    EXPECT_EQ(exchange("Host: cache\r\nOrigin: http://app.example\r\nSec-Fetch-Site: cross-site\r\n"),
              "HTTP/1.1 200 OK");
    // An accepted Host does not make up for an origin that is not listed.
    EXPECT_EQ(exchange("Host: cache\r\nOrigin: http://other.example\r\n"), "HTTP/1.1 403 Forbidden");

    // The first server still holds this port, so the message also shows that the origin is checked
    // before the port is bound.
    Child bad({program_path(), "--port", std::to_string(port), "--http-cors-origin", "*"}, {});
    EXPECT_EQ(bad.first_line(10000), "tolve-server: Invalid CORS origin: expected scheme://host[:port]");
    EXPECT_EQ(bad.wait_exit(10000), 2);
}

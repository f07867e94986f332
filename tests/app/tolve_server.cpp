// The tolve-server host program: flags, the listening line, the password
// from the environment or a file, and a clean exit on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include "eventually.h"
#include "test_client.h"
#include "test_server.h"

using namespace tolve::test;

namespace {

std::string program_path() {
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "app" / "tolve-server").string();
}

struct Child {
    pid_t pid = -1;
    int out = -1;  // the program's standard output and error
    std::string text;

    Child(const std::vector<std::string> &args, const std::vector<std::string> &env) {
        int pipefd[2];
        if (::pipe(pipefd) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pipefd[1], 1);
            ::dup2(pipefd[1], 2);
            ::close(pipefd[0]);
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
        out = pipefd[0];
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // Reads output until it holds a line end or time runs out.
    std::string first_line(int timeout_ms) {
        char buf[512];
        while (text.find('\n') == std::string::npos) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) break;
            ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
        return text.substr(0, text.find('\n'));
    }
    // Waits for the exit (bounded); the exit code, or -1.
    int wait_exit(int timeout_ms) {
        int status = 0;
        if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::milliseconds(timeout_ms)))
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

class HostProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(program_path())) GTEST_SKIP() << "tolve-server not built";
    }
};

}  // namespace

TEST_F(HostProgram, HelpExplainsEveryFlag) {
    Child child({program_path(), "--help"}, {});
    child.first_line(5000);
    EXPECT_EQ(child.wait_exit(5000), 0);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child.out, buf, sizeof buf)) > 0) child.text.append(buf, size_t(n));
    for (const char *flag : {"--port", "--bind", "--maxmemory-mb", "--log", "--password-file", "--http-cors-origin",
                             "--http-host", "--loglevel", "--maxclients", "--client-output-limit-mb",
                             "--client-input-limit-mb", "TOLVE_PASSWORD", "--help"})
        EXPECT_NE(child.text.find(flag), std::string::npos) << flag;
}

TEST_F(HostProgram, ServesWithThePasswordFromTheEnvironmentAndStopsOnSigterm) {
    int port = pick_free_port();
    Child child({program_path(), "--port", std::to_string(port)}, {"TOLVE_PASSWORD=from-env"});
    std::string line = child.first_line(10000);
    EXPECT_NE(line.find("listening"), std::string::npos) << line;
    EXPECT_NE(line.find(std::to_string(port)), std::string::npos) << line;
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
    std::ofstream(file) << "from-file\n";
    int port = pick_free_port();
    Child child({program_path(), "--port", std::to_string(port), "--password-file", file},
                {"TOLVE_PASSWORD=from-env"});
    child.first_line(10000);
    {
        TestClient c(port);
        EXPECT_EQ(c.cmd({"AUTH", "from-env"}),
                  "-WRONGPASS invalid username-password pair or user is disabled.\r\n");
        EXPECT_EQ(c.cmd({"AUTH", "from-file"}), "+OK\r\n");
    }
    Child second({program_path(), "--port", std::to_string(port)}, {});
    EXPECT_EQ(second.first_line(10000), "tolve-server: Failed to bind to port " + std::to_string(port));
    EXPECT_NE(second.wait_exit(10000), 0);
    ::kill(child.pid, SIGINT);
    EXPECT_EQ(child.wait_exit(10000), 0);
}

TEST_F(HostProgram, InputLimitFlagBoundsOneClientsRequest) {
    int port = pick_free_port();
    Child child({program_path(), "--port", std::to_string(port), "--client-input-limit-mb", "1"}, {});
    child.first_line(10000);
    {
        TestClient c(port);
        c.send({"ECHO", std::string(2 << 20, 'a')});
        EXPECT_TRUE(c.closed_within(5000));
        EXPECT_EQ(c.received(), "-ERR bulk string or multi bulk length exceeds proto-max-bulk-len\r\n");
    }
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait_exit(10000), 0);
}

// The library's messages go to standard error with a UTC timestamp, as far
// as --loglevel lets them (notice by default).
TEST_F(HostProgram, PrintsTheLibraryMessagesUpToTheLogLevel) {
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z ";
    for (const char *level : {"", "notice", "debug"}) {
        int port = pick_free_port();
        std::vector<std::string> args{program_path(), "--port", std::to_string(port)};
        if (*level != '\0') args.insert(args.end(), {"--loglevel", level});
        Child child(args, {});
        const std::string line = child.first_line(10000);
        EXPECT_TRUE(std::regex_match(line, std::regex(stamp + "notice: tolve [0-9.]+ started: listening on 127\\.0\\.0\\.1:" +
                                                        std::to_string(port) + ", memory limit none, command log none")))
            << line;
        ::kill(child.pid, SIGTERM);
        EXPECT_EQ(child.wait_exit(10000), 0);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(child.out, buf, sizeof buf)) > 0) child.text.append(buf, size_t(n));
        EXPECT_NE(child.text.find("Z notice: tolve stopped: port " + std::to_string(port)), std::string::npos)
            << child.text;
    }
    int port = pick_free_port();
    Child quiet({program_path(), "--port", std::to_string(port), "--loglevel", "warning"}, {});
    EXPECT_EQ(quiet.first_line(10000).find("tolve-server "), 0u);
    ::kill(quiet.pid, SIGTERM);
    EXPECT_EQ(quiet.wait_exit(10000), 0);

    TempDir dir;
    const std::string log = dir.file("commands.log");
    port = pick_free_port();
    Child verbose({program_path(), "--port", std::to_string(port), "--log", log, "--loglevel", "debug"}, {});
    EXPECT_TRUE(std::regex_match(verbose.first_line(10000),
                                 std::regex(stamp + "notice: Command log " + log + ": no file yet, nothing to replay")));
    ::kill(verbose.pid, SIGTERM);
    EXPECT_EQ(verbose.wait_exit(10000), 0);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(verbose.out, buf, sizeof buf)) > 0) verbose.text.append(buf, size_t(n));
    EXPECT_NE(verbose.text.find("Z debug: Command log " + log + ": open for appending at byte 0\n"), std::string::npos)
        << verbose.text;
}

TEST_F(HostProgram, RejectsBadFlags) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--port", "70000"}, {"--bogus", "1"},
                                          {"--port"}, {"--password", "x"}, {"--loglevel", "loud"},
                                          {"--client-input-limit-mb", "0"}}) {
        args.insert(args.begin(), program_path());
        Child child(args, {});
        EXPECT_NE(child.wait_exit(5000), 0) << args[1];
    }
}

TEST_F(HostProgram, AnEmptyPasswordIsRefused) {
    TempDir dir;
    const std::string file = dir.file("pw");
    const std::string file_refusal = "tolve-server: the first line of the password file " + file +
                                     " is empty; refusing to start without the password it was meant to set";
    for (const char *contents : {"", "\n", "\r\n", "\nsecond-line\n"}) {
        std::ofstream(file, std::ios::trunc) << contents;
        Child child({program_path(), "--port", std::to_string(pick_free_port()), "--password-file", file},
                    {"TOLVE_PASSWORD=from-env"});
        EXPECT_EQ(child.first_line(10000), file_refusal);
        EXPECT_EQ(child.wait_exit(10000), 1);
    }
    Child child({program_path(), "--port", std::to_string(pick_free_port())}, {"TOLVE_PASSWORD="});
    EXPECT_EQ(child.first_line(10000),
              "tolve-server: TOLVE_PASSWORD is set but empty; refusing to start without the password it was meant "
              "to set (unset it to run without a password)");
    EXPECT_EQ(child.wait_exit(10000), 1);
}

TEST_F(HostProgram, ListensOnLoopbackUnlessToldAndWarnsWhenOpenToOthers) {
    const int port = pick_free_port();
    {
        // Quiet, so the library's start notice does not come first.
        Child child({program_path(), "--port", std::to_string(port), "--loglevel", "warning"}, {});
        EXPECT_EQ(child.first_line(10000), "tolve-server 1.3.2 listening on 127.0.0.1:" + std::to_string(port));
        TestClient c(port);
        EXPECT_EQ(c.cmd({"PING"}), "+PONG\r\n");
    }
    {
        Child child({program_path(), "--port", std::to_string(port), "--bind", "0.0.0.0"}, {});
        EXPECT_EQ(child.first_line(10000),
                  "tolve-server: warning: listening on 0.0.0.0 without a password: anyone who can reach this address "
                  "can read and change the data");
    }
    {
        Child child({program_path(), "--port", std::to_string(port), "--bind", "0.0.0.0", "--loglevel", "warning"},
                    {"TOLVE_PASSWORD=pw"});
        EXPECT_EQ(child.first_line(10000), "tolve-server 1.3.2 listening on 0.0.0.0:" + std::to_string(port) +
                                               " (password required)");
    }
    Child bad({program_path(), "--port", std::to_string(port), "--bind", "localhost"}, {});
    EXPECT_EQ(bad.first_line(10000), "tolve-server: Invalid bind address: expected an IPv4 address such as 127.0.0.1");
    EXPECT_EQ(bad.wait_exit(10000), 2);
}

TEST_F(HostProgram, HttpFlagsReachTheAccessRules) {
    const int port = pick_free_port();
    Child child({program_path(), "--port", std::to_string(port), "--http-cors-origin", "http://app.example",
                 "--http-host", "cache.lan", "--http-host", "cache"},
                {});
    child.first_line(10000);
    const auto exchange = [port](const std::string &headers) {
        TestClient c(port);
        EXPECT_TRUE(c.send_raw("GET /health HTTP/1.1\r\n" + headers + "\r\n"));
        EXPECT_TRUE(c.closed_within(5000));
        return c.received().substr(0, c.received().find("\r\n"));
    };
    EXPECT_EQ(exchange("Host: cache.lan\r\n"), "HTTP/1.1 200 OK");
    EXPECT_EQ(exchange("Host: cache\r\n"), "HTTP/1.1 200 OK");
    EXPECT_EQ(exchange("Host: other\r\n"), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(exchange("Host: cache\r\nOrigin: http://app.example\r\nSec-Fetch-Site: cross-site\r\n"),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(exchange("Host: cache\r\nOrigin: http://other.example\r\n"), "HTTP/1.1 403 Forbidden");

    Child bad({program_path(), "--port", std::to_string(port), "--http-cors-origin", "*"}, {});
    EXPECT_EQ(bad.first_line(10000), "tolve-server: Invalid CORS origin: expected scheme://host[:port]");
    EXPECT_EQ(bad.wait_exit(10000), 2);
}

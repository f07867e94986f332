// docs/http.md runs as written: the test starts the tolve-server processes
// of the document's first shell block (on free ports instead of the ports
// it names), runs every curl example against them and compares the output
// with the text block that follows it. In an expected block "<n>" stands
// for a run of digits; carriage returns and the line ends at the very end
// are not compared.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "eventually.h"
#include "test_server.h"

namespace {

using tolve::test::eventually;

// One fenced block of the page. lang is whatever follows the opening backticks ("sh", "text", or
// empty), and body keeps a "\n" after each line.
struct Block {
    std::string lang;
    std::string body;
};

// Each line that begins with three backticks flips between outside and inside, and only the
// opening one adds a block. Text between blocks is dropped, but the blocks stay in page order,
// which the test needs to pair a command with its output.
std::vector<Block> fenced_blocks(const std::string &path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::vector<Block> blocks;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            if (!inside) blocks.push_back({line.substr(3), ""});
            inside = !inside;
        } else if (inside) {
            blocks.back().body += line + "\n";
        }
    }
    return blocks;
}

// Splits on runs of white space only. Shell quotes mean nothing here, so a server line has to do
// without quoted spaces.
std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// One tolve-server process as a line of the document starts it
// ("NAME=value ... tolve-server --port N ... &"), on a free port.
class ServerProcess {
  public:
    // Words before tolve-server become the environment, words after it the arguments. "A=1
    // tolve-server --port 7000 &" gives env {A=1}, args {program path, --port, 7000} and doc_port
    // 7000. The chosen port is then entered in the map under "7000", for with_ports to use.
    ServerProcess(const std::string &line, std::map<std::string, int> &port_of_doc_port) {
        std::vector<std::string> env, args{TOLVE_SERVER_PATH};
        std::string doc_port;
        bool program_seen = false;
        for (const std::string &w : words(line)) {
            if (w == "&") continue;
            if (!program_seen) {
                if (w == "tolve-server")
                    program_seen = true;
                else
                    env.push_back(w);
                continue;
            }
            // args.back() is still the previous word here, so this catches the value after --port.
            // The program path put in at the start keeps args from being empty.
            if (args.back() == "--port") doc_port = w;
            args.push_back(w);
        }
        if (doc_port.empty()) {
            ADD_FAILURE() << "server line without --port: " << line;
            return;
        }
        // Another process can take the free port before the server binds it, so each attempt picks
        // a new one. A positive pid_ ends the loop.
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            port_ = tolve::test::pick_free_port();
            for (size_t i = 1; i + 1 < args.size(); ++i)
                if (args[i] == "--port") args[i + 1] = std::to_string(port_);
            launch(env, args);
        }
        if (pid_ <= 0) ADD_FAILURE() << "could not start: " << line;
        port_of_doc_port[doc_port] = port_;
    }
    // Asks the server to stop and reaps it within ten seconds, otherwise kills it and waits, so
    // that no process outlives the test.
    ~ServerProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; }, std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The object owns its process: a copy would signal and reap the same pid a second time.
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

  private:
    // Starts the process and waits until it accepts connections; pid_ stays
    // 0 when it ended first (the port was taken meanwhile, say).
    void launch(const std::vector<std::string> &env, const std::vector<std::string> &args) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // putenv keeps the pointer instead of copying the string. That works because env
            // outlives the call to execv.
            for (const std::string &e : env) ::putenv(const_cast<char *>(e.c_str()));
            std::vector<char *> argv;
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        bool ended = false;
        const bool settled = eventually(
            [&] {
                // waitpid gives 0 while the child runs and its pid once it has ended. That call
                // also reaps it, so an ended child needs no further kill or wait.
                ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
                return ended || accepts_connections(port_);
            },
            std::chrono::seconds(20), std::chrono::milliseconds(10));  // each look is a connection attempt
        if (ended) return;
        if (settled) {
            pid_ = pid;
            return;
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    pid_t pid_ = 0;
    int port_ = 0;
};

// Returns the standard output only. The exit status is ignored, and a failed popen gives an empty
// string.
std::string run_shell(const std::string &command) {
    // The timeout keeps a hung answer from holding the test until ctest's.
    const std::string line = "timeout 20 /bin/sh -c '" + [&] {
        std::string quoted;
        // A single quote cannot stand inside a single-quoted string, so it closes the string, adds
        // an escaped quote and opens it again: it's becomes it'\''s.
        for (char ch : command) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        return quoted;
    }() + "'";
    FILE *p = ::popen(line.c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Carriage returns go first, so that a closing "\r\n\r\n" is left as plain line ends and can be
// trimmed whole.
std::string comparable(std::string text) {
    std::string out;
    for (char ch : text)
        if (ch != '\r') out += ch;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// True when text equals pattern with every "<n>" standing for one or more
// digits.
bool matches(std::string_view pattern, std::string_view text) {
    constexpr std::string_view kNumber = "<n>";
    const size_t hole = pattern.find(kNumber);
    if (hole == std::string_view::npos) return pattern == text;
    // substr clamps its length, so a text shorter than the literal part compares unequal here, and
    // the offsets used below stay in range.
    if (text.substr(0, hole) != pattern.substr(0, hole)) return false;
    size_t digits = hole;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // The hole takes the whole run of digits. For "id <n> ok" and "id 42 ok", hole is 3 and digits
    // ends at 5, leaving " ok" to compare with " ok".
    return digits > hole && matches(pattern.substr(hole + kNumber.size()), text.substr(digits));
}

std::string with_ports(std::string command, const std::map<std::string, int> &port_of_doc_port) {
    for (const auto &[doc_port, port] : port_of_doc_port) {
        const std::string from = "127.0.0.1:" + doc_port, to = "127.0.0.1:" + std::to_string(port);
        // The search resumes behind the inserted address, so a replacement is not scanned again
        // for the same port.
        for (size_t at = command.find(from); at != std::string::npos; at = command.find(from, at + to.size()))
            command.replace(at, from.size(), to);
    }
    return command;
}

TEST(HttpDocument, EveryCurlExampleAnswersAsDocumented) {
    ASSERT_EQ(std::system("command -v curl > /dev/null"), 0) << "the examples need curl";
    const std::vector<Block> blocks = fenced_blocks(TOLVE_DOCS_DIR "/http.md");

    std::map<std::string, int> port_of_doc_port;
    // Holding the servers here keeps them running until the test ends.
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (const Block &b : blocks) {
        if (b.lang != "sh" || b.body.find("tolve-server") == std::string::npos) continue;
        std::istringstream lines(b.body);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) servers.push_back(std::make_unique<ServerProcess>(line, port_of_doc_port));
        break;
    }
    ASSERT_FALSE(servers.empty()) << "docs/http.md starts no server";
    // The constructor reports its failures without stopping the test, and the examples would then
    // run against a missing server or port.
    if (::testing::Test::HasFailure()) return;

    int examples = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].lang != "sh" || blocks[i].body.rfind("curl ", 0) != 0) continue;
        const std::string command = comparable(blocks[i].body);
        // The expected output must be the very next block of the page.
        if (i + 1 >= blocks.size() || blocks[i + 1].lang != "text") {
            ADD_FAILURE() << "no expected output after: " << command;
            continue;
        }
        ++examples;
        const std::string expected = comparable(blocks[i + 1].body);
        const std::string got = comparable(run_shell(with_ports(command, port_of_doc_port)));
        EXPECT_TRUE(matches(expected, got)) << command << "\n--- documented:\n"
                                            << expected << "\n--- answered:\n"
                                            << got;
    }
    // Without this, a page whose curl blocks are no longer recognised would pass with nothing
    // checked.
    EXPECT_GT(examples, 0) << "docs/http.md holds no curl example";
}

}  // namespace

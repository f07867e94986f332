// A real browser against a running server: headless Chromium loads the
// status page from 127.0.0.1, the test checks its title, follows the
// "/health" link found in the page and checks what the browser shows there.
// A screenshot of the page is kept under the build directory
// (browser/status.png beside the test binary).
//
// When Chromium is missing it is installed from the distribution's packages
// if the test runs as root; otherwise the test is skipped with a message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_server.h"

extern char **environ;

namespace tolve {
namespace {

using test::TempDir;
using test::TestServer;

constexpr int kBrowserTimeoutS = 90;
constexpr int kInstallTimeoutS = 780;

struct run_result {
    int status = -1;  // exit code; -1 when it could not run, was killed or timed out
    std::string out;  // standard output
};

// Runs a program (no shell) in its own process group, collecting its
// standard output; after timeout_s the whole group is killed.
run_result run_program(const std::vector<std::string> &args, int timeout_s) {
    run_result result;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool timed_out = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd{pipe_fds[0], POLLIN, 0};
        if (::poll(&pfd, 1, int(left.count())) <= 0) continue;
        char chunk[8192];
        const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        result.out.append(chunk, size_t(n));
    }
    ::close(pipe_fds[0]);
    if (timed_out) ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!timed_out && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

bool have_program(const std::string &name) { return run_program({"sh", "-c", "command -v " + name}, 10).status == 0; }

// Makes sure Chromium is there; the reason it is not otherwise.
std::optional<std::string> ensure_chromium() {
    if (have_program("chromium")) return std::nullopt;
    if (::geteuid() != 0)
        return "chromium is not installed and the test is not running as root; install the packages "
               "chromium and chromium-driver to run it";
    const std::vector<std::string> install = {"apt-get", "install", "-y", "-qq", "chromium", "chromium-driver"};
    if (run_program(install, kInstallTimeoutS).status != 0) {
        run_program({"apt-get", "update", "-qq"}, kInstallTimeoutS);
        run_program(install, kInstallTimeoutS);
    }
    if (have_program("chromium")) return std::nullopt;
    return "chromium could not be installed (apt-get install chromium chromium-driver failed)";
}

// The directory of the test binary, inside the build directory.
std::filesystem::path binary_dir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

class Browser {
  public:
    // Chromium drops privileges into a sandbox it cannot set up as root.
    std::vector<std::string> command(const std::vector<std::string> &action, const std::string &url) const {
        std::vector<std::string> args = {"chromium",
                                         "--headless",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--user-data-dir=" + profile_.path()};
        if (::geteuid() == 0) args.push_back("--no-sandbox");
        args.insert(args.end(), action.begin(), action.end());
        args.push_back(url);
        return args;
    }
    run_result dump_dom(const std::string &url) const {
        return run_program(command({"--dump-dom"}, url), kBrowserTimeoutS);
    }
    run_result screenshot(const std::string &url, const std::string &path) const {
        return run_program(command({"--screenshot=" + path, "--window-size=800,600"}, url), kBrowserTimeoutS);
    }

  private:
    TempDir profile_;  // a fresh profile for every run of the test
};

// The href of the first link whose target ends in suffix.
std::optional<std::string> find_link(const std::string &dom, const std::string &suffix) {
    for (size_t at = dom.find("href=\""); at != std::string::npos; at = dom.find("href=\"", at + 1)) {
        const size_t start = at + 6;
        const size_t end = dom.find('"', start);
        if (end == std::string::npos) break;
        const std::string href = dom.substr(start, end - start);
        if (href.ends_with(suffix)) return href;
    }
    return std::nullopt;
}

TEST(BrowserStatusPage, ShowsTheTitleAndTheHealthLinkWorks) {
    if (const std::optional<std::string> reason = ensure_chromium()) GTEST_SKIP() << *reason;
    TestServer server;
    ASSERT_TRUE(server.running());
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    Browser browser;

    const run_result page = browser.dump_dom(origin + "/");
    ASSERT_EQ(page.status, 0) << "chromium failed to load the status page";
    EXPECT_NE(page.out.find("<title>tamberlo-tolve</title>"), std::string::npos) << page.out;

    const std::optional<std::string> link = find_link(page.out, "/health");
    ASSERT_TRUE(link.has_value()) << page.out;
    // Relative links resolve against the page's origin.
    const std::string health_url = link->starts_with("/") ? origin + *link : *link;
    ASSERT_TRUE(health_url.starts_with(origin)) << health_url;
    const run_result health = browser.dump_dom(health_url);
    ASSERT_EQ(health.status, 0) << "chromium failed to load " << health_url;
    EXPECT_NE(health.out.find("{\"status\":\"ok\"}"), std::string::npos) << health.out;

    const std::filesystem::path shots = binary_dir() / "browser";
    std::filesystem::create_directories(shots);
    const std::string shot = (shots / "status.png").string();
    std::filesystem::remove(shot);
    const run_result taken = browser.screenshot(origin + "/", shot);
    EXPECT_EQ(taken.status, 0);
    std::ifstream png(shot, std::ios::binary);
    std::string signature(8, '\0');
    png.read(signature.data(), 8);
    EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n") << "no screenshot at " << shot;
}

}  // namespace
}  // namespace tolve

/*
 * Runs child programs under a deadline and builds on that to find Chromium, install it through
 * apt-get when root, and supply its flags and an output directory. ensure_chromium decides its
 * steps from the exit status run_program hands back. No state is kept between calls, so Chromium
 * is probed afresh each time.
 */
#include "chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char **environ;

namespace tolve::test {

namespace {

constexpr int kInstallTimeoutS = 780;

// The name goes into the shell line unquoted, so it must be a plain word. A probe that times out
// has status -1 and counts as absent.
bool have_program(const std::string &name) { return run_program({"sh", "-c", "command -v " + name}, 10).status == 0; }

}  // namespace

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
    // With group 0 the child leads a new group numbered by its own pid, which the kill of -pid
    // below relies on.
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
    // posix_spawnp returns an error number, not -1. The parent's write end is closed by now on
    // both paths; were it still open, read would never report end of file.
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
        // A timeout or an interrupted poll goes round again, where the time left is worked out
        // anew against the one deadline.
        if (::poll(&pfd, 1, int(left.count())) <= 0) continue;
        char chunk[8192];
        const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        result.out.append(chunk, size_t(n));
    }
    ::close(pipe_fds[0]);
    // The kill comes before waitpid, which would otherwise block on a program still running.
    if (timed_out) ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!timed_out && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

std::optional<std::string> ensure_chromium() {
    if (have_program("chromium")) return std::nullopt;
    if (::geteuid() != 0)
        return "chromium is not installed and the test is not running as root; install the packages "
               "chromium and chromium-driver to run it";
    const std::vector<std::string> install = {"apt-get", "install", "-y", "-qq", "chromium", "chromium-driver"};
    // The package lists are refreshed only after a first failure. The retry's status is ignored
    // because the probe below decides. At worst the three runs use 3 x 780 = 2340 seconds.
    if (run_program(install, kInstallTimeoutS).status != 0) {
        run_program({"apt-get", "update", "-qq"}, kInstallTimeoutS);
        run_program(install, kInstallTimeoutS);
    }
    if (have_program("chromium")) return std::nullopt;
    return "chromium could not be installed (apt-get install chromium chromium-driver failed)";
}

std::vector<std::string> chromium_flags(const std::string &profile_dir) {
    std::vector<std::string> flags = {"--headless",
                                      "--disable-gpu",
                                      "--no-first-run",
                                      "--no-default-browser-check",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--disable-extensions",
                                      "--user-data-dir=" + profile_dir};
    if (::geteuid() == 0) flags.push_back("--no-sandbox");
    return flags;
}

std::filesystem::path browser_artifact_dir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A binary at /b/t/app gives /b/t/browser; if the link cannot be read, the current directory
    // is the base.
    const std::filesystem::path dir = (ec ? std::filesystem::current_path() : exe.parent_path()) / "browser";
    std::filesystem::create_directories(dir, ec);
    return dir;
}

}  // namespace tolve::test

/*
 * Starts programs with fork and execve, either to completion with captured output or in the
 * background under an object that ends them. Each child leads its own process group, so a kill can
 * reach its descendants too. Exits are collected with waitpid, and a pid is forgotten once reaped,
 * because the system may give the number to another process.
 */
#include "test_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "eventually.h"

extern char **environ;

namespace tolve::test {
namespace {

// Names are compared whole, up to the "=": an extra "PATH=/x" drops the inherited PATH entry but
// leaves one such as "PATHS=1" alone.
std::vector<std::string> merged_environment(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers borrow from the strings, so the vector passed in must stay alive and unchanged
// until execve. The final nullptr is the end mark execve needs.
std::vector<char *> c_strings(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (std::string &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

process_result run_process(const std::vector<std::string> &args, const process_options &options) {
    process_result result;
    // Close-on-exec drops the original pipe ends in the child at execve, while the dup2 copies on
    // 0, 1 and 2 stay open. Without it the child would hold the write end of its own input and
    // never see it end.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return result;
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;
    // Built before the fork, so the child has no memory to allocate between fork and execve.
    std::vector<std::string> argv_strings = args;
    std::vector<std::string> env_strings = merged_environment(options.env);
    std::vector<char *> argv = c_strings(argv_strings), envp = c_strings(env_strings);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::setpgid(0, 0);  // its own group, so that a timeout also ends what it started
        // A bad working directory shows up as status 126 and a failed execve as 127. argv[0] is
        // used as a path as it stands, with no PATH search.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]}) ::close(fd);
        return result;
    }
    ::signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    int in_fd = in[1];
    // Closing at once lets a program that reads its input see the end straight away.
    if (options.input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_s);
    bool timed_out = false;
    int open_outputs = 2;
    // Runs until both outputs reach end of file, which needs every holder of the write ends to
    // close them, including processes the child started. Input and outputs are served in the same
    // loop so that output is drained while input is still being fed.
    while (open_outputs > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // poll ignores entries with a negative descriptor and reports no events for them, so
        // finished streams can stay in the array as -1.
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (::poll(fds, 3, int(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_outputs;
            }
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t n = ::write(in_fd, options.input.data() + written, options.input.size() - written);
            if (n > 0) written += size_t(n);
            // A child that closes its input early gives EPIPE, which ends the feeding but not the
            // reading of its outputs.
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == options.input.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    for (int fd : {in_fd, out[0], err[0]})
        if (fd >= 0) ::close(fd);
    if (timed_out) ::kill(-pid, SIGKILL);
    int status = 0;
    // Outputs closed; the exit itself follows at once, but stays bounded.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With WNOHANG waitpid returns 0 while the child still runs, so this turns true only when it
    // has been reaped and status is filled in.
    const auto exited = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
    if (timed_out || !eventually(exited, std::max(left, std::chrono::milliseconds(0)))) {
        timed_out = true;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // A timeout or death by signal leaves the default of -1.
    if (!timed_out && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// started() reports only that the fork worked; a program that cannot be executed still starts and
// then exits with 127.
ChildProcess::ChildProcess(const std::vector<std::string> &args, const std::string &output_path) {
    std::vector<std::string> argv_strings = args;
    std::vector<char *> argv = c_strings(argv_strings);
    const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::setpgid(0, 0);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(out);
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
}

void ChildProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // before setpgid in the child, the group does not exist yet
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// SIGTERM goes to the process alone, whereas the fallback kill() hits the whole group.
int ChildProcess::terminate(int timeout_ms) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto exited = [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; };
    if (!eventually(exited, std::chrono::milliseconds(timeout_ms), std::chrono::milliseconds(5))) {
        kill();
        return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Goes two levels up from the running test binary: /b/tests/t with "tolve-cli" gives
// /b/app/tolve-cli.
std::string built_program(const std::string &name) {
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "app" / name).string();
}

std::string find_on_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        // Empty entries are skipped: "/a::/b" tries only /a and /b.
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace tolve::test

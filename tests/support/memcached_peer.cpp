/*
 * Starts and stops a memcached child process, exchanges raw bytes with a server over loopback, and
 * rewrites the resulting transcripts for comparison. A port number is the link between the two
 * halves: the peer publishes one after its child accepts a connection, and each client connects to
 * the port it is given. Client reads share one buffer that grows a chunk at a time and a closed
 * flag that stays set. The masking functions work on a copy of finished text and touch no socket.
 */
#include "memcached_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "test_server.h"

namespace tolve::test {

namespace {

using steady = std::chrono::steady_clock;

// The caller owns the returned descriptor; -1 means no connection. Close-on-exec keeps it out of a
// memcached spawned later.
int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns the child's pid, or -1 when fork fails. A failed exec shows up in the parent as a child
// that exits at once with 127.
pid_t spawn(const std::vector<std::string> &args) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Polls without blocking: waitpid gives 0 while the child runs and its pid once it has ended,
// which also reaps it.
bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

bool MemcachedPeer::installed() { return ::access(kMemcachedPath, X_OK) == 0; }

MemcachedPeer::MemcachedPeer(const std::vector<std::string> &extra_args) {
    if (!installed()) return;
    // A port that was free when picked can be taken before memcached binds it, hence several
    // attempts, each with a new port.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        const int port = pick_free_port();
        std::vector<std::string> args = {kMemcachedPath, "-t",        "1",  "-p", std::to_string(port),
                                         "-l",           "127.0.0.1", "-U", "0"};
        // memcached refuses to run as root unless a user is named explicitly.
        if (::geteuid() == 0) args.insert(args.end(), {"-u", "root"});
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        pid_ = spawn(args);
        if (pid_ < 0) return;
        const auto deadline = steady::now() + std::chrono::seconds(5);
        while (steady::now() < deadline) {
            if (exited(pid_)) break;  // the port was taken after all: try another
            // An accepted connection is the sign of readiness, so port_ stays 0 until then.
            const int fd = connect_loopback(port);
            if (fd >= 0) {
                ::close(fd);
                port_ = port;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (port_ == 0 && !exited(pid_)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
}

// Asks politely first, polls for up to five seconds, then kills and waits, so that the child is
// reaped either way.
MemcachedPeer::~MemcachedPeer() {
    if (port_ == 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = steady::now() + std::chrono::seconds(5);
    while (steady::now() < deadline) {
        if (exited(pid_)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

TextClient::TextClient(int port, int timeout_ms) : fd_(connect_loopback(port)), timeout_ms_(timeout_ms) {}

TextClient::~TextClient() {
    if (fd_ >= 0) ::close(fd_);
}

// Loops because the kernel may take part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into a false result instead of a SIGPIPE that would end the test process.
bool TextClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

// Does one wait and one read. False with closed_ unset means the wait timed out; false with
// closed_ set means end of stream or a read error. The timeout applies to each wait, not to a
// whole reply.
bool TextClient::fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms_) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    buf_.append(chunk, size_t(n));
    return true;
}

std::string TextClient::read_until(std::string_view suffix) {
    // Tests the end of the whole buffer, not the first match, so several replies that arrived
    // together are returned together.
    while (!std::string_view(buf_).ends_with(suffix)) {
        if (closed_ || !fill()) {
            if (!closed_) ADD_FAILURE() << "no reply ending in " << suffix << " within " << timeout_ms_ << " ms";
            break;
        }
    }
    return std::exchange(buf_, {});
}

std::string TextClient::read_count(size_t n) {
    while (buf_.size() < n && !closed_ && fill()) {
    }
    std::string got = buf_.substr(0, n);
    // Bytes beyond n stay buffered for the next read.
    buf_.erase(0, got.size());
    return got;
}

bool TextClient::closes() {
    while (!closed_ && fill()) {
    }
    return closed_;
}

std::string TextClient::exchange(std::string_view session) {
    // A reply for the marker may come from either server in its own words:
    // both answer "VERSION <release>\r\n".
    if (!send(session) || !send("version\r\n")) closed_ = true;
    std::string got = read_until("\r\n");
    while (!closed_) {
        const size_t at = got.rfind("VERSION ");
        // The marker must start a line and that line must end the buffer. For "STORED\r\nVERSION
        // 1.6\r\n", at is 8, the line break is found at 19 and the size is 21, so "STORED\r\n" is
        // returned.
        if (at != std::string::npos && got.find("\r\n", at) == got.size() - 2 && (at == 0 || got[at - 1] == '\n')) {
            got.resize(at);
            return got;
        }
        got += read_until("\r\n");
    }
    return got;
}

std::string run_text_script(int port, int connections, const std::vector<text_step> &steps) {
    std::vector<std::unique_ptr<TextClient>> conns;
    for (int i = 0; i < connections; ++i) conns.push_back(std::make_unique<TextClient>(port));
    std::string transcript;
    for (const text_step &step : steps) {
        transcript += std::to_string(step.conn) + "> ";
        // step.conn counts from 0, and at() throws for an index out of range. A get that misses on
        // connection 1 adds "1> END\r\n".
        transcript += conns.at(size_t(step.conn))->exchange(step.bytes);
    }
    return transcript;
}

namespace {

// Masks the number starting at `at` (digits) in out, by the ordinal rule.
size_t mask_number_at(std::string &out, size_t at, std::map<std::string, int> &seen) {
    size_t end = at;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    if (end == at) return at;
    const std::string number = out.substr(at, end - at);
    // emplace leaves a known number's ordinal alone, so 7, 9, 7 become cas#1, cas#2, cas#1.
    auto [it, fresh] = seen.emplace(number, int(seen.size()) + 1);
    const std::string mask = "cas#" + std::to_string(it->second);
    out.replace(at, end - at, mask);
    return at + mask.size();
}

}  // namespace

std::string mask_cas(std::string_view transcript) {
    std::string out(transcript);
    std::map<std::string, int> seen;
    size_t pos = 0;
    while ((pos = out.find("VALUE ", pos)) != std::string::npos) {
        // A header starts a line or follows the space of a "0> " step prefix; other matches are
        // skipped.
        if (pos != 0 && out[pos - 1] != '\n' && out[pos - 1] != ' ') {
            pos += 6;
            continue;
        }
        const size_t line_end = out.find("\r\n", pos);
        if (line_end == std::string::npos) break;
        std::vector<size_t> spaces;
        for (size_t i = pos; i < line_end; ++i)
            if (out[i] == ' ') spaces.push_back(i);
        // In "VALUE k 0 5 42" the third space precedes the length, 5, and a fourth space means a
        // CAS number follows.
        const size_t bytes = spaces.size() >= 3 ? std::strtoull(out.c_str() + spaces[2] + 1, nullptr, 10) : 0;
        // Jumps over the data block and its line break, so that stored data containing "VALUE " is
        // not taken for a header.
        size_t next = line_end + 2 + bytes + 2;
        if (spaces.size() == 4) {
            const size_t before = out.size();
            mask_number_at(out, spaces[3] + 1, seen);
            // Masking changes the text length: 42 becoming cas#1 moves next by 3. A shorter mask
            // works too, as the unsigned arithmetic wraps back.
            next += out.size() - before;
        }
        pos = std::min(next, out.size());
    }
    return out;
}

std::string mask_numbers_after(std::string_view transcript, std::string_view prefix) {
    std::string out(transcript);
    std::map<std::string, int> seen;
    size_t pos = 0;
    while ((pos = out.find(prefix, pos)) != std::string::npos) {
        // The prefix is kept and moves the search on, so it must not be empty. With " c", "HD c12"
        // becomes "HD ccas#1".
        pos += prefix.size();
        pos = mask_number_at(out, pos, seen);
    }
    return out;
}

std::string stat_values(std::string_view stats_reply, const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &name : names) {
        // The trailing space keeps "bytes" from matching "bytes_read".
        const std::string line = "STAT " + name + " ";
        const size_t at = stats_reply.find(line);
        std::string value = "-";
        if (at != std::string_view::npos) {
            const size_t from = at + line.size();
            value = std::string(stats_reply.substr(from, stats_reply.find("\r\n", from) - from));
        }
        out += name + " " + value + "\n";
    }
    return out;
}

}  // namespace tolve::test

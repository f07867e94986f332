// minimal_server: the ceiling of one thread for this request/reply protocol
// on this machine. It parses multi-bulk requests like a real server but
// looks nothing up: SET answers "+OK", GET a fixed 32-byte bulk, PING
// "+PONG", anything else an error. make bench runs it beside tolve-server
// so Tolve's figures can be read against what the loop alone can do.
//
// One thread, level-triggered epoll, non-blocking sockets, one recv per
// readiness and one send per batch of replies. Listens on 127.0.0.1 only.
//
// Usage: minimal_server --port N   (runs until SIGINT or SIGTERM)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Set by the signal handler and polled by run(). The handler only stores a flag because little
// else may be done inside a signal handler.
volatile std::sig_atomic_t s_stop = 0;

void on_stop_signal(int) { s_stop = 1; }

constexpr std::string_view kGetReply = "$32\r\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n";

// State of one connection. in[in_start..] is input not parsed yet and out[out_sent..] is replies
// not sent yet. watching_output mirrors whether EPOLLOUT is registered, so flush() calls epoll_ctl
// only on a change.
struct peer {
    int fd = -1;
    std::string in;
    size_t in_start = 0;
    std::string out;
    size_t out_sent = 0;
    bool watching_output = false;
};

enum class parsed { request, incomplete, malformed };

// Reads "<prefix><decimal>\r\n" at p; returns the byte after it or null when
// the line is not complete yet. Sets bad when the line is not a number.
const char *read_number_line(const char *p, const char *end, char prefix, long &value, bool &bad) {
    if (p >= end) return nullptr;
    if (*p != prefix) return bad = true, nullptr;
    const char *cr = static_cast<const char *>(std::memchr(p, '\r', size_t(end - p)));
    // A '\r' as the last byte received means the '\n' is still on its way; this must be ruled out
    // before cr[1] is read.
    if (!cr || cr + 1 >= end) return nullptr;
    char *stop = nullptr;
    value = std::strtol(p + 1, &stop, 10);
    // strtol must stop exactly at the '\r', so "$3x\r\n" is malformed.
    if (stop != cr || cr[1] != '\n' || value < 0) return bad = true, nullptr;
    return cr + 2;
}

bool word_is(std::string_view word, std::string_view upper) {
    if (word.size() != upper.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if ((word[i] & ~0x20) != upper[i]) return false;
    return true;
}

// Parses one request at the front of buf and appends its reply to out.
parsed serve_one(std::string_view buf, std::string &out, size_t &used) {
    const char *p = buf.data(), *end = buf.data() + buf.size();
    bool bad = false;
    long argc = 0;
    p = read_number_line(p, end, '*', argc, bad);
    if (!p) return bad ? parsed::malformed : parsed::incomplete;
    if (argc < 1) return parsed::malformed;
    std::string_view name;
    for (long i = 0; i < argc; ++i) {
        long len = 0;
        p = read_number_line(p, end, '$', len, bad);
        if (!p) return bad ? parsed::malformed : parsed::incomplete;
        // The 2 covers the "\r\n" after the argument's bytes.
        if (end - p < len + 2) return parsed::incomplete;
        if (i == 0) name = std::string_view(p, size_t(len));
        p += len + 2;
    }
    if (word_is(name, "GET") && argc == 2)
        out += kGetReply;
    else if (word_is(name, "SET") && argc >= 3)
        out += "+OK\r\n";
    else if (word_is(name, "PING"))
        out += "+PONG\r\n";
    else
        out += "-ERR unknown command\r\n";
    used = size_t(p - buf.data());
    return parsed::request;
}

class server {
  public:
    bool listen_on(int port);
    void run();

  private:
    void accept_all();
    void on_readable(peer &c);
    void flush(peer &c);
    void drop(peer &c);

    int epoll_fd_ = -1;
    int listen_fd_ = -1;
    // A null slot means no open connection on that fd. Holding pointers keeps each peer at a fixed
    // address when the vector grows.
    std::vector<std::unique_ptr<peer>> peers_;  // indexed by fd
};

bool server::listen_on(int port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listen_fd_, 1024) != 0) {
        std::fprintf(stderr, "minimal_server: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
        return false;
    }
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    return true;
}

void server::accept_all() {
    // Takes every waiting connection until accept4 fails, normally with EAGAIN. The listening
    // socket must be non-blocking, or the last call would hang the loop.
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        // Sends small replies at once instead of letting Nagle's algorithm hold them back.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (size_t(fd) >= peers_.size()) peers_.resize(size_t(fd) + 1);
        peers_[size_t(fd)] = std::make_unique<peer>();
        peers_[size_t(fd)]->fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    }
}

// Destroys c, so callers must not touch the reference afterwards. The fd is copied first because
// it is still needed to find the slot; closing it also takes it out of the epoll set.
void server::drop(peer &c) {
    int fd = c.fd;
    close(fd);
    peers_[size_t(fd)].reset();
}

// Sends as much of out as the socket takes and may drop c on an error, so it has to be a caller's
// last use of c.
void server::flush(peer &c) {
    while (c.out_sent < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_sent += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            break;
        } else {
            return drop(c);
        }
    }
    bool pending = c.out_sent < c.out.size();
    if (!pending) {
        c.out.clear();
        c.out_sent = 0;
    }
    // EPOLLOUT is watched only while replies are left over. With level triggering, an idle
    // writable socket would otherwise wake the loop continuously.
    if (pending != c.watching_output) {
        epoll_event ev{};
        ev.events = EPOLLIN | (pending ? EPOLLOUT : 0u);
        ev.data.fd = c.fd;
        epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
        c.watching_output = pending;
    }
}

void server::on_readable(peer &c) {
    char buf[64 << 10];
    // Input beyond 64 KiB stays in the socket, and level-triggered epoll reports it again on the
    // next wait.
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return drop(c);
    if (n < 0) return;
    c.in.append(buf, size_t(n));
    // Serves every complete pipelined request, gathering the replies in out for one flush. A
    // malformed request drops the connection along with replies not sent yet.
    for (;;) {
        size_t used = 0;
        std::string_view pending(c.in.data() + c.in_start, c.in.size() - c.in_start);
        if (pending.empty()) break;
        parsed r = serve_one(pending, c.out, used);
        if (r == parsed::malformed) return drop(c);
        if (r == parsed::incomplete) break;
        c.in_start += used;
    }
    if (c.in_start == c.in.size()) {
        c.in.clear();
        c.in_start = 0;
    } else if (c.in_start > 0) {
        // Moves the unfinished tail to the front once per read, not once per request.
        c.in.erase(0, c.in_start);
        c.in_start = 0;
    }
    flush(c);
}

void server::run() {
    epoll_event events[256];
    while (!s_stop) {
        // The 100 ms timeout bounds the delay when a signal lands between the s_stop test and the
        // wait. An interrupted wait returns -1, which skips the event loop below.
        int n = epoll_wait(epoll_fd_, events, 256, 100);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listen_fd_) {
                accept_all();
                continue;
            }
            if (size_t(fd) >= peers_.size() || !peers_[size_t(fd)]) continue;
            peer &c = *peers_[size_t(fd)];
            if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) on_readable(c);
            // on_readable() may have dropped the peer, so the slot is tested again before c is
            // used.
            if ((events[i].events & EPOLLOUT) && peers_[size_t(fd)]) flush(c);
        }
    }
    for (auto &c : peers_)
        if (c) close(c->fd);
    close(listen_fd_);
    close(epoll_fd_);
}

}  // namespace

int main(int argc, char **argv) {
    int port = 0;
    if (argc == 3 && std::strcmp(argv[1], "--port") == 0) port = std::atoi(argv[2]);
    // A missing or non-numeric port ends up as 0 and is rejected here too.
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "Usage: minimal_server --port N\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    server s;
    if (!s.listen_on(port)) return 1;
    std::printf("minimal_server listening on 127.0.0.1:%d\n", port);
    // Piped stdout is fully buffered, so without the flush a waiting script would not see the line
    // while the server runs.
    std::fflush(stdout);
    s.run();
    return 0;
}

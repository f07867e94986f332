/*
 * Opens the connections with blocking calls, then drives them from client threads, each with its
 * own epoll set, and merges the results. On a connection, refill claims requests from the shared
 * budget and appends them to the output, flush sends them, and on_readable takes in replies, has
 * judge match them to the oldest requests in flight, and refills the freed places. The threads
 * share the workload and the budget. Their atomic counters feed the progress report during the
 * run, while the plain run_stats are read after the threads have been joined.
 */
#include "load_runner.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace tolve::bench {
namespace {

// A steady clock never steps back, so differences between two stamps stay valid when the system
// time is changed.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Received bytes not yet parsed. Grows without zero-filling, unlike a
// resized std::string, because it is refilled at every read.
class input_buffer {
  public:
    // The view points into the buffer: consume leaves its bytes in place, but the next call of
    // room may move or free them.
    std::string_view pending() const { return {data_.get() + start_, len_ - start_}; }
    void consume(size_t n) { start_ += n; }

    // Room for at least want more bytes at the end.
    char *room(size_t want) {
        // With nothing unparsed, both offsets return to the front and no bytes need to be moved.
        if (start_ == len_) start_ = len_ = 0;
        // Held bytes are moved to the front before the buffer is allowed to grow. With 64 KiB
        // capacity, start at 60 KiB and len at 62 KiB, a wish for 16 KiB finds 2 KiB free; 2 KiB
        // are held, 62 KiB would fit behind them, so the capacity stays and the 2 KiB are moved. A
        // long partial reply doubles the capacity until it fits.
        if (cap_ - len_ < want) {
            size_t held = len_ - start_;
            size_t cap = std::max(cap_, size_t(64) << 10);
            while (cap - held < want) cap *= 2;
            if (cap != cap_) {
                auto grown = std::make_unique_for_overwrite<char[]>(cap);
                if (held > 0) std::memcpy(grown.get(), data_.get() + start_, held);
                data_ = std::move(grown);
                cap_ = cap;
            } else if (held > 0) {
                // Source and target can overlap here, which memcpy does not allow.
                std::memmove(data_.get(), data_.get() + start_, held);
            }
            start_ = 0;
            len_ = held;
        }
        return data_.get() + len_;
    }
    // May exceed what was asked of room. Whatever is written there becomes pending once added is
    // called with its size.
    size_t room_size() const { return cap_ - len_; }
    void added(size_t n) { len_ += n; }

  private:
    std::unique_ptr<char[]> data_;
    size_t cap_ = 0, start_ = 0, len_ = 0;
};

// Requests in flight on one connection, oldest first.
class flight_queue {
  public:
    // A ring of fixed size with no checks of its own: callers must not push when cap requests are
    // in flight, nor pop when there are none. cap must be at least 1, as it is the divisor for the
    // index.
    explicit flight_queue(size_t cap) : slots_(cap) {}
    size_t size() const { return count_; }
    void push(const sent_request &r) {
        // With 4 slots, head 3 and 2 entries, the new one goes to slot (3 + 2) % 4 = 1.
        slots_[(head_ + count_) % slots_.size()] = r;
        ++count_;
    }
    sent_request pop() {
        sent_request r = slots_[head_];
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return r;
    }

  private:
    std::vector<sent_request> slots_;
    size_t head_ = 0, count_ = 0;
};

// Epoll events carry the address of this object, so it is held by unique_ptr and outlives its
// socket. An fd of -1 marks a connection that has failed.
struct connection {
    connection(int fd_, workload &w, uint64_t seed, size_t pipeline) : fd(fd_), source(w, seed), flight(pipeline) {}
    int fd;
    request_source source;
    flight_queue flight;
    input_buffer in;
    std::string out;
    // Bytes of out already accepted by the socket; new requests may be appended behind the unsent
    // rest.
    size_t out_sent = 0;
    bool watching_output = false;
    bool drained = false;  // the count bound gave it nothing more to send
};

// Shared count bound: each claim takes up to n of the requests left.
class request_budget {
  public:
    explicit request_budget(int64_t limit) : limit_(limit > 0 ? limit : INT64_MAX) {}
    int64_t claim(int64_t n) {
        // With a limit of 100 and 95 issued, a claim of 10 gets 5, and the next one sees 105 and
        // gets 0. The counter may pass the limit, but a connection stops claiming after its first
        // short grant. Relaxed order is enough because no other data is published through the
        // counter.
        int64_t before = issued_.fetch_add(n, std::memory_order_relaxed);
        if (before >= limit_) return 0;
        return std::min(n, limit_ - before);
    }

  private:
    const int64_t limit_;
    std::atomic<int64_t> issued_{0};
};

// Blocking exchange of one request and its reply during the handshake.
bool handshake_call(int fd, const std::string &request, int davu_version, std::string &error) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        error = std::string("handshake send failed: ") + std::strerror(errno);
        return false;
    }
    std::string got;
    char buf[4096];
    for (;;) {
        davu_reply reply;
        // A reply may arrive in several pieces, so all bytes so far are parsed again after each
        // read until one reply is complete.
        parse_status s = parse_davu_reply(got, reply);
        if (s == parse_status::complete) {
            if (reply.is_error) {
                error = "handshake refused: " + std::string(reply.text);
                return false;
            }
            return true;
        }
        if (s == parse_status::invalid) {
            error = "handshake answered with bytes that are no DAVU reply" +
                    std::string(davu_version == 3 ? " (does the server speak version 3?)" : "");
            return false;
        }
        // The receive timeout set by open_connection makes a silent server end up here as a read
        // error.
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            error = n == 0 ? "server closed the connection during the handshake"
                           : std::string("handshake read failed: ") + std::strerror(errno);
            return false;
        }
        got.append(buf, size_t(n));
    }
}

// Builds an array of length-prefixed words: {"AUTH", "pw"} becomes *2, $4, AUTH, $2, pw, each
// ended by CR LF. The lengths let a password contain spaces or line breaks.
std::string davu_command(std::initializer_list<std::string_view> words) {
    std::string out = "*";
    out.append(std::to_string(words.size())).append("\r\n");
    for (std::string_view w : words)
        out.append("$").append(std::to_string(w.size())).append("\r\n").append(w).append("\r\n");
    return out;
}

// Connects one socket, runs the handshake blocking (with a timeout) and
// leaves it non-blocking. Returns the descriptor or -1 with error set.
int open_connection(const addrinfo *addr, const bench_options &opt, std::string &error) {
    int fd = socket(addr->ai_family, addr->ai_socktype | SOCK_CLOEXEC, addr->ai_protocol);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int one = 1;
    // Sends small requests at once instead of letting the kernel hold them back to merge them,
    // which would show up as latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, addr->ai_addr, addr->ai_addrlen) != 0) {
        error = "cannot connect to " + opt.host + ":" + std::to_string(opt.port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    bool ok = true;
    if (opt.protocol == wire_protocol::davu) {
        // AUTH goes first, and HELLO is skipped if it fails, so the error reported is that of the
        // first refused step.
        if (!opt.password.empty()) ok = handshake_call(fd, davu_command({"AUTH", opt.password}), 2, error);
        if (ok && opt.davu_version == 3) ok = handshake_call(fd, davu_command({"HELLO", "3"}), 3, error);
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    // From here on the socket returns EAGAIN instead of waiting, which the epoll loop relies on.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// One client thread and the connections it drives.
class client_thread {
  public:
    client_thread(workload &w, request_budget &budget, int pipeline, int64_t start_ns, int64_t deadline_ns)
        : w_(w),
          budget_(budget),
          pipeline_(pipeline),
          start_ns_(start_ns),
          deadline_ns_(deadline_ns),
          last_reply_ns_(start_ns) {}

    // Must be called before run, which registers the connections with epoll once at its start. The
    // thread takes over the descriptor and closes it.
    void adopt(int fd, uint64_t seed) { conns_.push_back(std::make_unique<connection>(fd, w_, seed, pipeline_)); }
    void run();

    // Live counters for the progress report of another thread; the final figures come from stats.
    std::atomic<int64_t> completed{0};
    std::atomic<int64_t> errors{0};
    std::atomic<bool> finished{false};
    run_stats stats;  // read only after finished

  private:
    void refill(connection &c, int64_t now);
    void flush(connection &c);
    void on_readable(connection &c);
    bool judge(connection &c, int64_t now);
    void fail(connection &c, const std::string &why);
    void note_error(const std::string &why) {
        if (stats.first_error.empty()) stats.first_error = why;
    }
    bool idle() const;

    workload &w_;
    request_budget &budget_;
    const int pipeline_;
    const int64_t start_ns_, deadline_ns_;
    int epoll_fd_ = -1;
    int64_t last_reply_ns_;  // the start until a reply comes
    std::vector<std::unique_ptr<connection>> conns_;
};

// The object stays in conns_ with fd -1, so idle and the event loop skip it. Its unanswered
// requests are not handed back to the budget, so a run can end with fewer replies than the count
// bound.
void client_thread::fail(connection &c, const std::string &why) {
    note_error(why);
    ++stats.failed_connections;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
}

void client_thread::refill(connection &c, int64_t now) {
    if (c.drained) return;
    int64_t want = pipeline_ - int64_t(c.flight.size());
    if (want <= 0) return;
    int64_t granted = budget_.claim(want);
    // A short grant means that the budget is used up, so this connection never asks again.
    if (granted < want) c.drained = true;
    for (int64_t i = 0; i < granted; ++i) {
        sent_request r = c.source.append_next(c.out);
        // The stamp is taken before the data is sent, so the latency includes time spent waiting
        // in the output buffer. Requests of one refill share it.
        r.sent_ns = now;
        c.flight.push(r);
    }
}

// Sends what is queued; what the socket does not take waits for EPOLLOUT.
void client_thread::flush(connection &c) {
    while (c.out_sent < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        fail(c, std::string("send failed: ") + std::strerror(errno));
        return;
    }
    bool pending = c.out_sent < c.out.size();
    if (!pending) {
        c.out.clear();
        c.out_sent = 0;
    }
    // The epoll set is changed just when the need for EPOLLOUT changes. This saves a system call
    // per flush, and a socket with nothing to send would otherwise report itself writable on each
    // wait.
    if (pending != c.watching_output) {
        epoll_event ev{};
        ev.events = EPOLLIN | (pending ? EPOLLOUT : 0u);
        ev.data.ptr = &c;
        epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
        c.watching_output = pending;
    }
}

// The first bytes of a reply for an error message, control bytes escaped.
std::string printable_start(std::string_view bytes) {
    std::string out;
    // Bytes are read as unsigned so that those above 0x7e are replaced by a dot, whatever the sign
    // of char.
    for (unsigned char ch : bytes.substr(0, 60)) {
        if (ch == '\r')
            out += "\\r";
        else if (ch == '\n')
            out += "\\n";
        else if (ch < 0x20 || ch > 0x7e)
            out += '.';
        else
            out += char(ch);
    }
    return out;
}

// One reply cut from the front of the input, with the request it answers.
struct taken_reply {
    parse_status status = parse_status::incomplete;
    size_t size = 0;
    bool push = false;     // out-of-band DAVU push: answers nothing
    bool unasked = false;  // a reply with no request in flight
    sent_request req{};
    verdict v = verdict::ok;
};

// Replies carry no request id: the oldest request in flight is the one answered. The request is
// popped once its reply is complete, so an incomplete or invalid reply leaves the queue as it was.
taken_reply take_reply(const workload &w, flight_queue &flight, std::string_view pending, std::string &why) {
    taken_reply t;
    if (w.opt.protocol == wire_protocol::memcached) {
        memcached_reply reply;
        t.status = parse_memcached_reply(pending, reply);
        if (t.status != parse_status::complete) return t;
        t.size = reply.size;
        if (flight.size() == 0) return t.unasked = true, t;
        t.req = flight.pop();
        t.v = judge_memcached_reply(w, t.req, reply, why);
        return t;
    }
    davu_reply reply;
    t.status = parse_davu_reply(pending, reply);
    if (t.status != parse_status::complete) return t;
    t.size = reply.size;
    // Tested before the queue is touched; popping a request for a push would shift all later
    // replies by one.
    if (reply.is_push) return t.push = true, t;
    if (flight.size() == 0) return t.unasked = true, t;
    t.req = flight.pop();
    t.v = judge_davu_reply(w, t.req, reply, why);
    return t;
}

// Judges the complete replies at the front of the input and consumes them.
// False when the connection had to be cut off.
bool client_thread::judge(connection &c, int64_t now) {
    std::string why;
    // Stays valid through the loop, because consume moves an offset and nothing here calls room.
    std::string_view pending = c.in.pending();
    while (!pending.empty()) {
        taken_reply t = take_reply(w_, c.flight, pending, why);
        if (t.status == parse_status::incomplete) break;
        if (t.status == parse_status::invalid || t.unasked) {
            fail(c, std::string(t.unasked ? "a reply nobody asked for: " : "bytes that are no valid reply: ") +
                        printable_start(pending));
            return false;
        }
        pending.remove_prefix(t.size);
        c.in.consume(t.size);
        if (t.push) continue;
        // Misses and error replies count towards latency and completed as well, so errors is a
        // part of completed, not an addition to it.
        stats.latency.record(now - t.req.sent_ns);
        ++stats.completed;
        last_reply_ns_ = now;
        if (t.v == verdict::miss) ++stats.misses;
        if (t.v == verdict::error) {
            ++stats.errors;
            errors.fetch_add(1, std::memory_order_relaxed);
            note_error(why);
        }
        completed.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

void client_thread::on_readable(connection &c) {
    char *room = c.in.room(16 << 10);
    // One read per event is enough: epoll is level-triggered here and reports the socket again if
    // bytes are left.
    ssize_t n = recv(c.fd, room, c.in.room_size(), 0);
    if (n == 0) return fail(c, "server closed the connection");
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        return fail(c, std::string("recv failed: ") + std::strerror(errno));
    }
    c.in.added(size_t(n));
    int64_t now = now_ns();
    // After a failed judge the descriptor is closed, so the connection must not be refilled or
    // flushed.
    if (!judge(c, now)) return;
    refill(c, now);
    flush(c);
}

// A connection counts as done when it has failed, or when it is drained and has no reply
// outstanding.
bool client_thread::idle() const {
    for (const auto &c : conns_)
        if (c->fd >= 0 && (!c->drained || c->flight.size() > 0)) return false;
    return true;
}

void client_thread::run() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    int64_t now = now_ns();
    for (auto &c : conns_) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c.get();
        // Registration comes before the first flush, which may need to modify the entry to wait
        // for EPOLLOUT.
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd, &ev);
        refill(*c, now);
        flush(*c);
    }
    // epoll_wait refuses a size of 0, hence at least one slot.
    std::vector<epoll_event> events(std::max<size_t>(conns_.size(), 1));
    while (!idle()) {
        now = now_ns();
        if (now >= deadline_ns_) {
            stats.timed_out = true;
            break;
        }
        // The division rounds down, so 1 is added: with 2.5 ms left the wait is 3 ms, not 2, which
        // avoids waking just before the deadline.
        int wait_ms = int(std::min<int64_t>((deadline_ns_ - now) / 1000000 + 1, 100));
        int n = epoll_wait(epoll_fd_, events.data(), int(events.size()), wait_ms);
        for (int i = 0; i < n; ++i) {
            auto &c = *static_cast<connection *>(events[size_t(i)].data.ptr);
            if (c.fd < 0) continue;
            if (events[size_t(i)].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) on_readable(c);
            // on_readable may have closed the connection, so fd is tested again.
            if (c.fd >= 0 && (events[size_t(i)].events & EPOLLOUT)) flush(c);
        }
    }
    for (auto &c : conns_)
        if (c->fd >= 0) close(c->fd);
    close(epoll_fd_);
    // A run that used up its count ends at its last reply. One stopped by time is measured up to
    // the deadline, even if the last reply came earlier.
    stats.elapsed_s = double((stats.timed_out ? deadline_ns_ : last_reply_ns_) - start_ns_) / 1e9;
    // Pairs with the acquire load in run_load.
    finished.store(true, std::memory_order_release);
}

}  // namespace

bool run_load(workload &w, const run_limits &limits, const progress_fn &progress, run_stats &stats,
              std::string &setup_error) {
    const bench_options &opt = w.opt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addrs = nullptr;
    std::string port = std::to_string(opt.port);
    if (int rc = getaddrinfo(opt.host.c_str(), port.c_str(), &hints, &addrs); rc != 0) {
        setup_error = "cannot resolve " + opt.host + ": " + gai_strerror(rc);
        return false;
    }
    std::vector<int> fds;
    for (int i = 0; i < opt.conns; ++i) {
        int fd = open_connection(addrs, opt, setup_error);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    freeaddrinfo(addrs);
    // All or nothing: a run with fewer connections than asked for would not be comparable, so the
    // open ones are closed and setup_error keeps the reason.
    if (int(fds.size()) < opt.conns) {
        for (int fd : fds) close(fd);
        return false;
    }

    request_budget budget(limits.requests);
    // The clock starts after the handshakes, so connection setup is not part of the measured time.
    int64_t start = now_ns();
    int64_t deadline = start + int64_t(limits.seconds * 1e9);
    std::vector<std::unique_ptr<client_thread>> threads;
    for (int t = 0; t < opt.threads; ++t)
        threads.push_back(std::make_unique<client_thread>(w, budget, opt.pipeline, start, deadline));
    // With 5 connections and 2 threads, thread 0 gets 0, 2 and 4, and thread 1 gets 1 and 3. The
    // factor keeps the seeds of neighbouring runs apart: seed 1 starts at 1000003, seed 2 at
    // 2000006, and there are at most 100000 connections.
    for (size_t i = 0; i < fds.size(); ++i) threads[i % threads.size()]->adopt(fds[i], opt.seed * 1000003u + i);
    std::vector<std::thread> running;
    for (auto &t : threads) running.emplace_back([&t] { t->run(); });

    // Progress once a second, from this thread, until every client is done.
    int64_t next_report = start + 1000000000;
    for (;;) {
        bool all_done = std::all_of(threads.begin(), threads.end(),
                                    [](const auto &t) { return t->finished.load(std::memory_order_acquire); });
        if (all_done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int64_t now = now_ns();
        if (progress && now >= next_report) {
            int64_t done = 0, errs = 0;
            for (const auto &t : threads) {
                done += t->completed.load(std::memory_order_relaxed);
                errs += t->errors.load(std::memory_order_relaxed);
            }
            progress(double(now - start) / 1e9, done, errs);
            // Advancing by a fixed second, not from now, keeps late wake-ups from adding up.
            next_report += 1000000000;
        }
    }
    for (auto &r : running) r.join();

    stats = run_stats{};
    for (const auto &t : threads) {
        stats.completed += t->stats.completed;
        stats.errors += t->stats.errors;
        stats.misses += t->stats.misses;
        stats.failed_connections += t->stats.failed_connections;
        stats.timed_out = stats.timed_out || t->stats.timed_out;
        // The threads run side by side from one start, so the longest time counts: 2.0 s and 2.5 s
        // give 2.5 s, not 4.5 s.
        stats.elapsed_s = std::max(stats.elapsed_s, t->stats.elapsed_s);
        if (stats.first_error.empty()) stats.first_error = t->stats.first_error;
        stats.latency.merge(t->stats.latency);
    }
    // True means that the run took place; failed connections and error replies are left for the
    // caller to find in stats.
    return true;
}

}  // namespace tolve::bench

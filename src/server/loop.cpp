// The connection loop: one worker thread waits on an epoll set holding the
// listening socket and every client, accepts the connections that arrived,
// reads whatever arrived into each readable client's input buffer and hands
// it to the framing, sends queued output to each writable client, then does
// the housekeeping under the lock (sweeping expired keys, timing out blocked
// clients, freeing closed clients).
//
// Every client socket is non-blocking: a reply the socket does not take at
// once stays in the client's output queue, and the socket is watched for
// writability only while that queue holds bytes. One slow reader therefore
// never holds up the others.
//
// The client table keeps live records at the front in accept order: a
// closed record stays in its slot (fd -1) until the compaction at the end of
// the pass, which moves the survivors down without reordering them.
//
// Under the `always` fsync policy a pass is also a group commit: from the
// first record written in the pass on, every client's output waits in its
// queue; the housekeeping syncs the log once and only then sends it. A
// reply therefore never leaves before the records it may reveal are on
// disk, and a pipelined burst, or fifty clients writing at once, costs one
// sync rather than one each.
#include "server/loop.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

#include "keyspace/clock.h"
#include "persistence/aof.h"
#include "persistence/aof_sync.h"
#include "persistence/rewrite.h"
#include "server/blocking.h"
#include "server/client.h"
#include "server/framing.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"
#include "server/stats.h"

namespace tolve {

std::vector<client *> s_clients;
int s_client_count = 0;
uint64_t s_next_client_id = 0;

namespace {

constexpr int kWaitTimeoutMs = 50;
constexpr int kEventsPerWait = 256;
// Connections taken from the backlog per pass, so a flood of connects
// cannot starve the clients already served.
constexpr int kAcceptsPerPass = 64;
constexpr size_t kInitialInbuf = 32768;

int s_epoll_fd = -1;
// The epoll tag of the memcached listener (the DAVU listener's is null).
char s_memcached_listener_tag;
// When a delayed memcached flush_all empties the keyspace; 0 = none due.
int64_t s_flush_due_ms = 0;
// Set when a client closed since the last compaction; the table is walked
// only then, not on every pass.
bool s_client_closed = false;

// Clients whose output waits for the pass's sync, and the count of failed
// syncs when the first of them began to wait: a failure in between (on a
// host thread, say) leaves their records uncovered too.
std::vector<client *> s_held;
std::vector<client *> s_releasing;
uint64_t s_held_since_failures = 0;
// Held output of this size does not wait for the end of the pass: the sync
// happens at once and everything held goes out, so that a pipeline of large
// replies behind a write holds no more memory, and meets its output limit
// no sooner, than it would if nothing were held.
constexpr size_t kHeldOutputSyncBytes = 64 * 1024;

// What the loop waits for on a client: input unless it is closing, and
// writability while its output queue holds unsent bytes.
uint32_t wanted_events(const client *c, bool output) {
    return (c->closing ? 0u : uint32_t(EPOLLIN)) | (output ? uint32_t(EPOLLOUT) : 0u);
}

// Refusals are told to the log at most once a second, with the number
// refused since the last message, so that a client retrying in a loop cannot
// flood the host's log.
void log_refusal(int64_t now_ms) {
    static int64_t last_logged_ms = 0;
    static uint64_t unlogged = 0;
    ++unlogged;
    if (!log_enabled() || now_ms - last_logged_ms < 1000) return;
    log_message(TOLVE_LOG_WARNING, "refused %llu connection(s): the client limit of %d is reached",
                static_cast<unsigned long long>(unlogged), s_max_clients);
    last_logged_ms = now_ms;
    unlogged = 0;
}

// memcached's own line for a connection beyond its limit.
constexpr std::string_view kMemcachedReplyMaxClients = "ERROR Too many open connections\r\n";

void refuse(int fd, bool memcached) {
    // One attempt on a fresh socket, whose buffer is empty: it always fits.
    const std::string_view line = memcached ? kMemcachedReplyMaxClients : kReplyMaxClients;
    ssize_t ignored = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    stats_count_rejected_connection();
    log_refusal(current_time_ms());
    ::close(fd);
}

// A free slot at s_client_count, the table grown by one when it is full.
bool reserve_slot_locked() {
    if (size_t(s_client_count) < s_clients.size()) return true;
    try {
        s_clients.push_back(nullptr);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

void register_client_locked(int fd, bool memcached) {
    if (s_client_count >= s_max_clients) {
        refuse(fd, memcached);
        return;
    }
    client *c = nullptr;
    try {
        c = new client;
        c->inbuf.resize(kInitialInbuf);
    } catch (const std::bad_alloc &) {
        delete c;
        ::close(fd);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (!reserve_slot_locked() || ::epoll_ctl(s_epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        delete c;
        ::close(fd);
        return;
    }
    c->fd = fd;
    c->memcached = memcached;
    c->watched_events = EPOLLIN;
    c->authenticated = s_password[0] == '\0' ? 1 : 0;
    c->inbuf[0] = '\0';
    c->id = ++s_next_client_id;
    c->created_ms = current_time_ms();
    c->last_active_ms = c->created_ms;
    c->last_cmd = "connect";
    s_clients[size_t(s_client_count++)] = c;
    stats_count_connection();
}

void accept_pending(int listen_fd, bool memcached) {
    for (int i = 0; i < kAcceptsPerPass; ++i) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;  // backlog empty (or a failed accept: the next pass tries again)
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        server_lock lock(s_mutex);
        register_client_locked(fd, memcached);
    }
}

// Makes room for at least one more byte: doubles the buffer up to its cap.
// False when the client had to be closed.
bool ensure_inbuf_space(client *c) {
    if (c->inbuf.size() - c->inbuf_len - 1 > 0) return true;
    if (c->inbuf.size() >= s_client_input_limit) {
        client_send_direct(c, kReplyRequestTooLarge);
        client_close(c);
        return false;
    }
    try {
        c->inbuf.resize(std::min(c->inbuf.size() * 2, s_client_input_limit));
    } catch (const std::bad_alloc &) {
        client_drop(c);
        return false;
    }
    return true;
}

void read_client(client *c) {
    if (!ensure_inbuf_space(c)) return;
    size_t room = c->inbuf.size() - c->inbuf_len - 1;
    ssize_t n;
    do {
        n = ::recv(c->fd, c->inbuf.data() + c->inbuf_len, room, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n == 0) {
        // The peer is done sending: what it asked for is still answered.
        client_close(c);
        return;
    }
    if (n < 0) {
        client_drop(c);
        return;
    }
    stats_count_input_bytes(uint64_t(n));
    c->inbuf_len += size_t(n);
    c->inbuf[c->inbuf_len] = '\0';
    try {
        process_client_data(c);
    } catch (const std::exception &) {
        // Memory ran out while framing this client's requests: it loses its
        // connection, the server and the other clients go on.
        client_drop(c);
        return;
    }
    client_flush_pending(c);
}

void serve_event(const epoll_event &ev) {
    client *c = static_cast<client *>(ev.data.ptr);
    if (c == nullptr) {
        accept_pending(s_listen_fd, false);
        return;
    }
    if (ev.data.ptr == &s_memcached_listener_tag) {
        accept_pending(s_memcached_listen_fd, true);
        return;
    }
    if (c->fd < 0) return;  // closed earlier in this pass
    if (ev.events & EPOLLOUT) {
        if (!client_flush_pending(c)) return;
    }
    if (c->closing) {
        // Its input is no longer read; a hang-up or an error ends the wait
        // for the rest of its output.
        if (ev.events & (EPOLLHUP | EPOLLERR)) client_drop(c);
        return;
    }
    if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_client(c);
}

void compact_clients_locked() {
    int live = 0;
    for (int i = 0; i < s_client_count; ++i) {
        client *c = s_clients[size_t(i)];
        s_clients[size_t(i)] = nullptr;
        if (c == nullptr) continue;
        if (c->fd < 0) {
            free_client_extras(c);
            delete c;
            continue;
        }
        s_clients[size_t(live++)] = c;
    }
    s_client_count = live;
}

// The group commit: one sync for every record of the pass, then the output
// it held goes out. When the sync failed, the held replies may acknowledge
// writes that are not on disk: those connections are closed unanswered, as
// a crash would leave them, and the log fails until the records are written
// and synced (aof.h).
void commit_pass_locked() {
    const bool on_disk = aof_commit_locked();
    if (s_held.empty()) return;
    const bool covered = on_disk && aof_sync_failures() == s_held_since_failures;
    s_releasing.swap(s_held);
    int dropped = 0;
    for (client *c : s_releasing) {
        c->held_for_sync = false;
        if (covered) {
            client_output_added(c);
        } else if (c->fd >= 0) {
            client_drop(c);
            ++dropped;
        }
    }
    s_releasing.clear();
    if (dropped > 0)
        log_message(TOLVE_LOG_WARNING,
                    "closed %d client(s) unanswered: their replies waited for a sync to disk that failed", dropped);
}

// Every step costs next to nothing when it has nothing to do (the sweep
// looks at the earliest expiry only, the timeouts at a count of blocked
// clients, the command-log retry at one flag, the log rewrite at two sizes),
// so a pass of a few requests stays cheap at any client count. A running
// rewrite adds one slice of its walk, bounded in time.
void housekeeping() {
    server_lock lock(s_mutex);
    if (s_dict != nullptr) dict_cleanup_expired(s_dict);
    // A removal the sweep could not log has put the log in its failing
    // state already; it must not be reported as the next command's failure.
    aof_take_write_failure();
    serve_block_timeouts_locked(current_time_ms());
    if (s_flush_due_ms > 0 && current_time_ms() >= s_flush_due_ms) flush_keyspace_locked();
    aof_retry_due_locked(current_time_ms());
    rewrite_housekeeping_locked(s_dict, current_time_ms());
    // After the pass's last record and before the compaction frees a held
    // client that closed.
    commit_pass_locked();
    if (s_client_closed) {
        s_client_closed = false;
        compact_clients_locked();
    }
}

// Reads and drops what the peer sent beyond its last request, so closing the
// socket does not reset the connection before the peer has read the answer.
void discard_unread_input(int fd) {
    char scratch[4096];
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n <= 0) break;
    }
}

// Times one pass of the loop, from the end of its wait to the end of its
// scope: everything the pass does (requests, replies, housekeeping and any
// work done between passes) counts, the wait for events does not. The
// longest pass is what a client waits at worst behind others' work.
class pass_timer {
  public:
    pass_timer() : start_(std::chrono::steady_clock::now()) {}
    ~pass_timer() {
        const auto took = std::chrono::steady_clock::now() - start_;
        stats_note_loop_pass(uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    }
    pass_timer(const pass_timer &) = delete;
    pass_timer &operator=(const pass_timer &) = delete;

  private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

bool loop_hold_output(client *c) {
    if (!c->held_for_sync) {
        if (!aof_sync_owed()) return false;
        if (s_held.empty()) s_held_since_failures = aof_sync_failures();
        c->held_for_sync = true;
        s_held.push_back(c);
    }
    if (c->pending_out.size() - c->pending_sent < kHeldOutputSyncBytes) return true;
    // The commit comes early; c's output leaves with everyone else's.
    server_lock lock(s_mutex);
    commit_pass_locked();
    return c->held_for_sync;
}

void loop_watch_output(client *c, bool on) {
    if (c->fd < 0) return;
    const uint32_t wanted = wanted_events(c, on);
    if (wanted == c->watched_events || s_epoll_fd < 0) return;
    epoll_event ev{};
    ev.events = wanted;
    ev.data.ptr = c;
    if (::epoll_ctl(s_epoll_fd, EPOLL_CTL_MOD, c->fd, &ev) == 0) c->watched_events = wanted;
}

void client_drop(client *c) {
    if (c->fd < 0) return;
    if (c->closing && c->pending_out.size() == c->pending_sent) {
        // An orderly end: everything was sent.
        ::shutdown(c->fd, SHUT_WR);
        discard_unread_input(c->fd);
    }
    // Closing alone leaves the epoll set only when no other descriptor
    // refers to the socket: a child the host forks holds a copy until it
    // execs, and the set would go on reporting events for this record after
    // the compaction freed it.
    if (s_epoll_fd >= 0) ::epoll_ctl(s_epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    c->fd = -1;
    s_client_closed = true;
    c->watched_events = 0;
    c->pending_out.clear();
    c->pending_out.shrink_to_fit();
    c->pending_sent = 0;
}

bool loop_open() {
    s_epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (s_epoll_fd < 0) return false;
    epoll_event listen_ev{};
    listen_ev.events = EPOLLIN;
    listen_ev.data.ptr = nullptr;  // the listening socket
    epoll_event memcached_ev{};
    memcached_ev.events = EPOLLIN;
    memcached_ev.data.ptr = &s_memcached_listener_tag;
    if (::epoll_ctl(s_epoll_fd, EPOLL_CTL_ADD, s_listen_fd, &listen_ev) == 0 &&
        (s_memcached_listen_fd < 0 ||
         ::epoll_ctl(s_epoll_fd, EPOLL_CTL_ADD, s_memcached_listen_fd, &memcached_ev) == 0))
        return true;
    loop_close();
    return false;
}

void flush_keyspace_locked() {
    s_flush_due_ms = 0;
    if (s_dict != nullptr) dict_flush(s_dict);
    const std::string_view record[] = {"FLUSHALL"};
    aof_write_cmd(record);
}

void schedule_keyspace_flush_locked(int64_t at_ms) { s_flush_due_ms = at_ms; }

void loop_close() {
    if (s_epoll_fd >= 0) ::close(s_epoll_fd);
    s_epoll_fd = -1;
    s_flush_due_ms = 0;
    // The worker has ended: the records it held output for are freed by stop.
    s_held.clear();
}

void server_thread_func() {
    std::signal(SIGPIPE, SIG_IGN);
    epoll_event events[kEventsPerWait];
    while (s_running) {
        // A running log rewrite advances one slice per pass, so the loop
        // does not wait for events while one runs.
        const int wait_ms = rewrite_slices_due() ? 0 : kWaitTimeoutMs;
        const int ready = ::epoll_wait(s_epoll_fd, events, kEventsPerWait, wait_ms);
        if (!s_running) break;
        const pass_timer timer;
        // One clock reading serves every request of the pass and its housekeeping.
        const clock_pin pass_time;
        for (int i = 0; i < ready; ++i) serve_event(events[i]);
        housekeeping();
    }
}

int clients_free_all_locked() {
    int connected = 0;
    for (int i = 0; i < s_client_count; ++i) {
        client *c = s_clients[size_t(i)];
        if (c == nullptr) continue;
        if (c->fd >= 0) {
            ::close(c->fd);
            ++connected;
        }
        c->fd = -1;
        free_client_extras(c);
        delete c;
    }
    s_clients.clear();
    s_clients.shrink_to_fit();
    s_client_count = 0;
    return connected;
}

void clients_reset_locked() { s_client_count = 0; }

void free_client_extras(client *c) {
    client_unblock(c);
    client_unwatch_locked(c);
    c->channels.clear();
    c->channels.shrink_to_fit();
    c->patterns.clear();
    c->patterns.shrink_to_fit();
    c->inbuf.clear();
    c->inbuf.shrink_to_fit();
    c->inbuf_len = 0;
    client_clear_queue(c);
    c->pending_out.clear();
    c->pending_out.shrink_to_fit();
    c->pending_sent = 0;
}

void client_peer_addr(const client *c, char out[64]) {
    std::snprintf(out, 64, "-");
    if (c->fd < 0) return;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(c->fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return;
    char host[64];
    char port[16];
    if (::getnameinfo(reinterpret_cast<sockaddr *>(&addr), len, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    std::snprintf(out, 64, addr.ss_family == AF_INET6 ? "[%s]:%s" : "%s:%s", host, port);
}

}  // namespace tolve

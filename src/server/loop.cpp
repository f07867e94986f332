// The connection loop: one worker thread polls the listening socket and
// every client, accepts at most one connection per pass, reads whatever
// arrived into each client's input buffer and hands it to the framing, then
// does the housekeeping under the lock (freeing closed clients, sweeping
// expired keys, timing out blocked clients).
//
// The client table keeps live records at the front in accept order: a
// closed record stays in its slot (fd -1) until the compaction at the end of
// the pass, which moves the survivors down without reordering them.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "persistence/aof.h"
#include "server/server.h"

namespace tolve {

namespace {

constexpr int kPollTimeoutMs = 50;
constexpr size_t kInitialInbuf = 32768;
constexpr size_t kMaxInbuf = 536870912;

// Snapshot of what one pass polls; the records stay valid for the pass
// because only the housekeeping at its end frees them.
void build_poll_set(std::vector<pollfd> &fds, std::vector<client *> &owners) {
    fds.clear();
    owners.clear();
    fds.push_back({s_listen_fd, POLLIN, 0});
    owners.push_back(nullptr);
    server_lock lock(s_mutex);
    for (int i = 0; i < s_client_count; ++i) {
        client *c = s_clients[i];
        if (c == nullptr || c->fd < 0) continue;
        fds.push_back({c->fd, POLLIN, 0});
        owners.push_back(c);
    }
}

void accept_one() {
    int fd = ::accept4(s_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    server_lock lock(s_mutex);
    if (s_client_count >= kMaxClients) {
        ::close(fd);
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
    c->fd = fd;
    c->authenticated = s_password[0] == '\0' ? 1 : 0;
    c->inbuf[0] = '\0';
    c->id = ++s_next_client_id;
    c->created_ms = current_time_ms();
    c->last_active_ms = c->created_ms;
    c->last_cmd = "connect";
    s_clients[s_client_count++] = c;
    ++s_total_connections;
}

// Makes room for at least one more byte: doubles the buffer up to its cap.
// False when the client had to be closed.
bool ensure_inbuf_space(client *c) {
    if (c->inbuf.size() - c->inbuf_len - 1 > 0) return true;
    if (c->inbuf.size() >= kMaxInbuf) {
        ::send(c->fd, kReplyRequestTooLarge.data(), kReplyRequestTooLarge.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        client_close(c);
        return false;
    }
    try {
        c->inbuf.resize(std::min(c->inbuf.size() * 2, kMaxInbuf));
    } catch (const std::bad_alloc &) {
        client_close(c);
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
    if (n <= 0) {
        client_close(c);
        return;
    }
    c->inbuf_len += size_t(n);
    c->inbuf[c->inbuf_len] = '\0';
    try {
        process_client_data(c);
    } catch (const std::exception &) {
        // Memory ran out while framing this client's requests: it loses its
        // connection, the server and the other clients go on.
        client_close(c);
        return;
    }
    client_flush_pending(c);
}

void compact_clients_locked() {
    int live = 0;
    for (int i = 0; i < s_client_count; ++i) {
        client *c = s_clients[i];
        s_clients[i] = nullptr;
        if (c == nullptr) continue;
        if (c->fd < 0) {
            free_client_extras(c);
            delete c;
            continue;
        }
        s_clients[live++] = c;
    }
    s_client_count = live;
}

void housekeeping() {
    server_lock lock(s_mutex);
    compact_clients_locked();
    if (s_dict != nullptr) dict_cleanup_expired(s_dict);
    if (s_client_count > 0) serve_block_timeouts_locked(current_time_ms());
    aof_retry_due_locked(current_time_ms());
}

}  // namespace

void server_thread_func() {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<pollfd> fds;
    std::vector<client *> owners;
    while (s_running) {
        try {
            build_poll_set(fds, owners);
        } catch (const std::bad_alloc &) {
            ::poll(nullptr, 0, kPollTimeoutMs);  // out of memory: wait a pass and try again
            continue;
        }
        int ready = ::poll(fds.data(), fds.size(), kPollTimeoutMs);
        if (!s_running) break;
        if (ready > 0) {
            if (fds[0].revents & POLLIN) accept_one();
            for (size_t i = 1; i < fds.size(); ++i) {
                client *c = owners[i];
                if (c->fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                read_client(c);
            }
        }
        housekeeping();
    }
}

void free_client_extras(client *c) {
    if (c->blocked) client_unblock(c);
    c->channels.clear();
    c->channels.shrink_to_fit();
    c->patterns.clear();
    c->patterns.shrink_to_fit();
    c->inbuf.clear();
    c->inbuf.shrink_to_fit();
    c->inbuf_len = 0;
    client_clear_queue(c);
    c->blocked_keys.clear();
    c->blocked_keys.shrink_to_fit();
    c->blocked = 0;
    c->pending_out.clear();
    c->pending_out.shrink_to_fit();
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

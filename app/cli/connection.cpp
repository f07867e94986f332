/*
 * Encodes commands and moves bytes over one blocking stream socket. open() stores the connected
 * socket in fd_, read_available() appends received bytes to in_, and take_buffered_reply() removes
 * one parsed reply from the front of in_. read_reply() alternates these two until a reply is
 * complete. Bytes behind that reply stay in in_ for the next call, so replies come out in arrival
 * order.
 */
#include "connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolve::cli {

// {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Lengths count bytes, so an argument may
// itself hold line ends.
std::string encode_command(const std::vector<std::string> &args) {
    // Appended piece by piece: g++ 12 warns (-Wrestrict, a false alarm) on
    // "literal" + std::to_string(...) in a Release build.
    std::string out;
    out.append("*").append(std::to_string(args.size())).append("\r\n");
    for (const std::string &a : args)
        out.append("$").append(std::to_string(a.size())).append("\r\n").append(a).append("\r\n");
    return out;
}

connection::~connection() { close(); }

// May be called repeatedly. in_ must be emptied too, or leftovers of the old stream would be
// parsed as replies on the next connection.
void connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
    broken_ = false;
}

bool connection::open(const std::string &host, int port, std::string &error) {
    close();
    const std::string address = host + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error = "Could not connect to " + address + ": " + ::gai_strerror(rc);
        return false;
    }
    int last_errno = 0;
    // Tries the resolved addresses in order until one connects; if none does, the error text
    // reports the last failure.
    for (addrinfo *a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            // Saved before ::close, which may overwrite errno.
            last_errno = errno;
            ::close(fd);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) error = "Could not connect to " + address + ": " + std::strerror(last_errno);
    return fd_ >= 0;
}

bool connection::send_all(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
    }
    return bytes.empty();
}

bool connection::read_available() {
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        in_.append(buf, size_t(n));
        return true;
    }
}

std::optional<reply> connection::take_buffered_reply() {
    // After malformed bytes the start of the next reply is unknown, so parsing stays off until
    // close().
    if (broken_) return std::nullopt;
    reply r;
    size_t used = 0;
    switch (parse_reply(in_, r, used)) {
        case parse_status::complete:
            in_.erase(0, used);
            return r;
        case parse_status::incomplete:
            return std::nullopt;
        case parse_status::invalid:
            broken_ = true;
            return std::nullopt;
    }
    return std::nullopt;
}

bool connection::more_waiting() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

std::optional<reply> connection::read_reply() {
    // A reply is parsed from its start on every attempt; while more bytes
    // are already waiting, attempts wait for the buffer to double, so a
    // large reply costs linear time rather than one parse per read.
    size_t failed_at = 0;
    while (fd_ >= 0) {
        // The first pass parses before reading, so a buffered reply returns without blocking.
        // After a failed parse at 16384 bytes the next waits for 32768, or until the socket runs
        // dry: blocking then could wait forever for a reply already held.
        if (failed_at == 0 || in_.size() >= 2 * failed_at || !more_waiting()) {
            if (std::optional<reply> r = take_buffered_reply()) return r;
            if (broken_) break;
            failed_at = std::max<size_t>(in_.size(), 1);
        }
        if (!read_available()) break;
    }
    close();
    return std::nullopt;
}

}  // namespace tolve::cli

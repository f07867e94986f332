// The memcached text protocol in tests: a reference memcached (Debian's
// /usr/bin/memcached, one worker thread) started on a free loopback port
// and stopped by the test, a raw text client, and the masking that lets a
// transcript of Tolve's memcached port be compared with memcached's byte
// for byte.
//
// A session is sent whole and its replies read up to a "version" request
// the client appends, so the reading never depends on timing; a session
// that ends the connection is read up to the close.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tolve::test {

inline constexpr const char *kMemcachedPath = "/usr/bin/memcached";

class MemcachedPeer {
  public:
    // Starts memcached -t 1 on a free port of 127.0.0.1; running() is false
    // when the binary is missing or did not start in time.
    explicit MemcachedPeer(const std::vector<std::string> &extra_args = {});
    ~MemcachedPeer();
    MemcachedPeer(const MemcachedPeer &) = delete;
    MemcachedPeer &operator=(const MemcachedPeer &) = delete;

    static bool installed();
    bool running() const { return port_ != 0; }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A blocking client of raw bytes over 127.0.0.1.
class TextClient {
  public:
    explicit TextClient(int port, int timeout_ms = 5000);
    ~TextClient();
    TextClient(const TextClient &) = delete;
    TextClient &operator=(const TextClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // Sends the session, then "version\r\n", and returns every byte that
    // came back before the version line (or before the close, when the
    // session ended the connection). A test failure when time runs out.
    std::string exchange(std::string_view session);
    // Reads until the received bytes end with `suffix` or the peer closed.
    std::string read_until(std::string_view suffix);
    // Reads n bytes (fewer when the peer closed or time ran out).
    std::string read_count(size_t n);
    // True when the peer closes within the client's timeout.
    bool closes();
    bool peer_closed() const { return closed_; }

  private:
    bool fill();
    int fd_ = -1;
    int timeout_ms_;
    bool closed_ = false;
    std::string buf_;
};

// One step of a script over several connections: the bytes a connection
// sends; its replies are read before the next step.
struct text_step {
    int conn;
    std::string bytes;
};
// Runs the steps on `connections` fresh connections to port and returns a
// transcript: per step "<conn>> " and the replies.
std::string run_text_script(int port, int connections, const std::vector<text_step> &steps);

// Replaces each distinct CAS number of the "VALUE <key> <flags> <bytes>
// <cas>" lines by "cas#<n>", n counting distinct values in order of first
// appearance, so two transcripts compare equal when their CAS values are
// equal and unequal in the same places.
std::string mask_cas(std::string_view transcript);
// The same for every number that follows `prefix` (a meta flag such as
// " c"), masked by the same rule.
std::string mask_numbers_after(std::string_view transcript, std::string_view prefix);

// The values of the named lines of a "stats" reply, as "name value" lines
// in the order given; "name -" when the reply lacks one.
std::string stat_values(std::string_view stats_reply, const std::vector<std::string> &names);

}  // namespace tolve::test

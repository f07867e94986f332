// Fuzz target: requests end to end, through the framing's one entry point
// (the parser alone is the framing target's). The bytes are
// delivered to a client record in chunks, as the loop's reads would deliver
// them, and every complete request runs through the dispatcher; replies go to
// a socket pair whose far end a thread reads. Everything sent must be whole
// reply frames, or an HTTP answer once the bytes looked like HTTP. The first
// byte sets the client's state (password set, already authenticated,
// protocol 3) and the chunk size.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_input.h"
#include "keyspace/keyspace.h"
#include "reply_frames.h"
#include "server/client.h"
#include "server/framing.h"
#include "server/reply.h"
#include "server/state.h"

namespace {

// Reads the far end of each input's socket pair until the client's end is
// closed, on a thread that lives for the whole run (one per input would cost
// more than the input itself), so no reply ever waits for room.
class reply_reader {
  public:
    reply_reader() : thread_([this] { serve(); }) { thread_.detach(); }

    // Starts reading fd (the far end) for the next input.
    void start(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        fd_ = fd;
        done_ = false;
        wake_.notify_all();
    }
    // Waits for the end of the stream (the near end must be closed).
    std::string finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return done_; });
        return std::move(received_);
    }

  private:
    void serve() {
        for (;;) {
            int fd;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return fd_ >= 0; });
                fd = fd_;
            }
            std::string got;
            char scratch[65536];
            ssize_t n;
            while ((n = ::recv(fd, scratch, sizeof scratch, 0)) > 0) got.append(scratch, size_t(n));
            std::lock_guard<std::mutex> lock(mutex_);
            received_ = std::move(got);
            fd_ = -1;
            done_ = true;
            wake_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    int fd_ = -1;
    bool done_ = true;
    std::string received_;
    std::thread thread_;
};

// Whole frames up to the end, or up to an HTTP answer (which ends the
// connection, so nothing else follows it).
bool whole_replies(std::string_view out) {
    while (!out.empty() && !out.starts_with("HTTP/1.1 ")) {
        const long long n = tolve::test::frame_length(out);
        if (n <= 0) return false;
        out.remove_prefix(size_t(n));
    }
    return true;
}

void deliver(tolve::client &c, std::string_view bytes) {
    if (c.inbuf.size() < c.inbuf_len + bytes.size() + 1) c.inbuf.resize(c.inbuf_len + bytes.size() + 1);
    std::memcpy(c.inbuf.data() + c.inbuf_len, bytes.data(), bytes.size());
    c.inbuf_len += bytes.size();
    c.inbuf[c.inbuf_len] = '\0';
    tolve::process_client_data(&c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tolve::fuzz::input in(data, size);
    const uint8_t flags = in.byte();
    std::string_view bytes = in.rest();

    {
        tolve::server_lock lock(tolve::s_mutex);
        if (tolve::s_dict == nullptr) tolve::s_dict = dict_create(64);
        dict_flush(tolve::s_dict);
    }
    std::strcpy(tolve::s_password, (flags & 1) != 0 ? "secret" : "");
    // Never destroyed: its thread serves until the process ends.
    static reply_reader &reader = *new reply_reader;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    reader.start(fds[1]);
    tolve::client c;
    c.fd = fds[0];
    c.authenticated = (flags & 1) == 0 || (flags & 2) != 0;
    c.proto3 = (flags & 4) != 0;
    c.inbuf.resize(32768);
    c.inbuf[0] = '\0';
    // 0 delivers everything at once, otherwise chunks of 1..31 bytes.
    const size_t chunk = (flags >> 3) == 0 ? bytes.size() : size_t(flags >> 3);
    while (!bytes.empty() && c.fd >= 0) {
        const size_t n = std::min(chunk, bytes.size());
        deliver(c, bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    // What stays buffered is an incomplete request: parsed afresh, without
    // the hints that skip re-parsing, the framing must not find more in it.
    if (c.fd >= 0) {
        const size_t held = c.inbuf_len;
        c.frame_need = 0;
        c.no_newline_until = 0;
        tolve::process_client_data(&c);
        if (c.fd >= 0 && c.inbuf_len != held) std::abort();
    }
    if (c.fd >= 0) tolve::client_flush_pending(&c);
    if (c.fd >= 0) ::close(c.fd);
    {
        tolve::server_lock lock(tolve::s_mutex);
        tolve::free_client_extras(&c);
    }
    const std::string replies = reader.finish();
    ::close(fds[1]);
    if (!whole_replies(replies)) std::abort();
    return 0;
}

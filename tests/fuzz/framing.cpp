// Fuzz target: request framing, through its one entry point. The bytes are
// delivered to a client record in chunks, as the loop's reads would deliver
// them, and every complete request runs through the dispatcher; replies go to
// a socket pair whose far end a thread keeps draining. The first byte sets the
// client's state (password set, already authenticated, protocol 3) and the
// chunk size.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fuzz_input.h"
#include "keyspace/keyspace.h"
#include "server/server.h"

namespace {

// The socket pair lives for the whole run; each input's client gets its own
// duplicate of the near end, so closing the client leaves the pair open.
struct reply_sink {
    int near_end = -1;
    int far_end = -1;
    reply_sink() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
        near_end = fds[0];
        far_end = fds[1];
        std::thread([fd = far_end] {
            char scratch[65536];
            while (::recv(fd, scratch, sizeof scratch, 0) > 0) {
            }
        }).detach();
    }
};

void deliver(tolve::client &c, std::string_view bytes) {
    if (c.inbuf.size() < c.inbuf_len + bytes.size() + 1) c.inbuf.resize(c.inbuf_len + bytes.size() + 1);
    std::memcpy(c.inbuf.data() + c.inbuf_len, bytes.data(), bytes.size());
    c.inbuf_len += bytes.size();
    c.inbuf[c.inbuf_len] = '\0';
    tolve::process_client_data(&c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static reply_sink sink;
    tolve::fuzz::input in(data, size);
    const uint8_t flags = in.byte();
    std::string_view bytes = in.rest();

    {
        tolve::server_lock lock(tolve::s_mutex);
        if (tolve::s_dict == nullptr) tolve::s_dict = dict_create(64);
        dict_flush(tolve::s_dict);
    }
    std::strcpy(tolve::s_password, (flags & 1) != 0 ? "secret" : "");
    tolve::client c;
    c.fd = ::dup(sink.near_end);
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
    return 0;
}

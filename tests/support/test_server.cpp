/*
 * Runs the real server on a free loopback port, or executes commands directly against a keyspace
 * without any socket. Both ways work on process-wide state: TestServer applies its limits before
 * the start and puts defaults back after the stop, and LocalKeyspace swaps the global dictionary
 * under the server mutex. Because of that sharing, lifetimes of these objects should not overlap.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "server/dispatch.h"
#include "server/reply.h"

namespace tolve::test {

// Binding to port 0 makes the kernel choose, and getsockname reads the choice back. The port is
// released before returning, so another process can still take it; 0 means failure.
int pick_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

TestServer::TestServer(const ServerOptions &options) : options_(options) {
    tolve_set_maxclients(options_.maxclients);
    tolve_set_client_output_limit_mb(options_.client_output_limit_mb);
    if (!start_on_free_port()) ADD_FAILURE() << "server did not start: " << tolve_last_error();
}

TestServer::~TestServer() {
    stop();
    // The limits outlive a stop; the next server starts with the defaults.
    tolve_set_maxclients(kDefaultMaxClients);
    // The default is in bytes and the setter takes megabytes, hence the shift by 20.
    tolve_set_client_output_limit_mb(int(kDefaultClientOutputLimit >> 20));
    tolve_set_memcached_port(0);
}

bool TestServer::start_on_free_port() {
    const char *password = options_.password.empty() ? nullptr : options_.password.c_str();
    const char *log = options_.log_path.empty() ? nullptr : options_.log_path.c_str();
    for (int attempt = 0; attempt < 50; ++attempt) {
        int port = pick_free_port();
        if (port == 0) continue;
        memcached_port_ = options_.memcached ? pick_free_port() : 0;
        // Set again on each attempt, before the start, since each attempt picks a new port.
        tolve_set_memcached_port(memcached_port_);
        if (tolve_server_start(port, password, options_.maxmemory_mb, log) == 0) {
            port_ = port;
            return true;
        }
        // Another process took the port between the probe and the start.
        if (!std::string_view(tolve_last_error()).starts_with("Failed to bind")) return false;
    }
    return false;
}

bool TestServer::restart() {
    // Saved first because stop() sets port_ to 0. Reusing the number keeps the address the test
    // already knows; if that start fails, a new port is picked, so callers should read the port
    // again.
    int port = port_;
    stop();
    const char *password = options_.password.empty() ? nullptr : options_.password.c_str();
    const char *log = options_.log_path.empty() ? nullptr : options_.log_path.c_str();
    tolve_set_memcached_port(memcached_port_);
    if (port != 0 && tolve_server_start(port, password, options_.maxmemory_mb, log) == 0) {
        port_ = port;
        return true;
    }
    return start_on_free_port();
}

void TestServer::stop() {
    // A port_ of 0 means not running, which makes repeated stops harmless.
    if (port_ != 0) tolve_server_stop();
    port_ = 0;
}

LocalKeyspace::LocalKeyspace(int maxmemory_mb) {
    server_lock lock(s_mutex);
    if (s_dict != nullptr) dict_destroy(s_dict);
    s_dict = dict_create(maxmemory_mb);
}

LocalKeyspace::~LocalKeyspace() {
    server_lock lock(s_mutex);
    if (s_dict != nullptr) dict_destroy(s_dict);
    s_dict = nullptr;
}

// The reply is gathered in the shared s_rb, which is emptied first so that leftovers from an
// earlier command cannot end up in this result.
std::string run_command(client &c, const std::vector<std::string> &args) {
    std::vector<std::string_view> views(args.begin(), args.end());
    s_rb.data.clear();
    dispatch_command(&c, views, false);
    std::string out = std::move(s_rb.data);
    // A moved-from string has unspecified content, so it is cleared explicitly.
    s_rb.data.clear();
    s_rb.current = nullptr;
    return out;
}

}  // namespace tolve::test

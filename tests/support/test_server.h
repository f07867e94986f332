// Test helpers around the in-process server.
//
// TestServer starts the server on a free port picked at run time (so test
// processes running side by side never collide) and stops it when it goes
// out of scope. LocalKeyspace and run_command run handlers through the
// dispatcher without any socket.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/client.h"
#include "server/state.h"
#include "test_client.h"
#include "test_files.h"

namespace tolve::test {

struct ServerOptions {
    std::string password{};  // empty: none
    int maxmemory_mb = 0;
    std::string log_path{};  // empty: no command log
    int maxclients = kDefaultMaxClients;
    int client_output_limit_mb = int(kDefaultClientOutputLimit >> 20);
    bool memcached = false;  // also serve the memcached protocol on a free port
};

class TestServer {
  public:
    explicit TestServer(const ServerOptions &options = {});
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    int port() const { return port_; }
    int memcached_port() const { return memcached_port_; }
    bool running() const { return port_ != 0; }
    // Stops and starts again with the same options and port (e.g. to replay
    // the command log). False when the restart failed.
    bool restart();
    void stop();

  private:
    bool start_on_free_port();
    ServerOptions options_;
    int port_ = 0;
    int memcached_port_ = 0;
};

// Fixture: a server on a free port and one client connected to it.
class ServerTest : public ::testing::Test {
  protected:
    TestServer server;
    TestClient client{server.port()};
};

// Fixture: the same, with the server writing its command log to a file in a
// private directory.
class LoggedServerTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string log = dir.file("commands.log");
    TestServer server{{.log_path = log}};
    TestClient client{server.port()};

    std::string log_bytes() const { return read_file(log); }
};

// A port that was free a moment ago (bound to 0 and released).
int pick_free_port();

// Creates s_dict (and destroys it at the end of the scope) for tests that
// run handlers without starting the server.
class LocalKeyspace {
  public:
    explicit LocalKeyspace(int maxmemory_mb = 0);
    ~LocalKeyspace();
    LocalKeyspace(const LocalKeyspace &) = delete;
    LocalKeyspace &operator=(const LocalKeyspace &) = delete;
};

// Runs one command through dispatch_command as client c (fd -1) and returns
// the reply bytes it produced.
std::string run_command(client &c, const std::vector<std::string> &args);

}  // namespace tolve::test

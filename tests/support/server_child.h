// The server in a child process, for tests that kill it with SIGKILL at a
// moment of their choosing: a crash of the whole process, with nothing run
// at exit, as a machine's operator would cause with kill -9.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace tolve::test {

class server_child {
  public:
    server_child() = default;
    ~server_child();  // kills and reaps a child still running
    server_child(const server_child &) = delete;
    server_child &operator=(const server_child &) = delete;

    // Runs in the child before the server starts (settings, test seams).
    using setup_fn = std::function<void()>;

    // Forks a child that runs setup, starts the server on port with the log
    // and reports readiness through a pipe; false when it did not start
    // within 20 s. The child ends itself after `lifetime_s` in case this
    // process dies without killing it. Fork only while this process runs no
    // other thread of its own (no server, no client threads).
    bool spawn(int port, const std::string &log, const setup_fn &setup = {}, unsigned lifetime_s = 120);
    // The same on a free port, trying a few; the port, or -1.
    int spawn_on_free_port(const std::string &log, const setup_fn &setup = {}, unsigned lifetime_s = 120);
    // Sends SIGKILL (any thread may call it); reap() then waits for the end.
    void kill_now();
    void reap();

  private:
    pid_t pid_ = -1;
};

}  // namespace tolve::test

/*
 * Forks a child that starts the server and sends one status byte through a pipe, which the parent
 * awaits before spawn returns. The methods share pid_: spawn sets it, kill_now signals it, reap
 * waits and clears it.
 */
#include "server_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_server.h"
#include "tolve.h"

namespace tolve::test {

bool server_child::spawn(int port, const std::string &log, const setup_fn &setup, unsigned lifetime_s) {
    reap();
    int ready[2];
    if (::pipe(ready) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    if (pid_ == 0) {
        ::close(ready[0]);
        ::alarm(lifetime_s);
        if (setup) setup();
        char status = tolve_server_start(port, nullptr, 0, log.c_str()) == 0 ? 'R' : 'F';
        (void)!::write(ready[1], &status, 1);
        if (status != 'R') ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    // The parent has closed its write end, so a child that dies early gives end of file and a
    // failed read at once, not a 20 s wait.
    pollfd p{ready[0], POLLIN, 0};
    char status = 0;
    const bool ok = ::poll(&p, 1, 20000) == 1 && ::read(ready[0], &status, 1) == 1 && status == 'R';
    ::close(ready[0]);
    if (!ok) {
        kill_now();
        reap();
    }
    return ok;
}

int server_child::spawn_on_free_port(const std::string &log, const setup_fn &setup, unsigned lifetime_s) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int port = pick_free_port();
        if (port > 0 && spawn(port, log, setup, lifetime_s)) return port;
    }
    return -1;
}

void server_child::kill_now() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void server_child::reap() {
    if (pid_ <= 0) return;
    ::waitpid(pid_, nullptr, 0);
    // Cleared so that a later kill_now() cannot signal a process that has since been given the
    // same id.
    pid_ = -1;
}

server_child::~server_child() {
    kill_now();
    reap();
}

}  // namespace tolve::test

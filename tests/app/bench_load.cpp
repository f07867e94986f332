// tolve-bench's load loop against a real server on a free port: a bounded
// run comes back with every reply judged and no error, and the faults it
// exists to catch (error replies, a refused handshake) are reported. No
// figure of speed is checked here; make bench measures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "eventually.h"
#include "load_runner.h"
#include "test_server.h"
#include "workload.h"

using namespace tolve::bench;
using tolve::test::eventually;

namespace {

bench_options small_load(int port) {
    bench_options opt;
    opt.port = port;
    opt.conns = 4;
    opt.threads = 2;
    opt.pipeline = 8;
    opt.keyspace = 100;
    opt.value_size = 16;
    opt.set_ratio = 1;
    opt.get_ratio = 1;
    return opt;
}

run_stats run(const bench_options &opt, int64_t requests) {
    workload w;
    std::string error;
    EXPECT_TRUE(w.setup(opt, error)) << error;
    run_stats stats;
    EXPECT_TRUE(run_load(w, {requests, 60}, {}, stats, error)) << error;
    return stats;
}

TEST(BenchLoad, EveryRequestOfABoundedRunIsAnsweredAndJudged) {
    tolve::test::TestServer server;
    for (int version : {2, 3}) {
        SCOPED_TRACE(version);
        bench_options opt = small_load(server.port());
        opt.davu_version = version;
        run_stats s = run(opt, 1000);
        EXPECT_EQ(s.completed, 1000);
        EXPECT_EQ(s.errors, 0) << s.first_error;
        EXPECT_EQ(s.failed_connections, 0);
        EXPECT_FALSE(s.timed_out);
        EXPECT_EQ(s.latency.count(), 1000u);
    }
    bench_options opt = small_load(server.port());
    opt.commands = {"LPUSH l:__rand__ __val__", "ZADD z __rand__ m:__key__", "ZRANGE z 0 9", "RPOP l:__rand__"};
    run_stats s = run(opt, 1000);
    EXPECT_EQ(s.completed, 1000);
    EXPECT_EQ(s.errors, 0) << s.first_error;
}

TEST(BenchLoad, ErrorRepliesAreCountedAndNamed) {
    tolve::test::TestServer server;
    bench_options opt = small_load(server.port());
    opt.commands = {"PING", "NOSUCHCOMMAND __key__"};
    run_stats s = run(opt, 100);
    EXPECT_EQ(s.completed, 100);
    EXPECT_EQ(s.errors, 50);
    EXPECT_NE(s.first_error.find("unknown command"), std::string::npos) << s.first_error;
    opt.commands = {"SET __key__ __val__"};
    opt.value_size = 0;  // the empty value is a value too
    EXPECT_EQ(run(opt, 100).errors, 0);
}

TEST(BenchLoad, RefusedPasswordStopsBeforeTheRun) {
    tolve::test::TestServer server({.password = "right"});
    bench_options opt = small_load(server.port());
    opt.password = "wrong";
    workload w;
    std::string error;
    ASSERT_TRUE(w.setup(opt, error));
    run_stats stats;
    EXPECT_FALSE(run_load(w, {10, 10}, {}, stats, error));
    EXPECT_NE(error.find("handshake refused"), std::string::npos) << error;
    opt.password = "right";
    EXPECT_EQ(run(opt, 100).errors, 0);
}

// memcached answers the same loads in its own protocol (skipped where it is
// not installed). The test starts it on a free loopback port and stops it.
// Starts argv (null-terminated) with its output discarded; the child is
// killed if this process dies first, so a crashing test leaves no server.
pid_t start_child(const std::vector<const char *> &argv) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    execv(argv[0], const_cast<char *const *>(argv.data()));
    _exit(127);
}

TEST(BenchLoad, MemcachedProtocolAgainstMemcached) {
    const char *path = "/usr/bin/memcached";
    if (access(path, X_OK) != 0) GTEST_SKIP() << "memcached is not installed";
    int port = tolve::test::pick_free_port();
    std::string port_text = std::to_string(port);
    std::vector<const char *> argv{path, "-t", "1", "-m", "64", "-l", "127.0.0.1", "-p", port_text.c_str(), "-U", "0"};
    if (geteuid() == 0) argv.insert(argv.end(), {"-u", "root"});
    argv.push_back(nullptr);
    pid_t pid = start_child(argv);
    ASSERT_GT(pid, 0);

    bench_options opt = small_load(port);
    opt.protocol = wire_protocol::memcached;
    workload w;
    std::string error;
    ASSERT_TRUE(w.setup(opt, error));
    run_stats s;
    // Until memcached listens, a run fails to connect.
    const bool started = eventually([&] { return run_load(w, {1000, 60}, {}, s, error); }, std::chrono::seconds(10));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(started) << error;
    EXPECT_EQ(s.completed, 1000);
    EXPECT_EQ(s.errors, 0) << s.first_error;
    EXPECT_GT(s.misses, 0);  // GETs of keys no SET has written yet
}

}  // namespace

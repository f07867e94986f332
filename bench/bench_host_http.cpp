// The host-facing interfaces: decoding HTTP parameters and JSON members at
// their largest sizes, building the keys list, host reads, and one whole
// HTTP exchange over loopback (connect, request, answer, close).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "host/host_api.h"
#include "host/http.h"
#include "keyspace/keyspace.h"
#include "server/state.h"

namespace {

void BM_QueryParamLargestValue(benchmark::State &state) {
    // Each repeat of a%41+ is five raw bytes that decode to three (a, A and a space). From the
    // 10-byte prefix, 838 repeats reach 4200 bytes, so the value is 4190 bytes raw and 2514
    // decoded.
    std::string text = "key=k&val=";
    while (text.size() < 4200) text += "a%41+";
    std::string out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tolve::get_query_param(text, "val", out, tolve::kHttpFormValueSize));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tolve::kHttpRawParamMax));
}
BENCHMARK(BM_QueryParamLargestValue);

void BM_JsonFieldLargestValue(benchmark::State &state) {
    std::string body = "{\"key\":\"k\",\"value\":\"";
    while (body.size() < tolve::kHttpJsonValueSize) body += "abc\\n\\u0041";
    body += "\"}";
    std::string out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tolve::json_body_field(body, "value", out, tolve::kHttpJsonValueSize));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_JsonFieldLargestValue);

// A keyspace of the benchmark's own as the server's, removed at the end.
struct bench_keyspace {
    // Replaces s_dict without destroying what it held, so two of these must not be alive at once.
    // The lock ends with the constructor and is not held while the benchmark loops run.
    explicit bench_keyspace(int keys) {
        tolve::server_lock lock(tolve::s_mutex);
        tolve::s_dict = dict_create(0);
        for (int i = 0; i < keys; ++i) {
            const std::string key = "user:" + std::to_string(i);
            tolve::string_set(tolve::s_dict, key, "value", 0);
        }
    }
    ~bench_keyspace() {
        tolve::server_lock lock(tolve::s_mutex);
        dict_destroy(tolve::s_dict);
        // Cleared under the same lock, so nothing that takes s_mutex later finds a pointer to the
        // destroyed dict.
        tolve::s_dict = nullptr;
    }
};

void BM_KeysJson(benchmark::State &state) {
    bench_keyspace ks(int(state.range(0)));
    // The pattern matches every key the keyspace was given, so one call lists state.range(0) keys,
    // the number counted as items below.
    for (auto _ : state) benchmark::DoNotOptimize(tolve_get_keys_json("user:*"));
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_KeysJson)->Arg(1000)->Arg(10000);

void BM_HostGetValue(benchmark::State &state) {
    bench_keyspace ks(1000);
    for (auto _ : state) benchmark::DoNotOptimize(tolve_get_value("user:500"));
}
BENCHMARK(BM_HostGetValue);

// Binds with port 0, which makes the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed before returning so that the server can bind the port itself.
// Returns 0 on failure.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// Connects, sends the request and reads until the server closes.
bool http_exchange(int port, const std::string &request, std::string &answer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    // Five seconds without data make recv return -1, which ends the read loop instead of hanging
    // the benchmark on a connection that stays open.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // MSG_NOSIGNAL turns a send to a closed connection into an error return rather than a SIGPIPE
    // that would end the process. A partial send counts as failure.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    answer.clear();
    char buf[65536];
    for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
    ::close(fd);
    // Success means that bytes came back; the status line is not examined, so an error answer
    // passes as well.
    return ok && !answer.empty();
}

void http_round_trip(benchmark::State &state, const std::string &request) {
    const int port = free_port();
    if (port == 0 || tolve_server_start(port, nullptr, 0, nullptr) != 0) {
        state.SkipWithError("cannot start the server");
        return;
    }
    // Stored once the server runs, as the 100-byte value that BM_HttpGet asks for.
    tolve_set_value("user:1", std::string(100, 'v').c_str(), 0);
    std::string answer;
    for (auto _ : state) {
        if (!http_exchange(port, request, answer)) {
            // Leaves the loop with break rather than return, so the server is still stopped below
            // and the next benchmark can start its own.
            state.SkipWithError("exchange failed");
            break;
        }
    }
    tolve_server_stop();
}

void BM_HttpHealth(benchmark::State &state) { http_round_trip(state, "GET /health HTTP/1.1\r\n\r\n"); }
// Wall-clock time is used because this thread mostly waits in recv while the server works, and its
// own CPU time would miss that. The fixed count means 2000 connections a run.
BENCHMARK(BM_HttpHealth)->UseRealTime()->Iterations(2000);

void BM_HttpGet(benchmark::State &state) { http_round_trip(state, "GET /get?key=user:1 HTTP/1.1\r\n\r\n"); }
BENCHMARK(BM_HttpGet)->UseRealTime()->Iterations(2000);

void BM_HttpJsonSet(benchmark::State &state) {
    const std::string body = R"({"key":"user:2","value":"some value","ttl":60})";
    // Content-Length is taken from the body itself, 46 bytes here, so editing the JSON keeps the
    // request well formed.
    http_round_trip(state, "POST /set HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}
BENCHMARK(BM_HttpJsonSet)->UseRealTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();

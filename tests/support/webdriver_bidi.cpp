/*
 * Runs a headless Firefox as a child process and sends it JSON commands over a WebSocket written
 * by hand on a loopback TCP socket. The constructor spawns the browser, retries the connection
 * until the port answers, opens a session and stores the id of the first page, which the page
 * methods put in their commands. A command goes out through call(), send_text() and frame(); its
 * answer comes back through fill(), which appends raw bytes to inbox_, and receive(), which cuts
 * whole messages from it. Failures surface as false or nullopt, many with a text in error_.
 */
#include "webdriver_bidi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "devtools.h"
#include "eventually.h"
#include "host/http.h"
#include "test_process.h"
#include "test_server.h"

// POSIX leaves it to the program to declare environ; start() copies it for the child.
extern char **environ;

namespace tolve::test {

namespace {

using namespace std::chrono_literals;

// Bounds all the connection attempts made by start() together, whereas kCallTimeout applies afresh
// to each command.
constexpr auto kStartTimeout = 60s;
constexpr auto kCallTimeout = 30s;
constexpr auto kCloseTimeout = 10s;
constexpr auto kLoadTimeout = 30s;
// Any 16 bytes in base64 will do: the server only echoes a digest of them.
constexpr std::string_view kHandshakeKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Opcodes from 8 up are control frames, which may arrive between the fragments of a text message.
// A fragmented message starts with kText and goes on with kContinuation.
enum opcode : unsigned char { kContinuation = 0, kText = 1, kClose = 8, kPing = 9, kPong = 10 };

// A client frame: FIN, the opcode, the masked length and the payload under
// a mask (clients must mask; which mask does not matter).
std::string frame(unsigned char op, std::string_view payload) {
    std::string out;
    // 0x80 is the FIN bit, so a message is sent as one frame; a text frame starts with 0x81.
    out += static_cast<char>(0x80 | op);
    const uint64_t n = payload.size();
    // The low seven bits hold a length up to 125; 126 and 127 announce a 2-byte or 8-byte
    // big-endian length instead. The 0x80 here is the mask bit. A payload of 300 bytes gives 0xFE,
    // 0x01, 0x2C, since 300 = 1 * 256 + 44.
    if (n < 126) {
        out += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    }
    const unsigned char mask[4] = {0x5a, 0x13, 0xc7, 0x2e};
    out.append(reinterpret_cast<const char *>(mask), 4);
    // XOR with the mask byte at the index modulo 4; the server undoes it with the same XOR. A
    // leading '{' (0x7b) goes out as 0x7b ^ 0x5a = 0x21.
    for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

// A script's result as BiDi serializes it ({"type": ..., "value": ...},
// nested for arrays and objects) turned into the plain JSON value it
// stands for; undefined and what JSON cannot hold become null.
json_value plain_value(const json_value &remote) {
    const std::string &type = remote["type"].text;
    const json_value &value = remote["value"];
    json_value out;
    // BiDi sends NaN, the infinities and -0 as a number type whose value is a string, so a number
    // passes only when its value really is one.
    if (type == "string" || type == "boolean" || (type == "number" && value.is(json_value::kind::number))) return value;
    if (type == "array") {
        out.type = json_value::kind::array;
        for (const json_value &item : value.items) out.items.push_back(plain_value(item));
    } else if (type == "object") {
        // An object arrives as a list of [key, value] pairs, because its values carry types of
        // their own: [["a", {"type":"number","value":1}]] becomes {"a":1}. Pairs without a plain
        // string key are skipped.
        out.type = json_value::kind::object;
        for (const json_value &pair : value.items)
            if (pair.items.size() == 2 && pair.items[0].is(json_value::kind::string))
                out.members.emplace(pair.items[0].text, plain_value(pair.items[1]));
    }
    return out;
}

}  // namespace

std::string find_firefox() {
    for (const char *name : {"firefox-esr", "firefox"})
        if (std::string path = find_on_path(name); !path.empty()) return path;
    return {};
}

// Ignores SIGPIPE for the whole process. The session must exist before the page tree can be asked
// for, and context_ is set last, so a failure at any step leaves ready() false.
FirefoxBidi::FirefoxBidi(const std::string &program) {
    ::signal(SIGPIPE, SIG_IGN);
    if (!start(program)) return;
    if (!call("session.new", R"({"capabilities":{}})")) return;
    const std::optional<json_value> tree = call("browsingContext.getTree", "{}");
    if (!tree || (*tree)["contexts"].items.empty()) return;
    context_ = (*tree)["contexts"][0]["context"].text;
}

FirefoxBidi::~FirefoxBidi() {
    if (fd_ >= 0) ::close(fd_);
    // Without a child there is nothing to signal, and negating -1 or 0 would aim the kill at
    // process 1 or at the caller's own group. The negative pid reaches the whole group set up in
    // start(), including helper processes that stayed in it.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the browser is still running and its pid once it is
    // reaped. After kCloseTimeout the group gets SIGKILL, and a blocking wait collects the child
    // so that no zombie remains.
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, kCloseTimeout, 20ms)) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
}

bool FirefoxBidi::start(const std::string &program) {
    const int port = pick_free_port();
    const std::vector<std::string> args = {program,
                                           "--headless",
                                           "--no-remote",
                                           "--profile",
                                           profile_.path(),
                                           "--remote-debugging-port",
                                           std::to_string(port),
                                           "about:blank"};
    // Its own home, so nothing is written to the user's.
    std::vector<std::string> env = {"HOME=" + profile_.path(), "MOZ_CRASHREPORTER_DISABLE=1"};
    // The rest of the environment is passed on; the inherited HOME is left out so that it cannot
    // compete with the one set above.
    for (char **e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).substr(0, 5) != "HOME=") env.emplace_back(*e);
    // These arrays only point into the strings of args and env, so both vectors must stay
    // unchanged until posix_spawn returns. Each array ends with the null pointer that exec
    // expects.
    std::vector<char *> argv, envp;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid, which is what lets the destructor
    // signal -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns an error number rather than setting errno, and pid_ is not to be relied
    // on after a failure, so it is reset for the destructor.
    if (spawned != 0) {
        pid_ = -1;
        error_ = "firefox could not be started";
        return false;
    }
    // Firefox listens once it has started; until then connecting fails.
    if (!eventually([&] { return connect(port); }, kStartTimeout, 100ms)) {
        error_ = "firefox did not open its remote port " + std::to_string(port);
        return false;
    }
    return true;
}

// One attempt: a TCP connection to loopback followed by the WebSocket handshake, with five seconds
// for the answer. start() calls it repeatedly.
bool FirefoxBidi::connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    // fill() reads from fd_, so the member is set before the handshake is done. Bytes left from an
    // earlier attempt are dropped.
    fd_ = fd;
    inbox_.clear();
    const std::string upgrade =
        "GET /session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(kHandshakeKey) +
        "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    if (::send(fd_, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != ssize_t(upgrade.size())) return false;
    while (inbox_.find("\r\n\r\n") == std::string::npos)
        if (!fill(deadline)) break;
    const size_t end = inbox_.find("\r\n\r\n");
    const bool upgraded = end != std::string::npos && inbox_.starts_with("HTTP/1.1 101");
    if (!upgraded) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    // Only the response header is removed; frame bytes that came in the same read stay for
    // receive().
    inbox_.erase(0, end + 4);
    return true;
}

// Waits for input until the deadline and appends one read of at most 64 KiB. False means the time
// ran out, the peer closed the connection or an error occurred.
bool FirefoxBidi::fill(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever, so a passed deadline ends here. Less than a
    // millisecond left truncates to 0 and counts as passed.
    if (left.count() <= 0 || fd_ < 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, int(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    inbox_.append(chunk, size_t(n));
    return true;
}

bool FirefoxBidi::send_text(const std::string &text) {
    const std::string bytes = frame(kText, text);
    size_t sent = 0;
    // send may accept only part of the bytes, so the loop goes on from where it stopped.
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

std::optional<std::string> FirefoxBidi::receive(std::chrono::steady_clock::time_point deadline) {
    std::string message;
    for (;;) {
        // Server frames are not masked: FIN/opcode, length, payload.
        while (inbox_.size() < 2)
            if (!fill(deadline)) return std::nullopt;
        const auto first = static_cast<unsigned char>(inbox_[0]);
        uint64_t length = static_cast<unsigned char>(inbox_[1]) & 0x7f;
        size_t header = 2;
        if (length >= 126) {
            // For the bytes 0x7e, 0x01, 0x2c after the first one, the header is 4 bytes and the
            // length 1 << 8 | 0x2c = 300, so the loop below waits for 304 bytes in all.
            header = length == 126 ? 4 : 10;
            while (inbox_.size() < header)
                if (!fill(deadline)) return std::nullopt;
            length = 0;
            for (size_t i = 2; i < header; ++i) length = length << 8 | static_cast<unsigned char>(inbox_[i]);
        }
        while (inbox_.size() < header + length)
            if (!fill(deadline)) return std::nullopt;
        const std::string payload = inbox_.substr(header, length);
        // A frame leaves inbox_ only once it is complete; bytes of the next frame stay for the
        // next round or call.
        inbox_.erase(0, header + length);
        const unsigned char op = first & 0x0f;
        if (op == kPing) {
            const std::string pong = frame(kPong, payload);
            ::send(fd_, pong.data(), pong.size(), MSG_NOSIGNAL);
            continue;
        }
        if (op == kClose) return std::nullopt;
        if (op != kText && op != kContinuation) continue;
        message += payload;
        // Without the FIN bit more fragments follow, and message keeps growing across the loop,
        // also past a ping in between.
        if (first & 0x80) return message;
    }
}

// params is inserted as it is and must already be valid JSON, while method gets quoted here. Calls
// run one at a time, each reading until its own answer arrives.
std::optional<json_value> FirefoxBidi::call(std::string_view method, const std::string &params) {
    if (fd_ < 0) return std::nullopt;
    const int id = next_id_++;
    if (!send_text("{\"id\":" + std::to_string(id) + ",\"method\":" + json_quote(method) + ",\"params\":" + params +
                   "}")) {
        error_ = "firefox stopped reading";
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
    while (const std::optional<std::string> text = receive(deadline)) {
        std::optional<json_value> message = json_reader::parse(*text);
        // Ids keep rising, so a late answer to a call that timed out carries a smaller id and is
        // dropped here.
        if (!message || (*message)["id"].number != id) continue;  // an event, or another answer
        if ((*message)["type"].text == "error") {
            error_ = std::string(method) + ": " + (*message)["error"].text + ": " + (*message)["message"].text;
            return std::nullopt;
        }
        return (*message)["result"];
    }
    error_ = std::string(method) + ": no answer from firefox in time";
    return std::nullopt;
}

std::optional<json_value> FirefoxBidi::evaluate(std::string_view expression) {
    const std::optional<json_value> r =
        call("script.evaluate", "{\"expression\":" + json_quote(expression) +
                                    ",\"target\":{\"context\":" + json_quote(context_) + "},\"awaitPromise\":true}");
    if (!r) return std::nullopt;
    // A script that throws is still a successful command, so call() returns a result and the
    // exception shows only in its type.
    if ((*r)["type"].text != "success") {
        error_ = "script threw: " + (*r)["exceptionDetails"]["text"].text;
        return std::nullopt;
    }
    return plain_value((*r)["result"]);
}

bool FirefoxBidi::wait_until(std::string_view expression, std::chrono::milliseconds limit) {
    // An exception counts as false, so an expression may touch elements that do not exist yet. It
    // must give its value directly: Boolean() of a promise is true at once.
    const std::string guarded =
        "(() => { try { return Boolean(" + std::string(expression) + "); } catch (e) { return false; } })()";
    return eventually(
        [&] {
            const std::optional<json_value> v = evaluate(guarded);
            // A failed evaluate() also means not yet, so polling goes on until the limit.
            return v && v->b;
        },
        limit, 50ms);
}

bool FirefoxBidi::set_viewport(int width, int height) {
    return call("browsingContext.setViewport", "{\"context\":" + json_quote(context_) +
                                                   ",\"viewport\":{\"width\":" + std::to_string(width) +
                                                   ",\"height\":" + std::to_string(height) + "}}")
        .has_value();
}

bool FirefoxBidi::navigate(const std::string &url) {
    if (!call("browsingContext.navigate",
              "{\"context\":" + json_quote(context_) + ",\"url\":" + json_quote(url) + ",\"wait\":\"complete\"}"))
        return false;
    return wait_until("document.readyState === 'complete'", kLoadTimeout);
}

bool FirefoxBidi::screenshot(const std::string &path) {
    // The origin "document" captures the whole page, not just the viewport; the image comes back
    // as base64 text.
    const std::optional<json_value> shot =
        call("browsingContext.captureScreenshot", "{\"context\":" + json_quote(context_) + ",\"origin\":\"document\"}");
    if (!shot || !(*shot)["data"].is(json_value::kind::string)) return false;
    const std::optional<std::string> png = base64_decode((*shot)["data"].text);
    if (!png) return false;
    write_file(path, *png);
    return true;
}

}  // namespace tolve::test

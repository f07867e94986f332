/*
 * Starts Chromium on two pipes and exchanges zero-terminated JSON messages with it. The
 * constructor spawns the browser, opens a page and attaches to it, and later page commands carry
 * the session id gained there. call numbers a request and writes it, then answer pumps
 * read_available until the reply with that id turns up, while events pile up for later queries.
 * Scripts, navigation and screenshots are layers over call. Failures come back as false or
 * nullopt, with the reason in error_. Nothing is locked, so one object belongs to one thread at a
 * time.
 */
#include "devtools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "chromium.h"
#include "eventually.h"
#include "host/http.h"

extern char **environ;

namespace tolve::test {

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(30);
constexpr auto kCloseTimeout = std::chrono::seconds(10);
constexpr auto kLoadTimeout = std::chrono::seconds(30);
constexpr int kBrowserInFd = 3;   // where the browser reads commands
constexpr int kBrowserOutFd = 4;  // where it writes answers and events

// A pipe whose ends lie above the descriptors the browser expects, so that
// moving them into place never lands one end on the other.
bool high_pipe(int fds[2]) {
    int raw[2];
    if (::pipe(raw) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        // F_DUPFD_CLOEXEC picks the lowest free descriptor from 5 up. Close-on-exec makes these
        // copies vanish in the browser, which keeps just the duplicates placed on 3 and 4.
        fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, kBrowserOutFd + 1);
        ::close(raw[i]);
    }
    return fds[0] >= 0 && fds[1] >= 0;
}

std::string tail(const std::string &text, size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

// A member's text, or "?" when there is none.
std::string text_or_unknown(const json_value &v) { return v.is(json_value::kind::string) ? v.text : "?"; }

}  // namespace

std::string json_quote(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and wrongly count as
        // below 0x20.
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

DevTools::DevTools() {
    // A write to a browser that died must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    // If either step fails, session_ is empty, which is how ready() reports it.
    if (start()) attach_page();
}

DevTools::~DevTools() {
    if (pid_ > 0) {
        if (to_browser_ >= 0) {
            // Browser.close is addressed to the browser, not the page. It is sent directly because
            // call would wait for an answer, whereas the exit itself is awaited below.
            session_.clear();
            send("{\"id\":" + std::to_string(next_id_++) + ",\"method\":\"Browser.close\"}");
        }
        int status = 0;
        // WNOHANG lets the wait be polled against kCloseTimeout; the poll that succeeds also reaps
        // the process.
        const bool exited = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, kCloseTimeout,
                                       std::chrono::milliseconds(20));
        if (!exited) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (to_browser_ >= 0) ::close(to_browser_);
    if (from_browser_ >= 0) ::close(from_browser_);
}

bool DevTools::start() {
    int commands[2], replies[2];
    if (!high_pipe(commands) || !high_pipe(replies)) {
        error_ = "no pipe for the browser";
        return false;
    }
    std::vector<std::string> args = {"chromium"};
    const std::vector<std::string> flags = chromium_flags(profile_.path());
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("--remote-debugging-pipe");
    args.push_back("about:blank");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The browser reads from the command pipe and writes to the reply pipe. dup2 leaves
    // close-on-exec off on 3 and 4, so they survive the exec.
    posix_spawn_file_actions_adddup2(&actions, commands[0], kBrowserInFd);
    posix_spawn_file_actions_adddup2(&actions, replies[1], kBrowserOutFd);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The log lives in the profile directory, where last_error looks for it.
    const std::string log = profile_.file("browser.log");
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(commands[0]);
    ::close(replies[1]);
    // Both ends are stored before the spawn result is checked, so the destructor closes them after
    // a failed start too. The browser's ends are already closed here; holding the reply pipe's
    // write end would hide the browser's death from read.
    to_browser_ = commands[1];
    from_browser_ = replies[0];
    if (spawned != 0) {
        // The pid is unspecified after a failed spawn; -1 makes call and the destructor treat the
        // browser as absent.
        pid_ = -1;
        error_ = "chromium could not be started";
        return false;
    }
    return true;
}

bool DevTools::attach_page() {
    // No session exists yet, so this command and the next go to the browser itself. With flatten,
    // page messages share this pipe and are told apart by their sessionId.
    const std::optional<json_value> target = call("Target.createTarget", "{\"url\":\"about:blank\"}", false);
    if (!target || !(*target)["targetId"].is(json_value::kind::string)) return false;
    const std::optional<json_value> attached =
        call("Target.attachToTarget", "{\"targetId\":" + json_quote((*target)["targetId"].text) + ",\"flatten\":true}",
             false);
    if (!attached || !(*attached)["sessionId"].is(json_value::kind::string)) return false;
    // This must be set before the loop below, whose calls go to the page. The domains are enabled
    // because they send their events only from then on.
    session_ = (*attached)["sessionId"].text;
    for (const char *domain : {"Page.enable", "Runtime.enable", "Log.enable"})
        if (!call(domain)) {
            session_.clear();
            return false;
        }
    return true;
}

std::string DevTools::last_error() const {
    return error_ + "\nbrowser output (end): " + tail(read_file(profile_.file("browser.log")), 2000);
}

bool DevTools::send(const std::string &message) {
    std::string bytes = message;
    // The zero byte ends the message for the browser. A write may take just part of the bytes,
    // hence the loop.
    bytes += '\0';
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::write(to_browser_, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) {
            error_ = "the browser stopped reading";
            return false;
        }
        sent += size_t(n);
    }
    return true;
}

// Does at most one read, so it may return without a complete message; answer calls it repeatedly.
// After the pipe has closed, poll ignores the descriptor -1 and nothing is read.
void DevTools::read_available(int timeout_ms) {
    pollfd pfd{from_browser_, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return;
    char chunk[65536];
    const ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
    if (n <= 0) {
        error_ = "the browser closed its pipe";
        ::close(from_browser_);
        from_browser_ = -1;
        return;
    }
    inbox_.append(chunk, size_t(n));
    // A read can end anywhere. From {"id":1}, a zero byte and {"me, the first message is taken and
    // {"me waits in inbox_ for the rest.
    for (size_t end = inbox_.find('\0'); end != std::string::npos; end = inbox_.find('\0')) {
        std::optional<json_value> message = json_reader::parse(std::string_view(inbox_).substr(0, end));
        inbox_.erase(0, end + 1);
        if (!message) continue;
        // Answers repeat the numeric id of their command; events carry none.
        if ((*message)["id"].is(json_value::kind::number))
            messages_.push_back(std::move(*message));
        else
            events_.push_back(std::move(*message));
    }
}

// Stored messages are searched before the deadline is checked, so an answer already read is still
// returned when time has run out. Answers to other ids stay queued.
std::optional<json_value> DevTools::answer(int id, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        for (auto it = messages_.begin(); it != messages_.end(); ++it) {
            if ((*it)["id"].number != id) continue;
            json_value message = std::move(*it);
            messages_.erase(it);
            if (!message["error"].is(json_value::kind::null)) {
                error_ = "protocol error: " + text_or_unknown(message["error"]["message"]);
                return std::nullopt;
            }
            return message["result"];
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || from_browser_ < 0) {
            // When the pipe has closed, read_available has already recorded the reason, which is
            // kept.
            if (from_browser_ >= 0) error_ = "no answer from the browser in time";
            return std::nullopt;
        }
        read_available(int(left.count()));
    }
}

// params is pasted in as it stands and must be a JSON object. The constructor's third call,
// Page.enable, sends {"id":3,"method":"Page.enable","params":{},"sessionId":"S"} for a session S.
std::optional<json_value> DevTools::call(std::string_view method, std::string_view params, bool to_page) {
    if (pid_ < 0 || (to_page && session_.empty())) {
        if (error_.empty()) error_ = "no page";
        return std::nullopt;
    }
    const int id = next_id_++;
    std::string message =
        "{\"id\":" + std::to_string(id) + ",\"method\":" + json_quote(method) + ",\"params\":" + std::string(params);
    if (to_page) message += ",\"sessionId\":" + json_quote(session_);
    message += "}";
    if (!send(message)) return std::nullopt;
    return answer(id, std::chrono::steady_clock::now() + kCallTimeout);
}

std::optional<json_value> DevTools::evaluate(std::string_view expression) {
    const std::optional<json_value> result =
        call("Runtime.evaluate",
             "{\"expression\":" + json_quote(expression) + ",\"returnByValue\":true,\"awaitPromise\":true}");
    if (!result) return std::nullopt;
    // A script that throws still gets a normal protocol answer, so the exception has to be looked
    // for here.
    const json_value &thrown = (*result)["exceptionDetails"];
    if (!thrown.is(json_value::kind::null)) {
        error_ = "script threw: " + text_or_unknown(thrown["exception"]["description"]);
        return std::nullopt;
    }
    return (*result)["result"]["value"];
}

bool DevTools::wait_until(std::string_view expression, std::chrono::milliseconds limit) {
    // The text is placed inside Boolean(...), so it must be an expression, not statements. A
    // throw, say on an element not there yet, counts as false and polling goes on.
    const std::string guarded =
        "(() => { try { return Boolean(" + std::string(expression) + "); } catch (e) { return false; } })()";
    return eventually(
        [&] {
            const std::optional<json_value> v = evaluate(guarded);
            return v && v->b;
        },
        limit, std::chrono::milliseconds(50));
}

bool DevTools::set_viewport(const viewport &v) {
    return call("Emulation.setDeviceMetricsOverride",
                "{\"width\":" + std::to_string(v.width) + ",\"height\":" + std::to_string(v.height) +
                    ",\"deviceScaleFactor\":1," + "\"mobile\":" + (v.mobile ? "true" : "false") + "}")
        .has_value();
}

bool DevTools::navigate(const std::string &url) {
    if (!call("Page.navigate", "{\"url\":" + json_quote(url) + "}")) return false;
    return wait_until("location.href === " + json_quote(url) + " && document.readyState === 'complete'", kLoadTimeout);
}

bool DevTools::screenshot(const std::string &path) {
    const std::optional<json_value> size =
        evaluate("[document.documentElement.scrollWidth, document.documentElement.scrollHeight]");
    if (!size || size->items.size() != 2) return false;
    // The clip covers the document's scroll size: a page 1280 wide and 3000 high gives an image
    // area of that size, whatever the viewport's height.
    const std::string clip = "{\"x\":0,\"y\":0,\"width\":" + std::to_string(int(size->items[0].number)) +
                             ",\"height\":" + std::to_string(int(size->items[1].number)) + ",\"scale\":1}";
    const std::optional<json_value> shot =
        call("Page.captureScreenshot", "{\"format\":\"png\",\"captureBeyondViewport\":true,\"clip\":" + clip + "}");
    if (!shot || !(*shot)["data"].is(json_value::kind::string)) return false;
    const std::optional<std::string> png = base64_decode((*shot)["data"].text);
    if (!png) return false;
    write_file(path, *png);
    return true;
}

// Picks up what one read offers without waiting. Matches are copied and stay stored, so a later
// call returns them again.
std::vector<json_value> DevTools::events(std::string_view method) {
    read_available(0);
    std::vector<json_value> found;
    for (const json_value &e : events_)
        if (e["method"].text == method) found.push_back(e);
    return found;
}

}  // namespace tolve::test

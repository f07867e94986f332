// Drives headless Firefox through WebDriver BiDi, the protocol Firefox
// speaks over a WebSocket on --remote-debugging-port: enough of a WebSocket
// client to send commands and read their answers, one page, and bounded
// waits. Like DevTools, one object is one browser with a fresh profile,
// ended by the destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "json_value.h"
#include "test_files.h"

namespace tolve::test {

// The Firefox program on PATH (firefox-esr, else firefox), or empty.
std::string find_firefox();

class FirefoxBidi {
  public:
    explicit FirefoxBidi(const std::string &program);
    ~FirefoxBidi();
    FirefoxBidi(const FirefoxBidi &) = delete;
    FirefoxBidi &operator=(const FirefoxBidi &) = delete;

    bool ready() const { return !context_.empty(); }
    const std::string &last_error() const { return error_; }

    // Sends a command and waits for its answer's "result" (nullopt on an
    // error or when none came in time).
    std::optional<json_value> call(std::string_view method, const std::string &params);
    // The value of a script (a promise it gives is awaited) as plain JSON;
    // nullopt when it threw.
    std::optional<json_value> evaluate(std::string_view expression);
    bool wait_until(std::string_view expression, std::chrono::milliseconds limit);
    bool set_viewport(int width, int height);
    bool navigate(const std::string &url);
    bool screenshot(const std::string &path);

  private:
    bool start(const std::string &program);
    bool connect(int port);
    bool send_text(const std::string &text);
    // One whole text message (pings answered, fragments joined), or nullopt.
    std::optional<std::string> receive(std::chrono::steady_clock::time_point deadline);
    bool fill(std::chrono::steady_clock::time_point deadline);

    TempDir profile_;
    pid_t pid_ = -1;
    int fd_ = -1;
    int next_id_ = 1;
    std::string inbox_;
    std::string context_;
    std::string error_;
};

}  // namespace tolve::test

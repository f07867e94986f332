// Drives headless Chromium through its DevTools protocol over a pipe
// (--remote-debugging-pipe: commands on the browser's descriptor 3, answers
// and events on 4, each message a JSON text ended by a zero byte), so a
// test needs no WebSocket client and opens no port of the browser's.
//
// One DevTools object is one browser process with a fresh profile and one
// page; every wait is bounded, and the destructor ends the browser (killing
// its whole process group when it does not close in time).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.h"
#include "test_files.h"

namespace tolve::test {

// A JSON string literal for any UTF-8 text (quotes included), for the
// commands and scripts sent to the browser.
std::string json_quote(std::string_view text);

struct viewport {
    int width = 1280;
    int height = 800;
    bool mobile = false;  // a phone: touch, and the viewport meta tag honoured
};

class DevTools {
  public:
    DevTools();
    ~DevTools();
    DevTools(const DevTools &) = delete;
    DevTools &operator=(const DevTools &) = delete;

    // True once the browser runs and a page is attached.
    bool ready() const { return !session_.empty(); }
    // What went wrong last (a protocol error, a timeout, a script exception),
    // with the end of the browser's own error output.
    std::string last_error() const;

    // Sends a command to the page (or, with to_page false, to the browser)
    // and waits for its answer: the "result" object, or nullopt on an error
    // or when no answer came in time.
    std::optional<json_value> call(std::string_view method, std::string_view params = "{}", bool to_page = true);

    // Runs a script in the page, awaiting a promise it returns; the value it
    // gives (sent back as JSON), or nullopt when it threw.
    std::optional<json_value> evaluate(std::string_view expression);
    // Polls the expression until it yields true, at most `limit`.
    bool wait_until(std::string_view expression, std::chrono::milliseconds limit);

    bool set_viewport(const viewport &v);
    // Loads the URL and waits until the document has loaded.
    bool navigate(const std::string &url);
    // A PNG of the whole page (beyond the viewport) written to path.
    bool screenshot(const std::string &path);

    // The events of one kind the browser sent so far (e.g.
    // "Runtime.exceptionThrown"), each with its "params".
    std::vector<json_value> events(std::string_view method);

  private:
    bool start();
    bool attach_page();
    bool send(const std::string &message);
    // Reads until the answer to id arrives; events on the way are kept.
    std::optional<json_value> answer(int id, std::chrono::steady_clock::time_point deadline);
    void read_available(int timeout_ms);

    TempDir profile_;
    pid_t pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    int next_id_ = 1;
    std::string inbox_;  // bytes read but not yet split into messages
    std::vector<json_value> messages_;
    std::vector<json_value> events_;
    std::string session_;
    std::string error_;
};

}  // namespace tolve::test
